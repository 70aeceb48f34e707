#pragma once

#include <Python.h>

#include <cstdint>
#include <optional>

namespace tvx
{
    class BDevStorage;
}

namespace tvx::python
{

    // copy_prefix(output, prefix=None, page_io_step_size=None, meta_io_step_size=None):
    // a new prefix file at `output` holding what the prefix has committed. Takes
    // the API mutex; every failure becomes a Python error.
    PyObject *PyAPI_copyPrefix(PyObject *self, PyObject *args, PyObject *kwargs);

    // Creates `output` and copies `source` into it: None, or null with OSError
    // set when `output` ends in "/" or a file or link already sits there (never
    // overwritten nor followed). A copy that fails once the file exists removes it.
    PyObject *tryCopyPrefixImpl(BDevStorage &source, const char *output,
                                std::optional<std::uint64_t> page_io_step_size,
                                std::optional<std::uint64_t> meta_io_step_size);

}
