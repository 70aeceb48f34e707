// Page diffs as stored: one diff record applied to a page (o_diff_buffer); the
// diff pages of a file read by Diff_IO, which finds a (page, state) record and
// joins it with its continuation in the next diff page; or one stored run of the
// diff index with its chain of later diffs. The first byte picks which; for the
// file, the next three the storage page and the (page, state) looked for.
#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "core/storage/CFile.hpp"
#include "core/storage/DI_Item.hpp"
#include "core/storage/Diff_IO.hpp"
#include "core/storage/diff_buffer.hpp"
#include "fuzz/fuzz_util.hpp"

TVX_FUZZ_TARGET(diff_page)

namespace
{
    using namespace tvx;

    // Small pages, as the tests of the diff pages use.
    constexpr std::uint32_t P = 64;
    constexpr std::uint32_t B = 256;
    constexpr std::uint64_t H = 64;

    const tvx::fuzz::ScratchFile &scratch()
    {
        static const tvx::fuzz::ScratchFile file("diffs.tvx");
        return file;
    }

    // Past the 143 bytes a pair of apply's short-run steps may reach.
    constexpr std::size_t LONG_PAGE = 4096;

    // The record applied to `page`; the error's description, empty when it applied.
    std::string appliedTo(const o_diff_buffer &diff, std::vector<std::byte> &page, bool zeroed)
    {
        try {
            diff.apply(page.data(), page.data() + page.size(), zeroed);
        } catch (const AbstractException &e) {
            return e.getDesc();
        }
        return {};
    }

    void applyRecord(const std::uint8_t *data, std::size_t size)
    {
        if (size < 2) {
            return;
        }
        std::uint16_t stored;
        std::memcpy(&stored, data, 2);
        // The reader hands over only records that lie whole in its buffer.
        if (stored > size) {
            return;
        }
        const std::vector<std::uint8_t> record(data, data + std::max<std::size_t>(stored, 2));
        const auto &diff = *reinterpret_cast<const o_diff_buffer *>(record.data());
        // A page long enough for apply's short-run steps, all zero: told so or not,
        // the same bytes land and the same error is raised after them.
        std::vector<std::byte> plain(LONG_PAGE), zeroed(LONG_PAGE);
        const std::string plain_error = appliedTo(diff, plain, false);
        tvx::fuzz::check(appliedTo(diff, zeroed, true) == plain_error && plain == zeroed,
                         "a zero page applies alike with and without zeroed");
        std::vector<std::byte> page(P);
        diff.apply(page.data(), page.data() + page.size());
    }

    void readDiffPages(const std::uint8_t *data, std::size_t size)
    {
        tvx::fuzz::Input input(data, size);
        const auto storage_page = input.take<std::uint8_t>() % 8;
        const auto page = input.take<std::uint8_t>() % 8;
        const auto state = input.take<std::uint8_t>() % 8;
        std::vector<std::uint8_t> file_bytes(H, 0);
        file_bytes.insert(file_bytes.end(), input.rest(), input.rest() + input.left());
        scratch().write(file_bytes.data(), file_bytes.size());
        CFile file(scratch().path(), AccessType::READ_ONLY);
        const Diff_IO io(H, file, P);
        std::vector<std::byte> target(P);
        io.applyFrom(storage_page, target.data(), {page, state});
    }

    // A node header's high page bits, then the 32-byte stored run.
    void walkChain(const std::uint8_t *data, std::size_t size)
    {
        tvx::fuzz::Input input(data, size);
        const auto high = input.take<std::uint32_t>();
        const auto stored = input.take<DI_CompressedItem>();
        const auto probe = input.take<std::uint32_t>();
        const DI_Item run = stored.uncompress(high);
        auto it = run.beginDiff();
        std::uint32_t state = 0;
        std::uint64_t storage_page = 0;
        std::size_t steps = 0;
        while (it.next(state, storage_page)) {
            tvx::fuzz::check(++steps <= sizeof(DI_DiffChain), "a chain of 20 bytes ends");
        }
        (void)run.findLower(probe);
        (void)run.findUpper(probe);
        std::uint64_t next_page = storage_page + 1;
        std::uint32_t next_state = probe;
        (void)stored.beginAppend(next_state, next_page);
    }

    void fuzzOne(const std::uint8_t *data, std::size_t size)
    {
        if (size == 0) {
            return;
        }
        switch (data[0] % 3) {
            case 0: return applyRecord(data + 1, size - 1);
            case 1: return readDiffPages(data + 1, size - 1);
            default: return walkChain(data + 1, size - 1);
        }
    }

    std::vector<std::uint8_t> edited(std::uint8_t value, std::uint16_t from, std::uint16_t n)
    {
        std::vector<std::uint8_t> page(P, 0x11);
        std::fill(page.begin() + from, page.begin() + from + n, value);
        return page;
    }

    std::vector<tvx::fuzz::Bytes> fuzzSeeds()
    {
        std::vector<tvx::fuzz::Bytes> seeds;
        // Records: (changed, unchanged) runs, and the zero-fill pair.
        const std::vector<std::vector<std::uint16_t>> lists {{4}, {2, 10, 6}, {0, 0}, {3, 5, 1, 20, 8}};
        for (const auto &diffs : lists) {
            const auto image = edited(0xA5, 0, 32);
            std::vector<std::byte> record(o_diff_buffer::measure(image.data(), diffs));
            new (record.data()) o_diff_buffer(image.data(), diffs);
            tvx::fuzz::Bytes seed {0};
            tvx::fuzz::append(seed, record.data(), record.size());
            seeds.push_back(seed);
        }
        // Diff pages as the writer leaves them: records of 30 bytes, two to a page,
        // one run over into the next page.
        {
            const std::vector<std::uint8_t> zeros(H, 0);
            scratch().write(zeros.data(), zeros.size());
            CFile file(scratch().path(), AccessType::READ_WRITE);
            std::uint64_t tail = H;
            std::vector<std::uint64_t> at;
            {
                Diff_IO io(H, file, P, B, tail, 0, 1, [&] { return tail; }, 0u);
                for (std::uint32_t state = 1; state <= 2; ++state) {
                    for (std::uint64_t page = 0; page < 3; ++page) {
                        const auto image = edited(static_cast<std::uint8_t>(state * 16 + page), 0, 24);
                        at.push_back(io.appendDiff(image.data(), {page, state}, {24}).first);
                    }
                }
                io.flush();
            }
            file.flush();
            file.close();
            const auto bytes = scratch().read();
            for (const std::uint8_t pick : {0, 2, 5}) {
                const std::uint8_t page = pick % 3;
                const std::uint8_t state = 1 + pick / 3;
                tvx::fuzz::Bytes seed {1, static_cast<std::uint8_t>(at[pick]), page, state};
                seed.insert(seed.end(), bytes.begin() + H, bytes.end());
                seeds.push_back(seed);
            }
        }
        // Runs with chains as the diff index appends them.
        for (const std::uint32_t later : {0u, 1u, 4u}) {
            DI_Item run(0x1234567, 10, 500);
            DI_CompressedItem stored(0x1234567 >> 24, run);
            for (std::uint32_t i = 0; i < later; ++i) {
                std::uint32_t state = 11 + 2 * i;
                std::uint64_t storage_page = 501 + 40 * i;
                if (stored.beginAppend(state, storage_page)) {
                    stored.append(state, storage_page);
                }
            }
            tvx::fuzz::Bytes seed {2};
            tvx::fuzz::append(seed, std::uint32_t(0x1234567 >> 24));
            tvx::fuzz::append(seed, stored);
            tvx::fuzz::append(seed, std::uint32_t(12));
            seeds.push_back(seed);
        }
        return seeds;
    }
}
