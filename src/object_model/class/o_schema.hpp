#pragma once

#include <cstdint>
#include <vector>

#include "core/collections/b_index/v_sorted_vector.hpp"
#include "object_model/class/SchemaTypeId.hpp"

namespace tvx::object_model
{

#pragma pack(push, 1)

    // A type and its count (8 bytes: u16 0, u16 type, u32 count); empty when the
    // type or the count is 0. Ordered by the type alone.
    struct o_type_item
    {
        std::uint16_t m_version = 0;
        SchemaTypeId m_type = 0;
        std::uint32_t m_count = 0;

        o_type_item() = default;
        o_type_item(SchemaTypeId type, std::uint32_t count) : m_type(type), m_count(count) {}

        bool isEmpty() const { return m_type == 0 || m_count == 0; }
        bool operator<(const o_type_item &other) const { return m_type < other.m_type; }
    };

    using TypeVector = v_sorted_vector<o_type_item>;

    // The schema cell of one field (24 bytes): u16 0, the primary type (its count
    // implied: total - secondary - others' total, wrapping in 32 bits), the
    // secondary item, the others' total and the address of the others list.
    struct o_schema
    {
        std::uint16_t m_version = 0;
        SchemaTypeId m_primary_type = 0;
        o_type_item m_secondary;
        std::uint32_t m_others_total = 0;
        std::uint64_t m_others_addr = 0;

        std::pair<SchemaTypeId, SchemaTypeId> getType() const { return {m_primary_type, m_secondary.m_type}; }
        // The secondary type when the implied primary count is below its count.
        SchemaTypeId getPrimaryType(std::uint32_t total) const;
        bool isPrimarySwapRequired(std::uint32_t total) const { return getPrimaryType(total) != m_primary_type; }
        // Primary, secondary, then the others by count, highest first.
        std::vector<SchemaTypeId> getAllTypes(Memspace &memspace) const;
        // Opens the others list into the handle, creating it (and storing its
        // address) when the cell has none.
        void initTypeVector(Memspace &memspace, TypeVector &others);
        // Puts the most frequent types in the primary and secondary places.
        void update(Memspace &memspace, TypeVector &others, std::uint32_t total);
    };

#pragma pack(pop)

    static_assert(sizeof(o_type_item) == 8);
    static_assert(sizeof(o_schema) == 24 && alignof(o_schema) == 1);

}
