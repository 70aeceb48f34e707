/*
 * Sizes, writes and checks an immutable record: a fixed header, one embedded object and an index
 * of offsets to the instances nested in it. Measuring comes first and walks the initializer
 * without writing the record, using placeholder bytes for field values; construction then fills
 * exactly the planned size. Counting and measuring recurse through Python containers and nested
 * initializers, and both must skip the same entries for the planned index to have room for every
 * offset. Readers find each part from the size of the part before it, and the bounded size check
 * follows that same order.
 */
#include "object_model/object/o_immutable_object.hpp"

#include <Python.h>

#include <cstring>
#include <iostream>

#include "bindings/python/PyToolkit.hpp"
#include "core/exception/ThrowIt.hpp"
#include "core/utils/string_utils.hpp"
#include "bindings/python/shared_py_object.hpp"
#include "object_model/class/Class.hpp"
#include "object_model/dict/o_py_dict.hpp"
#include "object_model/object/EmbeddedConversion.hpp"
#include "object_model/object/EmbeddedObjectOffsetCollector.hpp"
#include "object_model/object/ObjectInitializer.hpp"
#include "object_model/set/o_py_set.hpp"
#include "object_model/tuple/o_py_tuple.hpp"
#include "object_model/value/Member.hpp"

namespace tvx::object_model
{

    namespace
    {
        using packed32 = o_packed_int<std::uint32_t>;
        using Element = o_tuple_item::Element;
        // The embedded object starts right behind the header, so this is also the smallest offset
        // that can point into it.
        constexpr std::size_t HEAD = sizeof(o_immutable_object);

        // Offsets as wide as they get: the index they measure is at least as large
        // as the one the real offsets make.
        std::vector<std::uint64_t> placeholderOffsets(std::uint32_t count)
        {
            // The values rise by one from 2^63 - 1, so a count of 2 gives 2^63 - 1 and 2^63. A
            // count of 0 gives an empty list, and the index is then measured as an empty one.
            std::vector<std::uint64_t> offsets;
            for (std::uint32_t i = 0; i < count; ++i) {
                offsets.push_back((std::uint64_t(1) << 63) - 1 + i);
            }
            return offsets;
        }

        // A field value as a placeholder of its payload's size (texts and bytes as
        // they are): the field map's layout depends on its keys alone, so its
        // values' bytes need not exist yet. Nested containers are measured by the
        // packers themselves: their members' hashes decide their buckets.
        Element objectValueElementNoWriters(StorageClass storage_class, PyObject *value, MeasureScratch &scratch)
        {
            // Any payload measured here lives in `scratch`, so the returned element may be used
            // only while `scratch` exists.
            switch (storage_class) {
                case StorageClass::STRING_REF:
                case StorageClass::POOLED_STRING:
                case StorageClass::STR64: return Element::string(utf8Of(value));
                case StorageClass::OBJECT_REF:
                case StorageClass::EMBEDDED_OBJECT: {
                    // Null means that the value has no initializer to read members from, so there
                    // is nothing to measure and the whole measurement stops with an
                    // InputException.
                    ImmutableObjectInitializer *initializer = tryGetImmutableInitializer(value);
                    if (!initializer) {
                        throwNow(THROWF(InputException) << "Only non-materialized immutable memo objects can be embedded");
                    }
                    // Recurses with the same scratch, so payloads at every depth share one run of
                    // stamps. The inner size becomes the length of a single placeholder in the
                    // outer field map.
                    const std::size_t n = measureEmbeddedObjectNoWriters(initializer->getClassPtr()->getClassRef(),
                                                                         *initializer, scratch);
                    return Element::embeddedObject(scratch.placeholder(n), n);
                }
                case StorageClass::TVX_LIST:
                case StorageClass::TVX_TUPLE: {
                    // Lists and tuples share one packed form, so a list is measured and stored as
                    // an embedded tuple.
                    const std::size_t n = o_py_tuple::measure(value);
                    return Element::embeddedTuple(scratch.placeholder(n), n);
                }
                case StorageClass::TVX_DICT: {
                    const std::size_t n = o_py_dict::measure(value);
                    return Element::embeddedDict(scratch.placeholder(n), n);
                }
                case StorageClass::TVX_SET: {
                    const std::size_t n = o_py_set::measure(value);
                    return Element::embeddedSet(scratch.placeholder(n), n);
                }
                case StorageClass::TVX_BYTES:
                case StorageClass::BYTES_ARRAY: {
                    const auto [data, size] = bytesOf(value);
                    return Element::bytes(data, size);
                }
                default: break;
            }
            // Reached for a storage class that has no inline form in the field map.
            throwNow(THROWF(InputException) << "Storage class cannot be stored in embedded field map: "
                                            << to_string(storage_class));
        }

        // Gives back the references taken for copied members when construction fails part-way. It
        // runs while another exception is being handled, so each failure is logged and the loop
        // goes on: the remaining members are still released and the first error still reaches the
        // caller.
        void releaseCopies(const EmbeddedObjectOffsetCollector &collector)
        {
            auto fixture = collector.fixture();
            for (const auto &[storage_class, value] : collector.copies()) {
                try {
                    unrefMember<python::PyToolkit>(fixture, storage_class, value);
                } catch (const std::exception &e) {
                    std::cerr << "tarvex: releasing a copied member failed: " << e.what() << std::endl;
                }
            }
        }

        void markImmutable(o_immutable_object &record)
        {
            // The flags are the two bytes at offset 10 of the packed header. They are copied out
            // and back with memcpy because a packed record guarantees no alignment, and OR keeps
            // the other bits. The base must already be constructed, or it would overwrite the bit.
            std::uint16_t flags;
            std::memcpy(&flags, reinterpret_cast<std::byte *>(&record) + 10, sizeof(flags));
            flags |= o_object_base::IMMUTABLE_FLAG;
            std::memcpy(reinterpret_cast<std::byte *>(&record) + 10, &flags, sizeof(flags));
        }
    }

    const std::byte *MeasureScratch::placeholder(std::size_t n)
    {
        // Each placeholder has its own heap block, so pointers handed out earlier stay valid as
        // more are added. A size of 0 still allocates one byte, which gives a readable address.
        auto &buffer = m_buffers.emplace_back(new std::byte[n ? n : 1]());
        if (n > 0) {
            const std::uint64_t stamp = m_nextStamp++;
            // Copies at most the 8 bytes of the stamp and leaves the rest zero: on a little-endian
            // machine, stamp 3 with n = 12 gives 03 and eleven zero bytes.
            std::memcpy(buffer.get(), &stamp, n < 8 ? n : 8);
        }
        return buffer.get();
    }

    o_immutable_object::o_immutable_object(std::uint32_t class_ref, std::pair<std::uint32_t, std::uint32_t> refs,
                                           std::uint8_t type_tag_count, ImmutableObjectInitializer &initializer,
                                           ImmutableRecordPlan &plan)
        : m_base(refs)
    {
        // The memory must hold `plan.m_size` bytes, and the plan must come from measuring the same
        // initializer, since every bound below derives from it.
        markImmutable(*this);
        m_type_tag_count = type_tag_count;
        const std::byte *end = bytes() + plan.m_size;
        std::vector<std::uint64_t> offsets;
        // The collector fills `offsets` while the embedded object is being written, so the index
        // can be built only afterwards.
        EmbeddedObjectOffsetCollector collector(bytes(), offsets, plan.m_fixture);
        try {
            auto *embedded = new (bytes() + HEAD) o_embedded_object(class_ref, initializer, &collector, end);
            std::byte *index = bytes() + HEAD + embedded->sizeOf();
            // This must come before the subtraction below: with `index` past `end`, the negative
            // difference would turn into a huge size_t.
            if (index > end) {
                throwWrittenSizeDiffers();
            }
            // The index is told to take all the bytes that are left. Real offsets may pack smaller
            // than the placeholders used for measuring, and this keeps the record at its planned
            // size.
            new (index) o_packed_offset_index(offsets, static_cast<std::size_t>(end - index));
        } catch (...) {
            // A constructor that throws gets no destructor call, so references already taken for
            // copied members have to be returned here.
            releaseCopies(collector);
            throw;
        }
    }

    std::size_t o_immutable_object::measure(std::uint32_t class_ref, std::pair<std::uint32_t, std::uint32_t> refs,
                                            std::uint8_t type_tag_count, ImmutableObjectInitializer &initializer,
                                            ImmutableRecordPlan &plan)
    {
        // Stores the size in the plan, where the writing constructor reads it to find the end of
        // the record. This call therefore has to come first.
        plan.m_size = measure(class_ref, refs, type_tag_count, initializer);
        return plan.m_size;
    }

    std::size_t o_immutable_object::measure(std::uint32_t class_ref, std::pair<std::uint32_t, std::uint32_t>,
                                            std::uint8_t, ImmutableObjectInitializer &initializer)
    {
        // The number of nested instances is needed before the index can be sized. The reference
        // counts and type tag count do not matter here, because they sit in the fixed-size header.
        const std::uint32_t embedded = countEmbeddedMemoObjectsInInitializer(initializer);
        MeasureScratch scratch;
        return HEAD + measureEmbeddedObjectNoWriters(class_ref, initializer, scratch) +
               o_packed_offset_index::measure(placeholderOffsets(embedded));
    }

    o_immutable_object::o_immutable_object(std::uint32_t class_ref, std::pair<std::uint32_t, std::uint32_t> refs,
                                           std::uint8_t type_tag_count, const PosVT::Data &values,
                                           std::uint32_t first_index, const XValue *index_begin,
                                           const XValue *index_end)
        : m_base(refs)
    {
        markImmutable(*this);
        m_type_tag_count = type_tag_count;
        auto *embedded = new (bytes() + HEAD) o_embedded_object(class_ref, values, first_index, index_begin, index_end);
        // The field map is empty in this form, so no instance can be nested and the index has no
        // offsets. Its size is measured exactly, with no spare bytes to absorb.
        const std::vector<std::uint64_t> none;
        new (bytes() + HEAD + embedded->sizeOf()) o_packed_offset_index(none, o_packed_offset_index::measure(none));
    }

    std::size_t o_immutable_object::measure(std::uint32_t class_ref, std::pair<std::uint32_t, std::uint32_t>,
                                            std::uint8_t, const PosVT::Data &values, std::uint32_t first_index,
                                            const XValue *index_begin, const XValue *index_end)
    {
        return HEAD + o_embedded_object::measure(class_ref, values, first_index, index_begin, index_end) +
               o_packed_offset_index::measure({});
    }

    const o_embedded_object &o_immutable_object::getObject() const
    {
        return *reinterpret_cast<const o_embedded_object *>(bytes() + HEAD);
    }

    o_embedded_object &o_immutable_object::getObject()
    {
        return *reinterpret_cast<o_embedded_object *>(bytes() + HEAD);
    }

    const o_packed_offset_index &o_immutable_object::getOffsetIndex() const
    {
        // The index position is not stored but worked out from the embedded object's size on each
        // call, so the embedded object must be complete first.
        return *reinterpret_cast<const o_packed_offset_index *>(bytes() + HEAD + getObject().sizeOf());
    }

    bool o_immutable_object::hasRefs() const
    {
        const auto [tags, objects] = m_base.getRefs();
        // The comparison is strict because the first `m_type_tag_count` tag references are the
        // record's own type tags: 3 tags with a count of 3 are no reference, 4 are. One object
        // reference is enough by itself.
        return tags > m_type_tag_count || objects != 0;
    }

    std::size_t o_immutable_object::safeSizeOf(const std::byte *at)
    {
        // Follows the lengths stored in the record without any bound, so the caller must know that
        // the whole record is in memory. The overload below takes a bounded buffer instead.
        const auto &record = *reinterpret_cast<const o_immutable_object *>(at);
        o_object_base::safeSizeOf(at);
        return HEAD + record.getObject().sizeOf() + record.getOffsetIndex().sizeOf();
    }

    std::size_t o_immutable_object::safeSizeOf(const_bounded_buf_t buf)
    {
        o_object_base::safeSizeOf(buf);
        // The whole header must be inside the buffer before anything behind it is addressed.
        buf.assertBound(HEAD);
        const std::byte *at = buf.get();
        PackedCheck check(buf.end(), &checkNestedEmbeddedPayload);
        // The embedded object is checked first because its size is what locates the offset index.
        const std::size_t embedded = o_embedded_object::checkedSizeOf(at + HEAD, buf.end(), check);
        const std::byte *embedded_end = at + HEAD + embedded;
        const_bounded_buf_t index_buf(buf);
        index_buf.init(embedded_end, buf.end());
        // The index has to pass its own check before the loop below may iterate over it.
        const std::size_t index = o_packed_offset_index::safeSizeOf(index_buf, HEAD + embedded);
        // Every listed offset leads to a whole record inside the embedded part.
        const auto &offsets = *reinterpret_cast<const o_packed_offset_index *>(embedded_end);
        for (const std::uint64_t offset : offsets) {
            // Offsets count from the start of the record, so one below the header size, such as 12
            // with a 13-byte header, would point into the header.
            if (offset < HEAD) {
                PackedCheck::corrupt();
            }
            // The limit is the end of the embedded object, not of the buffer, so a nested record
            // cannot extend into the offset index. The returned size is not needed.
            o_embedded_object::checkedSizeOf(at + offset, embedded_end, check);
        }
        return HEAD + embedded + index;
    }

    // ---- counting embedded instances ----

    std::uint32_t countEmbeddedMemoObjectsInInitializer(ImmutableObjectInitializer &initializer)
    {
        // Held while the members are walked: the recursion has no other stop for an instance that
        // reaches itself.
        const PackingPathGuard guard(&initializer);
        std::uint32_t total = 0;
        for (const auto &entry : initializer.objects()) {
            // The same two conditions exclude entries when measuring. If they differed, the
            // planned index could have too little room for the offsets collected.
            if (entry.m_object && entry.m_storage_class != StorageClass::DELETED) {
                total += countEmbeddedMemoObjects(entry.m_object.get());
            }
        }
        return total;
    }

    std::uint32_t countEmbeddedMemoObjects(PyObject *value)
    {
        // Counts instances at any depth, once per occurrence: [a, (a, b)] with memberless a and b
        // gives 1 + 2 = 3, because each occurrence is written inline and gets its own offset. The
        // caller must hold the GIL for the Python calls below.
        if (!value) {
            return 0;
        }
        if (ImmutableObjectInitializer *initializer = tryGetImmutableInitializer(value)) {
            // The 1 is the instance itself. The outermost instance enters through the initializer
            // overload instead, so it is not counted in its own index.
            return 1 + countEmbeddedMemoObjectsInInitializer(*initializer);
        }
        std::uint32_t total = 0;
        if (PyTuple_Check(value) || PyList_Check(value)) {
            const PackingPathGuard guard(value);
            for (std::size_t i = 0; i < o_py_tuple::sequenceSize(value); ++i) {
                total += countEmbeddedMemoObjects(o_py_tuple::sequenceItem(value, i));
            }
            return total;
        }
        if (PySet_Check(value)) {
            const PackingPathGuard guard(value);
            python::py_object iterator(PyObject_GetIter(value));
            if (!iterator) {
                PyErr_Clear();
                return 0;
            }
            while (PyObject *raw = PyIter_Next(iterator.get())) {
                // PyIter_Next returns a new reference; the wrapper releases it at the end of each
                // pass.
                const python::py_object member(raw);
                total += countEmbeddedMemoObjects(member.get());
            }
            // PyIter_Next returns null both at the end and on an error. Clearing leaves no Python
            // error pending in either case, and the count so far is returned.
            PyErr_Clear();
            return total;
        }
        if (PyDict_Check(value)) {
            const PackingPathGuard guard(value);
            PyObject *key = nullptr;
            PyObject *item = nullptr;
            Py_ssize_t position = 0;
            // The position must start at 0, and the key and item are borrowed references, so they
            // are not released. Keys are counted too, since a tuple used as a key can hold
            // instances.
            while (PyDict_Next(value, &position, &key, &item)) {
                total += countEmbeddedMemoObjects(key);
                total += countEmbeddedMemoObjects(item);
            }
        }
        return total;
    }

    std::size_t measureEmbeddedObjectNoWriters(std::uint32_t class_ref, ImmutableObjectInitializer &initializer,
                                               MeasureScratch &scratch)
    {
        const PackingPathGuard guard(&initializer);
        PosVT::Data data;
        std::uint32_t first_index = 0;
        // Fills both `data` and `first_index`, so it has to run before PosVT is measured with
        // them.
        const auto [index_begin, index_end] = initializer.getData(data, first_index);
        o_dict::OrderedPairs pairs;
        for (const auto &entry : initializer.objects()) {
            if (!entry.m_object || entry.m_storage_class == StorageClass::DELETED) {
                continue;
            }
            // The key is the slot index and the value may point into `scratch`, which therefore
            // has to outlive `pairs`.
            pairs.emplace_back(Element::integer(entry.m_location.first),
                               objectValueElementNoWriters(entry.m_storage_class, entry.m_object.get(), scratch));
        }
        // Adds the four parts in the order they are stored. Class reference 200 with no members
        // gives 2 + 4 + 3 + 3 = 12 bytes; nested in another instance, that becomes a 12-byte
        // placeholder.
        return packed32::measure(class_ref) + PosVT::measure(data, first_index) +
               IndexVT::measure(index_begin, index_end) + o_dict::measure(pairs);
    }

}
