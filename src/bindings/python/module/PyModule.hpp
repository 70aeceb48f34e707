#pragma once

#include <Python.h>

// The entry point of the extension module `tarvex`, the one symbol it exports
// (the rest is hidden, see CMakeLists.txt). Programs that embed the
// interpreter with the module built in register it before the interpreter
// starts: PyImport_AppendInittab("tarvex", PyInit_tarvex).
extern "C" __attribute__((visibility("default"))) PyObject *PyInit_tarvex();
