/*
 * Holds the two iterators that RangeIteratorFactory makes, the base one and the joinable one,
 * against a plain model of the same data. A test fills a RangeIndexSpace by flush(), builds a
 * factory for a range and a null placement, drains the iterators and compares the values with what
 * expected() picks out by testing each stored item. modelRun does so over random flushes and
 * ranges, extremesRun over bounds at the ends of the key type. The remaining tests fix what the
 * model does not cover: restart, detach, the number of ranges read, signatures, distances and the
 * serialised form.
 */
#include "core/collections/range_tree/RT_RangeIterator.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <string>
#include <random>
#include <set>
#include <vector>

#include "core/collections/range_tree/RT_FTIterator.hpp"
#include "core/collections/range_tree/RangeIteratorFactory.hpp"
#include "support/range_index_space.hpp"

namespace tvx
{
    namespace
    {

        using Values = std::vector<std::uint64_t>;

        // What a query of the range gives: the keyed values it contains, and the null
        // values when the range is open on the side where null sorts.
        template <typename K>
        std::pair<Values, Values> expected(const test::RangeIndexSpace<K> &space, const RT_Range<K> &range,
                                           bool null_first)
        {
            // Collected in the order in which the space holds its items, which is not the order of
            // either iterator, so callers sort before they compare.
            Values keyed;
            for (auto [k, v] : space.m_items) {
                if (range.contains(k)) {
                    keyed.push_back(v);
                }
            }
            Values nulls;
            // An upper bound of 10 with no lower bound takes the nulls when they sort first and
            // leaves them out when they sort last. A range with both bounds never has them.
            if ((null_first && !range.m_lower) || (!null_first && !range.m_upper)) {
                nulls.assign(space.m_nulls.begin(), space.m_nulls.end());
            }
            return {keyed, nulls};
        }

        // Turns a small number into a key. For an unsigned key n must lie in 0..31, because a
        // shift by 59 leaves room for five bits. 15 gives 0x78 in the top byte and 16 gives 0x80,
        // so the sign bit is set from 16 on.
        template <typename K> K keyOf(int n)
        {
            if constexpr (std::is_signed_v<K>) {
                return n;
            } else {
                // Both halves of the unsigned order, so a signed comparison would misplace them.
                return static_cast<K>(n) << 59;
            }
        }

        // Each bound is absent, inclusive or exclusive with equal chance. The two are drawn
        // independently, so the lower may lie above the upper; such a range contains nothing, and
        // the iterators have to come out empty too.
        template <typename K> RT_Range<K> randomRange(std::mt19937_64 &rng)
        {
            // Wider than the stored keys, which modelRun draws from -15..15, so a signed bound can
            // also lie outside all of them.
            std::uniform_int_distribution<int> key(-17, 17);
            std::uniform_int_distribution<int> kind(0, 2);
            RT_Range<K> range;
            auto bound = [&](std::optional<K> &b, bool &inclusive) {
                const int k = kind(rng);
                if (k == 0) {
                    return;
                }
                // For unsigned keys -17..17 is moved to 0..34 and folded into the 0..31 that keyOf
                // can take, so 32, 33 and 34 become 0, 1 and 2. Stored unsigned keys stop at 30,
                // which leaves 31 as a bound above them all.
                b = keyOf<K>(std::is_signed_v<K> ? key(rng) : (key(rng) + 17) % 32);
                inclusive = k == 1;
            };
            bound(range.m_lower, range.m_lower_inclusive);
            bound(range.m_upper, range.m_upper_inclusive);
            return range;
        }

        // Random flushes of items and null values, added and removed; after each one
        // both iterators over random ranges with both null placements meet the model.
        template <typename K> void modelRun(std::uint64_t seed)
        {
            // The seed is fixed by the caller, so a failing flush and query number can be reached
            // again.
            std::mt19937_64 rng(seed);
            test::RangeIndexSpace<K> space;
            std::uniform_int_distribution<int> key(-15, 15);
            std::uint64_t next_value = 1;
            for (int flush = 0; flush < 12; ++flush) {
                std::set<std::pair<K, std::uint64_t>> added, removed;
                std::set<std::uint64_t> added_null, removed_null;
                for (int i = 0; i < 12; ++i) {
                    const int n = key(rng);
                    // Multiplying modulo the prime 100003 gives a different value for each
                    // counter, as the counter stays far below the prime. The first three are
                    // 40503, 81006 and 21506, so address order follows neither the order of
                    // creation nor the keys.
                    added.insert({keyOf<K>(std::is_signed_v<K> ? n : n + 15), (next_value++) * 0x9e37 % 100003});
                }
                // Chosen from what was stored before this flush, and new values are never reused,
                // so no item is both added and removed in one flush.
                for (const auto &item : space.m_items) {
                    if (rng() % 4 == 0) {
                        removed.insert(item);
                    }
                }
                if (rng() % 2) {
                    added_null.insert((next_value++) * 0x9e37 % 100003);
                }
                for (auto v : space.m_nulls) {
                    if (rng() % 3 == 0) {
                        removed_null.insert(v);
                    }
                }
                space.flush(added, removed, added_null, removed_null);
                // Checks the test's own ground: from the fourth flush on the tree must have more
                // than three ranges, or the queries would hardly cross from one range to the next.
                ASSERT_GT(space.m_tree->getRangeIndex().size(), flush > 2 ? 3u : 0u);

                for (int q = 0; q < 30; ++q) {
                    const RT_Range<K> range = randomRange<K>(rng);
                    for (bool null_first : {false, true}) {
                        SCOPED_TRACE(::testing::Message() << "flush " << flush << " query " << q << " null first "
                                                          << null_first);
                        const auto [keyed, nulls] = expected(space, range, null_first);
                        RangeIteratorFactory<K, UniqueAddress> factory(space.m_index, space.handle(), range, null_first);

                        auto base = factory.createBaseIterator();
                        Values got = test::drainValues(*base);
                        // Has to stop the run on a mismatch, since the slices below step
                        // nulls.size() items past at and would leave a shorter result.
                        ASSERT_EQ(got.size(), keyed.size() + nulls.size());
                        // The nulls come together, before or after every keyed value.
                        const std::size_t at = null_first ? 0 : keyed.size();
                        // With five keyed values and two nulls sorting last, at is 5 and the nulls
                        // are items 5 and 6. With nulls first they are items 0 and 1.
                        Values got_nulls(got.begin() + at, got.begin() + at + nulls.size());
                        Values got_keyed = got;
                        got_keyed.erase(got_keyed.begin() + at, got_keyed.begin() + at + nulls.size());
                        std::sort(got_nulls.begin(), got_nulls.end());
                        // nulls is compared as copied, without sorting, so this relies on the
                        // space keeping its null values in ascending order.
                        EXPECT_EQ(got_nulls, nulls);
                        std::sort(got_keyed.begin(), got_keyed.end());
                        Values want_keyed = keyed;
                        std::sort(want_keyed.begin(), want_keyed.end());
                        EXPECT_EQ(got_keyed, want_keyed);

                        auto joinable = factory.createFTIterator();
                        // The joinable iterator has one order for everything, descending by value,
                        // so the nulls are merged among the keyed values and their placement
                        // decides only whether they appear. Sorting through reverse iterators
                        // gives that order.
                        Values all = want_keyed;
                        all.insert(all.end(), nulls.begin(), nulls.end());
                        std::sort(all.rbegin(), all.rend());
                        EXPECT_EQ(test::drainValues(*joinable), all);
                    }
                }
            }
        }

        // Keys and bounds at both ends of the key type: every bound pair over them, with
        // both null placements, meets the model in both iterators.
        template <typename K> void extremesRun()
        {
            using L = std::numeric_limits<K>;
            // For an unsigned key the minimum is 0, so 0 and 1 are listed twice. Their items stay
            // apart because each one gets its own value.
            const std::vector<K> keys = {L::min(), K(L::min() + 1), K(0), K(1), K(L::max() - 1), L::max()};
            test::RangeIndexSpace<K> space;
            std::set<std::pair<K, std::uint64_t>> added;
            std::uint64_t value = 0x100;
            for (K k : keys) {
                for (int i = 0; i < 3; ++i) {
                    // Three items share each listed key. The values run from 0x110 to 0x220 in
                    // steps of 0x10, clear of the null values 0x40 and 0x50.
                    added.insert({k, value += 0x10});
                }
            }
            space.flush(added, {}, {0x40, 0x50});
            // The absent bound comes first, followed by the keys themselves, which makes 7 by 7
            // pairs and, with eight flag sets, 392 queries. Pairs with the lower bound above the
            // upper are among them.
            std::vector<std::optional<K>> bounds = {std::nullopt};
            bounds.insert(bounds.end(), keys.begin(), keys.end());
            for (const auto &low : bounds) {
                for (const auto &high : bounds) {
                    // Bit 1 makes the lower bound inclusive, bit 2 the upper, and bit 4 puts nulls
                    // first. So 5 means inclusive below, exclusive above, nulls first. Flags of
                    // absent bounds vary as well and must make no difference.
                    for (int flags = 0; flags < 8; ++flags) {
                        const RT_Range<K> range(low, flags & 1, high, flags & 2);
                        const bool null_first = flags & 4;
                        SCOPED_TRACE(::testing::Message() << (low ? std::to_string(*low) : "-") << " "
                                                          << (high ? std::to_string(*high) : "-") << " " << flags);
                        auto [keyed, nulls] = expected(space, range, null_first);
                        keyed.insert(keyed.end(), nulls.begin(), nulls.end());
                        // Sorting both sides leaves the order out of this check: it compares only
                        // which values come and how often.
                        std::sort(keyed.begin(), keyed.end());
                        RangeIteratorFactory<K, UniqueAddress> factory(space.m_index, space.handle(), range,
                                                                      null_first);
                        auto base = factory.createBaseIterator();
                        Values got = test::drainValues(*base);
                        std::sort(got.begin(), got.end());
                        EXPECT_EQ(got, keyed);
                        auto joinable = factory.createFTIterator();
                        got = test::drainValues(*joinable);
                        std::sort(got.begin(), got.end());
                        EXPECT_EQ(got, keyed);
                    }
                }
            }
        }

        TEST(RT_RangeIteratorTest, SignedExtremesMeetTheModel) { extremesRun<long>(); }
        TEST(RT_RangeIteratorTest, UnsignedExtremesMeetTheModel) { extremesRun<unsigned long>(); }

        TEST(RT_RangeIteratorTest, SignedQueriesMeetTheModel) { modelRun<long>(11); }
        TEST(RT_RangeIteratorTest, UnsignedQueriesMeetTheModel) { modelRun<unsigned long>(12); }

        // Inside one range the values come by descending address, whatever the keys.
        TEST(RT_RangeIteratorTest, WithinARangeByDescendingAddress)
        {
            test::RangeIndexSpace<long> space;
            space.flush({{3, 10}, {1, 30}, {2, 20}}, {});
            // The empty braces are a range without bounds, so no item is filtered out.
            RangeIteratorFactory<long, UniqueAddress> factory(space.m_index, space.handle(), {}, false);
            auto it = factory.createBaseIterator();
            EXPECT_EQ(test::drainValues(*it), (Values {30, 20, 10}));
        }

        TEST(RT_RangeIteratorTest, IndexWithoutTreeYieldsNothing)
        {
            // The second argument leaves the space without a tree. The range is unbounded and so
            // asks for nulls under both placements, yet both iterators must exist and stand at
            // their end.
            test::RangeIndexSpace<long> space(4, false);
            for (bool null_first : {false, true}) {
                RangeIteratorFactory<long, UniqueAddress> factory(space.m_index, space.handle(), {}, null_first);
                EXPECT_TRUE(factory.createBaseIterator()->isEnd());
                EXPECT_TRUE(factory.createFTIterator()->isEnd());
            }
        }

        TEST(RT_RangeIteratorTest, OnlyNullsNoRange)
        {
            test::RangeIndexSpace<long> space;
            space.flush({}, {}, {5, 9, 7});
            RangeIteratorFactory<long, UniqueAddress> open(space.m_index, space.handle(), {}, false);
            auto it = open.createBaseIterator();
            EXPECT_EQ(test::drainValues(*it), (Values {9, 7, 5}));
            // With nulls sorting last, the upper bound of 10 shuts them out, and there are no
            // keyed values to give instead.
            RangeIteratorFactory<long, UniqueAddress> bounded(space.m_index, space.handle(),
                                                              RT_Range<long>({}, false, 10, true), false);
            EXPECT_TRUE(bounded.createBaseIterator()->isEnd());
        }

        TEST(RT_RangeIteratorTest, DetachEnds)
        {
            test::RangeIndexSpace<long> space;
            space.flush({{1, 1}, {2, 2}}, {});
            RangeIteratorFactory<long, UniqueAddress> factory(space.m_index, space.handle(), {}, false);
            auto it = factory.createBaseIterator();
            // The iterator must have an item first, or the end seen after detach() would prove
            // nothing.
            ASSERT_FALSE(it->isEnd());
            it->detach();
            EXPECT_TRUE(it->isEnd());
        }

        TEST(RT_RangeIteratorTest, BeginKeepsTheUid)
        {
            test::RangeIndexSpace<long> space;
            space.flush({{1, 1}, {2, 2}}, {});
            RangeIteratorFactory<long, UniqueAddress> factory(space.m_index, space.handle(), {}, false);
            auto it = factory.createBaseIterator();
            // Steps past value 2, so the full result from the copy shows that begin() starts over
            // instead of keeping the position.
            it->next(nullptr);
            auto copy = it->begin();
            // Looking the original's uid up in the copy finds the copy itself, which shows that
            // the uid was carried over.
            EXPECT_EQ(copy->find(it->getUID()), copy.get());
            EXPECT_EQ(test::drainValues(*copy), (Values {2, 1}));
        }

        // Ascending keys 0..99, 4 per block: 25 ranges.
        test::RangeIndexSpace<long> &ascending(test::RangeIndexSpace<long> &space)
        {
            std::set<std::pair<long, std::uint64_t>> items;
            for (long k = 0; k < 100; ++k) {
                // The value is the key plus 1000, so a result names its key: 1008 belongs to key
                // 8.
                items.insert({k, 1000 + static_cast<std::uint64_t>(k)});
            }
            space.flush(items, {});
            return space;
        }

        // A narrow range stops at the first range that starts above it, not at the last
        // range of the tree.
        TEST(RT_FTIteratorTest, QueryStopsAboveTheUpperBound)
        {
            test::RangeIndexSpace<long> space;
            ascending(space);
            // The counts below rest on this layout, with ranges starting at 0, 4, 8 and so on.
            ASSERT_EQ(space.m_tree->getRangeIndex().size(), 25u);
            // Keys 1 to 6 touch the ranges that start at 0 and 4. The one starting at 8 lies above
            // the bound.
            auto leaves = RT_FTIterator<long>::makeQuery(space.handle(), 1, true, 6, true, true);
            EXPECT_EQ(leaves.size(), 2u);
            // Exclusive at the next range's start: that range is not read.
            leaves = RT_FTIterator<long>::makeQuery(space.handle(), 0, true, 8, false, true);
            EXPECT_EQ(leaves.size(), 2u);
            // Inclusive at 8 the third range counts, because its first key is now wanted.
            leaves = RT_FTIterator<long>::makeQuery(space.handle(), 0, true, 8, true, true);
            EXPECT_EQ(leaves.size(), 3u);
            // Above every key: the last range alone.
            leaves = RT_FTIterator<long>::makeQuery(space.handle(), 500, true, {}, false, true);
            EXPECT_EQ(leaves.size(), 1u);
        }

        // The signature and distance tell ranges and null placements apart.
        TEST(RT_FTIteratorTest, SignaturesAndDistancesSeeTheRange)
        {
            test::RangeIndexSpace<long> space;
            ascending(space);
            auto make = [&](std::optional<long> low, std::optional<long> high, bool null_first) {
                return RangeIteratorFactory<long, UniqueAddress>(space.m_index, space.handle(),
                                                                  RT_Range<long>(low, true, high, true), null_first);
            };
            // same is a second factory with equal arguments, so agreement with a has to come from
            // the contents and not from a shared object.
            const auto a = make(1, 5, false), same = make(1, 5, false), other = make(1, 50, false),
                       flag = make(1, 5, true);
            auto sign = [](const FT_IteratorBase &it) {
                std::vector<std::byte> out;
                it.getSignature(out);
                return out;
            };
            // The unary plus turns each lambda into a plain function pointer. Two lambdas have
            // different types, and the list in the loop needs a single one.
            for (auto create : {+[](const RangeIteratorFactory<long, UniqueAddress> &f) {
                                    return std::unique_ptr<FT_IteratorBase>(f.createBaseIterator());
                                },
                                +[](const RangeIteratorFactory<long, UniqueAddress> &f) {
                                    return std::unique_ptr<FT_IteratorBase>(f.createFTIterator());
                                }}) {
                const auto ia = create(a), isame = create(same), iother = create(other), iflag = create(flag);
                EXPECT_EQ(sign(*ia).size(), 32u);
                EXPECT_EQ(sign(*ia), sign(*isame));
                EXPECT_NE(sign(*ia), sign(*iother));
                EXPECT_NE(sign(*ia), sign(*iflag));
                EXPECT_EQ(ia->compareTo(*isame), 0.0);
                // The distance has no steps in between: 1..5 lies wholly inside 1..50 and still
                // counts as entirely different.
                EXPECT_EQ(ia->compareTo(*iother), 1.0);
                EXPECT_EQ(ia->compareTo(*iflag), 1.0);
            }
        }

        // The same record address in another prefix is another index: the range
        // iterator, like the joinable one, does not compare it as the same.
        TEST(RT_RangeIteratorTest, SameAddressInAnotherPrefixIsAnotherIndex)
        {
            test::RangeIndexSpace<long> space;
            test::TagSpace other_space(0x99);
            test::StandInTagIndex other_tags(other_space.index(), 0x99);
            const v_object<o_index> other_index(*other_space.m_fixture, IndexType::RangeTree, IndexDataType::Int64);
            // Without equal addresses the last check would pass on the address alone and say
            // nothing about the prefix.
            ASSERT_EQ(other_index.getAddress(), space.m_index.getAddress());
            const RT_Range<long> range(1, true, 5, true);
            // The tree handles are empty, as the distance needs just the index, the range and the
            // null placement. The uids differ on purpose and must not count.
            const RT_RangeIterator<long, UniqueAddress> a(space.m_index, 1, {}, range, false);
            const RT_RangeIterator<long, UniqueAddress> same(space.m_index, 2, {}, range, false);
            const RT_RangeIterator<long, UniqueAddress> elsewhere(other_index, 3, {}, range, false);
            EXPECT_EQ(a.compareTo(same), 0.0);
            EXPECT_EQ(a.compareTo(elsewhere), 1.0);
        }

        // The joinable iterator signs its own bytes, and its restarted copy is of its
        // kind: it still writes and signs itself.
        TEST(RT_FTIteratorTest, SignsItsOwnBytesAndCopiesKeepTheKind)
        {
            test::RangeIndexSpace<long> space;
            ascending(space);
            RangeIteratorFactory<long, UniqueAddress> factory(space.m_index, space.handle(),
                                                              RT_Range<long>(3, true, 9, false), false);
            auto it = factory.createFTIterator();
            serial::Buffer bytes;
            // Written before the iterator moves, so that the copy made after a step can be
            // compared with the starting form.
            it->serialize(bytes);
            serial::Buffer digest;
            serial::getSignature(*it, digest);
            std::vector<std::byte> signature;
            it->getSignature(signature);
            EXPECT_EQ(signature, digest);
            EXPECT_TRUE(it->isSimple());

            it->next(nullptr);
            auto copy = it->beginTyped(-1);
            // beginTyped() returns a more general type, so a copy of another kind would show only
            // here or in its bytes.
            ASSERT_NE(dynamic_cast<RT_FTIterator<long> *>(copy.get()), nullptr);
            EXPECT_EQ(copy->getUID(), it->getUID());
            serial::Buffer copy_bytes;
            copy->serialize(copy_bytes);
            EXPECT_EQ(copy_bytes, bytes);
            // The range 3..9 excludes 9, which leaves keys 3 to 8. 1008 is back although the
            // original had already passed it.
            EXPECT_EQ(test::drainValues(*copy), (Values {1008, 1007, 1006, 1005, 1004, 1003}));
        }

    }
}
