/*
 * Tests how BlockIOStream lays chunks out over the fixed-size blocks of a CFile, and what it makes
 * of a file that is unfinished, damaged or shared. A chunk is a 4-byte size and its payload; it
 * fills a block's data area and goes on in a further block, whose address stands right behind that
 * area. Data goes in through a writer, can be inspected or altered raw through the fixture's own
 * file access, and comes back through streams opened anew on the same path. A writer over existing
 * data has to be read to its end before it may append, and its last block stays in memory until a
 * flush or close. Streams that share a file place new blocks by a common tail function.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/exception/Exceptions.hpp"
#include "core/storage/BlockIOStream.hpp"
#include "core/storage/CFile.hpp"
#include "support/TempDir.hpp"
#include "support/expect_throw.hpp"

namespace tvx
{
    namespace
    {

        using Bytes = std::vector<std::byte>;
        using test::descOf;

        // Blocks this small make chunks of a few dozen bytes cross from one to the next and keep
        // expected positions easy to work out by hand. Block addresses are written as multiples of
        // it, so 2 * B is 128.
        constexpr std::uint32_t B = 64;
        const char *const DECODE_ERROR = "Data decoding error: corrupt data detected\n";

        // Bytes of a block that hold chunk data: 48 with checksums, 56 without. Behind them come
        // the 8-byte address of the next block and, with checksums, the block's checksum in the
        // final 8 bytes. Tests use the result both as a capacity and as the offset of that
        // address.
        std::uint32_t dataArea(bool checksums) { return B - (checksums ? 16 : 8); }

        // Makes payloads that differ by seed and by position: seed 1 gives 32, 39, 46 and so on,
        // modulo 256. As 7 is odd, the sequence repeats only after 256 bytes, so a piece taken
        // from the wrong place shows up in a comparison.
        Bytes pattern(std::size_t n, unsigned seed)
        {
            Bytes bytes(n);
            for (std::size_t i = 0; i < n; ++i) {
                bytes[i] = std::byte(static_cast<unsigned char>(seed * 31 + i * 7 + 1));
            }
            return bytes;
        }

        // addChunk writes the 4-byte size, and appendToChunk then has to supply that many bytes
        // before the next addChunk is accepted. The address is that of the size field, not of the
        // payload. Nothing is flushed here: blocks the chunk has filled can be in the file while
        // its end is still in the stream's buffer.
        void append(BlockIOStream &stream, const Bytes &chunk, std::uint64_t *address = nullptr)
        {
            stream.addChunk(static_cast<std::uint32_t>(chunk.size()), address);
            stream.appendToChunk(chunk.data(), chunk.size());
        }

        // Every further complete chunk.
        std::vector<Bytes> readAll(BlockIOStream &stream)
        {
            std::vector<Bytes> chunks;
            Bytes buffer;
            // A size of 0 ends the loop, both at the end of the stream and before a chunk that is
            // not complete yet. The buffer is reused from chunk to chunk, so only its first size
            // bytes belong to the current one.
            while (const std::uint64_t size = stream.readChunk(buffer, 0, nullptr)) {
                chunks.emplace_back(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(size));
            }
            return chunks;
        }

        std::uint64_t load64(const Bytes &bytes, std::size_t at)
        {
            std::uint64_t value;
            // Copying allows any offset, where a cast pointer could be misaligned. The value is in
            // the host's byte order, as it is in poke64.
            std::memcpy(&value, bytes.data() + at, sizeof(value));
            return value;
        }

        class BlockIOStreamTest : public ::testing::Test
        {
        protected:
            // Opening for output creates the file or cuts it to nothing. Tests that loop over rows
            // call this again, so that each row begins with an empty file.
            void SetUp() override { std::ofstream(m_path, std::ios::binary); }

            std::unique_ptr<CFile> open(AccessType access) { return std::make_unique<CFile>(m_path, access); }

            Bytes fileBytes(std::uint64_t offset, std::uint64_t length) const
            {
                std::ifstream in(m_path, std::ios::binary);
                in.seekg(static_cast<std::streamoff>(offset));
                // The bytes start as zeros, and a read that stops at the end of the file leaves
                // the rest that way. Zeros alone therefore don't show that a block is in the file;
                // tests check fileSize() where that matters.
                Bytes bytes(length);
                in.read(reinterpret_cast<char *>(bytes.data()), static_cast<std::streamsize>(length));
                return bytes;
            }

            std::uint64_t fileSize() const
            {
                std::ifstream in(m_path, std::ios::binary | std::ios::ate);
                // Opened at the end, so the position is the length. What a stream still holds in
                // its buffer is not counted, which lets tests tell a written block from a pending
                // one.
                return static_cast<std::uint64_t>(in.tellg());
            }

            void poke(std::uint64_t offset, const Bytes &bytes)
            {
                // Both in and out are needed, since out alone would cut the file to nothing.
                // Writing beyond the end lengthens the file and the gap reads as zeros, which is
                // how a test makes a block that looks reserved but unwritten.
                std::fstream out(m_path, std::ios::binary | std::ios::in | std::ios::out);
                out.seekp(static_cast<std::streamoff>(offset));
                out.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
            }

            void poke64(std::uint64_t offset, std::uint64_t value)
            {
                Bytes bytes(8);
                std::memcpy(bytes.data(), &value, 8);
                poke(offset, bytes);
            }

            // Has to stay above m_path, whose initializer uses it: members are initialized in the
            // order they are declared.
            test::TempDir m_dir{"tvx-blockio"};
            std::string m_path = m_dir.file("s");
        };

        // Runs its tests once with block checksums off and once with them on. Expected positions
        // must be given through area() or checksums(), as the data area is 56 bytes in one mode
        // and 48 in the other.
        class BlockIOStreamModes : public BlockIOStreamTest, public ::testing::WithParamInterface<bool>
        {
        protected:
            bool checksums() const { return GetParam(); }
            std::uint32_t area() const { return dataArea(GetParam()); }
        };

        INSTANTIATE_TEST_SUITE_P(Checksums, BlockIOStreamModes, ::testing::Bool(),
                                 [](const auto &info) { return info.param ? "on" : "off"; });

        TEST_P(BlockIOStreamModes, AStreamBeyondTheFileIsEmptyAndItsFirstFlushWritesOneEmptyBlock)
        {
            {
                auto file = open(AccessType::READ_ONLY);
                BlockIOStream reader(*file, 0, B, {}, AccessType::READ_ONLY, checksums());
                EXPECT_TRUE(reader.eos());
                EXPECT_TRUE(readAll(reader).empty());
            }
            auto file = open(AccessType::READ_WRITE);
            BlockIOStream writer(*file, 0, B, {}, AccessType::READ_WRITE, checksums());
            EXPECT_TRUE(writer.eos());
            // The first block counts as taken even while the file is empty, so a further block
            // would be placed at 64 and not at 0.
            EXPECT_EQ(writer.tail(), B);
            writer.flush(true);
            ASSERT_EQ(fileSize(), B);
            Bytes expected(B);
            if (checksums()) {
                // Zeros alone would never verify: the seed and offset are in the word.
                std::memcpy(expected.data() + B - 8, &BLOCK_CHECKSUM_SEED, 8);
            }
            EXPECT_EQ(fileBytes(0, B), expected);
            auto again = open(AccessType::READ_ONLY);
            BlockIOStream reader(*again, 0, B, {}, AccessType::READ_ONLY, checksums());
            // The block is in the file now, so the reader isn't at its end from the start. It gets
            // there only when readChunk looks for a size and finds zero.
            EXPECT_FALSE(reader.eos());
            EXPECT_TRUE(readAll(reader).empty());
            EXPECT_TRUE(reader.eos());
        }

        TEST_P(BlockIOStreamModes, A20000ByteChunkFillsTheFirstDataAreaAndGoesOnInANewBlock)
        {
            constexpr std::uint32_t big = 16384;
            const std::uint32_t area = big - (checksums() ? 16 : 8);
            EXPECT_EQ(area, checksums() ? 16368u : 16376u);
            const Bytes chunk = pattern(20000, 3);
            {
                auto file = open(AccessType::READ_WRITE);
                BlockIOStream writer(*file, 0, big, {}, AccessType::READ_WRITE, checksums());
                // Starts at 1 so that the 0 expected below must have been stored by the call.
                std::uint64_t address = 1;
                append(writer, chunk, &address);
                EXPECT_EQ(address, 0u);
                // tell() is an address in the file. With checksums the first block takes 16368 of
                // the 20004 bytes and 3636 go to the block at 16384, giving 20020; without them it
                // is 16376, 3628 and 20012.
                EXPECT_EQ(writer.tell(), big + 20004 - area);
                EXPECT_EQ(writer.tellBlock(), std::make_pair(std::uint64_t(1), std::uint64_t(20004 - area)));
                EXPECT_EQ(writer.getStreamPos().first, big);
                writer.close();
            }
            EXPECT_EQ(fileSize(), 2u * big);
            EXPECT_EQ(load64(fileBytes(0, big), area), big);
            auto file = open(AccessType::READ_ONLY);
            BlockIOStream reader(*file, 0, big, {}, AccessType::READ_ONLY, checksums());
            EXPECT_EQ(readAll(reader), std::vector<Bytes>{chunk});
        }

        TEST_P(BlockIOStreamModes, ASizeFieldSplitTwoAndTwoReadsBack)
        {
            // The first chunk with its size field takes area() - 2 bytes, so 2 of the next size
            // field's 4 bytes end the first block and the other 2 open the second. With checksums
            // the field starts at 46. The last chunk, of 192 bytes, then spans several blocks.
            const std::vector<Bytes> chunks = {pattern(area() - 6, 1), pattern(10, 2), pattern(3 * B, 5)};
            std::vector<std::uint64_t> addresses;
            {
                auto file = open(AccessType::READ_WRITE);
                BlockIOStream writer(*file, 0, B, {}, AccessType::READ_WRITE, checksums());
                for (const auto &chunk : chunks) {
                    // The pointer to the new element is good only for this call, as a later
                    // emplace_back can move the vector's contents.
                    append(writer, chunk, &addresses.emplace_back());
                }
                writer.close();
            }
            EXPECT_EQ(addresses[1], area() - 2);
            auto file = open(AccessType::READ_ONLY);
            BlockIOStream reader(*file, 0, B, {}, AccessType::READ_ONLY, checksums());
            Bytes buffer;
            for (std::size_t i = 0; i < chunks.size(); ++i) {
                std::uint64_t address = 0;
                ASSERT_EQ(reader.readChunk(buffer, 0, &address), chunks[i].size()) << i;
                EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + chunks[i].size()), chunks[i]) << i;
                EXPECT_EQ(address, addresses[i]) << i;
            }
            EXPECT_EQ(reader.readChunk(buffer, 0, nullptr), 0u);
        }

        TEST_P(BlockIOStreamModes, TellAtTheEndOfADataAreaThenOneByteFurther)
        {
            auto file = open(AccessType::READ_WRITE);
            BlockIOStream writer(*file, 0, B, {}, AccessType::READ_WRITE, checksums());
            const Bytes area_bytes = pattern(area(), 4);
            writer.write(area_bytes.data(), area_bytes.size());
            // Filling the data area doesn't open the next block yet. tell() stays at the end of
            // this one, 48 or 56, while tellBlock() already counts the same place as the start of
            // block 1.
            EXPECT_EQ(writer.tell(), B - (checksums() ? 16 : 8));
            EXPECT_EQ(writer.tellBlock(), std::make_pair(std::uint64_t(1), std::uint64_t(0)));
            const std::byte one{0x5A};
            std::uint64_t address = 0;
            writer.write(&one, 1, &address);
            // The next block is opened by the byte that needs it. The address is therefore 64,
            // where the byte really went, and not the 48 or 56 that tell() gave before the write.
            EXPECT_EQ(writer.tell(), B + 1);
            EXPECT_EQ(address, B);
            writer.flush(true);
            EXPECT_EQ(fileBytes(B, 1), Bytes{one});
        }

        TEST_P(BlockIOStreamModes, ANewBlockGoesBehindWhatOtherStreamsPlaced)
        {
            auto file = open(AccessType::READ_WRITE);
            std::unique_ptr<BlockIOStream> first, second;
            // Gives the first address behind both streams. It dereferences both pointers, so it
            // must not run before the second stream exists; here blocks are placed only by the
            // appends below.
            const auto tail = [&] { return std::max(first->tail(), second->tail()); };
            first = std::make_unique<BlockIOStream>(*file, 0, B, tail, AccessType::READ_WRITE, checksums());
            second = std::make_unique<BlockIOStream>(*file, B, B, tail, AccessType::READ_WRITE, checksums());
            const Bytes a = pattern(area(), 1), b = pattern(2 * area(), 2), c = pattern(area(), 3);
            append(*second, b);
            // With its size field the chunk is 2 * area() + 4 bytes: it fills the blocks at B and
            // 2B and leaves 4 bytes for one at 3B. The second stream's tail is then 4B.
            EXPECT_EQ(second->getStreamPos().first, 3 * B);
            append(*first, a);
            // Not at its own end (B), but behind the second stream's last block.
            EXPECT_EQ(first->getStreamPos().first, 4 * B);
            append(*first, c);
            first->close();
            second->close();
            // The first stream jumps over the second's three blocks, so a stream's blocks need not
            // be neighbours and only the stored address leads from one to the next.
            EXPECT_EQ(load64(fileBytes(0, B), area()), 4 * B);
            EXPECT_EQ(load64(fileBytes(B, B), area()), 2 * B);
            auto reading = open(AccessType::READ_ONLY);
            BlockIOStream r1(*reading, 0, B, {}, AccessType::READ_ONLY, checksums());
            BlockIOStream r2(*reading, B, B, {}, AccessType::READ_ONLY, checksums());
            EXPECT_EQ(readAll(r1), (std::vector<Bytes>{a, c}));
            EXPECT_EQ(readAll(r2), std::vector<Bytes>{b});
        }

        TEST_F(BlockIOStreamTest, ADamagedChecksumEndsTheStreamWithoutChecksumsTheBytesAreTaken)
        {
            const std::vector<Bytes> chunks = {pattern(20, 1), pattern(60, 2), pattern(5, 3)};
            struct Row
            {
                bool checksums;
                // A word of the second block, changed in the file.
                std::uint32_t word;
                std::size_t chunks_read;
            };
            // With checksums the first chunk ends at 24 in the first block and the second goes on
            // into the next, so damage there, to the checksum or the data, costs the second chunk
            // and what follows. Without checksums bytes 8 to 15 of that block are payload of the
            // second chunk: three chunks come back, one of them altered.
            const Row rows[] = {{true, B - 8, 1}, {true, 0, 1}, {false, 8, 3}};
            for (const auto &row : rows) {
                SetUp();
                {
                    auto file = open(AccessType::READ_WRITE);
                    BlockIOStream writer(*file, 0, B, {}, AccessType::READ_WRITE, row.checksums);
                    for (const auto &chunk : chunks) {
                        append(writer, chunk);
                    }
                    writer.close();
                }
                // Flipping a single bit is sure to change the word whatever it held, which writing
                // a fixed value would not be.
                poke64(B + row.word, load64(fileBytes(B + row.word, 8), 0) ^ 0x100);
                auto file = open(AccessType::READ_ONLY);
                BlockIOStream reader(*file, 0, B, {}, AccessType::READ_ONLY, row.checksums);
                const auto read = readAll(reader);
                ASSERT_EQ(read.size(), row.chunks_read) << row.checksums << " " << row.word;
                EXPECT_EQ(read[0], chunks[0]);
                if (!row.checksums) {
                    EXPECT_NE(read[1], chunks[1]);
                }
            }
        }

        TEST_P(BlockIOStreamModes, CloseWritesTheEndMarkOnlyInsideABlock)
        {
            struct Row
            {
                std::uint64_t payload;
                // Bytes the close writes after a flush.
                std::uint64_t written_by_close;
            };
            // A payload of 10 ends at 14, inside the block, so close has an end mark to write.
            // area() - 4 and the size field fill the data area exactly and nothing is left to
            // write. One byte more reaches into a second block, which again needs the mark.
            const Row rows[] = {{10, B}, {area() - 4, 0}, {area() - 3, B}};
            for (const auto &row : rows) {
                SetUp();
                auto file = open(AccessType::READ_WRITE);
                BlockIOStream writer(*file, 0, B, {}, AccessType::READ_WRITE, checksums());
                append(writer, pattern(row.payload, 1));
                // Gets the chunk itself into the file first, so that the count taken next grows
                // only by what close writes.
                writer.flush(true);
                const std::uint64_t before = file->getIOBytes().second;
                const auto [block, offset] = writer.getStreamPos();
                writer.close();
                EXPECT_EQ(file->getIOBytes().second - before, row.written_by_close) << row.payload;
                if (row.written_by_close != 0) {
                    EXPECT_EQ(fileBytes(block + offset % B, 4), Bytes(4)) << row.payload;
                }
                // A second close does nothing.
                writer.close();
                EXPECT_EQ(file->getIOBytes().second - before, row.written_by_close) << row.payload;
            }
        }

        TEST_P(BlockIOStreamModes, AFollowerOnASecondReadOnlyHandleKeepsUp)
        {
            auto write_file = open(AccessType::READ_WRITE);
            BlockIOStream writer(*write_file, 0, B, {}, AccessType::READ_WRITE, checksums());
            auto read_file = open(AccessType::READ_ONLY);
            BlockIOStream reader(*read_file, 0, B, {}, AccessType::READ_ONLY, checksums());
            EXPECT_FALSE(reader.refresh());

            std::vector<Bytes> written, followed;
            Bytes buffer;
            // Reads until no chunk is complete, then lets refresh look for more. It returns only
            // when both find nothing, as a refresh that succeeds can uncover several chunks at
            // once.
            const auto follow = [&] {
                for (;;) {
                    if (const std::uint64_t size = reader.readChunk(buffer, 0, nullptr)) {
                        followed.emplace_back(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(size));
                    } else if (!reader.refresh()) {
                        return;
                    }
                }
            };
            // Each round moves the position within a block: with checksums a round writes 208 +
            // round bytes, which is 16 + round beyond whole data areas of 48. Size fields and
            // chunk ends so fall on many different offsets over the 12 rounds.
            for (unsigned round = 0; round < 12; ++round) {
                // Sizes that end inside blocks, on their ends, and span several.
                for (const std::size_t size : {3u, 17u, static_cast<unsigned>(area()) - 4, 2u * B + round}) {
                    written.push_back(pattern(size, round));
                    append(writer, written.back());
                }
                if (round % 3 == 2) {
                    // Unflushed: the reader sees only whole chunks of the blocks in the file.
                    follow();
                    EXPECT_LE(followed.size(), written.size());
                }
                writer.flush(true);
                follow();
                EXPECT_EQ(followed, written) << round;
                EXPECT_FALSE(reader.refresh());
            }
        }

        TEST_F(BlockIOStreamTest, RefreshBeforeTheEndTouchesNoFileAndIsForReadersOnly)
        {
            {
                auto file = open(AccessType::READ_WRITE);
                BlockIOStream writer(*file, 0, B, {}, AccessType::READ_WRITE, true);
                append(writer, pattern(5, 1));
                writer.close();
                EXPECT_EQ(descOf<InternalException>([&] { writer.refresh(); }),
                          "BlockIOStream::refresh only allowed for read-only streams\n");
            }
            auto file = open(AccessType::READ_ONLY);
            BlockIOStream reader(*file, 0, B, {}, AccessType::READ_ONLY, true);
            const auto before = file->getIOBytes();
            // The reader has read no chunk yet and isn't at its end, so refresh can answer true
            // from what it knows. The unchanged byte counts show that it neither reads nor writes
            // for that.
            EXPECT_TRUE(reader.refresh());
            EXPECT_EQ(file->getIOBytes(), before);
            EXPECT_EQ(readAll(reader).size(), 1u);
            // Now the reader is at the end and nothing was added, so the answer turns to false.
            EXPECT_FALSE(reader.refresh());
        }

        TEST_P(BlockIOStreamModes, AChunkWhoseSecondBlockIsNotInTheFileIsReadOnceItIs)
        {
            auto write_file = open(AccessType::READ_WRITE);
            BlockIOStream writer(*write_file, 0, B, {}, AccessType::READ_WRITE, checksums());
            // The first chunk ends at 12, where the second's size field begins. Of that chunk's
            // area() bytes, area() - 16 fit into the first block and 16 are left for the second.
            const Bytes first = pattern(8, 1), spanning = pattern(area(), 2);
            append(writer, first);
            std::uint64_t address = 0;
            // Moving on writes the first block, link included; the second stays here.
            append(writer, spanning, &address);
            // This pushes out what the file object holds, not the stream's own current block, so
            // the file ends after the first block although that block links on.
            write_file->flush();
            ASSERT_EQ(fileSize(), B);

            auto read_file = open(AccessType::READ_ONLY);
            BlockIOStream reader(*read_file, 0, B, {}, AccessType::READ_ONLY, checksums());
            Bytes buffer;
            EXPECT_EQ(reader.readChunk(buffer, 0, nullptr), first.size());
            EXPECT_EQ(reader.readChunk(buffer, 0, nullptr), 0u);
            // Back on the size field, not somewhere inside the chunk.
            EXPECT_EQ(reader.tell(), address);
            // An incomplete chunk must not make the buffer grow beyond the chunk's own size, here
            // area().
            EXPECT_LE(buffer.size(), std::max(first.size(), std::size_t(area())));
            EXPECT_FALSE(reader.refresh());
            EXPECT_EQ(reader.readChunk(buffer, 0, nullptr), 0u);

            writer.flush(true);
            EXPECT_TRUE(reader.refresh());
            ASSERT_EQ(reader.readChunk(buffer, 0, nullptr), spanning.size());
            EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + spanning.size()), spanning);
            EXPECT_EQ(reader.readChunk(buffer, 0, nullptr), 0u);
        }

        // Two streams of one file: the first's next block is placed, then the second
        // takes one behind it and writes it, so the first's lies in the file unwritten.
        struct TwoStreams
        {
            // Declared before the streams, which work on it: members are destroyed in reverse
            // order, so the streams go first.
            std::unique_ptr<CFile> m_file;
            std::unique_ptr<BlockIOStream> m_first, m_second;

            TwoStreams(const std::string &path, bool checksums)
                : m_file(std::make_unique<CFile>(path, AccessType::READ_WRITE))
            {
                open(checksums);
            }

            // Builds both streams and then reads each to its end, because appending and tail() are
            // refused anywhere else. Over an empty file the reads find nothing; over an existing
            // one they leave each stream behind its last whole chunk.
            void open(bool checksums)
            {
                // Captures this, so the object has to stay where it is as long as its streams are
                // in use. It also needs both streams to exist, and so must not be called while the
                // first is being built.
                const auto tail = [this] { return std::max(m_first->tail(), m_second->tail()); };
                m_first =
                    std::make_unique<BlockIOStream>(*m_file, 0, B, tail, AccessType::READ_WRITE, checksums);
                m_second =
                    std::make_unique<BlockIOStream>(*m_file, B, B, tail, AccessType::READ_WRITE, checksums);
                readAll(*m_first);
                readAll(*m_second);
            }
        };

        TEST_F(BlockIOStreamTest, AChunkGoingOnIntoAnUnwrittenBlockIsNotRead)
        {
            TwoStreams streams(m_path, true);
            const Bytes spanning = pattern(dataArea(true) + 10, 1);
            append(*streams.m_first, spanning);
            EXPECT_EQ(streams.m_first->getStreamPos().first, 2 * B);
            // The first stream holds 0 and 2B, with 14 bytes of its chunk waiting in memory. This
            // chunk takes 53 bytes with its size, so 5 of them go to a block at 3B, and writing
            // that one stretches the file over the gap at 2B.
            append(*streams.m_second, pattern(dataArea(true) + 1, 2));
            streams.m_second->flush(true);
            // The first stream's second block lies inside the file, all zeros.
            ASSERT_EQ(fileSize(), 4 * B);
            EXPECT_EQ(fileBytes(2 * B, B), Bytes(B));

            auto read_file = open(AccessType::READ_ONLY);
            BlockIOStream reader(*read_file, 0, B, {}, AccessType::READ_ONLY, true);
            // The size of the file says the block at 2B is there, but a block of zeros fails its
            // checksum. Taking it would hand out a chunk with 14 zero bytes at its end; instead
            // the reader stays at the chunk's start.
            EXPECT_TRUE(readAll(reader).empty());
            EXPECT_EQ(reader.tell(), 0u);
            EXPECT_FALSE(reader.refresh());

            streams.m_first->flush(true);
            EXPECT_TRUE(reader.refresh());
            EXPECT_EQ(readAll(reader), std::vector<Bytes>{spanning});
        }

        TEST_F(BlockIOStreamTest, AChunkWhoseLastZeroBytesOpenANewBlockReadsBackAfterReopen)
        {
            const std::uint32_t area = dataArea(true);
            // The chunk is 50 bytes, 54 with its size: 48 fill the first block and the 6 zeros go
            // alone into the second.
            Bytes chunk = pattern(area - 4 + 6, 1);
            std::fill(chunk.end() - 6, chunk.end(), std::byte{0});
            {
                auto file = open(AccessType::READ_WRITE);
                BlockIOStream writer(*file, 0, B, {}, AccessType::READ_WRITE, true);
                append(writer, chunk);
                writer.close();
            }
            // The second block holds nothing but zeros and its checksum.
            const Bytes second = fileBytes(B, B);
            EXPECT_EQ(Bytes(second.begin(), second.end() - 8), Bytes(B - 8));
            // The checksum of zeros contributes nothing, so the word is just the seed combined
            // with the block's offset of 64. It is what separates this written block, which must
            // be read, from a gap that was never written.
            EXPECT_EQ(load64(second, B - 8), BLOCK_CHECKSUM_SEED ^ B);
            auto file = open(AccessType::READ_ONLY);
            BlockIOStream reader(*file, 0, B, {}, AccessType::READ_ONLY, true);
            EXPECT_EQ(readAll(reader), std::vector<Bytes>{chunk});
        }

        TEST_P(BlockIOStreamModes, AWriterReopenedOverHalfAChunkWritesOverIt)
        {
            const Bytes first = pattern(6, 1);
            // An unfinished chunk whose bytes would read as a chunk "abc" behind a
            // 5-byte chunk written over its start.
            Bytes orphan = pattern(2 * area(), 2);
            // The orphan's size field is at 10 and its payload starts at 14. A 5-byte chunk
            // written at 10 ends at 19, which is payload index 5, so the size 3 and "abc" placed
            // there would be read as the next chunk if the old bytes were left behind the new one.
            const unsigned char fake[] = {3, 0, 0, 0, 'a', 'b', 'c'};
            std::memcpy(orphan.data() + 5, fake, sizeof(fake));
            {
                auto file = open(AccessType::READ_WRITE);
                // The tail function is spelled out because make_unique can't deduce a type from
                // bare braces.
                auto writer = std::make_unique<BlockIOStream>(*file, 0, B, BlockIOStream::TailFunction{},
                                                              AccessType::READ_WRITE, checksums());
                append(*writer, first);
                append(*writer, orphan);
                // Dies: its last block never reaches the file.
            }
            const Bytes shorter = pattern(5, 3), longer = pattern(3 * area(), 4);
            {
                auto file = open(AccessType::READ_WRITE);
                BlockIOStream writer(*file, 0, B, {}, AccessType::READ_WRITE, checksums());
                // The half chunk isn't returned, and the writer stops at its start, which is where
                // the next append goes.
                EXPECT_EQ(readAll(writer), std::vector<Bytes>{first});
                append(writer, shorter);
                writer.flush(true);
                auto read_file = open(AccessType::READ_ONLY);
                BlockIOStream reader(*read_file, 0, B, {}, AccessType::READ_ONLY, checksums());
                EXPECT_EQ(readAll(reader), (std::vector<Bytes>{first, shorter}));
                append(writer, longer);
                writer.close();
            }
            auto file = open(AccessType::READ_ONLY);
            BlockIOStream reader(*file, 0, B, {}, AccessType::READ_ONLY, checksums());
            EXPECT_EQ(readAll(reader), (std::vector<Bytes>{first, shorter, longer}));
        }

        TEST_P(BlockIOStreamModes, AWriterThatFillsTheBlockOfAnOrphanLeavesNoWayIntoItsOtherBlocks)
        {
            // An unfinished chunk over four blocks, the last one never written; the
            // second begins with bytes that read as a chunk "abc".
            Bytes orphan = pattern(3 * area(), 5);
            // Payload index area() - 4 is the first byte of the second block, as the size field
            // takes 4 bytes of the first. A reader led there would find a chunk of 3 bytes and
            // then four zeros that look like an end mark.
            const unsigned char fake[] = {3, 0, 0, 0, 'a', 'b', 'c', 0, 0, 0, 0};
            std::memcpy(orphan.data() + area() - 4, fake, sizeof(fake));
            {
                auto file = open(AccessType::READ_WRITE);
                auto writer = std::make_unique<BlockIOStream>(*file, 0, B, BlockIOStream::TailFunction{},
                                                              AccessType::READ_WRITE, checksums());
                append(*writer, orphan);
            }
            const Bytes filler = pattern(area() - 4, 6), next = pattern(7, 7);
            auto file = open(AccessType::READ_WRITE);
            BlockIOStream writer(*file, 0, B, {}, AccessType::READ_WRITE, checksums());
            EXPECT_TRUE(readAll(writer).empty());
            // The new chunk ends exactly at the end of the block's data area.
            append(writer, filler);
            // The new chunk leaves no room for an end mark, so only the stored address decides
            // whether a reader goes on. If the orphan's address stayed in the block, the reader
            // below would also return "abc", even with checksums, since that block was properly
            // written by this stream.
            writer.flush(true);
            {
                auto read_file = open(AccessType::READ_ONLY);
                BlockIOStream reader(*read_file, 0, B, {}, AccessType::READ_ONLY, checksums());
                EXPECT_EQ(readAll(reader), std::vector<Bytes>{filler});
            }
            append(writer, next);
            writer.close();
            auto read_file = open(AccessType::READ_ONLY);
            BlockIOStream reader(*read_file, 0, B, {}, AccessType::READ_ONLY, checksums());
            EXPECT_EQ(readAll(reader), (std::vector<Bytes>{filler, next}));
        }

        TEST_F(BlockIOStreamTest, ASizeFieldGoingOnIntoAnUnwrittenBlockIsReadOnceThatBlockIs)
        {
            // Big enough blocks for a chunk of 256 bytes (low size byte 0) in one block.
            constexpr std::uint32_t block = 512;
            // The data area is 496 bytes. The first chunk takes 491 and its size field 4, which
            // leaves a single byte. The size 256 is stored as 0, 1, 0, 0, so that byte is the
            // zero.
            const std::uint32_t area = block - 16;
            const Bytes first = pattern(area - 5, 1), second = pattern(256, 2);
            auto file = open(AccessType::READ_WRITE);
            BlockIOStream writer(*file, 0, block, {}, AccessType::READ_WRITE, true);
            append(writer, first);
            // The size field: its zero low byte ends the first block, the rest
            // opens the second, which stays in the writer's buffer.
            append(writer, second);
            file->flush();
            ASSERT_EQ(fileSize(), block);
            // Something else is written behind it: the second block is a hole.
            poke(2 * block, Bytes(block, std::byte(1)));
            auto read_file = open(AccessType::READ_ONLY);
            BlockIOStream reader(*read_file, 0, block, {}, AccessType::READ_ONLY, true);
            // The zero byte and the zeros of the gap together look like a size of 0, which would
            // mean the end. The reader must not settle on that, or the refresh after the flush
            // would not bring up the second chunk.
            EXPECT_EQ(readAll(reader), std::vector<Bytes>{first});
            writer.flush(true);
            EXPECT_TRUE(reader.refresh());
            EXPECT_EQ(readAll(reader), std::vector<Bytes>{second});
        }

        TEST_P(BlockIOStreamModes, ALinkBeyondTheFileLeftByADeadWriterIsNotFollowedIntoAnotherStreamsBlock)
        {
            const Bytes small = pattern(5, 1), spanning = pattern(area() + 10, 2);
            {
                TwoStreams streams(m_path, checksums());
                append(*streams.m_second, small);
                streams.m_second->flush(true);
                // Dies: the first block goes to the file linked to one that does not.
                append(*streams.m_first, pattern(area() + 10, 3));
                // The first stream's new block was placed at 2B, behind the second's only one. Its
                // address is in the file, but the 14 bytes meant for it are not, so the file still
                // ends at 2B.
                ASSERT_EQ(fileSize(), 2 * B);
            }
            const Bytes mine = pattern(area() + 20, 4);
            {
                TwoStreams streams(m_path, checksums());
                // The dead link's block stays the first stream's: the second
                // stream's next block goes behind it.
                append(*streams.m_second, spanning);
                streams.m_second->flush(true);
                // 3B shows that the block at 2B stayed reserved. Had the second stream been given
                // 2B, the first stream's old address would lead straight into it.
                EXPECT_EQ(load64(fileBytes(B, B), area()), 3 * B);
                append(*streams.m_first, mine);
                streams.m_first->close();
                streams.m_second->close();
            }
            auto file = open(AccessType::READ_ONLY);
            BlockIOStream first(*file, 0, B, {}, AccessType::READ_ONLY, checksums());
            EXPECT_EQ(readAll(first), std::vector<Bytes>{mine});
            BlockIOStream second(*file, B, B, {}, AccessType::READ_ONLY, checksums());
            EXPECT_EQ(readAll(second), (std::vector<Bytes>{small, spanning}));
        }

        TEST_F(BlockIOStreamTest, AWriterTakesAnUnverifiableLinkedBlockAsNew)
        {
            const std::uint32_t area = dataArea(true);
            {
                TwoStreams streams(m_path, true);
                // Goes on into a block at 2B that is kept in memory. The next chunk then takes 3B,
                // and writing it leaves 2B as zeros inside the file.
                append(*streams.m_first, pattern(area + 10, 1));
                append(*streams.m_second, pattern(area + 1, 2));
                streams.m_second->flush(true);
                // The first stream dies with its second block unwritten: a hole.
            }
            const Bytes one = pattern(area + 20, 3), two = pattern(2 * area, 4);
            {
                TwoStreams streams(m_path, true);
                // A flush before anything is appended must not upset where the writer goes on. The
                // chunks after it are flushed one by one, so the linked block is written while
                // still being filled.
                streams.m_first->flush(true);
                append(*streams.m_first, one);
                streams.m_first->flush(true);
                append(*streams.m_first, two);
                streams.m_first->flush(true);
                // The address still says 2B: the writer filled the block that failed its checksum
                // as an empty one of its own, instead of placing another at the end of the file.
                EXPECT_EQ(load64(fileBytes(0, B), area), 2 * B);
            }
            auto file = open(AccessType::READ_ONLY);
            BlockIOStream reader(*file, 0, B, {}, AccessType::READ_ONLY, true);
            EXPECT_EQ(readAll(reader), (std::vector<Bytes>{one, two}));
        }

        TEST_P(BlockIOStreamModes, PositionsSavedAndRestored)
        {
            // The first two chunks take 11 and 68 bytes, so the position saved after them lies in
            // the second block, at 31 with checksums or 23 without. Restoring it has to load the
            // right block as well as the offset.
            const std::vector<Bytes> chunks = {pattern(7, 1), pattern(B, 2), pattern(9, 3)};
            {
                auto file = open(AccessType::READ_WRITE);
                BlockIOStream writer(*file, 0, B, {}, AccessType::READ_WRITE, checksums());
                for (const auto &chunk : chunks) {
                    append(writer, chunk);
                }
                writer.close();
            }
            auto file = open(AccessType::READ_ONLY);
            BlockIOStream reader(*file, 0, B, {}, AccessType::READ_ONLY, checksums());
            Bytes buffer;
            reader.readChunk(buffer, 0, nullptr);
            reader.readChunk(buffer, 0, nullptr);
            const auto after_second = reader.getStreamPos();
            BlockIOStream::State state;
            reader.saveState(state);
            EXPECT_EQ(readAll(reader), std::vector<Bytes>{chunks[2]});
            reader.setStreamPos(after_second);
            EXPECT_EQ(readAll(reader), std::vector<Bytes>{chunks[2]});
            reader.setStreamPosHead();
            EXPECT_EQ(readAll(reader), chunks);
            reader.restoreState(state);
            EXPECT_EQ(reader.getStreamPos(), after_second);
            EXPECT_EQ(readAll(reader), std::vector<Bytes>{chunks[2]});

            // The stream has two blocks and the file ends at 128, so there is no block at 320 to
            // load. That is an InternalException, unlike the IOException for an offset that can't
            // be right within an existing block.
            EXPECT_EQ(descOf<InternalException>([&] { reader.setStreamPos(5 * B, 0); }),
                      "BlockIOStream unable to set position in stream\n");
            EXPECT_EQ(descOf<InternalException>([&] { reader.restoreState({5 * B, 2, 0, false}); }),
                      "BlockIOStream unable to restore state\n");
            // A stored position outside the block's data area is damage.
            EXPECT_EQ(descOf<IOException>([&] { reader.setStreamPos(0, B - 4); }), DECODE_ERROR);
        }

        TEST_F(BlockIOStreamTest, TheEndOfAStreamNeverWrittenIsRestored)
        {
            // The file reaches past the stream's first block, which reads as zeros.
            poke(0, Bytes(2 * B));
            auto file = open(AccessType::READ_ONLY);
            BlockIOStream reader(*file, 0, B, {}, AccessType::READ_ONLY, true);
            EXPECT_TRUE(reader.eos());
            BlockIOStream::State state;
            reader.saveState(state);
            // The state names a block that fails its checksum. Restoring it must still work,
            // because being at the end there is a valid position and not damage.
            reader.restoreState(state);
            EXPECT_TRUE(reader.eos());
            EXPECT_EQ(reader.tell(), 0u);
        }

        // Walks one writer through the three refusals in turn. After the first append it is both
        // modified and in the middle of a chunk, and the modification is what gets reported; the
        // flush removes that and brings out the unfinished chunk.
        TEST_F(BlockIOStreamTest, SaveStateRefusals)
        {
            auto file = open(AccessType::READ_WRITE);
            BlockIOStream writer(*file, 0, B, {}, AccessType::READ_WRITE, true);
            BlockIOStream::State state;
            writer.addChunk(10);
            writer.appendToChunk("12345", 5);
            EXPECT_EQ(descOf<InternalException>([&] { writer.saveState(state); }),
                      "BlockIOStream::saveState: stream is modified, must be flushed first\n");
            writer.flush(true);
            EXPECT_EQ(descOf<InternalException>([&] { writer.saveState(state); }),
                      "BlockIOStream::saveState: chunk is not finished\n");
            // A chunk can be filled in pieces, with a flush between them, as long as they add up
            // to the 10 bytes announced.
            writer.appendToChunk("67890", 5);
            writer.close();
            EXPECT_EQ(descOf<InternalException>([&] { writer.saveState(state); }),
                      "BlockIOStream::saveState: stream is closed\n");
        }

        TEST_F(BlockIOStreamTest, Refusals)
        {
            {
                auto file = open(AccessType::READ_WRITE);
                BlockIOStream writer(*file, 0, B, {}, AccessType::READ_WRITE, true);
                append(writer, pattern(10, 1));
                writer.close();
            }
            auto ro = open(AccessType::READ_ONLY);
            auto rw = open(AccessType::READ_WRITE);
            BlockIOStream reader(*ro, 0, B, {}, AccessType::READ_ONLY, true);
            BlockIOStream plain(*rw, 0, B, {}, AccessType::READ_WRITE, false);
            // Neither this writer nor the reader has read its chunk yet. Several rows below depend
            // on that: tail() and addChunk() are refused because the streams are not at their end.
            BlockIOStream summed(*rw, 0, B, {}, AccessType::READ_WRITE, true);
            Bytes buffer;
            struct Row
            {
                std::function<void()> call;
                const char *message;
            };
            // 60 is no multiple of 8, and 16 with checksums would leave a data area of 0. B - 7 is
            // 57, one byte more than the 56 a block holds without checksums. The expected size 11
            // clashes with the 10-byte chunk in the file.
            const Row rows[] = {
                {[&] { BlockIOStream(*rw, 0, 60, {}, AccessType::READ_WRITE, false); },
                 "BlockIOStream block size must be 64-bit padded\n"},
                {[&] { BlockIOStream(*rw, 0, 16, {}, AccessType::READ_WRITE, true); },
                 "BlockIOStream block size must be 64-bit padded\n"},
                {[&] { BlockIOStream(*ro, 0, B, {}, AccessType::READ_WRITE, false); },
                 "BlockIOStream unable to write to read-only file\n"},
                {[&] { reader.tail(); }, "BlockIOStream::tail: Failed (must be EOS)\n"},
                {[&] { reader.addChunk(1); }, "BlockIOStream unable to append to read-only stream\n"},
                {[&] { summed.addChunk(1); }, "BlockIOStream unable to append to stream\n"},
                {[&] { reader.readChunk(buffer, 11, nullptr); }, "BlockIOStream::readChunk: chunk size mismatch\n"},
                {[&] { reader.readChunk(); }, "BlockIOStream::readChunk() operation not supported\n"},
                {[&] { plain.writeToChunk(0, buffer.data(), B - 7); }, "BlockIOStream::writeChunk: invalid chunk size\n"},
                {[&] { summed.writeToChunk(0, buffer.data(), 4); },
                 "BlockIOStream::writeToChunk not allowed with checksums enabled\n"},
                {[&] { plain.readFromChunk(0, buffer.data(), B - 7); }, "BlockIOStream::readChunk: invalid chunk size\n"},
            };
            // The calls capture the buffer by reference and ask for its data only when they run,
            // so resizing it after the table is built is in time.
            buffer.resize(B);
            for (const auto &row : rows) {
                EXPECT_EQ(descOf<InternalException>(row.call), row.message);
            }
            // Appending: only at the end, only as much as the chunk owes.
            readAll(summed);
            // Allowed now that the stream was read to its end. The append of 4 is refused whole,
            // so the chunk still owes its 3 bytes and the next addChunk is refused as well.
            summed.addChunk(3);
            EXPECT_EQ(descOf<InternalException>([&] { summed.appendToChunk("abcd", 4); }),
                      "BlockIOStream::appendToChunk: chunk size is too large\n");
            EXPECT_EQ(descOf<InternalException>([&] { summed.addChunk(1); }),
                      "BlockIOStream::addChunk: chunk is not finished\n");
        }

        TEST_F(BlockIOStreamTest, ChunksOverwrittenAndReadInPlace)
        {
            auto file = open(AccessType::READ_WRITE);
            BlockIOStream writer(*file, 0, B, {}, AccessType::READ_WRITE, false);
            Bytes image;
            // Lays out a chunk in memory the way it will be in the file: the 4-byte size, then the
            // payload the returned pointer gives access to. 52 and 4 make 56, one full data area,
            // so each such chunk has a block of its own.
            std::byte *payload = writer.prepareChunk(B - 12, image);
            ASSERT_EQ(image.size(), B - 8);
            EXPECT_EQ(payload, image.data() + 4);
            EXPECT_EQ(load64(Bytes(image.begin(), image.begin() + 8), 0) & 0xFFFFFFFF, B - 12);
            std::memset(payload, 0x11, B - 12);
            std::uint64_t first = 0, second = 0;
            writer.addChunk(B - 12, &first);
            writer.appendToChunk(payload, B - 12);
            std::memset(payload, 0x22, B - 12);
            writer.addChunk(B - 12, &second);
            writer.appendToChunk(payload, B - 12);
            writer.flush(true);
            EXPECT_EQ(std::make_pair(first, second), std::make_pair(std::uint64_t(0), std::uint64_t(B)));

            // Not the current block: straight to the file.
            std::memset(payload, 0x33, B - 12);
            // The image begins with the size field, so the address of the chunk is where it goes
            // and the size is rewritten with the same value.
            writer.writeToChunk(first, image.data(), image.size());
            Bytes read_back(B - 8);
            writer.readFromChunk(first, read_back.data(), read_back.size());
            EXPECT_EQ(read_back, image);
            // The current block: into its buffer, which the next flush writes.
            std::memset(payload, 0x44, B - 12);
            writer.writeToChunk(second, image.data(), image.size());
            writer.readFromChunk(second, read_back.data(), read_back.size());
            // readFromChunk takes the bytes from the file, so the 0x44 just put into the buffer is
            // not seen before the flush. Index 4 is the first payload byte.
            EXPECT_EQ(read_back[4], std::byte{0x22});
            writer.flush(true);
            writer.readFromChunk(second, read_back.data(), read_back.size());
            EXPECT_EQ(read_back, image);
        }

        TEST_P(BlockIOStreamModes, ADamagedSizeAllocatesOnlyWhatIsThere)
        {
            {
                auto file = open(AccessType::READ_WRITE);
                BlockIOStream writer(*file, 0, B, {}, AccessType::READ_WRITE, checksums());
                // Written with plain write, which checks nothing about chunks, so the file claims
                // almost 4 GiB and holds 192 bytes behind the claim.
                const std::uint32_t huge = 0xFFFFFFF0;
                writer.write(&huge, 4);
                const Bytes some = pattern(3 * B, 1);
                writer.write(some.data(), some.size());
                writer.flush(true);
            }
            auto file = open(AccessType::READ_ONLY);
            BlockIOStream reader(*file, 0, B, {}, AccessType::READ_ONLY, checksums());
            Bytes buffer;
            EXPECT_EQ(reader.readChunk(buffer, 0, nullptr), 0u);
            // The buffer may grow with the data found but not to the claimed size: 256 bytes at
            // the most. The reader then goes back to the size field at 0.
            EXPECT_LE(buffer.size(), 4u * B);
            EXPECT_EQ(reader.tell(), 0u);
        }

        TEST_F(BlockIOStreamTest, ANextBlockAddressThatDoesNotLeadOnIsTheDecodeError)
        {
            struct Row
            {
                std::uint64_t link;
                bool damage;
            };
            // The block itself, one overlapping it, one before it; a proper one.
            const Row rows[] = {{B, true}, {B + 8, true}, {0 + 8, true}, {2 * B, false}};
            const std::uint32_t area = dataArea(false);
            for (const auto &row : rows) {
                SetUp();
                {
                    auto file = open(AccessType::READ_WRITE);
                    // Starts at B so that there is room in the file before the stream for an
                    // address that leads backwards. Checksums are off, because a changed address
                    // would otherwise fail the block's checksum before being looked at.
                    BlockIOStream writer(*file, B, B, {}, AccessType::READ_WRITE, false);
                    append(writer, pattern(area + 8, 1));
                    writer.close();
                }
                // The chunk takes 68 bytes, 56 of them in this block, so reading it has to follow
                // the address. 64 and 72 would lead into the block itself and 8 before it; 128 is
                // where the other 12 bytes are.
                poke64(B + area, row.link);
                auto file = open(AccessType::READ_ONLY);
                BlockIOStream reader(*file, B, B, {}, AccessType::READ_ONLY, false);
                if (row.damage) {
                    EXPECT_EQ(descOf<IOException>([&] { readAll(reader); }), DECODE_ERROR) << row.link;
                } else {
                    EXPECT_EQ(readAll(reader).size(), 1u);
                }
            }
        }

        TEST_F(BlockIOStreamTest, AMovedStreamGoesOnTheOldOneIsClosed)
        {
            auto file = open(AccessType::READ_WRITE);
            BlockIOStream writer(*file, 0, B, {}, AccessType::READ_WRITE, true);
            append(writer, pattern(5, 1));
            BlockIOStream moved(std::move(writer));
            // The old object is left closed, so it has nothing more to write, and the block with
            // the unflushed first chunk belongs to the new one alone.
            EXPECT_TRUE(writer.isClosed());
            append(moved, pattern(6, 2));
            moved.close();
            auto reading = open(AccessType::READ_ONLY);
            BlockIOStream reader(*reading, 0, B, {}, AccessType::READ_ONLY, true);
            EXPECT_EQ(readAll(reader), (std::vector<Bytes>{pattern(5, 1), pattern(6, 2)}));
        }

    }
}

namespace tvx
{
    namespace
    {

        // A writer that died after writing a block that links to one it never
        // wrote: the next writer's tail lies past that block, so nothing else is
        // placed where the stream will go on.
        TEST_P(BlockIOStreamModes, TheTailCoversTheBlockTheLastOneLinksTo)
        {
            // Far enough away that the expected tail can't come from the length of the file, which
            // is a single block.
            const std::uint64_t far = 10 * B;
            {
                auto file = open(AccessType::READ_WRITE);
                BlockIOStream writer(*file, 0, B, [&] { return far; }, AccessType::READ_WRITE, checksums());
                // Spans into a block placed at `far`; only the first block is written.
                append(writer, pattern(area() + 8, 1));
                file->flush();
            }
            ASSERT_EQ(fileSize(), B);
            auto file = open(AccessType::READ_WRITE);
            BlockIOStream writer(*file, 0, B, {}, AccessType::READ_WRITE, checksums());
            EXPECT_TRUE(readAll(writer).empty());
            // The address leads to 640 and a block there ends at 704. Reading got no chunk out of
            // the block, yet the tail still has to count what it links to.
            EXPECT_EQ(writer.tail(), far + B);
        }


        TEST_F(BlockIOStreamTest, ALinkIntoABlockOfAnotherStreamNeverVerifies)
        {
            const Bytes mine = pattern(10, 1), theirs = pattern(dataArea(true) + 10, 2);
            {
                TwoStreams streams(m_path, true);
                append(*streams.m_first, mine);
                // The second stream's chunk goes on into a block of its own at 2B.
                append(*streams.m_second, theirs);
                streams.m_first->close();
                streams.m_second->close();
            }
            ASSERT_EQ(load64(fileBytes(B, B), dataArea(true)), 2 * B);
            // The first stream's block made to end full and link there (a stale link),
            // its checksum right for it.
            Bytes block = fileBytes(0, B);
            // 30 bytes: the first chunk ends at 14, the new size field at 18, and 18 + 30 is 48,
            // the end of the data area. With no end mark left, the reader has to try the address.
            const Bytes filler = pattern(dataArea(true) - 8 - mine.size(), 3);
            const std::uint32_t size = static_cast<std::uint32_t>(filler.size());
            std::memcpy(block.data() + 4 + mine.size(), &size, 4);
            std::memcpy(block.data() + 8 + mine.size(), filler.data(), filler.size());
            const std::uint64_t link = 2 * B;
            std::memcpy(block.data() + dataArea(true), &link, 8);
            // Covers the data and the address, that is, the first 56 bytes. The block's offset
            // normally goes in too, but here it is 0 and changes nothing.
            const std::uint64_t sum = checksum(block.data(), block.data() + B - 8) ^ BLOCK_CHECKSUM_SEED;
            std::memcpy(block.data() + B - 8, &sum, 8);
            poke(0, block);
            // The block at 2B verifies for the stream that owns it alone.
            const Bytes third = fileBytes(2 * B, B);
            // This is the word a block at 2B would carry in a stream that starts at 0. The stored
            // one differs, so the checksum also depends on which stream the block belongs to.
            EXPECT_NE(load64(third, B - 8), checksum(third.data(), third.data() + B - 8) ^ 2 * B ^ BLOCK_CHECKSUM_SEED);
            auto file = open(AccessType::READ_ONLY);
            BlockIOStream first(*file, 0, B, {}, AccessType::READ_ONLY, true);
            // The forged address is tried and its block refused, so the stream ends behind the
            // filler and none of the other stream's bytes come through.
            EXPECT_EQ(readAll(first), (std::vector<Bytes>{mine, filler}));
            EXPECT_TRUE(first.eos());
            BlockIOStream second(*file, B, B, {}, AccessType::READ_ONLY, true);
            EXPECT_EQ(readAll(second), std::vector<Bytes>{theirs});
        }

        TEST_F(BlockIOStreamTest, ASealedWriterPlacesNoBlockInsideTheFileAndCutsALinkIntoIt)
        {
            const std::uint32_t area = dataArea(true);
            // 36 bytes of payload, 4 of size and 8 for the seal make 48, so the first chunk fills
            // its block and the next has to open a second one.
            const Bytes first = pattern(area - 4 - 8, 1), dead = pattern(20, 2), next = pattern(5, 3);
            {
                // A writer fills its first block, goes on into a second and dies
                // once both are in the file: the second holds a whole sealed chunk.
                auto file = open(AccessType::READ_WRITE);
                BlockIOStream writer(*file, 0, B, {}, AccessType::READ_WRITE, true, true);
                append(writer, first);
                append(writer, dead);
                writer.flush(true);
            }
            ASSERT_EQ(load64(fileBytes(0, B), area), B);
            // The first block torn back to before the dead chunk: its link gone.
            Bytes block = fileBytes(0, B);
            // Clears the address and the checksum together, 16 bytes from the end of the data
            // area. The block then fails its checksum while its chunk is untouched.
            std::memset(block.data() + area, 0, 16);
            poke(0, block);
            {
                auto file = open(AccessType::READ_WRITE);
                BlockIOStream writer(*file, 0, B, {}, AccessType::READ_WRITE, true, true);
                // The chunk's own seal vouches for it although the block around it no longer
                // verifies. The dead chunk isn't reached, as no address leads to it.
                EXPECT_EQ(readAll(writer), std::vector<Bytes>{first});
                // The block at B holds the dead chunk: the new one goes behind it.
                append(writer, next);
                writer.close();
                // Had the new chunk gone to B, a crash before that block was rewritten could leave
                // the first block leading to the dead chunk, whose seal still holds. Placing it at
                // 2B, the end of the file, rules that out.
                EXPECT_EQ(load64(fileBytes(0, B), area), 2 * B);
            }
            auto file = open(AccessType::READ_ONLY);
            BlockIOStream reader(*file, 0, B, {}, AccessType::READ_ONLY, true, true);
            EXPECT_EQ(readAll(reader), (std::vector<Bytes>{first, next}));
        }

        TEST_F(BlockIOStreamTest, ADamagedLinkFarPastTheFileIsNotWhereASealedWriterGoesOn)
        {
            const std::uint32_t area = dataArea(true);
            // The first chunk takes 22 bytes with size and seal, the second 60. Together that is
            // 82, so 34 bytes need a second block and the writer has to decide where it goes.
            const Bytes first = pattern(10, 1), next = pattern(area, 2);
            {
                auto file = open(AccessType::READ_WRITE);
                BlockIOStream writer(*file, 0, B, {}, AccessType::READ_WRITE, true, true);
                append(writer, first);
                writer.close();
            }
            ASSERT_EQ(fileSize(), B);
            // The last block's link damaged: its block checksum fails, its chunk's seal holds.
            const std::uint64_t far = std::uint64_t(1) << 40;
            poke64(area, far);
            {
                auto file = open(AccessType::READ_WRITE);
                BlockIOStream writer(*file, 0, B, {}, AccessType::READ_WRITE, true, true);
                EXPECT_EQ(readAll(writer), std::vector<Bytes>{first});
                // The tail must not follow the address, as it would for a block that verifies:
                // that would put it just past 2^40, and the next block written there would make
                // the file enormous.
                EXPECT_EQ(writer.tail(), B);
                // Goes on into a new block, placed at the file's end.
                append(writer, next);
                writer.close();
            }
            // The bad address is replaced when the writer moves on, and the block's checksum is
            // made anew with it, so the last reader gets from one block to the next.
            EXPECT_EQ(load64(fileBytes(0, B), area), B);
            EXPECT_EQ(fileSize(), 2 * B);
            auto file = open(AccessType::READ_ONLY);
            BlockIOStream reader(*file, 0, B, {}, AccessType::READ_ONLY, true, true);
            EXPECT_EQ(readAll(reader), (std::vector<Bytes>{first, next}));
        }
    }
}
