/*
 * Checks the order in which a range tree's objects come out of a sort, by draining iterators into
 * lists of addresses and comparing these with written lists or with a model's answer. Objects go
 * into a SortSpace first and the sort is made afterwards, because its constructor already fetches
 * the first item. Nested sorts are built from the innermost outwards, since each one takes
 * ownership of the sort inside it. Random data starts from fixed seeds, so that a failure can be
 * repeated. The last tests turn to restarts, lookup by uid, signatures and comparison, where the
 * query matters more than the order.
 */
#include "core/collections/range_tree/RT_SortIterator.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <limits>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <vector>

#include "core/collections/full_text/FT_FixedKeyIterator.hpp"
#include "core/collections/full_text/FT_JoinANDIterator.hpp"
#include "core/utils/sha256.hpp"
#include "support/sort_space.hpp"

namespace tvx
{
    namespace
    {
        using test::SortSpace;
        using Values = std::vector<std::uint64_t>;

        // Empty, since the tests build their own spaces; gtest needs a class template here to make
        // one suite per key type.
        template <typename K> class RT_SortIteratorTest : public ::testing::Test
        {
        };

        using KeyTypes = ::testing::Types<long, unsigned long>;
        // Runs each test once with signed and once with unsigned keys, the two instantiations the
        // header declares.
        TYPED_TEST_SUITE(RT_SortIteratorTest, KeyTypes);

        // Nulls come first just when ascending and null_first are equal: null_first speaks of the
        // ascending order, and a descending sort turns it round. The nulls group itself keeps
        // descending addresses either way.
        TYPED_TEST(RT_SortIteratorTest, NullPlacementFollowsTheDirection)
        {
            SortSpace<TypeParam> space;
            space.add(TypeParam(20), 4);
            space.add(TypeParam(10), 8);
            space.add(TypeParam(30), 2);
            space.addNull(5);
            space.addNull(9);
            struct Case
            {
                bool ascending;
                bool null_first;
                Values expected;
            };
            // Keys 10, 20, 30 belong to objects 8, 4, 2, so an order by address instead of key
            // would show. Row one: ascending is true and null_first false, they differ, so the
            // keyed 8, 4, 2 come before the nulls 9, 5. Row three: both are false, so 9, 5 lead
            // and the keys then fall from 30 to 10, giving 2, 4, 8.
            const std::vector<Case> cases = {
                {true, false, {8, 4, 2, 9, 5}},
                {true, true, {9, 5, 8, 4, 2}},
                {false, false, {9, 5, 2, 4, 8}},
                {false, true, {2, 4, 8, 9, 5}},
            };
            for (const auto &c : cases) {
                auto sort = space.sort(std::nullopt, c.ascending, c.null_first);
                EXPECT_EQ(test::drainSorted(*sort), c.expected) << c.ascending << c.null_first;
            }
        }

        // The value breaks ties in the heap's comparison and turns round with the key: an
        // ascending sort takes the smallest (key, value) first, a descending one the largest.
        TYPED_TEST(RT_SortIteratorTest, EqualKeysComeInAddressOrderOfTheDirection)
        {
            SortSpace<TypeParam> space;
            for (std::uint64_t v : {7, 3, 5}) {
                space.add(TypeParam(5), v);
            }
            EXPECT_EQ(test::drainSorted(*space.sort(std::nullopt, true, false)), (Values {3, 5, 7}));
            EXPECT_EQ(test::drainSorted(*space.sort(std::nullopt, false, false)), (Values {7, 5, 3}));
        }

        // Random items and null values over several ranges of at most 4 items, with many
        // equal keys, keys of both signs (for unsigned keys: above the top bit), against
        // the sorted (key, value) pairs of the model, with and without a query that also
        // holds objects the index does not.
        TYPED_TEST(RT_SortIteratorTest, OrdersAsTheModel)
        {
            std::mt19937_64 random(20);
            for (int round = 0; round < 4; ++round) {
                SortSpace<TypeParam> space;
                space.fill(random, 150, 12, 30);
                std::optional<std::set<std::uint64_t>> query;
                // Rounds 1 and 3 are restricted by a query, rounds 0 and 2 take the whole index,
                // each with all four flag pairs.
                if (round % 2 == 1) {
                    query = space.randomQuery(random, 0.5);
                }
                for (bool ascending : {true, false}) {
                    for (bool null_first : {true, false}) {
                        auto sort = space.sort(query, ascending, null_first);
                        EXPECT_EQ(test::drainSorted(*sort), space.expected(query, ascending, null_first))
                            << round << ascending << null_first;
                    }
                }
            }
        }

        // Keys at both ends of the key type, several per key over many ranges, sort as
        // the model both ways with both null placements.
        TYPED_TEST(RT_SortIteratorTest, ExtremeKeysOrderAsTheModel)
        {
            using L = std::numeric_limits<TypeParam>;
            SortSpace<TypeParam> space;
            std::uint64_t value = 0x100;
            // For signed keys these are five distinct keys. For unsigned ones L::min() is 0 as
            // well, so key 0 is added twice and gets six objects, beside max, max - 1 and 1 with
            // three each.
            for (TypeParam k : {L::max(), TypeParam(0), L::min(), TypeParam(L::max() - 1), TypeParam(L::min() + 1)}) {
                for (int i = 0; i < 3; ++i) {
                    // Raising the value before its use gives 15 distinct addresses, 0x110 to
                    // 0x1f0, all above the null object's 0x40.
                    space.add(k, value += 0x10);
                }
            }
            space.addNull(0x40);
            for (bool ascending : {true, false}) {
                for (bool null_first : {true, false}) {
                    auto sort = space.sort(std::nullopt, ascending, null_first);
                    EXPECT_EQ(test::drainSorted(*sort), space.expected(std::nullopt, ascending, null_first))
                        << ascending << null_first;
                }
            }
        }

        TYPED_TEST(RT_SortIteratorTest, QueryAndIndexRestrictEachOther)
        {
            SortSpace<TypeParam> space;
            space.add(TypeParam(1), 10);
            space.add(TypeParam(2), 20);
            space.addNull(30);
            // 40 is in the query only; 20 in the index only.
            auto sort = space.sort(std::set<std::uint64_t> {10, 30, 40}, true, false);
            // 10 is in both by its key and 30 in both as a null; ascending with null_first false
            // puts the null last.
            EXPECT_EQ(test::drainSorted(*sort), (Values {10, 30}));
        }

        // A join as the query: the block leaf is found again inside the sort's own join.
        TYPED_TEST(RT_SortIteratorTest, JoinQueryRestrictsAsItsIntersection)
        {
            std::mt19937_64 random(11);
            SortSpace<TypeParam> space;
            space.fill(random, 100, 8, 15);
            const auto left = SortSpace<TypeParam>::randomQuery(random, 0.6);
            const auto right = SortSpace<TypeParam>::randomQuery(random, 0.6);
            std::set<std::uint64_t> both;
            // set_intersection needs sorted input, which std::set gives. The result is what the
            // join must let through before the index restricts it further.
            std::set_intersection(left.begin(), left.end(), right.begin(), right.end(),
                                  std::inserter(both, both.end()));
            for (bool ascending : {true, false}) {
                // The sort takes ownership of the join, so each direction needs a new one.
                FT_ANDIteratorFactory<UniqueAddress, true> builder;
                builder.add(SortSpace<TypeParam>::query(left));
                builder.add(SortSpace<TypeParam>::query(right));
                // Built directly, because space.sort is given a set of values and this test needs
                // its own query object.
                typename SortSpace<TypeParam>::Sort sort(space.m_index, FT_IteratorBase::nextUID(), space.handle(), true,
                                                         builder.release(-1), ascending, false);
                EXPECT_EQ(test::drainSorted(sort), space.expected(both, ascending, false)) << ascending;
            }
        }

        TYPED_TEST(RT_SortIteratorTest, EmptyOrMissingQueryGivesNothing)
        {
            SortSpace<TypeParam> space;
            space.add(TypeParam(1), 10);
            space.addNull(30);
            EXPECT_TRUE(space.sort(std::set<std::uint64_t> {}, true, true)->isEnd());
            // This query has members, but neither 11 nor 31 is in the index; the one above has no
            // members at all.
            EXPECT_TRUE(space.sort(std::set<std::uint64_t> {11, 31}, false, true)->isEnd());
            // The flag says there is a query while the pointer is null, which must give an empty
            // result and not the whole index. The restart below has to keep that flag, or both
            // objects would come out.
            typename SortSpace<TypeParam>::Sort missing(space.m_index, 1, space.handle(), true, nullptr, true, true);
            EXPECT_TRUE(missing.isEnd());
            EXPECT_TRUE(missing.beginSorted()->isEnd());
        }

        // The nulls come from a query over the null block that yields descending addresses, so
        // neither flag may change their order.
        TYPED_TEST(RT_SortIteratorTest, OnlyNullValuesComeInDescendingAddressOrder)
        {
            SortSpace<TypeParam> space;
            for (std::uint64_t v : {4, 9, 6}) {
                space.addNull(v);
            }
            for (bool ascending : {true, false}) {
                for (bool null_first : {true, false}) {
                    EXPECT_EQ(test::drainSorted(*space.sort(std::nullopt, ascending, null_first)), (Values {9, 6, 4}));
                }
            }
            // The last keyed item erased leaves no range.
            space.add(TypeParam(3), 2);
            space.remove(TypeParam(3), 2);
            // A sort that meets no range must still go on to the nulls.
            EXPECT_EQ(test::drainSorted(*space.sort(std::nullopt, false, false)), (Values {9, 6, 4}));
        }

        TYPED_TEST(RT_SortIteratorTest, WithoutTreeNothingComesOut)
        {
            SortSpace<TypeParam> space;
            // The default handle holds no tree. has_query is false, so the empty result comes from
            // the missing tree alone.
            typename SortSpace<TypeParam>::Sort sort(space.m_index, 1, {}, false, nullptr, false, true);
            EXPECT_TRUE(sort.isEnd());
            // The query holds object 1, yet a query only restricts what the tree has and brings
            // out nothing by itself.
            typename SortSpace<TypeParam>::Sort restricted(space.m_index, 1, {}, true,
                                                           space.query(std::set<std::uint64_t> {1}), true, true);
            EXPECT_TRUE(restricted.isEnd());
        }

        // Outer groups of equal keys in the inner sort's order: members the inner index
        // lacks drop out of a group, a lone item stays whatever the inner index holds,
        // and the nulls group (whatever its size) is ordered by the inner sort.
        TYPED_TEST(RT_SortIteratorTest, NestedSortOrdersGroupsByTheInnerSort)
        {
            SortSpace<TypeParam> outer;
            SortSpace<TypeParam> inner(outer);
            // Outer: key 1 {10, 20, 30}, key 2 {40} alone, nulls {50, 60}.
            for (std::uint64_t v : {10, 20, 30}) {
                outer.add(TypeParam(1), v);
            }
            outer.add(TypeParam(2), 40);
            outer.addNull(50);
            outer.addNull(60);
            // Inner: 30 < 10 by key, 20 null, 40 and 60 missing, 50 keyed.
            inner.add(TypeParam(1), 30);
            inner.add(TypeParam(2), 10);
            inner.addNull(20);
            inner.add(TypeParam(5), 50);
            struct Case
            {
                bool outer_ascending, outer_null_first, inner_ascending, inner_null_first;
                Values expected;
            };
            // Row three: the outer flags are equal, so the nulls group leads; 60 is not in the
            // inner index and drops out, leaving 50. Inside outer key 1 the inner flags are equal
            // too, so the inner null 20 leads, then inner key 2 gives 10 and inner key 1 gives 30.
            // Object 40, alone under its outer key, ends the list.
            const std::vector<Case> cases = {
                {true, false, true, false, {30, 10, 20, 40, 50}},
                {true, false, true, true, {20, 30, 10, 40, 50}},
                {true, true, false, false, {50, 20, 10, 30, 40}},
                {false, false, true, false, {50, 40, 30, 10, 20}},
            };
            for (const auto &c : cases) {
                // The inner sort is moved into the outer one, so each case builds its own.
                auto inner_sort = inner.sort(std::nullopt, c.inner_ascending, c.inner_null_first);
                auto sort = outer.sortOver(std::move(inner_sort), c.outer_ascending, c.outer_null_first);
                EXPECT_EQ(test::drainSorted(*sort), c.expected)
                    << c.outer_ascending << c.outer_null_first << c.inner_ascending << c.inner_null_first;
            }
        }

        TYPED_TEST(RT_SortIteratorTest, NestedSortWithDistinctKeysIsTheOuterOrder)
        {
            SortSpace<TypeParam> outer;
            SortSpace<TypeParam> inner(outer);
            for (std::uint64_t v = 1; v <= 9; ++v) {
                // Object v gets key 10 - v: 9 has key 1 and 1 has key 9, so ascending keys give
                // falling addresses.
                outer.add(TypeParam(10 - v), v);
            }
            // The inner index holds none of them: groups would lose their members.
            inner.add(TypeParam(1), 100);
            // With one object per key each item is a lone one and skips the inner sort, so nothing
            // is lost.
            auto sort = outer.sortOver(inner.sort(std::nullopt, true, true), true, true);
            EXPECT_EQ(test::drainSorted(*sort), (Values {9, 8, 7, 6, 5, 4, 3, 2, 1}));
        }

        // Three levels of random indexes over one query, against the model applied level
        // by level.
        TYPED_TEST(RT_SortIteratorTest, NestedSortsAsTheModel)
        {
            std::mt19937_64 random(7);
            for (int round = 0; round < 6; ++round) {
                SortSpace<TypeParam> a;
                SortSpace<TypeParam> b(a);
                SortSpace<TypeParam> c(a);
                a.fill(random, 120, 6, 20);
                b.fill(random, 120, 4, 20);
                c.fill(random, 120, 30, 10);
                std::optional<std::set<std::uint64_t>> query;
                if (round % 2 == 1) {
                    query = a.randomQuery(random, 0.7);
                }
                // Pairs of (ascending, null_first) for a, b and c, made from the round number.
                // Round 3 gives a (true, true), b (false, false) and c (false, true): a ascending
                // with nulls first, b descending with nulls first, c descending with nulls last.
                const bool flags[6] = {bool(round & 1), bool(round & 2), bool(round & 4),
                                       !(round & 1),    !(round & 2),    round % 3 == 0};
                // The query is handed to the innermost sort alone, while the model starts from it
                // at the outermost level, so it has to take effect through all three.
                auto c_sort = c.sort(query, flags[4], flags[5]);
                auto b_sort = b.sortOver(std::move(c_sort), flags[2], flags[3]);
                auto a_sort = a.sortOver(std::move(b_sort), flags[0], flags[1]);
                const std::vector<test::SortLevel<TypeParam>> levels = {
                    {&a, flags[0], flags[1]}, {&b, flags[2], flags[3]}, {&c, flags[4], flags[5]}};
                // Without a query the outermost index decides what can come out: the inner levels
                // reorder its groups or drop members, and add none.
                std::set<std::uint64_t> candidates = query ? *query : a.allValues();
                EXPECT_EQ(test::drainSorted(*a_sort), test::expectedNested(levels, 0, candidates)) << round;
                // A restart gives the same sequence, nesting included.
                auto again = a_sort->beginSorted();
                // a_sort is already drained here, so the restart must begin at the top and not at
                // its position. It keeps the uid, where begin() takes a new one.
                EXPECT_EQ(again->getUID(), a_sort->getUID());
                EXPECT_EQ(test::drainSorted(*again), test::expectedNested(levels, 0, candidates)) << round;
            }
        }

        TYPED_TEST(RT_SortIteratorTest, BeginGivesAPlainSortWithANewUid)
        {
            SortSpace<TypeParam> outer;
            SortSpace<TypeParam> inner(outer);
            outer.add(TypeParam(1), 10);
            outer.add(TypeParam(1), 20);
            inner.add(TypeParam(2), 10);
            inner.add(TypeParam(1), 20);
            auto sort = outer.sortOver(inner.sort(std::set<std::uint64_t> {10, 20}, true, true), true, true);
            // Both objects share outer key 1, so the inner sort orders them: 20 has inner key 1
            // and 10 has inner key 2.
            EXPECT_EQ(test::drainSorted(*sort), (Values {20, 10}));
            auto plain = sort->begin();
            EXPECT_NE(plain->getUID(), sort->getUID());
            auto &plain_sort = dynamic_cast<typename SortSpace<TypeParam>::Sort &>(*plain);
            EXPECT_EQ(plain_sort.getInnerSort(), nullptr);
            // The plain sort drops the inner sort but keeps the restriction, which was given to
            // the inner sort above. Equal keys then fall back to ascending addresses, 10 before
            // 20.
            EXPECT_TRUE(plain_sort.hasFTQuery());
            EXPECT_EQ(test::drainSorted(plain_sort), (Values {10, 20}));

            // Over a new query the flag is set and the nesting kept.
            auto narrowed = sort->beginSorted(outer.query(std::set<std::uint64_t> {10}));
            EXPECT_EQ(narrowed->getUID(), sort->getUID());
            EXPECT_TRUE(narrowed->hasFTQuery());
            EXPECT_NE(dynamic_cast<typename SortSpace<TypeParam>::Sort &>(*narrowed).getInnerSort(), nullptr);
            EXPECT_EQ(test::drainSorted(*narrowed), (Values {10}));
        }

        TYPED_TEST(RT_SortIteratorTest, FindSearchesItselfAndTheQuery)
        {
            SortSpace<TypeParam> space;
            space.add(TypeParam(1), 10);
            auto query = space.query(std::set<std::uint64_t> {10});
            // Read before the move below, which leaves query null.
            const std::uint64_t query_uid = query->getUID();
            typename SortSpace<TypeParam>::Sort sort(space.m_index, 77, space.handle(), true, std::move(query), true,
                                                     true);
            EXPECT_EQ(sort.find(77), &sort);
            ASSERT_NE(sort.find(query_uid), nullptr);
            EXPECT_EQ(sort.find(query_uid)->getUID(), query_uid);
            EXPECT_EQ(sort.find(78), nullptr);
            // Without a query or an inner sort, just the sort's own uid can match.
            auto plain = space.sort(std::nullopt, true, true);
            EXPECT_EQ(plain->find(query_uid), nullptr);
        }

        TYPED_TEST(RT_SortIteratorTest, SignatureIsTheQuerysOrTheIndexDigest)
        {
            SortSpace<TypeParam> space;
            space.add(TypeParam(1), 10);
            const std::set<std::uint64_t> values {10, 11};
            std::vector<std::byte> of_sort, of_query;
            // Under a query the sort adds nothing to the signature: two query objects built apart
            // from the same set, one of them inside a sort, give equal bytes.
            space.sort(values, true, true)->getSignature(of_sort);
            space.query(values)->getSignature(of_query);
            EXPECT_EQ(of_sort, of_query);

            std::vector<std::byte> plain, other_direction, fields, expected;
            space.sort(std::nullopt, true, true)->getSignature(plain);
            space.sort(std::nullopt, false, false)->getSignature(other_direction);
            // The digest covers, in this order, the key type id (4 signed, 8 unsigned), the value
            // type id 10, the prefix UUID and the index address. Direction and null placement are
            // left out, so the descending sort has the same digest. Another field or another order
            // would change the signature of each sort without a query.
            serial::write(fields, std::uint64_t(std::is_signed_v<TypeParam> ? 4 : 8));
            serial::write(fields, std::uint64_t(10));
            serial::write(fields, std::uint64_t(SortSpace<TypeParam>::UUID));
            serial::write(fields, std::uint64_t(space.m_index.getAddress()));
            serial::sha256(fields, expected);
            EXPECT_EQ(plain, expected);
            EXPECT_EQ(other_direction, expected);
        }

        TYPED_TEST(RT_SortIteratorTest, CompareLooksAtTheQueriesOnly)
        {
            SortSpace<TypeParam> space;
            SortSpace<TypeParam> other(space);
            space.add(TypeParam(1), 10);
            auto plain = space.sort(std::nullopt, true, true);
            auto restricted = space.sort(std::set<std::uint64_t> {10}, true, true);
            auto same_query_elsewhere = other.sort(std::set<std::uint64_t> {10}, false, false);
            auto other_query = space.sort(std::set<std::uint64_t> {11}, true, true);
            // The comparison is not symmetric: from the sort without a query it gives 0, from the
            // restricted one 1.
            EXPECT_EQ(plain->compareToImpl(*restricted), 0.0);
            EXPECT_EQ(restricted->compareToImpl(*plain), 1.0);
            // Another index, direction and null placement make no difference while the queries
            // match.
            EXPECT_EQ(restricted->compareToImpl(*same_query_elsewhere), 0.0);
            EXPECT_EQ(restricted->compareToImpl(*other_query), 1.0);
            // A bare query with the same members still counts as different, since the other side
            // is not a sort.
            EXPECT_EQ(restricted->compareToImpl(*space.query(std::set<std::uint64_t> {10})), 1.0);
        }

    }
}
