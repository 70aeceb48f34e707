#include <gtest/gtest.h>

#include <Python.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <pthread.h>
#include <shared_mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bindings/python/PyToolkit.hpp"
#include "core/exception/Exceptions.hpp"
#include "core/memory/Prefix.hpp"
#include "core/vspace/FixedObjectList.hpp"
#include "core/vspace/v_object.hpp"
#include "support/ChildProcess.hpp"
#include "support/EmbeddedPython.hpp"
#include "support/FaultFileLayer.hpp"
#include "support/FixtureDoubles.hpp"
#include "support/TempDir.hpp"
#include "support/expect_throw.hpp"
#include "workspace/AtomicContext.hpp"
#include "workspace/BaseWorkspace.hpp"
#include "workspace/FixtureLock.hpp"
#include "workspace/FixtureThread.hpp"
#include "workspace/LockedContext.hpp"
#include "workspace/PrefixName.hpp"
#include "workspace/WorkspaceThreads.hpp"

namespace tvx
{
    namespace
    {
        using namespace std::chrono_literals;
        using python::PyToolkit;

#pragma pack(push, 1)
        struct o_counter : o_fixed<o_counter>
        {
            std::uint64_t m_value;
            explicit o_counter(std::uint64_t value) : m_value(value) {}
            static constexpr std::size_t measure(std::uint64_t = 0) { return sizeof(o_counter); }
        };
#pragma pack(pop)

        // Waits (bounded) for the condition; false when it never held.
        bool eventually(const std::function<bool()> &condition, std::chrono::milliseconds limit = 30s)
        {
            const auto end = std::chrono::steady_clock::now() + limit;
            while (!condition()) {
                if (std::chrono::steady_clock::now() > end) {
                    return false;
                }
                std::this_thread::sleep_for(2ms);
            }
            return true;
        }

        // Runs `body` on a thread of its own; a body that never returns is a hang,
        // and a hung test run is ended here rather than left to time out.
        void finishes(const char *what, const std::function<void()> &body)
        {
            std::promise<void> done;
            auto result = done.get_future();
            std::thread runner([&] {
                try {
                    body();
                    done.set_value();
                } catch (...) {
                    done.set_exception(std::current_exception());
                }
            });
            if (result.wait_for(120s) != std::future_status::ready) {
                std::fprintf(stderr, "%s: hung\n", what);
                std::abort();
            }
            runner.join();
            result.get();
        }

        // Prefix files of one temporary directory, opened as fixtures the way the
        // workspace opens them; fixtures are reached under the API mutex, as every
        // caller does while the threads run.
        struct PrefixFiles
        {
            test::TempDir m_dir {"tvx-thr"};
            BaseWorkspace m_base {m_dir.path().string()};
            test::StandInSnapshot m_owner;
            FixedObjectList m_objects {256};
            std::vector<swine_ptr<Fixture>> m_open;

            PrefixFiles() { test::startEmbeddedPython(); }

            ~PrefixFiles()
            {
                auto api = PyToolkit::lockApi();
                for (auto &fixture : m_open) {
                    if (!fixture->isClosed()) {
                        fixture->close();
                    }
                }
            }

            swine_ptr<Fixture> open(const std::string &name, AccessType access)
            {
                auto api = PyToolkit::lockApi();
                bool is_new = false;
                auto [prefix, meta] = m_base.openMemspace(PrefixName(name), is_new, access);
                if (is_new) {
                    test::formatTestFixture(prefix, *meta);
                }
                auto fixture = make_swine<Fixture>(m_owner, m_objects, prefix, meta);
                if (is_new) {
                    fixture->commit();
                }
                m_open.push_back(fixture);
                return fixture;
            }

            // A committed new prefix, closed again (no lock of it kept).
            void create(const std::string &name) { close(open(name, AccessType::READ_WRITE)); }

            void close(const swine_ptr<Fixture> &fixture)
            {
                auto api = PyToolkit::lockApi();
                fixture->close();
            }
        };

        std::uint64_t write(const swine_ptr<Fixture> &fixture, std::uint64_t value)
        {
            auto api = PyToolkit::lockApi();
            FixtureLock lock(fixture);
            v_object<o_counter> record(*lock, value);
            return record.getAddress();
        }

        std::uint64_t read(const swine_ptr<Fixture> &fixture, std::uint64_t address)
        {
            auto api = PyToolkit::lockApi();
            v_object<o_counter> record(mptr(*fixture, address));
            return record->m_value;
        }

        std::uint32_t stateOf(const swine_ptr<Fixture> &fixture)
        {
            auto api = PyToolkit::lockApi();
            return fixture->getStateNum();
        }

        // A clock the test moves by hand.
        struct ManualClock
        {
            std::atomic<std::int64_t> m_now {1000000000000};

            RefreshThread::Clock clock()
            {
                return [this] { return m_now.load(); };
            }
        };

        // --- pass contexts ---

        struct FlagCallback : StateReachedCallbackBase
        {
            std::function<void()> m_on_execute;
            explicit FlagCallback(std::function<void()> on_execute) : m_on_execute(std::move(on_execute)) {}
            void execute() override { m_on_execute(); }
        };

        TEST(AutoSaveContextTest, FinalizeReleasesEveryLockBeforeTheCallbacksRun)
        {
            SectionGate locked;
            std::vector<std::string> seen;
            AutoSaveContext context(std::unique_lock<std::mutex>(AutoCommitThread::m_commit_mutex),
                                    std::unique_lock<SectionGate>(locked), AtomicContext::lock());
            StateReachedCallbacks callbacks;
            for (const char *name : {"first", "second"}) {
                callbacks.push_back(std::make_unique<FlagCallback>([&, name] {
                    // Another thread, as a callback would be blocked by any lock still held.
                    std::async(std::launch::async, [&] {
                        std::unique_lock<std::mutex> commit(AutoCommitThread::m_commit_mutex, std::try_to_lock);
                        std::unique_lock<SectionGate> section(locked, std::try_to_lock);
                        auto atomic = AtomicContext::tryLock();
                        seen.push_back(std::string(name) + (commit.owns_lock() && section.owns_lock() &&
                                                                    atomic.owns_lock()
                                                                ? ":free"
                                                                : ":held"));
                    }).get();
                }));
            }
            context.add(std::move(callbacks));
            context.finalize();
            EXPECT_EQ(seen, (std::vector<std::string> {"first:free", "second:free"}));
            // Its locks are gone: a second end of the pass is refused.
            EXPECT_THROW(context.finalize(), std::system_error);
        }

        TEST(AutoSaveContextTest, DestroyedUnfinalizedItReleasesItsLocksAndRunsNoCallback)
        {
            SectionGate locked;
            bool ran = false;
            {
                AutoSaveContext context(std::unique_lock<std::mutex>(AutoCommitThread::m_commit_mutex),
                                        std::unique_lock<SectionGate>(locked), AtomicContext::lock());
                StateReachedCallbacks callbacks;
                callbacks.push_back(std::make_unique<FlagCallback>([&] { ran = true; }));
                context.add(std::move(callbacks));
            }
            EXPECT_FALSE(ran);
            std::async(std::launch::async, [&] {
                EXPECT_TRUE(AutoCommitThread::m_commit_mutex.try_lock());
                AutoCommitThread::m_commit_mutex.unlock();
                EXPECT_TRUE(locked.try_lock());
                locked.unlock();
                EXPECT_TRUE(AtomicContext::tryLock().owns_lock());
            }).get();
        }

        // --- auto-commit ---

        TEST(AutoCommitThreadTest, CommitsChangedFixturesAtTheIntervalAndLeavesUnchangedOnes)
        {
            PrefixFiles files;
            auto changed = files.open("changed", AccessType::READ_WRITE);
            auto unchanged = files.open("unchanged", AccessType::READ_WRITE);
            std::atomic<int> advanced {0};
            WorkspaceThreads threads(367, [&](Fixture &fixture) {
                EXPECT_EQ(&fixture, changed.get());
                ++advanced;
            });
            threads.getAutoCommitThread().setInterval(10);
            EXPECT_EQ(threads.getAutoCommitThread().getInterval(), 10u);
            threads.getAutoCommitThread().addFixture(changed);
            threads.getAutoCommitThread().addFixture(unchanged);
            const std::uint32_t unchanged_state = stateOf(unchanged);
            for (std::uint64_t value = 1; value <= 3; ++value) {
                const std::uint32_t before = stateOf(changed);
                const std::uint64_t address = write(changed, value);
                ASSERT_TRUE(eventually([&] { return stateOf(changed) > before; })) << value;
                EXPECT_EQ(read(changed, address), value);
                EXPECT_FALSE(changed->isUpdated());
            }
            threads.stop();
            EXPECT_EQ(advanced.load(), 3);
            EXPECT_EQ(stateOf(unchanged), unchanged_state);
            // What the thread committed is in the file.
            const std::uint64_t address = write(changed, 77);
            files.close(changed);
            auto reader = files.open("changed", AccessType::READ_ONLY);
            EXPECT_EQ(read(reader, address), 77u);
        }

        TEST(AutoCommitThreadTest, AFixtureClosedAndReleasedLeavesTheList)
        {
            PrefixFiles files;
            WorkspaceThreads threads(5);
            {
                auto fixture = files.open("gone", AccessType::READ_WRITE);
                threads.getAutoCommitThread().addFixture(fixture);
                EXPECT_EQ(threads.getAutoCommitThread().fixtureCount(), 1u);
                files.close(fixture);
                files.m_open.clear();
            }
            EXPECT_TRUE(eventually([&] { return threads.getAutoCommitThread().fixtureCount() == 0; }));
            threads.stop();
        }

        // Sections that a pass must not overlap, held for several intervals: the pass
        // never waits for them (so nothing that waits for the auto-commit mutex hangs)
        // and commits within an interval of their end.
        TEST(AutoCommitThreadTest, HeldSectionsDelayThePassWithoutHoldingItsOtherLocks)
        {
            struct Row
            {
                const char *name;
                bool atomic;
                bool locked;
            };
            const Row rows[] = {
                {"atomic section", true, false},
                {"locked section", false, true},
                // A locked section begun by the atomic owner.
                {"locked section of the atomic owner", true, true},
            };
            PrefixFiles files;
            auto fixture = files.open("held", AccessType::READ_WRITE);
            WorkspaceThreads threads(5);
            threads.getAutoCommitThread().addFixture(fixture);
            for (const Row &row : rows) {
                SCOPED_TRACE(row.name);
                finishes(row.name, [&] {
                    std::unique_lock<RecursiveGate> atomic;
                    LockedContext::SharedLock section;
                    if (row.atomic) {
                        atomic = AtomicContext::lock();
                    }
                    if (row.locked) {
                        // How a locked section begins: past any running pass, then shared.
                        AutoCommitThread::preventAutoCommit();
                        section = LockedContext::lockShared();
                    }
                    const std::uint32_t before = stateOf(fixture);
                    write(fixture, 1);
                    std::this_thread::sleep_for(50ms);
                    EXPECT_EQ(stateOf(fixture), before);
                    {
                        // A nested locked section on this thread begins too: no pass
                        // holds the auto-commit mutex while it waits.
                        AutoCommitThread::preventAutoCommit();
                        auto nested = LockedContext::lockShared();
                        std::this_thread::sleep_for(20ms);
                        EXPECT_EQ(stateOf(fixture), before);
                    }
                    if (section.owns_lock()) {
                        section.unlock();
                    }
                    if (atomic.owns_lock()) {
                        atomic.unlock();
                    }
                    EXPECT_TRUE(eventually([&] { return stateOf(fixture) > before; }));
                });
            }
            threads.stop();
        }

        TEST(AutoCommitThreadTest, PreventAutoCommitHoldsOffEveryPass)
        {
            PrefixFiles files;
            auto fixture = files.open("prevented", AccessType::READ_WRITE);
            WorkspaceThreads threads(5);
            threads.getAutoCommitThread().addFixture(fixture);
            const std::uint32_t before = stateOf(fixture);
            {
                auto prevent = AutoCommitThread::preventAutoCommit();
                write(fixture, 1);
                std::this_thread::sleep_for(50ms);
                EXPECT_EQ(stateOf(fixture), before);
            }
            EXPECT_TRUE(eventually([&] { return stateOf(fixture) > before; }));
            threads.stop();
        }

        // The pass's commit fails (an fsync): the thread stores the failure, does no
        // further pass, and hands it to whoever stops the threads; the refresh
        // thread keeps running meanwhile.
        TEST(AutoCommitThreadTest, AFailedCommitEndsTheThreadAndIsRethrownAtTheStop)
        {
            test::FaultFileLayer layer;
            test::ScopedFileLayer scoped(layer);
            PrefixFiles files;
            files.create("other");
            auto failing = files.open("failing", AccessType::READ_WRITE);
            auto reader = files.open("other", AccessType::READ_ONLY);
            ManualClock clock;
            WorkspaceThreads threads(5, {}, clock.clock(), 5);
            threads.getRefreshThread().addFixture(reader);
            threads.getAutoCommitThread().addFixture(failing);
            std::size_t fsyncs = 0;
            for (const auto &event : layer.events()) {
                fsyncs += event.m_kind == test::FaultFileLayer::EventKind::fsync;
            }
            layer.failFsync(fsyncs + 1);
            write(failing, 1);
            EXPECT_TRUE(eventually([&] { return threads.getAutoCommitThread().isStopped(); }));
            write(failing, 2);
            std::this_thread::sleep_for(30ms);
            EXPECT_TRUE(failing->isUpdated());
            // The refresh thread still passes: an untouched reader is refreshed after 5 s.
            clock.m_now += RefreshThread::REFRESH_PERIOD_NS + 1;
            const std::int64_t moved = clock.m_now.load();
            EXPECT_TRUE(eventually([&] {
                return threads.getRefreshThread().getStatus(reader->getUUID())->m_last_refresh == moved;
            }));
            EXPECT_EQ(test::descOf<IOException>([&] { threads.stop(); }),
                      "CFile::fsync: failed to sync file " + files.m_dir.file("failing.tvx") + "\n");
            // The stop happened all the same; asking again gives the same failure.
            EXPECT_THROW(threads.stop(), IOException);
            // The prefix's storage refuses any further commit, its close's included.
            EXPECT_EQ(test::descOf<IOException>([&] { files.close(failing); }),
                      "BDevStorage: storage unusable after a failed commit\n");
            files.m_open.erase(files.m_open.begin() + 1);
        }

        // --- refresh ---

        TEST(RefreshThreadTest, AnUntouchedReaderIsRefreshedEveryFiveSeconds)
        {
            PrefixFiles files;
            files.create("still");
            auto reader = files.open("still", AccessType::READ_ONLY);
            ManualClock clock;
            WorkspaceThreads threads(367, {}, clock.clock(), 2);
            const std::int64_t added = clock.m_now.load();
            threads.getRefreshThread().addFixture(reader);
            auto lastRefresh = [&] { return threads.getRefreshThread().getStatus(reader->getUUID())->m_last_refresh; };
            EXPECT_EQ(lastRefresh(), added);
            for (int period = 1; period <= 2; ++period) {
                const std::int64_t start = clock.m_now.load();
                clock.m_now = start + RefreshThread::REFRESH_PERIOD_NS;
                // Exactly 5 s is not yet more than 5 s.
                std::this_thread::sleep_for(30ms);
                EXPECT_EQ(lastRefresh(), start) << period;
                clock.m_now = start + RefreshThread::REFRESH_PERIOD_NS + 1;
                const std::int64_t due = clock.m_now.load();
                EXPECT_TRUE(eventually([&] { return lastRefresh() == due; })) << period;
            }
            threads.stop();
        }

        // Child side of the test below: commits three values to TVX_THR_ROOT's
        // "shared", printing "commit <address> <value> <state committed>" after each.
        TEST(FixtureThreadChild, DISABLED_Writer)
        {
            const char *root = std::getenv("TVX_THR_ROOT");
            if (!root) {
                GTEST_SKIP();
            }
            test::startEmbeddedPython();
            BaseWorkspace base(root);
            test::StandInSnapshot owner;
            FixedObjectList objects(64);
            bool is_new = false;
            auto [prefix, meta] = base.openMemspace(PrefixName("shared"), is_new, AccessType::READ_WRITE);
            auto writer = make_swine<Fixture>(owner, objects, prefix, meta);
            for (std::uint64_t value = 1; value <= 3; ++value) {
                // Each commit moves the file's modification time.
                std::this_thread::sleep_for(20ms);
                const std::uint64_t address = write(writer, value);
                writer->commit();
                std::printf("commit %llu %llu %u\n", static_cast<unsigned long long>(address),
                            static_cast<unsigned long long>(value), writer->getPrefix().getStateNum(true));
                std::fflush(stdout);
            }
            writer->close();
        }

        // A reader here follows another process's commits through the refresh
        // thread. The file's modification time is coarser than a commit (a pass in
        // the middle of one may read the time its last write leaves), so the 5 s
        // refresh is left on to catch up on such a pass.
        TEST(RefreshThreadTest, AReaderFollowsAWriterProcess)
        {
            PrefixFiles files;
            files.create("shared");
            auto reader = files.open("shared", AccessType::READ_ONLY);
            WorkspaceThreads threads;
            threads.getRefreshThread().addFixture(reader);
            setenv("TVX_THR_ROOT", files.m_dir.path().c_str(), 1);
            int commits = 0;
            {
                test::ChildProcess child({"/proc/self/exe", "--gtest_filter=FixtureThreadChild.DISABLED_Writer",
                                          "--gtest_also_run_disabled_tests"});
                for (std::string line = child.readLine(); !line.empty(); line = child.readLine()) {
                    if (line.rfind("commit ", 0) != 0) {
                        continue;
                    }
                    std::istringstream in(line.substr(7));
                    std::uint64_t address = 0, value = 0;
                    std::uint32_t state = 0;
                    in >> address >> value >> state;
                    EXPECT_TRUE(eventually([&] { return stateOf(reader) >= state; })) << line;
                    EXPECT_EQ(read(reader, address), value);
                    ++commits;
                }
                EXPECT_EQ(child.wait(), 0);
            }
            EXPECT_EQ(commits, 3);
            threads.stop();
        }

        // Readers opened and closed while passes refresh them (each pass finds every
        // reader due): a pass never reads a prefix that a close released.
        TEST(RefreshThreadTest, ReadersOpenedAndClosedInALoop)
        {
            PrefixFiles files;
            files.create("looped");
            std::atomic<std::int64_t> now {0};
            WorkspaceThreads threads(367, {}, [&] { return now += RefreshThread::REFRESH_PERIOD_NS + 1; }, 1);
            for (int round = 0; round < 100; ++round) {
                auto reader = files.open("looped", AccessType::READ_ONLY);
                threads.getRefreshThread().addFixture(reader);
                std::this_thread::sleep_for(std::chrono::microseconds(200 * (round % 5)));
                files.close(reader);
                files.m_open.clear();
            }
            threads.stop();
        }

        // --- stopping ---

        TEST(WorkspaceThreadsTest, AStopEndsWaitingLoopsAtOnce)
        {
            finishes("stop of waiting loops", [&] {
                WorkspaceThreads threads(3600000, {}, {}, 3600000);
                std::this_thread::sleep_for(10ms);
                threads.stop();
                EXPECT_TRUE(threads.getAutoCommitThread().isStopped());
                EXPECT_TRUE(threads.getRefreshThread().isStopped());
            });
        }

        // The closer holds the API mutex and the interpreter lock, as a module call
        // does, while passes wait for the API mutex: they give up once stopped.
        TEST(WorkspaceThreadsTest, AStopUnderTheApiMutexAndInterpreterLockEndsWaitingPasses)
        {
            PrefixFiles files;
            files.create("read");
            auto writer = files.open("written", AccessType::READ_WRITE);
            auto reader = files.open("read", AccessType::READ_ONLY);
            std::atomic<std::int64_t> now {0};
            WorkspaceThreads threads(2, {}, [&] { return now += RefreshThread::REFRESH_PERIOD_NS + 1; }, 2);
            threads.getAutoCommitThread().addFixture(writer);
            threads.getRefreshThread().addFixture(reader);
            const std::uint32_t before = stateOf(writer);
            finishes("stop under the API mutex", [&] {
                auto api = PyToolkit::lockApi();
                write(writer, 5);
                const PyGILState_STATE gil = PyGILState_Ensure();
                std::this_thread::sleep_for(30ms);
                threads.stop();
                PyGILState_Release(gil);
            });
            EXPECT_EQ(stateOf(writer), before);
            EXPECT_TRUE(writer->isUpdated());
        }

        // A pass that has the API mutex waits for the interpreter lock, which the
        // stopping thread holds: the stop lets go of it while it joins.
        TEST(WorkspaceThreadsTest, AStopHoldingTheInterpreterLockLetsAWaitingPassFinish)
        {
            PrefixFiles files;
            auto writer = files.open("waiting", AccessType::READ_WRITE);
            WorkspaceThreads threads(2);
            threads.getAutoCommitThread().addFixture(writer);
            const std::uint32_t before = stateOf(writer);
            finishes("stop holding the interpreter lock", [&] {
                const PyGILState_STATE gil = PyGILState_Ensure();
                {
                    // Written with the interpreter lock held: no pass can commit it yet.
                    auto api = PyToolkit::lockApi();
                    FixtureLock lock(writer);
                    v_object<o_counter> record(*lock, 9);
                }
                std::this_thread::sleep_for(30ms);
                threads.stop();
                PyGILState_Release(gil);
            });
            EXPECT_GT(stateOf(writer), before);
        }

        // The interpreter ends a thread that asks for its lock while it finalises
        // (pthread_exit: a forced unwind). Here a commit ends its thread the same
        // way: the unwind goes through, and the pass leaves no lock held.
        TEST(WorkspaceThreadsTest, AThreadEndedInAPassLeavesNoLockHeld)
        {
            // Before the fixture: its close handler still reads the flag when the
            // fixture closes at the end of the test.
            std::atomic<bool> end_thread {false};
            PrefixFiles files;
            auto writer = files.open("ended", AccessType::READ_WRITE);
            {
                auto api = PyToolkit::lockApi();
                writer->addCloseHandler([&](bool commit) {
                    if (commit && end_thread) {
                        pthread_exit(nullptr);
                    }
                });
            }
            WorkspaceThreads threads(2);
            threads.getAutoCommitThread().addFixture(writer);
            end_thread = true;
            write(writer, 1);
            EXPECT_TRUE(eventually([&] { return threads.getAutoCommitThread().isStopped(); }));
            end_thread = false;
            finishes("locks after the thread ended", [&] {
                auto api = PyToolkit::lockApi();
                auto prevent = AutoCommitThread::preventAutoCommit();
                auto section = LockedContext::lockUnique();
                auto atomic = AtomicContext::lock();
                const PyGILState_STATE gil = PyGILState_Ensure();
                PyGILState_Release(gil);
            });
            // Nothing was stored: the thread did not fail, it was ended.
            EXPECT_NO_THROW(threads.stop());
            EXPECT_TRUE(writer->isUpdated());
        }

        // Child side of the test below: the interpreter finalises while both threads
        // pass over fixtures every millisecond and a writer keeps changing one; then
        // the threads are stopped and the fixtures closed. Prints "finished".
        TEST(FixtureThreadChild, DISABLED_FinalisesWithThreadsRunning)
        {
            const char *root = std::getenv("TVX_THR_ROOT");
            if (!root) {
                GTEST_SKIP();
            }
            test::startEmbeddedPython();
            {
                const PyGILState_STATE gil = PyGILState_Ensure();
                PyToolkit::watchFinalisation();
                PyGILState_Release(gil);
            }
            BaseWorkspace base(root);
            test::StandInSnapshot owner;
            FixedObjectList objects(64);
            bool is_new = false;
            auto [prefix, meta] = base.openMemspace(PrefixName("busy"), is_new, AccessType::READ_WRITE);
            test::formatTestFixture(prefix, *meta);
            auto writer = make_swine<Fixture>(owner, objects, prefix, meta);
            writer->commit();
            std::atomic<std::int64_t> now {0};
            WorkspaceThreads threads(1, {}, [&] { return now += RefreshThread::REFRESH_PERIOD_NS + 1; }, 1);
            threads.getAutoCommitThread().addFixture(writer);
            std::atomic<bool> writing {true};
            std::thread changer([&] {
                for (std::uint64_t value = 0; writing; ++value) {
                    write(writer, value);
                    std::this_thread::sleep_for(200us);
                }
            });
            std::this_thread::sleep_for(100ms);
            // As a program ends: the main thread takes the interpreter lock and
            // finalises. Passes pile up waiting for the lock meanwhile, and the
            // interpreter ends them once it finalises.
            PyGILState_Ensure();
            std::this_thread::sleep_for(50ms);
            Py_FinalizeEx();
            std::this_thread::sleep_for(50ms);
            writing = false;
            changer.join();
            threads.stop();
            {
                auto api = PyToolkit::lockApi();
                writer->close();
            }
            std::printf("finished\n");
            std::fflush(stdout);
        }

        TEST(WorkspaceThreadsTest, AChildFinalisingWithThreadsRunningExitsNormally)
        {
            test::TempDir dir {"tvx-thr-fin"};
            setenv("TVX_THR_ROOT", dir.path().c_str(), 1);
            for (int run = 0; run < 3; ++run) {
                SCOPED_TRACE(run);
                std::filesystem::remove_all(dir.path() / "busy.tvx");
                std::filesystem::remove_all(dir.path() / "busy.tvx.lock");
                test::ChildProcess child({"/proc/self/exe",
                                          "--gtest_filter=FixtureThreadChild.DISABLED_FinalisesWithThreadsRunning",
                                          "--gtest_also_run_disabled_tests"});
                bool finished = false;
                for (std::string line = child.readLine(); !line.empty(); line = child.readLine()) {
                    finished = finished || line == "finished";
                }
                EXPECT_TRUE(finished);
                EXPECT_EQ(child.wait(), 0);
            }
        }

    }
}
