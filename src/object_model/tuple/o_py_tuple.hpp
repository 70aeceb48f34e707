#pragma once

#include <cstddef>
#include <cstdint>

#include "bindings/python/PyForward.hpp"
#include "object_model/object/EmbeddedConversion.hpp"
#include "object_model/tuple/o_tuple.hpp"

namespace tvx::object_model
{

#pragma pack(push, 1)

    // A language list or tuple packed as a sized tuple (o_tuple<false>): the same
    // bytes, written straight from the language container. REQUIRES: the
    // interpreter lock and the API mutex.
    class o_py_tuple
    {
    public:
        using Element = o_tuple_item::Element;

        // The length of a list or tuple (subclasses too); InputException "o_py_tuple
        // expects a Python tuple or list" for anything else.
        static std::size_t sequenceSize(PyObject *o);
        // REQUIRES: i < sequenceSize(o). Borrowed.
        static PyObject *sequenceItem(PyObject *o, std::size_t i);

        static Element elementFromPythonObject(PyObject *v, EmbeddedObjectOffsetCollector *c, PackedSources &sources);
        static std::uint64_t measureElements(PyObject *o);
        // "Tuple elements byte size exceeds uint32 range" for a tuple the format
        // cannot hold.
        static std::size_t measure(PyObject *o);

        // Writes the packed tuple here, in the bytes reserved up to `end`
        // ("Packed value written differs from its measured size" past it, or when
        // the items do not fill exactly what was measured).
        o_py_tuple(PyObject *o, const std::byte *end);
        o_py_tuple(PyObject *o, EmbeddedObjectOffsetCollector &c, const std::byte *end);

        o_py_tuple(const o_py_tuple &) = delete;
        o_py_tuple &operator=(const o_py_tuple &) = delete;

        const o_tuple<false> &tuple() const { return *reinterpret_cast<const o_tuple<false> *>(this); }
        static const o_py_tuple &__const_ref(const void *at) { return *static_cast<const o_py_tuple *>(at); }
        static o_py_tuple &__ref(void *at) { return *static_cast<o_py_tuple *>(at); }
        static void type() {}

    private:
        // REQUIRES: o's packing guard is held.
        static std::uint64_t measureItems(PyObject *o);
        void construct(PyObject *o, EmbeddedObjectOffsetCollector *c, const std::byte *end);
    };

#pragma pack(pop)

}
