#pragma once

#include <cstdint>

namespace tvx::pools
{
    class RC_LimitedStringPool;
}

namespace tvx::object_model
{

#pragma pack(push, 1)

    // A cell of a class's members matrix (6 bytes): u16 0, then the string-pool
    // pointer of the field name.
    struct o_field
    {
        std::uint16_t m_reserved = 0;
        std::uint32_t m_name = 0;

        o_field() = default;
        // Takes one new reference to the name in the pool.
        o_field(pools::RC_LimitedStringPool &pool, const char *name);
    };

#pragma pack(pop)

    static_assert(sizeof(o_field) == 6 && alignof(o_field) == 1);

}
