#pragma once

#include "object_model/hashed/HashedIterator.hpp"
#include "object_model/set/Set.hpp"

namespace tvx::object_model
{

    // Walks a stored set: hashes ascending (unsigned), within one hash its items in
    // collision-index order. After a change of the set, restore() resumes at the
    // first member not yet returned: the first hash not below the remembered one
    // and, under that same hash, the first item not below the remembered item.
    // An iterator at its end stays there.
    // REQUIRES: as for the set; is_end() is asked (after restoreIfDetached)
    // before every next().
    class SetIterator : public HashedIterator<SetIterator, Set, o_typed_item>
    {
        using super_t = HashedIterator<SetIterator, Set, o_typed_item>;

    public:
        SetIterator(Set::const_iterator iterator, const Set &set, PyObject *lang_owner);

        ObjectSharedPtr next() override;
        void restore() override;

        bool is_end() const { return walkEnded(); }
    };

}
