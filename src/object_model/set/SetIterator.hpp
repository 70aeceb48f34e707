#pragma once

#include <cstdint>
#include <optional>

#include "core/collections/b_index/bindex_iterator.hpp"
#include "object_model/list/BaseIterator.hpp"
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
    class SetIterator : public BaseIterator<SetIterator, Set, Set::const_iterator>
    {
        using super_t = BaseIterator<SetIterator, Set, Set::const_iterator>;

    public:
        SetIterator(Set::const_iterator iterator, const Set &set, PyObject *lang_owner);

        ObjectSharedPtr next() override;
        void restore() override;

        bool is_end() const { return m_is_end || m_iterator.isEnd(); }

    private:
        std::optional<Set::collision_index_t> m_collision_index;
        bindex::iterator::any_joinable_const<o_typed_item> m_join;
        std::uint64_t m_current_hash = 0;
        // The item next() returns next.
        o_typed_item m_current;
        bool m_is_end = false;

        // On the first item of the entry under m_iterator, or at the end.
        void setJoinIterator();
        void toEnd();
    };

}
