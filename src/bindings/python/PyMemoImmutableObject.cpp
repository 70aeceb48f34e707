#include "bindings/python/PyMemoImmutableObject.hpp"

#include <Python.h>

#include "bindings/python/MemoTypeCheck.hpp"
#include "workspace/AtomicContext.hpp"

namespace tvx::python
{

    using object_model::ObjectImmutableImpl;

    namespace
    {
        // An atomic section's cancel: the next access maps the record again. An
        // embedded view reads through its root, which has its own entry.
        void detachMemoImmutableObject(PyObject *wrapper)
        {
            if (PyEmbeddedMemo_Check(wrapper)) {
                return;
            }
            if (const ObjectImmutableImpl *object = tryExtractMemoImmutableObject(wrapper); object && !object->isNull()) {
                object->detach();
            }
        }

        const DetachFunctionRegistrar immutable_detach(bindings::TypeId::MEMO_IMMUTABLE_OBJECT,
                                                       detachMemoImmutableObject);
    }

    ObjectImmutableImpl *tryExtractMemoImmutableObject(PyObject *obj)
    {
        if (!PyMemo_Check<ObjectImmutableImpl>(obj)) {
            return nullptr;
        }
        return &MemoImmutableObject::of(obj)->modifyExt();
    }

}
