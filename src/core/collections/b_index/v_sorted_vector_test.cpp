/*
 * Exercises the sorted-vector handle against a test memory space whose allocator and prefix log
 * their calls, so a test can check where a record lives and what was allocated, freed or mapped as
 * well as the items it holds. Most cases build a record through the fixture, act through the
 * handle, then compare capacity, address and items. A changed address is the sign that a record
 * was reallocated. Hooks are lambdas that count or collect items, which shows when an item leaves
 * through an erase or destroy and when it is merely copied to a new record.
 */
#include "core/collections/b_index/v_sorted_vector.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <stdexcept>
#include <vector>

#include "core/collections/b_index/key_value.hpp"
#include "core/exception/Exceptions.hpp"
#include "core/vspace/make_shared_void.hpp"
#include "support/TestDRAMSpace.hpp"
#include "support/bindex_items.hpp"
#include "support/expect_throw.hpp"

namespace tvx
{
    namespace
    {

        using test::TypedItem;
        using U64Vector = v_sorted_vector<std::uint64_t>;
        using Entry = key_value<std::uint64_t, std::uint64_t>;
        using EntryVector = v_sorted_vector<Entry>;
        using TypedVector = v_sorted_vector<TypedItem>;

        // The trailing newline belongs to the expected text, since the whole string returned by
        // descOf is compared.
        const std::string decode_error = "Data decoding error: corrupt data detected\n";

        // Copies the items out in stored order. The element type comes from at(0) inside decltype,
        // which is never evaluated, so an empty record works too.
        template <typename V> auto itemsOf(const V &v)
        {
            const auto &r = v.record();
            return std::vector<decltype(r.at(0))>(r.begin(), r.end());
        }

        // Gives the even numbers 0, 2, 4 and so on, already ascending as the range constructor
        // requires. Odd keys are therefore certain to be absent while still falling between stored
        // items.
        std::vector<std::uint64_t> range(std::uint64_t n)
        {
            std::vector<std::uint64_t> items(n);
            for (std::uint64_t i = 0; i < n; ++i) {
                items[i] = i * 2;
            }
            return items;
        }

        // GoogleTest builds a new fixture for each test, so the allocator and mapping logs start
        // afresh. m_memspace refers into m_space and must stay declared after it.
        class SortedVectorTest : public ::testing::Test
        {
        protected:
            test::TestDRAMSpace m_space;
            Memspace &m_memspace = m_space.m_memspace;

            // The capacity stays exactly as given while the items fit, even 0 for no items or 3
            // for three; a smaller one would be doubled by the constructor. The table tests rely
            // on this to start from odd capacities.
            U64Vector filled(std::uint32_t capacity, std::uint64_t count, sv_state state = sv_state::plain)
            {
                const auto items = range(count);
                return U64Vector(m_memspace, items.data(), items.data() + count, capacity, state);
            }

            // Overwrites the first 8 bytes of a record, capacity then size, and leaves the state
            // at offset 8 and the slots alone. It maps the range directly, so the handle's header
            // check does not run and impossible values can be stored.
            void writeHeader(std::uint64_t address, std::uint32_t capacity, std::uint32_t size)
            {
                MemLock lock = m_memspace.getPrefix().mapRange(address, 8, AccessOptions::write);
                const std::uint32_t header[2] = {capacity, size};
                std::memcpy(lock.modify(), header, 8);
            }
        };

        TEST_F(SortedVectorTest, ANewRecordIsItsHeaderAndTheSlots)
        {
            U64Vector v(m_memspace);
            ASSERT_EQ(m_space.m_allocator->m_requests.size(), 1u);
            // The header takes 12 bytes and each slot 8, so the default 8 slots need 12 + 8 × 8 =
            // 76 bytes.
            EXPECT_EQ(m_space.m_allocator->m_requests[0].m_size, 76u);
            EXPECT_EQ(m_space.bytesAt(v.getAddress(), 12), (std::vector<std::uint8_t> {8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
            EXPECT_EQ(v.capacity(), 8u);
            EXPECT_EQ(v.size(), 0u);
            // A capacity given for an empty record is used as it stands: 3 is not rounded up to a
            // power of two. The ninth byte shows the compact state stored as 1.
            U64Vector compacting(m_memspace, 3, sv_state::compact);
            EXPECT_EQ(m_space.bytesAt(compacting.getAddress(), 12),
                      (std::vector<std::uint8_t> {3, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0}));
        }

        TEST_F(SortedVectorTest, RangeCreationCapacities)
        {
            struct Case
            {
                std::uint64_t count;
                std::optional<std::uint64_t> given;
                std::uint32_t capacity;
            };
            // Without a given capacity, 9 items take 1 doubled up to 16. A given 3 for 5 items
            // doubles once to 6, not to a power of two. 0x100000004 keeps its low 32 bits, 4,
            // which hold the 4 items. A given 0 is raised to 1 before doubling, so 2 items get 2
            // slots.
            const std::vector<Case> cases = {
                {0, {}, 1},  {1, {}, 1}, {2, {}, 2},  {5, {}, 8},    {8, {}, 8},
                {9, {}, 16}, {3, 64, 64}, {5, 3, 6}, {4, 0x100000004ull, 4}, {2, 0, 2},
            };
            for (const auto &c : cases) {
                const auto items = range(c.count);
                U64Vector v(m_memspace, items.data(), items.data() + c.count, c.given);
                EXPECT_EQ(v.capacity(), c.capacity) << c.count;
                EXPECT_EQ(itemsOf(v), items);
                EXPECT_EQ(m_space.m_allocator->m_requests.back().m_size, 12 + 8u * c.capacity);
            }
        }

        TEST_F(SortedVectorTest, GrowVectorTable)
        {
            struct Case
            {
                std::uint32_t capacity;
                std::uint64_t size;
                std::uint64_t n;
                std::optional<std::uint32_t> maximum;
                bool moved;
                std::uint32_t after;
            };
            // Growing 8 slots for 33 items goes 16, 32, 64. From 256 for 257 the doubling gives
            // 512, which the maximum cuts to 510. From 510 for 511 the cut brings 1020 back to
            // 510, no gain, so nothing moves even though the request is not met. Capacity 0 counts
            // as 1 and reaches 8 for 5 items.
            const std::vector<Case> cases = {
                {8, 3, 8, {}, false, 8},      {8, 3, 9, {}, true, 16},     {8, 3, 33, {}, true, 64},
                {256, 256, 257, 510, true, 510}, {510, 510, 511, 510, false, 510}, {0, 0, 5, {}, true, 8},
                {0, 0, 1, {}, true, 1},       {3, 3, 4, {}, true, 6},
            };
            for (const auto &c : cases) {
                U64Vector v = filled(c.capacity, c.size);
                const auto address = v.getAddress();
                EXPECT_EQ(v.growVector(c.n, c.maximum), c.moved) << c.capacity << " " << c.n;
                EXPECT_EQ(v.capacity(), c.after);
                // The new record is allocated before the old one is freed, so a move cannot land
                // on the same address and comparing addresses is reliable.
                EXPECT_EQ(v.getAddress() != address, c.moved);
                EXPECT_EQ(itemsOf(v), range(c.size));
            }
        }

        TEST_F(SortedVectorTest, ACapacityBeyondU32IsRefused)
        {
            U64Vector v(m_memspace, 1);
            // The request is 2^32, one more than a u32 holds. The error is raised while computing
            // the capacity, before any allocation, which is why the capacity is still 1
            // afterwards.
            EXPECT_EQ(test::descOf<InternalException>([&] { v.growVector(0x100000000ull); }),
                      "Sorted vector capacity out of range: 4294967296\n");
            EXPECT_EQ(v.capacity(), 1u);
            // Both calls double up to 2^32 and are then limited to 0xFFFFFFFF. The doubling has to
            // be done in 64 bits: in 32 bits 0x80000000 would wrap to 0 and the loop would never
            // end.
            EXPECT_EQ(U64Vector::grownCapacity(1, 0xFFFFFFFFull), 0xFFFFFFFFull);
            EXPECT_EQ(U64Vector::grownCapacity(0x80000000ull, 0x80000001ull), 0xFFFFFFFFull);
        }

        TEST_F(SortedVectorTest, CompactTable)
        {
            struct Case
            {
                std::uint32_t capacity, size;
                bool moved;
                std::uint32_t after;
            };
            // The target is the smallest power of two holding the items: 5 items give 8 and 17
            // give 32. Targets of 4 or less are skipped, so 3 or 4 items stay in 64 slots, and
            // sizes 0 and 1 return early. With 9 items in 16 slots the target equals the capacity
            // and nothing moves.
            const std::vector<Case> cases = {
                {64, 4, false, 64}, {64, 5, true, 8},  {16, 9, false, 16}, {64, 1, false, 64},
                {64, 3, false, 64}, {64, 17, true, 32}, {8, 8, false, 8},  {64, 0, false, 64},
            };
            for (const auto &c : cases) {
                U64Vector v = filled(c.capacity, c.size);
                EXPECT_EQ(v.compact(), c.moved) << c.capacity << " " << c.size;
                EXPECT_EQ(v.capacity(), c.after);
                EXPECT_EQ(itemsOf(v), range(c.size));
            }
        }

        TEST_F(SortedVectorTest, ReallocationKeepsStateAndHookAndFreesTheOldRecordSilently)
        {
            std::vector<std::uint64_t> hooked;
            const auto items = range(5);
            U64Vector v(m_memspace, items.data(), items.data() + 5, 64, sv_state::compact,
                        [&](const std::uint64_t &x) { hooked.push_back(x); });
            const auto old = v.getAddress();
            // Five items shrink 64 slots to 8; the later growth for 20 doubles 8 to 32. Both moves
            // must carry the state and the hook over, or the final destroy would report nothing.
            EXPECT_TRUE(v.compact());
            EXPECT_EQ(m_space.m_allocator->m_freed, (std::vector<std::uint64_t> {old}));
            EXPECT_TRUE(hooked.empty());
            EXPECT_EQ(v.state(), sv_state::compact);
            EXPECT_TRUE(v.growVector(20));
            EXPECT_EQ(v.state(), sv_state::compact);
            EXPECT_TRUE(hooked.empty());
            v.destroy();
            EXPECT_EQ(hooked, items);
        }

        TEST_F(SortedVectorTest, DestroyCallsTheHookInOrderOrReadsNothing)
        {
            U64Vector v = filled(8, 3);
            const auto address = v.getAddress();
            U64Vector opened(mptr(m_memspace, address));
            // Counted after the handle is opened, so the comparison below measures destroy alone.
            // With no hook there is nothing to report and the record need not be mapped.
            const auto maps = m_space.m_prefix->m_calls.size();
            opened.destroy();
            EXPECT_TRUE(opened.isNull());
            EXPECT_EQ(m_space.m_prefix->m_calls.size(), maps);
            EXPECT_EQ(m_space.m_allocator->m_freed.back(), address);

            U64Vector kept = filled(8, 4);
            int calls = 0;
            kept.setHook([&](const std::uint64_t &) {
                if (++calls == 3) {
                    throw std::runtime_error("hook");
                }
            });
            const auto kept_address = kept.getAddress();
            // The hook throws on the third of four items. The hook loop runs before the handle is
            // cleared and the record freed, so both survive, although two items have already been
            // reported.
            EXPECT_THROW(kept.destroy(), std::runtime_error);
            EXPECT_EQ(kept.getAddress(), kept_address);
            EXPECT_TRUE(m_space.m_allocator->isAllocated(kept_address, nullptr));
        }

        TEST_F(SortedVectorTest, FindGivesTheIndexOrTheSize)
        {
            U64Vector empty(m_memspace);
            // For an empty record the not-found result is 0, which is also a valid index
            // elsewhere; callers must compare with size() and not with a fixed value.
            EXPECT_EQ(empty.find(1), 0u);
            U64Vector v = filled(8, 5);
            EXPECT_EQ(v.find(4), 2u);
            // The items are 0, 2, 4, 6, 8. Key 5 falls between two of them and 100 after the last,
            // and both give the size, not an insertion position.
            EXPECT_EQ(v.find(5), 5u);
            EXPECT_EQ(v.find(100), 5u);
        }

        TEST_F(SortedVectorTest, EraseByKeyCallsTheHookAndCompactsOnlyCompactRecords)
        {
            const std::vector<Entry> entries = {Entry(1, 10), Entry(2, 20), Entry(3, 30), Entry(4, 40), Entry(5, 50),
                                                Entry(6, 60)};
            std::vector<std::uint64_t> hooked;
            EntryVector plain(m_memspace, entries.data(), entries.data() + 6, 64, sv_state::plain,
                              [&](const Entry &e) { hooked.push_back(e.value()); });
            bool moved = false;
            // A missing key returns before the record is taken for writing and before the hook
            // runs, so neither the flag nor the hooked list changes.
            EXPECT_FALSE(plain.erase(std::uint64_t(9), moved));
            EXPECT_TRUE(plain.erase(std::uint64_t(2), moved));
            EXPECT_FALSE(moved);
            EXPECT_EQ(plain.capacity(), 64u);
            // The hook receives the stored entry with its value 20, not the entry built from the
            // bare key 2.
            EXPECT_EQ(hooked, (std::vector<std::uint64_t> {20}));
            EXPECT_EQ(plain.size(), 5u);

            EntryVector compacting(m_memspace, entries.data(), entries.data() + 6, 64, sv_state::compact);
            // The entry built from 3 alone matches the stored one with value 30, so the value
            // plays no part in the order. Five items remain, whose target of 8 is below 64, and
            // the record moves.
            EXPECT_TRUE(compacting.erase(Entry(3), moved));
            EXPECT_TRUE(moved);
            EXPECT_EQ(compacting.capacity(), 8u);
            // Another erase that does not move leaves the flag set.
            EXPECT_TRUE(compacting.erase(std::uint64_t(4), moved));
            EXPECT_TRUE(moved);
            // With four items left the target would be 4, which compact() skips, so the second
            // erase kept the 8 slots.
            EXPECT_EQ(itemsOf(compacting).size(), 4u);
        }

        TEST_F(SortedVectorTest, HandleMergeGrowsThenPlacesDescendingItems)
        {
            U64Vector v(m_memspace, 1);
            const std::vector<std::uint64_t> desc = {30, 20, 10};
            // The input must be descending, while the record stays ascending. Three items need
            // room first: capacity 1 doubles to 4.
            EXPECT_TRUE(v.bulkInsertReverseSorted(desc.begin(), 3));
            EXPECT_EQ(v.capacity(), 4u);
            EXPECT_EQ(itemsOf(v), (std::vector<std::uint64_t> {10, 20, 30}));
            // A maximum that leaves no room refuses before anything moves.
            U64Vector capped = filled(4, 4);
            const auto address = capped.getAddress();
            // Four stored plus three new items need 7 slots; 4 doubles to 8 and the maximum cuts
            // that to 6. The message reports the need and the limited capacity.
            EXPECT_EQ(test::descOf<InternalException>([&] { capped.bulkInsertReverseSorted(desc.begin(), 3, 6); }),
                      "Sorted vector capacity exceeded: 7 > 6\n");
            EXPECT_EQ(capped.getAddress(), address);
            EXPECT_EQ(itemsOf(capped), range(4));
        }

        TEST_F(SortedVectorTest, HandleBulkEraseReportsACompactionMove)
        {
            U64Vector v = filled(64, 10, sv_state::compact);
            const std::vector<std::uint64_t> keys = {0, 2, 6};
            bool moved = false;
            // The keys must be ascending. Ten items lose three, and the remaining seven have a
            // target of 8 slots, below 64, so the record moves once after the whole run. The null
            // callback means that no per-item report is wanted.
            EXPECT_EQ(v.bulkEraseSorted(keys.begin(), keys.end(), moved, nullptr), 3u);
            EXPECT_TRUE(moved);
            EXPECT_EQ(v.capacity(), 8u);
            EXPECT_EQ(itemsOf(v), (std::vector<std::uint64_t> {4, 8, 10, 12, 14, 16, 18}));
        }

        TEST_F(SortedVectorTest, MakeSharedVoidForms)
        {
            auto fresh = make_shared_void<U64Vector>(m_memspace);
            auto &a = *static_cast<U64Vector *>(fresh.get());
            EXPECT_EQ(a.capacity(), 8u);
            EXPECT_EQ(a.state(), sv_state::plain);
            EXPECT_FALSE(a.getHook());

            std::uint64_t four[4] = {1, 2, 3, 4};
            // The end pointer stops after three of the four numbers, so the capacity is 4 by
            // rounding up and the last number must not appear.
            auto small = make_shared_void<U64Vector>(m_memspace, four, four + 3);
            auto &b = *static_cast<U64Vector *>(small.get());
            EXPECT_EQ(b.capacity(), 4u);
            EXPECT_EQ(itemsOf(b), (std::vector<std::uint64_t> {1, 2, 3}));

            auto opened = make_shared_void<U64Vector>(std::pair<Memspace *, AddressType<std::uint64_t>>(
                &m_memspace, b.getAddress()));
            EXPECT_EQ(itemsOf(*static_cast<U64Vector *>(opened.get())), itemsOf(b));

            int calls = 0;
            b.setHook([&](const std::uint64_t &) { ++calls; });
            // Copying the handle gives a second one on the same record with its own copy of the
            // hook. That copy still captures the same counter, so calling it shows up in calls.
            auto second = make_shared_void<U64Vector>(b);
            auto &c = *static_cast<U64Vector *>(second.get());
            EXPECT_EQ(c.getAddress(), b.getAddress());
            c.getHook()(1);
            EXPECT_EQ(calls, 1);
            // Dropping a handle must not free the record; that takes an explicit destroy.
            second.reset();
            EXPECT_TRUE(m_space.m_allocator->isAllocated(b.getAddress(), nullptr));
        }

        TEST_F(SortedVectorTest, MoveAssignmentTakesTheRecordAndTheHook)
        {
            int first = 0, second = 0;
            U64Vector a(m_memspace, 8, sv_state::plain, [&](const std::uint64_t &) { ++first; });
            U64Vector b = filled(8, 2);
            b.setHook([&](const std::uint64_t &) { ++second; });
            // Read before the move, since b is not to be relied on for the address afterwards.
            const auto address = b.getAddress();
            a = std::move(b);
            EXPECT_EQ(a.getAddress(), address);
            a.destroy();
            // The hook a had before the assignment is dropped without being called; the two items
            // of the record taken over go to the hook that came with it.
            EXPECT_EQ(first, 0);
            EXPECT_EQ(second, 2);
        }

        TEST_F(SortedVectorTest, DamagedHeadersRaiseTheDecodeErrorOnFirstMapping)
        {
            struct Case
            {
                std::uint32_t capacity, size;
            };
            // A size above the capacity; slots past the allocation (one 4096-byte page).
            for (const Case c : {Case {8, 9}, Case {511, 3}, Case {0xFFFFFFFFu, 1}}) {
                U64Vector v = filled(8, 3);
                writeHeader(v.getAddress(), c.capacity, c.size);
                // Fresh handles are needed because the header is checked when a handle first maps
                // the record. Reading and writing have separate paths to that check, hence one
                // handle for each.
                U64Vector opened(mptr(m_memspace, v.getAddress()));
                EXPECT_EQ(test::descOf<IOException>([&] { opened.size(); }), decode_error) << c.capacity;
                U64Vector writer(mptr(m_memspace, v.getAddress()));
                EXPECT_EQ(test::descOf<IOException>([&] { writer.modifyRecord(); }), decode_error);
            }
            U64Vector edge = filled(8, 3);
            // 510 slots are the most that fit the page: 12 + 8 × 510 = 4092 bytes. The check
            // compares with the allocation and not with the size first requested, so this header
            // is accepted.
            writeHeader(edge.getAddress(), 510, 3);
            EXPECT_EQ(U64Vector(mptr(m_memspace, edge.getAddress())).size(), 3u);
        }

        TEST_F(SortedVectorTest, UnalignedItemsGoThroughEveryOperation)
        {
            std::vector<TypedItem> items;
            for (std::uint64_t i = 0; i < 7; ++i) {
                items.emplace_back(i * 3, std::uint8_t(i));
            }
            TypedVector v(m_memspace, items.data(), items.data() + items.size());
            EXPECT_EQ(v.capacity(), 8u);
            EXPECT_EQ(v.find(TypedItem(9)), 3u);
            EXPECT_EQ(v.at(3).m_class, 3);
            // Three more items take the seven to ten, past the 8 slots, so this merge also moves
            // the record. The new values fall at the end and between stored ones.
            const std::vector<TypedItem> desc = {TypedItem(100), TypedItem(4), TypedItem(1)};
            v.bulkInsertReverseSorted(desc.begin(), desc.size());
            bool moved = false;
            // The class 77 differs from the stored 3, yet the item is found, so the class plays no
            // part in the order.
            EXPECT_TRUE(v.erase(TypedItem(9, 77), moved));
            EXPECT_EQ(v.size(), 9u);
            const auto after = itemsOf(v);
            for (std::size_t i = 1; i < after.size(); ++i) {
                EXPECT_LT(after[i - 1].value(), after[i].value());
            }
        }

    }
}
