#pragma once

#include <cstdint>

#include "core/memory/AccessOptions.hpp"
#include "core/memory/Memspace.hpp"

namespace tvx
{

    // What a persistent handle is opened from: a memory space, an address and the
    // options to map with.
    struct mptr
    {
        Memspace &m_memspace;
        Memspace::Address m_address;
        FlagSet<AccessOptions> m_access_mode;

        mptr(Memspace &memspace, Memspace::Address address, FlagSet<AccessOptions> access_mode = {})
            : m_memspace(memspace)
            , m_address(address)
            , m_access_mode(access_mode)
        {
        }

        std::uint64_t getPageSize() const { return m_memspace.getPageSize(); }
    };

}
