#include "object_model/dict/DictIterator.hpp"

#include "bindings/python/PyToolkit.hpp"
#include "core/exception/ThrowIt.hpp"
#include "object_model/value/Member.hpp"

namespace tvx::object_model
{

    using python::PyToolkit;

    DictIterator::DictIterator(Dict::const_iterator iterator, const Dict &dict, PyObject *lang_owner,
                               IteratorType type)
        : super_t(std::move(iterator), dict, lang_owner, dict.getAccessMode())
        , m_type(type)
    {
        setJoinIterator();
    }

    void DictIterator::toEnd()
    {
        m_is_end = true;
        m_join = {};
        m_collision_index.reset();
    }

    void DictIterator::setJoinIterator()
    {
        if (m_iterator.isEnd()) {
            toEnd();
            return;
        }
        const Dict::entry_t entry = *m_iterator;
        m_current_hash = entry.key();
        m_join = {};
        m_collision_index.emplace(m_collection->openIndex(entry));
        m_join = m_collision_index->beginJoin(1);
        m_current = *m_join;
    }

    void DictIterator::iterNext()
    {
        ++m_join;
        if (!m_join.isEnd()) {
            m_current = *m_join;
            return;
        }
        ++m_iterator;
        setJoinIterator();
    }

    o_pair_item DictIterator::take()
    {
        restoreIfDetached();
        const o_pair_item pair = m_current;
        iterNext();
        return pair;
    }

    DictIterator::ObjectSharedPtr DictIterator::unload(const o_typed_item &item) const
    {
        swine_ptr<Fixture> fixture = m_collection->getFixture();
        return unloadMember<PyToolkit>(fixture, item.storageClass(), item.value(), 0, m_access_mode);
    }

    DictIterator::ObjectSharedPtr DictIterator::nextKey() { return unload(take().m_first); }

    DictIterator::ObjectSharedPtr DictIterator::nextValue() { return unload(take().m_second); }

    std::pair<DictIterator::ObjectSharedPtr, DictIterator::ObjectSharedPtr> DictIterator::nextItem()
    {
        const o_pair_item pair = take();
        ObjectSharedPtr key = unload(pair.m_first);
        return {std::move(key), unload(pair.m_second)};
    }

    DictIterator::ObjectSharedPtr DictIterator::next()
    {
        switch (m_type) {
            case IteratorType::VALUES:
                return nextValue();
            case IteratorType::KEYS:
                return nextKey();
            case IteratorType::ITEMS: {
                auto [key, value] = nextItem();
                return PyToolkit::makeTuple({std::move(key), std::move(value)});
            }
        }
        throwNow(THROWF(InternalException) << "Unknown iterator type");
    }

    void DictIterator::restore()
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
        const Dict::entry_t entry = *m_iterator;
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
