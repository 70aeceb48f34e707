#pragma once

#include <cstddef>
#include <cstdint>

#include "core/memory/Address.hpp"
#include "core/serialization/bounded_buf.hpp"
#include "core/utils/FlagSet.hpp"

namespace tvx
{

    enum class BVectorOptions : std::uint16_t
    {
        // The root record takes a whole page and every data block is full-size.
        fixed_block = 0x0001
    };

#pragma pack(push, 1)

    // The root record of a block vector (34 bytes). The 12-byte object header
    // belongs to the owner, who keeps its reference counts and instance id there;
    // the vector writes it once, at creation. The page size fixes the geometry
    // for the vector's whole life.
    template <typename AddrT> class o_bvector
    {
    public:
        std::uint8_t m_header[12];
        std::uint64_t m_first_block_addr;
        std::uint64_t m_size;
        std::uint32_t m_page_size;
        std::uint16_t m_options;

        AddrT getFirstBlockAddr() const { return AddrT(m_first_block_addr); }
        FlagSet<BVectorOptions> getOptions() const { return FlagSet<BVectorOptions>::fromValue(m_options); }

        // The bytes the record needs inside its allocation: 34, or the whole page
        // with fixed_block. The fields are inside the buffer before any is read.
        static std::size_t safeSizeOf(const_bounded_buf_t buf)
        {
            buf.assertBound(sizeof(o_bvector));
            const auto &record = *reinterpret_cast<const o_bvector *>(buf.get());
            if (!record.getOptions()[BVectorOptions::fixed_block]) {
                return sizeof(o_bvector);
            }
            buf.assertBound(record.m_page_size);
            return record.m_page_size < sizeof(o_bvector) ? sizeof(o_bvector) : record.m_page_size;
        }
    };

    static_assert(sizeof(o_bvector<AddressType<std::uint64_t>>) == 34);

    // A data block of class N: 2^(k - N) items of T back to back, no header. k is
    // the vector's data-block shift; the record has no size of its own.
    template <typename T, unsigned N> class o_block_data
    {
    public:
        static constexpr std::uint64_t itemCount(std::uint32_t data_shift) { return std::uint64_t(1) << (data_shift - N); }
        static constexpr std::uint64_t measure(std::uint32_t data_shift) { return sizeof(T) * itemCount(data_shift); }

        const std::byte *bytes() const { return reinterpret_cast<const std::byte *>(this); }
        std::byte *bytes() { return reinterpret_cast<std::byte *>(this); }
    };

#pragma pack(pop)

}
