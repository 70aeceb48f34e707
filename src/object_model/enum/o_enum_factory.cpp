/*
 * Creates the four empty maps of a new enum factory and stores their root addresses, which
 * getMapRoots hands back.
 */
#include "object_model/enum/o_enum_factory.hpp"

#include <cstring>

#include "object_model/enum/EnumFactory.hpp"

namespace tvx::object_model
{

    o_enum_factory::o_enum_factory(Memspace &memspace)
    {
        std::array<std::uint64_t, VARIANT_COUNT> roots {};
        for (auto &root : roots) {
            const EnumMapT map(memspace);
            root = map.getAddress();
        }
        // The packed array starts at byte 2, so the 64-bit roots are copied bytewise instead of
        // through misaligned access.
        std::memcpy(m_enum_map_ptrs, roots.data(), sizeof(m_enum_map_ptrs));
    }

    std::array<std::uint64_t, o_enum_factory::VARIANT_COUNT> o_enum_factory::getMapRoots() const
    {
        std::array<std::uint64_t, VARIANT_COUNT> roots {};
        std::memcpy(roots.data(), m_enum_map_ptrs, sizeof(m_enum_map_ptrs));
        return roots;
    }

}
