// The interpreter of the fuzz programs and the seed writer.
#include <Python.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "fuzz/fuzz_target.hpp"

// The interpreter keeps its objects until exit, in arenas LeakSanitizer does not
// scan: every live Python object would look leaked.
extern "C" __attribute__((visibility("default"), used)) const char *__lsan_default_suppressions()
{
    return "leak:libpython3\n";
}

namespace tvx::fuzz
{
    void startInterpreter()
    {
        static std::once_flag started;
        std::call_once(started, [] {
            PyConfig config;
            PyConfig_InitPythonConfig(&config);
            // The interpreter the build found: its prefix holds the standard library.
            PyStatus status = PyConfig_SetBytesString(&config, &config.program_name, TVX_PYTHON_EXECUTABLE);
            config.install_signal_handlers = 0;
            config.parse_argv = 0;
            if (!PyStatus_Exception(status)) {
                status = Py_InitializeFromConfig(&config);
            }
            PyConfig_Clear(&config);
            if (PyStatus_Exception(status)) {
                std::fprintf(stderr, "cannot start the interpreter\n");
                std::abort();
            }
            PyEval_SaveThread();
        });
    }
}
