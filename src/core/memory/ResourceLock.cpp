/*
 * Holds the bytes of one mapped range together with what is needed to write back only the changes.
 * Writers record changed offsets in m_diffs and set the dirty flag, and the change from clean to
 * dirty queues the lock in the context's cache. A flush takes the ranges and clears the flag in
 * one step, and can put them back with restoreDirty. Differences are computed against a
 * copy-on-write base: another lock, saved data, or implied zeros. Bits in the atomic
 * m_resource_flags serve both as state and as small spinning latches.
 */
#include "core/memory/ResourceLock.hpp"

#include <algorithm>
#include <cstring>
#include <thread>

#include "core/memory/DirtyCache.hpp"
#include "core/storage/BaseStorage.hpp"

namespace tvx
{

    namespace
    {

        // A range list longer than this is written whole.
        constexpr std::uint64_t MAX_DIFF_RANGES = 64;
        // Offsets of recorded ranges are 16-bit; 0xFFFF is the open window end.
        constexpr std::uint64_t MAX_RANGE_END = 0xFFFE;
        // Bookkeeping charged per lock on top of its buffers.
        constexpr std::uint64_t LOCK_OVERHEAD = 160;

    }

    // Stands for a base of zeros and is recognised by its address in diffsOf. It is a single byte,
    // so it must not be read as a buffer of the lock's size.
    const std::byte ResourceLock::m_cow_zero {0};

    ResourceLock::ResourceLock(StorageContext context, std::uint64_t address, std::uint64_t size,
                               FlagSet<AccessOptions> access, std::shared_ptr<ResourceLock> cow_lock)
        : m_context(context)
        , m_address(address)
        , m_access_mode(access)
        , m_data(size)
        , m_cow_lock(std::move(cow_lock))
    {
    }

    // The source becomes the copy-on-write base of the new lock. It is moved into m_cow_lock only
    // after its other members have been read, which rests on the order in which the members are
    // declared.
    ResourceLock::ResourceLock(std::shared_ptr<ResourceLock> source, FlagSet<AccessOptions> access)
        : m_context(source->m_context)
        , m_address(source->m_address)
        // Busy and the range latch belong to an operation running on the source,
        // the queued mark to its queue entry; copied, they would never be released
        // on this lock. A copy is current.
        , m_resource_flags(source->getFlags() & ~(RESOURCE_DIRTY | RESOURCE_RECYCLED | RESOURCE_BUSY |
                                                  RESOURCE_RANGES | RESOURCE_RETIRED | RESOURCE_QUEUED))
        , m_access_mode(access)
        , m_data(source->m_data)
        , m_cow_lock(std::move(source))
    {
    }

    ResourceLock::~ResourceLock() = default;

    // Returns true only to the caller that changed the flag from clean to dirty, so of several
    // concurrent writers just one goes on to register the lock. A failed exchange reloads flags,
    // and the dirty test is then repeated.
    bool ResourceLock::markDirty()
    {
        auto flags = m_resource_flags.load();
        do {
            if (flags & RESOURCE_DIRTY) {
                return false;
            }
        } while (!m_resource_flags.compare_exchange_weak(flags, flags | RESOURCE_DIRTY));
        return true;
    }

    // Locks marked no_flush or no_cow stay out of the cache's queue; resetNoFlush makes up for the
    // former later. The lock must be owned by a shared_ptr, as shared_from_this requires.
    void ResourceLock::registerDirty()
    {
        const FlagSet<AccessOptions> access = m_access_mode.load();
        if (access[AccessOptions::no_flush] || access[AccessOptions::no_cow]) {
            return;
        }
        m_context.m_cache.append(shared_from_this());
    }

    void ResourceLock::setDirty()
    {
        if (markDirty()) {
            registerDirty();
        }
    }

    // Takes addresses, not offsets, with end exclusive: in a lock at 4096, the range 4100 to 4108
    // is recorded as 4 to 12. REQUIRES: begin is not below the lock's address and not above end.
    // An empty range leaves the lock clean.
    void ResourceLock::setDirty(std::uint64_t begin, std::uint64_t end)
    {
        if (begin == end) {
            return;
        }
        bool was_clean;
        lockRanges();
        // An end offset of 65534 is still recorded; 65535 or more marks the list as overflowed,
        // and diffsOf then declines to give a partial result.
        if (end - m_address > MAX_RANGE_END) {
            m_diffs.setOverflow();
        } else {
            m_diffs.insert(static_cast<std::uint16_t>(begin - m_address), static_cast<std::uint16_t>(end - m_address),
                           MAX_DIFF_RANGES);
        }
        // Range and dirty flag change together: a flush that takes the ranges
        // either sees this one or finds the lock dirty afterwards.
        was_clean = markDirty();
        unlockRanges();
        // Registered after the latch is released, so that other threads do not spin on it while
        // the cache queues the lock.
        if (was_clean) {
            registerDirty();
        }
    }

    // Spins until it owns the latch that guards m_diffs. It is not re-entrant: a thread that
    // already holds it would wait for itself forever. Each call needs a matching unlockRanges.
    void ResourceLock::lockRanges() const
    {
        auto flags = m_resource_flags.load();
        for (;;) {
            if (flags & RESOURCE_RANGES) {
                std::this_thread::yield();
                flags = m_resource_flags.load();
                continue;
            }
            if (m_resource_flags.compare_exchange_weak(flags, flags | RESOURCE_RANGES)) {
                return;
            }
        }
    }

    void ResourceLock::unlockRanges() const
    {
        // Clears this one bit atomically, so changes made to the other flags in the meantime are
        // kept.
        m_resource_flags.fetch_and(static_cast<std::uint16_t>(~RESOURCE_RANGES));
    }

    // Dirty is tested again on every round: a thread waiting for the busy holder may find that the
    // holder has cleaned the lock, and then gets false. After true the caller must call
    // unlockBusy.
    bool ResourceLock::lockBusyIfDirty()
    {
        auto flags = m_resource_flags.load();
        for (;;) {
            if (!(flags & RESOURCE_DIRTY)) {
                return false;
            }
            if (flags & RESOURCE_BUSY) {
                std::this_thread::yield();
                flags = m_resource_flags.load();
                continue;
            }
            if (m_resource_flags.compare_exchange_weak(flags, flags | RESOURCE_BUSY)) {
                return true;
            }
        }
    }

    void ResourceLock::unlockBusy()
    {
        m_resource_flags.fetch_and(static_cast<std::uint16_t>(~RESOURCE_BUSY));
    }

    // Ranges and dirty flag are taken under one hold of the latch. A range recorded later finds
    // the lock clean and registers it again, so it is not lost with the ones taken here.
    void ResourceLock::takeDirty(DiffRange &taken)
    {
        lockRanges();
        taken = std::move(m_diffs);
        // A moved-from object need not be empty, so it is cleared explicitly before new ranges go
        // in.
        m_diffs.clear();
        m_resource_flags.fetch_and(static_cast<std::uint16_t>(~RESOURCE_DIRTY));
        unlockRanges();
    }

    // Returns false and leaves taken untouched when there is nothing to take. Of two concurrent
    // callers, one gets the ranges and the other finds the lock clean.
    bool ResourceLock::resetDirtyFlag(DiffRange &taken)
    {
        if (!lockBusyIfDirty()) {
            return false;
        }
        takeDirty(taken);
        unlockBusy();
        return true;
    }

    bool ResourceLock::resetDirtyFlag()
    {
        DiffRange dropped;
        return resetDirtyFlag(dropped);
    }

    // Adds the taken ranges to those recorded since, instead of replacing them. The lock is marked
    // dirty but not queued in the cache here.
    void ResourceLock::restoreDirty(DiffRange &&taken)
    {
        lockRanges();
        if (taken.isOverflow()) {
            m_diffs.setOverflow();
        } else {
            for (const auto &[begin, end] : taken.getData()) {
                m_diffs.insert(begin, end, MAX_DIFF_RANGES);
            }
        }
        markDirty();
        unlockRanges();
    }

    void ResourceLock::resetNoFlush()
    {
        // A lock that was not no_flush went into the cache when it became dirty.
        // no_flush is cleared before dirty is read, as setDirty marks dirty before
        // it reads no_flush: one of the two sees the other and queues the lock
        // (both may, and the queued mark keeps one entry).
        if (!m_access_mode.set(AccessOptions::no_flush, false)) {
            return;
        }
        if (isDirty() && !m_access_mode[AccessOptions::no_cow]) {
            m_context.m_cache.append(shared_from_this());
        }
    }

    void ResourceLock::setRecycled(bool is_recycled)
    {
        if (is_recycled) {
            m_resource_flags.fetch_or(RESOURCE_RECYCLED);
        } else {
            m_resource_flags.fetch_and(static_cast<std::uint16_t>(~RESOURCE_RECYCLED));
        }
    }

    void ResourceLock::freeze()
    {
        m_resource_flags.fetch_or(RESOURCE_FROZEN);
    }

    void ResourceLock::retire()
    {
        m_resource_flags.fetch_or(RESOURCE_RETIRED);
    }

    // Takes over the bytes and recorded ranges of the other lock and then discards that lock. The
    // ranges replace those of this lock; they are not merged. Moving a lock onto itself only marks
    // it dirty.
    void ResourceLock::moveFrom(ResourceLock &other)
    {
        setDirty();
        // Discarding itself would drop the very changes being kept.
        if (&other == this) {
            return;
        }
        // The shorter of the two sizes is copied, so a longer destination keeps its own tail.
        std::memcpy(m_data.data(), other.m_data.data(), std::min(m_data.size(), other.m_data.size()));
        // The other lock's latch is released before this lock's is taken. The two are never held
        // together, so opposite moves cannot deadlock on them.
        DiffRange ranges = other.getDiffRanges();
        lockRanges();
        m_diffs = std::move(ranges);
        unlockRanges();
        other.discard();
    }

    // Returns a copy, so that callers can compare buffers at length without keeping writers
    // waiting on the latch.
    DiffRange ResourceLock::getDiffRanges() const
    {
        lockRanges();
        DiffRange copy = m_diffs;
        unlockRanges();
        return copy;
    }

    // The base lock comes first, then the saved data. A lock opened with create has no earlier
    // content and is compared with zeros. Null means there is no base to compare with.
    const void *ResourceLock::getCowPtr() const
    {
        if (m_cow_lock) {
            return m_cow_lock->m_data.data();
        }
        if (!m_cow_data.empty()) {
            return m_cow_data.data();
        }
        if (m_access_mode[AccessOptions::create]) {
            return &m_cow_zero;
        }
        return nullptr;
    }

    // Tests the same three sources as getCowPtr; the two must change together.
    bool ResourceLock::hasCoWData() const
    {
        return m_cow_lock || !m_cow_data.empty() || m_access_mode[AccessOptions::create];
    }

    // False means that no difference list could be made, either for lack of a base or because the
    // range list overflowed.
    bool ResourceLock::getDiffs(std::vector<std::uint16_t> &out) const
    {
        const void *base = getCowPtr();
        return base && getDiffs(base, out);
    }

    bool ResourceLock::getDiffs(const void *base, std::vector<std::uint16_t> &out) const
    {
        return diffsWith(base, getDiffRanges(), out);
    }

    bool ResourceLock::diffsWith(const void *base, const DiffRange &ranges, std::vector<std::uint16_t> &out) const
    {
        return diffsOf(base, m_data.data(), ranges, out);
    }

    // The buffer is a parameter, so a caller can compare bytes other than the lock's own.
    // REQUIRES: the buffer, and the base unless it is m_cow_zero, hold at least as many bytes as
    // m_data.
    bool ResourceLock::diffsOf(const void *base, const std::byte *buffer, const DiffRange &ranges,
                               std::vector<std::uint16_t> &out) const
    {
        if (ranges.isOverflow()) {
            return false;
        }
        const DiffRangeView view(ranges);
        if (base == &m_cow_zero) {
            // The zero base uses the overload without a base pointer. The namespace prefix is
            // needed because the member functions of the same name hide the free ones.
            return tvx::getDiffs(buffer, m_data.size(), out, 0, std::nullopt, view);
        }
        return tvx::getDiffs(base, buffer, m_data.size(), out, 0, std::nullopt, view);
    }

    std::uint64_t ResourceLock::usedMem() const
    {
        const std::uint64_t size = m_data.size();
        // A lock that is not unique is charged twice its size to allow for a base copy: 4096 bytes
        // count as 8352, or as 4256 when unique.
        return (m_access_mode[AccessOptions::unique] ? size : 2 * size) + LOCK_OVERHEAD;
    }

    // REQUIRES: p points into this lock's buffer. Five bytes into a lock at 8192 gives 8197.
    std::uint64_t ResourceLock::getAddressOf(const void *p) const
    {
        return m_address + static_cast<std::uint64_t>(static_cast<const std::byte *>(p) - m_data.data());
    }

    bool ResourceLock::addrPageAligned(BaseStorage &storage) const
    {
        const std::uint64_t page_size = storage.getPageSize();
        // A page size of 0 gives false, which also keeps the remainder from dividing by zero.
        return page_size != 0 && m_address % page_size == 0;
    }

    std::uint64_t ResourceLock::getPageSize() const
    {
        return m_context.m_storage.getPageSize();
    }

}
