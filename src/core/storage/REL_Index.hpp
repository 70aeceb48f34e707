#pragma once

#include <cstdint>

#include "core/collections/SGB_Tree/SGB_CompressedLookupTree.hpp"
#include "core/memory/AccessOptions.hpp"
#include "core/storage/REL_Item.hpp"
#include "core/vspace/mptr.hpp"

namespace tvx
{

    // Maps dense relative page numbers (from 1, in the order data pages are
    // written) to absolute storage page numbers and back, one mapping per run of
    // adjacent pages. The header's three values are cached and reach the header
    // only at commit.
    //
    // Lookups are const but on a read/write index may sort the node they search.
    // Not copyable: the tree refers to the caller's memory space, which must
    // outlive the index.
    class REL_Index
    {
    public:
        using tree_t = SGB_CompressedLookupTree<REL_Item, REL_CompressedItem, REL_IndexTypes::BlockHeader,
                                                REL_ItemCompT, REL_CompressedItemCompT, REL_ItemEqualT,
                                                REL_CompressedItemEqualT, REL_IndexTypes::o_rel_index_header>;
        using Address = tree_t::Address;
        using const_iterator = tree_t::uncompressed_const_iterator;

        // A new, empty index in the memory space.
        REL_Index(Memspace &memspace, std::uint64_t node_size, AccessType access_type);
        // Opens the index whose tree head is at the address.
        REL_Index(mptr ptr, std::uint64_t node_size, AccessType access_type);

        REL_Index(const REL_Index &) = delete;
        REL_Index &operator=(const REL_Index &) = delete;

        // The relative number of a data page just written at the absolute page; a
        // page first in its step opens a new mapping unless it continues the
        // newest one.
        std::uint64_t assignRelative(std::uint64_t storage_page_num, bool is_first_in_step);
        // Records that `count` pages from the absolute page carry the relative
        // numbers from rel_page_num on; a run continuing the newest mapping adds no item.
        void addMapping(std::uint64_t storage_page_num, std::uint64_t rel_page_num, std::uint64_t count);

        // InternalException "REL_Index: page lookup failed on: " and the number for
        // a page below the first mapping. Neither checks that the page lies inside
        // the mapping's run.
        std::uint64_t getAbsolute(std::uint64_t rel_page_num) const;
        std::uint64_t getRelative(std::uint64_t storage_page_num) const;

        // Every mapping in ascending relative order, uncompressed. REQUIRES: the
        // index outlives the iterator.
        const_iterator cbegin() const { return const_iterator(m_tree); }
        // The number of mappings.
        std::uint64_t size() const { return m_tree.size(); }
        Address getAddress() const { return m_tree.getAddress(); }

        // Writes the cached values into the header (when they differ), then drops
        // the head's mapping.
        void commit();
        void detach() const { m_tree.detach(); }
        // detach, then reads the cached values again.
        void refresh();

        std::uint64_t getLastStoragePageNum() const { return m_last_storage_page_num; }
        std::uint64_t getLastRelPageNum() const { return m_last_rel_page_num; }
        std::uint64_t getMaxRelPageNum() const { return m_max_rel_page_num; }

    private:
        tree_t m_tree;
        std::uint64_t m_last_storage_page_num = 0;
        std::uint64_t m_last_rel_page_num = 0;
        std::uint64_t m_max_rel_page_num = 0;

        void readHeader();
    };

}
