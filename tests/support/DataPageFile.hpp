#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/storage/CFile.hpp"
#include "support/TempDir.hpp"

namespace tvx::test
{

    // A fresh file of `header_size` zero bytes in a temporary directory, open
    // read/write without the inter-process lock; removed when the object ends.
    class DataPageFile
    {
    public:
        explicit DataPageFile(std::uint64_t header_size);
        ~DataPageFile();

        DataPageFile(const DataPageFile &) = delete;
        DataPageFile &operator=(const DataPageFile &) = delete;

        CFile &file() { return *m_file; }
        const std::string &path() const { return m_path; }
        // The bytes at [offset, offset + size) of the file.
        std::vector<std::uint8_t> bytesAt(std::uint64_t offset, std::uint64_t size);

    private:
        TempDir m_dir;
        std::string m_path;
        std::unique_ptr<CFile> m_file;
    };

    // A page of `size` bytes each holding `value`.
    std::vector<std::uint8_t> filledPage(std::size_t size, std::uint8_t value);

}
