/*
 * Tests the zero storage and the default behaviour it takes over from BaseStorage. Storage0 is
 * written to and must still read as zeros, and the calls it does not override must do nothing,
 * return zero or throw a fixed message. A small storage class that counts its calls then shows how
 * refresh drives beginRefresh and completeRefresh.
 */
#include <gtest/gtest.h>

#include <cstddef>
#include <stdexcept>
#include <vector>

#include "core/exception/Exceptions.hpp"
#include "core/storage/Storage0.hpp"
#include "support/expect_throw.hpp"

namespace tvx
{
    namespace
    {

        // Overrides both refresh steps; says so or not by its constructor argument.
        class RefreshingStorage : public BaseStorage
        {
        public:
            // The third base argument declares whether refresh is supported; available is what
            // beginRefresh will answer. Keeping them apart lets a test set one without the other.
            RefreshingStorage(bool declared, bool available)
                : BaseStorage(AccessType::READ_ONLY, StorageOptions::NO_LOAD, declared)
                , m_available(available)
            {
            }

            void read(std::uint64_t, std::uint32_t, std::uint64_t, void *, FlagSet<AccessOptions>) const override {}
            void write(std::uint64_t, std::uint32_t, std::uint64_t, void *) override {}
            bool tryWriteDiffs(std::uint64_t, std::uint32_t, std::uint64_t, void *, const std::vector<std::uint16_t> &,
                               std::uint32_t) override
            {
                return false;
            }
            std::uint32_t findMutation(std::uint64_t, std::uint32_t) const override { return 0; }
            bool tryFindMutation(std::uint64_t, std::uint32_t, std::uint32_t &) const override { return false; }
            std::uint64_t getPageSize() const override { return 4096; }
            std::uint32_t getMaxStateNum() const override { return 0; }
            bool flush(ProcessTimer *) override { return false; }
            void close() override {}

            bool beginRefresh() override
            {
                ++m_begins;
                return m_available;
            }
            // Reports one fixed page and state, so the number of callbacks equals the number of
            // completed refreshes. The 42 is recognizable as this method's result when refresh
            // returns it.
            std::uint64_t completeRefresh(RefreshCallback callback) override
            {
                ++m_completes;
                if (callback) {
                    callback(7, 3);
                }
                return 42;
            }

            bool m_available;
            int m_begins = 0;
            int m_completes = 0;
        };

        // The write at state 3 is followed by reads before and after that state, none of which may
        // see it.
        TEST(Storage0Test, ReadsZerosWhateverWasWritten)
        {
            Storage0 storage(4096);
            std::vector<std::byte> bytes(4096, std::byte {0x5A});
            storage.write(8192, 3, bytes.size(), bytes.data());
            for (std::uint32_t state : {0u, 1u, 9u}) {
                // Filled with 0xFF first, so zeros in the result must have been put there by read.
                std::vector<std::byte> out(4096, std::byte {0xFF});
                storage.read(8192, state, out.size(), out.data(), AccessOptions::read);
                EXPECT_EQ(out, std::vector<std::byte>(4096)) << "state " << state;
            }
            EXPECT_FALSE(storage.tryWriteDiffs(8192, 3, bytes.size(), bytes.data(), {1, 2, 3}, 32));
        }

        TEST(Storage0Test, AnswersWithoutData)
        {
            Storage0 storage(4096);
            EXPECT_EQ(storage.findMutation(7, 3), 3u);
            std::uint32_t found = 0;
            EXPECT_TRUE(storage.tryFindMutation(7, 3, found));
            EXPECT_EQ(found, 3u);
            EXPECT_EQ(storage.getPageSize(), 4096u);
            EXPECT_EQ(storage.getMaxStateNum(), 1u);
            EXPECT_FALSE(storage.flush(nullptr));
            EXPECT_EQ(storage.getLastUpdated(), 0u);
            EXPECT_EQ(storage.getAccessType(), AccessType::READ_WRITE);
            EXPECT_TRUE(storage.getStorageOptions().empty());
        }

        TEST(Storage0Test, KeepsTheInterfaceDefaults)
        {
            Storage0 storage(4096);
            int stats = 0;
            // The callback must not be called at all, as there are no statistics to report.
            storage.getStats([&](const std::string &, std::uint64_t) { ++stats; });
            EXPECT_EQ(stats, 0);
            EXPECT_FALSE(storage.beginRefresh());
            EXPECT_EQ(storage.completeRefresh({}), 0u);
            // Nothing to compare here: the two calls must simply return without throwing.
            storage.beginCommit();
            storage.endCommit();
            // These two calls have no neutral answer, so the interface throws, and the full text
            // is compared with its line break.
            EXPECT_EQ(test::descOf<InternalException>([&] { storage.asFile(); }), "Storage is not file-based\n");
            EXPECT_EQ(test::descOf<InternalException>(
                          [&] { storage.fetchDP_ChangeLogs(0, std::nullopt, [](const auto &) {}); }),
                      "Operation not supported: fetchChangeLog\n");
        }

        // Refresh works in two gates. An undeclared storage is not even asked to begin, and
        // completeRefresh runs only if beginRefresh returned true. The result is that of
        // completeRefresh, or 0 when a gate stops it.
        TEST(BaseStorageTest, RefreshRunsOnlyDeclaredSteps)
        {
            struct Row
            {
                bool declared;
                bool available;
                std::uint64_t result;
                int begins;
                int completes;
            };
            // The first row is available but undeclared, so neither step runs. The second begins
            // and stops there. Only the third completes, giving 42.
            const Row rows[] = {
                {false, true, 0, 0, 0},
                {true, false, 0, 1, 0},
                {true, true, 42, 1, 1},
            };
            for (const auto &row : rows) {
                RefreshingStorage storage(row.declared, row.available);
                std::vector<std::pair<std::uint64_t, std::uint32_t>> pages;
                EXPECT_EQ(storage.refresh([&](std::uint64_t page, std::uint32_t state) { pages.emplace_back(page, state); }),
                          row.result);
                EXPECT_EQ(storage.m_begins, row.begins);
                EXPECT_EQ(storage.m_completes, row.completes);
                // One page is reported per completed refresh, which shows that the caller's
                // callback is passed through.
                EXPECT_EQ(pages.size(), static_cast<std::size_t>(row.completes));
                EXPECT_EQ(storage.getAccessType(), AccessType::READ_ONLY);
                EXPECT_TRUE(storage.getStorageOptions()[StorageOptions::NO_LOAD]);
            }
        }

        // Storage0 does not declare refresh support, so refresh returns 0 even with an empty
        // callback.
        TEST(BaseStorageTest, RefreshOfZeroStorageIsZero)
        {
            Storage0 storage(4096);
            EXPECT_FALSE(storage.isRefreshable());
            EXPECT_EQ(storage.refresh({}), 0u);
        }

    }
}
