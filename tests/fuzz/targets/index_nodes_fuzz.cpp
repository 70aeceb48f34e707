// The index nodes a prefix file's DRAM space holds, opened read-only from the
// fuzzer's bytes as the DRAM pages (256 bytes each, from page 0): the sparse index
// and the diff index it names (walked by page lookups), or the extension space's
// relative page index (walked whole and looked up). The first byte picks which.
#include <algorithm>
#include <memory>

#include "core/dram/DRAM_Allocator.hpp"
#include "core/dram/DRAM_Prefix.hpp"
#include "core/storage/DiffIndex.hpp"
#include "core/storage/ExtSpace.hpp"
#include "core/storage/REL_Index.hpp"
#include "core/storage/SparseIndexQuery.hpp"
#include "core/storage/SparsePair.hpp"
#include "fuzz/fuzz_util.hpp"

// Opens index structures on pages filled from arbitrary bytes and runs bounded lookups and walks
// over them. fuzzOne turns the input after its first byte into a DRAM_Pair with pairOf, then
// passes it to readSparsePair or readExtSpace. fuzzSeeds goes the other way: it creates real
// indexes in a fresh pair, commits them, and lets pagesOf flatten the pages behind a kind byte.
// pairOf and pagesOf must therefore agree on page size and order, and the kinds on the parity test
// in fuzzOne.
TVX_FUZZ_TARGET(index_nodes)

namespace
{
    using namespace tvx;

    constexpr std::uint64_t PAGE = 256;
    constexpr std::uint64_t P24 = 1ull << 24;
    // Both the seeds and the lookups draw on this list, so lookups in an unmodified seed find
    // entries. The last three values lie on either side of the 2^24 boundary.
    const std::uint64_t PAGES[] = {0, 1, 3, 5, 9, 40, P24 - 1, P24, P24 + 5};

    DRAM_Pair pairOf(const std::uint8_t *data, std::size_t size)
    {
        DRAM_Pair pair(std::make_shared<DRAM_Prefix>(PAGE), std::make_shared<DRAM_Allocator>(PAGE));
        // The last page may be partly filled: 600 bytes give pages 0, 1 and 2 with 256, 256 and 88
        // bytes copied. No bytes at all give no pages.
        for (std::uint64_t page = 0; page * PAGE < size; ++page) {
            auto *at = static_cast<std::uint8_t *>(pair.first->update(page, false));
            const std::size_t n = std::min<std::size_t>(PAGE, size - page * PAGE);
            std::copy(data + page * PAGE, data + page * PAGE + n, at);
        }
        return pair;
    }

    void readSparsePair(const DRAM_Pair &pair, std::size_t size)
    {
        SparsePair indexes(pair, AccessType::READ_ONLY, {});
        if (!indexes.getSparseIndex().isOpen()) {
            return;
        }
        const std::uint32_t last = indexes.getMaxStateNum();
        (void)indexes.getNextStoragePageNum();
        (void)indexes.size();
        for (const std::uint64_t page : PAGES) {
            // Besides the low states the seeds use, this asks for the highest state the index
            // itself reports and for the largest 32-bit number.
            for (const std::uint32_t state : {1u, 2u, 3u, last, ~0u}) {
                std::uint32_t found = 0;
                (void)tryFindMutation(indexes.getSparseIndex(), indexes.getDiffIndex(), page, state, found);
                SparseIndexQuery query(indexes.getSparseIndex(), indexes.getDiffIndex(), page, state);
                (void)query.lessThan(8);
                std::uint32_t diff_state = 0;
                std::uint64_t storage_page = 0;
                std::size_t steps = 0;
                while (query.next(diff_state, storage_page)) {
                    // The links come from arbitrary bytes and could form a loop, which would hang
                    // the run. The input length plus some slack serves as the upper limit on
                    // steps.
                    tvx::fuzz::check(++steps <= size + 16, "a page's diffs end");
                }
            }
        }
    }

    void readExtSpace(const DRAM_Pair &pair, std::size_t size)
    {
        ExtSpace space(pair, AccessType::READ_ONLY);
        const REL_Index *index = space.getREL_Index();
        if (!index) {
            return;
        }
        if (auto it = space.tryBegin()) {
            std::size_t steps = 0;
            for (; !it->is_end(); ++*it) {
                (void)**it;
                tvx::fuzz::check(++steps <= size + 16, "the relative index walk ends");
            }
        }
        // Relative numbers are tried from 1. The maximum is read from the input and may be huge,
        // so at most 16 are looked up; a maximum of 0 skips the loop.
        for (std::uint64_t rel = 1; rel <= std::min<std::uint64_t>(index->getMaxRelPageNum(), 16); ++rel) {
            (void)index->getAbsolute(rel);
        }
        for (const std::uint64_t page : PAGES) {
            (void)index->getRelative(page);
        }
    }

    void fuzzOne(const std::uint8_t *data, std::size_t size)
    {
        if (size == 0) {
            return;
        }
        const DRAM_Pair pair = pairOf(data + 1, size - 1);
        if (data[0] % 2 == 0) {
            readSparsePair(pair, size);
        } else {
            readExtSpace(pair, size);
        }
    }

    tvx::fuzz::Bytes pagesOf(std::uint8_t kind, const DRAM_Pair &pair)
    {
        tvx::fuzz::Bytes out {kind};
        // Adding 1 after the rounded-down division takes in a partly used last page. An exact
        // multiple gives one page more: a size of 768 yields pages 0 to 3.
        const std::uint64_t pages = pair.first->size() / PAGE + 1;
        for (std::uint64_t page = 0; page < pages; ++page) {
            const auto *at = static_cast<const std::uint8_t *>(pair.first->update(page, false));
            out.insert(out.end(), at, at + PAGE);
        }
        return out;
    }

    std::vector<tvx::fuzz::Bytes> fuzzSeeds()
    {
        std::vector<tvx::fuzz::Bytes> seeds;
        for (const int pages : {3, 40}) {
            const DRAM_Pair pair(std::make_shared<DRAM_Prefix>(PAGE), std::make_shared<DRAM_Allocator>(PAGE));
            {
                SparsePair indexes(tag_create(), pair);
                std::uint64_t storage = 10;
                for (std::uint32_t state = 1; state <= 4; ++state) {
                    for (int i = 0; i < pages; ++i) {
                        // The start moves on by one entry per state, and i / 9 shifts the page by
                        // one after each pass over the nine entries. In state 4, i = 39 picks
                        // entry 43 % 9 = 7 and gives P24 + 4.
                        const std::uint64_t page = PAGES[(i + state) % std::size(PAGES)] + i / 9;
                        // Nine is a multiple of 3, so entries 0, 3 and 6 of PAGES go to the diff
                        // index in every state. In the small seed, page 5 thus gets diffs in
                        // states 1, 2 and 3, with storage pages 12, 14 and 16.
                        if ((i + state) % 3 == 0) {
                            indexes.getDiffIndex().insert(page, state, storage++, i % 2 == 0);
                        } else {
                            indexes.getSparseIndex().insert(page, state, storage++);
                        }
                    }
                }
                // The commit comes before the pages are copied, and the block ends the index's
                // life before pagesOf reads the pair.
                indexes.commit();
            }
            seeds.push_back(pagesOf(0, pair));
        }
        for (const int mappings : {3, 60}) {
            const DRAM_Pair pair(std::make_shared<DRAM_Prefix>(PAGE), std::make_shared<DRAM_Allocator>(PAGE));
            {
                ExtSpace space(tag_create(), pair);
                for (int i = 0; i < mappings; ++i) {
                    // Page numbers grow strictly, so none is assigned twice: 40, 43, 46, 49, 52,
                    // then a jump to 155 at i = 5. Page 40 is also in PAGES, so getRelative is
                    // asked for a mapped page.
                    space.getREL_Index()->assignRelative(40 + 3 * i + (i / 5) * 100, i % 4 == 0);
                }
                space.commit();
            }
            seeds.push_back(pagesOf(1, pair));
        }
        return seeds;
    }
}
