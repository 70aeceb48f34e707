#pragma once

#include <cstdint>
#include <optional>
#include <utility>

#include "core/collections/b_index/bindex_iterator.hpp"
#include "object_model/dict/Dict.hpp"
#include "object_model/list/BaseIterator.hpp"

namespace tvx::object_model
{

    // What a dict iterator or view yields: (key, value) tuples, values or keys.
    enum class IteratorType : std::uint8_t
    {
        ITEMS = 0,
        VALUES = 1,
        KEYS = 2,
    };

    // Walks a stored dict pair by pair: hashes ascending, within one hash the
    // pairs in key-item order; restored after a change as the set's iterator is
    // (the first pair not yet returned), and once at its end it stays there.
    // REQUIRES: as for the dict; is_end() is asked before every next().
    class DictIterator : public BaseIterator<DictIterator, Dict, Dict::const_iterator>
    {
        using super_t = BaseIterator<DictIterator, Dict, Dict::const_iterator>;

    public:
        DictIterator(Dict::const_iterator iterator, const Dict &dict, PyObject *lang_owner, IteratorType type);

        // By the type: the key, the value or a new (key, value) tuple.
        // InternalException "Unknown iterator type" for any other type.
        ObjectSharedPtr next() override;
        void restore() override;

        bool is_end() const { return m_is_end || m_iterator.isEnd(); }
        IteratorType getType() const { return m_type; }

        ObjectSharedPtr nextKey();
        ObjectSharedPtr nextValue();
        std::pair<ObjectSharedPtr, ObjectSharedPtr> nextItem();

    private:
        std::optional<Dict::collision_index_t> m_collision_index;
        bindex::iterator::any_joinable_const<o_pair_item> m_join;
        IteratorType m_type;
        std::uint64_t m_current_hash = 0;
        // The pair returned next.
        o_pair_item m_current;
        bool m_is_end = false;

        // The pair under the cursor, the iterator moved past it.
        o_pair_item take();
        void iterNext();
        void setJoinIterator();
        void toEnd();
        ObjectSharedPtr unload(const o_typed_item &item) const;
    };

}
