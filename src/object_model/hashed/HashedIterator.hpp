#pragma once

#include <cstdint>
#include <optional>
#include <utility>

#include "core/collections/b_index/bindex_iterator.hpp"
#include "object_model/list/BaseIterator.hpp"

namespace tvx::object_model
{

    // The walk of a stored hashed collection C (HashedCollection) over its items
    // of type ItemT: hashes ascending (unsigned), within one hash the items in
    // collision-index order. The walk stands on an item (m_current under
    // m_current_hash) or at its end; seek() puts it at the first item not below
    // a remembered place, which is how an iterator resumes after a change.
    // What each iterator returns and when it reads ahead is its own.
    template <typename It, typename C, typename ItemT>
    class HashedIterator : public BaseIterator<It, C, typename C::const_iterator>
    {
        using super_t = BaseIterator<It, C, typename C::const_iterator>;

    protected:
        HashedIterator(typename C::const_iterator iterator, const C &collection, PyObject *lang_owner)
            : super_t(std::move(iterator), collection, lang_owner, collection.getAccessMode())
        {
            setJoinIterator();
        }
        ~HashedIterator() = default;

        bool walkEnded() const { return m_is_end || this->m_iterator.isEnd(); }

        void toEnd()
        {
            m_is_end = true;
            m_join = {};
            m_collision_index.reset();
        }

        // On the first item of the entry under m_iterator, or at the end.
        void setJoinIterator()
        {
            if (this->m_iterator.isEnd()) {
                toEnd();
                return;
            }
            const typename C::entry_t entry = *this->m_iterator;
            m_current_hash = entry.key();
            m_join = {};
            m_collision_index.emplace(this->m_collection->openIndex(entry));
            m_join = m_collision_index->beginJoin(1);
            m_current = *m_join;
        }

        // On the item after the current one. REQUIRES: !walkEnded().
        void advance()
        {
            ++m_join;
            if (!m_join.isEnd()) {
                m_current = *m_join;
                return;
            }
            ++this->m_iterator;
            setJoinIterator();
        }

        // On the first item not below (hash, item): the first hash not below the
        // hash and, under that same hash, the first item not below the item.
        void seek(std::uint64_t hash, const ItemT &item)
        {
            m_is_end = false;
            this->m_iterator = this->m_collection->lowerBound(hash);
            if (this->m_iterator.isEnd()) {
                toEnd();
                return;
            }
            const typename C::entry_t entry = *this->m_iterator;
            if (entry.key() != hash) {
                setJoinIterator();
                return;
            }
            m_current_hash = hash;
            m_join = {};
            m_collision_index.emplace(this->m_collection->openIndex(entry));
            m_join = m_collision_index->beginJoin(1);
            if (m_join.join(item, 1)) {
                m_current = *m_join;
                return;
            }
            ++this->m_iterator;
            setJoinIterator();
        }

        // The restore of an iterator that returns the current item next: at the
        // same place, or at the end for good once it got there.
        void resumeAtCurrent()
        {
            if (m_is_end) {
                this->m_iterator = this->m_collection->end();
                return;
            }
            seek(m_current_hash, m_current);
        }

        std::optional<typename C::collision_index_t> m_collision_index;
        bindex::iterator::any_joinable_const<ItemT> m_join;
        std::uint64_t m_current_hash = 0;
        ItemT m_current;
        bool m_is_end = false;
    };

}
