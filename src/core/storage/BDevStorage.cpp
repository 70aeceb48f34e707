#include "core/storage/BDevStorage.hpp"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include "core/dram/DRAM_Prefix.hpp"
#include "core/exception/ThrowIt.hpp"
#include "core/memory/config.hpp"
#include "core/storage/CFile.hpp"
#include "core/storage/ChangeLogIOStream.hpp"
#include "core/storage/DRAM_IOStream.hpp"
#include "core/storage/Diff_IO.hpp"
#include "core/storage/ExtSpace.hpp"
#include "core/storage/MetaIOStream.hpp"
#include "core/storage/SparseIndexQuery.hpp"
#include "core/storage/SparsePair.hpp"
#include "core/storage/diff_buffer.hpp"
#include "core/utils/ProcessTimer.hpp"

namespace tvx
{

    namespace
    {

        constexpr std::uint64_t HEADER_SIZE = PREFIX_CONFIG_BLOCK_SIZE;

        // Sets a read-only log back to a saved position, so that its next read looks
        // at the file again: a restored end of stream, over a block re-read with the
        // records behind it, would hide them from every later refresh.
        void rewind(BlockIOStream &log, const BlockIOStream::State &state)
        {
            BlockIOStream::State reading = state;
            reading.m_eos = false;
            try {
                log.restoreState(reading);
            } catch (const IOException &) {
                log.restoreState(state);
            }
        }

        // Each commit writes the ext change-log record of its state before the DRAM
        // change-log record; a log that shows less is read again.
        constexpr int EXT_READ_ATTEMPTS = 3;
        // Passes of one completeRefresh, and of them those in a row that may find a
        // fetched chunk not valid, before the rest is left to the next call.
        constexpr int REFRESH_PASSES = 16;
        constexpr int REFRESH_INVALID_PASSES = 4;
        // Looks at the data-page change log for the record of the state being taken in.
        constexpr int DP_READ_ATTEMPTS = 3;

        // A stream that does not stand at its end places no block now.
        std::uint64_t tailOf(const BlockIOStream *stream)
        {
            return (stream && stream->eos()) ? stream->tail() : 0;
        }

        // Reads and queries of a read/write storage may rewrite index nodes: they
        // exclude each other there; a read-only storage's only read.
        class QueryLock
        {
        public:
            QueryLock(std::shared_mutex &mutex, bool exclusive)
                : m_mutex(mutex)
                , m_exclusive(exclusive)
            {
                if (m_exclusive) {
                    m_mutex.lock();
                } else {
                    m_mutex.lock_shared();
                }
            }
            ~QueryLock()
            {
                if (m_exclusive) {
                    m_mutex.unlock();
                } else {
                    m_mutex.unlock_shared();
                }
            }
            QueryLock(const QueryLock &) = delete;
            QueryLock &operator=(const QueryLock &) = delete;

        private:
            std::shared_mutex &m_mutex;
            const bool m_exclusive;
        };

        bool blockInFile(const CFile &file, std::uint64_t address, std::uint32_t block_size)
        {
            const std::uint64_t size = file.size();
            return address <= size && size - address >= block_size;
        }

        // The chunks that the DRAM change log's records up to a state list.
        struct ChunkListing
        {
            std::unordered_set<std::uint64_t> m_listed;
            // The last record up to the limit: its state and chunks.
            std::optional<std::uint32_t> m_last_state;
            std::unordered_set<std::uint64_t> m_last_chunks;
        };

        // Reads the log to its end, as the DRAM load would, listing the records up to
        // the limit. As the load would, a writer's log stands before a record above
        // the limit (of a commit that died uncommitted): the next record goes over it.
        ChunkListing readListing(BDevStorage::DRAMChangeLogT &log, std::optional<std::uint32_t> limit)
        {
            ChunkListing listing;
            const bool settle = limit && log.getAccessType() == AccessType::READ_WRITE && !log.isModified();
            BlockIOStream::State before;
            for (;;) {
                if (settle) {
                    log.saveState(before);
                }
                const auto *record = log.readChangeLogChunk();
                if (!record) {
                    break;
                }
                const std::uint32_t state = record->m_state_num;
                if (limit && state > *limit) {
                    if (settle) {
                        before.m_eos = true;
                        log.restoreState(before);
                        break;
                    }
                    continue;
                }
                listing.m_last_state = state;
                listing.m_last_chunks.clear();
                for (const std::uint64_t address : *record) {
                    listing.m_listed.insert(address);
                    listing.m_last_chunks.insert(address);
                }
            }
            return listing;
        }

        enum class LoadCheck
        {
            sound,
            // What a writer committing twice during a reader's load also leaves.
            stale,
            // What only damage or a cut leaves.
            damaged
        };

        // Whether a loaded DRAM space lacks none of the chunks its records list: a
        // page whose chunk did not load would read as zeros. Every listed chunk is in
        // the file and was loaded, or is trashed, or belongs to a commit after the
        // limit, or names a page loaded at its state or a later one. The chunks of
        // the last record are never reused by the next commit: each is loaded or
        // names such a page. Records above `committed` (a reader's ext log may run
        // ahead of the DRAM state) may be of a commit that died: the next writer
        // trashes or reuses their chunks, and may have lost the link to them.
        LoadCheck checkLoad(const DRAM_IOStream &io, const ChunkListing &listing, bool read_only,
                            std::optional<std::uint32_t> committed = std::nullopt)
        {
            if (!listing.m_last_state) {
                return LoadCheck::sound;
            }
            const std::uint32_t limit = *listing.m_last_state;
            const auto &pages = io.getPageMap();
            const std::uint64_t chunk_size = io.getDRAMPrefix()->getPageSize() + sizeof(o_dram_chunk_header);
            // A page's newest version failed its hash: damage, or a reader's view of a
            // writer rewriting the chunk.
            const LoadCheck missing = read_only ? LoadCheck::stale : LoadCheck::damaged;
            LoadCheck result = LoadCheck::sound;
            for (const std::uint64_t address : listing.m_listed) {
                if (!blockInFile(io.getFile(), address, io.getBlockSize())) {
                    return LoadCheck::damaged;
                }
                std::byte bytes[sizeof(o_block_io_chunk_header) + sizeof(o_dram_chunk_header)];
                io.readFromChunk(address, bytes, sizeof(bytes));
                std::uint32_t size = 0;
                std::memcpy(&size, bytes, sizeof(size));
                if (size != chunk_size) {
                    return LoadCheck::damaged;
                }
                o_dram_chunk_header header;
                std::memcpy(&header, bytes + sizeof(size), sizeof(header));
                const std::uint64_t page_num = header.m_page_num;
                const std::uint32_t chunk_state = header.m_state_num;
                const bool last = listing.m_last_chunks.count(address) != 0 &&
                                  (!committed || *listing.m_last_state <= *committed);
                if (!header || chunk_state > limit) {
                    if (last) {
                        result = LoadCheck::stale;
                    }
                    continue;
                }
                const auto found = page_num <= UINT32_MAX ? pages.find(static_cast<std::uint32_t>(page_num))
                                                          : pages.end();
                if (found == pages.end() || found->second.m_state_num < chunk_state) {
                    if (committed && chunk_state > *committed) {
                        // Not of the state opened.
                        continue;
                    }
                    if (missing == LoadCheck::damaged) {
                        return missing;
                    }
                    result = missing;
                }
            }
            return result;
        }

        // A check that failed only in a way a writer moving on explains is let
        // through when the log has news: the reader's refresh fetches them.
        void settleLoadCheck(LoadCheck check, BDevStorage::DRAMChangeLogT &log, bool read_only)
        {
            if (check == LoadCheck::sound || (check == LoadCheck::stale && read_only && log.refresh())) {
                return;
            }
            Settings::decodeError();
        }

        // Runs an open's step that reads stored records: bytes that do not decode (a
        // stored version above ours, a chunk of another size, a place outside its
        // stream) are damage to refuse, not a fault of the program.
        template <typename F> void decoding(F &&step)
        {
            try {
                step();
            } catch (const InternalException &) {
                Settings::decodeError();
            }
        }

    }

    void BDevStorage::create(const std::string &file_name, std::optional<std::uint64_t> page_size,
                             std::uint32_t dram_page_size_hint, std::optional<std::uint64_t> page_io_step_size)
    {
        const o_prefix_config config = createPrefixFile(file_name, page_size, dram_page_size_hint, page_io_step_size);
        CFile file(file_name, AccessType::READ_WRITE);
        std::uint64_t initial_tail = getInitialFileTail(config);
        std::vector<const BlockIOStream *> streams;
        const auto tail = [&]() {
            std::uint64_t result = initial_tail;
            for (const BlockIOStream *stream : streams) {
                result = std::max(result, tailOf(stream));
            }
            return result;
        };
        const std::uint32_t block_size = config.m_block_size;
        std::uint32_t state_num = 0;
        {
            DRAMChangeLogT log(file, std::uint64_t(config.m_dram_changelog_io_offset), block_size, tail, AccessType::READ_WRITE);
            DRAM_IOStream io(file, std::uint64_t(config.m_dram_io_offset), block_size, tail, AccessType::READ_WRITE,
                             std::uint32_t(config.m_dram_page_size));
            streams = {&log, &io};
            {
                SparsePair pair(tag_create(), io.getDRAMPair());
                state_num = pair.getMaxStateNum();
            }
            io.flushUpdates(state_num, log);
            log.flush(true);
            // The ext streams' blocks go behind these.
            initial_tail = tail();
            io.close();
            log.close();
            streams.clear();
        }
        if (config.hasExtSpace()) {
            DRAMChangeLogT log(file, std::uint64_t(config.m_ext_dram_changelog_io_offset), block_size, tail, AccessType::READ_WRITE);
            DRAM_IOStream io(file, std::uint64_t(config.m_ext_dram_io_offset), block_size, tail, AccessType::READ_WRITE,
                             std::uint32_t(config.m_ext_dram_page_size));
            // Its reserved first block now lies inside the file as zeros: read it
            // as the empty block it is, which leaves the stream at its end.
            std::vector<std::byte> scratch;
            while (io.readChunk(scratch, 0, nullptr)) {
            }
            streams = {&log, &io};
            {
                ExtSpace ext_space(tag_create(), io.getDRAMPair());
                ext_space.commit();
            }
            io.flushUpdates(state_num, log);
            log.flush(true);
            io.close();
            log.close();
            streams.clear();
        }
        // A file whose indexes are not durable would open as one without any.
        file.fsync();
        file.close();
    }

    BDevStorage::BDevStorage(const std::string &file_name, AccessType access_type, const LockFlags &lock_flags,
                             std::optional<std::uint64_t> meta_io_step_size, FlagSet<StorageOptions> options)
        : BaseStorage(access_type, options, true)
        , m_meta_io_step_size(meta_io_step_size)
    {
        // Members built so far are released in reverse order when a step throws.
        m_file = std::make_unique<CFile>(file_name, access_type, lock_flags);
        m_config = readPrefixConfig(*m_file);
        const bool no_load = options[StorageOptions::NO_LOAD];
        const std::uint32_t block_size = m_config.m_block_size;
        const auto tail = getTailFunction();

        m_dram_changelog = std::make_unique<DRAMChangeLogT>(*m_file, std::uint64_t(m_config.m_dram_changelog_io_offset), block_size,
                                                            tail, access_type);
        m_dp_changelog = std::make_unique<DPChangeLogT>(*m_file, std::uint64_t(m_config.m_dp_changelog_io_offset), block_size, tail,
                                                        access_type);
        const bool read_only = access_type == AccessType::READ_ONLY;
        // Nothing is written before what was read is known sound: a stream whose
        // first block did not read stays as it is until the first commit.
        {
            MetaIOStream meta(*m_file, {m_dp_changelog.get()}, std::uint64_t(m_config.m_meta_io_offset), block_size, tail,
                              access_type, true, meta_io_step_size.value_or(DEFAULT_META_IO_STEP_SIZE));
            if (!no_load) {
                decoding([&] { positionDPChangeLog(meta); });
            }
            m_meta_io = std::make_unique<MetaIOStream>(std::move(meta));
        }
        {
            DRAM_IOStream dram_io(*m_file, std::uint64_t(m_config.m_dram_io_offset), block_size, tail, access_type,
                                  std::uint32_t(m_config.m_dram_page_size));
            if (!no_load) {
                ChunkListing listing;
                decoding([&] {
                    listing = readListing(*m_dram_changelog, std::nullopt);
                    dram_io.load(*m_dram_changelog);
                });
                settleLoadCheck(checkLoad(dram_io, listing, read_only), *m_dram_changelog, read_only);
            }
            m_dram_io = std::make_unique<DRAM_IOStream>(std::move(dram_io));
        }
        // Writing into indexes that were never committed would build on nothing.
        if (access_type == AccessType::READ_WRITE && !no_load && !m_dram_changelog->getLastChangeLogChunk()) {
            THROWF(IOException) << "BDevStorage: no committed index in " << file_name;
        }
        m_sparse_pair = std::make_unique<SparsePair>(m_dram_io->getDRAMPair(), access_type, options);
        if (m_config.m_ext_dram_changelog_io_offset != 0) {
            m_ext_dram_changelog = std::make_unique<DRAMChangeLogT>(
                *m_file, std::uint64_t(m_config.m_ext_dram_changelog_io_offset), block_size, tail, access_type);
        }
        std::optional<std::uint32_t> ext_state;
        if (m_config.m_ext_dram_io_offset != 0) {
            DRAM_IOStream ext_io(*m_file, std::uint64_t(m_config.m_ext_dram_io_offset), block_size, tail, access_type,
                                 std::uint32_t(m_config.m_ext_dram_page_size));
            if (m_ext_dram_changelog) {
                const std::optional<std::uint32_t> limit = getMaxExtStateNum();
                ChunkListing listing;
                decoding([&] {
                    listing = readListing(*m_ext_dram_changelog, limit);
                    ext_io.load(*m_ext_dram_changelog, limit);
                });
                settleLoadCheck(checkLoad(ext_io, listing, read_only, getMaxStateNum()), *m_ext_dram_changelog,
                                read_only);
                ext_state = listing.m_last_state;
            }
            m_ext_dram_io = std::make_unique<DRAM_IOStream>(std::move(ext_io));
        }
        m_ext_space = std::make_unique<ExtSpace>(
            m_ext_dram_io ? m_ext_dram_io->getDRAMPair() : DRAM_Pair(), access_type);
        checkExtSpace(ext_state);
        if (!no_load) {
            checkStoredPages();
            checkTails();
        }
        m_page_io = makePage_IO(getNextStoragePageNum(), std::uint32_t(m_config.m_page_io_step_size));
        m_refresh_pending = false;
        if (access_type == AccessType::READ_WRITE && no_load) {
            THROWF(IOException) << "Cannot open prefix in READ_WRITE mode with NO_LOAD option";
        }
        if (access_type == AccessType::READ_ONLY && !no_load) {
            refresh({});
        }
        if (!no_load) {
            decoding([&] { settleDPChangeLog(); });
        }
    }

    void BDevStorage::positionDPChangeLog(MetaIOStream &meta)
    {
        // Appends go behind the last record: a meta log that cannot be read to its
        // end is refused.
        const o_meta_log *last = meta.tailMetaLog();
        DPChangeLogT &log = *m_dp_changelog;
        if (log.eos()) {
            // Its first block is not there (or fails): no record to find.
            return;
        }
        if (last && last->getMetaItems().size() > 0) {
            try {
                log.setStreamPos(last->getMetaItems().begin()->value());
                while (log.readChunk()) {
                }
                return;
            } catch (const IOException &) {
            } catch (const InternalException &) {
            }
            // A place in a block that is not there, fails or holds no record there: a
            // commit that died unwritten left it, or damage. The log is read whole.
        }
        log.setStreamPosHead();
        while (log.readChunk()) {
        }
    }

    void BDevStorage::checkExtSpace(std::optional<std::uint32_t> ext_state) const
    {
        if (!m_ext_dram_io) {
            return;
        }
        const bool no_load = m_storage_options[StorageOptions::NO_LOAD];
        if (!m_ext_space->getREL_Index()) {
            // A reader may open a file whose creation has not yet written it; it has no page yet.
            if (m_access_type == AccessType::READ_ONLY && !no_load && m_sparse_pair->empty()) {
                return;
            }
            THROWF(IOException) << "BDevStorage: no committed index in " << getPath();
        }
        if (no_load) {
            return;
        }
        // Each commit writes the ext record of its state before its DRAM record.
        const std::uint32_t max_state = getMaxStateNum();
        if (!ext_state || *ext_state < max_state) {
            THROWF(IOException) << "Inconsistent state: DRAM state number " << max_state
                                << " exceeds ext DRAM changelog state number " << ext_state.value_or(0);
        }
    }

    void BDevStorage::checkTails() const
    {
        // A block placed by a commit that died before writing it lies at most a step
        // and a block per stream past the file's end; a link much farther is damage,
        // and the next commit would write there.
        const std::uint64_t block_size = m_config.m_block_size;
        const std::uint64_t slack = (std::uint64_t(m_config.m_page_io_step_size) + 8) * block_size;
        if (blockIOTail() > m_file->size() + slack) {
            Settings::decodeError();
        }
    }

    void BDevStorage::checkStoredPages() const
    {
        const auto next = m_sparse_pair->getNextStoragePageNum();
        if (!next || *next == 0) {
            return;
        }
        std::uint64_t last = *next - 1;
        if (hasExtSpace()) {
            const REL_Index &rel = *m_ext_space->getREL_Index();
            if (rel.size() == 0 || rel.getMaxRelPageNum() < last) {
                THROWF(IOException) << "Inconsistent state: relative page " << last << " exceeds the relative page index";
            }
            try {
                last = rel.getAbsolute(last);
            } catch (const InternalException &) {
                THROWF(IOException) << "Inconsistent state: relative page " << last
                                    << " exceeds the relative page index";
            }
        }
        // The file ends before the newest stored page: it was cut short.
        const std::uint64_t end = (last + 1) * m_config.m_page_size + HEADER_SIZE;
        if (end > m_file->size()) {
            THROWF(IOException) << "Inconsistent state: storage page " << last << " lies past the end of the file";
        }
    }

    BDevStorage::~BDevStorage() = default;

    void BDevStorage::settleDPChangeLog()
    {
        using RecordT = o_change_log<o_dp_changelog_header>;
        DPChangeLogT &log = *m_dp_changelog;
        const std::uint32_t max_state = getMaxStateNum();
        const bool read_only = m_access_type == AccessType::READ_ONLY;
        const RecordT *last = log.getLastChangeLogChunk();
        if (read_only && (!last || last->m_state_num < max_state)) {
            // A commit may have completed since the log was read.
            log.refresh();
            while (log.readChangeLogChunk()) {
            }
            last = log.getLastChangeLogChunk();
        }
        std::uint32_t last_state = last ? std::uint32_t(last->m_state_num) : 0;
        // A meta record above the state (of a commit after a killed one whose state
        // a power loss took) may place the log past a record that is not history.
        const o_meta_log *meta_last = m_meta_io->getLastMetaLog();
        const bool meta_ahead = meta_last && meta_last->m_state_num > max_state;
        // The meta log's last record may also lead past the last record (its commit
        // died before writing one) or to records of a commit that died before its
        // DRAM record: the records are then read from the meta record of the state,
        // the meta log standing before those above it. A log whose first block did
        // not read holds nothing to find (and is not moved, which would write it).
        const bool reread = (!last && max_state > 0) || last_state > max_state || meta_ahead;
        if (reread && !log.isModified()) {
            std::optional<std::pair<std::uint64_t, std::uint64_t>> pos;
            if (const o_meta_log *meta = m_meta_io->settle(max_state); meta && meta->getMetaItems().size() > 0) {
                pos = meta->getMetaItems().begin()->value();
            }
            // From there, else (not there, or no record of the state after it) from
            // the log's first block.
            std::optional<std::uint32_t> kept;
            for (int attempt = pos ? 0 : 1; attempt < 2 && !kept; ++attempt) {
                try {
                    if (attempt == 0) {
                        log.setStreamPos(*pos);
                    } else {
                        log.setStreamPosHead();
                    }
                } catch (const InternalException &) {
                    continue;
                }
                kept = lastUpTo(max_state);
            }
            last_state = kept.value_or(0);
        } else if (meta_ahead) {
            // Nothing to read in the log, but the next meta record goes over those
            // above the state.
            m_meta_io->settle(max_state);
        }
        if (last_state < max_state) {
            THROWF(IOException) << "Inconsistent state: DRAM state number " << max_state
                                << " exceeds DP changelog state number " << last_state;
        }
    }

    std::optional<std::uint32_t> BDevStorage::lastUpTo(std::uint32_t max_state)
    {
        using RecordT = o_change_log<o_dp_changelog_header>;
        DPChangeLogT &log = *m_dp_changelog;
        std::optional<std::uint32_t> kept;
        for (;;) {
            const auto before = log.getStreamPos();
            const RecordT *record = log.readChangeLogChunk();
            if (!record) {
                return kept;
            }
            if (record->m_state_num > max_state) {
                BlockIOStream::State state;
                state.m_address = before.first;
                state.m_stream_pos = before.second;
                state.m_block_num = before.second / m_config.m_block_size;
                // A writer's next record goes over it; a reader reads it again
                // once its state is committed.
                state.m_eos = m_access_type != AccessType::READ_ONLY;
                log.restoreState(state);
                return kept;
            }
            kept = record->m_state_num;
        }
    }

    const std::string &BDevStorage::getPath() const { return m_file->getPath(); }

    bool BDevStorage::hasExtSpace() const
    {
        return m_ext_dram_io != nullptr && m_ext_space->getREL_Index() != nullptr;
    }

    REL_Index &BDevStorage::getREL_Index() const
    {
        REL_Index *rel = m_ext_space->getREL_Index();
        if (!rel) {
            THROWF(IOException) << "BDevStorage: no committed index in " << getPath();
        }
        return *rel;
    }

    std::uint64_t BDevStorage::blockIOTail() const
    {
        std::uint64_t result = 0;
        result = std::max(result, tailOf(m_meta_io.get()));
        result = std::max(result, tailOf(m_dram_io.get()));
        result = std::max(result, tailOf(m_dram_changelog.get()));
        result = std::max(result, tailOf(m_dp_changelog.get()));
        if (m_ext_dram_io) {
            result = std::max(result, tailOf(m_ext_dram_changelog.get()));
            result = std::max(result, tailOf(m_ext_dram_io.get()));
        }
        return result;
    }

    std::uint64_t BDevStorage::tail() const
    {
        std::uint64_t result = blockIOTail();
        if (m_page_io) {
            result = std::max(result, m_page_io->tail());
        }
        return result;
    }

    std::function<std::uint64_t()> BDevStorage::getTailFunction() const
    {
        return [this]() { return tail(); };
    }

    std::function<std::uint64_t()> BDevStorage::getBlockIOTailFunction() const
    {
        return [this]() { return blockIOTail(); };
    }

    std::optional<std::uint64_t> BDevStorage::getNextStoragePageNum() const
    {
        if (m_storage_options[StorageOptions::NO_LOAD]) {
            const std::uint64_t size = m_file->size();
            return size < HEADER_SIZE ? 0 : (size - HEADER_SIZE) / m_config.m_page_size;
        }
        const auto next = m_sparse_pair->getNextStoragePageNum();
        if (!next) {
            return std::nullopt;
        }
        return toAbsolute(*next);
    }

    std::optional<std::uint32_t> BDevStorage::getMaxExtStateNum() const
    {
        if (m_access_type == AccessType::READ_WRITE) {
            return getMaxStateNum();
        }
        return std::nullopt;
    }

    std::unique_ptr<Diff_IO> BDevStorage::makePage_IO(std::optional<std::uint64_t> next, std::uint32_t step) const
    {
        const std::uint32_t page_size = m_config.m_page_size;
        const std::uint32_t block_size = m_config.m_block_size;
        std::uint64_t block_addr = 0;
        std::uint32_t page_count = 0;
        std::optional<std::uint32_t> step_num;
        if (next) {
            const std::uint32_t per_block = block_size / page_size;
            const std::uint64_t bytes = *next * page_size;
            block_addr = bytes - bytes % block_size + HEADER_SIZE;
            page_count = static_cast<std::uint32_t>(*next % per_block);
            if (page_count == 0 && block_addr >= HEADER_SIZE + block_size) {
                block_addr -= block_size;
                page_count = per_block;
            }
        } else {
            block_addr = blockIOTail();
            step_num = 0;
        }
        return std::make_unique<Diff_IO>(HEADER_SIZE, *m_file, page_size, block_size, block_addr, page_count, step,
                                         getBlockIOTailFunction(), step_num);
    }

    // A file with an extension space stores relative numbers only: one whose index
    // is not loaded maps nothing, rather than taking them for absolute ones.
    std::uint64_t BDevStorage::toAbsolute(std::uint64_t storage_page_num) const
    {
        if (!m_ext_dram_io) {
            return storage_page_num;
        }
        return getREL_Index().getAbsolute(storage_page_num);
    }

    std::uint64_t BDevStorage::toStored(std::uint64_t absolute, bool first_in_step)
    {
        if (!m_ext_dram_io) {
            return absolute;
        }
        return getREL_Index().assignRelative(absolute, first_in_step);
    }

    void BDevStorage::checkUsable() const
    {
        if (m_unusable) {
            THROWF(IOException) << "BDevStorage: storage unusable after a failed commit";
        }
    }

    std::uint32_t BDevStorage::getMaxStateNum() const { return m_sparse_pair->getMaxStateNum(); }

    void BDevStorage::read(std::uint64_t address, std::uint32_t state_num, std::uint64_t size, void *buffer,
                           FlagSet<AccessOptions> access) const
    {
        QueryLock lock(m_mutex, m_access_type == AccessType::READ_WRITE);
        _read(address, state_num, size, buffer, access, nullptr);
    }

    std::uint32_t BDevStorage::readNewest(std::uint64_t address, std::uint32_t state_num, std::uint64_t,
                                          void *buffer, FlagSet<AccessOptions> access) const
    {
        QueryLock lock(m_mutex, m_access_type == AccessType::READ_WRITE);
        const std::uint64_t page = address / m_config.m_page_size;
        // One query answers both: the version is the state of its last step.
        SparseIndexQuery query(m_sparse_pair->getSparseIndex(), m_sparse_pair->getDiffIndex(), page, state_num);
        if (query.empty()) {
            THROWF(IOException) << "BDevStorage::findMutation: page_num " << page << " not found, state: "
                                << state_num;
        }
        if (access[AccessOptions::write] && m_access_type == AccessType::READ_ONLY) {
            THROWF(IOException) << "BDevStorage::read: invalid write fiag to access read-only resource";
        }
        return readQuery(query, static_cast<std::byte *>(buffer), true, nullptr);
    }

    std::uint32_t BDevStorage::readQuery(SparseIndexQuery &query, std::byte *dest, bool zeroed,
                                         std::uint32_t *diff_count) const
    {
        std::uint32_t version = query.m_base.m_state_num;
        const std::uint64_t base = query.m_base.m_storage_page_num;
        if (base != 0) {
            m_page_io->read(toAbsolute(base), dest);
        } else if (!zeroed) {
            std::memset(dest, 0, m_config.m_page_size);
        }
        // Over no base, the first diff applies to zeros.
        bool clear = base == 0;
        std::uint32_t diff_state = 0;
        std::uint64_t diff_page = 0;
        while (query.next(diff_state, diff_page)) {
            m_page_io->applyFrom(toAbsolute(diff_page), dest, {query.m_page_num, diff_state}, clear);
            clear = false;
            version = diff_state;
            if (diff_count) {
                ++*diff_count;
            }
        }
        return version;
    }

    void BDevStorage::_read(std::uint64_t address, std::uint32_t state_num, std::uint64_t size, void *buffer,
                            FlagSet<AccessOptions> access, std::uint32_t *diff_count) const
    {
        if (access[AccessOptions::write] && m_access_type == AccessType::READ_ONLY) {
            THROWF(IOException) << "BDevStorage::read: invalid write fiag to access read-only resource";
        }
        const std::uint64_t page_size = m_config.m_page_size;
        const std::uint64_t first = address / page_size;
        const std::uint64_t end = first + size / page_size;
        if (diff_count) {
            *diff_count = 0;
        }
        auto *dest = static_cast<std::byte *>(buffer);
        const SparseIndex &sparse_index = m_sparse_pair->getSparseIndex();
        const DiffIndex &diff_index = m_sparse_pair->getDiffIndex();
        for (std::uint64_t page = first; page < end; ++page, dest += page_size) {
            SparseIndexQuery query(sparse_index, diff_index, page, state_num);
            if (query.empty()) {
                if (access[AccessOptions::read]) {
                    THROWF(IOException) << "BDevStorage::read: page not found: " << page << ", state: " << state_num;
                }
                std::memset(dest, 0, page_size);
                continue;
            }
            readQuery(query, dest, false, diff_count);
        }
    }

    void BDevStorage::write(std::uint64_t address, std::uint32_t state_num, std::uint64_t size, void *buffer)
    {
        std::unique_lock lock(m_mutex);
        checkUsable();
        const std::uint64_t page_size = m_config.m_page_size;
        const std::uint64_t first = address / page_size;
        const std::uint64_t end = first + size / page_size;
        const auto *source = static_cast<const std::byte *>(buffer);
        SparseIndex &sparse_index = m_sparse_pair->getSparseIndex();
        try {
            for (std::uint64_t page = first; page < end; ++page, source += page_size) {
                const auto item = sparse_index.lower_equal_bound({page, state_num});
                if (item && item->m_page_num == page && item->m_state_num != 0 && item->m_state_num == state_num) {
                    m_page_io->write(toAbsolute(item->m_storage_page_num), source);
                    continue;
                }
                bool first_in_step = false;
                const std::uint64_t absolute = m_page_io->append(source, &first_in_step);
                sparse_index.insert(page, state_num, toStored(absolute, first_in_step));
            }
        } catch (...) {
            // The pages before the failed one are indexed, the record is not whole:
            // a commit now would store half of it.
            m_unusable = true;
            throw;
        }
    }

    template <typename AppendT>
    bool BDevStorage::storeDiff(std::uint64_t address, std::uint32_t state_num, std::uint32_t max_chain_len,
                                const AppendT &append)
    {
        std::unique_lock lock(m_mutex);
        checkUsable();
        const std::uint64_t page = address / m_config.m_page_size;
        const SparseIndex &sparse_index = m_sparse_pair->getSparseIndex();
        DiffIndex &diff_index = m_sparse_pair->getDiffIndex();
        // The diff index's lookup of (page, state) serves the insert below: the
        // append between them writes the diff stream, not the indexes.
        DiffIndex::KeptLookup run_lookup;
        if (!canStoreDiff(sparse_index, diff_index, page, state_num, max_chain_len, &run_lookup)) {
            return false;
        }
        try {
            bool first_in_step = false;
            const std::optional<std::pair<std::uint64_t, bool>> appended =
                append(std::pair<std::uint64_t, std::uint32_t>(page, state_num), &first_in_step);
            if (!appended) {
                // Too large for a diff page: nothing was written.
                return false;
            }
            const auto [absolute, overflow] = *appended;
            diff_index.insert(page, state_num, toStored(absolute, first_in_step), overflow, &run_lookup);
        } catch (...) {
            // The stream may hold part of the diff, the index may name it or not.
            m_unusable = true;
            throw;
        }
        return true;
    }

    bool BDevStorage::tryWriteDiffs(std::uint64_t address, std::uint32_t state_num, std::uint64_t, void *buffer,
                                    const std::vector<std::uint16_t> &diffs, std::uint32_t max_chain_len)
    {
        return storeDiff(address, state_num, max_chain_len, [&](auto page_and_state, bool *first_in_step) {
            return m_page_io->tryAppendDiff(buffer, page_and_state, diffs, first_in_step);
        });
    }

    DiffWrite BDevStorage::tryWriteDiffOf(std::uint64_t address, std::uint32_t state_num, std::uint64_t size,
                                          void *buffer, const void *base, const DiffRange &ranges,
                                          std::uint32_t max_chain_len)
    {
        // Encoded before the lock, as the run list is made by the caller of tryWriteDiffs.
        DiffRecord record;
        const DiffRangeView view(ranges);
        const EncodedDiff encoded = base ? encodeDiff(base, buffer, size, record, 0, std::nullopt, view)
                                         : encodeZeroDiff(buffer, size, record, 0, std::nullopt, view);
        if (encoded.m_kind == EncodedDiff::Kind::refused) {
            return DiffWrite::declined;
        }
        if (encoded.m_kind == EncodedDiff::Kind::unchanged) {
            return DiffWrite::unchanged;
        }
        const bool stored = storeDiff(address, state_num, max_chain_len, [&](auto page_and_state, bool *first_in_step) {
            return m_page_io->tryAppendRecord(page_and_state, record.data(), record.size(), encoded.m_span,
                                              first_in_step);
        });
        return stored ? DiffWrite::written : DiffWrite::declined;
    }

    std::uint32_t BDevStorage::findMutationLocked(std::uint64_t page_num, std::uint32_t state_num, bool &found) const
    {
        std::uint32_t result = 0;
        found = tvx::tryFindMutation(m_sparse_pair->getSparseIndex(), m_sparse_pair->getDiffIndex(), page_num,
                                     state_num, result);
        return result;
    }

    std::uint32_t BDevStorage::findMutation(std::uint64_t page_num, std::uint32_t state_num) const
    {
        QueryLock lock(m_mutex, m_access_type == AccessType::READ_WRITE);
        bool found = false;
        const std::uint32_t result = findMutationLocked(page_num, state_num, found);
        if (!found) {
            THROWF(IOException) << "BDevStorage::findMutation: page_num " << page_num << " not found, state: "
                                << state_num;
        }
        return result;
    }

    bool BDevStorage::tryFindMutation(std::uint64_t page_num, std::uint32_t state_num,
                                      std::uint32_t &found_state) const
    {
        QueryLock lock(m_mutex, m_access_type == AccessType::READ_WRITE);
        bool found = false;
        found_state = findMutationLocked(page_num, state_num, found);
        return found;
    }

    bool BDevStorage::flush(ProcessTimer *timer)
    {
        std::unique_lock lock(m_mutex);
        std::optional<ProcessTimer> flush_timer;
        if (timer) {
            flush_timer.emplace("BDevStorage::flush", timer);
        }
        if (m_access_type == AccessType::READ_ONLY) {
            THROWF(IOException) << "BDevStorage::flush error: read-only stream";
        }
        checkUsable();
        if (m_sparse_pair->getChangeLogSize() == 0) {
            return false;
        }
        try {
            return flushLocked(timer);
        } catch (...) {
            // The change list is gone and the indexes are ahead of the file: a
            // retry would find nothing to write and lose the transaction.
            m_unusable = true;
            throw;
        }
    }

    bool BDevStorage::flushLocked(ProcessTimer *)
    {
        const std::uint32_t state_num = m_sparse_pair->getMaxStateNum();
        m_meta_io->checkAndAppend(state_num);
        m_meta_io->flush(true);
        m_page_io->flush();
        bool first_in_step = false;
        std::uint64_t end_page = m_page_io->getEndPageNum(&first_in_step);
        end_page = toStored(end_page, first_in_step);
        m_sparse_pair->extractChangeLog(*m_dp_changelog, end_page);
        m_dram_io->flushUpdates(state_num, *m_dram_changelog);
        m_dp_changelog->flush(true);
        flushExt(state_num);
        m_file->fsync();
        // The record of the state reaches the file only now, after everything it names.
        m_dram_changelog->flush(true);
        m_file->fsync();
        m_sparse_pair->commit();
        return true;
    }

    bool BDevStorage::flushExt(std::uint32_t state_num)
    {
        if (!hasExtSpace()) {
            return false;
        }
        m_ext_space->commit();
        m_ext_dram_io->flushUpdates(state_num, *m_ext_dram_changelog);
        m_ext_dram_changelog->flush(true);
        return true;
    }

    void BDevStorage::fsync() { m_file->fsync(); }

    void BDevStorage::close()
    {
        if (m_unusable) {
            // The streams' unwritten blocks belong to the failed commit: writing
            // them now could put its DRAM record in the file without what it names.
            m_file->close();
            return;
        }
        if (m_access_type == AccessType::READ_WRITE) {
            flush(nullptr);
        }
        if (m_ext_dram_io) {
            m_ext_dram_io->close();
            m_ext_dram_changelog->close();
        }
        m_dram_io->close();
        m_dram_changelog->close();
        m_dp_changelog->close();
        m_meta_io->close();
        m_file->close();
    }

    void BDevStorage::getStats(StatsCallback callback) const
    {
        std::unique_lock lock(m_mutex);
        callback("dram_io_rand_ops", m_dram_io->getRandOpsCount());
        callback("dram_io_size", m_dram_io->getDRAMPrefix()->size());
        const auto [rand_reads, rand_writes] = m_file->getRandOps();
        callback("file_rand_read_ops", rand_reads);
        callback("file_rand_write_ops", rand_writes);
        const auto [bytes_read, bytes_written] = m_file->getIOBytes();
        callback("file_bytes_read", bytes_read);
        callback("file_bytes_written", bytes_written);
        callback("dp_size_total", m_sparse_pair->size() * m_config.m_page_size);
        callback("prefix_size", m_file->size());
        const auto [total_bytes, diff_bytes] = m_page_io->getStats();
        callback("page_io_total_bytes", total_bytes);
        callback("page_io_diff_bytes", diff_bytes);
        if (m_ext_dram_io) {
            callback("ext_dram_io_size", m_ext_dram_io->getDRAMPrefix()->size());
        }
    }

    std::pair<std::uint64_t, std::uint64_t> BDevStorage::getDiff_IOStats() const
    {
        std::unique_lock lock(m_mutex);
        return m_page_io->getStats();
    }

    bool BDevStorage::beginRefresh()
    {
        if (m_access_type == AccessType::READ_WRITE) {
            THROWF(IOException) << "BDevStorage::refresh allowed only in read-only mode";
        }
        // Asked even with news pending: a pass that met half a record finds the
        // rest only once the stream has looked again.
        const bool news = m_dram_changelog->refresh();
        m_refresh_pending = m_refresh_pending || news;
        return m_refresh_pending;
    }

    std::uint64_t BDevStorage::completeRefresh(RefreshCallback callback)
    {
        // The caller holds its locks (and the interpreter's) for the whole call:
        // a state out of reach is tried again at its next call, not spun on here.
        std::uint64_t result = 0;
        int invalid = 0;
        for (int pass = 0; pass < REFRESH_PASSES; ++pass) {
            std::uint32_t state_num = 0;
            switch (refreshPass(callback, result, state_num)) {
            case PassEnd::done:
                m_refresh_stalled_since.reset();
                return result;
            case PassEnd::more:
                m_refresh_stalled_since.reset();
                invalid = 0;
                break;
            case PassEnd::invalid:
                if (++invalid < REFRESH_INVALID_PASSES) {
                    break;
                }
                const auto now = std::chrono::steady_clock::now();
                if (!m_refresh_stalled_since) {
                    m_refresh_stalled_since = now;
                } else if (now - *m_refresh_stalled_since >= m_refresh_stall_limit) {
                    const auto waited =
                        std::chrono::duration_cast<std::chrono::milliseconds>(now - *m_refresh_stalled_since);
                    THROWF(IOException) << "BDevStorage::refresh: state " << state_num << " not taken in after "
                                        << waited.count() << " ms: its DRAM chunks do not read back valid";
                }
                return result;
            }
        }
        // Still more: the rest stays pending for the next call.
        return result;
    }

    BDevStorage::PassEnd BDevStorage::refreshPass(RefreshCallback &callback, std::uint64_t &result,
                                                  std::uint32_t &state_num)
    {
        using RecordT = o_change_log<o_dp_changelog_header>;
        // Also while its index is not loaded yet (a file opened during its creation).
        const bool ext = m_ext_dram_io != nullptr && m_ext_dram_changelog != nullptr;
        BlockIOStream::State dram_state, dram_start, ext_state, ext_start, dp_state;
        m_dram_changelog->saveState(dram_state);
        dram_start = dram_state;
        if (ext) {
            m_ext_dram_changelog->saveState(ext_state);
            ext_start = ext_state;
        }
        m_dp_changelog->saveState(dp_state);
        // Nothing applied yet: the logs go back to where the pass began, and the
        // news stays pending for the next refresh.
        const auto holdBack = [&] {
            rewind(*m_dram_changelog, dram_start);
            if (ext) {
                rewind(*m_ext_dram_changelog, ext_start);
            }
            rewind(*m_dp_changelog, dp_state);
        };
        try {
            const std::optional<std::uint32_t> state = m_dram_io->beginApplyChanges(*m_dram_changelog);
            if (!state) {
                return PassEnd::done;
            }
            state_num = *state;
            m_dram_changelog->saveState(dram_state);
            std::optional<std::uint32_t> ext_found;
            if (ext) {
                m_ext_dram_changelog->refresh();
                ext_found = m_ext_dram_io->beginApplyChanges(*m_ext_dram_changelog);
                // The relative page index must have reached the state too, else the
                // new pages map to wrong places. A look that met the log's block
                // being rewritten shows less than is there.
                for (int attempt = 1; extBehind(*state); ++attempt) {
                    rewind(*m_ext_dram_changelog, ext_start);
                    if (attempt == EXT_READ_ATTEMPTS) {
                        holdBack();
                        return PassEnd::done;
                    }
                    ext_found = m_ext_dram_io->beginApplyChanges(*m_ext_dram_changelog);
                }
                m_ext_dram_changelog->saveState(ext_state);
            }
            // The pages of every state up to the new one are read before it is taken
            // in: once in, a cached copy of a page left unreported would be read as
            // the new state's. The data-page records are in the file before the DRAM
            // record of their state, but a look that meets the log's last block being
            // rewritten (the next commit adding its record) shows less than is there.
            std::optional<ChangeLogIOStream<RecordT>::Reader> reader;
            if (callback) {
                m_dp_changelog->refresh();
                reader.emplace(m_dp_changelog->getStreamReader());
                bool reached = false;
                for (int attempt = 1;; ++attempt) {
                    while (const RecordT *record = reader->readChangeLogChunk()) {
                        if (record->m_state_num == *state) {
                            reached = true;
                            break;
                        }
                        if (record->m_state_num > *state) {
                            THROWF(InternalException) << "Inconsistent state: DP changelog state number "
                                                      << record->m_state_num << " exceeds max known state number "
                                                      << *state;
                        }
                    }
                    if (reached) {
                        break;
                    }
                    if (attempt == DP_READ_ATTEMPTS) {
                        holdBack();
                        return PassEnd::done;
                    }
                    m_dp_changelog->refresh();
                }
            }
            bool ok = m_dram_io->completeApplyChanges(*state);
            if (ext && ext_found) {
                ok = m_ext_dram_io->completeApplyChanges(*ext_found) && ok;
                m_ext_space->refresh();
            }
            if (!ok) {
                // A chunk the records list was torn or reused meanwhile: read the
                // records again.
                holdBack();
                m_dram_changelog->refresh();
                beginRefresh();
                return PassEnd::invalid;
            }
            m_sparse_pair->refresh();
            const std::uint32_t max_state = m_sparse_pair->getMaxStateNum();
            if (max_state != *state) {
                THROWF(InternalException) << "Inconsistent state: DRAM changelog state number " << *state
                                          << " does not match max known state number " << max_state;
            }
            if (reader) {
                // The kept records, up to the state's own: nothing later is read.
                reader->reset();
                while (const RecordT *record = reader->readChangeLogChunk()) {
                    const std::uint32_t record_state = record->m_state_num;
                    for (const std::uint64_t page : *record) {
                        callback(page, record_state);
                    }
                    if (record_state == max_state) {
                        break;
                    }
                }
            }
            if (result == 0) {
                result = getLastUpdated();
            }
            m_meta_io->refresh();
            m_refresh_pending = false;
            return beginRefresh() ? PassEnd::more : PassEnd::done;
        } catch (const IOException &) {
            // Bytes not yet complete in the file: try again at the next refresh.
            rewind(*m_dram_changelog, dram_state);
            if (ext) {
                rewind(*m_ext_dram_changelog, ext_state);
            }
            rewind(*m_dp_changelog, dp_state);
            return PassEnd::done;
        }
    }

    bool BDevStorage::extBehind(std::uint32_t state_num) const
    {
        const auto *last = m_ext_dram_changelog->getLastChangeLogChunk();
        return last == nullptr || last->m_state_num < state_num;
    }

    std::uint64_t BDevStorage::getPageCountBound() const
    {
        return m_file ? m_file->size() : ~std::uint64_t(0);
    }

    std::uint64_t BDevStorage::getLastUpdated() const
    {
        try {
            return m_file->getLastModifiedTime();
        } catch (const IOException &) {
            // The path was removed (the prefix dropped elsewhere): a reader goes on
            // reading the file it has open.
            return m_file->getOpenModifiedTime();
        }
    }

    void BDevStorage::fetchDP_ChangeLogs(std::uint32_t first, std::optional<std::uint32_t> end,
                                         ChangeLogCallback callback) const
    {
        using RecordT = o_change_log<o_dp_changelog_header>;
        std::unique_lock lock(m_mutex);
        DPChangeLogT &log = *m_dp_changelog;
        const std::uint32_t block_size = m_config.m_block_size;
        if (log.isModified()) {
            // Only a first block never written: the log holds no record yet.
            if (!log.getLastChangeLogChunk()) {
                return;
            }
            THROWF(IOException) << "BDevStorage::fetchChangeLogs: dp-changelog is modified and needs to be flushed first";
        }
        if (!blockInFile(*m_file, std::uint64_t(m_config.m_dp_changelog_io_offset), block_size)) {
            return;
        }
        BlockIOStream::State saved;
        log.saveState(saved);
        const std::uint32_t max_state = getMaxStateNum();
        try {
            std::vector<std::byte> meta_buffer;
            const o_meta_log *meta = nullptr;
            // A meta stream whose first block was never written holds no record;
            // one still reserved in the file reads as zeros, which no block is.
            if (!m_meta_io->isModified() && blockInFile(*m_file, std::uint64_t(m_config.m_meta_io_offset), block_size)) {
                try {
                    meta = m_meta_io->lowerBound(first, meta_buffer);
                } catch (const InternalException &) {
                    meta = nullptr;
                }
            }
            bool placed = false;
            if (meta && meta->getMetaItems().size() > 0) {
                try {
                    log.setStreamPos(meta->getMetaItems().begin()->value());
                    placed = true;
                } catch (const InternalException &) {
                    // The block it leads to does not read: from the first one.
                }
            }
            if (!placed) {
                try {
                    log.setStreamPosHead();
                } catch (const InternalException &) {
                    // The same for the data-page log: no record yet, unless the
                    // state has one.
                    log.restoreState(saved);
                    if (max_state == 0) {
                        return;
                    }
                    Settings::decodeError();
                }
            }
            std::uint32_t last_read = 0;
            bool stopped = false;
            while (const RecordT *record = log.readChangeLogChunk()) {
                const std::uint32_t state = record->m_state_num;
                if ((end && state >= *end) || state > max_state) {
                    stopped = true;
                    break;
                }
                last_read = state;
                if (state < first) {
                    continue;
                }
                callback(*record);
            }
            // The open found a record of the state at the log's end: a log that ends
            // before it lost a block on the way.
            if (!stopped && last_read < max_state) {
                Settings::decodeError();
            }
        } catch (...) {
            log.restoreState(saved);
            throw;
        }
        log.restoreState(saved);
    }

}
