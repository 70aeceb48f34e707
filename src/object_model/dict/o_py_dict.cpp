/*
 * Packs a Python dict into the memory at `this` as an o_dict, and computes beforehand how many
 * bytes that takes. A first pass converts each pair without an offset collector and keeps its
 * sizes and, when there is an index, its key hash. The pair block and the collision buckets are
 * both sized from those records. construct then walks the dict again, converting with the given
 * collector and writing each pair through the arranger. One packing guard spans both passes, and
 * the dict must not change between them.
 */
#include "object_model/dict/o_py_dict.hpp"

#include <Python.h>

#include <limits>
#include <vector>

#include "bindings/python/shared_py_object.hpp"
#include "core/exception/ThrowIt.hpp"

namespace tvx::object_model
{

    namespace
    {
        constexpr const char *unsupportedItem = "Unsupported o_py_dict item type: ";
        constexpr std::uint64_t maxU64 = std::numeric_limits<std::uint64_t>::max();

        std::uint64_t addChecked(std::uint64_t total, std::uint64_t more, const char *overflow)
        {
            // Testing against the room left keeps the test itself from wrapping: with total at
            // maxU64 - 3, adding 3 gives exactly maxU64, while 4 throws.
            if (more > maxU64 - total) {
                throwNow(THROWF(InternalException) << overflow);
            }
            return total + more;
        }

        // Calls `visit(key, value)` for each key in the dict's order (borrowed).
        template <typename Visit> void forEachPair(PyObject *o, Visit &&visit)
        {
            python::py_object iterator(PyObject_GetIter(o));
            if (!iterator) {
                PyErr_Clear();
                throwNow(THROWF(InputException) << "o_py_dict expects a Python dict");
            }
            while (PyObject *raw = PyIter_Next(iterator.get())) {
                const python::py_object key(raw);
                visit(key.get());
            }
            // PyIter_Next returns null both at the end and on failure, and the pending error tells
            // them apart. A plain dict resized during the walk ends here.
            if (PyErr_Occurred()) {
                PyErr_Clear();
                throwNow(THROWF(InputException) << "Unable to iterate Python dict");
            }
        }
    }

    std::uint32_t o_py_dict::dictSize(PyObject *o)
    {
        if (!PyDict_Check(o)) {
            throwNow(THROWF(InputException) << "o_py_dict expects a Python dict");
        }
        const Py_ssize_t size = PyDict_Size(o);
        // PyDict_Size reports failure as -1, which has to be caught before the cast below, where
        // it would become 2^64 - 1.
        if (size < 0) {
            PyErr_Clear();
            throwNow(THROWF(InputException) << "Unable to read Python dict size");
        }
        return o_dict::checkedUint32Size(static_cast<std::uint64_t>(size), "Python dict size");
    }

    o_py_dict::Element o_py_dict::elementFromPythonObject(PyObject *v, EmbeddedObjectOffsetCollector *c,
                                                          PackedSources &sources)
    {
        return object_model::elementFromPythonObject(v, c, sources, unsupportedItem);
    }

    o_py_dict::Element o_py_dict::valueFromPythonDict(PyObject *dict, PyObject *key, EmbeddedObjectOffsetCollector *c,
                                                      PackedSources &sources)
    {
        // The reference is borrowed. Null comes back with no error set when the key is absent and
        // with one set when hashing or comparing fails; both end in the same exception. The lookup
        // bypasses a subclass's own __getitem__ and __missing__.
        PyObject *value = PyDict_GetItemWithError(dict, key);
        if (!value) {
            PyErr_Clear();
            throwNow(THROWF(InputException) << "Unable to read Python dict value");
        }
        return elementFromPythonObject(value, c, sources);
    }

    namespace
    {
        // A pair's key and value item sizes and the key's hash (hashed only when
        // there is an index).
        struct PairMeasure
        {
            std::uint64_t m_pair;
            std::uint64_t m_key;
            std::uint64_t m_value;
            std::uint32_t m_hash;
        };

        // Every key and value converted once (the value first), a nested one
        // measured (and hashed) once: pair and bucket sizes come from this pass.
        std::vector<PairMeasure> measurePairList(PyObject *o, bool hashed)
        {
            std::vector<PairMeasure> pairs;
            forEachPair(o, [&](PyObject *key) {
                PackedSources sources;
                const o_py_dict::Element value = o_py_dict::valueFromPythonDict(o, key, nullptr, sources);
                const o_py_dict::Element key_element = o_py_dict::elementFromPythonObject(key, nullptr, sources);
                pairs.push_back({o_dict_pair::measure(key_element, value), o_tuple_item::measure(key_element),
                                 o_tuple_item::measure(value),
                                 hashed ? hashOnce(key, key_element, &o_dict::elementHash) : 0});
            });
            return pairs;
        }

        std::uint64_t pairsByteSize(const std::vector<PairMeasure> &pairs)
        {
            std::uint64_t total = 0;
            for (const auto &pair : pairs) {
                total = addChecked(total, pair.m_pair, "Python dict pairs byte size overflow");
            }
            // The offset of the last byte is what gets checked: 100 bytes of pairs are checked as
            // offset 99. An empty block passes 0, since 0 - 1 would wrap to the largest 64-bit
            // value.
            o_dict::checkedHashIndexOffset(total ? total - 1 : 0, "Python dict pair block");
            return total;
        }

        std::uint64_t bucketsByteSize(const std::vector<PairMeasure> &pairs, std::size_t capacity)
        {
            // Without an index there are no buckets, and the modulo below needs a nonzero
            // capacity.
            if (capacity == 0) {
                return 0;
            }
            struct Tally
            {
                std::uint32_t m_count = 0;
                std::uint32_t m_keys = 0;
                std::uint32_t m_values = 0;
            };
            std::vector<Tally> tallies(capacity);
            std::uint64_t total = 0;
            for (const auto &pair : pairs) {
                // Keys whose hashes leave the same remainder share a tally: with capacity 8,
                // hashes 5 and 13 both go to slot 5.
                Tally &tally = tallies[pair.m_hash % capacity];
                const std::uint32_t key_size =
                    o_dict::checkedUint32Size(pair.m_key, "Python dict bucket key byte size");
                const std::uint32_t value_size =
                    o_dict::checkedUint32Size(pair.m_value, "Python dict bucket value byte size");
                // measureGrowth gets the slot's totals from before this pair, so the tally is
                // updated afterwards. For keys of 10 and 12 bytes in one slot, the first call sees
                // count 0 and keys 0, the second count 1 and keys 10.
                total = addChecked(total,
                                   o_dict_bucket::measureGrowth(tally.m_count, tally.m_keys, tally.m_values, key_size,
                                                                value_size),
                                   "Python dict bucket block byte size overflow");
                ++tally.m_count;
                tally.m_keys += key_size;
                tally.m_values += value_size;
            }
            o_dict::checkedHashIndexOffset(total ? total - 1 : 0, "Python dict bucket block");
            return total;
        }

        // REQUIRES: o's packing guard is held.
        PackedLayout measureLayout(PyObject *o)
        {
            const std::uint32_t count = o_py_dict::dictSize(o);
            const std::uint64_t capacity = o_dict::hashIndexCapacity(count);
            // Hashes are taken just when the capacity is nonzero, as bucketsByteSize reads them in
            // that case alone.
            const std::vector<PairMeasure> pairs = measurePairList(o, capacity != 0);
            const std::uint32_t pairs_size =
                o_dict::checkedUint32Size(pairsByteSize(pairs), "Python dict pairs byte size");
            const std::uint32_t buckets =
                o_dict::checkedUint32Size(bucketsByteSize(pairs, capacity), "Python dict bucket byte size");
            return {count, capacity, pairs_size, buckets};
        }
    }

    std::uint64_t o_py_dict::measurePairs(PyObject *o)
    {
        // Called for its type check, so that anything but a dict is refused before the guard is
        // taken.
        dictSize(o);
        const PackingPathGuard guard(o);
        return pairsByteSize(measurePairList(o, false));
    }

    std::uint64_t o_py_dict::measureCollisionBuckets(PyObject *o, std::size_t capacity)
    {
        dictSize(o);
        if (capacity == 0) {
            return 0;
        }
        const PackingPathGuard guard(o);
        return bucketsByteSize(measurePairList(o, true), capacity);
    }

    std::size_t o_py_dict::measure(PyObject *o)
    {
        dictSize(o);
        const PackingPathGuard guard(o);
        return measureLayout(o).size();
    }

    // The class has no fields: the object is the start of the destination memory, which the caller
    // provides and which must have room for the size given by measure.
    o_py_dict::o_py_dict(PyObject *o, const std::byte *end) { construct(o, nullptr, end); }

    o_py_dict::o_py_dict(PyObject *o, EmbeddedObjectOffsetCollector &c, const std::byte *end) { construct(o, &c, end); }

    void o_py_dict::construct(PyObject *o, EmbeddedObjectOffsetCollector *c, const std::byte *end)
    {
        dictSize(o);
        // One pass measures and writes: the members' sizes measured here serve
        // their writes too.
        const PackingPathGuard guard(o);
        // Measuring finishes before anything is written, so a key or value that cannot be
        // converted fails here with the destination untouched.
        const PackedLayout layout = measureLayout(o);
        auto &dict = *reinterpret_cast<o_dict *>(this);
        PackedArranger arranger = dict.arrangeDictMembers(layout.m_count, layout.m_items, layout.m_buckets, end);
        std::uint32_t written = 0;
        forEachPair(o, [&](PyObject *key) {
            PackedSources sources;
            // The same order as in measurePairList, value before key, now with the collector.
            const Element value = valueFromPythonDict(o, key, c, sources);
            const Element key_element = elementFromPythonObject(key, c, sources);
            o_dict_pair::write(arranger, key_element, value);
            ++written;
        });
        // A walk that yields 3 keys after 4 were measured must not be finished as a dict of 4.
        if (written != layout.m_count) {
            throwWrittenSizeDiffers();
        }
        dict.finishDictConstruction(arranger.at(), layout.m_items, layout.m_capacity, layout.m_buckets, end);
    }

}
