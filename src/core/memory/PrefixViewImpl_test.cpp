/*
 * Checks that a view reads old states correctly and shares the head's locks only when their
 * version fits. The fixture commits eight bytes of value 1 as state 1, and the tests add later
 * states through the bench and open views by state number. Comparing lock pointers shows whether a
 * lock was shared, and the storage's recorded calls show whether a read reached it.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/exception/Exceptions.hpp"
#include "core/memory/PrefixViewImpl.hpp"
#include "support/PrefixBench.hpp"
#include "support/expect_throw.hpp"

namespace tvx
{
    namespace
    {

        using test::PrefixBench;
        using Calls = std::vector<std::string>;

        constexpr std::uint64_t PAGE = 4096;
        const auto R = FlagSet<AccessOptions>(AccessOptions::read);
        const auto RW = AccessOptions::read | AccessOptions::write;

        std::vector<std::byte> filled(std::uint64_t size, unsigned value)
        {
            return std::vector<std::byte>(size, static_cast<std::byte>(value));
        }

        struct PrefixViewImplTest : ::testing::Test
        {
            PrefixBench m_bench;

            PrefixViewImplTest()
            {
                m_bench.write(0, filled(8, 1));
                m_bench.commit();
            }

            // The cast is unchecked: it relies on the bench prefix's getSnapshot returning a
            // PrefixViewImpl.
            std::shared_ptr<PrefixViewImpl> view(std::uint32_t state_num)
            {
                return std::static_pointer_cast<PrefixViewImpl>(m_bench.m_prefix->getSnapshot(state_num));
            }
        };

        TEST_F(PrefixViewImplTest, RefusesWhatAViewCannotDo)
        {
            auto v = view(1);
            struct Row
            {
                const char *text;
                std::function<void()> call;
            };
            // The write rows cover read with write as well as create alone, since mapRange tests
            // the two flags separately. In the last row, 4097 plus three pages reaches from page 1
            // to page 4, which is too wide for a boundary range.
            const Row rows[] = {
                {"PrefixViewImpl::commit: cannot commit snapshot", [&] { v->commit(nullptr); }},
                {"PrefixViewImpl::getLastUpdated: cannot get last updated timestamp from snapshot",
                 [&] { v->getLastUpdated(); }},
                {"PrefixViewImpl::getSnapshot: cannot create snapshot from snapshot", [&] { v->getSnapshot(1); }},
                {"Atomic operations not supported by this prefix implementation", [&] { v->beginAtomic(); }},
                {"Atomic operations not supported by this prefix implementation", [&] { v->endAtomic(); }},
                {"Atomic operations not supported by this prefix implementation", [&] { v->cancelAtomic(); }},
                {"PrefixViewImpl::mapRange: cannot write to snapshot", [&] { v->mapRange(0, 8, RW); }},
                {"PrefixViewImpl::mapRange: cannot write to snapshot",
                 [&] { v->mapRange(0, 8, AccessOptions::create); }},
                {"Unaligned wide range at address 4097", [&] { v->mapRange(PAGE + 1, 3 * PAGE, R); }},
            };
            for (const auto &row : rows) {
                SCOPED_TRACE(row.text);
                // The expected description is the text plus a newline, so the rows can hold the
                // bare message.
                EXPECT_EQ(test::descOf<InternalException>(row.call), std::string(row.text) + "\n");
            }
            v->close(nullptr);
            EXPECT_EQ(v->refresh(), 0u);
            EXPECT_EQ(v->getDirtySize(), 0u);
            EXPECT_EQ(v->flushDirty(100), 0u);
            EXPECT_EQ(v->getStateNum(false), 1u);
            EXPECT_EQ(v->getStateNum(true), 1u);
            EXPECT_EQ(v->getAccessType(), AccessType::READ_ONLY);
            EXPECT_EQ(&v->getStorage(), m_bench.m_storage.get());
            EXPECT_EQ(v->getPageSize(), PAGE);
        }

        TEST_F(PrefixViewImplTest, APageWithoutAStoredVersionIsReadAtTheViewState)
        {
            // Nothing was written to page 30, so mapPage finds no mutation and falls back to the
            // view's state. That is why the storage names state 1 in its message.
            EXPECT_EQ(test::descOf<IOException>([&] { view(1)->mapRange(30 * PAGE, 8, R); }),
                      "BDevStorage::read: page not found: 30, state: 1\n");
        }

        TEST_F(PrefixViewImplTest, SharesAndFreezesTheHeadsLockOfTheStoredVersion)
        {
            m_bench.open();
            auto head = m_bench.m_prefix->mapRange(0, 8, R);
            auto v = view(1);
            // Cleared after the view is made, so that the empty call list below speaks for this
            // one mapping only.
            m_bench.m_storage->clearCalls();
            auto shared = v->mapRange(0, 8, R);
            EXPECT_EQ(shared.lock(), head.lock());
            EXPECT_TRUE(head.lock()->isFrozen());
            EXPECT_EQ(m_bench.m_storage->calls("read"), Calls());
            std::uint32_t found = 0;
            // The shared lock must also have entered the view's own cache under version 1, or a
            // later lookup there would miss it.
            EXPECT_EQ(v->getCache().findPage(0, 1, R, found), head.lock());
            // The head writes on a copy; the view keeps reading the stored version.
            head.release();
            m_bench.write(0, filled(8, 2));
            EXPECT_EQ(PrefixBench::read(*v, 0, 8), filled(8, 1));
            EXPECT_EQ(m_bench.read(0, 8), filled(8, 2));
        }

        TEST_F(PrefixViewImplTest, ASecondMappingComesFromTheViewsOwnCache)
        {
            auto v = view(1);
            // With the head's cache empty there is nothing to share, so the first mapping has to
            // read page 0 from storage at state 1.
            m_bench.m_prefix->getCache().clear();
            m_bench.m_storage->clearCalls();
            auto first = v->mapRange(0, 8, R);
            EXPECT_EQ(m_bench.m_storage->calls("read"), Calls({"read 0+1@1"}));
            m_bench.m_storage->clearCalls();
            // Another offset and size within the same page lead to the same page lock, without a
            // second read.
            auto second = v->mapRange(4, 4, R);
            EXPECT_EQ(second.lock(), first.lock());
            EXPECT_EQ(m_bench.m_storage->calls("read"), Calls());
        }

        TEST_F(PrefixViewImplTest, BoundaryAndWideRangesAtTheViewState)
        {
            const auto v2 = PrefixBench::pattern(3 * PAGE + 10, 2);
            // Three pages and ten bytes from page 1 reach into page 4. The next write puts five
            // bytes at the end of page 4 and five at the start of page 5. State 2 holds these
            // values and state 3 overwrites the same ranges, so a view at 2 must not show the
            // newer bytes.
            m_bench.write(PAGE, v2);
            m_bench.write(5 * PAGE - 5, filled(10, 2));
            m_bench.commit();
            m_bench.write(PAGE, PrefixBench::pattern(3 * PAGE + 10, 3));
            m_bench.write(5 * PAGE - 5, filled(10, 3));
            m_bench.commit();
            auto v = view(2);
            // A wide range with a residual part: size 12298 leaves 10 bytes in page 4.
            EXPECT_EQ(PrefixBench::read(*v, PAGE, v2.size()), v2);
            // Starts at offset 4091 of page 4 and ends in page 5, so it takes the boundary path.
            EXPECT_EQ(PrefixBench::read(*v, 5 * PAGE - 5, 10), filled(10, 2));
            // Pages 2 and 3 alone, a whole-page range lying inside the one read first. It matches
            // the second and third page of the pattern.
            EXPECT_EQ(PrefixBench::read(*v, 2 * PAGE, 2 * PAGE), std::vector<std::byte>(v2.begin() + PAGE,
                                                                                           v2.begin() + 3 * PAGE));
        }

        TEST_F(PrefixViewImplTest, AResidualChangedAloneIsReadAsOfTheViewState)
        {
            // One and a half pages from page 2: state 2 writes all of it, state 3
            // only bytes of its residual part (so only page 3 is stored at 3).
            const auto v2 = PrefixBench::pattern(PAGE + PAGE / 2, 2);
            m_bench.write(2 * PAGE, v2);
            m_bench.commit();
            {
                auto lock = m_bench.m_prefix->mapRange(2 * PAGE, v2.size(), RW);
                auto *p = static_cast<std::byte *>(lock.getBuffer());
                // Offset PAGE + 7 from the start of page 2 is byte 7 of page 3, in the residual
                // part. Flipping all its bits guarantees a change, and modify reports just that
                // one byte.
                p[PAGE + 7] ^= std::byte {0xFF};
                lock.modify(p + PAGE + 7, 1);
            }
            m_bench.commit();
            // The scenario depends on page 2 having no version 3; otherwise the whole pages would
            // not be keyed by 2 at state 3.
            ASSERT_EQ(m_bench.m_storage->versions(2), Calls({"2:full"}));
            m_bench.open();
            // The head's lock of the range is keyed by its whole pages' version, 2,
            // and holds the residual bytes of state 3.
            auto head = m_bench.m_prefix->mapRange(2 * PAGE, v2.size(), R);
            // The head's lock is still held here and its key fits the view, yet sharing it would
            // show the flipped byte. The view has to build its own range with page 3 as of state
            // 2.
            EXPECT_EQ(PrefixBench::read(*view(2), 2 * PAGE, v2.size()), v2);
        }

    }
}
