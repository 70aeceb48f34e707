/*
 * Packs a Python list or tuple into the bytes of a sized tuple in two passes over the items: one
 * adds up their sizes, the other writes them through the o_tuple builder. A caller takes the size
 * from measure, reserves that room and constructs the object in it. The constructor measures once
 * more and lays out the bytes by its own result.
 */
#include "object_model/tuple/o_py_tuple.hpp"

#include <Python.h>

#include <limits>

#include "core/exception/ThrowIt.hpp"

namespace tvx::object_model
{

    namespace
    {
        constexpr const char *unsupportedMember = "Unsupported o_py_tuple element type: ";
    }

    std::size_t o_py_tuple::sequenceSize(PyObject *o)
    {
        if (PyTuple_Check(o)) {
            return static_cast<std::size_t>(PyTuple_GET_SIZE(o));
        }
        if (PyList_Check(o)) {
            return static_cast<std::size_t>(PyList_GET_SIZE(o));
        }
        throwNow(THROWF(InputException) << "o_py_tuple expects a Python tuple or list");
    }

    // Whatever is not a tuple is read as a list, and the macros check neither type nor index, so
    // the caller must have passed o through sequenceSize first.
    PyObject *o_py_tuple::sequenceItem(PyObject *o, std::size_t i)
    {
        const auto index = static_cast<Py_ssize_t>(i);
        return PyTuple_Check(o) ? PyTuple_GET_ITEM(o, index) : PyList_GET_ITEM(o, index);
    }

    o_py_tuple::Element o_py_tuple::elementFromPythonObject(PyObject *v, EmbeddedObjectOffsetCollector *c,
                                                            PackedSources &sources)
    {
        return object_model::elementFromPythonObject(v, c, sources, unsupportedMember);
    }

    std::uint64_t o_py_tuple::measureElements(PyObject *o)
    {
        const PackingPathGuard guard(o);
        return measureItems(o);
    }

    std::uint64_t o_py_tuple::measureItems(PyObject *o)
    {
        std::uint64_t total = 0;
        // The length is read again at each step, so a list that shrinks during a conversion is not
        // read past its end. For (None, 1) the sum is 1 + 2 = 3.
        for (std::size_t i = 0; i < sequenceSize(o); ++i) {
            PackedSources sources;
            total += o_tuple_item::measure(elementFromPythonObject(sequenceItem(o, i), nullptr, sources));
        }
        return total;
    }

    std::size_t o_py_tuple::measure(PyObject *o)
    {
        const std::size_t count = sequenceSize(o);
        const std::uint64_t bytes = measureElements(o);
        constexpr std::uint64_t limit = std::numeric_limits<std::uint32_t>::max();
        // Both values are checked while still 64 bits wide, before the casts below narrow them.
        if (count > limit || bytes > limit) {
            throwNow(THROWF(InternalException) << "Tuple elements byte size exceeds uint32 range");
        }
        return o_tuple<false>::Builder::measure(static_cast<std::uint32_t>(count), static_cast<std::uint32_t>(bytes));
    }

    o_py_tuple::o_py_tuple(PyObject *o, const std::byte *end) { construct(o, nullptr, end); }

    o_py_tuple::o_py_tuple(PyObject *o, EmbeddedObjectOffsetCollector &c, const std::byte *end)
    {
        construct(o, &c, end);
    }

    void o_py_tuple::construct(PyObject *o, EmbeddedObjectOffsetCollector *c, const std::byte *end)
    {
        const std::size_t count = sequenceSize(o);
        // One pass measures and writes: the members' sizes measured here serve
        // their writes too.
        const PackingPathGuard guard(o);
        // measureItems is called directly because the guard for o is already held here.
        const std::uint64_t bytes = measureItems(o);
        constexpr std::uint64_t limit = std::numeric_limits<std::uint32_t>::max();
        if (count > limit || bytes > limit) {
            throwNow(THROWF(InternalException) << "Tuple elements byte size exceeds uint32 range");
        }
        // The class has no fields; this serves only as the address where the packed bytes begin.
        o_tuple<false>::Builder builder(reinterpret_cast<std::byte *>(this), end, static_cast<std::uint32_t>(count),
                                        static_cast<std::uint32_t>(bytes));
        for (std::size_t i = 0; i < count; ++i) {
            // A list that shrank while its members were written is not the one measured.
            if (i >= sequenceSize(o)) {
                throwWrittenSizeDiffers();
            }
            PackedSources sources;
            builder.add(elementFromPythonObject(sequenceItem(o, i), c, sources));
        }
        builder.finish();
    }

}
