/*
 * Checks the hash table GC0Table through its own calls: tryEmplace, find, erase, size, empty and
 * forEach. Small tests pin down single rules, and the larger ones compare the table with a
 * std::map that receives the same changes. Keys are picked so that they collide, form runs and
 * wrap round the end of the table, where an erase is hardest to get right. contentsOf turns a
 * table into a map, so a comparison also sees entries that lookups of expected keys would miss.
 * One test calls the allocation functions for table memory directly.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <new>
#include <random>
#include <vector>

#include "workspace/GC0Table.hpp"

namespace tvx
{
    namespace
    {
        // The tests compare m_b alone, which carries the number that tells entries apart; m_a is
        // filled at insertion and not looked at again.
        struct Value
        {
            std::uint32_t m_a;
            std::uint64_t m_b;
        };

        using Table = GC0Table<Value>;

        // Walks the table with forEach instead of find, so it also sees entries a lookup would not
        // ask for. The emplace into the map fails when a key comes a second time, which reports an
        // entry stored twice instead of merging it silently.
        std::map<std::uint64_t, std::uint64_t> contentsOf(const Table &table)
        {
            std::map<std::uint64_t, std::uint64_t> result;
            table.forEach([&](std::uint64_t key, const Value &value) {
                EXPECT_TRUE(result.emplace(key, value.m_b).second) << "key listed twice: " << key;
            });
            return result;
        }

        // Keys whose first probe is the table's last entry while it has 64
        // entries: their run wraps round to the front.
        std::vector<std::uint64_t> keysAtTheEnd(std::size_t count)
        {
            std::vector<std::uint64_t> keys;
            // The product wraps modulo 2^64 and its top six bits give a number from 0 to 63. Key 8
            // gives 60 and is passed over; 144 is the first key to give 63 and so the first one
            // returned. Keys are multiples of 8 in rising order and differ from each other.
            for (std::uint64_t key = 8; keys.size() < count; key += 8) {
                if (((key * 0x9E3779B97F4A7C15ull) >> 58) == 63) {
                    keys.push_back(key);
                }
            }
            return keys;
        }

        TEST(GC0TableTest, EmptyTableFindsNothingAndErasesNothing)
        {
            Table table;
            EXPECT_TRUE(table.empty());
            EXPECT_EQ(table.find(8), nullptr);
            EXPECT_FALSE(table.erase(8));
            EXPECT_TRUE(contentsOf(table).empty());
        }

        // The memory space's lists hold null pointers where handles died.
        TEST(GC0TableTest, KeyZeroIsNeverFound)
        {
            Table table;
            // With one entry present, a lookup of 0 that took an unfilled slot for a match would
            // show up as a found entry, a successful erase or a changed size.
            table.tryEmplace(8, Value {0, 1});
            EXPECT_EQ(table.find(0), nullptr);
            EXPECT_FALSE(table.erase(0));
            EXPECT_EQ(table.size(), 1u);
        }

        TEST(GC0TableTest, TryEmplaceKeepsTheFirstValue)
        {
            Table table;
            auto [made, inserted] = table.tryEmplace(16, Value {1, 10});
            EXPECT_TRUE(inserted);
            EXPECT_EQ(made->m_value.m_b, 10u);
            auto [again, second] = table.tryEmplace(16, Value {2, 20});
            EXPECT_FALSE(second);
            EXPECT_EQ(again->m_value.m_b, 10u);
            // The returned slot is the stored entry itself, not a copy: the 30 written through it
            // is what the next find reads.
            again->m_value.m_b = 30;
            EXPECT_EQ(table.find(16)->m_value.m_b, 30u);
            EXPECT_EQ(table.size(), 1u);
        }

        TEST(GC0TableTest, ErasingTheHeadOfAWrappedRunKeepsEveryOtherKeyFound)
        {
            const std::vector<std::uint64_t> keys = keysAtTheEnd(5);
            // Each round removes another member of the run: gone = 0 takes the first key inserted,
            // gone = 4 the last. A fresh table per round keeps an earlier erase from changing the
            // layout that the next one meets.
            for (std::size_t gone = 0; gone < keys.size(); ++gone) {
                Table table;
                for (std::size_t i = 0; i < keys.size(); ++i) {
                    table.tryEmplace(keys[i], Value {0, i});
                }
                ASSERT_TRUE(table.erase(keys[gone]));
                for (std::size_t i = 0; i < keys.size(); ++i) {
                    const auto *slot = table.find(keys[i]);
                    if (i == gone) {
                        EXPECT_EQ(slot, nullptr);
                    } else {
                        // This must stop the test and not merely report, because the next line
                        // reads through the slot.
                        ASSERT_NE(slot, nullptr) << "erased " << gone << ", lost " << i;
                        EXPECT_EQ(slot->m_value.m_b, i);
                    }
                }
            }
        }

        TEST(GC0TableTest, GrowingKeepsEveryEntry)
        {
            Table table;
            for (std::uint64_t i = 1; i <= 20000; ++i) {
                table.tryEmplace(i * 48, Value {0, i});
            }
            // Erases the odd multiples, 48, 144, 240 and so on, which are 10000 of the 20000
            // entries. Below, an even i must be found with its own value and an odd one must be
            // gone, so both lost and left-over entries are noticed.
            for (std::uint64_t i = 1; i <= 20000; i += 2) {
                ASSERT_TRUE(table.erase(i * 48));
            }
            EXPECT_EQ(table.size(), 10000u);
            for (std::uint64_t i = 1; i <= 20000; ++i) {
                const auto *slot = table.find(i * 48);
                ASSERT_EQ(slot != nullptr, i % 2 == 0) << i;
                if (slot) {
                    EXPECT_EQ(slot->m_value.m_b, i);
                }
            }
        }

        // Inserts, changes and erases over a small pool of keys (long runs, runs
        // that wrap), compared with a plain map after every step.
        TEST(GC0TableTest, SeededModelMatchesAPlainMap)
        {
            for (std::uint32_t seed = 1; seed <= 20; ++seed) {
                std::mt19937_64 random(seed);
                std::vector<std::uint64_t> pool = keysAtTheEnd(6);
                for (std::uint64_t i = 1; pool.size() < 48; ++i) {
                    // Adds 42 keys to the six that wrap. For most seeds they are 16 to 672, for
                    // seeds divisible by 3 they lie 4096 apart. A key may be in the pool twice, as
                    // 144 is (9 * 16 and the first wrapping key); it is then just drawn more
                    // often.
                    pool.push_back(i * (seed % 3 == 0 ? 4096 : 16));
                }
                Table table;
                std::map<std::uint64_t, std::uint64_t> model;
                for (int step = 0; step < 600; ++step) {
                    const std::uint64_t key = pool[random() % pool.size()];
                    // Drawn even when the step turns out to be an erase, so a step takes three
                    // random numbers whichever case it runs.
                    const std::uint64_t value = random();
                    switch (random() % 3) {
                    case 0: {
                        auto [slot, made] = table.tryEmplace(key, Value {0, value});
                        // Both sides leave an existing key's value alone, so the slot must hold
                        // the model's value whether or not the insertion happened.
                        const bool expected = model.emplace(key, value).second;
                        ASSERT_EQ(made, expected) << "seed " << seed << " step " << step;
                        ASSERT_EQ(slot->m_value.m_b, model.at(key));
                        break;
                    }
                    case 1:
                        if (auto *slot = table.find(key)) {
                            slot->m_value.m_b = value;
                            model.at(key) = value;
                        } else {
                            ASSERT_EQ(model.count(key), 0u) << "seed " << seed << " step " << step;
                        }
                        break;
                    default:
                        ASSERT_EQ(table.erase(key), model.erase(key) == 1) << "seed " << seed << " step " << step;
                        break;
                    }
                    ASSERT_EQ(table.size(), model.size());
                    // Looks up the whole pool, absent keys included, since an erase can break the
                    // way to a key other than its own. The comparison of contents after it catches
                    // entries outside the pool and doubled ones.
                    for (std::uint64_t each : pool) {
                        const auto *slot = table.find(each);
                        const auto it = model.find(each);
                        ASSERT_EQ(slot != nullptr, it != model.end()) << "seed " << seed << " step " << step;
                        if (slot) {
                            ASSERT_EQ(slot->m_value.m_b, it->second);
                        }
                    }
                    ASSERT_EQ(contentsOf(table), model) << "seed " << seed << " step " << step;
                }
            }
        }

        // A table past the own-pages size that cannot get more memory reports a
        // failed allocation, not a crash or a null table.
        TEST(GC0TableTest, PagesThatCannotBeHadAreAFailedAllocation)
        {
            // 2^60 bytes is more than a process can map on the usual 64-bit platforms, so the
            // request fails however much memory the machine has.
            EXPECT_THROW(allocateZeroedTable(std::size_t(1) << 60, GC0_TABLE_OWN_PAGES), std::bad_alloc);
            // Memory of its own is zeroed, and given back in full.
            void *p = allocateZeroedTable(std::size_t(1) << 20, GC0_TABLE_OWN_PAGES);
            const auto *bytes = static_cast<const unsigned char *>(p);
            EXPECT_TRUE(std::all_of(bytes, bytes + (std::size_t(1) << 20), [](unsigned char b) { return b == 0; }));
            // The release is given the same size and the same limit as the allocation was.
            releaseZeroedTable(p, std::size_t(1) << 20, GC0_TABLE_OWN_PAGES);
        }

        // Emptied by erases from a size past its own pages, then filled again with
        // other keys: nothing of the first keys is found, every new one is.
        TEST(GC0TableTest, ALargeTableEmptiedAndFilledAgainHoldsOnlyTheNewKeys)
        {
            Table table;
            for (std::uint64_t i = 1; i <= 30000; ++i) {
                table.tryEmplace(i * 4096, Value {0, i});
            }
            // Erases in the reverse order of insertion, so the table shrinks in content from its
            // newest key back to its first.
            for (std::uint64_t i = 30000; i >= 1; --i) {
                ASSERT_TRUE(table.erase(i * 4096)) << i;
            }
            EXPECT_TRUE(table.empty());
            EXPECT_TRUE(contentsOf(table).empty());
            std::map<std::uint64_t, std::uint64_t> model;
            for (std::uint64_t i = 1; i <= 30000; ++i) {
                // The offset of 8 keeps the new keys apart from the old ones, which are multiples
                // of 4096. An old entry that survived the erases would therefore be an extra key
                // in the final comparison.
                table.tryEmplace(i * 4096 + 8, Value {0, i});
                model.emplace(i * 4096 + 8, i);
            }
            for (std::uint64_t i = 1; i <= 30000; i += 7) {
                EXPECT_EQ(table.find(i * 4096), nullptr);
            }
            EXPECT_EQ(contentsOf(table), model);
        }

    }
}
