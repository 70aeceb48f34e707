#pragma once

#include <bitset>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "bindings/python/MemoTypeDecoration.hpp"
#include "bindings/python/PyForward.hpp"
#include "bindings/python/TypeId.hpp"
#include "bindings/python/shared_py_object.hpp"
#include "core/memory/swine_ptr.hpp"

namespace tvx
{
    class Fixture;
    class ProcessTimer;
}

namespace tvx::object_model
{
    class List;
    class Tuple;
    class ByteArray;
    class ObjectIterable;
    class Object;
    class EnumDef;
    class EnumTypeDef;
    class Set;
    class Dict;
    class WeakSet;
    class Index;
    class TagDef;
    class TagSet;
    class Class;
}

namespace tvx::python
{

    class PyEnumData;
    struct FieldDef;
    template <typename T> struct PyWrapper;

    // The process-wide tables of the Python side: type ids to type objects and
    // back, the store's and the simple types, the module's error types, the memo
    // type registries and a pool of strings that live until exit.
    // No lock of its own: every operation needs the interpreter lock (and normally
    // the API mutex). Built by PyToolkit::getTypeManager.
    class PyTypeManager
    {
    public:
        using TypeId = bindings::TypeId;
        // Makes the embedded-view type of an immutable memo type: a new reference or null.
        using EmbeddedTypeFactory = PyTypeObject *(*)(PyTypeObject *memo_type);

        // Throws InternalException "Unable to import " + name when the datetime
        // capsule or the decimal module cannot be had.
        PyTypeManager();
        ~PyTypeManager();

        PyTypeManager(const PyTypeManager &) = delete;
        PyTypeManager &operator=(const PyTypeManager &) = delete;

        // ---- type ids ----

        // NULL_OBJECT for null; nothing for a type no rule knows.
        std::optional<TypeId> tryGetTypeId(PyObject *obj) const;
        std::optional<TypeId> tryGetTypeId(PyTypeObject *type) const;
        // Throw InputException "Type unsupported by tarvex: " + type name.
        TypeId getTypeId(PyObject *obj) const;
        TypeId getTypeId(PyTypeObject *type) const;

        // New reference; InputException "Type with id: " id " could not be resolved".
        PyObject *getTypeObject(TypeId id) const;
        // New reference, to None when no type is registered.
        PyObject *tryGetTypeObject(TypeId id) const;
        PyObject *getTypeObject(PyObject *obj) const { return obj; }
        PyTypeObject *getLangObject(PyTypeObject *type) const { return type; }

        bool istarvexTypeId(TypeId id) const;
        bool istarvexType(PyObject *obj) const { return istarvexTypeId(getTypeId(obj)); }
        bool isSimplePyTypeId(TypeId id) const;
        bool isSimplePyType(PyObject *obj) const { return isSimplePyTypeId(getTypeId(obj)); }
        bool isNull(PyObject *obj) const;

        std::string getLangTypeName(PyTypeObject *type) const;
        // New reference to None (0), False (1), True (2).
        PyObject *getLangConstant(unsigned int code) const;

        // ---- conversions of simple values ----

        // An int (or subclass); out of range throws PyErrorPending (OverflowError).
        std::int64_t extractInt64(PyObject *obj) const;
        // The unsigned 64-bit storage form by id.
        std::uint64_t extractUInt64(TypeId id, PyObject *obj) const;
        std::uint64_t extractUInt64(PyObject *obj) const { return extractUInt64(getTypeId(obj), obj); }
        // UTF-8 text owned by the interpreter, valid while obj lives.
        const char *extractString(PyObject *obj) const;
        // The same text with its byte length, which counts embedded zero bytes.
        const char *extractString(PyObject *obj, std::size_t &length) const;
        std::pair<const char *, std::size_t> extractBytes(PyObject *obj) const;

        // ---- stored collections in their wrappers, marked modified ----

        // InputException "Expected a Set object, got " + type name (and so for Dict).
        object_model::Set &extractMutableSet(PyObject *obj) const;
        object_model::Dict &extractMutableDict(PyObject *obj) const;
        // InputException "Expected a weak set object".
        object_model::WeakSet &extractMutableWeakSet(PyObject *obj) const;
        // InputException "Expected an Index object" (defined with the Index type).
        object_model::Index &extractMutableIndex(PyObject *obj) const;
        // ---- the stored list, tuple and byte array inside their wrappers ----

        // The object in place; the mutable forms first call its beginModify with
        // the wrapper. InputException "Expected a list object", "Expected a Tuple
        // object", "Expected a tvx.BytesArray object" for any other object; the
        // wrapper's InternalException for one that holds none.
        const object_model::List &extractList(PyObject *obj) const;
        object_model::List &extractMutableList(PyObject *obj) const;
        const object_model::Tuple &extractTuple(PyObject *obj) const;
        object_model::Tuple &extractMutableTuple(PyObject *obj) const;
        const object_model::ByteArray &extractByteArray(PyObject *obj) const;
        object_model::ByteArray &extractMutableByteArray(PyObject *obj) const;
        // The query result inside a Python ObjectIterable: InputException "Expected
        // an ObjectIterable object" for any other object. Defined with the type.
        const object_model::ObjectIterable &extractObjectIterable(PyObject *obj) const;

        // ---- tags and tag sets (defined with their Python types) ----

        // InputException "Expected a Tag object" / "Expected a TagSet object". A
        // Tag made by its type holds none ("no longer accessible"); a TagSet made
        // so reads as an empty set, not negated.
        const object_model::TagDef &extractTag(PyObject *obj) const;
        const object_model::TagSet &extractTagSet(PyObject *obj) const;

        // ---- classes and fields (defined with their Python types) ----

        // InputException "Expected a Class object" / "Expected a FieldDef object";
        // the wrapper's "no longer accessible" for an empty one.
        const object_model::Class &extractConstClass(PyObject *obj) const;
        std::shared_ptr<object_model::Class> extractClassPtr(PyObject *obj) const;
        const FieldDef &extractFieldDef(PyObject *obj) const;

        // ---- the module's error types (no new reference) ----

        PyObject *getBadPrefixError() const { return m_bad_prefix_error.get(); }
        PyObject *getClassNotFoundError() const { return m_class_not_found_error.get(); }
        PyObject *getReferenceError() const { return m_reference_error.get(); }

        // ---- strings that live until exit ----

        static const char *getPooledString(std::string &&text);
        static const char *getPooledString(const char *text);

        // ---- memo types ----

        void addMemoType(PyTypeObject *type, const char *type_id, MemoTypeDecoration &&decoration);
        // InputException "Not a registered memo type: " + type name.
        const MemoTypeDecoration &getMemoTypeDecoration(PyTypeObject *type) const;
        MemoTypeDecoration &getMemoTypeDecoration(PyTypeObject *type);
        // Null when the type is not registered.
        const MemoTypeDecoration *tryGetMemoTypeDecoration(PyTypeObject *type) const;
        // No reference taken; null when no type has that name.
        PyTypeObject *findType(const std::string &name) const;
        void forAllMemoTypes(const std::function<void(PyTypeObject *)> &callback) const;
        // New reference; InternalException "MemoBase type not found".
        PyTypeObject *getMemoBaseType() const;
        PyTypeObject *tryGetMemoBaseType() const;
        bool isMemoBase(PyTypeObject *type) const;
        // The embedded-view type of a memo type, made once by the factory (no new
        // reference); a null result of the factory is returned and not kept.
        PyTypeObject *getEmbeddedMemoType(PyTypeObject *type, EmbeddedTypeFactory factory);
        // InputException "Embedded immutable object references cannot cross prefixes"
        // for an embedded view.
        void validateForeignObjectReference(PyObject *obj) const;

        // ---- memo objects (defined with the memo object, PyMemoObject.cpp) ----

        // The object part of a mutable memo instance, null for anything else (the
        // immutable kind comes with its own handle).
        object_model::Object *tryExtractObject(PyObject *obj) const;
        object_model::Object *tryExtractMutableObject(PyObject *obj) const;
        // InputException "Expected a memo object" for anything else.
        object_model::Object &extractMutableObject(PyObject *obj) const;
        // The same, a WeakProxy followed to its target.
        object_model::Object &extractObject(PyObject *obj) const;
        object_model::Object &extractAnyObject(PyObject *obj) const;
        // The fixture of extractObject's part (its errors; "Object is no longer
        // accessible" when it has none).
        swine_ptr<Fixture> extractObjectFixture(PyObject *obj) const;

        // ---- enums ----

        // Registers the enum (taking a reference) under each key variant of its
        // data, in variant order. InputException "Enum with name '" + key + "'
        // already exists" for a key taken; the keys stored before stay.
        void addEnum(PyWrapper<PyEnumData> *enum_);
        // New reference to the enum of exactly that key, or null.
        PyObject *tryFindEnum(const std::string &key) const;
        // The enum of the first of the definition's key variants 0-3 registered.
        PyObject *tryFindEnum(const object_model::EnumDef &def) const;
        // The found enum's declared type, or empty.
        std::shared_ptr<object_model::EnumTypeDef> tryFindEnumTypeDef(const object_model::EnumDef &def) const;
        std::shared_ptr<object_model::EnumTypeDef> tryFindEnumTypeDef(const std::string &key) const;
        // InputException "Enum type not found: " + the definition.
        std::shared_ptr<object_model::EnumTypeDef> findEnumTypeDef(const object_model::EnumDef &def) const;

        // The workspace closes: decorations forget their prefix UUIDs, enums their
        // stored enums and scopes, and the embedded-view types are released;
        // everything else stays registered.
        void close(ProcessTimer *timer = nullptr);

        // The name variant i of a memo type (0 the explicit id, 1 "cls:" name
        // [".pkg:" module]); nothing for 2 and 3; InputException "Invalid type name
        // variant id: " i for any other.
        static std::optional<std::string> getNameVariant(PyTypeObject *type, const char *type_id, int i);

    private:
        struct MemoEntry
        {
            // Held, so that the key stays the type it names.
            shared_py_object<PyTypeObject *> m_type;
            MemoTypeDecoration m_decoration;
        };
        struct EmbeddedEntry
        {
            shared_py_object<PyTypeObject *> m_memo_type;
            shared_py_object<PyTypeObject *> m_embedded_type;
        };

        std::unordered_map<PyTypeObject *, MemoEntry> m_memo_type_decorations;
        std::unordered_map<TypeId, shared_py_object<PyTypeObject *>> m_type_objects;
        std::unordered_map<PyTypeObject *, TypeId> m_type_ids;
        std::unordered_map<std::string, shared_py_object<PyTypeObject *>> m_memo_types_by_name;
        std::unordered_map<PyTypeObject *, EmbeddedEntry> m_embedded_memo_types;
        // Enum objects (PyWrapper<PyEnumData>), held.
        std::unordered_map<std::string, shared_py_object<PyObject *>> m_enums_by_key;
        shared_py_object<PyObject *> m_bad_prefix_error;
        shared_py_object<PyObject *> m_class_not_found_error;
        shared_py_object<PyObject *> m_reference_error;
        PyTypeObject *m_memo_base_type = nullptr;
        std::bitset<bindings::TYPE_ID_TABLE_SIZE> m_store_type_ids;
        std::bitset<bindings::TYPE_ID_TABLE_SIZE> m_simple_type_ids;
        // The capsule's types, read once: the type-id test is on every value's path.
        PyTypeObject *m_datetime_type = nullptr;
        PyTypeObject *m_time_type = nullptr;

        static std::vector<std::unique_ptr<std::string>> m_string_pool;

        void addStaticType(PyTypeObject *type, TypeId id);
        void addStaticSimpleType(PyTypeObject *type, TypeId id);
        void addStatictarvexType(PyTypeObject *type, TypeId id);
        const PyEnumData *tryFindEnumData(const std::string &key) const;
        void releaseAll();
        void forgetAll();
    };

}
