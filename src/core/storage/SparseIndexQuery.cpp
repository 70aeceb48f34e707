#include "core/storage/SparseIndexQuery.hpp"

#include <algorithm>

#include "core/storage/DiffIndex.hpp"
#include "core/storage/SparseIndex.hpp"

namespace tvx
{

    SparseIndexQuery::SparseIndexQuery(const SparseIndex &sparse_index, const DiffIndex &diff_index,
                                       std::uint64_t page_num, std::uint32_t state_num)
        : SparseIndexQuery(sparse_index.lower_equal_bound({page_num, state_num}), diff_index, page_num, state_num)
    {
    }

    SparseIndexQuery::SparseIndexQuery(const std::optional<SI_Item> &found, const DiffIndex &diff_index,
                                       std::uint64_t page_num, std::uint32_t state_num,
                                       const DiffIndex::KeptRun *kept)
        : m_page_num(page_num)
        , m_state_num(state_num)
        , m_diff_index(&diff_index)
        , m_kept(kept)
    {
        if (found && found->m_page_num == page_num) {
            m_base = *found;
            m_last_state_num = m_base.m_state_num;
        }
        if (m_base.m_state_num != 0 && m_base.m_state_num < state_num) {
            m_run = diff_index.findUpper(page_num, m_base.m_state_num + 1, m_kept);
            return;
        }
        m_run = diff_index.findUpper(page_num, 1, m_kept);
        if (m_base.m_state_num == 0) {
            m_has_data = m_run.m_state_num != 0 && m_run.m_state_num <= state_num;
        }
    }

    bool SparseIndexQuery::empty() const
    {
        // lessThan(1) is false whenever there is data: a base counts 1, and
        // without one the run the constructor found lies at or below the state.
        return !m_has_data;
    }

    bool SparseIndexQuery::next(std::uint32_t &state_num, std::uint64_t &storage_page_num)
    {
        for (;;) {
            if (m_last_state_num >= m_state_num || m_run.m_state_num == 0 || m_state_num < m_run.m_state_num) {
                return false;
            }
            if (!m_run_it.isBegun()) {
                m_run_it = m_run.beginDiff();
                if (m_run.m_state_num > m_last_state_num) {
                    state_num = m_run.m_state_num;
                    storage_page_num = m_run.m_storage_page_num;
                    m_last_state_num = state_num;
                    return true;
                }
                continue;
            }
            std::uint32_t s;
            std::uint64_t p;
            while (m_run_it.next(s, p)) {
                if (s <= m_last_state_num) {
                    continue;
                }
                if (s > m_state_num) {
                    return false;
                }
                state_num = s;
                storage_page_num = p;
                m_last_state_num = s;
                return true;
            }
            m_run_it.reset();
            m_run = m_diff_index->findUpper(m_run.m_page_num, m_last_state_num + 1, m_kept);
        }
    }

    bool SparseIndexQuery::lessThanFrom(std::uint32_t n, DI_Item &run, DI_Item::ConstIterator &it,
                                        std::uint32_t &last_state) const
    {
        if (last_state >= m_state_num) {
            return true;
        }
        while (n > 0) {
            // Checked on every step: past the asked state nothing more counts, and
            // last_state + 1 below must not wrap.
            if (last_state >= m_state_num || run.m_state_num == 0 || run.m_state_num > m_state_num) {
                return true;
            }
            if (!it.isBegun()) {
                it = run.beginDiff();
                if (run.m_state_num > last_state) {
                    --n;
                    last_state = run.m_state_num;
                }
                continue;
            }
            std::uint32_t s;
            bool found = false;
            while (it.next(s)) {
                if (s > last_state) {
                    found = true;
                    break;
                }
            }
            if (found) {
                if (s > m_state_num) {
                    return true;
                }
                --n;
                last_state = s;
                continue;
            }
            it.reset();
            run = m_diff_index->findUpper(run.m_page_num, last_state + 1, m_kept);
        }
        return false;
    }

    bool SparseIndexQuery::leftLessThan(std::uint32_t n) const
    {
        DI_Item run = m_run;
        std::uint32_t last_state = m_last_state_num;
        // The copied iterator still walks m_run's chain, equal to the copy's and
        // unchanged while this runs; it is reset before the copy is replaced.
        DI_Item::ConstIterator it = m_run_it;
        return lessThanFrom(n, run, it, last_state);
    }

    bool SparseIndexQuery::lessThan(std::uint32_t n) const
    {
        if (n == 0) {
            return false;
        }
        DI_Item::ConstIterator it;
        if (m_base.m_state_num != 0) {
            if (--n == 0) {
                return false;
            }
            DI_Item run = m_base.m_state_num < m_state_num
                              ? m_diff_index->findUpper(m_page_num, m_base.m_state_num + 1, m_kept)
                              : m_diff_index->findUpper(m_page_num, 1, m_kept);
            std::uint32_t last_state = m_base.m_state_num;
            return lessThanFrom(n, run, it, last_state);
        }
        DI_Item run = m_diff_index->findUpper(m_page_num, 1, m_kept);
        std::uint32_t last_state = 0;
        return lessThanFrom(n, run, it, last_state);
    }

    namespace
    {

        // canStoreDiff in full, walking every run above the base.
        bool canStoreDiffByQuery(const SparseIndex &sparse_index, const DiffIndex &diff_index, std::uint64_t page_num,
                                 std::uint32_t state_num, std::uint32_t max_chain)
        {
            SparseIndexQuery query(sparse_index, diff_index, page_num, state_num);
            if (!query.empty() && query.m_base.m_state_num == state_num) {
                return false;
            }
            if (state_num != 0 && diff_index.findLower(page_num, state_num) == state_num) {
                return false;
            }
            return query.leftLessThan(max_chain);
        }

        // The lookups of (page, state) made by canStoreDiff before it walks in
        // full, with the nodes they searched.
        struct FirstLookups
        {
            std::optional<SI_Item> m_base;
            SparseIndex::KeptLookup m_base_lookup;
            std::optional<DI_Item> m_run;
            DiffIndex::KeptLookup *m_run_lookup = nullptr;
        };

        // canStoreDiffByQuery after those lookups: where it would look up the same
        // keys again, the results are taken over and only the nodes' lookup
        // counts repeated. The counts are stored bytes; nothing but lookups
        // touched the indexes in between, and a lookup never changes a result.
        bool canStoreDiffAfter(const SparseIndex &sparse_index, const DiffIndex &diff_index, std::uint64_t page_num,
                               std::uint32_t state_num, std::uint32_t max_chain, FirstLookups &first)
        {
            sparse_index.countRepeat(first.m_base_lookup);
            const DiffIndex::KeptRun kept {first.m_run_lookup, first.m_run, page_num, state_num};
            SparseIndexQuery query(first.m_base, diff_index, page_num, state_num, &kept);
            if (!query.empty() && query.m_base.m_state_num == state_num) {
                return false;
            }
            diff_index.countRepeat(*first.m_run_lookup);
            if (DiffIndex::lowerIn(first.m_run, page_num, state_num) == state_num) {
                return false;
            }
            return query.leftLessThan(max_chain);
        }

    }

    bool canStoreDiff(const SparseIndex &sparse_index, const DiffIndex &diff_index, std::uint64_t page_num,
                      std::uint32_t state_num, std::uint32_t max_chain, DiffIndex::KeptLookup *run_lookup)
    {
        if (run_lookup) {
            *run_lookup = DiffIndex::KeptLookup();
        }
        if (state_num == 0 || max_chain == 0) {
            return canStoreDiffByQuery(sparse_index, diff_index, page_num, state_num, max_chain);
        }
        DiffIndex::KeptLookup own_lookup;
        FirstLookups first;
        first.m_run_lookup = run_lookup ? run_lookup : &own_lookup;
        first.m_base = sparse_index.lower_equal_bound({page_num, state_num}, first.m_base_lookup);
        const auto &base = first.m_base;
        const std::uint32_t base_state = base && base->m_page_num == page_num ? base->m_state_num : 0;
        if (base_state == state_num) {
            return false;
        }
        first.m_run = diff_index.lower_equal_bound({page_num, state_num}, *first.m_run_lookup);
        const auto &run = first.m_run;
        if (!run || run->m_page_num != page_num) {
            // No run begins at or below the state: no diff to count, none at the state.
            return true;
        }
        // Runs of a page hold ascending states, each run above the one before: when
        // this one begins just above the base or lower, the earlier runs hold
        // nothing the query would hand out. Else they must be walked.
        if (run->m_state_num == 0 || run->m_state_num > base_state + 1) {
            return canStoreDiffAfter(sparse_index, diff_index, page_num, state_num, max_chain, first);
        }
        // Counted as the query hands them out: ascending, a repeated state once.
        std::uint32_t last = base_state;
        std::uint32_t count = 0;
        const auto counts = [&](std::uint32_t s) {
            if (s > last && s <= state_num) {
                last = s;
                ++count;
            }
        };
        counts(run->m_state_num);
        DI_Item::ConstIterator it = run->beginDiff();
        std::uint32_t s;
        while (it.next(s) && s <= state_num) {
            counts(s);
        }
        return last != state_num && count < max_chain;
    }

    bool tryFindMutation(const SparseIndex &sparse_index, const DiffIndex &diff_index, std::uint64_t page_num,
                         std::uint32_t state_num, std::uint32_t &state_num_out)
    {
        state_num_out = diff_index.findLower(page_num, state_num);
        const auto found = sparse_index.lower_equal_bound({page_num, state_num});
        if (found && found->m_page_num == page_num && found->m_state_num != 0) {
            state_num_out = std::max(state_num_out, found->m_state_num);
            return true;
        }
        return state_num_out != 0;
    }

}
