#include "bindings/python/collections/PyDictView.hpp"

#include "bindings/python/PyExceptions.hpp"
#include "bindings/python/PyToolkit.hpp"
#include "bindings/python/Utils.hpp"
#include "bindings/python/collections/PyDict.hpp"
#include "bindings/python/collections/PySetCalls.hpp"

namespace tvx::python
{

    using object_model::DictIterator;
    using object_model::DictView;
    using namespace collection_calls;

    namespace
    {
        // The view of a dict whose prefix is still open.
        const DictView &viewOf(PyObject *self)
        {
            const DictView &view = reinterpret_cast<DictViewObject *>(self)->ext();
            liveCollection(view.getDict());
            return view;
        }

        PyObject *DictViewObject_newInternal(PyTypeObject *type) { return type->tp_alloc(type, 0); }

        PyObject *DictViewObject_new(PyTypeObject *type, PyObject *, PyObject *)
        {
            auto lock = PyToolkit::lockPyApi();
            return DictViewObject_newInternal(type);
        }

        void PyAPI_DictViewObject_del(DictViewObject *self)
        {
            if (!PyToolkit::isValid()) {
                return;
            }
            auto lock = PyToolkit::lockPyApi();
            self->destroyExt();
            Py_TYPE(self)->tp_free(self);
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
            return reading([self]() {
                return tryMakeIterator(DictIteratorObjectType, viewOf(self).getIterator());
            });
        }

        PyMappingMethods DictViewObject_as_mapping = [] {
            PyMappingMethods mapping = {};
            mapping.mp_length = PyAPI_DictViewObject_len;
            return mapping;
        }();

        PyMethodDef DictViewObject_methods[] = {{nullptr, nullptr, 0, nullptr}};

        PyTypeObject makeDictViewType()
        {
            PyTypeObject type = {};
            Py_SET_REFCNT(&type, 1);
            type.tp_name = "Dict";
            type.tp_doc = "tarvex dict collection object";
            type.tp_basicsize = sizeof(DictViewObject);
            type.tp_flags = Py_TPFLAGS_DEFAULT;
            type.tp_dealloc = reinterpret_cast<destructor>(PyAPI_DictViewObject_del);
            type.tp_as_mapping = &DictViewObject_as_mapping;
            type.tp_iter = PyAPI_DictViewObject_iter;
            type.tp_methods = DictViewObject_methods;
            type.tp_new = DictViewObject_new;
            type.tp_alloc = PyType_GenericAlloc;
            type.tp_free = PyObject_Free;
            return type;
        }
    }

    PyTypeObject DictViewObjectType = makeDictViewType();

    bool DictViewObject_Check(PyObject *obj) { return obj && Py_TYPE(obj) == &DictViewObjectType; }

    DictViewObject *DictViewDefaultObject_new()
    {
        return reinterpret_cast<DictViewObject *>(DictViewObject_newInternal(&DictViewObjectType));
    }

    PyObject *makeDictView(PyObject *dict_object, object_model::Dict &dict, object_model::IteratorType kind)
    {
        return reading([&]() -> PyObject * {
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
