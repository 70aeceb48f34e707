/*
 * Checks that indexed values order and compare by slot index alone, and that equalTo looks at the
 * whole item or, for two packed words, at a single 3-bit cell.
 */
#include "object_model/object/XValue.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace tvx::object_model
{
    namespace
    {
        TEST(XValueTest, OrderAndEqualityByFieldIndexAlone)
        {
            const XValue a(0x012345, StorageClass::INT64, 1);
            const XValue b(0x012345, StorageClass::STRING_REF, 2);
            EXPECT_TRUE(a == b);
            EXPECT_FALSE(a != b);
            // Same index, but class and word differ, so only the comparison of all 12 bytes tells
            // them apart.
            EXPECT_FALSE(a.equalTo(b));
            EXPECT_TRUE(a.equalTo(XValue(0x012345, StorageClass::INT64, 1)));
            EXPECT_TRUE(a == 0x012345u);
            // The high byte of the index orders before the low ones.
            const XValue high(0x010000, StorageClass::INT64, 0);
            const XValue low(0x00FFFF, StorageClass::INT64, 0);
            EXPECT_TRUE(low < high);
            EXPECT_TRUE(low < 0x010000u);
            EXPECT_TRUE(0x00FFFEu < low);
            std::vector<XValue> values {high, a, low};
            std::sort(values.begin(), values.end());
            EXPECT_EQ(values[0].getIndex(), 0x00FFFFu);
            EXPECT_EQ(values[2].getIndex(), 0x012345u);
        }

        TEST(XValueTest, EqualToAtASubSlotOfPackedWords)
        {
            // Cell 1 (bits 3 to 5) holds 2 and cell 20 (bits 60 to 62) holds 1; the other cells
            // are 0.
            const std::uint64_t word = (2ull << 3) | (1ull << 60);
            const XValue packed(7, StorageClass::PACK_2, word);
            struct Case
            {
                XValue other;
                unsigned offset;
                bool equal;
            };
            // Flipping bit 4 turns cell 1 from 2 into 0, and flipping bit 62 turns cell 20 from 1
            // into 5. Such a change counts only when the offset names that cell.
            const Case cases[] = {
                {XValue(7, StorageClass::PACK_2, word ^ 1), 1, true},     // differs in cell 0 only
                {XValue(7, StorageClass::PACK_2, word ^ (1ull << 4)), 1, false},
                {XValue(7, StorageClass::PACK_2, word ^ (1ull << 62)), 20, false},
                {XValue(7, StorageClass::PACK_2, word ^ (1ull << 62)), 0, true},
                {XValue(8, StorageClass::PACK_2, word), 1, false},        // another field
                {XValue(7, StorageClass::INT64, word), 1, false},         // not both packed
                {XValue(7, StorageClass::PACK_2, word), 5, true},
            };
            for (const Case &c : cases) {
                EXPECT_EQ(packed.equalTo(c.other, c.offset), c.equal) << c.offset;
            }
            // Not packed: all 12 bytes.
            const XValue plain(7, StorageClass::INT64, 5);
            // The offset plays no part here: 5 and 4 differ as whole words.
            EXPECT_FALSE(plain.equalTo(XValue(7, StorageClass::INT64, 4), 0));
            EXPECT_TRUE(plain.equalTo(XValue(7, StorageClass::INT64, 5), 3));
        }

    }
}
