#pragma once

// Forward names of the interpreter's types, so that headers which only pass
// pointers along need not include Python.h.
struct _object;
using PyObject = _object;
struct _typeobject;
using PyTypeObject = _typeobject;
struct _ts;
using PyThreadState = _ts;
