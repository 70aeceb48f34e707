/*
 * Works out the layout of a prefix file and converts its configuration block to and from bytes.
 * Creation derives a record from the page size, DRAM page hint and step, then stores its image at
 * byte 0; opening reads that block back and recomputes the derived fields to compare them. Both
 * directions share isUsableBlockSize and getExtFields, but the four plain stream offsets are
 * spelled out in makePrefixConfig and again in parseConfigBlock, so those two must change
 * together.
 */
#include "core/storage/PrefixConfig.hpp"

#include <bit>
#include <cstring>

#include "core/exception/ThrowIt.hpp"
#include "core/storage/CFile.hpp"

namespace tvx
{

    namespace
    {

        // Room kept in a block beside a DRAM page: chunk size, chunk header, trailer.
        constexpr std::uint64_t DRAM_PAGE_OVERHEAD = 32;
        // The largest power of two a 32-bit field can hold, so sizes within it survive the
        // narrowing casts in makePrefixConfig.
        constexpr std::uint64_t MAX_BLOCK_SIZE = std::uint64_t(1) << 31;

        // The message names the page size even when the hint made the block too large: page size
        // 4096 with a hint of 2^32 - 1 reports 4096.
        [[noreturn]] void invalidPageSize(std::uint64_t page_size)
        {
            throwNow(THROWF(InputException) << "Invalid page size: " << page_size);
        }

        [[noreturn]] void invalidConfiguration(const std::string &path)
        {
            throwNow(THROWF(IOException) << "Invalid prefix file configuration: " << path);
        }

        bool isPowerOfTwo(std::uint64_t value) { return value != 0 && std::has_single_bit(value); }

        // A block size the streams can work with: whole 64-bit words, whole pages,
        // and room for a DRAM page.
        bool isUsableBlockSize(std::uint64_t block_size, std::uint64_t page_size)
        {
            // page_size must not be 0 because of the remainder; both callers test it with
            // isPowerOfTwo first. A block of exactly 32 bytes is refused, as its DRAM page would
            // have 0 bytes.
            return block_size > DRAM_PAGE_OVERHEAD && block_size % 8 == 0 && block_size % page_size == 0;
        }

        // The ext streams' fields, as create sets them.
        struct ExtFields
        {
            std::uint64_t m_ext_dram_io_offset;
            std::uint32_t m_ext_dram_page_size;
            std::uint64_t m_ext_dram_changelog_io_offset;
        };

        ExtFields getExtFields(std::uint64_t block_size, std::uint32_t step)
        {
            if (step <= 1) {
                return {0, 0, 0};
            }
            // With 16384-byte blocks the ext streams start at 69632 and 86016, directly after the
            // other four first blocks.
            return {PREFIX_CONFIG_BLOCK_SIZE + 4 * block_size,
                    static_cast<std::uint32_t>(block_size - DRAM_PAGE_OVERHEAD),
                    PREFIX_CONFIG_BLOCK_SIZE + 5 * block_size};
        }

    }

    std::uint32_t getPageIOStepSize(std::uint32_t block_size, std::optional<std::uint64_t> page_io_step_size)
    {
        if (!page_io_step_size || *page_io_step_size == 0) {
            return 1;
        }
        // Rounded up without overflowing near 2^64.
        const std::uint64_t blocks =
            *page_io_step_size / block_size + (*page_io_step_size % block_size != 0 ? 1 : 0);
        // Checked while the count is still 64 bits wide; after the cast, 2^32 blocks would read as
        // 0.
        if (blocks > UINT32_MAX) {
            THROWF(InputException) << "Invalid page_io_step_size: " << *page_io_step_size;
        }
        return static_cast<std::uint32_t>(blocks);
    }

    o_prefix_config makePrefixConfig(std::optional<std::uint64_t> page_size, std::uint32_t dram_page_size_hint,
                                     std::optional<std::uint64_t> page_io_step_size)
    {
        const std::uint64_t p = page_size.value_or(DEFAULT_PREFIX_PAGE_SIZE);
        // Has to come before the rounding, which divides by p.
        if (!isPowerOfTwo(p) || p > MAX_BLOCK_SIZE) {
            invalidPageSize(p);
        }
        // Adding p - 1 to the needed hint + 32 bytes and cutting off the remainder rounds up to
        // whole pages: 4096 + 16128 + 31 = 20255, less 3871, gives 16384. The 64-bit sum cannot
        // overflow, since p is at most 2^31 and the hint has 32 bits.
        const std::uint64_t rounded = p + dram_page_size_hint + (DRAM_PAGE_OVERHEAD - 1);
        const std::uint64_t block_size = rounded - rounded % p;
        if (block_size > MAX_BLOCK_SIZE || !isUsableBlockSize(block_size, p)) {
            invalidPageSize(p);
        }
        const std::uint32_t b = static_cast<std::uint32_t>(block_size);
        o_prefix_config config;
        config.m_block_size = b;
        config.m_page_size = static_cast<std::uint32_t>(p);
        config.m_dram_io_offset = PREFIX_CONFIG_BLOCK_SIZE;
        config.m_dram_page_size = static_cast<std::uint32_t>(block_size - DRAM_PAGE_OVERHEAD);
        config.m_dram_changelog_io_offset = PREFIX_CONFIG_BLOCK_SIZE + block_size;
        config.m_dp_changelog_io_offset = PREFIX_CONFIG_BLOCK_SIZE + 2 * block_size;
        config.m_meta_io_offset = PREFIX_CONFIG_BLOCK_SIZE + 3 * block_size;
        config.m_page_io_step_size = getPageIOStepSize(b, page_io_step_size);
        const ExtFields ext = getExtFields(block_size, config.m_page_io_step_size);
        config.m_ext_dram_io_offset = ext.m_ext_dram_io_offset;
        config.m_ext_dram_page_size = ext.m_ext_dram_page_size;
        config.m_ext_dram_changelog_io_offset = ext.m_ext_dram_changelog_io_offset;
        return config;
    }

    std::uint64_t getInitialFileTail(const o_prefix_config &config)
    {
        // A 64-bit count keeps the product from wrapping at 32 bits, as six blocks of 2^31 bytes
        // would.
        const std::uint64_t streams = config.hasExtSpace() ? 6 : 4;
        return PREFIX_CONFIG_BLOCK_SIZE + streams * config.m_block_size;
    }

    std::vector<std::byte> getConfigBlock(const o_prefix_config &config)
    {
        // The vector starts zeroed, which supplies the zeros behind the record.
        std::vector<std::byte> block(PREFIX_CONFIG_BLOCK_SIZE);
        std::memcpy(block.data(), &config, sizeof(config));
        return block;
    }

    o_prefix_config parseConfigBlock(const std::byte *block, const std::string &path)
    {
        o_prefix_config config;
        std::memcpy(&config, block, sizeof(config));
        // Tested before the other fields, so that a foreign file is reported differently from a
        // damaged record.
        if (config.m_magic != o_prefix_config::MAGIC) {
            THROWF(IOException) << "Not a tarvex file: " << path;
        }
        // A damaged or foreign record must not reach the streams: a page size of 0
        // would divide by zero, a wrong block size would misplace every block.
        const std::uint64_t p = config.m_page_size;
        // Widened so that the multiples of b below are computed in 64 bits.
        const std::uint64_t b = config.m_block_size;
        if (config.m_format_version != o_prefix_config::FORMAT_VERSION || !isPowerOfTwo(p) ||
            !isUsableBlockSize(b, p) || config.m_dram_page_size != b - DRAM_PAGE_OVERHEAD ||
            config.m_page_io_step_size == 0) {
            invalidConfiguration(path);
        }
        // The first blocks lie where create put them: anywhere else a stream would
        // write over the configuration block or another stream's blocks.
        if (config.m_dram_io_offset != PREFIX_CONFIG_BLOCK_SIZE ||
            config.m_dram_changelog_io_offset != PREFIX_CONFIG_BLOCK_SIZE + b ||
            config.m_dp_changelog_io_offset != PREFIX_CONFIG_BLOCK_SIZE + 2 * b ||
            config.m_meta_io_offset != PREFIX_CONFIG_BLOCK_SIZE + 3 * b) {
            invalidConfiguration(path);
        }
        // Recomputed from the stored block size and step: a step of 1 demands three zeros, a
        // larger one the exact ext positions.
        const ExtFields ext = getExtFields(b, config.m_page_io_step_size);
        if (config.m_ext_dram_io_offset != ext.m_ext_dram_io_offset ||
            config.m_ext_dram_page_size != ext.m_ext_dram_page_size ||
            config.m_ext_dram_changelog_io_offset != ext.m_ext_dram_changelog_io_offset) {
            invalidConfiguration(path);
        }
        return config;
    }

    o_prefix_config createPrefixFile(const std::string &path, std::optional<std::uint64_t> page_size,
                                     std::uint32_t dram_page_size_hint,
                                     std::optional<std::uint64_t> page_io_step_size)
    {
        // Runs before the file is touched, so refused arguments leave no file behind.
        const o_prefix_config config = makePrefixConfig(page_size, dram_page_size_hint, page_io_step_size);
        CFile::create(path, getConfigBlock(config), true);
        return config;
    }

    o_prefix_config readPrefixConfig(const CFile &file)
    {
        std::vector<std::byte> block(PREFIX_CONFIG_BLOCK_SIZE);
        file.read(0, block.size(), block.data());
        return parseConfigBlock(block.data(), file.getPath());
    }

}
