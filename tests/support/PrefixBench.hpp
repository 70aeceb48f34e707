#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "core/memory/CacheRecycler.hpp"
#include "core/memory/PrefixImpl.hpp"
#include "support/VersionedStorage.hpp"

namespace tvx::test
{

    // A file-backed prefix over a versioned storage double, with a recycler of
    // its own: open, write, read, commit and reopen on one committed log.
    struct PrefixBench
    {
        explicit PrefixBench(std::uint64_t page_size = 4096, std::uint64_t capacity = std::uint64_t {64} << 20)
            : m_log(std::make_shared<VersionedLog>(page_size))
            , m_recycler(capacity, m_dirty)
        {
            open();
        }

        // Drops the prefix (and what it did not commit) and opens the log again.
        void open(AccessType access_type = AccessType::READ_WRITE)
        {
            m_prefix.reset();
            m_storage = std::make_shared<VersionedStorage>(m_log, access_type);
            m_prefix = std::make_shared<PrefixImpl>("bench", m_dirty, &m_recycler, m_storage);
        }

        // A read-only prefix over a second storage of the same log.
        std::shared_ptr<PrefixImpl> openReader()
        {
            m_reader_storage = std::make_shared<VersionedStorage>(m_log, AccessType::READ_ONLY);
            return std::make_shared<PrefixImpl>("reader", m_dirty, &m_recycler, m_reader_storage);
        }

        // Maps the range for reading and writing, copies the bytes in, marks them.
        void write(std::uint64_t address, const std::vector<std::byte> &bytes)
        {
            auto lock = m_prefix->mapRange(address, bytes.size(), AccessOptions::read | AccessOptions::write);
            std::memcpy(lock.getBuffer(), bytes.data(), bytes.size());
            lock.modify(lock.getBuffer(), bytes.size());
        }

        static std::vector<std::byte> read(Prefix &prefix, std::uint64_t address, std::uint64_t size)
        {
            auto lock = prefix.mapRange(address, size, AccessOptions::read);
            const auto *p = static_cast<const std::byte *>(lock.getBuffer());
            return std::vector<std::byte>(p, p + size);
        }

        std::vector<std::byte> read(std::uint64_t address, std::uint64_t size) { return read(*m_prefix, address, size); }

        std::uint32_t commit() { return m_prefix->commit(nullptr); }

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
        std::atomic<std::uint64_t> m_dirty = 0;
        CacheRecycler m_recycler;
        std::shared_ptr<VersionedStorage> m_storage;
        std::shared_ptr<VersionedStorage> m_reader_storage;
        std::shared_ptr<PrefixImpl> m_prefix;
    };

    // Page by page: a range over more than two pages must start at a page boundary,
    // and records written by tests start anywhere.
    inline void writeByPage(Prefix &prefix, std::uint64_t address, const std::vector<std::byte> &bytes,
                            std::uint64_t page_size)
    {
        std::uint64_t done = 0;
        while (done < bytes.size()) {
            const std::uint64_t at = address + done;
            const std::uint64_t n = std::min<std::uint64_t>(bytes.size() - done, page_size - at % page_size);
            auto lock = prefix.mapRange(at, n, AccessOptions::read | AccessOptions::write);
            std::memcpy(lock.getBuffer(), bytes.data() + done, n);
            lock.modify();
            done += n;
        }
    }

    inline std::vector<std::byte> readByPage(Prefix &prefix, std::uint64_t address, std::uint64_t size,
                                             std::uint64_t page_size)
    {
        std::vector<std::byte> bytes(size);
        std::uint64_t done = 0;
        while (done < size) {
            const std::uint64_t at = address + done;
            const std::uint64_t n = std::min<std::uint64_t>(size - done, page_size - at % page_size);
            auto lock = prefix.mapRange(at, n, AccessOptions::read);
            std::memcpy(bytes.data() + done, lock.getBuffer(), n);
            done += n;
        }
        return bytes;
    }
}
