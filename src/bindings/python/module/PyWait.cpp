/*
 * Lets Python wait until a prefix reaches a state number, either by blocking or through an asyncio
 * future. Both ways check their arguments, find the fixture under the API lock and register a
 * callback with it. The blocking way then drops its locks and sleeps on a state shared with the
 * callback. The asyncio way returns at once, and its callback later passes the result to the
 * future's event loop. A callback destroyed without running ends a blocking wait with False, but
 * only lets go of a future.
 */
#include "bindings/python/module/PyWait.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

#include "bindings/python/PyToolkit.hpp"
#include "bindings/python/PyWorkspace.hpp"
#include "bindings/python/runSafe.hpp"
#include "workspace/Fixture.hpp"
#include "workspace/PrefixName.hpp"
#include "workspace/Workspace.hpp"

namespace tvx::python
{

    namespace
    {
        // The largest value of the 32-bit unsigned type that the state number is cast to:
        // 4294967296 would become 0.
        constexpr long MAX_STATE_NUM = 4294967295L;
        // How long a wait sleeps before it looks at signals again.
        constexpr std::chrono::milliseconds SIGNAL_CHECK_INTERVAL {100};

        // Shared by the waiting thread and the callback.
        struct WaitState
        {
            std::mutex m_mutex;
            std::condition_variable m_condition;
            bool m_reached = false;
            // The callback went without running (its prefix closed).
            bool m_cancelled = false;

            void finish(bool reached)
            {
                {
                    // The flag changes under the mutex, so it cannot slip in between the waiter's
                    // check and its sleep, where the wake-up would be lost.
                    std::lock_guard<std::mutex> lock(m_mutex);
                    if (reached) {
                        m_reached = true;
                    } else {
                        m_cancelled = true;
                    }
                }
                m_condition.notify_all();
            }
        };

        class WaitCallback : public StateReachedCallbackBase
        {
        public:
            explicit WaitCallback(std::shared_ptr<WaitState> state) : m_state(std::move(state)) {}
            // Also after execute: a cancel after the state was reached changes no result.
            ~WaitCallback() override { m_state->finish(false); }

            void execute() override { m_state->finish(true); }

        private:
            // Shared ownership, as the waiter can return on a time-out or a signal while the
            // callback is still registered and will write here later.
            std::shared_ptr<WaitState> m_state;
        };

        // Sleeps until done; every slice the interpreter lock is taken back to run
        // signal handlers. Null with the handler's error (KeyboardInterrupt) set.
        PyObject *sleepUntilDone(WaitState &state, long timeout_ms)
        {
            using Clock = std::chrono::steady_clock;
            // A time-out of 0 means no limit: the deadline is then not looked at.
            const bool timed = timeout_ms > 0;
            // A time-out past the clock's range waits as long as the clock can tell.
            const Clock::time_point start = Clock::now();
            const auto room = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - start);
            const Clock::time_point deadline =
                timeout_ms < room.count() ? start + std::chrono::milliseconds(timeout_ms) : Clock::time_point::max();
            for (;;) {
                {
                    // Declared before the mutex lock, so on leaving the block the mutex is freed
                    // first and the interpreter lock is taken after. Otherwise a thread in finish
                    // that holds the interpreter lock could wait for a mutex whose owner waits for
                    // that same lock.
                    WithGIL_Unlocked unlocked;
                    std::unique_lock<std::mutex> lock(state.m_mutex);
                    const Clock::time_point now = Clock::now();
                    if (!state.m_reached && !state.m_cancelled && (!timed || now < deadline)) {
                        // With a time-out of 250 ms the sleeps end at about 100, 200 and 250 ms;
                        // the last is cut to the deadline.
                        Clock::time_point until = now + SIGNAL_CHECK_INTERVAL;
                        if (timed && deadline < until) {
                            until = deadline;
                        }
                        state.m_condition.wait_until(lock, until,
                                                     [&] { return state.m_reached || state.m_cancelled; });
                    }
                    // Reached wins over cancelled and over a deadline that passed meanwhile: the
                    // result is m_reached, whichever condition ended the wait.
                    if (state.m_reached || state.m_cancelled || (timed && Clock::now() >= deadline)) {
                        return PyBool_fromBool(state.m_reached);
                    }
                }
                if (PyErr_CheckSignals() < 0) {
                    return nullptr;
                }
            }
        }

        PyObject *tryWait(const char *prefix, long state_num, long timeout_ms)
        {
            auto state = std::make_shared<WaitState>();
            {
                // Not lockPyApi: a wait needs no section of another thread to end.
                ApiLock api_lock;
                {
                    // The interpreter lock is let go while waiting for the API lock, so a thread
                    // that holds the API lock and needs the interpreter can finish.
                    WithGIL_Unlocked unlocked;
                    api_lock = PyToolkit::lockApi();
                }
                Workspace &workspace = PyToolkit::m_py_workspace.getWorkspace();
                swine_ptr<Fixture> fixture = workspace.getFixture(PrefixName(prefix), AccessType::READ_ONLY);
                if (fixture->getAccessType() == AccessType::READ_WRITE) {
                    PyErr_SetString(PyExc_RuntimeError, "wait() not supported for read-write prefix");
                    return nullptr;
                }
                fixture->registerPrefixStateReachedCallback(static_cast<std::uint32_t>(state_num),
                                                            std::make_unique<WaitCallback>(state));
                // The fixture is let go under the API lock and before the sleep, so the wait
                // itself does not keep it alive.
                fixture = {};
                // Released again so that the API lock is gone before this thread waits to get the
                // interpreter lock back at the end of the block.
                WithGIL_Unlocked unlocked;
                api_lock.unlock();
            }
            return sleepUntilDone(*state, timeout_ms);
        }

        // --- _async_wait ---

        class AsyncWaitCallback : public StateReachedCallbackBase
        {
        public:
            // REQUIRES: the interpreter lock. Holds a new reference to the future.
            explicit AsyncWaitCallback(PyObject *future) : m_future(future) { Py_INCREF(future); }

            // Gone without running: the future is let go of only while Python may be
            // called, with its lock taken (this may run on a background thread).
            ~AsyncWaitCallback() override { release(); }

            void execute() override
            {
                if (!m_future || !PyToolkit::isValid()) {
                    // The pointer is forgotten without a decref, since Python may not be called
                    // any more. release() then finds nothing to do.
                    m_future = nullptr;
                    return;
                }
                auto gil = PyToolkit::ensureLocked();
                // Checked again, as the interpreter may have gone away while this thread waited
                // for its lock.
                if (!gil || !PyToolkit::isValid()) {
                    m_future = nullptr;
                    return;
                }
                // The thread may be inside a call of its own: its error stays as it was.
                PyObject *type = nullptr;
                PyObject *value = nullptr;
                PyObject *traceback = nullptr;
                PyErr_Fetch(&type, &value, &traceback);
                if (!handOver()) {
                    // No caller up the stack could take this error, so it is reported and cleared
                    // here.
                    PyErr_WriteUnraisable(m_future);
                }
                PyErr_Restore(type, value, traceback);
                // Cleared while the lock is still held, so the destructor has nothing left to
                // release.
                Py_CLEAR(m_future);
            }

        private:
            PyObject *m_future;

            // future.get_loop().call_soon_threadsafe(future.set_result, None); false
            // with the Python error set.
            bool handOver()
            {
                // An asyncio future should be completed on its loop's thread, and this can be
                // another one. So the call is queued on the loop; a closed loop raises, which
                // gives false.
                PyToolkit::ObjectSharedPtr loop(PyObject_CallMethod(m_future, "get_loop", nullptr));
                if (!loop) {
                    return false;
                }
                PyToolkit::ObjectSharedPtr set_result(PyObject_GetAttrString(m_future, "set_result"));
                if (!set_result) {
                    return false;
                }
                PyToolkit::ObjectSharedPtr done(
                    PyObject_CallMethod(loop.get(), "call_soon_threadsafe", "OO", set_result.get(), Py_None));
                return static_cast<bool>(done);
            }

            void release() noexcept
            {
                if (!m_future || !PyToolkit::isValid()) {
                    return;
                }
                auto gil = PyToolkit::ensureLocked();
                if (gil && PyToolkit::isValid()) {
                    Py_CLEAR(m_future);
                }
            }
        };

        PyObject *tryAsyncWait(PyObject *future, const char *prefix, int state_num)
        {
            Workspace &workspace = PyToolkit::m_py_workspace.getWorkspace();
            swine_ptr<Fixture> fixture = workspace.tryFindFixture(PrefixName(prefix));
            if (!fixture) {
                PyErr_SetString(PyExc_RuntimeError, "async_wait() requires prefix to be opened");
                return nullptr;
            }
            // Registering waits for the prefix's write lock, which a change on this
            // thread holds.
            workspace.refuseInsideChange("async_wait", *fixture);
            // The callback takes its own reference to the future here, while the interpreter lock
            // is held, because the arguments only lend it for this call.
            fixture->registerPrefixStateReachedCallback(static_cast<std::uint32_t>(state_num),
                                                        std::make_unique<AsyncWaitCallback>(future));
            Py_RETURN_NONE;
        }
    }

    PyObject *PyAPI_wait(PyObject *, PyObject *args, PyObject *kwargs)
    {
        static const char *keywords[] = {"prefix", "state", "timeout", nullptr};
        const char *prefix = nullptr;
        long state_num = 0;
        long timeout_ms = 0;
        if (!PyArg_ParseTupleAndKeywords(args, kwargs, "sl|l:wait", const_cast<char **>(keywords), &prefix, &state_num,
                                         &timeout_ms)) {
            return nullptr;
        }
        if (state_num < 1) {
            PyErr_SetString(PyExc_ValueError, "state number have to be greater than 0");
            return nullptr;
        }
        if (state_num > MAX_STATE_NUM) {
            PyErr_SetString(PyExc_ValueError, "state number exceeds maximum allowed value");
            return nullptr;
        }
        if (timeout_ms < 0) {
            PyErr_SetString(PyExc_ValueError, "timeout have to be a positive integer");
            return nullptr;
        }
        // No API lock is taken here: tryWait takes it only for the registration, since holding it
        // during the sleep would shut out other API calls.
        return runSafe(tryWait, prefix, state_num, timeout_ms);
    }

    PyObject *PyAPI_async_wait(PyObject *, PyObject *args, PyObject *kwargs)
    {
        static const char *keywords[] = {"future", "prefix", "state", nullptr};
        PyObject *future = nullptr;
        const char *prefix = nullptr;
        int state_num = 0;
        // Format i reads a C int, so a larger state number fails in parsing with OverflowError and
        // needs no upper check below.
        if (!PyArg_ParseTupleAndKeywords(args, kwargs, "Osi:async_wait", const_cast<char **>(keywords), &future,
                                         &prefix, &state_num)) {
            return nullptr;
        }
        if (state_num < 1) {
            PyErr_SetString(PyExc_ValueError, "state number have to be greater than 0");
            return nullptr;
        }
        auto lock = PyToolkit::lockPyApi();
        return runSafe(tryAsyncWait, future, prefix, state_num);
    }

}
