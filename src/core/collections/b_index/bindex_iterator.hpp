#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <type_traits>
#include <utility>

#include "core/collections/vector/joinable_const_iterator.hpp"
#include "core/vspace/make_shared_void.hpp"

namespace tvx
{
    template <typename T, typename Comp> class o_sv_container;
    template <typename T, typename AddrT, typename Comp> class v_bindex_joinable_const_iterator;
}

namespace tvx::bindex::iterator
{

    // InternalException "increment out of bounds with empty const iterator" (both
    // steps) and "attempt to dereference end iterator": the empty form's iterator.
    [[noreturn]] void throwIncrementEmpty();
    [[noreturn]] void throwDecrementEmpty();
    [[noreturn]] void throwDereferenceEmpty();

    // The iterator of the empty form: no state, always at its end.
    template <typename AddrT> struct empty_joinable_const
    {
    };

    // The iterators of the one-item, array and sorted-vector forms: sorted-array
    // cursors (over the form handle's item, or the form's mapped record) whose
    // names select the operations of their form.
    template <typename T, typename AddrT, typename Comp = std::less<T>>
    class itty_joinable_const : public joinable_const_iterator<T, Comp>
    {
    public:
        // One item has no neighbour to repeat its key.
        using is_single_item = void;

        // Over the one item, which must outlive the iterator.
        itty_joinable_const(const T &item, int direction)
            : joinable_const_iterator<T, Comp>(&item, &item + 1, direction)
        {
        }
    };

    template <typename T, std::size_t N, typename AddrT, typename Comp = std::less<T>>
    class array_joinable_const : public joinable_const_iterator<T, Comp>
    {
    public:
        // Over the N items stored back to back from `items` (at any byte).
        array_joinable_const(const std::byte *items, int direction)
            : joinable_const_iterator<T, Comp>(items, items + N * sizeof(T), direction)
        {
        }
    };

    template <typename T, typename AddrT, typename Comp = std::less<T>>
    class sorted_vector_joinable_const : public joinable_const_iterator<T, Comp>
    {
    public:
        // Over the items of a mapped sorted-vector record.
        sorted_vector_joinable_const(const o_sv_container<T, Comp> &record, int direction)
            : joinable_const_iterator<T, Comp>(record.beginJoin(direction))
        {
        }
    };

    // The b-index form's tag; its operations drive a v_bindex_joinable_const_iterator.
    template <typename T, typename AddrT, typename Comp = std::less<T>> struct bindex_joinable_const
    {
    };

    // The object an iterator tag's operations read.
    template <typename Tag> struct object_of
    {
        using type = Tag;
    };

    template <typename T, typename AddrT, typename Comp> struct object_of<bindex_joinable_const<T, AddrT, Comp>>
    {
        using type = v_bindex_joinable_const_iterator<T, AddrT, Comp>;
    };

    template <typename Tag> using object_t = typename object_of<Tag>::type;

    template <typename Tag> struct is_empty_tag : std::false_type
    {
    };

    template <typename AddrT> struct is_empty_tag<empty_joinable_const<AddrT>> : std::true_type
    {
    };

    template <typename Tag> object_t<Tag> &objectOf(void *it) { return *static_cast<object_t<Tag> *>(it); }

    template <typename Tag> const object_t<Tag> &objectOf(const void *it)
    {
        return *static_cast<const object_t<Tag> *>(it);
    }

    // The operations, one functor per slot, instantiated per item type and tag.
    // The empty form's ignore their iterator argument.

    template <typename T, typename Tag> struct IncrementFunctor
    {
        static void execute(void *it)
        {
            if constexpr (is_empty_tag<Tag>::value) {
                throwIncrementEmpty();
            } else {
                ++objectOf<Tag>(it);
            }
        }
    };

    template <typename T, typename Tag> struct DecrementFunctor
    {
        static void execute(void *it)
        {
            if constexpr (is_empty_tag<Tag>::value) {
                throwDecrementEmpty();
            } else {
                --objectOf<Tag>(it);
            }
        }
    };

    // A pointer to the iterator's copy of the current item, valid until it moves.
    template <typename T, typename Tag> struct ConstDerefFunctor
    {
        static const T *execute(const void *it)
        {
            if constexpr (is_empty_tag<Tag>::value) {
                throwDereferenceEmpty();
            } else {
                return &*objectOf<Tag>(it);
            }
        }
    };

    template <typename T, typename Tag> struct IsEndFunctor
    {
        static bool execute(const void *it)
        {
            if constexpr (is_empty_tag<Tag>::value) {
                return true;
            } else {
                return objectOf<Tag>(it).isEnd();
            }
        }
    };

    template <typename T, typename Tag> struct StopFunctor
    {
        static void execute(void *it)
        {
            if constexpr (!is_empty_tag<Tag>::value) {
                objectOf<Tag>(it).stop();
            }
        }
    };

    template <typename T, typename Tag> struct JoinFunctor
    {
        static bool execute(void *it, const T &key, int direction)
        {
            if constexpr (is_empty_tag<Tag>::value) {
                return false;
            } else {
                return objectOf<Tag>(it).join(key, direction);
            }
        }
    };

    template <typename T, typename Tag> struct JoinBoundFunctor
    {
        static void execute(void *it, const T &key)
        {
            if constexpr (!is_empty_tag<Tag>::value) {
                objectOf<Tag>(it).joinBound(key);
            }
        }
    };

    template <typename T, typename Tag> struct PeekFunctor
    {
        static std::pair<T, bool> execute(const void *it, const T &key)
        {
            if constexpr (is_empty_tag<Tag>::value) {
                return {key, false};
            } else {
                return objectOf<Tag>(it).peek(key);
            }
        }
    };

    template <typename T, typename Tag> struct LimitByFunctor
    {
        static bool execute(void *it, const T &key)
        {
            if constexpr (is_empty_tag<Tag>::value) {
                return false;
            } else {
                return objectOf<Tag>(it).limitBy(key);
            }
        }
    };

    template <typename T, typename Tag> struct HasLimitFunctor
    {
        static bool execute(const void *it)
        {
            if constexpr (is_empty_tag<Tag>::value) {
                return false;
            } else {
                return objectOf<Tag>(it).hasLimit();
            }
        }
    };

    // A pointer to the bound; null for the empty form, which has no limit.
    template <typename T, typename Tag> struct GetLimitFunctor
    {
        static const T *execute(const void *it)
        {
            if constexpr (is_empty_tag<Tag>::value) {
                return nullptr;
            } else {
                return &objectOf<Tag>(it).getLimit();
            }
        }
    };

    // An independent copy, standing where the iterator stands, with its limit.
    template <typename T, typename Tag> struct CloneFunctor
    {
        static std::shared_ptr<void> execute(const void *it)
        {
            if constexpr (is_empty_tag<Tag>::value) {
                return make_shared_void<Tag>();
            } else {
                return make_shared_void<object_t<Tag>>(objectOf<Tag>(it));
            }
        }
    };

    template <typename T, typename Tag> struct IsNextKeyDuplicatedFunctor
    {
        static bool execute(const void *it)
        {
            if constexpr (is_empty_tag<Tag>::value) {
                return false;
            } else if constexpr (requires { typename Tag::is_single_item; }) {
                return false;
            } else {
                return objectOf<Tag>(it).isNextKeyDuplicated();
            }
        }
    };

    // Up to n items into out, each followed by a step back, stopping at the end:
    // a batch for one call through the record instead of three per item.
    template <typename T, typename Tag> struct TakeBackFunctor
    {
        static std::size_t execute(void *it, T *out, std::size_t n)
        {
            if constexpr (is_empty_tag<Tag>::value) {
                return 0;
            } else {
                auto &object = objectOf<Tag>(it);
                std::size_t count = 0;
                for (; count < n && !object.isEnd(); ++count) {
                    out[count] = *object;
                    --object;
                }
                return count;
            }
        }
    };

    // The loaded items in place, as the form's cursor lends them; none for the empty form.
    template <typename T, typename Tag> struct WindowFunctor
    {
        static ItemWindow execute(const void *it)
        {
            if constexpr (is_empty_tag<Tag>::value) {
                return {};
            } else {
                return objectOf<Tag>(it).window();
            }
        }
    };

    // Onto an item of the window lent last; nothing for the empty form, which lends none.
    template <typename T, typename Tag> struct SeatFunctor
    {
        static void execute(void *it, const std::byte *item)
        {
            if constexpr (!is_empty_tag<Tag>::value) {
                objectOf<Tag>(it).seat(item);
            }
        }
    };

    // The joinable iterator of a morphing index of any form: it owns the form's
    // iterator object and carries the sixteen operations of that form's tag, each
    // called with the raw pointer. A record without an object counts as at its end.
    // It refers to the form's storage without keeping the index alive: the index
    // must not change while the record (or a clone) is used.
    template <typename T> class any_joinable_const
    {
    public:
        std::shared_ptr<void> m_ptr;
        void *m_instance = nullptr;
        void (*Increment)(void *) = nullptr;
        void (*Decrement)(void *) = nullptr;
        const T *(*ConstDeref)(const void *) = nullptr;
        bool (*IsEnd)(const void *) = nullptr;
        void (*Stop)(void *) = nullptr;
        bool (*Join)(void *, const T &, int) = nullptr;
        void (*JoinBound)(void *, const T &) = nullptr;
        std::pair<T, bool> (*Peek)(const void *, const T &) = nullptr;
        bool (*LimitBy)(void *, const T &) = nullptr;
        bool (*HasLimit)(const void *) = nullptr;
        const T *(*GetLimit)(const void *) = nullptr;
        std::shared_ptr<void> (*Clone)(const void *) = nullptr;
        bool (*IsNextKeyDuplicated)(const void *) = nullptr;
        std::size_t (*TakeBack)(void *, T *, std::size_t) = nullptr;
        ItemWindow (*Window)(const void *) = nullptr;
        void (*Seat)(void *, const std::byte *) = nullptr;

        // A record without an iterator.
        any_joinable_const() = default;

        // The record over an object of the tag's kind (as Begin made it), with the
        // tag's operations.
        template <typename Tag> static any_joinable_const make(std::shared_ptr<void> object)
        {
            any_joinable_const r;
            r.m_instance = object.get();
            r.m_ptr = std::move(object);
            r.Increment = &IncrementFunctor<T, Tag>::execute;
            r.Decrement = &DecrementFunctor<T, Tag>::execute;
            r.ConstDeref = &ConstDerefFunctor<T, Tag>::execute;
            r.IsEnd = &IsEndFunctor<T, Tag>::execute;
            r.Stop = &StopFunctor<T, Tag>::execute;
            r.Join = &JoinFunctor<T, Tag>::execute;
            r.JoinBound = &JoinBoundFunctor<T, Tag>::execute;
            r.Peek = &PeekFunctor<T, Tag>::execute;
            r.LimitBy = &LimitByFunctor<T, Tag>::execute;
            r.HasLimit = &HasLimitFunctor<T, Tag>::execute;
            r.GetLimit = &GetLimitFunctor<T, Tag>::execute;
            r.Clone = &CloneFunctor<T, Tag>::execute;
            r.IsNextKeyDuplicated = &IsNextKeyDuplicatedFunctor<T, Tag>::execute;
            r.TakeBack = &TakeBackFunctor<T, Tag>::execute;
            r.Window = &WindowFunctor<T, Tag>::execute;
            r.Seat = &SeatFunctor<T, Tag>::execute;
            return r;
        }

        // The same operations through the record; all but isEnd require an object.
        bool isEnd() const { return m_instance == nullptr || IsEnd(m_instance); }
        const T &operator*() const { return *ConstDeref(m_instance); }
        const T *operator->() const { return ConstDeref(m_instance); }

        any_joinable_const &operator++()
        {
            Increment(m_instance);
            return *this;
        }

        any_joinable_const &operator--()
        {
            Decrement(m_instance);
            return *this;
        }

        void stop() { Stop(m_instance); }
        bool join(const T &key, int direction) { return Join(m_instance, key, direction); }
        void joinBound(const T &key) { JoinBound(m_instance, key); }
        std::pair<T, bool> peek(const T &key) const { return Peek(m_instance, key); }
        bool limitBy(const T &key) { return LimitBy(m_instance, key); }
        bool hasLimit() const { return HasLimit(m_instance); }
        const T *getLimit() const { return GetLimit(m_instance); }
        bool isNextKeyDuplicated() const { return IsNextKeyDuplicated(m_instance); }
        // Up to n items, as many steps back as items; none at the end.
        std::size_t takeBack(T *out, std::size_t n) { return m_instance ? TakeBack(m_instance, out, n) : 0; }
        // The loaded items in place; empty without an object.
        ItemWindow window() const { return m_instance ? Window(m_instance) : ItemWindow {}; }
        // Onto an item of the window lent last. REQUIRES: an object, not moved since.
        void seat(const std::byte *item) { Seat(m_instance, item); }

        // An independent record over a copy of the object, with the same operations.
        any_joinable_const clone() const
        {
            any_joinable_const r = *this;
            r.m_ptr = Clone(m_instance);
            r.m_instance = r.m_ptr.get();
            return r;
        }
    };

    // The iterator objects the small forms' Begin makes (owned without their type),
    // and records over them.

    template <typename AddrT> std::shared_ptr<void> makeEmptyJoinable()
    {
        return make_shared_void<empty_joinable_const<AddrT>>();
    }

    template <typename T, typename AddrT, typename Comp = std::less<T>>
    std::shared_ptr<void> makeIttyJoinable(const T &item, int direction)
    {
        return make_shared_void<itty_joinable_const<T, AddrT, Comp>>(item, direction);
    }

    template <typename T, std::size_t N, typename AddrT, typename Comp = std::less<T>>
    std::shared_ptr<void> makeArrayJoinable(const std::byte *items, int direction)
    {
        return make_shared_void<array_joinable_const<T, N, AddrT, Comp>>(items, direction);
    }

    template <typename T, typename AddrT, typename Comp = std::less<T>>
    std::shared_ptr<void> makeSortedVectorJoinable(const o_sv_container<T, Comp> &record, int direction)
    {
        return make_shared_void<sorted_vector_joinable_const<T, AddrT, Comp>>(record, direction);
    }

    template <typename T, typename AddrT> any_joinable_const<T> beginEmpty()
    {
        return any_joinable_const<T>::template make<empty_joinable_const<AddrT>>(makeEmptyJoinable<AddrT>());
    }

    template <typename T, typename AddrT, typename Comp = std::less<T>>
    any_joinable_const<T> beginItty(const T &item, int direction)
    {
        return any_joinable_const<T>::template make<itty_joinable_const<T, AddrT, Comp>>(
            makeIttyJoinable<T, AddrT, Comp>(item, direction));
    }

    template <typename T, std::size_t N, typename AddrT, typename Comp = std::less<T>>
    any_joinable_const<T> beginArray(const std::byte *items, int direction)
    {
        return any_joinable_const<T>::template make<array_joinable_const<T, N, AddrT, Comp>>(
            makeArrayJoinable<T, N, AddrT, Comp>(items, direction));
    }

    template <typename T, typename AddrT, typename Comp = std::less<T>>
    any_joinable_const<T> beginSortedVector(const o_sv_container<T, Comp> &record, int direction)
    {
        return any_joinable_const<T>::template make<sorted_vector_joinable_const<T, AddrT, Comp>>(
            makeSortedVectorJoinable<T, AddrT, Comp>(record, direction));
    }

}
