/*
 * Checks three query iterators against results worked out by hand: the in-memory key leaf, the
 * span iterator wrapped around such a leaf, and the tag product fed with leaves as dimensions and
 * tags. The builders fixed(), spans() and product() return a new iterator per call, because joins
 * and steps move the object and a used one would spoil the next expectation. Walks are compared as
 * plain 64-bit values taken with getValue(). Where keys carry an address and an id, ua() builds
 * them and the span tests take 16383 as the highest id.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <stdexcept>

#include "core/collections/full_text/FT_FixedKeyIterator.hpp"
#include "core/collections/full_text/FT_JoinANDIterator.hpp"
#include "core/collections/full_text/FT_SpanIterator.hpp"
#include "core/collections/full_text/TagProduct.hpp"
#include "support/ModelKeyIterator.hpp"
#include "support/expect_throw.hpp"

namespace tvx
{
    namespace
    {
        using test::drain;
        using Keys = std::vector<std::uint64_t>;
        using Fixed = FT_FixedKeyIterator<UniqueAddress>;
        using It = FT_Iterator<UniqueAddress>;

        // Takes the keys in whatever order the test lists them: the constructor's `sorted`
        // argument keeps its default of false. The iterator holds its keys in its own vector, so
        // the local `k` may go out of scope on return.
        std::unique_ptr<Fixed> fixed(Keys keys, int direction)
        {
            std::vector<UniqueAddress> k;
            for (auto v : keys) {
                k.emplace_back(v);
            }
            return std::make_unique<Fixed>(k.data(), k.data() + k.size(), direction);
        }

        UniqueAddress ua(std::uint64_t address, std::uint16_t id) { return UniqueAddress(address, id); }

        TEST(FT_FixedKeyIteratorTest, SortsAndWalksInItsDirection)
        {
            EXPECT_EQ(drain(*fixed({5, 3, 9}, -1)), (Keys{9, 5, 3}));
            EXPECT_EQ(drain(*fixed({5, 3, 9}, 1)), (Keys{3, 5, 9}));
            // Direction 0 drains like -1, from the largest key down.
            EXPECT_EQ(drain(*fixed({5, 3, 9}, 0)), (Keys{9, 5, 3}));
            // With no keys the end position, the size, is 0, so the leaf is ended from the start.
            EXPECT_TRUE(fixed({}, -1)->isEnd());
        }

        TEST(FT_FixedKeyIteratorTest, JoinsClampAndEnd)
        {
            auto back = fixed({3, 5, 9}, -1);
            // Backwards a join lands on the last key <= the target: 5 for target 6.
            EXPECT_TRUE(back->join(UniqueAddress(6), -1));
            EXPECT_EQ(back->getKey().getValue(), 5u);
            // A join does not move back against its direction: 9 lies behind the current 5, so the
            // leaf stays and still answers true.
            EXPECT_TRUE(back->join(UniqueAddress(9), -1));
            EXPECT_EQ(back->getKey().getValue(), 5u);
            // No key is <= 2, so the join reports false and leaves the leaf at its end.
            EXPECT_FALSE(back->join(UniqueAddress(2), -1));
            EXPECT_TRUE(back->isEnd());
            auto forward = fixed({3, 5, 9}, 1);
            // Forwards it is the first key >= the target: 5 for target 4, and none for 10.
            EXPECT_TRUE(forward->join(UniqueAddress(4), 1));
            EXPECT_EQ(forward->getKey().getValue(), 5u);
            EXPECT_FALSE(forward->join(UniqueAddress(10), 1));
            // Every position of a longer array, both directions, against the model bound.
            Keys keys;
            // Even keys 2 to 60 put odd targets between two keys, while 0, 1, 61 and 62 fall
            // outside the array.
            for (std::uint64_t k = 2; k <= 60; k += 2) {
                keys.push_back(k);
            }
            for (std::uint64_t target = 0; target <= 62; ++target) {
                // Both leaves are rebuilt per target, since a join from an already moved position
                // would be clamped to it.
                auto f = fixed(keys, 1);
                auto b = fixed(keys, -1);
                EXPECT_EQ(f->join(UniqueAddress(target), 1), target <= 60);
                EXPECT_EQ(b->join(UniqueAddress(target), -1), target >= 2);
                if (target <= 60) {
                    // Rounds up to an even number: target 7 gives (7 + 1) / 2 * 2 = 8. The max
                    // lifts target 0 to the first key, 2.
                    EXPECT_EQ(f->getKey().getValue(), std::max<std::uint64_t>(2, (target + 1) / 2 * 2));
                }
                if (target >= 2) {
                    // Rounds down: target 7 gives 7 / 2 * 2 = 6. The min brings target 62 down to
                    // the last key, 60.
                    EXPECT_EQ(b->getKey().getValue(), std::min<std::uint64_t>(60, target / 2 * 2));
                }
            }
        }

        TEST(FT_FixedKeyIteratorTest, PeekCoversTheCurrentKey)
        {
            auto back = fixed({3, 5, 9}, -1);
            --(*back);
            ASSERT_EQ(back->getKey().getValue(), 5u);
            // The leaf has already passed 9, so a peek at 9 answers with the current key, 5.
            // Peeking does not move the leaf, which lets the next two lines start from 5 as well.
            EXPECT_EQ(back->peek(UniqueAddress(9))->getValue(), 5u);
            EXPECT_EQ(back->peek(UniqueAddress(4))->getValue(), 3u);
            EXPECT_FALSE(back->peek(UniqueAddress(2)).has_value());
            auto forward = fixed({3, 5, 9}, 1);
            ++(*forward);
            EXPECT_EQ(forward->peek(UniqueAddress(4))->getValue(), 5u);
        }

        TEST(FT_FixedKeyIteratorTest, DuplicatesDumpAndRefusals)
        {
            auto dup = fixed({7, 7, 4}, -1);
            // On the first 7 the following key is the other 7; after one step the following key is
            // 4.
            EXPECT_TRUE(dup->isNextKeyDuplicated());
            --(*dup);
            EXPECT_FALSE(dup->isNextKeyDuplicated());

            auto it = fixed({1, 2, 3}, 1);
            ++(*it);
            std::ostringstream text, expected;
            it->dump(text);
            // The bracket holds position and size, here 1 of 3 after one step; stop() moves the
            // position to the size, hence [3/3] below.
            expected << "FIXED@" << static_cast<const void *>(it.get()) << "[1/3]";
            EXPECT_EQ(text.str(), expected.str());
            it->stop();
            std::ostringstream at_end;
            it->dump(at_end);
            EXPECT_NE(at_end.str().find("[3/3]"), std::string::npos);
            try {
                it->limitBy(UniqueAddress(1));
                // Reached when limitBy() returns without throwing; the failure is recorded, not
                // thrown, so the catch below does not swallow it.
                ADD_FAILURE();
            } catch (const std::runtime_error &e) {
                EXPECT_STREQ(e.what(), "Not implemented");
            }
            auto bound = fixed({1, 2}, -1);
            // The bound ends the leaf whatever its value, even for 2, a key the leaf holds.
            bound->joinBound(UniqueAddress(2));
            EXPECT_TRUE(bound->isEnd());
        }

        TEST(FT_FixedKeyIteratorTest, DistanceSignatureAndCopies)
        {
            auto a = fixed({1, 2}, 1);
            auto b = fixed({2, 1}, -1);
            // Both hold 1, 2 once sorted, so the distance is 0.0 in spite of the opposite
            // directions. A differing key or a differing length gives 1.0.
            EXPECT_DOUBLE_EQ(a->compareTo(*b), 0.0);
            EXPECT_DOUBLE_EQ(a->compareTo(*fixed({1, 3}, 1)), 1.0);
            EXPECT_DOUBLE_EQ(a->compareTo(*fixed({1}, 1)), 1.0);
            EXPECT_DOUBLE_EQ(fixed({}, 1)->compareTo(*fixed({}, -1)), 0.0);
            std::vector<std::byte> sa, sb;
            a->getSignature(sa);
            b->getSignature(sb);
            // Distance 0.0 does not imply equal signatures: these two leaves differ in direction
            // alone.
            EXPECT_NE(sa, sb);
            auto copy = a->beginTyped(-1);
            // The copy has its own UID, so a lookup of that UID in the original finds nothing.
            EXPECT_NE(copy->getUID(), a->getUID());
            EXPECT_EQ(a->find(copy->getUID()), nullptr);
            EXPECT_EQ(drain(*copy), (Keys{2, 1}));
        }

        TEST(FT_SpanIteratorTest, SpanArithmetic)
        {
            // Exponent 2 makes spans of 2^2 = 4 addresses: 22 / 4 = 5, which covers 20 to 23.
            EXPECT_EQ(spanOf(ua(22, 1), 2), 5u);
            // The bound is where a walk enters the span: lowest address and id forwards, highest
            // backwards. Direction 0 counts as backwards, as the loop shows.
            EXPECT_EQ(boundOf(ua(22, 1), 2, 1), ua(20, 0));
            EXPECT_EQ(boundOf(ua(22, 1), 2, -1), ua(23, 16383));
            for (std::uint64_t a = 20; a <= 23; ++a) {
                EXPECT_EQ(boundOf(ua(a, 7), 2, 1), ua(20, 0));
                EXPECT_EQ(boundOf(ua(a, 7), 2, 0), ua(23, 16383));
            }
        }

        // Two spans are present, 20 to 23 and 8 to 11, each stored as its backward bound.
        std::unique_ptr<FT_SpanIterator<UniqueAddress>> spans()
        {
            std::vector<UniqueAddress> bounds{ua(23, 16383), ua(11, 16383)};
            return std::make_unique<FT_SpanIterator<UniqueAddress>>(
                std::make_unique<Fixed>(bounds.data(), bounds.data() + 2, -1), 2, -1);
        }

        TEST(FT_SpanIteratorTest, WorkedJoins)
        {
            auto span = spans();
            // The join stays on the target itself when its span is present, here anywhere from
            // (23, 16383) down to (20, 0).
            EXPECT_TRUE(span->join(ua(22, 1), -1));
            EXPECT_EQ(span->getKey(), ua(22, 1));
            EXPECT_TRUE(span->join(ua(20, 0), -1));
            EXPECT_EQ(span->getKey(), ua(20, 0));
            // Address 17 belongs to the absent span 16 to 19, so the join drops to the top of the
            // next present one, 8 to 11.
            EXPECT_TRUE(span->join(ua(17, 0), -1));
            EXPECT_EQ(span->getKey(), ua(11, 16383));
            EXPECT_FALSE(span->join(ua(5, 0), -1));
            EXPECT_TRUE(span->isEnd());

            auto other = spans();
            ASSERT_TRUE(other->join(ua(22, 1), -1));
            UniqueAddress out;
            // next() hands out the current key and then leaves the whole span, whereas operator--
            // below moves by a single unique address.
            other->next(&out);
            EXPECT_EQ(out, ua(22, 1));
            EXPECT_EQ(other->getKey(), ua(11, 16383));
        }

        // Stepping walks every unique address of the present spans, so an AND that
        // leads with the span loses no candidate.
        TEST(FT_SpanIteratorTest, AndLeadingWithTheSpanYieldsEveryCandidate)
        {
            // The first two candidates share the span 20 to 23; leaving that span after the first
            // match would lose (22, 1).
            std::vector<UniqueAddress> query{ua(23, 16383), ua(22, 1), ua(10, 5)};
            FT_JoinANDIterator<UniqueAddress, true>::List members;
            members.push_back(spans());
            members.push_back(std::make_unique<Fixed>(query.data(), query.data() + 3, -1));
            FT_JoinANDIterator<UniqueAddress, true> join(std::move(members), -1);
            EXPECT_EQ(drain(join), (Keys{ua(23, 16383).getValue(), ua(22, 1).getValue(), ua(10, 5).getValue()}));

            auto span = spans();
            --(*span);
            EXPECT_EQ(span->getKey(), ua(23, 16382));
            // (20, 0) is the lowest key of its span, so one step back crosses the gap to (11,
            // 16383), and one step forward returns to (20, 0), not to the top of the span.
            ASSERT_TRUE(span->join(ua(20, 0), -1));
            --(*span);
            EXPECT_EQ(span->getKey(), ua(11, 16383));
            ++(*span);
            EXPECT_EQ(span->getKey(), ua(20, 0));
        }

        TEST(FT_SpanIteratorTest, NotSerialisableAndDump)
        {
            auto span = spans();
            auto expectNotImplemented = [](auto &&f) {
                try {
                    f();
                    ADD_FAILURE();
                } catch (const std::runtime_error &e) {
                    EXPECT_STREQ(e.what(), "Not implemented");
                }
            };
            serial::Buffer out;
            std::vector<std::byte> sig;
            expectNotImplemented([&] { span->serialize(out); });
            expectNotImplemented([&] { span->getSignature(sig); });
            expectNotImplemented([&] { span->isSimple(); });
            expectNotImplemented([&] { span->compareTo(*spans()); });
            std::ostringstream text;
            span->dump(text);
            // rfind() with position 0 tests for a prefix; the address after the '@' varies from
            // run to run.
            EXPECT_EQ(text.str().rfind("SPAN[FIXED@", 0), 0u);
            EXPECT_EQ(text.str().back(), ']');
            auto copy = span->beginTyped(-1);
            EXPECT_NE(copy->getUID(), span->getUID());
        }

        using Product = TagProduct<UniqueAddress>;

        // Tag t tags the objects of tagged[t]; dimensions are fixed-key queries.
        std::unique_ptr<Product> product(std::vector<Keys> dims, Keys tags, std::map<std::uint64_t, Keys> tagged,
                                         bool null_dim = false)
        {
            std::vector<std::unique_ptr<It>> d;
            for (auto &k : dims) {
                d.push_back(fixed(k, -1));
            }
            // The null goes in behind the given dimensions and stands for an absent one.
            if (null_dim) {
                d.push_back(nullptr);
            }
            // `tagged` is captured by value because the product calls the function after this
            // builder has returned. A tag that is not in the map yields a null iterator.
            return std::make_unique<Product>(std::move(d), fixed(tags, -1), [tagged](UniqueAddress tag, int) {
                auto found = tagged.find(tag.getValue());
                return found == tagged.end() ? std::unique_ptr<It>() : std::unique_ptr<It>(fixed(found->second, -1));
            });
        }

        // Uses the product up, so callers that need it again pass a copy from begin().
        std::vector<Keys> tuples(Product &p)
        {
            std::vector<Keys> out;
            while (!p.isEnd()) {
                TP_Vector<UniqueAddress> t;
                p.next(&t);
                Keys k;
                for (auto v : t) {
                    k.push_back(v.getValue());
                }
                out.push_back(k);
            }
            return out;
        }

        TEST(TagProductTest, OdometerPerTagFirstDimensionFastest)
        {
            auto p = product({{1, 2, 9}, {3}, {4, 5, 6}}, {100, 200}, {{100, {1, 2, 3, 4, 5, 6}}, {200, {9}}});
            EXPECT_EQ(p->getDimension(), 3u);
            // Tag 100 leaves 1, 2 of the first dimension, 3 of the second and 4, 5, 6 of the
            // third: 2 * 1 * 3 = 6 tuples. Tag 200 matches 9 in the first dimension but nothing in
            // the others, so it adds none.
            const std::vector<Keys> expected{{2, 3, 6}, {1, 3, 6}, {2, 3, 5}, {1, 3, 5}, {2, 3, 4}, {1, 3, 4}};
            auto copy = p->begin();
            TP_Vector<UniqueAddress> first;
            p->next(&first);
            // A copy starts over at the first tuple, even when begun after the original has moved.
            EXPECT_EQ(tuples(*p->begin()), expected);
            EXPECT_EQ(tuples(*copy), expected);
        }

        TEST(TagProductTest, EmptyCases)
        {
            // Tag 300: no tagged iterator; tag 200: the second dimension has no match.
            auto skips = product({{1, 2}, {3}}, {100, 200, 300}, {{100, {1, 3}}, {200, {2}}});
            EXPECT_EQ(tuples(*skips), (std::vector<Keys>{{1, 3}}));
            EXPECT_TRUE(product({{1}}, {}, {})->isEnd());
            // No dimensions means no tuples, not one empty tuple.
            EXPECT_TRUE(product({}, {100}, {{100, {1}}})->isEnd());
            // An absent dimension matches nothing: the product is empty, copies too.
            auto absent = product({{1}}, {100}, {{100, {1}}}, true);
            EXPECT_TRUE(absent->isEnd());
            EXPECT_TRUE(absent->begin()->isEnd());
            Product no_tags(std::vector<std::unique_ptr<It>>{}, nullptr, {});
            EXPECT_TRUE(no_tags.isEnd());
            EXPECT_TRUE(no_tags.begin()->isEnd());
        }

        TEST(TagProductTest, CallbackFailurePassesThrough)
        {
            std::vector<std::unique_ptr<It>> d;
            d.push_back(fixed({1}, -1));
            auto make = [&] {
                // Building the product is enough to reach the callback, so its exception leaves
                // through the constructor. `d` is moved away here, so `make` can serve a single
                // call.
                return Product(std::move(d), fixed({1}, -1), [](UniqueAddress, int) -> std::unique_ptr<It> {
                    THROWF(InternalException) << "Fixture closed while iteration";
                    return nullptr;
                });
            };
            EXPECT_EQ(test::descOf<InternalException>(make), "Fixture closed while iteration\n");
        }

    }
}
