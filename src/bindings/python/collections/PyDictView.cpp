/*
 * Lets Python take the length of a stored dict's view and iterate over it, and makes the view
 * objects themselves. makeDictView allocates a wrapper and binds it to the dict and the dict's
 * Python object. After that, the length and iteration slots reach the view through viewOf, which
 * tests the dict's prefix anew on each call. An object that comes from the new slot alone is
 * allocated but bound to no dict.
 */
#include "bindings/python/collections/PyDictView.hpp"

#include "bindings/python/PyExceptions.hpp"
#include "bindings/python/PyToolkit.hpp"
#include "bindings/python/Utils.hpp"
#include "bindings/python/collections/PyDict.hpp"
#include "bindings/python/collections/PyHashedCollection.hpp"
#include "bindings/python/collections/PySetCalls.hpp"

namespace tvx::python
{

    using object_model::DictIterator;
    using object_model::DictView;
    using namespace collection_calls;
    using namespace hashed_collection;

    namespace
    {
        // The view of a dict whose prefix is still open.
        const DictView &viewOf(PyObject *self)
        {
            const DictView &view = reinterpret_cast<DictViewObject *>(self)->ext();
            // Called for its refusal alone: a closed prefix stops the slot here, before the view
            // is read.
            liveCollection(view.getDict());
            return view;
        }

        // Unlike the collections' own, under the API mutex.
        PyObject *DictViewObject_new(PyTypeObject *type, PyObject *args, PyObject *kwargs)
        {
            auto lock = PyToolkit::lockPyApi();
            return allocate(type, args, kwargs);
        }

        // The dict's own current count: no refresh, as the view reads the dict it holds.
        Py_ssize_t PyAPI_DictViewObject_len(PyObject *self)
        {
            return readingSize([self]() -> Py_ssize_t {
                return static_cast<Py_ssize_t>(viewOf(self).size());
            });
        }

        PyObject *PyAPI_DictViewObject_iter(PyObject *self)
        {
            // viewOf runs before the iterator object is allocated, so a refused view leaves
            // nothing to release.
            return reading([self]() {
                return tryMakeIterator(DictIteratorObjectType, viewOf(self).getIterator());
            });
        }

        // Starting from a zeroed table leaves the subscript slots null, so view[key] is not
        // supported.
        PyMappingMethods DictViewObject_as_mapping = [] {
            PyMappingMethods mapping = {};
            mapping.mp_length = PyAPI_DictViewObject_len;
            return mapping;
        }();

        PyMethodDef DictViewObject_methods[] = {{nullptr, nullptr, 0, nullptr}};
    }

    // The allocation replaces the default of Slots, which takes no lock. The slots not named here
    // stay null, and PyType_Ready fills those that can be inherited from the base type.
    PyTypeObject DictViewObjectType = typeOf<DictView>(
        "Dict", "tarvex dict collection object",
        {.mapping = &DictViewObject_as_mapping,
         .iter = PyAPI_DictViewObject_iter,
         .methods = DictViewObject_methods,
         .allocation = DictViewObject_new});

    bool DictViewObject_Check(PyObject *obj) { return isOf(obj, DictViewObjectType); }

    DictViewObject *DictViewDefaultObject_new() { return emptyWrapper<DictView>(DictViewObjectType); }

    PyObject *makeDictView(PyObject *dict_object, object_model::Dict &dict, object_model::IteratorType kind)
    {
        return reading([&]() -> PyObject * {
            // Must come before the first allocation, as it completes the type's inherited slots;
            // on a type that is already ready it returns at once.
            if (PyType_Ready(&DictViewObjectType) < 0) {
                return nullptr;
            }
            auto *view = DictViewDefaultObject_new();
            if (!view) {
                return nullptr;
            }
            view->makeNew(dict, dict_object, kind);
            return reinterpret_cast<PyObject *>(view);
        });
    }

}
