/*
 * Checks how C++ failures in a binding body become Python errors, and how pending Python errors
 * are read back in C++. The first tests hand small bodies to runSafe and look at its result and at
 * the error it leaves, which test::pendingError gives as text in the form "Type: message". The
 * others call the PyToolkit helpers and PyErrorPending directly. The tests share one piece of
 * state, the interpreter's pending error, so an error left behind by one step would be seen by the
 * next.
 */
#include <gtest/gtest.h>

#include <Python.h>

#include <functional>
#include <stdexcept>
#include <string>

#include "bindings/python/PyExceptions.hpp"
#include "bindings/python/PyToolkit.hpp"
#include "bindings/python/PyTypeManager.hpp"
#include "bindings/python/runSafe.hpp"
#include "core/exception/ThrowIt.hpp"
#include "support/PyEval.hpp"
#include "support/expect_throw.hpp"

namespace tvx::python
{
    namespace
    {

        class RunSafeTest : public test::LockedPythonTest
        {
        };

        // The name of this function is part of what is tested: the log built by THROWF names the
        // throwing function, and the first test searches it for "thrown in function raise at ".
        template <typename E> [[noreturn]] void raise(const char *text) { throwNow(THROWF(E) << text); }

        TEST_F(RunSafeTest, EveryFailureBecomesItsPythonError)
        {
            auto &manager = PyToolkit::getTypeManager();
            // The names of these two error types are read from the types themselves, since the
            // part of the expected text before the colon is the type's tp_name.
            const std::string reference_error = reinterpret_cast<PyTypeObject *>(manager.getReferenceError())->tp_name;
            const std::string class_error = reinterpret_cast<PyTypeObject *>(manager.getClassNotFoundError())->tp_name;
            struct Case
            {
                std::function<PyObject *()> body;
                // The whole expected text, or only its start when full_log is set.
                std::string error;
                // The full log message is asserted by its start and its end.
                bool full_log = false;
            };
            // Permission, input and internal errors show the bare description, the last two with
            // the newline that ends it; bad address, missing class and index errors show the full
            // log. Standard exceptions give their what() text, and a thrown int, which has none,
            // gives a fixed one.
            const Case cases[] = {
                {[]() -> PyObject * { throw PermissionException("not yours"); }, "PermissionError: not yours"},
                {[]() -> PyObject * { raise<BadAddressException>("bad address"); }, reference_error + ": ", true},
                {[]() -> PyObject * { raise<ClassNotFoundException>("no class"); }, class_error + ": ", true},
                {[]() -> PyObject * { raise<IndexException>("no index"); }, "IndexError: ", true},
                {[]() -> PyObject * { raise<InputException>("bad input"); }, "RuntimeError: bad input\n"},
                {[]() -> PyObject * { raise<InternalException>("broken"); }, "RuntimeError: broken\n"},
                {[]() -> PyObject * { throw std::out_of_range("too far"); }, "RuntimeError: too far"},
                {[]() -> PyObject * { throw 42; }, "RuntimeError: Unknown exception"},
                {[]() -> PyObject * {
                     // PyErrorPending says that the Python error is already set, so the handler
                     // has to keep it: the OverflowError comes out as it is and not as a
                     // RuntimeError.
                     PyErr_SetString(PyExc_OverflowError, "kept");
                     PyErrorPending::raise();
                 },
                 "OverflowError: kept"},
                {[]() -> PyObject * {
                     // An exception thrown with an unrelated error pending replaces it.
                     PyErr_SetString(PyExc_KeyError, "stale");
                     raise<InputException>("mine");
                 },
                 "RuntimeError: mine\n"},
            };
            for (const auto &c : cases) {
                EXPECT_EQ(runSafe(c.body), nullptr);
                const std::string error = test::pendingError();
                if (c.full_log) {
                    // With start position 0, rfind can match only at index 0, so this tests the
                    // beginning of the text. "N3tvx" is how the Itanium C++ ABI begins the mangled
                    // name of a type nested in namespace tvx.
                    EXPECT_EQ(error.rfind(c.error + "Exception N3tvx", 0), 0u) << error;
                    EXPECT_NE(error.find("thrown in function raise at "), std::string::npos) << error;
                } else {
                    EXPECT_EQ(error, c.error);
                }
            }
        }

        TEST_F(RunSafeTest, APendingErrorWinsAndTheResultIsFreed)
        {
            // A number this large is outside CPython's cache of small integers, so the object is
            // new and nobody else changes its count.
            PyObject *value = PyLong_FromLong(123456789);
            // This second reference keeps the object alive once runSafe has released the one the
            // body returned. The count is 2 before the call and must be 1 after it.
            Py_INCREF(value);
            const auto before = Py_REFCNT(value);
            PyObject *result = runSafe([value]() -> PyObject * {
                PyErr_SetString(PyExc_ValueError, "pending");
                return value;
            });
            EXPECT_EQ(result, nullptr);
            EXPECT_EQ(Py_REFCNT(value), before - 1);
            EXPECT_EQ(test::pendingError(), "ValueError: pending");
            Py_DECREF(value);
        }

        TEST_F(RunSafeTest, ResultsAndArgumentsPassThrough)
        {
            // The temporary PyRef lives to the end of the full expression, so the borrowed pointer
            // stays valid during the call. The body adds 40 and 2.
            PyObject *result = runSafe([](PyObject *a, long b) { return PyLong_FromLong(PyLong_AsLong(a) + b); },
                                       test::PyRef(PyLong_FromLong(40)).get(), 2L);
            test::PyRef held(result);
            ASSERT_NE(result, nullptr);
            EXPECT_EQ(PyLong_AsLong(result), 42);
            // Null without an error stays so.
            EXPECT_EQ(runSafe([]() -> PyObject * { return nullptr; }), nullptr);
            EXPECT_FALSE(PyErr_Occurred());
        }

        TEST_F(RunSafeTest, ErrorHelpers)
        {
            PyErr_SetString(PyExc_ImportError, "No module named 'nowhere'");
            // With an error pending, its message follows the prefix and the second argument goes
            // unused; the error is consumed. The next call has none pending, so the second
            // argument is appended instead.
            EXPECT_EQ(test::descOf<InputException>([] {
                          PyToolkit::throwErrorWithPyErrorCheck("Failed to unload CALLABLE: ", "could not import module");
                      }),
                      "Failed to unload CALLABLE: No module named 'nowhere'\n");
            EXPECT_FALSE(PyErr_Occurred());
            EXPECT_EQ(test::descOf<InputException>(
                          [] { PyToolkit::throwErrorWithPyErrorCheck("Failed to unload CALLABLE: ", "attribute missing"); }),
                      "Failed to unload CALLABLE: attribute missing\n");
            PyErr_SetString(PyExc_ValueError, "last one");
            // Gives the message alone, without "ValueError: ", and clears the error.
            EXPECT_EQ(PyToolkit::getLastError(), "last one");
            EXPECT_FALSE(PyErr_Occurred());
            // The largest 64-bit value shows that the number is written as unsigned: through a
            // signed type it would read -1.
            PyToolkit::setError(PyToolkit::getTypeManager().getBadPrefixError(), 0xFFFFFFFFFFFFFFFFull);
            EXPECT_EQ(test::pendingError(), "BadPrefixError: 18446744073709551615");
            test::PyRef yes(PyBool_fromBool(true)), no(PyBool_fromBool(false));
            EXPECT_EQ(yes.get(), Py_True);
            EXPECT_EQ(no.get(), Py_False);
        }

        TEST_F(RunSafeTest, OnlyAnErrorThatIsNoExceptionStandsAsAnInterrupt)
        {
            struct Case
            {
                PyObject *error;
                bool passes;
            };
            // The first three derive from BaseException directly, the next three from Exception.
            // The null row stands for no pending error.
            const Case cases[] = {
                {PyExc_KeyboardInterrupt, true}, {PyExc_SystemExit, true}, {PyExc_GeneratorExit, true},
                {PyExc_ImportError, false},      {PyExc_ModuleNotFoundError, false},
                {PyExc_MemoryError, false},      {nullptr, false},
            };
            for (const auto &c : cases) {
                if (c.error) {
                    PyErr_SetString(c.error, "pending");
                }
                bool passed = false;
                try {
                    PyErrorPending::raiseIfInterrupt();
                } catch (const PyErrorPending &) {
                    passed = true;
                }
                EXPECT_EQ(passed, c.passes) << (c.error ? reinterpret_cast<PyTypeObject *>(c.error)->tp_name : "none");
                // Either way the error is left as it was, for the caller to keep or clear.
                EXPECT_EQ(PyErr_Occurred(), c.error);
                // Without this the MemoryError would still be pending in the null row, which
                // expects no error at all.
                PyErr_Clear();
            }
        }

    }
}
