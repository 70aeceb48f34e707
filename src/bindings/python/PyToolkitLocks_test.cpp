#include <gtest/gtest.h>

#include <Python.h>

#include <dlfcn.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

#include "bindings/python/PyToolkit.hpp"
#include "bindings/python/PyTypeManager.hpp"
#include "bindings/python/runSafe.hpp"
#include "support/PyEval.hpp"
#include "workspace/AtomicContext.hpp"

namespace
{
    // A seam for the shut-down race: a thread that set the flag pauses once right
    // after the interpreter answered that it is initialised, until the main thread
    // has finalised it or a second has passed.
    thread_local bool t_pause_after_initialised = false;
    std::atomic<bool> g_paused_after_initialised = false;
    std::atomic<bool> g_finalised = false;
}

// Stands in for the interpreter's own (the test binary's definition wins) and asks it.
extern "C" int Py_IsInitialized(void)
{
    using Real = int (*)(void);
    static const Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "Py_IsInitialized"));
    const int initialised = real();
    if (initialised && t_pause_after_initialised) {
        t_pause_after_initialised = false;
        g_paused_after_initialised = true;
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
        while (!g_finalised && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    return initialised;
}

namespace tvx::python
{
    namespace
    {

        using namespace std::chrono_literals;

        // What every test here watches: how many executions are inside the API
        // mutex at once, and whether a call ran inside another execution's section.
        std::atomic<int> g_holders = 0;
        std::atomic<int> g_max_holders = 0;
        std::atomic<int> g_foreign_calls = 0;
        std::atomic<long> g_calls = 0;
        thread_local int t_depth = 0;
        thread_local RecursiveGate *t_section_mutex = nullptr;

        struct Holding
        {
            // Background passes do not wait for sections: only calls are checked.
            explicit Holding(bool is_call = true)
            {
                if (t_depth++ == 0) {
                    const int now = ++g_holders;
                    int seen = g_max_holders.load();
                    while (now > seen && !g_max_holders.compare_exchange_weak(seen, now)) {
                    }
                }
                if (is_call && AtomicContext::getOwnerRelation() == AtomicContext::OTHER_OWNER) {
                    ++g_foreign_calls;
                }
                ++g_calls;
            }
            ~Holding()
            {
                if (--t_depth == 0) {
                    --g_holders;
                }
            }
        };

        void resetWatch()
        {
            g_holders = 0;
            g_max_holders = 0;
            g_foreign_calls = 0;
            g_calls = 0;
        }

        // A module function as the module writes them: mutation scope, API lock, the
        // body under runSafe. Its argument, when not None, is called back from inside.
        PyObject *toolkitCall(PyObject *, PyObject *callback)
        {
            AtomicMutationApiScope scope(true);
            auto lock = PyToolkit::lockPyApi();
            return runSafe([callback]() -> PyObject * {
                Holding holding;
                if (callback != Py_None) {
                    return PyObject_CallNoArgs(callback);
                }
                Py_RETURN_NONE;
            });
        }

        PyMethodDef g_toolkit_call = {"tk_call", toolkitCall, METH_O, nullptr};

        // Publishes tk_call in __main__. REQUIRES: the interpreter lock.
        void publishToolkitCall()
        {
            PyObject *function = PyCFunction_New(&g_toolkit_call, nullptr);
            PyObject_SetAttrString(PyImport_AddModule("__main__"), "tk_call", function);
            Py_DECREF(function);
        }

        // A background pass: API mutex first, then the interpreter lock.
        void backgroundPass()
        {
            auto lock = PyToolkit::lockApi();
            Holding holding(false);
            if (auto gil = PyToolkit::ensureLocked()) {
                PyObject *value = PyLong_FromLong(7);
                Py_XDECREF(value);
            }
        }

        // The protocol of the module's begin and end of an atomic section, for a
        // thread that holds the interpreter lock.
        void beginSection()
        {
            std::unique_lock<RecursiveGate> atomic;
            {
                WithGIL_Unlocked unlocked;
                atomic = AtomicContext::lock();
            }
            auto api = PyToolkit::lockPyApi();
            AtomicContext::beginActiveOwner();
            // The section keeps its level of the atomic mutex until it ends.
            t_section_mutex = atomic.release();
        }

        void endSection()
        {
            auto api = PyToolkit::lockPyApi();
            AtomicContext::endActiveOwner();
            t_section_mutex->unlock();
        }

        class PyToolkitLocksTest : public test::EmbeddedPythonTest
        {
        protected:
            void SetUp() override
            {
                resetWatch();
                auto gil = PyToolkit::ensureLocked();
                publishToolkitCall();
            }
        };

        TEST_F(PyToolkitLocksTest, NestedCallsTakeNothing)
        {
            auto gil = PyToolkit::ensureLocked();
            {
                auto outer = PyToolkit::lockPyApi();
                ASSERT_TRUE(outer.holdsMutex());
                {
                    auto inner = PyToolkit::lockPyApi();
                    EXPECT_FALSE(inner.holdsMutex());
                    // Python code called from the body calls the module again.
                    test::pyExec("tk_call(lambda: tk_call(None))");
                }
                EXPECT_TRUE(PyToolkit::m_api_mutex.isOwnedByCurrentThread());
                bool free_for_other = true;
                std::thread([&] { free_for_other = PyToolkit::m_api_mutex.isOwnedByCurrentThread(); }).join();
                EXPECT_FALSE(free_for_other);
            }
            EXPECT_FALSE(PyToolkit::m_api_mutex.isOwnedByCurrentThread());
            EXPECT_EQ(g_calls, 2);
        }

        TEST_F(PyToolkitLocksTest, AForeignSectionIsWaitedForWithTheInterpreterLockReleased)
        {
            std::atomic<bool> section_open = false, end_section = false, b_done = false;
            std::atomic<long> ticks_while_waiting = 0;
            {
                auto gil = PyToolkit::ensureLocked();
                test::pyExec("import threading, time\n"
                             "ticks = 0\nticking = True\n"
                             "def tick():\n"
                             "    global ticks\n"
                             "    while ticking:\n"
                             "        ticks += 1\n"
                             "        time.sleep(0.001)\n"
                             "ticker = threading.Thread(target=tick)\nticker.start()\n");
            }
            std::thread a([&] {
                auto gil = PyToolkit::ensureLocked();
                beginSection();
                section_open = true;
                // The owner's own calls go through.
                test::pyExec("tk_call(None)");
                {
                    WithGIL_Unlocked unlocked;
                    while (!end_section) {
                        std::this_thread::sleep_for(1ms);
                    }
                }
                endSection();
            });
            while (!section_open) {
                std::this_thread::sleep_for(1ms);
            }
            std::thread b([&] {
                auto gil = PyToolkit::ensureLocked();
                test::pyExec("tk_call(None)");
                b_done = true;
            });
            auto ticks = [] {
                auto gil = PyToolkit::ensureLocked();
                test::PyRef value(test::pyEval("ticks"));
                return PyLong_AsLong(value);
            };
            std::this_thread::sleep_for(50ms);
            const long before = ticks();
            std::this_thread::sleep_for(100ms);
            ticks_while_waiting = ticks() - before;
            EXPECT_FALSE(b_done);
            EXPECT_GT(ticks_while_waiting, 0);
            end_section = true;
            a.join();
            b.join();
            EXPECT_TRUE(b_done);
            EXPECT_EQ(g_calls, 2);
            EXPECT_EQ(g_foreign_calls, 0);
            auto gil = PyToolkit::ensureLocked();
            test::pyExec("ticking = False\nticker.join()\n");
        }

        TEST_F(PyToolkitLocksTest, AMutatingCallDelaysTheBeginOfASection)
        {
            std::atomic<bool> in_call = false, leave_call = false, call_done = false, section_begun = false;
            std::thread m([&] {
                auto gil = PyToolkit::ensureLocked();
                AtomicMutationApiScope scope(true);
                EXPECT_TRUE(scope.holdsAtomicMutex());
                in_call = true;
                WithGIL_Unlocked unlocked;
                while (!leave_call) {
                    std::this_thread::sleep_for(1ms);
                }
                call_done = true;
            });
            while (!in_call) {
                std::this_thread::sleep_for(1ms);
            }
            std::thread s([&] {
                auto lock = AtomicContext::lock();
                section_begun = true;
                EXPECT_TRUE(call_done);
            });
            std::this_thread::sleep_for(100ms);
            EXPECT_FALSE(section_begun);
            leave_call = true;
            m.join();
            s.join();
            EXPECT_TRUE(section_begun);
        }

        TEST_F(PyToolkitLocksTest, TheOwnersMutatingCallsCountAndTakeNoLock)
        {
            auto gil = PyToolkit::ensureLocked();
            beginSection();
            {
                AtomicMutationApiScope scope(true);
                EXPECT_FALSE(scope.holdsAtomicMutex());
                EXPECT_TRUE(AtomicContext::isMutatingApiAtomicOwner());
                AtomicMutationApiScope reader(false);
                EXPECT_TRUE(AtomicContext::isMutatingApiAtomicOwner());
            }
            EXPECT_FALSE(AtomicContext::isMutatingApiAtomicOwner());
            endSection();
            EXPECT_EQ(AtomicContext::getOwnerRelation(), AtomicContext::NO_OWNER);
        }

        // A section's beginner holds the atomic mutex and waits for the API mutex,
        // while the holder of the API mutex runs user code that makes a mutating call.
        int lockOrderScene()
        {
            alarm(60);
            test::startEmbeddedPython();
            std::atomic<bool> a_holds_api = false, b_holds_atomic = false;
            std::thread a([&] {
                auto gil = PyToolkit::ensureLocked();
                auto api = PyToolkit::lockPyApi();
                a_holds_api = true;
                {
                    WithGIL_Unlocked unlocked;
                    while (!b_holds_atomic) {
                        std::this_thread::sleep_for(1ms);
                    }
                    // B is on its way to the API mutex.
                    std::this_thread::sleep_for(20ms);
                }
                AtomicMutationApiScope nested(true);
                if (nested.holdsAtomicMutex()) {
                    std::_Exit(2);
                }
            });
            std::thread b([&] {
                while (!a_holds_api) {
                    std::this_thread::sleep_for(1ms);
                }
                auto gil = PyToolkit::ensureLocked();
                std::unique_lock<RecursiveGate> atomic;
                {
                    WithGIL_Unlocked unlocked;
                    atomic = AtomicContext::lock();
                }
                b_holds_atomic = true;
                auto api = PyToolkit::lockPyApi();
            });
            a.join();
            b.join();
            return 0;
        }

        TEST(PyToolkitLockOrderTest, ANestedMutatingCallDoesNotWaitForABeginningSection)
        {
            GTEST_FLAG_SET(death_test_style, "threadsafe");
            EXPECT_EXIT(std::_Exit(lockOrderScene()), ::testing::ExitedWithCode(0), "");
        }

        // Python threads call the module (some re-entering through a callback), two
        // background threads make passes and one thread runs nested sections.
        int stressScene()
        {
            alarm(60);
            test::startEmbeddedPython();
            std::atomic<bool> stop = false;
            {
                auto gil = PyToolkit::ensureLocked();
                publishToolkitCall();
                test::pyExec("import threading\n"
                             "running = True\n"
                             "def caller(reenter):\n"
                             "    while running:\n"
                             "        tk_call((lambda: tk_call(None)) if reenter else None)\n"
                             "callers = [threading.Thread(target=caller, args=(i % 2 == 0,)) for i in range(4)]\n"
                             "for t in callers: t.start()\n");
            }
            std::vector<std::thread> threads;
            for (int i = 0; i < 2; ++i) {
                threads.emplace_back([&] {
                    while (!stop) {
                        backgroundPass();
                    }
                });
            }
            std::atomic<long> sections = 0;
            threads.emplace_back([&] {
                auto gil = PyToolkit::ensureLocked();
                while (!stop) {
                    beginSection();
                    beginSection();
                    test::pyExec("tk_call(lambda: tk_call(None))");
                    endSection();
                    test::pyExec("tk_call(None)");
                    endSection();
                    ++sections;
                    WithGIL_Unlocked unlocked;
                    std::this_thread::sleep_for(1ms);
                }
            });
            std::this_thread::sleep_for(1500ms);
            stop = true;
            for (auto &thread : threads) {
                thread.join();
            }
            {
                auto gil = PyToolkit::ensureLocked();
                test::pyExec("running = False\nfor t in callers: t.join()\n");
            }
            if (g_max_holders != 1 || g_foreign_calls != 0 || sections == 0 || g_calls < 100) {
                std::fprintf(stderr, "holders %d foreign %d sections %ld calls %ld\n", g_max_holders.load(),
                             g_foreign_calls.load(), sections.load(), g_calls.load());
                return 1;
            }
            return 0;
        }

        TEST(PyToolkitStressTest, OneHolderAtATimeAndNoForeignCallInsideASection)
        {
            GTEST_FLAG_SET(death_test_style, "threadsafe");
            EXPECT_EXIT(std::_Exit(stressScene()), ::testing::ExitedWithCode(0), "");
        }

        // Threads of both kinds go on calling while the main thread finalises the
        // interpreter: those that ask for its lock then are ended by a forced unwind,
        // which must leave the API mutex free.
        int shutdownScene()
        {
            alarm(60);
            test::startEmbeddedPython();
            std::atomic<bool> stop = false;
            {
                auto gil = PyToolkit::ensureLocked();
                // The module's start-up.
                PyToolkit::getTypeManager();
                publishToolkitCall();
                // The callback gives the interpreter lock up inside the call body, where
                // most of these threads are when finalisation ends them.
                test::pyExec("import threading, time\n"
                             "def caller(reenter):\n"
                             "    while True:\n"
                             "        tk_call((lambda: (time.sleep(0.01), tk_call(None))) if reenter else None)\n"
                             "for i in range(6):\n"
                             "    threading.Thread(target=caller, args=(i % 2 == 0,), daemon=True).start()\n");
            }
            std::vector<std::thread> threads;
            for (int i = 0; i < 2; ++i) {
                threads.emplace_back([&] {
                    while (!stop) {
                        backgroundPass();
                    }
                });
            }
            std::this_thread::sleep_for(200ms);
            test::stopEmbeddedPython();
            {
                auto lock = PyToolkit::lockApi();
            }
            stop = true;
            for (auto &thread : threads) {
                thread.join();
            }
            return g_calls > 0 ? 0 : 1;
        }

        // A thread has found the interpreter initialised and is on its way to take its
        // lock when the main thread finalises it. Taking the lock once the
        // interpreter state is deleted would crash: finalisation waits for it, and the
        // thread is ended as any that asks for the lock then.
        int stalledLockTakerScene()
        {
            alarm(30);
            test::startEmbeddedPython();
            {
                // The module's start-up.
                auto gil = PyToolkit::ensureLocked();
                PyToolkit::getTypeManager();
            }
            std::thread taker([] {
                t_pause_after_initialised = true;
                auto api = PyToolkit::lockApi();
                if (auto gil = PyToolkit::ensureLocked()) {
                    std::_Exit(3);
                }
            });
            while (!g_paused_after_initialised) {
                std::this_thread::sleep_for(1ms);
            }
            test::stopEmbeddedPython();
            g_finalised = true;
            taker.join();
            {
                auto lock = PyToolkit::lockApi();
            }
            return 0;
        }

        TEST(PyToolkitShutdownTest, AThreadOnItsWayToTheInterpreterLockIsWaitedForByFinalisation)
        {
            GTEST_FLAG_SET(death_test_style, "threadsafe");
            EXPECT_EXIT(std::_Exit(stalledLockTakerScene()), ::testing::ExitedWithCode(0), "");
        }

        std::atomic<bool> g_take_back = false, g_unwound = false;

        // Runs while finalisation clears the interpreter state (finalising is set):
        // lets the thread ask for the lock back and waits until it has been ended.
        void endTheThreadNow(PyObject *)
        {
            g_take_back = true;
            const auto until = std::chrono::steady_clock::now() + 5s;
            while (!g_unwound && std::chrono::steady_clock::now() < until) {
                std::this_thread::sleep_for(1ms);
            }
        }

        // A C++ thread holds the interpreter lock through ensureLocked, gives it up for
        // a while and asks for it back during finalisation: the forced unwind that ends
        // it passes its holder, which must not give back a lock it does not hold.
        int heldLockUnwoundScene()
        {
            alarm(30);
            test::startEmbeddedPython();
            std::atomic<bool> released = false;
            {
                auto gil = PyToolkit::ensureLocked();
                PyToolkit::getTypeManager();
                PyObject *watch = PyCapsule_New(&g_take_back, "test.end_the_thread", endTheThreadNow);
                PyDict_SetItemString(PyInterpreterState_GetDict(PyInterpreterState_Get()), "test.end_the_thread", watch);
                Py_DECREF(watch);
            }
            std::thread thread([&] {
                struct Unwound
                {
                    ~Unwound() { g_unwound = true; }
                } unwound;
                auto gil = PyToolkit::ensureLocked();
                WithGIL_Unlocked unlocked;
                released = true;
                while (!g_take_back) {
                    std::this_thread::sleep_for(1ms);
                }
            });
            while (!released) {
                std::this_thread::sleep_for(1ms);
            }
            test::stopEmbeddedPython();
            thread.join();
            return g_unwound ? 0 : 1;
        }

        TEST(PyToolkitShutdownTest, AHolderEndedByFinalisationGivesNothingBack)
        {
            GTEST_FLAG_SET(death_test_style, "threadsafe");
            EXPECT_EXIT(std::_Exit(heldLockUnwoundScene()), ::testing::ExitedWithCode(0), "");
        }

        TEST(PyToolkitShutdownTest, CallersEndedByFinalisationLeaveTheApiMutexFree)
        {
            GTEST_FLAG_SET(death_test_style, "threadsafe");
            EXPECT_EXIT(std::_Exit(shutdownScene()), ::testing::ExitedWithCode(0), "");
        }

    }
}
