// The allocators' stored records opened from the fuzzer's bytes: the meta header
// and what follows it at the start of a prefix (MetaAllocator), or a slab's header
// and admin pages at its end (SlabAllocator). The first byte picks which; the
// bytes after the rest of the input are taken as allocation and address picks.
// An allocator that opens is then used: allocations, size lookups and frees.
#include <algorithm>
#include <memory>
#include <vector>

#include "core/memory/MetaAllocator.hpp"
#include "core/memory/SlabAllocator.hpp"
#include "fuzz/fuzz_util.hpp"
#include "support/PrefixBench.hpp"

TVX_FUZZ_TARGET(alloc_headers)

namespace
{
    using namespace tvx;

    constexpr std::uint64_t P = 4096;
    // Small slabs: the slab's admin pages and the meta allocator's trees stay few.
    constexpr std::uint32_t S = 1u << 20;
    // A slab start away from 0, as slabs lie in a prefix.
    constexpr std::uint64_t A = (std::uint64_t(1) << 26) + 5 * P;
    // The picks at the end of every input.
    constexpr std::size_t PICKS = 16;

    std::vector<std::byte> bytesOf(const std::uint8_t *data, std::size_t size)
    {
        const auto *at = reinterpret_cast<const std::byte *>(data);
        return std::vector<std::byte>(at, at + size);
    }

    template <typename Alloc> void use(Alloc &alloc, std::uint64_t base, const std::uint8_t *picks)
    {
        std::vector<std::uint64_t> taken;
        for (std::size_t i = 0; i < PICKS / 2; ++i) {
            if (auto address = alloc.tryAlloc(1 + picks[i] * 8, 0, picks[i] & 1, 0, 0)) {
                taken.push_back(*address);
            }
        }
        for (std::size_t i = PICKS / 2; i < PICKS; ++i) {
            const std::uint64_t address = base + std::uint64_t(picks[i]) * 64;
            std::uint64_t size = 0;
            if (alloc.isAllocated(address, &size)) {
                (void)alloc.getAllocSize(address);
                alloc.free(address);
            }
        }
        for (const std::uint64_t address : taken) {
            (void)alloc.getAllocSize(address);
            alloc.free(address);
        }
        alloc.commit();
    }

    void openMeta(const std::uint8_t *data, std::size_t size, const std::uint8_t *picks)
    {
        test::PrefixBench bench(P);
        if (size > 0) {
            bench.write(0, bytesOf(data, size));
        }
        bench.commit();
        bench.open();
        MetaAllocator meta(bench.m_prefix, nullptr, false);
        use(meta, P, picks);
    }

    // The bytes end where the slab ends: its header last.
    void openSlab(const std::uint8_t *data, std::size_t size, const std::uint8_t *picks)
    {
        size = std::min<std::size_t>(size, SlabAllocator::calculateAdminSpaceSize(P));
        test::PrefixBench bench(P);
        if (size > 0) {
            bench.write(A + S - size, bytesOf(data, size));
        }
        bench.commit();
        bench.open();
        const std::uint64_t capacity = S;
        SlabAllocator slab(bench.m_prefix, A, S, P, capacity, 0);
        use(slab, A, picks);
    }

    void fuzzOne(const std::uint8_t *data, std::size_t size)
    {
        if (size < 1 + PICKS) {
            return;
        }
        const std::uint8_t *picks = data + size - PICKS;
        const std::size_t body = size - 1 - PICKS;
        if (data[0] % 2 == 0) {
            openMeta(data + 1, body, picks);
        } else {
            openSlab(data + 1, body, picks);
        }
    }

    // Stored bytes without the zeros a fresh page holds anyway.
    tvx::fuzz::Bytes seedOf(std::uint8_t kind, const std::vector<std::byte> &bytes, bool trim_front)
    {
        std::size_t first = 0;
        std::size_t last = bytes.size();
        if (trim_front) {
            while (first < last && bytes[first] == std::byte {0}) {
                ++first;
            }
            first &= ~std::size_t(7);
        } else {
            while (last > first && bytes[last - 1] == std::byte {0}) {
                --last;
            }
        }
        tvx::fuzz::Bytes out {kind};
        tvx::fuzz::append(out, bytes.data() + first, last - first);
        for (std::size_t i = 0; i < PICKS; ++i) {
            out.push_back(static_cast<std::uint8_t>(i * 37 + 5));
        }
        return out;
    }

    std::vector<tvx::fuzz::Bytes> fuzzSeeds()
    {
        std::vector<tvx::fuzz::Bytes> seeds;
        for (const int allocations : {0, 20}) {
            test::PrefixBench bench(P);
            MetaAllocator::formatPrefix(bench.m_prefix, P, S);
            bench.commit();
            bench.open();
            {
                MetaAllocator meta(bench.m_prefix, nullptr, false);
                for (int i = 0; i < allocations; ++i) {
                    meta.tryAlloc(16 + 24 * i, 0, false, i % 2, 0);
                }
                meta.commit();
            }
            bench.commit();
            seeds.push_back(seedOf(0, bench.read(0, 4 * P), false));
        }
        for (const int allocations : {0, 30}) {
            test::PrefixBench bench(P);
            const std::uint64_t capacity = SlabAllocator::formatSlab(bench.m_prefix, A, S, P);
            {
                SlabAllocator slab(bench.m_prefix, A, S, P, capacity, 0);
                for (int i = 0; i < allocations; ++i) {
                    const auto address = slab.tryAlloc(16 + 40 * i, 0, i % 3 == 0, 0, 0);
                    if (address && i % 4 == 0) {
                        slab.free(*address);
                    }
                }
                slab.commit();
            }
            bench.commit();
            const std::uint64_t admin = SlabAllocator::calculateAdminSpaceSize(P);
            seeds.push_back(seedOf(1, bench.read(A + S - admin, admin), true));
        }
        return seeds;
    }
}
