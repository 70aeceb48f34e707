#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "core/collections/SGB_Tree/SGB_CompressedLookupTree.hpp"
#include "core/dram/DRAMSpace.hpp"
#include "core/memory/AccessOptions.hpp"
#include "core/memory/Memspace.hpp"
#include "core/storage/BaseStorage.hpp"
#include "core/storage/DI_Item.hpp"
#include "core/storage/SI_Item.hpp"
#include "core/utils/FlagSet.hpp"
#include "core/vspace/tag_create.hpp"

namespace tvx
{

    // The node header of each item type of the page indexes.
    template <typename CompressedItem> struct sparse_index_block_header;
    template <> struct sparse_index_block_header<SI_CompressedItem>
    {
        using type = SI_BlockHeader;
    };
    template <> struct sparse_index_block_header<DI_CompressedItem>
    {
        using type = DI_BlockHeader;
    };

    // A page index keyed by (page number, state number) in a DRAM space: a
    // compressed lookup tree whose head carries the index header, the header's
    // next storage page number and max state number cached beside it, and the
    // change list every recorded mapping appends its page number to. The index
    // may be closed (no tree): opened with NO_LOAD or on an empty DRAM space;
    // a closed index is empty to every lookup.
    //
    // Lookups are const but on a read/write index may sort the node they search,
    // so they need the same exclusion as insertions. Not copyable: the tree
    // refers to the index's memory space.
    template <typename Item, typename CompressedItem> class SparseIndexBase
    {
    public:
        using BlockHeader = typename sparse_index_block_header<CompressedItem>::type;
        using Address = AddressType<std::uint64_t>;
        using Key = std::pair<std::uint64_t, std::uint32_t>;

        // The tree header, at byte 50 of the tree head. Written as zeros; only the
        // three fields change later.
        struct [[gnu::packed]] o_sparse_index_header
        {
            std::uint16_t m_reserved = 0;
            // One above the greatest storage page number recorded.
            std::uint64_t m_next_storage_page_num = 0;
            std::uint32_t m_max_state_num = 0;
            // The diff index's tree head in the same space; set in the sparse index's header only.
            std::uint64_t m_diff_index_address = 0;
            std::uint8_t m_zero[32] = {};
        };
        static_assert(sizeof(o_sparse_index_header) == 54);

        using tree_t = SGB_CompressedLookupTree<Item, CompressedItem, BlockHeader, SI_ItemCompT, SI_CompressedItemCompT,
                                                SI_ItemEqualT, SI_CompressedItemEqualT, o_sparse_index_header>;
        static_assert(tree_t::FIRST_NODE_OFFSET == 104);

        // A new, empty, read/write index in the DRAM space; its head is the space's
        // first allocation when the space is new.
        SparseIndexBase(tag_create, const DRAM_Pair &dram_pair, std::vector<std::uint64_t> *change_list);
        // Opens the index whose head is at the address (0: the space's first
        // allocation). Stays closed with NO_LOAD or while the DRAM space is empty.
        SparseIndexBase(const DRAM_Pair &dram_pair, AccessType access_type, Address address,
                        std::vector<std::uint64_t> *change_list, FlagSet<StorageOptions> options);
        // A new, empty, read/write index in a DRAM space of its own of node_size pages.
        SparseIndexBase(std::uint64_t node_size, std::vector<std::uint64_t> *change_list);
        // Writes nothing.
        ~SparseIndexBase();

        SparseIndexBase(const SparseIndexBase &) = delete;
        SparseIndexBase &operator=(const SparseIndexBase &) = delete;

        // Points the index at the tree head at the address (0: the first
        // allocation) and reads the cached values; nothing while the DRAM space is
        // empty or has no first allocation.
        void reopen(Address address);
        // Raises the next storage page number and the max state number to cover
        // the mapping, and appends the page to the change list (when there is one).
        void update(std::uint64_t page_num, std::uint32_t state_num, std::uint64_t storage_page_num);
        // Records a mapping: inserts it, then update. REQUIRES: open.
        void insert(std::uint64_t page_num, std::uint32_t state_num, std::uint64_t storage_page_num);

        // The greatest item not greater than (page, state); the caller checks its page.
        std::optional<Item> lower_equal_bound(const Key &key) const;

        // A lookup kept (its node and item) so that a repeat of it need not walk
        // the tree again.
        using KeptLookup = typename tree_t::KeptLookup;
        // As lower_equal_bound, keeping the lookup in `kept`.
        std::optional<Item> lower_equal_bound(const Key &key, KeptLookup &kept) const;
        // Does to the node what repeating the kept lookup would (its result is the
        // same): a read/write index counts the lookup on an unsorted node and may
        // sort it. REQUIRES: the index unchanged since but for lookups.
        void countRepeat(KeptLookup &kept) const;

        Address getIndexAddress() const { return m_tree ? m_tree->getAddress() : Address(0); }
        bool isOpen() const { return getIndexAddress() != 0; }
        std::uint32_t getMaxStateNum() const { return m_max_state_num; }
        // Nothing while the index holds no item.
        std::optional<std::uint64_t> getNextStoragePageNum() const;
        // The tree head's item count.
        std::uint64_t size() const { return m_tree ? m_tree->size() : 0; }
        // The tree holds no node.
        bool empty() const { return !m_tree || m_tree->empty(); }
        const o_sparse_index_header &getHeader() const { return openTree().treeHeader(); }
        // The head's diff-index field. REQUIRES: open.
        void setDiffIndexAddress(Address address);

        // Drops the head's mapping: the next access maps it again.
        void commit();
        // Closed: reopen(0). Open: drop the head's mapping and read the cached values again.
        void refresh();

        const DRAM_Pair &getDRAMPair() const { return m_dram_pair; }
        AccessType getAccessType() const { return m_access_type; }

    protected:
        DRAM_Pair m_dram_pair;
        Memspace m_memspace;
        AccessType m_access_type;
        std::optional<tree_t> m_tree;
        std::uint64_t m_next_storage_page_num = 0;
        std::uint32_t m_max_state_num = 0;
        std::vector<std::uint64_t> *m_change_list = nullptr;

        // REQUIRES: open (InternalException otherwise).
        tree_t &openTree();
        const tree_t &openTree() const;
        void readHeader();
        // A read/write index keeps the mappings of its recent nodes between lookups.
        void keepNodeMappings();
        // Sets the cached next storage page number and its header field.
        void setNextStoragePageNum(std::uint64_t value);
    };

    extern template class SparseIndexBase<SI_Item, SI_CompressedItem>;
    extern template class SparseIndexBase<DI_Item, DI_CompressedItem>;

}
