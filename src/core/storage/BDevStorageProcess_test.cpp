/*
 * Tests one storage file used by two processes. The test binary starts itself again as a child
 * that commits states and prints a line after each, and the parent takes those lines as the
 * promise of what must be readable. A state's pages and bytes follow from its number alone, so the
 * two sides need to share only the path and the last state, passed in environment variables. One
 * test follows the running child with a refreshing reader; the other kills it repeatedly and
 * reopens the file, each new child going on from the newest state found there.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>

#include "core/storage/BDevStorage.hpp"
#include "support/BDevFixture.hpp"
#include "support/ChildProcess.hpp"
#include "support/TempDir.hpp"

namespace tvx
{
    namespace
    {

        using test::PageModel;
        using test::stampedPage;

        constexpr std::uint64_t P = 4096;

        // The manifest of state s: the pages it writes, each stamped with page and state.
        std::vector<std::uint64_t> manifest(std::uint32_t s)
        {
            // State 7 writes pages 1, 9 and 20. The three ranges do not overlap, so no page comes
            // twice, and page 20 changes at each state, which exposes a read that lands on the
            // wrong one.
            std::vector<std::uint64_t> pages = {s % 6, 6 + s % 4, 20};
            if (s % 5 == 0) {
                // Each fifth state adds the even pages 30 to 108, a commit of 43 pages with gaps
                // between them.
                for (std::uint64_t i = 0; i < 40; ++i) {
                    pages.push_back(30 + 2 * i);
                }
            }
            return pages;
        }

        // The model may reach beyond what the file holds so far, since it is asked for a page at a
        // given state.
        PageModel modelUpTo(std::uint32_t last)
        {
            PageModel model(P);
            for (std::uint32_t s = 1; s <= last; ++s) {
                for (std::uint64_t page : manifest(s)) {
                    model.set(page, s, stampedPage(P, page, s));
                }
            }
            return model;
        }

        // Pages first written after the state are read too, and must match what the model expects
        // for them. A failed assertion leaves this helper only, not the calling test.
        void checkState(const BDevStorage &storage, const PageModel &model, std::uint32_t state)
        {
            for (const auto &[page, images] : model.images()) {
                ASSERT_EQ(test::readPage(storage, page, state), model.expected(page, state)) << page << "@" << state;
            }
        }

        // The writer side, run in a child: commits states up to TVX_BDEV_STATES,
        // reporting each once it is durable.
        TEST(BDevStorageChild, DISABLED_Writer)
        {
            const char *path = std::getenv("TVX_BDEV_PATH");
            const char *states = std::getenv("TVX_BDEV_STATES");
            // Without both variables, as when disabled tests are run by hand, there is no file to
            // write to.
            if (!path || !states) {
                GTEST_SKIP();
            }
            const std::uint32_t last = static_cast<std::uint32_t>(std::atoi(states));
            auto writer = test::openStorage(path, AccessType::READ_WRITE);
            // Goes on after the newest state in the file: one left at 12 by a killed writer
            // continues with 13.
            for (std::uint32_t s = writer->getMaxStateNum() + 1; s <= last; ++s) {
                for (std::uint64_t page : manifest(s)) {
                    test::writePage(*writer, page, s, stampedPage(P, page, s));
                }
                // The flush has to succeed before the line is printed, because the parent expects
                // each reported state to survive a kill.
                ASSERT_TRUE(writer->flush(nullptr));
                std::printf("committed %u\n", s);
                // Output to a pipe is buffered, so without this the parent would wait for lines
                // that a kill could then discard.
                std::fflush(stdout);
            }
            writer->close();
            std::printf("done\n");
            std::fflush(stdout);
        }

        class BDevProcessTest : public ::testing::Test
        {
        protected:
            test::TempDir m_dir{"tvx-proc"};
            std::string m_path = m_dir.file("prefix.tvx");

            void SetUp() override { BDevStorage::create(m_path, P, 0, 2 * P); }

            std::unique_ptr<test::ChildProcess> startWriter(std::uint32_t states)
            {
                // Set before the child is started, since it inherits the environment as it is at
                // that moment.
                setenv("TVX_BDEV_PATH", m_path.c_str(), 1);
                setenv("TVX_BDEV_STATES", std::to_string(states).c_str(), 1);
                return std::make_unique<test::ChildProcess>(std::vector<std::string>{
                    "/proc/self/exe", "--gtest_filter=BDevStorageChild.DISABLED_Writer",
                    "--gtest_also_run_disabled_tests"});
            }

            // The state of the next "committed" line, 0 at the end of the output.
            static std::uint32_t nextCommitted(test::ChildProcess &child, bool &done)
            {
                // Lines of the test framework match neither form and are passed over. Both ways to
                // end return 0, which no state uses, and only the flag tells a finished writer
                // from output that broke off.
                for (;;) {
                    const std::string line = child.readLine();
                    if (line.empty()) {
                        return 0;
                    }
                    if (line == "done") {
                        done = true;
                        return 0;
                    }
                    unsigned state = 0;
                    if (std::sscanf(line.c_str(), "committed %u", &state) == 1) {
                        return state;
                    }
                }
            }
        };

        // A reader in this process follows a writer in another one, and checks every
        // state it reaches against the manifests.
        TEST_F(BDevProcessTest, AReaderFollowsAWriterProcess)
        {
            constexpr std::uint32_t STATES = 40;
            const PageModel model = modelUpTo(STATES);
            auto child = startWriter(STATES);
            bool done = false;
            // Waits for the first commit, so the reader opens a file that holds at least one
            // state.
            ASSERT_GE(nextCommitted(*child, done), 1u);
            auto reader = test::openStorage(m_path, AccessType::READ_ONLY);
            std::uint32_t reached = reader->getMaxStateNum();
            checkState(*reader, model, reached);
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            // Its output is read to the end, so that it never blocks on the pipe.
            std::thread drain([&] {
                while (nextCommitted(*child, done) != 0) {
                }
            });
            while (reached < STATES && std::chrono::steady_clock::now() < deadline) {
                reader->refresh([](std::uint64_t, std::uint32_t) {});
                const std::uint32_t now = reader->getMaxStateNum();
                ASSERT_GE(now, reached);
                // One refresh may pass several states, say from 3 to 6; only the one reached is
                // checked.
                if (now != reached) {
                    reached = now;
                    checkState(*reader, model, reached);
                }
            }
            // The thread uses child and done until it ends, so it is joined before the child is
            // waited for here.
            drain.join();
            EXPECT_EQ(reached, STATES);
            EXPECT_EQ(child->wait(), 0);
        }

        // A writer killed at random moments: each reopen shows the last state it
        // reported, or the next one, whole.
        TEST_F(BDevProcessTest, AKilledWriterLosesNothingItReported)
        {
            std::mt19937 random(7);
            std::uint32_t state = 0;
            for (int round = 0; round < 4; ++round) {
                // 1000 lies far beyond the target, at most 6 states ahead, so the writer should
                // still be at work when it is killed.
                auto child = startWriter(1000);
                bool done = false;
                std::uint32_t reported = state;
                const std::uint32_t target = state + 1 + random() % 6;
                while (reported < target) {
                    const std::uint32_t next = nextCommitted(*child, done);
                    // Output that ends before the target fails the test here instead of looping
                    // forever.
                    ASSERT_NE(next, 0u);
                    reported = next;
                }
                // SIGKILL cannot be caught, so the writer's close does not run.
                child->kill(SIGKILL);
                // Once the child is gone no more lines can be added, so the loop below comes to an
                // end.
                child->wait();
                // It may have committed and reported more before the signal landed.
                while (const std::uint32_t next = nextCommitted(*child, done)) {
                    reported = next;
                }
                auto storage = test::openStorage(m_path, AccessType::READ_WRITE);
                state = storage->getMaxStateNum();
                // A kill between flush and print leaves one state more than reported: 5 reported,
                // 6 in the file. It cannot be two, as each line goes out before the next state is
                // begun.
                ASSERT_TRUE(state == reported || state == reported + 1) << state << " after " << reported;
                checkState(*storage, modelUpTo(state), state);
                // Closed before the next round starts another writer on the same file.
                storage->close();
            }
        }

    }
}
