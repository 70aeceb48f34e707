#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "object_model/object/PosVT.hpp"
#include "object_model/object/XValue.hpp"
#include "object_model/value/StorageClass.hpp"
#include "object_model/value/Value.hpp"

namespace tvx::object_model
{

    // The values an instance collects before its record exists, in memory only: a
    // prefix sorted by slot with no slot twice, then the newer values in the order
    // they came, each with its mask (the bits of the word it sets, 0: the whole
    // word). Appends are constant-time; the tail is merged into the prefix once
    // it reaches the sort threshold, or when ordered access is needed.
    // REQUIRES: a slot is written either whole (mask 0) or by masked cells, never
    // both (a class keeps its packed cells and its whole slots apart).
    class XValuesVector
    {
    public:
        using const_iterator = std::vector<XValue>::const_iterator;

        explicit XValuesVector(std::uint32_t sort_threshold);

        // Appends; merges when the unsorted values reach the threshold. A value
        // past the last slot of a vector with no tail joins the prefix at once.
        void push_back(const XValue &value, std::uint64_t mask)
        {
            // The only one of its slot, it has no cells to take or give: merged as
            // it comes. Inline when no growth is needed; the rest out of line.
            const std::size_t size = m_values.size();
            if (m_sorted_count == size && size < m_values.capacity() && (size == 0 || m_values[size - 1] < value)) {
                m_values.push_back(value);
                ++m_sorted_count;
                return;
            }
            pushBehind(value, mask);
        }
        // Merges when any value is unsorted: a whole value takes its slot, each
        // masked cell comes from the newest value that wrote it.
        void sortAndMerge();

        // The slot's merged storage class and word, without merging; false when no
        // value of that slot is held.
        bool tryGetAt(std::uint32_t index, std::pair<StorageClass, Value> &result) const;

        // Merges, then takes the slot (mask 0) or the mask's bits of its word,
        // the value going when its word becomes 0; false when nothing was there.
        bool remove(std::uint32_t index, std::uint64_t mask);

        void clear();

        std::size_t size() const { return m_values.size(); }
        bool empty() const { return m_values.empty(); }
        // The values in their current order (sorted after sortAndMerge).
        const_iterator begin() const { return m_values.begin(); }
        const_iterator end() const { return m_values.end(); }
        const XValue *data() const { return m_values.data(); }

    private:
        std::vector<XValue> m_values;
        std::uint32_t m_sort_threshold;
        // One per value behind the sorted prefix.
        std::vector<std::uint64_t> m_masks;
        std::uint32_t m_sorted_count = 0;

        // push_back's road when the value may not join the prefix in place.
        void pushBehind(const XValue &value, std::uint64_t mask);
        void sortValues();
        // Each unsorted value's slot above the one before it (the prefix's last included).
        bool appendedInOrder() const;
        void sortBySlot();

        static constexpr std::size_t INSERTION_SORT_MAX = 32;
    };

    // Splits the collected values between a record's two tables. The positional
    // part goes to data (cleared first) with its first slot in first_index; the
    // returned range, into values (valid until they change), is the indexed part.
    // Empty values: data empty, first_index as the caller set it, an empty range.
    std::pair<const XValue *, const XValue *> splitValues(XValuesVector &values, PosVT::Data &data,
                                                          std::uint32_t &first_index);

}
