#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <random>
#include <unordered_map>
#include <vector>

#include "object_model/LangCacheIndex.hpp"

namespace tvx
{
    namespace
    {

        // A distinct stand-in pointer per slot (never dereferenced).
        PyObject *objectFor(std::uint32_t slot) { return reinterpret_cast<PyObject *>(std::uintptr_t(slot + 1) * 16); }

        // Every key of the model is found with its slot, and no other key is.
        void expectSame(const LangCacheIndex &index, const std::unordered_map<std::uint64_t, std::uint32_t> &model,
                        const std::vector<std::uint64_t> &probes)
        {
            ASSERT_EQ(index.size(), model.size());
            for (const auto &[key, slot] : model) {
                const auto *found = index.find(key);
                ASSERT_TRUE(found) << "key " << key;
                EXPECT_EQ(found->m_slot, slot) << "key " << key;
                EXPECT_EQ(found->m_object, objectFor(slot)) << "key " << key;
            }
            for (std::uint64_t key : probes) {
                if (!model.count(key)) {
                    EXPECT_FALSE(index.find(key)) << "key " << key;
                }
            }
        }

        struct KeyPattern
        {
            const char *m_name;
            std::uint64_t m_first;
            std::uint64_t m_stride;
        };

        // Keys as the cache makes them: fixture id above 50 address bits, records of
        // one size side by side, one record per page, and keys that differ only in
        // the fixture id (same address in many prefixes).
        const KeyPattern PATTERNS[] = {
            {"dense records", (std::uint64_t(1) << 50) | 4096, 48},
            {"one per page", (std::uint64_t(1) << 50), 4096},
            {"fixture ids only", 777, std::uint64_t(1) << 50},
            {"adjacent", 0, 1},
        };

        // Maps the pattern's first `count` keys to slots 0.. in the index and the
        // model, listing them in `keys`.
        void insertPattern(LangCacheIndex &index, const KeyPattern &pattern, std::uint32_t count,
                           std::unordered_map<std::uint64_t, std::uint32_t> &model, std::vector<std::uint64_t> &keys)
        {
            for (std::uint32_t i = 0; i < count; ++i) {
                const std::uint64_t key = pattern.m_first + i * pattern.m_stride;
                keys.push_back(key);
                ASSERT_TRUE(index.insert(key, i, objectFor(i)));
                model.emplace(key, i);
            }
        }

        TEST(LangCacheIndexTest, InsertEraseAndGrowthKeepEveryMapping)
        {
            for (const auto &pattern : PATTERNS) {
                SCOPED_TRACE(pattern.m_name);
                LangCacheIndex index;
                std::unordered_map<std::uint64_t, std::uint32_t> model;
                std::vector<std::uint64_t> keys;
                // Past several doublings of the table.
                ASSERT_NO_FATAL_FAILURE(insertPattern(index, pattern, 5000, model, keys));
                EXPECT_LE(2 * index.size(), index.capacity());
                expectSame(index, model, keys);
                // A mapped key keeps its slot.
                EXPECT_FALSE(index.insert(keys[10], 99999, objectFor(99999)));
                EXPECT_EQ(index.find(keys[10])->m_slot, 10u);
                // Erasing in a scattered order moves run members back into holes.
                std::mt19937_64 random(42);
                std::vector<std::uint64_t> order = keys;
                std::shuffle(order.begin(), order.end(), random);
                for (std::size_t i = 0; i < order.size(); ++i) {
                    ASSERT_TRUE(index.erase(order[i]));
                    model.erase(order[i]);
                    EXPECT_FALSE(index.erase(order[i]));
                    if (i % 500 == 0) {
                        expectSame(index, model, keys);
                    }
                }
                expectSame(index, model, keys);
                EXPECT_EQ(index.size(), 0u);
            }
        }

        // An eviction maps the new key into the free entry its probe found and then
        // erases the evicted key: every key as the one leaving (on the new key's run
        // or not), and the table never grows for it.
        TEST(LangCacheIndexTest, AReplacedKeyLeavesEveryOtherMappingFound)
        {
            for (const auto &pattern : PATTERNS) {
                SCOPED_TRACE(pattern.m_name);
                LangCacheIndex full;
                std::unordered_map<std::uint64_t, std::uint32_t> model;
                std::vector<std::uint64_t> keys;
                // Half the first table: the most it holds before it grows.
                const std::uint32_t count = static_cast<std::uint32_t>(full.capacity() / 2);
                ASSERT_NO_FATAL_FAILURE(insertPattern(full, pattern, count, model, keys));
                for (std::uint32_t i = 0; i < count; ++i) {
                    const LangCacheIndex::Probe found = full.probe(keys[i]);
                    ASSERT_TRUE(found.m_found);
                    EXPECT_EQ(found.m_found->m_slot, i);
                }
                const std::uint64_t fresh[] = {pattern.m_first + count * pattern.m_stride,
                                               pattern.m_first + (count + 7) * pattern.m_stride,
                                               pattern.m_first + 1 + (count + 1) * pattern.m_stride};
                for (const std::uint64_t leaving : keys) {
                    for (const std::uint64_t key : fresh) {
                        LangCacheIndex index = full;
                        const LangCacheIndex::Probe found = index.probe(key);
                        ASSERT_FALSE(found.m_found);
                        const std::uint32_t slot = model.at(leaving);
                        index.replaceAt(found, key, slot, objectFor(slot), leaving);
                        auto expected = model;
                        expected.erase(leaving);
                        expected.emplace(key, slot);
                        std::vector<std::uint64_t> probes = keys;
                        probes.push_back(key);
                        expectSame(index, expected, probes);
                        EXPECT_EQ(index.capacity(), full.capacity());
                    }
                }
            }
        }

        TEST(LangCacheIndexTest, ATableOfManyMegabytesKeepsEveryMapping)
        {
            // Tables from 2 MiB up are allocated apart (huge pages asked for):
            // growth into, within and out of them, erases, and a clear.
            LangCacheIndex index;
            std::unordered_map<std::uint64_t, std::uint32_t> model;
            std::vector<std::uint64_t> keys;
            const std::uint64_t first = (std::uint64_t(3) << 50) | 4096;
            for (std::uint32_t i = 0; i < 300000; ++i) {
                const std::uint64_t key = first + std::uint64_t(i) * 56;
                keys.push_back(key);
                ASSERT_TRUE(index.insert(key, i, objectFor(i)));
                model.emplace(key, i);
            }
            EXPECT_GE(index.capacity() * sizeof(LangCacheIndex::Entry), std::size_t(8) << 20);
            expectSame(index, model, keys);
            for (std::size_t i = 0; i < keys.size(); i += 2) {
                ASSERT_TRUE(index.erase(keys[i]));
                model.erase(keys[i]);
            }
            expectSame(index, model, keys);
            index.clear();
            EXPECT_EQ(index.size(), 0u);
            EXPECT_FALSE(index.find(keys[1]));
            EXPECT_TRUE(index.insert(keys[1], 5, objectFor(5)));
            EXPECT_EQ(index.find(keys[1])->m_slot, 5u);
        }

        TEST(LangCacheIndexTest, MixedInsertsAndErasesMatchAMap)
        {
            LangCacheIndex index;
            std::unordered_map<std::uint64_t, std::uint32_t> model;
            std::mt19937_64 random(7);
            std::vector<std::uint64_t> seen;
            for (std::uint32_t step = 0; step < 40000; ++step) {
                // Few distinct keys, so that erases hit and runs wrap the table end.
                const std::uint64_t key = (random() % 3000) * 64;
                seen.push_back(key);
                if (random() % 3 == 0) {
                    EXPECT_EQ(index.erase(key), model.erase(key) == 1);
                } else {
                    EXPECT_EQ(index.insert(key, step, objectFor(step)), model.emplace(key, step).second);
                }
            }
            expectSame(index, model, seen);
            index.clear();
            model.clear();
            expectSame(index, model, seen);
            EXPECT_TRUE(index.insert(seen[0], 1, objectFor(1)));
            EXPECT_EQ(index.find(seen[0])->m_slot, 1u);
        }

        // Past a few megabytes the table is pages of its own: growing into them,
        // copying, clearing and growing again keep every mapping and no other.
        TEST(LangCacheIndexTest, ATableOfPagesOfItsOwnKeepsItsMappingsThroughCopiesAndClears)
        {
            LangCacheIndex index;
            std::unordered_map<std::uint64_t, std::uint32_t> model;
            std::vector<std::uint64_t> probes;
            for (std::uint32_t i = 0; i < 100000; ++i) {
                const std::uint64_t key = (std::uint64_t(1) << 50) | (std::uint64_t(i + 1) * 48);
                ASSERT_TRUE(index.insert(key, i, objectFor(i)));
                model.emplace(key, i);
                if (i % 97 == 0) {
                    probes.push_back(key + 8);
                }
            }
            ASSERT_GE(index.capacity() * sizeof(LangCacheIndex::Entry), std::size_t(4) << 20);
            for (std::uint32_t i = 0; i < 100000; i += 3) {
                const std::uint64_t key = (std::uint64_t(1) << 50) | (std::uint64_t(i + 1) * 48);
                ASSERT_TRUE(index.erase(key));
                model.erase(key);
            }
            ASSERT_NO_FATAL_FAILURE(expectSame(index, model, probes));
            LangCacheIndex copy = index;
            ASSERT_NO_FATAL_FAILURE(expectSame(copy, model, probes));
            index.clear();
            ASSERT_NO_FATAL_FAILURE(expectSame(index, {}, probes));
            ASSERT_NO_FATAL_FAILURE(expectSame(copy, model, probes));
            copy = index;
            ASSERT_NO_FATAL_FAILURE(expectSame(copy, {}, probes));
            EXPECT_TRUE(copy.insert(probes[0], 7, objectFor(7)));
            EXPECT_EQ(copy.find(probes[0])->m_slot, 7u);
            EXPECT_EQ(index.find(probes[0]), nullptr);
        }

        // Zeroed memory is an empty table because a free entry has no wrapper: key 0
        // (fixture 0, address 0) is mapped and erased like any other key, among
        // keys that share its first probe.
        TEST(LangCacheIndexTest, KeyZeroIsMappedLikeAnyOther)
        {
            LangCacheIndex index;
            EXPECT_EQ(index.find(0), nullptr);
            EXPECT_FALSE(index.erase(0));
            std::unordered_map<std::uint64_t, std::uint32_t> model;
            std::vector<std::uint64_t> probes {0};
            ASSERT_TRUE(index.insert(0, 5, objectFor(5)));
            model.emplace(0, 5);
            for (std::uint32_t i = 1; i <= 40; ++i) {
                const std::uint64_t key = std::uint64_t(i) << 50;
                ASSERT_TRUE(index.insert(key, 5 + i, objectFor(5 + i)));
                model.emplace(key, 5 + i);
                probes.push_back(key);
            }
            ASSERT_NO_FATAL_FAILURE(expectSame(index, model, probes));
            ASSERT_TRUE(index.erase(0));
            model.erase(0);
            ASSERT_NO_FATAL_FAILURE(expectSame(index, model, probes));
            ASSERT_TRUE(index.insert(0, 1, objectFor(1)));
            model.emplace(0, 1);
            ASSERT_NO_FATAL_FAILURE(expectSame(index, model, probes));
        }

        // A table of pages of its own assigned to itself keeps its pages; a copy
        // outlives the original (each unmaps its own pages once).
        TEST(LangCacheIndexTest, SelfAssignmentAndACopyOutlivingItsOriginalKeepTheMappings)
        {
            std::unordered_map<std::uint64_t, std::uint32_t> model;
            std::vector<std::uint64_t> probes;
            std::optional<LangCacheIndex> copy;
            {
                LangCacheIndex index;
                for (std::uint32_t i = 0; i < 120000; ++i) {
                    const std::uint64_t key = (std::uint64_t(2) << 50) | (std::uint64_t(i) * 4096);
                    ASSERT_TRUE(index.insert(key, i, objectFor(i)));
                    model.emplace(key, i);
                    if (i % 1000 == 0) {
                        probes.push_back(key + 48);
                    }
                }
                LangCacheIndex &same = index;
                index = same;
                ASSERT_NO_FATAL_FAILURE(expectSame(index, model, probes));
                copy.emplace(index);
                // The original changed after the copy: the copy keeps what it had.
                index.clear();
                ASSERT_TRUE(index.insert(probes[0], 1, objectFor(1)));
            }
            ASSERT_NO_FATAL_FAILURE(expectSame(*copy, model, probes));
            const std::size_t capacity = copy->capacity();
            ASSERT_TRUE(copy->insert(probes[1], 9, objectFor(9)));
            model.emplace(probes[1], 9);
            ASSERT_NO_FATAL_FAILURE(expectSame(*copy, model, probes));
            EXPECT_EQ(copy->capacity(), capacity);
        }

    }
}
