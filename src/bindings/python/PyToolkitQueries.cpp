// The toolkit's questions about Python objects and types: kinds, memo type
// settings, names of callables and the way back, tags of strings.
#include <Python.h>

#include <cstring>

#include "bindings/python/MemoTypeCheck.hpp"
#include "bindings/python/PyMemoImmutableObject.hpp"
#include "bindings/python/embedded/PyEmbeddedObject.hpp"
#include "bindings/python/PyMemoObject.hpp"
#include "bindings/python/PyToolkit.hpp"
#include "bindings/python/PyTypeManager.hpp"
#include "bindings/python/types/PyEnumType.hpp"
#include "core/collections/pools/RC_LimitedStringPool.hpp"
#include "core/exception/ThrowIt.hpp"

namespace tvx::python
{

    bool PyToolkit::isMemoObject(PyObject *obj) { return PyMemo_Check<object_model::Object>(obj); }

    // Embedded views count as immutable here, so incRefMemo and decRefMemo accept them through
    // this test even though they have no count of their own.
    bool PyToolkit::isMemoImmutableObject(PyObject *obj)
    {
        return PyMemo_Check<object_model::ObjectImmutableImpl>(obj) || PyEmbeddedMemo_Check(obj);
    }

    // PyAnyMemo_Check is not enough by itself: an embedded view is recognised by its own check, so
    // both are asked.
    bool PyToolkit::isAnyMemoObject(PyObject *obj) { return PyAnyMemo_Check(obj) || PyEmbeddedMemo_Check(obj); }

    bool PyToolkit::isEmbeddedMemoObject(PyObject *obj) { return PyEmbeddedMemo_Check(obj); }

    bool PyToolkit::isAnyMemoType(PyTypeObject *type) { return PyAnyMemoType_Check(type); }

    bool PyToolkit::isSingleton(PyTypeObject *type) { return PyMemoType_IsSingleton(type); }

    bool PyToolkit::isEnumValue(PyObject *obj) { return PyEnumValue_Check(obj); }

    PyToolkit::ObjectSharedPtr PyToolkit::makeEnumValue(const object_model::EnumValue &value)
    {
        return ObjectSharedPtr(makePyEnumValue(value));
    }

    PyToolkit::ObjectSharedPtr PyToolkit::makeEnumValueRepr(std::shared_ptr<object_model::EnumTypeDef> type_def,
                                                            const char *text)
    {
        return ObjectSharedPtr(makePyEnumValueRepr(std::move(type_def), text));
    }

    // True for classes, including those built by a custom metaclass, since PyType_Check accepts
    // subtypes of type.
    bool PyToolkit::isType(PyObject *obj) { return PyType_Check(obj); }

    bool PyToolkit::isString(PyObject *obj) { return PyUnicode_Check(obj); }

    // Looks only at the type's tp_iter slot. An object that offers just __getitem__ gives false
    // here, although Python's iter() would accept it.
    bool PyToolkit::isIterable(PyObject *obj) { return Py_TYPE(obj)->tp_iter != nullptr; }

    // PySequence_Check goes by the type's item access and not by list or tuple ancestry: a class
    // with __getitem__ passes, a dict or its subclass does not.
    bool PyToolkit::isSequence(PyObject *obj) { return PySequence_Check(obj) != 0; }

    // Null, not an empty string, tells the caller that the type has no valid prefix name.
    const char *PyToolkit::getPrefixName(PyTypeObject *type)
    {
        const auto &prefix_name = getTypeManager().getMemoTypeDecoration(type).getPrefixName();
        return prefix_name.isValid() ? prefix_name.c_str() : nullptr;
    }

    const char *PyToolkit::getMemoTypeID(PyTypeObject *type)
    {
        return getTypeManager().getMemoTypeDecoration(type).getTypeID();
    }

    const std::vector<std::string> &PyToolkit::getInitVars(PyTypeObject *type)
    {
        return getTypeManager().getMemoTypeDecoration(type).getInitVars();
    }

    // A type without a memo decoration yields 0, so the flag tests built on this answer false for
    // ordinary Python classes and need no check of their own beforehand.
    std::uint16_t PyToolkit::getMemoFlags(PyTypeObject *type)
    {
        const auto *decoration = getTypeManager().tryGetMemoTypeDecoration(type);
        return decoration ? decoration->getFlags().value() : 0;
    }

    bool PyToolkit::isNoDefaultTags(PyTypeObject *type)
    {
        return (getMemoFlags(type) & static_cast<std::uint16_t>(MemoOptions::NO_DEFAULT_TAGS)) != 0;
    }

    bool PyToolkit::isAccessControl(PyTypeObject *type)
    {
        return (getMemoFlags(type) & static_cast<std::uint16_t>(MemoOptions::ACCESS_CONTROL)) != 0;
    }

    PyTypeObject *PyToolkit::getBaseType(PyTypeObject *type) { return type->tp_base; }

    // Returns 0 for a type that has no memo decoration. The decoration is probed first with the
    // try variant, because getMemoTypeDecoration is meant for types known to have one. The UUID is
    // then asked for with read-only access.
    std::uint64_t PyToolkit::getFixtureUUID(PyTypeObject *type)
    {
        if (!getTypeManager().tryGetMemoTypeDecoration(type)) {
            return 0;
        }
        return getTypeManager().getMemoTypeDecoration(type).getFixtureUUID(AccessType::READ_ONLY);
    }

    // Returns null when there is no memo type above. Example: memo type M wraps user class B, and
    // B derives from memo type A. M's tp_base is B, B's tp_base is A, and A is returned. If B
    // derived from plain object, the check on the second step fails and the result is null.
    PyTypeObject *PyToolkit::getBaseMemoType(PyTypeObject *type)
    {
        // A memo type's only base is the user's class; the memo type that class
        // derives from is one further up.
        PyTypeObject *user_class = type->tp_base;
        // Either step up can be missing, since tp_base is null at the top of the hierarchy, so
        // both are tested before the second one is read.
        if (!user_class || !user_class->tp_base) {
            return nullptr;
        }
        return PyAnyMemoType_Check(user_class->tp_base) ? user_class->tp_base : nullptr;
    }

    namespace
    {
        // Calls f with the object part behind a memo object of either kind, or
        // behind an embedded view its root's (a view counts on its root).
        template <typename F> decltype(auto) withAnyMemo(PyObject *obj, F &&f)
        {
            // The common kind first: a flush asks this of every object it tags.
            if (object_model::Object *object = tryExtractMemoObject(obj)) {
                return f(*object, obj);
            }
            // From here on obj is the root, so the remaining branches never see the view. This has
            // to come before the immutable test, which would otherwise be asked about the view
            // itself.
            if (const EmbeddedObjectRef *ref = tryGetEmbeddedMemoRef(obj)) {
                obj = ref->rootObject();
            }
            if (auto *immutable = tryExtractMemoImmutableObject(obj)) {
                return f(*immutable, obj);
            }
            // Reached by whatever the two direct extractions did not recognise, including a view's
            // root that is not an immutable object. The type manager then resolves it.
            return f(PyToolkit::getTypeManager().extractAnyObject(obj), obj);
        }
    }

    bool PyToolkit::hasMemoInstance(PyObject *obj)
    {
        return withAnyMemo(obj, [](const auto &object, PyObject *) { return !object.isNull(); });
    }

    bool PyToolkit::isMemoDead(PyObject *obj)
    {
        return withAnyMemo(obj, [](const auto &object, PyObject *) { return object.isDead(); });
    }

    bool PyToolkit::isMemoDropped(PyObject *obj)
    {
        return withAnyMemo(obj, [](const auto &object, PyObject *) { return object.isDropped(); });
    }

    // Answers with one lookup what isMemoDropped and isMemoDead would need two for. Dropped is
    // tested first, so an object that is both dropped and dead is reported as dropped.
    PyToolkit::MemoLife PyToolkit::getMemoLife(PyObject *obj)
    {
        return withAnyMemo(obj, [](const auto &object, PyObject *) {
            if (object.isDropped()) {
                return MemoLife::dropped;
            }
            return object.isDead() ? MemoLife::dead : MemoLife::live;
        });
    }

    bool PyToolkit::hasMemoAnyRefs(PyObject *obj)
    {
        return withAnyMemo(obj, [](const auto &object, PyObject *) { return object.hasAnyRefs(); });
    }

    bool PyToolkit::hasTagRefs(PyObject *obj)
    {
        return withAnyMemo(obj, [](const auto &object, PyObject *) { return object.hasTagRefs(); });
    }

    std::uint64_t PyToolkit::getMemoUniqueAddress(PyObject *obj)
    {
        // An embedded view's own unique address, not its root's.
        if (const EmbeddedObjectRef *ref = tryGetEmbeddedMemoRef(obj)) {
            return ref->uniqueAddress().getValue();
        }
        return withAnyMemo(obj, [](const auto &object, PyObject *) { return object.getUniqueAddress().getValue(); });
    }

    // A view reports the class of the embedded object it shows. Going straight to withAnyMemo
    // would give the class of its root instead.
    std::shared_ptr<object_model::Class> PyToolkit::getMemoType(PyObject *obj)
    {
        if (const EmbeddedObjectRef *ref = tryGetEmbeddedMemoRef(obj)) {
            return ref->type();
        }
        return withAnyMemo(obj, [](const auto &object, PyObject *) { return object.getClassPtr(); });
    }

    // For an embedded view the reference lands on the root object, because withAnyMemo swaps the
    // view for its root before the count is touched. The tag argument is passed on to choose the
    // kind of reference.
    void PyToolkit::incRefMemo(bool tag, PyObject *obj)
    {
        // The kind is checked before withAnyMemo so that a wrong argument fails with this message
        // and never gets as far as its catch-all branch. The regular kind is tried first, which
        // spares the other checks in the common case.
        if (!tryExtractMemoObject(obj) && !isMemoImmutableObject(obj)) {
            throwNow(THROWF(InputException) << "Invalid memo object type for incRefMemo");
        }
        withAnyMemo(obj, [tag](const auto &object, PyObject *wrapper) {
            // beginModify comes before the count changes and is given the wrapper that belongs to
            // this object part, which for a view is the root's.
            object.beginModify(wrapper);
            object.incRef(tag);
        });
    }

    // Mirrors incRefMemo, with the same kind check and the same redirect from a view to its root,
    // and hands back what the object's decRef reports.
    bool PyToolkit::decRefMemo(bool tag, PyObject *obj)
    {
        if (!tryExtractMemoObject(obj) && !isMemoImmutableObject(obj)) {
            throwNow(THROWF(InputException) << "Invalid memo object type for decRefMemo");
        }
        return withAnyMemo(obj, [tag](const auto &object, PyObject *wrapper) {
            object.beginModify(wrapper);
            return object.decRef(tag);
        });
    }

    bool PyToolkit::hasLangRefs(PyObject *obj)
    {
        return static_cast<std::size_t>(Py_REFCNT(obj)) > getExtRefcount(obj, 1);
    }

    // The comparison is strict: n is the number of references the caller already accounts for.
    // With n = 1, a refcount of 1 gives false and 2 gives true.
    bool PyToolkit::hasAnyLangRefs(PyObject *obj, std::size_t n) { return static_cast<std::size_t>(Py_REFCNT(obj)) > n; }

    // A null tp_name becomes an empty string, as a std::string must not be built from a null
    // pointer.
    std::string PyToolkit::getTypeName(PyTypeObject *type) { return type->tp_name ? type->tp_name : ""; }

    std::string PyToolkit::getTypeName(PyObject *obj) { return getTypeName(Py_TYPE(obj)); }

    // Gives nullopt when the type has no __module__, or when it lives in "__main__" and no file
    // name is known for it. A __module__ that is not readable text is an error and throws.
    std::optional<std::string> PyToolkit::tryGetModuleName(PyTypeObject *type)
    {
        ObjectSharedPtr module(PyObject_GetAttrString(reinterpret_cast<PyObject *>(type), "__module__"));
        if (!module) {
            // Absent is an answer, not a failure: leave no error behind.
            PyErr_Clear();
            return std::nullopt;
        }
        const char *text = PyUnicode_AsUTF8(module.get());
        if (!text) {
            // The Python error is cleared before the C++ exception is thrown, so that only one of
            // the two is in flight.
            PyErr_Clear();
            throwNow(THROWF(InputException) << "Could not get module name for class " << type->tp_name);
        }
        if (std::strcmp(text, "__main__") != 0) {
            return std::string(text);
        }
        // "__main__" names whichever script is running and so does not identify a module across
        // programs. A memo type can fall back on the file name kept in its decoration; other
        // classes have no such source.
        if (PyAnyMemoType_Check(type)) {
            const auto *decoration = getTypeManager().tryGetMemoTypeDecoration(type);
            if (decoration && decoration->getFileName()) {
                return getModuleNameFromFileName(decoration->getFileName());
            }
        }
        return std::nullopt;
    }

    std::string PyToolkit::getModuleName(PyTypeObject *type)
    {
        if (auto name = tryGetModuleName(type)) {
            return *name;
        }
        throwNow(THROWF(InputException) << "Could not get module name for class " << type->tp_name);
    }

    // Strips the directory and the last extension. For "app/models.py" the slash is at 3, leaving
    // "models.py", whose dot at 6 cuts it to "models". Only the last dot counts, so
    // "models.test.py" becomes "models.test".
    std::string PyToolkit::getModuleNameFromFileName(const std::string &path)
    {
        auto slash = path.rfind('/');
        // Backslashes are considered only when the path has no forward slash at all.
        if (slash == std::string::npos) {
            slash = path.rfind('\\');
        }
        std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
        const auto dot = name.rfind('.');
        if (dot != std::string::npos) {
            name.resize(dot);
        }
        return name;
    }

    namespace
    {
        // Being noreturn lets the callers below use their values right after a failed check
        // without an else branch.
        [[noreturn]] void refuse(const char *message) { throwNow(THROWF(InputException) << message); }

        // The attribute's text; nullopt when missing, `bad_text` set when not UTF-8.
        std::optional<std::string> attributeText(PyObject *obj, const char *name, bool &bad_text)
        {
            PyToolkit::ObjectSharedPtr value(PyObject_GetAttrString(obj, name));
            if (!value) {
                PyErr_Clear();
                return std::nullopt;
            }
            // A value that is not a string is treated like undecodable text. The flag is only ever
            // set, never reset, so a caller can share one flag over several calls and test it once
            // at the end.
            const char *text = PyUnicode_Check(value.get()) ? PyUnicode_AsUTF8(value.get()) : nullptr;
            if (!text) {
                PyErr_Clear();
                bad_text = true;
                return std::string();
            }
            return std::string(text);
        }
    }

    // Builds the name that getFunctionFromFullyQualifiedName later walks back. A module gives just
    // its own name; other objects give module plus qualified name, such as "pkg.mod.Cls.f".
    // Objects that could not be found again by such a path are refused.
    std::string PyToolkit::getFullyQualifiedName(PyObject *obj)
    {
        if (!obj) {
            refuse("Null function object");
        }
        if (PyModule_Check(obj)) {
            bool bad_text = false;
            auto name = attributeText(obj, "__name__", bad_text);
            if (!name) {
                refuse("Failed to get module name");
            }
            if (bad_text) {
                refuse("Failed to decode module name as UTF-8");
            }
            return *name;
        }
        // An exact match on the type of bound methods. A plain function taken from a class is not
        // of this type and goes on to the checks below.
        if (Py_TYPE(obj) == &PyMethod_Type) {
            refuse("Methods are not allowed as CALLABLE members");
        }
        if (PyCFunction_Check(obj)) {
            refuse("Built-in C functions are not allowed as CALLABLE members");
        }
        bool bad_text = false;
        auto name = attributeText(obj, "__name__", bad_text);
        auto qualname = attributeText(obj, "__qualname__", bad_text);
        auto module = attributeText(obj, "__module__", bad_text);
        // Missing attributes are tested before bad_text, since the optionals may only be
        // dereferenced once all three are known to hold a value.
        if (!name || !qualname || !module) {
            refuse("Failed to get function name, qualname, or module");
        }
        if (bad_text) {
            refuse("Failed to decode function attributes as UTF-8");
        }
        // A lambda's name is not an attribute of its module, so the stored name would lead
        // nowhere.
        if (*name == "<lambda>") {
            refuse("Lambda functions are not allowed as CALLABLE members");
        }
        // Python puts "<locals>" in the qualified name of anything defined inside a function, as
        // in "outer.<locals>.inner". Such an object cannot be reached by attribute lookups from
        // the module.
        if (qualname->find("<locals>") != std::string::npos) {
            refuse("Decorated or nested functions are not allowed as CALLABLE members");
        }
        return *module + "." + *qualname;
    }

    // Takes the text before the first dot as the module and follows every later part as an
    // attribute. For "pkg.mod.f", "pkg" is looked up among the imported modules, then "mod" and
    // "f" are fetched in turn. A name without a dot returns the module itself, matching what
    // getFullyQualifiedName writes for modules.
    PyToolkit::ObjectSharedPtr PyToolkit::getFunctionFromFullyQualifiedName(const char *text, std::size_t length)
    {
        static const std::string message = "Failed to unload CALLABLE: ";
        std::string name;
        try {
            name.assign(text, length);
        } catch (const std::bad_alloc &) {
            throwNow(THROWF(InputException) << message << "memory allocation failed");
        }
        const auto dot = name.find('.');
        const std::string module_name = name.substr(0, dot);
        // Stored text must not run a module's top level: only what the program
        // has imported already is looked up.
        PyObject *modules = PyImport_GetModuleDict();
        PyObject *module = PyDict_GetItemString(modules, module_name.c_str());
        // Python allows None as an entry in sys.modules to block an import, so it counts as not
        // imported.
        if (!module || module == Py_None) {
            throwNow(THROWF(InputException) << message << "module is not imported: " << module_name);
        }
        // The dictionary lookup returns a borrowed reference, while the attribute lookups in the
        // loop return new ones. Taking a reference here lets current own its object in both cases.
        ObjectSharedPtr current = ObjectSharedPtr::fromBorrowed(module);
        std::size_t start = dot;
        // start is the dot in front of the next part. In "pkg.mod.f" the dots are at 3 and 7: the
        // first round takes 3 characters from 4, "mod"; the second finds no further dot and takes
        // the rest, "f"; start is then npos and the loop ends.
        while (start != std::string::npos) {
            const auto end = name.find('.', start + 1);
            const std::string part = name.substr(start + 1, end == std::string::npos ? std::string::npos : end - start - 1);
            ObjectSharedPtr next(PyObject_GetAttrString(current.get(), part.c_str()));
            if (!next) {
                throwErrorWithPyErrorCheck(message, "attribute missing");
            }
            current = std::move(next);
            start = end;
        }
        return current;
    }

    namespace
    {
        // The returned text is the UTF-8 buffer cached inside the string object, so it is valid
        // only while obj is alive and must not be freed.
        const char *tagText(PyObject *obj)
        {
            if (!PyUnicode_Check(obj)) {
                refuse("Unable to resolve object as tag");
            }
            const char *text = PyUnicode_AsUTF8(obj);
            // Encoding can fail even for a real str, for example one holding a lone surrogate.
            if (!text) {
                PyErr_Clear();
                refuse("Unable to resolve object as tag");
            }
            return text;
        }
    }

    // Only looks the string up. 0 means that the pool has no such string, so callers can tell an
    // unknown tag from a known one without adding anything.
    std::uint64_t PyToolkit::getTagFromString(PyObject *obj, pools::RC_LimitedStringPool &pool)
    {
        const auto pointer = pool.get(tagText(obj));
        return pointer ? static_cast<std::uint64_t>(pool.toAddress(pointer)) : 0;
    }

    // Unlike getTagFromString, this puts the string into the pool when needed; the added flag is
    // handed through to the pool's add.
    std::uint64_t PyToolkit::addTagFromString(PyObject *obj, pools::RC_LimitedStringPool &pool, bool &added)
    {
        return static_cast<std::uint64_t>(pool.toAddress(pool.add(added, tagText(obj))));
    }

}
