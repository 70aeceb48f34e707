#include "core/memory/DP_Lock.hpp"

#include <algorithm>

#include "core/storage/BaseStorage.hpp"

namespace tvx
{

    namespace
    {

        // The longest chain of diffs the storage may keep over one stored page.
        constexpr std::uint32_t MAX_DIFF_CHAIN = 32;

    }

    DP_Lock::DP_Lock(StorageContext context, std::uint64_t address, std::uint64_t size, FlagSet<AccessOptions> access,
                     std::uint32_t read_state_num, std::uint32_t state_num, std::shared_ptr<ResourceLock> cow_lock)
        : ResourceLock(context, address, size, access, std::move(cow_lock))
        , m_state_num(std::max(read_state_num, state_num))
    {
        if (!access[AccessOptions::read]) {
            return;
        }
        context.m_storage.read(address, read_state_num, size, m_data.data(), access);
        keepReadBase(access);
    }

    DP_Lock::DP_Lock(tag_newest, StorageContext context, std::uint64_t address, std::uint64_t size,
                     FlagSet<AccessOptions> access, std::uint32_t state_num)
        : ResourceLock(context, address, size, access, nullptr)
        // The buffer is zeros: the storage need not clear it again.
        , m_state_num(context.m_storage.readNewest(address, state_num, size, m_data.data(), access))
    {
        keepReadBase(access);
    }

    void DP_Lock::keepReadBase(FlagSet<AccessOptions> access)
    {
        // Nothing is ever written back to a read-only storage: no diff needs a base.
        if (!access[AccessOptions::create] && !access[AccessOptions::unique] && !m_cow_lock &&
            m_context.m_storage.getAccessType() != AccessType::READ_ONLY) {
            m_cow_data = m_data;
        }
    }

    DP_Lock::DP_Lock(tag_derived, StorageContext context, std::uint64_t address, std::uint64_t size,
                     FlagSet<AccessOptions> access, std::uint32_t read_state_num, std::uint32_t state_num,
                     std::shared_ptr<ResourceLock> cow_lock)
        : ResourceLock(context, address, size, access, std::move(cow_lock))
        , m_state_num(std::max(read_state_num, state_num))
    {
    }

    DP_Lock::DP_Lock(std::shared_ptr<DP_Lock> source, std::uint32_t state_num, FlagSet<AccessOptions> access)
        : ResourceLock(std::move(source), access)
        , m_state_num(state_num)
    {
    }

    bool DP_Lock::writeTaken(FlushMethod method, const DiffRange &ranges)
    {
        // What is stored is a snapshot: a change made during the storage call goes
        // to the next round, diffed against exactly what this one stored.
        std::vector<std::byte> image = m_data;
        if (method == FlushMethod::full) {
            m_context.m_storage.write(m_address, m_state_num, image.size(), image.data());
            keepAsBase(std::move(image));
            return true;
        }
        const void *base = getCowPtr();
        if (!base) {
            return false;
        }
        if (ranges.isOverflow()) {
            return false;
        }
        const DiffWrite written = m_context.m_storage.tryWriteDiffOf(
            m_address, m_state_num, image.size(), image.data(), base == &m_cow_zero ? nullptr : base, ranges,
            MAX_DIFF_CHAIN);
        if (written == DiffWrite::declined) {
            return false;
        }
        // Nothing changed against the base: nothing was stored.
        if (written == DiffWrite::unchanged) {
            return true;
        }
        keepAsBase(std::move(image));
        return true;
    }

    void DP_Lock::keepAsBase(std::vector<std::byte> &&image)
    {
        // A later diff at this state must be taken against what the storage now
        // holds, not against the older version. A lock without a base keeps none.
        if (!hasCoWData()) {
            return;
        }
        m_cow_data = std::move(image);
        m_cow_lock.reset();
        m_access_mode.set(AccessOptions::create, false);
    }

    bool DP_Lock::tryFlush(FlushMethod method)
    {
        if (m_access_mode[AccessOptions::no_flush]) {
            return true;
        }
        while (lockBusyIfDirty()) {
            // No base: leave the lock as it is, untouched.
            if (method != FlushMethod::full && !getCowPtr()) {
                unlockBusy();
                return false;
            }
            DiffRange ranges;
            // Dirty is cleared before the buffer is read, so that a write made
            // during the storage call marks the lock dirty again.
            takeDirty(ranges);
            bool written;
            try {
                written = writeTaken(method, ranges);
            } catch (...) {
                restoreDirty(std::move(ranges));
                unlockBusy();
                throw;
            }
            if (!written) {
                restoreDirty(std::move(ranges));
                unlockBusy();
                return false;
            }
            unlockBusy();
        }
        return true;
    }

    void DP_Lock::flush()
    {
        tryFlush(FlushMethod::full);
    }

    void DP_Lock::merge(std::uint32_t state_num)
    {
        m_state_num = state_num;
    }

    void DP_Lock::updateStateNum(std::uint32_t state_num, bool no_flush)
    {
        if (no_flush) {
            m_access_mode.set(AccessOptions::no_flush);
        } else {
            m_cow_lock.reset();
            m_access_mode.set(AccessOptions::create, false);
            m_cow_data = m_data;
        }
        m_state_num = state_num;
        setDirty();
    }

    void __rebase(std::shared_ptr<DP_Lock> &lock, const RebaseMap &map)
    {
        if (!lock) {
            return;
        }
        if (auto it = map.find(lock.get()); it != map.end()) {
            lock = it->second;
        }
    }

}
