// The file-backed prefix mapping cached pages, random among 10,000: one page for
// reading, one page for writing in the transaction that wrote it already, and a
// range across the boundary of two pages for reading, beside
// std::unordered_map<u64, void *>::find on the same addresses (two finds and a
// copy into a new buffer for the boundary range).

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

        // Times mapping ranges of a prefix whose pages are all cached against lookups in a hash
        // map. A CachedPrefix maps each page once in its constructor, and a storage that keeps
        // nothing supplies the zeros. The lookup orders come from fixed seeds and are shared by
        // the prefix cases and their baselines, which step through them with a wrapping index.
        // Prefixes, maps and orders are function-local statics, because the benchmark library may
        // call a case more than once while it settles the iteration count, and the setup would
        // otherwise be repeated.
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
            // Discards the data. A written page lives only in the cache, which is why the recycler
            // has to be large enough to keep it.
            void write(std::uint64_t, std::uint32_t, std::uint64_t, void *) override {}
            bool tryWriteDiffs(std::uint64_t, std::uint32_t, std::uint64_t, void *, const std::vector<std::uint16_t> &,
                               std::uint32_t) override
            {
                return true;
            }
            // Agrees with tryFindMutation and getMaxStateNum: there is one state, number 1,
            // whatever page and state are asked for.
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
                    // Offsets are multiples of 8 up to PAGE_SIZE - 8, so an 8-byte range starting
                    // there does not cross into the next page.
                    result[page] = page * PAGE_SIZE + 8 * (random() % (PAGE_SIZE / 8));
                }
                std::shuffle(result.begin(), result.end(), random);
                // Draws 40,000 lookups from 10,000 addresses, one address per page, so a page
                // comes up four times on average and some may not come up at all.
                std::vector<std::uint64_t> order(4 * PAGES);
                for (auto &address : order) {
                    address = result[random() % PAGES];
                }
                return order;
            }();
            return addresses;
        }

        // Ranges of 32 bytes, 16 on each side of a page boundary, in random order.
        const std::vector<std::uint64_t> &boundaryAddresses()
        {
            static const std::vector<std::uint64_t> addresses = [] {
                std::mt19937_64 random(23);
                std::vector<std::uint64_t> order(4 * PAGES);
                for (auto &address : order) {
                    // Picks a boundary from 1 to PAGES - 1 and steps back 16 bytes. Boundary 1
                    // gives a range over pages 0 and 1, boundary 9,999 one over pages 9,998 and
                    // 9,999, so both pages exist in each case.
                    address = (1 + random() % (PAGES - 1)) * PAGE_SIZE - 16;
                }
                return order;
            }();
            return addresses;
        }

        // A prefix whose cache holds every page, kept by a recycler large enough;
        // with `write`, each page written in the open transaction.
        struct CachedPrefix
        {
            explicit CachedPrefix(bool write = false)
            {
                const auto access = write ? AccessOptions::read | AccessOptions::write
                                          : FlagSet<AccessOptions>(AccessOptions::read);
                for (std::uint64_t page = 0; page < PAGES; ++page) {
                    MemLock lock = m_prefix->mapRange(page * PAGE_SIZE, 8, access);
                    if (write) {
                        // Nothing here commits the prefix, so the pages are still in the same
                        // transaction when prefixMapWrittenPage maps them again.
                        lock.modify(lock.getBuffer(), 8);
                    }
                }
            }

            // The order of these members matters: the recycler and the prefix are both given
            // m_dirty, and the prefix also the recycler's address, so each is declared after what
            // it uses. All three are ready before the constructor body maps pages, and they are
            // destroyed in reverse.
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
                // Wraps to 0 after the last address without a division per step. The hash map
                // cases advance the same way, so this cost is on both sides.
                i = i + 1 == addresses.size() ? 0 : i + 1;
            }
            countOps(state, state.iterations());
        }

        void prefixMapWrittenPage(benchmark::State &state)
        {
            static CachedPrefix cached(true);
            const auto &addresses = lookupAddresses();
            const auto access = AccessOptions::read | AccessOptions::write;
            std::size_t i = 0;
            for (auto _ : state) {
                // The constructor has already written the page, so the loop measures mapping it
                // for writing again and not its first write. No bytes change here, as modify is
                // not called.
                MemLock lock = cached.m_prefix->mapRange(addresses[i], 8, access);
                benchmark::DoNotOptimize(lock.getBuffer());
                i = i + 1 == addresses.size() ? 0 : i + 1;
            }
            countOps(state, state.iterations());
        }

        void prefixMapBoundaryRange(benchmark::State &state)
        {
            static CachedPrefix cached;
            const auto &addresses = boundaryAddresses();
            std::size_t i = 0;
            for (auto _ : state) {
                MemLock lock = cached.m_prefix->mapRange(addresses[i], 32, AccessOptions::read);
                benchmark::DoNotOptimize(lock.getBuffer());
                i = i + 1 == addresses.size() ? 0 : i + 1;
            }
            countOps(state, state.iterations());
        }

        // Pages of zeros by page number.
        const std::unordered_map<std::uint64_t, std::vector<std::byte>> &pageBuffers()
        {
            static const auto pages = [] {
                std::unordered_map<std::uint64_t, std::vector<std::byte>> result;
                // Keys 0 to PAGES - 1 cover both pages of each boundary range, so
                // hashMapBoundaryCopy can use the result of find without comparing it to end().
                for (std::uint64_t page = 0; page < PAGES; ++page) {
                    result.emplace(page, std::vector<std::byte>(PAGE_SIZE));
                }
                return result;
            }();
            return pages;
        }

        void hashMapBoundaryCopy(benchmark::State &state)
        {
            const auto &pages = pageBuffers();
            const auto &addresses = boundaryAddresses();
            std::size_t i = 0;
            for (auto _ : state) {
                // An address 16 bytes short of boundary k divides down to page k - 1: for k = 5
                // that is page 4, and page 5 follows it.
                const std::uint64_t page = addresses[i] / PAGE_SIZE;
                const auto &lower = pages.find(page)->second;
                const auto &upper = pages.find(page + 1)->second;
                std::vector<std::byte> range(32);
                std::memcpy(range.data(), lower.data() + PAGE_SIZE - 16, 16);
                std::memcpy(range.data() + 16, upper.data(), 16);
                benchmark::DoNotOptimize(range.data());
                i = i + 1 == addresses.size() ? 0 : i + 1;
            }
            countOps(state, state.iterations());
        }

        void hashMapFind(benchmark::State &state)
        {
            static const std::unordered_map<std::uint64_t, void *> map = [] {
                std::unordered_map<std::uint64_t, void *> result;
                for (std::uint64_t address : lookupAddresses()) {
                    // emplace ignores an address already present, so repeats in the order collapse
                    // into one entry. The map is filled from the same order that is looked up, so
                    // each find is a hit.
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

        // These constants exist for the calls that initialize them, which register the pairs
        // before a case can run. hashMapFind serves as the baseline of both single-page cases.
        const bool registered = addPair("prefix.map_cached_page", "PrefixImpl", prefixMapCachedPage,
                                        "std::unordered_map", hashMapFind);
        const bool registered_written = addPair("prefix.map_written_page", "PrefixImpl", prefixMapWrittenPage,
                                                "std::unordered_map", hashMapFind);
        const bool registered_boundary = addPair("prefix.map_boundary_range", "PrefixImpl",
                                                 prefixMapBoundaryRange, "std::unordered_map",
                                                 hashMapBoundaryCopy);

    }

}
