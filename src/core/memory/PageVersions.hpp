#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>

namespace tvx
{

    // The few entries a page map keeps of one page, in a sequence: the first N
    // in place, so that most pages (one or two versions) need no heap array and a
    // lookup reads them from the table's own bucket; more move to the heap, and
    // back in place once fewer than N are left.
    // Moves are cheap and never throw (the open-addressing table moves entries
    // when it inserts, erases and grows); a move leaves the source empty.
    // Pointers to elements are invalidated by every insert and erase.
    template <typename T, std::uint32_t N> class PageVersions
    {
        static_assert(N > 0);
        static_assert(std::is_nothrow_move_constructible_v<T> && std::is_nothrow_move_assignable_v<T>);

    public:
        PageVersions() noexcept {}
        PageVersions(const PageVersions &) = delete;
        PageVersions &operator=(const PageVersions &) = delete;

        PageVersions(PageVersions &&other) noexcept { take(other); }

        PageVersions &operator=(PageVersions &&other) noexcept
        {
            if (this != &other) {
                reset();
                take(other);
            }
            return *this;
        }

        ~PageVersions() { reset(); }

        std::uint32_t size() const { return m_size; }
        bool empty() const { return m_size == 0; }
        T *begin() { return data(); }
        T *end() { return data() + m_size; }
        const T *begin() const { return data(); }
        const T *end() const { return data() + m_size; }
        T &operator[](std::uint32_t i) { return data()[i]; }
        const T &operator[](std::uint32_t i) const { return data()[i]; }

        // Inserts `value` before `at` (a position of this sequence); returns it.
        T *insert(const T *at, T value)
        {
            const std::uint32_t index = static_cast<std::uint32_t>(at - data());
            if (m_size == m_capacity) {
                grow(index, std::move(value));
                return data() + index;
            }
            T *items = data();
            if (index == m_size) {
                std::construct_at(items + m_size, std::move(value));
            } else {
                std::construct_at(items + m_size, std::move(items[m_size - 1]));
                std::move_backward(items + index, items + m_size - 1, items + m_size);
                items[index] = std::move(value);
            }
            ++m_size;
            return items + index;
        }

        // Removes [first, last) of this sequence.
        void erase(const T *first, const T *last)
        {
            T *items = data();
            const std::uint32_t from = static_cast<std::uint32_t>(first - items);
            const std::uint32_t count = static_cast<std::uint32_t>(last - first);
            if (count == 0) {
                return;
            }
            std::move(items + from + count, items + m_size, items + from);
            std::destroy(items + m_size - count, items + m_size);
            m_size -= count;
            // Not at N: a page going back and forth over N would allocate each time.
            if (onHeap() && m_size < N) {
                shrink();
            }
        }

        void erase(const T *at) { erase(at, at + 1); }

    private:
        std::uint32_t m_size = 0;
        // Above N: the elements are on the heap.
        std::uint32_t m_capacity = N;
        union Store
        {
            Store() noexcept {}
            ~Store() {}

            T m_inline[N];
            T *m_heap;
        } m_store;

        bool onHeap() const { return m_capacity > N; }
        T *data() { return onHeap() ? m_store.m_heap : m_store.m_inline; }
        const T *data() const { return onHeap() ? m_store.m_heap : m_store.m_inline; }

        static T *allocate(std::uint32_t capacity)
        {
            return static_cast<T *>(::operator new(sizeof(T) * capacity, std::align_val_t {alignof(T)}));
        }

        static void deallocate(T *items) { ::operator delete(items, std::align_val_t {alignof(T)}); }

        // Moves the elements into a heap array twice as large, `value` at `index`.
        void grow(std::uint32_t index, T value)
        {
            const std::uint32_t capacity = 2 * m_capacity;
            T *items = allocate(capacity);
            T *old = data();
            std::uninitialized_move(old, old + index, items);
            std::construct_at(items + index, std::move(value));
            std::uninitialized_move(old + index, old + m_size, items + index + 1);
            std::destroy(old, old + m_size);
            if (onHeap()) {
                deallocate(old);
            }
            m_store.m_heap = items;
            m_capacity = capacity;
            ++m_size;
        }

        // Back in place. REQUIRES: on the heap, with fewer than N elements.
        void shrink()
        {
            T *items = m_store.m_heap;
            std::uninitialized_move(items, items + m_size, m_store.m_inline);
            std::destroy(items, items + m_size);
            deallocate(items);
            m_capacity = N;
        }

        // REQUIRES: this holds nothing.
        void take(PageVersions &other) noexcept
        {
            if (other.onHeap()) {
                m_store.m_heap = other.m_store.m_heap;
                m_capacity = other.m_capacity;
            } else {
                std::uninitialized_move(other.m_store.m_inline, other.m_store.m_inline + other.m_size,
                                        m_store.m_inline);
                std::destroy(other.m_store.m_inline, other.m_store.m_inline + other.m_size);
            }
            m_size = other.m_size;
            other.m_size = 0;
            other.m_capacity = N;
        }

        void reset() noexcept
        {
            T *items = data();
            std::destroy(items, items + m_size);
            if (onHeap()) {
                deallocate(items);
            }
            m_size = 0;
            m_capacity = N;
        }
    };

}
