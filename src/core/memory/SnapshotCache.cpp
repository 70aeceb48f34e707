/*
 * Files a shared lock in the page map or the wide map by state number before handing it to the
 * recycler.
 */
#include "core/memory/SnapshotCache.hpp"

namespace tvx
{

    SnapshotCache::SnapshotCache(BaseStorage &storage, CacheRecycler *recycler)
        : PrefixCache(storage, recycler, nullptr)
    {
    }

    void SnapshotCache::insert(std::shared_ptr<DP_Lock> lock, std::uint32_t state_num)
    {
        // Not moved, as recycle still uses it.
        getDPMap().insert(state_num, lock);
        recycle(lock);
    }

    void SnapshotCache::insertWide(std::shared_ptr<WideLock> lock, std::uint32_t state_num)
    {
        getWideMap().insert(state_num, lock);
        recycle(lock);
    }

}
