#pragma once

#include <Python.h>

#include <string>

#include "support/EmbeddedPython.hpp"

namespace tvx::test
{

    // A test that holds the interpreter lock for its whole body.
    class LockedPythonTest : public EmbeddedPythonTest
    {
    protected:
        void SetUp() override { m_gil = PyGILState_Ensure(); }
        void TearDown() override
        {
            PyErr_Clear();
            PyGILState_Release(m_gil);
        }

    private:
        PyGILState_STATE m_gil;
    };

    // Evaluates an expression in __main__: a new reference; aborts the test run
    // (with the error printed) when it raises. REQUIRES: the interpreter lock.
    PyObject *pyEval(const std::string &expression);
    // Runs statements in __main__; REQUIRES: the interpreter lock. Aborts on a raise.
    void pyExec(const std::string &code);
    // The pending error's type name and str() of its value (cleared); "" when none.
    std::string pendingError();

    // Owns one reference for a test's scope.
    class PyRef
    {
    public:
        explicit PyRef(PyObject *obj = nullptr) : m_obj(obj) {}
        PyRef(const PyRef &) = delete;
        PyRef &operator=(const PyRef &) = delete;
        ~PyRef() { Py_XDECREF(m_obj); }
        PyObject *get() const { return m_obj; }
        operator PyObject *() const { return m_obj; }

    private:
        PyObject *m_obj;
    };

}
