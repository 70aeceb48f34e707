#pragma once

// The persistent hash of Python values: the key under which the store's sets,
// weak sets and dicts keep a member in the prefix file. Part of the file format:
// for every kind handled here the hash depends only on the value (and, for memo
// types, on the prefix), never on the process.

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "bindings/python/PyForward.hpp"
#include "core/memory/swine_ptr.hpp"
#include "bindings/python/shared_py_object.hpp"
#include "workspace/PrefixName.hpp"

namespace tvx
{
    class Fixture;
}

namespace tvx::python
{

    // A hash is asked for to store a value (INSERT) or to look one up (LOOKUP).
    // A lookup writes nothing to the prefix and never fails on a read-only one.
    enum class HashMode
    {
        INSERT,
        LOOKUP
    };

    // One entry of the per-TypeId table: the hash, or nothing when a lookup finds
    // that no stored member can equal the value.
    using GetHashFunction = std::optional<std::int64_t> (*)(const swine_ptr<Fixture> &fixture, PyObject *obj,
                                                            HashMode mode);

    // Resizes the table to one entry per TypeId, clears it and fills the kinds
    // hashed here; an empty entry stands for the interpreter's hash().
    void registerGetHashFunctions(std::vector<GetHashFunction> &table);

    // The signed 64-bit hash of obj for the prefix of `fixture`. Throws
    // InputException "Type unsupported by tarvex: " + name for an unknown type,
    // PyErrorPending for what the interpreter refuses (unhashable values, a str
    // that cannot be encoded), and the failures of the memo-type classes (an
    // empty fixture: InternalException "Object instance inaccessible").
    // REQUIRES: the interpreter lock and the API mutex.
    std::int64_t getPyHash(const swine_ptr<Fixture> &fixture, PyObject *obj);

    // For lookups: the hash and the object to compare members with (a new
    // reference), or nothing when no member can equal obj (a memo type whose class
    // the prefix does not hold). An enum representation is replaced by the
    // prefix's own value of it; nothing when the prefix's enum of its type is
    // missing or lacks its text (no enum is created).
    std::optional<std::pair<std::int64_t, shared_py_object<PyObject *>>>
    getPyHashIfExists(const swine_ptr<Fixture> &fixture, PyObject *obj);

    // getPyHash as a new Python int.
    PyObject *getPyHashAsPyObject(const swine_ptr<Fixture> &fixture, PyObject *obj);

    // The stored classes of memo types. The object model's class factory keeps
    // them per prefix; it sits above this layer, so it answers through this
    // interface, installed once when the object model starts.
    class MemoTypeClassSource
    {
    public:
        virtual ~MemoTypeClassSource() = default;

        // The fixture's prefix name (invalid when it has none).
        virtual PrefixName getPrefixName(Fixture &fixture) = 0;
        // The address of the class bound to the type in the prefix; nothing when
        // the prefix holds none. Writes nothing.
        virtual std::optional<std::uint64_t> tryGetExistingClassAddress(Fixture &fixture, PyTypeObject *type) = 0;
        // The address of the type's class, its record created when absent, under
        // the fixture lock (which refuses a read-only prefix).
        virtual std::uint64_t getOrCreateClassAddress(const swine_ptr<Fixture> &fixture, PyTypeObject *type) = 0;
    };

    // Not owned; null uninstalls; returns the one installed before. The object
    // model installs its class factories' answers at load. While none is
    // installed, hashing a memo type fails as a fixture without a class factory does.
    MemoTypeClassSource *setMemoTypeClassSource(MemoTypeClassSource *source);

}
