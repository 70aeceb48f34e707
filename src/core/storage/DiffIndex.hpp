#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "core/storage/DI_Item.hpp"
#include "core/storage/SparseIndexBase.hpp"

namespace tvx
{

    // Where the diffs of every page lie: one item per run of diffs of a page,
    // keyed by the page and the state of the run's first diff, holding the later
    // diffs of the run as a chain of deltas. The header's next storage page
    // number covers every diff page recorded (by two when a diff continued into
    // the next page); its max state number is the largest state recorded.
    //
    // Lookups are const but on a read/write index may sort the node they search.
    class DiffIndex : public SparseIndexBase<DI_Item, DI_CompressedItem>
    {
        using super_t = SparseIndexBase<DI_Item, DI_CompressedItem>;

    public:
        using super_t::super_t;

        // Records the diff of the page at the state, whose record begins in the
        // storage page; overflow: the record continues into the next storage page.
        // Appends to the page's run at or below the state when its chain has room,
        // else starts a new run. A storage page number of 40 bits or more raises
        // InputException "storage page number " + n + " is too large" and records
        // nothing. REQUIRES: open, and state above the page's last diff.
        // With a kept lookup of (page_num, state_num) (from canStoreDiff; the index
        // unchanged since but for lookups) the tree is not walked again; the
        // lookup is used up. An empty one is ignored.
        void insert(std::uint64_t page_num, std::uint32_t state_num, std::uint64_t storage_page_num, bool overflow,
                    KeptLookup *kept = nullptr);

        // The largest diff state of the page not above the state, from the run
        // that begins at or below it; 0 for none.
        std::uint32_t findLower(std::uint64_t page_num, std::uint32_t state_num) const;
        // findLower given what lower_equal_bound of (page_num, state_num) gave.
        static std::uint32_t lowerIn(const std::optional<DI_Item> &item, std::uint64_t page_num,
                                     std::uint32_t state_num);
        // A kept lookup of (page, state) and the item it found: findUpper of the
        // page at a state up to `state` whose walk would reach the same node (the
        // node's key not above it: no node after it has a key at or below
        // `state`) searches that node without walking; from the found item's
        // state on it finds that item too, and repeats the lookup.
        struct KeptRun
        {
            KeptLookup *m_lookup = nullptr;
            std::optional<DI_Item> m_found;
            std::uint64_t m_page_num = 0;
            std::uint32_t m_state_num = 0;
        };

        // The run holding the page's first diff at or above the state; the
        // all-zero item for none. `kept` (may be null) is taken where it applies.
        DI_Item findUpper(std::uint64_t page_num, std::uint32_t state_num, const KeptRun *kept = nullptr) const;
    };

}
