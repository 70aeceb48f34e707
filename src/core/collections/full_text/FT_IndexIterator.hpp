/*
 * Walks one sorted index as a leaf of a query, with a traits specialisation per kind of index
 * supplying the cursor and the reading of its items. Cursor access mostly goes through
 * getIterator(), which first re-attaches a detached leaf; attached() adds a throw for an index
 * that is gone. detach() saves the current key and drops the cursor, and reattach() fetches the
 * index, begins a new cursor and joins it to that key. The flag m_end forces the end regardless of
 * the cursor. This state is mutable, so even const calls such as getKey() may change the leaf.
 */
#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <ostream>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/collections/b_index/mb_index.hpp"
#include "core/collections/b_index/v_bindex.hpp"
#include "core/collections/b_index/v_bindex_joinable_const_iterator.hpp"
#include "core/collections/full_text/FT_Iterator.hpp"
#include "core/collections/full_text/FT_MemoryIndex.hpp"
#include "core/collections/range_tree/BlockItemT.hpp"
#include "core/collections/vector/joinable_const_iterator.hpp"
#include "core/serialization/Serializable.hpp"

namespace tvx
{

    // InternalException "Index key is required for serialization".
    [[noreturn]] void throwIndexKeyRequired();
    // InternalException "Index iterator is at its end": a step or a key asked of an
    // iterator whose index is gone.
    [[noreturn]] void throwIndexIteratorEnded();

    // How an index iterator reads each kind of index: its cursor, the key of an item,
    // the serial type id, the address compared by compareToImpl and the memory space.
    template <typename Index, typename K> struct FT_IndexTraits;

    template <typename T, typename AddrT, typename K> struct FT_IndexTraits<MorphingBIndex<T, AddrT>, K>
    {
        using index_t = MorphingBIndex<T, AddrT>;
        using item_t = T;
        using cursor_t = bindex::iterator::any_joinable_const<T>;
        // Every form orders its items by std::less.
        static constexpr bool keys_in_place = std::is_same_v<T, K>;

        // Constructs the cursor inside the caller's optional, replacing one that is already there;
        // the other traits do the same.
        static void begin(std::optional<cursor_t> &out, const index_t &index, int direction)
        {
            out.emplace(index.beginJoin(direction));
        }
        static K keyOf(const T &item) { return item; }
        static T limitItem(K key, int) { return key; }
        static std::uint64_t indexTypeId() { return index_t::getSerialTypeId(); }
        static std::optional<std::uint64_t> addressOf(const index_t &index)
        {
            return bindex::storageAddress(index.getAddress());
        }
        static Memspace &memspaceOf(const index_t &index) { return index.getMemspace(); }
    };

    template <typename T, typename AddrT, typename Comp, typename K>
    struct FT_IndexTraits<v_bindex<T, AddrT, Comp>, K>
    {
        using index_t = v_bindex<T, AddrT, Comp>;
        using item_t = T;
        using cursor_t = v_bindex_joinable_const_iterator<T, AddrT, Comp>;

        static constexpr bool is_block = !std::is_same_v<T, K>;
        // Keys can be read in place when the stored item is the key itself and the order is
        // std::less; a block item holds more than the key, so its leaf lends nothing.
        static constexpr bool keys_in_place = !is_block && std::is_same_v<Comp, std::less<T>>;

        static void begin(std::optional<cursor_t> &out, const index_t &index, int direction)
        {
            out.emplace(index, direction);
        }
        static K keyOf(const T &item)
        {
            // For a block item the key of this iterator is the item's value(), not its key().
            if constexpr (is_block) {
                return item.value();
            } else {
                return item;
            }
        }
        // A block is ordered by value, then key: the stop item of a value lies before
        // (forward) or after (backward) every item holding that value. Joins take it
        // too, so that they reach the first item of the value in their direction
        // (a bare value may land on any item holding it).
        static T limitItem(K key, int direction)
        {
            if constexpr (is_block) {
                using key_t = decltype(std::declval<T>().key());
                // For value 7 the forward item is (min, 7) and the backward one (max, 7), so a
                // join passes over no item holding 7.
                return T(direction > 0 ? std::numeric_limits<key_t>::min() : std::numeric_limits<key_t>::max(), key);
            } else {
                return key;
            }
        }
        static std::uint64_t indexTypeId()
        {
            // Packs both type ids above a low part of 2; the casts widen them before the shift so
            // that no high bits are lost. With ids 5 and 6 the result is (5 << 32) | (6 << 16) | 2
            // = 21475229698.
            return (std::uint64_t(serial::typeId<T>()) << 32) | (std::uint64_t(serial::typeId<AddrT>()) << 16) | 2;
        }
        static std::optional<std::uint64_t> addressOf(const index_t &index)
        {
            return static_cast<std::uint64_t>(index.getAddress());
        }
        static Memspace &memspaceOf(const index_t &index) { return index.getMemspace(); }
    };

    template <typename T, typename K> struct FT_IndexTraits<FT_MemoryIndex<T>, K>
    {
        using index_t = FT_MemoryIndex<T>;
        using item_t = T;
        using cursor_t = joinable_const_iterator<T>;
        static constexpr bool keys_in_place = std::is_same_v<T, K>;

        static void begin(std::optional<cursor_t> &out, const index_t &index, int direction)
        {
            out.emplace(index.begin(), index.end(), direction);
        }
        static K keyOf(const T &item) { return item; }
        static T limitItem(K key, int) { return key; }
        // The low 16 bits are 3, against 2 for a v_bindex, so the two kinds cannot share an id.
        // Type id 5 gives (5 << 16) + 3 = 327683.
        static std::uint64_t indexTypeId() { return (std::uint64_t(serial::typeId<T>()) << 16) + 3; }
        static std::optional<std::uint64_t> addressOf(const index_t &) { return std::nullopt; }
        static Memspace &memspaceOf(const index_t &) { return index_t::getMemspace(); }
    };

    // The leaf of a query: walks the keys of one sorted index in one direction through
    // a joinable cursor. It can be detached (it keeps only the key it stood on and
    // lets go of mapped memory, and of the index when it can fetch it again) and
    // re-attaches on its next use. Once a re-attach found the index gone it answers
    // as an ended iterator. Posting-list leaves write themselves as the index record.
    template <typename Index, typename K, typename IdxKey> class FT_IndexIterator : public FT_Iterator<K, K>
    {
    public:
        using traits = FT_IndexTraits<Index, K>;
        using cursor_t = typename traits::cursor_t;
        using item_t = typename traits::item_t;
        using fetch_t = std::function<std::shared_ptr<const Index>()>;

        // Borrows the index: the caller keeps ownership and must keep it alive for as long as the
        // leaf, or a copy that shares the pointer, may read it.
        FT_IndexIterator(const Index &index, int direction, std::optional<IdxKey> index_key,
                         std::vector<IdxKey> &&index_keys, fetch_t fetch_index)
            : FT_IndexIterator(borrowData(index), direction, index_key, std::move(index_keys), std::move(fetch_index))
        {
        }

        // REQUIRES: a non-null index, as it is dereferenced for its memory space. m_index is
        // declared before m_memspace and so is set first; reading the moved-from parameter there
        // instead would fail.
        FT_IndexIterator(std::shared_ptr<const Index> index, int direction, std::optional<IdxKey> index_key,
                         std::vector<IdxKey> &&index_keys, fetch_t fetch_index)
            : m_index(std::move(index))
            , m_fetch_index(std::move(fetch_index))
            , m_direction(direction)
            , m_memspace(&traits::memspaceOf(*m_index))
            , m_index_key(index_key)
            , m_index_keys(std::move(index_keys))
        {
            traits::begin(m_iterator, *m_index, direction);
        }

        // Owns a moved-in copy; the fetch function hands that copy back.
        FT_IndexIterator(Index &&index, int direction, std::optional<IdxKey> index_key,
                         std::vector<IdxKey> &&index_keys)
            : FT_IndexIterator(owned(std::move(index)), direction, index_key, std::move(index_keys))
        {
        }

        // The deleter does nothing, so dropping the last pointer leaves the caller's index alone.
        static std::shared_ptr<const Index> borrowData(const Index &index)
        {
            return std::shared_ptr<const Index>(&index, [](const Index *) {});
        }

        bool isEnd() const override
        {
            // Tested before the cursor, so a stopped leaf answers without being re-attached.
            if (m_end) {
                return true;
            }
            const cursor_t *cursor = getIterator();
            return !cursor || cursor->isEnd();
        }

        void next(void *out) override
        {
            cursor_t &cursor = attached();
            // The key is copied out before the step, which moves the cursor off the item. A null
            // `out` just steps.
            if (out) {
                *static_cast<K *>(out) = traits::keyOf(*cursor);
            }
            --cursor;
        }

        // The cursor is found once for the batch, not once per key.
        std::size_t nextKeys(K *out, std::size_t n) override
        {
            cursor_t *cursor = m_end ? nullptr : getIterator();
            if (!cursor) {
                return 0;
            }
            // A cursor with its own batch read is used directly; otherwise keys are copied one at
            // a time until `n` or the end. With 3 keys left and n = 10 the loop returns 3.
            if constexpr (requires { cursor->takeBack(out, n); }) {
                return cursor->takeBack(out, n);
            } else {
                std::size_t count = 0;
                for (; count < n && !cursor->isEnd(); ++count) {
                    out[count] = traits::keyOf(**cursor);
                    --*cursor;
                }
                return count;
            }
        }

        bool lendsKeys() const override { return traits::keys_in_place; }

        // Not re-attached here: a detached leaf lends nothing.
        ItemWindow keyWindow() const override
        {
            if constexpr (traits::keys_in_place) {
                if (m_detached || m_end || !m_iterator) {
                    return {};
                }
                return m_iterator->window();
            } else {
                return {};
            }
        }

        void seatInWindow(const std::byte *item) override
        {
            if constexpr (traits::keys_in_place) {
                // REQUIRES: a live cursor, since the optional is not checked here. The item must
                // come from a window this leaf lent, with no detach() in between.
                m_iterator->seat(item);
            } else {
                throwNoKeyWindow();
            }
        }

        // The dynamic type: an object of a derived class does not compare as equal to a plain leaf
        // in compareToImpl().
        const std::type_info &typeId() const override { return typeid(*this); }

        std::ostream &dump(std::ostream &os) const override { return os << "FTIndex@" << static_cast<const void *>(this); }

        void getSignature(std::vector<std::byte> &signature) const override { serial::getSignature(*this, signature); }

        void detach() override
        {
            // A second detach must not go on: the cursor is already gone, so the code below would
            // wipe the saved key and the leaf would come back ended.
            if (m_detached) {
                return;
            }
            if (m_end || !m_iterator || m_iterator->isEnd()) {
                // No saved key means the leaf had ended; reattach() reads it that way.
                m_detached_key.reset();
            } else {
                m_detached_key = traits::keyOf(**m_iterator);
            }
            m_iterator.reset();
            // Without a fetch function the index could not be had again, so the leaf holds on to
            // it while detached.
            if (m_fetch_index) {
                m_index.reset();
            }
            m_detached = true;
        }

        double compareToImpl(const FT_IteratorBase &other) const override
        {
            if (other.typeId() != typeId()) {
                return 1.0;
            }
            const auto &that = static_cast<const FT_IndexIterator &>(other);
            // With index keys on both sides they decide alone, and neither index has to be
            // fetched.
            if (m_index_key && that.m_index_key) {
                return *m_index_key == *that.m_index_key ? 0.0 : 1.0;
            }
            const Index *a = currentIndex();
            const Index *b = that.currentIndex();
            // Two leaves whose indexes are both gone count as equal; one gone and one present as
            // different.
            if (!a || !b) {
                return a == b ? 0.0 : 1.0;
            }
            return traits::addressOf(*a) == traits::addressOf(*b) ? 0.0 : 1.0;
        }

        // REQUIRES: !isEnd(). attached() guards against a missing index, not against a cursor at
        // its end.
        K getKey() const override { return traits::keyOf(*attached()); }
        using FT_Iterator<K, K>::getKey;

        void operator++() override { ++attached(); }
        void operator--() override { --attached(); }

        bool join(K key, int direction) override
        {
            // Lifts the forced end left by stop(). The result is the cursor's own, or false when
            // the index is gone.
            m_end = false;
            cursor_t *cursor = getIterator();
            return cursor && cursor->join(traits::limitItem(key, direction), direction);
        }

        void joinBound(K key) override
        {
            m_end = false;
            if (cursor_t *cursor = getIterator()) {
                cursor->joinBound(key);
            }
        }

        std::optional<K> peek(K key) const override
        {
            // Peeking does not move the leaf along, but it may re-attach it. An index that is gone
            // gives no key, where getKey() would throw.
            const cursor_t *cursor = getIterator();
            if (!cursor) {
                return std::nullopt;
            }
            const auto [item, found] = cursor->peek(key);
            if (!found) {
                return std::nullopt;
            }
            return traits::keyOf(item);
        }

        bool isNextKeyDuplicated() const override
        {
            const cursor_t *cursor = getIterator();
            return cursor && !cursor->isEnd() && cursor->isNextKeyDuplicated();
        }

        // A copy reads the index as its fetch function finds it now: a list that
        // tag changes replaced since this leaf was made is not walked again.
        std::unique_ptr<FT_Iterator<K, K>> beginTyped(int direction) const override
        {
            std::shared_ptr<const Index> index = m_fetch_index ? m_fetch_index() : m_index;
            // The copy starts at the beginning of its direction, not at this leaf's position, and
            // keeps the UID. The constructor is protected, so std::make_unique could not call it.
            // A null index from the fetch function is accepted and makes an ended copy.
            return std::unique_ptr<FT_Iterator<K, K>>(new FT_IndexIterator(
                this->getUID(), std::move(index), m_fetch_index, direction, m_memspace, m_index_key, m_index_keys));
        }

        bool limitBy(K key) override
        {
            m_end = false;
            cursor_t *cursor = getIterator();
            // The limit item is built for the leaf's own direction, so for block items the limit
            // takes in or shuts out all items of that value together.
            return cursor && cursor->limitBy(traits::limitItem(key, m_direction));
        }

        void stop() override
        {
            if (cursor_t *cursor = getIterator()) {
                cursor->stop();
            }
            // Set last: getIterator() may re-attach, and that clears the flag.
            m_end = true;
        }

        std::uint16_t getSerialTypeId() const override { return 1; }

        void serializeFTIterator(serial::Buffer &out) const override
        {
            // The record names the index by its key, so a leaf made without one cannot be written.
            if (!m_index_key) {
                throwIndexKeyRequired();
            }
            serial::write(out, std::uint64_t(traits::indexTypeId()));
            serial::write(out, std::uint64_t(serial::typeId<K>()));
            serial::write(out, std::uint64_t(serial::typeId<IdxKey>()));
            // Read through the stored pointer, so a detached leaf can be written without fetching
            // its index.
            serial::write(out, std::uint64_t(m_memspace->getUUID()));
            serial::write(out, static_cast<std::int8_t>(m_direction));
            // A lone key is written as a list of one, which gives both cases the same shape: a
            // count, then that many keys. With three entries in m_index_keys the record holds 3
            // and those three, and m_index_key is not written separately.
            if (m_index_keys.empty()) {
                serial::write(out, std::uint32_t(1));
                serial::write(out, *m_index_key);
            } else {
                serial::write(out, static_cast<std::uint32_t>(m_index_keys.size()));
                for (const IdxKey &key : m_index_keys) {
                    serial::write(out, key);
                }
            }
        }

        int getDirection() const { return m_direction; }
        const std::optional<IdxKey> &getIndexKey() const { return m_index_key; }
        const std::vector<IdxKey> &getIndexKeys() const { return m_index_keys; }
        bool isDetached() const { return m_detached; }

        // The cursor after re-attaching a detached iterator; null once the index is gone.
        cursor_t *getIterator() const
        {
            if (m_detached) {
                reattach();
            }
            // Points into the leaf's own optional, so a later detach() or re-attach invalidates
            // it; callers ask again instead of keeping it.
            return m_iterator ? &*m_iterator : nullptr;
        }

    protected:
        // A copy begun again: the same UID, index and fetch function.
        FT_IndexIterator(std::uint64_t uid, std::shared_ptr<const Index> index, fetch_t fetch_index, int direction,
                         Memspace *memspace, std::optional<IdxKey> index_key, std::vector<IdxKey> index_keys)
            : FT_Iterator<K, K>(uid)
            , m_index(std::move(index))
            , m_fetch_index(std::move(fetch_index))
            , m_direction(direction)
            , m_memspace(memspace)
            , m_index_key(index_key)
            , m_index_keys(std::move(index_keys))
        {
            // The index is null when the fetch function found none; the leaf then starts ended,
            // without a cursor.
            if (m_index) {
                traits::begin(m_iterator, *m_index, direction);
            } else {
                m_end = true;
            }
        }

        // The current item. REQUIRES: !isEnd().
        const item_t &currentItem() const { return **getIterator(); }

        bool isForcedEnd() const { return m_end; }
        void clearForcedEnd() { m_end = false; }

        cursor_t &attached() const
        {
            cursor_t *cursor = getIterator();
            if (!cursor) {
                throwIndexIteratorEnded();
            }
            return *cursor;
        }

        const Index *currentIndex() const
        {
            // Re-attaches only when the index was let go. A detached leaf that kept its index
            // answers from it and stays detached.
            if (!m_index && m_detached) {
                reattach();
            }
            return m_index.get();
        }

    private:
        // Carries the shared pointer through constructor delegation, because the index and the
        // fetch function below both need it. As a type of its own it also picks the private
        // constructor.
        struct owned_t
        {
            std::shared_ptr<const Index> m_index;
        };

        static owned_t owned(Index &&index) { return {std::make_shared<const Index>(std::move(index))}; }

        // The lambda holds a second reference, so the owned index outlives a detach() that resets
        // m_index, and lives on in copies that carry the function.
        FT_IndexIterator(owned_t owned, int direction, std::optional<IdxKey> index_key,
                         std::vector<IdxKey> &&index_keys)
            : FT_IndexIterator(owned.m_index, direction, index_key, std::move(index_keys),
                               [index = owned.m_index] { return index; })
        {
        }

        mutable std::shared_ptr<const Index> m_index;
        fetch_t m_fetch_index;
        std::int32_t m_direction;
        // Empty while detached and when the index is gone.
        mutable std::optional<cursor_t> m_iterator;
        mutable bool m_detached = false;
        mutable bool m_end = false;
        // The key the leaf stood on when detached; empty if it had ended.
        mutable std::optional<K> m_detached_key;
        // The memory space the index lives in: the record names it even when the
        // index has been let go.
        Memspace *m_memspace;
        std::optional<IdxKey> m_index_key;
        std::vector<IdxKey> m_index_keys;

        void reattach() const
        {
            m_end = false;
            if (m_fetch_index) {
                // Fetched anew even if m_index is still set, so the leaf goes on in the index as
                // it is now.
                m_index = m_fetch_index();
            }
            m_iterator.reset();
            if (!m_index) {
                // Counts as attached from here on, so later calls find a null cursor and do not
                // fetch again.
                m_detached = false;
                m_end = true;
                return;
            }
            traits::begin(m_iterator, *m_index, m_direction);
            // The new cursor begins at the start and is joined back to the saved key. If that key
            // has left the index, the join takes the next one in the direction: saved key 5 in an
            // index now holding 3 and 9 resumes at 3 backwards and at 9 forwards. With no saved
            // key, or nothing beyond it, the leaf ends.
            if (!m_detached_key || !m_iterator->join(traits::limitItem(*m_detached_key, m_direction), m_direction)) {
                m_iterator->stop();
                m_end = true;
            }
            m_detached = false;
        }
    };

    extern template class FT_IndexIterator<MorphingBIndex<UniqueAddress>, UniqueAddress, TagAddress>;

}
