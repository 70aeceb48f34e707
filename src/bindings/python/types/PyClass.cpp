/*
 * Shows a stored memo class to Python as an object holding a shared pointer to it. Each Python
 * method goes through callUnderLock, which takes the API mutex, checks that the class still has
 * its fixture and runs the body within runSafe, so exceptions return as Python errors. The
 * functions that build tuples, dicts and lists throw PyErrorPending when the interpreter fails, so
 * a binding that calls them needs such a wrapper too. The PyTypeManager functions go the other
 * way, from a Python object back to the class.
 */
#include "bindings/python/types/PyClass.hpp"

#include "bindings/python/PyExceptions.hpp"
#include "bindings/python/PySharedWrapper.hpp"
#include "bindings/python/PyToolkit.hpp"
#include "bindings/python/PyTypeManager.hpp"
#include "bindings/python/runSafe.hpp"
#include "core/exception/Exceptions.hpp"
#include "core/exception/ThrowIt.hpp"
#include "object_model/class/ClassFactory.hpp"
#include "workspace/Fixture.hpp"

namespace tvx::python
{

    using object_model::Class;

    namespace
    {
        // Turns the null of a failed interpreter call into an exception, so the code after it
        // needs no null test and the holders already built release their references as the stack
        // unwinds. It adds no reference: the caller's passes straight through.
        PyObject *newRef(PyObject *obj)
        {
            if (!obj) {
                PyErrorPending::raise();
            }
            return obj;
        }

        PyObject *boolRef(bool value) { return PyBool_fromBool(value); }

        // The bound type, or none; the caller holds the API mutex.
        py_type tryGetBoundType(const Class &class_)
        {
            // Kept in a local so that the fixture is held for as long as the factory reference
            // obtained from it is in use.
            auto fixture = class_.getFixture();
            const auto &factory = object_model::getClassFactory(*fixture);
            // Asked first, so a class without a bound type gives an empty holder, which type()
            // turns into an error and type_exists() into False.
            if (!factory.hasLangType(class_)) {
                return {};
            }
            return factory.getLangType(class_);
        }

        // The lock is taken before runSafe and released after it, so the fixture check, the body
        // and the setting of the Python error all happen under the API mutex. The body gets a
        // class whose fixture was present under that same lock.
        template <typename F> PyObject *callUnderLock(ClassObject *self, F &&body)
        {
            auto lock = PyToolkit::lockPyApi();
            return runSafe([&]() -> PyObject * {
                const Class &class_ = self->ext();
                // Its record went with its prefix: gone as an emptied wrapper is.
                if (!class_.tryGetFixture()) {
                    detail::throwNoLongerAccessible(object_model::get_type_name<Class>(), "Class");
                }
                return body(class_);
            });
        }

        PyObject *PyAPI_Class_type_info(ClassObject *self, PyObject *)
        {
            return callUnderLock(self, [](const Class &class_) { return tryGetTypeInfo(class_); });
        }

        PyObject *PyAPI_Class_get_type_flags(ClassObject *self, PyObject *)
        {
            return callUnderLock(self, [](const Class &class_) { return getTypeFlags(class_); });
        }

        PyObject *PyAPI_Class_get_attributes(ClassObject *self, PyObject *)
        {
            return callUnderLock(self, [](const Class &class_) { return tryGetClassAttributes(class_); });
        }

        // Unlike type_exists, treats a missing binding as an error: ClassNotFoundException, which
        // runSafe turns into its Python error.
        PyObject *PyAPI_Class_type(ClassObject *self, PyObject *)
        {
            return callUnderLock(self, [](const Class &class_) -> PyObject * {
                py_type type = tryGetBoundType(class_);
                if (!type) {
                    throwNow(THROWF(ClassNotFoundException) << "Class not found: " << class_.getTypeName());
                }
                // The caller is owed a new reference; without steal() the holder would release it
                // on return.
                return reinterpret_cast<PyObject *>(type.steal());
            });
        }

        // Makes the same lookup as type() but answers False when there is no bound type. A class
        // whose prefix is gone still raises here.
        PyObject *PyAPI_Class_type_exists(ClassObject *self, PyObject *)
        {
            return callUnderLock(self,
                                 [](const Class &class_) { return boolRef(static_cast<bool>(tryGetBoundType(class_))); });
        }

        void PyAPI_ClassObject_del(ClassObject *self)
        {
            // Once the toolkit is no longer valid, neither the class nor the memory is released.
            if (!PyToolkit::isValid()) {
                return;
            }
            // Dropping the shared pointer may destroy the class, so it happens under the API
            // mutex.
            auto lock = PyToolkit::lockPyApi();
            // Has to come before tp_free, which returns raw memory and runs no C++ destructor.
            ClassObject::destroyExt(self);
            Py_TYPE(self)->tp_free(self);
        }

        // The type object keeps a pointer to this table, so it needs static lifetime, and the null
        // row ends it. The casts are there because the functions take a ClassObject and not a
        // PyObject.
        PyMethodDef g_class_methods[] = {
            {"type_info", reinterpret_cast<PyCFunction>(PyAPI_Class_type_info), METH_NOARGS,
             "Get memo class type information"},
            {"get_type_flags", reinterpret_cast<PyCFunction>(PyAPI_Class_get_type_flags), METH_NOARGS,
             "Get persisted memo class flags"},
            {"get_attributes", reinterpret_cast<PyCFunction>(PyAPI_Class_get_attributes), METH_NOARGS,
             "Get memo class attributes"},
            {"type", reinterpret_cast<PyCFunction>(PyAPI_Class_type), METH_NOARGS, "Retrieve associated Python type"},
            {"type_exists", reinterpret_cast<PyCFunction>(PyAPI_Class_type_exists), METH_NOARGS,
             "Check if the associated Python type exists without raising an exception"},
            {"is_known_type", reinterpret_cast<PyCFunction>(PyAPI_Class_type_exists), METH_NOARGS,
             "Check if the corresponding Python type exists"},
            {nullptr, nullptr, 0, nullptr},
        };

        // tp_new stays null, and a static type based directly on object does not inherit it, so
        // calling the type from Python fails. Py_TPFLAGS_BASETYPE is not set either, so Python
        // cannot subclass it, which suits the exact-type check below.
        PyTypeObject makeClassObjectType()
        {
            PyTypeObject type = {};
            // The value-initialised struct starts with a count of 0; this one reference stands for
            // the static object itself.
            Py_SET_REFCNT(&type, 1);
            type.tp_name = "tarvex.Class";
            type.tp_doc = "tarvex memo class object";
            type.tp_basicsize = sizeof(ClassObject);
            type.tp_flags = Py_TPFLAGS_DEFAULT;
            type.tp_dealloc = reinterpret_cast<destructor>(PyAPI_ClassObject_del);
            type.tp_methods = g_class_methods;
            type.tp_alloc = PyType_GenericAlloc;
            type.tp_free = PyObject_Free;
            return type;
        }
    }

    PyTypeObject ClassObjectType = makeClassObjectType();

    bool PyClassObject_Check(PyObject *obj) { return obj && Py_TYPE(obj) == &ClassObjectType; }

    bool PyToolkit::isClassObject(PyObject *obj) { return PyClassObject_Check(obj); }

    ClassObject *ClassObjectDefault_new()
    {
        auto *self = reinterpret_cast<ClassObject *>(ClassObjectType.tp_alloc(&ClassObjectType, 0));
        if (self) {
            // tp_alloc hands out zeroed memory and runs no constructor, so the C++ part is set up
            // here, to be undone by destroyExt in the deallocator.
            ClassObject::initExt(self);
        }
        return self;
    }

    // When the allocation fails, the null passes on with the interpreter's error set, and this
    // function's hold on the class ends with its parameter.
    PyObject *makeClass(std::shared_ptr<Class> class_)
    {
        ClassObject *self = ClassObjectDefault_new();
        if (self) {
            self->m_ext = std::move(class_);
        }
        return reinterpret_cast<PyObject *>(self);
    }

    PyObject *getSingletonUUID(const Class &class_)
    {
        // Tests for an existing singleton, not for the flag that getTypeFlags reports.
        if (!class_.isExistingSingleton()) {
            Py_RETURN_NONE;
        }
        return newRef(PyUnicode_FromString(class_.getSingletonObjectId().toUUIDString().c_str()));
    }

    PyObject *getTypeFlags(const Class &class_)
    {
        PyToolkit::ObjectSharedPtr flags(newRef(PyDict_New()));
        const std::pair<const char *, bool> items[] = {
            {"singleton", class_.isSingleton()},
            {"no_default_tags", class_.isNoDefaultTags()},
            {"access_control", class_.isAccessControl()},
        };
        for (const auto &[key, value] : items) {
            // The dict takes its own reference to the value, so the borrowed True or False can be
            // passed as it is.
            if (PyDict_SetItemString(flags.get(), key, value ? Py_True : Py_False) < 0) {
                PyErrorPending::raise();
            }
        }
        return flags.steal();
    }

    PyObject *tryGetTypeInfo(const Class &class_)
    {
        // Each part goes into a holder at once, so if a later one throws, the earlier ones are
        // released.
        PyToolkit::ObjectSharedPtr name(newRef(PyUnicode_FromString(class_.getTypeName().c_str())));
        PyToolkit::ObjectSharedPtr module(newRef(PyUnicode_FromString(class_.getModuleName().c_str())));
        PyToolkit::ObjectSharedPtr class_id(newRef(PyUnicode_FromString(class_.getClassId().toUUIDString().c_str())));
        PyToolkit::ObjectSharedPtr flags(getTypeFlags(class_));
        PyToolkit::ObjectSharedPtr singleton(getSingletonUUID(class_));
        // PyTuple_Pack takes its own references to the five items; the holders then release
        // theirs.
        return newRef(PyTuple_Pack(5, name.get(), module.get(), class_id.get(), flags.get(), singleton.get()));
    }

    PyObject *tryGetClassAttributes(const Class &class_)
    {
        PyToolkit::ObjectSharedPtr list(newRef(PyList_New(0)));
        for (const auto &[name, member_id] : class_.getMembers()) {
            // For a member "x" whose primary location is assigned this builds ("x", 1), otherwise
            // ("x", 0).
            PyToolkit::ObjectSharedPtr item(
                newRef(Py_BuildValue("(si)", name.c_str(), member_id.first().first.isNull() ? 0 : 1)));
            // The list takes a reference of its own, so the holder may release the tuple at the
            // end of each round.
            if (PyList_Append(list.get(), item.get()) < 0) {
                PyErrorPending::raise();
            }
        }
        return list.steal();
    }

    // The result refers to the class that the Python object holds, so obj has to stay alive while
    // it is used; extractClassPtr gives a hold of its own.
    const Class &PyTypeManager::extractConstClass(PyObject *obj) const
    {
        if (!PyClassObject_Check(obj)) {
            throwNow(THROWF(InputException) << "Expected a Class object");
        }
        return reinterpret_cast<ClassObject *>(obj)->ext();
    }

    std::shared_ptr<Class> PyTypeManager::extractClassPtr(PyObject *obj) const
    {
        // Called for its checks alone, which throw before the cast below can be applied to a
        // foreign object.
        extractConstClass(obj);
        return reinterpret_cast<ClassObject *>(obj)->m_ext;
    }

}
