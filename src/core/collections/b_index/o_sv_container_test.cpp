/*
 * Exercises the sorted-vector record's bulk erase, the two bulk merges and find with small worked
 * cases, throwing hooks and a random comparison with a multiset, then checks joins in a
 * SortedArray over a record's slots. The tests build their records in a RecordBuf, change them in
 * place through rec() and copy the items out in stored order to compare them. Typed items carry a
 * class byte besides their value, which lets a test tell a stored item from an equivalent one
 * passed in. The bulk calls rely on the record being sorted beforehand, so the initial items are
 * listed in order.
 */
#include "core/collections/b_index/o_sv_container.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <random>
#include <set>
#include <stdexcept>
#include <vector>

#include "core/collections/b_index/SortedArray.hpp"
#include "core/collections/b_index/key_value.hpp"
#include "core/exception/Exceptions.hpp"
#include "support/bindex_items.hpp"
#include "support/expect_throw.hpp"

namespace tvx
{
    namespace
    {

        using test::TypedItem;
        using Entry = key_value<std::uint64_t, std::uint64_t>;

        // A record in a buffer of exactly its size, so that the sanitizer sees any
        // byte written or read past its slots.
        template <typename T> class RecordBuf
        {
        public:
            using record_t = o_sv_container<T>;

            // The items must already be in non-decreasing order and number at most `capacity`,
            // because neither is tested here. A capacity of 4 with 8-byte items takes 12 + 4 × 8 =
            // 44 bytes.
            RecordBuf(std::uint32_t capacity, const std::vector<T> &items = {})
                : m_bytes(record_t::measure(capacity))
            {
                // Constructing the record writes the 12 header bytes only; the slots keep the
                // zeros the vector was filled with.
                new (m_bytes.data()) record_t(capacity, sv_state::plain);
                for (const T &item : items) {
                    // set() neither checks the room nor touches the size, so the post-increment
                    // both picks the next free slot and counts the item.
                    rec().set(rec().m_size++, item);
                }
            }

            // The reference stays good for the life of the buffer as long as m_bytes is not
            // resized.
            record_t &rec() { return *reinterpret_cast<record_t *>(m_bytes.data()); }

            std::vector<T> items() { return std::vector<T>(rec().begin(), rec().end()); }

            // Open to the tests so that one can compare the whole record, header and unused slots
            // included.
            std::vector<std::byte> m_bytes;
        };

        // Drops the class byte, so a comparison of the result covers values and their order only.
        std::vector<std::uint64_t> values(const std::vector<TypedItem> &items)
        {
            std::vector<std::uint64_t> out;
            for (const auto &item : items) {
                out.push_back(item.value());
            }
            return out;
        }

        // Key 2 stops at item 3, which is not equivalent, and is passed over. Key 3 goes from
        // index 1 and the search resumes there; 7 then goes from index 2, leaving two items. Key 9
        // finds nothing from index 2 on and ends the run.
        TEST(SvContainerTest, BulkEraseSortedErasesTheStoredKeysOfARun)
        {
            RecordBuf<std::uint64_t> buf(4, {1, 3, 5, 7});
            std::vector<std::uint64_t> hooked, reported;
            std::function<void(std::uint64_t)> callback = [&](std::uint64_t x) { reported.push_back(x); };
            const std::vector<std::uint64_t> keys = {2, 3, 7, 9};
            const auto erased = buf.rec().bulkEraseSorted(
                keys.begin(), keys.end(), [&](const std::uint64_t &x) { hooked.push_back(x); }, &callback);
            EXPECT_EQ(erased, 2u);
            EXPECT_EQ(buf.items(), (std::vector<std::uint64_t> {1, 5}));
            EXPECT_EQ(hooked, (std::vector<std::uint64_t> {3, 7}));
            EXPECT_EQ(reported, hooked);
            EXPECT_EQ(buf.rec().capacity(), 4u);
        }

        TEST(SvContainerTest, BulkEraseSortedTable)
        {
            struct Case
            {
                std::vector<std::uint64_t> items, keys, left;
            };
            // In the first case the 1 behind the 4 stays stored: the run breaks off at 4 and never
            // reaches it. In the third, the second 2 meets the 5 now at index 0 and erases
            // nothing.
            const std::vector<Case> cases = {
                // A key above every item stops at once.
                {{1, 3}, {4, 1}, {1, 3}},
                // A repeated key erases one more equal item per repetition.
                {{2, 2, 2, 5}, {2, 2}, {2, 5}},
                {{2, 5}, {2, 2}, {5}},
                {{}, {1}, {}},
                {{1, 2, 3}, {}, {1, 2, 3}},
                {{1, 2, 3, 4, 5, 6}, {1, 2, 3, 4, 5, 6}, {}},
            };
            for (const auto &c : cases) {
                // The case without items still gets one slot.
                RecordBuf<std::uint64_t> buf(std::max<std::uint32_t>(1, c.items.size()), c.items);
                // An empty hook and a null callback are both skipped, so this covers erasing
                // without observers.
                const auto erased = buf.rec().bulkEraseSorted(c.keys.begin(), c.keys.end(), {}, nullptr);
                EXPECT_EQ(buf.items(), c.left);
                EXPECT_EQ(erased, c.items.size() - c.left.size());
            }
        }

        // The key has class 0 and the stored item class 8, and they match on the value 2 alone.
        // The callback must get the stored item, which is copied out before the items behind it
        // move down over its slot.
        TEST(SvContainerTest, EraseMatchesByEquivalenceAndReportsTheStoredBytes)
        {
            RecordBuf<TypedItem> buf(3, {TypedItem(1, 7), TypedItem(2, 8), TypedItem(3, 9)});
            std::vector<TypedItem> reported;
            std::function<void(TypedItem)> callback = [&](TypedItem x) { reported.push_back(x); };
            const std::vector<TypedItem> keys = {TypedItem(2, 0)};
            EXPECT_EQ(buf.rec().bulkEraseSorted(keys.begin(), keys.end(), {}, &callback), 1u);
            ASSERT_EQ(reported.size(), 1u);
            EXPECT_EQ(reported[0].m_class, 8);
            EXPECT_EQ(values(buf.items()), (std::vector<std::uint64_t> {1, 3}));
        }

        TEST(SvContainerTest, AThrowingHookOrCallbackLeavesTheRightSize)
        {
            const std::vector<std::uint64_t> items = {1, 2, 3, 4, 5, 6};
            // k counts from zero the call that throws. With six keys that all match, each k from 0
            // to 5 is reached on either side.
            for (int k = 0; k < 6; ++k) {
                for (bool in_hook : {true, false}) {
                    RecordBuf<std::uint64_t> buf(6, items);
                    int seen = 0;
                    // Only one of the two sides calls this in a given run, so `seen` counts hook
                    // calls or callback calls, never a mix.
                    auto fail = [&] {
                        if (seen++ == k) {
                            throw std::runtime_error("stop");
                        }
                    };
                    std::function<void(std::uint64_t)> callback = [&](std::uint64_t) {
                        if (!in_hook) {
                            fail();
                        }
                    };
                    EXPECT_THROW(buf.rec().bulkEraseSorted(
                                     items.begin(), items.end(),
                                     [&](const std::uint64_t &) {
                                         if (in_hook) {
                                             fail();
                                         }
                                     },
                                     &callback),
                                 std::runtime_error);
                    // The hook refuses before its item goes, the callback after.
                    const std::size_t gone = in_hook ? k : k + 1;
                    // For k = 2, a throwing hook leaves 3, 4, 5, 6 and a throwing callback leaves
                    // 4, 5, 6. For k = 5 the callback case leaves an empty record.
                    EXPECT_EQ(buf.items(), std::vector<std::uint64_t>(items.begin() + gone, items.end()))
                        << k << in_hook;
                }
            }
        }

        // The heap hands the run over as 2, 4, 4, 9. The 2 goes in at index 1, both 4s overwrite
        // the stored 4 without being counted or reported, and 9 lies beyond the last item and is
        // appended.
        TEST(SvContainerTest, BulkInsertUniqueMergesOnlyNewItems)
        {
            RecordBuf<std::uint64_t> buf(7, {1, 4, 6});
            std::vector<std::uint64_t> reported;
            std::function<void(std::uint64_t)> callback = [&](std::uint64_t x) { reported.push_back(x); };
            const std::vector<std::uint64_t> run = {4, 2, 4, 9};
            EXPECT_EQ(buf.rec().bulkInsertUnique(run.begin(), run.end(), run.size(), &callback), 2u);
            EXPECT_EQ(buf.items(), (std::vector<std::uint64_t> {1, 2, 4, 6, 9}));
            EXPECT_EQ(reported, (std::vector<std::uint64_t> {2, 9}));
        }

        TEST(SvContainerTest, BulkInsertUniqueTable)
        {
            struct Case
            {
                std::vector<std::uint64_t> stored, run, after;
            };
            // The empty record goes straight to the append loop, which drops a repeat by comparing
            // it with the last item. In the third case 5 and 15 are inserted, 20 overwrites, and
            // 25 and 30 are appended with the second 30 dropped, so 4 are counted.
            const std::vector<Case> cases = {
                {{}, {5, 3, 5, 1, 3}, {1, 3, 5}},
                {{1, 2}, {}, {1, 2}},
                {{10, 20}, {30, 25, 5, 20, 15, 30}, {5, 10, 15, 20, 25, 30}},
                {{3}, {3, 3, 3}, {3}},
            };
            for (const auto &c : cases) {
                // Room for the whole run even if every item were new, so the capacity error cannot
                // interfere.
                RecordBuf<std::uint64_t> buf(std::uint32_t(c.stored.size() + c.run.size() + 1), c.stored);
                EXPECT_EQ(buf.rec().bulkInsertUnique(c.run.begin(), c.run.end(), c.run.size(), nullptr),
                          c.after.size() - c.stored.size());
                EXPECT_EQ(buf.items(), c.after);
            }
        }

        // Value 4 takes the run's class 2 while 6, absent from the run, keeps class 1. Only the 5
        // counts as inserted.
        TEST(SvContainerTest, BulkInsertUniqueOverwritesEquivalentItemsUncounted)
        {
            RecordBuf<TypedItem> buf(4, {TypedItem(4, 1), TypedItem(6, 1)});
            const std::vector<TypedItem> run = {TypedItem(4, 2), TypedItem(5, 2)};
            EXPECT_EQ(buf.rec().bulkInsertUnique(run.begin(), run.end(), run.size(), nullptr), 1u);
            const auto items = buf.items();
            ASSERT_EQ(values(items), (std::vector<std::uint64_t> {4, 5, 6}));
            EXPECT_EQ(items[0].m_class, 2);
            EXPECT_EQ(items[2].m_class, 1);
        }

        TEST(SvContainerTest, BulkInsertUniqueWithAShortCountStillTakesTheWholeRun)
        {
            RecordBuf<std::uint64_t> buf(40);
            std::vector<std::uint64_t> run(33);
            for (std::size_t i = 0; i < run.size(); ++i) {
                // 7 and 33 share no factor, so this yields each of 0 to 32 once, out of order: 0,
                // 7, 14, 21, 28, 2 and so on.
                run[i] = (i * 7) % 33;
            }
            // The count of 1 is far below the 33 items pushed, so the heap has to grow while it is
            // filled.
            EXPECT_EQ(buf.rec().bulkInsertUnique(run.begin(), run.end(), 1, nullptr), 33u);
            std::sort(run.begin(), run.end());
            EXPECT_EQ(buf.items(), run);
        }

        TEST(SvContainerTest, AddsNeverWritePastTheSlots)
        {
            // The message gives the size needed, then the capacity. Each of the three adds below
            // fails when a fourth item is asked of three slots.
            const std::string full_4 = "Sorted vector capacity exceeded: 4 > 3\n";
            {
                RecordBuf<std::uint64_t> buf(3, {1, 5});
                const std::vector<std::uint64_t> run = {7, 3, 9};
                // 3 is taken first and fills the last slot; 7 then sorts behind every item and
                // fails the room check before it is written.
                EXPECT_EQ(test::descOf<InternalException>(
                              [&] { buf.rec().bulkInsertUnique(run.begin(), run.end(), run.size(), nullptr); }),
                          full_4);
                // What fitted went in; the record stays sorted at its capacity.
                EXPECT_EQ(buf.items(), (std::vector<std::uint64_t> {1, 3, 5}));
            }
            {
                RecordBuf<std::uint64_t> buf(3, {1, 5});
                // This merge checks room for the whole run before it raises the size or moves an
                // item, so a refusal must leave every byte as it was, unlike the item-by-item
                // merge above.
                const auto before = buf.m_bytes;
                const std::vector<std::uint64_t> desc = {9, 3};
                EXPECT_EQ(test::descOf<InternalException>(
                              [&] { buf.rec().bulkInsertReverseSorted(desc.begin(), desc.size()); }),
                          full_4);
                EXPECT_EQ(buf.m_bytes, before);
                // The first insert fills the third slot and succeeds; the second one raises the
                // error.
                EXPECT_EQ(test::descOf<InternalException>([&] {
                              buf.rec().insertAt(0, 1);
                              buf.rec().insertAt(0, 0);
                          }),
                          full_4);
            }
        }

        TEST(SvContainerTest, ReverseSortedMergePlacesEachItemOnce)
        {
            struct Case
            {
                std::vector<std::uint64_t> stored, descending, after;
            };
            // In the second case the size becomes 7 at once and the gap closes from the top: 7
            // goes to index 6, 6 moves to 5, 5 goes to 4, 4 moves to 3, 3 goes to 2, 2 moves to 1
            // and 1 goes to 0.
            const std::vector<Case> cases = {
                {{}, {9, 5, 1}, {1, 5, 9}},
                {{2, 4, 6}, {7, 5, 3, 1}, {1, 2, 3, 4, 5, 6, 7}},
                {{5, 6}, {2, 1}, {1, 2, 5, 6}},
                {{1, 2}, {}, {1, 2}},
                {{1, 1}, {1}, {1, 1, 1}},
            };
            for (const auto &c : cases) {
                RecordBuf<std::uint64_t> buf(std::uint32_t(c.after.size() + 2), c.stored);
                buf.rec().bulkInsertReverseSorted(c.descending.begin(), c.descending.size());
                EXPECT_EQ(buf.items(), c.after);
            }
        }

        // Both entries have key 5, so the search stops at the stored one, which moves up to index
        // 1 while the new one takes index 0. The values 2 and 1 show which is which.
        TEST(SvContainerTest, ANewItemLandsBeforeTheEquivalentItemTheSearchMeets)
        {
            RecordBuf<Entry> buf(3, {Entry(5, 1)});
            const std::vector<Entry> desc = {Entry(5, 2)};
            buf.rec().bulkInsertReverseSorted(desc.begin(), 1);
            const auto items = buf.items();
            EXPECT_EQ(items[0].value(), 2u);
            EXPECT_EQ(items[1].value(), 1u);
        }

        TEST(SvContainerTest, FindProbesThenTestsEquivalence)
        {
            RecordBuf<std::uint64_t> buf(5, {1, 2, 2, 2, 3});
            // The first probe (the middle) meets the third item.
            EXPECT_EQ(buf.rec().find(2), 2u);
            EXPECT_EQ(buf.rec().find(1), 0u);
            EXPECT_EQ(buf.rec().find(3), 4u);
            // The search for 0 stops at index 0, where the item 1 is not equivalent, so the size
            // comes back as "not found".
            EXPECT_EQ(buf.rec().find(0), 5u);
            // Here the search itself ends at 5, and the index test must come before the read: the
            // record is full and has no sixth slot.
            EXPECT_EQ(buf.rec().find(4), 5u);
            RecordBuf<std::uint64_t> gaps(4, {10, 20, 30, 40});
            EXPECT_EQ(gaps.rec().find(25), 4u);
            RecordBuf<std::uint64_t> empty(1);
            // In an empty record 0 is the size, so a result means "found" only when it is less
            // than size().
            EXPECT_EQ(empty.rec().find(1), 0u);
        }

        TEST(SortedArrayTest, JoinBothWays)
        {
            RecordBuf<std::uint64_t> buf(6, {10, 20, 20, 30, 40, 50});
            const auto &rec = buf.rec();
            const SortedArray<std::uint64_t> array(rec.items(), rec.itemAt(rec.size()));
            // Turns a position into an item index, with -1 for the end, which join returns when no
            // item qualifies.
            auto index = [&](const std::byte *p) { return p == array.end() ? -1 : int((p - array.begin()) / 8); };
            const std::byte *begin = array.begin();
            struct Case
            {
                std::uint64_t key;
                int direction;
                // An item index where the join starts; 6 is the end. Going forward the item at the
                // start is included, going backward it is not.
                int start;
                int expected;
            };
            // Forward, 25 lands on the first item not less than it, 30 at index 3; backward, on
            // the last item not greater, the 20 at index 2. An equal key may land on either 20,
            // depending on the probes. Direction 0 goes backward: from index 3, 45 gives index 2.
            const std::vector<Case> cases = {
                {25, 1, 0, 3},  {10, 1, 0, 0},  {5, 1, 0, 0},   {55, 1, 0, -1}, {20, 1, 0, 2},
                {30, 1, 4, 4},  {25, -1, 6, 2}, {20, -1, 6, 1}, {5, -1, 6, -1}, {55, -1, 6, 5},
                // Backward from begin + 1 sees only the first item.
                {45, -1, 1, 0}, {5, -1, 1, -1}, {45, 0, 3, 2},
            };
            for (const auto &c : cases) {
                EXPECT_EQ(index(array.join(begin + c.start * 8, c.key, c.direction)), c.expected)
                    << c.key << " " << c.direction << " " << c.start;
            }
        }

        TEST(SvContainerTest, RandomMergesAndErasesFollowAMultiset)
        {
            // The fixed seed repeats the same sequence on each run, so a failing round can be
            // reproduced.
            std::mt19937 rng(7);
            RecordBuf<TypedItem> buf(400);
            std::multiset<std::uint64_t> model;
            for (int round = 0; round < 300; ++round) {
                // Runs hold 0 to 5 items with values below 60, so empty runs, repeats and values
                // already stored all come up.
                std::vector<TypedItem> run(rng() % 6);
                for (auto &item : run) {
                    item = TypedItem(rng() % 60, std::uint8_t(round));
                }
                switch (rng() % 3) {
                case 0: {
                    // Leaving the switch skips a merge that might not fit, and the round still
                    // ends with the comparison.
                    if (model.size() + run.size() > 400) {
                        break;
                    }
                    // The reverse merge tests no order itself, so the run has to be sorted in
                    // descending order first.
                    std::sort(run.begin(), run.end(), [](auto &a, auto &b) { return b < a; });
                    buf.rec().bulkInsertReverseSorted(run.begin(), run.size());
                    for (auto &item : run) {
                        model.insert(item.value());
                    }
                    break;
                }
                case 1: {
                    if (model.size() + run.size() > 400) {
                        break;
                    }
                    buf.rec().bulkInsertUnique(run.begin(), run.end(), run.size(), nullptr);
                    for (auto &item : run) {
                        // The model is updated item by item, so a value repeated within the run is
                        // added once, as in the record.
                        if (!model.count(item.value())) {
                            model.insert(item.value());
                        }
                    }
                    break;
                }
                default: {
                    // The erase resumes each search where the last one erased, so the keys must
                    // ascend.
                    std::sort(run.begin(), run.end());
                    buf.rec().bulkEraseSorted(run.begin(), run.end(), {}, nullptr);
                    for (auto &item : run) {
                        auto it = model.find(item.value());
                        if (it != model.end()) {
                            // Erasing through the iterator removes one copy, matching the one
                            // stored item each key may erase; erasing by value would remove all of
                            // them.
                            model.erase(it);
                        }
                    }
                }
                }
                // The multiset iterates in ascending order, so this checks the order and the
                // number of copies as well as the values.
                ASSERT_EQ(values(buf.items()), std::vector<std::uint64_t>(model.begin(), model.end())) << round;
            }
        }

    }
}
