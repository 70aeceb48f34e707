#pragma once

#include <cstdint>
#include <thread>
#include <vector>

#include "workspace/FixtureThread.hpp"

namespace tvx
{

    // The workspace's two background threads, running from construction: the
    // refresh thread's loop, then the auto-commit thread's. Destroying it stops the
    // auto-commit thread, then the refresh thread, and joins both.
    class WorkspaceThreads
    {
    public:
        explicit WorkspaceThreads(std::uint64_t autocommit_interval_ms = 367,
                                  AutoCommitThread::CommitHandler on_commit = {}, RefreshThread::Clock clock = {},
                                  std::uint64_t refresh_interval_ms = 250);
        ~WorkspaceThreads();

        WorkspaceThreads(const WorkspaceThreads &) = delete;
        WorkspaceThreads &operator=(const WorkspaceThreads &) = delete;

        RefreshThread &getRefreshThread() { return m_refresh; }
        AutoCommitThread &getAutoCommitThread() { return m_auto_commit; }

        // Stops the auto-commit thread, then the refresh thread, and joins both; a
        // caller holding the interpreter lock lets go of it while it joins, so that
        // a pass waiting for it can finish. Then rethrows the refresh thread's
        // failure, else the auto-commit thread's. A second call only rethrows.
        void stop();

    private:
        std::vector<std::thread> m_threads;
        RefreshThread m_refresh;
        AutoCommitThread m_auto_commit;

        void join();
    };

}
