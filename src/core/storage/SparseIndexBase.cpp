/*
 * Maps (page number, state number) keys to storage pages through a compressed lookup tree that may
 * be absent. The constructors and reopen put the tree in place, then readHeader copies two header
 * fields into members unless the index is in a DRAM space of its own. A recorded mapping goes into
 * the tree first; update then raises the cached numbers together with their header fields and
 * notes the page in the caller's change list. Lookups, commit and countRepeat accept a closed
 * index, while access through openTree raises InternalException.
 */
#include "core/storage/SparseIndexBase.hpp"


#include "core/dram/DRAM_Allocator.hpp"
#include "core/dram/DRAM_Prefix.hpp"
#include "core/exception/ThrowIt.hpp"

namespace tvx
{

    namespace
    {

        // Passed to the tree by every construction below, so a newly created index and a reopened
        // one work with the same setting.
        constexpr std::uint32_t SORT_THRESHOLD = 3;

        // Prefix and allocator get the same page size, which the constructor below also gives the
        // tree as its node size.
        DRAM_Pair newDRAMPair(std::uint64_t page_size)
        {
            return DRAM_Pair(std::make_shared<DRAM_Prefix>(page_size), std::make_shared<DRAM_Allocator>(page_size));
        }

        [[noreturn]] void throwNotOpen()
        {
            throwNow(THROWF(InternalException) << "SparseIndex: the index is not open");
        }

    }

    template <typename Item, typename CompressedItem>
    SparseIndexBase<Item, CompressedItem>::SparseIndexBase(tag_create, const DRAM_Pair &dram_pair,
                                                           std::vector<std::uint64_t> *change_list)
        : m_dram_pair(dram_pair)
        , m_memspace(DRAMSpace::create(dram_pair))
        , m_access_type(AccessType::READ_WRITE)
        , m_change_list(change_list)
    {
        const std::uint64_t page_size = m_dram_pair.first->getPageSize();
        m_tree.emplace(m_memspace, page_size, SORT_THRESHOLD, m_access_type);
        keepNodeMappings();
        readHeader();
    }

    template <typename Item, typename CompressedItem>
    SparseIndexBase<Item, CompressedItem>::SparseIndexBase(const DRAM_Pair &dram_pair, AccessType access_type,
                                                           Address address, std::vector<std::uint64_t> *change_list,
                                                           FlagSet<StorageOptions> options)
        : m_dram_pair(dram_pair)
        , m_memspace(DRAMSpace::create(dram_pair))
        , m_access_type(access_type)
        , m_change_list(change_list)
    {
        // With NO_LOAD the address is not kept: a later refresh goes through reopen(0) and so
        // opens the space's first allocation.
        if (!options[StorageOptions::NO_LOAD]) {
            reopen(address);
        }
    }

    // m_memspace is built from the member m_dram_pair, so that member must stay declared before
    // it. The cached numbers keep their initial zeros, which match a newly written header.
    template <typename Item, typename CompressedItem>
    SparseIndexBase<Item, CompressedItem>::SparseIndexBase(std::uint64_t node_size,
                                                           std::vector<std::uint64_t> *change_list)
        : m_dram_pair(newDRAMPair(node_size))
        , m_memspace(DRAMSpace::create(m_dram_pair))
        , m_access_type(AccessType::READ_WRITE)
        , m_change_list(change_list)
    {
        m_tree.emplace(m_memspace, node_size, SORT_THRESHOLD, m_access_type);
        keepNodeMappings();
    }

    template <typename Item, typename CompressedItem> SparseIndexBase<Item, CompressedItem>::~SparseIndexBase()
    {
        // The tree refers to m_memspace, so it has to go while that space still exists.
        m_tree.reset();
    }

    template <typename Item, typename CompressedItem> void SparseIndexBase<Item, CompressedItem>::keepNodeMappings()
    {
        // Only the writer's lookups run one at a time (they may write); the tree
        // drops the mappings at every commit and detach, and when the DRAM
        // space's mapping epoch moves.
        if (m_access_type == AccessType::READ_WRITE) {
            m_tree->cacheNodes();
        }
    }

    template <typename Item, typename CompressedItem> void SparseIndexBase<Item, CompressedItem>::reopen(Address address)
    {
        // Both early returns leave the index as it was, with its tree, if any, and its cached
        // numbers.
        if (m_dram_pair.first->empty()) {
            return;
        }
        if (address == 0) {
            address = m_dram_pair.second->firstAlloc();
            if (address == 0) {
                return;
            }
        }
        m_tree.reset();
        m_tree.emplace(m_memspace, address, m_dram_pair.first->getPageSize(), SORT_THRESHOLD, m_access_type);
        // Node caching is set on the tree object, so each newly built tree needs it again.
        keepNodeMappings();
        readHeader();
    }

    template <typename Item, typename CompressedItem>
    void SparseIndexBase<Item, CompressedItem>::update(std::uint64_t page_num, std::uint32_t state_num,
                                                       std::uint64_t storage_page_num)
    {
        // The field is one past the greatest page, hence >=: at 11, page 10 changes nothing, while
        // page 11 raises it to 12. A lower page never brings it down.
        if (storage_page_num >= m_next_storage_page_num) {
            setNextStoragePageNum(storage_page_num + 1);
        }
        // The header is modified only when the maximum grows; state 0 never does this, as the
        // maximum starts there.
        if (state_num > m_max_state_num) {
            m_max_state_num = state_num;
            openTree().modifyTreeHeader().m_max_state_num = state_num;
        }
        // Duplicates stay: a page recorded in two states is listed twice. The list belongs to the
        // caller, and null turns the recording off.
        if (m_change_list) {
            m_change_list->push_back(page_num);
        }
    }

    template <typename Item, typename CompressedItem>
    void SparseIndexBase<Item, CompressedItem>::insert(std::uint64_t page_num, std::uint32_t state_num,
                                                       std::uint64_t storage_page_num)
    {
        // The tree goes first: if it throws, for instance because SI_CompressedItem refuses a
        // storage page number of 2^40 or more, the header, the cached numbers and the change list
        // are untouched.
        openTree().insert(Item(page_num, state_num, storage_page_num));
        update(page_num, state_num, storage_page_num);
    }

    template <typename Item, typename CompressedItem>
    std::optional<Item> SparseIndexBase<Item, CompressedItem>::lower_equal_bound(const Key &key) const
    {
        if (!m_tree) {
            return std::nullopt;
        }
        // Keys order by page, then state, so the result can belong to another page: with items (6,
        // 9) and (7, 5), the key (7, 3) yields (6, 9).
        return m_tree->lower_equal_bound(key);
    }

    template <typename Item, typename CompressedItem>
    std::optional<Item> SparseIndexBase<Item, CompressedItem>::lower_equal_bound(const Key &key,
                                                                               KeptLookup &kept) const
    {
        if (!m_tree) {
            // Clears what an earlier lookup left there, so the caller does not hold a node that
            // this search never visited.
            kept = KeptLookup();
            return std::nullopt;
        }
        return m_tree->lower_equal_bound(key, kept);
    }

    template <typename Item, typename CompressedItem>
    void SparseIndexBase<Item, CompressedItem>::countRepeat(KeptLookup &kept) const
    {
        if (m_tree) {
            m_tree->countRepeat(kept);
        }
    }

    template <typename Item, typename CompressedItem>
    std::optional<std::uint64_t> SparseIndexBase<Item, CompressedItem>::getNextStoragePageNum() const
    {
        // Emptiness is judged by the tree, not by the cached number, which update can raise
        // without inserting an item.
        if (empty()) {
            return std::nullopt;
        }
        return m_next_storage_page_num;
    }

    template <typename Item, typename CompressedItem>
    void SparseIndexBase<Item, CompressedItem>::setDiffIndexAddress(Address address)
    {
        // This field has no cached copy; readers get it from the tree header through getHeader.
        openTree().modifyTreeHeader().m_diff_index_address = address;
    }

    template <typename Item, typename CompressedItem> void SparseIndexBase<Item, CompressedItem>::commit()
    {
        if (!m_tree) {
            return;
        }
        // The cached numbers need no rereading here, since every change to them was also written
        // to the header.
        m_tree->commit();
        // Handles of nodes written since the last commit are long gone; nothing
        // commits this space's list of written pointers, so it would only grow.
        m_memspace.getModified().clear();
    }

    template <typename Item, typename CompressedItem> void SparseIndexBase<Item, CompressedItem>::refresh()
    {
        if (!m_tree) {
            reopen(0);
            return;
        }
        // Detach must come before readHeader: the header is then read through a fresh mapping
        // instead of the one held so far.
        m_tree->detach();
        readHeader();
    }

    template <typename Item, typename CompressedItem>
    typename SparseIndexBase<Item, CompressedItem>::tree_t &SparseIndexBase<Item, CompressedItem>::openTree()
    {
        if (!m_tree) {
            throwNotOpen();
        }
        return *m_tree;
    }

    template <typename Item, typename CompressedItem>
    const typename SparseIndexBase<Item, CompressedItem>::tree_t &
    SparseIndexBase<Item, CompressedItem>::openTree() const
    {
        if (!m_tree) {
            throwNotOpen();
        }
        return *m_tree;
    }

    template <typename Item, typename CompressedItem> void SparseIndexBase<Item, CompressedItem>::readHeader()
    {
        // Dereferences the tree unchecked, so callers must have one in place: the constructor and
        // reopen have just built it, and refresh has tested for it.
        const o_sparse_index_header &header = m_tree->treeHeader();
        m_next_storage_page_num = header.m_next_storage_page_num;
        m_max_state_num = header.m_max_state_num;
    }

    template <typename Item, typename CompressedItem>
    void SparseIndexBase<Item, CompressedItem>::setNextStoragePageNum(std::uint64_t value)
    {
        m_next_storage_page_num = value;
        openTree().modifyTreeHeader().m_next_storage_page_num = value;
    }

    // The member definitions are visible only in this source file, and the header declares these
    // instantiations extern. Another item type needs its own line here, an extern declaration and
    // a sparse_index_block_header specialization.
    template class SparseIndexBase<SI_Item, SI_CompressedItem>;
    template class SparseIndexBase<DI_Item, DI_CompressedItem>;

}
