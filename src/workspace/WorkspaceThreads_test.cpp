/*
 * Runs real workspaces with their background threads and checks what those threads commit, how
 * they stop and how their failures surface. The test class opens a workspace with a chosen
 * auto-commit interval, and its helpers write and read single records, each under the API mutex
 * and the interpreter lock. Tests must let go of both while they wait for a pass, since a pass
 * needs the API mutex to commit. Results are checked through state numbers and by reopening the
 * prefix from its file.
 */
#include <gtest/gtest.h>

#include <Python.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "bindings/python/PyToolkit.hpp"
#include "core/exception/Exceptions.hpp"
#include "core/vspace/v_object.hpp"
#include "support/EmbeddedPython.hpp"
#include "support/FaultFileLayer.hpp"
#include "support/TempDir.hpp"
#include "support/expect_throw.hpp"
#include "workspace/Config.hpp"
#include "workspace/Fixture.hpp"
#include "workspace/FixtureLock.hpp"
#include "workspace/PrefixName.hpp"
#include "workspace/Workspace.hpp"
#include "workspace/WorkspaceThreads.hpp"

namespace tvx
{
    namespace
    {
        using namespace std::chrono_literals;
        using python::PyToolkit;
        using test::descOf;

#pragma pack(push, 1)
        struct o_mark : o_fixed<o_mark>
        {
            std::uint64_t m_value;
            explicit o_mark(std::uint64_t value) : m_value(value) {}
            static constexpr std::size_t measure(std::uint64_t = 0) { return sizeof(o_mark); }
        };
#pragma pack(pop)

        // Polls every 2 ms and gives up after 30 s. The condition is tested before the clock, so
        // one that already holds succeeds without sleeping. Callers must not hold an ApiCall here
        // if the condition depends on a pass.
        bool eventually(const std::function<bool()> &condition)
        {
            const auto end = std::chrono::steady_clock::now() + 30s;
            while (!condition()) {
                if (std::chrono::steady_clock::now() > end) {
                    return false;
                }
                std::this_thread::sleep_for(2ms);
            }
            return true;
        }

        // The whole workspace is reached as module calls reach it: under the API
        // mutex and the interpreter lock (here: on this thread, without waiting).
        struct ApiCall
        {
            // Members are initialised in this order, so the mutex is taken before the interpreter
            // lock. On the way out the destructor body releases the interpreter lock first, and
            // only then is the mutex member destroyed.
            python::ApiLock m_api = PyToolkit::lockApi();
            PyGILState_STATE m_gil = PyGILState_Ensure();
            ~ApiCall() { PyGILState_Release(m_gil); }
        };

        class WorkspaceThreadsUseTest : public test::EmbeddedPythonTest
        {
        protected:
            void TearDown() override
            {
                ApiCall call;
                if (m_ws) {
                    // Also reached after a test has closed the workspace itself, so a repeated
                    // close has to be harmless. The pointer is null when a test has already reset
                    // it.
                    m_ws->close(false);
                }
                m_ws.reset();
                m_config.reset();
            }

            // A workspace whose configuration sets the auto-commit interval.
            Workspace &open(std::uint64_t autocommit_interval_ms)
            {
                ApiCall call;
                PyObject *dict = PyDict_New();
                PyObject *interval = PyLong_FromUnsignedLongLong(autocommit_interval_ms);
                PyDict_SetItemString(dict, "autocommit_interval", interval);
                // The dict took its own reference to the value, so the one created here is given
                // back. The dict is likewise released once the Config has been built from it.
                Py_DECREF(interval);
                m_config = std::make_shared<Config>(dict);
                Py_DECREF(dict);
                m_ws = std::make_unique<Workspace>(m_root, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                                                   Workspace::FixtureInitializer(), m_config);
                return *m_ws;
            }

            // Leaves the change uncommitted and returns the record's address for readBack. The
            // fixture lock is declared after the ApiCall, so it is released first.
            std::uint64_t write(const char *name, std::uint64_t value)
            {
                ApiCall call;
                FixtureLock lock(m_ws->findFixture(PrefixName(name)));
                v_object<o_mark> record(*lock, value);
                return record.getAddress();
            }

            std::uint32_t stateOf(const char *name)
            {
                ApiCall call;
                return m_ws->findFixture(PrefixName(name))->getStateNum();
            }

            // The value at the address in a fresh read-only open of the prefix.
            std::uint64_t readBack(const char *name, std::uint64_t address)
            {
                ApiCall call;
                // A second workspace over the same directory sees what reached the file, not what
                // the writing workspace holds in memory.
                Workspace reader(m_root);
                auto fixture = reader.getFixture(PrefixName(name), AccessType::READ_ONLY);
                const std::uint64_t value = v_object<o_mark>(mptr(*fixture, address))->m_value;
                reader.close(false);
                return value;
            }

            test::TempDir m_dir {"tvx-wst"};
            std::string m_root = m_dir.path().string();
            std::shared_ptr<Config> m_config;
            std::unique_ptr<Workspace> m_ws;
        };

        TEST_F(WorkspaceThreadsUseTest, ChangesAreCommittedAtTheConfiguredInterval)
        {
            Workspace &ws = open(10);
            EXPECT_EQ(ws.getThreads()->getAutoCommitThread().getInterval(), 10u);
            {
                // The block ends the ApiCall before the test waits, so that passes can get the API
                // mutex.
                ApiCall call;
                ws.open(PrefixName("auto"), AccessType::READ_WRITE);
                ws.open(PrefixName("manual"), AccessType::READ_WRITE, false);
            }
            // Taken before the writes, so that a later rise in the state number can only come from
            // a commit after this point.
            const std::uint32_t auto_state = stateOf("auto"), manual_state = stateOf("manual");
            const std::uint64_t address = write("auto", 11);
            write("manual", 12);
            ASSERT_TRUE(eventually([&] { return stateOf("auto") > auto_state; }));
            // A prefix opened without auto-commit waits for an explicit commit.
            std::this_thread::sleep_for(50ms);
            // The 50 ms sleep spans about five intervals of 10 ms, enough for passes that would
            // wrongly include this prefix to show.
            EXPECT_EQ(stateOf("manual"), manual_state);
            EXPECT_EQ(readBack("auto", address), 11u);
        }

        TEST_F(WorkspaceThreadsUseTest, NoPrefixOpensOnceTheThreadsAreStopped)
        {
            Workspace &ws = open(10);
            ApiCall call;
            ws.open(PrefixName("before"), AccessType::READ_WRITE);
            ws.stopThreads();
            EXPECT_EQ(ws.getThreads(), nullptr);
            // A second stop finds no threads left and must do nothing. Setting the interval
            // afterwards must also work without an auto-commit thread to receive it.
            ws.stopThreads();
            ws.setAutocommitInterval(5);
            EXPECT_EQ(descOf<InternalException>([&] { ws.open(PrefixName("after"), AccessType::READ_WRITE); }),
                      "Workspace is closed\n");
            // The refusal has to come before any file is created for the new prefix.
            EXPECT_FALSE(std::filesystem::exists(m_dir.path() / "after.tvx"));
            // An open prefix is still found.
            EXPECT_TRUE(ws.tryGetFixture(PrefixName("before"), AccessType::READ_WRITE));
            ws.close(false);
            EXPECT_EQ(descOf<InternalException>([&] { ws.open(PrefixName("before"), AccessType::READ_WRITE); }),
                      "Workspace is closed\n");
        }

        // A pass's commit of one prefix fails (an fsync): the other prefix's changes
        // still reach its file at the close, which then raises the failure.
        TEST_F(WorkspaceThreadsUseTest, AThreadFailureDoesNotKeepTheOtherPrefixFromItsFile)
        {
            std::uint64_t address = 0;
            {
                // The layer is declared before the scope that installs it and before the workspace
                // is opened, so it outlives the installation and sees the files' events from the
                // start.
                test::FaultFileLayer layer;
                test::ScopedFileLayer scoped(layer);
                Workspace &ws = open(5);
                {
                    ApiCall call;
                    ws.open(PrefixName("failing"), AccessType::READ_WRITE);
                    ws.open(PrefixName("other"), AccessType::READ_WRITE);
                }
                {
                    // Both changed before a pass looks, the failing one first in its list.
                    auto prevent = AutoCommitThread::preventAutoCommit();
                    // Counts the fsyncs recorded so far in order to fail the next one: if the
                    // opens made 4, the fifth fails. Passes are held off meanwhile, so none can
                    // add an fsync between the count and the writes.
                    std::size_t fsyncs = 0;
                    for (const auto &event : layer.events()) {
                        fsyncs += event.m_kind == test::FaultFileLayer::EventKind::fsync;
                    }
                    layer.failFsync(fsyncs + 1);
                    write("failing", 1);
                    address = write("other", 2);
                }
                // Polled without an ApiCall, so the pass can take the API mutex, run into the
                // failing fsync and end the thread.
                ASSERT_TRUE(eventually([&] { return ws.getThreads()->getAutoCommitThread().isStopped(); }));
                ApiCall call;
                EXPECT_EQ(descOf<IOException>([&] { ws.close(false); }),
                          "CFile::fsync: failed to sync file " + m_dir.file("failing.tvx") + "\n");
                // The prefix whose storage failed could not close; it stays.
                EXPECT_EQ(ws.size(), 1u);
                // Destroyed while the layer is still installed. TearDown then finds no workspace
                // to close.
                m_ws.reset();
            }
            EXPECT_EQ(readBack("other", address), 2u);
        }

        // The closer holds the API mutex and the interpreter lock while passes wait
        // for the API mutex: the close neither hangs nor lets a pass commit.
        TEST_F(WorkspaceThreadsUseTest, ACloseUnderTheApiMutexEndsPassesWaitingForIt)
        {
            // With passes due every 2 ms, the closer's 30 ms sleep under the mutex leaves time for
            // one to be waiting when the close begins.
            Workspace &ws = open(2);
            {
                ApiCall call;
                ws.open(PrefixName("waiting"), AccessType::READ_WRITE);
            }
            std::promise<void> done;
            auto closed = done.get_future();
            std::thread closer([&] {
                ApiCall call;
                // write() makes its own ApiCall inside the closer's, so this relies on both locks
                // being re-entrant on one thread.
                write("waiting", 3);
                std::this_thread::sleep_for(30ms);
                ws.close(false);
                done.set_value();
            });
            // A hung closer could not be joined, and leaving its std::thread joinable would end
            // the process without a message. The test therefore reports the hang and aborts.
            if (closed.wait_for(120s) != std::future_status::ready) {
                std::fprintf(stderr, "close under the API mutex: hung\n");
                std::abort();
            }
            closer.join();
            EXPECT_EQ(ws.size(), 0u);
        }

    }
}
