#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/storage/BDevStorage.hpp"
#include "core/storage/DRAM_IOStream.hpp"
#include "core/storage/o_change_log.hpp"

namespace tvx
{

    class BlockIOStream;
    class Page_IO;
    class ExtSpace;

    // Source chunk address -> destination chunk address.
    using ChunkAddressMap = std::unordered_map<std::uint64_t, std::uint64_t>;
    // Chunk images by address.
    using DRAM_ChunkMap = std::unordered_map<std::uint64_t, std::vector<std::byte>>;
    // Chunks to overwrite in place (by destination address), chunks to append.
    using DRAM_ChunkTranslation = std::pair<DRAM_ChunkMap, std::vector<std::vector<std::byte>>>;
    using ChunkFilter = std::function<bool(const std::vector<std::byte> &chunk, const std::byte *end)>;
    // Applied to a chunk image's header; the page bytes follow the header, up to `end`.
    using DRAM_ChunkPredicate = std::function<bool(const o_dram_chunk_header &header, const std::byte *end)>;

    // Appends every chunk of `src`, from its first block, to `dst`, following a
    // writer of the source (src read-only). A chunk the filter refuses is dropped
    // with `skip`, else ends the copy. Fills `map` (when given) with the first
    // destination address of each source chunk copied. Flushes dst (no fsync).
    // Returns the last chunk read; empty when there was none.
    std::vector<std::byte> copyStream(BlockIOStream &src, BlockIOStream &dst, ChunkAddressMap *map,
                                      const ChunkFilter &filter, bool skip);

    // The data-page records of states up to `state_num`; the header of the last
    // one read (the record of state_num when the log reached it), or none when the
    // log held none. `record_pos` (when given) gets dst's position in front of the
    // record of state_num.
    std::optional<o_dp_changelog_header>
    copyDPStream(BDevStorage::DPChangeLogT &src, BDevStorage::DPChangeLogT &dst, std::uint32_t state_num,
                 std::pair<std::uint64_t, std::uint64_t> *record_pos = nullptr);

    // The valid DRAM chunks of committed states, then, in passes, those of states
    // committed meanwhile, each pass handing the writer a record of its state;
    // closes dst. The state copied, or none when the source log holds no record.
    std::optional<std::uint32_t> copyDRAM_IO(DRAM_IOStream &src, DRAM_IOStream::ChangeLogStreamT &src_log,
                                             DRAM_IOStream &dst, DRAM_IOStream::ChangeLogStreamT::Writer &writer);

    // Removes the chunks the predicate refuses; a copy of the rest.
    DRAM_ChunkMap filterDRAM_Chunks(DRAM_ChunkMap &chunks, const DRAM_ChunkPredicate &predicate);
    DRAM_ChunkTranslation translateDRAM_Chunks(const DRAM_ChunkMap &chunks, const ChunkAddressMap &map);

    // The data pages of src up to storage page `end`, appended to dst a step at a
    // time; dst's relative index maps the source's relative numbers (its storage
    // page numbers without an extension space) to their new places. Throws
    // IOException "copyPageIO: page size mismatch between input and output streams".
    void copyPageIO(const Page_IO &src, const ExtSpace &src_ext, Page_IO &dst, std::uint64_t end,
                    const ExtSpace &dst_ext);

    // Whether the page of that relative number holds the same bytes on both
    // sides. Throws IOException "comparePages: page size mismatch between input streams".
    bool comparePages(const Page_IO &a, const ExtSpace &a_ext, const Page_IO &b, const ExtSpace &b_ext,
                      std::uint64_t page_num);

    // Creates a prefix file at dst_path with src's page and DRAM page sizes and
    // the page I/O step (bytes; above one block, as the copy needs an extension
    // space), opens it read/write (with the meta I/O step when given) and copies
    // src's committed content into it. False, with nothing written, when a file
    // or a link sits at dst_path: it is neither overwritten nor followed. Any
    // failure once the new file exists, in its creation included, removes it
    // before the failure goes on.
    bool copyStorage(BDevStorage &src, const std::string &dst_path, std::uint64_t page_io_step_size,
                     std::optional<std::uint64_t> meta_io_step_size = std::nullopt);

    // Copies the prefix file at src_path into a new file at dst_path (same page
    // and DRAM page size, a page I/O step of two blocks) through copyStorage.
    // Throws IOException "File already exists: " + dst_path, leaving it as it was.
    void copyPrefixFile(const std::string &src_path, const std::string &dst_path);

}
