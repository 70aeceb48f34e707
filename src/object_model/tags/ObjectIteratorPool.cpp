/*
 * Tracks running walks by address through weak entries, so that being listed does not keep a walk
 * alive. Additions and removals edit the map, a detach pass locks each entry just long enough to
 * detach it and erases those already dead, and closing empties the map for good.
 */
#include "object_model/tags/ObjectIteratorPool.hpp"

#include "object_model/tags/ObjectIterator.hpp"

namespace tvx::object_model
{

    void ObjectIteratorPool::add(const std::shared_ptr<ObjectIterator> &iterator)
    {
        if (m_closed || !iterator) {
            return;
        }
        // Assigning through the key also replaces a dead entry left by an earlier iterator at the
        // same address.
        m_iterators[iterator.get()] = iterator;
    }

    void ObjectIteratorPool::remove(const ObjectIterator *iterator)
    {
        if (iterator) {
            m_iterators.erase(iterator);
        }
    }

    std::shared_ptr<ObjectIterator> ObjectIteratorPool::getIterator(const std::weak_ptr<ObjectIterator> &iterator)
    {
        return iterator.lock();
    }

    std::uint64_t ObjectIteratorPool::detach()
    {
        std::uint64_t count = 0;
        for (auto it = m_iterators.begin(); it != m_iterators.end();) {
            if (auto iterator = it->second.lock()) {
                iterator->detach();
                ++count;
                ++it;
            } else {
                it = m_iterators.erase(it);
            }
        }
        return count;
    }

    std::uint64_t ObjectIteratorPool::detach(std::uint64_t pass)
    {
        if (pass == m_last_pass) {
            return 0;
        }
        // Passes differ by number alone: 7, 7, 8 detaches twice, and 0 matches the initial value.
        m_last_pass = pass;
        return detach();
    }

    std::uint64_t ObjectIteratorPool::cleanup()
    {
        std::uint64_t count = 0;
        for (auto it = m_iterators.begin(); it != m_iterators.end();) {
            if (it->second.expired()) {
                it = m_iterators.erase(it);
                ++count;
            } else {
                ++it;
            }
        }
        return count;
    }

    void ObjectIteratorPool::close()
    {
        m_closed = true;
        m_iterators.clear();
    }

}
