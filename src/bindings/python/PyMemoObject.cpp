/*
 * Finds the C++ object part behind a Python memo object and builds on it the type manager's
 * extraction methods, the external reference counts and the hook for a cancelled atomic section.
 * tryExtractMemoObject makes the type check and returns null on a mismatch; extractMemoObject adds
 * following a weak proxy and throwing. Where immutable instances count too, their own extractor is
 * tried as well.
 */
#include "bindings/python/PyMemoObject.hpp"

#include <Python.h>

#include "bindings/python/MemoTypeCheck.hpp"
#include "bindings/python/PyMemoImmutableObject.hpp"
#include "bindings/python/embedded/PyEmbeddedObject.hpp"
#include "bindings/python/PyTypeManager.hpp"
#include "bindings/python/PyWeakProxy.hpp"
#include "core/exception/ThrowIt.hpp"
#include "workspace/AtomicContext.hpp"
#include "workspace/Fixture.hpp"

namespace tvx::python
{

    using object_model::Object;

    namespace
    {
        [[noreturn]] void failNotMemo() { throwNow(THROWF(InputException) << "Expected a memo object"); }

        // An atomic section's cancel: the next access maps the record again.
        void detachMemoObject(PyObject *wrapper)
        {
            // Cast without a check, because the function is registered for MEMO_OBJECT wrappers.
            const Object &object = MemoObject::of(wrapper)->ext();
            if (!object.isNull()) {
                object.detach();
            }
        }

        // Registers the hook as a side effect of constructing this static object; nothing else
        // refers to it.
        const DetachFunctionRegistrar memo_detach(bindings::TypeId::MEMO_OBJECT, detachMemoObject);
    }

    Object *tryExtractMemoObject(PyObject *obj)
    {
        if (!PyMemo_Check<Object>(obj)) {
            return nullptr;
        }
        return &MemoObject::of(obj)->modifyExt();
    }

    Object &extractMemoObject(PyObject *obj)
    {
        // Followed before the type check, since a proxy is not itself a memo object and would be
        // refused.
        if (PyWeakProxy_Check(obj)) {
            obj = reinterpret_cast<PyWeakProxy *>(obj)->get();
        }
        auto *object = tryExtractMemoObject(obj);
        if (!object) {
            failNotMemo();
        }
        return *object;
    }

    Object *PyTypeManager::tryExtractObject(PyObject *obj) const { return tryExtractMemoObject(obj); }

    Object *PyTypeManager::tryExtractMutableObject(PyObject *obj) const { return tryExtractMemoObject(obj); }

    // Unlike extractObject, this does not follow a weak proxy: a proxy gets the same
    // InputException as any other non-memo object.
    Object &PyTypeManager::extractMutableObject(PyObject *obj) const
    {
        auto *object = tryExtractMemoObject(obj);
        if (!object) {
            failNotMemo();
        }
        return *object;
    }

    Object &PyTypeManager::extractObject(PyObject *obj) const { return extractMemoObject(obj); }

    Object &PyTypeManager::extractAnyObject(PyObject *obj) const { return extractMemoObject(obj); }

    swine_ptr<Fixture> PyTypeManager::extractObjectFixture(PyObject *obj) const
    {
        // Immutable instances and embedded views are asked first because extractMemoObject throws
        // for both.
        if (auto *immutable = tryExtractMemoImmutableObject(obj)) {
            return immutable->getFixture();
        }
        if (PyEmbeddedMemo_Check(obj)) {
            return getEmbeddedMemoFixture(obj);
        }
        return extractMemoObject(obj).getFixture();
    }

    // The external count lives in the object part; the cache's and the
    // sections' holds are counted there.
    void incExtRef(PyObject *obj)
    {
        // An object that is neither kind of memo instance is ignored; decExtRef does the same, so
        // paired calls stay balanced.
        if (auto *object = tryExtractMemoObject(obj)) {
            object->addExtRef();
        } else if (auto *immutable = tryExtractMemoImmutableObject(obj)) {
            immutable->addExtRef();
        }
    }

    void decExtRef(PyObject *obj)
    {
        if (auto *object = tryExtractMemoObject(obj)) {
            object->removeExtRef();
        } else if (auto *immutable = tryExtractMemoImmutableObject(obj)) {
            immutable->removeExtRef();
        }
    }

    unsigned int getExtRefcount(PyObject *obj, unsigned int default_value)
    {
        if (auto *object = tryExtractMemoObject(obj)) {
            return object->getExtRefs();
        }
        if (auto *immutable = tryExtractMemoImmutableObject(obj)) {
            return immutable->getExtRefs();
        }
        // Lets the caller tell an object without such a count from one whose count is zero.
        return default_value;
    }

}
