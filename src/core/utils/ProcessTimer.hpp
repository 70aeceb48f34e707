#pragma once

#include <chrono>
#include <iosfwd>
#include <map>
#include <string>

#include "core/threading/progressive_mutex.hpp"

namespace tvx
{

    // A stopwatch that adds up its running periods. It reads the steady clock, so a
    // change of the wall clock never gives a negative duration.
    class ChronoMeter
    {
    public:
        using Clock = std::chrono::steady_clock;
        using NowFunction = Clock::time_point (*)();

        explicit ChronoMeter(bool paused = false);

        // The accumulated seconds, plus the current period when running.
        double getSeconds() const;
        void pause();
        void start();
        bool isPaused() const { return m_paused; }
        // Adds the other's accumulated seconds; its current running period is not counted.
        ChronoMeter &operator+=(const ChronoMeter &other);

        // The time that every meter reads.
        static Clock::time_point now();
        // Test seam: every meter reads `now_function` from now on (null: the steady
        // clock again). Returns the function it replaces.
        static NowFunction setNowFunction(NowFunction now_function);

    private:
        double m_seconds = 0.0;
        bool m_paused;
        Clock::time_point m_start;
    };

    // Times a named task and its named sub-tasks. A timer made under a parent folds
    // its whole task tree into the parent's when it ends; sub-tasks of one name
    // merge, adding their times. A timer must end before its parent.
    class ProcessTimer
    {
    public:
        // A named time with its sub-tasks. A value: copying copies the whole tree.
        class Task
        {
        public:
            explicit Task(const std::string &name, bool paused = false);

            // Pauses this task's meter and every meter below it.
            void pause();
            // Merges into the sub-task of the same name, or adds a copy.
            void addSubTask(const Task &task);
            // Adds the other's time to this one's, then merges its sub-tasks by name.
            void mergeWith(const Task &task);
            // Writes this task and its sub-tasks as indented lines, leaving out every
            // task whose share of its parent's time is below the threshold. A
            // negative parent_seconds or total marks the top of the tree.
            void printLog(std::ostream &os, double threshold, double parent_seconds, int indent, double total) const;

            const std::string &getName() const { return m_name; }
            const ChronoMeter &getMeter() const { return m_meter; }
            const std::map<std::string, Task> &getSubTasks() const { return m_sub_tasks; }

        private:
            friend class ProcessTimer;

            std::string m_name;
            ChronoMeter m_meter;
            std::map<std::string, Task> m_sub_tasks;
        };

        ProcessTimer(const std::string &name, ProcessTimer *parent, bool paused = false);
        explicit ProcessTimer(const std::string &name, bool paused = false);
        ProcessTimer(const std::string &name, ProcessTimer &parent, bool paused = false);
        ProcessTimer(const ProcessTimer &) = delete;
        // Reports this timer's tree to its parent.
        ~ProcessTimer();

        // Takes the other's task tree and parent; keeps its own root and log stream.
        ProcessTimer &operator=(const ProcessTimer &other);

        void start();
        // Pauses the whole task tree.
        void pause();
        const Task &getTask() const { return m_task; }
        // Without locking: for the thread that owns the timer.
        double getTaskDuration() const;
        // Safe while children on other threads report in.
        double getTaskTime() const;
        ProcessTimer &getRootTaskTimer();

        void onSubTaskStarted(ProcessTimer &child);
        void onSubTaskFinished(ProcessTimer &child);

        // This timer's log stream, or the null stream when it has none: a child
        // never has one, since only a root may be given one.
        std::ostream &log() const;
        // Only a root timer collects logs: throws InternalException on any other.
        void showLogs(std::ostream &os);
        void printLog(std::ostream &os, double threshold) const;

    private:
        mutable progressive_mutex m_lock;
        Task m_task;
        ProcessTimer *m_parent;
        ProcessTimer *m_root;
        std::ostream *m_log_stream = nullptr;
    };

}
