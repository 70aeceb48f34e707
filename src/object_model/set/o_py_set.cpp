/*
 * Packs a live Python set into the byte layout of o_set. Members are converted in forEachElement;
 * the measuring pass keeps each one's size and hash, from which the item and bucket sizes are
 * summed. Construction iterates twice: once to fix the layout, and once to write the items behind
 * a header that already holds the sizes. The o_set functions then build the hash index and buckets
 * from the written bytes. A failed Python call made here has its error cleared and becomes an
 * InputException.
 */
#include "object_model/set/o_py_set.hpp"

#include <Python.h>

#include <limits>
#include <vector>

#include "bindings/python/shared_py_object.hpp"
#include "core/exception/ThrowIt.hpp"
#include "object_model/tuple/o_tuple.hpp"

namespace tvx::object_model
{

    namespace
    {
        constexpr const char *unsupportedMember = "Unsupported o_py_set element type: ";
        constexpr std::uint64_t maxU64 = std::numeric_limits<std::uint64_t>::max();

        // Calls `visit(member, element)` for each member, in iteration order.
        template <typename Visit> void forEachElement(PyObject *o, EmbeddedObjectOffsetCollector *c, Visit &&visit)
        {
            python::py_object iterator(PyObject_GetIter(o));
            if (!iterator) {
                PyErr_Clear();
                throwNow(THROWF(InputException) << "o_py_set expects a Python set");
            }
            // PyIter_Next returns null both at the end and on an error, so the loop cannot tell
            // them apart; the PyErr_Occurred test after it does.
            while (PyObject *raw = PyIter_Next(iterator.get())) {
                const python::py_object member(raw);
                // The sources and the member reference live for one pass of the loop, so a visitor
                // must finish with its Element before it returns.
                PackedSources sources;
                visit(member.get(), o_py_set::elementFromPythonObject(member.get(), c, sources));
            }
            if (PyErr_Occurred()) {
                PyErr_Clear();
                throwNow(THROWF(InputException) << "Unable to iterate Python set");
            }
        }

        std::uint64_t addChecked(std::uint64_t total, std::uint64_t more, const char *overflow)
        {
            // Subtracting keeps the test itself from wrapping: with total at maxU64 - 5, adding 5
            // passes and adding 6 throws.
            if (more > maxU64 - total) {
                throwNow(THROWF(InternalException) << overflow);
            }
            return total + more;
        }
    }

    std::uint32_t o_py_set::setSize(PyObject *o)
    {
        if (!PySet_Check(o)) {
            throwNow(THROWF(InputException) << "o_py_set expects a Python set");
        }
        const Py_ssize_t size = PySet_Size(o);
        if (size < 0) {
            PyErr_Clear();
            throwNow(THROWF(InputException) << "Unable to read Python set size");
        }
        return o_set::checkedUint32Size(static_cast<std::uint64_t>(size), "Python set size");
    }

    o_py_set::Element o_py_set::elementFromPythonObject(PyObject *v, EmbeddedObjectOffsetCollector *c,
                                                        PackedSources &sources)
    {
        return object_model::elementFromPythonObject(v, c, sources, unsupportedMember);
    }

    namespace
    {
        // A member's item size and hash (hashed only when there is an index).
        struct MemberMeasure
        {
            std::uint64_t m_size;
            std::uint32_t m_hash;
        };

        // Every member converted once, a nested one measured (and hashed) once:
        // the item and bucket sizes both come from this one pass.
        std::vector<MemberMeasure> measureMembers(PyObject *o, bool hashed)
        {
            std::vector<MemberMeasure> members;
            forEachElement(o, nullptr, [&](PyObject *member, const o_py_set::Element &element) {
                const std::uint64_t size = o_tuple_item::measure(element);
                // Without an index the hash is left as 0, so such a result suits itemsByteSize but
                // must not be used to choose slots.
                members.push_back({size, hashed ? hashOnce(member, element, &o_set::elementHash) : 0});
            });
            return members;
        }

        std::uint64_t itemsByteSize(const std::vector<MemberMeasure> &members)
        {
            std::uint64_t total = 0;
            for (const auto &member : members) {
                total = addChecked(total, member.m_size, "Python set elements byte size overflow");
            }
            // Offsets count from the start of the block, so the highest one is at most total - 1.
            // An empty set is handled apart because 0 - 1 would wrap to a huge value.
            o_set::checkedHashIndexOffset(total ? total - 1 : 0, "Python set item block");
            return total;
        }

        std::uint64_t bucketsByteSize(const std::vector<MemberMeasure> &members, std::size_t capacity)
        {
            if (capacity == 0) {
                return 0;
            }
            struct Tally
            {
                std::uint32_t m_count = 0;
                std::uint32_t m_bytes = 0;
            };
            std::vector<Tally> tallies(capacity);
            std::uint64_t total = 0;
            for (const auto &member : members) {
                // Slots are chosen as o_set chooses them: with capacity 8, hashes 5 and 13 both
                // fall in slot 5. The growth depends on what the slot held so far, so it is asked
                // for before the tally is updated.
                Tally &tally = tallies[member.m_hash % capacity];
                const std::uint32_t size = o_set::checkedUint32Size(member.m_size, "Python set bucket item byte size");
                total = addChecked(total, o_tuple<true>::Builder::measureGrowth(tally.m_count, tally.m_bytes, size),
                                   "Python set bucket block byte size overflow");
                ++tally.m_count;
                tally.m_bytes += size;
            }
            o_set::checkedHashIndexOffset(total ? total - 1 : 0, "Python set bucket block");
            return total;
        }

        // REQUIRES: o's packing guard is held.
        PackedLayout measureLayout(PyObject *o)
        {
            const std::uint32_t count = o_py_set::setSize(o);
            const std::uint64_t capacity = o_set::hashIndexCapacity(count);
            // Only an empty set has capacity 0, and then nothing needs a hash; 3 members give
            // capacity 8 and are hashed.
            const std::vector<MemberMeasure> members = measureMembers(o, capacity != 0);
            const std::uint32_t elements =
                o_set::checkedUint32Size(itemsByteSize(members), "Python set elements byte size");
            const std::uint32_t buckets =
                o_set::checkedUint32Size(bucketsByteSize(members, capacity), "Python set bucket byte size");
            return {count, capacity, elements, buckets};
        }
    }

    std::uint64_t o_py_set::measureElements(PyObject *o)
    {
        setSize(o);
        const PackingPathGuard guard(o);
        return itemsByteSize(measureMembers(o, false));
    }

    std::uint64_t o_py_set::measureCollisionBuckets(PyObject *o, std::size_t capacity)
    {
        // Called for its check alone: a non-set is rejected even when capacity is 0 and nothing
        // would be iterated.
        setSize(o);
        if (capacity == 0) {
            return 0;
        }
        const PackingPathGuard guard(o);
        return bucketsByteSize(measureMembers(o, true), capacity);
    }

    std::size_t o_py_set::measure(PyObject *o)
    {
        setSize(o);
        const PackingPathGuard guard(o);
        return measureLayout(o).size();
    }

    o_py_set::o_py_set(PyObject *o, const std::byte *end) { construct(o, nullptr, end); }

    o_py_set::o_py_set(PyObject *o, EmbeddedObjectOffsetCollector &c, const std::byte *end) { construct(o, &c, end); }

    void o_py_set::construct(PyObject *o, EmbeddedObjectOffsetCollector *c, const std::byte *end)
    {
        setSize(o);
        // One pass measures and writes: the members' sizes measured here serve
        // their writes too.
        const PackingPathGuard guard(o);
        // This pass runs without a collector, so offsets reach `c` only from the write below.
        const PackedLayout layout = measureLayout(o);
        // The class has no fields of its own: `this` marks the start of the reserved bytes, which
        // are filled in as an o_set.
        auto &set = *reinterpret_cast<o_set *>(this);
        PackedArranger arranger = set.arrangeSetMembers(layout.m_count, layout.m_items, layout.m_buckets, end);
        std::uint32_t written = 0;
        forEachElement(o, c, [&](PyObject *, const Element &element) {
            o_tuple_item::write(arranger, element);
            ++written;
        });
        // A set that yields other members than it was measured with.
        if (written != layout.m_count) {
            throwWrittenSizeDiffers();
        }
        // Also compares the bytes written with layout.m_items, which catches a member whose size
        // changed while the count stayed the same.
        set.finishSetConstruction(arranger.at(), layout.m_items, layout.m_capacity, layout.m_buckets, end);
    }

}
