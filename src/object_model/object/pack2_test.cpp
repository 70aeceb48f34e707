/*
 * Checks the 3-bit cells of a PACK_2 word against values worked out by hand, then the comparison
 * of entries through a single cell.
 */
#include "object_model/object/pack2.hpp"

#include <gtest/gtest.h>

#include "object_model/object/XValue.hpp"

namespace tvx::object_model
{
    namespace
    {

        TEST(Pack2Test, CellsOfAWord)
        {
            // Code 2 plus the presence bit makes 6, and column 2 starts at bit 6, so 6 << 6 =
            // 0x180.
            std::uint64_t word = pack2::set(0, 2, pack2::CODE_TRUE);
            EXPECT_EQ(word, 0x180u);
            word = pack2::set(word, 0, pack2::CODE_NONE);
            EXPECT_EQ(word, 0x184u);
            word = pack2::set(word, 2, pack2::CODE_DELETED);
            EXPECT_EQ(word, 0x1C4u);
            EXPECT_TRUE(pack2::isPresent(word, 0));
            EXPECT_FALSE(pack2::isPresent(word, 1));
            EXPECT_EQ(pack2::code(word, 2), pack2::CODE_DELETED);
            EXPECT_EQ(pack2::code(pack2::cell(7, pack2::CODE_FALSE), 7), pack2::CODE_FALSE);
            // The last column ends at bit 62.
            EXPECT_EQ(pack2::mask(20), 0x7ull << 60);
            EXPECT_EQ(pack2::set(~0ull, 20, pack2::CODE_NONE), ~0ull & ~(3ull << 60));
        }

        TEST(Pack2Test, EntriesCompareByOneCell)
        {
            const XValue a(3, StorageClass::PACK_2, 0x180);
            // 0x185 holds False (5) in column 0, which 0x180 leaves absent; both hold True in
            // column 2.
            const XValue b(3, StorageClass::PACK_2, 0x185);
            EXPECT_TRUE(a.equalTo(b, 2));
            EXPECT_FALSE(a.equalTo(b, 0));
            EXPECT_FALSE(a.equalTo(b));
        }

    }
}
