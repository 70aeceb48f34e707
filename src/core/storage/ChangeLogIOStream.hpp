#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

#include "core/storage/BlockIOStream.hpp"
#include "core/storage/o_change_log.hpp"

namespace tvx
{

    // A checksummed block stream of change-log records R (an o_change_log<H>), one
    // record per sealed chunk (BlockIOStream): a record torn by a power loss, or one
    // another stream wrote, is not read, while the records before it in a torn
    // block are. It remembers the last record read or appended; a record it
    // returns stays valid until the stream reads or appends again.
    // A chunk that is not exactly a record raises the decode error (IOException
    // "Data decoding error: corrupt data detected") once the stream has moved past it.
    template <typename R> class ChangeLogIOStream : public BlockIOStream
    {
    public:
        class Reader;
        class Writer;

        ChangeLogIOStream(CFile &file, std::uint64_t address, std::uint32_t block_size, TailFunction tail_function,
                          AccessType access_type);
        // Takes the stream over as it was opened, its checksum setting included.
        explicit ChangeLogIOStream(BlockIOStream &&stream);
        ChangeLogIOStream(ChangeLogIOStream &&other) noexcept;

        // Appends the record as one chunk; it reaches the file at the stream's next
        // block change, flush or close. Returns the stream's copy, now the last record.
        const R *appendChangeLog(const R &record);

        // The next record's chunk into `buffer`; the stream keeps a copy as its last
        // record. 0 at the end, when the last record stays as it was.
        std::uint64_t readChunk(std::vector<std::byte> &buffer, std::uint64_t expected_size,
                                std::uint64_t *chunk_address) override;
        std::uint64_t readChunk() override;

        // The next record, or null at the end.
        const R *readChangeLogChunk();
        // The same, reading the chunk through `buffer`.
        const R *readChangeLogChunk(std::vector<std::byte> &buffer);
        const R *getLastChangeLogChunk() const { return m_last; }

        Reader getStreamReader();
        Writer getStreamWriter();

    private:
        const R *m_last = nullptr;
        // Holds the last record at its start.
        std::vector<std::byte> m_buffer;
        // Reads land here first, so that a failed read leaves the last record intact.
        std::vector<std::byte> m_read_buffer;
    };

    // Reads the records of a stream from where it stands and keeps a copy of each,
    // so that after reset they are returned again before any new one is read.
    // REQUIRES: the stream outlives the reader.
    template <typename R> class ChangeLogIOStream<R>::Reader
    {
    public:
        explicit Reader(ChangeLogIOStream &stream) : m_stream(stream) {}

        // A kept copy while the cursor has not passed them all, else the next record
        // of the stream; null at its end.
        const R *readChangeLogChunk();
        void reset() { m_cursor = 0; }

    private:
        ChangeLogIOStream &m_stream;
        // Each holds exactly one record; a deque keeps them in place as it grows.
        std::deque<std::vector<std::byte>> m_chunks;
        std::size_t m_cursor = 0;
    };

    // Collects records and hands them to the stream together, so that they are
    // appended after whatever else is written meanwhile.
    // REQUIRES: the stream outlives the writer.
    template <typename R> class ChangeLogIOStream<R>::Writer
    {
    public:
        explicit Writer(ChangeLogIOStream &stream) : m_stream(stream) {}

        // Keeps a copy of the record's bytes.
        void appendChangeLog(const R &record);
        // Appends the kept records in order and forgets them; the stream is not
        // flushed. On a failure the records not yet appended stay kept.
        void flush();

    private:
        ChangeLogIOStream &m_stream;
        std::vector<std::vector<std::byte>> m_pending;
    };

    extern template class ChangeLogIOStream<o_change_log<o_dram_changelog_header>>;
    extern template class ChangeLogIOStream<o_change_log<o_dp_changelog_header>>;
    extern template class ChangeLogIOStream<o_change_log<o_fixed_null>>;

}
