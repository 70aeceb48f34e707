#pragma once

#include <utility>

#include "core/memory/Memspace.hpp"

namespace tvx
{

    // The form of a morphing index without items: no storage, the address value all
    // zero. Keeps only its memory space.
    template <typename AddrT> class empty_index
    {
    public:
        explicit empty_index(Memspace &memspace) : m_memspace(&memspace) {}
        // Opening: the address value is not read.
        explicit empty_index(std::pair<Memspace *, AddrT> at) : m_memspace(at.first) {}

        Memspace &getMemspace() const { return *m_memspace; }

    private:
        Memspace *m_memspace;
    };

}
