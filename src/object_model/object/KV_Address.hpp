#pragma once

#include <cstdint>

#include "core/memory/Address.hpp"

namespace tvx::object_model
{

#pragma pack(push, 1)

    // Where a memo object keeps its key-value index: a u64 word, then a u32 word (12
    // bytes). A storage address sits in the u64 word with the u32 word 0; a one-item
    // index carries its XValue's 12 bytes over both words. Default: both 0.
    struct KV_Address
    {
        std::uint64_t m_value = 0;
        std::uint32_t m_extra = 0;

        KV_Address() = default;
        KV_Address(AddressType<std::uint64_t> address) : m_value(address) {}

        operator AddressType<std::uint64_t>() const { return m_value; }
        explicit operator bool() const { return m_value != 0; }

        friend bool operator==(const KV_Address &a, const KV_Address &b)
        {
            return a.m_value == b.m_value && a.m_extra == b.m_extra;
        }
        friend bool operator!=(const KV_Address &a, const KV_Address &b) { return !(a == b); }
    };

#pragma pack(pop)

    static_assert(sizeof(KV_Address) == 12);

}
