#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "core/memory/AccessOptions.hpp"

namespace tvx
{

    class CFile;

#pragma pack(push, 1)
    // The size field in front of every chunk: the payload's length in bytes.
    struct o_block_io_chunk_header
    {
        std::uint32_t m_chunk_size = 0;

        o_block_io_chunk_header() = default;
        o_block_io_chunk_header(std::uint32_t chunk_size) : m_chunk_size(chunk_size) {}
        operator std::uint32_t() const { return m_chunk_size; }
    };
#pragma pack(pop)

    static_assert(sizeof(o_block_io_chunk_header) == 4);

    // Added into every block checksum beside the block's own file offset and its
    // stream's first-block offset, so that a block of zeros (one placed but never
    // written) never verifies, nor a block where another stream's link leads. Odd,
    // so it never cancels the offsets (always multiples of 8). Also the seed of
    // chunk seals. Stored in files: never change it.
    inline constexpr std::uint64_t BLOCK_CHECKSUM_SEED = 0x9E3779B97F4A7C15ULL;

    // XOR of the 64-bit little-endian words in [begin, end); 0 for an empty range.
    // REQUIRES: end - begin is a multiple of 8.
    std::uint64_t checksum(const std::byte *begin, const std::byte *end);

    // An append-only log inside the prefix file: a chain of blocks of one size,
    // each ending in the address of the next (0: the last), carrying chunks (a u32
    // size, then that many bytes) back to back across block boundaries. A size of
    // 0 ends the data. With checksums a block also carries the XOR of its words,
    // of its offset, of the stream's first-block offset and of BLOCK_CHECKSUM_SEED;
    // a block that fails it, or that lies past the end of the file, does not exist
    // for the stream.
    //
    // Sealed chunks (checksums too): every chunk is followed by its seal, a hash of
    // its bytes seeded with its address and the stream's (chunkSeal). A block is
    // rewritten in place as chunks are added to it, and a power loss may tear that
    // write to some of its sectors; the sectors of the chunks already there keep
    // their bytes either way. So a block that fails its checksum is still read, up
    // to its first chunk whose seal does not verify (only a block of zeros does not
    // exist); a chunk whose seal fails is not there yet, as one whose rest is not in
    // the file. A writer never places a new block inside the file, where stale
    // sealed chunks could lie, and cuts the link of the block it ends in.
    //
    // One object works on one stream: read/write appends at the end of its chain,
    // read-only reads it and follows a writer in another process (refresh). It
    // keeps one block in memory and writes it only when it leaves it or is
    // flushed. New blocks go behind the tail function's value, so the streams of
    // one file interleave without overlapping. No lock: the owner serialises use.
    //
    // Reading never fails on a missing or damaged block: the stream just ends
    // there, and a chunk that cannot be read whole leaves the stream on its size
    // field. A next-block address that does not lie past its own block, or a
    // position outside a block's data area, is corrupt data: the decode error
    // (IOException "Data decoding error: corrupt data detected"). Misuse raises
    // InternalException with the texts below; errors of the file pass through.
    class BlockIOStream
    {
    public:
        using TailFunction = std::function<std::uint64_t()>;

        // A saved place: block address, stream position, block index, end of stream.
        struct State
        {
            std::uint64_t m_address = 0;
            std::uint64_t m_stream_pos = 0;
            std::uint64_t m_block_num = 0;
            bool m_eos = false;
        };

        // Opens the stream whose first block is at `address`. A first block that
        // is not in the file (or does not verify) is an empty stream at its end;
        // read/write, its first flush writes it.
        // Throws "BlockIOStream block size must be 64-bit padded" and
        // "BlockIOStream unable to write to read-only file".
        // REQUIRES: file outlives the stream.
        // `sealed` takes sealed chunks; REQUIRES: checksums too.
        BlockIOStream(CFile &file, std::uint64_t address, std::uint32_t block_size, TailFunction tail_function,
                      AccessType access_type, bool checksums, bool sealed = false);
        // The moved-from stream is closed.
        BlockIOStream(BlockIOStream &&other) noexcept;
        // Releases memory only: an unflushed block is lost without close.
        virtual ~BlockIOStream();

        BlockIOStream(const BlockIOStream &) = delete;
        BlockIOStream &operator=(const BlockIOStream &) = delete;
        BlockIOStream &operator=(BlockIOStream &&) = delete;

        // Read/write at its end: writes the end mark (a zero size) unless the
        // position ends a full block without successor; then flush(true). Marks
        // the stream closed (a second close does nothing).
        void close();

        // Starts a chunk of `size` payload bytes; its address (that of the size
        // field) goes to chunk_address when given. Throws "BlockIOStream unable to
        // append to read-only stream", "BlockIOStream unable to append to stream"
        // (not at its end), "BlockIOStream::addChunk: chunk is not finished".
        void addChunk(o_block_io_chunk_header size, std::uint64_t *chunk_address = nullptr);
        // Throws "BlockIOStream::appendToChunk: chunk size is too large" for more
        // bytes than the chunk still owes.
        void appendToChunk(const void *data, std::uint64_t length);
        // Raw bytes at the position, taking new blocks as needed; the address of
        // the first byte goes to `address` when given.
        void write(const void *data, std::uint64_t length, std::uint64_t *address = nullptr);
        // A whole chunk image in `buffer`: resized to size + 4 bytes (new bytes
        // zero), the size stored in front. Returns where the payload goes.
        std::byte *prepareChunk(std::uint64_t size, std::vector<std::byte> &buffer) const;

        // The next chunk's payload into `buffer` (grown as bytes arrive, never
        // shrunk); its size, or 0 when there is no further complete chunk.
        // expected_size 0 takes any size; another size fails with
        // "BlockIOStream::readChunk: chunk size mismatch".
        virtual std::uint64_t readChunk(std::vector<std::byte> &buffer, std::uint64_t expected_size,
                                        std::uint64_t *chunk_address);
        // Always throws "BlockIOStream::readChunk() operation not supported" here.
        virtual std::uint64_t readChunk();
        // The next bytes without moving (a position at the end of a data area first
        // moves to the next block). False when they are not all in the file.
        bool peek(void *destination, std::uint64_t length, std::uint64_t *address = nullptr);
        // Copy, or pass over, bytes and move on. False when the chain ends first.
        bool read(void *destination, std::uint64_t length);
        bool skip(std::uint64_t length);

        // For streams whose chunks each fill one block's data area: overwrites the
        // chunk image (size field included) at `address` in place. Throws
        // "BlockIOStream::writeChunk: invalid chunk size" for more than B - 8 bytes
        // and "BlockIOStream::writeToChunk not allowed with checksums enabled".
        void writeToChunk(std::uint64_t address, const void *data, std::uint64_t length);
        // Straight from the file (not from the unflushed block). Throws
        // "BlockIOStream::readChunk: invalid chunk size" for more than B - 8 bytes.
        void readFromChunk(std::uint64_t address, void *data, std::uint64_t length) const;

        // Stream position: block index * B + offset in the block.
        std::uint64_t tell() const;
        // (block index, offset); the end of a data area reads as (index + 1, 0).
        std::pair<std::uint64_t, std::uint64_t> tellBlock() const;
        // (current block address, stream position): what setStreamPos takes.
        std::pair<std::uint64_t, std::uint64_t> getStreamPos() const;
        std::uint32_t getBlockSize() const { return m_block_size; }
        bool eos() const { return m_eos; }
        // The current block holds changes not yet written to the file.
        bool isModified() const { return m_modified; }

        // Flushes, then stands at the position. Throws "BlockIOStream unable to set
        // position in stream" when the block is not in the file or does not verify.
        void setStreamPos(std::uint64_t address, std::uint64_t stream_pos);
        void setStreamPos(const std::pair<std::uint64_t, std::uint64_t> &stream_pos);
        void setStreamPosHead();

        // Throws "BlockIOStream::saveState: stream is closed", "...: stream is
        // modified, must be flushed first", "...: chunk is not finished".
        void saveState(State &state) const;
        // Writes a modified block first. Throws "BlockIOStream unable to restore
        // state" when the block is gone, unless the state was at the end of an
        // empty stream (a first block never written).
        void restoreState(const State &state);

        // Writes the current block when modified; whether it did.
        bool flushModified();
        // flushModified, then when it wrote: the file's flush, and its fsync unless no_fsync.
        void flush(bool no_fsync);
        // The stream's end (current block address + B), where its next block could
        // go at the earliest; past the block the current one already links to, if
        // any (placed by a writer that died before writing it: the stream will
        // take it). Throws "BlockIOStream::tail: Failed (must be EOS)".
        std::uint64_t tail() const;
        // Read-only streams at their end: picks up what another process appended.
        // True when there is more to read: the current block changed, or the
        // block a chunk continues into is now in the file and verifies; with
        // sealed chunks, when a whole chunk whose seal verifies now follows. Not
        // at the end: true at once. Throws "BlockIOStream::refresh only allowed
        // for read-only streams".
        bool refresh();

        // The seal stored behind a chunk of `size` bytes at `address` in this stream.
        std::uint64_t chunkSeal(const std::byte *payload, std::uint64_t size, std::uint64_t address) const;
        bool isSealed() const { return m_sealed; }

        CFile &getFile() const { return *m_file; }
        AccessType getAccessType() const { return m_access_type; }
        bool isClosed() const { return m_closed; }

    private:
        CFile *m_file;
        std::uint64_t m_first_address;
        std::uint64_t m_address;
        std::uint32_t m_block_size;
        TailFunction m_tail_function;
        std::unique_ptr<std::byte[]> m_buffer;
        // Offset in the current block; the data area ends at m_data_size, where
        // the next-block address lies.
        std::uint32_t m_pos = 0;
        std::uint32_t m_data_size;
        std::uint32_t m_chunk_left = 0;
        bool m_modified = false;
        bool m_eos = false;
        std::uint64_t m_block_num = 0;
        AccessType m_access_type;
        bool m_closed = false;
        // Scratch for verifying and re-reading blocks.
        std::unique_ptr<std::byte[]> m_verify;
        bool m_checksums;
        bool m_sealed;
        // The chunk being added: its address and, when it comes in pieces, its bytes.
        bool m_seal_open = false;
        std::uint64_t m_seal_address = 0;
        std::vector<std::byte> m_seal_bytes;
        // Where a read last could not go on: that block and the link it held.
        bool m_stopped = false;
        std::uint64_t m_stopped_at = 0;
        std::uint64_t m_stopped_link = 0;

        std::uint64_t linkOf(const std::byte *block) const;
        void setLink(std::uint64_t address);
        std::uint64_t blockChecksum(const std::byte *block, std::uint64_t address) const;
        bool inFile(std::uint64_t address) const;
        // Reads the block at `address` into m_verify; whether it verifies.
        bool verifyInto(std::uint64_t address);
        // Whether the block read into m_verify is one to read chunks from: it
        // verifies, or with sealed chunks it is not all zeros.
        bool takesVerified(bool verified) const;
        bool readBlock(std::uint64_t address, std::byte *destination);
        // The end of the file rounded up to this stream's block grid.
        std::uint64_t fileEndBlock() const;
        bool readSeal(const std::vector<std::byte> &buffer, std::uint64_t size, std::uint64_t address);
        void sealChunk(const void *data, std::uint64_t length);
        bool refreshSealed();
        bool getNextBlock(bool for_writing);
        std::uint64_t nextAddress() const;
        void becomeEmpty(std::uint64_t address);
        bool transfer(std::byte *destination, std::uint64_t length);
        bool readPayload(std::vector<std::byte> &buffer, std::uint64_t size);
        void returnTo(std::uint64_t address, std::uint32_t pos, std::uint64_t block_num);
        void markStopped();
        void setEos();
        void checkLink(std::uint64_t link) const;
    };

}
