#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace tvx
{

    // An open file of one file layer; only the layer that opened it may use it.
    class FileHandle
    {
    public:
        virtual ~FileHandle() = default;
    };

    struct FileStatus
    {
        std::uint64_t m_size = 0;
        // Modification time in nanoseconds since the epoch.
        std::uint64_t m_mtime_ns = 0;
        std::uint64_t m_device = 0;
        std::uint64_t m_inode = 0;
    };

    // Every system call the prefix file makes, behind one interface so that tests
    // can fail or cut off any of them. The real layer is buffered stdio plus the
    // POSIX calls it lacks. Each call reports failure by its result and leaves the
    // reason in errno.
    class FileLayer
    {
    public:
        virtual ~FileLayer() = default;

        // mode "rb", "r+b" or "wxb" (the only one that creates, and only a file
        // that does not exist yet). Null on failure.
        virtual FileHandle *open(const std::string &path, const char *mode) = 0;
        // whence SEEK_SET, SEEK_CUR or SEEK_END; the new position, or -1.
        virtual std::int64_t seek(FileHandle &file, std::int64_t offset, int whence) = 0;
        // Transfers all `length` bytes or fails; a length of 0 always succeeds.
        virtual bool read(FileHandle &file, void *destination, std::size_t length) = 0;
        virtual bool write(FileHandle &file, const void *source, std::size_t length) = 0;
        // Hands the handle's buffer to the operating system.
        virtual bool flush(FileHandle &file) = 0;
        // Makes what the operating system holds of the file durable.
        virtual bool fsync(FileHandle &file) = 0;
        // Releases the handle whatever the result.
        virtual bool close(FileHandle *file) = 0;
        virtual bool stat(const std::string &path, FileStatus &status) = 0;
        // The open file itself, which outlives its path being removed.
        virtual bool stat(FileHandle &file, FileStatus &status) = 0;
        virtual bool remove(const std::string &path) = 0;
        // One directory; fails with EEXIST when it is there already.
        virtual bool makeDirectory(const std::string &path) = 0;
        // Makes the directory's entries durable.
        virtual bool fsyncDirectory(const std::string &path) = 0;

        static FileLayer &real();
        // The layer a prefix file opened now works through, for its whole life.
        static FileLayer &current();
        // Makes `layer` the current one and returns the one it replaces. For tests.
        // REQUIRES: layer outlives every file opened through it.
        static FileLayer &exchange(FileLayer &layer);
    };

}
