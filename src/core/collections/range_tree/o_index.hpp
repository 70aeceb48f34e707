#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>

#include "core/serialization/Base.hpp"
#include "core/serialization/ref_counter.hpp"

namespace tvx
{

    // What a stored index is built over: 1, a range tree (the only kind).
    enum class IndexType : std::uint16_t
    {
        RangeTree = 1
    };

    // The index's key type: 1 none seen yet (its tree, if any, has signed keys and
    // holds only null values), 2 signed 64-bit keys, 3 unsigned 64-bit keys.
    enum class IndexDataType : std::uint16_t
    {
        Auto = 1,
        Int64 = 2,
        UInt64 = 3
    };

#pragma pack(push, 1)

    // The record of a stored sorted index, 24 bytes: the common object header (u32 0,
    // the reference counter, the u16 instance id with 2 flag bits), the index type,
    // the key data type and the address of the range tree's root (0 while none).
    class o_index : public o_fixed<o_index>
    {
    public:
        std::uint32_t m_reserved;
        o_ref_counter<std::uint32_t, 6> m_ref_counter;
        std::uint16_t m_instance_id;
        IndexType m_type;
        IndexDataType m_data_type;
        std::uint64_t m_rt_ptr;

        o_index(IndexType type, IndexDataType data_type) : m_ref_counter(0, 0)
        {
            std::memset(static_cast<void *>(this), 0, sizeof(*this));
            new (&m_ref_counter) o_ref_counter<std::uint32_t, 6>(0, 0);
            m_type = type;
            m_data_type = data_type;
        }

        // A fresh record for a copy: header zero, no tree; the kinds are copied.
        o_index(const o_index &other) : o_index(other.m_type, other.m_data_type) {}

        o_index &operator=(const o_index &) = delete;

        static constexpr std::size_t measure(IndexType = IndexType::RangeTree, IndexDataType = IndexDataType::Auto)
        {
            return sizeof(o_index);
        }
        static constexpr std::size_t measure(const o_index &) { return sizeof(o_index); }

        // The index frees its range tree itself.
        template <typename MemspaceT> void destroy(MemspaceT &) const {}
    };

#pragma pack(pop)

    static_assert(sizeof(o_index) == 24);

}
