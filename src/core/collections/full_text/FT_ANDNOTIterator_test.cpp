/*
 * Checks the ANDNOT iterator against small hand-worked key lists, against its sibling joins and
 * against a set-difference model on random lists. makeNot or a list of model iterators builds the
 * query, the first list being the base, and drain collects the keys that remain for comparison.
 * Several tests keep hold of the lists behind the iterators, so they can change the data between a
 * detach and the next use. Others cover failing leaves, refused calls, signatures and distances.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <sstream>

#include "core/collections/full_text/FT_ANDNOTIterator.hpp"
#include "core/collections/full_text/FT_IndexIterator.hpp"
#include "core/collections/full_text/FT_JoinANDIterator.hpp"
#include "core/collections/full_text/FT_MemoryIndex.hpp"
#include "core/collections/full_text/FT_ORXIterator.hpp"
#include "support/ModelKeyIterator.hpp"
#include "support/expect_throw.hpp"

namespace tvx
{
    namespace
    {
        using test::drain;
        using test::makeList;
        using test::model;
        using Keys = std::vector<std::uint64_t>;
        using NOT = FT_ANDNOTIterator<UniqueAddress>;

        // The first list becomes the base and the others are negated. All inner iterators get the
        // same direction as the join, which the heap order relies on.
        std::unique_ptr<NOT> makeNot(std::vector<Keys> lists, int direction)
        {
            NOT::Iterators inner;
            for (auto &keys : lists) {
                inner.push_back(model(keys, direction));
            }
            return std::make_unique<NOT>(std::move(inner), direction);
        }

        TEST(FT_ANDNOTIteratorTest, WorkedSequences)
        {
            // The base offers 9, 7, 5 and 3; the second list cuts 7 and the third cuts 3, while
            // its 4 matches nothing.
            EXPECT_EQ(drain(*makeNot({{9, 7, 5, 3}, {7}, {3, 4}}, -1)), (Keys{9, 5}));
            EXPECT_EQ(drain(*makeNot({{9, 7, 5, 3}}, -1)), (Keys{9, 7, 5, 3}));
            // Both base keys are excluded, so the constructor's search for a first result already
            // runs to the end.
            EXPECT_TRUE(makeNot({{9, 7}, {7, 9}}, -1)->isEnd());
            // An empty negated list is at its end from the start, gets no heap entry and excludes
            // nothing.
            EXPECT_EQ(drain(*makeNot({{9, 7}, {}}, -1)), (Keys{9, 7}));
            EXPECT_EQ(drain(*makeNot({{3, 5, 7, 9}, {7}, {3, 4}}, 1), 1), (Keys{5, 9}));
            // Direction 0 falls on the backward side of the direction > 0 tests, so 9 comes first
            // and 7 is cut.
            EXPECT_EQ(drain(*makeNot({{3, 5, 7, 9}, {7}}, 0), -1), (Keys{9, 5, 3}));
        }

        TEST(FT_ANDNOTIteratorTest, JoinLandsOnTheNextKeyInTheResultBothWays)
        {
            auto back = makeNot({{9, 7, 5, 3}, {5}}, -1);
            // The base lands on 5, the first key at or below 6, but 5 is negated, so the join
            // walks on to 3.
            EXPECT_TRUE(back->join(UniqueAddress(6), -1));
            EXPECT_EQ(back->getKey().getValue(), 3u);
            EXPECT_FALSE(back->join(UniqueAddress(2), -1));
            EXPECT_TRUE(back->isEnd());
            auto forward = makeNot({{3, 5, 7, 9}, {5}}, 1);
            // Forward, the base lands on 5, which is negated, and moves to 7. The negated list has
            // no key from 7 on, so its entry leaves the heap and the later join to 9 meets no
            // exclusion.
            EXPECT_TRUE(forward->join(UniqueAddress(4), 1));
            EXPECT_EQ(forward->getKey().getValue(), 7u);
            EXPECT_TRUE(forward->join(UniqueAddress(9), 1));
            EXPECT_EQ(forward->getKey().getValue(), 9u);
            EXPECT_FALSE(forward->join(UniqueAddress(10), 1));
        }

        TEST(FT_ANDNOTIteratorTest, DetachResumesAtTheSavedKeyOrPastIt)
        {
            // The list is shared with the iterator built on it, so assigning to it later changes
            // what the negated side holds.
            auto negated = makeList({8});
            NOT::Iterators inner;
            inner.push_back(model(Keys{9, 7, 5, 3}, -1));
            inner.push_back(model(negated, -1));
            NOT it(std::move(inner), -1);
            // Two steps lead from 9 over 7 to 5; the negated 8 lies between keys and cuts nothing.
            it.next(nullptr);
            it.next(nullptr);
            ASSERT_EQ(it.getKey().getValue(), 5u);
            it.detach();
            // isEnd is the first call after the detach, so it is the one that joins the members
            // back to 5.
            EXPECT_FALSE(it.isEnd());
            EXPECT_EQ(it.getKey().getValue(), 5u);
            it.detach();
            *negated = {5, 8};
            // The saved key 5 is now negated too, so resuming joins the base to 5, rejects it and
            // goes on to 3.
            EXPECT_EQ(drain(it), (Keys{3}));
            // The drained iterator has no key to save, and coming back from this detach must leave
            // it at its end rather than restart it.
            it.detach();
            EXPECT_TRUE(it.isEnd());
        }

        TEST(FT_ANDNOTIteratorTest, LimitByKeepsTheKeysBeforeTheLimit)
        {
            auto it = makeNot({{3, 5, 7, 9}, {7}}, -1);
            // The limit cuts off 3, which lies beyond 4 when walking backward, and 7 is negated,
            // so 9 and 5 remain.
            EXPECT_TRUE(it->limitBy(UniqueAddress(4)));
            EXPECT_EQ(drain(*it), (Keys{9, 5}));
            // A negated iterator the limit ends leaves the heap.
            auto dropped = makeNot({{3, 5, 7, 9}, {5}}, -1);
            // The negated iterator stands on 5, already beyond 6, so it refuses the limit and is
            // dropped; the base keeps 9 and 7.
            EXPECT_TRUE(dropped->limitBy(UniqueAddress(6)));
            EXPECT_EQ(drain(*dropped), (Keys{9, 7}));
            auto refused = makeNot({{3, 5, 9}}, -1);
            // The base stands on 9 and no key comes before a limit of 9, so the base refuses and
            // the whole iterator is at its end.
            EXPECT_FALSE(refused->limitBy(UniqueAddress(9)));
            EXPECT_TRUE(refused->isEnd());
        }

        // Index leaves accept a limit at their end; the base's key must not be read then
        // (a read past the posting list).
        TEST(FT_ANDNOTIteratorTest, LimitByAtTheEndReadsNoKey)
        {
            using Leaf = FT_IndexIterator<FT_MemoryIndex<UniqueAddress>, UniqueAddress, std::uint64_t>;
            const std::vector<UniqueAddress> keys{UniqueAddress(5), UniqueAddress(7)};
            auto leaf = [&] {
                return std::make_unique<Leaf>(FT_MemoryIndex<UniqueAddress>(keys.data(), keys.data() + keys.size()),
                                              -1, std::nullopt, std::vector<std::uint64_t>{});
            };
            NOT::Iterators inner;
            inner.push_back(leaf());
            inner.push_back(leaf());
            // Both leaves hold 5 and 7, so the constructor rejects 7 and then 5, and the base is
            // at its end before the limit is applied.
            NOT it(std::move(inner), -1);
            ASSERT_TRUE(it.isEnd());
            it.limitBy(UniqueAddress(1));
            EXPECT_TRUE(it.isEnd());
        }

        // Every join kind, nested too, detached after each step in both directions (twice
        // in a row, then used): the rest of the stream is what the undisturbed one yields.
        TEST(FT_ANDNOTIteratorTest, JoinsDetachedAtEveryPositionResumeThere)
        {
            using It = FT_Iterator<UniqueAddress>;
            using Make = std::function<std::unique_ptr<It>(int)>;
            // Every key of c is in a and in b. Forward, AND gives 3, 6, 9, 12 and ANDNOT gives 1,
            // 4, 8, so each shape has several positions to detach at.
            const Keys a{1, 3, 4, 6, 8, 9, 12}, b{2, 3, 6, 7, 9, 11, 12}, c{3, 6, 12};
            auto orx = [](Keys x, Keys y, int d) {
                FT_JoinORXIterator<UniqueAddress>::Iterators inner;
                inner.push_back(model(x, d));
                inner.push_back(model(y, d));
                return std::make_unique<FT_JoinORXIterator<UniqueAddress>>(std::move(inner), d, true);
            };
            const std::vector<std::pair<const char *, Make>> shapes{
                {"AND", [&](int d) { return std::make_unique<FT_JoinANDIterator<UniqueAddress, true>>(model(a, d), model(b, d), d); }},
                {"ORX", [&](int d) { return orx(a, b, d); }},
                {"ANDNOT", [&](int d) { return makeNot({a, b, c}, d); }},
                {"AND(ORX, ANDNOT)", [&](int d) {
                     return std::make_unique<FT_JoinANDIterator<UniqueAddress, true>>(orx(a, c, d), makeNot({b, {7}}, d), d);
                 }},
            };
            for (const auto &[name, make] : shapes) {
                for (const int direction : {1, -1}) {
                    // The forward walk uses operator++ and the backward one next(void *), so both
                    // stepping calls are exercised.
                    const int step = direction > 0 ? 1 : 0;
                    const Keys whole = drain(*make(direction), step);
                    ASSERT_FALSE(whole.empty()) << name;
                    // The upper bound is included, so the last round detaches an iterator that has
                    // already ended and expects nothing more. Each position starts from a fresh
                    // tree, which keeps the rounds independent.
                    for (std::size_t at = 0; at <= whole.size(); ++at) {
                        auto it = make(direction);
                        for (std::size_t i = 0; i < at; ++i) {
                            if (step > 0) {
                                ++*it;
                            } else {
                                it->next(nullptr);
                            }
                        }
                        it->detach();
                        // The second detach must not disturb the saved position, as the iterator
                        // has not been used in between.
                        it->detach();
                        // What remains must be the tail of the undisturbed stream: for the forward
                        // ANDNOT 1, 4, 8 detached after one step, that is 4, 8.
                        EXPECT_EQ(drain(*it, step), Keys(whole.begin() + std::ptrdiff_t(at), whole.end()))
                            << name << " direction " << direction << " at " << at;
                    }
                }
            }
        }

        // A leaf that fails once a shared budget of steps and joins is spent.
        class FailingLeaf : public test::ModelKeyIterator
        {
        public:
            // The budget is held by reference and shared by the leaves of a tree, so it must
            // outlive them.
            FailingLeaf(Keys keys, int direction, int &budget)
                : ModelKeyIterator(makeList(std::move(keys)), direction)
                , m_budget(budget)
            {
            }
            // The budget is charged before the call is passed on, so a leaf that fails has not
            // moved.
            void operator++() override
            {
                spend();
                ModelKeyIterator::operator++();
            }
            void operator--() override
            {
                spend();
                ModelKeyIterator::operator--();
            }
            bool join(UniqueAddress key, int direction) override
            {
                spend();
                return ModelKeyIterator::join(key, direction);
            }

        private:
            int &m_budget;
            // With a budget of 2 two calls pass and the third brings it to -1 and throws. It stays
            // negative, so later calls on leaves sharing it fail as well.
            void spend()
            {
                if (--m_budget < 0) {
                    throw std::runtime_error("leaf failed");
                }
            }
        };

        // A failure at any call, in construction or in the walk, passes through unchanged
        // and leaves a tree that is destroyed cleanly (the sanitizers judge).
        TEST(FT_ANDNOTIteratorTest, ALeafFailingMidwayPassesThrough)
        {
            using It = FT_Iterator<UniqueAddress>;
            const Keys a{1, 3, 4, 6, 8, 9, 12}, b{2, 3, 6, 7, 9, 11, 12}, c{3, 6, 12};
            for (const int direction : {1, -1}) {
                Keys whole;
                // The starting budget grows by one until a run completes, so the failure falls on
                // each charged call in turn, first during construction and then during the walk.
                // Only the completed run reaches the break and sets whole.
                for (int budget_start = 0;; ++budget_start) {
                    // Declared outside the try block so that it is still alive while unwinding
                    // destroys the leaves that refer to it.
                    int budget = budget_start;
                    auto leaf = [&](const Keys &keys) { return std::make_unique<FailingLeaf>(keys, direction, budget); };
                    try {
                        FT_JoinORXIterator<UniqueAddress>::Iterators inner;
                        inner.push_back(leaf(a));
                        inner.push_back(leaf(c));
                        NOT::Iterators negated;
                        negated.push_back(leaf(b));
                        negated.push_back(leaf({7}));
                        std::unique_ptr<It> query = std::make_unique<FT_JoinANDIterator<UniqueAddress, true>>(
                            std::make_unique<FT_JoinORXIterator<UniqueAddress>>(std::move(inner), direction, true),
                            std::make_unique<NOT>(std::move(negated), direction), direction);
                        whole = drain(*query, direction > 0 ? 1 : 0);
                    } catch (const std::runtime_error &e) {
                        EXPECT_STREQ(e.what(), "leaf failed");
                        continue;
                    }
                    break;
                }
                // The union of a and c is a itself, and b without 7 is 2, 3, 6, 9, 11, 12; their
                // common keys are 3, 6, 9 and 12.
                EXPECT_EQ(whole, direction > 0 ? (Keys{3, 6, 9, 12}) : (Keys{12, 9, 6, 3}));
            }
        }

        TEST(FT_ANDNOTIteratorTest, Refusals)
        {
            // The text from THROWF ends in a newline here, unlike that of the plain
            // std::runtime_error thrown by peek.
            EXPECT_EQ(test::descOf<InternalException>([] { makeNot({{1}}, -1)->joinBound(UniqueAddress(1)); }),
                      "FT_ANDNOTIterator::joinBound not supported\n");
            try {
                makeNot({{1}}, -1)->peek(UniqueAddress(1));
                ADD_FAILURE();
            } catch (const std::runtime_error &e) {
                EXPECT_STREQ(e.what(), "FT_ANDNOTIterator::peek not implemented");
            }
            EXPECT_EQ(test::descOf<InputException>([] { NOT(NOT::Iterators{}, -1); }),
                      "Needed at least 1 inner-iterator\n");
        }

        TEST(FT_ANDNOTIteratorTest, DumpSignatureAndDistance)
        {
            auto it = makeNot({{1, 2}, {2}}, -1);
            std::ostringstream text, expected;
            it->dump(text);
            // The base is printed first, and the number in brackets is the length of its list: two
            // keys for the base, one for the negated.
            expected << "ANDNOT@" << static_cast<const void *>(it.get()) << "[MODEL[2],MODEL[1]]";
            EXPECT_EQ(text.str(), expected.str());

            auto base = makeList({1, 2, 3});
            auto x = makeList({2});
            auto y = makeList({3});
            auto notOf = [&](std::vector<test::ModelList> lists) {
                NOT::Iterators inner;
                for (auto &l : lists) {
                    inner.push_back(model(l, -1));
                }
                return NOT(std::move(inner), -1);
            };
            // Equal bases give d0 = 0, so these results show the negated part alone: x against x
            // gives 0, and x against y gives 1 - 1 * (1 - 1) = 1.
            EXPECT_DOUBLE_EQ(notOf({base, x}).compareTo(notOf({base, x})), 0.0);
            EXPECT_DOUBLE_EQ(notOf({base, x}).compareTo(notOf({base, y})), 1.0);
            // With no negated iterator on either side the bases' distance is returned directly,
            // which avoids dividing by zero.
            EXPECT_DOUBLE_EQ(notOf({base}).compareTo(notOf({base})), 0.0);
            // Unpaired negated iterators count as unrelated ones.
            EXPECT_DOUBLE_EQ(notOf({base, x}).compareTo(notOf({base, x, y})), 0.5);
            // The mirrored case: x finds its partner, then y meets an empty pool and adds 1.0, so
            // the mean is 1 / 2 from this side too.
            EXPECT_DOUBLE_EQ(notOf({base, x, y}).compareTo(notOf({base, x})), 0.5);
            auto leaf = model(base, -1);
            // The other side is a different iterator type, which gives 1.0 although its list is
            // this one's base.
            EXPECT_DOUBLE_EQ(notOf({base, x}).compareTo(*leaf), 1.0);

            auto sig = [](const FT_Iterator<UniqueAddress> &i) {
                std::vector<std::byte> s;
                i.getSignature(s);
                return s;
            };
            // The order of the negated iterators must not affect the signature, while swapping
            // base and negated one must change it.
            EXPECT_EQ(sig(notOf({base, x, y})), sig(notOf({base, y, x})));
            EXPECT_NE(sig(notOf({base, x})), sig(notOf({x, base})));
            // A SHA-256 digest is 32 bytes long, also when there is nothing negated to add.
            EXPECT_EQ(sig(notOf({base})).size(), 32u);
        }

        TEST(FT_ANDNOTIteratorTest, BeginNotIsTheUnionOfTheNegated)
        {
            // The three sizes take different paths: nothing negated gives null, one negated list
            // gives a copy of its own leaf, and two give an ORX in which the shared key 3 appears
            // once.
            EXPECT_EQ(makeNot({{1}}, -1)->beginNot(-1), nullptr);
            auto one = makeNot({{1}, {2, 3}}, -1)->beginNot(-1);
            EXPECT_NE(dynamic_cast<test::ModelKeyIterator *>(one.get()), nullptr);
            auto two = makeNot({{1}, {2, 3}, {3, 4}}, -1)->beginNot(-1);
            auto *orx = dynamic_cast<FT_JoinORXIterator<UniqueAddress> *>(two.get());
            ASSERT_NE(orx, nullptr);
            EXPECT_TRUE(orx->isORX());
            EXPECT_EQ(drain(*two), (Keys{4, 3, 2}));
        }

        TEST(FT_ANDNOTIteratorTest, ModelOfRandomLists)
        {
            // The fixed seed makes the rounds repeatable, so a failing round number can be run
            // again with the same lists.
            std::mt19937_64 rng(21);
            for (int round = 0; round < 60; ++round) {
                // Directions alternate while the number of lists cycles from 1 to 4, so backward
                // rounds have 1 or 3 lists and forward rounds 2 or 4. A single list means a base
                // with nothing negated.
                const int direction = round % 2 ? 1 : -1;
                const std::size_t count = 1 + round % 4;
                std::vector<test::ModelList> lists = test::randomLists(rng, count, 300, 120, 400);
                // Works on the lists as they are at the time of the call, so it can be asked again
                // after they change. std::set_difference needs ascending input, so the order is
                // turned to the walk's direction only at the end.
                auto expected_of = [&] {
                    Keys acc = *lists[0];
                    for (std::size_t m = 1; m < count; ++m) {
                        Keys out;
                        std::set_difference(acc.begin(), acc.end(), lists[m]->begin(), lists[m]->end(),
                                            std::back_inserter(out));
                        acc = out;
                    }
                    return test::inDirection(acc, direction);
                };
                NOT::Iterators inner;
                for (auto &l : lists) {
                    inner.push_back(model(l, direction));
                }
                NOT it(std::move(inner), direction);
                const Keys expected = expected_of();
                // A copy is drained here, which leaves the iterator itself at its start for the
                // seeks that follow.
                ASSERT_EQ(drain(*it.beginTyped(direction), direction > 0 ? 1 : -1), expected);
                ASSERT_NO_FATAL_FAILURE(test::expectSeeks(it, expected, direction, rng));
                // The seeks may have used up the iterator, and then there is no current key to
                // resume from.
                if (it.isEnd()) {
                    continue;
                }
                const std::uint64_t at = it.getKey().getValue();
                it.detach();
                test::changeLists(lists, rng, 30, 400);
                // The expected keys are worked out from the changed lists, starting at the old key
                // if it is still in the result and past it if not.
                const Keys resumed = test::keysFrom(expected_of(), at, direction);
                ASSERT_EQ(drain(it, direction > 0 ? 1 : -1), resumed) << round;
            }
        }

    }
}
