/*
 * Creates a uniquely named directory with mkdtemp and deletes it recursively on destruction.
 */
#include "support/TempDir.hpp"

#include <cstdlib>
#include <stdexcept>
#include <system_error>

namespace tvx::test
{

    TempDir::TempDir(const std::string &prefix)
    {
        std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
        // mkdtemp replaces the X's in place, so the pattern must be writable and afterwards holds
        // the real path.
        if (!::mkdtemp(pattern.data())) {
            throw std::runtime_error("TempDir: mkdtemp failed for " + pattern);
        }
        m_path = pattern;
    }

    TempDir::~TempDir()
    {
        // The error_code overload reports a failed removal without throwing, which a destructor
        // must not do.
        std::error_code ignored;
        std::filesystem::remove_all(m_path, ignored);
    }

}
