#pragma once

#include <Python.h>

#include <string>
#include <vector>

namespace tvx::python
{

    // _make_enum(input, values=None, type_id=None, prefix=None): the Enum object
    // registered for the definition, made and registered when there is none.
    PyObject *PyAPI_makeEnum(PyObject *self, PyObject *args, PyObject *kwargs);
    // is_enum(x): x's type is exactly Enum.
    PyObject *PyAPI_isEnum(PyObject *self, PyObject *const *args, Py_ssize_t nargs);

    // The registered Enum of an equal definition (empty module name), or a new
    // one registered under every key of its definition. RuntimeError "Enum type
    // already defined with different values: " + name + " in module " + module
    // when the registered one differs. type_id, prefix: null for none.
    // REQUIRES: the API mutex and the interpreter lock.
    PyObject *tryMakeEnum(const std::string &name, const std::vector<std::string> &values, const char *type_id,
                          const char *prefix);

}
