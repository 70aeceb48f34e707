// 40-byte alloc/free pairs through the meta allocator of a prefix over the
// versioned storage double, a commit (which performs the pairs' deferred frees)
// after every 10 000 pairs, beside the DRAM allocator and beside malloc.

#include <atomic>
#include <cstdlib>
#include <memory>

#include "bench_pair.hpp"
#include "core/dram/DRAM_Allocator.hpp"
#include "core/memory/CacheRecycler.hpp"
#include "core/memory/MetaAllocator.hpp"
#include "core/memory/PrefixImpl.hpp"
#include "core/memory/Recycler.hpp"
#include "core/memory/SlabManager.hpp"
#include "support/VersionedStorage.hpp"

namespace tvx::bench
{

    namespace
    {

        constexpr std::uint64_t PAGE = 4096;
        constexpr std::uint64_t SLAB = std::uint64_t{64} << 20;
        constexpr std::uint64_t RECORD = 40;
        constexpr std::uint64_t PAIRS_PER_COMMIT = 10000;

        struct MetaPrefix
        {
            std::atomic<std::uint64_t> m_dirty = 0;
            CacheRecycler m_recycler{std::uint64_t{1} << 30, m_dirty};
            std::shared_ptr<test::VersionedLog> m_log = std::make_shared<test::VersionedLog>(PAGE);
            std::shared_ptr<PrefixImpl> m_prefix =
                std::make_shared<PrefixImpl>("bench", m_dirty, &m_recycler, std::make_shared<test::VersionedStorage>(m_log));
            Recycler<SlabItem> m_cache;
            std::unique_ptr<MetaAllocator> m_meta;

            MetaPrefix()
            {
                MetaAllocator::formatPrefix(m_prefix, PAGE, SLAB);
                m_meta = std::make_unique<MetaAllocator>(m_prefix, &m_cache, true);
                commit();
            }

            ~MetaPrefix() { m_meta->close(); }

            void commit()
            {
                m_meta->commit();
                m_prefix->commit(nullptr);
            }
        };

        void metaAllocatorPairs(benchmark::State &state)
        {
            static MetaPrefix prefix;
            MetaAllocator &meta = *prefix.m_meta;
            std::uint64_t pairs = 0;
            for (auto _ : state) {
                const auto address = meta.alloc(RECORD);
                benchmark::DoNotOptimize(address);
                meta.free(address);
                if (++pairs % PAIRS_PER_COMMIT == 0) {
                    prefix.commit();
                }
            }
            countOps(state, state.iterations());
        }

        void dramAllocatorPairs(benchmark::State &state)
        {
            static DRAM_Allocator allocator(PAGE);
            for (auto _ : state) {
                const auto address = allocator.alloc(RECORD);
                benchmark::DoNotOptimize(address);
                allocator.free(address);
            }
            countOps(state, state.iterations());
        }

        void mallocPairs(benchmark::State &state)
        {
            for (auto _ : state) {
                void *p = std::malloc(RECORD);
                benchmark::DoNotOptimize(p);
                std::free(p);
            }
            countOps(state, state.iterations());
        }

        const bool registered =
            addPair("meta_allocator.alloc_free_40", "MetaAllocator", metaAllocatorPairs, "malloc", mallocPairs) &&
            addPair("dram_allocator.alloc_free_40", "DRAM_Allocator", dramAllocatorPairs, "malloc", mallocPairs);

    }

}
