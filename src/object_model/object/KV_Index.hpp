#pragma once

#include <cstdint>
#include <functional>
#include <utility>

#include "core/collections/b_index/mb_index.hpp"
#include "object_model/object/KV_Address.hpp"
#include "object_model/object/XValue.hpp"

namespace tvx::object_model
{

    using KV_IndexBase = MorphingBIndex<XValue, KV_Address, std::less<XValue>>;

    // The key-value index of a memo object: the fields its value tables don't
    // cover, one XValue per slot, ordered by slot. A morphing index whose sorted
    // vector holds up to 48 entries; its one-entry form lives in the record's
    // KV_Address itself. The owner stores getAddress() and getIndexType() after
    // every change (the handle writes nothing of its own).
    class KV_Index : public KV_IndexBase
    {
    public:
        static constexpr std::uint32_t SORTED_VECTOR_LIMIT = 48;

        // An empty index (form 0).
        explicit KV_Index(Memspace &memspace);
        // A one-entry index; nothing is allocated.
        KV_Index(Memspace &memspace, const XValue &item);
        // The stored index at (address, form); "unknown morphing bindex type" for
        // a form it does not know.
        KV_Index(std::pair<Memspace *, KV_Address> at, bindex::type form);

        // The same entries in the same order, every byte of each equal.
        bool operator==(const KV_Index &other) const;
        bool operator!=(const KV_Index &other) const { return !(*this == other); }
    };

    // Both null, or both there and equal.
    bool isEqual(const KV_Index *a, const KV_Index *b);

}

namespace tvx
{
    extern template class MorphingBIndex<object_model::XValue, object_model::KV_Address, std::less<object_model::XValue>>;
}
