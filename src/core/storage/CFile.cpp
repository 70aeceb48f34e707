/*
 * Gives access to one file by absolute offset over a FileLayer, skipping the seek when a transfer
 * starts where the last one ended. The position, the dirty flag and the handle belong together and
 * change under one mutex; private helpers take the Guard to show that it is held. A read/write
 * open can also hold a lock for its lifetime, made of an entry in a process-wide set and an
 * inter-process lock. The create function makes a new file and syncs it and its directories, after
 * which it can be opened like an existing one. Failures surface as exceptions, except in
 * destructors.
 */
#include "core/storage/CFile.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <set>

#include "core/exception/ThrowIt.hpp"
#include "core/storage/FileLayer.hpp"
#include "core/utils/InterProcessLock.hpp"

namespace tvx
{

    namespace
    {

        [[noreturn]] void raiseIO(const char *text, const std::string &path = {})
        {
            throwNow(THROWF(IOException) << text << path);
        }

        [[noreturn]] void raiseSeek()
        {
            // Copied first, because building the exception may itself change errno.
            const int error = errno;
            throwNow(THROWF(IOException) << "CFile::write: fseek failed with error code " << std::strerror(error));
        }

        [[noreturn]] void raiseLockTaken(const std::string &lock_path)
        {
            throwNow(THROWF(InternalException) << "Failed to aquire lock of: " << lock_path);
        }

        // Closes a handle that an operation gives up on, raising nothing.
        class HandleGuard
        {
        public:
            HandleGuard(FileLayer &layer, FileHandle *handle) : m_layer(layer), m_handle(handle) {}
            ~HandleGuard()
            {
                // The result of the close is dropped, since this runs while another error may be
                // unwinding.
                if (m_handle) {
                    m_layer.close(m_handle);
                }
            }

            HandleGuard(const HandleGuard &) = delete;
            HandleGuard &operator=(const HandleGuard &) = delete;

            FileHandle *get() const { return m_handle; }
            // Hands the handle over: the guard forgets it, so its destructor no longer closes it.
            FileHandle *release()
            {
                FileHandle *handle = m_handle;
                m_handle = nullptr;
                return handle;
            }

        private:
            FileLayer &m_layer;
            FileHandle *m_handle;
        };

        FileHandle *openFile(FileLayer &layer, const std::string &path, AccessType access_type)
        {
            // Neither mode creates or truncates: "r+b" needs an existing file, so a missing one
            // fails here, even for writing.
            FileHandle *handle = layer.open(path, access_type == AccessType::READ_ONLY ? "rb" : "r+b");
            if (!handle) {
                raiseIO("Unable to open file: ", path);
            }
            return handle;
        }

        // Seeks to the end, takes the resulting position as the size, then seeks back to offset.
        // With offset 4096 in a 10000-byte file it returns 10000 and leaves the handle at 4096.
        std::uint64_t getFileSize(FileLayer &layer, FileHandle &handle, std::uint64_t offset)
        {
            const std::int64_t end = layer.seek(handle, 0, SEEK_END);
            if (end < 0 || layer.seek(handle, static_cast<std::int64_t>(offset), SEEK_SET) < 0) {
                raiseIO("CFile::getFileSize: fseek failed");
            }
            return static_cast<std::uint64_t>(end);
        }

        // The read/write opens of this process, by device and inode. The package's
        // lock is a process's: a second acquire here would succeed, and releasing
        // it would drop the first one's hold.
        class OpenWriters
        {
        public:
            using Key = std::pair<std::uint64_t, std::uint64_t>;

            // Returns false when the key is already present, which means that this process already
            // has the file open under a lock. Checking and adding happen in one step under the
            // mutex, so of two racing threads only one gets true.
            static bool tryAdd(const Key &key)
            {
                std::lock_guard<std::mutex> guard(mutex());
                return keys().insert(key).second;
            }

            static void remove(const Key &key)
            {
                std::lock_guard<std::mutex> guard(mutex());
                keys().erase(key);
            }

        private:
            static std::mutex &mutex()
            {
                // A static local is built on the first call, and C++ makes that thread-safe, so no
                // start-up order matters.
                static std::mutex m;
                return m;
            }

            static std::set<Key> &keys()
            {
                static std::set<Key> k;
                return k;
            }
        };

        // The directories between `path`'s parent and the first existing ancestor,
        // outermost first.
        std::vector<std::filesystem::path> missingParents(FileLayer &layer, const std::filesystem::path &path)
        {
            std::vector<std::filesystem::path> missing;
            FileStatus status;
            // Walks upwards until a directory answers stat. For a/b/c/f where only a exists, it
            // meets a/b/c, then a/b, and inserting at the front yields a/b, a/b/c, the order in
            // which they must be made.
            for (auto dir = path.parent_path(); !dir.empty() && !layer.stat(dir.string(), status);
                 dir = dir.parent_path()) {
                missing.insert(missing.begin(), dir);
                // A root is its own parent, so without this the loop would never end if stat
                // failed there.
                if (dir == dir.parent_path()) {
                    break;
                }
            }
            return missing;
        }

        std::string directoryOf(const std::filesystem::path &path)
        {
            const auto parent = path.parent_path();
            // A bare file name has an empty parent, which stands for the current directory.
            return parent.empty() ? std::string(".") : parent.string();
        }

    }

    // The process's hold on one prefix file: its entry among the open writers,
    // then the inter-process lock.
    class CFile::HeldLock
    {
    public:
        HeldLock(const OpenWriters::Key &key, const std::string &lock_path, const LockFlags &flags) : m_key(key)
        {
            // A second locked open in this process fails at once, before the flags are looked at.
            if (!OpenWriters::tryAdd(key)) {
                raiseLockTaken(lock_path);
            }
            try {
                m_lock = std::make_unique<InterProcessLock>(lock_path, flags);
            } catch (...) {
                // The destructor does not run for an object whose constructor threw, so the entry
                // is taken back by hand. Left behind, it would block later locked opens of this
                // file in the process.
                OpenWriters::remove(key);
                throw;
            }
        }

        ~HeldLock()
        {
            // The lock goes before the entry. In the other order another thread could add the key
            // and acquire while this hold still exists, and the release here would then drop the
            // new one.
            m_lock.reset();
            OpenWriters::remove(m_key);
        }

        HeldLock(const HeldLock &) = delete;
        HeldLock &operator=(const HeldLock &) = delete;

    private:
        const OpenWriters::Key m_key;
        std::unique_ptr<InterProcessLock> m_lock;
    };

    CFile::CFile(const std::string &path, AccessType access_type, const LockFlags &lock_flags)
        : m_path(path)
        , m_access_type(access_type)
        , m_layer(FileLayer::current())
    {
        // The handle is closed again on every failure below.
        HandleGuard handle(m_layer, openFile(m_layer, path, access_type));
        if (access_type == AccessType::READ_WRITE && !lock_flags.no_lock) {
            const std::string lock_path = path + ".lock";
            FileStatus status;
            if (!m_layer.stat(path, status)) {
                raiseLockTaken(lock_path);
            }
            // Keyed by device and inode, so two paths that lead to the same file count as one.
            m_lock = std::make_unique<HeldLock>(OpenWriters::Key(status.m_device, status.m_inode), lock_path,
                                                lock_flags);
        }
        // Measured once the lock is held: a writer waited for may have grown the file.
        m_file_size = tvx::getFileSize(m_layer, *handle.get(), 0);
        // Last step that matters for ownership: until here the guard owns the handle, and on a
        // throw it closes it before the member m_lock is destroyed.
        m_handle = handle.release();
    }

    CFile::CFile(const std::string &path, AccessType access_type) : CFile(path, access_type, LockFlags(true)) {}

    CFile::~CFile()
    {
        // Buffered bytes go out and the handle closes while the lock is still held, so the next
        // writer does not start before them. A failed flush or close is silent here; a caller who
        // must know calls flush, fsync or close first. The mutex is not taken, so no other thread
        // may still be using the object.
        if (m_handle) {
            if (m_dirty) {
                m_layer.flush(*m_handle);
            }
            m_layer.close(m_handle);
            m_handle = nullptr;
        }
        m_lock.reset();
    }

    void CFile::create(const std::string &path, const std::vector<std::byte> &initial, bool create_directories)
    {
        FileLayer &layer = FileLayer::current();
        const std::filesystem::path file_path(path);
        std::vector<std::string> made;
        if (create_directories) {
            // A directory that cannot be made shows as the open failing below.
            for (const auto &dir : missingParents(layer, file_path)) {
                if (!layer.makeDirectory(dir.string())) {
                    break;
                }
                made.push_back(dir.string());
            }
        }
        // Exclusive: of two processes creating one file, the second learns that it
        // exists and opens it as an existing one.
        HandleGuard handle(layer, layer.open(path, "wxb"));
        if (!handle.get()) {
            if (errno == EEXIST) {
                raiseIO("File already exists: ", path);
            }
            raiseIO("Unable to open file: ", path);
        }
        if (!initial.empty() && !layer.write(*handle.get(), initial.data(), initial.size())) {
            raiseIO("File write failed: ", path);
        }
        if (!layer.flush(*handle.get())) {
            raiseIO("CFile::flush: failed to flush file ", path);
        }
        if (!layer.fsync(*handle.get())) {
            raiseIO("CFile::fsync: failed to sync file ", path);
        }
        // Released before the result is known, so that a failed close is not followed by a second
        // one from the guard.
        if (!layer.close(handle.release())) {
            raiseIO("CFile::close: failed to close file ", path);
        }
        // The new entries: the file's in its directory, each made directory's in
        // its parent.
        std::vector<std::string> dirs{directoryOf(file_path)};
        // Innermost first. For a/b/c/f with a/b and a/b/c newly made, the list is a/b/c, a/b, a:
        // each new entry's directory is synced. Syncing the file alone does not guarantee that its
        // name survives a crash.
        for (auto it = made.rbegin(); it != made.rend(); ++it) {
            dirs.push_back(directoryOf(*it));
        }
        for (const auto &dir : dirs) {
            if (!layer.fsyncDirectory(dir)) {
                raiseIO("CFile::fsync: failed to sync file ", dir);
            }
        }
    }

    bool CFile::exists(const std::string &path)
    {
        FileStatus status;
        return FileLayer::current().stat(path, status);
    }

    void CFile::remove(const std::string &path)
    {
        if (!FileLayer::current().remove(path)) {
            raiseIO("CFile::remove: unable to remove file ", path);
        }
    }

    // Moves the handle only if it is not already at offset, and returns whether it sought. Pending
    // writes are flushed first, so a failed flush raises before anything moves.
    bool CFile::setFilePos(std::uint64_t offset, const Guard &guard) const
    {
        if (offset == m_position) {
            return false;
        }
        if (m_dirty) {
            flush(guard);
        }
        if (m_layer.seek(*m_handle, static_cast<std::int64_t>(offset), SEEK_SET) < 0) {
            // After a failed seek the true position is not known; the marker makes the next
            // transfer seek again.
            m_position = UNKNOWN_POSITION;
            raiseSeek();
        }
        m_position = offset;
        return true;
    }

    void CFile::read(std::uint64_t offset, std::uint64_t length, void *destination) const
    {
        Guard guard(m_mutex);
        if (!m_handle) {
            raiseIO("CFile::read: fread failed");
        }
        // Flushed even when no seek follows, so that the read does not come straight after
        // buffered writes on the same handle.
        if (m_dirty) {
            flush(guard);
        }
        if (offset != m_position) {
            // Counted before the seek: a failed seek stays counted.
            m_rand_reads.fetch_add(1, std::memory_order_relaxed);
            setFilePos(offset, guard);
        }
        if (!m_layer.read(*m_handle, destination, static_cast<std::size_t>(length))) {
            // A short read moved the handle by some unknown count: the next
            // transfer must seek, even to this same offset.
            m_position = UNKNOWN_POSITION;
            raiseIO("CFile::read: fread failed");
        }
        // Position and byte count advance only after a complete read, so failed reads add nothing
        // to the byte count.
        m_position += length;
        m_bytes_read.fetch_add(length, std::memory_order_relaxed);
    }

    void CFile::write(std::uint64_t offset, std::uint64_t length, const void *source)
    {
        Guard guard(m_mutex);
        if (!m_handle) {
            raiseIO("CFile::write: fwrite failed");
        }
        if (offset != m_position) {
            m_rand_writes.fetch_add(1, std::memory_order_relaxed);
            setFilePos(offset, guard);
        }
        // Some bytes may sit in the buffer even when the write fails.
        m_dirty = true;
        if (!m_layer.write(*m_handle, source, static_cast<std::size_t>(length))) {
            m_position = UNKNOWN_POSITION;
            raiseIO("CFile::write: fwrite failed");
        }
        m_position += length;
        m_bytes_written.fetch_add(length, std::memory_order_relaxed);
        // The size only grows here. With a size of 100, writing 50 bytes at 80 ends at 130 and
        // stores 130; writing 10 bytes at 0 ends at 10 and leaves it alone.
        if (m_position > size()) {
            m_file_size.store(m_position, std::memory_order_relaxed);
        }
    }

    // For callers that already hold the mutex. On failure the dirty flag stays set, so the next
    // operation that needs clean buffers tries again.
    void CFile::flush(const Guard &) const
    {
        if (!m_handle || !m_layer.flush(*m_handle)) {
            raiseIO("CFile::flush: failed to flush file ", m_path);
        }
        m_dirty = false;
    }

    void CFile::flush() const
    {
        Guard guard(m_mutex);
        flush(guard);
    }

    void CFile::fsync() const
    {
        Guard guard(m_mutex);
        // Moves buffered bytes to the system first, as a sync covers only what has arrived there.
        // It also raises on a closed file, so the handle is not null further down.
        flush(guard);
        if (m_access_type == AccessType::READ_ONLY) {
            const int error = errno;
            THROWF(IOException) << "Commit failed! errno=" << error << " (" << std::strerror(error) << ")\n";
        }
        if (!m_layer.fsync(*m_handle)) {
            raiseIO("CFile::fsync: failed to sync file ", m_path);
        }
    }

    std::uint64_t CFile::getFileSize(std::uint64_t offset, const Guard &) const
    {
        // The marker is no offset to return to, so the handle is put at 0 and the recorded
        // position agrees with it.
        if (offset == UNKNOWN_POSITION) {
            offset = 0;
            m_position = 0;
        }
        return tvx::getFileSize(m_layer, *m_handle, offset);
    }

    // Picks up a size changed by someone else. Only read-only files are measured; a writable one
    // keeps its size current in write. Returns true when the size differs, whether it grew or
    // shrank, and the read position is kept.
    bool CFile::refresh()
    {
        Guard guard(m_mutex);
        if (m_access_type != AccessType::READ_ONLY || !m_handle) {
            return false;
        }
        const std::uint64_t measured = getFileSize(m_position, guard);
        if (measured == size()) {
            return false;
        }
        m_file_size.store(measured, std::memory_order_relaxed);
        return true;
    }

    // May be called repeatedly: with the handle already null, later calls close nothing and raise
    // nothing.
    void CFile::close()
    {
        Guard guard(m_mutex);
        bool closed = true;
        if (m_handle) {
            closed = m_layer.close(m_handle);
            m_handle = nullptr;
        }
        m_lock.reset();
        // Raised only after the handle is cleared and the lock given up, so a failed close leaves
        // neither behind.
        if (!closed) {
            raiseIO("CFile::close: failed to close file ", m_path);
        }
    }

    // Asks by path, so it needs no open handle and reports whatever file has that name now.
    std::uint64_t CFile::getLastModifiedTime() const
    {
        FileStatus status;
        if (!m_layer.stat(m_path, status)) {
            raiseIO("CFile::getLastModifiedTime: stat failed");
        }
        return status.m_mtime_ns;
    }

    // Asks through the open handle, so the answer stays with the opened file even if another has
    // since been renamed over its path.
    std::uint64_t CFile::getOpenModifiedTime() const
    {
        Guard guard(m_mutex);
        FileStatus status;
        if (!m_handle || !m_layer.stat(*m_handle, status)) {
            raiseIO("CFile::getLastModifiedTime: stat failed");
        }
        return status.m_mtime_ns;
    }

    std::pair<std::uint64_t, std::uint64_t> CFile::getRandOps() const
    {
        // The two counters are loaded separately without the mutex, so during concurrent transfers
        // the pair may not belong to a single moment.
        return {m_rand_reads.load(std::memory_order_relaxed), m_rand_writes.load(std::memory_order_relaxed)};
    }

    std::pair<std::uint64_t, std::uint64_t> CFile::getIOBytes() const
    {
        return {m_bytes_read.load(std::memory_order_relaxed), m_bytes_written.load(std::memory_order_relaxed)};
    }

}
