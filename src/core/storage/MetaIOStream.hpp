#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/storage/BlockIOStream.hpp"
#include "core/storage/o_meta_log.hpp"

namespace tvx
{

    // A block stream of meta-log records: each pairs a state number with the full
    // positions of the tracked streams when it was written. A record is due once
    // the tracked streams together have grown by more than the step since the last
    // one, so the records form a sparse index into them. The stream remembers the
    // last record read or appended; a chunk that is not exactly a record raises the
    // decode error (IOException "Data decoding error: corrupt data detected").
    class MetaIOStream : public BlockIOStream
    {
    public:
        // Every recorded position starts at 0. With checksums the chunks are sealed
        // too (BlockIOStream): a torn record is not read.
        // REQUIRES: the tracked streams outlive this one.
        MetaIOStream(CFile &file, const std::vector<BlockIOStream *> &managed_streams, std::uint64_t address,
                     std::uint32_t block_size, TailFunction tail_function, AccessType access_type, bool checksums,
                     std::uint64_t step_size);
        MetaIOStream(MetaIOStream &&other) noexcept;

        // Whether the tracked streams have grown by more than the step in all.
        bool checkAppend() const;
        // When a record is due: records every tracked stream's position and appends
        // a record of them at state_num. REQUIRES: the stream at its end.
        void checkAndAppend(std::uint32_t state_num);
        // Appends one record as one chunk; it becomes the last record.
        void appendMetaLog(std::uint32_t state_num, const std::vector<o_meta_item> &items);

        // The next record, or null at the end (the last record then stays).
        const o_meta_log *readMetaLog();
        // Reads to the end; the last record, or null when there is none.
        const o_meta_log *tailMetaLog();
        // A copy, in `out`, of the last record from the first block on whose state
        // is at most state_num; null when there is none. The stream reads from its
        // first block and then stands where it stood, also when the search throws;
        // its last record is not changed. Throws saveState's failures when the
        // stream is modified (REQUIRES: flushed).
        const o_meta_log *lowerBound(std::uint32_t state_num, std::vector<std::byte> &out) const;
        // From the first block: stands before the first record above max_state (a
        // writer's next record goes over it) and makes the one before it the last
        // record; that one, or null when there is none. A record above the state
        // comes from a commit whose state was never committed, its positions
        // maybe past what the tracked streams kept. A first block not in the file
        // holds no record.
        const o_meta_log *settle(std::uint32_t max_state);
        const o_meta_log *getLastMetaLog() const { return m_last; }
        // Reads to the end, then positions each tracked stream where the last
        // record has it (each from where it stands when there is none) and reads
        // it to its end. Throws IOException "MetaIOStream::setTailAll error: not
        // enough meta items" when the record has fewer items than there are streams.
        void setTailAll();

    private:
        std::vector<BlockIOStream *> m_managed_streams;
        // Each tracked stream's stream position at the last record appended here.
        std::vector<std::uint64_t> m_stream_pos;
        std::uint64_t m_step_size;
        // Holds the last record at its start.
        std::vector<std::byte> m_buffer;
        // Reads and new records land here first, so that a failure leaves the last record intact.
        std::vector<std::byte> m_read_buffer;
        const o_meta_log *m_last = nullptr;
    };

}
