#pragma once

#include <Python.h>

// The entry point of the extension module `tarvex`. Programs that embed the
// interpreter with the module built in register it before the interpreter
// starts: PyImport_AppendInittab("tarvex", PyInit_tarvex).
extern "C" PyObject *PyInit_tarvex();
