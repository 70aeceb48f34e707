/*
 * Steps a stored set's walk forward: the current item is copied, the cursor moves on, and only
 * then is the copy unloaded through PyToolkit.
 */
#include "object_model/set/SetIterator.hpp"

#include <utility>

#include "bindings/python/PyToolkit.hpp"
#include "object_model/value/Member.hpp"

namespace tvx::object_model
{

    using python::PyToolkit;

    SetIterator::SetIterator(Set::const_iterator iterator, const Set &set, PyObject *lang_owner)
        : super_t(std::move(iterator), set, lang_owner)
    {
    }

    SetIterator::ObjectSharedPtr SetIterator::next()
    {
        restoreIfDetached();
        swine_ptr<Fixture> fixture = m_collection->getFixture();
        // Taken by value, since the cursor moves before the item is unloaded.
        const o_typed_item item = m_current;
        // Past the member first: one that fails to unload is not met again.
        advance();
        return unloadMember<PyToolkit>(fixture, item.storageClass(), item.value(), 0, m_access_mode);
    }

    void SetIterator::restore() { resumeAtCurrent(); }

}
