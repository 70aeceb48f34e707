// 40-byte alloc/free pairs through the meta allocator of a prefix over the
// versioned storage double, a commit (which performs the pairs' deferred frees)
// after every 10 000 pairs, beside the DRAM allocator and beside malloc. And the
// size lookup of 4,096 committed records of 8 sizes made in turn (about 80
// groups), in the order they were made (as a walk over objects asks) and in
// random order, beside a std::map of the same addresses.

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <map>
#include <memory>
#include <random>
#include <vector>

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
        // 64 shifted left by 20 bits is 67,108,864 bytes, or 64 MiB.
        constexpr std::uint64_t SLAB = std::uint64_t{64} << 20;
        constexpr std::uint64_t RECORD = 40;
        constexpr std::uint64_t PAIRS_PER_COMMIT = 10000;

        // Members are declared in the order they depend on each other: the dirty counter goes into
        // the recycler and the prefix, the log into the storage, and the prefix and slab cache
        // into the allocator. Reverse destruction then removes the allocator first.
        struct MetaPrefix
        {
            std::atomic<std::uint64_t> m_dirty = 0;
            CacheRecycler m_recycler{std::uint64_t{1} << 30, m_dirty};
            std::shared_ptr<test::VersionedLog> m_log = std::make_shared<test::VersionedLog>(PAGE);
            std::shared_ptr<PrefixImpl> m_prefix =
                std::make_shared<PrefixImpl>("bench", m_dirty, &m_recycler, std::make_shared<test::VersionedStorage>(m_log));
            Recycler<SlabItem> m_cache;
            std::unique_ptr<MetaAllocator> m_meta;

            // The prefix has to be formatted before an allocator is opened on it. The commit at
            // the end keeps the cost of this setup out of the first commit a benchmark makes.
            MetaPrefix()
            {
                MetaAllocator::formatPrefix(m_prefix, PAGE, SLAB);
                m_meta = std::make_unique<MetaAllocator>(m_prefix, &m_cache, true);
                commit();
            }

            // Closes the allocator while the prefix and the slab cache it was given still exist;
            // the members are destroyed only after this body.
            ~MetaPrefix() { m_meta->close(); }

            // The allocator goes first, so that what its commit changes in the prefix is part of
            // the prefix commit that follows.
            void commit()
            {
                m_meta->commit();
                m_prefix->commit(nullptr);
            }
        };

        void metaAllocatorPairs(benchmark::State &state)
        {
            // Static, so the prefix is formatted once, even though the library may call this
            // function several times while it settles on an iteration count. Allocator state
            // therefore carries over between those calls, while the pair counter restarts at zero.
            static MetaPrefix prefix;
            MetaAllocator &meta = *prefix.m_meta;
            std::uint64_t pairs = 0;
            for (auto _ : state) {
                const auto address = meta.alloc(RECORD);
                benchmark::DoNotOptimize(address);
                meta.free(address);
                // Counting before the test puts the first commit after pair 10,000, not before
                // pair 1. It runs with the clock on, so its cost is spread over the pairs.
                if (++pairs % PAIRS_PER_COMMIT == 0) {
                    prefix.commit();
                }
            }
            countOps(state, state.iterations());
        }

        void dramAllocatorPairs(benchmark::State &state)
        {
            // Kept across calls like the meta allocator's prefix, so neither side times its own
            // construction.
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
                // Makes the pointer count as used; otherwise the compiler may remove a malloc and
                // free pair whose memory is never touched.
                benchmark::DoNotOptimize(p);
                std::free(p);
            }
            countOps(state, state.iterations());
        }

        constexpr std::size_t LOOKUP_RECORDS = 4096;

        // The records, their sizes, and their addresses in the order made and shuffled.
        struct SizedRecords
        {
            MetaPrefix m_prefix;
            std::vector<std::uint64_t> m_in_order;
            std::vector<std::uint64_t> m_shuffled;
            std::map<std::uint64_t, std::uint64_t> m_sizes;

            // Allocates the records, noting each address in a list and its size in the map, then
            // commits so that the lookups see committed records. Both benchmarks read these
            // containers and neither changes them.
            SizedRecords()
            {
                for (std::size_t i = 0; i < LOOKUP_RECORDS; ++i) {
                    // Sizes cycle through 40, 48, and so on up to 96: i = 7 gives 96 and i = 8 is
                    // back at 40. Over 4096 records that makes 512 of each size.
                    const std::uint64_t size = RECORD + 8 * (i % 8);
                    const std::uint64_t address = m_prefix.m_meta->alloc(size);
                    m_in_order.push_back(address);
                    m_sizes.emplace(address, size);
                }
                m_prefix.commit();
                m_shuffled = m_in_order;
                // The fixed seed gives the same permutation for a given library and list length.
                // Only the copy is shuffled, so both orders cover the same addresses.
                std::shuffle(m_shuffled.begin(), m_shuffled.end(), std::mt19937(7));
            }

            const std::vector<std::uint64_t> &addresses(bool shuffled) const
            {
                return shuffled ? m_shuffled : m_in_order;
            }
        };

        // Built by the first call, which both size benchmarks make before their timed loop, so the
        // 4096 allocations and the commit are never measured.
        SizedRecords &sizedRecords()
        {
            static SizedRecords records;
            return records;
        }

        void metaAllocatorSizes(benchmark::State &state, bool shuffled)
        {
            const auto &addresses = sizedRecords().addresses(shuffled);
            const MetaAllocator &meta = *sizedRecords().m_prefix.m_meta;
            std::size_t next = 0;
            for (auto _ : state) {
                // The counter wraps at 4096, walking the chosen list over and over. mapSizes does
                // the same arithmetic, so it weighs equally on both sides.
                benchmark::DoNotOptimize(meta.getAllocSize(addresses[next++ % LOOKUP_RECORDS], 0));
            }
            countOps(state, state.iterations());
        }

        void mapSizes(benchmark::State &state, bool shuffled)
        {
            const auto &addresses = sizedRecords().addresses(shuffled);
            const auto &sizes = sizedRecords().m_sizes;
            std::size_t next = 0;
            for (auto _ : state) {
                // Dereferenced without comparing to end(): the address lists and the map were
                // filled by the same loop, so each address is present.
                benchmark::DoNotOptimize(sizes.find(addresses[next++ % LOOKUP_RECORDS])->second);
            }
            countOps(state, state.iterations());
        }

        // The lambdas fix the order flag, which leaves functions of the state alone. mallocPairs
        // is the baseline for both allocators, as the pairs have the same 40-byte size.
        const bool registered =
            addPair(
                "meta_allocator.get_alloc_size_in_order", "MetaAllocator",
                [](benchmark::State &s) { metaAllocatorSizes(s, false); }, "std::map",
                [](benchmark::State &s) { mapSizes(s, false); }) &&
            addPair(
                "meta_allocator.get_alloc_size_random", "MetaAllocator",
                [](benchmark::State &s) { metaAllocatorSizes(s, true); }, "std::map",
                [](benchmark::State &s) { mapSizes(s, true); }) &&
            addPair("meta_allocator.alloc_free_40", "MetaAllocator", metaAllocatorPairs, "malloc", mallocPairs) &&
            addPair("dram_allocator.alloc_free_40", "DRAM_Allocator", dramAllocatorPairs, "malloc", mallocPairs);

    }

}
