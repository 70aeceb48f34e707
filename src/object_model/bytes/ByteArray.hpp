#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "bindings/python/shared_py_object.hpp"
#include "core/collections/vector/v_bvector.hpp"
#include "object_model/ObjectBase.hpp"

namespace tvx
{
    class FixtureLock;
}

namespace tvx::object_model
{

    // The store's mutable byte sequence: a block vector of bytes at a unique
    // address (its root record carries the object header). An integer written
    // must be in 0..255. Moves to another prefix with its bytes.
    // Failures: IndexException "Index out of range: " + index (getItem, so that
    // iteration through the item slot ends with IndexError); InputException
    // "Index out of range: " + index (setItem, insert); InputException "Expected
    // an integer object, got " + type name, PyErrorPending with ValueError "byte
    // must be in range(0, 256)", and the overflow of ints past 64 bits, all
    // leave the array unchanged.
    // REQUIRES: the API mutex and the interpreter lock; a FixtureLock for mutations.
    class ByteArray : public ObjectBase<ByteArray, v_bvector<std::byte>, StorageClass::BYTES_ARRAY>
    {
        using super_t = ObjectBase<ByteArray, v_bvector<std::byte>, StorageClass::BYTES_ARRAY>;

    public:
        using ObjectSharedPtr = python::shared_py_object<PyObject *>;

        ByteArray() = default;
        // A new array holding a copy of [bytes, bytes + size), registered as new.
        ByteArray(swine_ptr<Fixture> &fixture, const std::byte *bytes, std::size_t size,
                  FlagSet<AccessOptions> access_mode = {});
        ByteArray(swine_ptr<Fixture> &fixture, Address address, FlagSet<AccessOptions> access_mode = {});
        // A copy of other's bytes in the fixture, not registered (for moveTo).
        ByteArray(tag_no_gc, swine_ptr<Fixture> &fixture, const ByteArray &other);
        ~ByteArray();

        ObjectSharedPtr getItem(std::size_t index) const;
        // REQUIRES: index below the size.
        std::byte getByte(std::size_t index) const { return v_bvector::getItem(index); }
        void setItem(FixtureLock &lock, std::size_t index, PyObject *value);
        void append(FixtureLock &lock, ObjectSharedPtr value);
        // The byte goes before index `index` (at most the size), later bytes move up.
        void insert(FixtureLock &lock, std::size_t index, PyObject *value);

        std::size_t count(std::byte value) const;
        // Occurrences of the pattern, overlapping ones each counted (one pass,
        // Knuth-Morris-Pratt); the empty pattern occurs size() + 1 times.
        std::size_t count(const std::byte *pattern, std::size_t n) const;
        // Occurrences of other's first n bytes. REQUIRES: n at most other's size.
        std::size_t count(const ByteArray &other, std::size_t n) const;

        bool operator==(const ByteArray &other) const;
        bool operator!=(const ByteArray &other) const { return !(*this == other); }

        // Every byte, in order.
        std::vector<std::byte> bytes() const;

        void destroy() { v_bvector::destroy(); }
        void detach() const { v_bvector::detach(); }
        void commit() const { v_bvector::commit(); }

        void incRef();
        bool decRef();
        bool hasRefs() const;
        bool hasOneRef() const;

    private:
        void appendBytes(const std::byte *bytes, std::size_t size);
    };

    // The Knuth-Morris-Pratt table of the pattern: F[k] (k = 1..n) is the length of
    // the longest proper prefix of pattern[0..k-1] that is also its suffix; F[0] = 0.
    std::vector<std::uint32_t> kmpTable(const std::byte *pattern, std::size_t n);

}
