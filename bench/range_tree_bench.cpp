// Range queries over a range tree of 1M items (random signed keys, distinct
// addresses, one flush, the system's block maximum) beside a sorted std::vector of
// (key, address): the range iterator over every key beside a scan of the vector, and
// the joinable range iterator over 10% and 0.01% of the keys, and the walk query of
// a select over 10% taken in batches, beside the vector's lower_bound scan plus
// std::sort of the addresses found.

#include <algorithm>
#include <memory>
#include <utility>
#include <vector>

#include "bench_data.hpp"
#include "bench_pair.hpp"
#include "core/collections/range_tree/IndexBase.hpp"
#include "core/collections/range_tree/RangeIteratorFactory.hpp"
#include "core/dram/DRAM_Allocator.hpp"
#include "core/dram/DRAM_Prefix.hpp"

namespace tvx::bench
{

    namespace
    {

        constexpr std::size_t ITEM_COUNT = 1'000'000;

        using TreeT = RangeTree<long, UniqueAddress>;
        using Pair = std::pair<long, std::uint64_t>;

        // The two seeds differ so that an item's address does not follow from its key. The pairs
        // stay in the order generated, which is the order the tree's builder receives them in.
        const std::vector<Pair> &pairs()
        {
            static const std::vector<Pair> out = [] {
                const auto keys = distinctRandomKeys(ITEM_COUNT, 2020);
                const auto addresses = distinctRandomKeys(ITEM_COUNT, 2021);
                std::vector<Pair> made;
                made.reserve(ITEM_COUNT);
                for (std::size_t i = 0; i < ITEM_COUNT; ++i) {
                    // The cast turns keys with the top bit set into negative ones, so the tree
                    // holds both signs. The shift leaves the top bit of the address clear.
                    made.emplace_back(static_cast<long>(keys[i]), addresses[i] >> 1);
                }
                return made;
            }();
            return out;
        }

        // Ordered by key, then by address, as std::pair compares. The vector baselines read it,
        // and rangeOf picks its bounds from it by position, so both sides of a pair query the same
        // keys.
        const std::vector<Pair> &sortedPairs()
        {
            static const std::vector<Pair> out = [] {
                // Plain auto makes a copy here, so the sort leaves the shared vector of pairs() as
                // it was.
                auto made = pairs();
                std::sort(made.begin(), made.end());
                return made;
            }();
            return out;
        }

        // The space is declared first because the index and the tree live in it; being destroyed
        // last, it outlasts both.
        struct IndexSpace
        {
            // A UUID: the joinable iterator names its prefix.
            Memspace m_space {std::make_shared<DRAM_Prefix>(PAGE_SIZE), std::make_shared<DRAM_Allocator>(PAGE_SIZE), 1};
            v_object<o_index> m_index {m_space, IndexType::RangeTree, IndexDataType::Int64};
            std::shared_ptr<TreeT> m_tree;

            IndexSpace()
            {
                // This handle serves only to fill the tree. The benchmarks use m_tree, which is
                // opened through the index once the items are in.
                TreeT tree(m_space);
                TreeT::Builder builder;
                for (const auto &[k, v] : pairs()) {
                    builder.m_added.insert(TreeT::ItemT(k, UniqueAddress(v)));
                }
                builder.flush(tree);
                // The index must know the tree's address before the next call, since
                // tryGetRangeTree is given nothing but the index to find the tree by.
                m_index.modify().m_rt_ptr = tree.getAddress();
                m_tree = tryGetRangeTree<TreeT>(m_index);
            }
        };

        // The first caller pays for building the tree. The cases take the reference before their
        // loops, so that cost stays out of the timing.
        IndexSpace &space()
        {
            static IndexSpace made;
            return made;
        }

        // A key range holding `fraction` of the items, inclusive both ends.
        RT_Range<long> rangeOf(double fraction)
        {
            const auto &sorted = sortedPairs();
            // Starting a third of the way in keeps the range off both ends of the keys. With
            // 1,000,000 items and a fraction of 0.1 it covers positions 333,333 to 433,332. The
            // fraction must stay within about two thirds, or the upper position would run past the
            // end of the vector.
            const std::size_t first = sorted.size() / 3;
            // At least one item, because a count of 0 would put the upper bound before the lower
            // one. A fraction of 0.0001 gives 100 items.
            const std::size_t count = std::max<std::size_t>(1, static_cast<std::size_t>(double(sorted.size()) * fraction));
            return RT_Range<long>(sorted[first].first, true, sorted[first + count - 1].first, true);
        }

        // Sums the values an iterator yields, counting them.
        template <typename It> std::uint64_t drainSum(It &it, std::int64_t &ops)
        {
            // Unsigned, so it may wrap around without harm: the sum is there to make use of each
            // value, not to be checked.
            std::uint64_t sum = 0;
            while (!it.isEnd()) {
                UniqueAddress value;
                it.next(&value);
                sum += value.getValue();
                ++ops;
            }
            return sum;
        }

        // The empty range sets no bounds, so every item is visited. The factory is made once
        // outside the loop; an iteration pays for creating an iterator and draining it.
        void treeScan(benchmark::State &state)
        {
            IndexSpace &s = space();
            const RangeIteratorFactory<long, UniqueAddress> factory(s.m_index, SharedPtrWrapper<TreeT>(s.m_tree), {},
                                                                    false);
            std::int64_t ops = 0;
            for (auto _ : state) {
                auto it = factory.createBaseIterator();
                benchmark::DoNotOptimize(drainSum(*it, ops));
            }
            countOps(state, ops);
        }

        void vectorScan(benchmark::State &state)
        {
            const auto &sorted = sortedPairs();
            std::int64_t ops = 0;
            for (auto _ : state) {
                std::uint64_t sum = 0;
                for (const auto &[k, v] : sorted) {
                    sum += v;
                    // Makes the loop load the key as well as the address. Without it the compiler
                    // could skip the keys, and the scan would do less work than the tree's.
                    benchmark::DoNotOptimize(k);
                }
                benchmark::DoNotOptimize(sum);
                ops += std::int64_t(sorted.size());
            }
            countOps(state, ops);
        }

        // Differs from treeScan in its bounded range and in asking for the joinable iterator. The
        // operations counted are the items actually yielded, so the time is per item whatever the
        // fraction.
        void treeRange(benchmark::State &state, double fraction)
        {
            IndexSpace &s = space();
            const RangeIteratorFactory<long, UniqueAddress> factory(s.m_index, SharedPtrWrapper<TreeT>(s.m_tree),
                                                                    rangeOf(fraction), false);
            std::int64_t ops = 0;
            for (auto _ : state) {
                auto it = factory.createFTIterator();
                benchmark::DoNotOptimize(drainSum(*it, ops));
            }
            countOps(state, ops);
        }

        // The index part of a select walk: the walk query handing out its keys in
        // the batches an object walk takes.
        void treeWalk(benchmark::State &state, double fraction)
        {
            IndexSpace &s = space();
            const RangeIteratorFactory<long, UniqueAddress> factory(s.m_index, SharedPtrWrapper<TreeT>(s.m_tree),
                                                                    rangeOf(fraction), false);
            std::int64_t ops = 0;
            // One buffer for the whole run: each nextKeys call overwrites it, so a batch has to be
            // summed before the next is asked for.
            UniqueAddress batch[16];
            for (auto _ : state) {
                auto it = factory.createWalkIterator();
                std::uint64_t sum = 0;
                // A return of 0 ends the walk, and a batch may hold fewer than 16 keys, so only
                // the first `taken` entries are read. If all batches are full, 100,000 keys take
                // 6,250 calls and one more that returns 0.
                while (const std::size_t taken = it->nextKeys(batch, 16)) {
                    for (std::size_t i = 0; i < taken; ++i) {
                        sum += batch[i].getValue();
                    }
                    ops += std::int64_t(taken);
                }
                benchmark::DoNotOptimize(sum);
            }
            countOps(state, ops);
        }

        void vectorRange(benchmark::State &state, double fraction)
        {
            const auto &sorted = sortedPairs();
            const RT_Range<long> range = rangeOf(fraction);
            std::int64_t ops = 0;
            // Kept across iterations: clear leaves the capacity in place, so the vector grows in
            // the first iteration and later ones do not allocate.
            std::vector<std::uint64_t> found;
            for (auto _ : state) {
                found.clear();
                // Address 0 sorts before or level with any other, so the search lands on the first
                // pair with the lower key. For pairs (5, 3) and (5, 9), looking for (5, 0) finds
                // (5, 3). Both bounds can be dereferenced because rangeOf sets them.
                auto it = std::lower_bound(sorted.begin(), sorted.end(), Pair(*range.m_lower, 0));
                for (; it != sorted.end() && it->first <= *range.m_upper; ++it) {
                    found.push_back(it->second);
                }
                // Descending, as the query yields them.
                std::sort(found.begin(), found.end(), std::greater<>());
                benchmark::DoNotOptimize(found.data());
                ops += std::int64_t(found.size());
            }
            countOps(state, ops);
        }

        // A case function receives only the state, so small lambdas fix the fraction. The tree and
        // its baseline must be given the same one, or they would cover different numbers of items.
        // The walk shares its baseline with the 10% range.
        const bool registered = [] {
            addPair("range_tree.scan_all", "RT_RangeIterator", treeScan, "std::vector scan", vectorScan);
            addPair("range_tree.range_10pct", "RT_FTIterator", [](benchmark::State &s) { treeRange(s, 0.1); },
                    "std::vector lower_bound+sort", [](benchmark::State &s) { vectorRange(s, 0.1); });
            addPair("range_tree.walk_10pct", "RT walk, batches of 16", [](benchmark::State &s) { treeWalk(s, 0.1); },
                    "std::vector lower_bound+sort", [](benchmark::State &s) { vectorRange(s, 0.1); });
            addPair("range_tree.range_0.01pct", "RT_FTIterator", [](benchmark::State &s) { treeRange(s, 0.0001); },
                    "std::vector lower_bound+sort", [](benchmark::State &s) { vectorRange(s, 0.0001); });
            return true;
        }();

    }

}
