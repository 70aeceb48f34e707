#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <exception>
#include <memory>
#include <random>
#include <vector>

#include "core/memory/MetaAllocator.hpp"
#include "core/memory/Prefix.hpp"
#include "core/memory/Recycler.hpp"
#include "core/memory/SlabManager.hpp"
#include "support/PrefixBench.hpp"

namespace tvx::test
{

    // A record size of a mixed workload over pages of page_size bytes: mostly
    // small records, some up to a page, a few spanning several pages.
    inline std::uint64_t randomRecordSize(std::mt19937 &random, std::uint64_t page_size)
    {
        const unsigned kind = random() % 20;
        if (kind < 12) {
            return 8 + random() % 193;
        }
        if (kind < 17) {
            return 200 + random() % (page_size - 200 + 1);
        }
        return page_size + 1 + random() % (3 * page_size);
    }

    // The bytes of a record of the seed: every byte differs from its neighbours'.
    inline std::byte patternByte(std::uint64_t i, std::uint32_t seed)
    {
        return static_cast<std::byte>((i * 131 + (i >> 8) * 7 + seed * 29 + (seed >> 8)) & 0xFF);
    }

    // f(offset, length) for each piece of the range inside one page, while f is true.
    template <typename F> void forEachPage(Prefix &prefix, std::uint64_t address, std::uint64_t size, F &&f)
    {
        const std::uint64_t page_size = prefix.getPageSize();
        for (std::uint64_t offset = 0; offset < size;) {
            const std::uint64_t n = std::min(size - offset, page_size - (address + offset) % page_size);
            if (!f(offset, n)) {
                return;
            }
            offset += n;
        }
    }

    // Fills the record, mapped page by page: the page cache hands an existing
    // wide lock of another size for a range of the same first page and page
    // count, so a record placed where a longer or shorter one lay would be
    // mapped short as a whole.
    inline void writePattern(Prefix &prefix, std::uint64_t address, std::uint64_t size, std::uint32_t seed)
    {
        forEachPage(prefix, address, size, [&](std::uint64_t offset, std::uint64_t n) {
            MemLock lock = prefix.mapRange(address + offset, n, AccessOptions::read | AccessOptions::write);
            auto *bytes = static_cast<std::byte *>(lock.getBuffer());
            for (std::uint64_t i = 0; i < n; ++i) {
                bytes[i] = patternByte(offset + i, seed);
            }
            lock.modify(lock.getBuffer(), n);
            return true;
        });
    }

    // The offset of the first byte that differs from the pattern, or size.
    inline std::uint64_t firstWrongPatternByte(Prefix &prefix, std::uint64_t address, std::uint64_t size,
                                               std::uint32_t seed)
    {
        std::uint64_t result = size;
        forEachPage(prefix, address, size, [&](std::uint64_t offset, std::uint64_t n) {
            MemLock lock = prefix.mapRange(address + offset, n, AccessOptions::read);
            const auto *bytes = static_cast<const std::byte *>(lock.getBuffer());
            for (std::uint64_t i = 0; i < n; ++i) {
                if (bytes[i] != patternByte(offset + i, seed)) {
                    result = offset + i;
                    return false;
                }
            }
            return true;
        });
        return result;
    }

    // A formatted prefix over a versioned storage double and its meta allocator,
    // with a slab cache of its own: allocate, write, commit, reopen.
    struct MetaBench
    {
        explicit MetaBench(std::uint64_t slab_size = std::uint64_t{64} << 20, std::uint32_t cache_capacity = 256,
                           std::uint64_t page_size = 4096)
            : m_bench(page_size)
            , m_cache(cache_capacity)
            , m_slab_size(slab_size)
        {
            MetaAllocator::formatPrefix(m_bench.m_prefix, page_size, slab_size);
            open();
        }

        // A test that failed may leave an allocator that refuses to close.
        ~MetaBench()
        {
            try {
                closeMeta();
            } catch (const std::exception &) {
            }
        }

        // A meta allocator over the current prefix, sharing the slab cache.
        void open() { m_meta = std::make_shared<MetaAllocator>(m_bench.m_prefix, &m_cache, true); }

        void closeMeta()
        {
            if (m_meta) {
                m_meta->close();
                m_meta.reset();
            }
        }

        // The allocator first, then the prefix, as a memory space commits.
        std::uint32_t commit()
        {
            m_meta->commit();
            return m_bench.commit();
        }

        // Closes the allocator, drops the prefix with what it did not commit, and opens both again.
        void reopen()
        {
            closeMeta();
            m_bench.open();
            open();
        }

        // An atomic section in the order a fixture runs it: the allocator begins
        // first and is committed (dropping its mappings) before the prefix begins;
        // on cancel the prefix drops the section's pages before the allocator
        // forgets its side.
        void beginAtomic()
        {
            m_meta->beginAtomic();
            m_meta->commit();
            prefix().beginAtomic();
        }

        void endAtomic()
        {
            m_meta->endAtomic();
            prefix().endAtomic();
        }

        void cancelAtomic()
        {
            m_meta->detach();
            prefix().cancelAtomic();
            m_meta->cancelAtomic();
        }

        Prefix &prefix() { return *m_bench.m_prefix; }

        void write(std::uint64_t address, std::uint64_t size, std::uint32_t seed)
        {
            writePattern(prefix(), address, size, seed);
        }

        std::uint64_t firstWrongByte(std::uint64_t address, std::uint64_t size, std::uint32_t seed)
        {
            return firstWrongPatternByte(prefix(), address, size, seed);
        }

        PrefixBench m_bench;
        Recycler<SlabItem> m_cache;
        std::uint64_t m_slab_size;
        std::shared_ptr<MetaAllocator> m_meta;
    };

}
