#pragma once

#include <memory>

#include "core/collections/range_tree/SortedIterator.hpp"
#include "core/serialization/Serializable.hpp"

namespace tvx
{

    class Snapshot;
    template <typename K, typename V> class RT_SortIterator;

    // Reads a sorted-iterator form, its 2-byte type included, and moves `at` past it.
    // Nested sorts count against the nesting limit of query readers.
    template <typename V>
    std::unique_ptr<SortedIterator<V>> deserializeSortedIterator(Snapshot &snapshot, serial::const_iterator &at,
                                                                 serial::const_iterator end);

    // Reads a sorted-iterator form after its type for one key type.
    template <typename K, typename V>
    std::unique_ptr<RT_SortIterator<K, V>> deserializeRT_SortIterator(Snapshot &snapshot, serial::const_iterator &at,
                                                                      serial::const_iterator end);

    extern template std::unique_ptr<SortedIterator<UniqueAddress>>
    deserializeSortedIterator<UniqueAddress>(Snapshot &, serial::const_iterator &, serial::const_iterator);
    extern template std::unique_ptr<RT_SortIterator<long, UniqueAddress>>
    deserializeRT_SortIterator<long, UniqueAddress>(Snapshot &, serial::const_iterator &, serial::const_iterator);
    extern template std::unique_ptr<RT_SortIterator<unsigned long, UniqueAddress>>
    deserializeRT_SortIterator<unsigned long, UniqueAddress>(Snapshot &, serial::const_iterator &,
                                                             serial::const_iterator);

}
