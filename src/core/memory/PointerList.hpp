#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <vector>

namespace tvx
{

    class vtypeless;

    // What a list entry holds instead of the pointer itself: a small shared node
    // that names the pointer while it lives and null once it died. The pointer
    // and every entry naming it each own one reference, so the node outlives
    // whichever goes last; the pointer nulls it in its destructor. Nodes are
    // carved from shared blocks, not allocated one by one: only dispose() frees one.
    struct PointerLink
    {
        std::atomic<vtypeless *> m_ptr;
        std::atomic<std::uint32_t> m_refs;

        // Drops one reference, disposing of the node with the last one.
        static void release(PointerLink *link) noexcept
        {
            if (link && link->m_refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
                dispose(link);
            }
        }
        // Frees a node nothing references any more; any thread may call it.
        static void dispose(PointerLink *link) noexcept;
    };

    // An ordered list of persistent pointers that never names a dead one: each
    // entry reads back as the pointer it was given while that pointer lives and
    // as null after it died, so a walk may run while the pointers it meets die
    // (or are listed anew: read by index, the list may grow under the walk). It
    // never dereferences a pointer; it only writes the pointer's link when the
    // pointer is first listed. A pointer may stand in it more than once. Copies
    // share the links. Takes no lock: its owner serialises every call; only the
    // links may be released by other threads.
    class PointerList
    {
    public:
        class const_iterator
        {
        public:
            using iterator_category = std::forward_iterator_tag;
            using value_type = vtypeless *;
            using difference_type = std::ptrdiff_t;
            using pointer = void;
            using reference = vtypeless *;

            const_iterator() = default;
            explicit const_iterator(std::vector<PointerLink *>::const_iterator at) : m_at(at) {}
            vtypeless *operator*() const { return PointerList::read(*m_at); }
            const_iterator &operator++()
            {
                ++m_at;
                return *this;
            }
            const_iterator operator++(int)
            {
                const_iterator before = *this;
                ++m_at;
                return before;
            }
            bool operator==(const const_iterator &other) const { return m_at == other.m_at; }
            bool operator!=(const const_iterator &other) const { return m_at != other.m_at; }

        private:
            std::vector<PointerLink *>::const_iterator m_at;
        };
        using value_type = vtypeless *;
        using iterator = const_iterator;

        PointerList() = default;
        PointerList(std::initializer_list<vtypeless *> pointers);
        PointerList(const PointerList &other);
        PointerList(PointerList &&other) noexcept = default;
        PointerList &operator=(const PointerList &other);
        PointerList &operator=(PointerList &&other) noexcept;
        ~PointerList() { clear(); }

        // Lists the pointer at the end; a null one makes an entry naming nothing.
        void push_back(vtypeless *ptr);
        std::size_t size() const { return m_links.size(); }
        bool empty() const { return m_links.empty(); }
        // The pointer of entry i, null once it died. REQUIRES: i < size().
        vtypeless *operator[](std::size_t i) const { return read(m_links[i]); }
        // REQUIRES: not empty.
        vtypeless *back() const { return read(m_links.back()); }
        const_iterator begin() const { return const_iterator(m_links.begin()); }
        const_iterator end() const { return const_iterator(m_links.end()); }

        void clear() noexcept { truncate(0); }
        // Keeps the first `size` entries; a longer size keeps every entry.
        void truncate(std::size_t size) noexcept;
        // The pointers of the entries from `from` on that still live, in list order.
        std::vector<vtypeless *> live(std::size_t from = 0) const;
        // Every entry of `from` now names `to`, which is listed in its place.
        void replace(const vtypeless *from, vtypeless *to);
        // Takes the latest entry of the pointer out; false when it has none.
        bool eraseLatest(const vtypeless *ptr);

        // Entry by entry, a dead pointer comparing as null.
        bool operator==(const std::vector<vtypeless *> &pointers) const;
        bool operator==(const PointerList &other) const;

        // The blocks of links allocated now, by every thread.
        static std::size_t linkBlocks() noexcept;

    private:
        std::vector<PointerLink *> m_links;

        static vtypeless *read(const PointerLink *link)
        {
            return link ? link->m_ptr.load(std::memory_order_acquire) : nullptr;
        }
        // The pointer's link, made on its first listing, with one more reference
        // for the entry about to hold it.
        static PointerLink *linkFor(vtypeless *ptr);
        static const PointerLink *linkOf(const vtypeless *ptr);
    };

}
