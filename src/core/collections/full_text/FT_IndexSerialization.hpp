#pragma once

#include <memory>

#include "core/collections/full_text/FT_Iterator.hpp"
#include "core/serialization/Serializable.hpp"

namespace tvx
{

    class Snapshot;
    template <typename T, typename AddrT, typename Comp> class MorphingBIndex;

    // Reads an index record (the payload of query type 1, from its first field) and
    // asks the tag index of the record's prefix in the snapshot for the leaf of its
    // key path: null when the tag has no posting list there.
    template <typename Index, typename K, typename IdxKey>
    std::unique_ptr<FT_Iterator<K, K>> deserializeFT_IndexIterator(Snapshot &snapshot, serial::const_iterator &pos,
                                                                  serial::const_iterator end);

    template <>
    std::unique_ptr<FT_Iterator<UniqueAddress, UniqueAddress>>
    deserializeFT_IndexIterator<MorphingBIndex<UniqueAddress, AddressType<std::uint64_t>, std::less<UniqueAddress>>,
                                UniqueAddress, TagAddress>(Snapshot &snapshot, serial::const_iterator &pos,
                                                           serial::const_iterator end);

}
