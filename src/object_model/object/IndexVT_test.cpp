/*
 * Exercises the slot table on real memory, from its exact bytes to the checks made when its size
 * is read. A helper measures a list of entries, allocates just that much and constructs the table
 * in it, so tests can compare or damage the raw bytes while still calling the table's methods. The
 * cases cover layout, lookup, in-place change and equality, and end with truncated and altered
 * buffers.
 */
#include "object_model/object/IndexVT.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <vector>

#include "core/exception/Exceptions.hpp"
#include "core/vspace/safe_buf_t.hpp"
#include "support/expect_throw.hpp"
#include "support/hex_bytes.hpp"

namespace tvx::object_model
{
    namespace
    {

        // A table written into exactly its measured bytes.
        struct Built
        {
            // The order of these members matters: the size is needed to allocate the bytes, and
            // the bytes must exist before the table is constructed in them.
            std::size_t size;
            std::unique_ptr<std::byte[]> bytes;
            IndexVT *table;

            explicit Built(const std::vector<XValue> &values)
                : size(IndexVT::measure(values.data(), values.data() + values.size()))
                , bytes(std::make_unique<std::byte[]>(size))
                , table(new (bytes.get()) IndexVT(values.data(), values.data() + values.size()))
            {
            }

            // Copies the whole allocation, so version and count are compared along with the
            // entries.
            std::vector<std::byte> asVector() const { return {bytes.get(), bytes.get() + size}; }
        };

        TEST(IndexVTTest, ByteLayouts)
        {
            EXPECT_EQ(Built({}).asVector(), test::hexBytes("00 00 | 00"));
            // The second slot needs three bytes, which shows that the slot is stored low byte
            // first (45 23 01) with the storage class in the byte after it.
            const Built two({XValue(5, StorageClass::INT64, 7), XValue(0x012345, StorageClass::PACK_2, 0x180)});
            EXPECT_EQ(two.asVector(), test::hexBytes("00 00 | 02 | 05 00 00 04 " + test::hexOf<std::uint64_t>(7) +
                                                     "| 45 23 01 1D " + test::hexOf<std::uint64_t>(0x180)));
            // Two bytes of version, one of count and two entries of 12 give 27.
            EXPECT_EQ(two.size, 27u);
            EXPECT_EQ(two.table->sizeOf(), 27u);
            EXPECT_EQ(two.table->size(), 2u);
        }

        TEST(IndexVTTest, FindBisectsBySlot)
        {
            std::vector<XValue> values;
            // Nine entries, slots 10 to 90, with gaps between them so that misses can fall inside
            // the table.
            for (std::uint32_t slot = 10; slot < 100; slot += 10) {
                values.emplace_back(slot, StorageClass::INT64, slot * 2);
            }
            Built built(values);
            // The probes run from below the first slot to beyond the last, and so cover a miss
            // before, between and after the entries as well as each hit.
            for (std::uint32_t index = 0; index < 110; ++index) {
                const bool expected = index >= 10 && index < 100 && index % 10 == 0;
                // Starts at a position that no entry has, so a hit that leaves pos unwritten is
                // noticed.
                std::uint32_t pos = 99;
                std::pair<StorageClass, Value> item;
                ASSERT_EQ(built.table->find(index, pos), expected) << index;
                ASSERT_EQ(built.table->find(index, item), expected) << index;
                if (expected) {
                    // Slot 40, for example, is the fourth entry and is found at position 3.
                    EXPECT_EQ(pos, index / 10 - 1);
                    EXPECT_EQ(item, std::make_pair(StorageClass::INT64, Value(index * 2)));
                }
            }
            std::uint32_t pos = 0;
            // An empty table has no entry to compare with, and even slot 0 must be reported as
            // absent.
            EXPECT_FALSE(Built({}).table->find(0, pos));
        }

        TEST(IndexVTTest, SetKeepsTheSlot)
        {
            // The slot 0x20000 has its only set bit in the third byte, so losing that byte during
            // the update would show.
            Built built({XValue(3, StorageClass::INT64, 1), XValue(0x20000, StorageClass::INT64, 2)});
            built.table->set(1, StorageClass::DELETED, 0);
            std::pair<StorageClass, Value> item;
            ASSERT_TRUE(built.table->find(0x20000, item));
            EXPECT_EQ(item, std::make_pair(StorageClass::DELETED, Value(0)));
            EXPECT_TRUE(built.table->begin()[1].equalTo(XValue(0x20000, StorageClass::DELETED, 0)));
            // The neighbouring entry must come through the update unchanged.
            EXPECT_TRUE(built.table->begin()[0].equalTo(XValue(3, StorageClass::INT64, 1)));
        }

        TEST(IndexVTTest, EqualityIsByteEquality)
        {
            const Built base({XValue(3, StorageClass::INT64, 1)});
            struct Case
            {
                Built other;
                bool equal;
            };
            // The unequal cases differ in one respect each: the value, the slot, an added entry or
            // no entries at all.
            const Case cases[] = {
                {Built({XValue(3, StorageClass::INT64, 1)}), true},
                {Built({XValue(3, StorageClass::INT64, 2)}), false},
                {Built({XValue(4, StorageClass::INT64, 1)}), false},
                {Built({XValue(3, StorageClass::INT64, 1), XValue(4, StorageClass::INT64, 1)}), false},
                {Built({}), false},
            };
            for (const Case &c : cases) {
                EXPECT_EQ(*base.table == *c.other.table, c.equal);
                // Compared from both sides, since the two tables may differ in size and either can
                // be the shorter.
                EXPECT_EQ(*c.other.table == *base.table, c.equal);
            }
        }

        TEST(IndexVTTest, SizeValidatorChecksVersionAndBounds)
        {
            Built built({XValue(3, StorageClass::INT64, 1), XValue(4, StorageClass::INT64, 1)});
            const safe_buf_t whole(built.bytes.get(), built.bytes.get() + built.size);
            EXPECT_EQ(IndexVT::safeSizeOf(whole), built.size);
            // Cuts the buffer at each length from 0 to 26, so the end falls in the version, the
            // count and the entries in turn.
            for (std::size_t end = 0; end < built.size; ++end) {
                EXPECT_EQ(test::descOf<BadAddressException>([&] {
                              IndexVT::safeSizeOf(safe_buf_t(built.bytes.get(), built.bytes.get() + end));
                          }),
                          "Invalid address access\n")
                    << end;
            }
            // The count now claims three entries, which would need 39 bytes, while the buffer
            // still ends at 27.
            built.bytes[2] = std::byte {3};
            EXPECT_EQ(test::descOf<BadAddressException>([&] { IndexVT::safeSizeOf(whole); }),
                      "Invalid address access\n");
            // Sets the high byte of the version, which then reads as 256. The count is still
            // wrong, so the version error also shows that the version is tested before the count
            // is used.
            built.bytes[1] = std::byte {1};
            const std::string expected = "critical internal error - object version invalid!!! Precondition mode, "
                                         "impl version: 0; obj version: 256\n";
            EXPECT_EQ(test::descOf<InternalException>([&] { IndexVT::safeSizeOf(built.bytes.get()); }), expected);
            built.bytes[0] = std::byte {1};
            built.bytes[1] = std::byte {0};
            // The bounded form reports the version as well, although the count of 3 would not fit
            // this buffer either.
            EXPECT_EQ(test::descOf<InternalException>([&] { IndexVT::safeSizeOf(whole); }),
                      "critical internal error - object version invalid!!! Precondition mode, impl version: 0; obj "
                      "version: 1\n");
        }

    }
}
