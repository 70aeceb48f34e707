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

}
