/*
 * Keeps DRAM pages in a file of equal chunks, one per block, each with a hash, a state and a page
 * number, and holds the newest version of a page in the prefix. load scans the chunks to rebuild
 * the page map; flushUpdates writes dirty pages over reusable chunks or at the end, then logs
 * their addresses. A chunk replaced by a commit waits in m_superseded_chunks until a later commit
 * makes it reusable, so a reopen can fall back on it. A read-only stream follows by calling
 * beginApplyChanges, which reads chunks, then completeApplyChanges, which puts them in the prefix.
 */
#include "core/storage/DRAM_IOStream.hpp"

#include <algorithm>
#include <cstring>
#include <ostream>
#include <utility>

#include "core/dram/DRAM_Allocator.hpp"
#include "core/dram/DRAM_Prefix.hpp"
#include "core/exception/ThrowIt.hpp"
#include "core/memory/config.hpp"
#include "core/utils/murmurhash.hpp"

namespace tvx
{

    namespace
    {

        // Offsets in a chunk image.
        constexpr std::size_t IMAGE_HEADER = sizeof(o_block_io_chunk_header);
        // The state number comes right after the 8-byte hash, the first field of the chunk header.
        constexpr std::size_t IMAGE_STATE = IMAGE_HEADER + sizeof(std::uint64_t);
        constexpr std::size_t IMAGE_PAGE = IMAGE_HEADER + sizeof(o_dram_chunk_header);

        const o_dram_chunk_header &headerOf(const std::byte *image)
        {
            return *reinterpret_cast<const o_dram_chunk_header *>(image + IMAGE_HEADER);
        }

    }

    // The hash covers the page bytes alone; page and state number enter through their sum as the
    // seed. The header must therefore have both set before this is called.
    std::uint64_t o_dram_chunk_header::calculateHash(const void *data, std::size_t length) const
    {
        return murmurhash64A(data, length, m_page_num + m_state_num);
    }

    DRAM_IOStream::DRAM_IOStream(CFile &file, std::uint64_t address, std::uint32_t block_size,
                                 TailFunction tail_function, AccessType access_type, std::uint32_t dram_page_size)
        : BlockIOStream(file, address, block_size, std::move(tail_function), access_type, false)
        , m_dram_page_size(dram_page_size)
        , m_chunk_size(std::uint64_t(dram_page_size) + sizeof(o_dram_chunk_header))
        , m_prefix(std::make_shared<DRAM_Prefix>(dram_page_size))
        , m_allocator(std::make_shared<DRAM_Allocator>(dram_page_size))
    {
    }

    // The base move takes just the base part of other, so the members read from it afterwards are
    // still intact. Prefix and allocator are shared pointers and are copied, so both streams refer
    // to the same ones.
    DRAM_IOStream::DRAM_IOStream(DRAM_IOStream &&other) noexcept
        : BlockIOStream(std::move(other))
        , m_dram_page_size(other.m_dram_page_size)
        , m_chunk_size(other.m_chunk_size)
        , m_reusable_chunks(std::move(other.m_reusable_chunks))
        , m_superseded_chunks(std::move(other.m_superseded_chunks))
        , m_superseded_state(other.m_superseded_state)
        , m_hold_superseded(other.m_hold_superseded)
        , m_pending_trash(std::move(other.m_pending_trash))
        , m_page_map(std::move(other.m_page_map))
        , m_prefix(other.m_prefix)
        , m_allocator(other.m_allocator)
    {
    }

    DRAM_IOStream::~DRAM_IOStream() = default;

    bool DRAM_IOStream::empty() const { return m_prefix->empty(); }

    std::uint64_t DRAM_IOStream::getAllocatedSize() const
    {
        // A read-only stream does not collect reusable or superseded chunks, so its sum would
        // leave blocks out.
        if (!isReadWrite()) {
            THROWF(IOException) << "DRAM_IOStream::getAllocatedSize require read/write stream";
        }
        // One chunk fills one block: 3 live, 2 reusable and 1 superseded chunk make 6 blocks.
        // Chunks waiting to be trashed are not added, since load has put them among the reusable
        // ones too.
        const std::uint64_t blocks = m_page_map.size() + m_reusable_chunks.size() + m_superseded_chunks.size();
        return std::uint64_t(getBlockSize()) * blocks;
    }

    std::ostream &DRAM_IOStream::dumpPageMap(std::ostream &out) const
    {
        std::vector<std::pair<std::uint32_t, DRAM_PageInfo>> pages(m_page_map.begin(), m_page_map.end());
        // Sorted by page number, so the output does not depend on the order of the map.
        std::sort(pages.begin(), pages.end(), [](const auto &a, const auto &b) { return a.first < b.first; });
        for (const auto &[page_num, info] : pages) {
            out << "(" << page_num << ": state_num=" << info.m_state_num << ", address=" << info.m_address << "),";
        }
        return out;
    }

    // A plain flush would leave dirty pages without a change log record; flushUpdates is the way
    // to write, and it calls the base class's flush by its qualified name.
    void DRAM_IOStream::flush() { THROWF(IOException) << "DRAM_IOStream::flush not allowed"; }

    void DRAM_IOStream::readChangeLog(ChangeLogStreamT &change_log, std::optional<std::uint32_t> state_limit)
    {
        // A writer's next record goes over a record above the limit: one of a commit
        // that died before its state was committed, which must not list chunks
        // that the next commit trashes or reuses.
        const bool settle = isReadWrite() && state_limit && !change_log.isModified();
        BlockIOStream::State before;
        for (;;) {
            if (settle) {
                // Saved before each read, so that the read of a record above the limit can be
                // undone. With limit 7 and records 5, 7 and 8, the stream goes back to the start
                // of 8.
                change_log.saveState(before);
            }
            const ChangeLogT *record = change_log.readChangeLogChunk();
            if (record == nullptr) {
                return;
            }
            if (settle && record->m_state_num > *state_limit) {
                // The saved position becomes the end of the stream, so the next append starts
                // there.
                before.m_eos = true;
                change_log.restoreState(before);
                return;
            }
        }
    }

    // Rebuilds pages, page map and chunk sets from a full scan. Change log records are read first,
    // because they decide which state counts as committed; without any record no chunk is looked
    // at.
    void DRAM_IOStream::load(ChangeLogStreamT &change_log, std::optional<std::uint32_t> state_limit)
    {
        readChangeLog(change_log, state_limit);
        const ChangeLogT *last = change_log.getLastChangeLogChunk();
        if (last == nullptr) {
            return;
        }
        const std::uint32_t limit = state_limit ? *state_limit : std::uint32_t(last->m_state_num);
        std::unordered_set<std::uint64_t> allocs;
        std::vector<std::byte> buffer;
        // Per page, its newest version below the limit: the one a reopen finds
        // should the limit's record not be durable yet.
        std::unordered_map<std::uint32_t, DRAM_PageInfo> previous;
        for (;;) {
            const auto before = tellBlock();
            std::uint64_t address = 0;
            if (readChunk(buffer, m_chunk_size, &address) == 0) {
                break;
            }
            // A chunk fills its block's data area exactly, so the next one starts a block.
            if (before.second != 0 || (!eos() && tellBlock().first <= before.first)) {
                THROWF(IOException) << "DRAM_IOStream::load error: unaligned block";
            }
            const auto &header = *reinterpret_cast<const o_dram_chunk_header *>(buffer.data());
            const std::byte *page = buffer.data() + sizeof(o_dram_chunk_header);
            const bool valid = isDRAM_ChunkValid(m_dram_page_size, header, page, page + m_dram_page_size);
            // A verified chunk may still belong to a commit that never finished, so its state has
            // to be within the limit as well.
            if (valid && header.m_state_num <= limit) {
                updateDRAMPage(address, &allocs, header, page, limit, nullptr);
                if (header.m_state_num < limit) {
                    auto &info = previous[static_cast<std::uint32_t>(header.m_page_num)];
                    // A new map entry has address 0 and takes the first version it meets. Equal
                    // states go to the chunk read last, the same rule as in updateDRAMPage.
                    if (info.m_address == 0 || info.m_state_num <= header.m_state_num) {
                        info = DRAM_PageInfo{header.m_state_num, address};
                    }
                }
            } else if (isReadWrite()) {
                // Reusable now; one that would verify at a later load is trashed by
                // the next commit, before its record (nothing is written at open).
                m_reusable_chunks.insert(address);
                if (valid) {
                    m_pending_trash.insert(address);
                }
            }
        }
        // Done once after the scan, when allocs has the address of every page found.
        m_allocator->update(allocs);
        if (isReadWrite()) {
            holdSuperseded(limit, previous);
        }
    }

    // Takes fallback chunks back out of the reusable set. For limit 9 and a page with versions 5,
    // 7 and 9, the scan leaves 5 and 7 reusable; 7 then moves to m_superseded_chunks and 5 stays
    // reusable.
    void DRAM_IOStream::holdSuperseded(std::uint32_t limit,
                                       const std::unordered_map<std::uint32_t, DRAM_PageInfo> &previous)
    {
        // The record of the limit may have reached the file without being synced
        // (its writer killed in between): until the next commit has synced it, the
        // chunks it superseded are what a power loss falls back to.
        for (const auto &[page_num, info] : m_page_map) {
            if (info.m_state_num != limit) {
                continue;
            }
            const auto found = previous.find(page_num);
            // The erase result makes this a move: an address is held only if it was reusable, so
            // it is never in both sets.
            if (found != previous.end() && found->second.m_address != info.m_address &&
                m_reusable_chunks.erase(found->second.m_address) != 0) {
                m_superseded_chunks.push_back(found->second.m_address);
            }
        }
        // With limit 9, commit 10 finds the hold set and just clears it; the release comes with
        // commit 11.
        m_superseded_state = limit;
        m_hold_superseded = true;
    }

    // Writes one page version and returns its chunk address. The image must come from prepareChunk
    // and is used again for each page: just its header and page are replaced.
    std::uint64_t DRAM_IOStream::writePage(std::uint32_t state_num, std::uint64_t page_num, const void *bytes,
                                           std::vector<std::byte> &image,
                                           const std::unordered_set<std::uint64_t> &protect)
    {
        auto &header = *reinterpret_cast<o_dram_chunk_header *>(image.data() + IMAGE_HEADER);
        header = o_dram_chunk_header(0, state_num, page_num);
        header.m_hash = header.calculateHash(bytes, m_dram_page_size);
        // Chunks named by the last change log record are passed over, since a reader applying that
        // record reads those addresses. If no other chunk is reusable, the page goes to a new one.
        const auto reusable = std::find_if(m_reusable_chunks.begin(), m_reusable_chunks.end(),
                                           [&](std::uint64_t address) { return protect.count(address) == 0; });
        std::uint64_t address = 0;
        if (reusable != m_reusable_chunks.end()) {
            address = *reusable;
            m_reusable_chunks.erase(reusable);
            // Without this, flushUpdates would trash the chunk after the new page has been written
            // to it.
            m_pending_trash.erase(address);
            std::memcpy(image.data() + IMAGE_PAGE, bytes, m_dram_page_size);
            writeToChunk(address, image.data(), image.size());
            ++m_rand_ops;
        } else {
            // A new chunk gets its block header from addChunk, so just the chunk header and the
            // page are appended, and the size excludes the block header.
            addChunk(static_cast<std::uint32_t>(m_chunk_size), &address);
            appendToChunk(&header, sizeof(header));
            appendToChunk(bytes, m_dram_page_size);
        }
        return address;
    }

    // Commits the dirty pages under state_num. The order matters: chunks are written and flushed
    // before the record that lists them is appended, so a reader that finds the record can find
    // its chunks.
    void DRAM_IOStream::flushUpdates(std::uint32_t state_num, ChangeLogStreamT &change_log)
    {
        if (!isReadWrite()) {
            THROWF(IOException) << "DRAM_IOStream::flushUpdates error: read-only stream";
        }
        // A later state means that the previous commit, and with it the record of
        // the chunks that superseded these, is durable; but not for the first
        // commit after a load, whose first sync is still to come.
        if (state_num > m_superseded_state) {
            if (!m_hold_superseded) {
                m_reusable_chunks.insert(m_superseded_chunks.begin(), m_superseded_chunks.end());
                m_superseded_chunks.clear();
            }
            m_hold_superseded = false;
            m_superseded_state = state_num;
        }
        std::vector<std::byte> image;
        prepareChunk(m_chunk_size, image);
        std::unordered_set<std::uint64_t> protect;
        if (const ChangeLogT *last = change_log.getLastChangeLogChunk()) {
            protect.insert(last->begin(), last->end());
        }
        std::vector<std::uint64_t> written;
        m_prefix->flushDirty([&](std::uint64_t page_num, const void *bytes) {
            const std::uint64_t address = writePage(state_num, page_num, bytes, image, protect);
            written.push_back(address);
            m_reusable_chunks.erase(address);
            const auto [info, added] =
                m_page_map.try_emplace(static_cast<std::uint32_t>(page_num), DRAM_PageInfo{state_num, address});
            if (!added) {
                // The old version is not reusable yet: until this commit's record is durable, a
                // reopen needs it.
                m_superseded_chunks.push_back(info->second.m_address);
                info->second = DRAM_PageInfo{state_num, address};
            }
        });
        // Runs after the pages are written, so chunks reused above are no longer in the set. The
        // rest must stop verifying before the record: a leftover of state 8 was ignored under
        // limit 7, but would be loaded as a committed page once state 8 is logged.
        for (const std::uint64_t address : m_pending_trash) {
            trashDRAMPage(address);
        }
        m_pending_trash.clear();
        BlockIOStream::flush(true);
        ChangeLogData data(std::move(written), false, false, false);
        std::vector<std::byte> record;
        // Appended even when no page was dirty, so the log's last state still moves on to
        // state_num.
        change_log.appendChangeLog(ChangeLogT::buildIn(record, data, state_num));
    }

    // The reading half of an update: it fills m_fetched_chunks and leaves prefix and page map
    // alone. Returns the state of the last record read, or nothing when there was no new record.
    std::optional<std::uint32_t> DRAM_IOStream::beginApplyChanges(ChangeLogStreamT &change_log)
    {
        if (isReadWrite()) {
            THROWF(InternalException) << "DRAM_IOStream::applyChanges require read-only stream";
        }
        return fetchDRAM_IOChanges(*this, change_log, m_fetched_chunks, {});
    }

    // The applying half: works from the fetched images without reading the file. The result is
    // false if an image failed to verify or was too new, but the others are still applied, and the
    // images are dropped either way.
    bool DRAM_IOStream::completeApplyChanges(std::uint32_t state_num)
    {
        bool result = true;
        for (const auto &[address, image] : m_fetched_chunks) {
            if (!isDRAM_ChunkValid(m_dram_page_size, image)) {
                result = false;
                continue;
            }
            bool updated = false;
            updateDRAMPage(address, nullptr, headerOf(image.data()), image.data() + IMAGE_PAGE, state_num, &updated);
            result = result && updated;
        }
        m_fetched_chunks.clear();
        return result;
    }

    // Decides whether a chunk is the newest version of its page within state_limit. If so, it
    // enters the page map and the prefix buffer to fill is returned; otherwise the result is null.
    // Both allocs and updated may be null.
    void *DRAM_IOStream::updateDRAMPage(std::uint64_t address, std::unordered_set<std::uint64_t> *allocs,
                                        const o_dram_chunk_header &header, std::uint32_t state_limit, bool *updated)
    {
        const std::uint32_t state_num = header.m_state_num;
        const auto page_num = static_cast<std::uint32_t>(header.m_page_num);
        if (!!header && state_num <= state_limit) {
            if (updated) {
                *updated = true;
            }
            const auto found = m_page_map.find(page_num);
            // Among equal states the chunk read last wins.
            if (found == m_page_map.end() || found->second.m_state_num <= state_num) {
                void *buffer = m_prefix->update(header.m_page_num, false);
                if (found == m_page_map.end()) {
                    if (allocs) {
                        // The allocator works with byte addresses: page 3 with 4096-byte pages is
                        // 12288.
                        allocs->insert(header.m_page_num * m_dram_page_size);
                    }
                    m_page_map.emplace(page_num, DRAM_PageInfo{state_num, address});
                } else {
                    // Only a writer collects free chunks; a reader just drops the old address.
                    if (isReadWrite()) {
                        m_reusable_chunks.insert(found->second.m_address);
                    }
                    found->second = DRAM_PageInfo{state_num, address};
                }
                // The chunk is live now; left in the set, it would be overwritten by a later page.
                m_reusable_chunks.erase(address);
                return buffer;
            }
        }
        // A chunk one state past the limit still counts as updated: with limit 7, state 8 gives
        // true and state 9 gives false. The sum is 64 bits wide, so the largest limit does not
        // wrap to 0.
        if (updated) {
            *updated = !header || std::uint64_t(state_limit) + 1 >= state_num;
        }
        // Too new, null or older than the version held: for a writer the chunk is free.
        if (isReadWrite()) {
            m_reusable_chunks.insert(address);
        }
        return nullptr;
    }

    void *DRAM_IOStream::updateDRAMPage(std::uint64_t address, std::unordered_set<std::uint64_t> *allocs,
                                        const o_dram_chunk_header &header, const void *bytes,
                                        std::uint32_t state_limit, bool *updated)
    {
        // Null means that the chunk lost to a newer version or is out of range, so its bytes must
        // not reach the prefix. Otherwise bytes has to hold a full page.
        void *buffer = updateDRAMPage(address, allocs, header, state_limit, updated);
        if (buffer) {
            std::memcpy(buffer, bytes, m_dram_page_size);
        }
        return buffer;
    }

    // Overwrites the chunk with an image that has no page or header filled in, and keeps it
    // reusable.
    void DRAM_IOStream::trashDRAMPage(std::uint64_t address)
    {
        m_reusable_chunks.insert(address);
        const std::vector<std::byte> trash = getTrashDRAMPage();
        writeToChunk(address, trash.data(), trash.size());
        ++m_rand_ops;
    }

    std::vector<std::byte> DRAM_IOStream::getTrashDRAMPage() const
    {
        std::vector<std::byte> image;
        prepareChunk(m_chunk_size, image);
        return image;
    }

    bool isDRAM_ChunkValid(std::uint32_t dram_page_size, const o_dram_chunk_header &header, const std::byte *data,
                           const std::byte *end)
    {
        // The order is tested first, because a negative difference would become a huge unsigned
        // number and pass the size test.
        if (end < data || std::uint64_t(end - data) < dram_page_size) {
            THROWF(IOException) << "isDRAM_ChunkValid: invalid chunk size";
        }
        // A null header marks a chunk without a page, so it is invalid without hashing. A short
        // buffer, in contrast, is an error and throws.
        if (!header) {
            return false;
        }
        return header.m_hash == header.calculateHash(data, dram_page_size);
    }

    bool isDRAM_ChunkValid(std::uint32_t dram_page_size, const std::vector<std::byte> &chunk)
    {
        // The header is read only once the image is known to hold it and the page.
        if (chunk.size() < IMAGE_PAGE + dram_page_size) {
            THROWF(IOException) << "isDRAM_ChunkValid: invalid chunk size";
        }
        const std::byte *page = chunk.data() + IMAGE_PAGE;
        return isDRAM_ChunkValid(dram_page_size, headerOf(chunk.data()), page, chunk.data() + chunk.size());
    }

    std::uint32_t getDRAM_ChunkStateNum(const std::vector<std::byte> &chunk)
    {
        // Just the bytes up to the end of the state number are needed, so a shorter piece than a
        // full image is accepted.
        if (chunk.size() < IMAGE_STATE + sizeof(std::uint32_t)) {
            Settings::decodeError();
        }
        std::uint32_t state_num;
        // Copied out, because the bytes at this offset need not be aligned for a direct read.
        std::memcpy(&state_num, chunk.data() + IMAGE_STATE, sizeof(state_num));
        return state_num;
    }

    // Reads the new change log records and an image of every chunk they list. The callback, if
    // given, sees a record before its chunks are read.
    std::optional<std::uint32_t>
    fetchDRAM_IOChanges(const DRAM_IOStream &stream, DRAM_IOStream::ChangeLogStreamT &change_log,
                        DRAM_IOStream::ChunkMap &chunks,
                        const std::function<void(const DRAM_IOStream::ChangeLogT &)> &callback)
    {
        const auto position = change_log.getStreamPos();
        const std::uint64_t image_size = std::uint64_t(stream.getDRAMPrefix()->getPageSize()) + IMAGE_PAGE;
        std::optional<std::uint32_t> result;
        try {
            while (const DRAM_IOStream::ChangeLogT *record = change_log.readChangeLogChunk()) {
                if (callback) {
                    callback(*record);
                }
                result = record->m_state_num;
                for (const std::uint64_t address : *record) {
                    // Keyed by address, so a chunk listed by two records is kept once, with the
                    // bytes of the later read.
                    auto &image = chunks[address];
                    image.assign(image_size, std::byte(0));
                    stream.readFromChunk(address, image.data(), image.size());
                }
            }
        } catch (const IOException &) {
            // Puts the log back where it was, so a later call reads the same records again, and
            // drops the partial set of images. Callbacks already made are not undone.
            change_log.setStreamPos(position);
            chunks.clear();
            throw;
        }
        return result;
    }

    // Writes images to the addresses they were fetched from. Those that do not verify are skipped,
    // so the chunk at that address stays as it is; the page map is not touched.
    void flushDRAM_IOChanges(DRAM_IOStream &stream, const DRAM_IOStream::ChunkMap &chunks)
    {
        const auto page_size = static_cast<std::uint32_t>(stream.getDRAMPrefix()->getPageSize());
        for (const auto &[address, image] : chunks) {
            if (isDRAM_ChunkValid(page_size, image)) {
                stream.writeToChunk(address, image.data(), image.size());
            }
        }
    }

    // Adds images as new chunks at the end, in the given order, without regard to where they came
    // from. Images that do not verify are left out.
    void appendDRAM_IOChunks(DRAM_IOStream &stream, const std::vector<std::vector<std::byte>> &chunks)
    {
        const auto page_size = static_cast<std::uint32_t>(stream.getDRAMPrefix()->getPageSize());
        for (const auto &image : chunks) {
            if (!isDRAM_ChunkValid(page_size, image)) {
                continue;
            }
            // The old block header is cut off, since addChunk makes one for the new place; chunk
            // header and page are copied unchanged, so the hash still fits.
            const std::uint64_t payload = image.size() - IMAGE_HEADER;
            stream.addChunk(static_cast<std::uint32_t>(payload));
            stream.appendToChunk(image.data() + IMAGE_HEADER, payload);
        }
    }

}
