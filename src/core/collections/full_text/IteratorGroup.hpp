/*
 * Holds the key iterators of a join and lets the join reorder them cheaply. The list owns the
 * iterators; a parallel vector of thin pointer wrappers is what callers walk, step and swap.
 * Because the iterators live on the heap behind unique_ptr, a wrapper stays valid for as long as
 * the group does, wherever it is swapped to. The wrapper's step methods move the shared iterator
 * itself, so a copied item sees the same position.
 */
#pragma once

#include <cstddef>
#include <list>
#include <memory>
#include <utility>
#include <vector>

#include "core/collections/full_text/FT_Iterator.hpp"

namespace tvx
{

    // The members of an AND join: owned through the list, visited through the group,
    // whose first item is the lead. Reordering the group never touches the list.
    template <typename KeyT, typename KeyStorageT = KeyT> class IteratorGroup
    {
    public:
        using IteratorType = FT_Iterator<KeyT, KeyStorageT>;
        using List = std::list<std::unique_ptr<IteratorType>>;

        class GroupItem
        {
        public:
            explicit GroupItem(IteratorType *iterator) : m_iterator(iterator) {}

            IteratorType &operator*() const { return *m_iterator; }
            IteratorType *operator->() const { return m_iterator; }

            // One step (0 and below: down); false at the end, else the key into `out`.
            bool nextKey(int direction, KeyStorageT *out = nullptr) const
            {
                // On a false return `out` keeps its old value, as the end test comes before the
                // key is read.
                step(direction);
                if (m_iterator->isEnd()) {
                    return false;
                }
                if (out) {
                    m_iterator->getKey(*out);
                }
                return true;
            }

            // Steps past every duplicate of the current key; false at the end.
            bool nextUniqueKey(int direction, KeyStorageT *out = nullptr) const
            {
                KeyStorageT key;
                // The key is read before any end test, so the member has to stand on an entry when
                // this is called.
                m_iterator->getKey(key);
                for (;;) {
                    step(direction);
                    if (m_iterator->isEnd()) {
                        return false;
                    }
                    // swapKey ends the loop by returning true, and `key` then holds what goes to
                    // `out`; if the end comes first, `out` is left alone.
                    if (m_iterator->swapKey(key)) {
                        break;
                    }
                }
                if (out) {
                    *out = std::move(key);
                }
                return true;
            }

        private:
            IteratorType *m_iterator;

            void step(int direction) const
            {
                if (direction > 0) {
                    ++(*m_iterator);
                } else {
                    --(*m_iterator);
                }
            }
        };

        using iterator = typename std::vector<GroupItem>::iterator;
        using const_iterator = typename std::vector<GroupItem>::const_iterator;

        explicit IteratorGroup(List &&list) : m_list(std::move(list))
        {
            // A moved-from std::list is only promised to be valid, not empty, so the caller's list
            // is emptied explicitly.
            list.clear();
            m_group.reserve(m_list.size());
            for (auto &member : m_list) {
                m_group.emplace_back(member.get());
            }
        }

        IteratorGroup(std::unique_ptr<IteratorType> first, std::unique_ptr<IteratorType> second)
        {
            m_list.push_back(std::move(first));
            m_list.push_back(std::move(second));
            m_group.reserve(2);
            for (auto &member : m_list) {
                m_group.emplace_back(member.get());
            }
        }

        // The list's unique owners cannot be copied; declaring these also leaves the group without
        // a move, so it stays where it was built.
        IteratorGroup(const IteratorGroup &) = delete;
        IteratorGroup &operator=(const IteratorGroup &) = delete;

        iterator begin() { return m_group.begin(); }
        iterator end() { return m_group.end(); }
        const_iterator begin() const { return m_group.begin(); }
        const_iterator end() const { return m_group.end(); }
        std::size_t size() const { return m_group.size(); }
        bool empty() const { return m_group.empty(); }
        // REQUIRES: !empty().
        GroupItem &front() { return m_group.front(); }
        const GroupItem &front() const { return m_group.front(); }

        // Makes the member at `position` the lead; returns the lead's position.
        iterator swapFront(iterator position)
        {
            // Only two pointers change places: with members A, B, C and `position` at C the group
            // then reads C, B, A. Swapping the lead with itself changes nothing.
            std::swap(*position, m_group.front());
            return m_group.begin();
        }

    private:
        List m_list;
        std::vector<GroupItem> m_group;
    };

}
