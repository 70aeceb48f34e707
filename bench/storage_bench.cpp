// Commits of the prefix file storage, in real time on the disk under /tmp: one
// changed page in prefixes of 1, 100 and 10,000 pages beside one pwrite of a page
// and two fsyncs (the least a durable two-step commit can cost), the largest prefix
// beside the smallest, and a bulk commit of 4096 new pages beside one pwrite of the
// same bytes and one fsync.

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench_data.hpp"
#include "bench_pair.hpp"
#include "bench_scratch.hpp"
#include "core/memory/AccessOptions.hpp"
#include "core/storage/BDevStorage.hpp"
#include "workspace/LockFlags.hpp"

namespace tvx::bench
{

    namespace
    {

        constexpr std::uint64_t BULK_PAGES = 4096;
        // Steps through the pages of a prefix in an order that does not follow the file.
        constexpr std::uint64_t PAGE_STRIDE = 7919;

        std::vector<std::uint8_t> randomBytes(std::uint64_t size)
        {
            std::mt19937_64 random(12);
            std::vector<std::uint8_t> bytes(size);
            for (auto &b : bytes) {
                b = static_cast<std::uint8_t>(random());
            }
            return bytes;
        }

        // A prefix file opened read/write (no inter-process lock: nobody else knows
        // the file), closed before its directory goes.
        struct Prefix
        {
            ScratchDir m_dir;
            std::unique_ptr<BDevStorage> m_storage;
            std::uint32_t m_state = 0;

            Prefix()
            {
                const std::string path = m_dir.file("prefix.tvx");
                BDevStorage::create(path, PAGE_SIZE, 0, std::nullopt);
                m_storage = std::make_unique<BDevStorage>(path, AccessType::READ_WRITE, LockFlags(true));
            }
            ~Prefix() { m_storage->close(); }
        };

        // A prefix of `pages` pages written in one commit. Each run of a case makes
        // its own: a prefix kept in a static would be closed after the file layer
        // it writes through is gone.
        std::unique_ptr<Prefix> filledPrefix(std::uint64_t pages)
        {
            auto prefix = std::make_unique<Prefix>();
            std::vector<std::uint8_t> image = randomBytes(PAGE_SIZE);
            prefix->m_state = 1;
            for (std::uint64_t page = 0; page < pages; ++page) {
                std::memcpy(image.data(), &page, sizeof(page));
                prefix->m_storage->write(page * PAGE_SIZE, prefix->m_state, PAGE_SIZE, image.data());
            }
            prefix->m_storage->flush(nullptr);
            return prefix;
        }

        void commitOnePage(benchmark::State &state, std::uint64_t pages)
        {
            const std::unique_ptr<Prefix> filled = filledPrefix(pages);
            Prefix &prefix = *filled;
            std::vector<std::uint8_t> image = randomBytes(PAGE_SIZE);
            std::uint64_t next = 0;
            for (auto _ : state) {
                const std::uint64_t page = next;
                next = (next + PAGE_STRIDE) % pages;
                ++prefix.m_state;
                std::memcpy(image.data(), &prefix.m_state, sizeof(prefix.m_state));
                prefix.m_storage->write(page * PAGE_SIZE, prefix.m_state, PAGE_SIZE, image.data());
                if (!prefix.m_storage->flush(nullptr)) {
                    state.SkipWithError("nothing committed");
                    break;
                }
            }
            countOps(state, state.iterations());
        }

        // A plain file appended to by pwrite, as the storage appends page versions.
        struct PlainFile
        {
            ScratchDir m_dir;
            int m_fd = -1;
            std::uint64_t m_end = 0;

            PlainFile()
            {
                m_fd = ::open(m_dir.file("plain").c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
                if (m_fd < 0) {
                    std::perror("open");
                    std::abort();
                }
            }
            ~PlainFile() { ::close(m_fd); }

            bool append(const std::vector<std::uint8_t> &bytes)
            {
                std::uint64_t done = 0;
                while (done < bytes.size()) {
                    const ssize_t n = ::pwrite(m_fd, bytes.data() + done, bytes.size() - done,
                                               static_cast<off_t>(m_end + done));
                    if (n <= 0) {
                        return false;
                    }
                    done += static_cast<std::uint64_t>(n);
                }
                m_end += done;
                return true;
            }
            bool sync() const { return ::fsync(m_fd) == 0; }
        };

        void pwriteTwoFsyncs(benchmark::State &state)
        {
            PlainFile file;
            const std::vector<std::uint8_t> image = randomBytes(PAGE_SIZE);
            for (auto _ : state) {
                if (!file.append(image) || !file.sync() || !file.sync()) {
                    state.SkipWithError("pwrite or fsync failed");
                    break;
                }
            }
            countOps(state, state.iterations());
        }

        // Each iteration commits 4096 pages never written before, at a new state.
        void commitBulk(benchmark::State &state)
        {
            Prefix prefix;
            std::vector<std::uint8_t> bytes = randomBytes(BULK_PAGES * PAGE_SIZE);
            std::uint64_t first_page = 0;
            for (auto _ : state) {
                ++prefix.m_state;
                for (std::uint64_t i = 0; i < BULK_PAGES; ++i) {
                    prefix.m_storage->write((first_page + i) * PAGE_SIZE, prefix.m_state, PAGE_SIZE,
                                            bytes.data() + i * PAGE_SIZE);
                }
                first_page += BULK_PAGES;
                if (!prefix.m_storage->flush(nullptr)) {
                    state.SkipWithError("nothing committed");
                    break;
                }
            }
            countOps(state, state.iterations());
        }

        void pwriteBulkFsync(benchmark::State &state)
        {
            PlainFile file;
            const std::vector<std::uint8_t> bytes = randomBytes(BULK_PAGES * PAGE_SIZE);
            for (auto _ : state) {
                if (!file.append(bytes) || !file.sync()) {
                    state.SkipWithError("pwrite or fsync failed");
                    break;
                }
            }
            countOps(state, state.iterations());
        }

        // Commits wait on the disk, not the CPU.
        void realTime(benchmark::internal::Benchmark &b) { b.UseRealTime(); }

        bool registerCommits()
        {
            for (std::uint64_t pages : {1u, 100u, 10'000u}) {
                addPair("storage.commit_1_of_" + std::to_string(pages), "BDevStorage",
                        [pages](benchmark::State &state) { commitOnePage(state, pages); }, "pwrite+2fsync",
                        pwriteTwoFsyncs, realTime);
            }
            // The same cases once more, side by side: the size of the prefix should
            // barely show in the cost of a small commit.
            addPair("storage.commit_10000_vs_1", "10000_pages",
                    [](benchmark::State &state) { commitOnePage(state, 10'000); }, "1_page",
                    [](benchmark::State &state) { commitOnePage(state, 1); }, realTime);
            addPair("storage.bulk_4096", "BDevStorage", commitBulk, "pwrite+fsync", pwriteBulkFsync, realTime);
            return true;
        }

        const bool registered = registerCommits();

    }

}
