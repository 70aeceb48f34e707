#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/storage/FileLayer.hpp"

namespace tvx::test
{

    // What a death at a write leaves of that write itself. Sectors are the
    // 512-byte sectors of the file that the write touches (the first and the
    // last may be partly its); each lands whole or not at all.
    struct FaultTear
    {
        enum class Kind
        {
            // Nothing of it, as a death before any write.
            none,
            // Its first m_sectors sectors.
            prefix,
            // Each sector kept or not, by m_seed.
            subset
        };
        Kind m_kind = Kind::none;
        std::size_t m_sectors = 0;
        std::uint64_t m_seed = 0;

        static FaultTear prefix(std::size_t sectors) { return {Kind::prefix, sectors, 0}; }
        static FaultTear subset(std::uint64_t seed) { return {Kind::subset, 0, seed}; }
    };

    // The write in progress at a death, and what of it lands.
    struct FaultTornWrite
    {
        const std::string *m_path = nullptr;
        std::uint64_t m_offset = 0;
        const std::byte *m_bytes = nullptr;
        std::uint64_t m_length = 0;
        FaultTear m_tear;
    };

    // A file layer over another (the real one by default) that fails chosen calls,
    // logs every event, and lets the process "die" at any of them.
    //
    // Events, numbered from 1 in the order they happen: write (with offset and
    // length), flush, fsync, directory fsync. Reads, seeks, opens and closes are
    // not events.
    //
    // Durability is modelled, not performed: the layer keeps, per path, the bytes
    // as of the last fsync, and every write since then with whether it has reached
    // the operating system (a flush or close of its handle came after it). Each
    // write passes through to the file at once, so other handles and processes see
    // it; at death the file is rewritten to what the chosen survival leaves. A
    // death at a write may tear it (Tear): only some of its sectors land, the
    // others keep their old bytes, as a power loss leaves a disk.
    //
    // Once dead, every call does nothing: writes, flushes, fsyncs, seeks, closes
    // (which still free the handle) and removes succeed; opens, reads and stats
    // fail. Files opened through the layer must not outlive it.
    class FaultFileLayer : public FileLayer
    {
    public:
        enum class EventKind
        {
            write,
            flush,
            fsync,
            directory_fsync
        };

        struct Event
        {
            std::size_t m_number = 0;
            EventKind m_kind = EventKind::write;
            std::string m_path;
            // Writes only.
            std::uint64_t m_offset = 0;
            std::uint64_t m_length = 0;
            // Failed on purpose (failWrite, failFlush, failFsync).
            bool m_failed = false;

            bool operator==(const Event &other) const = default;
        };

        // What a death leaves of the writes made since each file's last fsync.
        enum class Survival
        {
            // Power loss: nothing.
            none,
            // kill -9: every write that reached the operating system.
            flushed,
            // Each write that reached the operating system kept or not, by the seed.
            seeded
        };

        using Tear = FaultTear;

        static constexpr std::uint64_t SECTOR_SIZE = 512;
        // The sectors a write of `length` bytes at `offset` touches.
        static std::size_t sectorCount(std::uint64_t offset, std::uint64_t length);

        using Hook = std::function<void(const Event &)>;
        // Chooses the surviving writes among all since the last fsync, flushed or not.
        using Keep = std::function<bool(const Event &)>;

        explicit FaultFileLayer(FileLayer &base = FileLayer::real());
        ~FaultFileLayer() override;

        FaultFileLayer(const FaultFileLayer &) = delete;
        FaultFileLayer &operator=(const FaultFileLayer &) = delete;

        // The k-th call of that kind (from 1) fails as the system's would: nothing
        // is done and errno is EIO. The event is logged with m_failed set.
        void failWrite(std::size_t k);
        void failFlush(std::size_t k);
        void failFsync(std::size_t k);

        // Called at every event, before it takes effect (a reader run here sees the
        // file without it); it may call die(). Events that the hook itself causes
        // are logged without calling it again.
        void setHook(Hook hook);

        // Dies when event k comes, after the hook and before the event takes effect.
        // When event k is a write, `tear` says what of it lands (after the
        // surviving earlier writes, whatever the survival): a power loss in the
        // middle of it.
        void dieAt(std::size_t k, Survival survival, std::uint64_t seed = 0, Tear tear = {});

        // Dies now: every file written through the layer is cut back to its bytes as
        // of its last fsync plus the surviving later writes, applied in their order
        // (a gap before a write reads as zeros). A fresh open, through another layer,
        // then sees that.
        void die(Survival survival, std::uint64_t seed = 0);
        void die(const Keep &keep);

        // After a death the next process starts on the same disk: calls work again
        // and events go on counting. A death by Survival::flushed was a kill -9:
        // the writes it left are still only in the operating system, so a later
        // power loss (through this layer) drops them unless an fsync came between.
        // After any other death the surviving bytes are on the disk, durable.
        // REQUIRES: dead, and every file opened before the death closed.
        void revive();

        bool isDead() const;
        std::vector<Event> events() const;

        FileHandle *open(const std::string &path, const char *mode) override;
        std::int64_t seek(FileHandle &file, std::int64_t offset, int whence) override;
        bool read(FileHandle &file, void *destination, std::size_t length) override;
        bool write(FileHandle &file, const void *source, std::size_t length) override;
        bool flush(FileHandle &file) override;
        bool fsync(FileHandle &file) override;
        bool close(FileHandle *file) override;
        bool stat(const std::string &path, FileStatus &status) override;
        bool stat(FileHandle &file, FileStatus &status) override;
        bool remove(const std::string &path) override;
        bool makeDirectory(const std::string &path) override;
        bool fsyncDirectory(const std::string &path) override;

    private:
        class Handle;

        struct PendingWrite
        {
            Event m_event;
            std::vector<std::byte> m_bytes;
            const Handle *m_handle;
            bool m_flushed = false;
        };

        struct Shadow
        {
            std::vector<std::byte> m_durable;
            std::vector<PendingWrite> m_pending;
        };

        struct Death
        {
            std::size_t m_at;
            Survival m_survival;
            std::uint64_t m_seed;
            Tear m_tear;
        };

        FileLayer &m_base;
        mutable std::mutex m_mutex;
        std::map<std::string, Shadow> m_shadows;
        std::vector<Event> m_events;
        std::size_t m_writes = 0, m_flushes = 0, m_fsyncs = 0, m_dir_fsyncs = 0;
        std::size_t m_fail_write = 0, m_fail_flush = 0, m_fail_fsync = 0;
        Hook m_hook;
        bool m_in_hook = false;
        std::optional<Death> m_death;
        bool m_dead = false;

        // Logs the event, runs the hook and a due death. False when the layer is
        // dead afterwards (the event must do nothing).
        // `bytes` are a write's, torn by a death due at it.
        bool happen(Event &event, std::size_t &count, std::size_t fail_at, std::unique_lock<std::mutex> &lock,
                    const void *bytes = nullptr);
        void dieLocked(Survival survival, std::uint64_t seed, const FaultTornWrite &torn = {});
        // A kill keeps the surviving writes pending; a power loss makes them durable.
        void dieLocked(const std::function<bool(const PendingWrite &)> &keep, bool kill,
                       const FaultTornWrite &torn = {});
        Shadow &shadowOf(const std::string &path);
        void markFlushed(const Handle &handle);
        static void applyTorn(std::vector<std::byte> &image, const FaultTornWrite &torn);
    };

    // Makes `layer` the one files opened in this scope work through.
    class ScopedFileLayer
    {
    public:
        explicit ScopedFileLayer(FileLayer &layer) : m_previous(FileLayer::exchange(layer)) {}
        ~ScopedFileLayer() { FileLayer::exchange(m_previous); }

        ScopedFileLayer(const ScopedFileLayer &) = delete;
        ScopedFileLayer &operator=(const ScopedFileLayer &) = delete;

    private:
        FileLayer &m_previous;
    };

}
