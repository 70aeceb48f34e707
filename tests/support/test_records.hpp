/*
 * Gives tests three byte-packed records that differ in how their size is found and in what destroy
 * releases. Two have a fixed size of 16 bytes; the third is sized from its data before
 * construction and from its own stored bytes afterwards. In each, measure accepts the
 * constructor's arguments, so the space needed can be computed before a record exists.
 */
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/memory/Memspace.hpp"
#include "core/serialization/Base.hpp"
#include "core/serialization/binary.hpp"

#pragma pack(push, 1)

namespace tvx::test
{

    // A record of fixed size: 16 bytes, owning nothing.
    class o_fixed_pair : public o_fixed<o_fixed_pair>
    {
    public:
        std::uint64_t m_first = 0;
        std::uint64_t m_second = 0;

        o_fixed_pair() = default;
        o_fixed_pair(std::uint64_t first, std::uint64_t second) : m_first(first), m_second(second) {}

        // Both arguments are ignored: measure(1, 2) gives 16, just as measure() does.
        static constexpr std::size_t measure(std::uint64_t = 0, std::uint64_t = 0) { return sizeof(o_fixed_pair); }

        void destroy(Memspace &) const {}
    };

    static_assert(sizeof(o_fixed_pair) == 16);

    // A record whose size is its allocation's: a value and the address of a nested
    // allocation that it owns (0: none), released by destroy.
    class o_owner : public o_base<o_owner, 0, false>
    {
    public:
        std::uint64_t m_value = 0;
        std::uint64_t m_owned = 0;

        o_owner() = default;
        explicit o_owner(std::uint64_t value, std::uint64_t owned = 0) : m_value(value), m_owned(owned) {}

        static std::size_t measure(std::uint64_t = 0, std::uint64_t = 0) { return sizeof(o_owner); }
        std::size_t sizeOf() const { return sizeof(o_owner); }

        void destroy(Memspace &memspace) const
        {
            // Frees the nested allocation only, not the record itself. m_owned keeps its address
            // afterwards, so destroy must run once per record.
            if (m_owned != 0) {
                memspace.free(m_owned);
            }
        }
    };

    static_assert(sizeof(o_owner) == 16);

    // A versioned record of variable size: the stored version, then a byte block.
    class o_blob_record : public o_base<o_blob_record, 0, true>
    {
    public:
        explicit o_blob_record(const std::vector<std::byte> &data)
        {
            // The member sequence here must match the ones in measure and safeSizeOf, or the
            // computed sizes no longer fit the layout.
            arrangeMembers()(Foundation::Type<o_binary>(), data);
        }

        static std::size_t measure(const std::vector<std::byte> &data)
        {
            return meter()(Foundation::Type<o_binary>(), data);
        }

        const o_binary &data() const { return getDynFirst(Foundation::Type<o_binary>()); }
        o_binary &data() { return getDynFirst(Foundation::Type<o_binary>()); }

        template <typename Buf> static std::size_t safeSizeOf(Buf buf)
        {
            return sizer(buf)(Foundation::Type<o_binary>());
        }
        // Sizes the record from its own address, so the byte block must already be constructed and
        // lie contiguously with it.
        std::size_t sizeOf() const { return safeSizeOf(reinterpret_cast<const std::byte *>(this)); }

        void setStoredVersion(std::uint16_t version) { m_version = version; }
        void destroy(Memspace &) const {}
    };

}

#pragma pack(pop)
