/*
 * Records where the diffs of a page are stored and finds the diff or run nearest to a state. An
 * insert extends the chain of the run at or below the key or adds a new item, and either way
 * brings the header's totals up to date. Both lookups start from the greatest item not above
 * (page, state); findUpper moves on to the next item when that run ends below the state. A kept
 * lookup replaces the walk down the tree and holds only until the next insert.
 */
#include "core/storage/DiffIndex.hpp"

namespace tvx
{

    void DiffIndex::insert(std::uint64_t page_num, std::uint32_t state_num, std::uint64_t storage_page_num,
                           bool overflow, KeptLookup *kept)
    {
        // A chain holds 64-bit deltas: the limit of a run's first page holds for
        // the diffs appended to it too.
        checkStoragePageNum(storage_page_num);
        tree_t &tree = openTree();
        const Key key(page_num, state_num);
        KeptLookup walked;
        const bool repeat = kept && !kept->m_node.isNull();
        tree_t::node_ptr &node = repeat ? kept->m_node : walked.m_node;
        const DI_CompressedItem *found =
            repeat ? tree.repeatLowerEqual(*kept, key) : tree.lower_equal_bound(key, node);
        // The item at or below the key may belong to a smaller page, so the page is compared
        // before appending.
        if (found != nullptr && node->blockHeader().uncompress(*found).m_page_num == page_num) {
            // Copies, because update below still needs the absolute numbers.
            std::uint32_t state_delta = state_num;
            std::uint64_t page_delta = storage_page_num;
            if (found->beginAppend(state_delta, page_delta)) {
                // A writable mapping may be another buffer: find the item by its slot.
                const auto slot = found - node->slot(0);
                node.modify().slot(slot)->append(state_delta, page_delta);
                // For an overflowing diff at 52 this passes 53, so the next storage page becomes
                // 54 if nothing larger is recorded.
                update(page_num, state_num, storage_page_num + (overflow ? 1 : 0));
                return;
            }
        }
        if (repeat) {
            tree.insertFrom(node, DI_Item(page_num, state_num, storage_page_num));
        } else {
            tree.insert(DI_Item(page_num, state_num, storage_page_num));
        }
        update(page_num, state_num, storage_page_num);
        // After update a diff at 53 leaves the next page at 54 or more. Only when it is exactly 54
        // does 53 + 1 reach it, and the overflow page moves it to 55.
        if (overflow && storage_page_num + 1 >= m_next_storage_page_num) {
            setNextStoragePageNum(storage_page_num + 2);
        }
    }

    std::uint32_t DiffIndex::findLower(std::uint64_t page_num, std::uint32_t state_num) const
    {
        return lowerIn(lower_equal_bound(Key(page_num, state_num)), page_num, state_num);
    }

    std::uint32_t DiffIndex::lowerIn(const std::optional<DI_Item> &item, std::uint64_t page_num,
                                     std::uint32_t state_num)
    {
        if (!item || item->m_page_num != page_num || item->m_state_num == 0) {
            return 0;
        }
        return item->findLower(state_num);
    }

    namespace
    {
        // Where the kept lookup's node is the one the walk to the key reaches.
        bool sameNode(const DiffIndex::tree_t &tree, const DiffIndex::KeptRun *kept, std::uint64_t page_num,
                      std::uint32_t state_num)
        {
            return kept && kept->m_lookup && !kept->m_lookup->m_node.isNull() &&
                   !tree.isHeader(kept->m_lookup->m_node) && kept->m_page_num == page_num &&
                   state_num <= kept->m_state_num &&
                   tree.keyNotAbove(kept->m_lookup->m_node, DiffIndex::Key(page_num, state_num));
        }

        // Where the kept lookup's item is also the answer for the key.
        bool sameItem(const DiffIndex::KeptRun *kept, std::uint64_t page_num, std::uint32_t state_num)
        {
            // Relies on sameNode having held: kept is not null and the state is not above the kept
            // one, so no other item lies between the found item and the key.
            return kept->m_found && kept->m_found->m_page_num == page_num && kept->m_found->m_state_num <= state_num;
        }
    }

    DI_Item DiffIndex::findUpper(std::uint64_t page_num, std::uint32_t state_num, const KeptRun *kept) const
    {
        if (!m_tree) {
            return DI_Item();
        }
        const Key key(page_num, state_num);
        const bool same_node = sameNode(*m_tree, kept, page_num, state_num);
        tree_t::node_ptr walked;
        tree_t::node_ptr &node = same_node ? kept->m_lookup->m_node : walked;
        const DI_CompressedItem *lower = nullptr;
        if (!same_node) {
            lower = m_tree->lower_equal_bound(key, node);
        } else if (sameItem(kept, page_num, state_num)) {
            lower = m_tree->repeatLowerEqual(*kept->m_lookup, key);
        } else {
            lower = m_tree->lowerEqualFrom(node, key);
        }
        if (lower) {
            DI_Item item = node->blockHeader().uncompress(*lower);
            // A result of 0 means the run ends below the state: a run of 10 to 18 asked for 19
            // falls through to the next item.
            if (item.m_page_num == page_num && item.findUpper(state_num) != 0) {
                return item;
            }
        }
        if (m_tree->empty()) {
            return DI_Item();
        }
        // The same key finds the same node: searched again from it, counted as
        // the second walk would count it.
        const auto upper = m_tree->upperEqualFrom(node, key);
        // The next item may begin another page, which is no answer for this one.
        if (upper && upper->m_page_num == page_num) {
            return *upper;
        }
        return DI_Item();
    }

}
