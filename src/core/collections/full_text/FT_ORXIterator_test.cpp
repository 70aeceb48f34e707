/*
 * Exercises the OR/ORX union iterator and its factories through model iterators over small key
 * lists, checking hand-worked sequences first and random lists against the standard set algorithms
 * last. A typical case wraps each list in a model iterator, moves these into a join, which owns
 * them from then on, and drains the join into a key vector to compare. Direction 1 gives ascending
 * keys and -1 descending ones, and the members are built with the direction of their join. Cases
 * that edit the lists do so between a detach and the next use, so the join has to find its place
 * again in the changed data.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <sstream>

#include "core/collections/full_text/FT_JoinANDIterator.hpp"
#include "core/collections/full_text/FT_ORXIterator.hpp"
#include "support/ModelKeyIterator.hpp"

namespace tvx
{
    namespace
    {
        using test::drain;
        using test::makeList;
        using test::model;
        using Keys = std::vector<std::uint64_t>;
        using It = FT_Iterator<UniqueAddress>;
        using OR = FT_JoinORXIterator<UniqueAddress>;

        // Passes one direction to the members and to the join, since the merge needs its inputs
        // ordered the way its heap compares them. With `defer` set, the join is left unpositioned
        // until a later call places it.
        std::unique_ptr<OR> makeOr(std::vector<Keys> lists, int direction, bool orx, bool defer = false)
        {
            OR::Iterators inner;
            for (auto &keys : lists) {
                inner.push_back(model(keys, direction));
            }
            return std::make_unique<OR>(std::move(inner), direction, orx, defer);
        }

        TEST(FT_JoinORXIteratorTest, WorkedSequences)
        {
            // Both lists hold 3. ORX gives it once, while OR gives it once from each list, so the
            // OR result has five keys and the ORX result four. The descending cases below are the
            // same sequences reversed.
            EXPECT_EQ(drain(*makeOr({{1, 3, 5}, {3, 4}}, 1, true), 1), (Keys{1, 3, 4, 5}));
            EXPECT_EQ(drain(*makeOr({{1, 3, 5}, {3, 4}}, 1, false), 1), (Keys{1, 3, 3, 4, 5}));
            EXPECT_EQ(drain(*makeOr({{1, 3, 5}, {3, 4}}, -1, true)), (Keys{5, 4, 3, 1}));
            EXPECT_EQ(drain(*makeOr({{1, 3, 5}, {3, 4}}, -1, false)), (Keys{5, 4, 3, 3, 1}));
            // A key repeated inside a single member follows the same rule: ORX folds the two 2s
            // into one, and OR passes both through.
            EXPECT_EQ(drain(*makeOr({{2, 2, 7}}, 1, true), 1), (Keys{2, 7}));
            EXPECT_EQ(drain(*makeOr({{2, 2, 7}}, 1, false), 1), (Keys{2, 2, 7}));
            // A join without members and a join whose members are all empty must both be at the
            // end straight after construction.
            EXPECT_TRUE(makeOr({}, -1, false)->isEnd());
            EXPECT_TRUE(makeOr({{}, {}}, 1, false)->isEnd());
        }

        TEST(FT_JoinORXIteratorTest, DuplicateReportsOnTheSharedKey)
        {
            auto join = makeOr({{1, 3, 5}, {3, 4}}, 1, false);
            // Steps from 1 to 3. The first member moves from 1 to 3 while the second already
            // stands there, so two members now share the current key.
            ++(*join);
            ASSERT_EQ(join->getKey().getValue(), 3u);
            EXPECT_TRUE(join->isNextKeyDuplicated());
            EXPECT_TRUE(join->hasDuplicateKeys());
            EXPECT_EQ(join->getJoinCount(), 2);
            // An OR step moves one member off 3 and leaves the other on it. The key stays 3, but
            // the join count falls to 1 and no further duplicate is announced.
            ++(*join);
            ASSERT_EQ(join->getKey().getValue(), 3u);
            EXPECT_FALSE(join->isNextKeyDuplicated());
            EXPECT_EQ(join->getJoinCount(), 1);
            EXPECT_FALSE(makeOr({{1, 3, 5}, {3, 4}}, 1, true)->isNextKeyDuplicated());
        }

        TEST(FT_JoinORXIteratorTest, JoinMovesOnlyMembersBehindAndIgnoresItsArgument)
        {
            auto join = makeOr({{1, 3, 5}, {3, 4}}, 1, true);
            // The join runs forward although -1 is passed: the seek follows the direction given at
            // construction. The members go to 5 and 4, so the front key is 4.
            ASSERT_TRUE(join->join(UniqueAddress(4), -1));
            EXPECT_EQ(join->getKey().getValue(), 4u);
            // Both members are already past 3, so none of them moves and the key stays 4. A seek
            // cannot take the iterator back.
            EXPECT_TRUE(join->join(UniqueAddress(3), 1));
            EXPECT_EQ(join->getKey().getValue(), 4u);
            // 6 is beyond the last key of both lists, so each member runs out, and the false
            // result goes together with the end state.
            EXPECT_FALSE(join->join(UniqueAddress(6), 1));
            EXPECT_TRUE(join->isEnd());
            auto back = makeOr({{1, 3, 5}, {3, 4}}, -1, false);
            // Descending, a seek to 2 means the largest key not above 2. The first member lands on
            // 1 and the second, whose smallest key is 3, runs out. One surviving member is enough
            // for true.
            EXPECT_TRUE(back->join(UniqueAddress(2), 1));
            EXPECT_EQ(back->getKey().getValue(), 1u);
        }

        TEST(FT_JoinORXIteratorTest, DeferredBackwardOrIsPositionedByItsFirstJoin)
        {
            auto back = makeOr({{1, 3, 5}, {3, 4}}, -1, false, true);
            // This seek does the initial positioning: the members land on 3 and 4, so 5 is skipped
            // and the drain starts at 4.
            EXPECT_TRUE(back->join(UniqueAddress(4), -1));
            EXPECT_EQ(drain(*back), (Keys{4, 3, 3, 1}));
            // A deferred ascending join is different: its first seek reports false even though the
            // list holds the key 1.
            EXPECT_FALSE(makeOr({{1, 3, 5}}, 1, false, true)->join(UniqueAddress(1), 1));
        }

        TEST(FT_JoinORXIteratorTest, DetachResumesOnTheNextKeyOfTheChangedLists)
        {
            auto a = makeList({1, 3, 5, 7});
            auto b = makeList({2, 5, 6});
            OR::Iterators inner;
            inner.push_back(model(a, -1));
            inner.push_back(model(b, -1));
            OR join(std::move(inner), -1, true);
            // The join starts on 7, and the two steps pass 6 and reach 5, which both lists hold
            // and ORX shows as one key.
            join.next(nullptr);
            join.next(nullptr);
            ASSERT_EQ(join.getKey().getValue(), 5u);
            join.detach();
            *a = {1, 3, 7};
            *b = {2, 6};
            // The key 5 it stood on is gone from both lists, so the iterator resumes on the next
            // one in its direction, 3. The 6 still present in the second list lies behind the
            // position and is not returned.
            EXPECT_EQ(drain(join), (Keys{3, 2, 1}));
            // The drain left the join at its end, and a detach there must not bring it back to
            // life on reattaching.
            join.detach();
            EXPECT_TRUE(join.isEnd());
        }

        TEST(FT_JoinORXIteratorTest, StopCurrentSimpleAndInnerUid)
        {
            auto first = model(Keys{1, 4}, -1);
            auto second = model(Keys{2, 3}, -1);
            // The UIDs are taken before the moves below, which leave `first` and `second` null.
            const auto uid_first = first->getUID();
            const auto uid_second = second->getUID();
            OR::Iterators inner;
            inner.push_back(std::move(first));
            inner.push_back(std::move(second));
            OR join(std::move(inner), -1, false);
            EXPECT_EQ(join.getInnerUID(), uid_first);
            // The front key 4 came from the first member, so that whole member is dropped,
            // including its unread key 1. The drain below therefore gives 3 and 2 without a 1.
            EXPECT_TRUE(join.stopCurrentSimple());
            EXPECT_EQ(join.getKey().getValue(), 3u);
            EXPECT_EQ(join.getInnerUID(), uid_second);
            EXPECT_EQ(drain(join), (Keys{3, 2}));
            auto single = makeOr({{1}}, -1, false);
            // Dropping the last member leaves nothing to stand on, so the call returns false and
            // the join is at its end.
            EXPECT_FALSE(single->stopCurrentSimple());
            EXPECT_TRUE(single->isEnd());
        }

        TEST(FT_JoinORXIteratorTest, JoinLeadStepsUntilTheLeadSuppliesTheFront)
        {
            auto first = model(Keys{1, 2}, -1);
            auto second = model(Keys{5, 6}, -1);
            // A raw pointer taken before the move stays usable, because moving the `unique_ptr`
            // transfers ownership without relocating the iterator. It is valid as long as the join
            // keeps that member.
            It *lead = first.get();
            OR::Iterators inner;
            inner.push_back(std::move(first));
            inner.push_back(std::move(second));
            OR join(std::move(inner), -1, false);
            // The second member leads with 6 and then 5. After those two steps it is exhausted and
            // the front is 2, supplied by `lead`.
            join.joinLead(lead);
            EXPECT_EQ(join.getInnerUID(), lead->getUID());
            EXPECT_TRUE(dynamic_cast<test::ModelKeyIterator *>(lead) != nullptr);
        }

        TEST(FT_JoinORXIteratorTest, LimitByRebuildsTheHeapAndEndsWhenNothingIsLeft)
        {
            auto it = makeOr({{3, 6}, {4, 8}}, -1, false);
            // Descending, the limit is a lower bound. Each key is above 2, so the full sequence
            // survives the rebuild of the heap.
            EXPECT_TRUE(it->limitBy(UniqueAddress(2)));
            EXPECT_EQ(drain(*it), (Keys{8, 6, 4, 3}));
            auto part = makeOr({{3, 6}, {4, 8}}, -1, false);
            part->next(nullptr);
            // After one step the members stand on 6 and 4. The limit 5 keeps the first on 6 and
            // rules out the second, and the 8 already passed does not return.
            EXPECT_TRUE(part->limitBy(UniqueAddress(5)));
            EXPECT_EQ(drain(*part), (Keys{6}));
            // Every inner iterator fails the limit: the OR is at its end, not on a stale key.
            for (const bool orx : {false, true}) {
                auto ended = makeOr({{3, 6}, {4, 8}}, -1, orx);
                EXPECT_FALSE(ended->limitBy(UniqueAddress(9)));
                EXPECT_TRUE(ended->isEnd());
                EXPECT_EQ(drain(*ended), Keys{});
            }
        }

        TEST(FT_JoinORXIteratorTest, PeekGivesTheLargestInnerAnswer)
        {
            auto join = makeOr({{1, 3}, {2, 6}}, -1, false);
            // For 5 the members answer 3 and 2, and the larger wins. For 2 they answer 1 and 2,
            // and for 0 neither has a key, so the result is empty.
            EXPECT_EQ(join->peek(UniqueAddress(5))->getValue(), 3u);
            EXPECT_EQ(join->peek(UniqueAddress(2))->getValue(), 2u);
            EXPECT_FALSE(join->peek(UniqueAddress(0)).has_value());
        }

        TEST(FT_JoinORXIteratorTest, DumpTexts)
        {
            auto empty = makeOr({}, -1, false);
            std::ostringstream text, expected;
            empty->dump(text);
            // The dump contains the address of the object, so the expected text has to be built at
            // run time from the same pointer, streamed as `const void *`.
            expected << "OR@" << static_cast<const void *>(empty.get()) << "[]";
            EXPECT_EQ(text.str(), expected.str());
            auto orx = makeOr({{1}, {2, 3}}, -1, true);
            std::ostringstream t2, e2;
            orx->dump(t2);
            e2 << "ORX@" << static_cast<const void *>(orx.get()) << "[MODEL[1],MODEL[2]]";
            EXPECT_EQ(t2.str(), e2.str());
        }

        TEST(FT_OR_ORXIteratorFactoryTest, ReleaseRules)
        {
            FT_ORXIteratorFactory<UniqueAddress> factory;
            factory.add(nullptr);
            EXPECT_TRUE(factory.empty());
            EXPECT_EQ(factory.release(-1), nullptr);
            auto leaf = model(Keys{1}, 1);
            It *raw = leaf.get();
            factory.add(std::move(leaf));
            // A lone member comes back as the same object, not wrapped in a join. Releasing also
            // empties the factory, so it can be filled again.
            EXPECT_EQ(factory.release(-1).get(), raw);
            EXPECT_TRUE(factory.empty());
            factory.add(model(Keys{1}, -1));
            // A starting value that is neither null nor a real join shows that `releaseSpecial`
            // writes the out parameter. The second call, on the emptied factory, must reset it to
            // null.
            OR *special = reinterpret_cast<OR *>(1);
            auto wrapped = factory.releaseSpecial(-1, special);
            ASSERT_NE(special, nullptr);
            EXPECT_EQ(special, wrapped.get());
            EXPECT_TRUE(special->isORX());
            EXPECT_EQ(factory.releaseSpecial(-1, special), nullptr);
            EXPECT_EQ(special, nullptr);
            FT_ORIteratorFactory<UniqueAddress> ors;
            ors.add(model(Keys{1, 2}, -1));
            ors.add(model(Keys{2}, -1));
            auto u = ors.release(-1);
            EXPECT_EQ(drain(*u), (Keys{2, 2, 1}));
        }

        TEST(FT_JoinORXIteratorTest, SignatureTakesOneSimpleSignatureAndIgnoresOrder)
        {
            auto simple = [](Keys keys) { return std::make_unique<test::ModelKeyIterator>(makeList(keys), -1, 1); };
            auto sigOf = [](const It &it) {
                std::vector<std::byte> s;
                it.getSignature(s);
                return s;
            };
            std::vector<std::pair<std::vector<std::byte>, Keys>> leaves;
            for (Keys k : {Keys{1}, Keys{2}, Keys{3}}) {
                leaves.emplace_back(sigOf(*simple(k)), k);
            }
            // Sorting by signature makes `x` the member with the smallest one. The checks below
            // rely on this: a union of simple members is represented by its smallest signature, so
            // pairing `x` with `y` or with `z` gives the same result.
            std::sort(leaves.begin(), leaves.end());
            auto orOf = [&](Keys a, Keys b, bool orx, int direction) {
                OR::Iterators inner;
                inner.push_back(simple(a));
                inner.push_back(simple(b));
                return OR(std::move(inner), direction, orx);
            };
            const Keys x = leaves[0].second, y = leaves[1].second, z = leaves[2].second;
            EXPECT_EQ(sigOf(orOf(x, y, false, -1)), sigOf(orOf(x, z, false, -1)));
            // Member order, the OR/ORX choice and the direction all differ here, and none of them
            // may show in the signature.
            EXPECT_EQ(sigOf(orOf(x, y, false, -1)), sigOf(orOf(y, x, true, 1)));
            // A join member is not simple: it counts on its own.
            OR::Iterators mixed;
            mixed.push_back(simple(x));
            mixed.push_back(std::make_unique<OR>(OR::Iterators{}, -1, false));
            OR::Iterators mixed2;
            mixed2.push_back(simple(y));
            mixed2.push_back(std::make_unique<OR>(OR::Iterators{}, -1, false));
            // Both unions hold an equal empty OR, so the difference must come from `x` against
            // `y`. The join member does not absorb the simple one next to it.
            EXPECT_NE(sigOf(OR(std::move(mixed), -1, false)), sigOf(OR(std::move(mixed2), -1, false)));
        }

        TEST(FT_JoinORXIteratorTest, Distances)
        {
            auto x = makeList({1});
            auto y = makeList({2});
            auto orOf = [](std::vector<test::ModelList> lists, bool orx) {
                OR::Iterators inner;
                for (auto &l : lists) {
                    inner.push_back(model(l, -1));
                }
                return std::make_unique<OR>(std::move(inner), -1, orx);
            };
            // Members are paired by nearness, not by position, and an OR and an ORX over the same
            // lists are at distance 0.
            EXPECT_DOUBLE_EQ(orOf({x, y}, false)->compareTo(*orOf({y, x}, true)), 0.0);
            // The single `x` pairs with the other `x` at no cost, and the unpaired `y` costs (2 -
            // 1) / 2 = 0.5. The next line swaps the sides to show that the distance is symmetric.
            EXPECT_DOUBLE_EQ(orOf({x}, false)->compareTo(*orOf({x, y}, false)), 0.5);
            EXPECT_DOUBLE_EQ(orOf({x, y}, false)->compareTo(*orOf({x}, false)), 0.5);
            // Against a leaf: (n - 1) / n plus the nearest member's distance.
            auto leaf = model(x, -1);
            EXPECT_DOUBLE_EQ(orOf({x, y}, false)->compareTo(*leaf), 0.5);
            // Without inner iterators the OR is the empty query.
            EXPECT_DOUBLE_EQ(orOf({}, false)->compareTo(*orOf({}, true)), 0.0);
            EXPECT_DOUBLE_EQ(orOf({}, false)->compareTo(*orOf({x}, false)), 1.0);
            EXPECT_DOUBLE_EQ(orOf({x}, false)->compareTo(*orOf({}, false)), 1.0);
            EXPECT_DOUBLE_EQ(orOf({}, false)->compareTo(*leaf), 1.0);
        }

        TEST(FT_JoinORXIteratorTest, CopiesKeepTheUidAndThePlainClass)
        {
            struct Derived : OR
            {
                using OR::OR;
                // `Derived` overrides the serial type but not `typeId()`, which the base answers
                // with its own class, so the check against `typeid(OR)` holds for the subclass
                // too.
                std::uint16_t getSerialTypeId() const override { return 2; }
            };
            OR::Iterators inner;
            inner.push_back(model(Keys{1, 2}, -1));
            inner.push_back(model(Keys{3}, -1));
            Derived derived(std::move(inner), -1, false);
            EXPECT_TRUE(derived.isSimple());
            EXPECT_EQ(derived.typeId(), typeid(OR));
            // The copy is made in the opposite direction to its source and drains ascending. It
            // shares the UID, so looking up the copy's UID in the original finds the original
            // itself.
            auto copy = derived.beginTyped(1);
            EXPECT_EQ(copy->getUID(), derived.getUID());
            EXPECT_EQ(typeid(*copy), typeid(OR));
            EXPECT_EQ(drain(*copy, 1), (Keys{1, 2, 3}));
            EXPECT_EQ(derived.find(copy->getUID()), &derived);
        }

        // Random lists against std::set_union / std::merge, with seeks and a detach,
        // both directions.
        TEST(FT_JoinORXIteratorTest, ModelOfRandomLists)
        {
            // The fixed seed makes a failing round reproducible, and the round number is printed
            // with the last assertion.
            std::mt19937_64 rng(20);
            for (int round = 0; round < 80; ++round) {
                // Direction, kind and member count all follow from `round % 4`, so the rounds
                // cycle through four set-ups: descending OR of 1 list, ascending OR of 2,
                // descending ORX of 3 and ascending ORX of 4.
                const int direction = round % 2 ? 1 : -1;
                const bool orx = (round / 2) % 2;
                const std::size_t count = 1 + round % 4;
                std::vector<test::ModelList> lists = test::randomLists(rng, count, 200, 200, 500);
                // Captures `lists` by reference and recomputes on each call, so calling it again
                // after the lists change gives the new expectation.
                auto expected_of = [&] {
                    Keys acc;
                    for (auto &l : lists) {
                        Keys out;
                        if (orx) {
                            // `std::set_union` keeps the larger count of an equal key, whereas ORX
                            // folds repeats within one member as well. The two agree as long as no
                            // single list repeats a key.
                            std::set_union(acc.begin(), acc.end(), l->begin(), l->end(), std::back_inserter(out));
                        } else {
                            std::merge(acc.begin(), acc.end(), l->begin(), l->end(), std::back_inserter(out));
                        }
                        acc = out;
                    }
                    return test::inDirection(acc, direction);
                };
                OR::Iterators inner;
                for (auto &l : lists) {
                    inner.push_back(model(l, direction));
                }
                OR join(std::move(inner), direction, orx);
                const Keys expected = expected_of();
                // Drains a fresh copy so that `join` itself is still at its start for the seeks
                // that follow.
                ASSERT_EQ(drain(*join.beginTyped(direction), direction > 0 ? 1 : 0), expected);
                ASSERT_NO_FATAL_FAILURE(test::expectSeeks(join, expected, direction, rng));
                // The seeks may have run off the end, where there is no current key to resume
                // from.
                if (join.isEnd()) {
                    continue;
                }
                // Read before the detach, because the expected remainder is cut at this key once
                // the lists have changed.
                const std::uint64_t at = join.getKey().getValue();
                join.detach();
                test::changeLists(lists, rng, 30, 500);
                const Keys resumed = test::keysFrom(expected_of(), at, direction);
                ASSERT_EQ(drain(join, direction > 0 ? 1 : 0), resumed) << round;
            }
        }

        // The non-unique AND repeats a key once per duplicate an OR member reports.
        TEST(FT_JoinORXIteratorTest, NonUniqueAndCountsOrDuplicates)
        {
            FT_JoinANDIterator<UniqueAddress, false>::List members;
            members.push_back(makeOr({{1, 3, 5}, {3, 5}}, -1, false));
            members.push_back(model(Keys{3, 5}, -1));
            FT_JoinANDIterator<UniqueAddress, false> join(std::move(members), -1);
            // The OR member supplies 5, 5, 3, 3, 1 and the plain member 5 and 3. Each shared key
            // appears twice, as in the OR, and 1 drops out because the second member lacks it.
            EXPECT_EQ(drain(join), (Keys{5, 5, 3, 3}));
        }

    }
}
