#include "core/memory/WideLock.hpp"

#include <algorithm>
#include <cstring>

#include "core/storage/BaseStorage.hpp"

namespace tvx
{

    namespace
    {

        // The longest chain of diffs the storage may keep over one stored page.
        constexpr std::uint32_t MAX_DIFF_CHAIN = 32;
        // Recorded ranges are 16-bit offsets; none lies at or past this one.
        constexpr std::uint64_t RANGE_LIMIT = 0xFFFF;

        // The recorded ranges within [begin, end) of the buffer, relative to begin.
        DiffRangeView windowOf(const DiffRange &ranges, std::uint64_t begin, std::uint64_t end)
        {
            if (ranges.empty() || begin >= RANGE_LIMIT) {
                return {};
            }
            return DiffRangeView(ranges, static_cast<std::uint16_t>(begin),
                                 static_cast<std::uint16_t>(std::min(end, RANGE_LIMIT)));
        }

    }

    WideLock::WideLock(StorageContext context, std::uint64_t address, std::uint64_t size,
                       FlagSet<AccessOptions> access, std::uint32_t read_state_num, std::uint32_t state_num,
                       std::shared_ptr<DP_Lock> res_lock, std::shared_ptr<ResourceLock> cow_lock)
        : DP_Lock(tag_derived {}, context, address, size, access, read_state_num, state_num, std::move(cow_lock))
        , m_res_lock(std::move(res_lock))
    {
        if (!access[AccessOptions::read]) {
            return;
        }
        // A page of the range that was never stored holds zeros: it was made with
        // the range and its diff against the zero base was empty. The storage
        // reads it as zeros without `read`, and refuses nothing else for it.
        auto stored = access;
        stored.set(AccessOptions::read, false);
        if (m_res_lock) {
            const std::uint64_t whole = wholeSize();
            context.m_storage.read(address, read_state_num, whole, m_data.data(), stored);
            std::memcpy(m_data.data() + whole, m_res_lock->getBuffer(), size - whole);
        } else {
            context.m_storage.read(address, read_state_num, size, m_data.data(), stored);
        }
        // Nothing is ever written back to a read-only storage: no diff needs a base.
        if (!access[AccessOptions::unique] && !access[AccessOptions::create] && !m_cow_lock &&
            context.m_storage.getAccessType() != AccessType::READ_ONLY) {
            m_cow_data = m_data;
        }
    }

    WideLock::WideLock(std::shared_ptr<WideLock> other, std::uint32_t state_num, FlagSet<AccessOptions> access,
                       std::shared_ptr<DP_Lock> res_lock)
        : DP_Lock(std::move(other), state_num, access)
        , m_res_lock(std::move(res_lock))
    {
    }

    std::uint64_t WideLock::wholeSize() const
    {
        const std::uint64_t size = m_data.size();
        return m_res_lock ? size - size % getPageSize() : size;
    }

    bool WideLock::tryFlush(FlushMethod method)
    {
        return _tryFlush(method);
    }

    void WideLock::flush()
    {
        _tryFlush(FlushMethod::full);
    }

    bool WideLock::_tryFlush(FlushMethod method)
    {
        if (m_access_mode[AccessOptions::no_flush]) {
            return true;
        }
        while (lockBusyIfDirty()) {
            DiffRange ranges;
            // Dirty is cleared before the buffer is read, so that a change made
            // during the storage calls marks the lock dirty again for another round.
            takeDirty(ranges);
            bool written;
            bool stored_some = false;
            try {
                // What is stored is a snapshot: a change made during the storage calls
                // goes to the next round, diffed against exactly what this one stored.
                std::vector<std::byte> image = m_data;
                if (method == FlushMethod::full) {
                    m_context.m_storage.write(m_address, m_state_num, wholeSize(), image.data());
                    written = true;
                } else {
                    written = getCowPtr() && !ranges.isOverflow() && writeDiffs(image, ranges, stored_some);
                }
                if (written) {
                    if (m_res_lock) {
                        resLockFlush(image, ranges);
                    }
                    keepAsBase(std::move(image));
                }
            } catch (...) {
                // Some pages went to storage, the base stayed: a diff against it would
                // skip a page changed back since, leaving what this round stored.
                if (stored_some) {
                    ranges.setOverflow();
                }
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

    bool WideLock::getDiffs(const std::byte *cow_ptr, const std::byte *page, std::uint64_t offset,
                            std::uint64_t size, const DiffRange &ranges, std::vector<std::uint16_t> &out) const
    {
        const DiffRangeView view = windowOf(ranges, offset, offset + size);
        if (cow_ptr == &m_cow_zero) {
            return tvx::getDiffs(page, size, out, 0, std::nullopt, view);
        }
        return tvx::getDiffs(cow_ptr, page, size, out, 0, std::nullopt, view);
    }

    bool WideLock::writeDiffs(std::vector<std::byte> &image, const DiffRange &ranges, bool &stored_some)
    {
        BaseStorage &storage = m_context.m_storage;
        const std::uint64_t page_size = getPageSize();
        const std::uint64_t whole = wholeSize();
        const auto *cow_ptr = static_cast<const std::byte *>(getCowPtr());
        // Pages from the start that could not be diffed: written with the first
        // page that can, in one call.
        bool leading = true;
        std::uint64_t leading_size = 0;
        std::vector<std::uint16_t> diffs;
        for (std::uint64_t offset = 0; offset < whole; offset += page_size) {
            std::byte *page = image.data() + offset;
            const bool diffed = getDiffs(cow_ptr, page, offset, page_size, ranges, diffs);
            if (cow_ptr != &m_cow_zero) {
                cow_ptr += page_size;
            }
            if (!diffed) {
                if (leading) {
                    leading_size += page_size;
                } else {
                    storage.write(m_address + offset, m_state_num, page_size, page);
                    stored_some = true;
                }
                continue;
            }
            if (leading_size != 0) {
                storage.write(m_address, m_state_num, leading_size, image.data());
                stored_some = true;
            }
            if (!diffs.empty()) {
                if (!storage.tryWriteDiffs(m_address + offset, m_state_num, page_size, page, diffs, MAX_DIFF_CHAIN)) {
                    storage.write(m_address + offset, m_state_num, page_size, page);
                }
                stored_some = true;
            }
            leading = false;
            leading_size = 0;
        }
        return leading_size == 0;
    }

    void WideLock::resLockFlush(const std::vector<std::byte> &image, const DiffRange &ranges)
    {
        const std::uint64_t whole = wholeSize();
        // Copied before it is marked: a flush of the residual lock that starts after
        // the mark sees these bytes.
        std::memcpy(m_res_lock->getBuffer(), image.data() + whole, image.size() - whole);
        m_res_lock->setDirty();
        if (ranges.empty()) {
            return;
        }
        const std::uint64_t res_address = m_res_lock->getAddress();
        if (ranges.isOverflow()) {
            m_res_lock->setDirty(res_address, res_address + m_res_lock->size());
            return;
        }
        const DiffRangeView view = windowOf(ranges, whole, m_data.size());
        for (std::uint64_t i = 0; i < view.size(); ++i) {
            m_res_lock->setDirty(res_address + view[i].first, res_address + view[i].second);
        }
    }

    void WideLock::flushResidual()
    {
        if (!m_res_lock || m_access_mode[AccessOptions::no_flush]) {
            return;
        }
        if (!lockBusyIfDirty()) {
            return;
        }
        try {
            resLockFlush(m_data, getDiffRanges());
        } catch (...) {
            unlockBusy();
            throw;
        }
        unlockBusy();
    }

    void WideLock::updateStateNum(std::uint32_t state_num, bool no_flush, std::shared_ptr<DP_Lock> res_lock)
    {
        DP_Lock::updateStateNum(state_num, no_flush);
        m_res_lock = std::move(res_lock);
    }

    void WideLock::rebase(const RebaseMap &map)
    {
        __rebase(m_res_lock, map);
    }

}
