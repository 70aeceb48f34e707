/*
 * Gives a str's UTF-8 text as a C string unless it holds a NUL: "ab", NUL, "c" has size 4 but
 * would read as "ab".
 */
#include "bindings/python/module/PyText.hpp"

#include <cstring>

namespace tvx::python
{

    const char *cStringOf(PyObject *str)
    {
        Py_ssize_t size = 0;
        const char *text = PyUnicode_AsUTF8AndSize(str, &size);
        if (text && std::memchr(text, 0, static_cast<std::size_t>(size))) {
            PyErr_SetString(PyExc_ValueError, "embedded null character");
            return nullptr;
        }
        // The text belongs to the str and is valid only while the str lives.
        return text;
    }

}
