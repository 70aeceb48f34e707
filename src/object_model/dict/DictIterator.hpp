#pragma once

#include <cstdint>
#include <utility>

#include "object_model/dict/Dict.hpp"
#include "object_model/hashed/HashedIterator.hpp"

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
    class DictIterator : public HashedIterator<DictIterator, Dict, o_pair_item>
    {
        using super_t = HashedIterator<DictIterator, Dict, o_pair_item>;

    public:
        DictIterator(Dict::const_iterator iterator, const Dict &dict, PyObject *lang_owner, IteratorType type);

        // By the type: the key, the value or a new (key, value) tuple.
        // InternalException "Unknown iterator type" for any other type.
        ObjectSharedPtr next() override;
        void restore() override;

        bool is_end() const { return walkEnded(); }
        IteratorType getType() const { return m_type; }

        ObjectSharedPtr nextKey();
        ObjectSharedPtr nextValue();
        std::pair<ObjectSharedPtr, ObjectSharedPtr> nextItem();

    private:
        IteratorType m_type;

        // The pair under the cursor, the iterator moved past it.
        o_pair_item take();
        ObjectSharedPtr unload(const o_typed_item &item) const;
    };

}
