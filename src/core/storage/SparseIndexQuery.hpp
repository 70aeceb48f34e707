#pragma once

#include <cstdint>
#include <optional>

#include "core/storage/DI_Item.hpp"
#include "core/storage/DiffIndex.hpp"
#include "core/storage/SI_Item.hpp"

namespace tvx
{

    template <typename Item, typename CompressedItem> class SparseIndexBase;
    using SparseIndex = SparseIndexBase<SI_Item, SI_CompressedItem>;
    class DiffIndex;

    // How page p at state s is built: the base (its newest full image at or below
    // s, all zero for none: start from zeros), then every diff of p above the
    // base's state and up to s, ascending. Of two diffs at one state only the
    // first is handed out.
    //
    // Lives for one page lookup: it must not outlive the indexes or a change of
    // them, and is not copied or moved while walked (its run iterator points into
    // its own copy of the run). Lookups may sort nodes of read/write indexes.
    class SparseIndexQuery
    {
    public:
        SparseIndexQuery(const SparseIndex &sparse_index, const DiffIndex &diff_index, std::uint64_t page_num,
                         std::uint32_t state_num);
        // As above, `found` being what the sparse index's lower_equal_bound of
        // (page_num, state_num) gave; the diff index's lookups take `kept` where it
        // applies (DiffIndex::findUpper). `kept` (may be null) must outlive the query.
        SparseIndexQuery(const std::optional<SI_Item> &found, const DiffIndex &diff_index, std::uint64_t page_num,
                         std::uint32_t state_num, const DiffIndex::KeptRun *kept = nullptr);

        SparseIndexQuery(const SparseIndexQuery &) = delete;
        SparseIndexQuery &operator=(const SparseIndexQuery &) = delete;

        // The page has neither a full image nor a diff at or below the state.
        bool empty() const;
        // The next diff to apply, in ascending state order; false when none is left.
        bool next(std::uint32_t &state_num, std::uint64_t &storage_page_num);
        // The base (counting 1) and every diff to apply number fewer than n.
        bool lessThan(std::uint32_t n) const;
        // Fewer than n diffs remain for next from here; the query is unchanged.
        bool leftLessThan(std::uint32_t n) const;
        // The counting step of both, walking the given run, iterator and last
        // state, which it advances.
        bool lessThanFrom(std::uint32_t n, DI_Item &run, DI_Item::ConstIterator &it, std::uint32_t &last_state) const;

        const std::uint64_t m_page_num;
        const std::uint32_t m_state_num;
        SI_Item m_base;

    private:
        // The base's state at first, then the state of the last diff handed out.
        std::uint32_t m_last_state_num = 0;
        const DiffIndex *m_diff_index;
        const DiffIndex::KeptRun *m_kept;
        DI_Item m_run;
        DI_Item::ConstIterator m_run_it;
        bool m_has_data = true;
    };

    // Whether a diff of the page may be stored at the state: the page has no full
    // image at that very state, no diff there yet (a second one would be stored and
    // never applied), and a query at the state would hand out fewer than max_chain
    // diffs. Asks each index once where the page's diffs up to the state lie in one
    // run, as those of a page stored only at the latest states do. Lookups may sort
    // nodes of read/write indexes. With `run_lookup` its lookup of (page, state)
    // in the diff index is kept there (left empty where none was made), for the
    // insert of the diff that follows.
    bool canStoreDiff(const SparseIndex &sparse_index, const DiffIndex &diff_index, std::uint64_t page_num,
                      std::uint32_t state_num, std::uint32_t max_chain, DiffIndex::KeptLookup *run_lookup = nullptr);

    // The last state at or below state_num at which the page got a full image or a
    // diff, in `state_num_out`; false (out 0) when there is none.
    bool tryFindMutation(const SparseIndex &sparse_index, const DiffIndex &diff_index, std::uint64_t page_num,
                         std::uint32_t state_num, std::uint32_t &state_num_out);

}
