#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include "core/memory/swine_ptr.hpp"
#include "workspace/Fixture.hpp"
#include "workspace/SectionGate.hpp"

namespace tvx
{

    // What lives for one pass of a background thread.
    class FixtureThreadContextBase
    {
    public:
        virtual ~FixtureThreadContextBase() = default;
        // Ends the pass normally.
        virtual void finalize() = 0;
    };

    // The state-reached callbacks a pass collected, run by finalize() in the order
    // collected. Destroyed without finalize(), it drops them unrun.
    class FixtureThreadCallbacksContext : public FixtureThreadContextBase
    {
    public:
        void finalize() override;
        void add(StateReachedCallbacks &&callbacks);
        std::size_t size() const { return m_callbacks.size(); }

    private:
        StateReachedCallbacks m_callbacks;
    };

    // An auto-commit pass: the auto-commit, locked-section and atomic mutexes, held
    // from its start to finalize(), which releases them (locked-section, atomic,
    // auto-commit) before it runs the callbacks, so that a callback may take any
    // lock itself. A lock not owned then makes finalize() throw std::system_error.
    class AutoSaveContext : public FixtureThreadCallbacksContext
    {
    public:
        AutoSaveContext(std::unique_lock<std::mutex> &&commit_lock, std::unique_lock<SectionGate> &&locked_lock,
                        std::unique_lock<RecursiveGate> &&atomic_lock);

        void finalize() override;

    private:
        // Destroyed in reverse: atomic, locked-section, auto-commit.
        std::unique_lock<std::mutex> m_commit_lock;
        std::unique_lock<SectionGate> m_locked_lock;
        std::unique_lock<RecursiveGate> m_atomic_lock;
    };

    // The loop shared by the auto-commit and refresh threads: every interval a pass
    // over the fixtures handed to it, which it holds weakly (it never keeps one
    // open). A failing pass stores its exception (the first one stays) and ends the
    // thread for good; rethrowIfFailed() hands it on after the join.
    //
    // A pass reaches a fixture only under the API mutex, taken in short timed tries
    // so that a stop makes it give up (a closing workspace holds that mutex while it
    // joins); it skips fixtures while the interpreter finalises.
    class FixtureThread
    {
    public:
        explicit FixtureThread(std::uint64_t interval_ms);
        virtual ~FixtureThread();

        FixtureThread(const FixtureThread &) = delete;
        FixtureThread &operator=(const FixtureThread &) = delete;

        // The thread's body: returns once stopped or after a failed pass. A forced
        // unwind (the interpreter ending a thread that asked for its lock) releases
        // the pass's locks and goes on.
        void run();
        // Wakes a waiting loop at once; a pass running now finishes, giving up on
        // fixtures whose API mutex it does not have yet.
        void stop();
        bool isStopped() const;
        // REQUIRES: run() has returned (the thread was joined).
        void rethrowIfFailed() const;
        // Applies from the next wait on.
        void setInterval(std::uint64_t interval_ms) { m_interval.store(interval_ms); }
        std::uint64_t getInterval() const { return m_interval.load(); }

        // REQUIRES: a non-empty handle.
        void addFixture(swine_ptr<Fixture> &fixture);
        // Fixtures still listed (some may be gone already).
        std::size_t fixtureCount() const;

    protected:
        virtual void onUpdate(Fixture &fixture) = 0;
        // Runs under the thread's mutex, before any pass can list the fixture.
        virtual void onFixtureAdded(Fixture &fixture);
        // False: this pass does nothing (tried again after the next wait).
        virtual bool prepareContext() = 0;
        virtual void closeContext() = 0;
        // REQUIRES: noexcept in effect; drops the pass's context without finalize().
        virtual void abortContext() = 0;

        // The API mutex for one fixture; empty (nothing held) once stopped or while
        // the interpreter finalises. Its lockInterpreter() then takes the interpreter
        // lock when there is an interpreter.
        class FixtureAccess;
        std::unique_ptr<FixtureAccess> accessFixture();

        std::mutex &getMutex() const { return m_mutex; }

    private:
        std::atomic<std::uint64_t> m_interval;
        std::condition_variable m_condition;
        mutable std::mutex m_mutex;
        bool m_stopped = false;
        std::exception_ptr m_error;
        std::vector<weak_swine_ptr<Fixture>> m_fixtures;

        std::vector<swine_ptr<Fixture>> listFixtures();
        void runPass();
        void fail(std::exception_ptr error) noexcept;
    };

    // Follows the read-only fixtures: each pass refreshes one whose prefix file
    // another process committed to, and one not refreshed for 5 s anyway.
    class RefreshThread : public FixtureThread
    {
    public:
        // The system clock's time in nanoseconds since its epoch.
        using Clock = std::function<std::int64_t()>;

        static constexpr std::int64_t REFRESH_PERIOD_NS = 5000000000;

        struct FixtureUpdateStatus
        {
            std::uint64_t m_last_updated = 0;
            std::int64_t m_last_refresh = 0;
        };

        explicit RefreshThread(std::uint64_t interval_ms = 250, Clock clock = {});
        ~RefreshThread() override;

        std::optional<FixtureUpdateStatus> getStatus(std::uint64_t uuid) const;

    protected:
        void onFixtureAdded(Fixture &fixture) override;
        void onUpdate(Fixture &fixture) override;
        bool prepareContext() override;
        void closeContext() override;
        void abortContext() override;

        // REQUIRES: the API mutex (and the interpreter lock when there is an interpreter).
        void tryRefresh(Fixture &fixture);

    private:
        Clock m_clock;
        // Under the thread's mutex.
        std::unordered_map<std::uint64_t, FixtureUpdateStatus> m_status;
        std::shared_ptr<FixtureThreadCallbacksContext> m_context;
    };

    // Commits the read/write fixtures changed since their last commit. A pass holds
    // the auto-commit, locked-section and atomic mutexes throughout; it takes them
    // without waiting and, when any is held, takes none and waits for the next
    // interval (a locked or atomic section on a thread, nested or not, is never
    // waited for while the auto-commit mutex is held).
    class AutoCommitThread : public FixtureThread
    {
    public:
        // Called for a fixture whose state number a pass advanced, under the API
        // mutex and the interpreter lock.
        using CommitHandler = std::function<void(Fixture &)>;

        static std::mutex m_commit_mutex;

        explicit AutoCommitThread(std::uint64_t interval_ms, CommitHandler on_commit = {});
        ~AutoCommitThread() override;

        // Waits for a running pass to end; no pass starts while the lock is held.
        static std::unique_lock<std::mutex> preventAutoCommit();

    protected:
        void onUpdate(Fixture &fixture) override;
        bool prepareContext() override;
        void closeContext() override;
        void abortContext() override;

    private:
        CommitHandler m_on_commit;
        std::shared_ptr<AutoSaveContext> m_context;
    };

}
