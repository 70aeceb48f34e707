/*
 * Creates a zero-filled file in a temporary directory and opens it as a CFile, through which tests
 * read its bytes back.
 */
#include "support/DataPageFile.hpp"

#include <fstream>

namespace tvx::test
{

    DataPageFile::DataPageFile(std::uint64_t header_size)
        : m_dir("tvx_data_pages")
        , m_path(m_dir.file("prefix.bin"))
    {
        {
            // The inner block closes the stream, so the zeros are written out before CFile opens
            // the same path.
            std::ofstream out(m_path, std::ios::binary | std::ios::trunc);
            const std::vector<char> zeros(header_size, 0);
            out.write(zeros.data(), static_cast<std::streamsize>(zeros.size()));
        }
        m_file = std::make_unique<CFile>(m_path, AccessType::READ_WRITE);
    }

    // The file is closed before m_dir is destroyed and takes the directory away.
    DataPageFile::~DataPageFile() { m_file.reset(); }

    std::vector<std::uint8_t> DataPageFile::bytesAt(std::uint64_t offset, std::uint64_t size)
    {
        std::vector<std::uint8_t> out(size);
        m_file->read(offset, size, out.data());
        return out;
    }

    std::vector<std::uint8_t> filledPage(std::size_t size, std::uint8_t value)
    {
        return std::vector<std::uint8_t>(size, value);
    }

}
