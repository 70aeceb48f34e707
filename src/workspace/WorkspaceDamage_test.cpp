/*
 * Exercises a workspace and its fixtures in orders and states that ordinary use does not produce:
 * a root record pointing at absent slabs, and fixtures closed behind the workspace's back. The
 * first test works on a bare bench, committing a damaged root and reopening over it. The others
 * share one test class, which creates its workspace on first use in a temporary directory and
 * fills prefixes with a single small record before closing things out of order.
 */
#include <gtest/gtest.h>

#include <Python.h>

#include <filesystem>
#include <string>

#include "core/vspace/v_object.hpp"
#include "support/FixtureDoubles.hpp"
#include "support/PyEval.hpp"
#include "support/TempDir.hpp"
#include "support/expect_throw.hpp"
#include "workspace/Fixture.hpp"
#include "workspace/FixtureLock.hpp"
#include "workspace/PrefixName.hpp"
#include "workspace/Workspace.hpp"

namespace tvx
{
    namespace
    {
        using test::descOf;

#pragma pack(push, 1)
        struct o_word : o_fixed<o_word>
        {
            std::uint64_t m_value;
            explicit o_word(std::uint64_t value) : m_value(value) {}
            static constexpr std::size_t measure(std::uint64_t = 0) { return sizeof(o_word); }
        };
#pragma pack(pop)

        // A root record whose slot table names slabs the prefix never had is refused
        // when a fixture opens over it.
        TEST(FixtureRootDamageTest, SlotsNamingMissingSlabsAreRefusedOnOpen)
        {
            // Four damaged prefixes are built, one for each pairing of slot 1 or 2 with address
            // 2^40 or 0. Each pairing gets its own bench, so one refusal can't hide another.
            for (unsigned slot : {1u, 2u}) {
                for (std::uint64_t address : {std::uint64_t{1} << 40, std::uint64_t{0}}) {
                    test::FixtureBench bench;
                    bench.commit();
                    {
                        // The root is the record at the meta allocator's first address. The inner
                        // block ends the handle's life before the commit that follows.
                        v_object<o_fixture, 0, 0> root(
                            mptr(*bench.m_fixture, bench.m_fixture->getMetaAllocator().getFirstAddress()));
                        root.modify().m_slots[slot_index(slot)].m_address = address;
                    }
                    bench.commit();
                    // The fixture has to be gone before the reopen, so that the slot table is read
                    // back from storage and not taken from the live object.
                    bench.m_fixture.reset();
                    const std::string text = descOf<InputException>([&] { bench.open(); });
                    EXPECT_NE(text.find("does not exist"), std::string::npos) << slot << " " << address << text;
                    EXPECT_FALSE(bench.m_fixture);
                }
            }
        }

        // Holds the workspace in a pointer, so that a test controls when it is created and
        // TearDown controls when it goes.
        class WorkspaceOddOrderTest : public test::LockedPythonTest
        {
        protected:
            void TearDown() override
            {
                // Released here because a member would otherwise outlive the base class's
                // TearDown, being destroyed only with the test object itself.
                m_ws.reset();
                test::LockedPythonTest::TearDown();
            }

            Workspace &ws()
            {
                if (!m_ws) {
                    m_ws = std::make_unique<Workspace>(m_root);
                }
                return *m_ws;
            }

            // The record gives the prefix a change that its close has to commit. The lock is a
            // local, so it is let go before the caller receives the fixture.
            swine_ptr<Fixture> openWithRecord(const std::string &name)
            {
                swine_ptr<Fixture> fixture = ws().getFixtureEx(name, AccessType::READ_WRITE);
                FixtureLock lock(fixture);
                v_object<o_word> record(*lock, 5);
                return fixture;
            }

            // Order matters: the root path is taken from the directory, and the workspace,
            // declared last, is destroyed before the directory.
            test::TempDir m_dir{"tvx-odd"};
            std::string m_root = m_dir.path().string();
            std::unique_ptr<Workspace> m_ws;
        };

        TEST_F(WorkspaceOddOrderTest, AClosedFixtureRefreshesNothing)
        {
            swine_ptr<Fixture> fixture = openWithRecord("a");
            ws().close(PrefixName("a"));
            ASSERT_TRUE(fixture->isClosed());
            EXPECT_FALSE(fixture->refresh());
            EXPECT_FALSE(fixture->refreshIfUpdated());
            EXPECT_FALSE(fixture->commit());
        }

        // A fixture closed directly stays listed: the workspace's close, drop and
        // flush pass meet it without a prefix.
        TEST_F(WorkspaceOddOrderTest, AFixtureClosedOnItsOwnIsClosedAndDroppedByTheWorkspace)
        {
            swine_ptr<Fixture> a = openWithRecord("a");
            swine_ptr<Fixture> b = openWithRecord("b");
            a->close(false, nullptr);
            b->close(false, nullptr);
            ws().onFlushDirty(std::uint64_t{1} << 20);
            EXPECT_FALSE(ws().commit());
            EXPECT_TRUE(ws().close(PrefixName("a")));
            EXPECT_EQ(ws().tryFindFixture("a"), nullptr);
            EXPECT_TRUE(ws().drop("b", false));
            EXPECT_FALSE(std::filesystem::exists(m_dir.path() / "b.tvx"));
            EXPECT_EQ(ws().size(), 0u);
            // Both reopen with what their own close committed.
            EXPECT_TRUE(std::filesystem::exists(m_dir.path() / "a.tvx"));
            // Starts as true so that the check below also fails if the callback doesn't run at
            // all.
            bool was_new = true;
            ws().setOnOpenCallback([&](swine_ptr<Fixture> &, bool is_new) { was_new = is_new; });
            ws().open("a", AccessType::READ_ONLY);
            EXPECT_FALSE(was_new);
        }

        TEST_F(WorkspaceOddOrderTest, AFixtureClosedOnItsOwnIsPassedOverByTheWholeClose)
        {
            swine_ptr<Fixture> a = openWithRecord("a");
            // The returned pointer is dropped at once, so b stays open through the workspace alone
            // while a is held and closed by the test.
            openWithRecord("b");
            a->close(false, nullptr);
            ws().close(false, nullptr);
            EXPECT_EQ(ws().size(), 0u);
        }
    }
}
