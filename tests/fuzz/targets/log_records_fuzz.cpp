// The records a log chunk holds, read as the streams read them from a file: the
// DRAM and data-page change-log records, the meta-log record and the DRAM chunk.
// The first byte picks the record; the rest is the chunk.
#include <vector>

#include "core/storage/DRAM_IOStream.hpp"
#include "core/storage/o_change_log.hpp"
#include "core/storage/o_meta_log.hpp"
#include "core/utils/murmurhash.hpp"
#include "fuzz/fuzz_util.hpp"

// Parses arbitrary bytes as one of four log record forms and reads through the result. fuzzOne
// strips the first byte and dispatches on its remainder by 4; the change-log and meta-log readers
// check that the record's own size stays within the chunk before they iterate over it, while the
// DRAM chunk goes through a validity test. fuzzSeeds builds one or more valid records for each
// form, and its tags 0 to 3 must match the switch.
TVX_FUZZ_TARGET(log_records)

namespace
{
    using namespace tvx;
    using dram_log_t = o_change_log<o_dram_changelog_header>;
    using dp_log_t = o_change_log<o_dp_changelog_header>;

    // Small, so that the fuzzer reaches whole chunks.
    constexpr std::uint32_t DRAM_PAGE = 64;

    template <typename R> void readChangeLog(const std::byte *chunk, std::size_t size)
    {
        const R &record = R::fromChunk(chunk, size);
        tvx::fuzz::check(record.sizeOf() <= size, "change-log record inside its chunk");
        std::uint64_t sum = 0;
        // Summing makes the iterator produce each value, so a compressed list is decoded to its
        // end.
        for (const std::uint64_t value : record) {
            sum += value;
        }
        (void)sum;
    }

    void readMetaLog(const std::byte *chunk, std::size_t size)
    {
        const o_meta_log &record = o_meta_log::fromChunk(chunk, size);
        tvx::fuzz::check(record.sizeOf() <= size, "meta-log record inside its chunk");
        for (const auto &item : record.getMetaItems()) {
            (void)item.value();
        }
    }

    void readDRAMChunk(const std::byte *chunk, std::size_t size)
    {
        const std::vector<std::byte> image(chunk, chunk + size);
        // A chunk that passes may still carry state 0, provided the image has at least 24 bytes.
        // The state is read again after this block, so images that fail the test are read as well.
        if (isDRAM_ChunkValid(DRAM_PAGE, image)) {
            tvx::fuzz::check(getDRAM_ChunkStateNum(image) != 0 || image.size() >= 24, "valid chunk state");
        }
        (void)getDRAM_ChunkStateNum(image);
    }

    void fuzzOne(const std::uint8_t *data, std::size_t size)
    {
        if (size == 0) {
            return;
        }
        const std::byte *chunk = tvx::fuzz::asBytes(data + 1);
        // The remainder maps every byte value to a reader: 6 leads to the meta-log, 7 to the DRAM
        // chunk.
        switch (data[0] % 4) {
            case 0: return readChangeLog<dram_log_t>(chunk, size - 1);
            case 1: return readChangeLog<dp_log_t>(chunk, size - 1);
            case 2: return readMetaLog(chunk, size - 1);
            default: return readDRAMChunk(chunk, size - 1);
        }
    }

    // The size is passed apart from the vector so that a seed holds just the record, even if the
    // buffer is longer.
    tvx::fuzz::Bytes tagged(std::uint8_t kind, const std::vector<std::byte> &bytes, std::size_t size)
    {
        tvx::fuzz::Bytes out {kind};
        tvx::fuzz::append(out, bytes.data(), size);
        return out;
    }

    std::vector<tvx::fuzz::Bytes> fuzzSeeds()
    {
        std::vector<tvx::fuzz::Bytes> seeds;
        // The lists cover no value, a single one, an ascending run with gaps, and an unsorted one.
        const std::vector<std::vector<std::uint64_t>> lists {{}, {7}, {1, 2, 3, 4, 10, 11, 12, 40}, {5, 9, 2}};
        for (const auto &values : lists) {
            for (const bool compress : {false, true}) {
                ChangeLogData dram_data(values, compress, false, false);
                std::vector<std::byte> buffer;
                const auto &dram = dram_log_t::buildIn(buffer, dram_data, 3u);
                // The size has to be taken before the buffer is reused for the data-page record
                // below.
                seeds.push_back(tagged(0, buffer, dram.sizeOf()));
                ChangeLogData dp_data(values, compress, false, false);
                const auto &dp = dp_log_t::buildIn(buffer, dp_data, 4u, std::uint64_t(77));
                seeds.push_back(tagged(1, buffer, dp.sizeOf()));
            }
        }
        for (const std::size_t count : {0u, 1u, 3u}) {
            std::vector<o_meta_item> items;
            for (std::size_t i = 0; i < count; ++i) {
                // The pairs are (4096, 0), (8192, 100) and (12288, 200) for a count of 3; a count
                // of 0 leaves a record without items.
                items.emplace_back(std::make_pair(std::uint64_t(4096 * (i + 1)), std::uint64_t(100 * i)));
            }
            std::vector<std::byte> buffer;
            const auto &meta = o_meta_log::buildIn(buffer, 9, items);
            seeds.push_back(tagged(2, buffer, meta.sizeOf()));
        }
        // A chunk image: size field, header (hash, state, page number), page bytes.
        std::vector<std::byte> page(DRAM_PAGE);
        for (std::size_t i = 0; i < page.size(); ++i) {
            // The cast keeps the low eight bits, so the pattern wraps: i = 36 gives 253 and i = 37
            // gives 260 - 256 = 4.
            page[i] = std::byte(static_cast<unsigned char>(i * 7 + 1));
        }
        const std::uint32_t state = 5;
        const std::uint64_t page_num = 2;
        // The hash runs over the page bytes alone; state and page number enter through its seed,
        // here 2 + 5 = 7. Changing either without hashing again would make the header
        // inconsistent.
        const o_dram_chunk_header header(murmurhash64A(page.data(), DRAM_PAGE, page_num + state), state, page_num);
        tvx::fuzz::Bytes chunk {3};
        // The size counts the header and the page, not the size field itself.
        const std::uint32_t chunk_size = DRAM_PAGE + sizeof(header);
        tvx::fuzz::append(chunk, chunk_size);
        tvx::fuzz::append(chunk, header);
        tvx::fuzz::append(chunk, page.data(), page.size());
        seeds.push_back(chunk);
        return seeds;
    }
}
