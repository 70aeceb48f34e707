#include "workspace/GC0Table.hpp"

#include <sys/mman.h>

#include <cstdlib>
#include <new>

namespace tvx::gc0_table
{

    namespace
    {
        // From here on a table is mapped pages of its own: the allocator would
        // keep a freed one to hand out again, which then needs clearing.
        constexpr std::size_t MAPPED_BYTES = std::size_t(1) << 18;
    }

    void *allocate(std::size_t bytes)
    {
        void *p = nullptr;
        if (bytes < MAPPED_BYTES) {
            p = std::calloc(1, bytes);
        } else {
            p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            if (p == MAP_FAILED) {
                p = nullptr;
            }
        }
        if (!p) {
            throw std::bad_alloc();
        }
        return p;
    }

    void release(void *p, std::size_t bytes)
    {
        if (bytes < MAPPED_BYTES) {
            std::free(p);
        } else {
            ::munmap(p, bytes);
        }
    }

}
