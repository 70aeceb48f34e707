/*
 * Recognises memo types by comparing slots of a PyTypeObject with handlers registered once at
 * start-up. setMemoHandlers fills a process-wide record, and the type and object checks read it
 * without a lock, which is why it must be set before other threads run them. Object checks take
 * the object's type and defer to the type checks.
 */
#include "bindings/python/MemoTypeCheck.hpp"

#include <Python.h>

#include "bindings/python/embedded/PyEmbeddedObject.hpp"
#include "core/exception/ThrowIt.hpp"

namespace tvx::python
{

    namespace
    {
        MemoHandlers g_handlers;
        bool g_handlers_set = false;

        bool sameHandlers(const MemoHandlers &a, const MemoHandlers &b)
        {
            // All four handlers count, so a repeated registration passes only if it is identical.
            return a.m_memo_dealloc == b.m_memo_dealloc && a.m_immutable_memo_dealloc == b.m_immutable_memo_dealloc &&
                   a.m_embedded_memo_dealloc == b.m_embedded_memo_dealloc && a.m_singleton_new == b.m_singleton_new;
        }

        // A null handler matches nothing, so unset slots never make a type a memo type.
        bool hasDealloc(PyTypeObject *type, void (*dealloc)(PyObject *))
        {
            // Only this type's own slot is compared and base types are not walked, so a subtype
            // with a different deallocator does not match.
            return type && dealloc && type->tp_dealloc == dealloc;
        }
    }

    void setMemoHandlers(const MemoHandlers &handlers)
    {
        // Registering the same set again does nothing; a different set throws and leaves the first
        // one in force.
        if (g_handlers_set) {
            if (!sameHandlers(g_handlers, handlers)) {
                throwNow(THROWF(InternalException) << "Memo handlers already set");
            }
            return;
        }
        g_handlers = handlers;
        g_handlers_set = true;
    }

    const MemoHandlers &getMemoHandlers() { return g_handlers; }

    template <> bool PyMemoType_Check<object_model::Object>(PyTypeObject *type)
    {
        return hasDealloc(type, g_handlers.m_memo_dealloc);
    }

    template <> bool PyMemoType_Check<object_model::ObjectImmutableImpl>(PyTypeObject *type)
    {
        return hasDealloc(type, g_handlers.m_immutable_memo_dealloc);
    }

    template <> bool PyMemo_Check<object_model::Object>(PyObject *obj)
    {
        return obj && PyMemoType_Check<object_model::Object>(Py_TYPE(obj));
    }

    template <> bool PyMemo_Check<object_model::ObjectImmutableImpl>(PyObject *obj)
    {
        return obj && PyMemoType_Check<object_model::ObjectImmutableImpl>(Py_TYPE(obj));
    }

    bool PyAnyMemoType_Check(PyTypeObject *type)
    {
        return PyMemoType_Check<object_model::Object>(type) || PyMemoType_Check<object_model::ObjectImmutableImpl>(type);
    }

    bool PyAnyMemo_Check(PyObject *obj) { return obj && PyAnyMemoType_Check(Py_TYPE(obj)); }

    bool PyMemoType_IsSingleton(PyTypeObject *type)
    {
        // The handler is tested for null first, as a type without tp_new would otherwise count as
        // a singleton while nothing is registered.
        return type && g_handlers.m_singleton_new && type->tp_new == g_handlers.m_singleton_new;
    }

    bool PyEmbeddedMemoType_Check(PyTypeObject *type) { return hasDealloc(type, g_handlers.m_embedded_memo_dealloc); }

    // The generic view is an embedded memo object too.
    bool PyEmbeddedMemo_Check(PyObject *obj)
    {
        // The generic view is matched by identity, so subtypes of EmbeddedObjectType are not
        // accepted through this half of the test.
        return obj && (PyEmbeddedMemoType_Check(Py_TYPE(obj)) || Py_TYPE(obj) == &EmbeddedObjectType);
    }

}
