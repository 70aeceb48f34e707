/*
 * Checks the prefix file's configuration from the arithmetic up to real files. The first tests pin
 * the stored bytes and the derived sizes and offsets; the next ones feed bad arguments to
 * makePrefixConfig and damaged blocks to parseConfigBlock and compare the exact messages. The last
 * two write files in a temporary directory and open them again through CFile. Damage is done at
 * fixed byte offsets of the packed record, so moving or resizing a field means updating those
 * offsets and the golden bytes.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <string>

#include "core/exception/Exceptions.hpp"
#include "core/storage/CFile.hpp"
#include "core/storage/PrefixConfig.hpp"
#include "support/TempDir.hpp"
#include "support/expect_throw.hpp"

namespace tvx
{
    namespace
    {

        constexpr std::uint64_t KB = 1024;

        // Overwrites raw bytes without a bounds check. Callers name T explicitly so that its width
        // matches the field: a plain literal would be taken as int and change only four bytes of a
        // 64-bit offset. The offsets used are 10 format, 14 block size, 18 page size, 22 DRAM I/O,
        // 30 DRAM page size, 34, 42 and 50 the logs, 58 step, and 62, 70 and 74 the ext fields.
        template <typename T> void poke(std::vector<std::byte> &block, std::size_t offset, T value)
        {
            std::memcpy(block.data() + offset, &value, sizeof(value));
        }

        // Guards the stored format itself: a reordered or resized field fails here even if writing
        // and parsing still agree with each other. The numbers are stored low byte first, so block
        // size 16384 (0x4000) appears as 00 40 00 00 at byte 14.
        TEST(PrefixConfigTest, DefaultBlockIsByteForByteTheKnownOne)
        {
            // The hint of 16128 plus 32 bytes is 16160, which rounds up to four pages of 4096.
            const auto block = getConfigBlock(makePrefixConfig(std::nullopt, 16128, std::nullopt));
            ASSERT_EQ(block.size(), 4096u);
            // version, magic, format 1, B 16384, P 4096, DRAM I/O at 4096, DRAM page
            // 16352, DRAM log at 20480, DP log at 36864, meta at 53248, step 1, no ext.
            const unsigned char golden[82] = {
                0x00, 0x00, 0x7E, 0x0A, 0x7E, 0x0A, 0x7E, 0x0A, 0x7E, 0x0A, 0x01, 0x00, 0x00, 0x00,
                0x00, 0x40, 0x00, 0x00, 0x00, 0x10, 0x00, 0x00, 0x00, 0x10, 0x00, 0x00, 0x00, 0x00,
                0x00, 0x00, 0xE0, 0x3F, 0x00, 0x00, 0x00, 0x50, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                0x00, 0x90, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xD0, 0x00, 0x00, 0x00, 0x00,
                0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
            for (std::size_t i = 0; i < block.size(); ++i) {
                // Past the 82 listed bytes come the record's reserved bytes and the padding up to
                // 4096, which must be zero as well.
                const unsigned expected = i < sizeof(golden) ? golden[i] : 0;
                ASSERT_EQ(static_cast<unsigned>(block[i]), expected) << "byte " << i;
            }
        }

        // Each row gives the inputs and the two values that need rounding, block size and blocks
        // per step; the other expected fields follow from those two in the loop.
        TEST(PrefixConfigTest, GeometryFollowsPageSizeHintAndStep)
        {
            struct Row
            {
                std::optional<std::uint64_t> page_size;
                std::uint32_t hint;
                std::optional<std::uint64_t> step;
                std::uint32_t block_size;
                std::uint32_t blocks_per_step;
            };
            // The rows sit on the rounding edges. A hint of 4064 plus 32 fills one 4096-byte page
            // exactly, while 4065 needs a second page and gives 8192. Page size 8 with hint 1
            // needs 33 bytes and gets 40. A step of 16385 is one byte over a block and counts as
            // 2, and 2^31 is the largest page size accepted.
            const Row rows[] = {
                {std::nullopt, 16128, std::nullopt, 16384, 1},
                {4096, 16128, 0, 16384, 1},
                {4096, 16128, 16384, 16384, 1},
                {4096, 16128, 16385, 16384, 2},
                {4096, 16128, 64 * KB, 16384, 4},
                {4096, 16128, 64 * KB + 1, 16384, 5},
                {std::nullopt, 0, std::nullopt, 4096, 1},
                {4096, 4096 - 32, std::nullopt, 4096, 1},
                {4096, 4096 - 31, std::nullopt, 8192, 1},
                {8192, 16128, std::nullopt, 16384, 1},
                {65536, 16128, std::nullopt, 65536, 1},
                {8, 1, std::nullopt, 40, 1},
                {std::uint64_t(1) << 31, 0, std::nullopt, 1u << 31, 1},
            };
            for (const auto &row : rows) {
                const auto config = makePrefixConfig(row.page_size, row.hint, row.step);
                // 64 bits wide, so that 3 * b does not wrap in the row with a block of 2^31 bytes.
                const std::uint64_t b = row.block_size;
                const std::string where = "P " + std::to_string(row.page_size.value_or(0)) + " hint " +
                                          std::to_string(row.hint) + " step " + std::to_string(row.step.value_or(0));
                EXPECT_EQ(config.getObjVer(), 0) << where;
                // The unary plus makes a temporary copy: EXPECT_EQ takes its arguments by
                // reference, and a field of the packed record may be unaligned.
                EXPECT_EQ(+config.m_magic, 0x0A7E0A7E0A7E0A7Eu) << where;
                EXPECT_EQ(+config.m_format_version, 1u) << where;
                EXPECT_EQ(+config.m_page_size, row.page_size.value_or(4096)) << where;
                EXPECT_EQ(+config.m_block_size, b) << where;
                EXPECT_EQ(+config.m_dram_page_size, b - 32) << where;
                EXPECT_EQ(+config.m_dram_io_offset, 4096u) << where;
                EXPECT_EQ(+config.m_dram_changelog_io_offset, 4096 + b) << where;
                EXPECT_EQ(+config.m_dp_changelog_io_offset, 4096 + 2 * b) << where;
                EXPECT_EQ(+config.m_meta_io_offset, 4096 + 3 * b) << where;
                EXPECT_EQ(+config.m_page_io_step_size, row.blocks_per_step) << where;
                // A step of one block means no extension space, so the three ext fields must be 0
                // and the tail comes after four blocks instead of six.
                const bool ext = row.blocks_per_step > 1;
                EXPECT_EQ(+config.m_ext_dram_io_offset, ext ? 4096 + 4 * b : 0) << where;
                EXPECT_EQ(+config.m_ext_dram_page_size, ext ? b - 32 : 0) << where;
                EXPECT_EQ(+config.m_ext_dram_changelog_io_offset, ext ? 4096 + 5 * b : 0) << where;
                // For a 16384-byte block the tail is 69632 without ext streams and 102400 with
                // them.
                EXPECT_EQ(getInitialFileTail(config), 4096 + (ext ? 6 : 4) * b) << where;
                // Whatever create makes, open accepts.
                EXPECT_NO_THROW(parseConfigBlock(getConfigBlock(config).data(), "p")) << where;
            }
        }

        // Covers the rounding for a block of 16384 bytes: absent, 0 and 1 all give one block, and
        // a single byte over three blocks gives four.
        TEST(PrefixConfigTest, StepRule)
        {
            EXPECT_EQ(getPageIOStepSize(16384, std::nullopt), 1u);
            EXPECT_EQ(getPageIOStepSize(16384, 0), 1u);
            EXPECT_EQ(getPageIOStepSize(16384, 1), 1u);
            EXPECT_EQ(getPageIOStepSize(16384, 3 * 16384), 3u);
            EXPECT_EQ(getPageIOStepSize(16384, 3 * 16384 + 1), 4u);
            // The largest step accepted, exactly 2^32 - 1 blocks. One factor is widened first,
            // since the product needs 64 bits.
            EXPECT_EQ(getPageIOStepSize(16384, UINT32_MAX * std::uint64_t(16384)), UINT32_MAX);
            // Near 2^64 the rounding must not wrap round to a small count.
            EXPECT_EQ(test::descOf<InputException>([] { getPageIOStepSize(16384, UINT64_MAX); }),
                      "Invalid page_io_step_size: 18446744073709551615\n");
            // One byte more rounds up to 2^32 blocks, which no longer fits the 32-bit field.
            EXPECT_EQ(test::descOf<InputException>(
                          [] { getPageIOStepSize(16384, UINT32_MAX * std::uint64_t(16384) + 1); }),
                      "Invalid page_io_step_size: 70368744161281\n");
        }

        // The refusals at creation mirror those at opening, so that no file is made which
        // parseConfigBlock would turn down later.
        TEST(PrefixConfigTest, RefusesANewConfigurationItCouldNotOpenAgain)
        {
            struct Row
            {
                std::optional<std::uint64_t> page_size;
                std::uint32_t hint;
                std::optional<std::uint64_t> step;
                const char *message;
            };
            // Page sizes 0, 3 and 6000 are not powers of two; 2^32 is one but exceeds the limit.
            // With page size 2^31 and a hint of 2^31, the extra 32 bytes force a second page and
            // so a block of 2^32. The last row has a valid page size and block, so it gets as far
            // as the step's own check.
            const Row rows[] = {
                {0, 16128, std::nullopt, "Invalid page size: 0\n"},
                {3, 16128, std::nullopt, "Invalid page size: 3\n"},
                {6000, 16128, std::nullopt, "Invalid page size: 6000\n"},
                {std::uint64_t(1) << 32, 16128, std::nullopt, "Invalid page size: 4294967296\n"},
                // A block above 2^31.
                {std::uint64_t(1) << 31, 2147483648u, std::nullopt, "Invalid page size: 2147483648\n"},
                {4096, UINT32_MAX, std::nullopt, "Invalid page size: 4096\n"},
                // A block of 34 bytes is not whole words; one of 32 holds no DRAM page.
                {2, 1, std::nullopt, "Invalid page size: 2\n"},
                {1, 0, std::nullopt, "Invalid page size: 1\n"},
                {4096, 16128, UINT64_MAX, "Invalid page_io_step_size: 18446744073709551615\n"},
            };
            for (const auto &row : rows) {
                EXPECT_EQ(test::descOf<InputException>([&] { makePrefixConfig(row.page_size, row.hint, row.step); }),
                          row.message);
            }
        }

        // Each row damages a fresh copy of a valid block. A wrong magic must be told apart from a
        // record that has the right magic but inconsistent fields.
        TEST(PrefixConfigTest, OpenRefusesAForeignOrDamagedBlock)
        {
            const auto good = getConfigBlock(makePrefixConfig(4096, 16128, std::nullopt));
            // A step of 16385 bytes makes two blocks, so this base carries non-zero ext fields for
            // the rows that damage them.
            const auto with_ext = getConfigBlock(makePrefixConfig(4096, 16128, 16385));
            const std::uint32_t b = 16384;
            struct Row
            {
                const char *what;
                const std::vector<std::byte> *base;
                // Changes the block in place; some rows patch several fields together, so that the
                // one under test is not refused merely for disagreeing with its neighbour.
                std::function<void(std::vector<std::byte> &)> damage;
                const char *message;
            };
            const char *foreign = "Not a tarvex file: /x/p.tvx\n";
            const char *invalid = "Invalid prefix file configuration: /x/p.tvx\n";
            // Offsets are compared for equality, so even a stream moved to unused space is
            // refused. The ext rows work in both directions: ext fields set while the step is 1,
            // and a step of 2 while they are still 0.
            const Row rows[] = {
                {"magic low byte", &good, [](auto &k) { k[2] = std::byte{0x7F}; }, foreign},
                {"magic high byte", &good, [](auto &k) { k[9] = std::byte{0}; }, foreign},
                {"all zero", &good, [](auto &k) { k.assign(4096, std::byte{0}); }, foreign},
                {"format 2", &good, [](auto &k) { poke<std::uint32_t>(k, 10, 2); }, invalid},
                {"format 0", &good, [](auto &k) { poke<std::uint32_t>(k, 10, 0); }, invalid},
                {"page size 0", &good, [](auto &k) { poke<std::uint32_t>(k, 18, 0); }, invalid},
                {"page size 3000", &good, [](auto &k) { poke<std::uint32_t>(k, 18, 3000); }, invalid},
                {"block size 0", &good,
                 [](auto &k) {
                     poke<std::uint32_t>(k, 14, 0);
                     // Wraps to 4294967264, keeping the DRAM page size 32 below the block size in
                     // 32-bit arithmetic.
                     poke<std::uint32_t>(k, 30, 0u - 32);
                 },
                 invalid},
                {"block not whole pages", &good,
                 [&](auto &k) {
                     // 16392 is a multiple of 8 but leaves 8 bytes over when divided into
                     // 4096-byte pages.
                     poke<std::uint32_t>(k, 14, b + 8);
                     poke<std::uint32_t>(k, 30, b + 8 - 32);
                 },
                 invalid},
                {"block not whole words", &good,
                 [](auto &k) {
                     // A block of 36 is nine whole pages of 4 bytes and larger than 32, but 36 % 8
                     // is 4, so the word rule refuses it.
                     poke<std::uint32_t>(k, 18, 4);
                     poke<std::uint32_t>(k, 14, 36);
                     poke<std::uint32_t>(k, 30, 4);
                 },
                 invalid},
                {"block holds no DRAM page", &good,
                 [](auto &k) {
                     // 32 is one whole page and four whole words, yet nothing is left for a DRAM
                     // page once the 32 bytes of overhead are taken.
                     poke<std::uint32_t>(k, 18, 32);
                     poke<std::uint32_t>(k, 14, 32);
                     poke<std::uint32_t>(k, 30, 0);
                 },
                 invalid},
                {"DRAM page size", &good, [&](auto &k) { poke<std::uint32_t>(k, 30, b - 24); }, invalid},
                {"step 0", &good, [](auto &k) { poke<std::uint32_t>(k, 58, 0); }, invalid},
                // A stream placed anywhere else would write over the configuration or another stream.
                {"DRAM I/O over the configuration", &good, [](auto &k) { poke<std::uint64_t>(k, 22, 0); }, invalid},
                {"DRAM log moved", &good, [&](auto &k) { poke<std::uint64_t>(k, 34, 4096 + 5 * b); }, invalid},
                {"data-page log on the DRAM I/O", &good, [](auto &k) { poke<std::uint64_t>(k, 42, 4096); }, invalid},
                {"meta log on the data-page log", &good, [&](auto &k) { poke<std::uint64_t>(k, 50, 4096 + 2 * b); },
                 invalid},
                {"ext I/O without step", &good, [&](auto &k) { poke<std::uint64_t>(k, 62, 4096 + 4 * b); }, invalid},
                {"ext page size without step", &good, [&](auto &k) { poke<std::uint32_t>(k, 70, b - 32); },
                 invalid},
                {"ext log without step", &good, [&](auto &k) { poke<std::uint64_t>(k, 74, 4096 + 5 * b); },
                 invalid},
                {"step without ext", &good, [](auto &k) { poke<std::uint32_t>(k, 58, 2); }, invalid},
                {"ext I/O moved", &with_ext, [&](auto &k) { poke<std::uint64_t>(k, 62, 4096 + 6 * b); }, invalid},
                {"ext page size", &with_ext, [&](auto &k) { poke<std::uint32_t>(k, 70, b - 16); }, invalid},
                {"ext log missing", &with_ext, [](auto &k) { poke<std::uint64_t>(k, 74, 0); }, invalid},
            };
            for (const auto &row : rows) {
                // Copied for each row, so that damage does not pile up in the shared base.
                auto block = *row.base;
                row.damage(block);
                EXPECT_EQ(test::descOf<IOException>([&] { parseConfigBlock(block.data(), "/x/p.tvx"); }),
                          row.message)
                    << row.what;
            }
        }

        // Bytes that parseConfigBlock does not check must neither cause a refusal nor be altered
        // on the way through.
        TEST(PrefixConfigTest, OpenReturnsTheRecordAndIgnoresTheRecordVersionAndReservedBytes)
        {
            auto block = getConfigBlock(makePrefixConfig(8192, 16128, 3 * 16384));
            // Bytes 0 and 1 hold the record version, low byte first, hence the 0xAA55 expected
            // below.
            block[0] = std::byte{0x55};
            block[1] = std::byte{0xAA};
            // Byte 100 lies in the reserved part of the record (82 to 209), byte 4095 in the
            // padding after it.
            block[100] = std::byte{1};
            block[4095] = std::byte{2};
            const auto config = parseConfigBlock(block.data(), "p");
            EXPECT_EQ(config.getObjVer(), 0xAA55);
            EXPECT_EQ(+config.m_page_size, 8192u);
            EXPECT_EQ(+config.m_page_io_step_size, 3u);
            // 3 * 16384 bytes make a step of 3, so the ext streams exist and the second one starts
            // at 86016.
            EXPECT_EQ(+config.m_ext_dram_changelog_io_offset, 4096u + 5 * 16384);
        }

            // Goes through the file system: create, compare the stored bytes, then open in both
            // access modes.
            TEST(PrefixFileTest, ANewFileIsItsConfigurationBlockAndOpensBack)
        {
            test::TempDir dir("tvx-prefix");
            // The test does not make the directory "root" itself; creating the file has to.
            const std::string path = (dir.path() / "root" / "p.tvx").string();
            const auto made = createPrefixFile(path, 8192, 16128, 5 * 16384);
            std::ifstream in(path, std::ios::binary);
            std::vector<char> stored((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            const auto expected = getConfigBlock(made);
            // An ASSERT, because the memcmp below reads 4096 bytes from both buffers and must not
            // run on a shorter file.
            ASSERT_EQ(stored.size(), 4096u);
            EXPECT_EQ(std::memcmp(stored.data(), expected.data(), 4096), 0);
            for (const auto access : {AccessType::READ_ONLY, AccessType::READ_WRITE}) {
                CFile file(path, access);
                const auto config = readPrefixConfig(file);
                // Comparing raw memory works because the record is packed and has no padding
                // bytes; it also covers the version and the reserved bytes.
                EXPECT_EQ(std::memcmp(&config, &made, sizeof(made)), 0);
                EXPECT_EQ(+config.m_page_io_step_size, 5u);
            }
            // A second create at the same path must be refused instead of replacing the first
            // file.
            EXPECT_EQ(test::descOf<IOException>([&] { createPrefixFile(path, std::nullopt, 16128, std::nullopt); }),
                      "File already exists: " + path + "\n");
            // A refused configuration writes nothing.
            const std::string other = dir.file("q.tvx");
            EXPECT_EQ(test::descOf<InputException>([&] { createPrefixFile(other, 0, 16128, std::nullopt); }),
                      "Invalid page size: 0\n");
            // Holds because makePrefixConfig throws before CFile::create is reached.
            EXPECT_FALSE(CFile::exists(other));
        }

        // Both refusals have to come from readPrefixConfig: the CFile constructor opens either
        // file without looking at its content.
        TEST(PrefixFileTest, EveryOpenRefusesAForeignOrShortFile)
        {
            test::TempDir dir("tvx-prefix");
            const std::string path = dir.file("p.tvx");
            auto block = getConfigBlock(makePrefixConfig(std::nullopt, 16128, std::nullopt));
            // Byte 5 belongs to the magic, which occupies bytes 2 to 9.
            block[5] = std::byte{0};
            // The stream is a temporary, so it is flushed and closed at the end of this statement,
            // before CFile opens the path.
            std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char *>(block.data()), 4096);
            for (const auto access : {AccessType::READ_ONLY, AccessType::READ_WRITE}) {
                CFile file(path, access);
                EXPECT_EQ(test::descOf<IOException>([&] { readPrefixConfig(file); }),
                          "Not a tarvex file: " + path + "\n");
            }
            // Opening for output truncates the earlier file, leaving it one byte short of a whole
            // block.
            std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char *>(block.data()), 4095);
            CFile file(path, AccessType::READ_ONLY);
            // The magic is still wrong here, yet the read error is the one reported, since the
            // block must be read in full before it is parsed.
            EXPECT_EQ(test::descOf<IOException>([&] { readPrefixConfig(file); }), "CFile::read: fread failed\n");
        }

    }
}
