#pragma once

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <typeinfo>
#include <utility>

#include "core/collections/b_index/bindex_interface.hpp"
#include "core/collections/b_index/bindex_type.hpp"
#include "core/collections/b_index/bindex_iterator_forms.hpp"
#include "core/collections/b_index/mb_index_generic_input_range.hpp"
#include "core/metaprog/Multimorph.hpp"
#include "core/serialization/Serializable.hpp"

namespace tvx
{

    namespace bindex
    {
        // Selects the constructor of a null handle, on which createNew is called.
        struct null_index_t
        {
            explicit null_index_t() = default;
        };
        inline constexpr null_index_t null_index {};

        // The smallest 6 × 2^k (k ≥ 0) not below `limit`, in u32 arithmetic.
        std::uint32_t sortedVectorLimit(std::uint32_t limit);

        // The failures of the morphing index, each with its function name.
        [[noreturn]] void throwInitialMorphology(type code);
        [[noreturn]] void throwUnknownType();
        [[noreturn]] void throwNotNull(const char *function, const char *type_name);
        [[noreturn]] void throwNotAllowed(const char *function);
        [[noreturn]] void throwDowngrade();
        [[noreturn]] void throwInvalidIndexType();
        [[noreturn]] void throwDetachNotSupported();

        // Item equality, where an item is dropped by value: every byte of a typed item
        // or pair (`sameItem`), the item's own == otherwise (the number; an XValue's
        // field index).
        template <typename T> bool sameItem(const T &a, const T &b)
        {
            if constexpr (requires { a.sameItem(b); }) {
                return a.sameItem(b);
            } else {
                return a == b;
            }
        }
    }

    // The transient handle of a morphing index: an ordered set of unique fixed-size
    // items whose representation follows its size: nothing (0 items), the item in the
    // owner's address value (1), an exact record of 2, 3 or 4 items, a sorted vector
    // up to the limit (48 for every owner), a b-index beyond. The handle holds the
    // current form and its operation table and writes nothing of its own: after every
    // change the owner reads getAddress() and getIndexType() and stores the pair,
    // which is all it needs to open the index again.
    //
    // A change of form builds the new form, and fills it where an insert follows,
    // before it frees the old one, so a failure (an allocation, a callback) leaves
    // the old form and the owner's pair as they were. Sorted
    // vectors and b-indexes never change back to a smaller form. One thread at a time.
    template <typename T, typename AddrT = AddressType<std::uint64_t>, typename Comp = std::less<T>>
    class MorphingBIndex
    {
    public:
        using Definition = bindex::MorphingBIndexDefinition<T, AddrT, Comp>;
        using Interface = bindex::interface::Impl<Definition>;
        using callback_t = typename Definition::callback_t;
        using multimorph_t =
            Multimorph<Interface, typename Definition::empty_t, typename Definition::itty_t,
                       typename Definition::template sequence_t<2>, typename Definition::template sequence_t<3>,
                       typename Definition::template sequence_t<4>, typename Definition::sorted_vector_t,
                       typename Definition::bindex_t>;
        template <int N> using form_t = typename multimorph_t::template type_at<N>;
        using iterator_t = bindex::iterator::any_joinable_const<T>;

        // A new index in form 0, 5 or 6 ("not allowed as initial morphology:" + the
        // printed code otherwise).
        explicit MorphingBIndex(Memspace &memspace, bindex::type initial = bindex::empty, std::uint32_t limit = 48)
            : m_memspace(&memspace)
            , m_max_sv_size(bindex::sortedVectorLimit(limit))
        {
            switch (initial) {
            case bindex::empty:
                m_interface = m_multimorph.template set<0>(make_shared_void<form_t<0>>(memspace));
                break;
            case bindex::sorted_vector:
                m_interface = m_multimorph.template set<5>(make_shared_void<form_t<5>>(memspace));
                break;
            case bindex::bindex:
                m_interface = m_multimorph.template set<6>(make_shared_void<form_t<6>>(memspace));
                break;
            default:
                bindex::throwInitialMorphology(initial);
            }
        }

        // Opens the index stored as (address value, form code).
        MorphingBIndex(Memspace &memspace, AddrT address, bindex::type form, std::uint32_t limit = 48)
            : m_memspace(&memspace)
            , m_max_sv_size(bindex::sortedVectorLimit(limit))
        {
            openExisting(address, form);
        }

        // A null handle: only createNew or openExisting may follow.
        MorphingBIndex(bindex::null_index_t, Memspace &memspace, std::uint32_t limit = 48)
            : m_memspace(&memspace)
            , m_max_sv_size(bindex::sortedVectorLimit(limit))
        {
        }

        void openExisting(AddrT address, bindex::type form)
        {
            if (form > bindex::bindex) {
                bindex::throwUnknownType();
            }
            if (!m_multimorph.isNull()) {
                bindex::throwNotNull("openExisting", typeid(MorphingBIndex).name());
            }
            const std::pair<Memspace *, AddrT> at(m_memspace, address);
            const mptr ptr(*m_memspace, bindex::storageAddress(address));
            switch (form) {
            case bindex::empty:
                m_interface = m_multimorph.template set<0>(make_shared_void<form_t<0>>(at));
                break;
            case bindex::itty:
                m_interface = m_multimorph.template set<1>(make_shared_void<form_t<1>>(at));
                break;
            case bindex::array_2:
                m_interface = m_multimorph.template set<2>(make_shared_void<form_t<2>>(at));
                break;
            case bindex::array_3:
                m_interface = m_multimorph.template set<3>(make_shared_void<form_t<3>>(at));
                break;
            case bindex::array_4:
                m_interface = m_multimorph.template set<4>(make_shared_void<form_t<4>>(at));
                break;
            case bindex::sorted_vector:
                m_interface = m_multimorph.template set<5>(make_shared_void<form_t<5>>(ptr));
                break;
            default:
                // The b-index maps its root at once: a root cut short (or none) at the
                // address is corrupt, raised before a byte past it is read.
                if (m_memspace->getAllocator().getAllocSize(ptr.m_address, 0) <
                    form_t<6>::container_t::sizeOf()) {
                    Settings::decodeError();
                }
                m_interface = m_multimorph.template set<6>(make_shared_void<form_t<6>>(ptr));
                break;
            }
        }

        // On a null handle: form N made from the arguments (one item for itty).
        template <bindex::type N, typename... Args> void createNew(Args &&...args)
        {
            if (!m_multimorph.isNull()) {
                bindex::throwNotNull("createNew", typeid(MorphingBIndex).name());
            }
            m_interface = m_multimorph.template set<N>(make_shared_void<form_t<N>>(std::forward<Args>(args)...));
        }

        bindex::type getIndexType() const { return static_cast<bindex::type>(m_multimorph.getTypeIndex()); }
        std::uint32_t getMaxSortedVectorSize() const { return m_max_sv_size; }
        Memspace &getMemspace() const { return *m_memspace; }

        // The current form's table, for owners that call its entries directly.
        const Interface &getInterface() const { return m_interface; }

        std::uint64_t size() const { return m_interface.Size(m_interface.m_instance); }
        AddrT getAddress() const { return m_interface.GetAddr(m_interface.m_instance); }
        bool findExisting(const T &item) const { return m_interface.FindExisting(m_interface.m_instance, item); }
        bool findOne(T &item) const { return m_interface.FindOne(m_interface.m_instance, item); }
        bool updateExisting(const T &item, T *old = nullptr)
        {
            return m_interface.UpdateExisting(m_interface.m_instance, item, old);
        }
        // REQUIRES: room for size() items.
        std::uint64_t copyAll(T *out) const { return m_interface.CopyAll(m_interface.m_instance, out); }
        void commit() { m_interface.Commit(m_interface.m_instance); }

        // Adds an item the index does not hold (owners look it up first).
        void insert(const T &item)
        {
            const int f = m_multimorph.getTypeIndex();
            if (f == bindex::bindex) {
                m_interface.Insert(m_interface.m_instance, item);
                return;
            }
            const std::uint64_t n = size() + 1;
            if (n <= 4) {
                if (std::uint64_t(f) < n) {
                    insertSmall(n, item);
                } else {
                    m_interface.Insert(m_interface.m_instance, item);
                }
                return;
            }
            // The old form goes only once the item is in: a failed growth of the new
            // form leaves the old one, which the owner's pair still names.
            const auto put = [&] { m_interface.Insert(m_interface.m_instance, item); };
            if (n > m_max_sv_size) {
                morphToThen<bindex::bindex>(put);
            } else if (f <= bindex::array_4) {
                morphToThen<bindex::sorted_vector>(put);
            } else {
                put();
            }
        }

        // Removes the stored item equivalent to `item`, if any. A small form drops the
        // stored item itself, whatever bytes of it the order ignores.
        void erase(const T &item)
        {
            const int f = m_multimorph.getTypeIndex();
            if (f >= bindex::sorted_vector) {
                m_interface.Erase(m_interface.m_instance, item);
                return;
            }
            T stored = item;
            if (!findOne(stored)) {
                return;
            }
            switch (size()) {
            case 1:
                morphToEmpty();
                break;
            case 2:
                morphToAndErase<bindex::itty>(stored);
                break;
            case 3:
                morphToAndErase<bindex::array_2>(stored);
                break;
            default:
                morphToAndErase<bindex::array_3>(stored);
                break;
            }
        }

        // Inserts the items of [begin, end) the index does not hold: (items given,
        // items inserted); the callback sees each inserted item once. An item given
        // twice goes in once. Into a small result the items are merged here, the
        // callbacks run before anything is freed.
        template <typename InputIt>
        std::pair<std::uint32_t, std::uint32_t> bulkInsertUnique(InputIt begin, InputIt end, callback_t *callback)
        {
            if (begin == end) {
                return {0, 0};
            }
            range_t<InputIt> range(begin, end);
            const auto given = static_cast<std::uint32_t>(range.length());
            const int f = m_multimorph.getTypeIndex();
            // The large form only needs to know whether any item is new: each
            // count is a lookup.
            const std::uint64_t limit = f == bindex::bindex ? 1 : m_max_sv_size + 1ull;
            const std::uint64_t c = m_interface.CountUnique(m_interface.m_instance, range, limit);
            if (c == 0) {
                return {given, 0};
            }
            range_t<InputIt> fresh(begin, end);
            std::pair<std::uint32_t, std::uint32_t> result;
            // As for insert: a new large form replaces the old one only once the
            // items are in.
            const auto put = [&] { result = m_interface.BulkInsertUnique(m_interface.m_instance, fresh, callback); };
            const std::uint64_t n = size() + c;
            if (f == bindex::bindex) {
                put();
            } else if (n <= 4) {
                if (std::uint64_t(f) < n) {
                    return {given, mergeSmall(begin, end, callback)};
                }
                put();
            } else if (n > m_max_sv_size) {
                morphToThen<bindex::bindex>(put);
            } else if (f <= bindex::array_4) {
                morphToThen<bindex::sorted_vector>(put);
            } else {
                put();
            }
            return result;
        }

        // Removes the stored items equivalent to those of [begin, end): the number
        // removed; the callback sees each once, in ascending order. The large forms
        // stay; a small form is rebuilt from the items kept.
        template <typename InputIt> std::uint64_t bulkErase(InputIt begin, InputIt end, callback_t *callback)
        {
            if (begin == end) {
                return 0;
            }
            range_t<InputIt> range(begin, end);
            if (m_multimorph.getTypeIndex() >= bindex::sorted_vector) {
                return m_interface.BulkErase(m_interface.m_instance, range, callback);
            }
            if (m_interface.CountExisting(m_interface.m_instance, range, m_max_sv_size + 1ull) == 0) {
                return 0;
            }
            small_items kept;
            const std::uint64_t erased = keepUnlisted(begin, end, callback, kept);
            setSmall(kept);
            return erased;
        }

        // Rebuilds a small form as form N (1-4) holding the N items of [begin, end),
        // in any order, different under the order. Refused on forms 5 and 6 and for
        // fewer than N items ("Operation not allowed").
        template <bindex::type N> void morphToAndSet(const T *begin, const T *end)
        {
            static_assert(N >= bindex::itty && N <= bindex::array_4);
            if (m_multimorph.getTypeIndex() >= bindex::sorted_vector || end - begin < N) {
                bindex::throwNotAllowed("morphToAndSet");
            }
            replace<N>(*m_memspace, begin, end);
        }

        // Rebuilds the small form N - 1 as form N with the new item.
        template <bindex::type N> void morphToAndInsert(const T &item)
        {
            static_assert(N >= bindex::itty && N <= bindex::array_4);
            if (m_multimorph.getTypeIndex() != N - 1) {
                bindex::throwNotAllowed("morphToAndInsert");
            }
            small_items items = copySmall();
            items.m_items[items.m_count++] = item;
            replace<N>(*m_memspace, items.begin(), items.end());
        }

        // Rebuilds the small form N + 1 as form N without the stored item equal to
        // `item` (item equality: see sameItem). Refused when that does not leave N.
        template <bindex::type N> void morphToAndErase(const T &item)
        {
            static_assert(N >= bindex::itty && N <= bindex::array_4);
            if (m_multimorph.getTypeIndex() >= bindex::sorted_vector) {
                bindex::throwNotAllowed("morphToAndErase");
            }
            const small_items held = copySmall();
            small_items kept;
            for (std::uint64_t i = 0; i < held.m_count; ++i) {
                if (!bindex::sameItem(held.m_items[i], item)) {
                    kept.m_items[kept.m_count++] = held.m_items[i];
                }
            }
            if (kept.m_count != N) {
                bindex::throwNotAllowed("morphToAndErase");
            }
            replace<N>(*m_memspace, kept.begin(), kept.end());
        }

        // Rebuilds a small form as form N without the stored items equivalent to
        // those of [begin, end), reporting each dropped one. Refused when that does
        // not leave N items; nothing is reported then.
        template <bindex::type N, typename InputIt>
        void morphToAndErase(InputIt begin, InputIt end, callback_t *callback)
        {
            static_assert(N >= bindex::itty && N <= bindex::array_4);
            if (m_multimorph.getTypeIndex() >= bindex::sorted_vector) {
                bindex::throwNotAllowed("morphToAndErase");
            }
            small_items kept;
            if (countKept(begin, end) != N) {
                bindex::throwNotAllowed("morphToAndErase");
            }
            keepUnlisted(begin, end, callback, kept);
            replace<N>(*m_memspace, kept.begin(), kept.end());
        }

        // Frees the current form and becomes empty; from every form.
        void morphToEmpty() { replace<bindex::empty>(*m_memspace); }

        // Converts to the sorted vector (5) or the b-index (6) holding the same items.
        // Refused on a b-index ("Unable to morph from v_bindex (downgrade not
        // supported)") and from a sorted vector to itself ("Operation not allowed").
        template <bindex::type N> void morphTo()
        {
            morphToThen<N>([] {});
        }

        // The joinable iterator over the current form, at its first item (direction
        // > 0) or its last; valid while the index does not change.
        iterator_t beginJoin(int direction) const
        {
            const int f = m_multimorph.getTypeIndex();
            if (f < 0 || f > bindex::bindex) {
                bindex::throwInvalidIndexType();
            }
            return joinable(f, m_interface.Begin(m_interface.m_instance, direction));
        }

        // Owners keep no detach action for the index.
        [[noreturn]] void detach() const { bindex::throwDetachNotSupported(); }

        // typeId<T> << 32 | typeId<AddrT> << 16 | 1, registered for this class.
        static std::uint64_t getSerialTypeId()
        {
            const std::uint64_t id = (std::uint64_t(serial::typeId<T>()) << 32) |
                                     (std::uint64_t(serial::typeId<AddrT>()) << 16) | 1;
            serial::typeId<MorphingBIndex>(id);
            return id;
        }

    private:
        template <typename... Forms> struct joinable_of;
        template <typename... Forms> struct joinable_of<Multimorph<Interface, Forms...>>
        {
            static iterator_t make(int code, std::shared_ptr<void> object)
            {
                return bindex::interface::makeJoinable<T, Forms...>(code, std::move(object));
            }
        };

        static iterator_t joinable(int code, std::shared_ptr<void> object)
        {
            return joinable_of<multimorph_t>::make(code, std::move(object));
        }

        template <typename It> using range_t = bindex::GenericInputRange<It, Definition>;

        // Up to four items, the copies through which small forms change.
        struct small_items
        {
            T m_items[4];
            std::uint64_t m_count = 0;

            small_items() { std::memset(static_cast<void *>(m_items), 0, sizeof(m_items)); }
            const T *begin() const { return m_items; }
            const T *end() const { return m_items + m_count; }
        };

        Memspace *m_memspace;
        std::uint32_t m_max_sv_size;
        multimorph_t m_multimorph;
        Interface m_interface;

        // REQUIRES: a small form.
        small_items copySmall() const
        {
            small_items items;
            items.m_count = copyAll(items.m_items);
            return items;
        }

        // Installs form N made from the arguments, then frees the old form's storage:
        // a failure to make the new form changes nothing.
        template <int N, typename... Args> void replace(Args &&...args)
        {
            change([&] { return m_multimorph.template morphTo<N>(std::forward<Args>(args)...); }, [] {});
        }

        // Installs the form whose table `make` returns and runs `then` on it; only
        // then is the old form's storage freed. When either fails, the new form is
        // freed again and the old one stays installed, so the owner's stored pair
        // still opens it with all its items.
        template <typename Make, typename Then> void change(Make &&make, Then &&then)
        {
            const multimorph_t old_holder = m_multimorph;
            Interface old = m_interface;
            m_interface = make();
            try {
                then();
            } catch (...) {
                Interface made = std::move(m_interface);
                m_multimorph = old_holder;
                m_interface = std::move(old);
                try {
                    made.Destroy(made.m_instance, *m_memspace);
                } catch (...) {
                    // The first failure is the one to report.
                }
                throw;
            }
            old.Destroy(old.m_instance, *m_memspace);
        }

        // morphTo, with `then` run on the new form before the old one is freed.
        template <bindex::type N, typename Then> void morphToThen(Then &&then)
        {
            static_assert(N == bindex::sorted_vector || N == bindex::bindex);
            const int f = m_multimorph.getTypeIndex();
            if (f == bindex::bindex) {
                bindex::throwDowngrade();
            }
            if (f == N) {
                bindex::throwNotAllowed("morphTo");
            }
            if (f == bindex::empty) {
                change([&] { return m_multimorph.template morphTo<N>(*m_memspace); }, then);
            } else if (f == bindex::sorted_vector) {
                change([&] { return m_multimorph.template morphToWithCopy<N, form_t<5>>(); }, then);
            } else {
                const small_items held = copySmall();
                change([&] { return m_multimorph.template morphTo<N>(*m_memspace, held.begin(), held.end()); },
                       then);
            }
        }

        // The small form of kept.m_count items (0-4).
        void setSmall(const small_items &kept)
        {
            switch (kept.m_count) {
            case 0:
                morphToEmpty();
                break;
            case 1:
                replace<bindex::itty>(*m_memspace, kept.begin(), kept.end());
                break;
            case 2:
                replace<bindex::array_2>(*m_memspace, kept.begin(), kept.end());
                break;
            case 3:
                replace<bindex::array_3>(*m_memspace, kept.begin(), kept.end());
                break;
            default:
                replace<bindex::array_4>(*m_memspace, kept.begin(), kept.end());
                break;
            }
        }

        void insertSmall(std::uint64_t n, const T &item)
        {
            switch (n) {
            case 1:
                morphToAndInsert<bindex::itty>(item);
                break;
            case 2:
                morphToAndInsert<bindex::array_2>(item);
                break;
            case 3:
                morphToAndInsert<bindex::array_3>(item);
                break;
            default:
                morphToAndInsert<bindex::array_4>(item);
                break;
            }
        }

        static bool equivalent(const T &a, const T &b)
        {
            const Comp comp;
            return !comp(a, b) && !comp(b, a);
        }

        // Merges new items into the held ones under equivalence (at most 4 kept),
        // reports each appended one, then rebuilds. REQUIRES: a small form.
        template <typename InputIt> std::uint32_t mergeSmall(InputIt begin, InputIt end, callback_t *callback)
        {
            small_items items = copySmall();
            const std::uint64_t held = items.m_count;
            for (; !(begin == end) && items.m_count < 4; ++begin) {
                const T x = *begin;
                bool found = false;
                for (std::uint64_t i = 0; i < items.m_count && !found; ++i) {
                    found = equivalent(items.m_items[i], x);
                }
                if (!found) {
                    items.m_items[items.m_count++] = x;
                }
            }
            if (callback) {
                for (std::uint64_t i = held; i < items.m_count; ++i) {
                    (*callback)(items.m_items[i]);
                }
            }
            setSmall(items);
            return static_cast<std::uint32_t>(items.m_count - held);
        }

        // Which held items of a small form no input item is equivalent to.
        template <typename InputIt> std::uint64_t listed(InputIt begin, InputIt end, const small_items &held,
                                                        bool (&dropped)[4]) const
        {
            std::uint64_t n = 0;
            for (; !(begin == end) && n < held.m_count; ++begin) {
                const T x = *begin;
                for (std::uint64_t i = 0; i < held.m_count; ++i) {
                    if (!dropped[i] && equivalent(held.m_items[i], x)) {
                        dropped[i] = true;
                        ++n;
                    }
                }
            }
            return n;
        }

        template <typename InputIt> std::uint64_t countKept(InputIt begin, InputIt end) const
        {
            const small_items held = copySmall();
            bool dropped[4] = {};
            return held.m_count - listed(begin, end, held, dropped);
        }

        // Copies the held items that no input item is equivalent to into `kept` and
        // reports the others in ascending order; the number reported.
        template <typename InputIt>
        std::uint64_t keepUnlisted(InputIt begin, InputIt end, callback_t *callback, small_items &kept) const
        {
            const small_items held = copySmall();
            bool dropped[4] = {};
            const std::uint64_t n = listed(begin, end, held, dropped);
            for (std::uint64_t i = 0; i < held.m_count; ++i) {
                if (dropped[i]) {
                    if (callback) {
                        (*callback)(held.m_items[i]);
                    }
                } else {
                    kept.m_items[kept.m_count++] = held.m_items[i];
                }
            }
            return n;
        }
    };

}
