#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string_view>

#include "bindings/python/PyForward.hpp"
#include "object_model/tuple/o_tuple.hpp"
#include "object_model/value/StorageClass.hpp"

// Language values as the elements of packed containers and embedded records:
// one conversion for measuring, hashing and writing, so that a payload is
// written exactly as it was measured. REQUIRES (every call): the interpreter
// lock and the API mutex (the initializer pool is reordered).
namespace tvx::object_model
{

    class EmbeddedObjectOffsetCollector;
    class ImmutableObjectInitializer;

    // What a payload writer is given as its source: the language object and the
    // payload size the conversion measured (the bound the writer keeps to).
    struct PackedSource
    {
        PyObject *m_object;
        std::size_t m_size;
    };

    // Keeps the sources of converted elements alive while those are used.
    using PackedSources = std::deque<PackedSource>;

    // Marks a container or initializer as being packed, for as long as it lives:
    // one met again inside itself raises InputException "Cannot store a value that
    // contains itself"; each level counts against the interpreter's recursion
    // limit (its RecursionError raised), and past a fixed depth RecursionError
    // "maximum recursion depth exceeded while packing a value" is raised whatever
    // that limit is.
    class PackingPathGuard
    {
    public:
        explicit PackingPathGuard(const void *key);
        ~PackingPathGuard();

        PackingPathGuard(const PackingPathGuard &) = delete;
        PackingPathGuard &operator=(const PackingPathGuard &) = delete;

    private:
        const void *m_key;
    };

    // The payload size of a nested container or instance: measured by `measure`
    // the first time a packing pass meets the value, then remembered until the
    // pass's outermost guard ends, so that the several passes of each level over
    // its members do not measure the levels below again (each value is measured
    // once however deep it sits). The value is held while it is remembered.
    std::size_t measureOnce(PyObject *value, std::size_t (*measure)(PyObject *));
    // The hash `hash` gives a member's element; an embedded payload's (written
    // into scratch to be hashed) is computed once per packing pass as well.
    std::uint32_t hashOnce(PyObject *member, const o_tuple_item::Element &element,
                           std::uint32_t (*hash)(const o_tuple_item::Element &));

    // The header fields of a packed set or dict as its packer measured them.
    struct PackedLayout
    {
        std::uint32_t m_count;
        std::uint64_t m_capacity;
        std::uint32_t m_items;
        std::uint32_t m_buckets;

        // The whole packed size: three packed header fields, items, hash index
        // and buckets.
        std::size_t size() const;
    };

    // The element of one container member. `unsupported` is the text raised
    // (followed by the type's name) for a type the table does not list.
    o_tuple_item::Element elementFromPythonObject(PyObject *value, EmbeddedObjectOffsetCollector *collector,
                                                  PackedSources &sources, const char *unsupported);

    // The element of one inline field value kept under the storage class.
    // InternalException "Cannot store null object in embedded field map";
    // InputException "Storage class cannot be stored in embedded field map: " +
    // the class's name.
    o_tuple_item::Element fieldMapElementFromObject(StorageClass storage_class, PyObject *value,
                                                    EmbeddedObjectOffsetCollector *collector, PackedSources &sources);

    // The active immutable initializer of a memo instance that has no record
    // (moved to the front of the pool). InputException "Only non-materialized
    // immutable memo objects can be embedded" for one with a record,
    // "Non-materialized immutable memo object has no active initializer" without one.
    ImmutableObjectInitializer &getEmbeddableInitializer(PyObject *value);
    // The same or null (no memo instance of the immutable kind, a record, none).
    ImmutableObjectInitializer *tryGetImmutableInitializer(PyObject *value);

    // The full UTF-8 text of a str (NUL characters included).
    std::string_view utf8Of(PyObject *value);
    // The data of bytes or a bytearray.
    std::pair<const std::byte *, std::size_t> bytesOf(PyObject *value);

    // The payload writers: source is a PackedSource.
    void writePyTuple(void *destination, const void *source, EmbeddedObjectOffsetCollector *collector);
    void writePySet(void *destination, const void *source, EmbeddedObjectOffsetCollector *collector);
    void writePyDict(void *destination, const void *source, EmbeddedObjectOffsetCollector *collector);
    void writeEmbeddedObject(void *destination, const void *source, EmbeddedObjectOffsetCollector *collector);

}
