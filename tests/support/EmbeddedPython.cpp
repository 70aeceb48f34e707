#include "support/EmbeddedPython.hpp"

#include <Python.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "bindings/python/module/PyModule.hpp"

#if defined(__SANITIZE_ADDRESS__)
// The interpreter keeps its allocations until the process exits, and LeakSanitizer
// cannot follow pointers held in its own arenas (mmap'd, never scanned), so every
// live Python object looks leaked. Built into the test binary so that ctest, the
// binary run by hand and death-test children all get it; C++ allocations outside
// the interpreter are still checked.
extern "C" __attribute__((visibility("default"), used)) const char *__lsan_default_suppressions()
{
    return "leak:libpython3\n";
}
#endif

namespace tvx::test
{

    namespace
    {

        std::once_flag g_started;
        PyThreadState *g_main_state = nullptr;

        void start()
        {
            PyConfig config;
            PyConfig_InitPythonConfig(&config);
            // The program name decides where the interpreter looks for its prefix
            // and site-packages: make it the interpreter the build found.
            PyStatus status = PyConfig_SetBytesString(&config, &config.program_name, TVX_PYTHON_EXECUTABLE);
            // Signals stay with the test runner.
            config.install_signal_handlers = 0;
            config.parse_argv = 0;
            // The module built into this program: `import tarvex` shares its core.
            if (PyImport_AppendInittab("tarvex", PyInit_tarvex) < 0) {
                std::fprintf(stderr, "cannot register the module tarvex\n");
                std::abort();
            }
            if (!PyStatus_Exception(status)) {
                status = Py_InitializeFromConfig(&config);
            }
            PyConfig_Clear(&config);
            if (PyStatus_Exception(status)) {
                std::fprintf(stderr, "cannot start the embedded interpreter: %s\n",
                             status.err_msg ? status.err_msg : "unknown error");
                std::abort();
            }
            g_main_state = PyEval_SaveThread();
        }

    }

    void startEmbeddedPython() { std::call_once(g_started, start); }

    void stopEmbeddedPython()
    {
        if (!g_main_state) {
            return;
        }
        PyEval_RestoreThread(g_main_state);
        g_main_state = nullptr;
        Py_FinalizeEx();
    }

    bool runPython(const char *code)
    {
        PyGILState_STATE state = PyGILState_Ensure();
        const bool ok = PyRun_SimpleString(code) == 0;
        PyGILState_Release(state);
        return ok;
    }

}
