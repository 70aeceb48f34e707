#include "core/storage/BlockIOStream.hpp"

#include <algorithm>
#include <cstring>

#include "core/exception/ThrowIt.hpp"
#include "core/memory/config.hpp"
#include "core/storage/CFile.hpp"
#include "core/utils/murmurhash.hpp"

namespace tvx
{

    namespace
    {

        constexpr std::uint32_t LINK_SIZE = 8;

        [[noreturn]] void raise(const char *text)
        {
            throwNow(THROWF(InternalException) << text);
        }

        std::uint64_t load64(const std::byte *at)
        {
            std::uint64_t value;
            std::memcpy(&value, at, sizeof(value));
            return value;
        }

        void store64(std::byte *at, std::uint64_t value) { std::memcpy(at, &value, sizeof(value)); }

        // Not zeroed: every use either reads a whole block into it first or clears it.
        std::unique_ptr<std::byte[]> rawBlock(std::uint32_t size)
        {
            return std::make_unique_for_overwrite<std::byte[]>(size);
        }

    }

    std::uint64_t checksum(const std::byte *begin, const std::byte *end)
    {
        std::uint64_t sum = 0;
        for (; begin < end; begin += 8) {
            sum ^= load64(begin);
        }
        return sum;
    }

    BlockIOStream::BlockIOStream(CFile &file, std::uint64_t address, std::uint32_t block_size,
                                 TailFunction tail_function, AccessType access_type, bool checksums, bool sealed)
        : m_file(&file)
        , m_first_address(address)
        , m_address(address)
        , m_block_size(block_size)
        , m_tail_function(std::move(tail_function))
        , m_data_size(0)
        , m_access_type(access_type)
        , m_checksums(checksums)
        , m_sealed(checksums && sealed)
    {
        // A block must hold its trailer and at least one word of data.
        const std::uint32_t trailer = checksums ? 2 * LINK_SIZE : LINK_SIZE;
        if (block_size % 8 != 0 || block_size <= trailer) {
            raise("BlockIOStream block size must be 64-bit padded");
        }
        if (access_type == AccessType::READ_WRITE && file.getAccessType() == AccessType::READ_ONLY) {
            raise("BlockIOStream unable to write to read-only file");
        }
        m_data_size = block_size - trailer;
        m_buffer = rawBlock(block_size);
        m_verify = rawBlock(block_size);
        if (inFile(address) && readBlock(address, m_buffer.get())) {
            return;
        }
        std::memset(m_buffer.get(), 0, block_size);
        m_eos = true;
        m_modified = (access_type == AccessType::READ_WRITE);
    }

    BlockIOStream::BlockIOStream(BlockIOStream &&other) noexcept
        : m_file(other.m_file)
        , m_first_address(other.m_first_address)
        , m_address(other.m_address)
        , m_block_size(other.m_block_size)
        , m_tail_function(std::move(other.m_tail_function))
        , m_buffer(std::move(other.m_buffer))
        , m_pos(other.m_pos)
        , m_data_size(other.m_data_size)
        , m_chunk_left(other.m_chunk_left)
        , m_modified(other.m_modified)
        , m_eos(other.m_eos)
        , m_block_num(other.m_block_num)
        , m_access_type(other.m_access_type)
        , m_closed(other.m_closed)
        , m_verify(std::move(other.m_verify))
        , m_checksums(other.m_checksums)
        , m_sealed(other.m_sealed)
        , m_seal_open(other.m_seal_open)
        , m_seal_address(other.m_seal_address)
        , m_seal_bytes(std::move(other.m_seal_bytes))
        , m_stopped(other.m_stopped)
        , m_stopped_at(other.m_stopped_at)
        , m_stopped_link(other.m_stopped_link)
    {
        other.m_closed = true;
        other.m_modified = false;
    }

    BlockIOStream::~BlockIOStream() = default;

    std::uint64_t BlockIOStream::linkOf(const std::byte *block) const { return load64(block + m_data_size); }

    void BlockIOStream::setLink(std::uint64_t address) { store64(m_buffer.get() + m_data_size, address); }

    std::uint64_t BlockIOStream::blockChecksum(const std::byte *block, std::uint64_t address) const
    {
        return checksum(block, block + m_block_size - LINK_SIZE) ^ address ^ m_first_address ^ BLOCK_CHECKSUM_SEED;
    }

    std::uint64_t BlockIOStream::chunkSeal(const std::byte *payload, std::uint64_t size, std::uint64_t address) const
    {
        return murmurhash64A(payload, size, address ^ m_first_address ^ BLOCK_CHECKSUM_SEED);
    }

    std::uint64_t BlockIOStream::fileEndBlock() const
    {
        const std::uint64_t size = m_file->size();
        if (size <= m_first_address) {
            return 0;
        }
        const std::uint64_t blocks = (size - m_first_address + m_block_size - 1) / m_block_size;
        return m_first_address + blocks * m_block_size;
    }

    bool BlockIOStream::inFile(std::uint64_t address) const
    {
        const std::uint64_t size = m_file->size();
        return address <= size && size - address >= m_block_size;
    }

    void BlockIOStream::checkLink(std::uint64_t link) const
    {
        // Every new block is placed behind its predecessor's end; anything else
        // would overlap it or send a reader round in a loop.
        if (link != 0 && (link < m_address || link - m_address < m_block_size)) {
            Settings::decodeError();
        }
    }

    bool BlockIOStream::verifyInto(std::uint64_t address)
    {
        m_file->read(address, m_block_size, m_verify.get());
        return !m_checksums ||
               blockChecksum(m_verify.get(), address) == load64(m_verify.get() + m_block_size - LINK_SIZE);
    }

    bool BlockIOStream::takesVerified(bool verified) const
    {
        if (verified || !m_sealed) {
            return verified;
        }
        // A torn rewrite: its chunks are taken as far as their seals verify. Only
        // zeros throughout are a block that was placed and never written.
        const std::byte *block = m_verify.get();
        return std::any_of(block, block + m_block_size, [](std::byte b) { return b != std::byte{0}; });
    }

    bool BlockIOStream::readBlock(std::uint64_t address, std::byte *destination)
    {
        if (!m_checksums) {
            m_file->read(address, m_block_size, destination);
            return true;
        }
        if (!takesVerified(verifyInto(address))) {
            return false;
        }
        std::memcpy(destination, m_verify.get(), m_block_size);
        return true;
    }

    std::uint64_t BlockIOStream::nextAddress() const
    {
        std::uint64_t address = tail();
        if (m_tail_function) {
            address = std::max(address, m_tail_function());
        }
        // Inside the file may lie blocks of this stream that a writer wrote and
        // then died; their sealed chunks would verify where a new link led.
        return m_sealed ? std::max(address, fileEndBlock()) : address;
    }

    void BlockIOStream::becomeEmpty(std::uint64_t address)
    {
        m_address = address;
        m_pos = 0;
        std::memset(m_buffer.get(), 0, m_block_size);
        m_modified = true;
        m_eos = true;
        ++m_block_num;
    }

    void BlockIOStream::markStopped()
    {
        m_stopped = true;
        m_stopped_at = m_address;
        m_stopped_link = linkOf(m_buffer.get());
    }

    void BlockIOStream::setEos()
    {
        m_eos = true;
        // A writer owns everything past its end: what lies there (an unfinished
        // chunk of a writer that died) must not reach the file again behind the
        // next chunk, where a reader would take it for data.
        if (m_access_type != AccessType::READ_WRITE) {
            return;
        }
        if (m_pos < m_data_size) {
            std::memset(m_buffer.get() + m_pos, 0, m_data_size - m_pos);
        }
        // Nor may a block filled up to its end lead a reader on into the dead
        // chunk's later blocks. A link into a hole or beyond the file stays: that
        // block is this stream's (its tail covers it, so no other stream takes
        // it), and is written over. With sealed chunks no link stays: one into the
        // file may lead to whole chunks of the dead writer, and a block that failed
        // its checksum may carry a damaged link far past the file's end (the next
        // block goes behind the file's end anyway).
        const std::uint64_t link = linkOf(m_buffer.get());
        if (link == 0) {
            return;
        }
        if (m_sealed || (inFile(link) && verifyInto(link))) {
            setLink(0);
        }
    }

    bool BlockIOStream::getNextBlock(bool for_writing)
    {
        if (!for_writing) {
            flushModified();
            const std::uint64_t next = linkOf(m_buffer.get());
            checkLink(next);
            if (next == 0 || !inFile(next) || !readBlock(next, m_buffer.get())) {
                markStopped();
                return false;
            }
            m_address = next;
            m_pos = 0;
            ++m_block_num;
            return true;
        }
        std::uint64_t next = linkOf(m_buffer.get());
        checkLink(next);
        const bool placed_now = (next == 0);
        if (placed_now) {
            next = nextAddress();
            setLink(next);
            m_modified = true;
        }
        flushModified();
        // A linked block that is not in the file, or fails its checksum (a block
        // placed by a writer that died before writing it), is taken as new.
        if (placed_now || !inFile(next) || !verifyInto(next)) {
            becomeEmpty(next);
            return true;
        }
        if (m_eos) {
            // Past the stream's end its bytes are dead; only its link is kept.
            const std::uint64_t link = linkOf(m_verify.get());
            becomeEmpty(next);
            setLink(link);
            return true;
        }
        std::memcpy(m_buffer.get(), m_verify.get(), m_block_size);
        m_address = next;
        m_pos = 0;
        ++m_block_num;
        return true;
    }

    void BlockIOStream::write(const void *data, std::uint64_t length, std::uint64_t *address)
    {
        if (m_pos == m_data_size) {
            getNextBlock(true);
        }
        if (address) {
            *address = m_address + m_pos;
        }
        const auto *from = static_cast<const std::byte *>(data);
        while (length > 0) {
            const std::uint64_t piece = std::min<std::uint64_t>(length, m_data_size - m_pos);
            std::memcpy(m_buffer.get() + m_pos, from, piece);
            m_pos += static_cast<std::uint32_t>(piece);
            m_modified = true;
            from += piece;
            length -= piece;
            if (length > 0) {
                getNextBlock(true);
            }
        }
    }

    void BlockIOStream::addChunk(o_block_io_chunk_header size, std::uint64_t *chunk_address)
    {
        if (m_access_type != AccessType::READ_WRITE) {
            raise("BlockIOStream unable to append to read-only stream");
        }
        if (!m_eos) {
            raise("BlockIOStream unable to append to stream");
        }
        if (m_chunk_left != 0) {
            raise("BlockIOStream::addChunk: chunk is not finished");
        }
        std::uint64_t address = 0;
        write(&size, sizeof(size), &address);
        if (chunk_address) {
            *chunk_address = address;
        }
        m_chunk_left = size;
        if (m_sealed && size != 0) {
            m_seal_open = true;
            m_seal_address = address;
            m_seal_bytes.clear();
        }
    }

    void BlockIOStream::appendToChunk(const void *data, std::uint64_t length)
    {
        if (length > m_chunk_left) {
            raise("BlockIOStream::appendToChunk: chunk size is too large");
        }
        write(data, length);
        m_chunk_left -= static_cast<std::uint32_t>(length);
        if (m_seal_open) {
            sealChunk(data, length);
        }
    }

    void BlockIOStream::sealChunk(const void *data, std::uint64_t length)
    {
        const auto *bytes = static_cast<const std::byte *>(data);
        if (m_chunk_left != 0) {
            m_seal_bytes.insert(m_seal_bytes.end(), bytes, bytes + length);
            return;
        }
        m_seal_open = false;
        std::uint64_t seal = 0;
        if (m_seal_bytes.empty()) {
            // The whole chunk in one piece: no copy.
            seal = chunkSeal(bytes, length, m_seal_address);
        } else {
            m_seal_bytes.insert(m_seal_bytes.end(), bytes, bytes + length);
            seal = chunkSeal(m_seal_bytes.data(), m_seal_bytes.size(), m_seal_address);
            m_seal_bytes.clear();
        }
        write(&seal, sizeof(seal));
    }

    std::byte *BlockIOStream::prepareChunk(std::uint64_t size, std::vector<std::byte> &buffer) const
    {
        buffer.resize(size + sizeof(o_block_io_chunk_header));
        const o_block_io_chunk_header header(static_cast<std::uint32_t>(size));
        std::memcpy(buffer.data(), &header, sizeof(header));
        return buffer.data() + sizeof(header);
    }

    bool BlockIOStream::transfer(std::byte *destination, std::uint64_t length)
    {
        while (length > 0) {
            if (m_pos == m_data_size && !getNextBlock(false)) {
                return false;
            }
            const std::uint64_t piece = std::min<std::uint64_t>(length, m_data_size - m_pos);
            if (destination) {
                std::memcpy(destination, m_buffer.get() + m_pos, piece);
                destination += piece;
            }
            m_pos += static_cast<std::uint32_t>(piece);
            length -= piece;
        }
        if (m_pos == m_data_size && !getNextBlock(false)) {
            setEos();
        }
        return true;
    }

    bool BlockIOStream::read(void *destination, std::uint64_t length)
    {
        return transfer(static_cast<std::byte *>(destination), length);
    }

    bool BlockIOStream::skip(std::uint64_t length) { return transfer(nullptr, length); }

    bool BlockIOStream::peek(void *destination, std::uint64_t length, std::uint64_t *address)
    {
        if (m_pos == m_data_size && !getNextBlock(false)) {
            return false;
        }
        if (address) {
            *address = m_address + m_pos;
        }
        auto *to = static_cast<std::byte *>(destination);
        const std::uint64_t here = std::min<std::uint64_t>(length, m_data_size - m_pos);
        std::memcpy(to, m_buffer.get() + m_pos, here);
        if (here == length) {
            return true;
        }
        // The rest lies at the start of the next block, read without moving there.
        const std::uint64_t rest = length - here;
        const std::uint64_t next = linkOf(m_buffer.get());
        checkLink(next);
        const std::uint64_t size = m_file->size();
        if (next == 0 || rest > m_data_size || next > size || size - next < rest) {
            markStopped();
            return false;
        }
        if (!m_checksums) {
            m_file->read(next, rest, to + here);
            return true;
        }
        // Unverified, a hole would lend the size field zeros and end the stream
        // there with nothing to tell a refresh that the block came later.
        if (!takesVerified(verifyInto(next))) {
            markStopped();
            return false;
        }
        std::memcpy(to + here, m_verify.get(), rest);
        return true;
    }

    bool BlockIOStream::readPayload(std::vector<std::byte> &buffer, std::uint64_t size)
    {
        // The size comes from the file: the buffer grows only by bytes that were
        // actually there, so a damaged size allocates nothing large.
        std::uint64_t done = 0;
        while (done < size) {
            if (m_pos == m_data_size && !getNextBlock(false)) {
                return false;
            }
            const std::uint64_t piece = std::min<std::uint64_t>(size - done, m_data_size - m_pos);
            if (buffer.size() < done + piece) {
                buffer.resize(done + piece);
            }
            std::memcpy(buffer.data() + done, m_buffer.get() + m_pos, piece);
            m_pos += static_cast<std::uint32_t>(piece);
            done += piece;
        }
        if (m_pos == m_data_size && !getNextBlock(false)) {
            setEos();
        }
        return true;
    }

    void BlockIOStream::returnTo(std::uint64_t address, std::uint32_t pos, std::uint64_t block_num)
    {
        if (m_address != address) {
            // The block was read moments ago; should it fail now (a torn write
            // under a reader), an empty buffer makes the next refresh read it anew.
            if (!inFile(address) || !readBlock(address, m_buffer.get())) {
                std::memset(m_buffer.get(), 0, m_block_size);
            }
            m_address = address;
            m_block_num = block_num;
        }
        m_pos = pos;
    }

    std::uint64_t BlockIOStream::readChunk(std::vector<std::byte> &buffer, std::uint64_t expected_size,
                                           std::uint64_t *chunk_address)
    {
        if (m_eos) {
            return 0;
        }
        o_block_io_chunk_header header;
        if (!peek(&header, sizeof(header), chunk_address) || header.m_chunk_size == 0) {
            setEos();
            return 0;
        }
        const std::uint64_t size = header.m_chunk_size;
        if (expected_size != 0 && size != expected_size) {
            raise("BlockIOStream::readChunk: chunk size mismatch");
        }
        const std::uint64_t address = m_address;
        const std::uint32_t pos = m_pos;
        const std::uint64_t block_num = m_block_num;
        if (!skip(sizeof(header)) || !readPayload(buffer, size) ||
            (m_sealed && !readSeal(buffer, size, address + pos))) {
            // The chain ends inside the chunk: stay on its size field, so that the
            // chunk is read whole once the rest is in the file.
            returnTo(address, pos, block_num);
            setEos();
            return 0;
        }
        return size;
    }

    bool BlockIOStream::readSeal(const std::vector<std::byte> &buffer, std::uint64_t size, std::uint64_t address)
    {
        std::uint64_t seal = 0;
        return read(&seal, sizeof(seal)) && seal == chunkSeal(buffer.data(), size, address);
    }

    std::uint64_t BlockIOStream::readChunk() { raise("BlockIOStream::readChunk() operation not supported"); }

    void BlockIOStream::writeToChunk(std::uint64_t address, const void *data, std::uint64_t length)
    {
        if (length > m_block_size - LINK_SIZE) {
            raise("BlockIOStream::writeChunk: invalid chunk size");
        }
        if (m_checksums) {
            raise("BlockIOStream::writeToChunk not allowed with checksums enabled");
        }
        if (address == m_address) {
            // The buffered block stays the true copy of the file's.
            std::memcpy(m_buffer.get(), data, length);
            m_modified = true;
            return;
        }
        m_file->write(address, length, data);
    }

    void BlockIOStream::readFromChunk(std::uint64_t address, void *data, std::uint64_t length) const
    {
        if (length > m_block_size - LINK_SIZE) {
            raise("BlockIOStream::readChunk: invalid chunk size");
        }
        m_file->read(address, length, data);
    }

    std::uint64_t BlockIOStream::tell() const { return m_block_num * m_block_size + m_pos; }

    std::pair<std::uint64_t, std::uint64_t> BlockIOStream::tellBlock() const
    {
        if (m_pos == m_data_size) {
            return {m_block_num + 1, 0};
        }
        return {m_block_num, m_pos};
    }

    std::pair<std::uint64_t, std::uint64_t> BlockIOStream::getStreamPos() const { return {m_address, tell()}; }

    void BlockIOStream::setStreamPos(std::uint64_t address, std::uint64_t stream_pos)
    {
        flush(true);
        // Positions come from stored records: one outside the data area is damage.
        if (stream_pos % m_block_size > m_data_size) {
            Settings::decodeError();
        }
        if (!inFile(address) || !readBlock(address, m_buffer.get())) {
            raise("BlockIOStream unable to set position in stream");
        }
        m_address = address;
        m_pos = static_cast<std::uint32_t>(stream_pos % m_block_size);
        m_block_num = stream_pos / m_block_size;
        m_chunk_left = 0;
        m_eos = false;
        m_stopped = false;
    }

    void BlockIOStream::setStreamPos(const std::pair<std::uint64_t, std::uint64_t> &stream_pos)
    {
        setStreamPos(stream_pos.first, stream_pos.second);
    }

    void BlockIOStream::setStreamPosHead() { setStreamPos(m_first_address, 0); }

    void BlockIOStream::saveState(State &state) const
    {
        if (m_closed) {
            raise("BlockIOStream::saveState: stream is closed");
        }
        if (m_modified) {
            raise("BlockIOStream::saveState: stream is modified, must be flushed first");
        }
        if (m_chunk_left != 0) {
            raise("BlockIOStream::saveState: chunk is not finished");
        }
        state = State{m_address, tell(), m_block_num, m_eos};
    }

    void BlockIOStream::restoreState(const State &state)
    {
        // Nothing appended since may be dropped with the buffer.
        flushModified();
        const std::uint32_t pos = static_cast<std::uint32_t>(state.m_stream_pos % m_block_size);
        if (pos > m_data_size) {
            raise("BlockIOStream unable to restore state");
        }
        m_address = state.m_address;
        m_block_num = state.m_block_num;
        m_pos = pos;
        m_chunk_left = 0;
        m_stopped = false;
        if (!inFile(state.m_address) || !readBlock(state.m_address, m_buffer.get())) {
            // The end of a stream whose block was never written is an empty block.
            if (!state.m_eos || pos != 0) {
                raise("BlockIOStream unable to restore state");
            }
            std::memset(m_buffer.get(), 0, m_block_size);
        }
        m_eos = false;
        if (state.m_eos) {
            setEos();
        }
    }

    bool BlockIOStream::flushModified()
    {
        if (!m_modified) {
            return false;
        }
        if (m_checksums) {
            store64(m_buffer.get() + m_block_size - LINK_SIZE, blockChecksum(m_buffer.get(), m_address));
        }
        m_file->write(m_address, m_block_size, m_buffer.get());
        m_modified = false;
        return true;
    }

    void BlockIOStream::flush(bool no_fsync)
    {
        if (!flushModified()) {
            return;
        }
        m_file->flush();
        if (!no_fsync) {
            m_file->fsync();
        }
    }

    std::uint64_t BlockIOStream::tail() const
    {
        if (!m_eos) {
            raise("BlockIOStream::tail: Failed (must be EOS)");
        }
        const std::uint64_t own_end = m_address + m_block_size;
        const std::uint64_t link = linkOf(m_buffer.get());
        return link != 0 ? std::max(own_end, link + m_block_size) : own_end;
    }

    bool BlockIOStream::refresh()
    {
        if (m_access_type != AccessType::READ_ONLY) {
            raise("BlockIOStream::refresh only allowed for read-only streams");
        }
        if (!m_eos) {
            return true;
        }
        m_file->refresh();
        if (m_sealed) {
            return refreshSealed();
        }
        bool news = false;
        if (inFile(m_address) && verifyInto(m_address) &&
            std::memcmp(m_verify.get(), m_buffer.get(), m_block_size) != 0) {
            std::memcpy(m_buffer.get(), m_verify.get(), m_block_size);
            news = true;
        }
        if (!news && m_stopped && inFile(m_stopped_at) && verifyInto(m_stopped_at)) {
            // The chain went on where a read stopped: a new link, or the linked
            // block has reached the file.
            const std::uint64_t link = linkOf(m_verify.get());
            news = link != m_stopped_link || (link != 0 && inFile(link) && verifyInto(link));
        }
        if (news) {
            m_eos = false;
            m_stopped = false;
        }
        return news;
    }

    bool BlockIOStream::refreshSealed()
    {
        // The block is taken as it is now, torn or not: only a chunk whose seal
        // verifies counts as news, and the position never moves.
        if (inFile(m_address)) {
            m_file->read(m_address, m_block_size, m_buffer.get());
        }
        const std::uint64_t address = m_address;
        const std::uint32_t pos = m_pos;
        const std::uint64_t block_num = m_block_num;
        m_eos = false;
        m_stopped = false;
        bool news = false;
        try {
            news = BlockIOStream::readChunk(m_seal_bytes, 0, nullptr) != 0;
        } catch (...) {
            returnTo(address, pos, block_num);
            m_eos = true;
            throw;
        }
        returnTo(address, pos, block_num);
        m_eos = !news;
        return news;
    }

    void BlockIOStream::close()
    {
        if (m_closed) {
            return;
        }
        if (m_access_type == AccessType::READ_WRITE && m_eos &&
            (m_pos != m_data_size || linkOf(m_buffer.get()) != 0)) {
            addChunk(0);
        }
        flush(true);
        m_closed = true;
    }

}
