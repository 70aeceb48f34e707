/*
 * Turns stored list and tuple wrappers into plain Python objects, so that a test can compare or
 * print them. toNative descends through the wrappers and builds the result from the inside out;
 * nativeRepr prints that result. A failure travels up as null with a Python error pending, and
 * nativeRepr ends it by clearing the error.
 */
#include "support/StoredCollections.hpp"

#include "bindings/python/collections/PyList.hpp"
#include "bindings/python/collections/PyTuple.hpp"
#include "core/exception/Exceptions.hpp"

namespace tvx::test
{

    PyObject *toNative(PyObject *obj)
    {
        using namespace tvx::python;
        try {
            if (ListObject_Check(obj)) {
                const auto &list = reinterpret_cast<ListObject *>(obj)->ext();
                PyObject *result = PyList_New(0);
                for (std::uint64_t i = 0; i < list.size(); ++i) {
                    // A handle that getItem returns by value lives until the end of this
                    // statement, so the borrowed pointer stays valid through the recursive call.
                    PyObject *item = toNative(list.getItem(i).get());
                    if (!item) {
                        Py_DECREF(result);
                        return nullptr;
                    }
                    // PyList_Append takes its own reference, so the one from toNative has to be
                    // dropped.
                    PyList_Append(result, item);
                    Py_DECREF(item);
                }
                return result;
            }
            if (TupleObject_Check(obj)) {
                const auto &tuple = reinterpret_cast<TupleObject *>(obj)->ext();
                PyObject *result = PyTuple_New(static_cast<Py_ssize_t>(tuple.size()));
                for (std::size_t i = 0; i < tuple.size(); ++i) {
                    PyObject *item = toNative(tuple.getItem(i).get());
                    if (!item) {
                        // Slots not yet filled are null, which the tuple's deallocation accepts.
                        Py_DECREF(result);
                        return nullptr;
                    }
                    // PyTuple_SET_ITEM takes over the reference, so no decref follows as it does
                    // for lists.
                    PyTuple_SET_ITEM(result, static_cast<Py_ssize_t>(i), item);
                }
                return result;
            }
        } catch (const std::exception &e) {
            PyErr_SetString(PyExc_RuntimeError, e.what());
            return nullptr;
        }
        // A native container is not searched: a wrapper held in a plain dict stays a wrapper.
        Py_INCREF(obj);
        return obj;
    }

    std::string nativeRepr(PyObject *obj)
    {
        PyObject *native = toNative(obj);
        if (!native) {
            PyErr_Clear();
            return "<error>";
        }
        PyObject *text = PyObject_Repr(native);
        Py_DECREF(native);
        if (!text) {
            PyErr_Clear();
            return "<error>";
        }
        // Copied before the decref, because the UTF-8 buffer belongs to the text object.
        std::string result = PyUnicode_AsUTF8(text);
        Py_DECREF(text);
        return result;
    }

}
