#pragma once

#include <filesystem>
#include <string>

namespace tvx::test
{

    // A fresh directory under the system's temporary directory, removed with
    // everything in it when the object goes.
    class TempDir
    {
    public:
        explicit TempDir(const std::string &prefix = "tvx");
        ~TempDir();

        TempDir(const TempDir &) = delete;
        TempDir &operator=(const TempDir &) = delete;

        const std::filesystem::path &path() const { return m_path; }
        // The path of `name` inside the directory.
        std::string file(const std::string &name) const { return (m_path / name).string(); }

    private:
        std::filesystem::path m_path;
    };

}
