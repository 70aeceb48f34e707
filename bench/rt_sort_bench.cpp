// The sort iterator over a range tree of 1M items (random signed keys, distinct
// addresses, one flush, blocks of the default maximum) restricted to a query of 10%
// of the items, drained; beside std::sort of the (key, address) pairs of those items.

#include <algorithm>
#include <memory>
#include <random>
#include <utility>
#include <vector>

#include "bench_data.hpp"
#include "bench_pair.hpp"
#include "core/collections/full_text/FT_FixedKeyIterator.hpp"
#include "core/collections/range_tree/RT_SortIterator.hpp"
#include "core/dram/DRAMSpace.hpp"

namespace tvx::bench
{

    namespace
    {

        using Tree = RangeTree<long, UniqueAddress>;
        using Sort = RT_SortIterator<long, UniqueAddress>;

        constexpr std::size_t ITEM_COUNT = 1'000'000;
        // Items 0, 10, 20 and so on go into the query, which makes 100,000 of the 1,000,000.
        constexpr std::size_t QUERY_STRIDE = 10;

        // One pass over the items fills three things that have to agree: the tree with every item,
        // m_query_keys with the addresses of the chosen tenth, and m_found with the (key, address)
        // pairs of that same tenth.
        struct SortData
        {
            Memspace m_space = DRAMSpace::create(PAGE_SIZE);
            v_object<o_index> m_index {m_space, IndexType::RangeTree, IndexDataType::Int64};
            std::shared_ptr<Tree> m_tree;
            std::vector<UniqueAddress> m_query_keys;
            std::vector<std::pair<long, std::uint64_t>> m_found;

            SortData()
            {
                // These are the addresses, distinct by how they are drawn. The sort keys come from
                // a second generator with its own seed, so address order says nothing about key
                // order.
                const auto values = distinctRandomKeys(ITEM_COUNT, 2020);
                std::mt19937_64 random(2021);
                m_tree = std::make_shared<Tree>(m_space);
                // The address is taken while the tree is still empty; the flush below then fills
                // this same tree, so the index and m_tree refer to the same items.
                m_index.modify().m_rt_ptr = m_tree->getAddress();
                Tree::Builder builder;
                builder.m_added.reserve(ITEM_COUNT);
                for (std::size_t i = 0; i < ITEM_COUNT; ++i) {
                    const long key = static_cast<long>(random());
                    builder.m_added.insert(Tree::ItemT(key, UniqueAddress(values[i])));
                    if (i % QUERY_STRIDE == 0) {
                        m_query_keys.emplace_back(values[i]);
                        m_found.emplace_back(key, values[i]);
                    }
                }
                builder.flush(*m_tree);
                // Items were picked in random address order, but the query is handed the addresses
                // in ascending order.
                std::sort(m_query_keys.begin(), m_query_keys.end());
                // The baseline starts from the pairs in address order, as a join finds them.
                std::sort(m_found.begin(), m_found.end(),
                          [](const auto &a, const auto &b) { return a.second < b.second; });
            }
        };

        // Built by whichever case runs first and shared by both, ahead of their timed loops.
        const SortData &data()
        {
            static const SortData instance;
            return instance;
        }

        void sortQuery(benchmark::State &state)
        {
            const SortData &d = data();
            // Takes bare pointers into m_query_keys. The vector belongs to the static data and is
            // not changed after it is built, so they hold for the whole run. This object is only a
            // template: each iteration begins a new query from it.
            const FT_FixedKeyIterator<UniqueAddress> query(d.m_query_keys.data(),
                                                           d.m_query_keys.data() + d.m_query_keys.size(), -1, true);
            std::size_t count = 0;
            for (auto _ : state) {
                Sort sort(d.m_index, 1, Sort::TreeHandle(d.m_tree), true, query.beginTyped(-1), true, false);
                // Set back for each drain, so the "items" counter shows the yield of one sort
                // rather than a running total. It should equal m_found.size(), by which the
                // operations are counted: 3 iterations make 300,000.
                count = 0;
                while (!sort.isEnd()) {
                    UniqueAddress value;
                    sort.next(&value);
                    ++count;
                }
                benchmark::DoNotOptimize(count);
            }
            state.counters["items"] = double(count);
            countOps(state, state.iterations() * std::int64_t(d.m_found.size()));
        }

        void sortPairs(benchmark::State &state)
        {
            const SortData &d = data();
            for (auto _ : state) {
                // The sort works in place, so it needs a new copy each time; otherwise the second
                // iteration would sort pairs already in order. The copy is part of the measured
                // time.
                auto pairs = d.m_found;
                std::sort(pairs.begin(), pairs.end());
                benchmark::DoNotOptimize(pairs.data());
            }
            countOps(state, state.iterations() * std::int64_t(d.m_found.size()));
        }

        const bool registered =
            addPair("rt.sort_10pct", "RT_SortIterator", sortQuery, "std::sort pairs", sortPairs,
                    [](benchmark::internal::Benchmark &b) { b.Unit(benchmark::kMillisecond); });

    }

}
