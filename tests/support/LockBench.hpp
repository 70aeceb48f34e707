#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "core/memory/DP_Lock.hpp"
#include "core/memory/DirtyCache.hpp"
#include "support/RecordingStorage.hpp"

namespace tvx::test
{

    // Page locks over a recording storage and a counting dirty cache: what a
    // prefix gives its locks, without the prefix.
    struct LockBench
    {
        explicit LockBench(std::uint64_t page_size = 4096)
            : m_storage(page_size)
            , m_cache(page_size, m_meter)
        {
        }

        // A data-page lock at state `state_num`, read at the same state.
        std::shared_ptr<DP_Lock> make(std::uint64_t address, std::uint64_t size, FlagSet<AccessOptions> access,
                                      std::uint32_t state_num = 1, std::shared_ptr<ResourceLock> cow_lock = nullptr)
        {
            return std::make_shared<DP_Lock>(context(), address, size, access, state_num, state_num,
                                             std::move(cow_lock));
        }

        StorageContext context() { return StorageContext {m_cache, m_storage}; }

        // The locks queued in the cache, front to back.
        std::vector<const ResourceLock *> queued() const
        {
            std::vector<const ResourceLock *> locks;
            m_cache.forAll([&](const ResourceLock &lock) { locks.push_back(&lock); });
            return locks;
        }

        // `size` bytes counting up from `seed`.
        static std::vector<std::byte> pattern(std::uint64_t size, unsigned seed = 1)
        {
            std::vector<std::byte> bytes(size);
            for (std::uint64_t i = 0; i < size; ++i) {
                bytes[i] = static_cast<std::byte>((i * 7 + seed) & 0xFF);
            }
            return bytes;
        }

        RecordingStorage m_storage;
        std::atomic<std::uint64_t> m_meter = 0;
        DirtyCache m_cache;
    };

}
