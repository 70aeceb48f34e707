/*
 * Turns a Python value into the signed 64-bit key under which it is stored or looked up. hashOf
 * asks the type manager for the value's TypeId, calls the function in that slot of a table filled
 * on first use, and falls back to the interpreter's hash where the slot is empty. Tuples and weak
 * proxies go back through hashOf for what they hold, passing fixture and mode on unchanged. An
 * empty result starts at a memo type whose class the prefix lacks, in LOOKUP mode, and travels up
 * through those callers. Memo types also need a class source installed beforehand through
 * setMemoTypeClassSource.
 */
#include "bindings/python/PyMemoObject.hpp"
#include "bindings/python/PyHash.hpp"

#include <Python.h>

#include <cstring>
#include <string>

#include "bindings/python/MemoExpiredRef.hpp"
#include "bindings/python/MemoTypeCheck.hpp"
#include "bindings/python/PyMemoImmutableObject.hpp"
#include "bindings/python/embedded/PyEmbeddedObject.hpp"
#include "bindings/python/PyDateTime.hpp"
#include "bindings/python/PyExceptions.hpp"
#include "bindings/python/PyToolkit.hpp"
#include "bindings/python/PyTypeManager.hpp"
#include "bindings/python/PyWeakProxy.hpp"
#include "bindings/python/TypeId.hpp"
#include "bindings/python/types/PyEnumType.hpp"
#include "bindings/python/collections/PyTuple.hpp"
#include "core/exception/ThrowIt.hpp"
#include "core/utils/murmurhash.hpp"
#include "object_model/enum/Enum.hpp"
#include "object_model/enum/EnumFactory.hpp"
#include "workspace/Fixture.hpp"

namespace tvx::python
{

    using bindings::TypeId;

    namespace
    {
        using Hash = std::optional<std::int64_t>;

        // Null until a source is installed. The pointer is not owned, so the source has to outlive
        // its installation.
        MemoTypeClassSource *g_memo_type_classes = nullptr;

        // Keeps all 64 bits and only changes how they are read: values from 2^63 up come out
        // negative, and all ones becomes -1.
        std::int64_t asHash(std::uint64_t bits) { return static_cast<std::int64_t>(bits); }

        // Hashed bytes stop at the first zero byte.
        std::int64_t hashBytes(const char *data, std::size_t size)
        {
            // For the five bytes 'a', 'b', 0, 'c', 'd' the zero is found at index 2, so size
            // becomes 2 and the result equals that of "ab". Data that starts with a zero hashes
            // like empty data.
            if (const void *zero = std::memchr(data, 0, size)) {
                size = static_cast<std::size_t>(static_cast<const char *>(zero) - data);
            }
            // The seed is part of the stored key: with another one, members already in a prefix
            // file would no longer be found.
            return asHash(murmurhash64A(data, size, 0));
        }

        std::int64_t interpreterHash(PyObject *obj)
        {
            const Py_hash_t hash = PyObject_Hash(obj);
            // The interpreter reserves -1 for failure (hash(-1) is -2), and the pending error
            // confirms it. An unhashable value such as a list inside a tuple ends here.
            if (hash == -1 && PyErr_Occurred()) {
                PyErrorPending::raise();
            }
            return hash;
        }

        // Declared ahead because the functions for tuples and proxies call it, while its table in
        // turn names those functions.
        Hash hashOf(const swine_ptr<Fixture> &fixture, PyObject *obj, HashMode mode);

        // None's own hash changes from process to process.
        Hash hashNone(const swine_ptr<Fixture> &, PyObject *, HashMode) { return 0; }

        // The interpreter's hash of an int does not depend on the process, and an
        // equal float or bool hashes alike (-1 and -1.0, 1 and True).
        Hash hashInt(const swine_ptr<Fixture> &, PyObject *obj, HashMode) { return interpreterHash(obj); }

        // Serves several date and time kinds, so it asks for the TypeId again to tell
        // extractUInt64 which form to build. The storage word is the hash itself, with no further
        // mixing.
        Hash hashStorageForm(const swine_ptr<Fixture> &, PyObject *obj, HashMode)
        {
            auto &manager = PyToolkit::getTypeManager();
            return asHash(manager.extractUInt64(manager.getTypeId(obj), obj));
        }

        // Kept once found (the interpreter's one UTC timezone); a lookup that failed,
        // an interrupt during the import among others, is made again on the next call.
        PyObject *utc()
        {
            static PyObject *utc = nullptr;
            if (utc) {
                return utc;
            }
            // Each step runs only if the one before succeeded, and Py_XDECREF accepts the nulls
            // left by a failure. The module and the class are released; the utc object keeps the
            // reference taken for the static.
            PyObject *module = PyImport_ImportModule("datetime");
            PyObject *timezone = module ? PyObject_GetAttrString(module, "timezone") : nullptr;
            utc = timezone ? PyObject_GetAttrString(timezone, "utc") : nullptr;
            Py_XDECREF(timezone);
            Py_XDECREF(module);
            if (!utc) {
                // An interrupt is passed on first, as itself. Any other Python error is cleared
                // before the C++ exception, so that none stays pending beside it.
                PyErrorPending::raiseIfInterrupt();
                PyErr_Clear();
                throwNow(THROWF(InternalException) << "Unable to import datetime.timezone.utc");
            }
            return utc;
        }

        // An aware datetime as the same instant at offset 0: Python calls two
        // datetimes of one instant equal whatever their offsets.
        Hash hashDateTimeTz(const swine_ptr<Fixture> &, PyObject *obj, HashMode)
        {
            // 12:00+02:00 and 10:00+00:00 both become 10:00 at offset 0 and so share a hash. The
            // conversion can fail: 0001-01-01 00:00+01:00 would fall before the first year, and
            // the interpreter's OverflowError is passed on.
            shared_py_object<PyObject *> at_utc(PyObject_CallMethod(obj, "astimezone", "O", utc()));
            if (!at_utc) {
                PyErrorPending::raise();
            }
            return asHash(pyDateTimeWithTzToUint64(at_utc.get()));
        }

        // Trailing zeros of the fraction are dropped (Decimal('1.0') == Decimal('1')),
        // and a zero loses its sign (Decimal('-0') == Decimal('0')).
        Hash hashDecimal(const swine_ptr<Fixture> &, PyObject *obj, HashMode)
        {
            const std::uint64_t word = PyToolkit::getTypeManager().extractUInt64(TypeId::DECIMAL, obj);
            // Positions and widths count bits: mantissa in 0 to 56, scale in 57 to 62, sign in 63.
            std::uint64_t mantissa = get_bytes(word, 0, 57);
            std::uint64_t scale = get_bytes(word, 57, 6);
            std::uint64_t sign = get_bytes(word, 63, 1);
            // 1.50 comes as mantissa 150 and scale 2 and leaves as 15 and 1, the same as 1.5.
            // Zeros before the decimal point stay, since the loop stops at scale 0; that bound
            // also ends it for a zero mantissa, which would divide forever.
            while (scale > 0 && mantissa % 10 == 0) {
                mantissa /= 10;
                --scale;
            }
            if (mantissa == 0) {
                sign = 0;
            }
            // Packed again in the layout it was read from, so a decimal with nothing to drop
            // hashes to its own storage word.
            std::uint64_t normal = 0;
            set_bytes(normal, 0, 57, mantissa);
            set_bytes(normal, 57, 6, scale);
            set_bytes(normal, 63, 1, sign);
            return asHash(normal);
        }

        // The interpreter's UTF-8 form (for ASCII text its own buffer): no copy.
        Hash hashString(const swine_ptr<Fixture> &, PyObject *obj, HashMode)
        {
            Py_ssize_t size = 0;
            // The size is in bytes, not characters. The buffer belongs to the str and is not freed
            // here. Encoding fails for a lone surrogate, which has no UTF-8 form.
            const char *data = PyUnicode_AsUTF8AndSize(obj, &size);
            if (!data) {
                PyErrorPending::raise();
            }
            return hashBytes(data, static_cast<std::size_t>(size));
        }

        // The macros check no type and rely on the table sending bytes objects here. b'ab' and
        // 'ab' get the same hash, so an equal hash alone does not make two members equal.
        Hash hashBytesObject(const swine_ptr<Fixture> &, PyObject *obj, HashMode)
        {
            return hashBytes(PyBytes_AS_STRING(obj), static_cast<std::size_t>(PyBytes_GET_SIZE(obj)));
        }

        // Items are combined by XOR, so order does not count: (1, 2) gives 1 ^ 2 = 3, as does (2,
        // 1), and an empty tuple gives 0. hashStoredTuple has to combine in the same way for both
        // forms to meet under one key.
        Hash hashTuple(const swine_ptr<Fixture> &fixture, PyObject *obj, HashMode mode)
        {
            std::int64_t hash = 0;
            const Py_ssize_t size = PyTuple_GET_SIZE(obj);
            for (Py_ssize_t i = 0; i < size; ++i) {
                const Hash item = hashOf(fixture, PyTuple_GET_ITEM(obj, i), mode);
                // If one item cannot be in the prefix, no stored tuple can contain it, so the
                // search ends for the whole tuple.
                if (!item) {
                    return std::nullopt;
                }
                hash ^= *item;
            }
            return hash;
        }

        // Functions, classes and modules by the name they are stored under, not by
        // identity, which does not survive the process.
        Hash hashByQualifiedName(const swine_ptr<Fixture> &, PyObject *obj, HashMode)
        {
            const std::string name = PyToolkit::getFullyQualifiedName(obj);
            return asHash(murmurhash64A(name.data(), name.size(), 0));
        }

        // A weak proxy stands for its target.
        Hash hashWeakProxy(const swine_ptr<Fixture> &fixture, PyObject *obj, HashMode mode)
        {
            // Fixture and mode are handed on, so a proxy finds what was stored for its target and
            // comes back empty where the target would.
            return hashOf(fixture, reinterpret_cast<PyWeakProxy *>(obj)->get(), mode);
        }

        // The instance's unique address: it needs its record.
        Hash hashMemoObject(const swine_ptr<Fixture> &, PyObject *obj, HashMode)
        {
            const auto *object = PyToolkit::getTypeManager().tryExtractObject(obj);
            // Checked before the address is read: an object without its record has no address to
            // hash yet.
            if (!object || object->isNull()) {
                throwNow(THROWF(InputException) << "Memo object is not initialized");
            }
            return asHash(object->getUniqueAddress().getValue());
        }

        // An embedded view by its own unique address.
        Hash hashImmutableObject(const swine_ptr<Fixture> &, PyObject *obj, HashMode)
        {
            // Embedded views and ordinary immutable objects arrive under one TypeId, so the view
            // is told apart first and never reaches the extraction below.
            if (PyEmbeddedMemo_Check(obj)) {
                return asHash(getEmbeddedMemoUniqueAddress(obj).getValue());
            }
            const auto *object = tryExtractMemoImmutableObject(obj);
            if (!object || object->isNull()) {
                throwNow(THROWF(InputException) << "Memo object is not initialized");
            }
            return asHash(object->getUniqueAddress().getValue());
        }

        // Uses the address carried by the reference, so it hashes like a live object with that
        // same address and needs neither the object nor its fixture.
        Hash hashExpiredRef(const swine_ptr<Fixture> &, PyObject *obj, HashMode)
        {
            return asHash(reinterpret_cast<MemoExpiredRef *>(obj)->getUniqueAddress());
        }

        // A value and its representation hash alike, in every prefix.
        Hash hashEnumValue(const swine_ptr<Fixture> &, PyObject *obj, HashMode)
        {
            return asHash(reinterpret_cast<PyEnumValue *>(obj)->ext().getPermHash());
        }

        // Has to agree with hashEnumValue: a key stored from one form must be reachable from the
        // other.
        Hash hashEnumValueRepr(const swine_ptr<Fixture> &, PyObject *obj, HashMode)
        {
            return asHash(reinterpret_cast<PyEnumValueRepr *>(obj)->ext().getPermHash());
        }

        MemoTypeClassSource &memoTypeClasses()
        {
            if (!g_memo_type_classes) {
                throwNow(THROWF(InternalException) << "Match criteria did not match any available resource for type: "
                                                   << "tvx::object_model::ClassFactory");
            }
            return *g_memo_type_classes;
        }

        // The address of the type's stored class in this prefix.
        Hash hashMemoType(const swine_ptr<Fixture> &fixture, PyObject *obj, HashMode mode)
        {
            auto *type = reinterpret_cast<PyTypeObject *>(obj);
            // The source is fetched before the fixture is tested, so a missing source is the error
            // reported when both are absent.
            auto &classes = memoTypeClasses();
            if (!fixture) {
                throwNow(THROWF(InternalException) << "Object instance inaccessible");
            }
            // Tried in both modes, as it writes nothing. A class that already exists is used
            // without the scope check further down.
            if (auto address = classes.tryGetExistingClassAddress(*fixture, type)) {
                return asHash(*address);
            }
            // Creating a class would write to the prefix, so a lookup stops here. This is where
            // the empty result begins.
            if (mode == HashMode::LOOKUP) {
                return std::nullopt;
            }
            const auto &decoration = PyToolkit::getTypeManager().getMemoTypeDecoration(type);
            // Tested before the class is created, so a scoped type refused for this prefix leaves
            // no record behind in it.
            if (decoration.isScoped() && decoration.getPrefixName() != classes.getPrefixName(*fixture)) {
                throwNow(THROWF(InputException)
                         << "Unable to access scoped type from a different prefix: " << PyToolkit::getTypeName(type));
            }
            return asHash(classes.getOrCreateClassAddress(fixture, type));
        }

        // As a native tuple of the same items: each item read back, hashed, released.
        Hash hashStoredTuple(const swine_ptr<Fixture> &fixture, PyObject *obj, HashMode mode)
        {
            const object_model::Tuple &tuple = PyToolkit::getTypeManager().extractTuple(obj);
            // Items are loaded through the tuple's own fixture but hashed for the caller's, which
            // matters for memo types, whose hash depends on the prefix.
            swine_ptr<Fixture> own = tuple.getFixture();
            std::int64_t hash = 0;
            for (std::size_t i = 0, n = tuple.size(); i < n; ++i) {
                // Lives for one pass of the loop, so the loaded items are not all held at once.
                const PyToolkit::ObjectSharedPtr item = tuple.unload(own, tuple.begin()[i]);
                const Hash item_hash = hashOf(fixture, item.get(), mode);
                if (!item_hash) {
                    return std::nullopt;
                }
                hash ^= *item_hash;
            }
            return hash;
        }

        // Does no bounds check; the table must already have its full size.
        void set(std::vector<GetHashFunction> &table, TypeId id, GetHashFunction function)
        {
            table[static_cast<std::size_t>(id)] = function;
        }

        std::vector<GetHashFunction> &getPyHash_functions()
        {
            static std::vector<GetHashFunction> table;
            // An empty table marks the first use; registration leaves it full-sized, so this
            // happens once. The fill has no lock of its own and relies on those the callers hold.
            if (table.empty()) {
                registerGetHashFunctions(table);
            }
            return table;
        }

        Hash hashOf(const swine_ptr<Fixture> &fixture, PyObject *obj, HashMode mode)
        {
            const auto &table = getPyHash_functions();
            const auto id = static_cast<std::size_t>(PyToolkit::getTypeManager().getTypeId(obj));
            // NULL_OBJECT lies outside the table: there is no value to hash.
            if (id >= table.size()) {
                throwNow(THROWF(InputException) << "Type unsupported by tarvex: null");
            }
            // An empty slot is not an error: the kind is known but has no function here.
            if (const auto function = table[id]) {
                return function(fixture, obj, mode);
            }
            return interpreterHash(obj);
        }
    }

    void registerGetHashFunctions(std::vector<GetHashFunction> &table)
    {
        // Must come before the entries below, which write by index; it also drops whatever the
        // table held.
        table.assign(bindings::TYPE_ID_TABLE_SIZE, nullptr);
        set(table, TypeId::NONE, hashNone);
        set(table, TypeId::INT, hashInt);
        set(table, TypeId::STRING, hashString);
        set(table, TypeId::DATETIME, hashStorageForm);
        set(table, TypeId::DATETIME_TZ, hashDateTimeTz);
        set(table, TypeId::DATE, hashStorageForm);
        set(table, TypeId::TIME, hashStorageForm);
        set(table, TypeId::TIME_TZ, hashStorageForm);
        set(table, TypeId::TUPLE, hashTuple);
        set(table, TypeId::BYTES, hashBytesObject);
        set(table, TypeId::DECIMAL, hashDecimal);
        set(table, TypeId::FUNCTION, hashByQualifiedName);
        set(table, TypeId::MEMO_OBJECT, hashMemoObject);
        set(table, TypeId::MEMO_IMMUTABLE_OBJECT, hashImmutableObject);
        set(table, TypeId::TVX_WEAK_PROXY, hashWeakProxy);
        set(table, TypeId::MEMO_EXPIRED_REF, hashExpiredRef);
        set(table, TypeId::MEMO_TYPE, hashMemoType);
        set(table, TypeId::TVX_ENUM_VALUE, hashEnumValue);
        set(table, TypeId::TVX_ENUM_VALUE_REPR, hashEnumValueRepr);
        set(table, TypeId::TVX_TUPLE, hashStoredTuple);
    }

    // Dereferences without a test, so a hash function may return empty in LOOKUP mode only, and
    // one that hashes parts must pass the mode on.
    std::int64_t getPyHash(const swine_ptr<Fixture> &fixture, PyObject *obj)
    {
        // Only a lookup can come back empty.
        return *hashOf(fixture, obj, HashMode::INSERT);
    }

    std::optional<std::pair<std::int64_t, shared_py_object<PyObject *>>>
    getPyHashIfExists(const swine_ptr<Fixture> &fixture, PyObject *obj)
    {
        if (PyEnumValueRepr_Check(obj)) {
            // Members are compared with the prefix's own value of the representation.
            if (!fixture) {
                throwNow(THROWF(InternalException) << "Object instance inaccessible");
            }
            // A lookup creates no enum: where the prefix has none, or the enum lacks
            // the text, no stored member can equal the representation.
            const auto &repr = reinterpret_cast<PyEnumValueRepr *>(obj)->ext();
            // Neither step creates anything: the enum is looked up by its definition, then the
            // text within it. A miss at either leaves value empty.
            const auto &factory = fixture->m_resource_manager.select<object_model::EnumFactory>();
            const auto enum_ = factory.tryGetExistingEnum(repr.getEnumTypeDef());
            auto value = enum_ ? enum_->tryGetLangValue(repr.m_str_repr.c_str()) : shared_py_object<PyObject *>();
            if (!value) {
                return std::nullopt;
            }
            // std::move is only a cast, and the pair is built after both arguments are evaluated,
            // so value is still intact when it is hashed.
            return std::make_pair(getPyHash(fixture, value.get()), std::move(value));
        }
        const Hash hash = hashOf(fixture, obj, HashMode::LOOKUP);
        if (!hash) {
            return std::nullopt;
        }
        // Takes a reference of its own, so the result stays valid after the caller releases obj.
        return std::make_pair(*hash, shared_py_object<PyObject *>::fromBorrowed(obj));
    }

    // The caller owns the returned int. Failures of the hash itself pass through as C++
    // exceptions.
    PyObject *getPyHashAsPyObject(const swine_ptr<Fixture> &fixture, PyObject *obj)
    {
        PyObject *result = PyLong_FromLongLong(getPyHash(fixture, obj));
        if (!result) {
            PyErrorPending::raise();
        }
        return result;
    }

    // Passing the returned pointer back in restores the former source, which suits a temporary
    // replacement.
    MemoTypeClassSource *setMemoTypeClassSource(MemoTypeClassSource *source)
    {
        return std::exchange(g_memo_type_classes, source);
    }

}
