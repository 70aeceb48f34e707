#pragma once

#include <cstddef>
#include <memory>
#include <new>
#include <vector>

namespace tvx
{

    // Blocks of one small size kept on a free list: the nodes of a hash set that
    // is filled and cleared over and over come back from here instead of from
    // malloc. Blocks go back to the system only with the pool. Takes no lock.
    class NodePool
    {
    public:
        static constexpr std::size_t BLOCK_SIZE = 32;
        static constexpr std::size_t BLOCK_ALIGN = alignof(std::max_align_t);
        static constexpr std::size_t BLOCKS_PER_CHUNK = 256;

        NodePool() = default;
        NodePool(const NodePool &) = delete;
        NodePool &operator=(const NodePool &) = delete;

        void *take()
        {
            if (m_free == nullptr) {
                grow();
            }
            FreeBlock *block = m_free;
            m_free = block->m_next;
            return block;
        }

        void give(void *p) noexcept
        {
            auto *block = static_cast<FreeBlock *>(p);
            block->m_next = m_free;
            m_free = block;
        }

        // Blocks handed out by the pool since it was made, free or not.
        std::size_t capacity() const { return m_chunks.size() * BLOCKS_PER_CHUNK; }

    private:
        struct FreeBlock
        {
            FreeBlock *m_next;
        };
        struct alignas(BLOCK_ALIGN) Block
        {
            std::byte m_bytes[BLOCK_SIZE];
        };

        std::vector<std::unique_ptr<Block[]>> m_chunks;
        FreeBlock *m_free = nullptr;

        void grow()
        {
            m_chunks.push_back(std::make_unique<Block[]>(BLOCKS_PER_CHUNK));
            Block *chunk = m_chunks.back().get();
            for (std::size_t i = BLOCKS_PER_CHUNK; i-- > 0;) {
                give(&chunk[i]);
            }
        }
    };

    // A standard allocator that serves single objects that fit a pool block from
    // the pool and everything else (bucket arrays) from operator new. Allocators of
    // one pool compare equal, so containers over it may swap. The pool must
    // outlive every container using it.
    template <typename T> class NodePoolAllocator
    {
    public:
        using value_type = T;

        explicit NodePoolAllocator(NodePool &pool) noexcept : m_pool(&pool) {}
        template <typename U>
        NodePoolAllocator(const NodePoolAllocator<U> &other) noexcept
            : m_pool(other.getPool())
        {
        }

        T *allocate(std::size_t n)
        {
            if (pooled(n)) {
                return static_cast<T *>(m_pool->take());
            }
            return std::allocator<T>().allocate(n);
        }

        void deallocate(T *p, std::size_t n) noexcept
        {
            if (pooled(n)) {
                m_pool->give(p);
                return;
            }
            std::allocator<T>().deallocate(p, n);
        }

        NodePool *getPool() const noexcept { return m_pool; }

        template <typename U> bool operator==(const NodePoolAllocator<U> &other) const noexcept
        {
            return m_pool == other.getPool();
        }

    private:
        NodePool *m_pool;

        static constexpr bool pooled(std::size_t n)
        {
            return n == 1 && sizeof(T) <= NodePool::BLOCK_SIZE && alignof(T) <= NodePool::BLOCK_ALIGN;
        }
    };

}
