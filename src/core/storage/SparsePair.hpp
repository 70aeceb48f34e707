#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "core/storage/DiffIndex.hpp"
#include "core/storage/o_change_log.hpp"
#include "core/storage/SparseIndex.hpp"

namespace tvx
{

    template <typename R> class ChangeLogIOStream;

    // The two page indexes of a prefix file in one DRAM space, and the change list
    // of the current transaction (one page number per index insertion). The sparse
    // index's head is the space's first allocation; its header holds the diff
    // index's address, so a reader finds both from the space alone.
    // Not copyable: the indexes point at the pair's change list.
    class SparsePair
    {
    public:
        using Address = SparseIndex::Address;

        // Opens both indexes of an existing DRAM space; they stay closed with
        // NO_LOAD or while the space is empty.
        SparsePair(const DRAM_Pair &dram_pair, AccessType access_type, FlagSet<StorageOptions> options);
        // Creates both indexes in a new, empty DRAM space.
        SparsePair(tag_create, const DRAM_Pair &dram_pair);
        // Both indexes in memory, each in a DRAM space of its own of node_size pages.
        explicit SparsePair(std::uint64_t node_size);

        SparsePair(const SparsePair &) = delete;
        SparsePair &operator=(const SparsePair &) = delete;

        // 0 while the sparse index is closed; else its header's diff-index address.
        // An address of 0 or of the sparse head itself raises the decode error.
        static Address getDiffIndexAddress(const SparseIndex &sparse_index, FlagSet<StorageOptions> options);

        std::uint32_t getMaxStateNum() const;
        // One above the greatest storage page number either index recorded; nothing
        // when neither holds an item.
        std::optional<std::uint64_t> getNextStoragePageNum() const;
        // Items of both indexes.
        std::uint64_t size() const;
        bool empty() const;
        std::uint64_t getChangeLogSize() const { return m_change_list.size(); }

        // Builds the data-page change-log record of the state (getMaxStateNum) at the
        // start of `buffer`, grown as needed: the change list sorted, folded into runs
        // without repeats, and the end storage page number. Clears the list (its
        // capacity kept). The record stays valid while the buffer is untouched.
        const o_change_log<o_dp_changelog_header> &extractChangeLog(std::vector<std::byte> &buffer,
                                                                    std::uint64_t end_storage_page_num);

        // The same record appended to the data-page change log as one chunk, which
        // becomes the log's last record.
        const o_change_log<o_dp_changelog_header> &
        extractChangeLog(ChangeLogIOStream<o_change_log<o_dp_changelog_header>> &change_log,
                         std::uint64_t end_storage_page_num);

        // Drops both heads' mappings, the sparse index's first.
        void commit();
        // Brings both indexes up to what the DRAM space now holds, opening them
        // once it holds them.
        void refresh();

        SparseIndex &getSparseIndex() { return m_sparse_index; }
        const SparseIndex &getSparseIndex() const { return m_sparse_index; }
        DiffIndex &getDiffIndex() { return m_diff_index; }
        const DiffIndex &getDiffIndex() const { return m_diff_index; }

    private:
        std::vector<std::uint64_t> m_change_list;
        std::vector<std::byte> m_record_buffer;
        SparseIndex m_sparse_index;
        DiffIndex m_diff_index;
    };

}
