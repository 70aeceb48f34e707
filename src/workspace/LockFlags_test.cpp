/*
 * Checks the ways a LockFlags value comes about: default, four-argument, bool, null and dict
 * construction. Most dict cases are table rows holding a Python expression, which fromDict
 * evaluates and passes to the constructor. Both the resulting fields and the exact error texts are
 * compared, and after a refusal the interpreter must have no error pending.
 */
#include <gtest/gtest.h>

#include <Python.h>

#include <string>

#include "bindings/python/PyToolkit.hpp"
#include "core/exception/Exceptions.hpp"
#include "support/EmbeddedPython.hpp"
#include "workspace/LockFlags.hpp"

namespace tvx
{
    namespace
    {

        class LockFlagsTest : public test::EmbeddedPythonTest
        {
        protected:
            // The lock flags built from a dict given as a Python expression.
            static LockFlags fromDict(const char *expression)
            {
                // Held until the function returns, so the evaluation, the constructor and each
                // Py_DECREF run under the interpreter lock. Callers need not hold it themselves.
                auto gil = python::PyToolkit::ensureLocked();
                // Py_eval_input accepts a single expression and gives a new reference, which both
                // the normal and the throwing path below have to release.
                PyObject *dict = PyRun_String(expression, Py_eval_input, globals(), globals());
                if (!dict) {
                    // Printing also clears the Python error, so a bad expression does not disturb
                    // later calls. ADD_FAILURE does not leave the function, hence the explicit
                    // return of defaults.
                    PyErr_Print();
                    ADD_FAILURE() << expression;
                    return {};
                }
                try {
                    LockFlags flags(dict);
                    Py_DECREF(dict);
                    return flags;
                } catch (...) {
                    // The constructor throws on a value of the wrong type, which
                    // RefusesValuesOfTheWrongType provokes on purpose. Without this release each
                    // such row would leak its object.
                    Py_DECREF(dict);
                    throw;
                }
            }

            // Both calls return borrowed references, so the result must not be released.
            static PyObject *globals() { return PyModule_GetDict(PyImport_AddModule("__main__")); }
        };

        TEST_F(LockFlagsTest, DefaultsAndPlainConstruction)
        {
            const LockFlags defaults;
            EXPECT_FALSE(defaults.blocking);
            EXPECT_EQ(defaults.timeout, 0);
            EXPECT_FALSE(defaults.relock_on_removed_lock);
            EXPECT_FALSE(defaults.force_unlock);
            EXPECT_FALSE(defaults.no_lock);

            const LockFlags given(true, 7, true, false);
            LockFlags copy = given;
            EXPECT_TRUE(copy.blocking);
            EXPECT_EQ(copy.timeout, 7);
            EXPECT_TRUE(copy.relock_on_removed_lock);
            EXPECT_FALSE(copy.force_unlock);

            auto gil = python::PyToolkit::ensureLocked();
            // The cast selects the dict constructor, which returns at once on null and leaves the
            // in-class defaults in place.
            const LockFlags from_null(static_cast<PyObject *>(nullptr));
            EXPECT_FALSE(from_null.blocking || from_null.relock_on_removed_lock || from_null.force_unlock);
            EXPECT_EQ(from_null.timeout, 0);
        }

        TEST_F(LockFlagsTest, FromABoolOnlyNoLockIsSet)
        {
            for (const bool no_lock : {false, true}) {
                const LockFlags flags(no_lock);
                EXPECT_EQ(flags.no_lock, no_lock);
                EXPECT_FALSE(flags.blocking || flags.relock_on_removed_lock || flags.force_unlock);
                EXPECT_EQ(flags.timeout, 0);
            }
            // The configuration never turns the lock off, whatever its keys say.
            EXPECT_FALSE(fromDict("{'no_lock': True, 'blocking': True}").no_lock);
        }

        TEST_F(LockFlagsTest, ReadsEachKeyAndDefaultsTheMissingOnes)
        {
            struct Row
            {
                const char *dict;
                bool blocking;
                int timeout;
                bool relock;
                bool force;
            };
            // Each row gives the expression, then the expected blocking, timeout, relock and force
            // values. The last row spells the minimum as -2147483647 - 1 because the literal
            // 2147483648 does not fit a 32-bit int.
            const Row rows[] = {
                {"{}", false, 0, false, false},
                {"{'blocking': True}", true, 0, false, false},
                {"{'timeout': 5}", false, 5, false, false},
                {"{'timeout': -2, 'force_unlock': True}", false, -2, false, true},
                {"{'relock_on_removed_lock': True, 'other': 'ignored'}", false, 0, true, false},
                {"{'blocking': True, 'timeout': 30, 'relock_on_removed_lock': False, 'force_unlock': True}", true,
                 30, false, true},
                // A bool is an int, so it is a valid timeout.
                {"{'timeout': True}", false, 1, false, false},
                // Out of the 32-bit range: clamped, not wrapped round to a short wait.
                {"{'timeout': 2**32 + 1}", false, 2147483647, false, false},
                {"{'timeout': 2**100}", false, 2147483647, false, false},
                {"{'timeout': -2**40}", false, -2147483647 - 1, false, false},
            };
            for (const auto &row : rows) {
                const LockFlags flags = fromDict(row.dict);
                EXPECT_EQ(flags.blocking, row.blocking) << row.dict;
                EXPECT_EQ(flags.timeout, row.timeout) << row.dict;
                EXPECT_EQ(flags.relock_on_removed_lock, row.relock) << row.dict;
                EXPECT_EQ(flags.force_unlock, row.force) << row.dict;
            }
        }

        TEST_F(LockFlagsTest, RefusesValuesOfTheWrongType)
        {
            struct Row
            {
                const char *dict;
                const char *message;
            };
            // Texts are compared whole, including the final newline. The last row is a list, so it
            // fails the dictionary check before any key is looked up.
            const Row rows[] = {
                {"{'blocking': 1}", "Invalid type of: blocking. Boolean expected\n"},
                {"{'force_unlock': 'yes'}", "Invalid type of: force_unlock. Boolean expected\n"},
                {"{'relock_on_removed_lock': None}", "Invalid type of: relock_on_removed_lock. Boolean expected\n"},
                {"{'timeout': 1.5}", "Invalid type of: timeout. Integer expected but got: float\n"},
                {"{'timeout': '3'}", "Invalid type of: timeout. Integer expected but got: str\n"},
                {"[('blocking', True)]", "Invalid type of object. Dictionary expected\n"},
            };
            for (const auto &row : rows) {
                try {
                    // The result is dropped because only the exception matters; the next line is
                    // reached only when the value was wrongly accepted.
                    fromDict(row.dict);
                    ADD_FAILURE() << "accepted " << row.dict;
                } catch (const InputException &e) {
                    EXPECT_EQ(e.getDesc(), row.message) << row.dict;
                }
                // The lock taken inside fromDict was released when it threw, and PyErr_Occurred
                // needs the interpreter lock, so it is taken again.
                auto gil = python::PyToolkit::ensureLocked();
                // The refusal travels as a C++ exception alone. A Python error left pending would
                // surface later in some unrelated call.
                EXPECT_EQ(PyErr_Occurred(), nullptr) << row.dict;
            }
        }

    }
}
