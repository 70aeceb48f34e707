/*
 * Looks up stored objects for Python, either to return them or to tell whether they exist. An
 * identifier is a text id, which names its own fixture, or a memo type, which stands for that
 * type's singleton in the given or the type's default prefix. Both entry points parse their
 * arguments, take the API lock and go through tryFetchFrom or tryExistsIn, which take the snapshot
 * as a parameter. The two paths run in parallel: where fetch throws for a mismatch or an absent
 * singleton, exists answers false.
 */
#include "bindings/python/MemoTypeCheck.hpp"
#include "bindings/python/MemoTypeDecoration.hpp"
#include "bindings/python/PyExceptions.hpp"
#include "bindings/python/PyFixtureLookup.hpp"
#include "bindings/python/PyMemoObject.hpp"
#include "bindings/python/PyToolkit.hpp"
#include "bindings/python/PyTypeManager.hpp"
#include "bindings/python/PyWorkspace.hpp"
#include "bindings/python/module/PyAPI.hpp"
#include "bindings/python/module/PyText.hpp"
#include "bindings/python/runSafe.hpp"
#include "bindings/python/types/PyClass.hpp"
#include "core/exception/Exceptions.hpp"
#include "core/exception/ThrowIt.hpp"
#include "object_model/class/Class.hpp"
#include "object_model/class/ClassFactory.hpp"
#include "object_model/object/Object.hpp"
#include "object_model/value/ObjectId.hpp"
#include "object_model/value/StorageClassMapper.hpp"
#include "workspace/Fixture.hpp"
#include "workspace/PrefixName.hpp"
#include "workspace/Workspace.hpp"

namespace tvx::python
{

    using object_model::Class;
    using object_model::ObjectId;
    using object_model::StorageClass;

    // On success out holds borrowed pointers, valid while args and kwargs live. On failure a
    // Python error is set and out is untouched. The kind of the identifier is not checked here but
    // by tryFetchFrom and tryExistsIn.
    bool tryParseFetchArgs(PyObject *args, PyObject *kwargs, FetchArgs &out)
    {
        static const char *keywords[] = {"identifier", "expected_type", "prefix", nullptr};
        PyObject *identifier = nullptr;
        PyObject *expected_type = nullptr;
        const char *prefix = nullptr;
        if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|Os", const_cast<char **>(keywords), &identifier,
                                         &expected_type, &prefix)) {
            return false;
        }
        // Accepts the two in either order: a call with (SomeType, "id") becomes identifier "id"
        // and expected type SomeType. Two types are left alone, the first being the identifier.
        if (expected_type && PyType_Check(identifier) && PyUnicode_Check(expected_type)) {
            std::swap(identifier, expected_type);
        }
        // An explicit None is refused as well; having no expected type means leaving the argument
        // out.
        if (expected_type && !PyType_Check(expected_type)) {
            PyErr_SetString(PyExc_TypeError, "Invalid argument type: type");
            return false;
        }
        out = {identifier, reinterpret_cast<PyTypeObject *>(expected_type), prefix};
        return true;
    }

    namespace
    {
        // A type counts as its own base. A failed subclass test is taken as no, and its error is
        // cleared so that it does not stay pending behind the caller's own result.
        bool isBase(PyTypeObject *type, PyTypeObject *base)
        {
            const int result = PyObject_IsSubclass(reinterpret_cast<PyObject *>(type), reinterpret_cast<PyObject *>(base));
            if (result < 0) {
                PyErr_Clear();
            }
            return result == 1;
        }

        // Compares the kind of reference, not the class: memo types that share a TypeId are not
        // told apart here, which is why the callers also compare classes after loading.
        bool checkObjectIdType(const ObjectId &id, PyTypeObject *type)
        {
            if (!type) {
                return true;
            }
            const auto type_id = PyToolkit::getTypeManager().getTypeId(type);
            const StorageClass expected = object_model::StorageClassMapper::instance().getPreStorageClass(type_id, false);
            StorageClass actual = id.m_storage_class;
            // Variants of a reference count as their plain form, so an EMBEDDED_OBJECT_REF id
            // matches a type expecting OBJECT_REF. The id keeps its own storage class, and
            // fetchObject still goes by that.
            if (actual == StorageClass::OBJECT_LONG_WEAK_REF) {
                actual = StorageClass::OBJECT_WEAK_REF;
            } else if (actual == StorageClass::EMBEDDED_OBJECT_REF) {
                actual = StorageClass::OBJECT_REF;
            }
            return expected == actual;
        }

        std::uint64_t addressOf(const ObjectId &id) { return id.m_address.getAddress(); }
        std::uint16_t instanceIdOf(const ObjectId &id) { return id.m_address.getInstanceId(); }

        // Opens the fixture named in the id as read-only and refreshes it before anything is
        // looked up in it.
        swine_ptr<Fixture> fixtureOf(Snapshot &snapshot, const ObjectId &id)
        {
            auto fixture = snapshot.getFixture(id.m_fixture_uuid, AccessType::READ_ONLY);
            fixture->refreshIfUpdated();
            return fixture;
        }

        PyObject *fetchObject(swine_ptr<Fixture> &fixture, const ObjectId &id, PyTypeObject *type)
        {
            if (type && !checkObjectIdType(id, type)) {
                throwNow(THROWF(InputException) << "Object ID type mismatch");
            }
            auto &factory = object_model::getClassFactory(*fixture);
            if (id.m_storage_class == StorageClass::OBJECT_REF) {
                // With no type, or with the memo base type, there is no particular class to hold
                // the object to, so it is returned as loaded.
                if (!type || PyToolkit::getTypeManager().isMemoBase(type)) {
                    return PyToolkit::unloadAnyObject(fixture, addressOf(id), factory, type, instanceIdOf(id), {})
                        .steal();
                }
                const auto expected = factory.getOrCreateType(type);
                // Loaded without a requested type, so that its own class can be compared with the
                // expected one. Until steal, obj owns the reference and a mismatch releases it.
                auto obj = PyToolkit::unloadAnyObject(fixture, addressOf(id), factory, nullptr, instanceIdOf(id), {});
                const auto loaded = PyToolkit::getMemoType(obj.get());
                if (!loaded || !loaded->isBaseClass(*expected)) {
                    throwNow(THROWF(InputException) << "Object type mismatch");
                }
                return obj.steal();
            }
            // The id names a class, not an instance, so the result is a Python object describing
            // that class.
            if (id.m_storage_class == StorageClass::TVX_CLASS) {
                auto item = factory.getTypeByAddr(addressOf(id));
                PyObject *result = makeClass(item.m_class);
                if (!result) {
                    PyErrorPending::raise();
                }
                return result;
            }
            throwNow(THROWF(InputException) << "Invalid object ID");
        }

        // Builds the Python object by hand: tp_alloc gives the bare memory without running the
        // type's __init__, and unloadSingleton then fills its m_ext from storage. The two checks
        // before the allocation keep the common failures free of cleanup.
        PyObject *fetchSingletonObject(swine_ptr<Fixture> &fixture, PyTypeObject *type)
        {
            const auto type_class = object_model::getClassFactory(*fixture).getExistingType(type);
            if (!type_class->isSingleton()) {
                throwNow(THROWF(InputException) << "Not a tarvex singleton type");
            }
            if (!type_class->isExistingSingleton()) {
                throwNow(THROWF(InputException) << "Singleton instance does not exist");
            }
            PyObject *obj = type->tp_alloc(type, 0);
            if (!obj) {
                PyErrorPending::raise();
            }
            bool unloaded = false;
            try {
                unloaded = type_class->unloadSingleton(MemoObject::of(obj)->m_ext);
            } catch (...) {
                // The object is freed directly, not by DECREF, because its deallocator would treat
                // the unfilled m_ext as a live one. tp_alloc took a reference to the heap type,
                // which has to be given back separately.
                type->tp_free(obj);
                Py_DECREF(type);
                throw;
            }
            // Reports the same error as the check above, for a singleton that could not be loaded
            // after all.
            if (!unloaded) {
                type->tp_free(obj);
                Py_DECREF(type);
                throwNow(THROWF(InputException) << "Singleton instance does not exist");
            }
            return obj;
        }

        // An explicit prefix wins over the fixture the type is decorated with. The access type is
        // the snapshot's own, unlike the read-only access used for ids. With must unset the result
        // may be empty, and tryExistsIn tests for that; fetch uses its result unchecked and so
        // passes true.
        swine_ptr<Fixture> singletonFixture(Snapshot &snapshot, PyTypeObject *type, const char *prefix, bool must)
        {
            const auto access = snapshot.tryGetAccessType();
            if (prefix) {
                return must ? snapshot.getFixture(PrefixName(prefix), access)
                            : snapshot.tryGetFixture(PrefixName(prefix), access);
            }
            const std::uint64_t uuid = MemoTypeDecoration::get(type).getFixtureUUID(access);
            return must ? snapshot.getFixture(uuid, access) : snapshot.tryGetFixture(uuid, access);
        }

        // Answers by really unloading the object and letting it go again on return.
        bool isExistingObject(swine_ptr<Fixture> &fixture, const ObjectId &id, PyTypeObject *type)
        {
            if (type && !checkObjectIdType(id, type)) {
                return false;
            }
            auto &factory = object_model::getClassFactory(*fixture);
            if (id.m_storage_class == StorageClass::OBJECT_REF) {
                auto obj = PyToolkit::tryUnloadObject(fixture, addressOf(id), factory, nullptr, instanceIdOf(id), {});
                if (!obj) {
                    return false;
                }
                if (!type) {
                    return true;
                }
                // Looks the class up without creating it, since a question should not add a class
                // to the store; a type with no class there gives false.
                const auto expected = factory.tryGetExistingType(type);
                const auto loaded = PyToolkit::getMemoType(obj.get());
                // The class has to be equal, whereas fetchObject asks isBaseClass. An instance of
                // a class derived from type therefore does not count here.
                return expected && loaded && *loaded == *expected;
            }
            if (id.m_storage_class == StorageClass::TVX_CLASS) {
                return static_cast<bool>(factory.tryGetTypeByAddr(addressOf(id)));
            }
            return false;
        }

        PyObject *tryFetch(const FetchArgs &args)
        {
            return tryFetchFrom(PyToolkit::m_py_workspace.getWorkspace(), args.m_identifier, args.m_type,
                                args.m_prefix);
        }

        PyObject *tryExists(const FetchArgs &args)
        {
            return PyBool_fromBool(tryExistsIn(PyToolkit::m_py_workspace.getWorkspace(), args.m_identifier,
                                               args.m_type, args.m_prefix));
        }
    }

    PyObject *tryFetchFrom(Snapshot &snapshot, PyObject *identifier, PyTypeObject *type, const char *prefix)
    {
        // The prefix plays no part for a text id, which carries the UUID of its fixture.
        if (PyUnicode_Check(identifier)) {
            const char *text = cStringOf(identifier);
            if (!text) {
                PyErrorPending::raise();
            }
            const ObjectId id = ObjectId::fromBase32(text);
            auto fixture = fixtureOf(snapshot, id);
            return fetchObject(fixture, id, type);
        }
        if (PyType_Check(identifier)) {
            auto *identifier_type = reinterpret_cast<PyTypeObject *>(identifier);
            // The expected type must be the identifier or one of its bases: asking for Derived as
            // Base passes, asking for Base as Derived throws.
            if (type && !isBase(identifier_type, type)) {
                throwNow(THROWF(InputException) << "Type mismatch");
            }
            if (!PyMemoType_Check<object_model::Object>(identifier_type)) {
                throwNow(THROWF(InternalException) << "Memo type expected for: " << identifier_type->tp_name);
            }
            auto fixture = singletonFixture(snapshot, identifier_type, prefix, true);
            return fetchSingletonObject(fixture, identifier_type);
        }
        throwNow(THROWF(InputException) << "Invalid argument type");
    }

    bool tryExistsIn(Snapshot &snapshot, PyObject *identifier, PyTypeObject *type, const char *prefix)
    {
        if (PyUnicode_Check(identifier)) {
            const char *text = cStringOf(identifier);
            if (!text) {
                // No text id holds a NUL.
                if (PyErr_ExceptionMatches(PyExc_ValueError)) {
                    PyErr_Clear();
                    return false;
                }
                // Any other failure to get the text is passed on, as it says nothing about whether
                // the object exists.
                PyErrorPending::raise();
            }
            // Malformed text is a plain no, so it is tested before fromBase32 is called.
            if (!ObjectId::tryFromBase32(text)) {
                return false;
            }
            const ObjectId id = ObjectId::fromBase32(text);
            auto fixture = fixtureOf(snapshot, id);
            return isExistingObject(fixture, id, type);
        }
        if (PyType_Check(identifier)) {
            auto *identifier_type = reinterpret_cast<PyTypeObject *>(identifier);
            if (type && !isBase(identifier_type, type)) {
                return false;
            }
            if (!PyMemoType_Check<object_model::Object>(identifier_type)) {
                return false;
            }
            auto fixture = singletonFixture(snapshot, identifier_type, prefix, false);
            // A prefix that cannot be opened holds no singleton.
            if (!fixture) {
                return false;
            }
            const auto type_class = object_model::getClassFactory(*fixture).tryGetExistingType(identifier_type);
            // Reads the class's own record of its singleton and, unlike fetch, builds no Python
            // object.
            return type_class && type_class->isSingleton() && type_class->isExistingSingleton();
        }
        // Still an error, not false: an identifier that is neither str nor type is a misuse of the
        // call.
        throwNow(THROWF(InputException) << "Invalid argument type");
    }

    PyObject *PyAPI_fetch(PyObject *, PyObject *args, PyObject *kwargs)
    {
        FetchArgs parsed;
        if (!tryParseFetchArgs(args, kwargs, parsed)) {
            return nullptr;
        }
        // Taken after parsing, so bad arguments are reported without waiting for the lock. The
        // borrowed pointers in parsed stay valid because the caller holds args and kwargs
        // throughout the call.
        auto lock = PyToolkit::lockPyApi();
        return runSafe(tryFetch, parsed);
    }

    PyObject *PyAPI_exists(PyObject *, PyObject *args, PyObject *kwargs)
    {
        FetchArgs parsed;
        if (!tryParseFetchArgs(args, kwargs, parsed)) {
            return nullptr;
        }
        auto lock = PyToolkit::lockPyApi();
        return runSafe(tryExists, parsed);
    }

    PyObject *PyAPI_getUUID(PyObject *, PyObject *const *args, Py_ssize_t nargs)
    {
        auto lock = PyToolkit::lockPyApi();
        if (nargs != 1) {
            PyErr_SetString(PyExc_TypeError, "Invalid number of arguments");
            return nullptr;
        }
        return runSafe(tryGetUUID, args[0]);
    }

}
