#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <new>
#include <utility>

namespace tvx
{

    [[noreturn]] void throwObjectNoLongerAvailable();

    namespace detail
    {
        // One allocation: the strong count, the weak count, then the object.
        // While any strong reference exists the weak count holds one extra reference,
        // dropped by the release that destroys the object; whoever brings the weak
        // count to zero frees the block. No thread frees by reading the other counter.
        template <typename T, typename C> struct swine_block
        {
            std::atomic<C> m_strong;
            std::atomic<C> m_weak;
            alignas(T) std::byte m_object[sizeof(T)];

            T *object() { return std::launder(reinterpret_cast<T *>(m_object)); }

            static swine_block *fromObject(T *object)
            {
                return reinterpret_cast<swine_block *>(reinterpret_cast<std::byte *>(object) -
                                                       offsetof(swine_block, m_object));
            }

            static swine_block *allocate() { return new swine_block{}; }

            void releaseWeak()
            {
                if (m_weak.fetch_sub(1, std::memory_order_acq_rel) == 1) {
                    delete this;
                }
            }

            void releaseStrong()
            {
                if (m_strong.fetch_sub(1, std::memory_order_acq_rel) == 1) {
                    object()->~T();
                    releaseWeak();
                }
            }
        };
    }

    template <typename T, typename C = std::uint64_t> class weak_swine_ptr;

    // A shared pointer whose counters lie in one block with the object.
    // REQUIRES: T has a virtual destructor (it is destroyed in place through it).
    template <typename T, typename C = std::uint64_t> class swine_ptr
    {
        using block_t = detail::swine_block<T, C>;

    public:
        swine_ptr() = default;
        swine_ptr(std::nullptr_t) {}

        swine_ptr(const swine_ptr &other) : m_block(other.m_block)
        {
            if (m_block) {
                m_block->m_strong.fetch_add(1, std::memory_order_relaxed);
            }
        }

        swine_ptr(swine_ptr &&other) noexcept : m_block(std::exchange(other.m_block, nullptr)) {}

        swine_ptr &operator=(swine_ptr other) noexcept
        {
            std::swap(m_block, other.m_block);
            return *this;
        }

        ~swine_ptr() { reset(); }

        void reset()
        {
            if (auto *block = std::exchange(m_block, nullptr)) {
                block->releaseStrong();
            }
        }

        // The object, or null when empty or already destroyed.
        T *get() const
        {
            if (!m_block || m_block->m_strong.load(std::memory_order_acquire) == 0) {
                return nullptr;
            }
            return m_block->object();
        }

        T *operator->() const { return get(); }
        T &operator*() const { return *get(); }
        explicit operator bool() const { return get() != nullptr; }

        bool operator==(const swine_ptr &other) const { return m_block == other.m_block; }
        bool operator==(std::nullptr_t) const { return get() == nullptr; }

        // Observed counts: strong references, and weak references not counting the one
        // that the strong ones hold together.
        C use_count() const { return m_block ? m_block->m_strong.load() : 0; }
        C weak_count() const
        {
            if (!m_block) {
                return 0;
            }
            const C strong = m_block->m_strong.load();
            return m_block->m_weak.load() - (strong > 0 ? 1 : 0);
        }

        // A new strong reference to the object of a weak one; "Object no longer
        // available" once the object is gone. The strong count never rises from 0.
        static swine_ptr safe_lock_weak(T *object)
        {
            swine_ptr strong = try_lock_weak(object);
            if (!strong) {
                throwObjectNoLongerAvailable();
            }
            return strong;
        }

        // As safe_lock_weak, empty once the object is gone.
        static swine_ptr try_lock_weak(T *object)
        {
            auto *block = block_t::fromObject(object);
            C count = block->m_strong.load(std::memory_order_acquire);
            do {
                if (count == 0) {
                    return swine_ptr();
                }
            } while (!block->m_strong.compare_exchange_weak(count, count + 1, std::memory_order_acq_rel,
                                                            std::memory_order_acquire));
            return swine_ptr(block);
        }

        // Drops one weak reference held on the object's block.
        static void release_weak(T *object) { block_t::fromObject(object)->releaseWeak(); }

        // Whether the object of a weak reference still lives; no reference is
        // taken, so the answer holds only while nothing can release the object.
        static bool alive_weak(T *object)
        {
            return block_t::fromObject(object)->m_strong.load(std::memory_order_acquire) != 0;
        }

        template <typename U, typename CC, typename... Args> friend swine_ptr<U, CC> make_swine_with(Args &&...args);

    private:
        friend class weak_swine_ptr<T, C>;

        explicit swine_ptr(block_t *block) : m_block(block) {}

        block_t *m_block = nullptr;
    };

    // A weak reference: a plain pointer to the object, counted in the block's weak count.
    template <typename T, typename C> class weak_swine_ptr
    {
    public:
        weak_swine_ptr() = default;

        weak_swine_ptr(const swine_ptr<T, C> &strong) : m_object(strong.get())
        {
            if (m_object) {
                strong.m_block->m_weak.fetch_add(1, std::memory_order_relaxed);
            }
        }

        weak_swine_ptr(const weak_swine_ptr &other) : m_object(other.m_object)
        {
            if (m_object) {
                detail::swine_block<T, C>::fromObject(m_object)->m_weak.fetch_add(1, std::memory_order_relaxed);
            }
        }

        weak_swine_ptr(weak_swine_ptr &&other) noexcept : m_object(std::exchange(other.m_object, nullptr)) {}

        weak_swine_ptr &operator=(weak_swine_ptr other) noexcept
        {
            std::swap(m_object, other.m_object);
            return *this;
        }

        ~weak_swine_ptr() { reset(); }

        void reset()
        {
            if (auto *object = std::exchange(m_object, nullptr)) {
                swine_ptr<T, C>::release_weak(object);
            }
        }

        // The object's address; it may already be destroyed.
        T *get() const { return m_object; }
        explicit operator bool() const { return m_object != nullptr; }

        // Throws "Object no longer available" once the object is gone, and for an
        // empty weak pointer, which has no block to read.
        swine_ptr<T, C> lock() const
        {
            if (!m_object) {
                throwObjectNoLongerAvailable();
            }
            return swine_ptr<T, C>::safe_lock_weak(m_object);
        }

        // As lock(), empty instead of throwing: for callers that meet gone objects
        // as a matter of course.
        swine_ptr<T, C> try_lock() const
        {
            return m_object ? swine_ptr<T, C>::try_lock_weak(m_object) : swine_ptr<T, C>();
        }

        bool operator==(const weak_swine_ptr &other) const { return m_object == other.m_object; }

    private:
        T *m_object = nullptr;
    };

    // Makes an object behind a fresh block with strong count 1. When T's constructor
    // throws, the block is freed and the exception goes on.
    template <typename T, typename C = std::uint64_t, typename... Args> swine_ptr<T, C> make_swine_with(Args &&...args)
    {
        using block_t = detail::swine_block<T, C>;
        auto *block = block_t::allocate();
        try {
            new (block->m_object) T(std::forward<Args>(args)...);
        } catch (...) {
            delete block;
            throw;
        }
        block->m_strong.store(1, std::memory_order_relaxed);
        block->m_weak.store(1, std::memory_order_relaxed);
        return swine_ptr<T, C>(block);
    }

    template <typename T, typename... Args> swine_ptr<T> make_swine(Args &&...args)
    {
        return make_swine_with<T, std::uint64_t>(std::forward<Args>(args)...);
    }

}
