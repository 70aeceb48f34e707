#pragma once

namespace tvx
{

    class Memspace;

    // The memory space of every in-memory index.
    Memspace &memoryIndexSpace();

    // A view of a sorted array of keys kept elsewhere; copies share the array.
    template <typename K> struct FT_MemoryIndex
    {
        const K *m_begin = nullptr;
        const K *m_end = nullptr;

        FT_MemoryIndex() = default;
        FT_MemoryIndex(const K *begin, const K *end) : m_begin(begin), m_end(end) {}

        const K *begin() const { return m_begin; }
        const K *end() const { return m_end; }

        // The one process-wide memory space of in-memory indexes: no prefix, no
        // allocator, no UUID.
        static Memspace &getMemspace() { return memoryIndexSpace(); }
    };

}
