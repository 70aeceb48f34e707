/*
 * Maps Python types to the store's type ids and back, and keeps the registries of memo types,
 * embedded-view types and enums. The constructor starts Python if needed and fills the id tables,
 * which addMemoType and addEnum later extend with types defined at run time. A value normally
 * passes through tryGetTypeId first, and the id found there selects a conversion such as those in
 * extractUInt64. The registries hold references to the Python objects they name, so destruction
 * must either release them under the interpreter lock or, once the interpreter is gone, drop them
 * without touching Python.
 */
#include "bindings/python/PyTypeManager.hpp"

#include <Python.h>

#include "bindings/python/MemoExpiredRef.hpp"
#include "bindings/python/MemoTypeCheck.hpp"
#include "bindings/python/embedded/PyEmbeddedObject.hpp"
#include "bindings/python/PyDateTime.hpp"
#include "bindings/python/PyDecimal.hpp"
#include "bindings/python/PyEnumData.hpp"
#include "bindings/python/PyExceptions.hpp"
#include "bindings/python/PyToolkit.hpp"
#include "bindings/python/PyWeakProxy.hpp"
#include "bindings/python/types/PyClass.hpp"
#include "bindings/python/types/PyClassFieldDef.hpp"
#include "bindings/python/types/PyClassFields.hpp"
#include "bindings/python/types/PyEnumType.hpp"
#include "bindings/python/types/PyTag.hpp"
#include "bindings/python/types/PyTagSet.hpp"
#include "bindings/python/collections/PyDict.hpp"
#include "bindings/python/collections/PySet.hpp"
#include "bindings/python/collections/PyWeakSet.hpp"
#include "bindings/python/collections/PyByteArray.hpp"
#include "bindings/python/collections/PyList.hpp"
#include "bindings/python/collections/PyTuple.hpp"
#include "bindings/python/collections/PyIndex.hpp"
#include "bindings/python/iter/PyJoinIterable.hpp"
#include "bindings/python/iter/PyObjectIterable.hpp"
#include "bindings/python/iter/PyObjectIterator.hpp"
#include "core/exception/ThrowIt.hpp"
#include "core/utils/ProcessTimer.hpp"
#include "object_model/enum/EnumDef.hpp"
#include "object_model/enum/EnumKeyVariant.hpp"

namespace tvx::python
{

    using bindings::TypeId;

    // Each string has its own heap object, so growth of the vector moves only the pointers. The
    // addresses given out by getPooledString stay valid even for short texts, whose characters may
    // sit inside the std::string itself.
    std::vector<std::unique_ptr<std::string>> PyTypeManager::m_string_pool;

    namespace
    {
        constexpr const char *MEMO_BASE_TYPE_ID = "tarvex-software/tarvex/MemoBase";

        std::size_t index(TypeId id) { return static_cast<std::size_t>(id); }
        // Needed before a bitset test, because std::bitset::test throws std::out_of_range for a
        // position beyond its size. With this check an id outside the table simply counts as not
        // in the set.
        bool inTable(TypeId id) { return index(id) < bindings::TYPE_ID_TABLE_SIZE; }

        // Reads tp_name, so the type must not be null; getTypeId handles a null type before coming
        // here.
        [[noreturn]] void unsupported(PyTypeObject *type)
        {
            throwNow(THROWF(InputException) << "Type unsupported by tarvex: " << type->tp_name);
        }

        // PyType_Ready completes a static type, including the slots it inherits, and has to
        // succeed before the type is used. On failure a Python error is pending. The interrupt
        // check comes before PyErr_Clear because clearing would discard the error it looks at, and
        // the clear keeps a stale Python error from accompanying the C++ exception.
        void readyType(PyTypeObject &type)
        {
            if (PyType_Ready(&type) < 0) {
                PyErrorPending::raiseIfInterrupt();
                PyErr_Clear();
                throwNow(THROWF(InternalException) << "Unable to ready type " << type.tp_name);
            }
        }
    }

    PyTypeManager::PyTypeManager()
    {
        // An interpreter started by the host process is used as it is. When this code starts one,
        // the argument 0 keeps Python from installing its signal handlers.
        if (!Py_IsInitialized()) {
            Py_InitializeEx(0);
        }
        PyToolkit::watchFinalisation();
        // Has to come before the getDateType, getDateTimeType and getTimeType calls below, which
        // hand out the types of the datetime module.
        init_datetime();

        addStaticSimpleType(&PyLong_Type, TypeId::INT);
        addStaticSimpleType(&PyFloat_Type, TypeId::FLOAT);
        addStaticSimpleType(&PyBool_Type, TypeId::BOOLEAN);
        // The public C API has no name for the type of None, so it is read from the None object.
        addStaticSimpleType(Py_TYPE(Py_None), TypeId::NONE);
        addStaticSimpleType(&PyUnicode_Type, TypeId::STRING);
        addStaticSimpleType(&PyFunction_Type, TypeId::FUNCTION);
        addStaticSimpleType(&PyType_Type, TypeId::FUNCTION);
        addStaticSimpleType(&PyModule_Type, TypeId::FUNCTION);

        // The containers get an id but are not marked simple, so isSimplePyTypeId answers false
        // for them.
        addStaticType(&PyList_Type, TypeId::LIST);
        addStaticType(&PySet_Type, TypeId::SET);
        addStaticType(&PyDict_Type, TypeId::DICT);
        addStaticType(&PyTuple_Type, TypeId::TUPLE);
        addStaticType(&PyBytes_Type, TypeId::BYTES);

        addStaticSimpleType(getDateType(), TypeId::DATE);
        // Each of these two types stands for two ids, with and without a time zone, and only the
        // object can tell which. They are therefore kept as pointers for tryGetTypeId and not
        // entered in the tables. As a result getTypeObject throws for DATETIME, and
        // tryGetTypeObject gives None.
        m_datetime_type = getDateTimeType();
        m_time_type = getTimeType();
        // The four ids are still simple ones. Their bits are set directly because
        // addStaticSimpleType would also need one type object for each id.
        for (TypeId id : {TypeId::DATETIME, TypeId::DATETIME_TZ, TypeId::TIME, TypeId::TIME_TZ}) {
            m_simple_type_ids.set(index(id));
        }

        PyObject *decimal_class = getDecimalClass();
        // The cast to PyTypeObject below is valid only for a real type object, so a null result
        // and an object of another kind are both refused here.
        if (!decimal_class || !PyType_Check(decimal_class)) {
            PyErrorPending::raiseIfInterrupt();
            PyErr_Clear();
            throwNow(THROWF(InternalException) << "Unable to import decimal");
        }
        addStaticSimpleType(reinterpret_cast<PyTypeObject *>(decimal_class), TypeId::DECIMAL);

        // The store's own types, as far as they exist.
        readyType(PyWeakProxyType);
        readyType(MemoExpiredRefType);
        readyType(PyEnumType);
        readyType(PyEnumValueType);
        readyType(PyEnumValueReprType);
        // Registration follows readying, so the tables never name one of these types before
        // PyType_Ready has accepted it.
        addStatictarvexType(&PyWeakProxyType, TypeId::TVX_WEAK_PROXY);
        addStatictarvexType(&MemoExpiredRefType, TypeId::MEMO_EXPIRED_REF);
        addStatictarvexType(&PyEnumType, TypeId::TVX_ENUM);
        addStatictarvexType(&PyEnumValueType, TypeId::TVX_ENUM_VALUE);
        addStatictarvexType(&PyEnumValueReprType, TypeId::TVX_ENUM_VALUE_REPR);
        readyType(DictObjectType);
        addStatictarvexType(&DictObjectType, TypeId::TVX_DICT);
        readyType(SetObjectType);
        addStatictarvexType(&SetObjectType, TypeId::TVX_SET);
        readyType(WeakSetObjectType);
        addStatictarvexType(&WeakSetObjectType, TypeId::TVX_WEAK_SET);

        readyType(ListObjectType);
        addStatictarvexType(&ListObjectType, TypeId::TVX_LIST);
        // Readied so that its instances can be used from Python, but given no id. The same holds
        // for the tuple iterator, the join iterable and its iterator, and the class fields type.
        readyType(ListIteratorObjectType);
        readyType(TupleObjectType);
        addStatictarvexType(&TupleObjectType, TypeId::TVX_TUPLE);
        readyType(TupleIteratorObjectType);
        readyType(ByteArrayObjectType);
        addStatictarvexType(&ByteArrayObjectType, TypeId::TVX_BYTEARRAY);
        readyType(IndexObjectType);
        addStatictarvexType(&IndexObjectType, TypeId::TVX_INDEX);
        readyType(PyObjectIterableType);
        addStatictarvexType(&PyObjectIterableType, TypeId::OBJECT_ITERABLE);
        readyType(PyObjectIteratorType);
        addStatictarvexType(&PyObjectIteratorType, TypeId::OBJECT_ITERATOR);
        readyType(PyJoinIterableType);
        readyType(PyJoinIteratorType);
        readyType(PyTagType);
        addStatictarvexType(&PyTagType, TypeId::TVX_TAG);
        readyType(TagSetType);
        addStatictarvexType(&TagSetType, TypeId::TVX_TAG_SET);
        readyType(ClassObjectType);
        addStatictarvexType(&ClassObjectType, TypeId::TVX_CLASS);
        readyType(PyFieldDefType);
        addStatictarvexType(&PyFieldDefType, TypeId::TVX_FIELD_DEF);
        readyType(PyClassFieldsType);

        // PyErr_NewException returns a new reference, which the handle's constructor takes over;
        // fromBorrowed would add a second one. The null base makes the error derive from
        // Exception.
        m_bad_prefix_error = shared_py_object<PyObject *>(PyErr_NewException("tarvex.BadPrefixError", nullptr, nullptr));
        m_class_not_found_error =
            shared_py_object<PyObject *>(PyErr_NewException("tarvex.ClassNotFoundError", nullptr, nullptr));
        m_reference_error = shared_py_object<PyObject *>(PyErr_NewException("tarvex.ReferenceError", nullptr, nullptr));
        if (!m_bad_prefix_error || !m_class_not_found_error || !m_reference_error) {
            PyErrorPending::raiseIfInterrupt();
            PyErr_Clear();
            throwNow(THROWF(InternalException) << "Unable to create the error types");
        }
    }

    PyTypeManager::~PyTypeManager()
    {
        // At process exit the interpreter may be gone, or running without this
        // thread holding its lock.
        if (!PyToolkit::isValid()) {
            // Giving back a reference needs a live interpreter. The handles are emptied instead,
            // so that the member destructors, which run after this body, find nothing to release.
            forgetAll();
            return;
        }
        // The lock lasts only until the end of this body, while the members are destroyed
        // afterwards. That is why releaseAll empties them explicitly here.
        auto gil = PyToolkit::ensureLocked();
        releaseAll();
    }

    // Must cover every member that owns a Python reference. One left out would be released by its
    // own destructor, after the destructor body has given the lock back. The raw pointers for the
    // memo base, datetime and time types own nothing and need no step.
    void PyTypeManager::releaseAll()
    {
        m_enums_by_key.clear();
        m_embedded_memo_types.clear();
        m_memo_types_by_name.clear();
        m_memo_type_decorations.clear();
        m_type_objects.clear();
        m_type_ids.clear();
        m_bad_prefix_error.reset();
        m_class_not_found_error.reset();
        m_reference_error.reset();
    }

    // The counterpart of releaseAll for a dead interpreter, so a new owning member needs a line in
    // both. The map entries stay in place with empty handles, and the raw type pointers used as
    // keys are not followed.
    void PyTypeManager::forgetAll()
    {
        for (auto &[key, enum_] : m_enums_by_key) {
            enum_.forget();
        }
        for (auto &[type, entry] : m_embedded_memo_types) {
            entry.m_memo_type.forget();
            entry.m_embedded_type.forget();
        }
        for (auto &[name, type] : m_memo_types_by_name) {
            type.forget();
        }
        // The decorations forget their own references when destroyed.
        for (auto &[type, entry] : m_memo_type_decorations) {
            entry.m_type.forget();
        }
        for (auto &[id, type] : m_type_objects) {
            type.forget();
        }
        m_bad_prefix_error.forget();
        m_class_not_found_error.forget();
        m_reference_error.forget();
    }

    void PyTypeManager::addStaticType(PyTypeObject *type, TypeId id)
    {
        // Several types may share one id, and then the last one registered is what the id resolves
        // to. After the constructor, PyFunction_Type, PyType_Type and PyModule_Type all map to
        // FUNCTION, while FUNCTION maps back to PyModule_Type. The handle takes its own reference,
        // which keeps the raw key in the second map valid.
        m_type_objects[id] = shared_py_object<PyTypeObject *>::fromBorrowed(type);
        m_type_ids[type] = id;
    }

    void PyTypeManager::addStaticSimpleType(PyTypeObject *type, TypeId id)
    {
        addStaticType(type, id);
        m_simple_type_ids.set(index(id));
    }

    // Also used by addMemoType for the memo base type, so the set of store ids can grow after
    // construction.
    void PyTypeManager::addStatictarvexType(PyTypeObject *type, TypeId id)
    {
        addStaticType(type, id);
        m_store_type_ids.set(index(id));
    }

    std::optional<TypeId> PyTypeManager::tryGetTypeId(PyObject *obj) const
    {
        if (!obj) {
            return TypeId::NULL_OBJECT;
        }
        PyTypeObject *type = Py_TYPE(obj);
        // A class is itself an object, and the type of an ordinary class is PyType_Type. Without
        // this test first, a memo class passed as a value would be looked up by its metaclass, and
        // an ordinary metaclass would make it a FUNCTION. Classes that are not memo types do take
        // that path.
        if (PyType_Check(obj) && PyAnyMemoType_Check(reinterpret_cast<PyTypeObject *>(obj))) {
            return TypeId::MEMO_TYPE;
        }
        // The comparison is by exact type, so an instance of a datetime subclass goes on to the
        // type lookup instead. The overload that sees only a type cannot make the time zone
        // distinction, which is why this is settled here.
        if (type == m_datetime_type) {
            return isDatatimeWithTZ(obj) ? TypeId::DATETIME_TZ : TypeId::DATETIME;
        }
        if (type == m_time_type) {
            return isDatatimeWithTZ(obj) ? TypeId::TIME_TZ : TypeId::TIME;
        }
        return tryGetTypeId(type);
    }

    std::optional<TypeId> PyTypeManager::tryGetTypeId(PyTypeObject *type) const
    {
        if (!type) {
            return std::nullopt;
        }
        // The exact types of most attribute values, as the constructor registers
        // them, without the map's hashing: every attribute write asks.
        if (type == &PyLong_Type) {
            return TypeId::INT;
        }
        if (type == &PyUnicode_Type) {
            return TypeId::STRING;
        }
        if (type == &PyFloat_Type) {
            return TypeId::FLOAT;
        }
        // The memo checks, read from the handlers once (a null handler matches nothing).
        const MemoHandlers &handlers = getMemoHandlers();
        // Memo classes are created at run time and need no entry in m_type_ids: they are
        // recognised by the deallocator they share. The test for a non-null dealloc matters
        // because an unset handler is null too, and the two would otherwise compare equal.
        const auto dealloc = type->tp_dealloc;
        if (dealloc && dealloc == handlers.m_memo_dealloc) {
            return TypeId::MEMO_OBJECT;
        }
        // Immutable memos, embedded memos and the embedded object type are deliberately reported
        // under one id, so callers that must tell them apart need a further check such as
        // PyEmbeddedMemo_Check.
        if ((dealloc && (dealloc == handlers.m_immutable_memo_dealloc || dealloc == handlers.m_embedded_memo_dealloc)) ||
            type == &EmbeddedObjectType) {
            return TypeId::MEMO_IMMUTABLE_OBJECT;
        }
        // Only exact types are found, as base classes are not searched. True gives BOOLEAN
        // although bool derives from int, and an instance of a plain Python subclass of list has
        // no id, so getTypeId throws for it.
        auto it = m_type_ids.find(type);
        if (it == m_type_ids.end()) {
            return std::nullopt;
        }
        return it->second;
    }

    TypeId PyTypeManager::getTypeId(PyObject *obj) const
    {
        auto id = tryGetTypeId(obj);
        if (!id) {
            // A null obj cannot reach this line, since tryGetTypeId answers NULL_OBJECT for it.
            // Py_TYPE therefore always gets a real object.
            unsupported(Py_TYPE(obj));
        }
        return *id;
    }

    TypeId PyTypeManager::getTypeId(PyTypeObject *type) const
    {
        auto id = tryGetTypeId(type);
        if (!id) {
            // Unlike the object overload, a null type yields no id, so it needs its own message
            // before unsupported would read its name.
            if (!type) {
                throwNow(THROWF(InputException) << "Type unsupported by tarvex: null");
            }
            unsupported(type);
        }
        return *id;
    }

    PyObject *PyTypeManager::getTypeObject(TypeId id) const
    {
        auto it = m_type_objects.find(id);
        if (it == m_type_objects.end()) {
            throwNow(THROWF(InputException) << "Type with id: " << index(id) << " could not be resolved");
        }
        PyObject *type = reinterpret_cast<PyObject *>(it->second.get());
        Py_INCREF(type);
        return type;
    }

    PyObject *PyTypeManager::tryGetTypeObject(TypeId id) const
    {
        auto it = m_type_objects.find(id);
        // None stands in for a missing entry and is counted like a type, so the caller can release
        // the result without asking which it was.
        PyObject *type = it == m_type_objects.end() ? Py_None : reinterpret_cast<PyObject *>(it->second.get());
        Py_INCREF(type);
        return type;
    }

    bool PyTypeManager::istarvexTypeId(TypeId id) const { return inTable(id) && m_store_type_ids.test(index(id)); }

    bool PyTypeManager::isSimplePyTypeId(TypeId id) const { return inTable(id) && m_simple_type_ids.test(index(id)); }

    bool PyTypeManager::isNull(PyObject *obj) const { return !obj || obj == Py_None; }

    std::string PyTypeManager::getLangTypeName(PyTypeObject *type) const
    {
        // A null type, or one without a name, gives an empty string instead of an exception.
        return type && type->tp_name ? std::string(type->tp_name) : std::string();
    }

    PyObject *PyTypeManager::getLangConstant(unsigned int code) const
    {
        switch (code) {
            case 0:
                Py_RETURN_NONE;
            case 1:
                Py_RETURN_FALSE;
            case 2:
                Py_RETURN_TRUE;
            default:
                throwNow(THROWF(InputException) << "Invalid value code: " << code);
        }
    }

    std::int64_t PyTypeManager::extractInt64(PyObject *obj) const
    {
        if (!PyLong_Check(obj)) {
            throwNow(THROWF(InputException) << "Expected an integer object, got " << Py_TYPE(obj)->tp_name);
        }
        const long long value = PyLong_AsLongLong(obj);
        // The result -1 is ambiguous, so the error indicator decides. The Python value -1 returns
        // normally with no error set, while 2**63 also yields -1 but leaves an OverflowError,
        // which is raised. Any other result needs no check.
        if (value == -1 && PyErr_Occurred()) {
            PyErrorPending::raise();
        }
        return value;
    }

    std::uint64_t PyTypeManager::extractUInt64(TypeId id, PyObject *obj) const
    {
        // The id is taken on the caller's word and must describe obj. Being simple is not enough
        // for a conversion here: FLOAT, BOOLEAN and STRING all reach the default and throw. The
        // default reads the type of obj, so obj must not be null.
        switch (id) {
            case TypeId::INT: {
                const unsigned long long value = PyLong_AsUnsignedLongLong(obj);
                // The same ambiguity with all bits set. The value 2**64 - 1 is legal and returns
                // without an error, whereas -1 gives the same bits together with an OverflowError.
                // An object that is no integer sets a TypeError and leaves by this path too.
                if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
                    PyErrorPending::raise();
                }
                return value;
            }
            case TypeId::DATETIME:
                return pyDateTimeToToUint64(obj);
            case TypeId::DATETIME_TZ:
                return pyDateTimeWithTzToUint64(obj);
            case TypeId::DATE:
                return pyDateToUint64(obj);
            case TypeId::TIME:
                return pyTimeToUint64(obj);
            case TypeId::TIME_TZ:
                return pyTimeWithTzToUint64(obj);
            case TypeId::DECIMAL:
                return pyDecimalToUint64(obj);
            default:
                throwNow(THROWF(InputException)
                         << "Unable to convert object of type " << Py_TYPE(obj)->tp_name << " to UInt64");
        }
    }

    const char *PyTypeManager::extractString(PyObject *obj) const
    {
        std::size_t length = 0;
        // The length is dropped, so a caller that relies on the terminating zero sees only "a" of
        // a three-character string made of "a", a zero character and "b". Use the other overload
        // where such text can occur.
        return extractString(obj, length);
    }

    const char *PyTypeManager::extractString(PyObject *obj, std::size_t &length) const
    {
        if (!PyUnicode_Check(obj)) {
            throwNow(THROWF(InputException) << "Expected a string object, got " << Py_TYPE(obj)->tp_name);
        }
        Py_ssize_t size = 0;
        // Python caches the UTF-8 form inside the string object, so nothing has to be freed. The
        // size is in bytes, not characters: "é" gives 2. A lone surrogate such as U+D800 cannot be
        // encoded and gives null. The caller's length is written only on success.
        const char *text = PyUnicode_AsUTF8AndSize(obj, &size);
        if (!text) {
            PyErr_Clear();
            throwNow(THROWF(InputException) << "Unable to encode Python string as UTF-8");
        }
        length = static_cast<std::size_t>(size);
        return text;
    }

    std::pair<const char *, std::size_t> PyTypeManager::extractBytes(PyObject *obj) const
    {
        if (!PyBytes_Check(obj)) {
            throwNow(THROWF(InputException) << "Expected a bytes object, got " << Py_TYPE(obj)->tp_name);
        }
        char *data = nullptr;
        Py_ssize_t size = 0;
        // The pointer leads into the bytes object itself, so it must not be written through or
        // used after obj is gone. Asking for the size also lets zero bytes pass, which Python
        // refuses when no size is requested.
        if (PyBytes_AsStringAndSize(obj, &data, &size) < 0) {
            PyErr_Clear();
            throwNow(THROWF(InputException) << "Unable to read Python bytes");
        }
        return {data, static_cast<std::size_t>(size)};
    }

    const char *PyTypeManager::getPooledString(std::string &&text)
    {
        // Texts are not compared with earlier ones, so pooling the same text twice gives two
        // addresses and uses memory twice. Callers should pool a text once and keep the pointer.
        m_string_pool.push_back(std::make_unique<std::string>(std::move(text)));
        return m_string_pool.back()->c_str();
    }

    const char *PyTypeManager::getPooledString(const char *text)
    {
        // Null passes through as null, because building a std::string from it would be undefined.
        if (!text) {
            return nullptr;
        }
        return getPooledString(std::string(text));
    }

    std::optional<std::string> PyTypeManager::getNameVariant(PyTypeObject *type, const char *type_id, int i)
    {
        switch (i) {
            case 0:
                return type_id ? std::optional<std::string>(type_id) : std::nullopt;
            case 1: {
                std::string name = "cls:";
                // _PyType_Name leaves out any module prefix in tp_name, and the module is added
                // separately. A class Task in module app becomes "cls:Task.pkg:app", or just
                // "cls:Task" when no module name is found.
                name += _PyType_Name(type);
                if (auto module = PyToolkit::tryGetModuleName(type)) {
                    name += ".pkg:";
                    name += *module;
                }
                return name;
            }
            // Valid numbers without a name, so that addMemoType can walk variants 0 to 3 and skip
            // the empty ones without an exception.
            case 2:
            case 3:
                return std::nullopt;
            default:
                throwNow(THROWF(InputException) << "Invalid type name variant id: " << i);
        }
    }

    void PyTypeManager::addMemoType(PyTypeObject *type, const char *type_id, MemoTypeDecoration &&decoration)
    {
        // Creates an empty entry on the first registration, recognised by its null m_type.
        // Registering the type again keeps the reference already held and replaces only the
        // decoration.
        auto &entry = m_memo_type_decorations[type];
        if (!entry.m_type) {
            entry.m_type = shared_py_object<PyTypeObject *>::fromBorrowed(type);
        }
        entry.m_decoration = std::move(decoration);
        for (int i = 0; i < 4; ++i) {
            if (auto name = getNameVariant(type, type_id, i)) {
                // Assignment lets a later type take over a name. If a class is defined again under
                // the same name and module, findType returns the new one, while the old type keeps
                // its decoration entry and can still be looked up by pointer.
                m_memo_types_by_name[*name] = shared_py_object<PyTypeObject *>::fromBorrowed(type);
            }
        }
        if (type_id && std::string(type_id) == MEMO_BASE_TYPE_ID) {
            // A raw pointer is enough, because the decoration entry above and the table entry made
            // on the next line both hold a reference to the type.
            m_memo_base_type = type;
            addStatictarvexType(type, TypeId::MEMO_OBJECT);
        }
    }

    const MemoTypeDecoration *PyTypeManager::tryGetMemoTypeDecoration(PyTypeObject *type) const
    {
        auto it = m_memo_type_decorations.find(type);
        // The pointer stays valid when further types are registered, as std::unordered_map does
        // not move its elements on rehashing. Registering the same type again changes the
        // decoration in place, behind pointers already handed out.
        return it == m_memo_type_decorations.end() ? nullptr : &it->second.m_decoration;
    }

    const MemoTypeDecoration &PyTypeManager::getMemoTypeDecoration(PyTypeObject *type) const
    {
        if (const auto *decoration = tryGetMemoTypeDecoration(type)) {
            return *decoration;
        }
        // A null type is accepted by the lookup, finds nothing and is reported as "null".
        throwNow(THROWF(InputException) << "Not a registered memo type: " << (type ? type->tp_name : "null"));
    }

    MemoTypeDecoration &PyTypeManager::getMemoTypeDecoration(PyTypeObject *type)
    {
        // Shares the lookup and the error of the const overload. Removing const is legal because
        // this overload is called only on a non-const manager.
        return const_cast<MemoTypeDecoration &>(std::as_const(*this).getMemoTypeDecoration(type));
    }

    PyTypeObject *PyTypeManager::findType(const std::string &name) const
    {
        auto it = m_memo_types_by_name.find(name);
        return it == m_memo_types_by_name.end() ? nullptr : it->second.get();
    }

    void PyTypeManager::forAllMemoTypes(const std::function<void(PyTypeObject *)> &callback) const
    {
        // Goes through names, not types, so a type with both an explicit id and a "cls:" name is
        // passed to the callback twice. The callback must not register memo types, since an
        // insertion may rehash the map and invalidate this iteration.
        for (const auto &[name, type] : m_memo_types_by_name) {
            callback(type.get());
        }
    }

    PyTypeObject *PyTypeManager::getMemoBaseType() const
    {
        if (!m_memo_base_type) {
            throwNow(THROWF(InternalException) << "MemoBase type not found");
        }
        Py_INCREF(m_memo_base_type);
        return m_memo_base_type;
    }

    PyTypeObject *PyTypeManager::tryGetMemoBaseType() const
    {
        // Null until addMemoType has met the base type; the X form of the macro accepts that.
        Py_XINCREF(m_memo_base_type);
        return m_memo_base_type;
    }

    // True for the base type itself, not for classes derived from it. The first test keeps a null
    // type from matching a base that is not yet set.
    bool PyTypeManager::isMemoBase(PyTypeObject *type) const { return type && type == m_memo_base_type; }

    PyTypeObject *PyTypeManager::getEmbeddedMemoType(PyTypeObject *type, EmbeddedTypeFactory factory)
    {
        auto it = m_embedded_memo_types.find(type);
        if (it != m_embedded_memo_types.end()) {
            return it->second.m_embedded_type.get();
        }
        // The factory runs before an entry is created, so a failure leaves nothing behind and the
        // next call tries again.
        PyTypeObject *embedded = factory(type);
        if (!embedded) {
            return nullptr;
        }
        auto &entry = m_embedded_memo_types[type];
        entry.m_memo_type = shared_py_object<PyTypeObject *>::fromBorrowed(type);
        // The factory's result is already a new reference and is taken over as it is, whereas the
        // memo type above is borrowed from the caller and gets an extra count.
        entry.m_embedded_type = shared_py_object<PyTypeObject *>(embedded);
        return embedded;
    }

    void PyTypeManager::validateForeignObjectReference(PyObject *obj) const
    {
        if (PyEmbeddedMemo_Check(obj)) {
            throwNow(THROWF(InputException) << "Embedded immutable object references cannot cross prefixes");
        }
    }

    void PyTypeManager::close(ProcessTimer *timer)
    {
        // Stays empty without a parent timer. Declared at function scope, the child timer lives
        // until close returns and so spans all the steps below.
        std::unique_ptr<ProcessTimer> child;
        if (timer) {
            child = std::make_unique<ProcessTimer>("PyTypeManager::close", timer, false);
        }
        for (auto &[type, entry] : m_memo_type_decorations) {
            entry.m_decoration.close();
        }
        // An enum under several keys is closed once for each; closing is idempotent.
        for (auto &[key, enum_] : m_enums_by_key) {
            reinterpret_cast<PyEnum *>(enum_.get())->modifyExt().close();
        }
        // Only the manager's references go; a view type that still has other owners lives on. The
        // next getEmbeddedMemoType call for a memo type runs the factory again.
        m_embedded_memo_types.clear();
    }

    void PyTypeManager::addEnum(PyWrapper<PyEnumData> *enum_)
    {
        const PyEnumData &data = enum_->ext();
        for (int i = 0; i < 4; ++i) {
            const auto key = getEnumKeyVariant(data, i);
            if (!key) {
                continue;
            }
            // Checked for each variant just before it is stored, against the enum's own earlier
            // variants as well. Two variants with equal keys, or adding the same enum a second
            // time, therefore end in this error.
            if (m_enums_by_key.count(*key)) {
                throwNow(THROWF(InputException) << "Enum with name '" << *key << "' already exists");
            }
            // Takes one reference per key, so an enum stored under three keys is held three times,
            // and each map entry can be released independently.
            m_enums_by_key.emplace(*key, py_object::fromBorrowed(reinterpret_cast<PyObject *>(enum_)));
        }
    }

    PyObject *PyTypeManager::tryFindEnum(const std::string &key) const
    {
        auto it = m_enums_by_key.find(key);
        if (it == m_enums_by_key.end()) {
            return nullptr;
        }
        Py_INCREF(it->second.get());
        return it->second.get();
    }

    PyObject *PyTypeManager::tryFindEnum(const object_model::EnumDef &def) const
    {
        for (int i = 0; i < 4; ++i) {
            if (const auto key = object_model::getEnumKeyVariant(def, def.tryGetTypeId(), i)) {
                // A key that nobody registered does not end the search. Lower variants take
                // precedence when different enums match different keys.
                if (PyObject *found = tryFindEnum(*key)) {
                    return found;
                }
            }
        }
        return nullptr;
    }

    const PyEnumData *PyTypeManager::tryFindEnumData(const std::string &key) const
    {
        auto it = m_enums_by_key.find(key);
        // Points into the enum object without taking a reference, so it is good only while the map
        // holds that enum.
        return it == m_enums_by_key.end() ? nullptr : &reinterpret_cast<PyEnum *>(it->second.get())->ext();
    }

    std::shared_ptr<object_model::EnumTypeDef> PyTypeManager::tryFindEnumTypeDef(const std::string &key) const
    {
        const PyEnumData *data = tryFindEnumData(key);
        return data ? data->getEnumTypeDef() : nullptr;
    }

    std::shared_ptr<object_model::EnumTypeDef>
    PyTypeManager::tryFindEnumTypeDef(const object_model::EnumDef &def) const
    {
        for (int i = 0; i < 4; ++i) {
            if (const auto key = object_model::getEnumKeyVariant(def, def.tryGetTypeId(), i)) {
                // The search goes on past an enum that is registered but has no type definition.
                // It can therefore end at a later variant than tryFindEnum, which stops at the
                // first registered enum.
                if (auto type_def = tryFindEnumTypeDef(*key)) {
                    return type_def;
                }
            }
        }
        return nullptr;
    }

    std::shared_ptr<object_model::EnumTypeDef> PyTypeManager::findEnumTypeDef(const object_model::EnumDef &def) const
    {
        if (auto type_def = tryFindEnumTypeDef(def)) {
            return type_def;
        }
        throwNow(THROWF(InputException) << "Enum type not found: " << def);
    }

    namespace
    {
        // The cast relies entirely on check, so W has to be the wrapper type that this check
        // function recognises. The reference returned lies inside obj and takes no count, so the
        // caller must keep obj alive while using it.
        template <typename W> W &checkedWrapper(PyObject *obj, bool (*check)(PyObject *), const char *message)
        {
            if (!check(obj)) {
                throwNow(THROWF(InputException) << message);
            }
            return *reinterpret_cast<W *>(obj);
        }
    }

    const object_model::List &PyTypeManager::extractList(PyObject *obj) const
    {
        return checkedWrapper<ListObject>(obj, ListObject_Check, "Expected a list object").ext();
    }

    object_model::List &PyTypeManager::extractMutableList(PyObject *obj) const
    {
        auto &list = checkedWrapper<ListObject>(obj, ListObject_Check, "Expected a list object").modifyExt();
        // Runs before the reference is handed out, so callers receive a list already marked. It
        // happens even if they then change nothing, so code that only reads should use
        // extractList.
        list.beginModify(obj);
        return list;
    }

    const object_model::Tuple &PyTypeManager::extractTuple(PyObject *obj) const
    {
        return checkedWrapper<TupleObject>(obj, TupleObject_Check, "Expected a Tuple object").ext();
    }

    object_model::Tuple &PyTypeManager::extractMutableTuple(PyObject *obj) const
    {
        auto &tuple = checkedWrapper<TupleObject>(obj, TupleObject_Check, "Expected a Tuple object").modifyExt();
        // Receives the Python wrapper, not the tuple, since the stored object is reached through
        // it.
        tuple.beginModify(obj);
        return tuple;
    }

    const object_model::ByteArray &PyTypeManager::extractByteArray(PyObject *obj) const
    {
        return checkedWrapper<ByteArrayObject>(obj, ByteArrayObject_Check, "Expected a tvx.BytesArray object").ext();
    }

    object_model::ByteArray &PyTypeManager::extractMutableByteArray(PyObject *obj) const
    {
        auto &array =
            checkedWrapper<ByteArrayObject>(obj, ByteArrayObject_Check, "Expected a tvx.BytesArray object").modifyExt();
        // Comes after the type check and modifyExt, so if either of them throws, no modification
        // has been started.
        array.beginModify(obj);
        return array;
    }

}
