#pragma once

#include "bindings/python/PyForward.hpp"

namespace tvx::python
{

    // Whether the innermost Python frame of the calling thread runs the own code
    // of the instance's class: a code object of a function, property accessor,
    // class or static method found in the dict of a type in the instance type's
    // MRO, of a function these wrap (`__wrapped__`, functions held in their
    // closures: decorated methods), or nested in any of them (comprehensions,
    // lambdas, inner functions). A thread without a Python frame runs none.
    // The set is gathered once per type, on first use, and kept (with the type)
    // for the life of the process: code added to a class later does not count.
    // REQUIRES: the interpreter lock and the API mutex.
    bool isRunningClassCode(PyTypeObject *type);

}
