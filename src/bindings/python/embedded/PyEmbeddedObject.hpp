#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_set>

#include "bindings/python/PyForward.hpp"
#include "bindings/python/PyWrapper.hpp"
#include "bindings/python/shared_py_object.hpp"
#include "core/memory/Address.hpp"
#include "core/memory/swine_ptr.hpp"

namespace tvx
{
    class Fixture;
    class ResourceLock;
}

namespace tvx::object_model
{
    class Class;
    class ObjectImmutableImpl;
    class o_embedded_object;
    class o_py_tuple;
    class o_py_set;
    class o_py_dict;
}

namespace tvx::python
{

    // Where a view's record lies: the root's Python object (held) and the offset
    // of the record in the root's. The record is found through the root's handle
    // at every access, since a commit or a refresh releases the mapping a pointer
    // would keep; it is checked inside the root's allocation the first time it is
    // read through a mapping (past the allocation BadAddressException "Invalid
    // address access", inconsistent inside it the decode error).
    class EmbeddedLocation
    {
    public:
        // The record's whole size, checked from `at` up to the allocation's end.
        using Check = std::size_t (*)(const std::byte *at, const std::byte *allocation_end);

        // REQUIRES: the record lies inside the root's mapped record.
        EmbeddedLocation(PyObject *root, const void *record);

        PyObject *rootObject() const { return m_root.get(); }
        // InternalException "Embedded object retrieval requires an initialized
        // root language object" when the root is no memo object with a record.
        const object_model::ObjectImmutableImpl &root() const;
        // The root's fixture; InternalException "Object is no longer accessible"
        // once it is closed, also while something else still holds it (a read
        // that ran Python code, say).
        swine_ptr<Fixture> openFixture() const;
        std::uint64_t offset() const { return m_offset; }
        const std::byte *resolve(Check check) const;
        // Moves on every new check: positions cached against it stay valid.
        std::uint32_t generation() const { return m_generation; }

    private:
        py_object m_root;
        std::uint64_t m_offset;
        mutable std::weak_ptr<ResourceLock> m_checked_lock;
        mutable const std::byte *m_checked_at = nullptr;
        mutable std::uint32_t m_generation = 0;
    };

    // The state of a view over an embedded record inside its root's record: the
    // root's Python object (held), the record's place, its class, and the root's
    // prefix UUID and the view's unique address when the view was made (views
    // compare and hash by them without asking a prefix that may be closed since).
    // An embedded instance has no count of its own: references to it count on
    // the root.
    class EmbeddedObjectRef
    {
    public:
        EmbeddedObjectRef(PyObject *root, const object_model::o_embedded_object &embedded,
                          std::shared_ptr<object_model::Class> type);

        PyObject *rootObject() const { return m_location.rootObject(); }
        const object_model::o_embedded_object &embeddedObject() const;
        const std::shared_ptr<object_model::Class> &type() const { return m_type; }
        // The root's fixture, as EmbeddedLocation::openFixture.
        swine_ptr<Fixture> fixture() const;
        // From the root record's first byte.
        std::uint64_t offset() const { return m_location.offset(); }
        std::uint64_t address() const { return m_unique_address.getAddress(); }
        // (address << 14) | the root's instance id.
        UniqueAddress uniqueAddress() const { return m_unique_address; }
        std::uint64_t prefixUUID() const { return m_prefix_uuid; }

    private:
        EmbeddedLocation m_location;
        std::shared_ptr<object_model::Class> m_type;
        std::uint64_t m_prefix_uuid;
        UniqueAddress m_unique_address;
    };

    // tarvex.EmbeddedObject, the view of a record whose class has no Python type.
    using EmbeddedObject = PyWrapper<EmbeddedObjectRef>;
    extern PyTypeObject EmbeddedObjectType;

    // A new view over the record inside the root; the Python error raised when it
    // cannot be allocated. The memo form is an instance of the memo type's shadow
    // type, so that instance checks against the memo class hold.
    py_object makeEmbeddedObject(PyObject *root, const object_model::o_embedded_object &embedded,
                                 std::shared_ptr<object_model::Class> type);
    py_object makeEmbeddedMemoObject(PyObject *root, const object_model::o_embedded_object &embedded,
                                     std::shared_ptr<object_model::Class> type, PyTypeObject *memo_type);

    // The shadow type of a memo type (no new reference), made on first use and
    // cached by the type manager; InternalException "Unable to create embedded
    // memo shadow type: " + the Python error's text.
    PyTypeObject *getEmbeddedMemoType(PyTypeObject *memo_type);
    // A new shadow type, or null with the Python error set.
    PyTypeObject *createEmbeddedMemoType(PyTypeObject *memo_type);

    // The shadow types' deallocator, by which they are told (the module's memo
    // handlers record it).
    void PyAPI_EmbeddedMemo_del(PyObject *self);

    // The view's state, for either kind of view; null for anything else.
    const EmbeddedObjectRef *tryGetEmbeddedMemoRef(PyObject *view);
    // REQUIRES: an instance of a shadow type.
    EmbeddedObjectRef &getEmbeddedMemoRef(PyObject *view);
    swine_ptr<Fixture> getEmbeddedMemoFixture(PyObject *view);
    UniqueAddress getEmbeddedMemoUniqueAddress(PyObject *view);
    std::uint64_t getEmbeddedMemoAddress(PyObject *view);
    // One reference more on the root (its section told first).
    void incEmbeddedMemoRef(PyObject *view, bool tag);
    // The names of the members the record holds a value for.
    std::unordered_set<std::string> getEmbeddedMemberNames(const EmbeddedObjectRef &ref);
    // A new dict of those members and their values (either kind of view).
    py_object getEmbeddedMemberValues(const EmbeddedObjectRef &ref);

    // A stand-alone instance just packed inline becomes, in place, a view of its
    // stored copy (its initializer closed: its values belong to the record); an
    // instance inside it, at any depth, likewise. The containers are walked
    // beside their stored copies.
    void transformEmbeddedObject(swine_ptr<Fixture> &fixture, PyObject *root, PyObject *obj,
                                 const object_model::o_embedded_object &embedded);
    void transformEmbeddedTuple(swine_ptr<Fixture> &fixture, PyObject *root, PyObject *obj,
                                const object_model::o_py_tuple &stored);
    void transformEmbeddedSet(swine_ptr<Fixture> &fixture, PyObject *root, PyObject *obj,
                              const object_model::o_py_set &stored);
    void transformEmbeddedDict(swine_ptr<Fixture> &fixture, PyObject *root, PyObject *obj,
                               const object_model::o_py_dict &stored);
    void transformMemoImmutableObjectToEmbedded(PyObject *memo, PyObject *root,
                                                const object_model::o_embedded_object &embedded,
                                                std::shared_ptr<object_model::Class> type);

}
