#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>

#include "core/collections/b_index/heap.hpp"
#include "core/collections/b_index/packed_item.hpp"
#include "core/collections/b_index/sorted_search.hpp"
#include "core/collections/b_index/sv_errors.hpp"
#include "core/collections/vector/joinable_const_iterator.hpp"

namespace tvx
{

    // The state word of a sorted-vector record. Every creation writes plain; a
    // compact record is compacted after each erase from it. Reallocation and block
    // splits carry the word over unchanged.
    enum class sv_state : std::uint32_t
    {
        plain = 0,
        compact = 1,
    };

#pragma pack(push, 1)

    // The sorted-vector record: u32 capacity, u32 size, u32 state, then `capacity`
    // slots of sizeof(T) bytes from byte 12; the first `size` hold the items in
    // non-decreasing order under Comp (equivalent items may stand side by side).
    // The allocation is exactly 12 + capacity × sizeof(T) bytes. Items are copied
    // in and out bytewise: they lie at any byte.
    //
    // Every add checks that the slots suffice and raises InternalException
    // "Sorted vector capacity exceeded: ..." before writing when they do not.
    // Operations that call a hook or a callback keep the size right after every
    // item, so an exception leaves a sorted record of exactly the items it holds.
    template <typename T, typename Comp = std::less<T>> class o_sv_container
    {
    public:
        using hook_t = std::function<void(const T &)>;
        using callback_t = std::function<void(T)>;
        using const_iterator = packed_item_iterator<T>;

        static constexpr std::uint64_t HEADER = 12;

        std::uint32_t m_capacity;
        std::uint32_t m_size;
        std::uint32_t m_state;

        o_sv_container(std::uint32_t capacity, sv_state state)
            : m_capacity(capacity)
            , m_size(0)
            , m_state(static_cast<std::uint32_t>(state))
        {
        }

        static constexpr std::uint64_t measure(std::uint64_t capacity) { return HEADER + capacity * sizeof(T); }

        std::uint32_t size() const { return m_size; }
        std::uint32_t capacity() const { return m_capacity; }
        bool empty() const { return m_size == 0; }
        sv_state state() const { return static_cast<sv_state>(m_state); }

        const std::byte *items() const { return reinterpret_cast<const std::byte *>(this) + HEADER; }
        std::byte *items() { return reinterpret_cast<std::byte *>(this) + HEADER; }
        const std::byte *itemAt(std::uint64_t i) const { return items() + i * sizeof(T); }
        std::byte *itemAt(std::uint64_t i) { return items() + i * sizeof(T); }

        T at(std::uint64_t i) const { return loadItem<T>(itemAt(i)); }
        void set(std::uint64_t i, const T &item) { storeItem(itemAt(i), item); }
        T front() const { return at(0); }
        T back() const { return at(m_size - 1); }

        const_iterator begin() const { return const_iterator(items()); }
        const_iterator end() const { return const_iterator(itemAt(m_size)); }

        // A joinable cursor over the stored items, on the first (direction > 0) or
        // the last one; it reads the record in place while the record stays mapped.
        joinable_const_iterator<T, Comp> beginJoin(int direction) const
        {
            return joinable_const_iterator<T, Comp>(items(), itemAt(m_size), direction);
        }

        // Where the exact search stops for the key: an equivalent item met by the
        // probes, else the first item not less than it, else size().
        std::uint64_t search(const T &key) const { return sorted_search::probe<T>(items(), 0, m_size, key, Comp()); }

        // The index of an item equivalent to the key, or size().
        std::uint64_t find(const T &key) const
        {
            const std::uint64_t i = search(key);
            return i < m_size && sorted_search::equivalent(at(i), key, Comp()) ? i : m_size;
        }

        // Raises the capacity error unless n more items fit.
        void checkRoom(std::uint64_t n) const
        {
            if (std::uint64_t(m_size) + n > m_capacity) {
                throwSortedVectorFull(std::uint64_t(m_size) + n, m_capacity);
            }
        }

        // Puts the item at `pos`, moving the items from there up by one.
        void insertAt(std::uint64_t pos, const T &item)
        {
            checkRoom(1);
            std::memmove(itemAt(pos + 1), itemAt(pos), (m_size - pos) * sizeof(T));
            set(pos, item);
            ++m_size;
        }

        // Removes the item at `pos`, moving the items behind it down by one.
        void eraseAt(std::uint64_t pos)
        {
            std::memmove(itemAt(pos), itemAt(pos + 1), (m_size - pos - 1) * sizeof(T));
            --m_size;
        }

        // Copies n items from `from` behind the stored ones.
        void append(const std::byte *from, std::uint64_t n)
        {
            checkRoom(n);
            std::memcpy(itemAt(m_size), from, n * sizeof(T));
            m_size += static_cast<std::uint32_t>(n);
        }

        // Merges `count` items that `input` yields in descending order. Each stored
        // and each new item moves once; a new item lands before the stored item
        // equivalent to it that the search meets. Nothing is tested for order or
        // duplicates. REQUIRES: room for count more items (checked).
        template <typename It> void bulkInsertReverseSorted(It input, std::uint64_t count)
        {
            checkRoom(count);
            std::uint64_t e = m_size;
            m_size += static_cast<std::uint32_t>(count);
            for (std::uint64_t i = 0; i < count; ++i, ++input) {
                const T x = *input;
                const std::uint64_t r = count - i;
                const std::uint64_t p = sorted_search::probe<T>(items(), 0, e, x, Comp());
                std::memmove(itemAt(p + r), itemAt(p), (e - p) * sizeof(T));
                set(p + r - 1, x);
                e = p;
            }
        }

        // Erases, for each key of an ascending run, one stored item equivalent to it
        // (a repeated key erases one more), resuming each search where the last
        // erase happened and stopping at the first key beyond every item. The hook
        // sees an item before it goes (a throwing hook leaves it stored); the
        // callback gets a copy after it went. Returns the number erased.
        template <typename It> std::uint64_t bulkEraseSorted(It begin, It end, hook_t hook, callback_t *callback)
        {
            std::uint64_t lo = 0;
            std::uint64_t erased = 0;
            for (; begin != end; ++begin) {
                const T key = *begin;
                const std::uint64_t p = sorted_search::lowerBound<T>(items(), lo, m_size, key, Comp());
                if (p == m_size) {
                    break;
                }
                const T item = at(p);
                if (!sorted_search::equivalent(item, key, Comp())) {
                    continue;
                }
                if (hook) {
                    hook(item);
                }
                eraseAt(p);
                ++erased;
                lo = p;
                if (callback) {
                    (*callback)(item);
                }
            }
            return erased;
        }

        // Merges the items of [begin, end), in any order, leaving out those
        // equivalent to a stored item (which they overwrite, uncounted) or to an
        // item of the run taken before them. The callback sees each item after it
        // was placed. `count` sizes the heap's first storage only. Returns the
        // number placed. REQUIRES: room for every new item (checked per item).
        template <typename It>
        std::uint64_t bulkInsertUnique(It begin, It end, std::uint64_t count, callback_t *callback)
        {
            heap<T, Comp> pending(count);
            for (; begin != end; ++begin) {
                pending.push(*begin);
            }
            std::uint64_t lo = 0;
            std::uint64_t inserted = 0;
            const Comp comp;
            while (!pending.empty()) {
                const T x = pending.front();
                if (lo == m_size) {
                    break;
                }
                const std::uint64_t p = sorted_search::probe<T>(items(), lo, m_size, x, comp);
                if (p == m_size) {
                    break;
                }
                if (sorted_search::equivalent(at(p), x, comp)) {
                    set(p, x);
                } else {
                    insertAt(p, x);
                    ++inserted;
                    if (callback) {
                        (*callback)(x);
                    }
                }
                pending.pop_front();
                lo = p;
            }
            // The rest sorts after every stored item: append, skipping repeats.
            for (; !pending.empty(); pending.pop_front()) {
                const T y = pending.front();
                if (m_size != 0 && !comp(back(), y)) {
                    continue;
                }
                checkRoom(1);
                set(m_size, y);
                ++m_size;
                ++inserted;
                if (callback) {
                    (*callback)(y);
                }
            }
            return inserted;
        }
    };

#pragma pack(pop)

    static_assert(sizeof(o_sv_container<std::uint64_t>) == 12);

}
