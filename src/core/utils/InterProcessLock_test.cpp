/*
 * Tests InterProcessLock against the real Python package and real second processes, since
 * exclusion between processes cannot be seen from inside one. Small Python scripts run as
 * children: one holds the lock until told to stop, the other reports whether it is free. The first
 * fixture runs the tests in an embedded interpreter with a fresh directory for each; the second
 * starts and stops the interpreter in a death-test child. Failing cases are also checked for a
 * leftover Python error, which would disturb later Python calls on the thread.
 */
#include <gtest/gtest.h>

#include <Python.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>

#include "bindings/python/PyToolkit.hpp"
#include "core/exception/Exceptions.hpp"
#include "core/utils/InterProcessLock.hpp"
#include "support/ChildProcess.hpp"
#include "support/EmbeddedPython.hpp"

namespace tvx
{
    namespace
    {

        namespace fs = std::filesystem;

        // Another process holding the lock through the package itself, until its
        // input is closed (or a minute passes, so a broken test cannot hang).
        constexpr const char *HOLDER = R"(
import select, sys, fasteners
lock = fasteners.InterProcessLock(sys.argv[1])
if not lock.acquire(blocking=False):
    print('busy', flush=True)
    sys.exit(3)
print('locked', flush=True)
select.select([sys.stdin], [], [], 60)
lock.release()
)";

        // Another process asking whether the lock can be taken right now.
        constexpr const char *PROBE = R"(
import sys, fasteners
lock = fasteners.InterProcessLock(sys.argv[1])
print('free' if lock.acquire(blocking=False) else 'busy', flush=True)
)";

        // Asks from a separate process, so the answer does not rest on what the lock object here
        // believes about itself. A "free" answer means the child really took the lock for a
        // moment.
        std::string probe(const std::string &path)
        {
            test::ChildProcess child(test::pythonCommand(PROBE, {path}));
            return child.readLine();
        }

        // A file that cannot be opened reads as an empty string.
        std::string readFile(const std::string &path)
        {
            std::ifstream in(path);
            std::stringstream text;
            text << in.rdbuf();
            return text.str();
        }

        // The description of the InternalException that building the lock throws.
        std::string openFailure(const std::string &path, const LockFlags &flags)
        {
            // On success the lock is a local of the try block, so it is released again before
            // "opened" is returned.
            try {
                InterProcessLock lock(path, flags);
            } catch (const InternalException &e) {
                return e.getDesc();
            }
            return "opened";
        }

        // The error indicator belongs to the calling thread's Python state, so the interpreter
        // lock is taken before reading it.
        bool errorPending()
        {
            auto gil = python::PyToolkit::ensureLocked();
            return PyErr_Occurred() != nullptr;
        }

        class InterProcessLockTest : public test::EmbeddedPythonTest
        {
        protected:
            void SetUp() override
            {
                // mkdtemp needs the six trailing X characters and overwrites them in place, which
                // is why the pattern is a mutable string and is used as the directory name
                // afterwards.
                std::string pattern = (fs::temp_directory_path() / "tvx-iplock-XXXXXX").string();
                ASSERT_NE(mkdtemp(pattern.data()), nullptr);
                m_dir = pattern;
                m_path = (m_dir / "prefix.tvx.lock").string();
            }

            void TearDown() override { fs::remove_all(m_dir); }

            fs::path m_dir;
            std::string m_path;
        };

        TEST_F(InterProcessLockTest, KeywordArgumentsOfAcquire)
        {
            struct Row
            {
                bool blocking;
                std::int32_t timeout;
                const char *expected;
            };
            const Row rows[] = {
                {true, 5, "[('blocking', True), ('timeout', 5)]"},
                {false, 0, "[('blocking', False), ('timeout', 0)]"},
                {false, 7, "[('blocking', False), ('timeout', 7)]"},
                // Blocking with no positive timeout waits without a limit.
                {true, 0, "[('blocking', True), ('timeout', None)]"},
                {true, -3, "[('blocking', True), ('timeout', None)]"},
                // The package refuses a negative timeout before trying the lock.
                {false, -1, "[('blocking', False), ('timeout', None)]"},
            };
            // getKwargs requires the interpreter lock, and so do the Python calls of the loop; it
            // is held until the test ends.
            auto gil = python::PyToolkit::ensureLocked();
            for (const auto &row : rows) {
                PyObject *kwargs = getKwargs(LockFlags(row.blocking, row.timeout, false, false));
                ASSERT_NE(kwargs, nullptr);
                ASSERT_TRUE(PyDict_CheckExact(kwargs));
                // Dictionaries keep insertion order, so the text of the items fixes the order of
                // the two keys as well as their values and types: True is told apart from 1, and
                // None from 0.
                PyObject *items = PyDict_Items(kwargs);
                PyObject *text = PyObject_Repr(items);
                EXPECT_STREQ(PyUnicode_AsUTF8(text), row.expected);
                // PyUnicode_AsUTF8 returns a buffer owned by text, so text may be dropped only
                // after the comparison.
                Py_DECREF(text);
                Py_DECREF(items);
                Py_DECREF(kwargs);
            }
        }

        TEST_F(InterProcessLockTest, HeldHereUntilDestroyed)
        {
            auto lock = std::make_unique<InterProcessLock>(m_path, LockFlags());
            EXPECT_TRUE(lock->isLocked());
            EXPECT_EQ(probe(m_path), "busy");
            // Acquiring again through the package keeps it held.
            lock->assureLocked();
            EXPECT_TRUE(lock->isLocked());
            EXPECT_EQ(probe(m_path), "busy");
            // Runs the destructor, which releases through the package; the next probe must then
            // find the lock free although this process is still running.
            lock.reset();
            EXPECT_EQ(probe(m_path), "free");
            EXPECT_FALSE(errorPending());
        }

        TEST_F(InterProcessLockTest, LiveHolderInAnotherProcessMakesTheOpenFail)
        {
            test::ChildProcess holder(test::pythonCommand(HOLDER, {m_path}));
            // Waits until the child really holds the lock. Without this line the loop below could
            // win the race and open the lock itself.
            ASSERT_EQ(holder.readLine(), "locked");
            struct Row
            {
                const char *name;
                LockFlags flags;
            };
            // The last row would wait without limit if its flags reached the package as given. The
            // constructor replaces them with a single non-blocking try when force_unlock is set,
            // so the row fails at once.
            const Row rows[] = {
                {"non-blocking", LockFlags()},
                {"blocking with timeout", LockFlags(true, 1, false, false)},
                // A live lock is never broken: force_unlock only takes over stale ones.
                {"force_unlock", LockFlags(false, 0, false, true)},
                {"force_unlock while blocking", LockFlags(true, 0, false, true)},
            };
            for (const auto &row : rows) {
                // The expected description ends in a newline after the path, as do the other
                // messages compared in these tests.
                EXPECT_EQ(openFailure(m_path, row.flags), "Failed to aquire lock of: " + m_path + "\n") << row.name;
                EXPECT_TRUE(fs::exists(m_path)) << row.name;
                EXPECT_FALSE(errorPending()) << row.name;
            }
            // Status 0 means the script ran to its end: it exits with 3 when it never got the
            // lock, and a Python exception in its release would give 1.
            EXPECT_EQ(holder.wait(), 0);

            // The same path opens once the holder is gone, so the failed attempts above left
            // nothing that blocks a later one.
            InterProcessLock lock(m_path, LockFlags());
            EXPECT_TRUE(lock.isLocked());
            EXPECT_EQ(probe(m_path), "busy");
        }

        TEST_F(InterProcessLockTest, BlockingWithoutTimeoutWaitsForTheHolder)
        {
            test::ChildProcess holder(test::pythonCommand(HOLDER, {m_path}));
            ASSERT_EQ(holder.readLine(), "locked");
            // The constructor below blocks this thread, so the holder has to be told to stop from
            // another one. The 300 ms give the constructor time to meet a lock that is still held.
            std::thread releaser([&holder] {
                std::this_thread::sleep_for(std::chrono::milliseconds(300));
                holder.closeInput();
            });
            // The failure is stored instead of asserted in the handler so that join is reached
            // first: destroying a std::thread that is still joinable terminates the process.
            std::string failure;
            try {
                InterProcessLock lock(m_path, LockFlags(true, 0, false, false));
                EXPECT_TRUE(lock.isLocked());
            } catch (const InternalException &e) {
                failure = e.getDesc();
            }
            releaser.join();
            EXPECT_EQ(failure, "");
            EXPECT_EQ(holder.wait(), 0);
        }

        // Runs with and without force_unlock, because a file without a holder is no obstacle in
        // either case.
        TEST_F(InterProcessLockTest, StaleLockFileIsTakenOverAndLeftInPlace)
        {
            for (const bool force : {false, true}) {
                // The temporary stream closes at the end of the statement, so the text is on file
                // before the lock opens it.
                std::ofstream(m_path) << "left by a process that died\n";
                {
                    InterProcessLock lock(m_path, LockFlags(false, 0, false, force));
                    EXPECT_TRUE(lock.isLocked()) << force;
                    EXPECT_EQ(probe(m_path), "busy") << force;
                }
                // The unchanged text shows that neither taking nor releasing the lock truncated,
                // rewrote or deleted the file.
                EXPECT_EQ(readFile(m_path), "left by a process that died\n") << force;
                EXPECT_EQ(probe(m_path), "free") << force;
            }
        }

        TEST_F(InterProcessLockTest, IsLockedTellsWhetherThisObjectHoldsTheLock)
        {
            InterProcessLock lock(m_path, LockFlags());
            // The lock lives on the open file, not on the name: still held with the
            // file gone, which is also why a lock file is never deleted to "unlock".
            fs::remove(m_path);
            EXPECT_TRUE(lock.isLocked());
        }

        // No directory can be created under /proc, so the package cannot open its lock file. The
        // expected message is the one from acquire: building the Python object succeeds and only
        // the attempt to lock fails.
        TEST_F(InterProcessLockTest, AcquireThatRaisesFailsWithThePath)
        {
            const std::string path = "/proc/tvx-no-such-dir/prefix.tvx.lock";
            EXPECT_EQ(openFailure(path, LockFlags()), "Failed to aquire lock of: " + path + "\n");
            EXPECT_FALSE(errorPending());
        }

        // Changes the installed package for one scope and puts it back.
        class PackageFault
        {
        public:
            // Keeps only the pointer to the restore script, so the string must outlive this
            // object; the callers pass literals. EXPECT is used because the fatal ASSERT macros
            // cannot be used in a constructor.
            PackageFault(const char *inject, const char *restore) : m_restore(restore)
            {
                EXPECT_TRUE(test::runPython(inject)) << inject;
            }
            // Restoring in the destructor also covers a test that returns early, so later tests
            // find the package intact.
            ~PackageFault() { EXPECT_TRUE(test::runPython(m_restore)) << m_restore; }

        private:
            const char *m_restore;
        };

        // Breaks one stage of the constructor per row, in the order the constructor reaches them:
        // import, class lookup, object creation, lookup of acquire. Each must produce its own
        // message and leave no Python error pending.
        TEST_F(InterProcessLockTest, PackageFailuresAreReportedOnce)
        {
            constexpr const char *RESTORE_CLASS = "fasteners.InterProcessLock = _tvx_saved";
            struct Row
            {
                const char *inject;
                const char *restore;
                const char *message;
            };
            // A None entry in sys.modules makes the import raise. The lambda dividing by zero
            // fails when the class is called, while the one returning None passes that stage and
            // fails later, as None has no acquire. The restore scripts use names that the inject
            // scripts left behind.
            const Row rows[] = {
                {"import sys, fasteners\n_tvx_saved = sys.modules['fasteners']\nsys.modules['fasteners'] = None",
                 "sys.modules['fasteners'] = _tvx_saved", "Failed to load fasteners module\n"},
                {"import fasteners\n_tvx_saved = fasteners.InterProcessLock\ndel fasteners.InterProcessLock",
                 RESTORE_CLASS, "Failed to load InterProcessLock class\n"},
                {"import fasteners\n_tvx_saved = fasteners.InterProcessLock\n"
                 "fasteners.InterProcessLock = lambda path: 1 // 0",
                 RESTORE_CLASS, "Failed to create InterProcessLock object\n"},
                {"import fasteners\n_tvx_saved = fasteners.InterProcessLock\n"
                 "fasteners.InterProcessLock = lambda path: None",
                 RESTORE_CLASS, "Failed to get acquire method\n"},
            };
            for (const auto &row : rows) {
                {
                    // The inner scope ends the fault before the next row saves the class again;
                    // otherwise _tvx_saved would be overwritten with a broken one.
                    PackageFault fault(row.inject, row.restore);
                    EXPECT_EQ(openFailure(m_path, LockFlags()), row.message) << row.inject;
                    EXPECT_FALSE(errorPending()) << row.inject;
                }
                EXPECT_EQ(probe(m_path), "free") << row.inject;
            }
            InterProcessLock lock(m_path, LockFlags());
            EXPECT_TRUE(lock.isLocked());
        }

        TEST_F(InterProcessLockTest, DestructorKeepsACallersPendingError)
        {
            auto lock = std::make_unique<InterProcessLock>(m_path, LockFlags());
            {
                auto gil = python::PyToolkit::ensureLocked();
                PyErr_SetString(PyExc_KeyError, "pending");
                // Releasing calls into Python while KeyError is pending, so the destructor must
                // set the error aside and put it back. It also takes the interpreter lock again,
                // nested inside the one held here.
                lock.reset();
                EXPECT_TRUE(PyErr_ExceptionMatches(PyExc_KeyError));
                // Cleared so that no error stays on this thread for the tests that follow.
                PyErr_Clear();
            }
            EXPECT_EQ(probe(m_path), "free");
        }

        TEST_F(InterProcessLockTest, DestructorIgnoresAFailedRelease)
        {
            auto lock = std::make_unique<InterProcessLock>(m_path, LockFlags());
            PackageFault fault("import fasteners\n_tvx_saved = fasteners.InterProcessLock.release\n"
                               "def _tvx_fail(self): raise OSError('release failed')\n"
                               "fasteners.InterProcessLock.release = _tvx_fail",
                               "fasteners.InterProcessLock.release = _tvx_saved");
            // The reset has to be explicit: fault is declared after lock and so is destroyed
            // first, which would restore the working release before the lock's destructor ran. The
            // replacement on the class reaches the existing object because release is looked up by
            // name at that moment.
            lock.reset();
            EXPECT_FALSE(errorPending());
        }

        // The interpreter's start and end are seen in a fresh child process; its lock
        // path is fixed (in the working directory) because the child runs the test
        // again from the start.
        class InterProcessLockLifecycleTest : public ::testing::Test
        {
        protected:
            void SetUp() override
            {
                // The threadsafe style runs the test binary anew for the child instead of only
                // forking, so no interpreter started by an earlier test is inherited.
                GTEST_FLAG_SET(death_test_style, "threadsafe");
                const auto *info = ::testing::UnitTest::GetInstance()->current_test_info();
                // Built from the test's name, so the re-run child computes the same path as its
                // parent, while different tests use different files.
                m_path = (fs::current_path() / (std::string("tvx-") + info->name() + ".lock")).string();
            }

            // Removing a file that does not exist is no error, which matters for the test whose
            // open fails before a lock file is made.
            void TearDown() override { fs::remove(m_path); }

            std::string m_path;
        };

        TEST_F(InterProcessLockLifecycleTest, OpenWithoutInterpreterFails)
        {
            // The child reports through its exit status: 0 when the open failed with the expected
            // message, 1 otherwise. _Exit skips static destructors and exit handlers, so nothing
            // after the check can change the result.
            EXPECT_EXIT(
                {
                    const bool failed = openFailure(m_path, LockFlags()) == "Failed to load fasteners module\n";
                    std::_Exit(failed ? 0 : 1);
                },
                ::testing::ExitedWithCode(0), "");
        }

        TEST_F(InterProcessLockLifecycleTest, DestroyedAfterTheInterpreterEndsMakesNoPythonCall)
        {
            EXPECT_EXIT(
                {
                    test::startEmbeddedPython();
                    auto *lock = new InterProcessLock(m_path, LockFlags());
                    test::stopEmbeddedPython();
                    // A Python call now would crash the child.
                    delete lock;
                    // Not released: the lock goes with the process.
                    std::_Exit(probe(m_path) == "busy" ? 0 : 1);
                },
                ::testing::ExitedWithCode(0), "");
            // The parent asks after the child has ended: the lock that was busy inside the child
            // must have gone with it.
            EXPECT_EQ(probe(m_path), "free");
        }

        // A global because the capsule's destructor is a plain function pointer and its lambda
        // cannot capture. It starts as true so that a destructor that never runs makes the child
        // exit with 1.
        bool g_destroyed_while_valid = true;

        TEST_F(InterProcessLockLifecycleTest, DestroyedWhileTheInterpreterFinalisesMakesNoPythonCall)
        {
            EXPECT_EXIT(
                {
                    test::startEmbeddedPython();
                    auto *lock = new InterProcessLock(m_path, LockFlags());
                    {
                        // Owned by __main__, so it is destroyed while the interpreter
                        // finalises and clears its modules.
                        auto gil = python::PyToolkit::ensureLocked();
                        PyObject *capsule = PyCapsule_New(lock, nullptr, [](PyObject *self) {
                            g_destroyed_while_valid = python::PyToolkit::isValid();
                            // The capsule was created without a name, and PyCapsule_GetPointer
                            // returns the pointer only when given the same name, here null.
                            delete static_cast<InterProcessLock *>(PyCapsule_GetPointer(self, nullptr));
                            // Printed after the delete, and EXPECT_EXIT requires the text, so the
                            // test passes only if the destructor returned.
                            std::fprintf(stderr, "lock destroyed\n");
                        });
                        PyObject_SetAttrString(PyImport_AddModule("__main__"), "tvx_lock", capsule);
                        Py_DECREF(capsule);
                    }
                    test::stopEmbeddedPython();
                    // A release would have freed the lock before the process ends.
                    std::_Exit(!g_destroyed_while_valid && probe(m_path) == "busy" ? 0 : 1);
                },
                ::testing::ExitedWithCode(0), "lock destroyed");
            EXPECT_EQ(probe(m_path), "free");
        }

    }
}
