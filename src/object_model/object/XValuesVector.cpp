/*
 * Collects indexed values in the order they are written and reduces them to one value per slot,
 * sorted by slot. m_values is a sorted prefix of m_sorted_count values with distinct slots, then a
 * tail in write order; m_masks holds one mask per tail value, zero for a whole word, else the bits
 * that were written. pushBehind grows either part and folds the tail in once it is long enough.
 * tryGetAt reads through both parts without changing them, while remove and splitValues fold
 * first. splitValues then cuts the sorted values into a positional table and a remainder.
 */
#include "object_model/object/XValuesVector.hpp"

#include <algorithm>

namespace tvx::object_model
{

    namespace
    {
        constexpr std::size_t INITIAL_CAPACITY = 128;

        // The newest masked value of a slot in the unsorted tail, and the bits taken so far.
        struct Newest
        {
            std::uint32_t m_index;
            // A position in m_values, valid only until the values are sorted.
            std::size_t m_at;
            // The union of the masks seen so far for the slot; older writes may not touch these
            // bits.
            std::uint64_t m_taken;
        };

        // Copies into `to` the bits of `from` in `mask` that `taken` lacks.
        std::uint64_t layUnder(std::uint64_t to, std::uint64_t from, std::uint64_t mask, std::uint64_t taken)
        {
            // The xor flips just the chosen bits that differ. With to 0b000010, from 0b101000,
            // mask 0b111000 and taken 0b000111 the result is 0b101010.
            return to ^ (mask & ~taken & (from ^ to));
        }

        XValue withWord(const XValue &value, std::uint64_t word)
        {
            return XValue(value.getIndex(), value.storageClass(), word);
        }
    }

    XValuesVector::XValuesVector(std::uint32_t sort_threshold) : m_sort_threshold(sort_threshold)
    {
        m_values.reserve(INITIAL_CAPACITY);
        m_masks.reserve(INITIAL_CAPACITY);
    }

    void XValuesVector::pushBehind(const XValue &value, std::uint64_t mask)
    {
        const std::size_t size = m_values.size();
        // The value extends the prefix only if there is no tail and its slot lies above the last
        // one. Its mask is then dropped, as there is no older value of the slot to merge with.
        const bool merged = m_sorted_count == size && (size == 0 || m_values[size - 1] < value);
        m_values.push_back(value);
        if (merged) {
            ++m_sorted_count;
            return;
        }
        m_masks.push_back(mask);
        // Bounds the tail, which tryGetAt scans linearly.
        if (m_masks.size() >= m_sort_threshold) {
            sortValues();
        }
    }

    void XValuesVector::sortAndMerge()
    {
        if (m_sorted_count != m_values.size()) {
            sortValues();
        }
    }

    bool XValuesVector::appendedInOrder() const
    {
        // Starts at the first tail value and compares it with the end of the prefix; with no
        // prefix it starts at 1, as value 0 has no predecessor. Equal slots fail the test too.
        for (std::size_t i = std::max<std::size_t>(m_sorted_count, 1); i < m_values.size(); ++i) {
            if (!(m_values[i - 1] < m_values[i])) {
                return false;
            }
        }
        return true;
    }

    void XValuesVector::sortValues()
    {
        // A constructor's values mostly come one per slot in slot order: no slot
        // twice and none below the sorted prefix, so that nothing merges or moves.
        if (appendedInOrder()) {
            m_masks.clear();
            m_sorted_count = static_cast<std::uint32_t>(m_values.size());
            return;
        }
        // The newest masked value of each slot takes the cells that older ones wrote.
        std::vector<Newest> newest;
        // From newest to oldest, so that the first masked value met for a slot is the one that
        // survives and older ones only fill bits it lacks.
        for (std::size_t i = m_values.size(); i-- > m_sorted_count;) {
            const std::uint64_t mask = m_masks[i - m_sorted_count];
            if (mask == 0) {
                continue;
            }
            const std::uint32_t index = m_values[i].getIndex();
            auto it = std::find_if(newest.begin(), newest.end(), [&](const Newest &n) { return n.m_index == index; });
            if (it == newest.end()) {
                newest.push_back({index, i, mask});
                continue;
            }
            XValue &target = m_values[it->m_at];
            target = withWord(target, layUnder(target.value(), m_values[i].value(), mask, it->m_taken));
            it->m_taken |= mask;
        }
        m_masks.clear();
        // Cells no newer value wrote keep the prefix's.
        const auto prefix_end = m_values.begin() + m_sorted_count;
        // This has to come before the sort: m_at and the prefix bounds refer to the present
        // positions.
        for (const Newest &n : newest) {
            auto at = std::lower_bound(m_values.begin(), prefix_end, n.m_index);
            if (at == prefix_end || at->getIndex() != n.m_index) {
                continue;
            }
            XValue &target = m_values[n.m_at];
            // Written bits come from the tail, the others from the prefix: with taken 0b111, tail
            // 0b010 and prefix 0b101001 the word becomes 0b101010.
            target = withWord(target, (target.value() & n.m_taken) | (at->value() & ~n.m_taken));
        }
        sortBySlot();
        // The last of each run of a slot is its newest value.
        auto out = m_values.begin();
        // out never overtakes it, so compacting in place overwrites only values already looked at.
        // For slots 1, 1, 2 the second and third are kept.
        for (auto it = m_values.begin(); it != m_values.end(); ++it) {
            const auto next = it + 1;
            if (next == m_values.end() || next->getIndex() != it->getIndex()) {
                *out++ = *it;
            }
        }
        m_values.erase(out, m_values.end());
        m_sorted_count = static_cast<std::uint32_t>(m_values.size());
    }

    void XValuesVector::sortBySlot()
    {
        // Stable, so that the last of a run of one slot stays the newest. A
        // constructor's few values come mostly in slot order: an insertion sort
        // needs no buffer, which stable_sort allocates.
        if (m_values.size() > INSERTION_SORT_MAX) {
            std::stable_sort(m_values.begin(), m_values.end());
            return;
        }
        // An empty vector has no begin() + 1, hence the case.
        for (auto it = m_values.begin() + (m_values.empty() ? 0 : 1); it < m_values.end(); ++it) {
            if (!(*it < *(it - 1))) {
                continue;
            }
            const XValue moving = *it;
            auto hole = it;
            // Moves only past strictly greater slots, so equal slots keep their write order.
            for (; hole != m_values.begin() && moving < *(hole - 1); --hole) {
                *hole = *(hole - 1);
            }
            *hole = moving;
        }
    }

    bool XValuesVector::tryGetAt(std::uint32_t index, std::pair<StorageClass, Value> &result) const
    {
        bool found = false;
        std::uint64_t taken = 0;
        // The newest write is met first: a whole word settles the slot at once, masked ones gather
        // bits until the tail is done. If the slot is nowhere, result stays untouched.
        for (std::size_t i = m_values.size(); i-- > m_sorted_count;) {
            const XValue &value = m_values[i];
            if (value.getIndex() != index) {
                continue;
            }
            const std::uint64_t mask = m_masks[i - m_sorted_count];
            if (mask == 0) {
                result = {value.storageClass(), value.value()};
                return true;
            }
            if (!found) {
                result = {value.storageClass(), value.value()};
                found = true;
            } else {
                result.second = layUnder(result.second, value.value(), mask, taken);
            }
            taken |= mask;
        }
        const auto prefix_end = m_values.begin() + m_sorted_count;
        const auto at = std::lower_bound(m_values.begin(), prefix_end, index);
        if (at == prefix_end || at->getIndex() != index) {
            return found;
        }
        if (!found) {
            result = {at->storageClass(), at->value()};
            return true;
        }
        result.second = (result.second & taken) | (at->value() & ~taken);
        return true;
    }

    bool XValuesVector::remove(std::uint32_t index, std::uint64_t mask)
    {
        // With the tail folded in, one binary search finds the only value of the slot.
        sortAndMerge();
        const auto at = std::lower_bound(m_values.begin(), m_values.end(), index);
        if (at == m_values.end() || at->getIndex() != index) {
            return false;
        }
        // A nonzero mask clears just its bits, and the value goes once no bit is left. For word
        // 0b101010, mask 0b111000 leaves 0b000010, mask 0b111111 erases the value, and mask
        // 0b000101 finds nothing set and returns false.
        if (mask != 0) {
            const std::uint64_t word = at->value();
            if ((word & mask) == 0) {
                return false;
            }
            if ((word & ~mask) != 0) {
                *at = withWord(*at, word & ~mask);
                return true;
            }
        }
        m_values.erase(at);
        // The whole vector is the prefix here, so the count must shrink with it.
        --m_sorted_count;
        return true;
    }

    void XValuesVector::clear()
    {
        m_values.clear();
        m_masks.clear();
        m_sorted_count = 0;
    }

    std::pair<const XValue *, const XValue *> splitValues(XValuesVector &values, PosVT::Data &data,
                                                          std::uint32_t &first_index)
    {
        data.clear();
        // Folding leaves distinct, ascending slots, which the fill loop below relies on. The
        // returned range points into values and holds only until values changes.
        values.sortAndMerge();
        if (values.empty()) {
            return {nullptr, nullptr};
        }
        const XValue *sorted = values.data();
        const std::size_t n = values.size();
        const std::uint64_t a = sorted[0].getIndex();
        // The longest prefix at least about half dense from slot a; the count minus
        // a wraps when a exceeds it, and then the test passes.
        std::size_t k = n;
        while (k > 1 && 2 * (std::uint64_t(k) - a) < std::uint64_t(sorted[k - 1].getIndex()) - a) {
            --k;
        }
        const std::uint32_t last = sorted[k - 1].getIndex();
        first_index = static_cast<std::uint32_t>(a);
        // Starts at slot 0 when only that slot is missing and the run is dense: slots 1, 2, 3 give
        // last 3 < 3 + 1, so the table covers 0 to 3 with an empty slot 0.
        if (a == 1 && last < k + k / 2) {
            first_index = 0;
        }
        const std::size_t length = std::size_t(last) - first_index + 1;
        data.m_types.reserve(length);
        data.m_values.reserve(length);
        const XValue *next = sorted;
        // Slots without a value get an empty entry, which keeps both vectors equally long. The
        // last slot is the k-th value's own, so next ends at sorted + k, where the remainder
        // begins.
        for (std::uint32_t slot = first_index; slot <= last; ++slot) {
            if (next->getIndex() == slot) {
                data.m_types.push_back(next->storageClass());
                data.m_values.push_back(next->value());
                ++next;
            } else {
                data.m_types.push_back(StorageClass::UNDEFINED);
                data.m_values.push_back(0);
            }
        }
        return {sorted + k, sorted + n};
    }

}
