/*
 * Tests the stopwatch and the task tree that nested timers build, mostly on a fake clock, so that
 * durations are exact numbers and not measurements. The fixture swaps the clock that meters read,
 * and a test moves it with advance(). Inner scopes end the child timers, which folds their trees
 * into the parent before the parent is printed or inspected. The last test does without the
 * fixture and lets real threads report into one root.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <iomanip>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/utils/ProcessTimer.hpp"
#include "core/utils/utils.hpp"

namespace tvx
{
    namespace
    {

        static_assert(ChronoMeter::Clock::is_steady, "durations must not follow the wall clock");

        // Shared by the fixture's tests. SetUp resets it, so no test depends on the time that
        // another one left behind.
        std::atomic<std::int64_t> fake_nanoseconds = 0;

        ChronoMeter::Clock::time_point fakeNow()
        {
            return ChronoMeter::Clock::time_point(std::chrono::nanoseconds(fake_nanoseconds.load()));
        }

        // Every meter reads a clock that moves only when the test says so.
        class ProcessTimerTest : public ::testing::Test
        {
        protected:
            void SetUp() override
            {
                fake_nanoseconds = 1'000'000'000;
                // The clock function is one setting for all meters. The replaced one is kept for
                // TearDown, since a fake left in place would reach tests outside this fixture.
                m_previous = ChronoMeter::setNowFunction(&fakeNow);
            }
            void TearDown() override { ChronoMeter::setNowFunction(m_previous); }

            // Rounds to whole nanoseconds instead of cutting off. The tests pass binary fractions
            // such as 0.25, which is why they can compare seconds with EXPECT_EQ.
            static void advance(double seconds) { fake_nanoseconds += std::llround(seconds * 1e9); }

            // The default threshold of 0 leaves no task out, because no share is below it.
            static std::string printed(const ProcessTimer &timer, double threshold = 0.0)
            {
                std::ostringstream os;
                timer.printLog(os, threshold);
                return os.str();
            }

        private:
            ChronoMeter::NowFunction m_previous = nullptr;
        };

        TEST_F(ProcessTimerTest, MeterAddsUpRunningPeriods)
        {
            ChronoMeter meter;
            advance(1.5);
            EXPECT_EQ(meter.getSeconds(), 1.5);
            meter.pause();
            // A second pause must add nothing. Counting the closed period again would give 3.0.
            meter.pause();
            advance(1);
            EXPECT_EQ(meter.getSeconds(), 1.5);
            meter.start();
            advance(0.25);
            // Starting a running meter does not restart its period.
            meter.start();
            advance(0.25);
            // 1.5 from the first period, then 0.25 and 0.25. Had the second start() begun a new
            // period, the sum would be 1.75.
            EXPECT_EQ(meter.getSeconds(), 2.0);
            EXPECT_FALSE(meter.isPaused());
        }

        TEST_F(ProcessTimerTest, PausedMeterStartsAtZero)
        {
            ChronoMeter meter(true);
            // These three seconds pass before the first start() and must not be counted.
            advance(3);
            EXPECT_EQ(meter.getSeconds(), 0.0);
            EXPECT_TRUE(meter.isPaused());
            meter.start();
            advance(0.5);
            EXPECT_EQ(meter.getSeconds(), 0.5);
        }

        TEST_F(ProcessTimerTest, MeterSumCountsOnlyFinishedPeriods)
        {
            ChronoMeter target(true), other;
            advance(1);
            // Pausing and starting at the same instant moves the first second into the accumulated
            // time and opens a new period.
            other.pause();
            other.start();
            advance(2);
            EXPECT_EQ(other.getSeconds(), 3.0);
            // The two seconds still running in the other meter are left out, so the target gets
            // 1.0 and not 3.0.
            target += other;
            EXPECT_EQ(target.getSeconds(), 1.0);
        }

        TEST_F(ProcessTimerTest, RootWithOneChild)
        {
            ProcessTimer commit("commit");
            advance(0.5);
            {
                // The parent keeps running while the child does: commit has 0.5 + 1 + 0.5 = 2
                // seconds, and the share of flush is 1 / 2. The end of the scope reports flush to
                // commit.
                ProcessTimer flush("flush", &commit);
                advance(1);
            }
            advance(0.5);
            EXPECT_EQ(printed(commit), "commit took 2 sec. (100%)\n"
                                       "--flush took 1 sec. (50%)\n");
        }

        TEST_F(ProcessTimerTest, GrandchildShowsItsShareOfTotal)
        {
            ProcessTimer commit("commit");
            {
                ProcessTimer flush("flush", commit);
                {
                    ProcessTimer write("write", flush);
                    advance(0.5);
                }
                advance(0.5);
            }
            advance(1);
            // The first figure is the share of the direct parent (0.5 / 1), the second the share
            // of the root (0.5 / 2). For flush the parent is the root, so one figure is enough.
            EXPECT_EQ(printed(commit), "commit took 2 sec. (100%)\n"
                                       "--flush took 1 sec. (50%)\n"
                                       "----write took 0.5 sec. (50%, 25% of total)\n");
        }

        TEST_F(ProcessTimerTest, SubTasksOfOneNameMergeAtEveryLevel)
        {
            ProcessTimer root("root");
            // Two rounds make two timers of each name. The first gives io 0.25 and write 1 second,
            // the second io 0.5 and write 2, so the merged tree holds 0.75 and 3.
            for (double seconds : {1.0, 2.0}) {
                ProcessTimer write("write", root);
                {
                    ProcessTimer io("io", write);
                    advance(seconds / 4);
                }
                advance(seconds * 3 / 4);
            }
            root.pause();
            // The line for io names no part of the total although it is a grandchild: write took
            // as long as the root, so both shares are 25 %.
            EXPECT_EQ(printed(root), "root took 3 sec. (100%)\n"
                                     "--write took 3 sec. (100%)\n"
                                     "----io took 0.75 sec. (25%)\n");
            const auto &write = root.getTask().getSubTasks().at("write");
            EXPECT_EQ(write.getSubTasks().size(), 1u);
        }

        TEST_F(ProcessTimerTest, ThresholdLeavesOutSmallSharesAndTheirSubTrees)
        {
            ProcessTimer commit("commit");
            {
                ProcessTimer flush("flush", commit);
                {
                    ProcessTimer write("write", flush);
                    advance(0.5);
                }
                advance(0.5);
            }
            advance(1);
            const std::string root_line = "commit took 2 sec. (100%)\n";
            const std::string all = root_line + "--flush took 1 sec. (50%)\n" +
                                    "----write took 0.5 sec. (50%, 25% of total)\n";
            struct Row
            {
                double threshold;
                std::string expected;
            };
            // Both flush and write have a share of 0.5. A share equal to the threshold stays, so
            // 0.5 still prints all lines, while 0.6 drops flush and write with it. The root counts
            // as 1.0 and goes only above that.
            const Row rows[] = {{-1, all}, {0, all}, {0.5, all}, {0.6, root_line}, {1.0, root_line}, {1.01, ""}};
            for (const auto &row : rows) {
                EXPECT_EQ(printed(commit, row.threshold), row.expected) << row.threshold;
            }
        }

        TEST_F(ProcessTimerTest, SubTasksPrintInByteOrderWithTheStreamFormat)
        {
            ProcessTimer root("root");
            // Made in an order other than the printed one. The map's string keys compare as
            // unsigned bytes, so upper case comes before lower case and the name that begins with
            // 0xc3 comes last.
            for (const char *name : {"b", "\xc3\xa9", "B", "a"}) {
                ProcessTimer child(name, root);
                advance(1);
            }
            std::ostringstream os;
            // The flags set here must apply to the seconds and the percentages alike.
            os << std::fixed << std::setprecision(1);
            root.printLog(os, 0);
            EXPECT_EQ(os.str(), "root took 4.0 sec. (100.0%)\n"
                                "--B took 1.0 sec. (25.0%)\n"
                                "--a took 1.0 sec. (25.0%)\n"
                                "--b took 1.0 sec. (25.0%)\n"
                                "--\xc3\xa9 took 1.0 sec. (25.0%)\n");
        }

        // A root that measured nothing: the shares fall back to 100 % and no line
        // claims a part of a zero total.
        TEST_F(ProcessTimerTest, RootWithoutTimeGivesNoPartOfTotal)
        {
            // Only the root is paused. Its descendants have meters of their own, which run
            // whatever the state of the parent.
            ProcessTimer root("root", true);
            {
                ProcessTimer child("child", root);
                {
                    ProcessTimer grandchild("grandchild", child);
                    advance(1);
                }
            }
            EXPECT_EQ(printed(root), "root took 0 sec. (100%)\n"
                                     "--child took 1 sec. (100%)\n"
                                     "----grandchild took 1 sec. (100%)\n");
        }

        TEST_F(ProcessTimerTest, RunningTimerIsReadWhenPrinted)
        {
            ProcessTimer root("root");
            advance(1);
            // Printing counts the period still open and does not end it, so the next second adds
            // to the same period.
            EXPECT_EQ(printed(root), "root took 1 sec. (100%)\n");
            advance(1);
            EXPECT_EQ(printed(root), "root took 2 sec. (100%)\n");
            EXPECT_EQ(root.getTaskTime(), 2.0);
            EXPECT_EQ(root.getTaskDuration(), 2.0);
        }

        TEST_F(ProcessTimerTest, FinishedChildReachesItsParentPaused)
        {
            ProcessTimer root("root");
            {
                ProcessTimer child("child", root);
                // Declared after its parent in the same scope, so it is destroyed first, as the
                // order of ending requires.
                ProcessTimer grandchild("grandchild", child);
                advance(1);
            }
            // Had the two meters arrived still running, these five seconds would show up in their
            // times below.
            advance(5);
            const auto &child = root.getTask().getSubTasks().at("child");
            EXPECT_TRUE(child.getMeter().isPaused());
            EXPECT_EQ(child.getMeter().getSeconds(), 1.0);
            const auto &grandchild = child.getSubTasks().at("grandchild");
            EXPECT_TRUE(grandchild.getMeter().isPaused());
            EXPECT_EQ(grandchild.getMeter().getSeconds(), 1.0);
            // Taking in a child leaves the root's own meter running.
            EXPECT_FALSE(root.getTask().getMeter().isPaused());
        }

        TEST_F(ProcessTimerTest, StartAndPauseSwitchTheTimer)
        {
            ProcessTimer timer("task", true);
            advance(1);
            // The second before start() is not counted, and neither is the one after pause(),
            // which leaves 2.0 at the end.
            EXPECT_EQ(timer.getTaskDuration(), 0.0);
            timer.start();
            advance(2);
            timer.pause();
            advance(1);
            EXPECT_EQ(timer.getTaskDuration(), 2.0);
            EXPECT_EQ(timer.getTask().getName(), "task");
        }

        TEST_F(ProcessTimerTest, RootIsTheTopOfTheParentChain)
        {
            ProcessTimer root("root");
            // One parent is passed by pointer, the next by reference. Both ways must lead to the
            // same top.
            ProcessTimer child("child", &root);
            ProcessTimer grandchild("grandchild", child);
            EXPECT_EQ(&root.getRootTaskTimer(), &root);
            EXPECT_EQ(&child.getRootTaskTimer(), &root);
            EXPECT_EQ(&grandchild.getRootTaskTimer(), &root);
        }

        TEST_F(ProcessTimerTest, EachTimerLogsToItsOwnStream)
        {
            ProcessTimer root("root");
            ProcessTimer child("child", root);
            ProcessTimer grandchild("grandchild", child);
            // Compared by address: a timer without a stream hands out the shared null stream
            // itself.
            EXPECT_EQ(&root.log(), &utils::nullStream);
            EXPECT_EQ(&child.log(), &utils::nullStream);
            root.log() << "dropped";
            std::ostringstream os;
            root.showLogs(os);
            root.log() << "root";
            // A child's stream is the null stream even once the root shows its logs.
            EXPECT_EQ(&child.log(), &utils::nullStream);
            EXPECT_EQ(&grandchild.log(), &utils::nullStream);
            child.log() << "child";
            grandchild.log() << "grandchild";
            // Text written before showLogs() is lost, not kept for later, so "dropped" is missing
            // here.
            EXPECT_EQ(os.str(), "root");
        }

        TEST_F(ProcessTimerTest, OnlyTheRootCollectsLogs)
        {
            ProcessTimer root("root");
            ProcessTimer child("child", root);
            std::ostringstream os;
            try {
                child.showLogs(os);
                // Reached only when showLogs() returns normally. FAIL() then ends the test.
                FAIL() << "nothing thrown";
            } catch (const InternalException &e) {
                EXPECT_EQ(e.getDesc(), "Logs can be collected only by the root task\n");
            }
            // The refused stream is neither kept by the child nor handed up to the root.
            EXPECT_EQ(&child.log(), &utils::nullStream);
            EXPECT_EQ(&root.log(), &utils::nullStream);
        }

        TEST_F(ProcessTimerTest, AssignmentTakesTheTreeAndParentButKeepsRootAndLogs)
        {
            ProcessTimer parent("parent");
            // Declared outside the scope of the target, because the timer holds only a pointer to
            // the stream.
            std::ostringstream logs;
            {
                ProcessTimer target("target");
                // Must come before the assignment, while the target is still a root without a
                // parent.
                target.showLogs(logs);
                {
                    ProcessTimer source("source", parent);
                    {
                        ProcessTimer step("step", source);
                        advance(1);
                    }
                    advance(1);
                    // The source stands at 2 seconds here, 1 of them in step. The target gets a
                    // copy of that tree, and its meter goes on running.
                    target = source;
                    // Unchanged by assigning to itself.
                    auto &same = target;
                    target = same;
                    EXPECT_EQ(target.getTask().getName(), "source");
                    EXPECT_EQ(target.getTaskDuration(), 2.0);
                    EXPECT_EQ(target.getTask().getSubTasks().at("step").getMeter().getSeconds(), 1.0);
                    EXPECT_EQ(&target.getRootTaskTimer(), &parent);
                    EXPECT_EQ(&target.log(), &logs);
                    advance(1);
                }
                // Now reports to the parent it took over, like the source did.
                advance(1);
            }
            const auto &source = parent.getTask().getSubTasks().at("source");
            // The source ran for 3 seconds. The target took over 2 and ran for 2 more, which makes
            // 4. Both report under the name "source", so their times merge.
            EXPECT_EQ(source.getMeter().getSeconds(), 3.0 + 4.0);
            // The copied tree brought its own step of 1 second, so it is counted once from each
            // timer.
            EXPECT_EQ(source.getSubTasks().at("step").getMeter().getSeconds(), 2.0);
        }

        // Children on several threads report into one parent while it is printed.
        TEST(ProcessTimerThreadsTest, ChildrenOnManyThreadsMergeIntoTheParent)
        {
            ProcessTimer root("root");
            constexpr int thread_count = 8;
            constexpr int steps = 100;
            std::atomic<bool> done = false;
            std::thread printer([&] {
                while (!done) {
                    std::ostringstream os;
                    root.printLog(os, 0);
                    EXPECT_GE(root.getTaskTime(), 0.0);
                }
            });
            std::vector<std::thread> workers;
            for (int t = 0; t < thread_count; ++t) {
                // The number is captured by value because the loop changes it while the threads
                // run. The root outlives them and can be a reference.
                workers.emplace_back([&root, t] {
                    // All threads use this name, so their trees must merge into one entry. The
                    // name of the second timer differs per thread and must stay separate.
                    ProcessTimer worker("worker", root);
                    ProcessTimer own("thread " + std::to_string(t), root);
                    for (int i = 0; i < steps; ++i) {
                        // Ends in the pass that made it, so each pass reports once into a parent
                        // that belongs to this thread alone.
                        ProcessTimer step("step", worker);
                    }
                });
            }
            for (auto &worker : workers) {
                worker.join();
            }
            // Set only after the workers have joined, so the printer runs alongside the merging.
            // It must be joined too before the tree is read below without a lock.
            done = true;
            printer.join();
            const auto &sub_tasks = root.getTask().getSubTasks();
            // One merged "worker" and eight "thread N" entries make 9.
            EXPECT_EQ(sub_tasks.size(), 1u + thread_count);
            ASSERT_EQ(sub_tasks.count("worker"), 1u);
            EXPECT_EQ(sub_tasks.at("worker").getSubTasks().size(), 1u);
            EXPECT_EQ(sub_tasks.at("worker").getSubTasks().count("step"), 1u);
            EXPECT_GE(sub_tasks.at("worker").getMeter().getSeconds(), 0.0);
        }

    }
}
