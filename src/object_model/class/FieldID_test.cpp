/*
 * Checks how FieldID decodes and prints, how MemberID orders, replaces and looks up pairs by
 * fidelity, and how o_field shares its name with a string pool. The FieldID cases come from a
 * table. The MemberID tests mostly compare the whole iterated sequence, so that a missing, extra
 * or misplaced pair fails as well.
 */
#include "object_model/class/FieldID.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <stdexcept>
#include <vector>

#include "core/collections/pools/RC_LimitedStringPool.hpp"
#include "object_model/class/MemberID.hpp"
#include "object_model/class/o_field.hpp"
#include "support/TestDRAMSpace.hpp"

namespace tvx::object_model
{
    namespace
    {
        template <typename T> std::string printed(const T &value)
        {
            std::ostringstream out;
            out << value;
            return out.str();
        }

        // Copies the pairs in iteration order, so that one vector comparison covers their number,
        // order and content.
        std::vector<MemberID::Pair> visited(const MemberID &member_id)
        {
            std::vector<MemberID::Pair> result;
            for (const MemberID::Pair &pair : member_id) {
                result.push_back(pair);
            }
            return result;
        }

        TEST(FieldIDTest, DecodingAndPrinting)
        {
            struct Case
            {
                std::uint32_t value;
                const char *text;
                std::uint32_t maybe_offset;
            };
            // Values are one above the packed position: 64 holds 63, the last column of slot 0,
            // and 65 holds 64, the first of slot 1. The last row holds 64003, which is 1000 * 64 +
            // 3. A maybe_offset of 0 stands for both null and column 0.
            const Case cases[] = {
                {0, "null", 0}, {1, "0/0", 0}, {2, "0/1", 1}, {21, "0/20", 20}, {64, "0/63", 63}, {65, "1/0", 0},
                {66, "1/1", 1}, {64 * 1000 + 4, "1000/3", 3},
            };
            for (const Case &c : cases) {
                const FieldID id(c.value);
                EXPECT_EQ(printed(id), c.text);
                EXPECT_EQ(id.maybeOffset(), c.maybe_offset);
                // Zero has no position to rebuild; every other value in the table must survive the
                // trip through fromPosition.
                if (c.value != 0) {
                    EXPECT_EQ(FieldID::fromPosition(id.getIndex(), id.getOffset()), id);
                }
            }
        }

        TEST(MemberIDTest, AssignKeepsTheLargerFidelityFirst)
        {
            using Pairs = std::vector<MemberID::Pair>;
            // Fidelity 2 comes before 0 whichever is assigned first; both insertion orders below
            // are held to this one sequence.
            const Pairs expected {{FieldID(1), 2}, {FieldID(65), 0}};
            MemberID packed_first;
            packed_first.assign(FieldID(1), 2);
            packed_first.assign(FieldID(65), 0);
            EXPECT_EQ(visited(packed_first), expected);
            MemberID regular_first;
            regular_first.assign(FieldID(65), 0);
            regular_first.assign(FieldID(1), 2);
            EXPECT_EQ(visited(regular_first), expected);
            // Equal fidelities keep the new pair second; a third assign replaces it.
            MemberID equal(FieldID(3), 0);
            equal.assign(FieldID(4), 0);
            EXPECT_EQ(visited(equal), (Pairs {{FieldID(3), 0}, {FieldID(4), 0}}));
            equal.assign(FieldID(5), 0);
            EXPECT_EQ(visited(equal), (Pairs {{FieldID(3), 0}, {FieldID(5), 0}}));

            EXPECT_EQ(packed_first.get(0), FieldID(65));
            EXPECT_EQ(packed_first.get(2), FieldID(1));
            // EXPECT_THROW checks the type only, so the inner handler compares the text and then
            // rethrows for the macro to see.
            EXPECT_THROW(
                {
                    try {
                        packed_first.get(1);
                    } catch (const std::runtime_error &e) {
                        EXPECT_STREQ(e.what(), "MemberID::get: fidelity not found");
                        throw;
                    }
                },
                std::runtime_error);
            // The fidelity that made get throw gives a null FieldID here.
            EXPECT_EQ(packed_first.tryGet(1), FieldID());
            EXPECT_EQ(printed(packed_first), "MemberID({ID: 0/0, Fidelity: 2}, {ID: 1/0, Fidelity: 0})");
        }

        TEST(MemberIDTest, OnePairAndEmpty)
        {
            const MemberID one(FieldID(65), 0);
            // The second pair was never set, so iteration must stop after the first.
            EXPECT_EQ(visited(one).size(), 1u);
            EXPECT_EQ(printed(one), "MemberID({ID: 1/0, Fidelity: 0})");
            EXPECT_EQ(one.tryGet(2), FieldID());
            // An empty id still visits its first pair; callers check the FieldID.
            const MemberID empty;
            EXPECT_TRUE(empty.isEmpty());
            ASSERT_EQ(visited(empty).size(), 1u);
            EXPECT_TRUE(visited(empty)[0].first.isNull());
            EXPECT_EQ(visited(empty)[0].second, MemberID::NO_FIDELITY);
            EXPECT_EQ(empty.tryGet(0), FieldID());
            EXPECT_THROW(empty.get(0), std::runtime_error);
        }

        TEST(FieldRecordTest, TakesAReferenceToTheName)
        {
            // Declared before the pool that is built on them: destruction runs in reverse, so the
            // pool goes while its spaces still exist.
            test::TestDRAMSpace pool_space, map_space;
            pools::RC_LimitedStringPool pool(pool_space.m_memspace, map_space.m_memspace);
            const o_field field(pool, "x");
            // Packed members, read by value.
            const std::uint16_t reserved = field.m_reserved;
            // Local copies, since the EXPECT macros take their arguments by reference and a packed
            // member may be misaligned for one.
            const std::uint32_t name = field.m_name;
            EXPECT_EQ(reserved, 0);
            EXPECT_NE(name, 0u);
            EXPECT_EQ(pool.get("x"), name);
            EXPECT_EQ(pool.fetch(name), "x");
            // The field's reference keeps the name after another one is dropped.
            const o_field again(pool, "x");
            const std::uint32_t again_name = again.m_name;
            EXPECT_EQ(again_name, name);
            // Both records were built with "x" and share one address. This gives back one
            // reference, and the lookup below must still find the string through the other.
            pool.unRef(again_name);
            EXPECT_EQ(pool.get("x"), name);
        }

    }
}
