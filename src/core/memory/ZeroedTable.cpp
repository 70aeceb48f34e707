/*
 * Takes zeroed memory from calloc below a size threshold and from an anonymous mapping otherwise.
 * Release repeats the comparison, so it needs the same two sizes.
 */
#include "core/memory/ZeroedTable.hpp"

#include <sys/mman.h>

#include <cstdlib>
#include <new>

namespace tvx
{

    void *allocateZeroedTable(std::size_t bytes, std::size_t own_pages_from)
    {
        void *p = nullptr;
        if (bytes < own_pages_from) {
            p = std::calloc(1, bytes);
        } else {
            p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            // mmap signals failure with MAP_FAILED, not null; one check below then covers both
            // sources.
            if (p == MAP_FAILED) {
                p = nullptr;
            }
        }
        if (!p) {
            throw std::bad_alloc();
        }
        return p;
    }

    void releaseZeroedTable(void *p, std::size_t bytes, std::size_t own_pages_from)
    {
        if (bytes < own_pages_from) {
            std::free(p);
        } else {
            ::munmap(p, bytes);
        }
    }

}
