/*
 * Runs Python source for tests in the namespace of __main__, which serves as both globals and
 * locals, so names bound by pyExec are visible to later pyEval calls. Source that raises ends the
 * process, while pendingError turns an error left by other calls into text.
 */
#include "support/PyEval.hpp"

#include <cstdio>
#include <cstdlib>

namespace tvx::test
{

    namespace
    {
        // A borrowed reference, which callers must not release.
        PyObject *mainDict() { return PyModule_GetDict(PyImport_AddModule("__main__")); }

        [[noreturn]] void abortWith(const std::string &code)
        {
            PyErr_Print();
            std::fprintf(stderr, "python failed: %s\n", code.c_str());
            std::abort();
        }
    }

    PyObject *pyEval(const std::string &expression)
    {
        PyObject *result = PyRun_String(expression.c_str(), Py_eval_input, mainDict(), mainDict());
        if (!result) {
            abortWith(expression);
        }
        return result;
    }

    void pyExec(const std::string &code)
    {
        PyObject *result = PyRun_String(code.c_str(), Py_file_input, mainDict(), mainDict());
        if (!result) {
            abortWith(code);
        }
        Py_DECREF(result);
    }

    std::string pendingError()
    {
        if (!PyErr_Occurred()) {
            return {};
        }
        PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
        PyErr_Fetch(&type, &value, &traceback);
        PyErr_NormalizeException(&type, &value, &traceback);
        std::string text = reinterpret_cast<PyTypeObject *>(type)->tp_name;
        if (PyObject *str = value ? PyObject_Str(value) : nullptr) {
            text += ": ";
            text += PyUnicode_AsUTF8(str);
            Py_DECREF(str);
        }
        Py_XDECREF(type);
        Py_XDECREF(value);
        Py_XDECREF(traceback);
        // The fetch already took the original error; this drops one that str() of the value may
        // have raised, in which case the text is the type name alone.
        PyErr_Clear();
        return text;
    }

}
