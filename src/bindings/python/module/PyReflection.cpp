/*
 * Answers questions about memo types and prefixes: whether something is a memo, which fields a
 * stored class has, which classes a prefix holds and which prefixes the catalog lists. The entry
 * points take the API mutex and run a helper under runSafe. The helpers report failure by
 * throwing, either an exception of their own or PyErrorPending for an interpreter error that is
 * already set. Dicts and lists are built under owning pointers and handed out with steal() only
 * when complete, so a throw half way drops what was built.
 */
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "bindings/python/MemoTypeCheck.hpp"
#include "bindings/python/MemoTypeDecoration.hpp"
#include "bindings/python/PyExceptions.hpp"
#include "bindings/python/PyToolkit.hpp"
#include "bindings/python/PyTypeManager.hpp"
#include "bindings/python/PyWorkspace.hpp"
#include "bindings/python/module/PyObjectInfo.hpp"
#include "bindings/python/runSafe.hpp"
#include "bindings/python/types/PyClass.hpp"
#include "core/exception/Exceptions.hpp"
#include "core/exception/ThrowIt.hpp"
#include "object_model/class/Class.hpp"
#include "object_model/class/ClassFactory.hpp"
#include "object_model/class/SchemaTypeId.hpp"
#include "workspace/Fixture.hpp"
#include "workspace/PrefixCatalog.hpp"
#include "workspace/PrefixName.hpp"
#include "workspace/Workspace.hpp"

namespace tvx::python
{

    using object_model::Class;
    using object_model::SchemaTypeId;

    namespace
    {
        Workspace &workspace() { return PyToolkit::m_py_workspace.getWorkspace(); }

        // The error is set first because raise() is given no text: Python sees the message through
        // the interpreter's error indicator.
        [[noreturn]] void typeError(const char *message)
        {
            PyErr_SetString(PyExc_TypeError, message);
            PyErrorPending::raise();
        }

        // For calls that return a new reference: null means the callee has already set the error,
        // so it is only passed on.
        PyToolkit::ObjectSharedPtr own(PyObject *obj)
        {
            if (!obj) {
                PyErrorPending::raise();
            }
            return PyToolkit::ObjectSharedPtr(obj);
        }

        // Consumes the item's reference. The list takes one of its own, so `held` must drop the
        // passed one on success and on failure alike; that is why it is set up before the test.
        void append(PyObject *list, PyObject *item)
        {
            PyToolkit::ObjectSharedPtr held(item);
            if (!item || PyList_Append(list, item) < 0) {
                PyErrorPending::raise();
            }
        }

        // Consumes the value's reference in the same way as append, so callers can pass a freshly
        // made object or the result of steal() without a release of their own.
        void setItem(PyObject *dict, const char *key, PyObject *value)
        {
            PyToolkit::ObjectSharedPtr held(value);
            if (!value || PyDict_SetItemString(dict, key, value) < 0) {
                PyErrorPending::raise();
            }
        }

        // Accepts both an instance and a type. The instance tests come first; only an object that
        // is itself a type is cast and tested as one, and anything else is False rather than an
        // error.
        PyObject *tryPyMemoCheck(PyObject *obj)
        {
            if (PyAnyMemo_Check(obj) || PyEmbeddedMemo_Check(obj)) {
                Py_RETURN_TRUE;
            }
            if (!PyType_Check(obj)) {
                Py_RETURN_FALSE;
            }
            auto *type = reinterpret_cast<PyTypeObject *>(obj);
            return PyBool_fromBool(PyAnyMemoType_Check(type) || PyEmbeddedMemoType_Check(type));
        }

        // The type object a schema type stands for (None when there is none), the
        // store's collections as their native counterparts.
        PyObject *schemaTypeObject(SchemaTypeId schema_type)
        {
            const auto type_id = bindings::asNative(object_model::getTypeId(schema_type));
            return PyToolkit::getTypeManager().tryGetTypeObject(type_id);
        }

        // Reads the schema from the class stored in the type's own fixture, not from the Python
        // type. The result maps each field name to a dict, for example {"x": {"primary_type": int,
        // "all_types": [int, str]}}.
        PyObject *tryGetSchema(PyTypeObject *type)
        {
            if (!PyAnyMemoType_Check(type)) {
                typeError("Expected a memo type");
            }
            auto &decoration = PyToolkit::getTypeManager().getMemoTypeDecoration(type);
            const std::uint64_t uuid = decoration.getFixtureUUID(AccessType::READ_WRITE);
            auto fixture = workspace().getFixture(uuid, AccessType::READ_ONLY);
            const auto type_class = object_model::getClassFactory(*fixture).tryGetExistingType(type);
            // The lookup does not create a class, so a memo type with none stored in this fixture
            // ends here instead of giving an empty schema.
            if (!type_class) {
                throwNow(THROWF(ClassNotFoundException) << "Class not found: " << _PyType_Name(type));
            }
            auto result = own(PyDict_New());
            // The callback runs once per reported field and may throw through getSchema; `field`
            // and `types` are then released by their owners, and `result` by the frame outside.
            type_class->getSchema(
                [&](const std::string &name, SchemaTypeId primary, const std::vector<SchemaTypeId> &all) {
                    auto field = own(PyDict_New());
                    setItem(field.get(), "primary_type", schemaTypeObject(primary));
                    auto types = own(PyList_New(0));
                    for (const SchemaTypeId each : all) {
                        append(types.get(), schemaTypeObject(each));
                    }
                    setItem(field.get(), "all_types", types.steal());
                    setItem(result.get(), name.c_str(), field.steal());
                });
            return result.steal();
        }

        PyObject *getMemoClasses(const swine_ptr<Fixture> &fixture)
        {
            auto list = own(PyList_New(0));
            object_model::getClassFactory(*fixture).forAll(
                [&](const Class &type_class) { append(list.get(), tryGetTypeInfo(type_class)); });
            return list.steal();
        }

        // A null name selects the prefix by UUID alone. With a name the UUID is only a
        // cross-check, and 0 counts as not given: name "a" with UUID 0 is accepted, while a
        // non-zero UUID must equal that of the opened fixture.
        PyObject *tryGetMemoClasses(const char *prefix_name, std::uint64_t prefix_uuid)
        {
            if (!prefix_name) {
                return getMemoClasses(workspace().getFixture(prefix_uuid, AccessType::READ_ONLY));
            }
            auto fixture = workspace().getFixture(PrefixName(prefix_name), AccessType::READ_ONLY);
            if (prefix_uuid != 0 && prefix_uuid != fixture->getUUID()) {
                throwNow(THROWF(InputException) << "Prefix name and UUID mismatch");
            }
            return getMemoClasses(fixture);
        }

        PyObject *tryGetMemoClassesOf(PyObject *args, PyObject *kwargs)
        {
            static const char *keywords[] = {"prefix_name", "prefix_uuid", nullptr};
            PyObject *name = nullptr;
            unsigned long long uuid = 0;
            // The name is parsed as a plain object so that None can stand for a missing name; its
            // type is checked below. A parse failure is cleared first, so that the caller gets the
            // fixed message.
            if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|OK", const_cast<char **>(keywords), &name, &uuid)) {
                PyErr_Clear();
                typeError("Invalid argument type");
            }
            const char *text = nullptr;
            if (name && name != Py_None) {
                if (!PyUnicode_Check(name)) {
                    typeError("Invalid argument type: prefix_name");
                }
                // The text belongs to the str object, which the call's arguments keep alive until
                // the lookup is done, so no copy is needed.
                text = PyUnicode_AsUTF8(name);
                if (!text) {
                    PyErr_Clear();
                    typeError("Unable to extract prefix name");
                }
            }
            return tryGetMemoClasses(text, uuid);
        }

        PyObject *tryGetPrefixes()
        {
            auto &catalog = workspace().getFixtureCatalog();
            // Refreshed before the walk, so that the list is not built from the catalog data of an
            // earlier call.
            catalog.refresh();
            auto list = own(PyList_New(0));
            for (const auto &[name, uuid] : catalog.getData()) {
                // A failed Py_BuildValue returns null, which append turns into the pending error.
                append(list.get(), Py_BuildValue("(sK)", name.c_str(), static_cast<unsigned long long>(uuid)));
            }
            return list.steal();
        }
    }

    PyObject *PyAPI_isMemo(PyObject *, PyObject *const *args, Py_ssize_t nargs)
    {
        if (nargs != 1) {
            PyErr_SetString(PyExc_TypeError, "is_memo requires 1 argument");
            return nullptr;
        }
        auto lock = PyToolkit::lockPyApi();
        return runSafe(tryPyMemoCheck, args[0]);
    }

    PyObject *PyAPI_getSchema(PyObject *, PyObject *const *args, Py_ssize_t nargs)
    {
        if (nargs != 1) {
            PyErr_SetString(PyExc_TypeError, "get_schema requires exactly 1 argument");
            return nullptr;
        }
        // Must precede the cast below: tryGetSchema takes its argument as a type object and tests
        // only whether it is a memo type.
        if (!PyType_Check(args[0])) {
            PyErr_SetString(PyExc_TypeError, "get_schema: type expected");
            return nullptr;
        }
        auto lock = PyToolkit::lockPyApi();
        return runSafe(tryGetSchema, reinterpret_cast<PyTypeObject *>(args[0]));
    }

    // Under the API mutex: the class is read from records a commit may be writing.
    PyObject *PyAPI_getMemoClass(PyObject *, PyObject *const *args, Py_ssize_t nargs)
    {
        if (nargs != 1) {
            PyErr_SetString(PyExc_TypeError, "getMemoClass requires exactly 1 argument");
            return nullptr;
        }
        auto lock = PyToolkit::lockPyApi();
        return runSafe(tryGetMemoClass, args[0]);
    }

    PyObject *PyAPI_getMemoClasses(PyObject *, PyObject *args, PyObject *kwargs)
    {
        auto lock = PyToolkit::lockPyApi();
        return runSafe(tryGetMemoClassesOf, args, kwargs);
    }

    PyObject *PyAPI_getPrefixes(PyObject *, PyObject *)
    {
        auto lock = PyToolkit::lockPyApi();
        return runSafe(tryGetPrefixes);
    }

}
