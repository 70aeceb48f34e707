#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "core/memory/AccessOptions.hpp"
#include "core/memory/diff_utils.hpp"

namespace tvx
{

    class BaseStorage;
    class CacheRecycler;
    class DirtyCache;
    template <typename T> struct FixedListNode;

    // What every page lock of a prefix needs: where to queue itself when it
    // becomes dirty, and where to write itself back. Neither is owned.
    struct StorageContext
    {
        DirtyCache &m_cache;
        BaseStorage &m_storage;
    };

    enum class FlushMethod : std::uint8_t
    {
        // Write as a diff against the base, or report that it cannot be done.
        diff = 1,
        // Write the whole buffer.
        full = 2
    };

    // The in-memory copy of one mapped range of a prefix: the buffer, the address
    // it stands for, the base that diffs are taken against and the byte ranges
    // that must be written even when unchanged. Always owned by a shared pointer:
    // its first change queues it in the prefix's dirty cache through its own
    // shared pointer.
    class ResourceLock : public std::enable_shared_from_this<ResourceLock>
    {
    public:
        // The access options of a lock. A flushing thread clears create while
        // writers test no_flush and no_cow with no lock held, and resetNoFlush and
        // setDirty each test what the other one changes: every access is atomic.
        class AccessMode
        {
        public:
            explicit AccessMode(FlagSet<AccessOptions> access) : m_bits(access.value()) {}
            FlagSet<AccessOptions> load() const { return FlagSet<AccessOptions>::fromValue(m_bits.load()); }
            bool operator[](AccessOptions option) const { return load()[option]; }
            // Adds the option, or removes it when `on` is false; true when it was set before.
            bool set(AccessOptions option, bool on = true)
            {
                const auto bits = static_cast<std::uint16_t>(option);
                const std::uint16_t before =
                    on ? m_bits.fetch_or(bits) : m_bits.fetch_and(static_cast<std::uint16_t>(~bits));
                return (before & bits) == bits;
            }

        private:
            std::atomic<std::uint16_t> m_bits;
        };

        // Bits of the flag word. Busy is a per-lock spin lock held while a flush or
        // a reset takes the lock's content.
        static constexpr std::uint16_t RESOURCE_BUSY = 0x0010;
        static constexpr std::uint16_t RESOURCE_DIRTY = 0x0100;
        static constexpr std::uint16_t RESOURCE_RECYCLED = 0x0200;
        static constexpr std::uint16_t RESOURCE_FROZEN = 0x0400;
        // Its bytes have moved to another lock (an atomic section ended or was
        // cancelled): a holder that writes must map the range again.
        static constexpr std::uint16_t RESOURCE_RETIRED = 0x1000;

        // Its address stands for an all-zero diff base; the byte is never read.
        static const std::byte m_cow_zero;

        // A buffer of `size` zero bytes. Throws std::length_error for a size no
        // vector can hold.
        ResourceLock(StorageContext context, std::uint64_t address, std::uint64_t size, FlagSet<AccessOptions> access,
                     std::shared_ptr<ResourceLock> cow_lock);
        // The copy for a newer state: the source's content becomes this lock's
        // buffer and its diff base. REQUIRES: source not null.
        ResourceLock(std::shared_ptr<ResourceLock> source, FlagSet<AccessOptions> access);
        ResourceLock(const ResourceLock &) = delete;
        ResourceLock &operator=(const ResourceLock &) = delete;
        virtual ~ResourceLock();

        // Writes the lock back by the method; false when a diff cannot be made or
        // is refused (the lock stays dirty and keeps its ranges).
        virtual bool tryFlush(FlushMethod method) = 0;
        // Writes the lock back whole.
        virtual void flush() = 0;

        // Marks the lock dirty; the clean-to-dirty change queues it in the dirty
        // cache unless it is no_flush or no_cow or queued already. Never waits for busy. Throws
        // std::bad_weak_ptr (dirty stays set) when no shared pointer owns the lock.
        void setDirty();
        // As setDirty, recording [begin, end) (absolute addresses) as a range that
        // must be written. An empty range changes nothing; a range that does not
        // fit 16-bit offsets makes the lock be written whole.
        void setDirty(std::uint64_t begin, std::uint64_t end);
        // Drops the pending changes without writing: clears the ranges and the
        // dirty flag. True when the lock was dirty.
        bool resetDirtyFlag();
        // As resetDirtyFlag, handing the cleared ranges to the caller, who either
        // consumes the content or gives it back with restoreDirty.
        bool resetDirtyFlag(DiffRange &taken);
        // Undoes a reset whose consumer failed: marks the lock dirty again and
        // merges the ranges back. Does not queue the lock (it is still queued).
        void restoreDirty(DiffRange &&taken);
        bool discard() { return resetDirtyFlag(); }
        // Clears no_flush; when this call cleared it, a dirty lock that is not
        // no_cow is then queued unless it stands in the queue already.
        void resetNoFlush();
        void setRecycled(bool is_recycled);
        void freeze();
        void retire();
        // Takes over the other lock's buffer and ranges and discards the other one.
        void moveFrom(ResourceLock &other);

        // The diff base: the source lock's buffer, the kept copy, &m_cow_zero for
        // a created range, or null when there is none.
        const void *getCowPtr() const;
        bool hasCoWData() const;
        // The diff of the buffer against getCowPtr(); false without a base.
        bool getDiffs(std::vector<std::uint16_t> &out) const;
        // The diff against `base` (&m_cow_zero: against zeros) with the recorded
        // ranges and the default limits; false when the ranges overflowed or a
        // limit is passed.
        bool getDiffs(const void *base, std::vector<std::uint16_t> &out) const;

        // Memory charged for the lock: the buffer, its base copy unless unique, and
        // a fixed overhead.
        std::uint64_t usedMem() const;
        // The prefix address of a byte of the buffer.
        std::uint64_t getAddressOf(const void *p) const;
        bool addrPageAligned(BaseStorage &storage) const;
        std::uint64_t getPageSize() const;

        std::uint64_t getAddress() const { return m_address; }
        std::uint64_t size() const { return m_data.size(); }
        std::byte *getBuffer() { return m_data.data(); }
        const std::byte *getBuffer() const { return m_data.data(); }
        FlagSet<AccessOptions> getAccessOptions() const { return m_access_mode.load(); }
        std::uint16_t getFlags() const { return m_resource_flags.load(); }
        bool isDirty() const { return getFlags() & RESOURCE_DIRTY; }
        bool isRecycled() const { return getFlags() & RESOURCE_RECYCLED; }
        bool isFrozen() const { return getFlags() & RESOURCE_FROZEN; }
        bool isRetired() const { return getFlags() & RESOURCE_RETIRED; }
        const StorageContext &getContext() const { return m_context; }
        // A snapshot of the recorded ranges.
        DiffRange getDiffRanges() const;

    protected:
        // Guards m_diffs for a few instructions, so that a writer recording a range
        // never waits for a flush that holds busy.
        static constexpr std::uint16_t RESOURCE_RANGES = 0x0800;
        // The lock stands in its dirty cache's queue; set and cleared by the cache
        // under its mutex, so that no lock is queued twice.
        static constexpr std::uint16_t RESOURCE_QUEUED = 0x2000;

        StorageContext m_context;
        const std::uint64_t m_address;
        mutable std::atomic<std::uint16_t> m_resource_flags = 0;
        AccessMode m_access_mode;
        std::vector<std::byte> m_data;
        std::shared_ptr<ResourceLock> m_cow_lock;
        std::vector<std::byte> m_cow_data;
        DiffRange m_diffs;

        // Takes busy as long as the lock is dirty; false once it is clean.
        bool lockBusyIfDirty();
        void unlockBusy();
        // With busy held: moves the ranges out and clears dirty in one step, so a
        // change recorded afterwards marks the lock dirty again.
        void takeDirty(DiffRange &taken);
        // The diff of the buffer against base with the given ranges.
        bool diffsWith(const void *base, const DiffRange &ranges, std::vector<std::uint16_t> &out) const;
        // The same for `buffer`, a copy of the lock's buffer.
        bool diffsOf(const void *base, const std::byte *buffer, const DiffRange &ranges,
                     std::vector<std::uint16_t> &out) const;

    private:
        friend class CacheRecycler;
        friend class DirtyCache;

        // The lock's node in the cache recycler's list; set and used by the
        // recycler only, valid while the lock is recycled.
        FixedListNode<std::shared_ptr<ResourceLock>> *m_recycler_node = nullptr;
        // The recycler's stamps of the lock's last use (raised without its mutex)
        // and of the use its place in the list stands for (under the mutex).
        std::atomic<std::uint64_t> m_used_stamp = 0;
        std::uint64_t m_placed_stamp = 0;

        void lockRanges() const;
        void unlockRanges() const;
        // Sets dirty; true when the lock was clean before.
        bool markDirty();
        // Queues the lock unless no_flush or no_cow.
        void registerDirty();
    };

}
