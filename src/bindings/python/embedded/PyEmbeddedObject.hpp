#pragma once

#include <cstdint>
#include <memory>

#include "bindings/python/PyForward.hpp"
#include "bindings/python/PyWrapper.hpp"
#include "bindings/python/shared_py_object.hpp"
#include "core/memory/Address.hpp"
#include "core/memory/swine_ptr.hpp"

namespace tvx
{
    class Fixture;
}

namespace tvx::object_model
{
    class Class;
    class o_embedded_object;
    class o_py_tuple;
    class o_py_set;
    class o_py_dict;
}

namespace tvx::python
{

    // The state of a view over an embedded record inside its root's record: the
    // root's Python object (held), the record, its class. An embedded instance
    // has no count of its own: references to it count on the root.
    class EmbeddedObjectRef
    {
    public:
        EmbeddedObjectRef(PyObject *root, const object_model::o_embedded_object &embedded,
                          std::shared_ptr<object_model::Class> type);

        PyObject *rootObject() const { return m_root.get(); }
        const object_model::o_embedded_object &embeddedObject() const { return *m_embedded; }
        const std::shared_ptr<object_model::Class> &type() const { return m_type; }
        // The root's fixture; InternalException "Object is no longer accessible"
        // when it is gone.
        swine_ptr<Fixture> fixture() const;
        // From the root record's first byte.
        std::uint64_t offset() const;
        std::uint64_t address() const;
        // (address << 14) | the root's instance id.
        UniqueAddress uniqueAddress() const;

    private:
        py_object m_root;
        const object_model::o_embedded_object *m_embedded;
        std::shared_ptr<object_model::Class> m_type;
    };

    // tarvex.EmbeddedObject, the generic view (no Python protocols of its own yet).
    using EmbeddedObject = PyWrapper<EmbeddedObjectRef>;
    extern PyTypeObject EmbeddedObjectType;

    // A new view over the record inside the root; the Python error raised when it
    // cannot be allocated. The memo form makes the generic view until the
    // embedded variants of memo types exist.
    py_object makeEmbeddedObject(PyObject *root, const object_model::o_embedded_object &embedded,
                                 std::shared_ptr<object_model::Class> type);
    py_object makeEmbeddedMemoObject(PyObject *root, const object_model::o_embedded_object &embedded,
                                     std::shared_ptr<object_model::Class> type, PyTypeObject *memo_type);

    // The view's state; null for anything that is not a view.
    const EmbeddedObjectRef *tryGetEmbeddedMemoRef(PyObject *view);
    swine_ptr<Fixture> getEmbeddedMemoFixture(PyObject *view);
    UniqueAddress getEmbeddedMemoUniqueAddress(PyObject *view);
    std::uint64_t getEmbeddedMemoAddress(PyObject *view);
    // One reference more on the root (its section told first).
    void incEmbeddedMemoRef(PyObject *view, bool tag);

    // A stand-alone instance just packed inline is handed over: its initializer
    // is closed (its values belong to the record). Views of it come later.
    void transformEmbeddedObject(swine_ptr<Fixture> &fixture, PyObject *root, PyObject *obj,
                                 const object_model::o_embedded_object &embedded);
    void transformEmbeddedTuple(swine_ptr<Fixture> &fixture, PyObject *root, PyObject *obj,
                                const object_model::o_py_tuple &stored);
    void transformEmbeddedSet(swine_ptr<Fixture> &fixture, PyObject *root, PyObject *obj,
                              const object_model::o_py_set &stored);
    void transformEmbeddedDict(swine_ptr<Fixture> &fixture, PyObject *root, PyObject *obj,
                               const object_model::o_py_dict &stored);

}
