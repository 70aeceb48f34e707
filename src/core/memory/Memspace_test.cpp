/*
 * Drives a Memspace over recording doubles and checks both what it forwards and what it keeps
 * itself: the lists of modified and flushable handles, the stack of atomic frames and the optional
 * UUID. The allocator and prefix doubles of a Spies bundle append their calls to one shared log,
 * so a test can assert the order of calls across the two. FakePointer fills the lists without
 * mapping memory, which lets list handling be checked apart from storage. Sections are opened,
 * nested, ended, cancelled and refused, and the lists, depth and log are compared after each step.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/dram/DRAMSpace.hpp"
#include "core/exception/Exceptions.hpp"
#include "core/memory/Memspace.hpp"
#include "core/memory/Prefix.hpp"
#include "core/utils/ProcessTimer.hpp"
#include "core/vspace/vtypeless.hpp"
#include "support/SpyAllocator.hpp"
#include "support/SpyPrefix.hpp"
#include "support/expect_throw.hpp"

namespace tvx
{
    namespace
    {

        using test::SpyAllocator;
        using test::SpyPrefix;
        using Log = std::vector<std::string>;
        using Pointers = std::vector<vtypeless *>;

        // Stands in for a persistent pointer, never mapped: it lists itself the way
        // a pointer does when written.
        struct FakePointer
        {
            // Tests identify a pointer by the address of this member, so a FakePointer must stay
            // in place once it is listed; those that have to die early are held by unique_ptr.
            vtypeless m_handle;

            vtypeless *handle() { return &m_handle; }
            void write(Memspace &memspace) { memspace.addModified(handle()); }
            // The two lists are independent: a cancel trims both, but hands back handles from the
            // modified list and none from this one.
            void markDirty(Memspace &memspace) { memspace.addToFlushList(handle()); }
        };

        struct Spies
        {
            // Declared before the doubles because their initialisers take its address. Reverse
            // destruction order also keeps the log alive until the bundle has dropped its own
            // references to them.
            Log log;
            std::shared_ptr<SpyPrefix> prefix = std::make_shared<SpyPrefix>(4096, &log);
            std::shared_ptr<SpyAllocator> allocator = std::make_shared<SpyAllocator>(4096, &log);

            // Each call builds a separate space over the same two doubles, so spaces from one
            // bundle share their prefix, and a test can inspect the doubles to see what a space
            // asked for.
            Memspace memspace(std::optional<std::uint64_t> uuid = std::nullopt)
            {
                return Memspace(prefix, allocator, uuid);
            }
        };

        // The boundary is strict: a request of exactly one page, 4096 bytes, goes to the allocator
        // unaligned, while 4097 bytes is passed on as aligned. Slot, realm and locality must
        // arrive unchanged.
        TEST(MemspaceTest, AlignsOnlyAllocationsAboveThePageSize)
        {
            Spies spies;
            Memspace memspace = spies.memspace();
            EXPECT_EQ(memspace.getPageSize(), 4096u);
            // The shift is the base-2 logarithm of the page size: 4096 is 2 to the power 12.
            EXPECT_EQ(memspace.getPageShift(), 12u);
            const auto a = memspace.alloc(4096, 3, 1, 1);
            memspace.alloc(4097);
            ASSERT_EQ(spies.allocator->m_requests.size(), 2u);
            const auto &first = spies.allocator->m_requests[0];
            EXPECT_FALSE(first.m_aligned);
            EXPECT_EQ(first.m_slot_num, 3u);
            EXPECT_EQ(first.m_realm_id, 1u);
            EXPECT_EQ(first.m_locality, 1u);
            EXPECT_TRUE(spies.allocator->m_requests[1].m_aligned);

            // Starts at zero so that the 4096 read below can have come from the call alone.
            std::uint64_t size = 0;
            EXPECT_TRUE(memspace.isAddressValid(a, 0, &size));
            EXPECT_EQ(size, 4096u);
            memspace.free(a);
            EXPECT_FALSE(memspace.isAddressValid(a));
        }

        // A request the allocator cannot serve surfaces as the allocator's own exception, with the
        // text unaltered. The type name in it is that of the concrete allocator, and since typeid
        // names differ between compilers, the expected text is built from typeid too.
        TEST(MemspaceTest, AllocatorRefusalsPassThrough)
        {
            Spies spies;
            Memspace memspace = spies.memspace();
            EXPECT_EQ(test::descOf<InternalException>([&] { memspace.allocUnique(10); }),
                      "Allocator: unique allocation not supported by: " +
                          std::string(typeid(SpyAllocator).name()) + "\n");
            EXPECT_EQ(test::descOf<InternalException>([&] { memspace.findAllocation(4096); }),
                      "Allocator: allocation lookup by inner address not supported by: " +
                          std::string(typeid(SpyAllocator).name()) + "\n");
            spies.allocator->m_exhausted = true;
            EXPECT_EQ(test::descOf<InternalException>([&] { memspace.alloc(10); }), "Allocator: out of memory\n");
        }

        // The result of a commit follows the prefix's state number, not the lists. Two listed
        // handles without any changed memory give false, yet both lists are emptied; one changed
        // byte gives true and moves the state on by exactly one.
        TEST(MemspaceTest, CommitReportsWhetherTheStateMoved)
        {
            Spies spies;
            Memspace memspace = spies.memspace();
            FakePointer a, b;
            a.write(memspace);
            b.markDirty(memspace);
            EXPECT_FALSE(memspace.commit());
            EXPECT_TRUE(memspace.getModified().empty());
            EXPECT_TRUE(memspace.getFlushList().empty());
            // The allocator goes first, so what it writes during its commit is still covered by
            // the prefix commit that follows.
            EXPECT_EQ(spies.log, Log({"allocator.commit", "prefix.commit"}));

            const auto address = memspace.alloc(100);
            auto mapped = memspace.getPrefix().mapRange(address, 100, AccessOptions::read | AccessOptions::write);
            // The write goes to offset 3 of the mapped range, which is why the check at the end
            // reads a single byte at address + 3.
            static_cast<std::byte *>(mapped.modify())[3] = std::byte {7};
            mapped.release();
            // Read just before the commit, so the test depends on the step of one and not on the
            // number the spy starts from.
            const auto state = memspace.getStateNum();
            EXPECT_TRUE(memspace.commit());
            EXPECT_EQ(memspace.getStateNum(), state + 1);
            EXPECT_EQ(spies.prefix->storage().contents(address + 3, 1), std::vector<std::byte>({std::byte {7}}));
        }

        // A frame remembers how long both lists were when its section began. Here the outer frame
        // holds sizes 1 and 0 and the inner one 2 and 1, so the inner cancel cuts the lists back
        // to two modified handles and one flushable handle.
        TEST(MemspaceTest, NestedCancelRemovesOnlyTheInnerSection)
        {
            Spies spies;
            Memspace memspace = spies.memspace();
            FakePointer before, a, b, dirty_a, dirty_b;
            before.write(memspace);

            memspace.beginAtomic();
            a.write(memspace);
            dirty_a.markDirty(memspace);
            memspace.beginAtomic();
            EXPECT_EQ(memspace.getAtomicDepth(), 2u);
            b.write(memspace);
            dirty_b.markDirty(memspace);

            // The inner section's dirty_b is dropped from the flush list but is absent from the
            // result, which carries modified handles.
            EXPECT_EQ(memspace.cancelAtomic(), Pointers({b.handle()}));
            EXPECT_EQ(memspace.getModified(), Pointers({before.handle(), a.handle()}));
            EXPECT_EQ(memspace.getFlushList(), Pointers({dirty_a.handle()}));
            EXPECT_EQ(memspace.getAtomicDepth(), 1u);

            // Ending pops the frame and leaves the lists alone, so the outer section's handles
            // stay for the next commit along with the one written before it.
            memspace.endAtomic();
            EXPECT_EQ(memspace.getModified(), Pointers({before.handle(), a.handle()}));
            EXPECT_EQ(memspace.getFlushList(), Pointers({dirty_a.handle()}));
            EXPECT_EQ(memspace.getAtomicDepth(), 0u);
            EXPECT_TRUE(memspace.getAtomicFrames().empty());
            // Beginning commits the allocator before the prefix opens its section, while ending
            // and cancelling detach the allocator before the prefix closes its own. The nested
            // level repeats the same pairs in full.
            EXPECT_EQ(spies.log, Log({"allocator.commit", "prefix.beginAtomic", "allocator.commit", "prefix.beginAtomic",
                                      "allocator.detach", "prefix.cancelAtomic", "allocator.detach",
                                      "prefix.endAtomic"}));
        }

        // The lists do not merge repeats: b, a, b comes back as three entries in the order of
        // writing. The entry made before the section lies below the frame's saved size of 1 and
        // survives.
        TEST(MemspaceTest, CancelReturnsWritesInOrderAndRestoresTheLists)
        {
            Spies spies;
            Memspace memspace = spies.memspace();
            FakePointer before, a, b;
            before.write(memspace);
            memspace.beginAtomic();
            ASSERT_EQ(memspace.getAtomicFrames().size(), 1u);
            EXPECT_EQ(memspace.getAtomicFrames()[0].m_modified_size, 1u);
            EXPECT_EQ(memspace.getAtomicFrames()[0].m_flush_size, 0u);
            b.write(memspace);
            a.write(memspace);
            b.write(memspace);
            EXPECT_EQ(memspace.cancelAtomic(), Pointers({b.handle(), a.handle(), b.handle()}));
            EXPECT_EQ(memspace.getModified(), Pointers({before.handle()}));
        }

        // The counterpart of a cancel: after the end the handle is still listed as modified, so a
        // later commit has it to deal with.
        TEST(MemspaceTest, EndKeepsWhatTheSectionWrote)
        {
            Spies spies;
            Memspace memspace = spies.memspace();
            FakePointer a;
            memspace.beginAtomic();
            a.write(memspace);
            memspace.endAtomic();
            EXPECT_EQ(memspace.getModified(), Pointers({a.handle()}));
        }

        // A handle written and then destroyed reads as null in the lists from then
        // on: the commit and the cancel cut entries of dead handles without
        // reaching them, and the cancel hands out only the handles that live.
        TEST(MemspaceTest, HandlesWrittenThenDestroyedLeaveNothingToReach)
        {
            Spies spies;
            Memspace memspace = spies.memspace();
            FakePointer kept;
            auto gone = std::make_unique<FakePointer>();
            kept.write(memspace);
            gone->write(memspace);
            gone->markDirty(memspace);
            gone.reset();
            // The dead handle's entry turns null in place and is not erased. Erasing it would
            // shift later entries and put the sizes saved in open frames out of step with the
            // list.
            EXPECT_EQ(memspace.getModified(), Pointers({kept.handle(), nullptr}));
            EXPECT_EQ(memspace.getFlushList(), Pointers({nullptr}));
            EXPECT_FALSE(memspace.commit());
            EXPECT_TRUE(memspace.getModified().empty());
            EXPECT_TRUE(memspace.getFlushList().empty());

            kept.write(memspace);
            // The frame opens at size 1, above the entry that kept has just made. Inside the
            // section the list then grows by gone, kept, gone, which reads as null, kept, null
            // once gone is destroyed.
            memspace.beginAtomic();
            gone = std::make_unique<FakePointer>();
            gone->write(memspace);
            kept.write(memspace);
            gone->markDirty(memspace);
            gone->write(memspace);
            gone.reset();
            EXPECT_EQ(memspace.cancelAtomic(), Pointers({kept.handle()}));
            // This is the entry from before the section. The second entry of the same handle, made
            // inside, was cut, so cutting goes by position and not by handle.
            EXPECT_EQ(memspace.getModified(), Pointers({kept.handle()}));
            EXPECT_TRUE(memspace.getFlushList().empty());
        }

        // The lists and the handles they name may go in either order: a space, its
        // copy or a closed space gone before its handles, handles gone before it.
        TEST(MemspaceTest, ListsAndHandlesOutliveEachOther)
        {
            Spies spies;
            // Both handles are declared outside the inner block, so they are still alive when the
            // space that listed them is destroyed.
            auto kept = std::make_unique<FakePointer>();
            auto closed = std::make_unique<FakePointer>();
            {
                Memspace memspace = spies.memspace();
                kept->write(memspace);
                // The copy takes over the entry for kept, so one live handle is now named by the
                // lists of two spaces at once.
                auto copy = std::make_unique<Memspace>(memspace);
                auto gone = std::make_unique<FakePointer>();
                gone->write(*copy);
                gone.reset();
                EXPECT_EQ(copy->getModified(), Pointers({kept->handle(), nullptr}));
                // The copy goes while kept is alive and still listed by the original, so removing
                // one list must leave the handle's link to the other intact.
                copy.reset();
                closed->write(memspace);
                memspace.close();
            }
            // No expectation follows, since the point is that these destructors run without
            // reaching for a list that has already gone.
            kept.reset();
            closed.reset();
        }

        // The refusal comes from the space itself, before the allocator or the prefix is called:
        // the log stays empty and the depth stays at zero instead of wrapping below it.
        TEST(MemspaceTest, UnmatchedEndOrCancelIsRefused)
        {
            Spies spies;
            Memspace memspace = spies.memspace();
            EXPECT_EQ(test::descOf<InternalException>([&] { memspace.endAtomic(); }),
                      "Memspace: no atomic section is open\n");
            EXPECT_EQ(test::descOf<InternalException>([&] { memspace.cancelAtomic(); }),
                      "Memspace: no atomic section is open\n");
            EXPECT_TRUE(spies.log.empty());
            EXPECT_EQ(memspace.getAtomicDepth(), 0u);
        }

        // The refused section never opened: no frame stays behind for a later
        // end or cancel to take, and the next commit is not inside a section.
        TEST(MemspaceTest, RefusedBeginLeavesNoFrameOpen)
        {
            Spies spies;
            spies.prefix->m_atomic_supported = false;
            Memspace memspace = spies.memspace();
            FakePointer a;
            a.write(memspace);
            EXPECT_EQ(test::descOf<InternalException>([&] { memspace.beginAtomic(); }),
                      "Atomic operations not supported by this prefix implementation\n");
            // The prefix refuses after the allocator has already committed, so that commit is on
            // record, but no detach or cancel follows it.
            EXPECT_EQ(spies.log, Log({"allocator.commit", "prefix.beginAtomic"}));
            EXPECT_EQ(memspace.getAtomicDepth(), 0u);
            EXPECT_TRUE(memspace.getAtomicFrames().empty());
            EXPECT_EQ(memspace.getModified(), Pointers({a.handle()}));
            // Checks by behaviour what the depth reports: a cancel after the refused begin finds
            // nothing to take.
            EXPECT_EQ(test::descOf<InternalException>([&] { memspace.cancelAtomic(); }),
                      "Memspace: no atomic section is open\n");

            // Repeats the case with a real in-memory space, so the result does not rest on how the
            // spy refuses.
            Memspace dram = DRAMSpace::create(4096);
            EXPECT_EQ(test::descOf<InternalException>([&] { dram.beginAtomic(); }),
                      "Atomic operations not supported by this prefix implementation\n");
            EXPECT_EQ(dram.getAtomicDepth(), 0u);
            EXPECT_TRUE(dram.getAtomicFrames().empty());
        }

        TEST(MemspaceTest, UuidIsOptional)
        {
            Spies spies;
            Memspace without = spies.memspace();
            // Caught by hand because the function and file carried by the exception are checked as
            // well as its description.
            try {
                without.getUUID();
                ADD_FAILURE() << "no exception";
            } catch (const InternalException &e) {
                EXPECT_EQ(e.getDesc(), "Memspace.UUID is not set\n");
                EXPECT_EQ(e.getFunction(), "getUUID");
                EXPECT_NE(e.getFile().find("core/memory/Memspace"), std::string::npos);
            }
            Memspace with = spies.memspace(0xABCDEFu);
            EXPECT_EQ(with.getUUID(), 0xABCDEFu);
            // The UUID belongs to the space and not to the prefix, so it can still be read after
            // closing.
            with.close();
            EXPECT_EQ(with.getUUID(), 0xABCDEFu);
        }

        // Equality looks at the prefix alone: a and b have different allocators and are equal,
        // while a and c share the allocator and differ.
        TEST(MemspaceTest, EqualWhenSharingThePrefix)
        {
            Spies spies;
            auto other_allocator = std::make_shared<SpyAllocator>();
            Memspace a = spies.memspace();
            Memspace b(spies.prefix, other_allocator);
            Memspace c(std::make_shared<SpyPrefix>(), spies.allocator);
            EXPECT_TRUE(a == b);
            EXPECT_FALSE(a != b);
            EXPECT_TRUE(a != c);
        }

        TEST(MemspaceTest, CloseReleasesAllocatorThenPrefix)
        {
            Spies spies;
            ProcessTimer timer("commit test");
            {
                Memspace memspace = spies.memspace();
                FakePointer a;
                a.write(memspace);
                memspace.beginAtomic();
                // Drops the entries left by beginAtomic so that the final comparison holds just
                // the calls made from the close onwards.
                spies.log.clear();
                EXPECT_EQ(spies.allocator.use_count(), 2);
                memspace.close(&timer);
                EXPECT_TRUE(memspace.isClosed());
                EXPECT_TRUE(memspace.getModified().empty());
                // Closing empties the lists but neither ends nor cancels the open section, hence a
                // depth of 1 here and no atomic call in the log.
                EXPECT_EQ(memspace.getAtomicDepth(), 1u);
                EXPECT_EQ(memspace.getPageSize(), 4096u);
                EXPECT_EQ(spies.allocator.use_count(), 1);
                EXPECT_EQ(spies.prefix.use_count(), 1);
            }
            // Compared after the block, so it also shows that destroying a closed space does not
            // close the doubles a second time.
            EXPECT_EQ(spies.log, Log({"allocator.close", "prefix.close"}));
            EXPECT_EQ(timer.getTask().getSubTasks().count("Memspace::close"), 1u);
        }

        TEST(MemspaceTest, ClosedWithoutAllocatorOrPrefix)
        {
            EXPECT_TRUE(Memspace().isClosed());
            EXPECT_EQ(Memspace().getPageSize(), 0u);
            Spies spies;
            // A prefix without an allocator still counts as closed; both are needed for an open
            // space.
            EXPECT_TRUE(Memspace(spies.prefix, nullptr).isClosed());
            EXPECT_FALSE(spies.memspace().isClosed());
        }

        // A space built from a reference uses the allocator without sharing ownership, so the
        // owning pointer reads null and the caller has to keep the allocator alive. Detach and
        // close are still forwarded to it.
        TEST(MemspaceTest, BorrowedAllocatorIsNotOwned)
        {
            Spies spies;
            SpyAllocator borrowed(4096, &spies.log);
            Memspace memspace(tag_from_reference {}, spies.prefix, borrowed);
            EXPECT_EQ(memspace.getAllocatorPtr(), nullptr);
            EXPECT_EQ(&memspace.getAllocator(), &borrowed);
            memspace.alloc(10);
            EXPECT_EQ(borrowed.m_requests.size(), 1u);
            memspace.detach();
            memspace.close();
            EXPECT_EQ(spies.log, Log({"allocator.detach", "allocator.close", "prefix.close"}));
        }

        // A space may be built with its prefix alone and given the allocator later. The page size
        // then follows the prefix passed to init, here 8192 in place of 4096.
        TEST(MemspaceTest, InitCompletesATwoPhaseBuild)
        {
            Spies spies;
            Memspace memspace(spies.prefix, nullptr);
            BaseStorage *storage = &memspace.getStorage();
            auto bigger = std::make_shared<SpyPrefix>(8192);
            memspace.init(bigger, spies.allocator);
            EXPECT_FALSE(memspace.isClosed());
            EXPECT_EQ(&memspace.getAllocator(), spies.allocator.get());
            EXPECT_EQ(memspace.getPageSize(), 8192u);
            // Kept from construction.
            EXPECT_EQ(&memspace.getStorage(), storage);
            EXPECT_EQ(memspace.getPageShift(), 12u);
        }

        TEST(MemspaceTest, CopySharesPrefixAndAllocatorAndCopiesLists)
        {
            Spies spies;
            Memspace memspace = spies.memspace(5);
            FakePointer a;
            a.write(memspace);
            memspace.beginAtomic();
            Memspace copy = memspace;
            // The three owners are the bundle, the space and its copy.
            EXPECT_EQ(spies.prefix.use_count(), 3);
            EXPECT_EQ(spies.allocator.use_count(), 3);
            EXPECT_EQ(copy.getModified(), memspace.getModified());
            EXPECT_EQ(copy.getAtomicDepth(), 1u);
            EXPECT_EQ(copy.getUUID(), 5u);
            EXPECT_EQ(copy, memspace);
        }

        // The numbers are planted in the spy and must come back unchanged, which shows that the
        // space asks the prefix and keeps no state number of its own. Reading the state or access
        // type leaves no log entry.
        TEST(MemspaceTest, ForwardsStateAndRefreshToThePrefix)
        {
            Spies spies;
            spies.prefix->m_state_num = 5;
            spies.prefix->m_refresh_available = true;
            spies.prefix->m_refresh_result = 11;
            Memspace memspace = spies.memspace();
            EXPECT_EQ(memspace.getStateNum(), 5u);
            EXPECT_EQ(memspace.getAccessType(), AccessType::READ_WRITE);
            EXPECT_TRUE(memspace.beginRefresh());
            EXPECT_EQ(memspace.completeRefresh(), 11u);
            EXPECT_EQ(spies.log, Log({"prefix.beginRefresh", "prefix.completeRefresh"}));
        }

    }
}
