/*
 * Exercises a Fixture through its life: formatting, allocation, commit, refresh, snapshots, locks,
 * handlers, callbacks, atomic sections and close. Data tests pass an address around: writeSample
 * stores a record through one fixture, a commit publishes it, and readSample opens the same
 * address through a reader, a snapshot or a reopened fixture. A reader sees a commit only after it
 * has refreshed, so the order write, commit, refresh, read runs through these tests. Handler and
 * callback tests attach functions that append to a vector, then compare the vector to check both
 * which functions ran and in what order. Tests build on FixtureBench, or on FilePrefix where two
 * separately opened prefixes must meet in one real file.
 */
#include <gtest/gtest.h>

#include <Python.h>

#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/memory/CacheRecycler.hpp"
#include "core/memory/PrefixImpl.hpp"
#include "core/memory/SlabAllocator.hpp"
#include "core/memory/SlotAllocator.hpp"
#include "core/storage/BDevStorage.hpp"
#include "core/vspace/VObjectCache.hpp"
#include "core/vspace/v_object.hpp"
#include "object_model/ObjectCatalogue.hpp"
#include "support/AllocationAnswers.hpp"
#include "support/BDevFixture.hpp"
#include "support/EmbeddedPython.hpp"
#include "support/FixtureDoubles.hpp"
#include "support/TempDir.hpp"
#include "support/expect_throw.hpp"
#include "workspace/FixtureLock.hpp"
#include "workspace/RestrictedContextResource.hpp"

namespace tvx
{
    namespace
    {
        using test::FixtureBench;

#pragma pack(push, 1)
        // The payload of the data tests: one 64-bit value after whatever the base holds, packed to
        // one byte so that no padding enters the stored layout. Its size does not depend on the
        // value, which is why measure ignores its argument and gives it a default.
        struct o_sample : o_fixed<o_sample>
        {
            std::uint64_t m_value;
            explicit o_sample(std::uint64_t value) : m_value(value) {}
            static constexpr std::size_t measure(std::uint64_t = 0) { return sizeof(o_sample); }
        };
#pragma pack(pop)

        // Building a v_object from a fixture and constructor arguments creates a new record. The
        // handle is gone on return, but the record stays at the returned address. Nothing is
        // committed here: a caller that wants another fixture to see the record has to commit
        // first.
        std::uint64_t writeSample(Fixture &fixture, std::uint64_t value)
        {
            v_object<o_sample> record(fixture, value);
            return record.getAddress();
        }

        // Building a v_object from an mptr opens the record that already exists at the address and
        // creates nothing. The answer is the value at the state the given fixture is at, so one
        // address can be asked through different fixtures. The address must be one that fixture
        // knows.
        std::uint64_t readSample(Fixture &fixture, std::uint64_t address)
        {
            v_object<o_sample> record(mptr(fixture, address));
            return record->m_value;
        }

        // Copies the raw root record, which lies at the first address of the meta allocator. The
        // bytes go into a vector because the mapped buffer is held by the lock, which ends with
        // this function.
        std::vector<std::uint8_t> rootBytes(Fixture &fixture)
        {
            MemLock lock = fixture.getPrefix().mapRange(fixture.getMetaAllocator().getFirstAddress(),
                                                        sizeof(o_fixture), AccessOptions::read);
            const auto *p = static_cast<const std::uint8_t *>(lock.getBuffer());
            return std::vector<std::uint8_t>(p, p + sizeof(o_fixture));
        }

        // Reads eight bytes in the machine's own byte order. The offsets used below, such as 2 and
        // 10, are not multiples of eight, so memcpy is used instead of a cast pointer. There is no
        // range check: offset + 8 must not exceed the size of bytes.
        std::uint64_t wordAt(const std::vector<std::uint8_t> &bytes, std::size_t offset)
        {
            std::uint64_t value = 0;
            std::memcpy(&value, bytes.data() + offset, 8);
            return value;
        }

        // Pins the stored layout of the root record by raw offsets, not by member names, so that
        // moving a field shows up here even when the code that reads and writes it still agrees
        // with itself.
        TEST(FixtureTest, RootRecordAfterFormatting)
        {
            FixtureBench bench;
            Fixture &fixture = *bench.m_fixture;
            const auto bytes = rootBytes(fixture);
            EXPECT_EQ(bytes[0] | bytes[1], 0);
            // These words must be filled in by formatting. They sit eight bytes apart from 2 to
            // 42, and the one at 42 ends at byte 49, which is why the loop for zero bytes starts
            // at 50.
            for (std::size_t offset : {2, 10, 18, 26, 34, 42, 146}) {
                EXPECT_NE(wordAt(bytes, offset), 0u) << offset;
            }
            // The 96 bytes from 50 to 145 must still be zero in a new fixture; the next filled
            // word starts at 146.
            for (std::size_t offset = 50; offset < 146; ++offset) {
                EXPECT_EQ(bytes[offset], 0) << offset;
            }
            // Ties three of the words to what the open fixture reports, so that they are not just
            // non-zero but in the right places.
            EXPECT_EQ(wordAt(bytes, 2), fixture.getUUID());
            EXPECT_EQ(wordAt(bytes, 10), fixture.getObjectCatalogue().getAddress());
            EXPECT_EQ(wordAt(bytes, 34), fixture.getSlotAllocator().getSlot(2).getAddress());
            // The static getUUID needs only a prefix and a meta allocator, not an open Fixture,
            // and must agree with the member function.
            EXPECT_EQ(Fixture::getUUID(fixture.getPrefixPtr(), fixture.getMetaAllocator()), fixture.getUUID());
        }

        // The bench has already formatted a fixture in this memspace, so a second formatting must
        // throw before it can replace the root record. The expected text ends with a newline,
        // which is part of the description compared.
        TEST(FixtureTest, FormattingTwiceIsRefused)
        {
            FixtureBench bench;
            Memspace memspace(tag_from_reference(), bench.m_meta.m_bench.m_prefix, *bench.m_meta.m_meta);
            EXPECT_EQ(test::descOf<InternalException>(
                          [&] { Fixture::formatFixture(memspace, *bench.m_meta.m_meta); }),
                      "Cannot initialize new fixture because the memspace is not empty\n");
        }

        // An address given out in slot 2 turns into an offset from the start of that slot and back
        // without loss. An address 4096 bytes past base, for instance, has the relative form 4096.
        // The size 94 comes twice, so a repeated size is covered as well as new ones.
        TEST(FixtureTest, TypeSlabOffsetsRoundTrip)
        {
            FixtureBench bench;
            Fixture &fixture = *bench.m_fixture;
            const std::uint64_t base = fixture.getSlotAllocator().getSlot(2).getAddress();
            for (std::uint64_t size : {94, 38, 94, 200}) {
                const std::uint64_t address = fixture.alloc(size, 2);
                const std::uint64_t offset = fixture.makeRelative(address, 2);
                EXPECT_EQ(offset, address - base);
                EXPECT_EQ(fixture.makeAbsolute(offset, 2), address);
            }
        }

        // A commit returns true only when there was something to write. The first one has the
        // freshly formatted fixture to store, the second finds nothing and must leave the state
        // number alone, and the third stores the new record and moves the number on.
        TEST(FixtureTest, CommitsOnlyChangesAndReopensThem)
        {
            FixtureBench bench;
            EXPECT_TRUE(bench.commit());
            const std::uint64_t uuid = bench.m_fixture->getUUID();
            const std::uint32_t state = bench.m_fixture->getStateNum();
            EXPECT_FALSE(bench.commit());
            EXPECT_EQ(bench.m_fixture->getStateNum(), state);
            const std::uint64_t address = writeSample(*bench.m_fixture, 77);
            EXPECT_TRUE(bench.commit());
            EXPECT_GT(bench.m_fixture->getStateNum(), state);
            // The old Fixture is let go before the bench opens another, so the UUID and the value
            // below are read by a new object and not answered from the members of the old one.
            bench.m_fixture.reset();
            bench.open();
            EXPECT_EQ(bench.m_fixture->getUUID(), uuid);
            EXPECT_EQ(readSample(*bench.m_fixture, address), 77u);
        }

        // Follows one reader across a commit. A refresh with no commit since the last read returns
        // false, the first one after a commit returns true, and a repeated one returns false
        // again.
        TEST(FixtureTest, AReaderRefreshesToTheWritersCommits)
        {
            FixtureBench bench;
            const std::uint64_t first = writeSample(*bench.m_fixture, 1);
            ASSERT_TRUE(bench.commit());
            // Locals are destroyed in reverse order, so owner has to be declared before the reader
            // that is opened with it, and after the bench.
            test::StandInSnapshot owner;
            swine_ptr<Fixture> reader = bench.openReader(owner);
            EXPECT_EQ(reader->getAccessType(), AccessType::READ_ONLY);
            // Equality holds between two separate Fixture objects over the same data, one for
            // writing and one read-only; it does not ask for the same object.
            EXPECT_EQ(*reader, *bench.m_fixture);
            EXPECT_EQ(readSample(*reader, first), 1u);
            EXPECT_FALSE(reader->refresh());

            const std::uint64_t second = writeSample(*bench.m_fixture, 2);
            ASSERT_TRUE(bench.commit());
            EXPECT_TRUE(reader->refresh());
            EXPECT_EQ(readSample(*reader, second), 2u);
            EXPECT_FALSE(reader->refresh());
        }

        // Handles check their records again only after a refresh that took news in.
        TEST(FixtureTest, TheRefreshCountMovesWithEachRefreshThatTakesNewsIn)
        {
            FixtureBench bench;
            writeSample(*bench.m_fixture, 1);
            ASSERT_TRUE(bench.commit());
            test::StandInSnapshot owner;
            swine_ptr<Fixture> reader = bench.openReader(owner);
            // The count is taken as a starting point, since only its movement matters: it stays at
            // count after the empty refresh, then becomes count + 1 and count + 2 in the two
            // rounds.
            const std::uint64_t count = reader->getRefreshCount();
            EXPECT_FALSE(reader->refresh());
            EXPECT_EQ(reader->getRefreshCount(), count);
            for (std::uint64_t round = 1; round <= 2; ++round) {
                writeSample(*bench.m_fixture, 2);
                ASSERT_TRUE(bench.commit());
                EXPECT_TRUE(reader->refresh());
                EXPECT_EQ(reader->getRefreshCount(), count + round);
            }
            // The writer has committed three times by now, and its own count is still zero:
            // commits do not move it.
            EXPECT_EQ(bench.m_fixture->getRefreshCount(), 0u);
        }

        // A reader's lookups keep copies of the allocation groups they found: after
        // a refresh they answer as the writer does, for units the writer freed,
        // took and placed in new groups of another size at the same addresses, in
        // the general slabs and in a slot's own slab.
        TEST(FixtureTest, AReadersAllocationLookupsFollowTheWriterAfterARefresh)
        {
            // Slot 0 stands for the general slabs and slot 2 for a slot with a slab of its own.
            // Each gets a new bench, so the addresses of one round do not depend on the other.
            for (const std::uint32_t slot : {0u, 2u}) {
                SCOPED_TRACE(slot);
                FixtureBench bench;
                Fixture &writer = *bench.m_fixture;
                std::vector<std::uint64_t> units;
                for (int i = 0; i < 6; ++i) {
                    units.push_back(writer.alloc(40, slot));
                }
                ASSERT_TRUE(bench.commit());
                // Asks at every eighth byte from the first unit to 120 bytes past the last one. A
                // 40-byte unit is thus probed at its start and at 8, 16, 24 and 32 inside it, so
                // the answers also show where units begin and end. The range relies on the last
                // unit not lying far below the first.
                std::vector<std::uint64_t> probes;
                for (std::uint64_t address = units.front(); address < units.back() + 120; address += 8) {
                    probes.push_back(address);
                }
                test::StandInSnapshot owner;
                swine_ptr<Fixture> reader = bench.openReader(owner);
                // This round of lookups has to come before the writer's changes. It makes the
                // reader find the groups and keep copies of them; without it there would be
                // nothing that could go stale, and the later comparison would prove little.
                const auto before = test::allocationAnswers(writer.getAllocator(), probes);
                EXPECT_EQ(test::allocationAnswers(reader->getAllocator(), probes), before);

                // A unit freed and taken again at the same size. The new address is stored back
                // because the loop below frees what units holds: if the allocator chose another
                // place, the old address would be freed a second time.
                writer.free(units[1]);
                units[1] = writer.alloc(40, slot);
                ASSERT_TRUE(bench.commit());
                for (const std::uint64_t address : units) {
                    writer.free(address);
                }
                ASSERT_TRUE(bench.commit());
                // The six units are now 24 bytes long where they were 40, so a reader that still
                // used its old groups would give wrong sizes and wrong unit starts.
                for (int i = 0; i < 6; ++i) {
                    writer.alloc(24, slot);
                }
                ASSERT_TRUE(bench.commit());
                const auto after = test::allocationAnswers(writer.getAllocator(), probes);
                // Guards the test itself: if the writer's answers had not changed, a reader that
                // never dropped its copies would pass as well.
                ASSERT_NE(after, before);
                // Before the refresh the reader still shows the state it read.
                EXPECT_EQ(test::allocationAnswers(reader->getAllocator(), probes), before);
                ASSERT_TRUE(reader->refresh());
                EXPECT_EQ(test::allocationAnswers(reader->getAllocator(), probes), after);
            }
        }

        // A view taken at a past state number must not know what was written later, while a view
        // without a number is taken at the head and does.
        TEST(FixtureTest, ASnapshotFixtureSeesTheEarlierState)
        {
            FixtureBench bench;
            ASSERT_TRUE(bench.commit());
            // Read between the two commits, so it names the state that lacks the record written on
            // the next line.
            const std::uint32_t state = bench.m_fixture->getPrefix().getStateNum(true);
            const std::uint64_t later = writeSample(*bench.m_fixture, 9);
            ASSERT_TRUE(bench.commit());
            test::StandInSnapshot owner;
            swine_ptr<Fixture> old = bench.m_fixture->getSnapshot(owner, state);
            EXPECT_EQ(old->getAccessType(), AccessType::READ_ONLY);
            EXPECT_EQ(*old, *bench.m_fixture);
            // A snapshot is a reader, and it starts with nothing in its mutation log.
            EXPECT_EQ(old->getMutationLog().size(), 0u);
            EXPECT_FALSE(old->isAddressValid(later));
            swine_ptr<Fixture> head = bench.m_fixture->getSnapshot(owner, std::nullopt);
            EXPECT_EQ(readSample(*head, later), 9u);
        }

        // A slot's slab is read at its first use: what it answers then is the state
        // the fixture is at, whenever that first use comes.
        TEST(FixtureSlotTest, AReaderAsksItsSlotFirstAfterARefresh)
        {
            FixtureBench bench;
            Fixture &writer = *bench.m_fixture;
            const std::uint64_t first = writer.alloc(24, 2);
            ASSERT_TRUE(bench.commit());
            test::StandInSnapshot owner;
            swine_ptr<Fixture> reader = bench.openReader(owner);
            // Opening the reader does not open the slot's slab. This must hold here, or the
            // lookups after the refresh would not be the first use.
            EXPECT_FALSE(reader->getSlotAllocator().getSlot(2).isOpen());
            // The second unit is taken while the first is still in use, so the two cannot share an
            // address. Were the first freed before, its place could be given out again and the
            // check that it is invalid would fail.
            const std::uint64_t second = writer.alloc(40, 2);
            writer.free(first);
            ASSERT_TRUE(bench.commit());
            ASSERT_TRUE(reader->refresh());
            EXPECT_FALSE(reader->getSlotAllocator().getSlot(2).isOpen());
            // This question is the first use and opens the slab. The refresh has already moved the
            // reader on, so the unit that was valid when the reader was opened is now unknown.
            EXPECT_FALSE(reader->isAddressValid(first));
            // The lookup reports the unit's size through the pointer. Starting from zero, 40 can
            // only have come from the call, and it equals the size asked for.
            std::uint64_t size = 0;
            EXPECT_TRUE(reader->isAddressValid(second, 0, &size));
            EXPECT_EQ(size, 40u);
            EXPECT_TRUE(reader->getSlotAllocator().getSlot(2).isOpen());
            // Once read, the slab follows later refreshes as before.
            const std::uint64_t third = writer.alloc(8, 2);
            ASSERT_TRUE(bench.commit());
            ASSERT_TRUE(reader->refresh());
            EXPECT_TRUE(reader->isAddressValid(third));
        }

        // Asks the same two addresses through a view of the past and through the writer, and the
        // answers must be opposite: the view knows first and not later, the writer knows later and
        // not first. The view opens its slab only after the writer has moved on, so its first use
        // must still read the older state.
        TEST(FixtureSlotTest, AViewAsksItsSlotAtItsOwnState)
        {
            FixtureBench bench;
            Fixture &writer = *bench.m_fixture;
            const std::uint64_t first = writer.alloc(24, 2);
            ASSERT_TRUE(bench.commit());
            const std::uint32_t state = writer.getPrefix().getStateNum(true);
            // Taken before first is freed, which keeps the two addresses apart.
            const std::uint64_t later = writer.alloc(24, 2);
            writer.free(first);
            ASSERT_TRUE(bench.commit());
            test::StandInSnapshot owner;
            swine_ptr<Fixture> old = writer.getSnapshot(owner, state);
            EXPECT_FALSE(old->getSlotAllocator().getSlot(2).isOpen());
            EXPECT_TRUE(old->isAddressValid(first));
            EXPECT_FALSE(old->isAddressValid(later));
            EXPECT_FALSE(writer.isAddressValid(first));
            EXPECT_TRUE(writer.isAddressValid(later));
        }

        TEST(FixtureSlotTest, ACancelledSectionUndoesTheFirstUseOfASlot)
        {
            FixtureBench bench;
            const std::uint64_t kept = bench.m_fixture->alloc(24, 2);
            ASSERT_TRUE(bench.commit());
            // Closes from the top down and opens from the bottom up, because the fixture works
            // over the meta allocator. A reopened fixture has not used slot 2 yet, which is the
            // starting point this test needs.
            const auto reopen = [&] {
                bench.m_fixture.reset();
                bench.m_meta.closeMeta();
                bench.m_meta.open();
                bench.open();
            };
            reopen();
            // The reference is taken only after the reopening, since that replaces the Fixture
            // object. It must not be used after the second reopen, which is why the last checks go
            // through bench.m_fixture again.
            Fixture &fixture = *bench.m_fixture;
            // If the slot were already open, the allocation inside the section would not be its
            // first use and the test would check something else.
            ASSERT_FALSE(fixture.getSlotAllocator().getSlot(2).isOpen());
            // No AtomicContext exists here. The address of marker serves as a distinct non-null
            // value that begin and cancel are both given.
            int marker = 0;
            auto *ctx = reinterpret_cast<AtomicContext *>(&marker);
            fixture.beginAtomic(ctx);
            const std::uint64_t dropped = fixture.alloc(24, 2);
            EXPECT_NE(dropped, kept);
            // The section holds both kinds of change, a unit taken and a unit freed, so the cancel
            // must make the first invalid and the second valid again.
            fixture.free(kept);
            fixture.cancelAtomic(ctx);
            EXPECT_TRUE(fixture.isAddressValid(kept));
            EXPECT_FALSE(fixture.isAddressValid(dropped));
            // The slab hands out the same place again, and commits as if nothing was asked.
            EXPECT_EQ(fixture.alloc(24, 2), dropped);
            ASSERT_TRUE(bench.commit());
            reopen();
            EXPECT_TRUE(bench.m_fixture->isAddressValid(kept));
            EXPECT_TRUE(bench.m_fixture->isAddressValid(dropped));
        }

        // Closing is final but not an error for later callers: the calls below return quietly. The
        // commit reports that nothing was written, and the auto-commit and refresh passes return
        // empty results.
        TEST(FixtureTest, APrefixNameIsInvalidOnceClosed)
        {
            FixtureBench bench;
            EXPECT_EQ(bench.m_fixture->tryGetPrefixName().get(), "bench");
            bench.m_fixture->close();
            EXPECT_TRUE(bench.m_fixture->isClosed());
            EXPECT_FALSE(bench.m_fixture->tryGetPrefixName().isValid());
            EXPECT_FALSE(bench.m_fixture->commit());
            bench.m_fixture->onUpdated();
            EXPECT_TRUE(bench.m_fixture->onAutoCommit().empty());
            // Checked after onUpdated was called on the closed fixture: no mark may stay behind,
            // as no later commit would clear it.
            EXPECT_FALSE(bench.m_fixture->isUpdated());
            EXPECT_TRUE(bench.m_fixture->onRefresh().empty());
            EXPECT_TRUE(bench.m_fixture->onCacheFlushed(true));
            // A second close finds nothing left to close.
            bench.m_fixture->close();
            EXPECT_TRUE(bench.m_fixture->isClosed());
        }

        // Covers a weak pointer on either side. The reader is a different object from the writer's
        // fixture, so comparing pointers alone would answer false in the last two checks; the UUID
        // they share makes them the same.
        TEST(FixtureTest, IsSameComparesObjectsThenUUIDs)
        {
            FixtureBench bench;
            ASSERT_TRUE(bench.commit());
            test::StandInSnapshot owner;
            swine_ptr<Fixture> reader = bench.openReader(owner);
            weak_swine_ptr<Fixture> weak(bench.m_fixture);
            EXPECT_TRUE(is_same(weak, bench.m_fixture));
            EXPECT_TRUE(is_same(weak_swine_ptr<Fixture>(reader), bench.m_fixture));
            EXPECT_TRUE(is_same(bench.m_fixture, weak_swine_ptr<Fixture>(reader)));
        }

        // --- fixture lock ---

        TEST(FixtureLockTest, AReadOnlyFixtureIsRefusedAndStaysUnchanged)
        {
            FixtureBench bench;
            ASSERT_TRUE(bench.commit());
            test::StandInSnapshot owner;
            swine_ptr<Fixture> reader = bench.openReader(owner);
            // The lock's constructor throws, so no lock ever exists. The checks that follow make
            // sure the failed attempt left no trace on the reader.
            EXPECT_EQ(test::descOf<InputException>([&] { FixtureLock lock(reader); }),
                      "Cannot modify read-only prefix: reader\n");
            EXPECT_FALSE(reader->isUpdated());
            // Only the variable reader may hold the fixture now. A reference kept by the failed
            // constructor would show as 2.
            EXPECT_EQ(reader.use_count(), 1u);
        }

        TEST(FixtureLockTest, ALockMarksTheFixtureForTheAutoCommit)
        {
            FixtureBench bench;
            ASSERT_TRUE(bench.commit());
            const std::uint32_t state = bench.m_fixture->getStateNum();
            // Without a mark the auto-commit pass has nothing to do, and the state number shows
            // that it wrote nothing.
            EXPECT_TRUE(bench.m_fixture->onAutoCommit().empty());
            EXPECT_EQ(bench.m_fixture->getStateNum(), state);
            {
                // The block ends the lock before the auto-commit below. A commit has to wait for
                // held locks, so calling it on this thread inside the block would never return.
                FixtureLock lock(bench.m_fixture);
                // The lock keeps a reference of its own, so the fixture cannot go away while it is
                // held.
                EXPECT_EQ(bench.m_fixture.use_count(), 2u);
                writeSample(*lock, 5);
            }
            // The mark outlives the lock: releasing it leaves the fixture marked until the
            // auto-commit has stored the change.
            EXPECT_TRUE(bench.m_fixture->isUpdated());
            bench.m_fixture->onAutoCommit();
            EXPECT_FALSE(bench.m_fixture->isUpdated());
            EXPECT_GT(bench.m_fixture->getStateNum(), state);
        }

        // A commit on a thread holding a lock would wait for itself: the thread's
        // locks are known in whatever order they go, and only on that thread.
        TEST(FixtureLockTest, HeldHereFollowsLocksReleasedInAnyOrder)
        {
            FixtureBench first;
            FixtureBench second;
            // Each inner list names the locks in the order they are released. With {1, 0, 2},
            // releasing 1 leaves the first fixture held through lock 0, releasing 0 frees it while
            // the second stays held, and releasing 2 leaves neither held.
            const std::vector<std::vector<int>> orders = {{0, 1, 2}, {2, 1, 0}, {1, 0, 2}, {0, 2, 1}, {1, 2, 0}};
            for (const auto &order : orders) {
                // Two locks of the first fixture, one of the second.
                const Fixture *of[] = {first.m_fixture.get(), first.m_fixture.get(), second.m_fixture.get()};
                // Optionals allow a lock to be released by reset at a chosen moment; plain locals
                // could only go in reverse order of their declaration.
                std::optional<FixtureLock> locks[3];
                locks[0].emplace(first.m_fixture);
                locks[1].emplace(first.m_fixture);
                locks[2].emplace(second.m_fixture);
                // Starts as true so that the check below passes only if the other thread really
                // ran and stored false. The join comes before the read, so the two threads never
                // touch the variable at once.
                bool elsewhere = true;
                std::thread([&] {
                    elsewhere = FixtureLock::isHeldHere(*first.m_fixture) || FixtureLock::isHeldHere(*second.m_fixture);
                }).join();
                EXPECT_FALSE(elsewhere);
                for (const int released : order) {
                    locks[released].reset();
                    // Entries 0 and 2 are the two different fixtures; entry 1 repeats the first.
                    for (const Fixture *fixture : {of[0], of[2]}) {
                        bool held = false;
                        for (int i = 0; i < 3; ++i) {
                            // The expected answer is worked out from the locks that are still
                            // engaged, so a fixture locked twice counts as held until both of its
                            // locks are gone.
                            held = held || (locks[i] && of[i] == fixture);
                        }
                        EXPECT_EQ(FixtureLock::isHeldHere(*fixture), held) << released;
                    }
                }
            }
        }

        // --- handlers ---

        struct Recorder
        {
            std::vector<std::string> m_calls;

            // Registers one handler on each of five lists, and each one appends a short name. The
            // close handler also records its flag, as close:1 for true and close:0 for false,
            // because the operations differ in that flag.
            void attach(Fixture &fixture)
            {
                fixture.addCloseHandler([this](bool commit) { m_calls.push_back(commit ? "close:1" : "close:0"); });
                fixture.addDetachHandler([this] { m_calls.push_back("detach"); });
                fixture.addRollbackHandler([this] { m_calls.push_back("rollback"); });
                fixture.addFlushHandler([this] { m_calls.push_back("flush"); });
                // The pass number is ignored here. The returned number is what detachIterators
                // adds up, so zero reports that nothing was detached.
                fixture.addIteratorDetachHandler([this](std::uint64_t) {
                    m_calls.push_back("iterators");
                    return std::uint64_t(0);
                });
            }
        };

        TEST(FixtureHandlersTest, EachOperationRunsItsLists)
        {
            using Calls = std::vector<std::string>;
            struct Case
            {
                const char *m_name;
                std::function<void(FixtureBench &, Fixture &)> m_run;
                Calls m_calls;
            };
            // The expected lists give order as well as presence. A commit flushes first and then
            // runs the close handlers with true; closing a writable fixture runs them twice, with
            // true and then with false; a detach runs them with true before its own list. The
            // auto-commit case raises the mark first, and a refresh with nothing new runs no list.
            const std::vector<Case> cases = {
                {"commit", [](FixtureBench &, Fixture &f) { f.commit(); }, {"flush", "close:1"}},
                {"auto-commit", [](FixtureBench &, Fixture &f) { f.onUpdated(); f.onAutoCommit(); },
                 {"flush", "close:1"}},
                {"close read/write", [](FixtureBench &, Fixture &f) { f.close(); }, {"close:1", "close:0"}},
                {"detach", [](FixtureBench &, Fixture &f) { f.detach(); }, {"close:1", "detach"}},
                {"flush", [](FixtureBench &, Fixture &f) { f.flush(); }, {"flush"}},
                {"rollback", [](FixtureBench &, Fixture &f) { f.rollback(); }, {"rollback"}},
                {"refresh without news", [](FixtureBench &, Fixture &f) { f.refresh(); }, {}},
            };
            for (const Case &c : cases) {
                SCOPED_TRACE(c.m_name);
                // A new bench and recorder for each case, since operations such as close and
                // detach change the fixture for whatever follows.
                FixtureBench bench;
                Recorder recorder;
                recorder.attach(*bench.m_fixture);
                c.m_run(bench, *bench.m_fixture);
                EXPECT_EQ(recorder.m_calls, c.m_calls);
            }
        }

        // A refresh that takes a commit in detaches iterators before it runs the detach list.
        // Closing the reader then gives a single close:0, where a writable fixture would first
        // give close:1: a reader has nothing to commit.
        TEST(FixtureHandlersTest, AReaderRunsDetachListsOnNewsAndClosesWithFalse)
        {
            FixtureBench bench;
            ASSERT_TRUE(bench.commit());
            test::StandInSnapshot owner;
            swine_ptr<Fixture> reader = bench.openReader(owner);
            Recorder recorder;
            recorder.attach(*reader);
            writeSample(*bench.m_fixture, 1);
            ASSERT_TRUE(bench.commit());
            EXPECT_TRUE(reader->refresh());
            EXPECT_EQ(recorder.m_calls, (std::vector<std::string> {"iterators", "detach"}));
            // Emptied so that the next comparison sees only what the close adds.
            recorder.m_calls.clear();
            reader->close();
            EXPECT_EQ(recorder.m_calls, (std::vector<std::string> {"close:0"}));
        }

        TEST(FixtureHandlersTest, AFlushInsideACommitDoesNothing)
        {
            FixtureBench bench;
            Fixture &fixture = *bench.m_fixture;
            std::vector<std::string> calls;
            fixture.addFlushHandler([&] { calls.push_back("flush"); });
            // Runs in the middle of the commit. The cache pass is turned away with false, and the
            // inner flush must add no second entry, so the one "flush" recorded below is the
            // commit's own.
            fixture.addCloseHandler([&](bool) {
                EXPECT_TRUE(fixture.isCommitInProgress());
                EXPECT_FALSE(fixture.onCacheFlushed(true));
                fixture.flush();
            });
            fixture.commit();
            EXPECT_EQ(calls, (std::vector<std::string> {"flush"}));
            EXPECT_FALSE(fixture.isCommitInProgress());
            // The same call that was refused during the commit succeeds once it is over.
            EXPECT_TRUE(fixture.onCacheFlushed(true));
        }

        // An exception from a handler leaves commit through the caller. The updated mark must stay
        // up, so that the changes still count as not committed, while the in-progress state must
        // be taken back: left on, it would turn later flushes into calls that do nothing.
        TEST(FixtureHandlersTest, AFailingHandlerLeavesTheFixtureUpdated)
        {
            FixtureBench bench;
            Fixture &fixture = *bench.m_fixture;
            fixture.addCloseHandler([](bool) { throwNow(THROWF(InputException) << "handler failed"); });
            fixture.onUpdated();
            EXPECT_EQ(test::descOf<InputException>([&] { fixture.commit(); }), "handler failed\n");
            EXPECT_TRUE(fixture.isUpdated());
            EXPECT_FALSE(fixture.isCommitInProgress());
        }

        // While a guard lives, only the first detach does work. It returns the sum of the
        // handlers' results, 3 + 4 = 7, and the next returns 0. The inner guard does not open a
        // new round. With both guards gone, each call runs the handlers again.
        TEST(FixtureHandlersTest, IteratorsDetachOncePerOutermostGuard)
        {
            FixtureBench bench;
            Fixture &fixture = *bench.m_fixture;
            std::vector<std::uint64_t> passes;
            fixture.addIteratorDetachHandler([&](std::uint64_t pass) {
                passes.push_back(pass);
                return std::uint64_t(3);
            });
            fixture.addIteratorDetachHandler([](std::uint64_t) { return std::uint64_t(4); });
            {
                auto outer = fixture.beginIteratorDetach();
                auto inner = fixture.beginIteratorDetach();
                EXPECT_EQ(fixture.detachIterators(), 7u);
                EXPECT_EQ(fixture.detachIterators(), 0u);
            }
            EXPECT_EQ(fixture.detachIterators(), 7u);
            EXPECT_EQ(fixture.detachIterators(), 7u);
            // Three passes really ran, and they are numbered without gaps: the call that returned
            // 0 took no number.
            EXPECT_EQ(passes, (std::vector<std::uint64_t> {1, 2, 3}));
        }

        // --- state-reached callbacks ---

        struct Waiter : StateReachedCallbackBase
        {
            std::vector<int> &m_log;
            int m_id;
            std::shared_mutex *m_mutex;
            bool m_free_when_run = false;
            Waiter(std::vector<int> &log, int id, std::shared_mutex *mutex = nullptr)
                : m_log(log)
                , m_id(id)
                , m_mutex(mutex)
            {
            }
            // Logs the id when the mutex could be taken, or when none was given, and the negated
            // id when it was held. An id therefore has to be non-zero, or the sign would tell
            // nothing. The mutex is unlocked before the id is logged, so it is left as it was
            // found.
            void execute() override
            {
                if (m_mutex && m_mutex->try_lock()) {
                    m_mutex->unlock();
                    m_log.push_back(m_id);
                    return;
                }
                m_log.push_back(m_mutex ? -m_id : m_id);
            }
        };

        TEST(FixtureCallbacksTest, CallbacksRunWhenTheirStateIsReached)
        {
            FixtureBench bench;
            Fixture &fixture = *bench.m_fixture;
            ASSERT_TRUE(bench.commit());
            const std::uint32_t state = fixture.getPrefix().getStateNum(true);
            std::vector<int> log;
            // The fixture has already reached this state, so the callback runs inside the call, as
            // the log shows right after it.
            fixture.registerPrefixStateReachedCallback(state, std::make_unique<Waiter>(log, 1, &fixture.getMutex()));
            EXPECT_EQ(log, (std::vector<int> {1}));
            // Registered in the reverse of their state order, state + 2 before state + 1. The
            // final log of 1, 2, 3 thus follows the states and not the order of registration.
            fixture.registerPrefixStateReachedCallback(state + 2, std::make_unique<Waiter>(log, 3, &fixture.getMutex()));
            fixture.registerPrefixStateReachedCallback(state + 1, std::make_unique<Waiter>(log, 2, &fixture.getMutex()));
            // A commit with nothing to write reaches no new state, so the two waiting callbacks
            // stay where they are.
            EXPECT_FALSE(bench.commit());
            EXPECT_EQ(log, (std::vector<int> {1}));
            writeSample(fixture, 1);
            writeSample(fixture, 2);
            ASSERT_TRUE(bench.commit());
            writeSample(fixture, 3);
            ASSERT_TRUE(bench.commit());
            // Run in state order, with the fixture mutex free.
            EXPECT_EQ(log, (std::vector<int> {1, 2, 3}));
        }

        // Records its destruction: the id when the fixture mutex was free then, else -id.
        struct Dropped : StateReachedCallbackBase
        {
            std::vector<int> &m_log;
            int m_id;
            std::shared_mutex &m_mutex;
            Dropped(std::vector<int> &log, int id, std::shared_mutex &mutex) : m_log(log), m_id(id), m_mutex(mutex) {}
            ~Dropped() override
            {
                const bool free = m_mutex.try_lock();
                if (free) {
                    // Gives the mutex back at once. If it stayed taken, the next callback
                    // destroyed would log a negative id for a lock the fixture never held.
                    m_mutex.unlock();
                }
                m_log.push_back(free ? m_id : -m_id);
            }
            // Zero is the id of no callback in the test, so a single run would stand out in the
            // log.
            void execute() override { m_log.push_back(0); }
        };

        // A waiter kept by a closed fixture that something still holds would sleep
        // for ever: the close lets go of every callback, none of them run.
        TEST(FixtureCallbacksTest, ACloseDestroysTheWaitingCallbacksWithoutRunningThem)
        {
            FixtureBench bench;
            Fixture &fixture = *bench.m_fixture;
            ASSERT_TRUE(bench.commit());
            const std::uint32_t state = fixture.getPrefix().getStateNum(true);
            std::vector<int> log;
            // Neither state is reached in this test, so both callbacks are still waiting when the
            // fixture is closed.
            fixture.registerPrefixStateReachedCallback(state + 1, std::make_unique<Dropped>(log, 1, fixture.getMutex()));
            fixture.registerPrefixStateReachedCallback(state + 5, std::make_unique<Dropped>(log, 2, fixture.getMutex()));
            // A further reference that keeps the Fixture object alive past the close. The
            // callbacks must go because of the close itself and not because the object is
            // destroyed.
            swine_ptr<Fixture> holder = bench.m_fixture;
            fixture.close();
            // Positive ids say that the mutex was free when each callback was destroyed, and the
            // absence of a zero says that neither was run.
            EXPECT_EQ(log, (std::vector<int> {1, 2}));
            EXPECT_TRUE(fixture.collectStateReachedCallbacks().empty());
        }

        // --- the language-object cache ---

        class FixtureCacheTest : public test::EmbeddedPythonTest
        {
        };

        TEST_F(FixtureCacheTest, AFlushedPageCacheOnlyMarksTheLanguageCache)
        {
            FixtureBench bench;
            Fixture &fixture = *bench.m_fixture;
            LangCache &cache = *bench.m_owner.getLangCache();
            // The GIL is held for the whole test, because commits and cache calls can release
            // Python objects, and reference counts may be changed only while it is held. It has to
            // be paired with the release at the end.
            PyGILState_STATE gil = PyGILState_Ensure();
            PyObject *object = PyList_New(0);
            cache.add(7, 0x100, object);
            // Gives up the reference PyList_New returned. The list lives on only through the
            // cache, which makes it an entry that a clear may drop.
            Py_DECREF(object);
            // Held only by the cache: a pass told true, or a commit unmarked, keeps it.
            EXPECT_TRUE(fixture.onCacheFlushed(true));
            fixture.commit();
            EXPECT_EQ(cache.size(), 1u);
            // A pass told false sets a mark and drops nothing: the entry is still counted while
            // the clear is pending. The commit that follows does the clearing, which takes the
            // size from 1 to 0 and removes the mark.
            EXPECT_TRUE(fixture.onCacheFlushed(false));
            EXPECT_TRUE(cache.isClearPending());
            EXPECT_EQ(cache.size(), 1u);
            fixture.commit();
            EXPECT_EQ(cache.size(), 0u);
            EXPECT_FALSE(cache.isClearPending());
            // The auto-commit clears a mark too, and clear() drops it.
            object = PyList_New(0);
            cache.add(7, 0x200, object);
            Py_DECREF(object);
            fixture.onCacheFlushed(false);
            fixture.onUpdated();
            fixture.onAutoCommit();
            EXPECT_EQ(cache.size(), 0u);
            fixture.onCacheFlushed(false);
            // Here the mark is set on an already empty cache, so what is checked is that clear
            // takes back the mark and not only the entries.
            cache.clear(true, false);
            EXPECT_FALSE(cache.isClearPending());
            PyGILState_Release(gil);
        }

        TEST_F(FixtureCacheTest, TheRestrictedContextIsAResourceOfItsOwn)
        {
            FixtureBench bench;
            PyGILState_STATE gil = PyGILState_Ensure();
            EXPECT_EQ(bench.m_fixture->m_resource_manager.trySelect<python::RestrictedContextResource>(), nullptr);
            // None counts as no context: the resource then holds a null pointer and not a
            // reference to None.
            EXPECT_EQ(python::RestrictedContextResource(Py_None).get(), nullptr);
            PyObject *context = PyDict_New();
            // The count is compared with this starting value and not with a fixed number. The
            // resource must add exactly one reference and give it back when the fixture goes.
            const Py_ssize_t refs = Py_REFCNT(context);
            bench.m_fixture->addResourceAs<python::RestrictedContextResource>(context);
            EXPECT_EQ(Py_REFCNT(context), refs + 1);
            auto *resource = bench.m_fixture->m_resource_manager.trySelect<python::RestrictedContextResource>();
            ASSERT_NE(resource, nullptr);
            EXPECT_EQ(resource->get(), context);
            // Holding the context resource does not make the fixture restricted; the two are
            // separate.
            EXPECT_FALSE(bench.m_fixture->isRestrictedCtx());
            // Dropping the fixture destroys the resource, which releases its reference to the
            // dictionary, so this has to happen while the GIL is still held.
            bench.m_fixture.reset();
            EXPECT_EQ(Py_REFCNT(context), refs);
            // The test's own reference goes last; without it the dictionary could already be gone
            // when its count is read.
            Py_DECREF(context);
            PyGILState_Release(gil);
        }

        // --- a real prefix file ---

        struct FilePrefix
        {
            static constexpr std::uint64_t P = 4096;
            // 4 << 20 is 4,194,304, which is 1024 times P.
            static constexpr std::uint64_t S = std::uint64_t {4} << 20;

            // Declared first because the recycler and the prefix are both built with it. Members
            // are destroyed in reverse order, so the meta allocator and the prefix let go before
            // the recycler and this counter do. Moving these lines would break that.
            std::atomic<std::uint64_t> m_dirty = 0;
            CacheRecycler m_recycler {std::uint64_t {64} << 20, m_dirty};
            std::shared_ptr<PrefixImpl> m_prefix;
            std::shared_ptr<MetaAllocator> m_meta;

            // The order is fixed: the storage must exist before it is opened, the prefix must be
            // formatted before a MetaAllocator is built over it, and the fixture is formatted with
            // that allocator. With create false none of the formatting runs, so the file must
            // already hold a formatted fixture.
            FilePrefix(const std::string &path, AccessType access, bool create)
            {
                if (create) {
                    BDevStorage::create(path, P, 0, 2 * P);
                }
                m_prefix = std::make_shared<PrefixImpl>("file", m_dirty, &m_recycler, test::openStorage(path, access));
                if (create) {
                    MetaAllocator::formatPrefix(m_prefix, P, S);
                }
                m_meta = std::make_shared<MetaAllocator>(m_prefix, nullptr, true);
                if (create) {
                    test::formatTestFixture(m_prefix, *m_meta);
                }
            }
        };

        TEST(FixtureFileTest, RecordsCommittedToAFileAreReadBack)
        {
            test::TempDir dir;
            const std::string path = dir.file("a.tvx");
            std::uint64_t uuid = 0, address = 0;
            test::StandInSnapshot owner;
            // Declared outside the two blocks because both fixtures are built with it, one after
            // the other.
            FixedObjectList objects(64);
            {
                // The block closes the fixture and destroys the whole FilePrefix before the file
                // is opened again. What the second block reads therefore comes from the file, not
                // from memory the first one left.
                FilePrefix file(path, AccessType::READ_WRITE, true);
                auto fixture = make_swine<Fixture>(owner, objects, file.m_prefix, file.m_meta);
                EXPECT_TRUE(fixture->commit());
                uuid = fixture->getUUID();
                address = writeSample(*fixture, 4242);
                EXPECT_TRUE(fixture->commit());
                // Nothing was written since the last commit, so this one reports false.
                EXPECT_FALSE(fixture->commit());
                fixture->close();
            }
            {
                FilePrefix file(path, AccessType::READ_ONLY, false);
                // The UUID can be read before any Fixture is open over the reopened prefix.
                EXPECT_EQ(Fixture::getUUID(file.m_prefix, *file.m_meta), uuid);
                auto fixture = make_swine<Fixture>(owner, objects, file.m_prefix, file.m_meta);
                EXPECT_EQ(fixture->getUUID(), uuid);
                EXPECT_EQ(readSample(*fixture, address), 4242u);
                fixture->close();
            }
        }

        // Two fixtures of one process over one file. A read's check looks at the
        // reader's flag only, never at the file: a commit is taken in by an explicit
        // refresh, by the refresh thread's pass, or by the next check once the flag
        // is up.
        TEST(FixtureFileTest, AReaderTakesACommitInWhenRefreshedOrFlagged)
        {
            // Each way returns true when it did its part. For the refresh pass that only means an
            // empty result, so the loop proves that the commit was taken in by the state number
            // and the value it reads.
            const std::vector<std::pair<std::string, std::function<bool(Fixture &)>>> ways = {
                {"refresh", [](Fixture &f) { return f.refresh(); }},
                {"refresh pass", [](Fixture &f) { return f.onRefresh().empty(); }},
                {"flag", [](Fixture &f) {
                     f.onUpdated();
                     return f.refreshIfUpdated();
                 }},
            };
            test::TempDir dir;
            const std::string path = dir.file("b.tvx");
            test::StandInSnapshot owner;
            FixedObjectList objects(64);
            FilePrefix write_file(path, AccessType::READ_WRITE, true);
            auto writer = make_swine<Fixture>(owner, objects, write_file.m_prefix, write_file.m_meta);
            // Comes before the second FilePrefix, which is opened without create and so needs the
            // formatted fixture to be there already.
            ASSERT_TRUE(writer->commit());
            FilePrefix read_file(path, AccessType::READ_ONLY, false);
            auto reader = make_swine<Fixture>(owner, objects, read_file.m_prefix, read_file.m_meta);
            std::uint64_t value = 0;
            for (const auto &[name, take_in] : ways) {
                SCOPED_TRACE(name);
                // The value rises from 1 to 3 over the three rounds, so a record from an earlier
                // round cannot pass for the current one.
                const std::uint64_t address = writeSample(*writer, ++value);
                ASSERT_TRUE(writer->commit());
                const std::uint32_t before = reader->getPrefix().getStateNum(true);
                // The commit is in the file by now, but no one has raised the reader's flag, so
                // the check returns false and the reader keeps its state number.
                EXPECT_FALSE(reader->isUpdated());
                EXPECT_FALSE(reader->refreshIfUpdated());
                EXPECT_EQ(reader->getPrefix().getStateNum(true), before);
                EXPECT_TRUE(take_in(*reader));
                EXPECT_GT(reader->getPrefix().getStateNum(true), before);
                EXPECT_EQ(readSample(*reader, address), value);
                // The flag must be down again whichever way was used; the next round starts by
                // relying on that.
                EXPECT_FALSE(reader->isUpdated());
                EXPECT_FALSE(reader->refreshIfUpdated());
            }
            // A flag with nothing new refreshes nothing and goes down.
            reader->onUpdated();
            EXPECT_FALSE(reader->refreshIfUpdated());
            EXPECT_FALSE(reader->isUpdated());
            // A writer never refreshes; a closed reader neither.
            EXPECT_FALSE(writer->refreshIfUpdated());
            // Raised before the close, so that the false below comes from a reader that had been
            // flagged and not from one with nothing to check.
            reader->onUpdated();
            reader->close();
            EXPECT_FALSE(reader->refreshIfUpdated());
            writer->close();
        }

        TEST(FixtureAtomicTest, CancelRunsRollbackThenDetachHandlersBeforeTheFrameGoes)
        {
            FixtureBench bench;
            bench.commit();
            Fixture &fixture = *bench.m_fixture;
            std::vector<std::string> calls;
            fixture.addCloseHandler([&](bool commit) { calls.push_back(commit ? "close(true)" : "close(false)"); });
            fixture.addFlushHandler(
                [&] { calls.push_back("flush at depth " + std::to_string(fixture.getAtomicDepth())); });
            fixture.addRollbackHandler(
                [&] { calls.push_back("rollback at depth " + std::to_string(fixture.getAtomicDepth())); });
            fixture.addDetachHandler(
                [&] { calls.push_back("detach at depth " + std::to_string(fixture.getAtomicDepth())); });
            // Only compared, never reached.
            auto *ctx = reinterpret_cast<AtomicContext *>(&calls);
            // A null entry is enough to make the list non-empty, so the check after beginAtomic
            // can show that starting a section leaves it empty.
            fixture.getFlushList().push_back(nullptr);
            // The flush and the close handlers run at depth 0, before the section's frame is
            // added; the depth becomes 1 only afterwards.
            fixture.beginAtomic(ctx);
            EXPECT_TRUE(fixture.getFlushList().empty());
            EXPECT_EQ(fixture.tryGetAtomicContext(), ctx);
            EXPECT_EQ(fixture.getAtomicDepth(), 1u);
            // Rollback handlers run before detach handlers, and both still see depth 1, so they
            // can work with the section's state. The frame is removed after them, which brings the
            // depth back to 0.
            fixture.cancelAtomic(ctx);
            // What was buffered before the section is flushed into the state it starts from.
            EXPECT_EQ(calls, (std::vector<std::string> {"flush at depth 0", "close(true)", "rollback at depth 1",
                                                        "detach at depth 1"}));
            EXPECT_EQ(fixture.tryGetAtomicContext(), nullptr);
            EXPECT_EQ(fixture.getAtomicDepth(), 0u);
            // The object cache keeps a depth of its own, which has to come down together with the
            // fixture's.
            EXPECT_EQ(fixture.getVObjectCache().getAtomicDepth(), 0u);
        }

    }
}
