#pragma once

#include <cstdint>

#include "bindings/python/PyForward.hpp"
#include "bindings/python/shared_py_object.hpp"
#include "core/memory/AccessOptions.hpp"
#include "core/memory/Address.hpp"
#include "core/memory/swine_ptr.hpp"
#include "core/utils/FlagSet.hpp"
#include "object_model/value/StorageClass.hpp"
#include "object_model/value/Value.hpp"

namespace tvx
{
    class Fixture;
    class FixtureLock;
}

// Memo objects as members: making sure an instance has its record before it is
// stored, the value word of a member naming one, and the member's reference
// given back. REQUIRES (every call): the interpreter lock and the API mutex.
namespace tvx::object_model
{

    class Object;
    class ObjectImmutableImpl;

    // False only for a memo object still without its record.
    bool isMaterialized(PyObject *obj);
    // Writes the record of a memo object that has none (under the caller's lock of
    // its fixture); nothing for one that has. InputException "Unable to materialize
    // non-memo object" for anything else.
    void materialize(FixtureLock &lock, PyObject *obj);
    // The immutable kind's record written before it is stored. InputException
    // "Unable to materialize non-immutable memo object" for anything else.
    python::shared_py_object<PyObject *> materializedMember(FixtureLock &lock, PyObject *obj,
                                                            FlagSet<AccessOptions> access_mode);

    // The value word of a member of the target fixture naming the object (value is
    // its Python object). Same prefix: one more object reference on it, its
    // address; the object must have its record (else getAddress's InternalException,
    // nothing counted). Another prefix: a new long weak reference record in the
    // target (storage_class OBJECT_LONG_WEAK_REF), the object untouched.
    template <typename T>
    Value resolveForFixture(swine_ptr<Fixture> &fixture, T &object, PyObject *value, StorageClass storage_class,
                            FlagSet<AccessOptions> access_mode);
    template <>
    Value resolveForFixture<Object>(swine_ptr<Fixture> &fixture, Object &object, PyObject *value,
                                    StorageClass storage_class, FlagSet<AccessOptions> access_mode);
    template <>
    Value resolveForFixture<ObjectImmutableImpl>(swine_ptr<Fixture> &fixture, ObjectImmutableImpl &object,
                                                 PyObject *value, StorageClass storage_class,
                                                 FlagSet<AccessOptions> access_mode);

    // The release of an OBJECT_REF member: one object reference of the memo
    // object at the address given back, through its cached Python object when
    // there is one, else through a temporary handle. An object left without
    // references is dropped at once, or (when Python still holds it) by the
    // collector once its Python object dies.
    // BadAddressException "Invalid address access" when no record header fits.
    void unrefMemoObject(swine_ptr<Fixture> &fixture, std::uint64_t address);
    // The copy of an OBJECT_REF member: one more object reference on the memo
    // object at the address, through its cached Python object when there is one.
    void incRefMemoObject(swine_ptr<Fixture> &fixture, std::uint64_t address);
    // The same for any unique address inside a memo object's allocation: the
    // reference goes to the object whose allocation holds it.
    void unrefAnyMemoObject(swine_ptr<Fixture> &fixture, UniqueAddress unique_address);

    // The cached path: under a lock of its own on the fixture, one reference (a tag
    // reference with `tag`) less; dropped now when nothing else refers to it and
    // Python holds it only through the object model. The fixture's read-only
    // refusal from the lock.
    void unrefCachedMemoObject(swine_ptr<Fixture> &fixture, PyObject *cached, bool tag);
    // The uncached path over the record at the address: a temporary handle, one
    // reference less, the handle closed (the collector drops an unreferenced record).
    void unrefUncachedMemoObject(swine_ptr<Fixture> &fixture, std::uint64_t address, bool tag);

}
