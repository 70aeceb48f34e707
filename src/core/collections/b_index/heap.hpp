#pragma once

#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

namespace tvx
{

    // A binary heap in one array: the children of slot i are 2i + 1 and 2i + 2, and
    // no child comes before its parent under Comp (Comp(a, b): a is taken before b),
    // so the front is an item before which nothing comes (with std::less, a smallest
    // one). Equal items come out one after another, in no fixed order. The storage
    // only grows; slots past the size hold stale copies. Transient: one operation or
    // one query iterator owns it.
    template <typename T, typename Comp = std::less<T>> class heap
    {
    public:
        // Storage for `capacity` default items, none in use.
        explicit heap(std::uint64_t capacity = 16, Comp comp = {}) : m_data(capacity), m_comp(std::move(comp)) {}

        // Adds an item; a full storage doubles first (at least 2 slots), in 64 bits.
        void push(const T &item)
        {
            if (m_size == m_data.size()) {
                m_data.resize(m_size > 1 ? m_size * 2 : 2);
            }
            push_unchecked(item);
        }

        // push without the growth test. REQUIRES: size() < capacity().
        // The item rises past every parent it comes before; parents move down into the
        // hole it leaves, which is where a chain of swaps would put them.
        void push_unchecked(const T &item)
        {
            std::uint64_t i = m_size++;
            while (i > 0) {
                const std::uint64_t p = (i - 1) / 2;
                if (!m_comp(item, m_data[p])) {
                    break;
                }
                m_data[i] = m_data[p];
                i = p;
            }
            m_data[i] = item;
        }

        // REQUIRES: not empty.
        const T &front() const { return m_data[0]; }
        T &front() { return m_data[0]; }

        // The item in slot i, for readers that look past the front. REQUIRES: i < size().
        const T &operator[](std::uint64_t i) const { return m_data[i]; }
        // Drops every item; the storage stays.
        void clear() { m_size = 0; }

        std::uint64_t size() const { return m_size; }
        bool empty() const { return m_size == 0; }
        std::uint64_t capacity() const { return m_data.size(); }

        // Removes the front: the last item takes slot 0 and sinks. REQUIRES: not empty.
        void pop_front()
        {
            if (--m_size == 0) {
                return;
            }
            m_data[0] = m_data[m_size];
            if (m_size == 1) {
                return;
            }
            downfix(0);
        }

        // Sinks the item in slot i below every child that comes before it, after it was
        // replaced by one that may belong further down. Of two equal children the right
        // one is taken.
        void downfix(std::uint64_t i)
        {
            const T x = m_data[i];
            for (;;) {
                const std::uint64_t l = 2 * i + 1;
                if (l >= m_size) {
                    break;
                }
                const std::uint64_t r = l + 1 < m_size ? l + 1 : l;
                const std::uint64_t c = m_comp(m_data[l], m_data[r]) ? l : r;
                if (!m_comp(m_data[c], x)) {
                    break;
                }
                m_data[i] = m_data[c];
                i = c;
            }
            m_data[i] = x;
        }

    private:
        std::uint64_t m_size = 0;
        std::vector<T> m_data;
        [[no_unique_address]] Comp m_comp;
    };

}
