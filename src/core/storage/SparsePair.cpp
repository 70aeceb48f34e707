/*
 * Keeps a sparse and a diff index together as one unit, with both recording changed pages in a
 * shared change list. Opening and refreshing go through the sparse index first, because its header
 * says where the diff index lies. Queries combine the answers of the two. At the end of a
 * transaction the change list is turned into a change-log record and emptied.
 */
#include "core/storage/SparsePair.hpp"

#include <algorithm>

#include "core/memory/config.hpp"
#include "core/storage/ChangeLogIOStream.hpp"

namespace tvx
{

    // The diff index's address is read from the sparse index while the members are being
    // initialized, so m_sparse_index must stay declared before m_diff_index, and m_change_list
    // before both.
    SparsePair::SparsePair(const DRAM_Pair &dram_pair, AccessType access_type, FlagSet<StorageOptions> options)
        : m_sparse_index(dram_pair, access_type, 0, &m_change_list, options)
        , m_diff_index(dram_pair, access_type, getDiffIndexAddress(m_sparse_index, options), &m_change_list, options)
    {
    }

    // The sparse index is created first so that its head becomes the space's first allocation. The
    // diff index's address is known once that index exists, so it is stored last; left at 0, a
    // later open would raise the decode error.
    SparsePair::SparsePair(tag_create, const DRAM_Pair &dram_pair)
        : m_sparse_index(tag_create(), dram_pair, &m_change_list)
        , m_diff_index(tag_create(), dram_pair, &m_change_list)
    {
        m_sparse_index.setDiffIndexAddress(m_diff_index.getIndexAddress());
    }

    SparsePair::SparsePair(std::uint64_t node_size)
        : m_sparse_index(node_size, &m_change_list)
        , m_diff_index(node_size, &m_change_list)
    {
    }

    SparsePair::Address SparsePair::getDiffIndexAddress(const SparseIndex &sparse_index, FlagSet<StorageOptions>)
    {
        if (!sparse_index.isOpen()) {
            return 0;
        }
        const Address address = sparse_index.getHeader().m_diff_index_address;
        // 0 would open the space's first allocation: the sparse head itself.
        if (address == 0 || address == sparse_index.getIndexAddress()) {
            Settings::decodeError();
        }
        return address;
    }

    std::uint32_t SparsePair::getMaxStateNum() const
    {
        return std::max(m_sparse_index.getMaxStateNum(), m_diff_index.getMaxStateNum());
    }

    std::optional<std::uint64_t> SparsePair::getNextStoragePageNum() const
    {
        const auto diff_next = m_diff_index.getNextStoragePageNum();
        if (m_sparse_index.empty()) {
            return diff_next;
        }
        // Reading the value directly relies on the check above: an index with items has a next
        // page, as each insert raises it to at least 1. With 11 here and 51 in the diff index the
        // result is 51.
        const std::uint64_t sparse_next = *m_sparse_index.getNextStoragePageNum();
        return diff_next ? std::max(sparse_next, *diff_next) : sparse_next;
    }

    std::uint64_t SparsePair::size() const
    {
        return m_sparse_index.size() + m_diff_index.size();
    }

    bool SparsePair::empty() const
    {
        return m_sparse_index.empty() && m_diff_index.empty();
    }

    const o_change_log<o_dp_changelog_header> &SparsePair::extractChangeLog(std::vector<std::byte> &buffer,
                                                                            std::uint64_t end_storage_page_num)
    {
        // Insertion order such as 7, 8, 7, 9 has to become 7, 7, 8, 9 before folding, so that
        // repeats and neighbours stand side by side.
        std::sort(m_change_list.begin(), m_change_list.end());
        ChangeLogData data(m_change_list, true, false, true);
        const auto &record =
            o_change_log<o_dp_changelog_header>::buildIn(buffer, data, getMaxStateNum(), end_storage_page_num);
        // Cleared after the record is built, so the next transaction starts with no pages from
        // this one.
        m_change_list.clear();
        return record;
    }

    const o_change_log<o_dp_changelog_header> &
    SparsePair::extractChangeLog(ChangeLogIOStream<o_change_log<o_dp_changelog_header>> &change_log,
                                 std::uint64_t end_storage_page_num)
    {
        // The member buffer is scratch space reused by each call. The caller gets the log's own
        // record, so a later call does not overwrite it through this buffer.
        const auto &record = extractChangeLog(m_record_buffer, end_storage_page_num);
        return *change_log.appendChangeLog(record);
    }

    void SparsePair::commit()
    {
        m_sparse_index.commit();
        m_diff_index.commit();
    }

    void SparsePair::refresh()
    {
        // The sparse index goes first, since the address read below must come from its refreshed
        // header.
        m_sparse_index.refresh();
        if (!m_sparse_index.isOpen()) {
            m_diff_index.refresh();
            return;
        }
        // Indexes in spaces of their own have no address to follow.
        if (m_diff_index.getDRAMPair().first != m_sparse_index.getDRAMPair().first) {
            m_diff_index.refresh();
            return;
        }
        const Address diff_address = getDiffIndexAddress(m_sparse_index, {});
        // A pair opened over an empty space reaches this with the sparse index just opened and the
        // diff index still closed, so a plain refresh would lack the address; reopen supplies it.
        // The same path follows a changed address.
        if (!m_diff_index.isOpen() || m_diff_index.getIndexAddress() != diff_address) {
            m_diff_index.reopen(diff_address);
        } else {
            m_diff_index.refresh();
        }
    }

}
