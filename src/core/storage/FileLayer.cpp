/*
 * Carries out file operations through buffered stdio, with POSIX calls for status, directories and
 * durability. A caller takes the layer from FileLayer::current, opens a handle and hands that
 * handle back to the same layer, which casts it to StdioHandle to reach the FILE inside. The
 * current layer is one atomic pointer shared by the whole process; it starts at the real layer and
 * exchange swaps it.
 */
#include "core/storage/FileLayer.hpp"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <string_view>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tvx
{

    namespace
    {

        class StdioHandle : public FileHandle
        {
        public:
            explicit StdioHandle(std::FILE *file) : m_file(file) {}

            std::FILE *const m_file;
        };

        // The cast is unchecked: a handle made by another layer would be read as a StdioHandle it
        // is not.
        std::FILE *fileOf(FileHandle &handle) { return static_cast<StdioHandle &>(handle).m_file; }

        class RealFileLayer : public FileLayer
        {
        public:
            FileHandle *open(const std::string &path, const char *mode) override
            {
                std::FILE *file = std::fopen(path.c_str(), mode);
                // The text of the mode is compared, not its pointer. setvbuf has to come before
                // the first operation on the stream, so this is the place for it.
                if (file && std::string_view(mode) == "rb") {
                    // A reader follows a file that another process writes: bytes read
                    // ahead into a buffer would be handed out later, older than the read.
                    std::setvbuf(file, nullptr, _IONBF, 0);
                }
                return file ? new StdioHandle(file) : nullptr;
            }

            std::int64_t seek(FileHandle &file, std::int64_t offset, int whence) override
            {
                // fseeko reports only success or failure, so the new position has to be asked for
                // separately.
                if (::fseeko(fileOf(file), static_cast<off_t>(offset), whence) != 0) {
                    return -1;
                }
                return ::ftello(fileOf(file));
            }

            bool read(FileHandle &file, void *destination, std::size_t length) override
            {
                // One element of `length` bytes makes the result all or nothing: with 10 bytes
                // left and 16 wanted, fread returns 0. It returns 0 for a length of 0 too, hence
                // the test in front.
                return length == 0 || std::fread(destination, length, 1, fileOf(file)) == 1;
            }

            bool write(FileHandle &file, const void *source, std::size_t length) override
            {
                // Success means that stdio took the bytes. They may still sit in its buffer, so a
                // full disk can show up as late as flush or close.
                return length == 0 || std::fwrite(source, length, 1, fileOf(file)) == 1;
            }

            bool flush(FileHandle &file) override { return std::fflush(fileOf(file)) == 0; }

            // Works on the descriptor and does not see bytes still in the stdio buffer: call flush
            // first, or they are not made durable.
            bool fsync(FileHandle &file) override { return ::fsync(::fileno(fileOf(file))) == 0; }

            bool close(FileHandle *file) override
            {
                // fclose writes out what is still buffered, so a failure here can mean lost data.
                // The FILE is gone either way, which is why the handle is deleted without looking
                // at the result.
                const bool closed = std::fclose(fileOf(*file)) == 0;
                delete file;
                return closed;
            }

            bool stat(const std::string &path, FileStatus &status) override
            {
                struct ::stat info;
                if (::stat(path.c_str(), &info) != 0) {
                    return false;
                }
                fill(info, status);
                return true;
            }

            bool stat(FileHandle &file, FileStatus &status) override
            {
                struct ::stat info;
                if (::fstat(::fileno(fileOf(file)), &info) != 0) {
                    return false;
                }
                fill(info, status);
                return true;
            }

            // Shared by both stat overloads, so a status taken by path and one taken from an open
            // handle can be compared field by field.
            static void fill(const struct ::stat &info, FileStatus &status)
            {
                status.m_size = static_cast<std::uint64_t>(info.st_size);
                // The seconds are widened to 64 bits before the multiplication; 2 s and 5 ns give
                // 2000000005.
                status.m_mtime_ns = static_cast<std::uint64_t>(info.st_mtim.tv_sec) * 1000000000u +
                                    static_cast<std::uint64_t>(info.st_mtim.tv_nsec);
                status.m_device = static_cast<std::uint64_t>(info.st_dev);
                status.m_inode = static_cast<std::uint64_t>(info.st_ino);
            }

            bool remove(const std::string &path) override { return std::remove(path.c_str()) == 0; }

            bool makeDirectory(const std::string &path) override { return ::mkdir(path.c_str(), 0777) == 0; }

            bool fsyncDirectory(const std::string &path) override
            {
                // O_DIRECTORY makes the open fail on anything but a directory, and O_CLOEXEC keeps
                // the descriptor out of programs started meanwhile.
                const int dir = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
                if (dir < 0) {
                    return false;
                }
                const bool synced = ::fsync(dir) == 0;
                // close may overwrite errno, and the caller needs the reason fsync left there.
                const int saved = errno;
                ::close(dir);
                errno = saved;
                return synced;
            }
        };

        RealFileLayer &theRealLayer()
        {
            // Never destroyed: a thread still committing while the process exits
            // must not reach a destroyed layer.
            static RealFileLayer *layer = new RealFileLayer;
            return *layer;
        }

        std::atomic<FileLayer *> &currentLayer()
        {
            // Built on first use, so it is ready even when a static initializer elsewhere asks for
            // the layer.
            static std::atomic<FileLayer *> layer{&theRealLayer()};
            return layer;
        }

    }

    FileLayer &FileLayer::real() { return theRealLayer(); }

    FileLayer &FileLayer::current() { return *currentLayer().load(); }

    FileLayer &FileLayer::exchange(FileLayer &layer) { return *currentLayer().exchange(&layer); }

}
