#include "object_model/set/SetIterator.hpp"

#include <utility>

#include "bindings/python/PyToolkit.hpp"
#include "object_model/value/Member.hpp"

namespace tvx::object_model
{

    using python::PyToolkit;

    SetIterator::SetIterator(Set::const_iterator iterator, const Set &set, PyObject *lang_owner)
        : super_t(std::move(iterator), set, lang_owner, set.getAccessMode())
    {
        setJoinIterator();
    }

    void SetIterator::toEnd()
    {
        m_is_end = true;
        m_join = {};
        m_collision_index.reset();
    }

    void SetIterator::setJoinIterator()
    {
        if (m_iterator.isEnd()) {
            toEnd();
            return;
        }
        const Set::entry_t entry = *m_iterator;
        m_current_hash = entry.key();
        m_join = {};
        m_collision_index.emplace(m_collection->openIndex(entry));
        m_join = m_collision_index->beginJoin(1);
        m_current = *m_join;
    }

    SetIterator::ObjectSharedPtr SetIterator::next()
    {
        restoreIfDetached();
        swine_ptr<Fixture> fixture = m_collection->getFixture();
        const o_typed_item item = m_current;
        // Past the member first: one that fails to unload is not met again.
        ++m_join;
        if (!m_join.isEnd()) {
            m_current = *m_join;
        } else {
            ++m_iterator;
            setJoinIterator();
        }
        return unloadMember<PyToolkit>(fixture, item.storageClass(), item.value(), 0, m_access_mode);
    }

    void SetIterator::restore()
    {
        if (m_is_end) {
            m_iterator = m_collection->end();
            return;
        }
        m_iterator = m_collection->lowerBound(m_current_hash);
        if (m_iterator.isEnd()) {
            toEnd();
            return;
        }
        const Set::entry_t entry = *m_iterator;
        if (entry.key() != m_current_hash) {
            setJoinIterator();
            return;
        }
        m_join = {};
        m_collision_index.emplace(m_collection->openIndex(entry));
        m_join = m_collision_index->beginJoin(1);
        if (m_join.join(m_current, 1)) {
            m_current = *m_join;
            return;
        }
        ++m_iterator;
        setJoinIterator();
    }

}
