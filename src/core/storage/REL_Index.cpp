/*
 * Keeps a two-way page number mapping by storing only the first page of each run in a sorted tree
 * and computing the others by offset. Writers go through assignRelative or addMapping, which share
 * three cached values: the newest mapping's two numbers and the highest relative number handed
 * out. Lookups use the tree alone. The cache goes to the tree header in commit and is filled from
 * it on opening and on refresh.
 */
#include "core/storage/REL_Index.hpp"

#include <algorithm>

#include "core/exception/ThrowIt.hpp"

namespace tvx
{

    namespace
    {

        constexpr std::uint32_t SORT_THRESHOLD = 3;

        [[noreturn]] void throwLookupFailed(const char *function, std::uint64_t page_num)
        {
            throwNow(ThrowIt<InternalException>().fillBasicData(__FILE__, function, __LINE__)
                << "REL_Index: page lookup failed on: " << page_num);
        }

    }

    REL_Index::REL_Index(Memspace &memspace, std::uint64_t node_size, AccessType access_type)
        : m_tree(memspace, node_size, SORT_THRESHOLD, access_type)
    {
    }

    // The cached values start at 0, so without readHeader an opened index would hand out relative
    // numbers from 1 again.
    REL_Index::REL_Index(mptr ptr, std::uint64_t node_size, AccessType access_type)
        : m_tree(ptr.m_memspace, ptr.m_address, node_size, SORT_THRESHOLD, access_type)
    {
        readHeader();
    }

    std::uint64_t REL_Index::assignRelative(std::uint64_t storage_page_num, bool is_first_in_step)
    {
        std::uint64_t rel_page_num;
        if (is_first_in_step && storage_page_num != m_last_storage_page_num) {
            rel_page_num = m_max_rel_page_num + 1;
            m_tree.insert(REL_Item(rel_page_num, storage_page_num));
            m_last_storage_page_num = storage_page_num;
            m_last_rel_page_num = rel_page_num;
        } else {
            // The distance from the newest mapping's first page carries over to the relative side:
            // with 5000 mapped to 4, page 5001 gives 5001 - 5000 + 4 = 5.
            rel_page_num = storage_page_num - m_last_storage_page_num + m_last_rel_page_num;
        }
        // Also for a new mapping: its number is handed out, and the next new
        // mapping must not take it again.
        m_max_rel_page_num = std::max(m_max_rel_page_num, rel_page_num);
        return rel_page_num;
    }

    void REL_Index::addMapping(std::uint64_t storage_page_num, std::uint64_t rel_page_num, std::uint64_t count)
    {
        m_max_rel_page_num = rel_page_num + count - 1;
        // Equal distances on both sides mean the newest mapping already yields these numbers. An
        // empty tree has no such mapping, so the zeros in the cache must not be compared.
        if (m_tree.size() != 0 &&
            storage_page_num - m_last_storage_page_num == rel_page_num - m_last_rel_page_num) {
            return;
        }
        m_tree.insert(REL_Item(rel_page_num, storage_page_num));
        m_last_storage_page_num = storage_page_num;
        m_last_rel_page_num = rel_page_num;
    }

    std::uint64_t REL_Index::getAbsolute(std::uint64_t rel_page_num) const
    {
        const auto item = m_tree.lower_equal_bound(rel_page_num);
        if (!item) {
            throwLookupFailed("getAbsolute", rel_page_num);
        }
        return rel_page_num + item->m_storage_page_num - item->m_rel_page_num;
    }

    std::uint64_t REL_Index::getRelative(std::uint64_t storage_page_num) const
    {
        // This searches by absolute number in a tree ordered by relative number, so it relies on
        // the mappings ascending in both.
        const auto item = m_tree.lower_equal_bound(REL_StoragePageNum{storage_page_num});
        if (!item) {
            throwLookupFailed("getRelative", storage_page_num);
        }
        return storage_page_num + item->m_rel_page_num - item->m_storage_page_num;
    }

    void REL_Index::commit()
    {
        const REL_IndexTypes::o_rel_index_header &stored = m_tree.treeHeader();
        if (stored.m_last_storage_page_num != m_last_storage_page_num ||
            stored.m_last_rel_page_num != m_last_rel_page_num || stored.m_max_rel_page_num != m_max_rel_page_num) {
            // The cached values must be in the header before the tree's own commit below.
            REL_IndexTypes::o_rel_index_header &header = m_tree.modifyTreeHeader();
            header.m_last_storage_page_num = m_last_storage_page_num;
            header.m_last_rel_page_num = m_last_rel_page_num;
            header.m_max_rel_page_num = m_max_rel_page_num;
        }
        m_tree.commit();
    }

    void REL_Index::refresh()
    {
        // Cached values not yet committed are lost here, replaced by those in the header.
        m_tree.detach();
        readHeader();
    }

    void REL_Index::readHeader()
    {
        const REL_IndexTypes::o_rel_index_header &header = m_tree.treeHeader();
        m_last_storage_page_num = header.m_last_storage_page_num;
        m_last_rel_page_num = header.m_last_rel_page_num;
        m_max_rel_page_num = header.m_max_rel_page_num;
    }

}
