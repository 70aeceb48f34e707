#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <utility>

#include "core/collections/b_index/packed_item.hpp"
#include "core/collections/vector/item_window.hpp"

namespace tvx
{

    // InternalException "Operation not permitted over bounded iterator": joinBound on
    // a sorted-array iterator that has a limit.
    [[noreturn]] void throwJoinBoundOverLimit();

    // A T whose every byte is zero (the bound of an unset limit, a failed peek).
    template <typename T> T zeroItem()
    {
        T item;
        std::memset(static_cast<void *>(&item), 0, sizeof(T));
        return item;
    }

    // The limit of a joinable iterator: an optional exclusive stop key in the
    // iterator's direction. The bound itself never passes; direction 0 passes
    // nothing once set.
    template <typename T, typename Comp = std::less<T>> class BoundCheck
    {
    public:
        BoundCheck() = default;
        explicit BoundCheck(int direction) : m_direction(direction) {}

        // Whether the key lies inside the limit; any key the comparison accepts.
        template <typename KeyT> bool operator()(const KeyT &key) const
        {
            if (!m_active) {
                return true;
            }
            if (m_direction > 0) {
                return Comp()(key, m_bound);
            }
            if (m_direction < 0) {
                return Comp()(m_bound, key);
            }
            return false;
        }

        void set(const T &bound)
        {
            m_bound = bound;
            m_active = true;
        }

        bool isActive() const { return m_active; }
        const T &getBound() const { return m_bound; }
        int getDirection() const { return m_direction; }

    private:
        int m_direction = 0;
        bool m_active = false;
        T m_bound = zeroItem<T>();
    };

    // The searches of the joinable iterators over items of T stored back to back
    // (at any byte), for any key the comparison accepts. Both stop on the first
    // probe equivalent to the key; with equal keys the item found is the one the
    // bisection meets first. They return `none` when nothing qualifies.
    template <typename T, typename Comp> struct joinable_search
    {
        static T at(const std::byte *p) { return loadItem<T>(p); }

        static std::uint64_t count(const std::byte *lo, const std::byte *hi) { return std::uint64_t(hi - lo) / sizeof(T); }

        // The first item of [lo, hi) not below the key.
        template <typename KeyT>
        static const std::byte *forward(const std::byte *lo, const std::byte *hi, const KeyT &key,
                                        const std::byte *none)
        {
            const Comp comp;
            while (count(lo, hi) > 2) {
                const std::byte *mid = lo + (count(lo, hi) / 2) * sizeof(T);
                const T m = at(mid);
                if (comp(key, m)) {
                    hi = mid + sizeof(T);
                } else if (comp(m, key)) {
                    lo = mid + sizeof(T);
                } else {
                    return mid;
                }
            }
            for (; lo < hi; lo += sizeof(T)) {
                if (!comp(at(lo), key)) {
                    return lo;
                }
            }
            return none;
        }

        // The last item of [lo, hi) not above the key.
        template <typename KeyT>
        static const std::byte *backward(const std::byte *lo, const std::byte *hi, const KeyT &key,
                                         const std::byte *none)
        {
            const Comp comp;
            while (count(lo, hi) > 2) {
                const std::byte *mid = lo + (count(lo, hi) / 2) * sizeof(T);
                const T m = at(mid);
                if (comp(m, key)) {
                    lo = mid;
                } else if (comp(key, m)) {
                    hi = mid;
                } else {
                    return mid;
                }
            }
            while (hi > lo) {
                hi -= sizeof(T);
                if (!comp(key, at(hi))) {
                    return hi;
                }
            }
            return none;
        }

        // Whether the item at p and a neighbour inside [lo, hi) are both equivalent
        // to the key: where the bisection's choice among equal items depends on its
        // range.
        template <typename KeyT>
        static bool equalRun(const std::byte *lo, const std::byte *hi, const std::byte *p, const KeyT &key)
        {
            const Comp comp;
            const auto same = [&](const std::byte *q) {
                const T item = at(q);
                return !comp(item, key) && !comp(key, item);
            };
            if (!same(p)) {
                return false;
            }
            return (p != lo && same(p - sizeof(T))) || (p + sizeof(T) != hi && same(p + sizeof(T)));
        }

        // forward() over [lo, hi), first narrowed by probes at doubling distances from
        // lo: a join lands near where it starts, so it reads a few cache lines instead
        // of bisecting the whole rest. Finds the item forward() finds (a run of items
        // equal to the key is searched again over the whole range).
        template <typename KeyT>
        static const std::byte *gallopForward(const std::byte *lo, const std::byte *hi, const KeyT &key,
                                              const std::byte *none)
        {
            const Comp comp;
            const std::byte *from = lo;
            for (std::uint64_t step = 1;; step *= 2) {
                const std::uint64_t left = count(from, hi);
                if (left == 0) {
                    return none;
                }
                const std::byte *probe = step >= left ? hi - sizeof(T) : from + (step - 1) * sizeof(T);
                if (!comp(at(probe), key)) {
                    const std::byte *found = forward(from, probe + sizeof(T), key, none);
                    return equalRun(lo, hi, found, key) ? forward(lo, hi, key, none) : found;
                }
                from = probe + sizeof(T);
            }
        }

        // backward() over [lo, hi), narrowed by probes at doubling distances below hi.
        template <typename KeyT>
        static const std::byte *gallopBackward(const std::byte *lo, const std::byte *hi, const KeyT &key,
                                               const std::byte *none)
        {
            const Comp comp;
            const std::byte *to = hi;
            for (std::uint64_t step = 1;; step *= 2) {
                const std::uint64_t left = count(lo, to);
                if (left == 0) {
                    return none;
                }
                const std::byte *probe = step >= left ? lo : to - step * sizeof(T);
                if (!comp(key, at(probe))) {
                    const std::byte *found = backward(probe, to, key, none);
                    return equalRun(lo, hi, found, key) ? backward(lo, hi, key, none) : found;
                }
                to = probe;
            }
        }
    };

    // The joinable cursor over one sorted array of T in mapped memory: steps in
    // both directions, joins to a key, a rewind to a key (joinBound), a look back
    // that does not move (peek) and an exclusive limit. It owns nothing: the items
    // must stay mapped and unchanged while it is used; copies share them.
    //
    // Items lie at any byte, so positions are byte pointers and an item is never
    // referenced in place: operator* copies the current item into the iterator and
    // returns that copy, valid until the iterator moves or is dereferenced again.
    // Keys are of any type the comparison accepts.
    template <typename T, typename Comp = std::less<T>> class joinable_const_iterator
    {
        using search = joinable_search<T, Comp>;

    public:
        using item_type = T;
        using comp_type = Comp;

        // The placeholder before any array is attached: at its end, direction -1,
        // no limit (of direction 0).
        joinable_const_iterator() = default;

        // Over the items of [begin, end), on the first item (direction > 0) or the
        // last one; at the end over an empty array. No limit.
        joinable_const_iterator(const std::byte *begin, const std::byte *end, int direction)
            : m_begin(begin)
            , m_end(end)
            , m_current(direction > 0 || begin == end ? begin : end - sizeof(T))
            , m_direction(direction)
            , m_bound_check(direction)
        {
        }

        joinable_const_iterator(const T *begin, const T *end, int direction)
            : joinable_const_iterator(reinterpret_cast<const std::byte *>(begin),
                                      reinterpret_cast<const std::byte *>(end), direction)
        {
        }

        bool isEnd() const { return m_current == m_end; }

        // REQUIRES: not at the end.
        const T &operator*() const
        {
            m_item = loadItem<T>(m_current);
            return m_item;
        }

        const T *operator->() const { return &**this; }

        void stop() { m_current = m_end; }

        bool hasLimit() const { return m_bound_check.isActive(); }
        const T &getLimit() const { return m_bound_check.getBound(); }
        int getDirection() const { return m_direction; }

        // The array and the position, for holders that read items in place.
        const std::byte *beginBytes() const { return m_begin; }
        const std::byte *endBytes() const { return m_end; }
        const std::byte *position() const { return m_current; }
        // The items and the current one; empty at the end and with a limit, which
        // an in-place reader would not see.
        ItemWindow window() const
        {
            if (m_current == m_end || hasLimit()) {
                return {};
            }
            return {m_begin, m_end, m_current};
        }
        // Onto an item of the window lent last, where a reader of it got: where a
        // join to that item's key goes when the items hold the key once.
        // REQUIRES: item in [begin, end) of a window lent since the last move.
        void seat(const std::byte *item) { m_current = item; }

        // REQUIRES: not at the end.
        joinable_const_iterator &operator++()
        {
            m_current += sizeof(T);
            if (m_current != m_end && !passes(m_current)) {
                m_current = m_end;
            }
            return *this;
        }

        // From the first item to the end. REQUIRES: not at the end.
        joinable_const_iterator &operator--()
        {
            if (m_current == m_begin) {
                m_current = m_end;
                return *this;
            }
            m_current -= sizeof(T);
            if (!passes(m_current)) {
                m_current = m_end;
            }
            return *this;
        }

        // Steps as ++ (up) or -- would until the current item is one `accept`
        // takes, the current one tested first; false, at the end, when no item left
        // in that direction is. Each item is read in place once.
        // REQUIRES: no limit.
        template <typename Accept> bool seekAccepted(bool up, const Accept &accept)
        {
            if (m_current == m_end) {
                return false;
            }
            if (up) {
                for (const std::byte *at = m_current; at != m_end; at += sizeof(T)) {
                    if (accept(loadItem<T>(at))) {
                        m_current = at;
                        return true;
                    }
                }
            } else {
                for (const std::byte *at = m_current + sizeof(T); at != m_begin;) {
                    at -= sizeof(T);
                    if (accept(loadItem<T>(at))) {
                        m_current = at;
                        return true;
                    }
                }
            }
            m_current = m_end;
            return false;
        }

        // Forward (direction > 0): the first item not below the key from the current
        // one on; otherwise the last item not above it up to the current one (all
        // items at the end). Never moves against its direction. True when it stands
        // on an item inside the limit; else it is at the end.
        template <typename KeyT> bool join(const KeyT &key, int direction)
        {
            if (direction > 0) {
                m_current = search::gallopForward(m_current, m_end, key, m_end);
            } else {
                m_current = search::gallopBackward(m_begin, upTo(), key, m_end);
            }
            if (m_current == m_end) {
                return false;
            }
            if (!passes(m_current)) {
                m_current = m_end;
                return false;
            }
            return true;
        }

        // Back to the first item not below the key among the items up to the current
        // one; stays when none reaches the key, and at the end (where the search
        // would start past the items). Throws with a limit set (set bounds first,
        // limits next).
        template <typename KeyT> void joinBound(const KeyT &key)
        {
            if (hasLimit()) {
                throwJoinBoundOverLimit();
            }
            if (m_current == m_end) {
                return;
            }
            const std::byte *hi = m_current + sizeof(T);
            const std::byte *found = search::forward(m_begin, hi, key, hi);
            if (found != hi) {
                m_current = found;
            }
        }

        // The greatest item not above the key among the items up to the current one
        // (all items at the end), with true; a zero item and false when there is
        // none or it fails the limit. Does not move.
        template <typename KeyT> std::pair<T, bool> peek(const KeyT &key) const
        {
            const std::byte *found = search::backward(m_begin, upTo(), key, m_end);
            if (found == m_end || !passes(found)) {
                return {zeroItem<T>(), false};
            }
            return {loadItem<T>(found), true};
        }

        // Sets the limit (its direction stays the iterator's). False, and at the
        // end, when the current item fails it; true otherwise, also at the end.
        bool limitBy(const T &key)
        {
            m_bound_check.set(key);
            if (m_current == m_end || passes(m_current)) {
                return true;
            }
            m_current = m_end;
            return false;
        }

        // Whether the neighbour in the iterator's direction has the same key; the
        // limit is not consulted. REQUIRES: not at the end.
        bool isNextKeyDuplicated() const
        {
            const std::byte *next;
            if (m_direction > 0) {
                next = m_current + sizeof(T);
                if (next == m_end) {
                    return false;
                }
            } else {
                if (m_current == m_begin) {
                    return false;
                }
                next = m_current - sizeof(T);
            }
            const T a = loadItem<T>(m_current);
            const T b = loadItem<T>(next);
            const Comp comp;
            return !comp(a, b) && !comp(b, a);
        }

    private:
        const std::byte *m_begin = nullptr;
        const std::byte *m_end = nullptr;
        [[no_unique_address]] Comp m_comp;
        const std::byte *m_current = nullptr;
        int m_direction = -1;
        BoundCheck<T, Comp> m_bound_check;
        mutable T m_item = zeroItem<T>();

        // The end of the items a backward search may see: up to the current item,
        // or every item at the end.
        const std::byte *upTo() const { return m_current == m_end ? m_end : m_current + sizeof(T); }

        bool passes(const std::byte *at) const { return !hasLimit() || m_bound_check(loadItem<T>(at)); }
    };

}
