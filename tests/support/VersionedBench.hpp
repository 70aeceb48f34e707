#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "core/memory/DirtyCache.hpp"
#include "support/VersionedStorage.hpp"

namespace tvx::test
{

    // Range locks over a versioned storage and a counting dirty cache: what a
    // page cache gives its locks, without the cache.
    struct VersionedBench
    {
        explicit VersionedBench(std::uint64_t page_size = 4096)
            : m_log(std::make_shared<VersionedLog>(page_size))
            , m_storage(m_log)
            , m_cache(page_size, m_meter)
        {
        }

        StorageContext context() { return StorageContext {m_cache, m_storage}; }

        // Stores `bytes` (whole pages) from `address` at the state and commits them.
        void store(std::uint64_t address, std::vector<std::byte> bytes, std::uint32_t state_num)
        {
            m_storage.write(address, state_num, bytes.size(), bytes.data());
            m_storage.flush(nullptr);
            m_storage.clearCalls();
        }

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

        std::shared_ptr<VersionedLog> m_log;
        VersionedStorage m_storage;
        std::atomic<std::uint64_t> m_meter = 0;
        DirtyCache m_cache;
    };

}
