/*
 * Tests the optional diagnostics of AbstractException: the four switches, the trace state kept per
 * thread, and the handlers for SIGSEGV, SIGABRT and std::terminate. The switch tests set the flags
 * through a Switches guard and then run their body on a new thread, because trace buffers, once
 * built, stay built for that thread. The handler tests do their work in a death-test child and
 * judge it by its exit status and standard error, since nothing takes installed handlers out
 * again. Small helpers raise the exceptions and faults, and the tests look for the helpers' names
 * in the traces.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <exception>
#include <sstream>
#include <string>
#include <sys/mman.h>
#include <thread>
#include <unistd.h>

#include "core/exception/ThrowIt.hpp"

namespace tvx
{
    // Outside the anonymous namespace, so that the traces can name them.
    namespace diagnostics_test
    {
        InputException makeException()
        {
            InputException e;
            e.setDesc(std::string("d"));
            return e;
        }

        // A real fault: a write to a page without access.
        void fault()
        {
            // PROT_NONE gives a mapped page that may be neither read nor written, so the store
            // below raises SIGSEGV at a valid, non-null address. The volatile access keeps the
            // compiler from dropping a store whose result nobody reads.
            void *page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            *static_cast<volatile int *>(page) = 1;
        }

        // Never inlined nor split into a cold part (which has no symbol of its own), so that an
        // optimised build's traces name it.
        [[gnu::noinline, gnu::optimize("no-reorder-blocks-and-partition")]] void throwAndCatch()
        {
            try {
                // The exception both starts and ends inside this function, so one call yields a
                // construction trace and, with reportWhereCatched on, the catch reports too.
                THROWF(InputException) << "caught";
            } catch (const InputException &) {
            }
        }

        // Named frames above the throw: a report cut at its first unnamed frame still shows more than six.
        [[gnu::noinline]] void throwAndCatchBelow(int levels)
        {
            // A call with 8 recurses through 7 down to 0, which puts nine frames of this function
            // above throwAndCatch().
            if (levels == 0) {
                throwAndCatch();
            } else {
                throwAndCatchBelow(levels - 1);
            }
            // Work left to do after the call keeps the compiler from turning it into a tail call,
            // which would reuse the frame and make the levels vanish from the trace.
            asm volatile("" : : : "memory");
        }
    }

    namespace
    {

        // The text that opens a printed trace. It must match what TraceInfo::printInfo writes,
        // character for character, because the tests compare it as a plain string.
        const char *const header = "\n\n_________STACK TRACE:__________\n\n";

        // The switches are process-wide: every test leaves them as it found them.
        struct Switches
        {
            // These initialisers run before the constructor body, so the members hold the old
            // values by the time the body overwrites the flags.
            bool generate = AbstractException::generateStackTrace;
            bool report = AbstractException::reportStackTrace;
            bool catched = AbstractException::reportWhereCatched;
            bool full = AbstractException::reportFullCatchedStackTrace;

            // All four arguments are bool, so a swapped pair still compiles: the order is
            // generate, report, catched, full.
            Switches(bool generate_on, bool report_on, bool catched_on, bool full_on)
            {
                AbstractException::generateStackTrace = generate_on;
                AbstractException::reportStackTrace = report_on;
                AbstractException::reportWhereCatched = catched_on;
                AbstractException::reportFullCatchedStackTrace = full_on;
            }
            // Runs on every way out of the scope, a failed assertion included. The tests declare
            // the guard before calling onFreshThread(), which joins, so no test thread still reads
            // the plain flags when they are put back.
            ~Switches()
            {
                AbstractException::generateStackTrace = generate;
                AbstractException::reportStackTrace = report;
                AbstractException::reportWhereCatched = catched;
                AbstractException::reportFullCatchedStackTrace = full;
            }
        };

        // Runs f on a thread of its own, so that its thread-locals start unbuilt.
        template <typename F> void onFreshThread(F f)
        {
            // Capturing by reference is enough because the join below ends the thread before f
            // goes out of scope. An exception that escapes f would leave the thread function and
            // terminate the whole test program.
            std::thread thread([&] {
                // The query reads only a constant-initialised flag, so asking does not itself
                // build the buffers.
                EXPECT_FALSE(AbstractException::threadBuffersBuilt());
                f();
            });
            thread.join();
        }

        // The search resumes one character after each hit, so overlapping matches count too: "aa"
        // occurs twice in "aaa".
        std::size_t occurrences(const std::string &text, const std::string &part)
        {
            std::size_t count = 0;
            for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
                ++count;
            }
            return count;
        }

        // Holds only while the other switch tests restore the flags and the handlers are installed
        // in child processes alone; a call to setupSignalHandler() in the parent would break it
        // for any later run in the same process.
        TEST(DiagnosticSwitchesTest, AllOffAtLoad)
        {
            EXPECT_FALSE(AbstractException::generateStackTrace);
            EXPECT_FALSE(AbstractException::reportStackTrace);
            EXPECT_FALSE(AbstractException::reportWhereCatched);
            EXPECT_FALSE(AbstractException::reportFullCatchedStackTrace);
            EXPECT_FALSE(AbstractException::is_signal_handler_initialized);
            EXPECT_EQ(AbstractException::stored_terminate_handler, &AbstractException::nullHandler);
            EXPECT_EQ(AbstractException::stored_sigsegv_handler, &AbstractException::nullHandlerInt);
            EXPECT_EQ(AbstractException::stored_sigabrt_handler, &AbstractException::nullHandlerInt);
        }

        TEST(DiagnosticSwitchesTest, OffRecordsNothingAndBuildsNoBuffer)
        {
            // Every switch but the one that records: each of them needs it.
            const Switches switches(false, true, true, true);
            onFreshThread([] {
                testing::internal::CaptureStderr();
                {
                    // The inner block ends e and copy before the captured text is read, so
                    // anything their destructors printed would show up in it.
                    const auto e = diagnostics_test::makeException();
                    const InputException copy(e);
                    EXPECT_EQ(copy.getLogMsg(), "Exception N3tvx14InputExceptionE thrown in function  at , line 0: d");
                    // what() goes through getLogMsg() as well, so the call also shows that
                    // building a message touches no trace buffer while generateStackTrace is off.
                    EXPECT_NE(std::string(e.what()).find("line 0: d"), std::string::npos);
                    diagnostics_test::throwAndCatch();
                }
                EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
                // Must come before lastTraceInfo(), because using trace_info there may itself
                // build the thread's buffers.
                EXPECT_FALSE(AbstractException::threadBuffersBuilt());
                EXPECT_EQ(AbstractException::lastTraceInfo().getCallsCnt(), 0);
            });
        }

        TEST(DiagnosticSwitchesTest, GenerateAloneRecordsButPrintsNothing)
        {
            // With reportStackTrace and reportWhereCatched off, the constructor records a trace
            // but neither getLogMsg() nor the destructor describes or prints it.
            const Switches switches(true, false, false, false);
            onFreshThread([] {
                testing::internal::CaptureStderr();
                {
                    const auto e = diagnostics_test::makeException();
                    // So far only trace_info has been used in this thread, not demangled_buffer.
                    // The check therefore relies on the thread-local objects of one source file
                    // being initialised together at the first use of one of them.
                    EXPECT_TRUE(AbstractException::threadBuffersBuilt());
                    EXPECT_GT(AbstractException::lastTraceInfo().getCallsCnt(), 0);
                    EXPECT_EQ(AbstractException::demangled_buffer.size(),
                              static_cast<std::size_t>(TraceInfo::max_frames));
                    EXPECT_EQ(e.getLogMsg(), "Exception N3tvx14InputExceptionE thrown in function  at , line 0: d");
                }
                EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
            });
        }

        TEST(DiagnosticSwitchesTest, LogMessageAppendsTheThreadsLastTrace)
        {
            const Switches switches(true, true, false, false);
            onFreshThread([] {
                const auto e = diagnostics_test::makeException();
                const std::string base = "Exception N3tvx14InputExceptionE thrown in function  at , line 0: d";
                const std::string first = e.getLogMsg();
                // rfind with position 0 can match only at the start, so a result of 0 means
                // "begins with": the trace follows the message with nothing between.
                EXPECT_EQ(first.rfind(base + header, 0), 0u);
                EXPECT_NE(first.find("tvx::diagnostics_test::makeException()"), std::string::npos);

                // A later construction in this thread replaces the trace that e prints.
                diagnostics_test::throwAndCatch();
                std::vector<TraceInfo::Demangled> frames;
                // The expected text is built from the same recorded trace in a vector of the
                // test's own, which leaves the thread's shared buffer for getLogMsg() to fill.
                const int count = AbstractException::lastTraceInfo().insertInfo(frames, 0, true);
                std::ostringstream expected;
                TraceInfo::printInfo(expected, frames, static_cast<unsigned>(count), true);
                // Building a message records no trace, and with reportWhereCatched off neither do
                // destructors, so the last trace is still the one made inside throwAndCatch().
                const std::string later = e.getLogMsg();
                EXPECT_EQ(later, base + expected.str());
                EXPECT_NE(later.find("tvx::diagnostics_test::throwAndCatch()"), std::string::npos);
                EXPECT_EQ(AbstractException::demangled_buffer_valid_entries, count);
                // The buffer keeps its length; entries past the valid ones are not printed.
                EXPECT_EQ(AbstractException::demangled_buffer.size(),
                          static_cast<std::size_t>(TraceInfo::max_frames));
                // what() renders the message again and refills the buffer; the text is equal
                // because no exception was constructed in between.
                EXPECT_EQ(e.what(), later);
            });
        }

        // The lines of frames in one catch report (the summary line included).
        std::size_t framesPerReport(const std::string &text)
        {
            // The search starts at 1 to skip the report that opens the text, so it finds the
            // second one and the count covers only what lies before it. With a single report, find
            // gives npos and substr keeps the whole text.
            const std::string report = "\nReporting possible exception catch at:";
            const auto end = text.find(report, 1);
            return occurrences(text.substr(0, end), "\n    ");
        }

        // Runs the same throw with the short and the full report, each on its own thread and under
        // its own guard. Two reports are expected from each run because two exception objects end:
        // the builder's own and the thrown copy.
        TEST(DiagnosticSwitchesTest, ThrowItReportsTwoCatches)
        {
            const std::string report = "\nReporting possible exception catch at:";
            std::string shortened, full;
            {
                const Switches switches(true, false, true, false);
                onFreshThread([&] {
                    testing::internal::CaptureStderr();
                    diagnostics_test::throwAndCatch();
                    shortened = testing::internal::GetCapturedStderr();
                });
            }
            {
                const Switches switches(true, false, true, true);
                onFreshThread([&] {
                    testing::internal::CaptureStderr();
                    // The eight extra levels make the stack deep enough that the full report must
                    // pass the limit checked below; throwAndCatch() alone might not.
                    diagnostics_test::throwAndCatchBelow(8);
                    full = testing::internal::GetCapturedStderr();
                });
            }
            // The builder's exception ends at the throw site, the thrown copy after its handler.
            for (const std::string *text : {&shortened, &full}) {
                // Every report prints its own header, so both counts are 2. The destructor's name
                // must appear because the destructor records the trace from inside itself.
                EXPECT_EQ(occurrences(*text, report), 2u);
                EXPECT_EQ(occurrences(*text, header), 2u);
                EXPECT_EQ(text->rfind(report + header, 0), 0u);
                EXPECT_NE(text->find("tvx::AbstractException::~AbstractException()"), std::string::npos) << *text;
            }
            EXPECT_NE(full.find("tvx::diagnostics_test::throwAndCatch()"), std::string::npos) << full;
            // Six frames at most, and the one summary line when the sixth is not demangled.
            EXPECT_LE(framesPerReport(shortened), 7u);
            // Seven is the most a shortened report can hold, six frames and a summary line, so
            // anything above it shows that the limit was lifted.
            EXPECT_GT(framesPerReport(full), 7u);
        }

        // Child processes: the handlers, once installed, stay for the process.
        class DiagnosticHandlersDeathTest : public testing::Test
        {
        protected:
            // In this style the child runs the test binary afresh up to the death test instead of
            // going on from a bare fork, so threads and state left by earlier tests do not reach
            // it.
            void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
        };

        // A handler that fails to pass a fault on would see it again forever.
        void childTimeout()
        {
            // SIGALRM is not handled here, so it kills the child after 30 seconds. None of the
            // tests expects that ending, so a handler that loops makes its test fail instead of
            // hang.
            alarm(30);
        }

        void say(const char *text)
        {
            // write() is among the calls POSIX permits in a signal handler, unlike stream output.
            // The result is stored only to satisfy compilers that warn when it is dropped.
            const ssize_t ignored = write(STDERR_FILENO, text, std::char_traits<char>::length(text));
            (void)ignored;
        }

        void previousOneArgument(int signal)
        {
            // The text tells which signal arrived, and status 3 tells that this handler ended the
            // process. The other handlers here use 4 and 5, so a wrong hand-over cannot pass for
            // the right one. _exit() leaves at once without running exit handlers.
            say(signal == SIGSEGV ? "previous SIGSEGV handler ran\n" : "previous SIGABRT handler ran\n");
            _exit(3);
        }

        void previousWithInfo(int signal, siginfo_t *info, void *)
        {
            // Checks that the signal details were handed on along with the number. A null or
            // mismatched info still exits with 4, but the other text fails the test's pattern.
            say(info && info->si_signo == signal ? "previous three-argument handler ran\n" : "bad siginfo\n");
            _exit(4);
        }

        // A terminate handler may not return, so it leaves through _exit(); status 5 marks that it
        // ran.
        [[noreturn]] void previousTerminate()
        {
            say("previous terminate handler ran\n");
            _exit(5);
        }

        void installWithInfo(int signal)
        {
            // SA_SIGINFO makes the system call sa_sigaction with three arguments. std::signal()
            // cannot install such a handler, hence the direct sigaction() call.
            struct sigaction action {};
            action.sa_sigaction = previousWithInfo;
            action.sa_flags = SA_SIGINFO;
            sigemptyset(&action.sa_mask);
            sigaction(signal, &action, nullptr);
        }

        // Used as a regular expression, so the parentheses are escaped. The closing ".*" has to
        // run over a trace of many lines and relies on '.' matching a newline, as it does in POSIX
        // expressions.
        const char *const segv_text = "tvx::AbstractException::sigSegvHandler\\(int\\) called from context:\n\n\n"
                                      "_________STACK TRACE:__________\n\n.*";
        // Has no trace header and no ".*": text appended to it must follow directly, so a trace
        // printed for SIGABRT would fail the match.
        const char *const abort_text = "\n\ntvx::AbstractException::sigAbortHandler\\(int\\) called from context:\n";

        // The previous handler is set before setupSignalHandler(), which can keep only what is
        // installed when it runs. The pattern wants the trace first, with fault() named in it, and
        // then the previous handler's line.
        TEST_F(DiagnosticHandlersDeathTest, SegmentationFaultPrintsATraceThenCallsThePreviousHandler)
        {
            EXPECT_EXIT(
                {
                    childTimeout();
                    std::signal(SIGSEGV, previousOneArgument);
                    AbstractException::setupSignalHandler();
                    diagnostics_test::fault();
                },
                testing::ExitedWithCode(3), std::string(segv_text) + "tvx::diagnostics_test::fault\\(\\).*previous SIGSEGV handler ran\n");
        }

        // There is no function to call for SIG_DFL, so passing on means that the process dies of
        // SIGSEGV itself. An ordinary exit, whatever its status, fails the test.
        TEST_F(DiagnosticHandlersDeathTest, SegmentationFaultPassesOnToADefaultDisposition)
        {
            EXPECT_EXIT(
                {
                    childTimeout();
                    std::signal(SIGSEGV, SIG_DFL);
                    AbstractException::setupSignalHandler();
                    diagnostics_test::fault();
                },
                testing::KilledBySignal(SIGSEGV), segv_text);
        }

        TEST_F(DiagnosticHandlersDeathTest, SegmentationFaultPassesOnToAThreeArgumentHandler)
        {
            EXPECT_EXIT(
                {
                    childTimeout();
                    installWithInfo(SIGSEGV);
                    AbstractException::setupSignalHandler();
                    diagnostics_test::fault();
                },
                testing::ExitedWithCode(4), std::string(segv_text) + "previous three-argument handler ran\n");
        }

        // Uses raise() and not fault(): a raised signal belongs to no faulting instruction, so the
        // handler can return and the next statement runs. After a real fault the same write would
        // be tried again.
        TEST_F(DiagnosticHandlersDeathTest, IgnoredSegmentationSignalStaysIgnored)
        {
            EXPECT_EXIT(
                {
                    childTimeout();
                    std::signal(SIGSEGV, SIG_IGN);
                    AbstractException::setupSignalHandler();
                    std::raise(SIGSEGV);
                    say("still running\n");
                    std::exit(0);
                },
                testing::ExitedWithCode(0), std::string(segv_text) + "still running\n");
        }

        // Covers the three kinds of previous disposition in turn: a one-argument handler (exit 3),
        // the default (death by SIGABRT) and a three-argument handler (exit 4). Each needs a child
        // of its own, since setupSignalHandler() works once per process.
        TEST_F(DiagnosticHandlersDeathTest, AbortWritesItsLineThenCallsThePreviousHandler)
        {
            EXPECT_EXIT(
                {
                    childTimeout();
                    std::signal(SIGABRT, previousOneArgument);
                    AbstractException::setupSignalHandler();
                    std::abort();
                },
                testing::ExitedWithCode(3), std::string(abort_text) + "previous SIGABRT handler ran\n");
            EXPECT_EXIT(
                {
                    childTimeout();
                    std::signal(SIGABRT, SIG_DFL);
                    AbstractException::setupSignalHandler();
                    std::abort();
                },
                testing::KilledBySignal(SIGABRT), abort_text);
            EXPECT_EXIT(
                {
                    childTimeout();
                    installWithInfo(SIGABRT);
                    AbstractException::setupSignalHandler();
                    std::abort();
                },
                testing::ExitedWithCode(4), std::string(abort_text) + "previous three-argument handler ran\n");
        }

        const char *const terminate_text = "\n\ntvx::AbstractException::terminateHandler\\(\\) called from context:"
                                           "\n\n_________STACK TRACE:__________\n\n.*";

        // std::terminate() is called with no exception in flight, which must select the "__NOT__"
        // wording. The "$" at the end of the pattern rules out output after the previous handler's
        // line.
        TEST_F(DiagnosticHandlersDeathTest, TerminateWithoutExceptionPrintsATraceThenCallsThePreviousHandler)
        {
            EXPECT_EXIT(
                {
                    childTimeout();
                    std::set_terminate(previousTerminate);
                    AbstractException::setupSignalHandler();
                    std::terminate();
                },
                testing::ExitedWithCode(5),
                std::string(terminate_text) +
                    "Terminate called __NOT__ due to exception.\nprevious terminate handler ran\n$");
        }

        // An exception that leaves a noexcept function ends in std::terminate() with that
        // exception current, so the terminate handler can still examine it.
        void throwThroughNoexcept() noexcept
        {
            THROWF(InputException) << "escaped";
        }

        // An int does not derive from std::exception and so has no what(); this drives the
        // "unknown other exception" branch.
        void throwInt()
        {
            throw 42;
        }

        void throwOtherThroughNoexcept() noexcept
        {
            throwInt();
        }

        // In the first child the description and the more-description each end in a newline, so
        // the message closes with "escaped\n", then ": " and "\n"; one further newline follows
        // before the previous handler's line. The second child throws the int and gets the fixed
        // text instead.
        TEST_F(DiagnosticHandlersDeathTest, TerminateByExceptionNamesItThenCallsThePreviousHandler)
        {
            EXPECT_EXIT(
                {
                    childTimeout();
                    std::set_terminate(previousTerminate);
                    AbstractException::setupSignalHandler();
                    throwThroughNoexcept();
                },
                testing::ExitedWithCode(5),
                std::string(terminate_text) +
                    "Terminate called due to exception : \nException N3tvx14InputExceptionE thrown in function "
                    "throwThroughNoexcept at .*, line [0-9]+: escaped\n: \n\nprevious terminate handler ran\n$");
            EXPECT_EXIT(
                {
                    childTimeout();
                    std::set_terminate(previousTerminate);
                    AbstractException::setupSignalHandler();
                    throwOtherThroughNoexcept();
                },
                testing::ExitedWithCode(5),
                std::string(terminate_text) +
                    "Terminate called due to exception : \nunknown other exception\nprevious terminate handler ran\n$");
        }

        TEST_F(DiagnosticHandlersDeathTest, SetupRunsOnce)
        {
            // The checks run in the child, so their result travels back as the exit status, 0 for
            // success. After the first setup SIGSEGV is set to SIG_IGN by hand; std::signal()
            // returns the disposition it replaces, so getting SIG_IGN back shows that the second
            // setup left it alone. These reads also change the disposition, so each can be made
            // only once.
            EXPECT_EXIT(
                {
                    childTimeout();
                    std::signal(SIGSEGV, previousOneArgument);
                    std::signal(SIGABRT, SIG_DFL);
                    std::set_terminate(previousTerminate);
                    AbstractException::setupSignalHandler();
                    bool ok = AbstractException::is_signal_handler_initialized &&
                              AbstractException::stored_sigsegv_handler == previousOneArgument &&
                              AbstractException::stored_sigabrt_handler == SIG_DFL &&
                              AbstractException::stored_terminate_handler == previousTerminate &&
                              std::get_terminate() == AbstractException::terminateHandler;
                    // A second call neither reinstalls nor forgets what came before.
                    std::signal(SIGSEGV, SIG_IGN);
                    AbstractException::setupSignalHandler();
                    ok = ok && std::signal(SIGSEGV, SIG_IGN) == SIG_IGN &&
                         std::signal(SIGABRT, SIG_DFL) == AbstractException::sigAbortHandler &&
                         AbstractException::stored_sigsegv_handler == previousOneArgument &&
                         AbstractException::stored_terminate_handler == previousTerminate;
                    std::exit(ok ? 0 : 1);
                },
                testing::ExitedWithCode(0), "");
        }

    }
}
