/*
 * Holds the parts of the hashed collections' Python support that do not depend on the collection's
 * C++ type, so the header's templates can share one copy. A wrapper is allocated by newWrapper,
 * bound by the caller or by the `open` callback, and entered into the fixture's language cache
 * only then. Most failures leave as C++ exceptions, while allocate, membersText's final string and
 * iteratorForLoad can also answer null with the Python error set.
 */
#include "bindings/python/collections/PyHashedCollection.hpp"

#include "bindings/python/PyExceptions.hpp"
#include "bindings/python/PyWorkspace.hpp"
#include "core/exception/ThrowIt.hpp"
#include "object_model/LangCache.hpp"
#include "workspace/Workspace.hpp"

namespace tvx::python::hashed_collection
{

    // Takes a reference of its own, so callers release the result just as they would a converted
    // item.
    ObjectSharedPtr asIs(PyObject *item, const Fixture &) { return ObjectSharedPtr::fromBorrowed(item); }

    swine_ptr<Fixture> currentFixture() { return PyToolkit::m_py_workspace.getWorkspace().getCurrentFixture(); }

    ObjectSharedPtr copyOfTuple(PyObject *tuple)
    {
        const Py_ssize_t size = PyTuple_GET_SIZE(tuple);
        ObjectSharedPtr copy(PyTuple_New(size));
        if (!copy) {
            PyErrorPending::raise();
        }
        for (Py_ssize_t i = 0; i < size; ++i) {
            PyObject *item = PyTuple_GET_ITEM(tuple, i);
            // PyTuple_SET_ITEM takes over a reference, and the source tuple keeps its own, so each
            // item needs one more.
            Py_INCREF(item);
            PyTuple_SET_ITEM(copy.get(), i, item);
        }
        return copy;
    }

    // Constructs no collection in the object and ignores the call's arguments.
    PyObject *allocate(PyTypeObject *type, PyObject *, PyObject *) { return type->tp_alloc(type, 0); }

    void refuseOtherType(const char *name, PyObject *obj)
    {
        throwNow(THROWF(InputException) << "Expected a " << name << " object, got " << Py_TYPE(obj)->tp_name);
    }

    ObjectSharedPtr newWrapper(PyTypeObject &type, const char *failure)
    {
        ObjectSharedPtr wrapper(type.tp_alloc(&type, 0));
        if (!wrapper) {
            if (failure) {
                // Python's own allocation error is dropped so that the RuntimeError with the
                // caller's text takes its place.
                PyErr_Clear();
                collection_calls::raise(PyExc_RuntimeError, failure);
            }
            PyErrorPending::raise();
        }
        return wrapper;
    }

    PyObject *publish(const swine_ptr<Fixture> &fixture, std::uint64_t address, ObjectSharedPtr wrapper)
    {
        // The wrapper still owns its reference during the add, so an exception there releases it;
        // steal then passes that reference to the caller.
        fixture->getLangCache().add(address, wrapper.get());
        return wrapper.steal();
    }

    ObjectSharedPtr unloadCached(PyTypeObject &type, const swine_ptr<Fixture> &fixture, std::uint64_t address,
                                 FlagSet<AccessOptions> access_mode,
                                 void (*open)(PyObject *wrapper, swine_ptr<Fixture> &fixture, std::uint64_t address,
                                              FlagSet<AccessOptions> access_mode))
    {
        auto &cache = fixture->getLangCache();
        // The lookup comes before any look at access_mode: with no_cache set, an object already
        // cached is still returned, and only a new one is kept out.
        if (auto cached = cache.get(address)) {
            return ObjectSharedPtr(cached.steal());
        }
        ObjectSharedPtr wrapper = newWrapper(type);
        // `open` takes the pointer by non-const reference, so it gets a local copy and the
        // caller's stays untouched.
        swine_ptr<Fixture> opened = fixture;
        // Opening comes before caching: if it throws, the unbound wrapper is released and the
        // cache never holds it.
        open(wrapper.get(), opened, address, access_mode);
        if (!access_mode[AccessOptions::no_cache]) {
            cache.add(address, wrapper.get());
        }
        return wrapper;
    }

    void requireArgs(Py_ssize_t nargs, Py_ssize_t count, const char *message)
    {
        if (nargs != count) {
            collection_calls::raise(PyExc_TypeError, message);
        }
    }

    void requireArgs(Py_ssize_t nargs, Py_ssize_t least, Py_ssize_t most, const char *too_few, const char *too_many)
    {
        // Both bounds are inclusive: with least 1 and most 2, a call with 0 arguments gets too_few
        // and one with 3 gets too_many.
        if (nargs < least) {
            collection_calls::raise(PyExc_TypeError, too_few);
        }
        if (nargs > most) {
            collection_calls::raise(PyExc_TypeError, too_many);
        }
    }

    std::string reprText(PyObject *obj)
    {
        ObjectSharedPtr repr(PyObject_Repr(obj));
        // A failed repr() skips the conversion, so both failures meet in the one test below with
        // their Python error already set.
        const char *utf8 = repr ? PyUnicode_AsUTF8(repr.get()) : nullptr;
        if (!utf8) {
            PyErrorPending::raise();
        }
        // The bytes belong to the repr object; the returned string copies them before that object
        // is released.
        return utf8;
    }

    // For members 1 and 'a' with "{" and "}", the text grows as "{", "{1", "{1, 'a'" and ends as
    // "{1, 'a'}"; with no members it is just "{}".
    PyObject *membersText(PyObject *self, const char *open, const char *close)
    {
        std::string text = open;
        ObjectSharedPtr iterator = collection_calls::iterate(self);
        bool first = true;
        while (ObjectSharedPtr item = PyToolkit::next(iterator.get())) {
            if (!first) {
                text += ", ";
            }
            text += reprText(item.get());
            first = false;
        }
        text += close;
        return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
    }

    PyObject *iteratorForLoad(PyObject *collection, const char *message)
    {
        PyObject *iterator = PyObject_GetIter(collection);
        if (!iterator) {
            // Whatever error the failed attempt set is replaced, even one raised by the object's
            // own __iter__.
            PyErr_Clear();
            PyErr_SetString(PyExc_TypeError, message);
        }
        return iterator;
    }

}
