// The file-backed prefix mapping one cached page for reading, random among 10,000
// cached pages, beside std::unordered_map<u64, void *>::find on the same addresses.

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <unordered_map>
#include <vector>

#include "bench_data.hpp"
#include "bench_pair.hpp"
#include "core/memory/CacheRecycler.hpp"
#include "core/memory/PrefixImpl.hpp"
#include "core/storage/BaseStorage.hpp"

namespace tvx::bench
{

    namespace
    {

        constexpr std::uint64_t PAGES = 10'000;

        // Every page stored at state 1, all zeros: the cases only read cached pages.
        class ZeroStorage : public BaseStorage
        {
        public:
            ZeroStorage() : BaseStorage(AccessType::READ_WRITE, {}) {}

            void read(std::uint64_t, std::uint32_t, std::uint64_t size, void *buffer,
                      FlagSet<AccessOptions>) const override
            {
                std::memset(buffer, 0, size);
            }
            void write(std::uint64_t, std::uint32_t, std::uint64_t, void *) override {}
            bool tryWriteDiffs(std::uint64_t, std::uint32_t, std::uint64_t, void *, const std::vector<std::uint16_t> &,
                               std::uint32_t) override
            {
                return true;
            }
            std::uint32_t findMutation(std::uint64_t, std::uint32_t) const override { return 1; }
            bool tryFindMutation(std::uint64_t, std::uint32_t, std::uint32_t &found_state) const override
            {
                found_state = 1;
                return true;
            }
            std::uint64_t getPageSize() const override { return PAGE_SIZE; }
            std::uint32_t getMaxStateNum() const override { return 1; }
            bool flush(ProcessTimer *) override { return false; }
            void close() override {}
        };

        // Addresses inside the pages, in a random order of lookup.
        const std::vector<std::uint64_t> &lookupAddresses()
        {
            static const std::vector<std::uint64_t> addresses = [] {
                std::mt19937_64 random(19);
                std::vector<std::uint64_t> result(PAGES);
                for (std::uint64_t page = 0; page < PAGES; ++page) {
                    result[page] = page * PAGE_SIZE + 8 * (random() % (PAGE_SIZE / 8));
                }
                std::shuffle(result.begin(), result.end(), random);
                std::vector<std::uint64_t> order(4 * PAGES);
                for (auto &address : order) {
                    address = result[random() % PAGES];
                }
                return order;
            }();
            return addresses;
        }

        // A prefix whose cache holds every page, kept by a recycler large enough.
        struct CachedPrefix
        {
            CachedPrefix()
            {
                for (std::uint64_t page = 0; page < PAGES; ++page) {
                    m_prefix->mapRange(page * PAGE_SIZE, 8, AccessOptions::read);
                }
            }

            std::atomic<std::uint64_t> m_dirty = 0;
            CacheRecycler m_recycler {std::uint64_t {1} << 30, m_dirty};
            std::shared_ptr<PrefixImpl> m_prefix =
                std::make_shared<PrefixImpl>("bench", m_dirty, &m_recycler, std::make_shared<ZeroStorage>());
        };

        void prefixMapCachedPage(benchmark::State &state)
        {
            static CachedPrefix cached;
            const auto &addresses = lookupAddresses();
            std::size_t i = 0;
            for (auto _ : state) {
                MemLock lock = cached.m_prefix->mapRange(addresses[i], 8, AccessOptions::read);
                benchmark::DoNotOptimize(lock.getBuffer());
                i = i + 1 == addresses.size() ? 0 : i + 1;
            }
            countOps(state, state.iterations());
        }

        void hashMapFind(benchmark::State &state)
        {
            static const std::unordered_map<std::uint64_t, void *> map = [] {
                std::unordered_map<std::uint64_t, void *> result;
                for (std::uint64_t address : lookupAddresses()) {
                    result.emplace(address, nullptr);
                }
                return result;
            }();
            const auto &addresses = lookupAddresses();
            std::size_t i = 0;
            for (auto _ : state) {
                auto it = map.find(addresses[i]);
                benchmark::DoNotOptimize(it);
                i = i + 1 == addresses.size() ? 0 : i + 1;
            }
            countOps(state, state.iterations());
        }

        const bool registered = addPair("prefix.map_cached_page", "PrefixImpl", prefixMapCachedPage,
                                        "std::unordered_map", hashMapFind);

    }

}
