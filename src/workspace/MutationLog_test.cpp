/*
 * Tests the slot states of MutationLog directly, then how a Fixture combines its own log with the
 * shared logs it hands out. The first group compares the raw slot vector after each step, so it
 * also pins down growth, trimming and the all-marked shortcut. The second group sees the logs
 * through a fixture and checks that changes from either source are reported.
 */
#include <gtest/gtest.h>

#include <vector>

#include "support/FixtureDoubles.hpp"
#include "workspace/MutationLog.hpp"

namespace tvx
{
    namespace
    {
        using Bytes = std::vector<std::int8_t>;

        // Keeps the slots in the order of the callbacks, so a comparison also checks that they
        // come ascending.
        std::vector<unsigned> endAll(MutationLog &log)
        {
            std::vector<unsigned> slots;
            log.endAllLocked([&](unsigned slot) { slots.push_back(slot); });
            return slots;
        }

        TEST(MutationLogTest, ChangesMarkOpenSlotsOnly)
        {
            MutationLog log;
            log.beginLocked(0);
            log.beginLocked(2);
            EXPECT_EQ(log.getSlots(), (Bytes {0, -1, 0}));
            log.onDirty();
            EXPECT_EQ(log.getSlots(), (Bytes {1, -1, 1}));
            // Slot 1 was never opened, so ending slot 2 trims both and the vector shrinks from
            // three entries to one.
            EXPECT_TRUE(log.endLocked(2));
            EXPECT_EQ(log.getSlots(), (Bytes {1}));
            EXPECT_TRUE(log.endLocked(0));
            EXPECT_EQ(log.size(), 0u);
        }

        TEST(MutationLogTest, ASlotOpenedAfterTheChangeEndsUnchanged)
        {
            MutationLog log;
            log.beginLocked(0);
            log.onDirty();
            log.beginLocked(1);
            // Slot 1 was opened after the only change, so it ends as unchanged while slot 0 stays
            // marked.
            EXPECT_FALSE(log.endLocked(1));
            // All-marked: a second change needs no work, but a new slot is marked again.
            log.onDirty();
            EXPECT_EQ(log.getSlots(), (Bytes {1}));
            log.beginLocked(1);
            // Opening slot 1 again cleared the shortcut; otherwise this call would return early
            // and leave the slot at 0.
            log.onDirty();
            EXPECT_EQ(log.getSlots(), (Bytes {1, 1}));
        }

        TEST(MutationLogTest, EndingASlotTwiceAnswersFalseAndStaysInside)
        {
            MutationLog log;
            log.beginLocked(3);
            log.onDirty();
            // Slots 0 to 2 were never opened, so this empties the vector, and both calls below ask
            // for a slot past its end.
            EXPECT_TRUE(log.endLocked(3));
            EXPECT_FALSE(log.endLocked(3));
            EXPECT_FALSE(log.endLocked(100));
            EXPECT_EQ(log.size(), 0u);
        }

        TEST(MutationLogTest, AddKeepsTheLargerValueAndGrows)
        {
            MutationLog log;
            log.beginLocked(1); // -1, 0
            MutationLog other;
            other.beginLocked(0);
            other.beginLocked(1);
            other.onDirty();
            other.beginLocked(3); // 1, 1, -1, 0
            log.add(other);
            // Slot by slot: -1 and 1 give 1, 0 and 1 give 1, and the two slots that log lacked are
            // taken over as -1 and 0.
            EXPECT_EQ(log.getSlots(), (Bytes {1, 1, -1, 0}));
            MutationLog opened(2); // 0, 0
            MutationLog closed;
            closed.beginLocked(1);
            // Ending its only open slot trims this log to nothing, so adding it must leave the
            // open slots of the other log untouched.
            closed.endLocked(1);
            opened.add(closed);
            EXPECT_EQ(opened.getSlots(), (Bytes {0, 0}));
        }

        TEST(MutationLogTest, EndAllReportsChangedSlotsAscending)
        {
            MutationLog log(3);
            log.onDirty();
            log.beginLocked(4);
            // Slot 4 was opened after the change and slot 3 never, so only the three slots from
            // the constructor are reported.
            EXPECT_EQ(endAll(log), (std::vector<unsigned> {0, 1, 2}));
            EXPECT_EQ(log.size(), 0u);
            // Not all-marked any more: a new slot is marked by the next change.
            log.beginLocked(0);
            log.onDirty();
            EXPECT_EQ(log.getSlots(), (Bytes {1}));
        }

        TEST(MutationLogTest, NewLogsHaveOpenUnchangedSlots)
        {
            EXPECT_EQ(MutationLog(2).getSlots(), (Bytes {0, 0}));
            // A negative count becomes zero instead of being converted to a huge unsigned size.
            EXPECT_EQ(MutationLog(-1).size(), 0u);
        }

        // The fixture's side: its own log and the shared logs it hands out.
        TEST(FixtureMutationTest, ASharedLogOutlivesItsHolderUntilTheNextEnd)
        {
            test::FixtureBench bench;
            Fixture &fixture = *bench.m_fixture;
            fixture.beginLocked(0);
            fixture.beginLocked(1);
            auto shared = fixture.addMutationHandler();
            // The new shared log starts with the slots the fixture already has open, so sections
            // begun earlier also see its changes.
            EXPECT_EQ(shared->getSlots(), (Bytes {0, 0}));
            shared->onDirty();
            shared.reset();
            // The own log saw no change; the released shared log's change still counts.
            EXPECT_TRUE(fixture.endLocked(1));
            // Ending slot 1 has brought the shared log's mark for slot 0 into the fixture's own
            // log, where the next end finds it.
            EXPECT_EQ(fixture.getMutationLog().getSlots(), (Bytes {1}));
            EXPECT_TRUE(fixture.endLocked(0));
        }

        TEST(FixtureMutationTest, EndAllReportsEachLog)
        {
            test::FixtureBench bench;
            Fixture &fixture = *bench.m_fixture;
            // Handed out before any slot is open, so the fixture has to open slots 0 and 2 in this
            // log too.
            auto shared = fixture.addMutationHandler();
            fixture.beginLocked(0);
            fixture.beginLocked(2);
            fixture.onUpdated();
            shared->onDirty();
            std::vector<unsigned> slots;
            fixture.endAllLocked([&](unsigned slot) { slots.push_back(slot); });
            // Each log reports its own slots ascending and duplicates are kept, so a slot changed
            // in both appears twice.
            EXPECT_EQ(slots, (std::vector<unsigned> {0, 2, 0, 2}));
            EXPECT_FALSE(fixture.endLocked(0));
            // Ending the sections closes the slots but does not clear the fixture's own updated
            // state.
            EXPECT_TRUE(fixture.isUpdated());
        }

    }
}
