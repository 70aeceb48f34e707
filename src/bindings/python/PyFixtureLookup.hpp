#pragma once

// Two questions asked of any Python object: the prefix it lives in, and its text
// id. Each kind answers through a per-TypeId table; every other kind gives the
// defined answer of an empty entry.

#include <vector>

#include "bindings/python/PyForward.hpp"
#include "core/memory/swine_ptr.hpp"

namespace tvx
{
    class Fixture;
}

namespace tvx::serial
{
    class Serializable;
}

namespace tvx::python
{

    using GetFixtureOfFunction = swine_ptr<Fixture> (*)(PyObject *obj);
    // A new str, or null with a Python error pending.
    using TryGetUUIDFunction = PyObject *(*)(PyObject *obj);

    // Resize the table to one entry per TypeId, clear it and fill the kinds that
    // answer here.
    void registerGetFixtureOfFunctions(std::vector<GetFixtureOfFunction> &table);
    void registerTryGetUUIDFunctions(std::vector<TryGetUUIDFunction> &table);

    // The fixture of obj's prefix; empty for objects that belong to none (plain
    // values, expired references among them). InputException "Type unsupported by
    // tarvex: " + name for an unknown type.
    // REQUIRES (all here): the interpreter lock and the API mutex.
    swine_ptr<Fixture> getFixtureOf(PyObject *obj);

    // A new str with obj's text id, or null with a Python error pending. A known
    // kind without a text id throws InputException "Unable to generate UUID for: "
    // + type name + " type"; an unknown type as getFixtureOf.
    PyObject *tryGetUUID(PyObject *obj);

    // Base32 of the SHA-256 of the object's serialised bytes (52 characters), as a
    // new str: equal serialised forms give equal ids.
    PyObject *tryGetSerializableUUID(const serial::Serializable &serializable);

}
