// The block streams of a prefix file, opened read-only over the fuzzer's bytes as a
// file: a plain stream (with and without checksums and seals), a data-page change
// log, a meta log with the stream it tracks, and a DRAM stream loaded through its
// change log. The first byte picks the stream and its options; the rest is the file.
#include <algorithm>
#include <memory>
#include <optional>

#include "core/dram/DRAM_Prefix.hpp"
#include "core/storage/BlockIOStream.hpp"
#include "core/storage/CFile.hpp"
#include "core/storage/ChangeLogIOStream.hpp"
#include "core/storage/DRAM_IOStream.hpp"
#include "core/storage/MetaIOStream.hpp"
#include "fuzz/fuzz_util.hpp"

// Writes the input behind its first byte to a scratch file, opens that file read-only and runs one
// of four readers over it. The readers and the seed writers share block sizes and start offsets,
// so a seed reads back in the layout it was written in, and its first byte leads fuzzOne to the
// matching reader. The writers place new blocks through one tail function, which looks at the file
// and at the streams open on it; the readers pass an empty one.
TVX_FUZZ_TARGET(block_stream)

namespace
{
    using namespace tvx;
    using dp_log_t = o_change_log<o_dp_changelog_header>;
    using DPLog = ChangeLogIOStream<dp_log_t>;

    // Small blocks, so that short inputs hold whole chains.
    constexpr std::uint32_t B = 64;
    constexpr std::uint32_t DRAM_PAGE = 64;
    // 64 + 32 = 96 bytes, so the second stream's first block ends at 128 + 96 = 224.
    constexpr std::uint32_t DRAM_B = DRAM_PAGE + 32;
    constexpr std::uint64_t FIRST_AT = 64;
    constexpr std::uint64_t SECOND_AT = 128;
    // Behind the first blocks: where a writer places new ones.
    constexpr std::uint64_t RESERVED_END = SECOND_AT + DRAM_B;

    // One byte decoded by bits: 0x26 gives kind 2, checksums on, sealed off and state 2.
    struct Options
    {
        unsigned kind;
        bool checksums;
        // A byte with 8 but not 4 set stays unsealed, so seals are tried only along with
        // checksums.
        bool sealed;
        // The high four bits, 1 to 15; zero there means no state is asked for.
        std::optional<std::uint32_t> state;

        explicit Options(std::uint8_t byte)
            : kind(byte & 3)
            , checksums(byte & 4)
            , sealed((byte & 4) && (byte & 8))
            , state((byte >> 4) ? std::optional<std::uint32_t>(byte >> 4) : std::nullopt)
        {
        }
    };

    const tvx::fuzz::ScratchFile &scratch()
    {
        static const tvx::fuzz::ScratchFile file("stream.tvx");
        return file;
    }

    void readPlain(CFile &file, const Options &options)
    {
        BlockIOStream stream(file, FIRST_AT, B, {}, AccessType::READ_ONLY, options.checksums, options.sealed);
        std::vector<std::byte> buffer;
        std::uint64_t address = 0;
        while (stream.readChunk(buffer, 0, &address) != 0) {
        }
        // The chunk loop has run to the end, so the stream must go back to its head before the
        // second pass.
        stream.setStreamPosHead();
        std::byte peeked[8];
        // Looks 8 bytes ahead but moves on by 5, so successive peeks overlap by 3 bytes; the loop
        // ends when either call refuses.
        while (stream.peek(peeked, sizeof(peeked)) && stream.skip(5)) {
        }
    }

    void readChangeLog(CFile &file)
    {
        DPLog log(file, FIRST_AT, B, {}, AccessType::READ_ONLY);
        auto reader = log.getStreamReader();
        while (const dp_log_t *record = reader.readChangeLogChunk()) {
            (void)std::distance(record->begin(), record->end());
        }
        reader.reset();
        while (reader.readChangeLogChunk()) {
        }
    }

    void readMetaLog(CFile &file, const Options &options)
    {
        // Built first because the meta log is given a pointer to it, and so destroyed last.
        BlockIOStream tracked(file, FIRST_AT, B, {}, AccessType::READ_ONLY, options.checksums);
        MetaIOStream meta(file, {&tracked}, SECOND_AT, B, {}, AccessType::READ_ONLY, options.checksums, 64);
        // Without a state in the options the lookups use ~0u, which lies above the states 1 to 4
        // the seeds write.
        std::vector<std::byte> out;
        (void)meta.lowerBound(options.state.value_or(~0u), out);
        (void)meta.settle(options.state.value_or(~0u));
        meta.setStreamPosHead();
        meta.setTailAll();
        std::vector<std::byte> buffer;
        while (tracked.readChunk(buffer, 0, nullptr) != 0) {
        }
    }

    void loadDRAM(CFile &file, const Options &options)
    {
        DRAM_IOStream::ChangeLogStreamT log(file, FIRST_AT, B, {}, AccessType::READ_ONLY);
        DRAM_IOStream dram(file, SECOND_AT, DRAM_B, {}, AccessType::READ_ONLY, DRAM_PAGE);
        dram.load(log, options.state);
        for (const auto &[page, info] : dram.getPageMap()) {
            (void)dram.getDRAMPrefix()->update(page, false);
        }
    }

    void fuzzOne(const std::uint8_t *data, std::size_t size)
    {
        if (size == 0) {
            return;
        }
        const Options options(data[0]);
        // A one-byte input gives an empty file. The write must come before the CFile opens the
        // path.
        scratch().write(data + 1, size - 1);
        CFile file(scratch().path(), AccessType::READ_ONLY);
        switch (options.kind) {
            case 0: return readPlain(file, options);
            case 1: return readChangeLog(file);
            case 2: return readMetaLog(file, options);
            default: return loadDRAM(file, options);
        }
    }

    // Seeds: each stream as a writer leaves it.
    struct Writing
    {
        std::unique_ptr<CFile> file;
        // Not owned. Each seed fills the list after constructing its streams, and the tail
        // function reads it anew at every call.
        std::vector<const BlockIOStream *> streams;

        Writing()
        {
            const std::vector<std::uint8_t> zeros(FIRST_AT, 0);
            scratch().write(zeros.data(), zeros.size());
            file = std::make_unique<CFile>(scratch().path(), AccessType::READ_WRITE);
        }

        BlockIOStream::TailFunction tail()
        {
            // Captures this, so the Writing must stay in place and outlive its streams; each seed
            // therefore declares it first.
            return [this] {
                // A file of only 64 bytes still yields 224, which keeps the room of both first
                // blocks free.
                std::uint64_t at = std::max(file->size(), RESERVED_END);
                for (const BlockIOStream *stream : streams) {
                    if (stream->eos()) {
                        at = std::max(at, stream->tail());
                    }
                }
                return at;
            };
        }

        tvx::fuzz::Bytes finish(std::uint8_t options)
        {
            // The bytes are read back by path, so they must have left the CFile first; the seeds
            // close their streams before calling this.
            file->flush();
            file->close();
            tvx::fuzz::Bytes out {options};
            const auto bytes = scratch().read();
            out.insert(out.end(), bytes.begin(), bytes.end());
            return out;
        }
    };

    void appendChunk(BlockIOStream &stream, std::size_t size, unsigned seed)
    {
        std::vector<std::uint8_t> bytes(size);
        for (std::size_t i = 0; i < size; ++i) {
            bytes[i] = static_cast<std::uint8_t>(seed * 31 + i * 7 + 1);
        }
        stream.addChunk(static_cast<std::uint32_t>(size));
        stream.appendToChunk(bytes.data(), bytes.size());
    }

    tvx::fuzz::Bytes plainSeed(std::uint8_t options)
    {
        const Options o(options);
        Writing w;
        BlockIOStream stream(*w.file, FIRST_AT, B, w.tail(), AccessType::READ_WRITE, o.checksums, o.sealed);
        w.streams = {&stream};
        // Chunks of 10, 33, 56 and 79 bytes: the last is longer than a 64-byte block and has to
        // continue in another.
        for (unsigned i = 0; i < 4; ++i) {
            appendChunk(stream, 10 + 23 * i, i);
        }
        stream.close();
        return w.finish(options);
    }

    tvx::fuzz::Bytes changeLogSeed()
    {
        Writing w;
        DPLog log(*w.file, FIRST_AT, B, w.tail(), AccessType::READ_WRITE);
        w.streams = {&log};
        std::vector<std::byte> buffer;
        // Round 1 lists 1, 2, 3, 41 with the first flag true, round 2 lists 2, 3, 4, 42 with it
        // false. The buffer is reused, so each record is appended before the next is built.
        for (std::uint32_t s = 1; s <= 3; ++s) {
            ChangeLogData data({s, s + 1, s + 2, 40 + s}, s % 2 == 1, false, false);
            log.appendChangeLog(dp_log_t::buildIn(buffer, data, s, std::uint64_t(10 * s)));
        }
        log.close();
        return w.finish(1);
    }

    tvx::fuzz::Bytes metaLogSeed(std::uint8_t options)
    {
        const Options o(options);
        Writing w;
        BlockIOStream tracked(*w.file, FIRST_AT, B, w.tail(), AccessType::READ_WRITE, o.checksums);
        MetaIOStream meta(*w.file, {&tracked}, SECOND_AT, B, w.tail(), AccessType::READ_WRITE, o.checksums, 64);
        w.streams = {&tracked, &meta};
        for (std::uint32_t s = 1; s <= 4; ++s) {
            appendChunk(tracked, 30, s);
            // Records where the tracked stream stands after this state's chunk, so the chunk has
            // to be appended first.
            meta.appendMetaLog(s, {o_meta_item(tracked.getStreamPos())});
        }
        tracked.close();
        meta.close();
        return w.finish(options);
    }

    tvx::fuzz::Bytes dramSeed(std::uint8_t options)
    {
        Writing w;
        DRAM_IOStream::ChangeLogStreamT log(*w.file, FIRST_AT, B, w.tail(), AccessType::READ_WRITE);
        DRAM_IOStream dram(*w.file, SECOND_AT, DRAM_B, w.tail(), AccessType::READ_WRITE, DRAM_PAGE);
        w.streams = {&log, &dram};
        // Each state rewrites page 0 and adds page s: state 2 fills page 0 with 0x20 and page 2
        // with 0x22. Page 0 thus has three versions for a load to choose from.
        for (std::uint32_t s = 1; s <= 3; ++s) {
            for (std::uint64_t page : {std::uint64_t(0), std::uint64_t(s)}) {
                auto *bytes = static_cast<std::uint8_t *>(dram.getDRAMPrefix()->update(page, true));
                std::fill(bytes, bytes + DRAM_PAGE, static_cast<std::uint8_t>(s * 16 + page));
            }
            dram.flushUpdates(s, log);
            log.flush(true);
        }
        dram.close();
        log.close();
        return w.finish(options);
    }

    std::vector<tvx::fuzz::Bytes> fuzzSeeds()
    {
        return {plainSeed(0),    plainSeed(4),     plainSeed(4 | 8), changeLogSeed(),
                metaLogSeed(2), metaLogSeed(2 | 4 | 0x20), dramSeed(3), dramSeed(3 | 0x20)};
    }
}
