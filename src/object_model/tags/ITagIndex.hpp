#pragma once

#include <memory>
#include <vector>

#include "core/collections/full_text/FT_Iterator.hpp"
#include "core/memory/Address.hpp"

namespace tvx::object_model
{

    // What the readers of serialised queries need of a prefix's tag index: the leaves
    // of a key path.
    class ITagIndex
    {
    public:
        using iterator_ptr = std::unique_ptr<FT_Iterator<UniqueAddress, UniqueAddress>>;

        virtual ~ITagIndex() = default;

        // Null for no keys or a path without posting list; flushes pending changes
        // first. Every key but the last selects a nested index.
        virtual iterator_ptr makeIterator(const std::vector<TagAddress> &keys, int direction) = 0;
        // A leaf that yields nothing but writes the keys' record; null for no keys.
        virtual iterator_ptr makeMissingIterator(std::vector<TagAddress> &&keys, int direction) = 0;
    };

}
