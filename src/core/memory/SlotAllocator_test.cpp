/*
 * Tests how a slot number picks the allocator behind a SlotAllocator: slot 0 is the general
 * allocator, higher numbers are slabs set beforehand. The fixture tests run on real slabs reserved
 * from a formatted prefix and cover placement, deferred frees, ranges and errors for unset slots.
 * The standalone tests build their own allocator, one to control the order in which slots are set,
 * the other to put a spy behind it that records what is forwarded.
 */
#include "core/memory/SlotAllocator.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "core/memory/SlabAllocator.hpp"
#include "support/MetaBench.hpp"
#include "support/SpyAllocator.hpp"
#include "support/expect_throw.hpp"

namespace tvx
{
    namespace
    {

        using test::descOf;

        constexpr std::uint64_t P = 4096;
        constexpr std::uint64_t S = 128 * P;

        // A formatted prefix whose slot allocator has two slabs reserved in realm 0
        // as slots 1 and 2, as a fixture sets them.
        struct Slots : public ::testing::Test
        {
            // Declared first, so it is destroyed last, after the fixture has let go of the slabs
            // and the slot allocator.
            test::MetaBench m_meta{S};
            // Indexed by slot number; entry 0 stays null.
            std::shared_ptr<SlabAllocator> m_slab[3];
            std::shared_ptr<SlotAllocator> m_slots;

            void SetUp() override
            {
                m_slots = std::make_shared<SlotAllocator>(m_meta.m_meta);
                for (std::uint32_t slot : {1u, 2u}) {
                    m_slab[slot] = m_meta.m_meta->reserveNewSlab(0);
                    m_slots->setSlot(slot, m_slab[slot]);
                }
            }

            bool inSlab(std::uint32_t slot, std::uint64_t address) const
            {
                return address >= m_slab[slot]->getAddress() && address < m_slab[slot]->getAddress() + S;
            }
        };

        TEST_F(Slots, EachSlotAllocatesInItsSlabAndFreesGoThroughTheGeneralAllocator)
        {
            const auto general = m_slots->alloc(40, 0, false, 0, 0);
            const auto one = m_slots->alloc(40, 1, false, 0, 0);
            const auto two = m_slots->alloc(5000, 2, true, 0, 0);
            EXPECT_EQ(m_meta.m_meta->getSlabId(general), 4u);
            EXPECT_TRUE(inSlab(1, one));
            EXPECT_TRUE(inSlab(2, two));
            EXPECT_EQ(m_slots->getAllocSize(two), 5000u);
            // An address inside an allocation resolves to its start. Slot 0 also finds one made in
            // slot 1, so the general allocator's lookup covers the slots' slabs.
            EXPECT_EQ(m_slots->findAllocation(two + 7, std::uint32_t{2}).m_address, two);
            EXPECT_EQ(m_slots->findAllocation(one + 7, std::uint32_t{0}).m_address, one);

            m_slots->free(two);
            // Deferred: the slab still holds it until the next flush.
            EXPECT_FALSE(m_slots->isAllocated(two, nullptr));
            EXPECT_TRUE(m_slab[2]->isAllocated(two, nullptr));
            m_slots->commit();
            m_meta.m_bench.commit();
            EXPECT_FALSE(m_slab[2]->isAllocated(two, nullptr));
            // The same address comes back, so the committed free really returned the space to the
            // slab.
            EXPECT_EQ(m_slots->alloc(5000, 2, true, 0, 0), two);
        }

        TEST_F(Slots, RangesOfTheSlots)
        {
            const auto general = m_slots->getRange(0);
            // Slot 0 starts at 0 and has no upper bound, while a slab's range ends at its address
            // plus S.
            EXPECT_EQ(general.first, 0u);
            EXPECT_FALSE(general.second.has_value());
            const auto one = m_slots->getRange(1);
            EXPECT_EQ(one.first, m_slab[1]->getAddress());
            EXPECT_EQ(one.second, m_slab[1]->getAddress() + S);
            EXPECT_EQ(m_slots->getRange(2).first, m_slab[2]->getAddress());
        }

        TEST_F(Slots, SlotsThatWereNeverSet)
        {
            struct Case
            {
                const char *m_name;
                std::function<void()> m_call;
                std::string m_message;
            };
            // The fixture sets slots 1 and 2, so 3 lies just past the last one and 5, 7 and 9
            // further out. getSlot refuses slot 0 although alloc accepts it; setSlot refuses it
            // with a message of its own.
            const Case cases[] = {
                {"getSlot 0", [&] { m_slots->getSlot(0); }, "slot 0 not found\n"},
                {"getSlot 3", [&] { m_slots->getSlot(3); }, "slot 3 not found\n"},
                {"tryAlloc 3", [&] { m_slots->tryAlloc(40, 3, false, 0, 0); }, "slot 3 not found\n"},
                {"tryAlloc 9", [&] { m_slots->tryAlloc(40, 9, false, 0, 0); }, "slot 9 not found\n"},
                {"getRange 7", [&] { m_slots->getRange(7); }, "slot 7 not found\n"},
                {"findAllocation 5", [&] { m_slots->findAllocation(0x5000, std::uint32_t{5}); },
                 "slot 5 not found\n"},
                {"setSlot 0", [&] { m_slots->setSlot(0, m_slab[1]); },
                 "slot 0 is reserved for the general allocator\n"},
            };
            for (const Case &c : cases) {
                EXPECT_EQ(descOf<InternalException>(c.m_call), c.m_message) << c.m_name;
            }
        }

        TEST(SlotAllocatorTest, ATableGrowsToTheSlotSetAndSlabsOfferNoUniqueAllocation)
        {
            test::MetaBench meta(S);
            SlotAllocator slots(meta.m_meta);
            auto slab = meta.m_meta->reserveNewSlab(0);
            auto other = meta.m_meta->reserveNewSlab(0);
            // Setting slot 2 first leaves slot 1 without a slab, which must still be reported as
            // not found.
            slots.setSlot(2, slab);
            EXPECT_EQ(descOf<InternalException>([&] { slots.getSlot(1); }), "slot 1 not found\n");
            EXPECT_EQ(&slots.getSlot(2), slab.get());
            EXPECT_EQ(&slots.select(0), meta.m_meta.get());
            slots.setSlot(2, other);
            EXPECT_EQ(&slots.getSlot(2), other.get());
            const std::string refused =
                descOf<InternalException>([&] { slots.tryAllocUnique(40, 2, false, 0, 0); });
            // Only the start and the class name are compared, so the rest of the type text may
            // vary.
            EXPECT_EQ(refused.rfind("Allocator: unique allocation not supported by: ", 0), 0u) << refused;
            EXPECT_NE(refused.find("SlabAllocator"), std::string::npos) << refused;
            // Slot 0 allocates unique addresses in the general allocator.
            const std::uint64_t unique = slots.allocUnique(40, 0, false, 0, 0);
            // The low 14 bits hold 1 for this first unique allocation and the address sits above
            // them: for 0x5000 the value would be 0x14000001, and shifting right by 14 gives
            // 0x5000 back.
            EXPECT_EQ(unique & 0x3FFF, 1u);
            EXPECT_TRUE(slots.isAllocated(unique >> 14, nullptr));
        }

        TEST(SlotAllocatorTest, SlotNumbersStopAndEverythingElseIsForwarded)
        {
            // Declared before the spy, which is given a pointer to it, so that it is destroyed
            // later.
            std::vector<std::string> log;
            auto spy = std::make_shared<test::SpyAllocator>(4096, &log);
            SlotAllocator slots(spy);
            const auto a = slots.alloc(100, 0, true, 1, 1);
            ASSERT_EQ(spy->m_requests.size(), 1u);
            EXPECT_EQ(spy->m_requests[0].m_slot_num, 0u);
            EXPECT_TRUE(spy->m_requests[0].m_aligned);
            EXPECT_EQ(spy->m_requests[0].m_realm_id, 1u);
            EXPECT_EQ(spy->m_requests[0].m_locality, 1u);
            EXPECT_EQ(slots.getAllocSize(a), spy->getAllocSize(a));
            slots.commit();
            slots.detach();
            slots.flush();
            slots.close();
            slots.free(a);
            // Entries stand in call order. flush and close, called between detach and free, add
            // none, and the free still reaches the allocator after close.
            const std::vector<std::string> expected = {"allocator.commit", "allocator.detach", "allocator.free"};
            EXPECT_EQ(log, expected);
        }

    }
}
