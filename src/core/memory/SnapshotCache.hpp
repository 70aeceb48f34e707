#pragma once

#include <cstdint>
#include <memory>

#include "core/memory/PrefixCache.hpp"

namespace tvx
{

    // The page cache of a view: a page cache without a dirty-byte counter (a view
    // writes nothing) that can also take in locks shared from the head prefix.
    class SnapshotCache : public PrefixCache
    {
    public:
        SnapshotCache(BaseStorage &storage, CacheRecycler *recycler);

        // Enters a lock made elsewhere at (its page, state_num) and hands it to the
        // recycler.
        void insert(std::shared_ptr<DP_Lock> lock, std::uint32_t state_num);
        void insertWide(std::shared_ptr<WideLock> lock, std::uint32_t state_num);
    };

}
