/*
 * Tests leaves that walk the posting list of one tag, both over a tag index and over blocks the
 * test builds itself. Most tests fill a TagSpace through tag(), ask its index for a leaf in a
 * direction, position it by a join, limit, stop or detach, then drain it and compare the keys.
 * Batch reads are held against next() on a second leaf, so the single-step walk is the reference.
 * The other tests fix the serialized record and signature, comparison between leaves, and the
 * iterator for a tag without a list.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/collections/full_text/FT_IndexIterator.hpp"
#include "core/collections/full_text/FT_MissingIndexIterator.hpp"
#include "object_model/type_name.hpp"
#include "support/TestDRAMSpace.hpp"
#include "support/expect_throw.hpp"
#include "support/tag_index_doubles.hpp"

namespace tvx
{
    namespace
    {

        using test::ShortIndex;
        using test::TagSpace;
        using Leaf = ShortIndex::iterator_t;
        using Keys = std::vector<std::uint64_t>;

        // Puts all values under one key in a single batch, so the list changes in one flush. With
        // add false the same values are taken out, and removing every key leaves the tag without a
        // list.
        void tag(TagSpace &space, TagAddress key, const Keys &values, bool add = true)
        {
            auto batch = space.index().getBatchOperation();
            for (auto v : values) {
                if (add) {
                    batch->addTag({UniqueAddress(v), nullptr}, key);
                } else {
                    batch->removeTag({UniqueAddress(v), nullptr}, key);
                }
            }
            batch->flush(nullptr, nullptr, nullptr, nullptr);
        }

        // The keys left, read by stepping in the leaf's own direction.
        template <typename It> Keys rest(It &it, int direction)
        {
            // The end is tested before each read, because getKey throws on an ended leaf. An ended
            // leaf therefore gives an empty result, and any other leaf is left at its end.
            Keys out;
            while (!it.isEnd()) {
                out.push_back(it.getKey().getValue());
                if (direction > 0) {
                    ++it;
                } else {
                    --it;
                }
            }
            return out;
        }

        struct DetachCase
        {
            const char *m_name;
            // 1 walks up from the smallest key, -1 walks down from the largest; it is used for
            // creating the leaf, for the join and for the final read.
            int m_direction;
            // The key joined before the detach; 0 walks to the end.
            std::uint64_t m_at;
            // Added after the detach and before m_remove is applied, so the leaf has to find its
            // place in a changed list.
            Keys m_add;
            Keys m_remove;
            // What is read after the change, starting from the place held at the detach and not
            // from the start of the list.
            Keys m_expected;
        };

        TEST(FT_IndexIteratorTest, DetachAndReattach)
        {
            Keys many;
            for (std::uint64_t v = 100; v < 160; ++v) {
                many.push_back(v);
            }
            // The leaf is joined to 20 before it is detached, so 10 lies behind it: the expected
            // walk is 20, 30 and then the 60 new keys 100 to 159.
            Keys after_many = {20, 30};
            after_many.insert(after_many.end(), many.begin(), many.end());
            // The starting list is 10, 20, 30 in each case. When the key stood on is removed, the
            // leaf goes on to the next one in its direction: from a removed 20 it reads 30 forward
            // and 10 backward. A leaf detached at its end stays ended even though 40 and 50 now
            // lie beyond it.
            const std::vector<DetachCase> cases = {
                {"at the end, keys added meanwhile", 1, 0, {40, 50}, {}, {}},
                {"at a kept key", 1, 20, {}, {}, {20, 30}},
                {"at a removed key, forward", 1, 20, {}, {20}, {30}},
                {"at a removed key, backward", -1, 20, {}, {20}, {10}},
                {"list dropped", 1, 20, {}, {10, 20, 30}, {}},
                {"list moved to a larger form", 1, 20, many, {}, after_many},
            };
            for (const auto &c : cases) {
                SCOPED_TRACE(c.m_name);
                TagSpace space;
                tag(space, 7, {10, 20, 30});
                auto leaf = space.index().makeIterator(7, c.m_direction);
                ASSERT_NE(leaf, nullptr);
                if (c.m_at) {
                    ASSERT_TRUE(leaf->join(UniqueAddress(c.m_at), c.m_direction));
                } else {
                    // The keys are dropped; the call is only there to bring the leaf to its end.
                    rest(*leaf, c.m_direction);
                }
                // The detach has to come after the positioning and before the list is changed, or
                // there would be no held position to restore.
                leaf->detach();
                EXPECT_TRUE(leaf->isDetached());
                if (!c.m_add.empty()) {
                    tag(space, 7, c.m_add);
                }
                if (!c.m_remove.empty()) {
                    tag(space, 7, c.m_remove, false);
                }
                // No call asks for the reattachment: the first isEnd inside rest has to bring the
                // leaf back by itself.
                EXPECT_EQ(rest(*leaf, c.m_direction), c.m_expected);
            }
        }

        TEST(FT_IndexIteratorTest, ALeafWhoseListIsGoneAnswersAsEnded)
        {
            TagSpace space;
            tag(space, 7, {10, 20});
            auto leaf = space.index().makeIterator(7, 1);
            // Detached while its list still exists; both keys are removed next, so there is
            // nothing to come back to.
            leaf->detach();
            tag(space, 7, {10, 20}, false);
            EXPECT_TRUE(leaf->isEnd());
            // On the live list a forward join to 1 would land on 10; here it reports failure and
            // the leaf stays ended.
            EXPECT_FALSE(leaf->join(UniqueAddress(1), 1));
            EXPECT_TRUE(leaf->isEnd());
            // Nothing is returned to check, so the test only requires that the call does not throw
            // on an ended leaf.
            leaf->joinBound(UniqueAddress(1));
            EXPECT_FALSE(leaf->limitBy(UniqueAddress(50)));
            EXPECT_EQ(leaf->peek(UniqueAddress(50)), std::nullopt);
            EXPECT_FALSE(leaf->isNextKeyDuplicated());
            leaf->stop();
            EXPECT_TRUE(leaf->isEnd());
            // Queries answer quietly on an ended leaf, but reading the key or stepping throws, so
            // callers have to check isEnd first.
            EXPECT_EQ(test::descOf<InternalException>([&] { leaf->getKey(); }), "Index iterator is at its end\n");
            EXPECT_EQ(test::descOf<InternalException>([&] { ++*leaf; }), "Index iterator is at its end\n");
            // A copy of it is ended too.
            EXPECT_TRUE(leaf->beginTyped(-1)->isEnd());
        }

        TEST(FT_IndexIteratorTest, StepsJoinsAndCopies)
        {
            TagSpace space;
            tag(space, 7, {10, 20, 30, 40});
            auto leaf = space.index().makeIterator(7, 1);
            UniqueAddress out;
            // Hands out the current key first and moves afterwards, so 10 is still returned
            // although the step ends the leaf.
            leaf->next(&out);
            EXPECT_EQ(out, UniqueAddress(10));
            // next steps down whatever the direction: from the first key, off the list.
            EXPECT_TRUE(leaf->isEnd());
            leaf = space.index().makeIterator(7, 1);
            // 25 is not in the list; a forward join goes to the nearest key above it, 30.
            EXPECT_TRUE(leaf->join(UniqueAddress(25), 1));
            EXPECT_EQ(leaf->getKey(), UniqueAddress(30));
            // Looks the other way from the forward join: the answer is 20, the nearest key below
            // 25, although the leaf stands on 30.
            EXPECT_EQ(leaf->peek(UniqueAddress(25)), UniqueAddress(20));
            EXPECT_TRUE(leaf->join(UniqueAddress(40), 1));
            leaf->stop();
            EXPECT_TRUE(leaf->isEnd());

            // The leaf was stopped just above, yet its copy starts afresh over the whole list in
            // the direction given. The copy keeps the UID of its source.
            auto copy = leaf->beginTyped(-1);
            EXPECT_EQ(copy->getUID(), leaf->getUID());
            EXPECT_EQ(rest(*copy, -1), (Keys {40, 30, 20, 10}));
            auto limited = leaf->beginTyped(1);
            // The limit itself is left out in a forward walk: with 30 as the limit, 20 is the last
            // key read.
            EXPECT_TRUE(limited->limitBy(UniqueAddress(30)));
            EXPECT_EQ(rest(*limited, 1), (Keys {10, 20}));
        }

        TEST(FT_IndexIteratorTest, AOneTagLeafWritesTheIndexRecord)
        {
            // The prefix id has different bytes at each place, so a swapped or shortened field
            // would show up in the record.
            TagSpace space(0xABCDEF01);
            tag(space, 7, {10});
            auto leaf = space.index().makeIterator(7, -1);
            serial::Buffer bytes;
            leaf->serialize(bytes);
            // 2 bytes of type, four 8-byte fields, 1 byte of direction, a 4-byte count and one
            // 8-byte key: 2 + 32 + 1 + 4 + 8 = 47.
            ASSERT_EQ(bytes.size(), 47u);
            // Copies a field into the low bytes of a zeroed integer, which gives the right value
            // for narrow fields on a little-endian machine.
            auto at = [&](std::size_t offset, std::size_t width) {
                std::uint64_t v = 0;
                std::memcpy(&v, bytes.data() + offset, width);
                return v;
            };
            // The fields follow in order: record type, index type, key type, index key type,
            // prefix id, direction, key count, key. Readers depend on these offsets, so moving a
            // field breaks records already written. Direction -1 is one signed byte and shows here
            // as 0xFF.
            EXPECT_EQ(at(0, 2), 1u);
            EXPECT_EQ(at(2, 8), (10ull << 32) | (9ull << 16) | 1);
            EXPECT_EQ(at(10, 8), 10u);
            EXPECT_EQ(at(18, 8), 14u);
            EXPECT_EQ(at(26, 8), 0xABCDEF01u);
            EXPECT_EQ(at(34, 1), 0xFFu);
            EXPECT_EQ(at(35, 4), 1u);
            EXPECT_EQ(at(39, 8), 7u);

            // The missing leaf of the same tag writes the same bytes.
            FT_MissingIndexIterator<UniqueAddress, TagAddress> missing(0xABCDEF01, -1, {TagAddress(7)});
            serial::Buffer missing_bytes;
            missing.serialize(missing_bytes);
            EXPECT_EQ(missing_bytes, bytes);
            // The signatures have to match as well, so a query has the same signature whether or
            // not its tag has a list yet.
            std::vector<std::byte> a, b;
            leaf->getSignature(a);
            missing.getSignature(b);
            EXPECT_EQ(a, b);
            EXPECT_EQ(a.size(), 32u);
        }

        // Between index leaves the tag decides and the direction does not: the two leaves of tag 7
        // compare as 0.0, tags 7 and 8 as 1.0. Missing leaves compare as 0.0 even for tags 7 and
        // 9. An index leaf against a missing leaf gives 1.0 from either side.
        TEST(FT_IndexIteratorTest, ComparisonByTagAndByClass)
        {
            TagSpace space;
            tag(space, 7, {10});
            tag(space, 8, {10});
            auto a = space.index().makeIterator(7, 1);
            auto b = space.index().makeIterator(7, -1);
            auto c = space.index().makeIterator(8, 1);
            FT_MissingIndexIterator<UniqueAddress, TagAddress> m1(1, -1, {TagAddress(7)});
            FT_MissingIndexIterator<UniqueAddress, TagAddress> m2(1, 1, {TagAddress(9)});
            EXPECT_EQ(a->compareToImpl(*b), 0.0);
            EXPECT_EQ(a->compareToImpl(*c), 1.0);
            EXPECT_EQ(a->compareToImpl(m1), 1.0);
            EXPECT_EQ(m1.compareToImpl(m2), 0.0);
            EXPECT_EQ(m1.compareToImpl(*a), 1.0);
        }

        // The keys next() yields, one call each, until the end.
        Keys stepped(Leaf &leaf)
        {
            // Since next steps down, a forward leaf that has not been joined gives only its first
            // key here; after a join to 20 over 10, 20, 30 it gives 20 and 10.
            Keys out;
            while (!leaf.isEnd()) {
                UniqueAddress key;
                leaf.next(&key);
                out.push_back(key.getValue());
            }
            return out;
        }

        // 10, 20, ... up to 10 * size.
        Keys tenfold(std::uint64_t size)
        {
            // The gaps of ten leave room for joins and limits that fall between two keys, such as
            // 105 or 12345.
            Keys values;
            for (std::uint64_t v = 1; v <= size; ++v) {
                values.push_back(10 * v);
            }
            return values;
        }

        // The keys nextKeys yields in batches of `size` until the end, the leaf
        // detached between batches when asked.
        Keys batched(Leaf &leaf, std::size_t size, bool detach_between)
        {
            // The size must be at least 1: with 0 the count could never be below it and the loop
            // would not end.
            std::vector<UniqueAddress> batch(size);
            Keys taken;
            for (;;) {
                // A full batch does not tell whether more keys follow. 2000 keys in batches of 16
                // make 125 full batches, and one more call returning 0 finishes the loop.
                const std::size_t count = leaf.nextKeys(batch.data(), batch.size());
                for (std::size_t i = 0; i < count; ++i) {
                    taken.push_back(batch[i].getValue());
                }
                if (count < batch.size()) {
                    // Fewer than asked only at the end.
                    EXPECT_TRUE(leaf.isEnd());
                    return taken;
                }
                if (detach_between) {
                    // Reached only after a full batch, so the leaf has to come back on the first
                    // key not yet taken. If that batch took the last key, it has to come back
                    // ended.
                    leaf.detach();
                }
            }
        }

        TEST(FT_IndexIteratorTest, NextKeysTakesBatchesAsNextWould)
        {
            // The sizes reach different forms of the list, and the batch sizes cover a short last
            // batch (5 keys by 2 give 2, 2, 1), one batch larger than the list, and an exact fit.
            // The forward case expects the single key 10, because nextKeys steps down just as next
            // does.
            const struct
            {
                const char *m_name;
                std::uint64_t m_size;
                int m_direction;
                std::size_t m_batch;
                bool m_detach_between;
            } cases[] = {
                {"one key", 1, -1, 4, false},          {"a small list", 5, -1, 2, false},
                {"a small list, one batch", 5, -1, 16, false}, {"a long list", 2000, -1, 16, false},
                {"a long list, batches of one", 2000, -1, 1, false}, {"a long list, forward", 2000, 1, 7, false},
                {"detached between batches", 2000, -1, 16, true},    {"a middle list, detached", 70, -1, 3, true},
            };
            for (const auto &c : cases) {
                SCOPED_TRACE(c.m_name);
                TagSpace space;
                tag(space, 7, tenfold(c.m_size));
                // Reading uses a leaf up, so the expected keys come from a separate leaf over the
                // same list.
                auto reference = space.index().makeIterator(7, c.m_direction);
                const Keys expected = stepped(*reference);
                auto leaf = space.index().makeIterator(7, c.m_direction);
                EXPECT_EQ(batched(*leaf, c.m_batch, c.m_detach_between), expected);
                std::vector<UniqueAddress> batch(c.m_batch);
                // Asking again after the end has to return 0 and not start the list over.
                EXPECT_EQ(leaf->nextKeys(batch.data(), batch.size()), 0u);
            }
        }

        // Batches end where next() ends: at a limit, and from where a join left the
        // leaf, over every form of the list (one item, an array, a sorted vector, a
        // b-index) in both directions.
        TEST(FT_IndexIteratorTest, NextKeysHonoursALimitAndAJoinAsNextWould)
        {
            // The backward join to 7777 lands on 7770 and leaves 777 keys, exactly 111 batches of
            // 7, so an empty call has to report the end. Limiting one key at 15 going backward
            // leaves nothing, while a limit of 20 going forward keeps 10.
            const struct
            {
                const char *m_name;
                std::uint64_t m_size;
                int m_direction;
                // 0: none.
                std::uint64_t m_join;
                std::uint64_t m_limit;
                std::size_t m_batch;
            } cases[] = {
                {"one key, limited out", 1, -1, 0, 15, 4},
                {"one key, limited in", 1, 1, 0, 20, 4},
                {"an array, limited", 3, -1, 0, 15, 2},
                {"an array, joined", 3, 1, 20, 0, 2},
                {"a sorted vector, limited", 70, -1, 0, 350, 8},
                {"a sorted vector, joined and limited", 70, 1, 105, 400, 3},
                {"a b-index, limited", 2000, -1, 0, 12345, 16},
                {"a b-index, joined and limited", 2000, 1, 5000, 15000, 64},
                {"a b-index, joined backward", 2000, -1, 7777, 0, 7},
            };
            for (const auto &c : cases) {
                SCOPED_TRACE(c.m_name);
                TagSpace space;
                tag(space, 7, tenfold(c.m_size));
                // Applied to both leaves alike, join before limit. The results are ignored because
                // a limit may leave no key, as in the first case, and that is a valid outcome.
                const auto prepare = [&](std::unique_ptr<Leaf> &leaf) {
                    if (c.m_join) {
                        leaf->join(UniqueAddress(c.m_join), c.m_direction);
                    }
                    if (c.m_limit) {
                        leaf->limitBy(UniqueAddress(c.m_limit));
                    }
                };
                auto reference = space.index().makeIterator(7, c.m_direction);
                prepare(reference);
                const Keys expected = stepped(*reference);
                // The one-key cases are left out because a limit that lets the only key in gives
                // the whole list.
                if (c.m_size > 1) {
                    // The case walks part of the list only.
                    EXPECT_LT(expected.size(), c.m_size);
                }
                auto leaf = space.index().makeIterator(7, c.m_direction);
                prepare(leaf);
                EXPECT_EQ(batched(*leaf, c.m_batch, false), expected);
            }
        }

        TEST(FT_IndexIteratorTest, NextKeysOfAnEmptyBatchAStoppedLeafAndAGoneList)
        {
            TagSpace space;
            tag(space, 7, {10, 20, 30});
            std::vector<UniqueAddress> batch(4);
            auto leaf = space.index().makeIterator(7, -1);
            // A batch of no keys must not move the leaf, which the full walk on the next line
            // shows.
            EXPECT_EQ(leaf->nextKeys(batch.data(), 0), 0u);
            EXPECT_EQ(stepped(*leaf), (Keys {30, 20, 10}));

            leaf = space.index().makeIterator(7, -1);
            leaf->stop();
            EXPECT_EQ(leaf->nextKeys(batch.data(), batch.size()), 0u);

            leaf = space.index().makeIterator(7, -1);
            // Takes 30 and leaves the leaf with keys still to read, so the 0 after the removal
            // comes from the lost list and not from a finished walk.
            ASSERT_EQ(leaf->nextKeys(batch.data(), 1), 1u);
            leaf->detach();
            tag(space, 7, {10, 20, 30}, false);
            EXPECT_EQ(leaf->nextKeys(batch.data(), batch.size()), 0u);
            EXPECT_TRUE(leaf->isEnd());
        }

        // A leaf lends its loaded block standing on an item without a limit, over
        // every form of the list: the current item is its key, the block's items
        // are ascending and hold it. A limited, detached or ended leaf lends none.
        TEST(FT_IndexIteratorTest, KeyWindowLendsTheLoadedBlockOnlyWhereItCanBeReadInPlace)
        {
            enum class State
            {
                fresh,
                joined,
                limited,
                detached,
                ended
            };
            const State states[] = {State::fresh, State::joined, State::limited, State::detached, State::ended};
            // One size for each form of the list: one item, an array, a sorted vector and a
            // b-index.
            for (const std::uint64_t size : {1, 3, 70, 2000}) {
                for (const int direction : {-1, 1}) {
                    for (const State state : states) {
                        SCOPED_TRACE(::testing::Message() << size << " " << direction << " " << int(state));
                        TagSpace space;
                        tag(space, 7, tenfold(size));
                        auto leaf = space.index().makeIterator(7, direction);
                        if (state == State::joined) {
                            // Joins to a key near the middle that is in the list, so it succeeds
                            // in both directions: 10 for one key, 20 for three, 350 for 70 and
                            // 10000 for 2000.
                            ASSERT_TRUE(leaf->join(UniqueAddress(10 * ((size + 1) / 2)), direction));
                        } else if (state == State::limited) {
                            // The limit lies outside the keys and cuts none off, for example 31
                            // going forward over 10, 20, 30. Having a limit at all is enough to
                            // withhold the window, since a reader of the raw block would not
                            // notice it.
                            leaf->limitBy(UniqueAddress(direction > 0 ? 10 * size + 1 : 0));
                        } else if (state == State::detached) {
                            leaf->detach();
                        } else if (state == State::ended) {
                            leaf->stop();
                        }
                        // Holds in every state, even where no window is given: it tells what kind
                        // of items the leaf has, while keyWindow tells whether they can be read
                        // now.
                        EXPECT_TRUE(leaf->lendsKeys());
                        // Taken before any read of the leaf, because a read such as isEnd would
                        // bring a detached leaf back and hide that state.
                        const ItemWindow window = leaf->keyWindow();
                        const bool lends = state == State::fresh || state == State::joined;
                        ASSERT_EQ(!window.empty(), lends);
                        if (!lends) {
                            continue;
                        }
                        EXPECT_EQ(loadItem<UniqueAddress>(window.m_current), leaf->getKey());
                        // The window is half open: m_current may equal m_begin but has to stay
                        // below m_end. These are assertions because the loop below reads through
                        // the pointers.
                        ASSERT_LE(window.m_begin, window.m_current);
                        ASSERT_LT(window.m_current, window.m_end);
                        // Only whole items may lie between the ends, or stepping by the item size
                        // would read across two keys.
                        ASSERT_EQ((window.m_end - window.m_begin) % sizeof(UniqueAddress), 0);
                        // Each item is compared with its successor, so the loop stops one item
                        // early, and a block of one item is not compared at all.
                        for (const std::byte *p = window.m_begin; p + sizeof(UniqueAddress) < window.m_end;
                             p += sizeof(UniqueAddress)) {
                            EXPECT_LT(loadItem<UniqueAddress>(p), loadItem<UniqueAddress>(p + sizeof(UniqueAddress)));
                        }
                    }
                }
            }
        }

        TEST(FT_IndexIteratorTest, ALongTagLeafHasNoRecord)
        {
            TagSpace space;
            using LongIndex = FT_BaseIndex<num_pack<std::uint64_t, 2>, UniqueAddress>;
            LongIndex index(space.m_memspace, *space.m_cache);
            // A tag made of two integers. Indexing and reading work for it, but its type has no
            // serial type id, so only serialize fails.
            const num_pack<std::uint64_t, 2> key(1u, 2u);
            auto batch = index.getBatchOperation();
            batch->addTag({UniqueAddress(5), nullptr}, key);
            batch->flush(nullptr, nullptr, nullptr, nullptr);
            auto leaf = index.makeIterator(key, -1);
            ASSERT_NE(leaf, nullptr);
            EXPECT_EQ(leaf->getKey(), UniqueAddress(5));
            serial::Buffer bytes;
            using LongKey = num_pack<std::uint64_t, 2>;
            // The type name comes from the same helper instead of being spelled out, since its
            // text can differ between compilers.
            const std::string expected = "Type ID not found for " + object_model::get_type_name<LongKey>() + "\n";
            EXPECT_EQ(test::descOf<InternalException>([&] { leaf->serialize(bytes); }), expected);
        }

        using Block = v_bindex<BlockItemT<std::uint64_t>, AddressType<std::uint64_t>, BlockItemT<std::uint64_t>::CompT>;

        TEST(FT_IndexIteratorTest, BlockAndMemoryLeaves)
        {
            test::TestDRAMSpace dram;
            Block block(dram.m_memspace);
            // Inserted out of order as pairs of a value and a key, (3, 30), (1, 10), (2, 20), to
            // show that the leaf reads them by key.
            for (std::uint64_t v : {30, 10, 20}) {
                block.insert(BlockItemT<std::uint64_t>(v / 10, UniqueAddress(v)));
            }
            // Key 20 a second time with another value. Both items are kept, so the walk gives 10,
            // 20, 20, 30.
            block.insert(BlockItemT<std::uint64_t>(9, UniqueAddress(20)));
            FT_IndexIterator<Block, UniqueAddress, std::uint64_t> leaf(Block(block), 1, std::nullopt, {});
            // Its items are (value, key) pairs, not keys.
            EXPECT_FALSE(leaf.lendsKeys());
            EXPECT_TRUE(leaf.keyWindow().empty());
            EXPECT_EQ(rest(leaf, 1), (Keys {10, 20, 20, 30}));
            // The walk above ended the leaf, but a copy starts afresh, so the backward join from
            // 25 finds 20.
            auto back = leaf.beginTyped(-1);
            EXPECT_TRUE(back->join(UniqueAddress(25), -1));
            EXPECT_EQ(back->getKey(), UniqueAddress(20));
            auto limited = leaf.beginTyped(1);
            // A limit at a repeated key shuts out both of its items and leaves only 10.
            EXPECT_TRUE(limited->limitBy(UniqueAddress(20)));
            EXPECT_EQ(rest(*limited, 1), (Keys {10}));
            serial::Buffer bytes;
            EXPECT_EQ(test::descOf<InternalException>([&] { leaf.serialize(bytes); }),
                      "Index key is required for serialization\n");
            // The leaf was built without an index key. The 2-byte record type is already written
            // when serialize throws, so a caller must discard the buffer after a failure.
            EXPECT_EQ(bytes.size(), 2u);

            // Detached, the owned copy comes back through its own fetch function.
            auto again = leaf.beginTyped(1);
            EXPECT_TRUE(again->join(UniqueAddress(20), 1));
            again->detach();
            EXPECT_EQ(again->getKey(), UniqueAddress(20));

            // Given in ascending order, which the backward walk 8, 5, 3 relies on.
            const std::vector<UniqueAddress> keys = {UniqueAddress(3), UniqueAddress(5), UniqueAddress(8)};
            FT_IndexIterator<FT_MemoryIndex<UniqueAddress>, UniqueAddress, std::uint64_t> memory(
                FT_MemoryIndex<UniqueAddress>(keys.data(), keys.data() + keys.size()), -1, std::nullopt, {});
            EXPECT_TRUE(memory.lendsKeys());
            // A backward leaf starts on the last item, so the window's current item is 8.
            EXPECT_EQ(loadItem<UniqueAddress>(memory.keyWindow().m_current), UniqueAddress(8));
            EXPECT_EQ(rest(memory, -1), (Keys {8, 5, 3}));
            // The walk has just ended this leaf, and the join puts it back on a key: 5, the
            // nearest below 6.
            EXPECT_TRUE(memory.join(UniqueAddress(6), -1));
            EXPECT_EQ(memory.getKey(), UniqueAddress(5));
            EXPECT_EQ(memory.compareToImpl(*memory.beginTyped(1)), 0.0);
        }

        TEST(FT_IndexIteratorTest, NullBlockLeaf)
        {
            test::TestDRAMSpace dram;
            using NullBlock = v_bindex<UniqueAddress, std::uint64_t>;
            NullBlock block(dram.m_memspace);
            for (std::uint64_t v : {4, 2, 6}) {
                block.insert(UniqueAddress(v));
            }
            // The items here are bare keys without values. They were inserted as 4, 2, 6 and come
            // out in descending order.
            FT_IndexIterator<NullBlock, UniqueAddress, std::uint64_t> leaf(NullBlock(block), -1, std::nullopt, {});
            EXPECT_EQ(rest(leaf, -1), (Keys {6, 4, 2}));
        }

        TEST(FT_MissingIndexIteratorTest, YieldsNothing)
        {
            FT_MissingIndexIterator<UniqueAddress, TagAddress> missing(5, 1, {TagAddress(1), TagAddress(2)});
            EXPECT_TRUE(missing.isEnd());
            EXPECT_FALSE(missing.skip(1));
            EXPECT_FALSE(missing.join(UniqueAddress(1), 1));
            EXPECT_EQ(missing.peek(UniqueAddress(1)), std::nullopt);
            // An InputException here, where an ended index leaf throws an InternalException for
            // the same call.
            EXPECT_EQ(test::descOf<InputException>([&] { missing.getKey(); }), "Missing index iterator has no key\n");
            auto copy = missing.beginTyped(-1);
            // A copy of a missing leaf gets a UID of its own, unlike the copy of an index leaf. It
            // keeps the prefix and both keys and takes the direction it is given.
            EXPECT_NE(copy->getUID(), missing.getUID());
            auto *typed = dynamic_cast<FT_MissingIndexIterator<UniqueAddress, TagAddress> *>(copy.get());
            ASSERT_NE(typed, nullptr);
            EXPECT_EQ(typed->getDirection(), -1);
            EXPECT_EQ(typed->getPrefixUUID(), 5u);
            EXPECT_EQ(typed->getIndexKeys().size(), 2u);

            // A missing leaf may be built without keys; the lack is reported only when it is
            // serialized.
            FT_MissingIndexIterator<UniqueAddress, TagAddress> keyless(5, 1, {});
            serial::Buffer bytes;
            EXPECT_EQ(test::descOf<InternalException>([&] { keyless.serialize(bytes); }),
                      "Missing index iterator is missing index keys\n");
        }

    }
}
