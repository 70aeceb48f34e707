/*
 * Pins down the versioned storage double through its public calls: which version answers at a
 * state, when a diff is declined, what a flush publishes and what an armed failure leaves behind.
 * Each test starts from a fresh log with one read/write storage opened on it, and a test that
 * needs a second view opens another storage on the same log. A write stays pending in its storage
 * until flush moves it to the log, and an open reader picks it up in completeRefresh. Pages are
 * mostly filled with one byte value, so the bytes read back tell which version answered.
 */
#include <gtest/gtest.h>

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "core/exception/Exceptions.hpp"
#include "core/memory/diff_utils.hpp"
#include "support/VersionedStorage.hpp"
#include "support/expect_throw.hpp"

namespace tvx::test
{
    namespace
    {

        // Handed to the log as its page size and used to turn page numbers into addresses: page 7
        // lies at 7 * 256 = 1792.
        constexpr std::uint64_t PAGE = 256;

        std::vector<std::byte> filled(std::uint64_t size, unsigned value)
        {
            return std::vector<std::byte>(size, static_cast<std::byte>(value));
        }

        // The older page goes first. A false result from getDiffs marks the test failed but does
        // not stop it, so the caller still gets whatever the vector holds.
        std::vector<std::uint16_t> diffOf(const std::vector<std::byte> &base, const std::vector<std::byte> &page)
        {
            std::vector<std::uint16_t> diffs;
            EXPECT_TRUE(getDiffs(base.data(), page.data(), page.size(), diffs, 0));
            return diffs;
        }

        struct VersionedStorageTest : ::testing::Test
        {
            // Has to stay declared before m_storage: members are initialised in declaration order,
            // and the storage is built from this pointer.
            std::shared_ptr<VersionedLog> m_log = std::make_shared<VersionedLog>(PAGE);
            VersionedStorage m_storage {m_log};

            // Takes the bytes by value because write wants a non-const pointer, which lets callers
            // pass the temporary that filled returns.
            void writePage(std::uint64_t page_num, std::uint32_t state_num, std::vector<std::byte> bytes)
            {
                m_storage.write(page_num * PAGE, state_num, bytes.size(), bytes.data());
            }

            std::vector<std::byte> readPages(VersionedStorage &storage, std::uint64_t page_num, std::uint64_t count,
                                             std::uint32_t state_num)
            {
                // Prefilled with 0xEE, a value no test page is filled with, so bytes that a read
                // left untouched show up in the comparison.
                std::vector<std::byte> bytes(count * PAGE, std::byte {0xEE});
                storage.read(page_num * PAGE, state_num, bytes.size(), bytes.data(), AccessOptions::read);
                return bytes;
            }
        };

        TEST_F(VersionedStorageTest, MissingPagesFailWithTheFileStorageTexts)
        {
            // The only version of page 3 is at state 5, so a lookup at state 4 comes too early and
            // fails, while one at state 9 falls back to 5.
            writePage(3, 5, filled(PAGE, 1));
            std::vector<std::byte> buffer(PAGE);
            EXPECT_EQ(descOf<IOException>([&] { m_storage.read(7 * PAGE, 3, PAGE, buffer.data(), AccessOptions::read); }),
                      "BDevStorage::read: page not found: 7, state: 3\n");
            EXPECT_EQ(descOf<IOException>([&] { m_storage.findMutation(3, 4); }),
                      "BDevStorage::findMutation: page_num 3 not found, state: 4\n");
            EXPECT_EQ(m_storage.findMutation(3, 9), 5u);
            // Starts at 77 so that the 0 expected below proves a failed lookup resets the output.
            std::uint32_t found = 77;
            EXPECT_FALSE(m_storage.tryFindMutation(3, 4, found));
            EXPECT_EQ(found, 0u);
            // Without `read` a missing page reads as zeros.
            buffer.assign(PAGE, std::byte {0xEE});
            m_storage.read(7 * PAGE, 3, PAGE, buffer.data(), AccessOptions::write);
            EXPECT_EQ(buffer, filled(PAGE, 0));
        }

        TEST_F(VersionedStorageTest, VersionsByStateAndDiffsOnTheirBase)
        {
            const auto v1 = filled(PAGE, 1);
            writePage(2, 1, v1);
            auto v3 = v1;
            v3[10] = std::byte {9};
            ASSERT_TRUE(m_storage.tryWriteDiffs(2 * PAGE, 3, PAGE, v3.data(), diffOf(v1, v3), 32));
            auto v5 = v3;
            v5[20] = std::byte {8};
            // This diff is taken from v3, not v1, so the page at state 5 comes out right only when
            // both diffs are applied to the full image in state order.
            ASSERT_TRUE(m_storage.tryWriteDiffs(2 * PAGE, 5, PAGE, v5.data(), diffOf(v3, v5), 32));
            EXPECT_EQ(m_storage.versions(2), std::vector<std::string>({"1:full", "3:diff", "5:diff"}));
            // None of the three states read here has a version of its own: 2 resolves to 1, 4 to 3
            // and 9 to 5.
            EXPECT_EQ(readPages(m_storage, 2, 1, 2), v1);
            EXPECT_EQ(readPages(m_storage, 2, 1, 4), v3);
            EXPECT_EQ(readPages(m_storage, 2, 1, 9), v5);
            // A whole page at a state overwrites the whole page of that state.
            writePage(2, 1, filled(PAGE, 4));
            EXPECT_EQ(m_storage.versions(2), std::vector<std::string>({"1:full", "3:diff", "5:diff"}));
            EXPECT_EQ(readPages(m_storage, 2, 1, 1), filled(PAGE, 4));
        }

        TEST_F(VersionedStorageTest, DiffsRefusedAtTheBaseStateAndPastTheChainLimit)
        {
            const auto v1 = filled(PAGE, 1);
            writePage(0, 1, v1);
            auto page = v1;
            page[0] = std::byte {2};
            const auto diffs = diffOf(v1, page);
            // The full page is itself at state 1, so a diff at the same state is declined even
            // though the limit of 32 leaves room.
            EXPECT_FALSE(m_storage.tryWriteDiffs(0, 1, PAGE, page.data(), diffs, 32));
            // With a limit of 2, the diffs at states 2 and 3 fill the chain, and the one at state
            // 4 would be the third.
            EXPECT_TRUE(m_storage.tryWriteDiffs(0, 2, PAGE, page.data(), diffs, 2));
            EXPECT_TRUE(m_storage.tryWriteDiffs(0, 3, PAGE, page.data(), diffs, 2));
            EXPECT_FALSE(m_storage.tryWriteDiffs(0, 4, PAGE, page.data(), diffs, 2));
            m_storage.setRefuseDiffs(true);
            // The limit is back at 32, so only the flag can cause this refusal.
            EXPECT_FALSE(m_storage.tryWriteDiffs(0, 4, PAGE, page.data(), diffs, 32));
            EXPECT_EQ(m_storage.calls("diff"),
                      std::vector<std::string>(
                          {"diff 0@1 refused", "diff 0@2", "diff 0@3", "diff 0@4 refused", "diff 0@4 refused"}));
        }

        TEST_F(VersionedStorageTest, ADiffWithoutABaseAppliesOntoZeros)
        {
            auto page = filled(PAGE, 0);
            page[5] = std::byte {7};
            std::vector<std::uint16_t> diffs;
            // This overload takes no base page. The page is zero except for byte 5, so reading
            // back the same page shows that the diff was laid over zeros.
            ASSERT_TRUE(getDiffs(page.data(), PAGE, diffs, 0));
            ASSERT_TRUE(m_storage.tryWriteDiffs(4 * PAGE, 2, PAGE, page.data(), diffs, 32));
            EXPECT_EQ(readPages(m_storage, 4, 1, 2), page);
            EXPECT_EQ(m_storage.findMutation(4, 2), 2u);
        }

        TEST_F(VersionedStorageTest, ReadsAndWritesWholePagesOnly)
        {
            // 612 bytes: pages 0 and 1 whole, then 100 bytes that would belong to page 2. The
            // write drops that tail, so page 2 has no version.
            auto bytes = filled(2 * PAGE + 100, 3);
            m_storage.write(0, 1, bytes.size(), bytes.data());
            std::uint32_t found = 0;
            EXPECT_FALSE(m_storage.tryFindMutation(2, 1, found));
            std::vector<std::byte> buffer(2 * PAGE + 100, std::byte {0xEE});
            m_storage.read(0, 1, buffer.size(), buffer.data(), AccessOptions::read);
            EXPECT_EQ(std::vector<std::byte>(buffer.begin(), buffer.begin() + 2 * PAGE), filled(2 * PAGE, 3));
            // The read skips the partial page too, leaving the caller's bytes as they were. The
            // call log still records the remainder as "~100".
            EXPECT_EQ(std::vector<std::byte>(buffer.begin() + 2 * PAGE, buffer.end()), filled(100, 0xEE));
            EXPECT_EQ(m_storage.calls(), std::vector<std::string>({"write 0+2~100@1", "read 0+2~100@1"}));
        }

        TEST_F(VersionedStorageTest, FlushPublishesAndReopenSeesOnlyWhatWasFlushed)
        {
            writePage(0, 1, filled(PAGE, 1));
            EXPECT_TRUE(m_storage.flush(nullptr));
            // The first flush emptied the pending list, so there is nothing left to publish.
            EXPECT_FALSE(m_storage.flush(nullptr));
            EXPECT_EQ(m_storage.getMaxStateNum(), 1u);
            writePage(1, 2, filled(PAGE, 2));
            EXPECT_EQ(m_storage.pendingCount(), 1u);

            // Opened while m_storage still holds page 1 unflushed; the log is all the two share,
            // so the newest state here is 1, not 2.
            VersionedStorage reopened(m_log);
            EXPECT_EQ(reopened.getMaxStateNum(), 1u);
            EXPECT_EQ(readPages(reopened, 0, 1, 1), filled(PAGE, 1));
            std::uint32_t found = 0;
            EXPECT_FALSE(reopened.tryFindMutation(1, 2, found));
        }

        TEST_F(VersionedStorageTest, ReaderFollowsTheWriterOnRefresh)
        {
            writePage(0, 1, filled(PAGE, 1));
            m_storage.flush(nullptr);
            VersionedStorage reader(m_log, AccessType::READ_ONLY);
            EXPECT_EQ(reader.getMaxStateNum(), 1u);
            EXPECT_FALSE(reader.beginRefresh());
            // With no new transaction the result is 0 and an empty callback is accepted.
            EXPECT_EQ(reader.completeRefresh({}), 0u);

            writePage(0, 2, filled(PAGE, 2));
            // Replaces the image written just above at the same state, so page 0 is reported once
            // for this transaction and reads as 3s.
            writePage(0, 2, filled(PAGE, 3));
            writePage(5, 2, filled(PAGE, 4));
            m_storage.flush(nullptr);
            // Flushed separately, this becomes a second transaction, which is why page 5 is
            // reported twice, at states 2 and 3.
            writePage(5, 3, filled(PAGE, 5));
            m_storage.flush(nullptr);

            EXPECT_TRUE(reader.beginRefresh());
            std::vector<std::pair<std::uint64_t, std::uint32_t>> changed;
            EXPECT_NE(reader.completeRefresh([&](std::uint64_t p, std::uint32_t s) { changed.emplace_back(p, s); }),
                      0u);
            EXPECT_EQ(changed, (std::vector<std::pair<std::uint64_t, std::uint32_t>>({{0, 2}, {5, 2}, {5, 3}})));
            EXPECT_EQ(reader.getMaxStateNum(), 3u);
            EXPECT_EQ(readPages(reader, 0, 1, 3), filled(PAGE, 3));
            EXPECT_EQ(readPages(reader, 5, 1, 2), filled(PAGE, 4));
            EXPECT_EQ(readPages(reader, 5, 1, 3), filled(PAGE, 5));

            std::vector<std::byte> buffer(PAGE);
            EXPECT_EQ(descOf<IOException>([&] {
                          // The same page at state 3 was read above with the read flag alone, so
                          // it is the added write flag that the read-only storage rejects.
                          reader.read(0, 3, PAGE, buffer.data(), AccessOptions::read | AccessOptions::write);
                      }),
                      "BDevStorage::read: invalid write fiag to access read-only resource\n");
        }

        TEST_F(VersionedStorageTest, ArmedFailuresStoreNothing)
        {
            // The count starts at the next write: page 0 goes through, page 1 throws, and page 2
            // goes through again because the failure fires once.
            m_storage.failWrite(2);
            writePage(0, 1, filled(PAGE, 1));
            EXPECT_EQ(descOf<IOException>([&] { writePage(1, 1, filled(PAGE, 1)); }),
                      std::string(VersionedStorage::WRITE_FAILURE) + "\n");
            writePage(2, 1, filled(PAGE, 1));
            EXPECT_EQ(m_storage.calls("write"), std::vector<std::string>({"write 0+1@1", "write 2+1@1"}));

            m_storage.failFlush();
            EXPECT_EQ(descOf<IOException>([&] { m_storage.flush(nullptr); }),
                      std::string(VersionedStorage::FLUSH_FAILURE) + "\n");
            EXPECT_EQ(m_log->transactionCount(), 0u);
            // The failed flush kept both writes pending, so this one publishes pages 0 and 2
            // together and the log counts one transaction.
            EXPECT_TRUE(m_storage.flush(nullptr));
            EXPECT_EQ(m_log->transactionCount(), 1u);
        }

    }
}
