/*
 * Tells which prefix a Python value belongs to and moves an instance to another one. The lookup
 * side tests the kind of its argument, finds a fixture or a prefix name for it, and turns that
 * into a Python pair or None; a prefix named by a type or a text id is looked up among the open
 * ones and is not opened by the lookup. The setting side settles None and singletons itself and
 * leaves other instances to a template that opens the target prefix for writing. Both entry points
 * hold the API mutex from their first line, and the helpers rely on it.
 */
#include "bindings/python/module/PyPrefixScope.hpp"

#include "bindings/python/MemoTypeCheck.hpp"
#include "bindings/python/MemoTypeDecoration.hpp"
#include "bindings/python/PyEnumData.hpp"
#include "bindings/python/PyExceptions.hpp"
#include "bindings/python/PyFixtureLookup.hpp"
#include "bindings/python/PyMemoImmutableObject.hpp"
#include "bindings/python/PyMemoObject.hpp"
#include "bindings/python/PyToolkit.hpp"
#include "bindings/python/PyTypeManager.hpp"
#include "bindings/python/PyWorkspace.hpp"
#include "bindings/python/iter/PyObjectIterable.hpp"
#include "bindings/python/iter/PyObjectIterator.hpp"
#include "bindings/python/module/PyText.hpp"
#include "bindings/python/runSafe.hpp"
#include "bindings/python/types/PyClass.hpp"
#include "bindings/python/types/PyEnumType.hpp"
#include "core/exception/ThrowIt.hpp"
#include "core/memory/Prefix.hpp"
#include "object_model/enum/EnumDef.hpp"
#include "object_model/object/Object.hpp"
#include "object_model/object/ObjectImmutableImpl.hpp"
#include "object_model/value/ObjectId.hpp"
#include "workspace/Fixture.hpp"
#include "workspace/PrefixName.hpp"
#include "workspace/Workspace.hpp"

namespace tvx::python
{

    using object_model::Object;
    using object_model::ObjectId;
    using object_model::ObjectImmutableImpl;

    namespace
    {
        // Without a workspace no prefix is open.
        swine_ptr<Fixture> findOpen(std::uint64_t uuid)
        {
            if (!PyToolkit::m_py_workspace.hasWorkspace()) {
                return {};
            }
            return PyToolkit::m_py_workspace.getWorkspace().tryGetFixture(uuid, std::nullopt);
        }

        // The same lookup by prefix name. A prefix that is not open gives an empty pointer instead
        // of an error, which callers turn into a UUID of 0.
        swine_ptr<Fixture> findOpen(const std::string &name)
        {
            if (!PyToolkit::m_py_workspace.hasWorkspace()) {
                return {};
            }
            return PyToolkit::m_py_workspace.getWorkspace().tryGetFixture(PrefixName(name), std::nullopt);
        }

        // Builds the (name, UUID) pair as a new reference. A null name becomes None through the
        // second format, so UUID 7 without a name gives (None, 7). The UUID is widened to unsigned
        // long long because the K format reads exactly that type from the variable arguments.
        PyObject *answer(const char *name, std::uint64_t uuid)
        {
            const auto value = static_cast<unsigned long long>(uuid);
            PyObject *result = name ? Py_BuildValue("sK", name, value) : Py_BuildValue("OK", Py_None, value);
            if (!result) {
                PyErrorPending::raise();
            }
            return result;
        }

        // A closed prefix's fixture may outlive it, held by a tag manager or a
        // result; its prefix is gone: no answer.
        PyObject *answerOf(const swine_ptr<Fixture> &fixture)
        {
            if (!fixture || fixture->isClosed()) {
                Py_RETURN_NONE;
            }
            return answer(fixture->getPrefix().getName().c_str(), fixture->getUUID());
        }

        // A scope named by a type: the open prefix's UUID, or 0.
        PyObject *answerOfScope(const std::string &name)
        {
            const swine_ptr<Fixture> fixture = findOpen(name);
            return answer(name.c_str(), fixture ? fixture->getUUID() : 0);
        }

        // Reads the text as a base-32 object id and answers for the prefix whose UUID is in it.
        // Text that does not parse as an id gives None. An id whose prefix is not open still gives
        // a pair, since the UUID is known from the id alone and just the name is missing: (None,
        // UUID).
        PyObject *prefixOfText(PyObject *text_object)
        {
            const char *text = cStringOf(text_object);
            if (!text) {
                // No text id holds a NUL.
                if (PyErr_ExceptionMatches(PyExc_ValueError)) {
                    // The pending ValueError has to be cleared before None is returned, as Python
                    // treats a result together with a pending error as a failure of the call
                    // itself.
                    PyErr_Clear();
                    Py_RETURN_NONE;
                }
                PyErrorPending::raise();
            }
            const ObjectId id = ObjectId::tryFromBase32(text);
            if (!id) {
                Py_RETURN_NONE;
            }
            if (const swine_ptr<Fixture> fixture = findOpen(id.m_fixture_uuid)) {
                return answerOf(fixture);
            }
            return answer(nullptr, id.m_fixture_uuid);
        }

        // Answers from the prefix name in the type's decoration, so no instance is needed. Three
        // outcomes: None for a type that is not a memo type or names no prefix, (name, UUID) when
        // that prefix is open, and (name, 0) when it is not.
        PyObject *prefixOfType(PyTypeObject *type)
        {
            // Must come before the decoration is read, because a plain Python class such as int
            // also reaches this function.
            if (!PyAnyMemoType_Check(type)) {
                Py_RETURN_NONE;
            }
            const PrefixName &name = PyToolkit::getTypeManager().getMemoTypeDecoration(type).getPrefixName();
            if (!name.isValid()) {
                Py_RETURN_NONE;
            }
            return answerOfScope(name.get());
        }

        // Works like the type case, but takes the name from the enum's definition. An enum with no
        // definition yet, or one defined without a prefix, gives None.
        PyObject *prefixOfEnum(PyObject *obj)
        {
            const auto &def = reinterpret_cast<PyEnum *>(obj)->ext().getEnumTypeDef();
            if (!def || !def->hasPrefix()) {
                Py_RETURN_NONE;
            }
            return answerOfScope(def->getPrefixName());
        }

        // Picks the lookup by the kind of the argument. Text and types come first, as they name a
        // prefix without belonging to a fixture; the iterable, iterator and class wrappers follow,
        // since their fixture is read from the wrapped C++ object. What is left goes to the
        // general lookup at the end, where an empty fixture becomes None.
        PyObject *tryGetPrefixOf(PyObject *args)
        {
            PyObject *obj = nullptr;
            if (!PyArg_ParseTuple(args, "O", &obj)) {
                // Swaps the parser's own message for the fixed one, so a wrong argument count is
                // reported with the same text.
                PyErr_Clear();
                PyErr_SetString(PyExc_TypeError, "Invalid argument type");
                return nullptr;
            }
            if (PyUnicode_Check(obj)) {
                return prefixOfText(obj);
            }
            if (PyType_Check(obj)) {
                return prefixOfType(reinterpret_cast<PyTypeObject *>(obj));
            }
            if (PyObjectIterable_Check(obj)) {
                return answerOf(reinterpret_cast<PyObjectIterable *>(obj)->ext().getFixture());
            }
            if (PyObjectIterator_Check(obj)) {
                return answerOf(reinterpret_cast<PyObjectIterator *>(obj)->ext().getFixture());
            }
            if (PyEnum_Check(obj)) {
                return prefixOfEnum(obj);
            }
            if (PyClassObject_Check(obj)) {
                return answerOf(reinterpret_cast<ClassObject *>(obj)->ext().getFixture());
            }
            return answerOf(getFixtureOf(obj));
        }

        // True once the instance's wrapped object is not null. The caller must have checked that
        // obj is a memo instance: whatever is not an Object instance is cast to the immutable kind
        // without a further test.
        bool hasStorage(PyObject *obj)
        {
            if (PyMemo_Check<Object>(obj)) {
                return !MemoObject::of(obj)->ext().isNull();
            }
            return !MemoImmutableObject::of(obj)->ext().isNull();
        }

        PyObject *nameOrNone(const char *prefix_name)
        {
            if (!prefix_name) {
                Py_RETURN_NONE;
            }
            return PyUnicode_FromString(prefix_name);
        }

        // Chooses the template instance that matches the wrapper's layout; like hasStorage, it
        // relies on the caller's check that obj is a memo instance of either kind.
        PyObject *trySetPrefix(PyObject *obj, const char *prefix_name)
        {
            if (PyMemo_Check<Object>(obj)) {
                return MemoObject_set_prefix<Object>(obj, prefix_name);
            }
            return MemoObject_set_prefix<ObjectImmutableImpl>(obj, prefix_name);
        }
    }

    template <typename T> PyObject *MemoObject_set_prefix(PyObject *self, const char *prefix_name)
    {
        // Tested before the workspace is touched, so a call without a prefix leaves the instance
        // as it is and opens nothing.
        if (!prefix_name) {
            Py_RETURN_NONE;
        }
        swine_ptr<Fixture> fixture =
            PyToolkit::m_py_workspace.getWorkspace().getFixture(PrefixName(prefix_name), AccessType::READ_WRITE);
        PyWrapperWithDict<T, true>::of(self)->modifyExt().setFixture(fixture);
        // setFixture can return normally and still leave a Python error pending. Without this test
        // a new str would be returned over that error.
        if (PyErr_Occurred()) {
            return nullptr;
        }
        return PyUnicode_FromString(prefix_name);
    }

    // The template's body is in this source file, so both kinds are instantiated here for callers
    // that see just the declaration in the header.
    template PyObject *MemoObject_set_prefix<Object>(PyObject *, const char *);
    template PyObject *MemoObject_set_prefix<ObjectImmutableImpl>(PyObject *, const char *);

    PyObject *PyAPI_getPrefixOf(PyObject *, PyObject *args)
    {
        auto lock = PyToolkit::lockPyApi();
        return runSafe(tryGetPrefixOf, args);
    }

    PyObject *PyAPI_setPrefix(PyObject *, PyObject *args, PyObject *kwargs)
    {
        auto lock = PyToolkit::lockPyApi();
        static const char *keywords[] = {"object", "prefix", nullptr};
        PyObject *obj = nullptr;
        const char *prefix_name = nullptr;
        // The z format accepts None as well as a str, so prefix=None and a missing prefix both
        // leave the name null. The name points into the argument's own buffer and is valid while
        // the arguments live, which covers this call.
        if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|z", const_cast<char **>(keywords), &obj, &prefix_name)) {
            return nullptr;
        }
        if (obj == Py_None) {
            return nameOrNone(prefix_name);
        }
        if (!PyAnyMemo_Check(obj)) {
            PyErr_SetString(PyExc_TypeError, "Invalid object type");
            return nullptr;
        }
        // A singleton is not moved here. If it already has storage the call is refused, even with
        // a null prefix; if not, the name is handed back and the instance stays untouched.
        if (PyMemoType_IsSingleton(Py_TYPE(obj))) {
            if (hasStorage(obj)) {
                PyErr_SetString(PyExc_TypeError, "Unable to change scope of an existing singleton instance");
                return nullptr;
            }
            return nameOrNone(prefix_name);
        }
        return runSafe(trySetPrefix, obj, prefix_name);
    }

}
