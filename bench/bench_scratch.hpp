#pragma once

#include <Python.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

namespace tvx::bench
{

    // The workspace locks files and caches wrappers through the interpreter:
    // started on first use and left running, its lock held, until exit.
    inline void startPython()
    {
        static const bool started = [] {
            Py_InitializeEx(0);
            return true;
        }();
        (void)started;
    }

    // A directory of its own under /tmp, removed with everything in it.
    class ScratchDir
    {
    public:
        ScratchDir()
        {
            char name[] = "/tmp/tvx-bench-XXXXXX";
            if (!::mkdtemp(name)) {
                std::abort();
            }
            m_path = name;
        }
        ~ScratchDir()
        {
            std::error_code ignored;
            std::filesystem::remove_all(m_path, ignored);
        }
        ScratchDir(const ScratchDir &) = delete;
        ScratchDir &operator=(const ScratchDir &) = delete;

        const std::string &path() const { return m_path; }
        std::string file(const char *name) const { return (std::filesystem::path(m_path) / name).string(); }

    private:
        std::string m_path;
    };

}
