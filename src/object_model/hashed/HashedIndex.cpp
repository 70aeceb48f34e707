/*
 * Maps each 64-bit hash to the group of items that share it, in a stored index with a copy of its
 * entries beside it in m_entries. An entry names a lone item directly, and several items through a
 * collision index. A group can change its address or type as it grows or shrinks, so a change
 * opens the group, alters it and then calls rewrite. Changes to single entries update the copy
 * too, while clearing, reopening and detaching drop it.
 */
#include "object_model/hashed/HashedIndex.hpp"

#include <vector>

#include "core/collections/b_index/bindex_interface.hpp"
#include "core/exception/ThrowIt.hpp"
#include "core/vspace/mptr.hpp"

namespace tvx::object_model
{

    template <typename ItemT> void HashedIndex<ItemT>::inaccessible()
    {
        throwNow(THROWF(InternalException) << "Object instance inaccessible");
    }

    template <typename ItemT> typename HashedIndex<ItemT>::Address HashedIndex<ItemT>::create(Memspace &memspace)
    {
        m_index.emplace(memspace);
        m_entries.drop();
        return m_index->getAddress();
    }

    template <typename ItemT> void HashedIndex<ItemT>::open(Memspace &memspace, Address address)
    {
        m_index.emplace(mptr(memspace, address));
        m_entries.drop();
    }

    template <typename ItemT> void HashedIndex<ItemT>::close()
    {
        m_index.reset();
        m_entries.drop();
    }

    template <typename ItemT> typename HashedIndex<ItemT>::hash_index_t HashedIndex<ItemT>::handle() const
    {
        return stored();
    }

    template <typename ItemT> void HashedIndex<ItemT>::destroyHandle(hash_index_t &old)
    {
        bindex::interface::destroyBindex(old);
    }

    template <typename ItemT>
    typename HashedIndex<ItemT>::entry_t HashedIndex<ItemT>::oneItemEntry(std::uint64_t hash, const ItemT &item)
    {
        entry_addr_t at;
        at.m_index_address = bindex::itemAddress<ItemT, address_t>(item);
        at.m_type = bindex::itty;
        return entry_t(hash, at);
    }

    template <typename ItemT> bool HashedIndex<ItemT>::fillEntries() const
    {
        const hash_index_t &index = *m_index;
        return m_entries.ready([&] { return index.size(); },
                               [&](auto put) {
                                   for (auto it = index.begin(); !it.isEnd(); ++it) {
                                       const entry_t entry = *it;
                                       put(entry.key(), entry.m_value);
                                   }
                               });
    }

    // With entries 10, 20 and 30, hash 20 stops at 20 itself; 25 lands on 20 and steps to 30; 35
    // lands on 30 and steps to the end; 5 finds nothing at or below it and starts over from 10.
    template <typename ItemT>
    typename HashedIndex<ItemT>::const_iterator HashedIndex<ItemT>::lowerBound(std::uint64_t hash) const
    {
        // Reads only: the lookup of the mutable handle changes nothing.
        auto &index = const_cast<hash_index_t &>(stored());
        const_iterator it = index.findLowerEqualBound(hash);
        if (it.isEnd()) {
            // Every entry is above the hash, or the covering node starts above it.
            it = index.begin();
            while (!it.isEnd() && (*it).key() < hash) {
                ++it;
            }
            return it;
        }
        if ((*it).key() < hash) {
            ++it;
        }
        return it;
    }

    // The stored index changes first, so a failed insert leaves no entry in the copy that storage
    // lacks.
    template <typename ItemT> void HashedIndex<ItemT>::insertEntry(const entry_t &entry)
    {
        m_index->insert(entry);
        m_entries.put(entry.key(), entry.m_value);
    }

    // REQUIRES: an entry for the hash, since the lookup is not checked. The write is skipped while
    // the entry still names the group; the key stays the same, so overwriting in place keeps the
    // order.
    template <typename ItemT> void HashedIndex<ItemT>::rewrite(std::uint64_t hash, const collision_index_t &group)
    {
        auto it = m_index->find(hash);
        const entry_addr_t at = (*it).m_value;
        if (!at.names(group)) {
            const entry_t entry(hash, entry_addr_t(group));
            it.overwrite(entry);
            m_entries.put(hash, entry.m_value);
        }
    }

    template <typename ItemT> bool HashedIndex<ItemT>::place(std::uint64_t hash, const ItemT &item)
    {
        auto it = m_index->find(hash);
        if (it.isEnd()) {
            insertEntry(oneItemEntry(hash, item));
            return true;
        }
        collision_index_t group = openGroup((*it).m_value);
        if (group.findExisting(item)) {
            return false;
        }
        group.insert(item);
        rewrite(hash, group);
        return true;
    }

    template <typename ItemT>
    std::optional<ItemT> HashedIndex<ItemT>::placeOrReplace(std::uint64_t hash, const ItemT &item)
    {
        auto it = m_index->find(hash);
        if (it.isEnd()) {
            insertEntry(oneItemEntry(hash, item));
            return std::nullopt;
        }
        collision_index_t group = openGroup((*it).m_value);
        std::optional<ItemT> old;
        // Goes in as the search key and comes back as the stored item, which has to be kept before
        // updateExisting writes over it; the caller gets it as the replaced one.
        ItemT same = item;
        if (group.findOne(same)) {
            group.updateExisting(item);
            old = same;
        } else {
            group.insert(item);
        }
        rewrite(hash, group);
        return old;
    }

    template <typename ItemT> void HashedIndex<ItemT>::replace(std::uint64_t hash, const ItemT &item)
    {
        collision_index_t group = openGroup((*m_index->find(hash)).m_value);
        group.updateExisting(item);
        rewrite(hash, group);
    }

    // REQUIRES: the item is in the group. With one item left the whole entry goes without a
    // comparison, so a wrong item would take the last one with it.
    template <typename ItemT> void HashedIndex<ItemT>::erase(std::uint64_t hash, const ItemT &item)
    {
        auto it = m_index->find(hash);
        collision_index_t group = openGroup((*it).m_value);
        if (group.size() == 1) {
            // The entry goes before the group's storage, so the index doesn't name storage already
            // freed.
            m_index->erase(it);
            m_entries.erase(hash);
            // Forms 5 and 6 may hold a last item: their storage goes too.
            group.morphToEmpty();
            return;
        }
        group.erase(item);
        rewrite(hash, group);
    }

    // REQUIRES: at least one item, as items[0] is read unchecked, and no entry yet for the hash,
    // as nothing is looked up.
    template <typename ItemT>
    void HashedIndex<ItemT>::insertGroup(std::uint64_t hash, const ItemT *items, std::size_t count)
    {
        if (count == 1) {
            insertEntry(oneItemEntry(hash, items[0]));
            return;
        }
        collision_index_t group(bindex::null_index, m_index->getMemspace(), 48);
        group.template createNew<bindex::itty>(items[0]);
        try {
            for (std::size_t i = 1; i < count; ++i) {
                group.insert(items[i]);
            }
            insertEntry(entry_t(hash, entry_addr_t(group)));
        } catch (...) {
            // No entry names the group yet, so its storage would be lost if it weren't freed here.
            group.morphToEmpty();
            throw;
        }
    }

    // Lone items have no collision storage to free. The entries still name the freed groups
    // afterwards, so clear or destroy has to follow before anything opens them.
    template <typename ItemT> void HashedIndex<ItemT>::freeGroups() const
    {
        for (auto it = m_index->begin(); !it.isEnd(); ++it) {
            const entry_addr_t at = (*it).m_value;
            if (bindex::type(at.m_type) > bindex::itty) {
                collision_index_t group = openGroup(at);
                group.morphToEmpty();
            }
        }
    }

    template <typename ItemT> void HashedIndex<ItemT>::clear()
    {
        m_index->clear();
        m_entries.drop();
    }

    template <typename ItemT> void HashedIndex<ItemT>::destroy()
    {
        bindex::interface::destroyBindex(*m_index);
        close();
    }

    template <typename ItemT> void HashedIndex<ItemT>::commit() const
    {
        if (m_index) {
            m_index->commit();
        }
    }

    template <typename ItemT> void HashedIndex<ItemT>::detach()
    {
        if (m_index) {
            m_index->detach();
        }
        m_entries.drop();
    }

    // The members are defined in this source file, so another item type needs its own line here.
    template class HashedIndex<o_typed_item>;
    template class HashedIndex<o_pair_item>;

}
