#pragma once

#include <cstddef>
#include <cstdint>

#include "bindings/python/PyForward.hpp"
#include "object_model/object/EmbeddedConversion.hpp"
#include "object_model/set/o_set.hpp"

namespace tvx::object_model
{

#pragma pack(push, 1)

    // A language set packed as an o_set, written straight from the set in its
    // iteration order. Members are not de-duplicated here: the language set's
    // own are kept. REQUIRES: the interpreter lock and the API mutex.
    class o_py_set
    {
    public:
        using Element = o_tuple_item::Element;

        // The member count of a set (or set subclass); InputException "o_py_set
        // expects a Python set" for anything else (a frozenset included).
        static std::uint32_t setSize(PyObject *o);
        static std::uint64_t measureElements(PyObject *o);
        static std::uint64_t measureCollisionBuckets(PyObject *o, std::size_t capacity);
        static std::size_t measure(PyObject *o);
        static Element elementFromPythonObject(PyObject *v, EmbeddedObjectOffsetCollector *c, PackedSources &sources);

        // Writes the packed set in the bytes reserved up to `end`; a set that
        // yields other members than measured raises "Packed value written differs
        // from its measured size" (or the bucket error) before writing past `end`.
        o_py_set(PyObject *o, const std::byte *end);
        o_py_set(PyObject *o, EmbeddedObjectOffsetCollector &c, const std::byte *end);

        o_py_set(const o_py_set &) = delete;
        o_py_set &operator=(const o_py_set &) = delete;

        const o_set &set() const { return *reinterpret_cast<const o_set *>(this); }
        static const o_py_set &__const_ref(const void *at) { return *static_cast<const o_py_set *>(at); }
        static o_py_set &__ref(void *at) { return *static_cast<o_py_set *>(at); }
        static void type() {}

    private:
        void construct(PyObject *o, EmbeddedObjectOffsetCollector *c, const std::byte *end);
    };

#pragma pack(pop)

}
