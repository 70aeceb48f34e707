#pragma once

#include <cstdint>

#include "bindings/python/PyForward.hpp"
#include "bindings/python/PyWrapper.hpp"
#include "bindings/python/embedded/PyEmbeddedObject.hpp"
#include "bindings/python/shared_py_object.hpp"

namespace tvx::object_model
{
    class o_tuple_item;
}

namespace tvx::python
{

    // Read-only views of the tuples (and lists), sets and dicts an immutable
    // instance stores inline: each element is made a Python object when read;
    // nested containers and instances come back as views with the same root.
    class EmbeddedTupleRef
    {
    public:
        EmbeddedTupleRef(PyObject *root, const object_model::o_py_tuple &stored) : m_location(root, &stored) {}
        PyObject *rootObject() const { return m_location.rootObject(); }
        const object_model::o_py_tuple &tuple() const;
        const EmbeddedLocation &location() const { return m_location; }

    private:
        EmbeddedLocation m_location;
    };

    class EmbeddedSetRef
    {
    public:
        EmbeddedSetRef(PyObject *root, const object_model::o_py_set &stored) : m_location(root, &stored) {}
        PyObject *rootObject() const { return m_location.rootObject(); }
        const object_model::o_py_set &set() const;
        const EmbeddedLocation &location() const { return m_location; }

    private:
        EmbeddedLocation m_location;
    };

    class EmbeddedDictRef
    {
    public:
        EmbeddedDictRef(PyObject *root, const object_model::o_py_dict &stored) : m_location(root, &stored) {}
        PyObject *rootObject() const { return m_location.rootObject(); }
        const object_model::o_py_dict &dict() const;
        const EmbeddedLocation &location() const { return m_location; }

    private:
        EmbeddedLocation m_location;
    };

    // Where an iteration stands: an index, and the byte offset of that item in
    // the container (valid while the view's check generation is the one noted).
    struct EmbeddedPosition
    {
        std::uint32_t m_index = 0;
        std::uint32_t m_end = 0;
        std::uint64_t m_byte_offset = 0;
        std::uint32_t m_generation = 0;
        bool m_cached = false;
    };

    class EmbeddedSetIteratorRef
    {
    public:
        EmbeddedSetIteratorRef(PyObject *view, std::uint32_t end);
        PyObject *view() const { return m_view.get(); }
        EmbeddedPosition &position() { return m_position; }

    private:
        py_object m_view;
        EmbeddedPosition m_position;
    };

    class EmbeddedDictIteratorRef
    {
    public:
        enum class ItemKind : int
        {
            KEYS = 0,
            VALUES = 1,
            ITEMS = 2
        };

        EmbeddedDictIteratorRef(PyObject *view, ItemKind kind, std::uint32_t end);
        PyObject *view() const { return m_view.get(); }
        ItemKind kind() const { return m_kind; }
        EmbeddedPosition &position() { return m_position; }

    private:
        py_object m_view;
        ItemKind m_kind;
        EmbeddedPosition m_position;
    };

    using EmbeddedTuple = PyWrapper<EmbeddedTupleRef>;
    using EmbeddedSet = PyWrapper<EmbeddedSetRef>;
    using EmbeddedDict = PyWrapper<EmbeddedDictRef>;
    using EmbeddedSetIterator = PyWrapper<EmbeddedSetIteratorRef>;
    using EmbeddedDictIterator = PyWrapper<EmbeddedDictIteratorRef>;

    extern PyTypeObject EmbeddedTupleType;
    extern PyTypeObject EmbeddedSetType;
    extern PyTypeObject EmbeddedDictType;
    extern PyTypeObject EmbeddedSetIteratorType;
    extern PyTypeObject EmbeddedDictIteratorType;

    // New views over the packed container inside the root; the Python error
    // raised when one cannot be allocated.
    py_object makeEmbeddedTuple(PyObject *root, const object_model::o_py_tuple &stored);
    py_object makeEmbeddedSet(PyObject *root, const object_model::o_py_set &stored);
    py_object makeEmbeddedDict(PyObject *root, const object_model::o_py_dict &stored);

}
