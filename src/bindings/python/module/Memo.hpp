#pragma once

#include <Python.h>

#include <string>
#include <vector>

#include "bindings/python/Migration.hpp"

namespace tvx::python
{

    // _wrap_memo_type: the front (API mutex, error mapping) and its body.
    PyObject *PyAPI_wrapPyClass(PyObject *self, PyObject *args, PyObject *kwargs);
    PyObject *tryWrapPyClass(PyObject *args, PyObject *kwargs);

    // A new memo type deriving from `type`, registered with the type manager and
    // published in the class's module; null with the interpreter's error set.
    // The refusals below throw (nothing registered).
    PyObject *wrapPyType(PyTypeObject *type, bool singleton, bool no_default_tags, const char *prefix_name,
                         const char *type_id, const char *py_file, std::vector<std::string> &&init_vars,
                         PyObject *dyn_prefix, std::vector<Migration> &&migrations, bool access_control);

    // The heap type over the class with the mutable kind's slots; null with the
    // error of the type creation.
    template <typename T> PyTypeObject *PyMemoType_FromSpec(PyTypeObject *base, const char *name, bool singleton);

    // module.__name__ + "." + the type's tp_name (no module: the tp_name alone).
    std::string getMemoTypeName(PyObject *module, PyTypeObject *type);
    // New reference to sys.modules[name], or null (no error set) when absent.
    PyObject *findModule(PyObject *module_name);
    // The object as a type, or null with TypeError "Argument must be a type".
    PyTypeObject *castToType(PyObject *obj);
    // base_dict's entries whose keys are not in names, then own_dict's whose keys
    // are (every own entry when names is empty): a new dict, or null.
    PyObject *mergeDicts(PyObject *base_dict, PyObject *own_dict, const std::vector<const char *> &names);

    // Into dict: "singleton" (bool) and "prefix" (the scope prefix, "" unscoped).
    void MemoType_get_info(PyTypeObject *type, PyObject *dict);
    // The next use resolves the type's scope prefix again.
    void MemoType_close(PyTypeObject *type);

    // The UTF-8 text of a str or the bytes of a bytes object; else TypeError
    // "%s() argument '%s' must be str or bytes, not %s" and null.
    const char *parseStringLikeArgument(PyObject *obj, const char *function_name, const char *argument_name);

    // py_migrations as Migrations: None or null gives none. InputException
    // "Expected list of tuples" / "Expected list of strings".
    std::vector<Migration> extractMigrations(PyObject *py_migrations);

}
