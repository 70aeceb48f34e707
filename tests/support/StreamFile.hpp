#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/memory/AccessOptions.hpp"
#include "core/storage/BlockIOStream.hpp"
#include "support/TempDir.hpp"

namespace tvx
{
    class CFile;
}

namespace tvx::test
{

    // A file for stream tests: `header` zero bytes (where a prefix file keeps its
    // configuration), then whatever the streams write. Its tail function places new
    // blocks behind the file, the reserved first blocks and every tracked stream
    // that stands at its end, as the storage's does.
    class StreamFile
    {
    public:
        StreamFile(std::uint64_t header, std::uint64_t reserved_end, const std::string &prefix = "tvx-streams");

        StreamFile(const StreamFile &) = delete;
        StreamFile &operator=(const StreamFile &) = delete;

        const std::string &path() const { return m_path; }
        // Without the inter-process lock.
        std::unique_ptr<CFile> open(AccessType access) const;

        // Reads the file's current size on each call, and the streams set by track.
        // REQUIRES: `file` outlives the function.
        BlockIOStream::TailFunction tailFunction(const CFile &file);
        // The streams whose tails count from now on (the previous ones are dropped).
        // REQUIRES: they outlive their tracking.
        void track(std::vector<const BlockIOStream *> streams) { m_streams = std::move(streams); }

        // Straight from the file on disk, bypassing every handle.
        std::vector<std::byte> bytes(std::uint64_t offset, std::uint64_t length) const;
        void poke(std::uint64_t offset, const std::vector<std::byte> &bytes) const;
        std::uint64_t size() const;

    private:
        TempDir m_dir;
        std::string m_path;
        std::uint64_t m_reserved_end;
        std::vector<const BlockIOStream *> m_streams;
    };

}
