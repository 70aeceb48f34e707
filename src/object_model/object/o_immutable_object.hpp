#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "bindings/python/PyForward.hpp"
#include "core/memory/swine_ptr.hpp"
#include "core/serialization/bounded_buf.hpp"
#include "object_model/object/o_embedded_object.hpp"
#include "object_model/object/o_object_base.hpp"
#include "object_model/object/o_packed_offset_index.hpp"

namespace tvx
{
    class Fixture;
}

namespace tvx::object_model
{

    class ImmutableObjectInitializer;

    // What measuring an immutable record hands to its writing: the bytes reserved
    // (the writers' bound) and the prefix the record is written in (for the
    // copies of an instance embedded more than once). Passed to both, as the
    // object base passes the same arguments to measure and constructor.
    struct ImmutableRecordPlan
    {
        std::size_t m_size = 0;
        swine_ptr<Fixture> m_fixture;
    };

    // The placeholder payloads measuring makes in place of nested payloads that
    // the final write produces: zero-filled, max(n, 1) bytes, the first min(8, n)
    // stamped with a running number (from 1, little-endian) so that two of equal
    // size never compare equal. They live as long as this.
    class MeasureScratch
    {
    public:
        // A placeholder of n bytes.
        const std::byte *placeholder(std::size_t n);
        std::uint64_t nextStamp() const { return m_nextStamp; }

    private:
        std::vector<std::unique_ptr<std::byte[]>> m_buffers;
        std::uint64_t m_nextStamp = 1;
    };

#pragma pack(push, 1)

    // The record of an immutable memo instance (docs/records.md, "Immutable
    // object record"): the 12-byte o_object_base (flag word 0x8000), the u8
    // type-tag count, the o_embedded_object with the instance's values, then the
    // o_packed_offset_index of every instance embedded in it, at any depth.
    // Written once; only the counts and the type-tag count change later.
    class o_immutable_object
    {
    public:
        o_object_base m_base;
        std::uint8_t m_type_tag_count;

        // Writes the initializer's values into the plan's reserved bytes.
        // "Packed value written differs from its measured size" when a payload is
        // written unlike its measure; the copies it made are released then.
        o_immutable_object(std::uint32_t class_ref, std::pair<std::uint32_t, std::uint32_t> refs,
                           std::uint8_t type_tag_count, ImmutableObjectInitializer &initializer,
                           ImmutableRecordPlan &plan);
        // The bytes to reserve (also stored in the plan): exact but for the offset
        // index, reserved for the widest offsets.
        static std::size_t measure(std::uint32_t class_ref, std::pair<std::uint32_t, std::uint32_t> refs,
                                   std::uint8_t type_tag_count, ImmutableObjectInitializer &initializer,
                                   ImmutableRecordPlan &plan);
        static std::size_t measure(std::uint32_t class_ref, std::pair<std::uint32_t, std::uint32_t> refs,
                                   std::uint8_t type_tag_count, ImmutableObjectInitializer &initializer);

        // From value tables: an empty field map and offset index.
        o_immutable_object(std::uint32_t class_ref, std::pair<std::uint32_t, std::uint32_t> refs,
                           std::uint8_t type_tag_count, const PosVT::Data &values, std::uint32_t first_index,
                           const XValue *index_begin, const XValue *index_end);
        static std::size_t measure(std::uint32_t class_ref, std::pair<std::uint32_t, std::uint32_t> refs,
                                   std::uint8_t type_tag_count, const PosVT::Data &values, std::uint32_t first_index,
                                   const XValue *index_begin, const XValue *index_end);

        o_immutable_object(const o_immutable_object &) = delete;
        o_immutable_object &operator=(const o_immutable_object &) = delete;

        const o_embedded_object &getObject() const;
        o_embedded_object &getObject();
        const o_packed_offset_index &getOffsetIndex() const;

        const PosVT &pos_vt() const { return getObject().pos_vt(); }
        PosVT &pos_vt() { return getObject().pos_vt(); }
        const IndexVT &index_vt() const { return getObject().index_vt(); }
        IndexVT &index_vt() { return getObject().index_vt(); }
        std::uint32_t getClassRef() const { return getObject().getClassRef(); }
        const o_dict &field_map() const { return getObject().field_map(); }
        std::optional<FixedValue> fixedValue(std::uint32_t slot, std::uint32_t column) const
        {
            return getObject().fixedValue(slot, column);
        }
        const o_tuple_item *variableValue(std::uint32_t slot) const { return getObject().variableValue(slot); }

        std::uint8_t getTypeTagCount() const { return m_type_tag_count; }
        void setTypeTagCount(std::uint8_t count) { m_type_tag_count = count; }

        // Referenced by more than its own type tags, or by any object.
        bool hasRefs() const;
        bool hasAnyRefs() const { return m_base.hasAnyRefs(); }
        void incRef(bool tag) { m_base.incRef(tag); }

        // The size written (slack of the reserved offset index not counted).
        // Trusted bytes.
        static std::size_t safeSizeOf(const std::byte *at);
        // The same within the buffer (its end the allocation's): header version,
        // the embedded part with every nested payload, the offset index and each
        // record it lists; past the buffer BadAddressException "Invalid address
        // access", inconsistent inside it the decode error.
        static std::size_t safeSizeOf(const_bounded_buf_t buf);
        std::size_t sizeOf() const { return safeSizeOf(reinterpret_cast<const std::byte *>(this)); }

    private:
        std::byte *bytes() { return reinterpret_cast<std::byte *>(this); }
        const std::byte *bytes() const { return reinterpret_cast<const std::byte *>(this); }
    };

#pragma pack(pop)

    static_assert(sizeof(o_immutable_object) == 13);

    // The number of instances that writing the value embeds (each occurrence
    // counts); a set whose iteration fails counts what it saw.
    std::uint32_t countEmbeddedMemoObjects(PyObject *value);
    std::uint32_t countEmbeddedMemoObjectsInInitializer(ImmutableObjectInitializer &initializer);
    // The size of the embedded part the initializer produces, nested payloads as
    // placeholders.
    std::size_t measureEmbeddedObjectNoWriters(std::uint32_t class_ref, ImmutableObjectInitializer &initializer,
                                               MeasureScratch &scratch);

}
