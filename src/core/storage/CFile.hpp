#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/memory/AccessOptions.hpp"
#include "workspace/LockFlags.hpp"

namespace tvx
{

    class FileHandle;
    class FileLayer;

    // The one handle of an open prefix file: positioned reads and writes through a
    // buffered handle, explicit flush and fsync, byte and seek counters, and for a
    // read/write open the lock that keeps every other writer out. All I/O goes
    // through the file layer that was current when the file was opened. Any thread
    // may call it; one mutex serialises the transfers.
    // Every failure is an IOException with the texts below; lock failures are
    // InternalExceptions.
    class CFile
    {
    public:
        // Opens an existing file, never creating it: "rb" read-only, "r+b" read/write.
        // Throws "Unable to open file: " + path. A read/write open with
        // lock_flags.no_lock false takes the inter-process lock on path + ".lock"
        // as the flags say; while it is held, another read/write open of the same
        // file (device and inode) in this process fails with InternalException
        // "Failed to aquire lock of: " + the lock file's path.
        CFile(const std::string &path, AccessType access_type, const LockFlags &lock_flags);
        // The same without any lock (a file being created).
        CFile(const std::string &path, AccessType access_type);
        // Flushes and closes when still open, raising nothing; then lets the lock go.
        ~CFile();

        CFile(const CFile &) = delete;
        CFile &operator=(const CFile &) = delete;

        // Creates the file at `path` holding `initial` and makes it durable: the file,
        // its directory and the directories made here are fsynced. With
        // create_directories the missing parent directories are made first.
        // Throws "Unable to open file: " + path, "File already exists: " + path when
        // the file exists, even empty (it is left as it was), "File write failed: " + path,
        // and the flush, fsync and close texts below (for a directory, its path).
        static void create(const std::string &path, const std::vector<std::byte> &initial, bool create_directories);
        static bool exists(const std::string &path);
        // Throws "CFile::remove: unable to remove file " + path.
        static void remove(const std::string &path);

        // Reads exactly `length` bytes at `offset`, flushing unflushed writes first.
        // Throws "CFile::read: fread failed" on a short read, or the seek text.
        void read(std::uint64_t offset, std::uint64_t length, void *destination) const;
        // Throws "CFile::write: fwrite failed" (a read-only file included), or
        // "CFile::write: fseek failed with error code " + the system's text.
        void write(std::uint64_t offset, std::uint64_t length, const void *source);
        // Throws "CFile::flush: failed to flush file " + path.
        void flush() const;
        // Flushes, then syncs the descriptor. Throws "CFile::fsync: failed to sync
        // file " + path; a read-only file always fails with "Commit failed! errno="
        // + errno + " (" + its text + ")" and a line feed.
        void fsync() const;
        // Read-only files only: measures the size again; true when it changed.
        bool refresh();
        // Closes the handle (cleared even when closing fails, so nothing closes it
        // twice) and lets the lock go. Throws "CFile::close: failed to close file " + path.
        void close();

        // The path's modification time in nanoseconds; no lock taken.
        // Throws "CFile::getLastModifiedTime: stat failed".
        std::uint64_t getLastModifiedTime() const;
        // The open file's own modification time, found also once its path is gone;
        // under the file's mutex. Throws "CFile::getLastModifiedTime: stat failed".
        std::uint64_t getOpenModifiedTime() const;
        // (random reads, random writes): transfers that needed a seek.
        std::pair<std::uint64_t, std::uint64_t> getRandOps() const;
        // (bytes read, bytes written).
        std::pair<std::uint64_t, std::uint64_t> getIOBytes() const;
        // Measured at open, raised by writes past the end, re-measured by refresh.
        std::uint64_t size() const { return m_file_size.load(std::memory_order_relaxed); }
        const std::string &getPath() const { return m_path; }
        AccessType getAccessType() const { return m_access_type; }

    private:
        class HeldLock;
        using Guard = std::lock_guard<std::mutex>;

        const std::string m_path;
        const AccessType m_access_type;
        FileLayer &m_layer;
        FileHandle *m_handle = nullptr;
        // Where the handle stands; UNKNOWN_POSITION after a failed transfer.
        mutable std::uint64_t m_position = 0;
        std::atomic<std::uint64_t> m_file_size{0};
        mutable std::atomic<std::uint64_t> m_rand_reads{0};
        std::atomic<std::uint64_t> m_rand_writes{0};
        mutable std::atomic<std::uint64_t> m_bytes_read{0};
        std::atomic<std::uint64_t> m_bytes_written{0};
        std::unique_ptr<HeldLock> m_lock;
        mutable std::mutex m_mutex;
        mutable bool m_dirty = false;

        static constexpr std::uint64_t UNKNOWN_POSITION = ~std::uint64_t(0);

        // Seeks unless the handle already stands at `offset`; true when it seeked.
        bool setFilePos(std::uint64_t offset, const Guard &) const;
        void flush(const Guard &) const;
        std::uint64_t getFileSize(std::uint64_t offset, const Guard &) const;
    };

}
