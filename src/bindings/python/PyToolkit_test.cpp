/*
 * Checks how PyToolkit hands out the interpreter lock in the three situations a caller can be in.
 * The fixture tests run with a live interpreter and cover nested locking on one thread and locking
 * from threads that C++ created. The last test drives start and stop itself, and reports its three
 * observations through the exit code of a child process.
 */
#include <gtest/gtest.h>

#include <Python.h>

#include <cstdlib>
#include <thread>

#include "bindings/python/PyToolkit.hpp"
#include "support/EmbeddedPython.hpp"

namespace tvx::python
{
    namespace
    {

        class PyToolkitTest : public test::EmbeddedPythonTest
        {
        };

        TEST_F(PyToolkitTest, EnsureLockedTakesAndGivesBackTheInterpreterLock)
        {
            ASSERT_TRUE(PyToolkit::isValid());
            // The fixture leaves the test thread without the lock, so the 1 seen further down can
            // come only from ensureLocked.
            ASSERT_EQ(PyGILState_Check(), 0);
            {
                auto gil = PyToolkit::ensureLocked();
                ASSERT_NE(gil, nullptr);
                EXPECT_EQ(PyGILState_Check(), 1);
                {
                    // Taken again by a thread that holds it already.
                    auto inner = PyToolkit::ensureLocked();
                    ASSERT_NE(inner, nullptr);
                    EXPECT_EQ(PyGILState_Check(), 1);
                }
                EXPECT_EQ(PyGILState_Check(), 1);
            }
            EXPECT_EQ(PyGILState_Check(), 0);
        }

        TEST_F(PyToolkitTest, EnsureLockedServesThreadsPythonNeverSaw)
        {
            // A plain int is enough because each addition runs while gil is held, which serialises
            // the two threads. Two threads of 200 rounds each adding 1 give 400.
            int sum = 0;
            auto work = [&sum] {
                for (int i = 0; i < 200; ++i) {
                    auto gil = PyToolkit::ensureLocked();
                    PyObject *value = PyLong_FromLong(1);
                    sum += static_cast<int>(PyLong_AsLong(value));
                    Py_DECREF(value);
                }
            };
            std::thread first(work), second(work);
            first.join();
            second.join();
            EXPECT_EQ(sum, 400);
        }

        // The interpreter's whole life can be seen only in a fresh process: one that
        // never starts it, or starts and finalises it.
        TEST(PyToolkitLifecycleTest, NothingIsTakenOutsideTheInterpreterLife)
        {
            // This style runs the test binary again for the child, so the statement starts in a
            // process where no earlier test has started Python.
            GTEST_FLAG_SET(death_test_style, "threadsafe");
            EXPECT_EXIT(
                {
                    const bool before = PyToolkit::isValid() || PyToolkit::ensureLocked() != nullptr;
                    test::startEmbeddedPython();
                    const bool running = PyToolkit::isValid();
                    test::stopEmbeddedPython();
                    const bool after = PyToolkit::isValid() || PyToolkit::ensureLocked() != nullptr;
                    std::_Exit(!before && running && !after ? 0 : 1);
                },
                ::testing::ExitedWithCode(0), "");
        }

    }
}
