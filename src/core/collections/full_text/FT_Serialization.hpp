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

    // Reads a query payload's key type id and moves `at` past it; InternalException
    // "Key type mismatch: " + read + " != " + expected when it is another type's.
    void readKeyType(serial::const_iterator &at, serial::const_iterator end, std::uint64_t expected);

    // One level of a serialised query being read on this thread, counted against the
    // nesting limit of deserializeFT_Iterator (readers that nest other forms share it).
    class FT_SerialNestingGuard
    {
    public:
        FT_SerialNestingGuard();
        ~FT_SerialNestingGuard();
        FT_SerialNestingGuard(const FT_SerialNestingGuard &) = delete;
        FT_SerialNestingGuard &operator=(const FT_SerialNestingGuard &) = delete;
    };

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
