#pragma once

#include "bindings/python/PyForward.hpp"

namespace tvx::object_model
{
    class Object;
    class ObjectImmutableImpl;
}

namespace tvx::python
{

    // The module's handlers by which memo types are recognised: a memo type's kind
    // is told by its deallocator, a singleton type by its constructor.
    struct MemoHandlers
    {
        void (*m_memo_dealloc)(PyObject *) = nullptr;
        void (*m_immutable_memo_dealloc)(PyObject *) = nullptr;
        void (*m_embedded_memo_dealloc)(PyObject *) = nullptr;
        PyObject *(*m_singleton_new)(PyTypeObject *, PyObject *, PyObject *) = nullptr;
    };

    // Records the handlers, once per process, at start-up (before any type test
    // runs on another thread); until then nothing is a memo type. Setting other
    // handlers later throws InternalException "Memo handlers already set".
    void setMemoHandlers(const MemoHandlers &handlers);
    const MemoHandlers &getMemoHandlers();

    // T is tvx::object_model::Object (mutable) or ObjectImmutableImpl (immutable).
    template <typename T> bool PyMemoType_Check(PyTypeObject *type);
    template <typename T> bool PyMemo_Check(PyObject *obj);
    // Either kind; embedded-memo types excluded. False for null.
    bool PyAnyMemoType_Check(PyTypeObject *type);
    bool PyAnyMemo_Check(PyObject *obj);
    bool PyMemoType_IsSingleton(PyTypeObject *type);
    bool PyEmbeddedMemoType_Check(PyTypeObject *type);
    bool PyEmbeddedMemo_Check(PyObject *obj);

    template <> bool PyMemoType_Check<object_model::Object>(PyTypeObject *type);
    template <> bool PyMemoType_Check<object_model::ObjectImmutableImpl>(PyTypeObject *type);
    template <> bool PyMemo_Check<object_model::Object>(PyObject *obj);
    template <> bool PyMemo_Check<object_model::ObjectImmutableImpl>(PyObject *obj);

}
