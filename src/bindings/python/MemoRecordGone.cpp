/*
 * Turns memo wrappers whose stored record has disappeared into dropped placeholders, and raises
 * the expired error for wrappers that can no longer be used. The inline check in the header
 * filters out objects already examined since the last refresh; expireGone then asks the object
 * itself and rebuilds the wrapper in place.
 */
#include "bindings/python/MemoRecordGone.hpp"

#include "bindings/python/MemoTypeCheck.hpp"
#include "bindings/python/PyExceptions.hpp"
#include "bindings/python/PyMemoImmutableObject.hpp"
#include "bindings/python/PyMemoObject.hpp"
#include "bindings/python/PyToolkit.hpp"
#include "bindings/python/PyTypeManager.hpp"

namespace tvx::python
{

    using object_model::Object;
    using object_model::ObjectImmutableImpl;

    template <typename T> bool expireGone(PyObject *wrapper)
    {
        auto *memo = PyWrapperWithDict<T, true>::of(wrapper);
        const T &object = memo->ext();
        if (!object.isRecordGone()) {
            return false;
        }
        // Both values must be read before destroyExt, because `object` refers to what that call
        // tears down; the placeholder takes them over.
        const UniqueAddress unique_address = object.getOpenedUniqueAddress();
        const std::uint32_t ext_refs = object.getExtRefs();
        // In a read-only prefix the handle's release writes nothing; the
        // language cache let go of it at the refresh.
        memo->destroyExt();
        memo->makeNew(typename T::tag_as_dropped(), unique_address, ext_refs);
        return true;
    }

    bool expireAnyIfGone(PyObject *obj)
    {
        // The kind has to be settled first, since expireGone views the wrapper as holding exactly
        // T.
        if (PyMemo_Check<Object>(obj)) {
            return expireIfGone<Object>(obj);
        }
        if (PyMemo_Check<ObjectImmutableImpl>(obj)) {
            return expireIfGone<ObjectImmutableImpl>(obj);
        }
        return false;
    }

    void refuseExpired(PyObject *obj)
    {
        // The result is ignored on purpose: isDead below has to catch instances that expired
        // earlier as well as one expired by this call.
        expireAnyIfGone(obj);
        const Object *object = tryExtractMemoObject(obj);
        const ObjectImmutableImpl *immutable = object ? nullptr : tryExtractMemoImmutableObject(obj);
        if ((object && object->isDead()) || (immutable && immutable->isDead())) {
            raiseExpired();
        }
    }

    void raiseExpired()
    {
        // The Python error is set before the C++ exception, which only signals that one is
        // pending.
        PyErr_SetString(PyToolkit::getTypeManager().getReferenceError(), "Memo instance expired");
        PyErrorPending::raise();
    }

    // The header only declares expireGone, so its inline expireIfGone links against these two
    // instantiations.
    template bool expireGone<Object>(PyObject *);
    template bool expireGone<ObjectImmutableImpl>(PyObject *);

}
