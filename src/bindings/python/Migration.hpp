#pragma once

#include <string>
#include <vector>

#include "bindings/python/shared_py_object.hpp"

namespace tvx::python
{

    // A migration: the callable that fills attributes added to a class after its
    // objects were stored, and the names of the variables it produces.
    struct Migration
    {
        shared_py_object<PyObject *> m_callable;
        std::vector<std::string> m_vars;
    };

}
