/*
 * Lays an instance out as one run of bytes inside another record: packed class reference, PosVT,
 * IndexVT, then an o_dict of inline values keyed by slot. No offsets are stored; a part is reached
 * by stepping over those before it, so constructors, measures, accessors and checkedSizeOf must
 * agree on order and sizes. The accessors trust the counts in the bytes, so stored bytes have to
 * pass checkedSizeOf before they are read that way.
 */
#include "object_model/object/o_embedded_object.hpp"

#include <cstring>
#include <functional>
#include <vector>

#include "bindings/python/shared_py_object.hpp"
#include "core/exception/ThrowIt.hpp"
#include "object_model/object/EmbeddedConversion.hpp"
#include "object_model/object/EmbeddedObjectOffsetCollector.hpp"
#include "object_model/object/ObjectInitializer.hpp"
#include "object_model/value/Member.hpp"
#include "bindings/python/PyToolkit.hpp"
#include "workspace/Fixture.hpp"

namespace tvx::object_model
{

    namespace
    {
        using packed32 = o_packed_int<std::uint32_t>;
        using Element = o_tuple_item::Element;

        // The field map's pairs: slot index to the slot's inline value, in slot
        // order (objects() keeps at most one entry per slot).
        o_dict::OrderedPairs fieldMapOf(ImmutableObjectInitializer &initializer, EmbeddedObjectOffsetCollector *collector,
                                        PackedSources &sources)
        {
            o_dict::OrderedPairs pairs;
            // An entry with no object, or one marked DELETED, gets no pair, so the map has nothing
            // from it for variableValue to find.
            for (const auto &entry : initializer.objects()) {
                if (!entry.m_object || entry.m_storage_class == StorageClass::DELETED) {
                    continue;
                }
                // Held while it is converted.
                const python::py_object held(entry.m_object);
                pairs.emplace_back(Element::integer(entry.m_location.first),
                                   fieldMapElementFromObject(entry.m_storage_class, entry.m_object.get(), collector,
                                                             sources));
            }
            return pairs;
        }

        // The tables of an instance written a second time into one record: its
        // members as copies, listed in the collector.
        struct CopiedTables
        {
            PosVT::Data m_data;
            // The constructor points its index range into this vector, so it must stay unchanged
            // until IndexVT is written.
            std::vector<XValue> m_index;
        };

        CopiedTables copyTables(EmbeddedObjectOffsetCollector &collector, const PosVT::Data &data,
                                const XValue *begin, const XValue *end)
        {
            auto fixture = collector.fixture();
            CopiedTables copies;
            // Copied whole first, so the storage classes and the words of UNDEFINED and DELETED
            // slots carry over; the loop replaces only the words of members.
            copies.m_data = data;
            for (std::size_t i = 0; i < data.size(); ++i) {
                const StorageClass storage_class = data.m_types[i];
                if (storage_class == StorageClass::UNDEFINED || storage_class == StorageClass::DELETED) {
                    continue;
                }
                const Value copy = copyMember<python::PyToolkit>(fixture, storage_class, data.m_values[i]);
                copies.m_data.m_values[i] = copy;
                collector.addCopy(storage_class, copy);
            }
            for (const XValue *x = begin; x != end; ++x) {
                // UNDEFINED and DELETED entries have no member to copy but are still appended, so
                // the copied index keeps the same slots in the same order.
                Value value = x->value();
                if (x->storageClass() != StorageClass::UNDEFINED && x->storageClass() != StorageClass::DELETED) {
                    value = copyMember<python::PyToolkit>(fixture, x->storageClass(), x->value());
                    collector.addCopy(x->storageClass(), value);
                }
                copies.m_index.emplace_back(x->getIndex(), x->storageClass(), value);
            }
            return copies;
        }

        // An instance's stored words belong to its prefix: packing it into a
        // record of another prefix would name objects that are not there.
        void requireSamePrefix(EmbeddedObjectOffsetCollector &collector, ImmutableObjectInitializer &initializer)
        {
            // Compared by address, and only when both sides have a fixture; otherwise the check
            // passes.
            const auto own = initializer.tryGetFixture();
            if (collector.fixture() && own && own.get() != collector.fixture().get()) {
                throwNow(THROWF(InputException) << "Embedded immutable object references cannot cross prefixes");
            }
        }

        // The bytes were checked when the record was opened: a packed field is
        // skipped by its continuation bits alone (never past its widest form).
        const std::byte *afterPacked(const std::byte *at)
        {
            // A set top bit means another byte follows: 0x81 0x05 is passed as two bytes, 0x05 as
            // one. Counting from 1 leaves the last byte to the final + 1, so at most maxBytes are
            // passed.
            for (std::size_t i = 1; i < packed32::maxBytes && (static_cast<unsigned>(*at) & 0x80); ++i) {
                ++at;
            }
            return at + 1;
        }

        const std::byte *afterClassRef(const std::byte *at) { return afterPacked(at); }
    }

    // Without a collector, or on an initializer's first write, its own words are stored; a later
    // write stores copies when there is a fixture to make them in.
    o_embedded_object::o_embedded_object(std::uint32_t class_ref, ImmutableObjectInitializer &initializer,
                                         EmbeddedObjectOffsetCollector *collector, const std::byte *end)
    {
        const PackingPathGuard guard(&initializer);
        PosVT::Data data;
        std::uint32_t first_index = 0;
        auto [index_begin, index_end] = initializer.getData(data, first_index);
        // Declared outside the block below, because values and the index range may point into it
        // until the tables are written.
        CopiedTables copies;
        const PosVT::Data *values = &data;
        if (collector) {
            requireSamePrefix(*collector, initializer);
            if (!collector->firstWrite(initializer) && collector->fixture()) {
                copies = copyTables(*collector, data, index_begin, index_end);
                values = &copies.m_data;
                index_begin = copies.m_index.data();
                index_end = index_begin + copies.m_index.size();
            }
        }
        PackedSources sources;
        const o_dict::OrderedPairs pairs = fieldMapOf(initializer, collector, sources);
        // Nothing is written before this point, so an exception from the prefix check or a
        // conversion leaves the area untouched.
        PackedArranger arranger(bytes(), end);
        arranger.packed(class_ref);
        // Each table is measured with the very arguments it is built from; a different size would
        // put the next part where the accessors do not look.
        new (arranger.take(PosVT::measure(*values, first_index))) PosVT(*values, first_index);
        new (arranger.take(IndexVT::measure(index_begin, index_end))) IndexVT(index_begin, index_end);
        new (arranger.at()) o_dict(pairs, end);
    }

    // Goes the constructor's way without a collector, so firstWrite is not asked and no copies are
    // made. The size holds for copies too: it follows from the slots and their number, not from
    // the words stored.
    std::size_t o_embedded_object::measure(std::uint32_t class_ref, ImmutableObjectInitializer &initializer)
    {
        const PackingPathGuard guard(&initializer);
        PosVT::Data data;
        std::uint32_t first_index = 0;
        const auto [index_begin, index_end] = initializer.getData(data, first_index);
        PackedSources sources;
        const o_dict::OrderedPairs pairs = fieldMapOf(initializer, nullptr, sources);
        return packed32::measure(class_ref) + PosVT::measure(data, first_index) +
               IndexVT::measure(index_begin, index_end) + o_dict::measure(pairs);
    }

    // Takes tables that are ready: their words are stored as given, with no prefix check and no
    // copying.
    o_embedded_object::o_embedded_object(std::uint32_t class_ref, const PosVT::Data &values, std::uint32_t first_index,
                                         const XValue *index_begin, const XValue *index_end)
    {
        std::byte *at = bytes();
        new (at) packed32(class_ref);
        at += packed32::measure(class_ref);
        new (at) PosVT(values, first_index);
        at += PosVT::measure(values, first_index);
        new (at) IndexVT(index_begin, index_end);
        at += IndexVT::measure(index_begin, index_end);
        // An empty map is still written, since field_map and sizeOf expect one behind IndexVT.
        const o_dict::OrderedPairs none;
        new (at) o_dict(none, at + o_dict::measure(none));
    }

    std::size_t o_embedded_object::measure(std::uint32_t class_ref, const PosVT::Data &values,
                                           std::uint32_t first_index, const XValue *index_begin,
                                           const XValue *index_end)
    {
        return packed32::measure(class_ref) + PosVT::measure(values, first_index) +
               IndexVT::measure(index_begin, index_end) + o_dict::measure(o_dict::OrderedPairs());
    }

    std::uint32_t o_embedded_object::getClassRef() const
    {
        const std::byte *at = bytes();
        return packed32::read(at);
    }

    const PosVT &o_embedded_object::pos_vt() const
    {
        return *reinterpret_cast<const PosVT *>(afterClassRef(bytes()));
    }

    // Without as_const the call would pick this overload again and recurse without end.
    PosVT &o_embedded_object::pos_vt() { return const_cast<PosVT &>(std::as_const(*this).pos_vt()); }

    const IndexVT &o_embedded_object::index_vt() const
    {
        // Past the version word, the packed count n and first slot, n classes and
        // n words (the record was checked when it was opened).
        const std::byte *at = reinterpret_cast<const std::byte *>(&pos_vt()) + sizeof(std::uint16_t);
        const std::byte *first = afterPacked(at);
        const std::uint32_t slots = packed32::read(at);
        // A slot takes one class byte and one word, so for n = 3 the index begins 3 * (1 +
        // sizeof(Value)) bytes behind the first-slot field.
        return *reinterpret_cast<const IndexVT *>(afterPacked(first) + std::size_t(slots) * (1 + sizeof(Value)));
    }

    IndexVT &o_embedded_object::index_vt() { return const_cast<IndexVT &>(std::as_const(*this).index_vt()); }

    const o_dict &o_embedded_object::field_map() const
    {
        const std::byte *at = reinterpret_cast<const std::byte *>(&index_vt());
        return *reinterpret_cast<const o_dict *>(at + IndexVT::safeSizeOf(at));
    }

    std::size_t o_embedded_object::sizeOf() const
    {
        // No total length is stored: the distance to the map covers the three parts before it, and
        // the map gives its own size.
        const auto *map = reinterpret_cast<const std::byte *>(&field_map());
        return static_cast<std::size_t>(map - bytes()) + field_map().sizeOf();
    }

    std::optional<FixedValue> o_embedded_object::fixedValue(std::uint32_t slot, std::uint32_t column) const
    {
        std::pair<StorageClass, Value> found;
        // The index is searched only when the positional table lacks the slot. Both go by slot
        // alone; column matters only for the unpacking at the end.
        if (!PosVT::View(pos_vt()).find(slot, found) && !index_vt().find(slot, found)) {
            return std::nullopt;
        }
        // Gaps in the positional table are stored as UNDEFINED, so a slot inside its range may
        // still have no value.
        if (found.first == StorageClass::UNDEFINED || found.first == StorageClass::DELETED) {
            return std::nullopt;
        }
        return FixedValue(found.first, found.second).unpack2(column);
    }

    const o_tuple_item *o_embedded_object::variableValue(std::uint32_t slot) const
    {
        return field_map().get(Element::integer(slot));
    }

    namespace
    {
        // A table's version word at `at`: a stored version the running code does
        // not know raises the tables' own version error.
        template <typename Table> void checkVersion(const std::byte *at, const std::byte *area_end, PackedCheck &check)
        {
            check.within(at, sizeof(std::uint16_t), area_end);
            std::uint16_t version;
            // Copied out rather than read in place, as the packed fields ahead may leave the table
            // at an odd address.
            std::memcpy(&version, at, sizeof(version));
            // Only version 0 passes. For others safeSizeOf is called for the error it raises;
            // should it return, the bytes are still reported as corrupt.
            if (version != 0) {
                static const std::function<void()> corrupt = [] { PackedCheck::corrupt(); };
                Table::safeSizeOf(const_bounded_buf_t(corrupt, at, area_end));
                PackedCheck::corrupt();
            }
        }
    }

    std::size_t o_embedded_object::checkedSizeOf(const std::byte *at, const std::byte *area_end, PackedCheck &check)
    {
        // Walks the same layout as the accessors, but holds each part against area_end before
        // stepping over it.
        const std::byte *cursor = at;
        check.readPacked(cursor, area_end);
        // PosVT: version, packed count n, packed first slot, n classes, n words.
        checkVersion<PosVT>(cursor, area_end, check);
        cursor += sizeof(std::uint16_t);
        const std::uint64_t slots = check.readPacked(cursor, area_end);
        // Read only to step over the first slot, which has no bearing on the size.
        check.readPacked(cursor, area_end);
        // The count comes from the stored bytes, so its extent is checked before the cursor moves
        // by it.
        check.within(cursor, slots * (1 + sizeof(Value)), area_end);
        cursor += slots * (1 + sizeof(Value));
        // IndexVT: version, packed count, 12-byte entries.
        checkVersion<IndexVT>(cursor, area_end, check);
        cursor += sizeof(std::uint16_t);
        const std::uint64_t entries = check.readPacked(cursor, area_end);
        check.within(cursor, entries * sizeof(XValue), area_end);
        cursor += entries * sizeof(XValue);
        cursor += o_dict::checkedSizeOf(cursor, area_end, check);
        return static_cast<std::size_t>(cursor - at);
    }

    void checkNestedEmbeddedPayload(std::uint8_t kind, const std::byte *payload, std::size_t size, PackedCheck &check)
    {
        if (static_cast<StorageClass>(kind) != StorageClass::EMBEDDED_OBJECT) {
            checkNestedDictPayload(kind, payload, size, check);
            return;
        }
        // The payload must be used up exactly: parts that end after 36 bytes of a 40-byte payload
        // are corrupt too.
        if (o_embedded_object::checkedSizeOf(payload, payload + size, check) != size) {
            PackedCheck::corrupt();
        }
    }

}
