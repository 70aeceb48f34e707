// The blocks of the sorted collections as the fuzzer damages them: a b-index (its
// root, tree nodes and blocks), a sorted vector, or a morphing index in the form
// its item count gives it, is built in a DRAM space, then its
// pages are overwritten with the fuzzer's bytes and it is opened again and used:
// walked, searched, added to and taken from. The first byte picks the collection,
// the second its item count; the rest are the pages (4 KiB) from page 0 on.
#include <algorithm>
#include <memory>
#include <vector>

#include "core/collections/b_index/mb_index.hpp"
#include "core/collections/b_index/v_bindex.hpp"
#include "core/collections/b_index/v_sorted_vector.hpp"
#include "core/dram/DRAM_Allocator.hpp"
#include "core/dram/DRAM_Prefix.hpp"
#include "core/memory/Memspace.hpp"
#include "fuzz/fuzz_util.hpp"

TVX_FUZZ_TARGET(bindex_blocks)

namespace
{
    using namespace tvx;
    using U64Index = v_bindex<std::uint64_t>;
    using U64Vector = v_sorted_vector<std::uint64_t>;
    using Morphing = MorphingBIndex<UniqueAddress>;

    constexpr std::uint64_t PAGE = 4096;

    std::uint64_t itemOf(unsigned i) { return 3 + 7 * std::uint64_t(i); }

    struct Space
    {
        std::shared_ptr<DRAM_Prefix> m_prefix = std::make_shared<DRAM_Prefix>(PAGE);
        Memspace m_memspace {m_prefix, std::make_shared<DRAM_Allocator>(PAGE)};

        // Pages are handed out densely from 1; reading page 0 makes it.
        std::uint64_t pages() const { return m_prefix->size() / PAGE + 1; }

        void overwrite(const std::uint8_t *data, std::size_t size)
        {
            const std::uint64_t count = pages();
            for (std::uint64_t page = 0; page * PAGE < size && page < count; ++page) {
                auto *at = static_cast<std::uint8_t *>(m_prefix->update(page, true));
                const std::size_t n = std::min<std::size_t>(PAGE, size - page * PAGE);
                std::copy(data + page * PAGE, data + page * PAGE + n, at);
            }
        }

        tvx::fuzz::Bytes image(std::uint8_t kind, std::uint8_t count)
        {
            tvx::fuzz::Bytes out {kind, count};
            const std::uint64_t n = pages();
            for (std::uint64_t page = 0; page < n; ++page) {
                const auto *at = static_cast<const std::uint8_t *>(m_prefix->update(page, false));
                out.insert(out.end(), at, at + PAGE);
            }
            return out;
        }
    };

    // Each collection as the same count always builds it, at the same addresses.
    std::uint64_t buildIndex(Space &space, unsigned count)
    {
        U64Index index(space.m_memspace);
        std::vector<std::uint64_t> items;
        for (unsigned i = 0; i < count; ++i) {
            items.push_back(itemOf(i));
        }
        index.bulkPushBack(items.begin(), items.end());
        index.insert(itemOf(count / 2) + 1);
        return index.getAddress();
    }

    std::uint64_t buildVector(Space &space, unsigned count)
    {
        std::vector<std::uint64_t> items;
        for (unsigned i = 0; i < count; ++i) {
            items.push_back(itemOf(i));
        }
        U64Vector vector(space.m_memspace, items.data(), items.data() + items.size());
        return vector.getAddress();
    }

    std::pair<std::uint64_t, bindex::type> buildMorphing(Space &space, unsigned count)
    {
        Morphing index(space.m_memspace);
        for (unsigned i = 0; i < count; ++i) {
            index.insert(UniqueAddress(itemOf(i)));
        }
        return {index.getAddress(), index.getIndexType()};
    }

    void useIndex(Space &space, std::uint64_t address, std::size_t size)
    {
        U64Index index(mptr(space.m_memspace, address));
        (void)index.size();
        std::size_t steps = 0;
        for (auto it = index.begin(); !it.isEnd(); ++it) {
            (void)*it;
            tvx::fuzz::check(++steps <= size + 16, "a b-index walk ends");
        }
        (void)index.find(itemOf(2));
        index.insert(itemOf(1) + 2);
        auto found = index.find(itemOf(3));
        if (!found.isEnd()) {
            index.erase(found);
        }
    }

    void useVector(Space &space, std::uint64_t address)
    {
        U64Vector vector(mptr(space.m_memspace, address));
        const std::uint32_t size = vector.size();
        (void)vector.find(itemOf(2));
        for (std::uint32_t i = 0; i < std::min<std::uint32_t>(size, 64); ++i) {
            (void)vector.at(i);
        }
        bool moved = false;
        (void)vector.erase(itemOf(1), moved);
    }

    void useMorphing(Space &space, std::uint64_t address, bindex::type form)
    {
        Morphing index(space.m_memspace, address, form);
        const std::uint64_t size = index.size();
        UniqueAddress probe(itemOf(2));
        (void)index.findOne(probe);
        (void)index.findExisting(UniqueAddress(itemOf(1)));
        if (size <= 4096) {
            std::vector<UniqueAddress> all(size);
            (void)index.copyAll(all.data());
        }
        index.insert(UniqueAddress(itemOf(1) + 2));
    }

    void fuzzOne(const std::uint8_t *data, std::size_t size)
    {
        if (size < 2) {
            return;
        }
        const unsigned kind = data[0] % 3;
        const unsigned count = data[1];
        Space space;
        if (kind == 0) {
            const std::uint64_t address = buildIndex(space, count);
            space.overwrite(data + 2, size - 2);
            // A short input leaves the pages past it as built: the walk may yield
            // what those hold too.
            useIndex(space, address, std::max<std::size_t>(size, space.pages() * PAGE));
        } else if (kind == 1) {
            const std::uint64_t address = buildVector(space, count);
            space.overwrite(data + 2, size - 2);
            useVector(space, address);
        } else {
            const auto [address, form] = buildMorphing(space, count);
            space.overwrite(data + 2, size - 2);
            useMorphing(space, address, form);
        }
    }

    std::vector<tvx::fuzz::Bytes> fuzzSeeds()
    {
        std::vector<tvx::fuzz::Bytes> seeds;
        for (const std::uint8_t count : {3, 40, 100}) {
            {
                Space space;
                buildIndex(space, count);
                seeds.push_back(space.image(0, count));
            }
            {
                Space space;
                buildVector(space, count);
                seeds.push_back(space.image(1, count));
            }
        }
        for (const std::uint8_t count : {1, 2, 5, 12, 60}) {
            Space space;
            buildMorphing(space, count);
            seeds.push_back(space.image(2, count));
        }
        return seeds;
    }
}
