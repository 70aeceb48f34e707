// Checksummed block-stream appends of 1 KiB chunks, flushed once per MiB, beside
// CFile::write of the same bytes at the same offsets, flushed as often. Both write
// a fresh temporary file each iteration; bytes/s is the payload.

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_pair.hpp"
#include "core/storage/BlockIOStream.hpp"
#include "core/storage/CFile.hpp"

namespace tvx::bench
{

    namespace
    {

        constexpr std::uint32_t BLOCK_SIZE = 16384;
        // Both the length of the zeroed prefix that recreate writes and the offset where both
        // cases begin, so their data starts right at the end of the fresh file.
        constexpr std::uint64_t FIRST_BLOCK = 4096;
        constexpr std::uint64_t CHUNK = 1024;
        constexpr std::uint64_t MIB = 1 << 20;
        // Payload of one iteration: 32 MiB make 32,768 chunks, and with 1024 chunks per flush
        // there are 32 flushes.
        constexpr std::uint64_t TOTAL = 32 * MIB;
        constexpr std::uint64_t CHUNKS = TOTAL / CHUNK;
        constexpr std::uint64_t CHUNKS_PER_FLUSH = MIB / CHUNK;

        // Owns a path in the temporary directory and deletes the file there on construction,
        // before each recreate and on destruction. The process id keeps simultaneous runs apart,
        // but within one process the path is the same for each instance, so two must not be in use
        // at once.
        class BenchFile
        {
        public:
            BenchFile()
                : m_path((std::filesystem::temp_directory_path() /
                          ("tvx_block_io_bench_" + std::to_string(::getpid()) + ".tvx"))
                             .string())
            {
                remove();
            }
            ~BenchFile() { remove(); }

            // A copy would share the path, and its destructor would delete the file under the
            // other object.
            BenchFile(const BenchFile &) = delete;
            BenchFile &operator=(const BenchFile &) = delete;

            // An empty file but for the configuration block the streams start behind.
            void recreate() const
            {
                remove();
                CFile::create(m_path, std::vector<std::byte>(FIRST_BLOCK), false);
            }

            const std::string &path() const { return m_path; }

        private:
            std::string m_path;

            void remove() const
            {
                // The error_code overload reports failure without throwing, which matters because
                // the destructor calls this. A file that does not exist is not an error either.
                std::error_code ignored;
                std::filesystem::remove(m_path, ignored);
            }
        };

        std::vector<std::byte> payload()
        {
            std::vector<std::byte> bytes(CHUNK);
            for (std::size_t i = 0; i < bytes.size(); ++i) {
                // The conversion to a byte keeps the value modulo 256: the bytes start 7, 138, 13,
                // as 2 * 131 + 7 = 269 wraps to 13. Since 131 is odd, each stretch of 256 bytes
                // holds every byte value once.
                bytes[i] = static_cast<std::byte>(i * 131 + 7);
            }
            return bytes;
        }

        void streamAppends(benchmark::State &state)
        {
            const BenchFile bench_file;
            const std::vector<std::byte> bytes = payload();
            for (auto _ : state) {
                state.PauseTiming();
                bench_file.recreate();
                {
                    // The inner scope ends the life of the file within the iteration. It is opened
                    // before the clock resumes, while constructing the stream below is timed.
                    CFile file(bench_file.path(), AccessType::READ_WRITE);
                    state.ResumeTiming();
                    BlockIOStream stream(file, FIRST_BLOCK, BLOCK_SIZE, {}, AccessType::READ_WRITE, true);
                    // Counts from 1 so that the flushes fall after chunks 1024, 2048 and so on up
                    // to 32,768; the last chunk is thus followed by a flush.
                    for (std::uint64_t i = 1; i <= CHUNKS; ++i) {
                        // A chunk is first announced with its full size and then filled, here by a
                        // single append of exactly that many bytes.
                        stream.addChunk(static_cast<std::uint32_t>(CHUNK));
                        stream.appendToChunk(bytes.data(), CHUNK);
                        if (i % CHUNKS_PER_FLUSH == 0) {
                            stream.flush(true);
                        }
                    }
                    stream.close();
                    // Stops the clock before the scope closes, so the destructors of the stream
                    // and then the file are not measured.
                    state.PauseTiming();
                }
                state.ResumeTiming();
            }
            state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * TOTAL));
            countOps(state, static_cast<std::int64_t>(state.iterations() * CHUNKS));
        }

        void fileWrites(benchmark::State &state)
        {
            const BenchFile bench_file;
            const std::vector<std::byte> bytes = payload();
            for (auto _ : state) {
                state.PauseTiming();
                bench_file.recreate();
                {
                    CFile file(bench_file.path(), AccessType::READ_WRITE);
                    state.ResumeTiming();
                    std::uint64_t offset = FIRST_BLOCK;
                    for (std::uint64_t i = 1; i <= CHUNKS; ++i) {
                        // Offsets run from 4096 in steps of 1024, without gaps, to 33,557,504 for
                        // the last chunk.
                        file.write(offset, CHUNK, bytes.data());
                        offset += CHUNK;
                        if (i % CHUNKS_PER_FLUSH == 0) {
                            file.flush();
                        }
                    }
                    // The loop has already flushed after its last chunk, so no new data is pending
                    // here; the call stands where the stream case has its close.
                    file.flush();
                    state.PauseTiming();
                }
                state.ResumeTiming();
            }
            state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * TOTAL));
            // One operation is one chunk of 1 KiB, as in the stream case, so the two times per
            // operation compare directly.
            countOps(state, static_cast<std::int64_t>(state.iterations() * CHUNKS));
        }

        const bool registered = addPair("BlockIOStream.append_1KiB", "BlockIOStream", streamAppends,
                                        "CFile::write", fileWrites);

    }

}
