#pragma once

#include <memory>

#include "core/collections/full_text/FT_Iterator.hpp"

namespace tvx
{

    class Snapshot;
    template <typename V> class IteratorFactory;

    // Reads one query iterator (2-byte type, then its payload) and moves `at` past it.
    // Null when the query can match nothing in this snapshot. Joins nest at most 256
    // levels deep.
    template <typename KeyT, typename KeyStorageT = KeyT>
    std::unique_ptr<FT_Iterator<KeyT, KeyStorageT>> deserializeFT_Iterator(Snapshot &snapshot,
                                                                           serial::const_iterator &at,
                                                                           serial::const_iterator end);

    // Reads one iterator factory (2-byte type, then its form) and moves `at` past it.
    template <typename V>
    std::unique_ptr<IteratorFactory<V>> deserializeIteratorFactory(Snapshot &snapshot, serial::const_iterator &at,
                                                                   serial::const_iterator end);

    extern template std::unique_ptr<IteratorFactory<UniqueAddress>>
    deserializeIteratorFactory<UniqueAddress>(Snapshot &, serial::const_iterator &, serial::const_iterator);

    extern template std::unique_ptr<FT_Iterator<UniqueAddress, UniqueAddress>>
    deserializeFT_Iterator<UniqueAddress, UniqueAddress>(Snapshot &, serial::const_iterator &,
                                                         serial::const_iterator);

}
