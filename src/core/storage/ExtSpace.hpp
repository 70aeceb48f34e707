#pragma once

#include <cstdint>
#include <memory>

#include "core/dram/DRAMSpace.hpp"
#include "core/memory/AccessOptions.hpp"
#include "core/storage/REL_Index.hpp"
#include "core/vspace/tag_create.hpp"
#include "core/vspace/v_ptr.hpp"

namespace tvx
{

    // The root record of the extension space, its first allocation: as long as a
    // DRAM page, zero beyond its fields.
    struct [[gnu::packed]] o_ext_space
    {
        // The record's size in bytes: the DRAM page size.
        std::uint32_t m_size;
        // The relative page index's tree head; 0 until set.
        std::uint64_t m_rel_index_address = 0;
        std::uint64_t m_reserved = 0;

        // REQUIRES: `size` (at least 20) bytes at this address.
        explicit o_ext_space(std::uint32_t size);

        static std::size_t measure(std::uint32_t size) { return size; }
    };

    static_assert(sizeof(o_ext_space) == 20);

    // The DRAM space of a prefix file's relative page index, found through its root
    // record. Absent (no DRAM pair) when the file's page I/O step is one block: no
    // root, no index, and every operation does nothing.
    class ExtSpace
    {
    public:
        // The extension space of a new prefix file: root, then an empty index.
        ExtSpace(tag_create, const DRAM_Pair &dram_pair);
        // Opens it; an empty pair gives the absent form.
        ExtSpace(const DRAM_Pair &dram_pair, AccessType access_type);

        ExtSpace(const ExtSpace &) = delete;
        ExtSpace &operator=(const ExtSpace &) = delete;

        // The DRAM prefix and allocator exist.
        bool exists() const { return m_dram_pair.first && m_dram_pair.second; }
        // Null when absent.
        REL_Index *getREL_Index() const { return m_rel_index.get(); }

        // The root at the first allocation; a null pointer when absent.
        v_ptr<o_ext_space> tryOpenRoot() const;
        // The index the root names; none when absent or when the root names none.
        std::unique_ptr<REL_Index> tryOpenPrimaryREL_Index(AccessType access_type) const;
        // Every mapping in ascending relative order; none without an index.
        std::unique_ptr<REL_Index::const_iterator> tryBegin() const;

        // Drops the root's mapping, then commits the index.
        void commit();
        // Drops the root's mapping, then refreshes the index; opens it when it was
        // not there yet.
        void refresh();

    private:
        DRAM_Pair m_dram_pair;
        // Mutable: opening the index maps records of the space.
        mutable Memspace m_memspace;
        AccessType m_access_type;
        v_ptr<o_ext_space> m_root;
        std::unique_ptr<REL_Index> m_rel_index;
    };

}
