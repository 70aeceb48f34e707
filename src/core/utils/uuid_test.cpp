#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "core/utils/uuid.hpp"

namespace tvx
{
    namespace
    {

        // From a 32-bit seed, 300000 UUIDs would collide about ten times; from
        // 64 random bits a collision has odds of about 1 in 4 * 10^8.
        TEST(UuidTest, ManyUuidsAreDistinct)
        {
            std::vector<unsigned long> uuids(300000);
            for (auto &uuid : uuids) {
                uuid = make_UUID();
            }
            std::sort(uuids.begin(), uuids.end());
            EXPECT_EQ(std::adjacent_find(uuids.begin(), uuids.end()), uuids.end());
        }

        // Every bit position takes both values across a few hundred UUIDs.
        TEST(UuidTest, EveryBitVaries)
        {
            unsigned long ones = 0, zeros = 0;
            for (int i = 0; i < 256; ++i) {
                const unsigned long uuid = make_UUID();
                ones |= uuid;
                zeros |= ~uuid;
            }
            EXPECT_EQ(ones, ~0UL);
            EXPECT_EQ(zeros, ~0UL);
        }

    }
}
