/*
 * Writes and reads a sparse log of stream positions, one record to a chunk. New records pass from
 * checkAndAppend to appendMetaLog, stored ones come in through readMetaLog, and both work in
 * m_read_buffer and swap it with m_buffer once they succeed, so m_last points at a whole record.
 * lowerBound searches and puts the stream back, settle moves it to the end of what a given state
 * covers, and setTailAll uses the last record to spare the tracked streams a read from their first
 * blocks.
 */
#include "core/storage/MetaIOStream.hpp"

#include <cstring>
#include <utility>

#include "core/exception/ThrowIt.hpp"

namespace tvx
{

    MetaIOStream::MetaIOStream(CFile &file, const std::vector<BlockIOStream *> &managed_streams, std::uint64_t address,
                               std::uint32_t block_size, TailFunction tail_function, AccessType access_type,
                               bool checksums, std::uint64_t step_size)
        : BlockIOStream(file, address, block_size, std::move(tail_function), access_type, checksums, checksums)
        , m_managed_streams(managed_streams)
        , m_stream_pos(managed_streams.size(), 0)
        , m_step_size(step_size)
    {
    }

    // A moved vector keeps its bytes where they are, so the last record stays valid.
    MetaIOStream::MetaIOStream(MetaIOStream &&other) noexcept
        : BlockIOStream(std::move(other))
        , m_managed_streams(std::move(other.m_managed_streams))
        , m_stream_pos(std::move(other.m_stream_pos))
        , m_step_size(other.m_step_size)
        , m_buffer(std::move(other.m_buffer))
        , m_read_buffer(std::move(other.m_read_buffer))
        , m_last(std::exchange(other.m_last, nullptr))
    {
    }

    // With a step of 100, growths of 60 and 40 are not enough, 60 and 41 are. The subtraction is
    // unsigned, so it relies on no tracked stream standing before its noted position.
    bool MetaIOStream::checkAppend() const
    {
        std::uint64_t growth = 0;
        for (std::size_t i = 0; i < m_managed_streams.size(); ++i) {
            growth += m_managed_streams[i]->tell() - m_stream_pos[i];
            if (growth > m_step_size) {
                return true;
            }
        }
        return false;
    }

    void MetaIOStream::checkAndAppend(std::uint32_t state_num)
    {
        if (!checkAppend()) {
            return;
        }
        std::vector<o_meta_item> items;
        items.reserve(m_managed_streams.size());
        for (std::size_t i = 0; i < m_managed_streams.size(); ++i) {
            // The record gets the full position, which setStreamPos can later jump to; the value
            // of tell is kept only to measure growth.
            items.emplace_back(m_managed_streams[i]->getStreamPos());
            m_stream_pos[i] = m_managed_streams[i]->tell();
        }
        appendMetaLog(state_num, items);
    }

    void MetaIOStream::appendMetaLog(std::uint32_t state_num, const std::vector<o_meta_item> &items)
    {
        const o_meta_log &record = o_meta_log::buildIn(m_read_buffer, state_num, items);
        const std::size_t size = record.sizeOf();
        addChunk(static_cast<std::uint32_t>(size));
        appendToChunk(record.data(), size);
        // The swap exchanges the storage without copying, and the old record's buffer becomes the
        // next scratch space. A record pointer handed out earlier must therefore not be kept
        // across later reads or appends.
        std::swap(m_buffer, m_read_buffer);
        m_last = &o_meta_log::__const_ref(m_buffer.data());
    }

    const o_meta_log *MetaIOStream::readMetaLog()
    {
        const std::uint64_t size = readChunk(m_read_buffer, 0, nullptr);
        if (size == 0) {
            return nullptr;
        }
        // The buffer may hold stale bytes after the chunk: only its size counts.
        o_meta_log::fromChunk(m_read_buffer.data(), size);
        // Reached only when fromChunk accepted the chunk; after a decode error m_buffer and m_last
        // are as before.
        std::swap(m_buffer, m_read_buffer);
        m_last = &o_meta_log::__const_ref(m_buffer.data());
        return m_last;
    }

    const o_meta_log *MetaIOStream::tailMetaLog()
    {
        // The closing call returns null but leaves m_last alone, so m_last is the answer, even
        // when the stream was at its end already.
        while (readMetaLog()) {
        }
        return m_last;
    }

    const o_meta_log *MetaIOStream::lowerBound(std::uint32_t state_num, std::vector<std::byte> &out) const
    {
        // Logically const: the stream is read and put back where it stood. Its
        // owner never defines it const, so moving it through here is allowed.
        auto &self = const_cast<MetaIOStream &>(*this);
        State state;
        // Stands outside the try block: if saving fails, nothing has moved and there is no state
        // to restore.
        saveState(state);
        const o_meta_log *result = nullptr;
        try {
            self.setStreamPosHead();
            // A buffer of its own, since reading into the members would disturb the last record.
            std::vector<std::byte> buffer;
            while (const std::uint64_t size = self.readChunk(buffer, 0, nullptr)) {
                const o_meta_log &record = o_meta_log::fromChunk(buffer.data(), size);
                // The search counts on rising state numbers. For state 25 over records 10, 20 and
                // 30 it copies 10, then 20 over it, and stops at 30, leaving 20 in `out`.
                if (record.m_state_num > state_num) {
                    break;
                }
                const std::size_t record_size = record.sizeOf();
                // `out` only grows, so it may be longer than the record; the record's own size
                // counts.
                if (out.size() < record_size) {
                    out.resize(record_size);
                }
                std::memcpy(out.data(), buffer.data(), record_size);
                result = &o_meta_log::__const_ref(out.data());
                // An exact match ends the search, so chunks behind it are not read and damage
                // there goes unnoticed.
                if (record.m_state_num == state_num) {
                    break;
                }
            }
        } catch (...) {
            self.restoreState(state);
            throw;
        }
        self.restoreState(state);
        return result;
    }

    const o_meta_log *MetaIOStream::settle(std::uint32_t max_state)
    {
        if (isModified()) {
            // A first block never written: nothing to read, nothing to write yet.
            return m_last;
        }
        try {
            setStreamPosHead();
        } catch (const InternalException &) {
            m_last = nullptr;
            return nullptr;
        }
        std::vector<std::byte> kept;
        State before;
        for (;;) {
            // Taken before every read, because a record shows its state only after the stream has
            // moved past it.
            saveState(before);
            const o_meta_log *record = readMetaLog();
            if (record == nullptr) {
                break;
            }
            if (record->m_state_num > max_state) {
                // Marks the place as the end although chunks follow. With records 10, 20 and 30
                // and max_state 25, the stream stands behind 20 and the next append overwrites 30.
                before.m_eos = true;
                restoreState(before);
                break;
            }
            // Reading one record too many replaces the last record, so the accepted one is copied
            // out first, without stale bytes behind it.
            kept.assign(m_buffer.begin(), m_buffer.begin() + static_cast<std::ptrdiff_t>(record->sizeOf()));
        }
        if (kept.empty()) {
            m_last = nullptr;
            return nullptr;
        }
        // m_last may still point at the rejected record, so it is set anew after the move.
        m_buffer = std::move(kept);
        m_last = &o_meta_log::__const_ref(m_buffer.data());
        return m_last;
    }

    void MetaIOStream::setTailAll()
    {
        tailMetaLog();
        if (m_last == nullptr) {
            for (BlockIOStream *stream : m_managed_streams) {
                while (stream->readChunk()) {
                }
            }
            return;
        }
        const auto &items = m_last->getMetaItems();
        auto item = items.begin();
        for (std::size_t i = 0; i < m_managed_streams.size(); ++i, ++item) {
            // Checked before the item is used. Streams that had an item were already moved when
            // this throws; surplus items are ignored.
            if (items.size() < i + 1) {
                THROWF(IOException) << "MetaIOStream::setTailAll error: not enough meta items";
            }
            m_managed_streams[i]->setStreamPos(item->value());
            while (m_managed_streams[i]->readChunk()) {
            }
        }
    }

}
