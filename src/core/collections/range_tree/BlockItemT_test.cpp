/*
 * Checks the byte layout of a range tree item and the orders defined on it: by key then value, by
 * value then key for storage, and the reversed first order for heaps. Tables of pairs run through
 * one checker, once for signed and once for unsigned keys, because the same 64 bits sort
 * differently in each. The later tests use the orders as a block or batch would, in binary
 * searches by address alone and in heaps compared with a sorted copy.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <tuple>

#include "core/collections/b_index/heap.hpp"
#include "core/collections/range_tree/BlockItemT.hpp"

namespace tvx
{
    namespace
    {

        using SignedItem = BlockItemT<long, UniqueAddress>;
        using UnsignedItem = BlockItemT<unsigned long, UniqueAddress>;

        // As a signed key this is the smallest value, as an unsigned key or a value it is 2^63, so
        // it tells signed from unsigned comparison.
        constexpr std::uint64_t top_bit = 0x8000000000000000ull;

        TEST(BlockItemTTest, KeyThenValueLittleEndianInSixteenBytes)
        {
            const SignedItem item(-2, UniqueAddress(0x0102030405060708ull));
            unsigned char bytes[16];
            std::memcpy(bytes, &item, sizeof(item));
            // -2 is 0xFFFFFFFFFFFFFFFE, so its low byte FE comes first, and the value's bytes
            // appear in reverse for the same reason.
            const unsigned char expected[16] = {0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                                0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01};
            EXPECT_EQ(std::memcmp(bytes, expected, 16), 0);
            // Packing brings the alignment down to 1, which lets an item lie at any byte of a
            // block.
            EXPECT_EQ(alignof(SignedItem), 1u);
        }

        // Each row: a, b and whether a comes before b in the (key, value) order, in block
        // storage order (CompT) and under HeapCompT.
        template <typename Item> struct OrderCase
        {
            Item a;
            Item b;
            bool key_value;
            bool storage;
            // Expects b before a in the key order, so it is the opposite of key_value unless the
            // two items are equal, when both are false.
            bool heap;
        };

        template <typename Item> void checkOrders(const std::vector<OrderCase<Item>> &cases)
        {
            for (const auto &c : cases) {
                // Names the failing row in the output. Keys are shown as unsigned, so -1 appears
                // as 18446744073709551615.
                const auto row = std::make_tuple(static_cast<std::uint64_t>(c.a.key()), c.a.value().getValue(),
                                                 static_cast<std::uint64_t>(c.b.key()), c.b.value().getValue());
                SCOPED_TRACE(::testing::PrintToString(row));
                EXPECT_EQ(c.a < c.b, c.key_value);
                EXPECT_EQ(typename Item::CompT()(c.a, c.b), c.storage);
                EXPECT_EQ(typename Item::HeapCompT()(c.a, c.b), c.heap);
            }
        }

        TEST(BlockItemTTest, ThreeOrdersOfSignedKeys)
        {
            const UniqueAddress v1(1), v2(2);
            // In the first row key 1 is below key 2, but value 2 is above value 1, so the key
            // order and the storage order disagree. The last row compares an item with an equal
            // one: a strict order must say false each time.
            checkOrders<SignedItem>({
                {{1, v2}, {2, v1}, true, false, false},
                {{2, v1}, {1, v2}, false, true, true},
                {{1, v1}, {1, v2}, true, true, false},
                {{1, v2}, {1, v1}, false, false, true},
                {{-1, v1}, {0, v1}, true, true, false},
                {{static_cast<long>(top_bit), v1}, {0, v1}, true, true, false},
                {{3, v1}, {3, v1}, false, false, false},
            });
        }

        TEST(BlockItemTTest, ThreeOrdersOfUnsignedKeys)
        {
            const UniqueAddress v1(1), v2(2), high(top_bit);
            // The second and third rows turn on the top bit: as an unsigned key it is above 1,
            // while the signed table places the same bits below 0.
            checkOrders<UnsignedItem>({
                {{1, v2}, {2, v1}, true, false, false},
                {{top_bit, v1}, {1, v1}, false, false, true},
                {{1, v1}, {top_bit, v1}, true, true, false},
                {{5, high}, {5, v1}, false, false, true}, // values compare unsigned
                {{7, v1}, {7, v1}, false, false, false},
            });
        }

        TEST(BlockItemTTest, EqualityCoversBothFields)
        {
            EXPECT_EQ(SignedItem(4, UniqueAddress(9)), SignedItem(4, UniqueAddress(9)));
            EXPECT_FALSE(SignedItem(4, UniqueAddress(9)) == SignedItem(5, UniqueAddress(9)));
            EXPECT_FALSE(SignedItem(4, UniqueAddress(9)) == SignedItem(4, UniqueAddress(8)));
        }

        TEST(BlockItemTTest, ABareValueIsSearchedByTheValueAlone)
        {
            // Negative keys sort before key 0, yet an address search must land on them.
            std::vector<SignedItem> block = {{5, UniqueAddress(1)}, {-9, UniqueAddress(4)}, {3, UniqueAddress(7)}};
            // Storage order sorts by value (1, 4, 7), which puts the item with key -9 in the
            // middle whatever its key.
            std::sort(block.begin(), block.end(), SignedItem::CompT());
            ASSERT_EQ(block[1].key(), -9);

            const SignedItem::CompT comp;
            // A search for value 4 combined with key 0 would step past the item with key -9. With
            // the bare value the lower bound is index 1 and the upper bound index 2, enclosing
            // just that item.
            auto at = std::lower_bound(block.begin(), block.end(), UniqueAddress(4), comp);
            ASSERT_NE(at, block.end());
            EXPECT_EQ(at->key(), -9);
            auto above = std::upper_bound(block.begin(), block.end(), UniqueAddress(4), comp);
            EXPECT_EQ(above - block.begin(), 2);
            EXPECT_TRUE(comp(SignedItem(100, UniqueAddress(3)), UniqueAddress(4)));
            // With equal values the comparison is false in both directions, for a low key as for a
            // high one, so the item and the bare value count as equivalent.
            EXPECT_FALSE(comp(SignedItem(-100, UniqueAddress(4)), UniqueAddress(4)));
            EXPECT_FALSE(comp(UniqueAddress(4), SignedItem(100, UniqueAddress(4))));
        }

        TEST(BlockItemTTest, HeapsGiveTheSmallestItemFirst)
        {
            std::mt19937_64 random(3);
            std::vector<UnsignedItem> items;
            for (int i = 0; i < 200; ++i) {
                // 7 small keys, with or without the top bit, and 5 values allow at most 70
                // different items, so 200 draws must contain duplicates.
                items.push_back({random() % 7 | (random() % 2 ? top_bit : 0), UniqueAddress(random() % 5)});
            }
            std::vector<UnsignedItem> sorted = items;
            std::sort(sorted.begin(), sorted.end());

            // The batches: the standard heap algorithms with the greater-than form.
            std::vector<UnsignedItem> batch = items;
            // The standard heap keeps its largest element in front; under the greater-than form
            // that is the smallest item.
            std::make_heap(batch.begin(), batch.end(), UnsignedItem::HeapCompT());
            std::vector<UnsignedItem> popped;
            while (!batch.empty()) {
                std::pop_heap(batch.begin(), batch.end(), UnsignedItem::HeapCompT());
                // pop_heap moves the front item to the end of the vector, so it is read from there
                // and then removed.
                popped.push_back(batch.back());
                batch.pop_back();
            }
            EXPECT_EQ(popped, sorted);

            // The candidate heaps of a block: tvx::heap in storage order.
            heap<UnsignedItem, UnsignedItem::CompT> candidates;
            for (const auto &item : items) {
                candidates.push(item);
            }
            std::vector<UnsignedItem> by_storage = items;
            std::sort(by_storage.begin(), by_storage.end(), UnsignedItem::CompT());
            std::vector<UnsignedItem> taken;
            while (!candidates.empty()) {
                taken.push_back(candidates.front());
                candidates.pop_front();
            }
            // Items that tie in storage order are equal in both fields, so the order in which the
            // heap gives up duplicates cannot affect this comparison.
            EXPECT_EQ(taken, by_storage);
        }

    }
}
