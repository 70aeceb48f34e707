/*
 * Measures how long named tasks take and prints them as a tree with their shares of time. A
 * ChronoMeter banks elapsed seconds when paused and adds the running span when read. Each
 * ProcessTimer owns a Task; when a timer with a parent is destroyed, the parent pauses it and
 * merges its Task, with everything below it, into its own under its lock. A parent must therefore
 * outlive its children, and a child shows in the parent's log only once it has finished.
 */
#include "core/utils/ProcessTimer.hpp"

#include <atomic>
#include <cmath>
#include <functional>
#include <ostream>

#include "core/exception/ThrowIt.hpp"
#include "core/utils/utils.hpp"

namespace tvx
{

    namespace
    {
        // Shared by all meters of the process; null means the real clock.
        std::atomic<ChronoMeter::NowFunction> now_override {nullptr};

        // Counts whole nanoseconds before dividing: 1500000000 ns gives 1.5. The result is
        // negative when to lies before from.
        double secondsBetween(ChronoMeter::Clock::time_point from, ChronoMeter::Clock::time_point to)
        {
            return static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(to - from).count()) / 1e9;
        }
    }

    ChronoMeter::ChronoMeter(bool paused) : m_paused(paused), m_start(now()) {}

    ChronoMeter::Clock::time_point ChronoMeter::now()
    {
        if (auto now_function = now_override.load(std::memory_order_acquire)) {
            return now_function();
        }
        return Clock::now();
    }

    ChronoMeter::NowFunction ChronoMeter::setNowFunction(NowFunction now_function)
    {
        // Returns the previous function, so a caller can put it back afterwards.
        return now_override.exchange(now_function, std::memory_order_acq_rel);
    }

    double ChronoMeter::getSeconds() const
    {
        return m_paused ? m_seconds : m_seconds + secondsBetween(m_start, now());
    }

    void ChronoMeter::pause()
    {
        // A second pause must add nothing: m_start is not moved by pausing, so the same span would
        // be banked again.
        if (!m_paused) {
            m_seconds += secondsBetween(m_start, now());
            m_paused = true;
        }
    }

    void ChronoMeter::start()
    {
        // Starting a running meter is ignored, since moving m_start would lose the span measured
        // so far.
        if (m_paused) {
            m_start = now();
            m_paused = false;
        }
    }

    ChronoMeter &ChronoMeter::operator+=(const ChronoMeter &other)
    {
        // Takes only the banked seconds; the current span of a meter that is still running is not
        // counted. Pause the other meter first, as onSubTaskFinished does.
        m_seconds += other.m_seconds;
        return *this;
    }

    ProcessTimer::Task::Task(const std::string &name, bool paused) : m_name(name), m_meter(paused) {}

    void ProcessTimer::Task::pause()
    {
        m_meter.pause();
        for (auto &[name, sub_task] : m_sub_tasks) {
            sub_task.pause();
        }
    }

    void ProcessTimer::Task::addSubTask(const Task &task)
    {
        // Tasks are matched by name, so repeated runs become one entry: two runs of 2 s and 3 s
        // are printed as a single task of 5 s.
        if (auto it = m_sub_tasks.find(task.m_name); it != m_sub_tasks.end()) {
            it->second.mergeWith(task);
        } else {
            m_sub_tasks.emplace(task.m_name, task);
        }
    }

    void ProcessTimer::Task::mergeWith(const Task &task)
    {
        m_meter += task.m_meter;
        for (const auto &[name, sub_task] : task.m_sub_tasks) {
            addSubTask(sub_task);
        }
    }

    void ProcessTimer::Task::printLog(std::ostream &os, double threshold, double parent_seconds, int indent,
                                      double total) const
    {
        const double seconds = m_meter.getSeconds();
        // The root is printed with a parent time of -1 and so counts as 100%. With a root of 10 s,
        // a child of 5 s and a grandchild of 2 s, the grandchild gets 2 / 5, or 40%, and below
        // also 2 / 10, or 20% of total.
        const double share = parent_seconds > 0 ? seconds / parent_seconds : 1.0;
        // Leaves out the whole subtree, even a sub-task that fills all of its parent's time.
        if (threshold > share) {
            return;
        }
        // A negative total marks the first call, whose own seconds become the total for every
        // level below. For its direct children both shares agree, so the second figure is omitted.
        const double root_seconds = total < 0 ? seconds : total;
        os << std::string(indent > 0 ? indent : 0, '-') << m_name << " took " << m_meter.getSeconds() << " sec. ("
           << 100 * share << "%";
        // A root that measured nothing gives no part of total (it would be inf or nan).
        if (root_seconds > 0 && std::abs(share - seconds / root_seconds) > 0.0001) {
            os << ", " << 100 * seconds / root_seconds << "% of total";
        }
        os << ")" << std::endl;
        for (const auto &[name, sub_task] : m_sub_tasks) {
            sub_task.printLog(os, threshold, seconds, indent + 2, root_seconds);
        }
    }

    ProcessTimer::ProcessTimer(const std::string &name, ProcessTimer *parent, bool paused)
        : m_task(name, paused)
        , m_parent(parent)
        , m_root(this)
    {
        while (m_root->m_parent) {
            m_root = m_root->m_parent;
        }
        if (m_parent) {
            // Called last, when the task, the parent and the root are already set.
            m_parent->onSubTaskStarted(*this);
        }
    }

    ProcessTimer::ProcessTimer(const std::string &name, bool paused) : ProcessTimer(name, nullptr, paused) {}

    ProcessTimer::ProcessTimer(const std::string &name, ProcessTimer &parent, bool paused)
        : ProcessTimer(name, &parent, paused)
    {
    }

    ProcessTimer::~ProcessTimer()
    {
        if (m_parent) {
            m_parent->onSubTaskFinished(*this);
        }
    }

    ProcessTimer &ProcessTimer::operator=(const ProcessTimer &other)
    {
        // Without this check the same mutex would be locked twice below, once for writing and once
        // for reading.
        if (&other == this) {
            return *this;
        }
        progressive_mutex::scoped_lock own_lock(m_lock);
        progressive_mutex::scoped_lock other_lock(other.m_lock);
        // Always in address order, so that two assignments the other way round cannot deadlock.
        if (std::less<const ProcessTimer *>()(this, &other)) {
            own_lock.uniqueLock();
            other_lock.readLock();
        } else {
            other_lock.readLock();
            own_lock.uniqueLock();
        }
        m_task = other.m_task;
        m_parent = other.m_parent;
        return *this;
    }

    void ProcessTimer::start()
    {
        m_task.m_meter.start();
    }

    void ProcessTimer::pause()
    {
        m_task.pause();
    }

    double ProcessTimer::getTaskDuration() const
    {
        return m_task.m_meter.getSeconds();
    }

    double ProcessTimer::getTaskTime() const
    {
        progressive_mutex::scoped_lock lock(m_lock);
        lock.readLock();
        return m_task.m_meter.getSeconds();
    }

    ProcessTimer &ProcessTimer::getRootTaskTimer()
    {
        ProcessTimer *timer = this;
        while (timer->m_parent) {
            timer = timer->m_parent;
        }
        return *timer;
    }

    void ProcessTimer::onSubTaskStarted(ProcessTimer &) {}

    void ProcessTimer::onSubTaskFinished(ProcessTimer &child)
    {
        progressive_mutex::scoped_lock lock(m_lock);
        lock.uniqueLock();
        // Must come before the merge, which sees only banked seconds; the pause also stops the
        // child's own sub-tasks.
        child.pause();
        m_task.addSubTask(child.m_task);
    }

    std::ostream &ProcessTimer::log() const
    {
        return m_log_stream ? *m_log_stream : utils::nullStream;
    }

    void ProcessTimer::showLogs(std::ostream &os)
    {
        if (m_parent) {
            THROWF(InternalException) << "Logs can be collected only by the root task";
        }
        // Only the address is kept, so the stream must stay alive for as long as log() may be
        // used.
        m_log_stream = &os;
    }

    void ProcessTimer::printLog(std::ostream &os, double threshold) const
    {
        progressive_mutex::scoped_lock lock(m_lock);
        lock.readLock();
        m_task.printLog(os, threshold, -1, 0, -1);
    }

}
