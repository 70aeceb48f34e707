#pragma once

#include <cstdint>
#include <optional>

#include "core/memory/Address.hpp"
#include "object_model/set/CollectionIndex.hpp"
#include "object_model/set/HashEntryCache.hpp"

namespace tvx
{
    class Memspace;
}

namespace tvx::object_model
{

    // What a probe's test says of one item (HashedIndex::probe).
    enum class ProbeVerdict
    {
        next,
        found,
        // The test changed the collection: the probe begins again.
        restart,
    };

    // The filing of a stored hashed collection (set, weak set, dict): a hash index
    // with one entry per distinct hash, and under each hash a collision group of
    // items ordered by word, then storage class (CollectionItemLess). A group of
    // one item is kept inside its entry (form 1); the group's own record takes
    // over from two items on, and forms 5 and 6 never shrink back.
    //
    // ItemT is what the group holds: o_typed_item (a member) or o_pair_item (a key
    // and its value, ordered by the key). The index knows nothing of what an item
    // refers to: making, comparing and releasing members is the collection's, which
    // passes in what it needs (a test to probe with, a release to call).
    //
    // The handle keeps a copy of the hash index (HashEntryCache) for the probes
    // that ask for it, kept in step by every change made here and dropped by
    // detach, clear, close and destroy. It also counts the collection's changes
    // (countChange, once per change the collection completes), so that a probe
    // whose comparison ran Python code that changed the collection starts again.
    // REQUIRES: every change of the stored index goes through this handle; reads
    // other than isOpen on an open handle (stored() raises InternalException
    // "Object instance inaccessible" otherwise).
    template <typename ItemT> class HashedIndex
    {
    public:
        using Address = AddressType<std::uint64_t>;
        using types = HashIndexTypes<ItemT>;
        using address_t = typename types::address_t;
        using collision_index_t = typename types::collision_index_t;
        using entry_addr_t = typename types::entry_addr_t;
        using entry_t = typename types::entry_t;
        using hash_index_t = typename types::hash_index_t;
        using const_iterator = typename hash_index_t::const_iterator;

        HashedIndex() = default;
        HashedIndex(const HashedIndex &) = delete;
        HashedIndex &operator=(const HashedIndex &) = delete;

        // A new empty stored index; its address.
        Address create(Memspace &memspace);
        void open(Memspace &memspace, Address address);
        // Lets go of the stored index, freeing nothing.
        void close();
        bool isOpen() const { return m_index.has_value(); }
        const hash_index_t &stored() const
        {
            if (!m_index) {
                inaccessible();
            }
            return *m_index;
        }
        [[noreturn]] static void inaccessible();
        // A second handle of the stored index, and the freeing of one: what a
        // collection that moves to another prefix frees once its copy is made.
        hash_index_t handle() const;
        static void destroyHandle(hash_index_t &old);

        // ---- reading ----

        static entry_t oneItemEntry(std::uint64_t hash, const ItemT &item);
        static bool isOneItem(const entry_addr_t &at) { return bindex::type(at.m_type) == bindex::itty; }
        static ItemT oneItem(const entry_addr_t &at)
        {
            const address_t address = at.m_index_address;
            return bindex::addressItem<ItemT>(address);
        }

        // The place of the hash's group into `at`; false when the hash has no
        // entry. Through the copy of the index once it is due (HashEntryCache).
        bool findPlace(std::uint64_t hash, entry_addr_t &at) const
        {
            if (m_entries.filled() || fillEntries()) {
                const entry_addr_t *place = m_entries.find(hash);
                if (!place) {
                    return false;
                }
                at = *place;
                return true;
            }
            return findStored(hash, at);
        }

        // As findPlace, always from the stored index.
        bool findStored(std::uint64_t hash, entry_addr_t &at) const
        {
            const const_iterator it = m_index->find(hash);
            if (it.isEnd()) {
                return false;
            }
            at = (*it).m_value;
            return true;
        }

        // Calls test(item, changed) on each item filed under the hash, in group
        // order, until it answers found (true) or the group ends (false); on
        // restart the probe looks the hash up again. changed() tells whether the
        // collection counted a change since this pass began (the test ran Python
        // code). `cached` takes findPlace, else findStored.
        template <typename Test> bool probe(std::uint64_t hash, bool cached, Test &&test) const
        {
            stored();
            for (;;) {
                entry_addr_t at;
                if (!(cached ? findPlace(hash, at) : findStored(hash, at))) {
                    return false;
                }
                const std::uint64_t pass = m_changes;
                const auto changed = [this, pass] { return m_changes != pass; };
                ProbeVerdict verdict = ProbeVerdict::next;
                anyItemAt(at, [&](const ItemT &item) {
                    verdict = test(item, changed);
                    return verdict != ProbeVerdict::next;
                });
                if (verdict != ProbeVerdict::restart) {
                    return verdict == ProbeVerdict::found;
                }
            }
        }

        // The group at the place, opened in the index's memory space.
        collision_index_t openGroup(const entry_addr_t &at) const { return at.open(m_index->getMemspace()); }

        // Calls fn(item) on each item of the group at the place until it returns
        // true; a one-item group is read without opening a record.
        template <typename Fn> bool anyItemAt(const entry_addr_t &at, Fn &&fn) const
        {
            if (isOneItem(at)) {
                return fn(oneItem(at));
            }
            const collision_index_t group = openGroup(at);
            for (auto join = group.beginJoin(1); !join.isEnd(); ++join) {
                if (fn(*join)) {
                    return true;
                }
            }
            return false;
        }

        // Calls fn(hash, item) on every item, hashes ascending.
        template <typename Fn> void forEachItem(Fn &&fn) const
        {
            for (auto it = stored().begin(); !it.isEnd(); ++it) {
                const entry_t entry = *it;
                anyItemAt(entry.m_value, [&](const ItemT &item) {
                    fn(entry.key(), item);
                    return false;
                });
            }
        }

        // The first entry whose hash is not below `hash`, or the end.
        const_iterator lowerBound(std::uint64_t hash) const;

        // ---- changing ----

        // Files the item under the hash; false when the very item (same word and
        // class) is filed there already, the index then unchanged.
        bool place(std::uint64_t hash, const ItemT &item);
        // As place, but an item the group holds equivalent to this one (by
        // CollectionItemLess) is replaced by it: the replaced one is returned.
        std::optional<ItemT> placeOrReplace(std::uint64_t hash, const ItemT &item);
        // The item under the hash equivalent to this one takes its place.
        // REQUIRES: there is one.
        void replace(std::uint64_t hash, const ItemT &item);
        // Takes the item out of its group, the entry with it when it was the last.
        // REQUIRES: the item is filed under the hash.
        void erase(std::uint64_t hash, const ItemT &item);
        // A whole group for a new hash: one item in the entry, more in a record
        // of their own. REQUIRES: the hash has no entry; items not empty.
        void insertGroup(std::uint64_t hash, const ItemT *items, std::size_t count);
        // Frees the records of groups of two or more items; the entries stay.
        void freeGroups() const;
        // Calls release(item) on each item of a group, then frees the group's
        // record, group by group; the entries stay.
        template <typename Release> void releaseAndFreeGroups(Release &&release) const
        {
            for (auto it = m_index->begin(); !it.isEnd(); ++it) {
                const entry_addr_t at = (*it).m_value;
                if (isOneItem(at)) {
                    release(oneItem(at));
                    continue;
                }
                collision_index_t group = openGroup(at);
                for (auto join = group.beginJoin(1); !join.isEnd(); ++join) {
                    release(*join);
                }
                group.morphToEmpty();
            }
        }
        // Empties the hash index (the groups' records are the caller's to free first).
        void clear();
        // Frees the stored index and lets go of it (the groups' records first).
        void destroy();

        void commit() const;
        // Drops the mappings of the stored index and the copy of it.
        void detach();
        // Drops the copy of the index (the stored one changed without this handle).
        void dropCopy() { m_entries.drop(); }

        std::uint64_t changes() const { return m_changes; }
        void countChange() { ++m_changes; }

    private:
        std::optional<hash_index_t> m_index;
        // Read by the const probes.
        mutable HashEntryCache<entry_addr_t> m_entries;
        std::uint64_t m_changes = 0;

        // Kept out of line, off the probe's path.
        [[gnu::noinline]] bool fillEntries() const;
        void insertEntry(const entry_t &entry);
        // The entry of the hash now names the group, rewritten when it moved or
        // changed its form.
        void rewrite(std::uint64_t hash, const collision_index_t &group);
    };

    extern template class HashedIndex<o_typed_item>;
    extern template class HashedIndex<o_pair_item>;

}
