/*
 * Turns an ordinary Python class into a memo type: a new heap type derived from it, whose slots
 * lead to the memo object functions. A call takes the API mutex, parses its arguments, checks the
 * class's module and layout, builds the type from a slot table and merges its dict. The type is
 * then registered with its decoration in the type manager, put into the module and given its
 * __fields__. Failures travel either as a C++ exception or as null with the Python error set, and
 * the entry point runs it all through runSafe.
 */
#include "bindings/python/module/Memo.hpp"

#include <structmember.h>

#include "bindings/python/MemoTypeCheck.hpp"
#include "bindings/python/MemoTypeDecoration.hpp"
#include "bindings/python/PyExceptions.hpp"
#include "bindings/python/PyMemoObject.hpp"
#include "bindings/python/PyToolkit.hpp"
#include "bindings/python/PyTypeManager.hpp"
#include "bindings/python/module/MemoObject.hpp"
#include "bindings/python/module/PyText.hpp"
#include "bindings/python/runSafe.hpp"
#include "bindings/python/types/PyClassFields.hpp"
#include "core/exception/Exceptions.hpp"
#include "core/exception/ThrowIt.hpp"
#include "object_model/object/Object.hpp"
#include "object_model/object/ObjectImmutableImpl.hpp"

namespace tvx::python
{

    using object_model::Object;

    namespace
    {
        template <typename T> PyObject *dirOf(PyObject *self, PyObject *unused)
        {
            return PyAPI_MemoObject_dir<T>(self, unused);
        }

        template <typename T> PyMethodDef *memoMethods()
        {
            // Static, one table for each T: Python keeps pointers to the entries for as long as
            // the type lives, so they cannot sit on the stack. The same holds for the getset
            // table.
            static PyMethodDef methods[] = {
                {"__dir__", dirOf<T>, METH_NOARGS, nullptr},
                {nullptr, nullptr, 0, nullptr},
            };
            return methods;
        }

        template <typename T> PyGetSetDef *memoGetSet()
        {
            static PyGetSetDef getset[] = {
                {"__dict__", PyAPI_MemoObject_get_dict<T>, nullptr, nullptr, nullptr},
                {nullptr, nullptr, nullptr, nullptr, nullptr},
            };
            return getset;
        }

        // The slot table of kind T; the constructor is added per type.
        template <typename T> std::vector<PyType_Slot> getCommonSlots()
        {
            return {
                {Py_tp_new, reinterpret_cast<void *>(PyAPI_MemoObject_new<T>)},
                {Py_tp_alloc, reinterpret_cast<void *>(MemoObject_alloc<T>)},
                {Py_tp_dealloc, reinterpret_cast<void *>(PyAPI_MemoObject_del<T>)},
                {Py_tp_init, reinterpret_cast<void *>(PyAPI_MemoObject_init<T>)},
                {Py_tp_getattro, reinterpret_cast<void *>(PyAPI_MemoObject_getattro<T>)},
                {Py_tp_setattro, reinterpret_cast<void *>(PyAPI_MemoObject_setattro<T>)},
                {Py_tp_methods, memoMethods<T>()},
                {Py_tp_getset, memoGetSet<T>()},
                {Py_tp_richcompare, reinterpret_cast<void *>(PyAPI_MemoObject_rq<T>)},
                {Py_tp_hash, reinterpret_cast<void *>(PyAPI_MemoHash)},
                {Py_tp_traverse, reinterpret_cast<void *>(MemoObject_traverse<T>)},
                {Py_tp_clear, reinterpret_cast<void *>(MemoObject_clear<T>)},
            };
        }

        // Sets the Python error first and then unwinds as a C++ exception, so helpers that do not
        // return a PyObject can still fail with a Python error.
        [[noreturn]] void failTypeError(const char *message)
        {
            PyErr_SetString(PyExc_TypeError, message);
            PyErrorPending::raise();
        }

        // The text of a str or nothing for None (absent: nothing); TypeError of the
        // text conversion for anything else.
        const char *optionalText(PyObject *obj, bool accept_none)
        {
            // With accept_none false, None is not taken as absent and goes on to the text
            // conversion like any other object.
            if (!obj || (accept_none && obj == Py_None)) {
                return nullptr;
            }
            const char *text = cStringOf(obj);
            if (!text) {
                PyErrorPending::raise();
            }
            return text;
        }

        bool truthOf(PyObject *obj)
        {
            if (!obj) {
                return false;
            }
            // May run the object's own __bool__ or __len__, so it can fail; -1 means that a Python
            // error is already set.
            const int truth = PyObject_IsTrue(obj);
            if (truth < 0) {
                PyErrorPending::raise();
            }
            return truth != 0;
        }

        // The flag picks the kind of failure for the same message: a Python TypeError for a direct
        // argument, an InputException for the names inside a migration. An empty list is accepted
        // and gives no names.
        std::vector<std::string> extractStrings(PyObject *list, bool python_error)
        {
            auto fail = [&]() {
                if (python_error) {
                    failTypeError("Expected list of strings");
                }
                throwNow(THROWF(InputException) << "Expected list of strings");
            };
            if (!PyList_Check(list)) {
                fail();
            }
            std::vector<std::string> names;
            for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); ++i) {
                PyObject *item = PyList_GET_ITEM(list, i);
                if (!PyUnicode_Check(item)) {
                    fail();
                }
                const char *text = cStringOf(item);
                if (!text) {
                    PyErrorPending::raise();
                }
                names.emplace_back(text);
            }
            return names;
        }

        // Layouts whose slots would read the in-place object as Python objects:
        // any __slots__ on the way, and any built-in base other than object.
        void assureSupportedLayout(PyTypeObject *type)
        {
            // The MRO starts with the type itself, so its own __slots__ count too. For a class
            // derived from dict the MRO is the class, dict, object: the class passes as a heap
            // type, dict is static and is refused.
            PyObject *mro = type->tp_mro;
            const Py_ssize_t n = mro && PyTuple_Check(mro) ? PyTuple_GET_SIZE(mro) : 0;
            for (Py_ssize_t i = 0; i < n; ++i) {
                auto *base = reinterpret_cast<PyTypeObject *>(PyTuple_GET_ITEM(mro, i));
                if (base == &PyBaseObject_Type || PyAnyMemoType_Check(base)) {
                    continue;
                }
                // Even an empty __slots__ counts, since only the presence of the key in that
                // class's own dict is tested.
                const bool own_slots = base->tp_dict && PyDict_GetItemString(base->tp_dict, "__slots__");
                if (!PyType_HasFeature(base, Py_TPFLAGS_HEAPTYPE) || own_slots) {
                    throwNow(THROWF(InputException) << "Type layout not supported: " << type->tp_name);
                }
            }
        }

        void hold(PyObject *obj) { Py_XINCREF(obj); }
    }

    // The result is the same object, borrowed. Null comes with a TypeError set.
    PyTypeObject *castToType(PyObject *obj)
    {
        if (!obj || !PyType_Check(obj)) {
            PyErr_SetString(PyExc_TypeError, "Argument must be a type");
            return nullptr;
        }
        return reinterpret_cast<PyTypeObject *>(obj);
    }

    PyObject *findModule(PyObject *module_name)
    {
        PyObject *modules = PyImport_GetModuleDict();
        if (!module_name || !modules) {
            return nullptr;
        }
        // The lookup returns a borrowed reference, hence the increment before returning. A lookup
        // error is cleared, so null here means just "not found" and leaves no Python error; the
        // caller reports it.
        PyObject *module = PyDict_GetItemWithError(modules, module_name);
        if (!module) {
            PyErr_Clear();
            return nullptr;
        }
        Py_INCREF(module);
        return module;
    }

    // Module "app" and class "Task" give "app.Task". Without a module, or when its __name__ is
    // missing or is not a str, the bare type name is returned.
    std::string getMemoTypeName(PyObject *module, PyTypeObject *type)
    {
        std::string name;
        if (module && module != Py_None) {
            if (PyObject *module_name = PyObject_GetAttrString(module, "__name__")) {
                if (const char *text = PyUnicode_Check(module_name) ? PyUnicode_AsUTF8(module_name) : nullptr) {
                    name = std::string(text) + ".";
                }
                Py_DECREF(module_name);
            }
            // A failed attribute lookup or text conversion only costs the prefix, so its error
            // must not stay pending.
            PyErr_Clear();
        }
        return name + type->tp_name;
    }

    // The names listed are taken from own_dict and everything else from base_dict. With base {a,
    // __dict__}, own {__dict__, __doc__} and the name __dict__, the result has a from base and
    // __dict__ from own, while own's __doc__ is dropped. With no names both dicts are merged whole
    // and own_dict wins on equal keys.
    PyObject *mergeDicts(PyObject *base_dict, PyObject *own_dict, const std::vector<const char *> &names)
    {
        auto listed = [&](PyObject *key) {
            for (const char *name : names) {
                if (PyUnicode_Check(key) && PyUnicode_CompareWithASCIIString(key, name) == 0) {
                    return true;
                }
            }
            return false;
        };
        PyToolkit::ObjectSharedPtr result(PyDict_New());
        if (!result) {
            return nullptr;
        }
        PyObject *key = nullptr;
        PyObject *value = nullptr;
        Py_ssize_t pos = 0;
        while (PyDict_Next(base_dict, &pos, &key, &value)) {
            if (!listed(key) && PyDict_SetItem(result.get(), key, value) < 0) {
                return nullptr;
            }
        }
        // PyDict_Next keeps its place in pos, so it has to go back to 0 for the second dict.
        pos = 0;
        while (PyDict_Next(own_dict, &pos, &key, &value)) {
            if ((names.empty() || listed(key)) && PyDict_SetItem(result.get(), key, value) < 0) {
                return nullptr;
            }
        }
        return result.steal();
    }

    template <typename T> PyTypeObject *PyMemoType_FromSpec(PyTypeObject *base, const char *name, bool singleton)
    {
        std::vector<PyType_Slot> slots = getCommonSlots<T>();
        // Comes after the common slots, which already hold a Py_tp_new; the later entry is the one
        // that stays. A singleton gets its own constructor.
        slots.push_back({Py_tp_new, singleton ? reinterpret_cast<void *>(PyAPI_MemoObject_new_singleton)
                                              : reinterpret_cast<void *>(PyAPI_MemoObject_new<T>)});
        slots.push_back({0, nullptr});
        // A class derived from a memo type may have grown a weak-reference slot.
        const int size =
            static_cast<int>(std::max<Py_ssize_t>(sizeof(PyWrapperWithDict<T, true>), base->tp_basicsize));
        // The spec points into the slot vector, which must therefore not grow from here until the
        // type is made. The GC flag goes with the traverse and clear slots. The size is never
        // below the base's, as Python requires of a subtype.
        PyType_Spec type_spec = {name, size, 0, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC,
                                 slots.data()};
        PyToolkit::ObjectSharedPtr bases(PyTuple_Pack(1, base));
        if (!bases) {
            return nullptr;
        }
        auto *type = reinterpret_cast<PyTypeObject *>(PyType_FromSpecWithBases(&type_spec, bases.get()));
        if (!type) {
            return nullptr;
        }
        // The wrapped class's own entries, but the memo type's attribute hooks,
        // listing and dict; its weak-reference descriptor would read the instance
        // dict pointer's place.
        PyObject *merged =
            mergeDicts(base->tp_dict, type->tp_dict, {"__setattr__", "__delattr__", "__dir__", "__dict__"});
        if (!merged) {
            Py_DECREF(type);
            return nullptr;
        }
        // Deleting a key that is not there raises KeyError, which is normal for a class without
        // weak references and is cleared.
        if (PyDict_DelItemString(merged, "__weakref__") < 0) {
            PyErr_Clear();
        }
        // Passes the ownership of the merged dict to the type and releases the dict it was built
        // with.
        Py_SETREF(type->tp_dict, merged);
        // The instance dict is a plain pointer inside the wrapper, found through tp_dictoffset.
        // With the managed-dict flag left on, Python would look for it elsewhere.
        type->tp_flags &= ~Py_TPFLAGS_MANAGED_DICT;
        type->tp_weaklistoffset = 0;
        type->tp_dictoffset = PyWrapperWithDict<T, true>::dictOffset();
        // Applies only when the class inherits object's str, so a __str__ of its own is kept. The
        // wrapped class is changed here too, not just the new type.
        if (base->tp_str == PyBaseObject_Type.tp_str) {
            type->tp_str = PyAPI_MemoObject_str;
            base->tp_str = PyAPI_MemoObject_str;
        }
        // Dict and slots were written directly, behind the attribute cache, which has to be told.
        PyType_Modified(type);
        return type;
    }

    // The template's body is in this source file, so these two kinds are the ones other units can
    // link against.
    template PyTypeObject *PyMemoType_FromSpec<Object>(PyTypeObject *, const char *, bool);
    template PyTypeObject *PyMemoType_FromSpec<object_model::ObjectImmutableImpl>(PyTypeObject *, const char *, bool);

    PyObject *wrapPyType(PyTypeObject *type, bool singleton, bool no_default_tags, const char *prefix_name,
                         const char *type_id, const char *py_file, std::vector<std::string> &&init_vars,
                         PyObject *dyn_prefix, std::vector<Migration> &&migrations, bool access_control)
    {
        // Holds an extra reference to the wrapped class until this function returns.
        PyToolkit::ObjectSharedPtr cls = PyToolkit::ObjectSharedPtr::fromBorrowed(reinterpret_cast<PyObject *>(type));
        PyObject *module_name = type->tp_dict ? PyDict_GetItemString(type->tp_dict, "__module__") : nullptr;
        PyToolkit::ObjectSharedPtr module(findModule(module_name));
        if (!module || !PyModule_Check(module.get())) {
            throwNow(THROWF(InternalException) << "Type related module not found: " << type->tp_name);
        }
        if (!type->tp_dict) {
            throwNow(THROWF(InternalException) << "Type has no tp_dict: " << type->tp_name);
        }
        // Variable-length instances keep their items after the fixed part, at a place that depends
        // on the basic size, which the memo wrapper sets for itself.
        if (type->tp_itemsize != 0) {
            throwNow(THROWF(InternalException) << "Variable-length types not supported: " << type->tp_name);
        }
        assureSupportedLayout(type);
        // The joined name is a temporary string that dies with this statement; the pooled pointer
        // is what the type, and later the module entry, can go on using.
        const char *name = PyTypeManager::getPooledString(getMemoTypeName(module.get(), type));
        PyToolkit::ObjectSharedPtr memo_type(reinterpret_cast<PyObject *>(PyMemoType_FromSpec<Object>(type, name, singleton)));
        if (!memo_type) {
            return nullptr;
        }
        FlagSet<MemoOptions> flags;
        if (no_default_tags) {
            flags.set(MemoOptions::NO_DEFAULT_TAGS);
        }
        if (access_control) {
            flags.set(MemoOptions::ACCESS_CONTROL);
        }
        const char *pooled_type_id = PyTypeManager::getPooledString(type_id);
        auto *new_type = reinterpret_cast<PyTypeObject *>(memo_type.get());
        PyToolkit::getTypeManager().addMemoType(
            new_type, pooled_type_id,
            MemoTypeDecoration(module.get(), prefix_name, pooled_type_id, PyTypeManager::getPooledString(py_file),
                               std::move(init_vars), flags, dyn_prefix, std::move(migrations)));
        // PyModule_AddObject steals a reference, but only when it succeeds. The extra one taken
        // here is what it consumes, and on failure it is dropped again, so memo_type keeps its own
        // either way.
        hold(memo_type.get());
        // The attribute name is the full dotted one, such as "app.Task", so the module's own
        // "Task" is not overwritten. A failure to add it is ignored and the wrapping goes on.
        if (PyModule_AddObject(module.get(), name, memo_type.get()) < 0) {
            Py_DECREF(memo_type.get());
            PyErr_Clear();
        }
        PyToolkit::ObjectSharedPtr fields(PyClassFields_create(new_type));
        if (!fields || PyDict_SetItemString(new_type->tp_dict, "__fields__", fields.get()) < 0) {
            // The original error is replaced by one fixed message. By now the type is already
            // registered with the type manager, and this path does not undo that.
            PyErr_Clear();
            PyErr_SetString(PyExc_RuntimeError, "Failed to set __fields__");
            return nullptr;
        }
        PyType_Modified(new_type);
        return memo_type.steal();
    }

    PyObject *tryWrapPyClass(PyObject *args, PyObject *kwargs)
    {
        static const char *keywords[] = {"input",    "singleton",    "no_default_tags", "prefix",
                                         "id",       "py_file",      "py_init_vars",    "py_dyn_prefix",
                                         "py_migrations", "access_control", nullptr};
        PyObject *input = nullptr;
        PyObject *py_singleton = nullptr;
        PyObject *py_no_default_tags = nullptr;
        PyObject *py_prefix = nullptr;
        PyObject *py_type_id = nullptr;
        PyObject *py_file = nullptr;
        PyObject *py_init_vars = nullptr;
        PyObject *py_dyn_prefix = nullptr;
        PyObject *py_migrations = nullptr;
        PyObject *py_access_control = nullptr;
        // The format gives borrowed references, and an argument that was not passed stays null.
        // Only `input` is required.
        if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|OOOOOOOOO", const_cast<char **>(keywords), &input,
                                         &py_singleton, &py_no_default_tags, &py_prefix, &py_type_id, &py_file,
                                         &py_init_vars, &py_dyn_prefix, &py_migrations, &py_access_control)) {
            return nullptr;
        }
        // The options are checked before the class itself, so a call with a bad option and a bad
        // input reports the option.
        const bool singleton = truthOf(py_singleton);
        const bool no_default_tags = truthOf(py_no_default_tags);
        const bool access_control = truthOf(py_access_control);
        const char *prefix_name = optionalText(py_prefix, true);
        const char *file_name = optionalText(py_file, true);
        const char *type_id = optionalText(py_type_id, false);
        std::vector<std::string> init_vars;
        // Only a missing argument means no names. An explicit None reaches extractStrings and
        // fails as not being a list, whereas None for the migrations is taken as an empty list.
        if (py_init_vars) {
            init_vars = extractStrings(py_init_vars, true);
        }
        // None and a missing argument mean the same: no dynamic prefix.
        PyObject *dyn_prefix = py_dyn_prefix == Py_None ? nullptr : py_dyn_prefix;
        if (dyn_prefix && !PyCallable_Check(dyn_prefix)) {
            failTypeError("Expected callable: py_dyn_prefix");
        }
        std::vector<Migration> migrations = extractMigrations(py_migrations);
        PyTypeObject *type = castToType(input);
        if (!type) {
            return nullptr;
        }
        return wrapPyType(type, singleton, no_default_tags, prefix_name, type_id, file_name, std::move(init_vars),
                          dyn_prefix, std::move(migrations), access_control);
    }

    PyObject *PyAPI_wrapPyClass(PyObject *, PyObject *args, PyObject *kwargs)
    {
        // Taken outside runSafe, so the mutex is held over the whole wrapping and also while a
        // failure is being handled.
        auto lock = PyToolkit::lockPyApi();
        return runSafe(tryWrapPyClass, args, kwargs);
    }

    // Each entry is a pair (callable, list of str), for example [(upgrade, ["a", "b"])]. The order
    // of the list is kept, and the first malformed entry throws, so no partial result is returned.
    std::vector<Migration> extractMigrations(PyObject *py_migrations)
    {
        std::vector<Migration> migrations;
        if (!py_migrations || py_migrations == Py_None) {
            return migrations;
        }
        auto failTuples = []() { throwNow(THROWF(InputException) << "Expected list of tuples"); };
        if (!PyList_Check(py_migrations)) {
            failTuples();
        }
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(py_migrations); ++i) {
            PyObject *item = PyList_GET_ITEM(py_migrations, i);
            if (!PyTuple_Check(item) || PyTuple_GET_SIZE(item) != 2) {
                failTuples();
            }
            PyObject *callable = PyTuple_GET_ITEM(item, 0);
            PyObject *names = PyTuple_GET_ITEM(item, 1);
            if (!PyCallable_Check(callable) || !PyList_Check(names)) {
                failTuples();
            }
            // The callable is borrowed from the tuple, so the migration takes a reference of its
            // own and can outlive the argument list.
            migrations.push_back(
                Migration {PyToolkit::ObjectSharedPtr::fromBorrowed(callable), extractStrings(names, false)});
        }
        return migrations;
    }

    void MemoType_get_info(PyTypeObject *type, PyObject *dict)
    {
        const auto &decoration = PyToolkit::getTypeManager().getMemoTypeDecoration(type);
        // PyDict_SetItemString takes its own reference, so the borrowed True or False needs no
        // increment, and the new text below is released by its holder.
        PyDict_SetItemString(dict, "singleton", PyMemoType_IsSingleton(type) ? Py_True : Py_False);
        const PrefixName &prefix = decoration.getPrefixName();
        PyToolkit::ObjectSharedPtr text(PyUnicode_FromString(prefix.isValid() ? static_cast<const char *>(prefix) : ""));
        if (text) {
            PyDict_SetItemString(dict, "prefix", text.get());
        }
    }

    void MemoType_close(PyTypeObject *type) { PyToolkit::getTypeManager().getMemoTypeDecoration(type).close(); }

    // The text belongs to `obj` and is valid only while that object lives. `obj` must not be null,
    // since its type is read first. Null is returned with the error set, either here or by the
    // UTF-8 conversion.
    const char *parseStringLikeArgument(PyObject *obj, const char *function_name, const char *argument_name)
    {
        if (PyUnicode_Check(obj)) {
            return PyUnicode_AsUTF8(obj);
        }
        if (PyBytes_Check(obj)) {
            return PyBytes_AS_STRING(obj);
        }
        PyErr_Format(PyExc_TypeError, "%s() argument '%s' must be str or bytes, not %s", function_name, argument_name,
                     Py_TYPE(obj)->tp_name);
        return nullptr;
    }

}
