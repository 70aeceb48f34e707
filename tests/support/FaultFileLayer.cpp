/*
 * Models what a disk would hold after a crash, by keeping for each path a shadow made of durable
 * bytes and a list of later writes. Opening a file creates its shadow, a write appends to the
 * list, flush or close marks entries as flushed, and fsync folds the flushed ones into the durable
 * bytes. Writes, flushes and both kinds of fsync first pass through happen(), which numbers the
 * event, runs the hook and triggers a planned death. A death rebuilds the files from their shadows
 * and turns later calls into no-ops until revive(). One mutex guards this state and is released
 * while the hook runs.
 */
#include "support/FaultFileLayer.hpp"

#include <cerrno>
#include <cstdio>
#include <algorithm>
#include <cstring>
#include <random>
#include <stdexcept>

namespace tvx::test
{

    // Pairs the base layer's handle with the path that finds its shadow. Its address also tells
    // which pending writes a flush of this handle covers.
    class FaultFileLayer::Handle : public FileHandle
    {
    public:
        Handle(FileHandle *real, const std::string &path, bool append) : m_real(real), m_path(path), m_append(append)
        {
        }

        FileHandle *const m_real;
        const std::string m_path;
        const bool m_append;
    };

    namespace
    {

        // A missing, empty or unreadable file gives no bytes; a failed read clears the buffer so
        // that zeros are not taken for content.
        std::vector<std::byte> readWhole(FileLayer &layer, const std::string &path)
        {
            std::vector<std::byte> bytes;
            FileHandle *file = layer.open(path, "rb");
            if (!file) {
                return bytes;
            }
            const std::int64_t end = layer.seek(*file, 0, SEEK_END);
            if (end > 0 && layer.seek(*file, 0, SEEK_SET) == 0) {
                bytes.resize(static_cast<std::size_t>(end));
                if (!layer.read(*file, bytes.data(), bytes.size())) {
                    bytes.clear();
                }
            }
            layer.close(file);
            return bytes;
        }

        // Goes through stdio directly, not through a layer, so rewriting a file at death raises no
        // events.
        void writeWhole(const std::string &path, const std::vector<std::byte> &bytes)
        {
            std::FILE *file = std::fopen(path.c_str(), "wb");
            if (!file) {
                throw std::runtime_error("FaultFileLayer: cannot rewrite " + path);
            }
            // fwrite returns 0 for a zero-sized item, so an empty image must be counted as written
            // without calling it.
            const bool written = bytes.empty() || std::fwrite(bytes.data(), bytes.size(), 1, file) == 1;
            // fclose comes first in the condition so that the file is closed even after a failed
            // write; it can also report a late write error.
            if (std::fclose(file) != 0 || !written) {
                throw std::runtime_error("FaultFileLayer: cannot rewrite " + path);
            }
        }

        // Growing the image fills any gap with zeros: 5 bytes at offset 20 on a 10-byte image give
        // 25 bytes, with 10 to 19 zero.
        void apply(std::vector<std::byte> &image, std::uint64_t offset, const std::vector<std::byte> &bytes)
        {
            if (image.size() < offset + bytes.size()) {
                image.resize(offset + bytes.size());
            }
            std::memcpy(image.data() + offset, bytes.data(), bytes.size());
        }

    }

    std::size_t FaultFileLayer::sectorCount(std::uint64_t offset, std::uint64_t length)
    {
        // Without this, offset + length - 1 would wrap around for an empty write at offset 0.
        if (length == 0) {
            return 0;
        }
        // Last sector minus first, plus one: 20 bytes at offset 500 end at byte 519, so they touch
        // sectors 0 and 1 and the result is 2.
        return static_cast<std::size_t>((offset + length - 1) / SECTOR_SIZE - offset / SECTOR_SIZE + 1);
    }

    FaultFileLayer::FaultFileLayer(FileLayer &base) : m_base(base) {}

    FaultFileLayer::~FaultFileLayer() = default;

    void FaultFileLayer::failWrite(std::size_t k)
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        // Compared with the count of all writes since the layer was made, not since this call.
        // Zero never matches, so it disarms the failure.
        m_fail_write = k;
    }

    void FaultFileLayer::failFlush(std::size_t k)
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_fail_flush = k;
    }

    void FaultFileLayer::failFsync(std::size_t k)
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_fail_fsync = k;
    }

    void FaultFileLayer::setHook(Hook hook)
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_hook = std::move(hook);
    }

    void FaultFileLayer::dieAt(std::size_t k, Survival survival, std::uint64_t seed, Tear tear)
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        // Here k is an event number across all kinds, unlike the per-kind counts above. A new plan
        // replaces the earlier one.
        m_death = Death{k, survival, seed, tear};
    }

    void FaultFileLayer::die(Survival survival, std::uint64_t seed)
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        dieLocked(survival, seed);
    }

    void FaultFileLayer::die(const Keep &keep)
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        // Passing false for kill makes the chosen writes durable, even those that were never
        // flushed.
        dieLocked([&](const PendingWrite &write) { return keep(write.m_event); }, false);
    }

    void FaultFileLayer::revive()
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        if (!m_dead) {
            throw std::logic_error("FaultFileLayer::revive: not dead");
        }
        m_dead = false;
        // Dropping the plan means a death must be armed again; the event and call counters keep
        // their values.
        m_death.reset();
    }

    void FaultFileLayer::dieLocked(Survival survival, std::uint64_t seed, const FaultTornWrite &torn)
    {
        std::mt19937_64 random(seed);
        dieLocked(
            [&](const PendingWrite &write) {
            switch (survival) {
            case Survival::none:
                return false;
            case Survival::flushed:
                return write.m_flushed;
            // The generator is drawn from only for flushed writes, in path order and then write
            // order, so a seed gives the same choice for the same history.
            case Survival::seeded:
                return write.m_flushed && (random() & 1) != 0;
            }
            return false;
            },
            survival == Survival::flushed, torn);
    }

    // Rebuilds each affected file as durable bytes, then surviving writes in order, then the torn
    // write. The caller holds m_mutex.
    void FaultFileLayer::dieLocked(const std::function<bool(const PendingWrite &)> &keep, bool kill,
                                   const FaultTornWrite &torn)
    {
        // A second death changes nothing, so the first one's outcome stands.
        if (m_dead) {
            return;
        }
        m_dead = true;
        if (torn.m_path) {
            // The path may have no shadow, for instance if it was removed while a handle stayed
            // open. Creating it here lets the loop below visit it.
            shadowOf(*torn.m_path);
        }
        for (auto &[path, shadow] : m_shadows) {
            const bool tears_here = torn.m_path && *torn.m_path == path && torn.m_tear.m_kind != Tear::Kind::none;
            if (shadow.m_pending.empty() && !tears_here) {
                continue;
            }
            std::vector<std::byte> image = shadow.m_durable;
            std::vector<PendingWrite> kept;
            for (auto &write : shadow.m_pending) {
                if (keep(write)) {
                    apply(image, write.m_event.m_offset, write.m_bytes);
                    // A survivor no longer belongs to a handle, so a later handle at the same
                    // address cannot be mistaken for its writer.
                    write.m_handle = nullptr;
                    write.m_flushed = true;
                    kept.push_back(std::move(write));
                }
            }
            if (tears_here) {
                applyTorn(image, torn);
            }
            writeWhole(path, image);
            // After a kill, m_durable stays as it was and the survivors remain pending, so a later
            // power loss can still drop them. A torn file is folded in whole, since its landed
            // sectors have no pending entry to carry them.
            if (kill && !tears_here) {
                shadow.m_pending = std::move(kept);
            } else {
                shadow.m_durable = std::move(image);
                shadow.m_pending.clear();
            }
        }
    }

    // Works sector by sector, clipped to the write. For 600 bytes at offset 500 the pieces are 500
    // to 512, 512 to 1024 and 1024 to 1100; a prefix of 1 lands just the first 12 bytes.
    void FaultFileLayer::applyTorn(std::vector<std::byte> &image, const FaultTornWrite &torn)
    {
        const std::size_t sectors = sectorCount(torn.m_offset, torn.m_length);
        std::mt19937_64 random(torn.m_tear.m_seed);
        const std::uint64_t end = torn.m_offset + torn.m_length;
        for (std::size_t i = 0; i < sectors; ++i) {
            // A prefix count at or above the number of sectors lands the whole write. A subset
            // draws once per sector.
            const bool lands = torn.m_tear.m_kind == Tear::Kind::prefix ? i < torn.m_tear.m_sectors
                                                                         : (random() & 1) != 0;
            if (!lands) {
                continue;
            }
            const std::uint64_t sector = (torn.m_offset / SECTOR_SIZE + i) * SECTOR_SIZE;
            const std::uint64_t from = std::max(sector, torn.m_offset);
            const std::uint64_t to = std::min(sector + SECTOR_SIZE, end);
            // Grown only for a sector that lands, so a lost tail does not lengthen the file, while
            // a lost sector before a landed one reads as zeros if it lay past the end.
            if (image.size() < to) {
                image.resize(to);
            }
            std::memcpy(image.data() + from, torn.m_bytes + (from - torn.m_offset), to - from);
        }
    }

    bool FaultFileLayer::isDead() const
    {
        // The mutex is not recursive, so code already holding it must read m_dead directly.
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_dead;
    }

    std::vector<FaultFileLayer::Event> FaultFileLayer::events() const
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_events;
    }

    // Called with the lock held and returns or throws with it held, though it is released around
    // the hook. Callers must therefore not keep references into the shadows or the log across this
    // call.
    bool FaultFileLayer::happen(Event &event, std::size_t &count, std::size_t fail_at,
                                std::unique_lock<std::mutex> &lock, const void *bytes)
    {
        if (m_dead) {
            return false;
        }
        event.m_number = m_events.size() + 1;
        // The count rises before the comparison, so the first call is number 1 and a fail_at of 0
        // never matches.
        event.m_failed = (++count == fail_at);
        m_events.push_back(event);
        if (m_hook && !m_in_hook) {
            m_in_hook = true;
            // Copied because the hook may call setHook() and replace m_hook while it is running.
            const Hook hook = m_hook;
            // The hook may use this layer or call die(), which would deadlock if the mutex were
            // still held.
            lock.unlock();
            try {
                hook(event);
            } catch (...) {
                // Locked again before m_in_hook is reset, as other threads read that flag under
                // the mutex.
                lock.lock();
                m_in_hook = false;
                throw;
            }
            lock.lock();
            m_in_hook = false;
        }
        // Checked after the hook, which may itself have killed the layer. A death also wins over a
        // chosen failure of the same event, since callers test the return value before m_failed.
        if (!m_dead && m_death && m_death->m_at == event.m_number) {
            FaultTornWrite torn;
            if (event.m_kind == EventKind::write && bytes) {
                torn = FaultTornWrite{&event.m_path, event.m_offset, static_cast<const std::byte *>(bytes),
                                 event.m_length, m_death->m_tear};
            }
            dieLocked(m_death->m_survival, m_death->m_seed, torn);
        }
        return !m_dead;
    }

    // The caller holds m_mutex. The reference stays valid while other paths are added, because map
    // nodes do not move.
    FaultFileLayer::Shadow &FaultFileLayer::shadowOf(const std::string &path)
    {
        auto it = m_shadows.find(path);
        if (it == m_shadows.end()) {
            // What was there before the layer saw the file counts as durable.
            it = m_shadows.emplace(path, Shadow{readWhole(m_base, path), {}}).first;
        }
        return it->second;
    }

    void FaultFileLayer::markFlushed(const Handle &handle)
    {
        auto it = m_shadows.find(handle.m_path);
        // A removed file has no shadow, and none is made just to mark it.
        if (it == m_shadows.end()) {
            return;
        }
        for (auto &write : it->second.m_pending) {
            if (write.m_handle == &handle) {
                write.m_flushed = true;
            }
        }
    }

    FileHandle *FaultFileLayer::open(const std::string &path, const char *mode)
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        if (m_dead) {
            errno = EIO;
            return nullptr;
        }
        const bool known = m_shadows.count(path) != 0;
        // Must come before the base opens the file: a mode such as "wb" truncates it, and the old
        // bytes would be lost to the shadow.
        shadowOf(path);
        FileHandle *real = m_base.open(path, mode);
        if (!real) {
            if (!known) {
                // Undoes the entry made just above, so a failed open leaves no shadow behind; one
                // that existed before is kept.
                m_shadows.erase(path);
            }
            return nullptr;
        }
        return new Handle(real, path, std::strchr(mode, 'a') != nullptr);
    }

    std::int64_t FaultFileLayer::seek(FileHandle &file, std::int64_t offset, int whence)
    {
        auto &handle = static_cast<Handle &>(file);
        if (isDead()) {
            return whence == SEEK_SET ? offset : 0;
        }
        return m_base.seek(*handle.m_real, offset, whence);
    }

    bool FaultFileLayer::read(FileHandle &file, void *destination, std::size_t length)
    {
        auto &handle = static_cast<Handle &>(file);
        if (isDead()) {
            errno = EIO;
            return false;
        }
        return m_base.read(*handle.m_real, destination, length);
    }

    bool FaultFileLayer::write(FileHandle &file, const void *source, std::size_t length)
    {
        auto &handle = static_cast<Handle &>(file);
        if (isDead()) {
            return true;
        }
        // Finds where the bytes will land: the end for an append handle, otherwise the current
        // position, which a zero seek reports without moving.
        const std::int64_t at = m_base.seek(*handle.m_real, 0, handle.m_append ? SEEK_END : SEEK_CUR);
        std::unique_lock<std::mutex> lock(m_mutex);
        Event event{0, EventKind::write, handle.m_path, static_cast<std::uint64_t>(at < 0 ? 0 : at), length, false};
        if (!happen(event, m_writes, m_fail_write, lock, source)) {
            // A death at this write reports success, like any write made once dead; what landed
            // was settled by the tear.
            return true;
        }
        if (event.m_failed) {
            errno = EIO;
            return false;
        }
        // Straight to the operating system: nothing stays in the base's buffer that
        // a close after a death could still write.
        if (!m_base.write(*handle.m_real, source, length) || !m_base.flush(*handle.m_real)) {
            return false;
        }
        const auto *bytes = static_cast<const std::byte *>(source);
        // Recorded only after the base accepted the bytes, and unflushed until this handle is
        // flushed or closed, even though the file already shows them.
        shadowOf(handle.m_path).m_pending.push_back(
            PendingWrite{event, std::vector<std::byte>(bytes, bytes + length), &handle, false});
        return true;
    }

    bool FaultFileLayer::flush(FileHandle &file)
    {
        auto &handle = static_cast<Handle &>(file);
        std::unique_lock<std::mutex> lock(m_mutex);
        Event event{0, EventKind::flush, handle.m_path, 0, 0, false};
        if (!happen(event, m_flushes, m_fail_flush, lock)) {
            return true;
        }
        if (event.m_failed) {
            errno = EIO;
            return false;
        }
        // The base needs no flush here, because write() already did one; only the model changes.
        markFlushed(handle);
        return true;
    }

    bool FaultFileLayer::fsync(FileHandle &file)
    {
        auto &handle = static_cast<Handle &>(file);
        std::unique_lock<std::mutex> lock(m_mutex);
        Event event{0, EventKind::fsync, handle.m_path, 0, 0, false};
        if (!happen(event, m_fsyncs, m_fail_fsync, lock)) {
            return true;
        }
        if (event.m_failed) {
            errno = EIO;
            return false;
        }
        // Whatever reached the operating system, from any handle of the file, is durable now.
        Shadow &shadow = shadowOf(handle.m_path);
        // Unflushed writes stay pending. If handle A wrote and flushed while B only wrote, an
        // fsync through B makes A's bytes durable and leaves B's waiting, so callers must flush
        // before they fsync.
        std::vector<PendingWrite> still_pending;
        for (auto &write : shadow.m_pending) {
            if (write.m_flushed) {
                apply(shadow.m_durable, write.m_event.m_offset, write.m_bytes);
            } else {
                still_pending.push_back(std::move(write));
            }
        }
        shadow.m_pending = std::move(still_pending);
        return true;
    }

    bool FaultFileLayer::close(FileHandle *file)
    {
        auto *handle = static_cast<Handle *>(file);
        {
            std::lock_guard<std::mutex> guard(m_mutex);
            if (!m_dead) {
                // Closing counts as a flush, but does not make the bytes durable.
                markFlushed(*handle);
                // The address may come back for another handle.
                if (auto it = m_shadows.find(handle->m_path); it != m_shadows.end()) {
                    for (auto &write : it->second.m_pending) {
                        if (write.m_handle == handle) {
                            write.m_handle = nullptr;
                        }
                    }
                }
            }
        }
        // Done even when dead, so the base's handle is still released.
        const bool closed = m_base.close(handle->m_real);
        const bool dead = isDead();
        delete handle;
        // Once dead, the base's result is ignored and the close succeeds.
        return closed || dead;
    }

    bool FaultFileLayer::stat(const std::string &path, FileStatus &status)
    {
        if (isDead()) {
            errno = EIO;
            return false;
        }
        return m_base.stat(path, status);
    }

    bool FaultFileLayer::stat(FileHandle &file, FileStatus &status)
    {
        if (isDead()) {
            errno = EIO;
            return false;
        }
        return m_base.stat(*static_cast<Handle &>(file).m_real, status);
    }

    bool FaultFileLayer::remove(const std::string &path)
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        if (m_dead) {
            return true;
        }
        if (!m_base.remove(path)) {
            return false;
        }
        // Drops the pending writes with the shadow, so a later death does not bring the file back.
        // A new file at this path starts with a fresh shadow.
        m_shadows.erase(path);
        return true;
    }

    bool FaultFileLayer::makeDirectory(const std::string &path)
    {
        if (isDead()) {
            return true;
        }
        return m_base.makeDirectory(path);
    }

    bool FaultFileLayer::fsyncDirectory(const std::string &path)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        Event event{0, EventKind::directory_fsync, path, 0, 0, false};
        // The 0 means no failure can be planned for this kind, though a death can fall on it.
        if (!happen(event, m_dir_fsyncs, 0, lock)) {
            return true;
        }
        // No shadow is touched from here on, so the base's real directory fsync runs without
        // blocking other threads.
        lock.unlock();
        return m_base.fsyncDirectory(path);
    }

}
