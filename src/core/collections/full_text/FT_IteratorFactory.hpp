#pragma once

#include <memory>

#include "core/collections/full_text/FT_Iterator.hpp"

namespace tvx
{

    // Assembles one combined query from the iterators added to it, which it owns until
    // release() or clear().
    template <typename KeyT, typename KeyStorageT = KeyT> class FT_IteratorFactory
    {
    public:
        using IteratorType = FT_Iterator<KeyT, KeyStorageT>;

        FT_IteratorFactory() = default;
        FT_IteratorFactory(const FT_IteratorFactory &) = delete;
        FT_IteratorFactory &operator=(const FT_IteratorFactory &) = delete;
        // Destroys the iterators still held.
        virtual ~FT_IteratorFactory() = default;

        // Takes one iterator over; what a null one means is the builder's.
        virtual void add(std::unique_ptr<IteratorType> &&iterator) = 0;
        // The combined iterator in `direction`, or null; gives up the held iterators.
        // With `defer` the combination stays unpositioned until its first join.
        virtual std::unique_ptr<IteratorType> release(int direction, bool defer = false) = 0;
        // Destroys the held iterators.
        virtual void clear() = 0;
    };

}
