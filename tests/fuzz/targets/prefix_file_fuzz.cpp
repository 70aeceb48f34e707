// A prefix file opened read-only from the fuzzer's bytes, as a damaged file on disk
// would be: the configuration, the streams and logs, the DRAM chunks, the sparse,
// diff and relative indexes and the diff pages. An open that succeeds then reads
// pages at every state and lists the data-page change log.
#include <memory>
#include <vector>

#include "core/memory/diff_utils.hpp"
#include "core/storage/BDevStorage.hpp"
#include "core/storage/o_change_log.hpp"
#include "fuzz/fuzz_util.hpp"
#include "workspace/LockFlags.hpp"

TVX_FUZZ_TARGET(prefix_file)

namespace
{
    using namespace tvx;

    constexpr std::uint64_t P = 4096;

    const tvx::fuzz::ScratchFile &scratch()
    {
        static const tvx::fuzz::ScratchFile file("prefix.tvx");
        return file;
    }

    void fuzzOne(const std::uint8_t *data, std::size_t size)
    {
        scratch().write(data, size);
        BDevStorage storage(scratch().path(), AccessType::READ_ONLY, LockFlags(), 256);
        const std::uint32_t last = storage.getMaxStateNum();
        const std::uint64_t page_size = storage.getPageSize();
        tvx::fuzz::check(page_size > 0 && page_size <= (1u << 24), "page size of an opened file");
        std::vector<std::uint8_t> page(page_size);
        for (std::uint32_t state = 1; state <= std::min<std::uint32_t>(last, 8); ++state) {
            for (std::uint64_t page_num = 0; page_num < 12; ++page_num) {
                storage.read(page_num * page_size, state, page_size, page.data(), {});
                std::uint32_t found = 0;
                (void)storage.tryFindMutation(page_num, state, found);
            }
        }
        storage.fetchDP_ChangeLogs(1, std::nullopt, [](const auto &record) {
            (void)std::distance(record.begin(), record.end());
        });
    }

    std::vector<std::uint8_t> stamped(std::uint64_t page, std::uint32_t state)
    {
        std::vector<std::uint8_t> image(P);
        for (std::size_t i = 0; i < P; ++i) {
            image[i] = static_cast<std::uint8_t>(page * 13 + state * 7 + i * 3);
        }
        return image;
    }

    // A small file as the storage writes it: a few states of whole pages and diffs.
    tvx::fuzz::Bytes realFile(std::uint32_t dram_page_size_hint, std::optional<std::uint64_t> step,
                              std::uint32_t states)
    {
        std::error_code ignored;
        std::filesystem::remove(scratch().path(), ignored);
        BDevStorage::create(scratch().path(), P, dram_page_size_hint, step);
        {
            BDevStorage storage(scratch().path(), AccessType::READ_WRITE, LockFlags(true), 256);
            std::vector<std::uint8_t> before(P, 0);
            for (std::uint32_t s = 1; s <= states; ++s) {
                for (std::uint64_t page : {std::uint64_t(s % 3), std::uint64_t(4 + s % 2)}) {
                    auto image = stamped(page, s);
                    storage.write(page * P, s, P, image.data());
                }
                std::vector<std::uint8_t> after = before;
                for (std::size_t i = 0; i < 16; ++i) {
                    after[(s * 131 + i * 7) % P] = static_cast<std::uint8_t>(s + i);
                }
                std::vector<std::uint16_t> diffs;
                if (!(getDiffs(before.data(), after.data(), P, diffs, 0) &&
                      storage.tryWriteDiffs(9 * P, s, P, after.data(), diffs, 4))) {
                    storage.write(9 * P, s, P, after.data());
                }
                before = after;
                storage.flush(nullptr);
            }
            storage.close();
        }
        return scratch().read();
    }

    // Without and with an extension space. (The corpus also holds the second cut
    // at 12,288 to 24,576 bytes, inside its first blocks: once a null index.)
    std::vector<tvx::fuzz::Bytes> fuzzSeeds() { return {realFile(0, std::nullopt, 3), realFile(0, 2 * P, 5)}; }
}
