/*
 * Pins down what the Prefix base class does when a derived class supplies only the pure
 * operations. BarePrefix is that minimum, and BoundedPrefix adds a page bound so that the limiting
 * of record counts can be tried with chosen numbers. SpyPrefix records its calls, which shows the
 * steps refresh takes and their order.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/exception/Exceptions.hpp"
#include "core/memory/Prefix.hpp"
#include "core/storage/Storage0.hpp"
#include "support/SpyPrefix.hpp"

namespace tvx
{
    namespace
    {

        using test::SpyPrefix;

        // Supplies only the pure operations.
        class BarePrefix : public Prefix
        {
        public:
            explicit BarePrefix(std::string name) : Prefix(std::move(name)), m_storage(4096) {}

            MemLock mapRange(std::uint64_t, std::uint64_t, FlagSet<AccessOptions>) override { return {}; }
            std::uint64_t getPageSize() const override { return 4096; }
            std::uint32_t getStateNum(bool) const override { return 0; }
            std::uint32_t commit(ProcessTimer *) override { return 0; }
            void close(ProcessTimer *) override {}
            std::uint64_t getLastUpdated() const override { return 0; }
            AccessType getAccessType() const override { return AccessType::READ_ONLY; }
            BaseStorage &getStorage() const override { return m_storage; }
            std::shared_ptr<Prefix> getSnapshot(std::optional<std::uint32_t>) const override { return nullptr; }
            std::uint64_t getDirtySize() const override { return 0; }
            std::uint64_t flushDirty(std::uint64_t) override { return 0; }

        private:
            // Mutable because getStorage is const but returns a non-const reference.
            mutable Storage0 m_storage;
        };

        // Replaces the unlimited default bound with a chosen page count; nothing needs to be
        // stored for the tests.
        class BoundedPrefix : public BarePrefix
        {
        public:
            explicit BoundedPrefix(std::uint64_t pages) : BarePrefix("p"), m_pages(pages) {}
            std::uint64_t getPageCountBound() const override { return m_pages; }

        private:
            std::uint64_t m_pages;
        };

        // A count read from stored bytes is lowered to what the pages can hold of the
        // records (one more per page for a record starting in the page before);
        // small counts and prefixes without a bound leave it as it is.
        TEST(PrefixTest, PlausibleRecordCountIsBoundedByThePages)
        {
            const std::uint64_t huge = std::uint64_t(1) << 32;
            struct Case
            {
                std::uint64_t pages, count, record_size, expected;
            };
            // With 24-byte records a page counts for 4096 / 24 + 1 = 171, so three pages allow
            // 513. Record size 0 gives the same limit as size 1, 4097 per page, rather than
            // dividing by zero. A count of 1 << 20 is far above 513 and still comes back
            // unchanged, so it counts as small. No pages allow no records. In the last row 171
            // times the page count does not fit in 64 bits, and the count must survive rather than
            // be cut to a wrapped product.
            const Case cases[] = {
                {3, huge, 24, 3 * (4096 / 24 + 1)},
                {3, huge, 4096, 6},
                {3, huge, 0, 3 * 4097},
                {3, 100, 24, 100},
                {3, std::uint64_t(1) << 20, 24, std::uint64_t(1) << 20},
                {0, huge, 24, 0},
                {~std::uint64_t(0) / 2, huge, 24, huge},
            };
            for (const auto &c : cases) {
                BoundedPrefix prefix(c.pages);
                EXPECT_EQ(prefix.plausibleRecordCount(c.count, c.record_size), c.expected)
                    << c.pages << " " << c.count << " " << c.record_size;
            }
            BarePrefix unbounded("p");
            // The default bound is the largest 64-bit value, which stands for no bound, so even
            // the huge count passes through.
            EXPECT_EQ(unbounded.getPageCountBound(), ~std::uint64_t(0));
            EXPECT_EQ(unbounded.plausibleRecordCount(huge, 24), huge);
        }

        // The name is an opaque string: the slashes and the space stay, and neither a commit nor a
        // snapshot request alters it.
        TEST(PrefixTest, NameIsKeptAsGiven)
        {
            BarePrefix prefix("/data/my prefix");
            EXPECT_EQ(prefix.getName(), "/data/my prefix");
            prefix.commit(nullptr);
            prefix.getSnapshot(3);
            EXPECT_EQ(prefix.getName(), "/data/my prefix");
        }

        TEST(PrefixTest, DefaultsAreNeutral)
        {
            BarePrefix prefix("p");
            // A prefix that does not declare itself refreshable reports no refresh and state 0
            // from each step, so callers need no special case for it.
            EXPECT_FALSE(prefix.isRefreshable());
            EXPECT_FALSE(prefix.beginRefresh());
            EXPECT_EQ(prefix.completeRefresh(), 0u);
            EXPECT_EQ(prefix.refresh(), 0u);
            prefix.cleanup();
            int stats = 0;
            // The default reports no statistics at all, so the callback must not run even once.
            prefix.getStats([&](const std::string &, std::uint64_t) { ++stats; });
            EXPECT_EQ(stats, 0);
        }

        TEST(PrefixTest, AtomicDefaultsRefuseNamingTheOperation)
        {
            BarePrefix prefix("p");
            // Each operation is paired with the function name its exception must carry. The
            // description is the same for all three, so only getFunction tells them apart.
            const std::vector<std::pair<std::string, std::function<void()>>> operations = {
                {"beginAtomic", [&] { prefix.beginAtomic(); }},
                {"endAtomic", [&] { prefix.endAtomic(); }},
                {"cancelAtomic", [&] { prefix.cancelAtomic(); }},
            };
            for (const auto &[name, operation] : operations) {
                try {
                    operation();
                    // Reached only if the call returned. The failure is recorded without leaving
                    // the loop, so the remaining operations are still tried.
                    ADD_FAILURE() << name << " did not throw";
                } catch (const InternalException &e) {
                    EXPECT_EQ(e.getDesc(), "Atomic operations not supported by this prefix implementation\n");
                    EXPECT_EQ(e.getFunction(), name);
                    EXPECT_EQ(e.getNumber(), 1);
                }
            }
        }

        TEST(PrefixTest, RefreshCallsOnlyDeclaredSteps)
        {
            struct Row
            {
                bool refreshable;
                bool available;
                std::uint64_t result;
                std::vector<std::string> calls;
            };
            // The first row has a refresh available but is not refreshable, so not even
            // beginRefresh may be called. In the second beginRefresh finds nothing and
            // completeRefresh must be skipped. Only the third runs both steps and passes on the
            // result.
            const Row rows[] = {
                {false, true, 0, {}},
                {true, false, 0, {"prefix.beginRefresh"}},
                {true, true, 9, {"prefix.beginRefresh", "prefix.completeRefresh"}},
            };
            for (const auto &row : rows) {
                SpyPrefix prefix(4096, nullptr, row.refreshable);
                prefix.m_refresh_available = row.available;
                // Set to 9 in every row, so a result of 0 shows that completeRefresh was not
                // consulted.
                prefix.m_refresh_result = 9;
                EXPECT_EQ(prefix.refresh(), row.result);
                EXPECT_EQ(prefix.log(), row.calls);
            }
        }

    }
}
