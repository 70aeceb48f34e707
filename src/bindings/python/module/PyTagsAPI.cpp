/*
 * Turns Python arguments into tag managers, negated tag sets and tags. The entry points at the end
 * take the API lock and then run a throwing helper through runSafe, which makes a Python error of
 * what it throws. A helper that gets null from a maker raises with the Python error already set.
 * The tag manager path stores objects that have no record yet, while the as_tag path reads an
 * address that must already exist.
 */
#include "bindings/python/module/PyTagsAPI.hpp"

#include <vector>

#include "bindings/python/MemoExpiredRef.hpp"
#include "bindings/python/MemoRecordGone.hpp"
#include "bindings/python/MemoTypeCheck.hpp"
#include "bindings/python/PyExceptions.hpp"
#include "bindings/python/PyMemoImmutableObject.hpp"
#include "bindings/python/PyMemoObject.hpp"
#include "bindings/python/PyObjectTagManager.hpp"
#include "bindings/python/PyToolkit.hpp"
#include "bindings/python/PyTypeManager.hpp"
#include "bindings/python/runSafe.hpp"
#include "bindings/python/types/PyTag.hpp"
#include "bindings/python/types/PyTagSet.hpp"
#include "core/exception/ThrowIt.hpp"
#include "object_model/LangCache.hpp"
#include "object_model/object/Object.hpp"
#include "object_model/object/ObjectImmutableImpl.hpp"
#include "object_model/value/Materialize.hpp"
#include "workspace/Fixture.hpp"
#include "workspace/FixtureLock.hpp"

namespace tvx::python
{

    using object_model::Object;
    using object_model::ObjectImmutableImpl;

    namespace
    {
        // An instance still in its initialiser gets its record now, and joins the
        // language cache as its initialiser would have it join. One whose
        // initialiser failed, or that was dropped, is refused: storing it would
        // write what the failed initialiser left behind.
        template <typename T> void materializeInPlace(PyObject *obj, T &object)
        {
            if (object.isDead()) {
                PyErr_SetString(PyToolkit::getTypeManager().getReferenceError(), "Memo instance expired");
                PyErrorPending::raise();
            }
            // An object that already has its record is left alone, so tags(a, a) stores a once and
            // skips it the second time.
            if (!object.isNull()) {
                return;
            }
            auto fixture = object.getFixture();
            FixtureLock lock(fixture);
            object.beginModify(obj);
            object_model::materialize(lock, obj);
            // The address is read after materialize, since a null object has none to give.
            fixture->getLangCache().add(object.getAddress(), obj);
        }

        void materializeMemo(PyObject *obj)
        {
            expireAnyIfGone(obj);
            // The two memo kinds have different wrapper types, so each is unwrapped by its own. An
            // object of neither kind passes through unchanged.
            if (PyMemo_Check<Object>(obj)) {
                materializeInPlace(obj, MemoObject::of(obj)->modifyExt());
            } else if (PyMemo_Check<ObjectImmutableImpl>(obj)) {
                materializeInPlace(obj, MemoImmutableObject::of(obj)->modifyExt());
            }
        }

        PyObject *tryMakeObjectTagManager(PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames)
        {
            if (kwnames && PyTuple_GET_SIZE(kwnames) > 0) {
                throwNow(THROWF(InputException) << "Unknown keyword argument for tarvex.tags");
            }
            // Borrowed pointers: the caller's args array keeps the objects alive during the call,
            // so no count is raised here.
            std::vector<PyObject *> objects;
            objects.reserve(static_cast<std::size_t>(nargs));
            // Each argument is checked and stored before the next is looked at. With tags(a, 5), a
            // has been through materializeMemo by the time 5 is refused.
            for (Py_ssize_t i = 0; i < nargs; ++i) {
                if (!PyToolkit::isAnyMemoObject(args[i])) {
                    throwNow(THROWF(InputException) << "All arguments must be tarvex memo objects");
                }
                materializeMemo(args[i]);
                objects.push_back(args[i]);
            }
            PyObject *manager = makePyObjectTagManager(objects.data(), objects.size());
            if (!manager) {
                PyErrorPending::raise();
            }
            return manager;
        }

        PyObject *try_NegateTagSet(PyObject *const *args, Py_ssize_t nargs)
        {
            PyObject *set = makePyTagSet(args, static_cast<std::size_t>(nargs), true);
            if (!set) {
                PyErrorPending::raise();
            }
            return set;
        }

        // For makers that return null with the Python error set: turning null into a throw lets
        // runSafe handle it like the other failures.
        PyObject *checked(PyObject *tag)
        {
            if (!tag) {
                PyErrorPending::raise();
            }
            return tag;
        }

        template <typename T> PyObject *tryMemoAsTag(PyObject *obj)
        {
            // No record is made here, unlike in tags(): an object that has no address yet ends in
            // an error instead of a tag.
            const T &object = PyWrapperWithDict<T, true>::of(obj)->ext();
            return checked(makePyTag(object.getFixture()->getUUID(), object.getAddress(), obj));
        }

        PyObject *tryMemoTypeAsTag(PyObject *type) { return checked(makePyTypeTag(type)); }

        PyObject *tryMemoExpiredRefAsTag(PyObject *obj)
        {
            const auto *ref = reinterpret_cast<const MemoExpiredRef *>(obj);
            return checked(makePyTag(ref->getFixtureUUID(), ref->getAddress(), obj));
        }

        // For use outside runSafe: sets the error and returns the null that the caller hands back
        // to Python.
        PyObject *typeError(const char *message)
        {
            PyErr_SetString(PyExc_TypeError, message);
            return nullptr;
        }
    }

    PyObject *makeObjectTagManager(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames)
    {
        auto lock = PyToolkit::lockPyApi();
        return runSafe(tryMakeObjectTagManager, args, nargs, kwnames);
    }

    PyObject *negTagSet(PyObject *, PyObject *const *args, Py_ssize_t nargs)
    {
        auto lock = PyToolkit::lockPyApi();
        return runSafe(try_NegateTagSet, args, nargs);
    }

    PyObject *PyAPI_as_tag(PyObject *, PyObject *const *args, Py_ssize_t nargs)
    {
        auto lock = PyToolkit::lockPyApi();
        if (nargs < 1) {
            return typeError("as_tag: Expected at least 1 argument");
        }
        if (nargs > 1) {
            return typeError("as_tag: Expected exactly 1 argument");
        }
        PyObject *obj = args[0];
        if (PyMemo_Check<Object>(obj)) {
            return runSafe(tryMemoAsTag<Object>, obj);
        }
        if (PyMemo_Check<ObjectImmutableImpl>(obj)) {
            return runSafe(tryMemoAsTag<ObjectImmutableImpl>, obj);
        }
        // A class such as int gets in here too, so the check for a memo type follows. The cast it
        // needs is valid only once obj is known to be a type.
        if (PyType_Check(obj)) {
            if (!PyAnyMemoType_Check(reinterpret_cast<PyTypeObject *>(obj))) {
                return typeError("as_tag: Expected a memo object");
            }
            return runSafe(tryMemoTypeAsTag, obj);
        }
        if (MemoExpiredRef_Check(obj)) {
            return runSafe(tryMemoExpiredRefAsTag, obj);
        }
        return typeError("as_tag: Expected a memo object");
    }

}
