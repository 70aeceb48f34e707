/*
 * Takes a persistent pointer through its states, unmapped, mapped for reading and mapped for
 * writing, and checks what an operation does to the flags, the lock, the cached size and the
 * modified list. A table covers the plain transitions; the other tests take single rules further,
 * such as copies and moves, failures injected into the size request or the mapping, and two
 * threads making the first read. The fixture's allocator and prefix log their calls, so the cost
 * of a step is the difference between the counts before and after it.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/exception/Exceptions.hpp"
#include "core/memory/ResourceLock.hpp"
#include "core/vspace/v_ptr.hpp"
#include "support/TestDRAMSpace.hpp"
#include "support/expect_throw.hpp"
#include "support/test_records.hpp"

namespace tvx
{
    namespace
    {

        using test::o_fixed_pair;
        using test::o_owner;
        using test::TestDRAMSpace;

        constexpr std::uint16_t UNMAPPED = 0;
        constexpr std::uint16_t READ = vtypeless::RESOURCE_READ;
        // A write mapping carries the read bit too, which is why reads through it find the record
        // mapped and make no new mapping.
        constexpr std::uint16_t WRITE = vtypeless::RESOURCE_READ | vtypeless::RESOURCE_WRITE;

        // One record type of each kind, so that both branches of v_ptr::fetchSize are run: a size
        // known from the type and a size asked of the allocator.
        static_assert(FixedSizeRecord<o_fixed_pair>);
        static_assert(!FixedSizeRecord<o_owner>);

        class VPtrTest : public ::testing::Test
        {
        protected:
            TestDRAMSpace m_space;
            Memspace &m_memspace = m_space.m_memspace;

            std::size_t maps() const { return m_space.m_prefix->m_calls.size(); }
            // Needs at least one logged call, as it takes the last element without a test for
            // empty.
            const test::TestDRAMPrefix::MapCall &lastMap() const { return m_space.m_prefix->m_calls.back(); }
            std::size_t listed() const { return m_memspace.getModified().size(); }
        };

        enum class Start
        {
            unmapped,
            read,
            write
        };

        enum class Op
        {
            read,
            read_sized,
            modify,
            detach,
            commit,
            reset,
            destroy,
            copy_to,
            move_to
        };

        // One transition of the pointer's state table, as seen on the pointer that
        // the operation leaves behind (the target of a copy or a move).
        struct Transition
        {
            Start m_start;
            Op m_op;
            std::uint16_t m_flags;
            bool m_attached;
            bool m_null;
            // Mapping calls and list entries added by the operation alone, without those needed to
            // reach the start state.
            std::size_t m_new_maps;
            std::size_t m_new_listed;
        };

        TEST_F(VPtrTest, StateTable)
        {
            // Three start states times nine operations. Destroying an unmapped pointer costs one
            // mapping because the record is read to let it release what it owns; a mapped one is
            // read in place. Modify from read costs one as well, since a read mapping is replaced
            // and not widened.
            const std::vector<Transition> table = {
                {Start::unmapped, Op::read, READ, true, false, 1, 0},
                {Start::unmapped, Op::read_sized, READ, true, false, 1, 0},
                {Start::unmapped, Op::modify, WRITE, true, false, 1, 1},
                {Start::unmapped, Op::detach, UNMAPPED, false, false, 0, 0},
                {Start::unmapped, Op::commit, UNMAPPED, false, false, 0, 0},
                {Start::unmapped, Op::reset, UNMAPPED, false, true, 0, 0},
                {Start::unmapped, Op::destroy, UNMAPPED, false, true, 1, 0},
                {Start::unmapped, Op::copy_to, UNMAPPED, false, false, 0, 0},
                {Start::unmapped, Op::move_to, UNMAPPED, false, false, 0, 0},
                {Start::read, Op::read, READ, true, false, 0, 0},
                {Start::read, Op::read_sized, READ, true, false, 0, 0},
                {Start::read, Op::modify, WRITE, true, false, 1, 1},
                {Start::read, Op::detach, UNMAPPED, false, false, 0, 0},
                {Start::read, Op::commit, UNMAPPED, false, false, 0, 0},
                {Start::read, Op::reset, UNMAPPED, false, true, 0, 0},
                {Start::read, Op::destroy, UNMAPPED, false, true, 0, 0},
                {Start::read, Op::copy_to, READ, true, false, 0, 0},
                {Start::read, Op::move_to, READ, true, false, 0, 0},
                {Start::write, Op::read, WRITE, true, false, 0, 0},
                {Start::write, Op::read_sized, WRITE, true, false, 0, 0},
                {Start::write, Op::modify, WRITE, true, false, 0, 0},
                {Start::write, Op::detach, UNMAPPED, false, false, 0, 0},
                {Start::write, Op::commit, UNMAPPED, false, false, 0, 0},
                {Start::write, Op::reset, UNMAPPED, false, true, 0, 0},
                {Start::write, Op::destroy, UNMAPPED, false, true, 0, 0},
                // A copy is not on the modified list, so it is never write-mapped.
                {Start::write, Op::copy_to, READ, true, false, 0, 0},
                {Start::write, Op::move_to, READ, true, false, 0, 0},
            };
            for (const Transition &row : table) {
                SCOPED_TRACE(testing::Message() << "start " << int(row.m_start) << " op " << int(row.m_op));
                // A fresh record for each row, since a destroy row frees its own and a modify row
                // leaves a value behind.
                const auto address = m_memspace.alloc(sizeof(o_fixed_pair));
                v_ptr<o_fixed_pair> ptr(m_memspace, address);
                if (row.m_start == Start::read) {
                    ptr.assureInitialized();
                } else if (row.m_start == Start::write) {
                    ptr.modify();
                }
                const std::size_t maps_before = maps();
                const std::size_t listed_before = listed();
                v_ptr<o_fixed_pair> target;
                const v_ptr<o_fixed_pair> *result = &ptr;
                switch (row.m_op) {
                    case Op::read:
                        EXPECT_EQ(ptr->m_first, 0u);
                        break;
                    case Op::read_sized:
                        // Half of the 16-byte record. From a mapped start state the size has no
                        // effect, so those rows expect no mapping call.
                        ptr.assureInitialized(8);
                        break;
                    case Op::modify:
                        ptr.modify().m_first = 5;
                        break;
                    case Op::detach:
                        ptr.detach();
                        break;
                    case Op::commit:
                        ptr.commit();
                        break;
                    case Op::reset:
                        ptr.reset();
                        break;
                    case Op::destroy:
                        ptr.destroy();
                        break;
                    case Op::copy_to:
                        target = ptr;
                        result = &target;
                        break;
                    case Op::move_to:
                        target = std::move(ptr);
                        result = &target;
                        break;
                }
                EXPECT_EQ(result->getFlags(), row.m_flags);
                EXPECT_EQ(result->isAttached(), row.m_attached);
                EXPECT_EQ(result->isNull(), row.m_null);
                // Null results share no rule for the memory space: reset drops it and destroy
                // keeps it, so these checks are left out for them.
                if (!row.m_null) {
                    EXPECT_EQ(result->getAddress(), address);
                    EXPECT_EQ(result->getMemspacePtr(), &m_memspace);
                }
                EXPECT_EQ(maps() - maps_before, row.m_new_maps);
                EXPECT_EQ(listed() - listed_before, row.m_new_listed);
                // Without a new call the last one logged would belong to the start state or to an
                // earlier row.
                if (row.m_new_maps == 1) {
                    const bool writes = row.m_op == Op::modify;
                    EXPECT_EQ(lastMap().m_access, writes ? (AccessOptions::read | AccessOptions::write)
                                                         : FlagSet<AccessOptions>(AccessOptions::read));
                    EXPECT_EQ(lastMap().m_size, row.m_op == Op::read_sized ? 8u : sizeof(o_fixed_pair));
                }
                if (row.m_new_listed == 1) {
                    EXPECT_EQ(m_memspace.getModified().back(), static_cast<vtypeless *>(&ptr));
                }
                // The list keeps its entries across rows while ptr ends with this pass, so the
                // next row has to start from an empty list.
                m_memspace.getModified().clear();
            }
        }

        TEST_F(VPtrTest, ModifyOnAWriteMappedPointerOnlyReturnsTheRecord)
        {
            v_ptr<o_fixed_pair> ptr(m_memspace, m_memspace.alloc(16));
            o_fixed_pair *first = &ptr.modify();
            // Taking the number of dirty pages also resets it, so the check after the second
            // modify sees that call's effect alone.
            EXPECT_EQ(m_space.takeDirtyPages(), 1u);
            const std::size_t maps_before = maps();
            // The write bit is set and the lock is still live, so modify returns the buffer before
            // it reaches the latch.
            o_fixed_pair *second = &ptr.modify();
            EXPECT_EQ(first, second);
            EXPECT_EQ(maps(), maps_before);
            EXPECT_EQ(listed(), 1u);
            // The range lock was not marked again.
            EXPECT_EQ(m_space.takeDirtyPages(), 0u);
        }

        TEST_F(VPtrTest, ModifyAfterReadRemapsForWritingAndMarksDirty)
        {
            v_ptr<o_fixed_pair> ptr(m_memspace, m_memspace.alloc(16), AccessOptions::no_cache);
            ptr.assureInitialized();
            EXPECT_EQ(lastMap().m_access, AccessOptions::no_cache | AccessOptions::read);
            EXPECT_EQ(m_space.takeDirtyPages(), 0u);
            // The read lock is released and a new one taken, so a reference to the record obtained
            // before this call must not be used after it.
            ptr.modify().m_second = 9;
            EXPECT_EQ(ptr.getFlags(), WRITE);
            EXPECT_EQ(lastMap().m_access, FlagSet<AccessOptions>({AccessOptions::no_cache, AccessOptions::read,
                                                                  AccessOptions::write}));
            EXPECT_EQ(m_space.takeDirtyPages(), 1u);
            EXPECT_EQ(m_memspace.getModified(), std::vector<vtypeless *>({&ptr}));
            EXPECT_EQ(ptr->m_second, 9u);
        }

        TEST_F(VPtrTest, ModifyDetachModifyListsThePointerTwice)
        {
            v_ptr<o_fixed_pair> ptr(m_memspace, m_memspace.alloc(16));
            ptr.modify().m_first = 1;
            // Detach drops the mapping and the flags but not the list entry. The next modify
            // starts from unmapped and lists the pointer again, so whoever walks the list has to
            // cope with the same pointer twice.
            ptr.detach();
            EXPECT_EQ(ptr.getCachedSize(), std::optional<std::uint32_t>(16));
            ptr.modify().m_first = 2;
            EXPECT_EQ(m_memspace.getModified(), std::vector<vtypeless *>({&ptr, &ptr}));
            v_ptr<o_fixed_pair> fresh(m_memspace, ptr.getAddress());
            EXPECT_EQ(fresh->m_first, 2u);
        }

        TEST_F(VPtrTest, RecordSizeIsFixedOrAskedOfTheAllocatorOnce)
        {
            // Holds the realm of each size request, so its length is the number of times the
            // allocator was asked.
            auto &realms = m_space.m_allocator->m_size_realms;
            v_ptr<o_fixed_pair> fixed(m_memspace, m_memspace.alloc(16));
            fixed.modify();
            fixed.detach();
            fixed.assureInitialized();
            EXPECT_TRUE(realms.empty());
            EXPECT_EQ(lastMap().m_size, 16u);

            // Sixteen bytes were requested but the test allocator reports a page, and that answer
            // becomes the mapped and cached size. The modify after the detach takes it from the
            // cache, leaving one entry in the log.
            v_ptr<o_owner> sized(m_memspace, m_memspace.alloc(16));
            sized.assureInitialized();
            sized.detach();
            sized.modify();
            EXPECT_EQ(realms, std::vector<std::uint8_t>({0}));
            EXPECT_EQ(lastMap().m_size, TestDRAMSpace::PAGE);
            EXPECT_EQ(sized.getCachedSize(), std::optional<std::uint32_t>(TestDRAMSpace::PAGE));

            v_ptr<o_owner, 0, 1> realm_one(m_memspace, m_memspace.alloc(16));
            realm_one.assureInitialized();
            EXPECT_EQ(realms, std::vector<std::uint8_t>({0, 1}));
        }

        TEST_F(VPtrTest, ExplicitSizeMapsExactlyThatAndLeavesTheCachedSize)
        {
            v_ptr<o_owner> ptr(m_memspace, m_memspace.alloc(16));
            // A given size bypasses fetchSize, so no request is made and the cache stays empty.
            ptr.assureInitialized(12);
            EXPECT_EQ(lastMap().m_size, 12u);
            EXPECT_FALSE(ptr.getCachedSize());
            EXPECT_TRUE(m_space.m_allocator->m_size_realms.empty());

            ptr.detach();
            ptr.assureInitialized();
            ptr.detach();
            ptr.assureInitialized(12);
            EXPECT_EQ(ptr.getCachedSize(), std::optional<std::uint32_t>(TestDRAMSpace::PAGE));
            const std::size_t maps_before = maps();
            // Already mapped, so the call returns without looking at the size: the 12-byte mapping
            // is kept and not cut to 8.
            ptr.assureInitialized(8);
            EXPECT_EQ(maps(), maps_before);
        }

        TEST_F(VPtrTest, CopySharesTheMappingButMustRegisterItsOwnWrite)
        {
            v_ptr<o_fixed_pair> ptr(m_memspace, m_memspace.alloc(16));
            ptr.modify().m_first = 3;
            const std::uint32_t before = ptr.use_count();
            v_ptr<o_fixed_pair> copy(ptr);
            EXPECT_EQ(ptr.use_count(), before + 1);
            EXPECT_EQ(copy.use_count(), before + 1);
            EXPECT_EQ(copy.getMemLock(), ptr.getMemLock());
            EXPECT_EQ(copy.getCachedSize(), ptr.getCachedSize());
            EXPECT_EQ(copy, ptr);
            EXPECT_EQ(ptr.getFlags(), WRITE);
            // Without the write bit the copy's first modify cannot return early and has to map,
            // mark and list for itself. Were the bit copied, the copy's write would go through
            // without a list entry of its own.
            EXPECT_EQ(copy.getFlags(), READ);
            EXPECT_EQ(listed(), 1u);
            EXPECT_EQ(copy->m_first, 3u);

            // After a commit the original is no longer listed; the copy's write
            // must list it and dirty the page again.
            m_memspace.commit();
            // Empties the dirty count, so that the 1 below can come just from the copy's write.
            m_space.takeDirtyPages();
            copy.modify().m_first = 4;
            EXPECT_EQ(m_memspace.getModified(), std::vector<vtypeless *>({&copy}));
            EXPECT_EQ(m_space.takeDirtyPages(), 1u);
        }

        TEST_F(VPtrTest, MoveLeavesTheSourceWithoutAddressSpaceOrMapping)
        {
            v_ptr<o_fixed_pair> ptr(m_memspace, m_memspace.alloc(16), AccessOptions::no_flush);
            ptr.modify();
            const auto address = ptr.getAddress();
            const std::uint32_t before = ptr.use_count();
            v_ptr<o_fixed_pair> moved(std::move(ptr));
            EXPECT_EQ(moved.getAddress(), address);
            EXPECT_EQ(moved.getMemspacePtr(), &m_memspace);
            // The lock is handed over and gains no owner, unlike in a copy, which adds one.
            EXPECT_EQ(moved.use_count(), before);
            EXPECT_EQ(ptr.getAddress(), 0u);
            EXPECT_EQ(ptr.getMemspacePtr(), nullptr);
            EXPECT_FALSE(ptr.isAttached());
            // Flags, options and cached size stay behind in the source although its lock is gone,
            // so the flags of a moved-from pointer say nothing about a mapping. Give it a new
            // value before using it again.
            EXPECT_EQ(ptr.getFlags(), WRITE);
            EXPECT_EQ(ptr.getAccessMode(), AccessOptions::no_flush);
            EXPECT_EQ(ptr.getCachedSize(), std::optional<std::uint32_t>(16));
        }

        TEST_F(VPtrTest, ResetKeepsTheListEntryAndTheAccessOptions)
        {
            v_ptr<o_fixed_pair> ptr(m_memspace, m_memspace.alloc(16), AccessOptions::no_cache);
            ptr.modify();
            // Goes further than detach: the address, memory space and cached size are forgotten
            // too. The list entry remains, so whoever walks the list can meet a null pointer.
            ptr.reset();
            EXPECT_EQ(ptr.getFlags(), UNMAPPED);
            EXPECT_FALSE(ptr.isAttached());
            EXPECT_EQ(ptr.getAddress(), 0u);
            EXPECT_EQ(ptr.getMemspacePtr(), nullptr);
            EXPECT_FALSE(ptr.getCachedSize());
            EXPECT_EQ(ptr.getAccessMode(), AccessOptions::no_cache);
            EXPECT_EQ(m_memspace.getModified(), std::vector<vtypeless *>({&ptr}));
        }

        TEST_F(VPtrTest, DestroyReleasesWhatTheRecordOwnsThenFreesIt)
        {
            const auto owned = m_memspace.alloc(16);
            const auto address = m_memspace.alloc(16);
            v_ptr<o_owner> ptr(m_memspace, address);
            // Builds the record in the mapped bytes and hands it the address of the other
            // allocation, so that its destroy has something to free.
            new (&ptr.modify()) o_owner(7, owned);
            ptr.destroy();
            // The record's own destroy runs first, while it is still mapped and allocated; it
            // needs its stored address to free what it owns.
            EXPECT_EQ(m_space.m_allocator->m_freed, std::vector<std::uint64_t>({owned, address}));
            EXPECT_EQ(ptr.getAddress(), 0u);
            EXPECT_EQ(ptr.getFlags(), UNMAPPED);
            EXPECT_FALSE(ptr.getCachedSize());
            EXPECT_FALSE(ptr.isAttached());
            // Unlike reset, destroy keeps the memory space, so the pointer stays bound to it with
            // address 0.
            EXPECT_EQ(ptr.getMemspacePtr(), &m_memspace);
        }

        TEST_F(VPtrTest, FailedReadMappingLeavesThePointerUsable)
        {
            v_ptr<o_owner> ptr(m_memspace, m_memspace.alloc(16));
            m_space.m_allocator->m_size_failures = 1;
            EXPECT_EQ(test::descOf<InternalException>([&] { ptr.assureInitialized(); }), "injected size failure\n");
            EXPECT_EQ(ptr.getFlags(), UNMAPPED);
            EXPECT_FALSE(ptr.getCachedSize());

            // This time the size request succeeds and fills the cache before the mapping fails.
            m_space.m_prefix->m_failures = 1;
            EXPECT_EQ(test::descOf<InternalException>([&] { ptr.assureInitialized(); }), "injected mapping failure\n");
            EXPECT_EQ(ptr.getFlags(), UNMAPPED);
            EXPECT_FALSE(ptr.isAttached());
            // The size worked out before the mapping failed stays.
            EXPECT_EQ(ptr.getCachedSize(), std::optional<std::uint32_t>(TestDRAMSpace::PAGE));

            EXPECT_EQ(ptr->m_value, 0u);
            EXPECT_EQ(ptr.getFlags(), READ);
            // Three attempts made two requests: the first failed, the second filled the cache, and
            // the third took the size from there.
            EXPECT_EQ(m_space.m_allocator->m_size_realms.size(), 2u);
        }

        TEST_F(VPtrTest, FailedWriteMappingClearsTheMappedBits)
        {
            v_ptr<o_fixed_pair> ptr(m_memspace, m_memspace.alloc(16));
            // Starts from a read mapping because modify releases it before asking for the new one;
            // after the failure neither exists.
            ptr.assureInitialized();
            m_space.m_prefix->m_failures = 1;
            EXPECT_EQ(test::descOf<InternalException>([&] { ptr.modify(); }), "injected mapping failure\n");
            // The read mapping is gone, and the flag word says so.
            EXPECT_EQ(ptr.getFlags(), UNMAPPED);
            EXPECT_FALSE(ptr.isAttached());
            EXPECT_EQ(listed(), 0u);
            EXPECT_EQ(ptr->m_first, 0u);

            m_space.m_prefix->m_failures = 1;
            EXPECT_THROW(ptr.modify(), InternalException);
            // The injected failures are used up, so this attempt goes through. The single list
            // entry shows that the failed ones left none.
            ptr.modify().m_first = 11;
            EXPECT_EQ(ptr.getFlags(), WRITE);
            EXPECT_EQ(m_memspace.getModified(), std::vector<vtypeless *>({&ptr}));
            v_ptr<o_fixed_pair> fresh(m_memspace, ptr.getAddress());
            EXPECT_EQ(fresh->m_first, 11u);
        }

        TEST_F(VPtrTest, FailedSizeInModifyClearsTheMappedBits)
        {
            v_ptr<o_owner> ptr(m_memspace, m_memspace.alloc(16));
            // Mapping with an explicit size leaves the cached size empty. A plain read would have
            // cached it, and modify would then never make the size request that is to fail.
            ptr.assureInitialized(16);
            m_space.m_allocator->m_size_failures = 1;
            // The size is fetched after the read lock is released, so a failure here has to reset
            // the flags just as a failed mapping does.
            EXPECT_EQ(test::descOf<InternalException>([&] { ptr.modify(); }), "injected size failure\n");
            EXPECT_EQ(ptr.getFlags(), UNMAPPED);
            EXPECT_FALSE(ptr.isAttached());
            ptr.modify().m_value = 1;
            EXPECT_EQ(ptr.getFlags(), WRITE);
        }

        TEST_F(VPtrTest, HandlesAreEqualByMemspaceAndAddress)
        {
            // A copy of the memory space is a different object, and handles compare by the object
            // they are bound to, so the same address in the copy is unequal.
            Memspace other = m_memspace;
            const auto address = m_memspace.alloc(16);
            v_ptr<o_fixed_pair> a(m_memspace, address);
            v_ptr<o_fixed_pair> b(m_memspace, address);
            b.assureInitialized();
            EXPECT_EQ(a, b);
            EXPECT_NE(a, v_ptr<o_fixed_pair>(other, address));
            EXPECT_NE(a, v_ptr<o_fixed_pair>(m_memspace, m_memspace.alloc(16)));
            EXPECT_EQ(v_ptr<o_fixed_pair>(), v_ptr<o_fixed_pair>());
            // Both have address 0, but one is bound to a memory space and the other to none.
            EXPECT_NE(v_ptr<o_fixed_pair>(m_memspace, 0), v_ptr<o_fixed_pair>());
        }

        TEST_F(VPtrTest, ConcurrentFirstReadsMapOnce)
        {
            // Repeated because a collision of two first reads depends on timing; each round needs
            // a new, unmapped pointer.
            for (int round = 0; round < 200; ++round) {
                v_ptr<o_fixed_pair> ptr(m_memspace, m_memspace.alloc(16));
                const std::size_t maps_before = maps();
                std::atomic<bool> go = false;
                // Starts at 1, so that a 0 shows the thread really read the record.
                std::uint64_t seen[2] = {1, 1};
                auto reader = [&](int i) {
                    // Both threads spin here until released together, which makes it likelier that
                    // both find the pointer unmapped.
                    while (!go.load()) {
                    }
                    seen[i] = ptr->m_first;
                };
                std::thread a(reader, 0);
                std::thread b(reader, 1);
                go = true;
                a.join();
                b.join();
                // The thread that gets the latch maps, and the other uses the same lock. A second
                // mapping would replace the lock while the first thread may be reading through it.
                EXPECT_EQ(maps() - maps_before, 1u);
                EXPECT_EQ(seen[0], 0u);
                EXPECT_EQ(seen[1], 0u);
                EXPECT_EQ(ptr.getFlags(), READ);
                m_memspace.free(ptr.getAddress());
            }
        }

    }
}
