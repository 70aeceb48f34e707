/*
 * Maps change-log records onto the chunks of BlockIOStream, one record to a chunk. Appending and
 * reading both end with the record's bytes at the start of m_buffer and m_last pointing there, so
 * the two directions share one last record and the next success overwrites it. Reader pulls
 * records through the stream and files a copy of each for replay; Writer queues byte copies and
 * sends them through appendChangeLog at flush.
 */
#include "core/storage/ChangeLogIOStream.hpp"

#include <cstring>
#include <utility>

namespace tvx
{

    template <typename R>
    ChangeLogIOStream<R>::ChangeLogIOStream(CFile &file, std::uint64_t address, std::uint32_t block_size,
                                            TailFunction tail_function, AccessType access_type)
        : BlockIOStream(file, address, block_size, std::move(tail_function), access_type, true, true)
    {
    }

    // m_last starts null even if the given stream has already been read from; it is set by the
    // first record read or appended here.
    template <typename R>
    ChangeLogIOStream<R>::ChangeLogIOStream(BlockIOStream &&stream)
        : BlockIOStream(std::move(stream))
    {
    }

    // A moved vector keeps its bytes where they are, so the last record stays valid.
    template <typename R>
    ChangeLogIOStream<R>::ChangeLogIOStream(ChangeLogIOStream &&other) noexcept
        : BlockIOStream(std::move(other))
        , m_last(std::exchange(other.m_last, nullptr))
        , m_buffer(std::move(other.m_buffer))
        , m_read_buffer(std::move(other.m_read_buffer))
    {
    }

    template <typename R> const R *ChangeLogIOStream<R>::appendChangeLog(const R &record)
    {
        const std::size_t size = record.sizeOf();
        addChunk(static_cast<std::uint32_t>(size));
        // Written before m_buffer is touched: `record` may live in that buffer, and a throw here
        // leaves the last record as it was.
        appendToChunk(record.data(), size);
        // The record may be the last one itself.
        if (record.data() != m_buffer.data()) {
            // The buffer grows but does not shrink, so a record's length comes from sizeOf(), not
            // from m_buffer.size().
            if (m_buffer.size() < size) {
                m_buffer.resize(size);
            }
            std::memmove(m_buffer.data(), record.data(), size);
        }
        m_last = &R::__const_ref(m_buffer.data());
        return m_last;
    }

    template <typename R>
    std::uint64_t ChangeLogIOStream<R>::readChunk(std::vector<std::byte> &buffer, std::uint64_t expected_size,
                                                  std::uint64_t *chunk_address)
    {
        const std::uint64_t size = BlockIOStream::readChunk(buffer, expected_size, chunk_address);
        if (size == 0) {
            return 0;
        }
        // The buffer may hold stale bytes after the chunk: only its size counts.
        R::fromChunk(buffer.data(), size);
        // Swapping saves a copy. Afterwards `buffer` names the previous record's bytes, which the
        // next read overwrites.
        if (&buffer == &m_read_buffer) {
            std::swap(m_buffer, m_read_buffer);
        } else {
            if (m_buffer.size() < size) {
                m_buffer.resize(size);
            }
            std::memcpy(m_buffer.data(), buffer.data(), size);
        }
        m_last = &R::__const_ref(m_buffer.data());
        return size;
    }

    template <typename R> std::uint64_t ChangeLogIOStream<R>::readChunk()
    {
        return readChunk(m_read_buffer, 0, nullptr);
    }

    template <typename R> const R *ChangeLogIOStream<R>::readChangeLogChunk()
    {
        return readChunk() ? m_last : nullptr;
    }

    template <typename R> const R *ChangeLogIOStream<R>::readChangeLogChunk(std::vector<std::byte> &buffer)
    {
        // The result points into the stream's own copy, not into `buffer`.
        return readChunk(buffer, 0, nullptr) ? m_last : nullptr;
    }

    template <typename R> typename ChangeLogIOStream<R>::Reader ChangeLogIOStream<R>::getStreamReader()
    {
        return Reader(*this);
    }

    template <typename R> typename ChangeLogIOStream<R>::Writer ChangeLogIOStream<R>::getStreamWriter()
    {
        return Writer(*this);
    }

    template <typename R> const R *ChangeLogIOStream<R>::Reader::readChangeLogChunk()
    {
        if (m_cursor < m_chunks.size()) {
            const auto &chunk = m_chunks[m_cursor++];
            return &R::__const_ref(chunk.data());
        }
        // The slot is added first so that the chunk is read straight into it; both failure paths
        // below remove it, so the deque holds whole records only.
        m_chunks.emplace_back();
        const R *record = nullptr;
        try {
            record = m_stream.readChangeLogChunk(m_chunks.back());
        } catch (...) {
            m_chunks.pop_back();
            throw;
        }
        if (record == nullptr) {
            m_chunks.pop_back();
            return nullptr;
        }
        // Keep exactly the record, not what the buffer grew to.
        m_chunks.back().resize(record->sizeOf());
        // A fresh record is returned from the stream's buffer, and the kept copy is handed out
        // only after reset.
        m_cursor = m_chunks.size();
        return record;
    }

    template <typename R> void ChangeLogIOStream<R>::Writer::appendChangeLog(const R &record)
    {
        m_pending.emplace_back(record.data(), record.data() + record.sizeOf());
    }

    template <typename R> void ChangeLogIOStream<R>::Writer::flush()
    {
        std::size_t done = 0;
        try {
            for (const auto &bytes : m_pending) {
                // If the second of three records throws, `done` is 1: the first is dropped and the
                // other two stay queued.
                m_stream.appendChangeLog(R::__const_ref(bytes.data()));
                ++done;
            }
        } catch (...) {
            m_pending.erase(m_pending.begin(), m_pending.begin() + static_cast<std::ptrdiff_t>(done));
            throw;
        }
        m_pending.clear();
    }

    // The members are defined in this source file, so another record type needs its own line here
    // and an extern one in the header.
    template class ChangeLogIOStream<o_change_log<o_dram_changelog_header>>;
    template class ChangeLogIOStream<o_change_log<o_dp_changelog_header>>;
    template class ChangeLogIOStream<o_change_log<o_fixed_null>>;

}
