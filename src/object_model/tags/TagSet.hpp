#pragma once

#include <cstddef>
#include <vector>

#include "bindings/python/PyForward.hpp"
#include "bindings/python/shared_py_object.hpp"

namespace tvx::object_model
{

    // The content of a Python TagSet: tag values used as one query argument, and
    // whether they are negated (sets made by no(...) are). Holds each value.
    // REQUIRES: the interpreter lock wherever one is made or destroyed.
    class TagSet
    {
    public:
        using ObjectPtr = PyObject *;
        using ObjectSharedPtr = python::shared_py_object<PyObject *>;

        TagSet() = default;
        // The `count` borrowed values at `args`, in order, each held.
        TagSet(ObjectPtr const *args, std::size_t count, bool is_negated);

        std::size_t size() const { return m_args.size(); }
        const std::vector<ObjectSharedPtr> &getArgs() const { return m_args; }
        bool isNegated() const { return m_is_negated; }

    private:
        std::vector<ObjectSharedPtr> m_args;
        bool m_is_negated = false;
    };

}
