#include <gtest/gtest.h>

#include "core/collections/b_index/mb_index.hpp"
#include "support/expect_throw.hpp"
#include "support/mb_index_fixture.hpp"

namespace tvx
{
    namespace
    {
        using test::U64Morph;

        TEST(MorphingBIndexTest, Smoke)
        {
            test::TestDRAMSpace space;
            U64Morph index(space.m_memspace);
            for (std::uint64_t i = 1; i <= 60; ++i) {
                index.insert(i * 10);
            }
            EXPECT_EQ(index.getIndexType(), bindex::bindex);
            EXPECT_EQ(test::itemsOf(index).size(), 60u);
        }
    }
}
