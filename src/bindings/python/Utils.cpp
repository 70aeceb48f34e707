#include "bindings/python/Utils.hpp"

#include <Python.h>

#include "bindings/python/PyExceptions.hpp"
#include "bindings/python/PyToolkit.hpp"
#include "core/exception/ThrowIt.hpp"

namespace tvx::python
{

    namespace
    {
        using ObjectSharedPtr = PyToolkit::ObjectSharedPtr;

        ObjectSharedPtr iteratorOf(PyObject *obj)
        {
            ObjectSharedPtr iterator(PyObject_GetIter(obj));
            if (!iterator) {
                PyErr_Clear();
                throwNow(THROWF(InputException) << "argument must be an iterable");
            }
            return iterator;
        }

        // The next item, empty at the end; a raising iterator throws.
        ObjectSharedPtr nextOf(PyObject *iterator)
        {
            ObjectSharedPtr item(PyIter_Next(iterator));
            if (!item && PyErr_Occurred()) {
                PyErrorPending::raise();
            }
            return item;
        }
    }

    bool has_all_elements_same(PyObject *self, PyObject *other_iterator)
    {
        ObjectSharedPtr own = iteratorOf(self);
        for (;;) {
            ObjectSharedPtr mine = nextOf(own.get());
            ObjectSharedPtr theirs = nextOf(other_iterator);
            if (!mine || !theirs) {
                return !mine && !theirs;
            }
            const int differ = PyObject_RichCompareBool(mine.get(), theirs.get(), Py_NE);
            if (differ < 0) {
                PyErrorPending::raise();
            }
            if (differ) {
                return false;
            }
        }
    }

    bool has_all_elements_in_collection(PyObject *collection, PyObject *other,
                                        bool (*contains)(PyObject *collection, PyObject *item))
    {
        ObjectSharedPtr iterator = iteratorOf(other);
        while (ObjectSharedPtr item = nextOf(iterator.get())) {
            if (!contains(collection, item.get())) {
                return false;
            }
        }
        return true;
    }

    PyObject *itemsText(PyObject *self, const char *open, const char *close)
    {
        const int entered = Py_ReprEnter(self);
        if (entered != 0) {
            return entered > 0 ? PyUnicode_FromFormat("%s...%s", open, close) : nullptr;
        }
        struct Leave
        {
            PyObject *m_self;
            ~Leave() { Py_ReprLeave(m_self); }
        } leave {self};
        ObjectSharedPtr parts(PyList_New(0));
        ObjectSharedPtr iterator(parts ? PyObject_GetIter(self) : nullptr);
        if (!iterator) {
            return nullptr;
        }
        while (ObjectSharedPtr item = nextOf(iterator.get())) {
            ObjectSharedPtr text(PyObject_Repr(item.get()));
            if (!text || PyList_Append(parts.get(), text.get()) < 0) {
                return nullptr;
            }
        }
        ObjectSharedPtr separator(PyUnicode_FromString(", "));
        ObjectSharedPtr joined(separator ? PyUnicode_Join(separator.get(), parts.get()) : nullptr);
        return joined ? PyUnicode_FromFormat("%s%U%s", open, joined.get(), close) : nullptr;
    }

    void refuseClosedPrefix() { throwNow(THROWF(InternalException) << "Object instance inaccessible"); }

}
