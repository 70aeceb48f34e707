/*
 * Turns Python values into packed elements and later writes the nested ones into the bytes
 * reserved for them. A conversion picks the element kind, from the Python type or from a storage
 * class; for a container or an embedded object it measures the size first and keeps a source
 * record, which the matching writer reads back when the destination is known. Path guards mark the
 * values being packed, stopping cycles and excessive depth. While a guard is active, sizes and
 * hashes are remembered per object in a table that the last guard to end clears. Both tables are
 * process-wide and have no lock here, so packing must not run concurrently.
 */
#include "object_model/object/EmbeddedConversion.hpp"

#include <Python.h>

#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "bindings/python/PyExceptions.hpp"
#include "bindings/python/PyMemoImmutableObject.hpp"
#include "bindings/python/PyToolkit.hpp"
#include "bindings/python/PyTypeManager.hpp"
#include "core/exception/ThrowIt.hpp"
#include "core/utils/string_utils.hpp"
#include "object_model/class/Class.hpp"
#include "object_model/dict/o_py_dict.hpp"
#include "object_model/object/EmbeddedObjectOffsetCollector.hpp"
#include "object_model/object/ObjectInitializer.hpp"
#include "object_model/object/o_embedded_object.hpp"
#include "object_model/set/o_py_set.hpp"
#include "object_model/tuple/o_py_tuple.hpp"

namespace tvx::object_model
{

    using bindings::TypeId;
    using python::PyToolkit;
    using Element = o_tuple_item::Element;

    namespace
    {
        // Keys of the values being packed now, one per live PackingPathGuard. An empty set means
        // that no pass is running, which rememberFor and the guard's destructor rely on.
        std::unordered_set<const void *> &activePath()
        {
            static std::unordered_set<const void *> keys;
            return keys;
        }

        // What the current packing pass knows of a nested value.
        struct Remembered
        {
            // Keeps the object alive for the pass. Its address is the table key, and a freed
            // object's address could be reused by another one, which would then get the wrong size
            // or hash.
            python::py_object m_held;
            // Size and hash are filled in at different moments, so each has its own unset state.
            std::optional<std::size_t> m_size;
            std::optional<std::uint32_t> m_hash;
        };

        // Keyed by identity, not equality: two equal but distinct lists get an entry each.
        std::unordered_map<const PyObject *, Remembered> &remembered()
        {
            static std::unordered_map<const PyObject *, Remembered> values;
            return values;
        }

        // Outside a pass nothing is remembered: nothing would end it.
        Remembered *rememberFor(PyObject *value)
        {
            if (activePath().empty()) {
                return nullptr;
            }
            // The pointer returned below survives later insertions, since unordered_map does not
            // move its elements on a rehash; it dies when the pass ends.
            auto [at, added] = remembered().try_emplace(value);
            if (added) {
                at->second.m_held = python::py_object::fromBorrowed(value);
            }
            return &at->second;
        }

        // Each level of packing takes far more C stack than a Python frame: past
        // this depth the stack could overflow before a raised recursion limit is
        // reached.
        constexpr std::size_t maxPackingDepth = 1000;

        // The cast holds because the elements built here carry pointers obtained from keep().
        const PackedSource &sourceOf(const void *source) { return *static_cast<const PackedSource *>(source); }

        // One past the last reserved byte, given to the constructors as their limit: a destination
        // at offset 16 with a size of 40 ends at 56.
        std::byte *endOf(void *destination, const void *source)
        {
            return static_cast<std::byte *>(destination) + sourceOf(source).m_size;
        }

        // The returned address is stored in the element and read when its writer runs. The
        // container must therefore outlive the writing and must not move its entries as it grows.
        const void *keep(PackedSources &sources, PyObject *value, std::size_t size)
        {
            return &sources.emplace_back(PackedSource {value, size});
        }

        Element embeddedObjectElement(PyObject *value, EmbeddedObjectOffsetCollector *collector,
                                      PackedSources &sources)
        {
            // Refused the same way whether its size is known or not.
            getEmbeddableInitializer(value);
            // The lambda captures nothing, as it has to convert to a plain function pointer; that
            // is why it looks the initializer up again from its argument.
            const std::size_t size = measureOnce(value, [](PyObject *v) {
                ImmutableObjectInitializer &initializer = getEmbeddableInitializer(v);
                return o_embedded_object::measure(initializer.getClassPtr()->getClassRef(), initializer);
            });
            return Element::embeddedObject(size, writeEmbeddedObject, keep(sources, value, size), collector);
        }

        Element tupleElement(PyObject *value, EmbeddedObjectOffsetCollector *collector, PackedSources &sources)
        {
            const std::size_t size = measureOnce(value, &o_py_tuple::measure);
            return Element::embeddedTuple(size, writePyTuple, keep(sources, value, size), collector);
        }

        Element setElement(PyObject *value, EmbeddedObjectOffsetCollector *collector, PackedSources &sources)
        {
            const std::size_t size = measureOnce(value, &o_py_set::measure);
            return Element::embeddedSet(size, writePySet, keep(sources, value, size), collector);
        }

        Element dictElement(PyObject *value, EmbeddedObjectOffsetCollector *collector, PackedSources &sources)
        {
            const std::size_t size = measureOnce(value, &o_py_dict::measure);
            return Element::embeddedDict(size, writePyDict, keep(sources, value, size), collector);
        }

        // Bytes have no nested content, so they need neither a remembered size nor a kept source.
        Element bytesElement(PyObject *value)
        {
            const auto [data, size] = bytesOf(value);
            return Element::bytes(data, size);
        }
    }

    // Enters one level of packing. A constructor that throws gets no destructor call, so each
    // failure after the insertion has to take the key out again itself.
    PackingPathGuard::PackingPathGuard(const void *key) : m_key(key)
    {
        // A key already present belongs to an outer guard for the same value, as with a list
        // appended to itself. It is left in place for that guard to remove.
        if (!activePath().insert(key).second) {
            throwNow(THROWF(InputException) << "Cannot store a value that contains itself");
        }
        // The new key is already counted, so 1000 nested levels pass and the 1001st is refused.
        if (activePath().size() > maxPackingDepth) {
            activePath().erase(key);
            PyErr_SetString(PyExc_RecursionError, "maximum recursion depth exceeded while packing a value");
            python::PyErrorPending::raise();
        }
        // A nonzero result means Python has set the RecursionError and entered no level, so there
        // is no Py_LeaveRecursiveCall to match it.
        if (Py_EnterRecursiveCall(" while packing a value")) {
            activePath().erase(key);
            python::PyErrorPending::raise();
        }
    }

    PackingPathGuard::~PackingPathGuard()
    {
        Py_LeaveRecursiveCall();
        activePath().erase(m_key);
        // True when the outermost guard ends, by a normal return or by an exception. The table
        // must not outlive the pass: Python code may change a list in between, and its old size
        // would then be wrong.
        if (activePath().empty() && !remembered().empty()) {
            // Released after the table is emptied: a finalizer run by a release
            // may start a pass of its own.
            std::unordered_map<const PyObject *, Remembered> ended;
            ended.swap(remembered());
        }
    }

    // Three packed integers (count, item bytes, bucket bytes), then the items, four bytes per slot
    // of capacity, and the buckets. With 20 item bytes, a capacity of 8 and 10 bucket bytes, the
    // part after the integers takes 20 + 32 + 10 = 62. The capacity adds space but is not itself
    // among the integers.
    std::size_t PackedLayout::size() const
    {
        return o_packed_int<std::uint32_t>::measure(m_count) + o_packed_int<std::uint32_t>::measure(m_items) +
               o_packed_int<std::uint32_t>::measure(m_buckets) + m_items + 4 * m_capacity + m_buckets;
    }

    // Within a pass, an object reached twice, as x in [x, x], is measured once. Outside a pass it
    // is measured on each call. The table does not note which function gave the size, so a value
    // must be measured the same way throughout a pass.
    std::size_t measureOnce(PyObject *value, std::size_t (*measure)(PyObject *))
    {
        if (auto found = remembered().find(value); found != remembered().end() && found->second.m_size) {
            return *found->second.m_size;
        }
        const std::size_t size = measure(value);
        // Looked up afresh, because measuring nested values may have changed the table meanwhile.
        // If measure throws, nothing is recorded.
        if (Remembered *entry = rememberFor(value)) {
            entry->m_size = size;
        }
        return size;
    }

    // `member` must be the object that `element` was built from, as the result is filed under it.
    // One pass must also use one hash function, since the entry does not tell them apart.
    std::uint32_t hashOnce(PyObject *member, const Element &element, std::uint32_t (*hash)(const Element &))
    {
        // Elements without a writer, such as integers and strings, hold their value directly and
        // skip the table.
        if (!element.hasWriter()) {
            return hash(element);
        }
        if (auto found = remembered().find(member); found != remembered().end() && found->second.m_hash) {
            return *found->second.m_hash;
        }
        const std::uint32_t result = hash(element);
        if (Remembered *entry = rememberFor(member)) {
            entry->m_hash = result;
        }
        return result;
    }

    // The view owns nothing, so `value` has to stay alive while it is used.
    std::string_view utf8Of(PyObject *value)
    {
        std::size_t length = 0;
        const char *text = PyToolkit::getTypeManager().extractString(value, length);
        return {text, length};
    }

    std::pair<const std::byte *, std::size_t> bytesOf(PyObject *value)
    {
        // A bytearray is read straight from its own buffer. Resizing it may move that buffer, so
        // the pointer must not be used after Python code could have done so.
        if (PyByteArray_Check(value)) {
            return {reinterpret_cast<const std::byte *>(PyByteArray_AS_STRING(value)),
                    static_cast<std::size_t>(PyByteArray_GET_SIZE(value))};
        }
        const auto [data, size] = PyToolkit::getTypeManager().extractBytes(value);
        return {reinterpret_cast<const std::byte *>(data), size};
    }

    // Chooses the element by the value's Python type. `unsupported` is the start of the error
    // message, completed with the type name.
    Element elementFromPythonObject(PyObject *value, EmbeddedObjectOffsetCollector *collector, PackedSources &sources,
                                    const char *unsupported)
    {
        auto &types = PyToolkit::getTypeManager();
        const TypeId type_id = types.getTypeId(value);
        switch (type_id) {
            case TypeId::NONE: return Element::none();
            // Identity is enough, since True is a single object in Python.
            case TypeId::BOOLEAN: return Element::boolean(value == Py_True);
            case TypeId::INT: {
                const long long number = PyLong_AsLongLong(value);
                // -1 is both a valid number and the error result, so the pending error decides: -1
                // itself is stored, while 2**63 is refused. The Python error is cleared so that it
                // does not stay pending beside the C++ exception.
                if (number == -1 && PyErr_Occurred()) {
                    PyErr_Clear();
                    throwNow(THROWF(InputException) << "Python integer is out of int64 range");
                }
                return Element::integer(number);
            }
            case TypeId::FLOAT: return Element::floating(PyFloat_AsDouble(value));
            case TypeId::STRING: return Element::string(utf8Of(value));
            case TypeId::BYTES: return bytesElement(value);
            case TypeId::DATETIME: return Element::datetime(types.extractUInt64(type_id, value));
            case TypeId::DATETIME_TZ: return Element::datetimeTz(types.extractUInt64(type_id, value));
            case TypeId::DATE: return Element::date(types.extractUInt64(type_id, value));
            case TypeId::TIME: return Element::time(types.extractUInt64(type_id, value));
            case TypeId::TIME_TZ: return Element::timeTz(types.extractUInt64(type_id, value));
            case TypeId::DECIMAL: return Element::decimal(types.extractUInt64(type_id, value));
            case TypeId::LIST:
            // Lists share the tuple's measure and writer.
            case TypeId::TUPLE: return tupleElement(value, collector, sources);
            case TypeId::SET: return setElement(value, collector, sources);
            case TypeId::DICT: return dictElement(value, collector, sources);
            case TypeId::MEMO_IMMUTABLE_OBJECT: return embeddedObjectElement(value, collector, sources);
            default: break;
        }
        throwNow(THROWF(InputException) << unsupported << PyToolkit::getTypeName(value));
    }

    // Chooses by storage class instead of by Python type. The type is not compared with the class
    // here, so the caller must pass a value that fits. Classes without a case, numeric ones among
    // them, are refused.
    Element fieldMapElementFromObject(StorageClass storage_class, PyObject *value,
                                      EmbeddedObjectOffsetCollector *collector, PackedSources &sources)
    {
        // A null is reported as an internal error, unlike an unsuitable class, which counts as bad
        // input.
        if (!value) {
            throwNow(THROWF(InternalException) << "Cannot store null object in embedded field map");
        }
        switch (storage_class) {
            case StorageClass::STRING_REF:
            case StorageClass::POOLED_STRING:
            case StorageClass::STR64: return Element::string(utf8Of(value));
            case StorageClass::OBJECT_REF:
            case StorageClass::EMBEDDED_OBJECT: return embeddedObjectElement(value, collector, sources);
            case StorageClass::TVX_LIST:
            case StorageClass::TVX_TUPLE: return tupleElement(value, collector, sources);
            case StorageClass::TVX_DICT: return dictElement(value, collector, sources);
            case StorageClass::TVX_SET: return setElement(value, collector, sources);
            case StorageClass::TVX_BYTES:
            case StorageClass::BYTES_ARRAY: return bytesElement(value);
            default: break;
        }
        throwNow(THROWF(InputException) << "Storage class cannot be stored in embedded field map: "
                                        << to_string(storage_class));
    }

    // The lookup for callers that have an alternative: null for anything but a memo object, for
    // one already materialized, and for one without an immutable initializer. isNull() is true
    // while the object is not yet materialized.
    ImmutableObjectInitializer *tryGetImmutableInitializer(PyObject *value)
    {
        ObjectImmutableImpl *object = python::tryExtractMemoImmutableObject(value);
        if (!object || !object->isNull()) {
            return nullptr;
        }
        return dynamic_cast<ImmutableObjectInitializer *>(InitManager::instance.findInitializer(*object));
    }

    // Applies the same conditions as tryGetImmutableInitializer, but throws a separate message for
    // each one, so callers get a usable reference.
    ImmutableObjectInitializer &getEmbeddableInitializer(PyObject *value)
    {
        ObjectImmutableImpl *object = python::tryExtractMemoImmutableObject(value);
        if (!object) {
            throwNow(THROWF(InputException) << "Expected a memo object");
        }
        if (!object->isNull()) {
            throwNow(THROWF(InputException) << "Only non-materialized immutable memo objects can be embedded");
        }
        auto *initializer = dynamic_cast<ImmutableObjectInitializer *>(InitManager::instance.findInitializer(*object));
        if (!initializer) {
            throwNow(THROWF(InputException) << "Non-materialized immutable memo object has no active initializer");
        }
        return *initializer;
    }

    namespace
    {
        // A payload that stops short of its reserved bytes would leave bytes the
        // readers take for its own.
        void requireFilled(std::size_t written, const void *source)
        {
            // Compares for equality: with 40 bytes measured, a payload of 36 is refused. This also
            // catches a container whose content changed between measuring and writing.
            if (written != sourceOf(source).m_size) {
                throwWrittenSizeDiffers();
            }
        }
    }

    // Runs once the destination is known; `source` is the record made by keep(). The tuple is
    // constructed in place in memory it does not own, and a null collector selects the constructor
    // that records no offsets.
    void writePyTuple(void *destination, const void *source, EmbeddedObjectOffsetCollector *collector)
    {
        PyObject *value = sourceOf(source).m_object;
        auto *tuple = collector ? new (destination) o_py_tuple(value, *collector, endOf(destination, source))
                                : new (destination) o_py_tuple(value, endOf(destination, source));
        requireFilled(tuple->tuple().sizeOf(), source);
    }

    void writePySet(void *destination, const void *source, EmbeddedObjectOffsetCollector *collector)
    {
        PyObject *value = sourceOf(source).m_object;
        auto *set = collector ? new (destination) o_py_set(value, *collector, endOf(destination, source))
                              : new (destination) o_py_set(value, endOf(destination, source));
        // The size checked is that of the whole set as built, nested members included, against the
        // one measured earlier.
        requireFilled(set->set().sizeOf(), source);
    }

    void writePyDict(void *destination, const void *source, EmbeddedObjectOffsetCollector *collector)
    {
        // The record holds the Python object itself, so the entries are read from the dict now,
        // not at measuring time.
        PyObject *value = sourceOf(source).m_object;
        auto *dict = collector ? new (destination) o_py_dict(value, *collector, endOf(destination, source))
                               : new (destination) o_py_dict(value, endOf(destination, source));
        requireFilled(dict->dict().sizeOf(), source);
    }

    void writeEmbeddedObject(void *destination, const void *source, EmbeddedObjectOffsetCollector *collector)
    {
        // Looked up again because the record carries just the object and its size. It throws if
        // the object was materialized since it was measured.
        ImmutableObjectInitializer &initializer = getEmbeddableInitializer(sourceOf(source).m_object);
        const std::uint32_t class_ref = initializer.getClassPtr()->getClassRef();
        auto *at = static_cast<std::byte *>(destination);
        if (collector) {
            // Recorded before construction, so an outer object's offset precedes those of the
            // objects nested in it. Offsets count from the collector's base: an object 128 bytes
            // past it is stored as 128.
            collector->m_offsets->push_back(static_cast<std::uint64_t>(at - collector->m_base));
        }
        auto *object = new (destination) o_embedded_object(class_ref, initializer, collector, endOf(destination, source));
        requireFilled(object->sizeOf(), source);
    }

}
