#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "bindings/python/PyForward.hpp"
#include "bindings/python/shared_py_object.hpp"

namespace tvx::object_model
{

    // A sequence of tags treated as one tag: stored through nested tag indexes,
    // one level per item. Compares and hashes by the items' identities.
    // REQUIRES: the interpreter lock wherever one is destroyed.
    class CompositeTagDef
    {
    public:
        using ObjectSharedPtr = python::shared_py_object<PyObject *>;

        // Takes the items over as they are.
        explicit CompositeTagDef(std::vector<ObjectSharedPtr> &&items) : m_items(std::move(items)) {}

        std::size_t size() const { return m_items.size(); }
        const std::vector<ObjectSharedPtr> &getItems() const { return m_items; }

        // Same count, the same objects position by position.
        bool operator==(const CompositeTagDef &other) const;
        bool operator!=(const CompositeTagDef &other) const { return !(*this == other); }

        // h = 0x14650fb0739d0383; for each item h = (h ^ identity) * 0x100000001b3.
        std::uint64_t getHash() const;

    private:
        std::vector<ObjectSharedPtr> m_items;
    };

}
