/*
 * Runs long random sequences of operations on a v_bindex and on a standard container that serves
 * as the model, and stops at the first difference. Each test picks an operation from the seeded
 * generator, applies it to both sides, then has checkBindex examine the stored structure and
 * compares the full contents. The model is a multiset, set or multimap, depending on whether
 * duplicates are kept and whether items carry values. The fixture supplies the memory space and
 * the node sizes, so every sequence runs at each of the instantiated node capacities.
 */
#include "core/collections/b_index/v_bindex.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <vector>

#include "core/collections/b_index/key_value.hpp"
#include "support/TestDRAMSpace.hpp"
#include "support/bindex_checker.hpp"
#include "support/bindex_items.hpp"

namespace tvx
{
    namespace
    {

        using U64Index = v_bindex<std::uint64_t>;
        using Entry = key_value<std::uint64_t, std::uint64_t>;
        using EntryIndex = v_bindex<Entry>;

        // Node bytes for a capacity of 3 and 8 items of 8 bytes, and the page's.
        class BIndexModelTest : public ::testing::TestWithParam<std::uint64_t>
        {
        protected:
            // Declared before m_memspace, because members are initialized in declaration order and
            // the reference binds to a part of this object.
            test::TestDRAMSpace m_space;
            Memspace &m_memspace = m_space.m_memspace;
            // The fixed seed makes every run draw the same sequence, so a failing step number can
            // be reached again. Adding or removing a pick() call shifts all later draws.
            std::mt19937 m_rng {11};

            // The result lies in 0 to n - 1. n must not be zero, since the remainder would be
            // undefined.
            std::uint64_t pick(std::uint64_t n) { return m_rng() % n; }

            // The same node capacity for items of `size` bytes; the page stays the page.
            std::uint64_t nodeBytes(std::uint64_t size) const
            {
                // For 36 bytes and 16-byte items this is 12 + 24 / 8 * 16 = 60, again room for 3
                // items. With 4096 the capacity does change with the item size.
                return GetParam() == 4096 ? 4096 : 12 + (GetParam() - 12) / 8 * size;
            }

            // Values are drawn with replacement, so a batch can contain duplicates, and n = 0
            // gives an empty batch that the bulk calls must accept.
            std::vector<std::uint64_t> randomItems(std::uint64_t n, std::uint64_t range)
            {
                std::vector<std::uint64_t> items(n);
                for (auto &x : items) {
                    x = pick(range);
                }
                return items;
            }
        };

        // The standard ordered containers iterate in ascending order, so the result can be
        // compared directly with the items read from an index.
        template <typename Model> std::vector<std::uint64_t> asVector(const Model &model)
        {
            return std::vector<std::uint64_t>(model.begin(), model.end());
        }

        // The multiset keeps duplicates just as a plain insert does. Items are drawn from 600
        // values, so equal items and erases that find something are common.
        TEST_P(BIndexModelTest, EveryOperationFollowsAMultiset)
        {
            // Held by pointer so that the reopen step can replace the handle while the stored
            // index stays where it is.
            auto index = std::make_unique<U64Index>(m_memspace, GetParam());
            std::multiset<std::uint64_t> model;
            const std::uint64_t range = 600;
            for (int step = 0; step < 260; ++step) {
                // Nine equally likely values: 0 and 1 both insert, which doubles the weight of
                // single inserts, and 8 falls to the default branch.
                const auto op = pick(9);
                switch (op) {
                case 0:
                case 1: {
                    const std::uint64_t x = pick(range);
                    index->insert(x);
                    model.insert(x);
                    break;
                }
                case 2: {
                    if (model.empty()) {
                        break;
                    }
                    const std::uint64_t x = pick(range);
                    auto it = index->find(x);
                    ASSERT_EQ(it == index->end(), model.count(x) == 0) << x;
                    if (!(it == index->end())) {
                        index->erase(it);
                        // Erasing through an iterator removes one occurrence, as the index erase
                        // does. Erasing by value would drop every equal item from the model.
                        model.erase(model.find(x));
                    }
                    break;
                }
                case 3: {
                    const auto items = randomItems(pick(40), range);
                    const auto r = index->bulkInsert(items.begin(), items.end(), false, false, nullptr);
                    // With the unique flag off nothing is rejected, so both counts equal the batch
                    // size, duplicates included.
                    ASSERT_EQ(r.first, items.size());
                    ASSERT_EQ(r.second, items.size());
                    model.insert(items.begin(), items.end());
                    break;
                }
                case 4: {
                    const auto items = randomItems(pick(40), range);
                    std::vector<std::uint64_t> reported;
                    std::function<void(std::uint64_t)> callback = [&](std::uint64_t x) { reported.push_back(x); };
                    const auto r = index->bulkInsert(items.begin(), items.end(), true, false, &callback);
                    // Gathers what a unique insert should add: values absent from the model, each
                    // counted once. With 5 stored, the batch 5, 8, 8 yields just 8. It must be
                    // built before the model is updated.
                    std::set<std::uint64_t> fresh;
                    for (auto x : items) {
                        if (!model.count(x)) {
                            fresh.insert(x);
                        }
                    }
                    ASSERT_EQ(r.second, fresh.size());
                    // The callback's order is not part of the check, so the reported items are
                    // sorted before the comparison with the ascending set.
                    std::sort(reported.begin(), reported.end());
                    ASSERT_EQ(reported, asVector(fresh));
                    model.insert(fresh.begin(), fresh.end());
                    break;
                }
                case 5: {
                    const auto keys = randomItems(pick(60), range);
                    std::uint64_t expected = 0;
                    // Each key takes out at most one occurrence. Keys 4, 4, 9 against stored 4, 4,
                    // 4 erase two items and leave one 4.
                    for (auto x : keys) {
                        auto it = model.find(x);
                        if (it != model.end()) {
                            model.erase(it);
                            ++expected;
                        }
                    }
                    ASSERT_EQ(index->bulkErase(keys.begin(), keys.end()), expected);
                    break;
                }
                case 6: {
                    // The run starts at the largest stored item, because an append keeps the index
                    // sorted only if no new item is smaller. An offset of 0 repeats that item,
                    // which tests equal items across the join.
                    const std::uint64_t from = model.empty() ? 0 : *model.rbegin();
                    auto run = randomItems(pick(30), 50);
                    // Offsets of up to 49 let values climb past 599 over several appends. The
                    // other operations draw below 600, so such items stay until a clear.
                    for (auto &x : run) {
                        x += from;
                    }
                    std::sort(run.begin(), run.end());
                    index->bulkPushBack(run.begin(), run.end());
                    model.insert(run.begin(), run.end());
                    break;
                }
                case 7: {
                    // Reopen, or move into a copy in another space now and then.
                    if (pick(2) == 0) {
                        // The new handle is opened from the address alone before the old one is
                        // replaced, so all later steps depend on what is stored in the space.
                        auto reopened = std::make_unique<U64Index>(mptr(m_memspace, index->getAddress()), GetParam());
                        index = std::move(reopened);
                    } else {
                        // Declared before the copy, so the copy is destroyed first and its space
                        // outlives it. The original index carries on unchanged.
                        test::TestDRAMSpace other;
                        U64Index copy(other.m_memspace, *index);
                        ASSERT_TRUE(test::checkBindex(other, copy));
                        ASSERT_EQ(test::itemsOf(copy), asVector(model));
                    }
                    break;
                }
                default:
                    // Clears in about one step of 54 (1/9 times 1/6), rarely enough for the index
                    // to grow in between.
                    if (pick(6) == 0) {
                        index->clear();
                        model.clear();
                    }
                }
                ASSERT_TRUE(test::checkBindex(m_space, *index)) << "step " << step << " op " << op;
                ASSERT_EQ(index->size(), model.size());
                ASSERT_EQ(test::itemsOf(*index), asVector(model)) << "step " << step;
                // The backward walk is compared on 17 of the 260 steps, 0 to 256, against the same
                // ascending list.
                if (step % 16 == 0) {
                    ASSERT_EQ(test::itemsBackward(*index), asVector(model));
                }
            }
        }

        // Both sides ignore values already present on insert and values not present on erase, so
        // repeated items within a batch need no special handling. Inserts are twice as likely as
        // erases, which lets the set grow.
        TEST_P(BIndexModelTest, UniqueBulkInsertsAndErasesFollowASet)
        {
            U64Index index(m_memspace, GetParam());
            std::set<std::uint64_t> model;
            for (int step = 0; step < 120; ++step) {
                const auto items = randomItems(pick(120), 3000);
                if (pick(3) != 0) {
                    index.bulkInsert(items.begin(), items.end(), true, false, nullptr);
                    model.insert(items.begin(), items.end());
                } else {
                    index.bulkErase(items.begin(), items.end());
                    for (auto x : items) {
                        model.erase(x);
                    }
                }
                ASSERT_TRUE(test::checkBindex(m_space, index)) << step;
                ASSERT_EQ(test::itemsOf(index), asVector(model));
            }
        }

        TEST_P(BIndexModelTest, KeyValueItemsFollowAMultimap)
        {
            // Entries are 16 bytes: half as many per node.
            EntryIndex index(m_memspace, nodeBytes(16));
            std::multimap<std::uint64_t, std::uint64_t> model;
            // Gives every entry a distinct value, so entries with equal keys can still be told
            // apart.
            std::uint64_t serial = 0;
            for (int step = 0; step < 200; ++step) {
                if (pick(3) != 0) {
                    std::vector<Entry> batch;
                    for (std::uint64_t i = pick(20); i > 0; --i) {
                        batch.emplace_back(pick(300), ++serial);
                    }
                    // The batch goes in either as one bulk call or item by item, and the model is
                    // updated the same way, so both paths must give the same contents.
                    if (pick(2) == 0) {
                        index.bulkInsert(batch.begin(), batch.end(), false, false, nullptr);
                    } else {
                        for (const auto &e : batch) {
                            index.insert(e);
                        }
                    }
                    for (const auto &e : batch) {
                        model.emplace(e.key(), e.value());
                    }
                } else {
                    const std::uint64_t key = pick(300);
                    auto it = index.find(key);
                    ASSERT_EQ(it == index.end(), model.count(key) == 0);
                    if (!(it == index.end())) {
                        // Copied before the erase, while the iterator still refers to the entry.
                        // find() may return any entry with this key, so its value tells which one
                        // the model must drop.
                        const Entry stored = *it;
                        index.erase(it);
                        auto [lo, hi] = model.equal_range(key);
                        // Searches the range of equal keys for the same value. Reaching hi would
                        // mean the index returned an entry that was never inserted or was already
                        // erased.
                        auto at = std::find_if(lo, hi, [&](auto &kv) { return kv.second == stored.value(); });
                        ASSERT_NE(at, hi);
                        model.erase(at);
                    }
                }
                ASSERT_TRUE(test::checkBindex(m_space, index)) << step;
                std::vector<std::pair<std::uint64_t, std::uint64_t>> got, want(model.begin(), model.end());
                for (const auto &e : test::itemsOf(index)) {
                    got.emplace_back(e.key(), e.value());
                }
                // Equal keys may lie in any order.
                std::sort(got.begin(), got.end());
                std::sort(want.begin(), want.end());
                ASSERT_EQ(got, want);
            }
        }

        // Items here take 9 bytes, so the second item in a block cannot be aligned to 8. The
        // capacities of 3 and 8 need 39 and 84 node bytes.
        TEST_P(BIndexModelTest, UnalignedItemsFollowAMultiset)
        {
            using TypedIndex = v_bindex<test::TypedItem>;
            TypedIndex index(m_memspace, nodeBytes(9));
            std::multiset<std::uint64_t> model;
            for (int step = 0; step < 120; ++step) {
                std::vector<test::TypedItem> batch;
                for (std::uint64_t i = pick(25); i > 0; --i) {
                    // The step number differs between the batch that stores an item and a later
                    // one that erases it. The expected counts use value() alone, so this second
                    // part must not affect matching.
                    batch.emplace_back(pick(400), std::uint8_t(step));
                }
                if (pick(3) != 0) {
                    index.bulkInsert(batch.begin(), batch.end(), false, false, nullptr);
                    for (const auto &t : batch) {
                        model.insert(t.value());
                    }
                } else {
                    const auto erased = index.bulkErase(batch.begin(), batch.end());
                    std::uint64_t expected = 0;
                    for (const auto &t : batch) {
                        auto it = model.find(t.value());
                        if (it != model.end()) {
                            model.erase(it);
                            ++expected;
                        }
                    }
                    ASSERT_EQ(erased, expected);
                }
                ASSERT_TRUE(test::checkBindex(m_space, index)) << step;
                std::vector<std::uint64_t> got;
                for (const auto &t : test::itemsOf(index)) {
                    got.push_back(t.value());
                }
                ASSERT_EQ(got, asVector(model));
            }
        }

        // 36 bytes is the smallest size that creation accepts for 8-byte items, so blocks split
        // and merge often. The 4096 case holds 510 such items per block and exercises large blocks
        // instead.
        INSTANTIATE_TEST_SUITE_P(NodeCapacities, BIndexModelTest, ::testing::Values(12 + 3 * 8, 12 + 8 * 8, 4096));

    }
}
