/*
 * Checks that a walk over a range-tree block yields just the items whose key lies in the given
 * range, by ascending value forward and descending value backward. Each test fills a block through
 * blockOf, gives an iterator its own copy, and compares the values collected, or the item a join
 * lands on, with an expected result. Keys decide what is let through, values decide the order. The
 * memory space is declared first in each test, so it is destroyed after the blocks built from it.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <vector>

#include "core/collections/full_text/FT_BoundIterator.hpp"
#include "support/TestDRAMSpace.hpp"
#include "support/expect_throw.hpp"

namespace tvx
{
    namespace
    {

        template <typename K> using Block =
            v_bindex<BlockItemT<K>, AddressType<std::uint64_t>, typename BlockItemT<K>::CompT>;
        using Keys = std::vector<std::uint64_t>;

        // Items (key, value): value v carries key k in order of the list.
        template <typename K> Block<K> blockOf(Memspace &memspace, const std::vector<std::pair<K, std::uint64_t>> &items)
        {
            Block<K> block(memspace);
            for (auto [k, v] : items) {
                block.insert(BlockItemT<K>(k, UniqueAddress(v)));
            }
            return block;
        }

        // Collects from the current position and leaves the iterator at its end, so a second walk
        // needs a new iterator. The direction only picks the operator here; it has to agree with
        // the one the iterator was made with.
        Keys walk(FT_Iterator<UniqueAddress> &it, int direction)
        {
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

        // The range takes the lower bound, whether it is included, then the same pair for the
        // upper bound; std::nullopt leaves that side open. m_forward lists values in ascending
        // order, and the backward expectation is the same list reversed.
        struct BoundCase
        {
            const char *m_name;
            RT_Range<std::uint64_t> m_range;
            Keys m_forward;
        };

        TEST(FT_BoundIteratorTest, InclusiveAndExclusiveBounds)
        {
            test::TestDRAMSpace dram;
            // value 10 + k carries key k.
            std::vector<std::pair<std::uint64_t, std::uint64_t>> items;
            for (std::uint64_t k = 1; k <= 6; ++k) {
                // Key k gets value 17 - k, so keys 1 to 6 carry values 16 down to 11 and the two
                // orders run opposite ways. The range [2, 4] therefore expects 13, 14, 15, which
                // come from keys 4, 3 and 2.
                items.emplace_back(k, 10 + (7 - k));
            }
            const std::vector<BoundCase> cases = {
                {"[2, 4]", {2, true, 4, true}, {13, 14, 15}},
                {"(2, 4)", {2, false, 4, false}, {14}},
                {"[2, 4)", {2, true, 4, false}, {14, 15}},
                {"(2, ...", {2, false, std::nullopt, false}, {11, 12, 13, 14}},
                {"..., 1]", {std::nullopt, false, 1, true}, {16}},
                {"outside every key", {7, true, 9, true}, {}},
            };
            for (const auto &c : cases) {
                SCOPED_TRACE(c.m_name);
                auto block = blockOf<std::uint64_t>(dram.m_memspace, items);
                // The iterator takes its block as an rvalue. Copying the named block here keeps it
                // usable for the other two iterators of the same case.
                FT_BoundIterator<std::uint64_t> forward(Block<std::uint64_t>(block), 1, c.m_range);
                EXPECT_EQ(walk(forward, 1), c.m_forward);
                FT_BoundIterator<std::uint64_t> backward(Block<std::uint64_t>(block), -1, c.m_range);
                EXPECT_EQ(walk(backward, -1), Keys(c.m_forward.rbegin(), c.m_forward.rend()));
                // next applies the range too.
                FT_BoundIterator<std::uint64_t> stepped(Block<std::uint64_t>(block), -1, c.m_range);
                Keys by_next;
                // next hands out the current value before it moves, so the end is tested ahead of
                // each call. It steps downwards, hence the direction -1 above and the reversed
                // list below.
                while (!stepped.isEnd()) {
                    UniqueAddress out;
                    stepped.next(&out);
                    by_next.push_back(out.getValue());
                }
                EXPECT_EQ(by_next, Keys(c.m_forward.rbegin(), c.m_forward.rend()));
            }
        }

        // Keys -8 to 8 carry values 100 to 116, so [-5, 5] must give 103 to 113. Compared as
        // unsigned numbers, -5 would be larger than 5 and nothing could lie between the bounds.
        TEST(FT_BoundIteratorTest, SignedRange)
        {
            test::TestDRAMSpace dram;
            std::vector<std::pair<long, std::uint64_t>> items;
            for (long k = -8; k <= 8; ++k) {
                items.emplace_back(k, 100 + std::uint64_t(k + 8));
            }
            FT_BoundIterator<long> it(blockOf<long>(dram.m_memspace, items), 1, RT_Range<long>(-5, true, 5, true));
            Keys expected;
            for (long k = -5; k <= 5; ++k) {
                expected.push_back(100 + std::uint64_t(k + 8));
            }
            EXPECT_EQ(walk(it, 1), expected);
        }

        // A value held under keys inside and outside the range: a walk that detaches
        // between its steps yields what an attached walk yields, in both directions.
        TEST(FT_BoundIteratorTest, AWalkWithADetachBetweenStepsYieldsEachValueOnce)
        {
            test::TestDRAMSpace dram;
            // Value 3 is held under key 2, inside the range, and under key 9, outside it. Value 6
            // has only key 9, so a backward walk must begin at 5.
            auto block = blockOf<std::uint64_t>(dram.m_memspace, {{1, 1}, {2, 3}, {9, 3}, {3, 5}, {9, 6}});
            const RT_Range<std::uint64_t> range(0, true, 5, true);
            struct Case
            {
                const char *m_name;
                int m_direction;
                int m_step; // 1: operator++, -1: operator--, 0: next
                Keys m_keys;
            };
            const std::vector<Case> cases = {
                {"forward", 1, 1, {1, 3, 5}},
                {"backward", -1, -1, {5, 3, 1}},
                {"backward by next", -1, 0, {5, 3, 1}},
            };
            for (const Case &c : cases) {
                SCOPED_TRACE(c.m_name);
                FT_BoundIterator<std::uint64_t> it(Block<std::uint64_t>(block), c.m_direction, range);
                Keys out;
                // The cap of ten values turns a walk that keeps meeting the same value into a
                // failed comparison instead of a test that never ends.
                while (!it.isEnd() && out.size() < 10) {
                    out.push_back(it.getKey().getValue());
                    // The key is read before the detach; the step that follows has to re-attach
                    // and still get past every item of that value.
                    it.detach();
                    if (c.m_step > 0) {
                        ++it;
                    } else if (c.m_step < 0) {
                        --it;
                    } else {
                        it.next(nullptr);
                    }
                }
                EXPECT_EQ(out, c.m_keys);
            }
        }

        // A join to a value held under a key outside the range first and one inside
        // after it (in storage order) finds the value, in either direction.
        TEST(FT_BoundIteratorTest, AJoinFindsAValueHeldInsideTheRangeUnderAnotherKey)
        {
            test::TestDRAMSpace dram;
            const RT_Range<std::uint64_t> range(0, true, 5, true);
            // Value 3 has items on both sides of the range in each block. In the last one keys 0
            // and 5 sit exactly on the included bounds, and key 7 is outside.
            const std::vector<std::vector<std::pair<std::uint64_t, std::uint64_t>>> blocks = {
                {{1, 1}, {2, 3}, {9, 3}, {3, 5}, {9, 6}},
                {{1, 1}, {9, 3}, {3, 3}, {3, 5}},
                {{1, 1}, {0, 3}, {5, 3}, {7, 3}, {3, 5}},
            };
            for (std::size_t b = 0; b < blocks.size(); ++b) {
                auto block = blockOf<std::uint64_t>(dram.m_memspace, blocks[b]);
                for (int direction : {1, -1}) {
                    SCOPED_TRACE("block " + std::to_string(b) + " direction " + std::to_string(direction));
                    FT_BoundIterator<std::uint64_t> it(Block<std::uint64_t>(block), direction, range);
                    EXPECT_TRUE(it.join(UniqueAddress(3), direction));
                    EXPECT_EQ(it.getKey(), UniqueAddress(3));
                    // The value alone can't tell which of its items was reached, so the key under
                    // the cursor is checked as well. The range starts at 0 and keys are unsigned,
                    // which leaves only the upper bound to test.
                    EXPECT_EQ((**it.getIterator()).key() <= 5, true);
                }
            }
        }

        TEST(FT_BoundIteratorTest, JoinsSkipOutOfRangeItems)
        {
            test::TestDRAMSpace dram;
            // Values 1..5 with keys 1, 9, 2, 9, 9: only values 1 and 3 are in [0, 5].
            auto block = blockOf<std::uint64_t>(dram.m_memspace, {{1, 1}, {9, 2}, {2, 3}, {9, 4}, {9, 5}});
            const RT_Range<std::uint64_t> range(0, true, 5, true);
            FT_BoundIterator<std::uint64_t> forward(Block<std::uint64_t>(block), 1, range);
            // Value 2 exists but has key 9, so the join moves on in its direction to value 3 and
            // still counts as a success.
            EXPECT_TRUE(forward.join(UniqueAddress(2), 1));
            EXPECT_EQ(forward.getKey(), UniqueAddress(3));
            // Values 4 and 5 both have key 9: nothing inside the range is left ahead, so the join
            // fails and the iterator is at its end.
            EXPECT_FALSE(forward.join(UniqueAddress(4), 1));
            EXPECT_TRUE(forward.isEnd());

            FT_BoundIterator<std::uint64_t> backward(Block<std::uint64_t>(block), -1, range);
            // The start position is filtered too: values 5 and 4 are passed over before the first
            // read.
            EXPECT_EQ(backward.getKey(), UniqueAddress(3));
            EXPECT_TRUE(backward.join(UniqueAddress(2), -1));
            EXPECT_EQ(backward.getKey(), UniqueAddress(1));

            // forward is at its end by now, yet a new iterator can be begun from its block. It
            // keeps the range, takes its own UID and starts from the top.
            auto reversed = forward.beginTyped(-1);
            EXPECT_NE(reversed->getUID(), forward.getUID());
            EXPECT_NE(dynamic_cast<FT_BoundIterator<std::uint64_t> *>(reversed.get()), nullptr);
            EXPECT_EQ(walk(*reversed, -1), (Keys {3, 1}));

            try {
                forward.peek(UniqueAddress(3));
                ADD_FAILURE() << "peek answered";
            } catch (const std::runtime_error &e) {
                EXPECT_STREQ(e.what(), "Not implemented");
            }
            serial::Buffer bytes;
            // A bound iterator gives its base no index key, and serialising stops on exactly that.
            EXPECT_EQ(test::descOf<InternalException>([&] { forward.serialize(bytes); }),
                      "Index key is required for serialization\n");
        }

    }
}
