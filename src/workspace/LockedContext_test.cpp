/*
 * Tests locked sections at two levels. Most cases run LockedContext over a small host with two
 * fixtures, a and b, where changes are made by hand and the gate is probed from another thread to
 * see whether an auto-commit pass could start. The last case uses a real Workspace in a temporary
 * directory. Threads are ordered by promises and joins, so the expected logs do not depend on
 * timing.
 */
#include "workspace/LockedContext.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_set>
#include <vector>

#include "support/FixtureDoubles.hpp"
#include "support/PyEval.hpp"
#include "support/TempDir.hpp"
#include "workspace/PrefixName.hpp"
#include "workspace/Workspace.hpp"

namespace tvx
{
    namespace
    {
        using Log = LockedContext::MutationLog;

        // The workspace's bookkeeping over two named read/write fixtures.
        class TwoPrefixSlots : public LockedContext::Host
        {
        public:
            TwoPrefixSlots(Fixture &a, Fixture &b) : m_fixtures {{"a", &a}, {"b", &b}} {}

            // Opens the same slot number in both fixtures, so that a single id is enough to end
            // the section in each of them.
            std::uint32_t beginLocked() override
            {
                const std::uint32_t id = m_sections.begin();
                for (auto &[name, fixture] : m_fixtures) {
                    fixture->beginLocked(id);
                }
                return id;
            }

            void endLocked(std::uint32_t id, const LockedContext::Callback &callback) override
            {
                // Counted so that a test can prove a refused second close never reached the host.
                ++m_end_calls;
                std::unordered_set<std::string> reported;
                for (auto &[name, fixture] : m_fixtures) {
                    // endLocked stands first in the condition because the slot has to be closed in
                    // every fixture, even one whose name was already reported. The insert then
                    // lets each name through once.
                    if (fixture->endLocked(id) && reported.insert(name).second) {
                        callback(name, fixture->getStateNum());
                    }
                }
                m_sections.end(id, reported, callback);
            }

            std::vector<std::pair<std::string, Fixture *>> m_fixtures;
            LockedSections m_sections;
            int m_end_calls = 0;
        };

        // Whether an auto-commit pass could take its exclusive lock now.
        bool passCouldStart()
        {
            bool got = false;
            // The probe runs on its own thread because the calling thread may itself hold the gate
            // shared. The returned lock is a temporary, so an exclusive hold that was obtained is
            // given back at the end of the statement.
            std::thread([&] { got = LockedContext::tryLockUnique().owns_lock(); }).join();
            return got;
        }

        // A section opened and closed on a thread of its own, when told.
        class SectionThread
        {
        public:
            // Returns only after the section is open, so a change made next by the test falls
            // inside it. m_thread is the last member, which means the promises and the log exist
            // before the thread touches them.
            explicit SectionThread(const std::function<std::unique_ptr<LockedContext>()> &open)
                : m_thread([this, open] {
                    auto section = open();
                    m_opened.set_value();
                    m_close.get_future().wait();
                    section->close();
                    m_log = section->getMutationLog();
                })
            {
                m_opened.get_future().wait();
            }

            // Call exactly once: a second set_value would throw, and destroying the object without
            // the join would terminate the program. The join also makes the worker's write to
            // m_log visible before it is read here.
            Log close()
            {
                m_close.set_value();
                m_thread.join();
                return m_log;
            }

        private:
            std::promise<void> m_opened;
            std::promise<void> m_close;
            Log m_log;
            std::thread m_thread;
        };

        class LockedContextTest : public ::testing::Test
        {
        protected:
            // Every hold was given back.
            void TearDown() override { EXPECT_TRUE(passCouldStart()); }

            // The hold is taken before the constructor asks for a slot, so no pass can be running
            // when the slot opens.
            std::unique_ptr<LockedContext> open()
            {
                return std::make_unique<LockedContext>(m_slots, LockedContext::lockShared());
            }

            void change(int i) { (i == 0 ? m_a : m_b).m_fixture->onUpdated(); }
            std::uint64_t state(int i) { return (i == 0 ? m_a : m_b).m_fixture->getStateNum(); }

            test::FixtureBench m_a;
            test::FixtureBench m_b;
            // Declared after both benches because the host keeps pointers to their fixtures, so
            // the test's reference to it goes away first.
            std::shared_ptr<TwoPrefixSlots> m_slots =
                std::make_shared<TwoPrefixSlots>(*m_a.m_fixture, *m_b.m_fixture);
        };

        TEST_F(LockedContextTest, TheLogNamesEachChangedPrefixOnce)
        {
            struct Case
            {
                std::vector<int> changes;
                Log expected;
            };
            m_a.commit();
            m_b.commit();
            // The state numbers are read here, before any change is made, so the cases also expect
            // onUpdated to leave them as they are.
            const Case cases[] = {
                {{}, {}},
                {{1}, {{"b", state(1)}}},
                {{0, 1, 0, 0}, {{"a", state(0)}, {"b", state(1)}}},
            };
            for (const Case &c : cases) {
                change(0); // before the section: not reported
                auto section = open();
                EXPECT_TRUE(section->getMutationLog().empty());
                for (int i : c.changes) {
                    change(i);
                }
                // The log follows the host's order of fixtures, not the order of changes: 0, 1, 0,
                // 0 gives a once and then b once.
                section->close();
                EXPECT_EQ(section->getMutationLog(), c.expected) << c.changes.size();
            }
        }

        // The change to a falls into the first section only, the change to b into both. The first
        // log therefore holds a and b, the second only b, although the second section is still
        // open when the first one ends.
        TEST_F(LockedContextTest, SectionsOfTwoThreadsBothSeeTheirChanges)
        {
            auto opener = [this] { return open(); };
            SectionThread first(opener);
            change(0);
            SectionThread second(opener);
            change(1);
            EXPECT_FALSE(passCouldStart());
            const Log first_log = first.close();
            // One hold has been given back, and the second section's hold alone must keep the pass
            // out.
            EXPECT_FALSE(passCouldStart());
            const Log second_log = second.close();
            EXPECT_EQ(first_log, (Log {{"a", state(0)}, {"b", state(1)}}));
            EXPECT_EQ(second_log, (Log {{"b", state(1)}}));
        }

        TEST_F(LockedContextTest, ASecondCloseLeavesANewerSectionOfTheSameSlotAlone)
        {
            auto first = open();
            change(0);
            first->close();
            auto second = open();
            // The slot number is reused as soon as it is free. This is what makes a second close
            // dangerous: the number held by first now belongs to second.
            EXPECT_EQ(second->getSlot(), first->getSlot());
            change(1);
            const int ends = m_slots->m_end_calls;
            try {
                first->close();
                ADD_FAILURE() << "a second close passed";
            } catch (const std::system_error &e) {
                EXPECT_EQ(e.code(), std::errc::resource_deadlock_would_occur);
            }
            // The refused close neither called the host nor altered the first log, and the checks
            // below show that the newer section still records its own change.
            EXPECT_EQ(m_slots->m_end_calls, ends);
            EXPECT_EQ(first->getMutationLog(), (Log {{"a", state(0)}}));
            second->close();
            EXPECT_EQ(second->getMutationLog(), (Log {{"b", state(1)}}));
        }

        TEST_F(LockedContextTest, NestedSectionsOfAThreadShareItsHold)
        {
            auto outer = open();
            std::atomic<bool> passed = false;
            // A pass waiting for the exclusive side must not stop the inner section.
            std::thread pass([&] {
                auto lock = LockedContext::lockUnique();
                passed = true;
            });
            // Gives the pass time to start waiting on the gate. Should it be slower, the checks
            // still hold, but the inner section is then opened with no pass waiting.
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            // If a waiting pass blocked new shared holds, this thread would deadlock: the pass
            // waits for outer, and outer cannot close while this line waits for the pass.
            auto inner = open();
            change(0);
            inner->close();
            EXPECT_FALSE(passed);
            EXPECT_EQ(inner->getMutationLog().size(), 1u);
            outer->close();
            pass.join();
            EXPECT_TRUE(passed);
            // The change was made while both slots were open, so the outer section reports it as
            // well as the inner one.
            EXPECT_EQ(outer->getMutationLog().size(), 1u);
        }

        // A program may hand a section to a worker that ends it: each thread's
        // later sections still keep the pass out, and the last close lets it in.
        TEST_F(LockedContextTest, ASectionClosedOnAnotherThreadGivesBackItsOwnHold)
        {
            auto here = open();
            std::unique_ptr<LockedContext> there;
            std::thread([&] { there = open(); }).join();
            here->close();
            // The thread that opened this section has already ended, yet its hold must still
            // count.
            EXPECT_FALSE(passCouldStart());
            auto again = open();
            std::thread([&] {
                change(0);
                there->close();
                there.reset();
            }).join();
            EXPECT_FALSE(passCouldStart());
            again->close();
            EXPECT_TRUE(passCouldStart());
            // Destroying a closed section on a further thread must not release anything, since
            // close already gave the hold back.
            std::thread([&] { again.reset(); }).join();
        }

        TEST_F(LockedContextTest, AFailingSlotRequestLeavesTheHoldWithTheCaller)
        {
            struct Refusing : LockedContext::Host
            {
                std::uint32_t beginLocked() override { throw std::runtime_error("no slot"); }
                void endLocked(std::uint32_t, const LockedContext::Callback &) override {}
            };
            auto lock = LockedContext::lockShared();
            // std::move only casts. The exception comes from the slot request, before the
            // constructor moves the hold into the section, so lock still owns it.
            EXPECT_THROW(LockedContext(std::make_shared<Refusing>(), std::move(lock)), std::runtime_error);
            EXPECT_TRUE(lock.owns_lock());
            EXPECT_FALSE(passCouldStart());
            lock.unlock();
            try {
                lock.unlock();
                ADD_FAILURE() << "a second unlock passed";
            } catch (const std::system_error &e) {
                EXPECT_EQ(e.code(), std::errc::operation_not_permitted);
            }
        }

        TEST_F(LockedContextTest, DestroyingAnOpenSectionGivesBackItsHold)
        {
            auto section = open();
            EXPECT_FALSE(passCouldStart());
            // No close here: the destructor of the hold member alone frees the gate, which
            // TearDown then verifies.
            section.reset();
        }

        class WorkspaceLockedTest : public test::LockedPythonTest
        {
        protected:
            // The workspace is closed and released before the base class tears down. m_dir is
            // declared before m_ws, so the directory object outlives the workspace.
            void TearDown() override
            {
                m_ws->close(false);
                m_ws.reset();
                test::LockedPythonTest::TearDown();
            }

            test::TempDir m_dir {"tvx-locked"};
            std::shared_ptr<Workspace> m_ws = std::make_shared<Workspace>(m_dir.path().string());
        };

        TEST_F(WorkspaceLockedTest, APrefixClosedInsideIsReportedWithItsClosingState)
        {
            for (const char *name : {"a", "b", "r"}) {
                m_ws->open(PrefixName(name), AccessType::READ_WRITE);
            }
            // r was open read/write earlier but is read-only by the time the section starts, and
            // the expected log does not contain it.
            m_ws->close(PrefixName("r"));
            m_ws->open(PrefixName("r"), AccessType::READ_ONLY);
            LockedContext section(m_ws, LockedContext::lockShared());
            auto a = m_ws->getFixture(PrefixName("a"));
            auto b = m_ws->getFixture(PrefixName("b"));
            a->onUpdated();
            b->onUpdated();
            // Read before the prefix is closed, since the log must still report b with this number
            // after its fixture is gone.
            const std::uint64_t b_state = b->getStateNum();
            m_ws->close(PrefixName("b"));
            // Drops the test's own reference, so the test does not keep the closed fixture alive.
            b.reset();
            // Committing inside the section means a has to be reported with its number after the
            // commit, which is why the expectation asks the fixture again at the end.
            m_ws->commit();
            section.close();
            EXPECT_EQ(section.getMutationLog(), (Log {{"a", a->getStateNum()}, {"b", b_state}}));
        }

    }
}
