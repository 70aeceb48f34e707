/*
 * Starts, stops and joins the refresh and auto-commit loops, which run on members built before
 * either thread starts.
 */
#include "workspace/WorkspaceThreads.hpp"

#include <Python.h>

#include <optional>

#include "bindings/python/PyToolkit.hpp"

namespace tvx
{

    WorkspaceThreads::WorkspaceThreads(std::uint64_t autocommit_interval_ms,
                                       AutoCommitThread::CommitHandler on_commit, RefreshThread::Clock clock,
                                       std::uint64_t refresh_interval_ms)
        : m_refresh(refresh_interval_ms, std::move(clock)),
          m_auto_commit(autocommit_interval_ms, std::move(on_commit))
    {
        // Reserving first means the vector can't fail to grow once a thread is running.
        m_threads.reserve(2);
        m_threads.emplace_back([this] { m_refresh.run(); });
        try {
            m_threads.emplace_back([this] { m_auto_commit.run(); });
        } catch (...) {
            // The destructor doesn't run for a half-built object, and destroying a joinable
            // std::thread would terminate the process.
            m_refresh.stop();
            join();
            throw;
        }
    }

    WorkspaceThreads::~WorkspaceThreads()
    {
        m_auto_commit.stop();
        m_refresh.stop();
        join();
    }

    void WorkspaceThreads::join()
    {
        // Only a thread that holds the interpreter lock may let go of it.
        std::optional<python::WithGIL_Unlocked> unlocked;
        if (Py_IsInitialized() && PyGILState_Check()) {
            unlocked.emplace();
        }
        for (auto &thread : m_threads) {
            // Skips threads joined earlier, so stop() followed by the destructor is harmless.
            if (thread.joinable()) {
                thread.join();
            }
        }
    }

    void WorkspaceThreads::stop()
    {
        m_auto_commit.stop();
        m_refresh.stop();
        join();
        // Rethrown only after the join, so a failure leaves no thread running.
        m_refresh.rethrowIfFailed();
        m_auto_commit.rethrowIfFailed();
    }

}
