#pragma once

#include <Python.h>

namespace tvx::python
{

    // The UTF-8 text of a str, to be passed on as a C string: null with the
    // interpreter's error set when it has none (TypeError for a non-str,
    // UnicodeEncodeError) or when it holds a NUL (ValueError "embedded null
    // character"), where the C string would end early and name something else.
    const char *cStringOf(PyObject *str);

}
