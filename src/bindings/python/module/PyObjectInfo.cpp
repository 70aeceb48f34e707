/*
 * Holds the functions the Python module exposes for looking into memo objects and their types
 * (type, address, hash, reference count, singleton state) and for a few changes such as field
 * renames, bulk assignment and touch. An entry point does the cheap argument checks itself and
 * passes a body to underApiLock, which takes the API mutex and runs the body through runSafe.
 * Bodies signal failure by leaving through PyErrorPending::raise or throwNow, whereas code outside
 * runSafe sets a Python error and returns null. Mutable and immutable memo objects have different
 * C++ types, so most bodies first find out which one they hold and then use the matching template
 * instance. Code that changes a fixture or flushes its buffered changes also holds a FixtureLock,
 * taken after the API mutex.
 */
#include "bindings/python/module/PyObjectInfo.hpp"

#include <cstdint>
#include <memory>
#include <utility>

#include "bindings/python/MemoExpiredRef.hpp"
#include "bindings/python/MemoRecordGone.hpp"
#include "bindings/python/MemoTypeCheck.hpp"
#include "bindings/python/MemoTypeDecoration.hpp"
#include "bindings/python/PyExceptions.hpp"
#include "bindings/python/PyHash.hpp"
#include "bindings/python/PyMemoImmutableObject.hpp"
#include "bindings/python/PyMemoObject.hpp"
#include "bindings/python/PySharedWrapper.hpp"
#include "bindings/python/PyToolkit.hpp"
#include "bindings/python/PyTypeManager.hpp"
#include "bindings/python/PyWeakProxy.hpp"
#include "bindings/python/PyWorkspace.hpp"
#include "bindings/python/embedded/PyEmbeddedObject.hpp"
#include "bindings/python/module/Memo.hpp"
#include "bindings/python/module/MemoObject.hpp"
#include "bindings/python/module/MemoOperations.hpp"
#include "bindings/python/runSafe.hpp"
#include "bindings/python/types/PyClass.hpp"
#include "bindings/python/types/PyEnumType.hpp"
#include "core/exception/Exceptions.hpp"
#include "core/exception/ThrowIt.hpp"
#include "object_model/class/Class.hpp"
#include "object_model/class/ClassFactory.hpp"
#include "object_model/object/Object.hpp"
#include "object_model/object/ObjectImmutableImpl.hpp"
#include "object_model/tags/TagIndex.hpp"
#include "workspace/Fixture.hpp"
#include "workspace/FixtureLock.hpp"
#include "workspace/PrefixName.hpp"
#include "workspace/Workspace.hpp"

namespace tvx::python
{

    using object_model::Class;
    using object_model::Object;
    using object_model::ObjectImmutableImpl;

    namespace
    {
        Workspace &workspace() { return PyToolkit::m_py_workspace.getWorkspace(); }

        // Expects obj to wrap a T. Callers settle that first, usually with PyMemo_Check<T>,
        // because the template argument alone decides how the wrapper is read.
        template <typename T> const T &objectOf(PyObject *obj) { return PyWrapperWithDict<T, true>::of(obj)->ext(); }

        // Sets the Python error before raising, since raise takes no message and relies on the
        // error already pending. Meant for bodies run through runSafe; entry points use countError
        // or return null instead.
        [[noreturn]] void typeError(const char *message)
        {
            PyErr_SetString(PyExc_TypeError, message);
            PyErrorPending::raise();
        }

        // The TypeError of a fast function called with the wrong count; null.
        PyObject *countError(const char *message)
        {
            // Called before runSafe is entered, so the error travels as a plain null result and
            // not as a C++ exception.
            PyErr_SetString(PyExc_TypeError, message);
            return nullptr;
        }

        template <typename F, typename... Args> PyObject *underApiLock(F &&body, Args &&...args)
        {
            // The lock is a local of this function, so it outlives runSafe: the body and the
            // handling of its errors are both over before the mutex is released.
            auto lock = PyToolkit::lockPyApi();
            return runSafe(std::forward<F>(body), std::forward<Args>(args)...);
        }

        // The one argument of a tuple function; TypeError "Invalid argument type".
        PyObject *singleArg(PyObject *args)
        {
            PyObject *obj = nullptr;
            // The format accepts exactly one argument, so an empty tuple and a tuple of two both
            // fail here. On success obj is a borrowed reference that lives as long as args.
            if (!PyArg_ParseTuple(args, "O", &obj)) {
                // Drops the parser's own message so that callers see the same text for a wrong
                // count as for a wrong type.
                PyErr_Clear();
                typeError("Invalid argument type");
            }
            return obj;
        }

        // Finds the fixture an object lives in, whichever of the three memo kinds it is. The last
        // branch treats anything left over as a mutable Object, so callers must already know that
        // obj is a memo object. The taken-back check comes before getFixture in both wrapper
        // branches, so its refusal is the error that gets reported.
        swine_ptr<Fixture> memoFixture(PyObject *obj)
        {
            if (PyEmbeddedMemo_Check(obj)) {
                return getEmbeddedMemoFixture(obj);
            }
            if (PyMemo_Check<ObjectImmutableImpl>(obj)) {
                refuseTakenBack(objectOf<ObjectImmutableImpl>(obj));
                return objectOf<ObjectImmutableImpl>(obj).getFixture();
            }
            refuseTakenBack(objectOf<Object>(obj));
            return objectOf<Object>(obj).getFixture();
        }

        // Tag references and object references, the adjustment applied only when
        // tag references exist; in u32 arithmetic.
        std::uint32_t getTotal(std::pair<std::uint32_t, std::uint32_t> refs, std::int32_t adjust)
        {
            std::uint32_t total = refs.first + refs.second;
            if (refs.first != 0) {
                // A negative adjustment works through unsigned wraparound: refs (3, 2) with adjust
                // -2 gives 5 + 0xFFFFFFFE, which wraps to 3. With refs (0, 2) this line is skipped
                // and the total stays 2 instead of dropping to 0.
                total += static_cast<std::uint32_t>(adjust);
            }
            return total;
        }

        PyObject *tryGetType(PyObject *obj)
        {
            if (!PyToolkit::isAnyMemoObject(obj)) {
                // Py_TYPE returns a borrowed reference, while the caller expects one it owns.
                return Py_NewRef(reinterpret_cast<PyObject *>(Py_TYPE(obj)));
            }
            auto fixture = memoFixture(obj);
            const auto &factory = object_model::getClassFactory(*fixture);
            const std::shared_ptr<Class> type_class = PyToolkit::getMemoType(obj);
            // The stored class can be present while no Python type is registered for it in this
            // factory. That case is reported by class name here, before getLangType is asked for
            // the type.
            if (!factory.hasLangType(*type_class)) {
                throwNow(THROWF(ClassNotFoundException) << "Could not find type: " << type_class->getName());
            }
            // steal hands the reference over to the caller, so the smart pointer does not release
            // it on return.
            return reinterpret_cast<PyObject *>(factory.getLangType(*type_class).steal());
        }

        PyObject *tryGetMemoTypeInfo(PyObject *args)
        {
            PyObject *obj = singleArg(args);
            // PyType_Check has to come first, because the cast to PyTypeObject is only valid once
            // obj is known to be a type.
            if (!PyType_Check(obj) || !PyAnyMemoType_Check(reinterpret_cast<PyTypeObject *>(obj))) {
                typeError("Invalid argument type");
            }
            // The smart pointer owns the dict while it is being filled, so it is released if
            // MemoType_get_info leaves by an exception.
            PyToolkit::ObjectSharedPtr dict(PyDict_New());
            if (!dict) {
                PyErrorPending::raise();
            }
            MemoType_get_info(reinterpret_cast<PyTypeObject *>(obj), dict.get());
            return dict.steal();
        }

        // Unlike tryGetType, which falls back to the plain Python type, an object that is not a
        // memo has no address to give and ends in an InputException.
        PyObject *tryGetAddress(PyObject *obj)
        {
            if (PyEmbeddedMemo_Check(obj)) {
                return PyLong_FromUnsignedLongLong(getEmbeddedMemoAddress(obj));
            }
            if (PyMemo_Check<Object>(obj)) {
                return PyLong_FromUnsignedLongLong(objectOf<Object>(obj).getAddress());
            }
            if (PyMemo_Check<ObjectImmutableImpl>(obj)) {
                return PyLong_FromUnsignedLongLong(objectOf<ObjectImmutableImpl>(obj).getAddress());
            }
            throwNow(THROWF(InputException) << "Unable to retrieve address for type: " << PyToolkit::getTypeName(obj));
        }

        // The hash is computed against the current fixture, whichever prefix the object itself
        // belongs to.
        PyObject *tryHash(PyObject *obj) { return getPyHashAsPyObject(workspace().getCurrentFixture(), obj); }

        // The count without the type tags every instance carries for its class
        // and base classes; buffered tag changes of the object are applied first.
        template <typename T> PyObject *tryMemoGetRefCount(PyObject *obj)
        {
            const T &object = objectOf<T>(obj);
            // Without a record there is nothing to count: getAddress's error.
            (void)object.getAddress();
            auto fixture = object.getFixture();
            // The fixture lock and flush are paid for only when this object has buffered changes.
            // Otherwise the record can be read as it is.
            if (object_model::isObjectPendingUpdate(fixture, object.getUniqueAddress())) {
                // The lock covers just the update and the flush and is gone before the record is
                // read. onUpdated precedes flush so that the fixture is marked as changed before
                // the buffered tags are written.
                FixtureLock lock(fixture);
                fixture->onUpdated();
                fixture->flush();
            }
            // Has to stay below the flush, which may change both counts read from the record.
            const auto &record = *object.getData();
            const std::uint8_t type_tags = record.getTypeTagCount();
            const auto refs = record.m_base.getRefs();
            // With two type tags and refs (3, 1) the result is 4 - 2 = 2. The tag count is widened
            // to a signed 32-bit value before it is negated; coming from a uint8_t it is at most
            // 255, so the negation cannot overflow.
            return PyLong_FromUnsignedLong(getTotal(refs, -static_cast<std::int32_t>(type_tags)));
        }

        // Accepts a memo instance of either kind, a class object, or a memo type. Only instances
        // have their type tags taken off; classes and types pass an adjustment of 0 and report the
        // full counter.
        PyObject *tryGetRefCount(PyObject *args)
        {
            PyObject *obj = singleArg(args);
            if (PyMemo_Check<Object>(obj)) {
                return tryMemoGetRefCount<Object>(obj);
            }
            if (PyMemo_Check<ObjectImmutableImpl>(obj)) {
                return tryMemoGetRefCount<ObjectImmutableImpl>(obj);
            }
            if (PyClassObject_Check(obj)) {
                const Class &type_class = PyToolkit::getTypeManager().extractConstClass(obj);
                // Its record went with its prefix: gone as an emptied wrapper is.
                if (!type_class.tryGetFixture()) {
                    detail::throwNoLongerAccessible(object_model::get_type_name<Class>(), "tryGetRefCount");
                }
                return PyLong_FromUnsignedLong(getTotal(type_class.getData()->m_ref_counter.get(), 0));
            }
            // A Python type can have a class record in several prefixes, so the counts are added
            // up over the workspace's fixtures. Counts of 3 and 4 in two prefixes give 7, and a
            // type with no class record in any of them gives 0, not an error.
            if (PyType_Check(obj) && PyToolkit::isAnyMemoType(reinterpret_cast<PyTypeObject *>(obj))) {
                auto *type = reinterpret_cast<PyTypeObject *>(obj);
                // The sum is 64 bits wide because each fixture contributes a full 32-bit total.
                std::uint64_t total = 0;
                workspace().forEachFixture([&](const Fixture &fixture) {
                    if (auto type_class = object_model::getClassFactory(fixture).tryGetExistingType(type)) {
                        total += getTotal(type_class->getData()->m_ref_counter.get(), 0);
                    }
                    return true;
                });
                return PyLong_FromUnsignedLongLong(total);
            }
            throwNow(THROWF(InputException) << "Unable to retrieve ref count for type: "
                                            << PyToolkit::getTypeName(obj));
        }

        // Only picks the template instance that matches the wrapper; the description itself is
        // built by MemoObject_DescribeObject.
        PyObject *tryDescribeObject(PyObject *args)
        {
            PyObject *obj = singleArg(args);
            if (PyMemo_Check<Object>(obj)) {
                return MemoObject_DescribeObject<Object>(obj);
            }
            if (PyMemo_Check<ObjectImmutableImpl>(obj)) {
                return MemoObject_DescribeObject<ObjectImmutableImpl>(obj);
            }
            typeError("Invalid argument type");
        }

        // Renames the field in one prefix only, the one the type's decoration resolves to, whereas
        // tryGetRefCount walks all fixtures. Both the UUID lookup and the fixture are requested
        // with READ_WRITE because the class record is about to change.
        void renameMemoClassField(PyTypeObject *type, const char *from_name, const char *to_name)
        {
            auto &decoration = PyToolkit::getTypeManager().getMemoTypeDecoration(type);
            const std::uint64_t uuid = decoration.getFixtureUUID(AccessType::READ_WRITE);
            auto fixture = workspace().getFixture(uuid, AccessType::READ_WRITE);
            // Must be held before onUpdated and until renameField has returned, so that marking
            // the fixture and changing the class form one locked step.
            FixtureLock lock(fixture);
            fixture->onUpdated();
            object_model::getClassFactory(*fixture).getExistingType(type)->renameField(from_name, to_name);
        }

        PyObject *tryRenameField(PyObject *args, PyObject *kwargs)
        {
            // The parser finds the end of the list by its null entry. The const_cast below is
            // there because the C API does not take an array of const char pointers.
            static const char *keywords[] = {"class_obj", "from_name", "to_name", nullptr};
            PyObject *class_obj = nullptr;
            const char *from_name = nullptr;
            const char *to_name = nullptr;
            // Here the parser's message is kept, since the format carries the function name, and
            // null is returned with that error pending. The two names point into the argument
            // strings, so they are valid only while those arguments are alive.
            if (!PyArg_ParseTupleAndKeywords(args, kwargs, "Oss:rename_field", const_cast<char **>(keywords),
                                             &class_obj, &from_name, &to_name)) {
                return nullptr;
            }
            if (!PyType_Check(class_obj)) {
                typeError("First argument must be a type");
            }
            renameMemoClassField(reinterpret_cast<PyTypeObject *>(class_obj), from_name, to_name);
            Py_RETURN_NONE;
        }

        PyObject *tryGetAttributesOf(PyObject *args)
        {
            PyObject *obj = singleArg(args);
            if (!PyType_Check(obj) || !PyAnyMemoType_Check(reinterpret_cast<PyTypeObject *>(obj))) {
                typeError("Invalid argument type");
            }
            return tryGetAttributes(reinterpret_cast<PyTypeObject *>(obj));
        }

        // An object that is not a memo gets an ordinary attribute lookup, and type is then ignored
        // without even being checked. For memo objects type must be a Python type.
        PyObject *tryGetAttrAsOf(PyObject *obj, PyObject *name, PyObject *type)
        {
            const bool mutable_memo = PyMemo_Check<Object>(obj);
            if (!mutable_memo && !PyMemo_Check<ObjectImmutableImpl>(obj)) {
                return PyObject_GetAttr(obj, name);
            }
            if (!PyType_Check(type)) {
                typeError("Invalid argument type");
            }
            auto *as_type = reinterpret_cast<PyTypeObject *>(type);
            return mutable_memo ? tryGetAttrAs<Object>(obj, name, as_type)
                                : tryGetAttrAs<ObjectImmutableImpl>(obj, name, as_type);
        }

        PyObject *tryCompare(PyObject *args, PyObject *kwargs)
        {
            static const char *keywords[] = {"first", "second", "tags", nullptr};
            PyObject *first = nullptr;
            PyObject *second = nullptr;
            PyObject *tags = nullptr;
            if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO|O", const_cast<char **>(keywords), &first, &second,
                                             &tags)) {
                PyErr_Clear();
                typeError("Invalid argument type");
            }
            // Only mutable memo objects can be compared; an immutable one on either side is a
            // TypeError.
            if (!PyMemo_Check<Object>(first) || !PyMemo_Check<Object>(second)) {
                typeError("Invalid argument type");
            }
            return PyBool_fromBool(tryCompareMemo(first, second));
        }

        // Not atomic: what was set before a failure stays set.
        PyObject *tryAssign(PyObject *args, PyObject *kwargs)
        {
            const Py_ssize_t count = PyTuple_GET_SIZE(args);
            // Every keyword is set on one object before the next object is started: assign(a, b,
            // x=1, y=2) sets a.x, a.y, b.x, b.y. With no positional arguments nothing is set and
            // None is returned.
            for (Py_ssize_t i = 0; i < count; ++i) {
                PyObject *obj = PyTuple_GET_ITEM(args, i);
                // Has to start from 0 again for each object, because PyDict_Next leaves it at the
                // end of the dict after a full pass. The key and value it yields are borrowed.
                Py_ssize_t position = 0;
                PyObject *key = nullptr;
                PyObject *value = nullptr;
                while (PyDict_Next(kwargs, &position, &key, &value)) {
                    if (!PyUnicode_Check(key)) {
                        typeError("Dictionary keys must be strings");
                    }
                    if (PyObject_SetAttr(obj, key, value) < 0) {
                        // The error from the setter is replaced by a RuntimeError naming the
                        // attribute. %U needs a unicode object, which the key check above
                        // guarantees.
                        PyErr_Clear();
                        PyErr_Format(PyExc_RuntimeError, "Failed to set attribute '%U'", key);
                        PyErrorPending::raise();
                    }
                }
            }
            Py_RETURN_NONE;
        }

        template <typename T> void touchOne(PyObject *obj)
        {
            const T &object = objectOf<T>(obj);
            // Comes before the null test, so it also runs for an object that is not stored yet.
            // Only the fixture lock and the touch are limited to stored ones.
            object.beginModify(obj);
            if (object.isNull()) {
                return;
            }
            FixtureLock lock(object.getFixture());
            object.touch();
        }

        PyObject *tryTouch(PyObject *const *objects, Py_ssize_t count)
        {
            // Objects are handled one after another, so a failure at the third comes after the
            // first two have already been touched.
            for (Py_ssize_t i = 0; i < count; ++i) {
                PyObject *obj = objects[i];
                if (PyMemo_Check<Object>(obj)) {
                    touchOne<Object>(obj);
                } else if (PyMemo_Check<ObjectImmutableImpl>(obj)) {
                    touchOne<ObjectImmutableImpl>(obj);
                } else {
                    // PyAPI_touch has already refused foreign objects before taking the lock, so
                    // this branch only matters for a caller that skips that check.
                    throwNow(THROWF(InputException) << "Invalid object type: " << PyToolkit::getTypeName(obj)
                                                    << " (Memo expected)");
                }
            }
            Py_RETURN_NONE;
        }

        PyObject *TryPyAPI_isSingleton(PyObject *args)
        {
            PyObject *obj = singleArg(args);
            if (PyMemo_Check<Object>(obj)) {
                const Object &object = objectOf<Object>(obj);
                // Its class may have been taken back with it.
                refuseTakenBack(object);
                // A stored object's class record lies in its prefix: refused once it is closed.
                if (!object.isNull()) {
                    (void)object.getFixture();
                }
                return PyBool_fromBool(object.isSingleton());
            }
            if (PyMemo_Check<ObjectImmutableImpl>(obj)) {
                // Immutable memo objects are never reported as singletons, so their record is not
                // consulted.
                Py_RETURN_FALSE;
            }
            typeError("Invalid argument type");
        }

        PyObject *tryFindSingleton(PyObject *args, PyObject *kwargs)
        {
            static const char *keywords[] = {"type", "prefix", nullptr};
            PyObject *obj = nullptr;
            const char *prefix = nullptr;
            if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|s", const_cast<char **>(keywords), &obj, &prefix)) {
                PyErr_Clear();
                throwNow(THROWF(InputException) << "Invalid argument type");
            }
            if (!PyType_Check(obj)) {
                throwNow(THROWF(InputException) << "Invalid argument type");
            }
            auto *type = reinterpret_cast<PyTypeObject *>(obj);
            // Asking for the singleton of a type not declared as one is an error, while a
            // singleton that does not exist yet gives None further down.
            if (!PyMemoType_IsSingleton(type)) {
                throwNow(THROWF(InputException) << "Type is not a singleton: " << PyToolkit::getTypeName(type));
            }
            // Declared outside the branch because prefix may point into it, and it must stay alive
            // until getFixture has been called.
            std::string scope;
            // prefix is still null when the argument was left out. An explicit prefix wins, then
            // the scope declared on the type, and if there is neither the current fixture is used.
            if (!prefix) {
                const auto &decoration = PyToolkit::getTypeManager().getMemoTypeDecoration(type);
                if (decoration.isScoped()) {
                    scope = decoration.getPrefixName().c_str();
                    prefix = scope.c_str();
                }
            }
            auto fixture = prefix ? workspace().getFixture(PrefixName(prefix), AccessType::READ_WRITE)
                                  : workspace().getCurrentFixture();
            // Done before the lookup so that it works on the refreshed state of the fixture.
            fixture->refreshIfUpdated();
            // A null result means one of two things, told apart by the pending Python error: with
            // one set the lookup failed, without one there is no such singleton and None is
            // returned.
            if (PyObject *singleton = tryMemoObject_open_singleton(type, fixture)) {
                return singleton;
            }
            if (PyErr_Occurred()) {
                PyErrorPending::raise();
            }
            Py_RETURN_NONE;
        }

        PyObject *tryIsEnumValue(PyObject *obj)
        {
            return PyBool_fromBool(PyEnumValue_Check(obj) || PyEnumValueRepr_Check(obj));
        }
    }

    // Visible outside this unit and takes no lock of its own. It reports errors by raising, like
    // the bodies above, so it has to be called under the API mutex and inside runSafe.
    PyObject *tryGetMemoClass(PyObject *obj)
    {
        if (!PyMemo_Check<Object>(obj) && !PyMemo_Check<ObjectImmutableImpl>(obj)) {
            typeError("Invalid argument type");
        }
        // Must precede memoFixture, which reads the wrapped instance.
        if (!PyToolkit::hasMemoInstance(obj)) {
            PyErr_SetString(PyExc_RuntimeError, "Memo object has no instance");
            PyErrorPending::raise();
        }
        // The class record is read from the object's prefix, which may be closed.
        (void)memoFixture(obj);
        return tryGetTypeInfo(*PyToolkit::getMemoType(obj));
    }

    PyObject *PyAPI_getType(PyObject *, PyObject *const *args, Py_ssize_t nargs)
    {
        // The count is checked before args[0] is read, because with no arguments that element does
        // not exist.
        if (nargs != 1) {
            return countError("getType requires exactly 1 argument");
        }
        return underApiLock(tryGetType, args[0]);
    }

    // Functions that receive a tuple leave the count to singleArg, so a wrong count is found under
    // the lock and reported as "Invalid argument type" and not through countError.
    PyObject *PyAPI_getTypeInfo(PyObject *, PyObject *args) { return underApiLock(tryGetMemoTypeInfo, args); }

    PyObject *PyAPI_getAddress(PyObject *, PyObject *const *args, Py_ssize_t nargs)
    {
        if (nargs != 1) {
            return countError("getAddress requires exactly 1 argument");
        }
        return underApiLock(tryGetAddress, args[0]);
    }

    PyObject *PyAPI_hash(PyObject *, PyObject *const *args, Py_ssize_t nargs)
    {
        if (nargs != 1) {
            return countError("hash requires exactly 1 argument");
        }
        return underApiLock(tryHash, args[0]);
    }

    PyObject *PyAPI_getRefCount(PyObject *, PyObject *args) { return underApiLock(tryGetRefCount, args); }

    PyObject *PyAPI_describeObject(PyObject *, PyObject *args) { return underApiLock(tryDescribeObject, args); }

    PyObject *PyAPI_renameField(PyObject *, PyObject *args, PyObject *kwargs)
    {
        return underApiLock(tryRenameField, args, kwargs);
    }

    PyObject *PyAPI_getAttributes(PyObject *, PyObject *args) { return underApiLock(tryGetAttributesOf, args); }

    PyObject *PyAPI_getAttrAs(PyObject *, PyObject *const *args, Py_ssize_t nargs)
    {
        // The order is object, attribute name, type; tryGetAttrAsOf relies on it.
        if (nargs != 3) {
            return countError("getattr_as requires exactly 3 arguments");
        }
        return underApiLock(tryGetAttrAsOf, args[0], args[1], args[2]);
    }

    // The kind of object is settled before any lock is taken, so passing something that is not a
    // memo object costs neither the mutex nor runSafe.
    PyObject *PyAPI_materialized(PyObject *, PyObject *const *args, Py_ssize_t nargs)
    {
        if (nargs != 1) {
            return countError("materialized requires exactly 1 argument");
        }
        PyObject *obj = args[0];
        if (PyMemo_Check<Object>(obj)) {
            return underApiLock(materializeMemoObject<Object>, obj);
        }
        if (PyMemo_Check<ObjectImmutableImpl>(obj)) {
            return underApiLock(materializeMemoObject<ObjectImmutableImpl>, obj);
        }
        // The object is handed back unchanged, with a new reference because the caller owns the
        // result.
        return Py_NewRef(obj);
    }

    // Under the API mutex: the comparison reads records a commit may be writing.
    PyObject *PyAPI_compare(PyObject *, PyObject *args, PyObject *kwargs)
    {
        return underApiLock(tryCompare, args, kwargs);
    }

    PyObject *PyAPI_assign(PyObject *, PyObject *args, PyObject *kwargs)
    {
        // kwargs is null when the call has no keyword arguments, so assign(obj) alone is a
        // TypeError. The check also lets tryAssign use PyDict_Next without testing again.
        if (!kwargs || !PyDict_Check(kwargs)) {
            PyErr_SetString(PyExc_TypeError, "Invalid argument type");
            return nullptr;
        }
        return underApiLock(tryAssign, args, kwargs);
    }

    PyObject *PyAPI_touch(PyObject *, PyObject *const *args, Py_ssize_t nargs)
    {
        // The whole array is checked before the first touch, so one wrong object anywhere means
        // none is touched. A call with no arguments passes and returns None.
        for (Py_ssize_t i = 0; i < nargs; ++i) {
            if (!PyMemo_Check<Object>(args[i]) && !PyMemo_Check<ObjectImmutableImpl>(args[i])) {
                PyErr_SetString(PyExc_TypeError, "Invalid argument type");
                return nullptr;
            }
        }
        return underApiLock(tryTouch, args, nargs);
    }

    PyObject *PyAPI_isSingleton(PyObject *, PyObject *args) { return underApiLock(TryPyAPI_isSingleton, args); }

    PyObject *PyAPI_findSingleton(PyObject *, PyObject *args, PyObject *kwargs)
    {
        return underApiLock(tryFindSingleton, args, kwargs);
    }

    PyObject *PyAPI_weakProxy(PyObject *, PyObject *const *args, Py_ssize_t nargs)
    {
        if (nargs != 1) {
            return countError("weakProxy requires exactly 1 argument");
        }
        // As with expired below, the work is done by a function from another unit; this wrapper
        // adds the count check, the API mutex and runSafe.
        return underApiLock(tryWeakProxy, args[0]);
    }

    PyObject *PyAPI_expired(PyObject *, PyObject *const *args, Py_ssize_t nargs)
    {
        if (nargs != 1) {
            return countError("expired requires exactly 1 argument");
        }
        return underApiLock(tryExpired, args[0]);
    }

    PyObject *PyAPI_isEnumValue(PyObject *, PyObject *const *args, Py_ssize_t nargs)
    {
        if (nargs != 1) {
            return countError("isEnumValue requires exactly 1 argument");
        }
        return underApiLock(tryIsEnumValue, args[0]);
    }

}
