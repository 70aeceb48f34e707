/*
 * Walks a stored dict one pair at a time and turns the stored items into Python objects. next()
 * picks the form by the iterator's type; each form goes through take(), which reads the cursor and
 * moves on, and then through unload(), which makes the object with the dict's fixture.
 */
#include "object_model/dict/DictIterator.hpp"

#include "bindings/python/PyToolkit.hpp"
#include "core/exception/ThrowIt.hpp"
#include "object_model/value/Member.hpp"

namespace tvx::object_model
{

    using python::PyToolkit;

    DictIterator::DictIterator(Dict::const_iterator iterator, const Dict &dict, PyObject *lang_owner,
                               IteratorType type)
        : super_t(std::move(iterator), dict, lang_owner)
        , m_type(type)
    {
    }

    o_pair_item DictIterator::take()
    {
        restoreIfDetached();
        // Copied before advance(), which moves the cursor; the callers unload from the copy when
        // the iterator already stands past that pair.
        const o_pair_item pair = m_current;
        advance();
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
        // The key is made first and held by its own reference, so it is released if making the
        // value throws.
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

    void DictIterator::restore() { resumeAtCurrent(); }

}
