#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/dram/DRAMSpace.hpp"
#include "core/storage/BlockIOStream.hpp"
#include "core/storage/ChangeLogIOStream.hpp"

namespace tvx
{

    class DRAM_Prefix;
    class DRAM_Allocator;

#pragma pack(push, 1)
    // What a DRAM chunk says of the page bytes behind it. All zero: a trash chunk.
    struct o_dram_chunk_header
    {
        // MurmurHash64A of the page bytes, seeded with page number + state number.
        std::uint64_t m_hash = 0;
        std::uint32_t m_state_num = 0;
        std::uint64_t m_page_num = 0;

        o_dram_chunk_header() = default;
        o_dram_chunk_header(std::uint64_t hash, std::uint32_t state_num, std::uint64_t page_num)
            : m_hash(hash)
            , m_state_num(state_num)
            , m_page_num(page_num)
        {
        }

        std::uint64_t calculateHash(const void *data, std::size_t length) const;
        // A null header: hash, state number and page number all 0.
        bool operator!() const { return m_hash == 0 && m_state_num == 0 && m_page_num == 0; }
    };
#pragma pack(pop)

    static_assert(sizeof(o_dram_chunk_header) == 20);

    // Where a DRAM page's current contents lie in the stream.
    struct DRAM_PageInfo
    {
        std::uint64_t m_state_num = 0;
        std::uint64_t m_address = 0;
    };

    // The pages of one in-memory DRAM prefix kept in a block stream (no checksums).
    // Each chunk holds one page at one state: the header, then the P page bytes;
    // with P = block size - 32 a chunk fills one block's data area, so its address
    // is its block's and it can be rewritten in place. A commit writes each dirty
    // page into a block no page needs any more when there is one, else appends a
    // block, and lists the chunk addresses in one DRAM change-log record.
    //
    // A block becomes reusable only when no durable record can still lead to it: a
    // chunk that the commit of state s supersedes is reused from the first commit
    // of a later state on (the storage starts one only after record s is durable),
    // and the chunks of the change log's last record are never reused by the next
    // commit, so that a reader fetching them finds them intact. After a load, the
    // last record s may not be durable yet (it reached the file, its writer was
    // killed before syncing it): what s superseded waits for the second commit.
    //
    // No lock: the owner serialises use.
    class DRAM_IOStream : public BlockIOStream
    {
    public:
        using ChangeLogT = o_change_log<o_dram_changelog_header>;
        using ChangeLogStreamT = ChangeLogIOStream<ChangeLogT>;
        // Chunk images (size field, header, page bytes) by chunk address.
        using ChunkMap = std::map<std::uint64_t, std::vector<std::byte>>;

        // A new, empty DRAM prefix and allocator of dram_page_size.
        DRAM_IOStream(CFile &file, std::uint64_t address, std::uint32_t block_size, TailFunction tail_function,
                      AccessType access_type, std::uint32_t dram_page_size);
        // Shares the DRAM prefix and allocator; fetched chunks and the count are not taken.
        DRAM_IOStream(DRAM_IOStream &&other) noexcept;
        // Releases memory only: neither flushes nor closes.
        ~DRAM_IOStream() override;

        const std::shared_ptr<DRAM_Prefix> &getDRAMPrefix() const { return m_prefix; }
        const std::shared_ptr<DRAM_Allocator> &getDRAMAllocator() const { return m_allocator; }
        DRAM_Pair getDRAMPair() const { return {m_prefix, m_allocator}; }
        // The DRAM prefix holds no page.
        bool empty() const;
        // Chunks overwritten in place.
        std::uint64_t getRandOpsCount() const { return m_rand_ops; }
        // Block size x the blocks the stream's chunks take: those of the mapped pages
        // and those waiting for reuse. Throws IOException "DRAM_IOStream::getAllocatedSize
        // require read/write stream" on a read-only stream.
        std::uint64_t getAllocatedSize() const;
        // "(" page ": state_num=" state ", address=" address ")," per mapped page, by page number.
        std::ostream &dumpPageMap(std::ostream &out) const;
        // The stream is written only through flushUpdates: always throws IOException
        // "DRAM_IOStream::flush not allowed".
        void flush();

        // Reads the change log to its end, then every chunk from the stream's first
        // block, keeping per page the newest valid version up to state_limit (the
        // last record's state when none is given); nothing when the log holds no
        // record. Read/write, the other chunks become reusable (those that would
        // verify are trashed by the next flushUpdates: nothing is written here),
        // except the versions that the limit's state superseded, held until the
        // commit after the next; and a change log read past a record above a given
        // limit stands before it, so that the next record goes over it. The stream
        // then stands at its end. Throws IOException "DRAM_IOStream::load error:
        // unaligned block" for a chunk that does not fill a block.
        // REQUIRES: called once, on a stream that has loaded and written nothing.
        void load(ChangeLogStreamT &change_log, std::optional<std::uint32_t> state_limit = std::nullopt);
        // Each mapped page's current version and where it lies.
        const std::unordered_map<std::uint32_t, DRAM_PageInfo> &getPageMap() const { return m_page_map; }
        // Writes every dirty page as a chunk at state_num, flushes the stream (no
        // fsync) and appends the record of the chunks written (possibly none) to the
        // change log, which the caller flushes and syncs. Throws IOException
        // "DRAM_IOStream::flushUpdates error: read-only stream".
        void flushUpdates(std::uint32_t state_num, ChangeLogStreamT &change_log);
        // Read-only: reads the records that follow in the change log and fetches the
        // chunks they list; the last record's state, or none when there was none.
        // Throws InternalException "DRAM_IOStream::applyChanges require read-only stream".
        std::optional<std::uint32_t> beginApplyChanges(ChangeLogStreamT &change_log);
        // Applies the fetched chunks up to state_num and forgets them. False when a
        // chunk was torn, trashed, or rewritten at a state above state_num + 1: the
        // caller reads the log again and retries.
        bool completeApplyChanges(std::uint32_t state_num);

        // Makes the chunk at `address` the page's current version unless the header
        // is null, its state is above state_limit, or the page holds a newer one.
        // Returns the page's buffer, or null when the chunk is not applied. `updated`
        // (when given) is true when applied, and when not applied for a null header
        // or a state of at most state_limit + 1. A page new to the map joins
        // `allocs` (when given) by its DRAM address.
        void *updateDRAMPage(std::uint64_t address, std::unordered_set<std::uint64_t> *allocs,
                             const o_dram_chunk_header &header, std::uint32_t state_limit, bool *updated);
        // The same, also copying the page bytes into the buffer when applied.
        // REQUIRES: `bytes` holds P bytes.
        void *updateDRAMPage(std::uint64_t address, std::unordered_set<std::uint64_t> *allocs,
                             const o_dram_chunk_header &header, const void *bytes, std::uint32_t state_limit,
                             bool *updated);
        // Overwrites the chunk with a trash chunk; its block becomes reusable.
        void trashDRAMPage(std::uint64_t address);
        // A trash chunk image: the size field, then zeros.
        std::vector<std::byte> getTrashDRAMPage() const;

    private:
        const std::uint32_t m_dram_page_size;
        const std::uint64_t m_chunk_size;
        // Blocks whose chunks hold no page's current version (read/write only).
        std::set<std::uint64_t> m_reusable_chunks;
        // Blocks superseded at m_superseded_state, kept from reuse until a later state
        // (one more after a load: m_hold_superseded).
        std::vector<std::uint64_t> m_superseded_chunks;
        std::uint32_t m_superseded_state = 0;
        bool m_hold_superseded = false;
        // Reusable blocks whose chunks would verify (of a state above a load's limit).
        std::set<std::uint64_t> m_pending_trash;
        std::unordered_map<std::uint32_t, DRAM_PageInfo> m_page_map;
        std::shared_ptr<DRAM_Prefix> m_prefix;
        std::shared_ptr<DRAM_Allocator> m_allocator;
        ChunkMap m_fetched_chunks;
        std::uint64_t m_rand_ops = 0;

        bool isReadWrite() const { return getAccessType() == AccessType::READ_WRITE; }
        void readChangeLog(ChangeLogStreamT &change_log, std::optional<std::uint32_t> state_limit);
        void holdSuperseded(std::uint32_t limit, const std::unordered_map<std::uint32_t, DRAM_PageInfo> &previous);
        // Writes one dirty page at state_num into `image`'s chunk; its address.
        std::uint64_t writePage(std::uint32_t state_num, std::uint64_t page_num, const void *bytes,
                                std::vector<std::byte> &image, const std::unordered_set<std::uint64_t> &protect);
    };

    // Whether the header and the P bytes at `data` form a chunk: not null, and the
    // hash matches. Throws IOException "isDRAM_ChunkValid: invalid chunk size" when
    // fewer than P bytes lie between data and end.
    bool isDRAM_ChunkValid(std::uint32_t dram_page_size, const o_dram_chunk_header &header, const std::byte *data,
                           const std::byte *end);
    // The same for a chunk image (size field, header, page bytes).
    bool isDRAM_ChunkValid(std::uint32_t dram_page_size, const std::vector<std::byte> &chunk);
    // The state number in a chunk image. A too short image raises the decode error.
    std::uint32_t getDRAM_ChunkStateNum(const std::vector<std::byte> &chunk);

    // Reads the records that follow in the change log (each handed to the callback
    // when given) and, for each chunk address listed, the chunk's current image
    // into `chunks`. The last record's state, or none when no record followed. On
    // an IOException the change log is set back, `chunks` emptied, and it is passed on.
    std::optional<std::uint32_t>
    fetchDRAM_IOChanges(const DRAM_IOStream &stream, DRAM_IOStream::ChangeLogStreamT &change_log,
                        DRAM_IOStream::ChunkMap &chunks,
                        const std::function<void(const DRAM_IOStream::ChangeLogT &)> &callback);
    // Writes every valid chunk image over the chunk at its address; invalid ones are skipped.
    void flushDRAM_IOChanges(DRAM_IOStream &stream, const DRAM_IOStream::ChunkMap &chunks);
    // Appends every valid chunk image, in order, as a new chunk; invalid ones are skipped.
    void appendDRAM_IOChunks(DRAM_IOStream &stream, const std::vector<std::vector<std::byte>> &chunks);

}
