/*
 * Builds sorted indexes over a range tree together with a model in plain sets, creates sort
 * iterators on them and computes the order those iterators should give. Changes go through a
 * builder into the tree and are then repeated in the model. The expected order comes from the
 * model alone, so it does not depend on the iterators under test. Nested sorts use several spaces
 * on one bench, and expectedNested combines their models level by level.
 */
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <utility>
#include <vector>

#include "core/collections/full_text/FT_FixedKeyIterator.hpp"
#include "core/collections/range_tree/IndexBase.hpp"
#include "core/collections/range_tree/RT_SortIterator.hpp"
#include "core/dram/DRAM_Allocator.hpp"
#include "core/dram/DRAM_Prefix.hpp"
#include "core/memory/swine_ptr.hpp"
#include "support/FixtureDoubles.hpp"
#include "workspace/Fixture.hpp"

namespace tvx::test
{

    // A sorted index (record and range tree of at most 4 items per block) in a DRAM
    // fixture, with a model of its items and null values. Spaces made from another
    // share its fixture, so that their indexes lie in one prefix.
    template <typename K> struct SortSpace
    {
        using Tree = RangeTree<K, UniqueAddress>;
        using Sort = RT_SortIterator<K, UniqueAddress>;
        using Query = FT_Iterator<UniqueAddress>;
        using Values = std::vector<std::uint64_t>;

        static constexpr std::uint64_t UUID = 0x5157;
        static constexpr std::uint64_t PAGE = 4096;
        // Values are drawn from [1, UNIVERSE].
        static constexpr std::uint64_t UNIVERSE = 200;

        // Declared in the order of initialisation: the fixture is read from m_bench after the
        // bench was moved into it, and the index record is created in that fixture.
        std::shared_ptr<FixtureBench> m_bench;
        swine_ptr<Fixture> m_fixture;
        v_object<o_index> m_index;
        std::set<std::pair<K, std::uint64_t>> m_items;
        std::set<std::uint64_t> m_nulls;

        SortSpace() : SortSpace(std::make_shared<FixtureBench>(UUID)) {}
        // Shares the bench but copies neither index nor model, so the new space starts with an
        // empty tree and empty sets.
        explicit SortSpace(const SortSpace &other) : SortSpace(other.m_bench) {}
        explicit SortSpace(std::shared_ptr<FixtureBench> bench)
            : m_bench(std::move(bench))
            , m_fixture(m_bench->m_fixture)
            , m_index(*m_fixture, IndexType::RangeTree, std::is_signed_v<K> ? IndexDataType::Int64 : IndexDataType::UInt64)
        {
            // The tree object lives just for this constructor. Its address stays in the index
            // record, from which handle() and flush() open it again.
            Tree tree(*m_fixture, 4);
            m_index.modify().m_rt_ptr = tree.getAddress();
        }

        typename Sort::TreeHandle handle() const
        {
            return typename Sort::TreeHandle(tryGetRangeTree<Tree>(m_index));
        }

        // Changes the tree alone; the callers update m_items and m_nulls themselves.
        void flush(typename Tree::Builder &builder)
        {
            auto tree = tryGetRangeTree<Tree>(m_index);
            builder.flush(*tree);
        }
        // One flush per item, unlike fill(), which puts its whole batch into one.
        void add(K key, std::uint64_t value)
        {
            typename Tree::Builder builder;
            builder.m_added.insert(typename Tree::ItemT(key, UniqueAddress(value)));
            flush(builder);
            m_items.insert({key, value});
        }
        // Key and value must both match the stored item; in the model another pair with the same
        // value stays.
        void remove(K key, std::uint64_t value)
        {
            typename Tree::Builder builder;
            builder.m_removed.insert(typename Tree::ItemT(key, UniqueAddress(value)));
            flush(builder);
            m_items.erase({key, value});
        }
        void addNull(std::uint64_t value)
        {
            typename Tree::Builder builder;
            builder.m_added_null.insert(UniqueAddress(value));
            flush(builder);
            m_nulls.insert(value);
        }

        std::set<std::uint64_t> allValues() const
        {
            // A value stored under several keys, or under a key and as a null, comes out once.
            std::set<std::uint64_t> out = m_nulls;
            for (const auto &item : m_items) {
                out.insert(item.second);
            }
            return out;
        }

        // About `count` keyed objects with keys in [-span, span] and `nulls` null-key
        // objects, each value once, in one flush.
        void fill(std::mt19937_64 &random, int count, int span, int nulls)
        {
            std::uniform_int_distribution<std::uint64_t> value_of(1, UNIVERSE);
            std::uniform_int_distribution<std::int64_t> key_of(-span, span);
            // Starting from the values already held keeps each value unique across repeated calls
            // too.
            std::set<std::uint64_t> used = allValues();
            typename Tree::Builder builder;
            for (int i = 0; i < count + nulls; ++i) {
                const std::uint64_t value = value_of(random);
                // A repeated draw is skipped and not drawn again, so fewer than count + nulls
                // objects may be added, and none once all 200 values are taken.
                if (!used.insert(value).second) {
                    continue;
                }
                // With count 10 and nulls 2, draws 0 to 9 become keyed items and draws 10 and 11
                // nulls.
                if (i < count) {
                    // For an unsigned K a negative draw wraps to a very large key. Tree and model
                    // receive the same converted key, so they still agree.
                    const K key = static_cast<K>(key_of(random));
                    builder.m_added.insert(typename Tree::ItemT(key, UniqueAddress(value)));
                    m_items.insert({key, value});
                } else {
                    builder.m_added_null.insert(UniqueAddress(value));
                    m_nulls.insert(value);
                }
            }
            flush(builder);
        }

        // Each value of [1, UNIVERSE + 20] with probability p.
        static std::set<std::uint64_t> randomQuery(std::mt19937_64 &random, double p)
        {
            std::bernoulli_distribution take(p);
            std::set<std::uint64_t> out;
            // The range reaches 220 while fill() stops at 200, so a query can name values that the
            // index does not hold.
            for (std::uint64_t v = 1; v <= UNIVERSE + 20; ++v) {
                if (take(random)) {
                    out.insert(v);
                }
            }
            return out;
        }

        static std::unique_ptr<Query> query(const std::set<std::uint64_t> &values)
        {
            // The set hands over its values in ascending order and without duplicates.
            std::vector<UniqueAddress> keys;
            for (auto v : values) {
                keys.emplace_back(v);
            }
            return std::make_unique<FT_FixedKeyIterator<UniqueAddress>>(keys.data(), keys.data() + keys.size(), -1);
        }

        std::unique_ptr<Sort> sort(const std::optional<std::set<std::uint64_t>> &values, bool ascending,
                                   bool null_first) const
        {
            // No value set and an empty one differ: std::nullopt passes false and a null query,
            // whereas an empty set passes true and a query over no keys. expected() makes the same
            // distinction, giving all values for the first and none for the second.
            return std::make_unique<Sort>(m_index, FT_IteratorBase::nextUID(), handle(), values.has_value(),
                                          values ? query(*values) : nullptr, ascending, null_first);
        }

        // A sort of an already sorted result, as the sorted index makes it.
        std::unique_ptr<Sort> sortOver(std::unique_ptr<SortedIterator<UniqueAddress>> inner, bool ascending,
                                       bool null_first) const
        {
            // Both are taken from inner before it is handed over, because this pointer is empty
            // after the move.
            const bool has_query = inner->hasFTQuery();
            auto inner_query = inner->beginFTQuery();
            return std::make_unique<Sort>(m_index, FT_IteratorBase::nextUID(), handle(), has_query,
                                          std::move(inner_query), ascending, null_first, std::move(inner));
        }

        // The candidates the index holds, in the order of a plain sort; a null key is
        // an empty optional.
        std::vector<std::pair<std::optional<K>, std::uint64_t>> order(const std::set<std::uint64_t> &candidates,
                                                                       bool ascending, bool null_first) const
        {
            std::vector<std::pair<std::optional<K>, std::uint64_t>> keyed, nulls;
            for (const auto &item : m_items) {
                if (candidates.count(item.second)) {
                    keyed.emplace_back(item.first, item.second);
                }
            }
            // The set is sorted by key and then value, so reversing it also turns round the values
            // of equal keys: (1,10), (1,20), (2,5) becomes 5, 20, 10.
            if (!ascending) {
                std::reverse(keyed.begin(), keyed.end());
            }
            // Nulls come out by descending value in both directions.
            for (auto it = m_nulls.rbegin(); it != m_nulls.rend(); ++it) {
                if (candidates.count(*it)) {
                    nulls.emplace_back(std::nullopt, *it);
                }
            }
            // null_first applies to the ascending order and flips with the direction. With the
            // keyed values 10, 20, 5 above, nulls {3, 4} and null_first false, ascending gives 10,
            // 20, 5, 4, 3 and descending 4, 3, 5, 20, 10.
            if (ascending == null_first) {
                nulls.insert(nulls.end(), keyed.begin(), keyed.end());
                return nulls;
            }
            keyed.insert(keyed.end(), nulls.begin(), nulls.end());
            return keyed;
        }

        Values expected(const std::optional<std::set<std::uint64_t>> &query_values, bool ascending,
                        bool null_first) const
        {
            Values out;
            for (const auto &entry : order(query_values ? *query_values : allValues(), ascending, null_first)) {
                out.push_back(entry.second);
            }
            return out;
        }
    };

    // One sort in a nested order. The space is not owned and must outlive the level.
    template <typename K> struct SortLevel
    {
        const SortSpace<K> *m_space;
        bool m_ascending;
        bool m_null_first;
    };

    // The order of nested sorts: level i's groups of two or more equal keys, and its
    // nulls group whatever its size, in the order of the levels below.
    template <typename K>
    std::vector<std::uint64_t> expectedNested(const std::vector<SortLevel<K>> &levels, std::size_t i,
                                              const std::set<std::uint64_t> &candidates)
    {
        // Needs i below levels.size(), so levels must not be empty. Candidates that this level's
        // index does not hold drop out here.
        const SortLevel<K> &level = levels[i];
        const auto order = level.m_space->order(candidates, level.m_ascending, level.m_null_first);
        std::vector<std::uint64_t> out;
        if (i + 1 == levels.size()) {
            for (const auto &entry : order) {
                out.push_back(entry.second);
            }
            return out;
        }
        for (std::size_t at = 0; at < order.size();) {
            std::size_t stop = at + 1;
            // Extends the group while both entries are null or both have the same key. The keys
            // are compared after both are known to exist.
            while (stop < order.size() && order[stop].first.has_value() == order[at].first.has_value() &&
                   (!order[at].first || *order[stop].first == *order[at].first)) {
                ++stop;
            }
            // For keys 1, 2, 2 and null with values 10, 20, 30 and 40, value 10 is output
            // directly, {20, 30} goes to the next level, and so does {40} on its own. A lone null
            // is therefore lost if the next index lacks it, while a lone keyed value is kept.
            if (stop - at == 1 && order[at].first) {
                out.push_back(order[at].second);
            } else {
                // Collecting into a set discards this level's order, which leaves ties wholly to
                // the levels below.
                std::set<std::uint64_t> group;
                for (std::size_t j = at; j < stop; ++j) {
                    group.insert(order[j].second);
                }
                const auto inner = expectedNested(levels, i + 1, group);
                out.insert(out.end(), inner.begin(), inner.end());
            }
            at = stop;
        }
        return out;
    }

    inline std::vector<std::uint64_t> drainSorted(FT_IteratorBase &it)
    {
        // Works on the common iterator base and leaves the iterator at its end.
        std::vector<std::uint64_t> out;
        while (!it.isEnd()) {
            UniqueAddress value;
            it.next(&value);
            out.push_back(value.getValue());
        }
        return out;
    }

}
