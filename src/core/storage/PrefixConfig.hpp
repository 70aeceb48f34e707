#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/serialization/Base.hpp"

#pragma pack(push, 1)

namespace tvx
{

    // The configuration record at byte 0 of a prefix file (210 bytes, then zeros up
    // to 4096). Written once when the file is created and never changed after.
    class o_prefix_config : public o_base<o_prefix_config, 0, true>
    {
    public:
        static constexpr std::uint64_t MAGIC = 0x0A7E0A7E0A7E0A7EULL;
        static constexpr std::uint32_t FORMAT_VERSION = 1;

        std::uint64_t m_magic = MAGIC;
        std::uint32_t m_format_version = FORMAT_VERSION;
        // Every block of every stream has this size.
        std::uint32_t m_block_size = 0;
        std::uint32_t m_page_size = 0;
        // First blocks of the streams.
        std::uint64_t m_dram_io_offset = 0;
        std::uint32_t m_dram_page_size = 0;
        std::uint64_t m_dram_changelog_io_offset = 0;
        std::uint64_t m_dp_changelog_io_offset = 0;
        std::uint64_t m_meta_io_offset = 0;
        // Blocks page I/O takes at a time.
        std::uint32_t m_page_io_step_size = 0;
        // The extension space's streams; 0 when the step is one block.
        std::uint64_t m_ext_dram_io_offset = 0;
        std::uint32_t m_ext_dram_page_size = 0;
        std::uint64_t m_ext_dram_changelog_io_offset = 0;
        std::byte m_reserved[128] = {};

        o_prefix_config() = default;

        bool hasExtSpace() const { return m_page_io_step_size > 1; }
    };

    static_assert(sizeof(o_prefix_config) == 210);

}

#pragma pack(pop)

namespace tvx
{

    class CFile;

    // The configuration block at the start of every prefix file; the streams begin after it.
    inline constexpr std::size_t PREFIX_CONFIG_BLOCK_SIZE = 4096;
    inline constexpr std::uint64_t DEFAULT_PREFIX_PAGE_SIZE = 4096;

    // Blocks page I/O takes at a time: ceil(page_io_step_size / block_size) when a
    // non-zero step is given, else 1.
    // Throws InputException "Invalid page_io_step_size: " + the step when the
    // count does not fit 32 bits.
    // REQUIRES: block_size > 0.
    std::uint32_t getPageIOStepSize(std::uint32_t block_size, std::optional<std::uint64_t> page_io_step_size);

    // The record a new prefix file gets (create's first step): page size P (4096
    // when none), block size the smallest multiple of P holding a DRAM page of the
    // hint plus 32 bytes, the step, the first blocks of the streams.
    // Throws InputException "Invalid page size: " + P for a page size of 0 or not a
    // power of two, a block above 2^31, or a block the file could not be opened
    // with again (not a multiple of 8, or no room for a DRAM page); and the
    // step's refusal of getPageIOStepSize.
    o_prefix_config makePrefixConfig(std::optional<std::uint64_t> page_size, std::uint32_t dram_page_size_hint,
                                     std::optional<std::uint64_t> page_io_step_size);

    // Where a new file's first free block lies: past the reserved first blocks of
    // the four streams, and of the two ext streams when there is an extension space.
    std::uint64_t getInitialFileTail(const o_prefix_config &config);

    // The configuration block of a new file: the record, then zeros to 4096 bytes.
    std::vector<std::byte> getConfigBlock(const o_prefix_config &config);

    // The record in a configuration block read from the file at `path`.
    // Throws IOException "Not a tarvex file: " + path when the magic differs, and
    // "Invalid prefix file configuration: " + path when the record is not one
    // makePrefixConfig could have made (format version, page and block size, DRAM
    // page size, step, ext fields; the record version is not looked at).
    // REQUIRES: block holds PREFIX_CONFIG_BLOCK_SIZE bytes.
    o_prefix_config parseConfigBlock(const std::byte *block, const std::string &path);

    // A new file's first block, create's first steps: the record makePrefixConfig
    // gives, written as the new file at `path` (missing directories made) through
    // CFile::create, whose refusals it passes on. Returns the record.
    o_prefix_config createPrefixFile(const std::string &path, std::optional<std::uint64_t> page_size,
                                     std::uint32_t dram_page_size_hint,
                                     std::optional<std::uint64_t> page_io_step_size);

    // What every open runs first: the configuration block of the open file, checked
    // as parseConfigBlock does with the file's path. A file shorter than the block
    // fails reading it ("CFile::read: fread failed").
    o_prefix_config readPrefixConfig(const CFile &file);

}
