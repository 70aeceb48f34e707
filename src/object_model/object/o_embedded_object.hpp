#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "core/serialization/packed_int.hpp"
#include "object_model/dict/o_dict.hpp"
#include "object_model/object/FixedValue.hpp"
#include "object_model/object/IndexVT.hpp"
#include "object_model/object/PosVT.hpp"
#include "object_model/object/XValue.hpp"
#include "object_model/tuple/o_tuple.hpp"

namespace tvx::object_model
{

    class EmbeddedObjectOffsetCollector;
    class ImmutableObjectInitializer;

#pragma pack(push, 1)

    // The values of one immutable instance, packed and self-contained
    // (docs/records.md, "Embedded object record"): packed u32 class reference,
    // PosVT, IndexVT, then the field map, an o_dict from slot index (kind 253) to
    // the inline value of that slot (kinds 247 to 252). The inline part of an
    // immutable record and the payload of an embedded instance (kind 252). No
    // version word; written once, read in place.
    class o_embedded_object
    {
    public:
        using Element = o_tuple_item::Element;

        // Writes the initializer's values in the bytes reserved up to `end`: the
        // tables from getData, the field map from its objects() (a language value
        // per slot, packed here). With a collector every instance written inside
        // is listed. "Packed value written differs from its measured size" before
        // any write past `end`.
        o_embedded_object(std::uint32_t class_ref, ImmutableObjectInitializer &initializer,
                          EmbeddedObjectOffsetCollector *collector, const std::byte *end);
        // The exact size the constructor above writes.
        static std::size_t measure(std::uint32_t class_ref, ImmutableObjectInitializer &initializer);

        // From value tables, with an empty field map.
        o_embedded_object(std::uint32_t class_ref, const PosVT::Data &values, std::uint32_t first_index,
                          const XValue *index_begin, const XValue *index_end);
        static std::size_t measure(std::uint32_t class_ref, const PosVT::Data &values, std::uint32_t first_index,
                                   const XValue *index_begin, const XValue *index_end);

        o_embedded_object(const o_embedded_object &) = delete;
        o_embedded_object &operator=(const o_embedded_object &) = delete;

        const o_packed_int<std::uint32_t> &classRef() const { return o_packed_int<std::uint32_t>::__const_ref(bytes()); }
        std::uint32_t getClassRef() const;
        const PosVT &pos_vt() const;
        PosVT &pos_vt();
        const IndexVT &index_vt() const;
        IndexVT &index_vt();
        const o_dict &field_map() const;
        std::size_t sizeOf() const;

        // The slot's fixed value: nothing for a slot in neither table, a gap of the
        // positional run (UNDEFINED) or a deleted one; a PACK_2 word unpacked at
        // the column (FixedValue::unpack2).
        std::optional<FixedValue> fixedValue(std::uint32_t slot, std::uint32_t column) const;
        // The field map's value item of the slot, or null.
        const o_tuple_item *variableValue(std::uint32_t slot) const;

        // The size of the record at `at`, every part checked inside [at, area_end)
        // (see PackedCheck), nested records too.
        static std::size_t checkedSizeOf(const std::byte *at, const std::byte *area_end, PackedCheck &check);

    private:
        const std::byte *bytes() const { return reinterpret_cast<const std::byte *>(this); }
        std::byte *bytes() { return reinterpret_cast<std::byte *>(this); }
    };

    static_assert(sizeof(o_embedded_object) == 1);

#pragma pack(pop)

    // A nested check (PackedCheck::NestedCheck) that knows every embedded payload:
    // tuples, sets, dicts and embedded records.
    void checkNestedEmbeddedPayload(std::uint8_t kind, const std::byte *payload, std::size_t size, PackedCheck &check);

}
