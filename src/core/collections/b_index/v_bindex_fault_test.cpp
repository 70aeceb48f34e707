/*
 * Makes changes to v_bindex fail partway and checks what is left behind. Failures come from an
 * allocator told to refuse requests, from callbacks, removal hooks and predicates that throw, and
 * from node keys or block headers overwritten with wrong values. Tests that sweep over a failure
 * point build a new index for each try, so one failure cannot influence the next. After a failed
 * change, checkBindex judges the structure and the stored items are compared with what the failure
 * allows; damaged data must instead raise the decode error.
 */
#include "core/collections/b_index/v_bindex.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <numeric>
#include <random>
#include <set>
#include <stdexcept>
#include <vector>

#include "core/exception/Exceptions.hpp"
#include "core/vspace/make_shared_void.hpp"
#include "support/TestDRAMSpace.hpp"
#include "support/bindex_checker.hpp"
#include "support/expect_throw.hpp"

namespace tvx
{
    namespace
    {

        using U64Index = v_bindex<std::uint64_t>;
        using Callback = std::function<void(std::uint64_t)>;
        using Items = std::vector<std::uint64_t>;

        // The descriptions are compared in full, including the trailing newline. A refused
        // allocation arrives as an InternalException, damaged data as an IOException.
        const std::string out_of_memory = "Allocator: out of memory\n";
        const std::string decode_error = "Data decoding error: corrupt data detected\n";

        // Node size for blocks of the given number of items: 12 bytes that hold none plus 8 per
        // item, so capacity 4 gives 44 and capacity 0 gives 12.
        std::uint64_t bytesFor(std::uint32_t capacity) { return 12 + 8u * capacity; }

        Items iota(std::uint64_t from, std::uint64_t n)
        {
            Items items(n);
            std::iota(items.begin(), items.end(), from);
            return items;
        }

        // Works on its own copy and seeds the generator anew, so the same items and seed give the
        // same order within a run. A sweep relies on this, since try k must repeat the requests of
        // try k - 1 up to the failing one.
        Items shuffled(Items items, unsigned seed)
        {
            std::mt19937 rng(seed);
            std::shuffle(items.begin(), items.end(), rng);
            return items;
        }

        // Respects repeats: {2, 2} is not contained in {2, 3}. std::includes needs both ranges
        // sorted, so the copies taken by value are sorted here and the caller's order does not
        // matter.
        bool isSubMultiset(Items small, Items big)
        {
            std::sort(small.begin(), small.end());
            std::sort(big.begin(), big.end());
            return std::includes(big.begin(), big.end(), small.begin(), small.end());
        }

        // Gives the combined items sorted, the order in which itemsOf lists an index, so the two
        // can be compared directly. With an empty b it simply sorts a.
        Items joined(Items a, const Items &b)
        {
            a.insert(a.end(), b.begin(), b.end());
            std::sort(a.begin(), a.end());
            return a;
        }

        // One operation on an index made fresh for every try.
        struct FaultCase
        {
            // Appears in failure messages, to tell which case broke.
            const char *name;
            std::uint32_t capacity;
            Items before;
            // The items the operation adds (for inserts) or takes (for erases).
            Items added;
            // Items the operation takes out. Each must be present in before, because the sweep
            // erases the position that std::find returns.
            Items removed;
            std::function<void(U64Index &)> op;
            // The operation either happens whole or not at all.
            bool atomic;
        };

        // Fails the k-th allocation of the operation, for k = 0, 1, ... until it
        // succeeds: after each failure the index is sound, holds no leaked record,
        // counts what it stores, and lost none of its items.
        void sweepAllocations(const FaultCase &c)
        {
            for (std::size_t k = 0;; ++k) {
                // Stops the sweep if an operation still fails after 400 tries, which would
                // otherwise loop without end.
                ASSERT_LT(k, 400u) << c.name;
                test::TestDRAMSpace space;
                U64Index index(space.m_memspace, bytesFor(c.capacity));
                index.bulkPushBack(c.before.begin(), c.before.end());
                // Requests are counted from the creation of the space, so those already made by
                // the constructor and by the filling are added to k. With 5 requests made, k = 2
                // refuses the one at index 7, the third made by the operation.
                space.m_allocator->m_fail_request = space.m_allocator->m_requests.size() + k;
                bool failed = false;
                try {
                    c.op(index);
                } catch (const InternalException &e) {
                    failed = true;
                    EXPECT_EQ(e.getDesc(), out_of_memory) << c.name << " " << k;
                }
                // Runs after success and failure alike, before the items are read, so that itemsOf
                // walks a structure already found sound.
                ASSERT_TRUE(test::checkBindex(space, index)) << c.name << " fault " << k;
                const Items now = test::itemsOf(index);
                const Items after = joined(c.before, c.added);
                // No failure means that the operation needs at most k allocations. Each of them
                // has then been refused once, and the full result can be checked before the sweep
                // ends.
                if (!failed) {
                    Items expected = after;
                    for (auto x : c.removed) {
                        expected.erase(std::find(expected.begin(), expected.end(), x));
                    }
                    EXPECT_EQ(now, expected) << c.name;
                    // Success at k = 0 would mean that the operation allocated nothing and no
                    // failure was tried at all.
                    EXPECT_GT(k, 0u) << c.name << ": no allocation to fail";
                    return;
                }
                if (c.atomic) {
                    EXPECT_EQ(now, joined(c.before, {})) << c.name << " " << k;
                    continue;
                }
                // Some of the change happened: the items lie between before and after.
                Items lower = c.before;
                for (auto x : c.removed) {
                    lower.erase(std::find(lower.begin(), lower.end(), x));
                }
                // A partial change may have removed only listed items and added only listed items.
                // With before {1, 2} and added {3, 4}, {1, 2, 4} passes, but {1, 4} and {1, 2, 5}
                // do not.
                EXPECT_TRUE(isSubMultiset(lower, now)) << c.name << " " << k;
                EXPECT_TRUE(isSubMultiset(now, after)) << c.name << " " << k;
            }
        }

        TEST(BIndexFaultTest, EveryAllocationOfEveryChangeMayFail)
        {
            // Captured by reference in one of the cases below, so it has to outlive the vector
            // that holds them.
            const Items bulk_new = shuffled(iota(1000, 60), 1);
            const std::vector<FaultCase> cases = {
                {"first node", 8, {}, {5}, {}, [](U64Index &i) { i.insert(5); }, true},
                {"split", 8, iota(0, 7), {7}, {}, [](U64Index &i) { i.insert(7); }, true},
                {"growth", 16, iota(0, 8), {3}, {}, [](U64Index &i) { i.insert(3); }, true},
                {"middle split", 8, iota(0, 24), {3}, {}, [](U64Index &i) { i.insert(3); }, true},
                {"bulk insert", 8, iota(0, 30), bulk_new, {},
                 [&](U64Index &i) { i.bulkInsert(bulk_new.begin(), bulk_new.end(), false, false, nullptr); }, false},
                {"bulk insert below", 8, iota(500, 30), iota(0, 40), {},
                 [](U64Index &i) {
                     // Rebuilt on each try with the same seed, so the allocation sequence repeats.
                     // The values 0 to 39 all lie below the first stored key, 500.
                     const Items low = shuffled(iota(0, 40), 3);
                     i.bulkInsert(low.begin(), low.end(), true, false, nullptr);
                 },
                 false},
                {"push back", 8, iota(0, 5), iota(100, 50), {},
                 [](U64Index &i) {
                     // Starts above the greatest stored item, 4, as an append requires, and brings
                     // enough items for several new blocks of 8.
                     const Items run = iota(100, 50);
                     i.bulkPushBack(run.begin(), run.end());
                 },
                 false},
            };
            for (const auto &c : cases) {
                sweepAllocations(c);
            }
        }

        // An erase only gives room back: with no allocation to be had it still
        // completes whole, its blocks left as large as they were. (A removal that
        // failed after taking its item out would leave its caller's count and the
        // record the item named out of step.)
        TEST(BIndexFaultTest, AnEraseCompletesWhenItsCompactionCannotAllocate)
        {
            // Leaves 10 of 100 items in one large block, which makes a smaller block worth asking
            // for. The second case reaches the same point with a single erase that takes 17 items
            // down to 16.
            const Items erase_keys = shuffled(iota(0, 90), 2);
            struct EraseCase
            {
                const char *name;
                std::uint32_t capacity;
                Items before;
                Items removed;
                std::function<void(U64Index &)> op;
            };
            const std::vector<EraseCase> cases = {
                {"bulk erase with compaction", 510, iota(0, 100), iota(0, 90),
                 [&](U64Index &i) { i.bulkErase(erase_keys.begin(), erase_keys.end()); }},
                {"erase with compaction", 64, iota(0, 17), {4},
                 [](U64Index &i) {
                     auto it = i.find(std::uint64_t(4));
                     i.erase(it);
                 }},
            };
            for (const auto &c : cases) {
                test::TestDRAMSpace space;
                U64Index index(space.m_memspace, bytesFor(c.capacity));
                index.bulkPushBack(c.before.begin(), c.before.end());
                const std::size_t requests = space.m_allocator->m_requests.size();
                // Refuses allocations from here on, instead of a single chosen one.
                space.m_allocator->m_exhausted = true;
                EXPECT_NO_THROW(c.op(index)) << c.name;
                space.m_allocator->m_exhausted = false;
                // Refused requests are recorded too, so a longer list shows that the erase did ask
                // for a smaller block. Without this the test could pass without reaching the path
                // it is about.
                EXPECT_GT(space.m_allocator->m_requests.size(), requests) << c.name << ": no compaction tried";
                ASSERT_TRUE(test::checkBindex(space, index)) << c.name;
                Items expected = c.before;
                for (auto x : c.removed) {
                    expected.erase(std::find(expected.begin(), expected.end(), x));
                }
                EXPECT_EQ(test::itemsOf(index), expected) << c.name;
                EXPECT_EQ(index.size(), expected.size()) << c.name;
            }
        }

        // When a constructor throws, C++ does not run the destructor of that object, so the
        // constructor itself has to free the records it already made. The list of live allocations
        // shows whether it did.
        TEST(BIndexFaultTest, AFailedCreationOrCopyLeavesNoRecord)
        {
            // Creating an index takes at least two allocations, so refusing either the first or
            // the second must make it fail.
            for (std::size_t k = 0; k < 2; ++k) {
                test::TestDRAMSpace space;
                space.m_allocator->m_fail_request = k;
                EXPECT_EQ(test::descOf<InternalException>([&] { U64Index index(space.m_memspace); }), out_of_memory);
                EXPECT_TRUE(space.liveAllocations().empty()) << k;
            }
            // The source lives in a space of its own, so the refusals hit only the copy, and the
            // target's live list holds nothing but the copy's records.
            test::TestDRAMSpace source_space;
            U64Index source(source_space.m_memspace, bytesFor(4));
            const Items items = iota(0, 30);
            source.bulkPushBack(items.begin(), items.end());
            for (std::size_t k = 0;; ++k) {
                test::TestDRAMSpace target;
                target.m_allocator->m_fail_request = k;
                try {
                    U64Index copy(target.m_memspace, source);
                    EXPECT_TRUE(test::checkBindex(target, copy));
                    EXPECT_EQ(test::itemsOf(copy), items);
                    // The copy needs more than two allocations, so the sweep has also refused some
                    // that come after the first records were created.
                    EXPECT_GT(k, 2u);
                    break;
                } catch (const InternalException &e) {
                    EXPECT_EQ(e.getDesc(), out_of_memory);
                }
                EXPECT_TRUE(target.liveAllocations().empty()) << k;
            }
            EXPECT_TRUE(test::checkBindex(source_space, source));
        }

        // Covers the two constructors that fill the index they create, one from a sorted vector
        // and one from a range. A failure during the filling has to free the items' blocks as well
        // as the new index.
        TEST(BIndexFaultTest, AFailedFillingFormFreesTheNewIndex)
        {
            std::uint64_t four[4] = {1, 2, 3, 4};
            for (bool from_vector : {true, false}) {
                for (std::size_t k = 0;; ++k) {
                    ASSERT_LT(k, 20u);
                    test::TestDRAMSpace space;
                    const Items items = iota(0, 200);
                    v_sorted_vector<std::uint64_t> vector(space.m_memspace, items.data(), items.data() + items.size());
                    // The vector shares the space with the index, so its records are noted first.
                    // After a failure exactly these must remain: no more, or the index leaked; no
                    // fewer, or the vector lost data.
                    const auto live = space.liveAllocations();
                    space.m_allocator->m_fail_request = space.m_allocator->m_requests.size() + k;
                    try {
                        auto index = from_vector ? make_shared_void<U64Index>(vector)
                                                 : make_shared_void<U64Index>(space.m_memspace, four, four + 4);
                        EXPECT_TRUE(test::checkBindex(space, *static_cast<U64Index *>(index.get()), {false, true, live}));
                        EXPECT_GT(k, 2u);
                        break;
                    } catch (const InternalException &e) {
                        EXPECT_EQ(e.getDesc(), out_of_memory);
                    }
                    EXPECT_EQ(space.liveAllocations(), live) << k;
                    EXPECT_EQ(Items(vector.record().begin(), vector.record().end()), items);
                }
            }
        }

        TEST(BIndexFaultTest, AThrowingCallbackKeepsWhatItReported)
        {
            const Items before = iota(0, 40);
            // The values 40 to 99 do not overlap the stored 0 to 39, so the unique flag drops
            // nothing and all 60 items would be reported. That is why each k up to 56 is sure to
            // be reached.
            const Items incoming = shuffled(iota(40, 60), 4);
            for (int k = 0; k < 60; k += 7) {
                for (bool unique : {false, true}) {
                    test::TestDRAMSpace space;
                    U64Index index(space.m_memspace, bytesFor(8));
                    index.bulkPushBack(before.begin(), before.end());
                    Items reported;
                    Callback callback = [&](std::uint64_t x) {
                        // Throws before recording, so reported ends with exactly k items and
                        // leaves out the refused one. The index must then hold the old items plus
                        // these, without the refused one.
                        if (int(reported.size()) == k) {
                            throw std::runtime_error("callback");
                        }
                        reported.push_back(x);
                    };
                    EXPECT_THROW(index.bulkInsert(incoming.begin(), incoming.end(), unique, false, &callback),
                                 std::runtime_error);
                    ASSERT_TRUE(test::checkBindex(space, index)) << k;
                    EXPECT_EQ(test::itemsOf(index), joined(before, reported)) << k;
                }
            }
            // The very first item's callback throws in an empty index: no node stays.
            test::TestDRAMSpace space;
            U64Index index(space.m_memspace);
            // Throws on the first report, when the node for that item is the only one there could
            // be. The index must be empty again rather than keep a node without items.
            Callback refuse = [](std::uint64_t) { throw std::runtime_error("no"); };
            EXPECT_THROW(index.bulkInsert(incoming.begin(), incoming.end(), true, false, &refuse), std::runtime_error);
            EXPECT_TRUE(index.empty());
            EXPECT_TRUE(test::checkBindex(space, index));
        }

        // A removal passes through two caller functions, the hook given to the constructor and the
        // callback given to bulkErase. Either one may throw at its k-th call, and the rest of the
        // index has to survive both.
        TEST(BIndexFaultTest, AThrowingHookOrEraseCallbackKeepsTheRest)
        {
            const Items before = iota(0, 40);
            const Items keys = shuffled(iota(0, 40), 5);
            for (int k = 0; k < 40; k += 3) {
                for (bool in_hook : {true, false}) {
                    test::TestDRAMSpace space;
                    // Declared before the index, so that they outlive it and the hook's references
                    // stay valid until the index is destroyed.
                    Items hooked;
                    Items reported;
                    // Throws at the k-th item without recording it, so the list holds only items
                    // that the function accepted.
                    auto fail = [&](Items &seen, std::uint64_t x) {
                        if (int(seen.size()) == k) {
                            throw std::runtime_error("stop");
                        }
                        seen.push_back(x);
                    };
                    U64Index index(space.m_memspace, bytesFor(8), [&](const std::uint64_t &x) {
                        if (in_hook) {
                            fail(hooked, x);
                        } else {
                            hooked.push_back(x);
                        }
                    });
                    index.bulkPushBack(before.begin(), before.end());
                    Callback callback = [&](std::uint64_t x) {
                        if (!in_hook) {
                            fail(reported, x);
                        }
                    };
                    EXPECT_THROW(index.bulkErase(keys.begin(), keys.end(), (std::uint64_t *)nullptr, &callback),
                                 std::runtime_error);
                    ASSERT_TRUE(test::checkBindex(space, index)) << k << in_hook;
                    // What the hook saw is gone; the item it refused stays.
                    Items left = before;
                    for (auto x : hooked) {
                        left.erase(std::find(left.begin(), left.end(), x));
                    }
                    EXPECT_EQ(test::itemsOf(index), left) << k << in_hook;
                }
            }
        }

        TEST(BIndexFaultTest, AThrowingPredicateLeavesExactBlocks)
        {
            const Items before = iota(0, 24);
            // The largest k is 20, below the 24 stored items, so the predicate throws in each pass
            // and the handler below always runs.
            for (int k = 0; k < 24; k += 5) {
                test::TestDRAMSpace space;
                U64Index index(space.m_memspace, bytesFor(8));
                index.bulkPushBack(before.begin(), before.end());
                int calls = 0;
                std::function<bool(std::uint64_t)> odd = [&](std::uint64_t x) {
                    if (calls++ == k) {
                        throw std::runtime_error("predicate");
                    }
                    return x % 2 == 1;
                };
                U64Index::erase_iterator<std::uint64_t> it(index);
                std::uint64_t done = 0;
                try {
                    while (!it.isEnd()) {
                        // The return value of the call that throws is lost, so done covers
                        // finished blocks only. With k = 5, items 1 and 3 of the first block are
                        // already removed while done is still 0; that block's removals cannot be
                        // counted from here.
                        done += it.bulkErase(odd, nullptr);
                    }
                } catch (const std::runtime_error &) {
                    index.subCount(done);
                }
                index.compactNodes();
                ASSERT_TRUE(test::checkBindex(space, index)) << k;
                Items expected;
                for (auto x : before) {
                    // Items are tested in ascending order and equal their rank, so the call that
                    // throws is the one for item k. Odd items below k are gone; k and those above
                    // it stay. For k = 5 only 1 and 3 are missing.
                    if (x % 2 == 0 || int(x) >= k) {
                        expected.push_back(x);
                    }
                }
                EXPECT_EQ(test::itemsOf(index), expected) << k;
            }
        }

        TEST(BIndexFaultTest, BulkStepsThatWouldTakeNothingEnd)
        {
            {
                // Empty blocks left by a predicate erase go with the next bulk erase.
                test::TestDRAMSpace space;
                U64Index index(space.m_memspace, bytesFor(4));
                const Items items = iota(0, 12);
                index.bulkPushBack(items.begin(), items.end());
                // Takes all four items of the middle node, whose block then stays in the tree
                // empty, because compactNodes is not called.
                std::function<bool(std::uint64_t)> middle = [](std::uint64_t x) { return x >= 4 && x < 8; };
                U64Index::erase_iterator<std::uint64_t> it(index);
                std::uint64_t done = 0;
                while (!it.isEnd()) {
                    done += it.bulkErase(middle, nullptr);
                }
                index.subCount(done);
                // The keys 5 and 6 lead to the emptied node, where there is nothing to take, and
                // the erase has to get past it to reach 9. Only that one counts.
                const Items keys = {5, 6, 9};
                EXPECT_EQ(index.bulkErase(keys.begin(), keys.end()), 1u);
                EXPECT_TRUE(test::checkBindex(space, index));
            }
            {
                // Equivalent items pushed across a full block stay in one block, so later
                // bulk calls over them end.
                test::TestDRAMSpace space;
                U64Index index(space.m_memspace, bytesFor(3));
                const Items items = {1, 2, 2, 2, 2, 2, 3};
                index.bulkPushBack(items.begin(), items.end());
                const Items twos = {2, 2};
                index.bulkInsert(twos.begin(), twos.end(), false, false, nullptr);
                // Each given key takes at most one stored item. The index holds seven twos by now
                // and the list names five, so together with 1 and 3 that makes 7 removals and
                // leaves two twos.
                EXPECT_EQ(index.bulkErase(items.begin(), items.end()), 7u);
                EXPECT_TRUE(test::checkBindex(space, index));
                EXPECT_EQ(test::itemsOf(index), (Items {2, 2}));
            }
            {
                // Node capacity 0 (a handle opened with it): one item per block, never none.
                test::TestDRAMSpace space;
                const U64Index created(space.m_memspace);
                // A second handle on the record that created made, opened with a node size of 12
                // bytes, which leaves no room for items. A step sized by that capacity would take
                // nothing and repeat forever, so at least one item has to go in each time.
                U64Index index(mptr(space.m_memspace, created.getAddress()), 12);
                const Items items = iota(0, 5);
                index.bulkPushBack(items.begin(), items.end());
                index.bulkInsert(items.begin(), items.end(), false, false, nullptr);
                EXPECT_EQ(index.size(), 10u);
                EXPECT_TRUE(test::checkBindex(space, index));
            }
        }

        TEST(BIndexFaultTest, NodeKeysOutOfOrderRaiseTheDecodeErrorInsteadOfLooping)
        {
            test::TestDRAMSpace space;
            U64Index index(space.m_memspace, bytesFor(4));
            const Items items = iota(0, 12);
            index.bulkPushBack(items.begin(), items.end());
            // Keys 0, 4, 8 become 0, 4, 2: the node of 4 now ends below its own key.
            auto last = index.getTree().end();
            --last;
            U64Index::traits::setKey(last, 2);
            // The key 4 leads to the node whose upper limit, the next key, is now 2. No item fits
            // between 4 and 2, so a loop that waits for progress would not end; both bulk calls
            // must report the damage instead.
            const Items four = {4};
            EXPECT_EQ(test::descOf<IOException>([&] { index.bulkInsert(four.begin(), four.end(), false, false, nullptr); }),
                      decode_error);
            EXPECT_EQ(test::descOf<IOException>([&] { index.bulkErase(four.begin(), four.end()); }), decode_error);
        }

        TEST(BIndexFaultTest, DamagedBlockHeadersRaiseTheDecodeError)
        {
            test::TestDRAMSpace space;
            U64Index index(space.m_memspace);
            const Items items = iota(0, 10);
            index.bulkPushBack(items.begin(), items.end());
            const std::uint64_t block = U64Index::traits::blockAddress(index.getTree().begin());
            // Maps only the first 8 bytes of the block, so the ten items behind them keep their
            // values and just the header is wrong.
            MemLock lock = space.m_memspace.getPrefix().mapRange(block, 8, AccessOptions::write);
            const std::uint32_t header[2] = {600, 3};
            std::memcpy(lock.modify(), header, 8);
            // Gives the lock back before the index reads the block again through its own access.
            lock.release();
            // Search, iteration, insertion and copying each open the block in their own way, so
            // each is tried to show that it checks the header before using it.
            EXPECT_EQ(test::descOf<IOException>([&] { index.find(std::uint64_t(3)); }), decode_error);
            EXPECT_EQ(test::descOf<IOException>([&] { index.begin(); }), decode_error);
            EXPECT_EQ(test::descOf<IOException>([&] { index.insert(3); }), decode_error);
            EXPECT_EQ(test::descOf<IOException>([&] {
                          test::TestDRAMSpace other;
                          U64Index copy(other.m_memspace, index);
                      }),
                      decode_error);
        }

    }
}
