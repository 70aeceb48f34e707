#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/exception/Exceptions.hpp"
#include "core/memory/DP_Lock.hpp"
#include "core/memory/PageMap.hpp"
#include "core/memory/WideLock.hpp"
#include "support/VersionedBench.hpp"
#include "support/expect_throw.hpp"

namespace tvx
{
    namespace
    {

        using test::VersionedBench;

        constexpr std::uint64_t PAGE = 4096;

        struct PageMapTest : ::testing::Test
        {
            VersionedBench m_bench {PAGE};
            PageMap<DP_Lock> m_map {PAGE};
            // Keeps the locks of the map alive.
            std::vector<std::shared_ptr<DP_Lock>> m_held;

            std::shared_ptr<DP_Lock> lock(std::uint64_t page_num, std::uint32_t state_num)
            {
                return std::make_shared<DP_Lock>(m_bench.context(), page_num * PAGE, PAGE,
                                                 FlagSet<AccessOptions>(AccessOptions::write), 0, state_num, nullptr);
            }

            std::shared_ptr<DP_Lock> add(std::uint64_t page_num, std::uint32_t state_num)
            {
                auto l = lock(page_num, state_num);
                m_map.insert(state_num, l);
                m_held.push_back(l);
                return l;
            }

            // The state of the entry found, or -1.
            long lookup(std::uint64_t page_num, std::uint32_t state_num)
            {
                std::uint32_t found = 12345;
                auto weak = m_map.find(state_num, page_num, found);
                return weak ? static_cast<long>(found) : -1;
            }
        };

        TEST_F(PageMapTest, NewestVersionNotAboveTheState)
        {
            for (auto [page, state] : {std::pair<std::uint64_t, std::uint32_t> {5, 3}, {5, 7}, {5, 9}, {6, 4}, {6, 5},
                                       {4, 8}}) {
                add(page, state);
            }
            struct Row
            {
                std::uint64_t page;
                std::uint32_t state;
                long found;
            };
            const Row rows[] = {
                {5, 2, -1}, {5, 3, 3}, {5, 6, 3}, {5, 7, 7}, {5, 8, 7}, {5, 9, 9}, {5, 100, 9},
                // Page 6 has entries at states between; page 4 only above.
                {6, 3, -1}, {6, 4, 4}, {6, 99, 5}, {4, 7, -1}, {4, 8, 8}, {3, 50, -1}, {7, 50, -1},
            };
            for (const auto &row : rows) {
                SCOPED_TRACE("page " + std::to_string(row.page) + " state " + std::to_string(row.state));
                EXPECT_EQ(lookup(row.page, row.state), row.found);
                auto *slot = m_map.findImpl(row.page, row.state);
                EXPECT_EQ(slot ? static_cast<long>(slot->m_state_num) : -1L, row.found);
            }
            PageMap<DP_Lock> empty(PAGE);
            EXPECT_EQ(empty.findImpl(0, 0), nullptr);
        }

        TEST_F(PageMapTest, ForEachVisitsLiveLocksInKeyOrder)
        {
            std::vector<std::shared_ptr<DP_Lock>> order;
            for (auto [page, state] : {std::pair<std::uint64_t, std::uint32_t> {9, 2}, {1, 5}, {9, 1}, {1, 3}, {4, 4}}) {
                add(page, state);
            }
            m_map.insert(7, lock(1, 7));
            std::vector<std::pair<std::uint64_t, std::uint32_t>> keys;
            m_map.forEach([&](DP_Lock &l) { keys.emplace_back(l.getAddress() / PAGE, l.getStateNum()); });
            EXPECT_EQ(keys, (std::vector<std::pair<std::uint64_t, std::uint32_t>>({{1, 3}, {1, 5}, {4, 4}, {9, 1}, {9, 2}})));
            EXPECT_EQ(m_map.size(), 6u);
        }

        TEST_F(PageMapTest, ExpiredEntriesAreFoundAndReported)
        {
            m_map.insert(4, lock(2, 4));
            std::uint32_t found = 0;
            auto weak = m_map.find(9, 2, found);
            ASSERT_TRUE(weak.has_value());
            EXPECT_TRUE(weak->expired());
            EXPECT_EQ(found, 4u);
            int calls = 0;
            m_map.forEach([&](DP_Lock &) { ++calls; });
            EXPECT_EQ(calls, 0);
        }

        TEST_F(PageMapTest, InsertOverwritesAnExistingKey)
        {
            add(1, 3);
            auto second = add(1, 3);
            EXPECT_EQ(m_map.size(), 1u);
            std::uint32_t found = 0;
            EXPECT_EQ(m_map.find(3, 1, found)->lock(), second);
        }

        TEST_F(PageMapTest, ReplaceKeepsALiveLockAndEntersOverAnExpiredOne)
        {
            auto live = add(1, 3);
            auto incoming = lock(1, 3);
            incoming->getBuffer()[7] = std::byte {0x5A};
            incoming->setDirty(PAGE + 7, PAGE + 8);
            EXPECT_EQ(m_map.replace(3, incoming, 1), live);
            EXPECT_EQ(live->getBuffer()[7], std::byte {0x5A});
            EXPECT_TRUE(live->isDirty());
            EXPECT_EQ(live->getDiffRanges().getData(), std::vector<DiffRange::RangeT>({{7, 8}}));
            EXPECT_FALSE(incoming->isDirty());
            EXPECT_TRUE(incoming->getDiffRanges().empty());

            m_map.insert(5, lock(2, 5));
            auto fresh = lock(2, 5);
            EXPECT_EQ(m_map.replace(5, fresh, 2), nullptr);
            std::uint32_t found = 0;
            EXPECT_EQ(m_map.find(5, 2, found)->lock(), fresh);
            // No entry at all: entered as well.
            auto other = lock(3, 1);
            EXPECT_EQ(m_map.replace(1, other, 3), nullptr);
            EXPECT_EQ(m_map.find(1, 3, found)->lock(), other);
        }

        TEST_F(PageMapTest, EraseByPageIsExactEraseByLockMustFind)
        {
            auto l = add(1, 3);
            m_map.erase(4, std::uint64_t {1});
            EXPECT_EQ(m_map.size(), 1u);
            // By lock: the entry a lookup at the state finds.
            m_map.erase(4, l);
            EXPECT_TRUE(m_map.empty());
            EXPECT_EQ(test::descOf<InternalException>([&] { m_map.erase(4, l); }),
                      "Attempt to erase non-existing lock from PageMap\n");
        }

        TEST_F(PageMapTest, ClearExpiredStopsAtTheFirstLiveOrNewerEntry)
        {
            m_map.insert(1, lock(1, 1));
            add(1, 2);
            m_map.insert(3, lock(1, 3));
            m_map.insert(1, lock(2, 1));
            m_map.insert(6, lock(2, 6));
            m_map.clearExpired(5);
            EXPECT_EQ(lookup(1, 1), -1);
            EXPECT_EQ(lookup(1, 3), 3);
            EXPECT_EQ(lookup(2, 1), -1);
            EXPECT_EQ(lookup(2, 6), 6);
            EXPECT_EQ(m_map.size(), 3u);
        }

        TEST(PageMapMarkTest, MarkCoveringFindsEveryRangeOverThePage)
        {
            VersionedBench bench(PAGE);
            PageMap<WideLock> map(PAGE);
            auto marker = std::make_shared<WideLock>(bench.context(), 0, 0, FlagSet<AccessOptions>(), 0, 0, nullptr,
                                                     nullptr);
            auto wide = [&](std::uint64_t page_num, std::uint64_t size, std::uint32_t state_num) {
                auto l = std::make_shared<WideLock>(bench.context(), page_num * PAGE, size,
                                                    FlagSet<AccessOptions>(AccessOptions::write), 0, state_num,
                                                    nullptr, nullptr);
                map.insert(state_num, l);
            };
            // Expired entries, as the recycler leaves them.
            wide(10, 3 * PAGE, 2);     // pages 10..12
            wide(13, 2 * PAGE + 1, 2); // pages 13..15
            wide(20, 2 * PAGE, 2);
            map.markCovering(14, 5, marker);
            map.markCovering(11, 5, marker);
            map.markCovering(17, 5, marker);
            std::uint32_t found = 0;
            EXPECT_EQ(map.find(5, 10, found)->lock(), marker);
            EXPECT_EQ(map.find(5, 13, found)->lock(), marker);
            EXPECT_EQ(found, 5u);
            EXPECT_EQ(map.find(4, 13, found)->lock(), nullptr);
            EXPECT_EQ(found, 2u);
            map.find(5, 20, found);
            EXPECT_EQ(found, 2u);
            // The marker keeps the range's extent: a later change of its last page marks it again.
            map.markCovering(15, 8, marker);
            map.find(9, 13, found);
            EXPECT_EQ(found, 8u);
        }

    }
}
