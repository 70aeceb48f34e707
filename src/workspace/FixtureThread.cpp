/*
 * Runs background passes over a weakly held list of fixtures, one kind of thread refreshing them
 * and another committing them. Each round of run waits out the interval, lets prepareContext open
 * a context, hands every live fixture to onUpdate and ends with closeContext, which executes the
 * callbacks gathered on the way. Work on a fixture takes the API mutex first and the interpreter
 * lock second, and both are given back before the next fixture. An exception ends the loop and is
 * kept for rethrowIfFailed.
 */
#include "workspace/FixtureThread.hpp"

#include <Python.h>

#include <chrono>
#include <system_error>

#include "bindings/python/PyToolkit.hpp"
#include "core/exception/Exceptions.hpp"
#include "core/memory/Prefix.hpp"
#include "workspace/AtomicContext.hpp"
#include "workspace/LockedContext.hpp"

namespace tvx
{

    namespace
    {
        // How long a pass waits between tries for the API mutex.
        constexpr std::chrono::milliseconds API_RETRY {5};

        std::int64_t systemNow()
        {
            return std::chrono::duration_cast<std::chrono::nanoseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                .count();
        }

        // From the moment finalisation begins: the interpreter already reports itself
        // uninitialised then, and nothing of it may be touched.
        bool isFinalising()
        {
#if PY_VERSION_HEX >= 0x030D0000
            return Py_IsFinalizing();
#else
            return _Py_IsFinalizing();
#endif
        }
    }

    // --- pass contexts ---

    void FixtureThreadCallbacksContext::finalize()
    {
        for (auto &callback : m_callbacks) {
            callback->execute();
        }
    }

    // Takes the callbacks over without running them; they wait for finalize, after the pass has
    // dealt with its last fixture.
    void FixtureThreadCallbacksContext::add(StateReachedCallbacks &&callbacks)
    {
        for (auto &callback : callbacks) {
            m_callbacks.push_back(std::move(callback));
        }
        callbacks.clear();
    }

    AutoSaveContext::AutoSaveContext(std::unique_lock<std::mutex> &&commit_lock,
                                     std::unique_lock<SectionGate> &&locked_lock,
                                     std::unique_lock<RecursiveGate> &&atomic_lock)
        : m_commit_lock(std::move(commit_lock)), m_locked_lock(std::move(locked_lock)),
          m_atomic_lock(std::move(atomic_lock))
    {
    }

    // The pass's locks are released before the callbacks run, so a callback may take them itself.
    // Call it once only: unlocking a unique_lock that no longer owns its lock throws
    // std::system_error.
    void AutoSaveContext::finalize()
    {
        m_locked_lock.unlock();
        m_atomic_lock.unlock();
        m_commit_lock.unlock();
        FixtureThreadCallbacksContext::finalize();
    }

    // --- the loop ---

    class FixtureThread::FixtureAccess
    {
    public:
        explicit FixtureAccess(python::ApiLock &&api) : m_api(std::move(api)) {}

        // After the API mutex: the interpreter lock, without which no wrapper is touched.
        void lockInterpreter() { m_gil = python::PyToolkit::ensureLocked(); }

    private:
        // Released in reverse: the interpreter lock, then the API mutex.
        python::ApiLock m_api;
        std::unique_ptr<python::GIL_Lock> m_gil;
    };

    FixtureThread::FixtureThread(std::uint64_t interval_ms) : m_interval(interval_ms) {}

    FixtureThread::~FixtureThread() = default;

    void FixtureThread::run()
    {
        // Tells the handler below whether a prepared context is still open and has to be aborted.
        bool in_pass = false;
        try {
            for (;;) {
                {
                    std::unique_lock<std::mutex> lock(m_mutex);
                    // A stop that came during the pass ends the loop without one more wait.
                    if (!m_stopped) {
                        // There is no predicate, so a notify or a spurious wake-up merely starts a
                        // pass early; the stop flag is tested again right after.
                        m_condition.wait_for(lock, std::chrono::milliseconds(m_interval.load()));
                    }
                    if (m_stopped) {
                        return;
                    }
                }
                // A refused context skips this pass entirely; the next try comes after another
                // interval.
                if (!prepareContext()) {
                    continue;
                }
                in_pass = true;
                runPass();
                in_pass = false;
            }
        } catch (...) {
            if (in_pass) {
                abortContext();
            }
            // Empty for an unwind that is no C++ exception: the forced unwind of a
            // thread being ended (pthread_exit, as the interpreter ends one that asks
            // for its lock while it finalises). It must go on; nothing is stored.
            std::exception_ptr error = std::current_exception();
            fail(error);
            if (!error) {
                throw;
            }
        }
    }

    void FixtureThread::runPass()
    {
        // The strong references keep the fixtures alive for the whole pass, while the mutex is
        // already free again for addFixture and stop.
        auto fixtures = listFixtures();
        for (auto &fixture : fixtures) {
            onUpdate(*fixture);
        }
        closeContext();
    }

    std::vector<swine_ptr<Fixture>> FixtureThread::listFixtures()
    {
        std::vector<swine_ptr<Fixture>> result;
        std::lock_guard<std::mutex> lock(m_mutex);
        auto kept = m_fixtures.begin();
        for (auto &weak : m_fixtures) {
            // Fixtures closed since the last pass are common: no exception for them.
            swine_ptr<Fixture> strong = weak.try_lock();
            if (!strong) {
                continue;
            }
            result.push_back(std::move(strong));
            *kept++ = std::move(weak);
        }
        // Live entries were moved forward over the dead ones, so all from kept onwards is expired
        // or moved from.
        m_fixtures.erase(kept, m_fixtures.end());
        return result;
    }

    void FixtureThread::fail(std::exception_ptr error) noexcept
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            // The first error wins; a later one doesn't replace it.
            if (!m_error) {
                m_error = error;
            }
            m_stopped = true;
        }
        m_condition.notify_all();
    }

    void FixtureThread::stop()
    {
        {
            // The flag is set under the mutex so that a thread between its test of the flag and
            // its wait can't miss the notification. The call doesn't wait for the loop to end.
            std::lock_guard<std::mutex> lock(m_mutex);
            m_stopped = true;
        }
        m_condition.notify_all();
    }

    bool FixtureThread::isStopped() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_stopped;
    }

    void FixtureThread::rethrowIfFailed() const
    {
        std::exception_ptr error;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            // Copied under the mutex and thrown after its release. The stored error stays, so each
            // further call throws it again.
            error = m_error;
        }
        if (error) {
            std::rethrow_exception(error);
        }
    }

    void FixtureThread::addFixture(swine_ptr<Fixture> &fixture)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_fixtures.emplace_back(fixture);
        // The hook runs with the mutex held: an override must not lock it again, as std::mutex
        // isn't recursive.
        onFixtureAdded(*fixture);
    }

    std::size_t FixtureThread::fixtureCount() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Fixtures that have gone since the last pass still count until listFixtures drops them.
        return m_fixtures.size();
    }

    void FixtureThread::onFixtureAdded(Fixture &) {}

    std::unique_ptr<FixtureThread::FixtureAccess> FixtureThread::accessFixture()
    {
        auto &api_mutex = python::PyToolkit::m_api_mutex;
        // Polled instead of locked outright, so that a stop can end the wait: stop notifies the
        // condition, and the flag is read before every retry. Callers must handle the null result.
        while (!api_mutex.try_lock()) {
            std::unique_lock<std::mutex> lock(m_mutex);
            if (m_stopped) {
                return {};
            }
            m_condition.wait_for(lock, API_RETRY);
        }
        auto access = std::make_unique<FixtureAccess>(python::ApiLock(api_mutex));
        // Tested only once the API mutex is won, because finalisation may have begun during the
        // wait.
        if (isFinalising()) {
            return {};
        }
        return access;
    }

    // --- refresh thread ---

    RefreshThread::RefreshThread(std::uint64_t interval_ms, Clock clock)
        : FixtureThread(interval_ms), m_clock(clock ? std::move(clock) : Clock(systemNow))
    {
    }

    RefreshThread::~RefreshThread() = default;

    std::optional<RefreshThread::FixtureUpdateStatus> RefreshThread::getStatus(std::uint64_t uuid) const
    {
        std::lock_guard<std::mutex> lock(getMutex());
        auto it = m_status.find(uuid);
        if (it == m_status.end()) {
            return std::nullopt;
        }
        return it->second;
    }

    void RefreshThread::onFixtureAdded(Fixture &fixture)
    {
        // The time of adding counts as the first refresh, so the fixture is next refreshed when
        // its prefix moves on or the period has run out.
        m_status[fixture.getUUID()] = {fixture.getPrefix().getLastUpdated(), m_clock()};
    }

    void RefreshThread::onUpdate(Fixture &fixture)
    {
        auto access = accessFixture();
        // The prefix is released by a close running under the API mutex: nothing
        // of it is read without that mutex.
        if (!access || fixture.isClosed()) {
            return;
        }
        // Read before the refresh: a change that lands during it gives a different value at the
        // next pass and is not missed.
        const std::uint64_t last_updated = fixture.getPrefix().getLastUpdated();
        const std::int64_t now = m_clock();
        bool moved = false;
        {
            std::lock_guard<std::mutex> lock(getMutex());
            auto it = m_status.find(fixture.getUUID());
            if (it == m_status.end()) {
                m_status[fixture.getUUID()] = {last_updated, now};
                return;
            }
            moved = it->second.m_last_updated != last_updated;
            // A changed value, say 10 stored and 12 read, refreshes at once. An unchanged one
            // waits until more than the period has passed; an age of exactly the period is still
            // skipped.
            if (!moved && now - it->second.m_last_refresh <= REFRESH_PERIOD_NS) {
                return;
            }
        }
        // Taken only when a refresh is due and after the status mutex is released, so getStatus
        // isn't held up by the wait for the interpreter.
        access->lockInterpreter();
        tryRefresh(fixture);
        // News the refresh could not take in yet is tried again at the next pass,
        // with every lock given back in between.
        if (!fixture.isClosed() && fixture.getPrefix().beginRefresh()) {
            // The status is left untouched, so the condition that led here holds again at the next
            // pass.
            return;
        }
        std::lock_guard<std::mutex> lock(getMutex());
        // Looked up afresh, since the mutex was free during the refresh.
        auto &status = m_status[fixture.getUUID()];
        if (moved) {
            status.m_last_updated = last_updated;
        }
        status.m_last_refresh = now;
    }

    void RefreshThread::tryRefresh(Fixture &fixture) { m_context->add(fixture.onRefresh()); }

    bool RefreshThread::prepareContext()
    {
        m_context = std::make_shared<FixtureThreadCallbacksContext>();
        return true;
    }

    void RefreshThread::closeContext()
    {
        // Moved out first: if a callback throws, abortContext finds an empty pointer and has
        // nothing left to drop.
        auto context = std::move(m_context);
        context->finalize();
    }

    // The callbacks collected so far are dropped without being executed.
    void RefreshThread::abortContext() { m_context.reset(); }

    // --- auto-commit thread ---

    std::mutex AutoCommitThread::m_commit_mutex;

    AutoCommitThread::AutoCommitThread(std::uint64_t interval_ms, CommitHandler on_commit)
        : FixtureThread(interval_ms), m_on_commit(std::move(on_commit))
    {
    }

    AutoCommitThread::~AutoCommitThread() = default;

    // Waits for a running pass to release the mutex, which it does before its callbacks. While the
    // caller keeps the returned lock, prepareContext fails and passes are skipped; the mutex is
    // static, so this holds for every auto-commit thread.
    std::unique_lock<std::mutex> AutoCommitThread::preventAutoCommit()
    {
        return std::unique_lock<std::mutex>(m_commit_mutex);
    }

    bool AutoCommitThread::prepareContext()
    {
        // All three locks are only tried, never waited for. When one is taken elsewhere, the early
        // return gives back those already won, and the pass is skipped.
        std::unique_lock<std::mutex> commit_lock(m_commit_mutex, std::try_to_lock);
        if (!commit_lock.owns_lock()) {
            return false;
        }
        auto locked_lock = LockedContext::tryLockUnique();
        if (!locked_lock.owns_lock()) {
            return false;
        }
        auto atomic_lock = AtomicContext::tryLock();
        if (!atomic_lock.owns_lock()) {
            return false;
        }
        m_context = std::make_shared<AutoSaveContext>(std::move(commit_lock), std::move(locked_lock),
                                                      std::move(atomic_lock));
        return true;
    }

    void AutoCommitThread::onUpdate(Fixture &fixture)
    {
        // Read before any lock: most passes find nothing to commit.
        if (!fixture.isUpdated()) {
            return;
        }
        auto access = accessFixture();
        if (!access) {
            return;
        }
        access->lockInterpreter();
        const bool was_open = !fixture.isClosed();
        // The 0 for a closed fixture is never compared, because was_open guards the test below.
        const std::uint32_t state_num = was_open ? fixture.getStateNum() : 0;
        m_context->add(fixture.onAutoCommit());
        // The handler hears only of commits that moved the state number: 41 before and 42 after
        // calls it, 41 after doesn't. It runs with the API mutex, the interpreter lock and the
        // pass's three locks still held.
        if (m_on_commit && was_open && !fixture.isClosed() && fixture.getStateNum() != state_num) {
            m_on_commit(fixture);
        }
    }

    void AutoCommitThread::closeContext()
    {
        auto context = std::move(m_context);
        context->finalize();
    }

    // Destroying the context also releases the three locks, so a failed pass doesn't leave
    // preventAutoCommit blocked.
    void AutoCommitThread::abortContext() { m_context.reset(); }

}
