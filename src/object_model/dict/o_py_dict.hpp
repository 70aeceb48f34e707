#pragma once

#include <cstddef>
#include <cstdint>

#include "bindings/python/PyForward.hpp"
#include "object_model/dict/o_dict.hpp"
#include "object_model/object/EmbeddedConversion.hpp"

namespace tvx::object_model
{

#pragma pack(push, 1)

    // A language dict packed as an o_dict, pairs in the dict's order. REQUIRES:
    // the interpreter lock and the API mutex.
    class o_py_dict
    {
    public:
        using Element = o_tuple_item::Element;

        // The pair count of a dict (or dict subclass); InputException "o_py_dict
        // expects a Python dict" for anything else.
        static std::uint32_t dictSize(PyObject *o);
        static std::uint64_t measurePairs(PyObject *o);
        static std::uint64_t measureCollisionBuckets(PyObject *o, std::size_t capacity);
        static std::size_t measure(PyObject *o);
        static Element elementFromPythonObject(PyObject *v, EmbeddedObjectOffsetCollector *c, PackedSources &sources);
        // The element of the value under the key; InputException "Unable to read
        // Python dict value" when there is none.
        static Element valueFromPythonDict(PyObject *dict, PyObject *key, EmbeddedObjectOffsetCollector *c,
                                           PackedSources &sources);

        o_py_dict(PyObject *o, const std::byte *end);
        o_py_dict(PyObject *o, EmbeddedObjectOffsetCollector &c, const std::byte *end);

        o_py_dict(const o_py_dict &) = delete;
        o_py_dict &operator=(const o_py_dict &) = delete;

        const o_dict &dict() const { return *reinterpret_cast<const o_dict *>(this); }
        static const o_py_dict &__const_ref(const void *at) { return *static_cast<const o_py_dict *>(at); }
        static o_py_dict &__ref(void *at) { return *static_cast<o_py_dict *>(at); }
        static void type() {}

    private:
        void construct(PyObject *o, EmbeddedObjectOffsetCollector *c, const std::byte *end);
    };

#pragma pack(pop)

}
