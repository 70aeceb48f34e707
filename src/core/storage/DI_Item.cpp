/*
 * Walks and searches a run of diffs, and turns a new diff into the form in which it is appended.
 * Stored pairs are deltas from the run's first diff, so the iterator adds that base back and
 * beginAppend takes it off. Both searches look at the first state themselves, because the iterator
 * yields just the later diffs.
 */
#include "core/storage/DI_Item.hpp"

namespace tvx
{

    bool DI_Item::ConstIterator::next(std::uint32_t &state_num, std::uint64_t &storage_page_num)
    {
        if (m_pos == m_end) {
            return false;
        }
        // Decoded before the step, so an error in value() leaves m_pos on the same pair.
        const auto [state_delta, page_delta] = (*m_pos).value();
        ++m_pos;
        state_num = m_base_state_num + state_delta;
        storage_page_num = m_base_storage_page_num + page_delta;
        return true;
    }

    bool DI_Item::ConstIterator::next(std::uint32_t &state_num)
    {
        std::uint64_t storage_page_num;
        return next(state_num, storage_page_num);
    }

    DI_Item::ConstIterator DI_Item::beginDiff() const
    {
        return ConstIterator(m_state_num, m_storage_page_num, m_chain.begin(), m_chain.end());
    }

    std::uint32_t DI_Item::findLower(std::uint32_t state_num) const
    {
        if (state_num < m_state_num) {
            return 0;
        }
        std::uint32_t result = m_state_num;
        ConstIterator it = beginDiff();
        std::uint32_t s;
        // Ascending order lets the walk stop at the first state above the target: with states 10,
        // 12, 15 and target 14, result goes from 10 to 12, then 15 ends it.
        while (result != state_num && it.next(s)) {
            if (s > state_num) {
                break;
            }
            result = s;
        }
        return result;
    }

    std::uint32_t DI_Item::findUpper(std::uint32_t state_num) const
    {
        if (m_state_num >= state_num) {
            return m_state_num;
        }
        ConstIterator it = beginDiff();
        std::uint32_t s;
        while (it.next(s)) {
            if (s >= state_num) {
                return s;
            }
        }
        return 0;
    }

    bool DI_CompressedItem::beginAppend(std::uint32_t &state_num, std::uint64_t &storage_page_num) const
    {
        // Header 0 will do: it supplies the high part of the page number, which is not used here.
        const SI_Item first = SI_CompressedItem::uncompress(0);
        const std::uint32_t state_delta = state_num - first.m_state_num;
        const std::uint64_t page_delta = storage_page_num - first.m_storage_page_num;
        const std::size_t size = o_packed_int<std::uint32_t>::measure(state_delta) +
                                 o_packed_int<std::uint64_t>::measure(page_delta);
        // Tested before either argument is changed, so a refused caller still has its absolute
        // numbers.
        if (size > m_chain.freeBytes()) {
            return false;
        }
        state_num = state_delta;
        storage_page_num = page_delta;
        return true;
    }

}
