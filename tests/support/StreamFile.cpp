/*
 * Gives stream tests a real file in a temporary directory, with a zeroed header and a rule for
 * where new blocks go. Handles from open write through CFile, while bytes, poke and size go to the
 * path directly.
 */
#include "support/StreamFile.hpp"

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "core/storage/CFile.hpp"

namespace tvx::test
{

    // m_path is built from m_dir, so m_dir must stay declared before it. The temporary ofstream
    // closes at the end of its statement, which puts the header on disk before any handle is
    // opened.
    StreamFile::StreamFile(std::uint64_t header, std::uint64_t reserved_end, const std::string &prefix)
        : m_dir(prefix)
        , m_path(m_dir.file("p.tvx"))
        , m_reserved_end(reserved_end)
    {
        const std::vector<char> zeros(header, 0);
        std::ofstream(m_path, std::ios::binary).write(zeros.data(), static_cast<std::streamsize>(zeros.size()));
    }

    std::unique_ptr<CFile> StreamFile::open(AccessType access) const { return std::make_unique<CFile>(m_path, access); }

    // The function also captures this object, which must outlive it just as `file` must.
    BlockIOStream::TailFunction StreamFile::tailFunction(const CFile &file)
    {
        return [this, &file] {
            // The highest candidate wins: a file of 8192 bytes, a reserved end of 12288 and a
            // stream at its end with tail 16384 give 16384. A stream that is not at its end is
            // left out.
            std::uint64_t tail = std::max(file.size(), m_reserved_end);
            for (const BlockIOStream *stream : m_streams) {
                if (stream->eos()) {
                    tail = std::max(tail, stream->tail());
                }
            }
            return tail;
        };
    }

    std::vector<std::byte> StreamFile::bytes(std::uint64_t offset, std::uint64_t length) const
    {
        std::ifstream in(m_path, std::ios::binary);
        in.seekg(static_cast<std::streamoff>(offset));
        std::vector<std::byte> result(length);
        in.read(reinterpret_cast<char *>(result.data()), static_cast<std::streamsize>(length));
        // Cuts the result to what was read: offset 90 and length 20 in a file of 100 bytes give 10
        // bytes.
        result.resize(static_cast<std::size_t>(std::max<std::streamsize>(in.gcount(), 0)));
        return result;
    }

    void StreamFile::poke(std::uint64_t offset, const std::vector<std::byte> &bytes) const
    {
        // Opening for input as well as output keeps the existing content; output alone would empty
        // the file.
        std::fstream out(m_path, std::ios::binary | std::ios::in | std::ios::out);
        out.seekp(static_cast<std::streamoff>(offset));
        out.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }

    std::uint64_t StreamFile::size() const { return std::filesystem::file_size(m_path); }

}
