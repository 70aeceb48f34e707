/*
 * Lets a test run C++ code in the middle of a datetime operation. Python asks a tzinfo for its
 * offset when it hashes an aware datetime, for example, and HookedZone.utcoffset then calls
 * offset_called, which runs the armed action. Action and call count are file-wide, and each new
 * OffsetHook resets them.
 */
#include "support/OffsetHook.hpp"

#include <exception>
#include <utility>

#include "support/PyEval.hpp"

namespace tvx::test
{

    namespace
    {
        std::function<void()> g_action;
        long g_calls = 0;

        PyObject *offsetCalled(PyObject *, PyObject *)
        {
            // Counts each call, with or without an armed action.
            ++g_calls;
            if (g_action) {
                const std::function<void()> action = std::move(g_action);
                // Cleared before the action runs, so an offset asked for inside it does not run it
                // again; the action may also arm a new one.
                g_action = nullptr;
                try {
                    action();
                } catch (const std::exception &e) {
                    PyErr_SetString(PyExc_RuntimeError, e.what());
                    // The null return makes utcoffset raise, so the failure surfaces in the
                    // datetime operation that asked.
                    return nullptr;
                }
            }
            Py_RETURN_NONE;
        }

        PyMethodDef g_offset_called = {"offset_called", offsetCalled, METH_NOARGS, nullptr};
    }

    OffsetHook::OffsetHook()
    {
        g_action = nullptr;
        g_calls = 0;
        PyObject *function = PyCFunction_New(&g_offset_called, nullptr);
        if (!function || PyObject_SetAttrString(PyImport_AddModule("__main__"), "offset_called", function) != 0) {
            std::terminate();
        }
        Py_DECREF(function);
        pyExec("import datetime as _hooked_datetime\n"
               "class HookedZone(_hooked_datetime.tzinfo):\n"
               "    def utcoffset(self, dt):\n"
               "        offset_called()\n"
               "        return _hooked_datetime.timedelta(hours=2)\n"
               "    def dst(self, dt):\n"
               "        return _hooked_datetime.timedelta(0)\n"
               "    def tzname(self, dt):\n"
               "        return 'hooked'\n");
    }

    OffsetHook::~OffsetHook()
    {
        g_action = nullptr;
        pyExec("del HookedZone, offset_called\n");
    }

    PyObject *OffsetHook::datetime() const
    {
        return pyEval("_hooked_datetime.datetime(2021, 3, 4, 5, 6, 7, tzinfo=HookedZone())");
    }

    void OffsetHook::arm(std::function<void()> action) { g_action = std::move(action); }

    bool OffsetHook::armed() const { return static_cast<bool>(g_action); }

    long OffsetHook::calls() const { return g_calls; }

}
