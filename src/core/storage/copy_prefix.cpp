/*
 * Copies the committed content of one prefix storage into a new file, even while a writer keeps
 * committing to the source. copyStorage creates and opens the destination, lets
 * BDevStorage::copyTo fill it, and removes what it made when a step fails. copyTo starts with the
 * DRAM chunks, because that step settles which state is being copied; the data-page log, the data
 * pages and the meta record are then taken up to that state. The DRAM change log is flushed last,
 * after an fsync of the rest, so that it does not vouch for data that is not on disk yet.
 */
#include "core/storage/copy_prefix.hpp"

#include <algorithm>
#include <cstring>

#include "core/dram/DRAM_Prefix.hpp"
#include "core/exception/ThrowIt.hpp"
#include "core/storage/CFile.hpp"
#include "core/storage/ChangeLogData.hpp"
#include "core/storage/Diff_IO.hpp"
#include "core/storage/ExtSpace.hpp"
#include "core/storage/MetaIOStream.hpp"
#include "core/storage/Page_IO.hpp"
#include "workspace/LockFlags.hpp"

namespace tvx
{

    namespace
    {

        // Upper limit handed to the page reader for one batch: 64 MiB, which is 16384 pages of
        // 4096 bytes.
        constexpr std::uint64_t MAX_BATCH_BYTES = 64u << 20;

        // A stream whose first block is not in the file (never written) holds nothing.
        bool trySetHead(BlockIOStream &stream)
        {
            // Only InternalException counts as an empty stream; other exceptions reach the caller.
            try {
                stream.setStreamPosHead();
                return true;
            } catch (const InternalException &) {
                return false;
            }
        }

        // The page bytes are located from the address of the header itself, so the reference must
        // point into the chunk's own buffer; a header copied to a local variable would send the
        // check to unrelated memory. The state limit is inclusive: with max_state 6, an intact
        // chunk of state 6 passes and one of state 7 is refused, since the log read so far does
        // not cover it.
        bool isValidCommitted(std::uint32_t dram_page_size, const o_dram_chunk_header &header, const std::byte *end,
                              std::uint32_t max_state)
        {
            const std::byte *data = reinterpret_cast<const std::byte *>(&header) + sizeof(o_dram_chunk_header);
            return isDRAM_ChunkValid(dram_page_size, header, data, end) && header.m_state_num <= max_state;
        }

    }

    std::vector<std::byte> copyStream(BlockIOStream &src, BlockIOStream &dst, ChunkAddressMap *map,
                                      const ChunkFilter &filter, bool skip)
    {
        std::vector<std::byte> buffer;
        std::uint64_t last_size = 0;
        if (trySetHead(src)) {
            for (;;) {
                std::uint64_t src_address = 0;
                const std::uint64_t size = src.readChunk(buffer, 0, &src_address);
                // A size of zero is only the end as last known. The loop stops when refresh finds
                // nothing new either, which is how chunks added during the copy are still picked
                // up.
                if (size == 0) {
                    if (src.refresh()) {
                        continue;
                    }
                    break;
                }
                // Noted before the filter runs, so a refused chunk still counts as the last one
                // read. copyDPStream depends on this: the record it returns is normally one that
                // its filter refused.
                last_size = size;
                if (filter && !filter(buffer, buffer.data() + size)) {
                    if (skip) {
                        continue;
                    }
                    src.refresh();
                    break;
                }
                std::uint64_t dst_address = 0;
                dst.addChunk(static_cast<std::uint32_t>(size), &dst_address);
                dst.appendToChunk(buffer.data(), size);
                if (map && map->count(src_address) == 0) {
                    (*map)[src_address] = dst_address;
                }
            }
        }
        dst.flush(true);
        // Cuts the buffer to the last chunk's size; when no chunk was read, last_size is 0 and the
        // result is empty.
        buffer.resize(last_size);
        return buffer;
    }

    // The filter does part of the copying. Records below state_num are accepted and appended by
    // copyStream; the record of state_num is appended by the filter itself, which then refuses it
    // to end the run. With state_num 5, a log of 3, 4, 5, 6 gives 3, 4, 5 and header 5, while a
    // log of 3, 4, 6 gives 3, 4 and header 6, which copyTo rejects.
    std::optional<o_dp_changelog_header> copyDPStream(BDevStorage::DPChangeLogT &src, BDevStorage::DPChangeLogT &dst,
                                                      std::uint32_t state_num,
                                                      std::pair<std::uint64_t, std::uint64_t> *record_pos)
    {
        const auto filter = [&](const std::vector<std::byte> &chunk, const std::byte *end) {
            std::uint32_t state = 0;
            std::memcpy(&state, chunk.data(), sizeof(state));
            if (state < state_num) {
                return true;
            }
            if (state == state_num) {
                // Taken before addChunk moves the stream, because the position has to lead to this
                // record and not behind it.
                if (record_pos) {
                    *record_pos = dst.getStreamPos();
                }
                const std::uint64_t size = static_cast<std::uint64_t>(end - chunk.data());
                dst.addChunk(static_cast<std::uint32_t>(size));
                dst.appendToChunk(chunk.data(), size);
            }
            return false;
        };
        const std::vector<std::byte> last = copyStream(src, dst, nullptr, filter, false);
        // Covers an empty result as well as a chunk too short to hold a header.
        if (last.size() < sizeof(o_dp_changelog_header)) {
            return std::nullopt;
        }
        o_dp_changelog_header header;
        std::memcpy(&header, last.data(), sizeof(header));
        return header;
    }

    DRAM_ChunkMap filterDRAM_Chunks(DRAM_ChunkMap &chunks, const DRAM_ChunkPredicate &predicate)
    {
        // erase returns the next element, so only the branch that keeps a chunk advances the
        // iterator.
        for (auto it = chunks.begin(); it != chunks.end();) {
            const auto &image = it->second;
            const auto &header = *reinterpret_cast<const o_dram_chunk_header *>(image.data() + 4);
            if (image.size() < 4 + sizeof(o_dram_chunk_header) || !predicate(header, image.data() + image.size())) {
                it = chunks.erase(it);
            } else {
                ++it;
            }
        }
        return chunks;
    }

    // Splits the chunks by whether the bulk copy gave them a place. With the map 100 -> 1000, a
    // chunk at 100 is filed under 1000 to replace the earlier image; a chunk at 200 has no place
    // yet and loses its source address, because appending gives it a new one.
    DRAM_ChunkTranslation translateDRAM_Chunks(const DRAM_ChunkMap &chunks, const ChunkAddressMap &map)
    {
        DRAM_ChunkTranslation result;
        for (const auto &[address, image] : chunks) {
            const auto found = map.find(address);
            if (found != map.end()) {
                result.first.emplace(found->second, image);
            } else {
                result.second.push_back(image);
            }
        }
        return result;
    }

    // The bulk copy runs first and remembers where each chunk went; the passes then bring in what
    // the source log has recorded since. Both filters hold max_state by reference, so raising it
    // in a pass raises the limit they apply. Records are only handed to the writer here; copyTo
    // flushes it later.
    std::optional<std::uint32_t> copyDRAM_IO(DRAM_IOStream &src, DRAM_IOStream::ChangeLogStreamT &src_log,
                                             DRAM_IOStream &dst, DRAM_IOStream::ChangeLogStreamT::Writer &writer)
    {
        using RecordT = DRAM_IOStream::ChangeLogT;
        if (!trySetHead(src_log)) {
            return std::nullopt;
        }
        // The log is read to its end before the bulk copy, so that the state limit is the newest
        // recorded one and the passes deal with the records after it.
        do {
            while (src_log.readChangeLogChunk()) {
            }
        } while (src_log.refresh());
        const RecordT *last = src_log.getLastChangeLogChunk();
        if (!last) {
            return std::nullopt;
        }
        std::uint32_t max_state = last->m_state_num;
        const auto page_size = static_cast<std::uint32_t>(src.getDRAMPrefix()->getPageSize());
        ChunkAddressMap addresses;
        copyStream(
            src, dst, &addresses,
            [&](const std::vector<std::byte> &chunk, const std::byte *end) {
                // Too short for a header, so it is refused before any header field is read.
                if (static_cast<std::size_t>(end - chunk.data()) < sizeof(o_dram_chunk_header)) {
                    return false;
                }
                return isValidCommitted(page_size, *reinterpret_cast<const o_dram_chunk_header *>(chunk.data()), end,
                                        max_state);
            },
            true);
        std::vector<std::byte> record_buffer;
        const std::vector<std::uint64_t> no_chunks;
        for (;;) {
            DRAM_IOStream::ChunkMap fetched;
            while (src_log.refresh()) {
                fetchDRAM_IOChanges(src, src_log, fetched, {});
            }
            // A pass may read several records; the last one sets the limit for the filter and the
            // state of the record written below.
            max_state = src_log.getLastChangeLogChunk()->m_state_num;
            DRAM_ChunkMap chunks(fetched.begin(), fetched.end());
            const DRAM_ChunkMap valid = filterDRAM_Chunks(chunks, [&](const auto &header, const std::byte *end) {
                return isValidCommitted(page_size, header, end, max_state);
            });
            const DRAM_ChunkTranslation translated = translateDRAM_Chunks(valid, addresses);
            flushDRAM_IOChanges(dst, DRAM_IOStream::ChunkMap(translated.first.begin(), translated.first.end()));
            appendDRAM_IOChunks(dst, translated.second);
            // Written even when the pass fetched no chunk. It names a state and no chunks, so the
            // destination's log ends with a record of the state returned.
            ChangeLogData empty(no_chunks, false, false, true);
            writer.appendChangeLog(RecordT::buildIn(record_buffer, empty, max_state));
            if (!src_log.refresh()) {
                break;
            }
        }
        dst.close();
        return max_state;
    }

    // Cuts each batch along the destination's steps and maps every piece by itself. A batch of 5
    // pages, with 2 left in the current step and 4 in the next, goes out as 2 and then 3 pages
    // with two mappings. The relative number is looked up for the batch's first page and counted
    // on from there, so the pages of a batch must be consecutive in it.
    void copyPageIO(const Page_IO &src, const ExtSpace &src_ext, Page_IO &dst, std::uint64_t end,
                    const ExtSpace &dst_ext)
    {
        const std::uint64_t page_size = src.getPageSize();
        if (page_size != dst.getPageSize()) {
            THROWF(IOException) << "copyPageIO: page size mismatch between input and output streams";
        }
        Page_IO::Reader reader(src, src_ext, end);
        std::vector<std::byte> batch;
        std::uint64_t first = 0;
        while (const std::uint32_t count = reader.next(batch, first, MAX_BATCH_BYTES)) {
            std::uint64_t rel = src_ext.getREL_Index() ? src_ext.getREL_Index()->getRelative(first) : first;
            std::uint64_t done = 0;
            while (done < count) {
                // Asked before the append, which moves the next free page on; the mapping needs
                // the place where this piece starts.
                const std::uint64_t page = dst.getNextPageNum().first;
                const std::uint64_t room = dst.getCurrentStepRemainingPages();
                const std::uint64_t k = std::min<std::uint64_t>(room, count - done);
                dst.append(batch.data() + done * page_size, k);
                dst_ext.getREL_Index()->addMapping(page, rel, k);
                rel += k;
                done += k;
            }
        }
    }

    // page_num is a relative number that each side turns into its own storage page, so equal
    // content is found even where the two files lay it out differently. A side without an index
    // uses the number as it is.
    bool comparePages(const Page_IO &a, const ExtSpace &a_ext, const Page_IO &b, const ExtSpace &b_ext,
                      std::uint64_t page_num)
    {
        if (a.getPageSize() != b.getPageSize()) {
            THROWF(IOException) << "comparePages: page size mismatch between input streams";
        }
        const auto absolute = [&](const ExtSpace &ext) {
            return ext.getREL_Index() ? ext.getREL_Index()->getAbsolute(page_num) : page_num;
        };
        std::vector<std::byte> first(a.getPageSize()), second(b.getPageSize());
        a.read(absolute(a_ext), first.data());
        b.read(absolute(b_ext), second.data());
        return first == second;
    }

    void BDevStorage::copyTo(BDevStorage &dst)
    {
        if (!dst.hasExtSpace()) {
            THROWF(IOException) << "BDevStorage::copyTo: destination storage must have ext-space initialized";
        }
        auto writer = dst.getDRAMChangeLog().getStreamWriter();
        const std::optional<std::uint32_t> max_state =
            copyDRAM_IO(*m_dram_io, *m_dram_changelog, *dst.m_dram_io, writer);
        // Without a record in the source log there is no state to copy: the destination gets none,
        // and this is not an error.
        if (!max_state) {
            return;
        }
        std::pair<std::uint64_t, std::uint64_t> record_pos{0, 0};
        const auto header = copyDPStream(*m_dp_changelog, *dst.m_dp_changelog, *max_state, &record_pos);
        if (!header) {
            THROWF(IOException) << "BDevStorage::copyTo: failed to copy DP changelog";
        }
        // The log ended before max_state or jumped past it. Going on would use a page end of
        // another state and a record_pos still at {0, 0}.
        if (header->m_state_num != *max_state) {
            THROWF(IOException) << "BDevStorage::copyTo: inconsistent max_state_num in DP changelog: "
                                << header->m_state_num << " != " << *max_state;
        }
        std::uint64_t end = header->m_end_storage_page_num;
        // The relative index as of the copied state: it was loaded at open, and the
        // writer may have mapped new steps since.
        catchUpExtSpace(*max_state);
        // With an extension space the header counts in relative pages, while the page reader's
        // limit is a storage page.
        if (hasExtSpace()) {
            end = m_ext_space->getREL_Index()->getAbsolute(end);
        }
        // The bulk append: no diff is pending in a fresh destination.
        copyPageIO(*m_page_io, *m_ext_space, static_cast<Page_IO &>(*dst.m_page_io), end, *dst.m_ext_space);
        // The meta record leads to the record of the copied state, as a commit's does.
        if (dst.m_meta_io->checkAppend()) {
            dst.m_meta_io->appendMetaLog(*max_state, {o_meta_item(record_pos)});
        }
        dst.m_meta_io->flush(true);
        // Has to follow copyPageIO, which fills the destination's relative index.
        dst.flushExt(*max_state);
        dst.fsync();
        writer.flush();
        // The records written now, so that the second fsync makes them durable.
        dst.m_dram_changelog->flush(true);
        dst.fsync();
    }

    // Applies extension records until the index covers state_num. If one round reaches state 8
    // while 9 is wanted, the loop goes round again; it also ends when no further record is found.
    // A storage not opened read-only returns at once.
    void BDevStorage::catchUpExtSpace(std::uint32_t state_num)
    {
        if (!hasExtSpace() || m_access_type != AccessType::READ_ONLY) {
            return;
        }
        // The ext record of a state is written before its DRAM record: it is there.
        for (;;) {
            BlockIOStream::State start;
            // Saved before the refresh, so that restoring it puts the log back in front of the
            // records whose chunks have to be fetched again.
            m_ext_dram_changelog->saveState(start);
            m_ext_dram_changelog->refresh();
            const std::optional<std::uint32_t> found = m_ext_dram_io->beginApplyChanges(*m_ext_dram_changelog);
            if (!found) {
                return;
            }
            if (!m_ext_dram_io->completeApplyChanges(*found)) {
                // A chunk reused meanwhile: read the records again.
                m_ext_dram_changelog->restoreState(start);
                continue;
            }
            // Done before any return that follows an apply, as copyTo translates page numbers
            // through this index next.
            m_ext_space->refresh();
            if (*found >= state_num) {
                return;
            }
        }
    }

    namespace
    {
        // Keeps the failure that is on its way.
        void removeQuietly(const std::string &path)
        {
            try {
                CFile::remove(path);
            } catch (...) {
            }
        }

        // The description without the line end the builder adds.
        bool hasDesc(const AbstractException &e, const std::string &text)
        {
            const std::string &desc = e.getDesc();
            return desc == text || desc == text + "\n";
        }

        // The failures of create that come before the file is made: the file at
        // the path (if any) is not the one this copy would have made.
        bool failedBeforeCreation(const AbstractException &e, const std::string &path)
        {
            // The texts must match those of create word for word. If the first one changed there,
            // a file that was already at the path would be taken for this copy's and removed.
            return hasDesc(e, "File already exists: " + path) || hasDesc(e, "Unable to open file: " + path);
        }
    }

    bool copyStorage(BDevStorage &src, const std::string &dst_path, std::uint64_t page_io_step_size,
                     std::optional<std::uint64_t> meta_io_step_size)
    {
        try {
            BDevStorage::create(dst_path, src.getPageSize(), src.getDRAMPageSize(), page_io_step_size);
        } catch (const AbstractException &e) {
            if (hasDesc(e, "File already exists: " + dst_path)) {
                return false;
            }
            if (!failedBeforeCreation(e, dst_path) && CFile::exists(dst_path)) {
                removeQuietly(dst_path);
            }
            throw;
        } catch (...) {
            // A failure of another type has no description to judge by, so whatever file is there
            // is removed.
            if (CFile::exists(dst_path)) {
                removeQuietly(dst_path);
            }
            throw;
        }
        // The read/write open below makes the lock file beside it.
        const std::string lock_path = dst_path + ".lock";
        // Noted before the open: afterwards, a lock file that was already there could not be told
        // from one made here, and only the latter may be removed.
        const bool had_lock_file = CFile::exists(lock_path);
        try {
            // Local to the try block, so on a failure dst is destroyed before the handler removes
            // its file. The close is inside as well, so that a failure there also discards the
            // copy.
            BDevStorage dst(dst_path, AccessType::READ_WRITE, LockFlags(), meta_io_step_size);
            src.copyTo(dst);
            dst.close();
        } catch (...) {
            removeQuietly(dst_path);
            if (!had_lock_file) {
                removeQuietly(lock_path);
            }
            throw;
        }
        return true;
    }

    void copyPrefixFile(const std::string &src_path, const std::string &dst_path)
    {
        BDevStorage src(src_path, AccessType::READ_ONLY, LockFlags(), std::nullopt, StorageOptions::NO_LOAD);
        // A false result means that the path is taken, which becomes an exception here. The step
        // of two blocks, 8192 bytes for blocks of 4096, gives the destination the extension space
        // copyTo insists on.
        if (!copyStorage(src, dst_path, 2 * std::uint64_t(src.getBlockSize()))) {
            throwNow(THROWF(IOException) << "File already exists: " << dst_path);
        }
    }

}
