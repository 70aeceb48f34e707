/*
 * Joins the end of one page and the start of the next into one contiguous buffer, and brings
 * changes back to the two page locks. Reading copies from the pages into the buffer;
 * flushBoundary() copies the other way and marks both pages dirty, splitting the recorded change
 * ranges at the page boundary. Writing to storage is left to the page locks, so a flush hands the
 * bytes over first and flushes the pages afterwards.
 */
#include "core/memory/BoundaryLock.hpp"

#include <algorithm>
#include <cstring>

namespace tvx
{

    namespace
    {

        // Recorded ranges are 16-bit offsets; none lies at or past this one.
        constexpr std::uint64_t RANGE_LIMIT = 0xFFFF;

        // Marks each recorded range within [begin, end) of the buffer on `page` at
        // `address` + its offset from begin.
        void markWindow(DP_Lock &page, const DiffRange &ranges, std::uint64_t begin, std::uint64_t end,
                        std::uint64_t address)
        {
            // The offsets are narrowed to 16 bits below, so a start beyond the limit would wrap to
            // a small, wrong offset.
            if (begin >= RANGE_LIMIT) {
                return;
            }
            // The view yields offsets relative to `begin`. A range [30, 50) over a 40-byte lower
            // part gives [30, 40) in the first window and [0, 10) in the second.
            const DiffRangeView view(ranges, static_cast<std::uint16_t>(begin),
                                     static_cast<std::uint16_t>(std::min(end, RANGE_LIMIT)));
            for (std::uint64_t i = 0; i < view.size(); ++i) {
                page.setDirty(address + view[i].first, address + view[i].second);
            }
        }

    }

    BoundaryLock::BoundaryLock(StorageContext context, std::uint64_t address, std::shared_ptr<DP_Lock> lhs,
                               std::uint64_t lhs_size, std::shared_ptr<DP_Lock> rhs, std::uint64_t rhs_size,
                               FlagSet<AccessOptions> access)
        : ResourceLock(context, address, lhs_size + rhs_size, access | AccessOptions::no_cow, nullptr)
        , m_lhs(std::move(lhs))
        , m_lhs_size(lhs_size)
        , m_rhs(std::move(rhs))
        , m_rhs_size(rhs_size)
    {
        // Tests the caller's options. Without `read` the page bytes are not copied in.
        if (!access[AccessOptions::read]) {
            return;
        }
        // The parameters have been moved from, so the members are used. For address 8152 and a
        // lower page at 4096, the copy starts at offset 4056; the upper copy starts at offset 0.
        std::memcpy(m_data.data(), m_lhs->getBuffer() + (address - m_lhs->getAddress()), m_lhs_size);
        std::memcpy(m_data.data() + m_lhs_size, m_rhs->getBuffer() + (address + m_lhs_size - m_rhs->getAddress()),
                    m_rhs_size);
    }

    BoundaryLock::BoundaryLock(StorageContext context, std::uint64_t address, std::shared_ptr<BoundaryLock> other,
                               std::shared_ptr<DP_Lock> lhs, std::uint64_t lhs_size, std::shared_ptr<DP_Lock> rhs,
                               std::uint64_t rhs_size, FlagSet<AccessOptions> access)
        : ResourceLock(context, address, lhs_size + rhs_size, access | AccessOptions::no_cow, nullptr)
        , m_lhs(std::move(lhs))
        , m_lhs_size(lhs_size)
        , m_rhs(std::move(rhs))
        , m_rhs_size(rhs_size)
    {
        // Takes the bytes from `other`, not from the new page locks, so these may hold different
        // content until a flush. The smaller size limits the copy.
        std::memcpy(m_data.data(), other->getBuffer(), std::min(m_data.size(), other->size()));
    }

    BoundaryLock::~BoundaryLock()
    {
        // An exception leaving a destructor would end the program.
        try {
            flushBoundary();
        } catch (...) {
        }
    }

    void BoundaryLock::flushBoundary()
    {
        // Goes round again if the lock was marked dirty while its bytes were being copied, so a
        // late change is not left behind.
        while (lockBusyIfDirty()) {
            DiffRange ranges;
            takeDirty(ranges);
            try {
                // Copied before they are marked: a flush of a page lock that starts
                // after the mark sees these bytes.
                std::memcpy(m_lhs->getBuffer() + (m_address - m_lhs->getAddress()), m_data.data(), m_lhs_size);
                m_lhs->setDirty();
                std::memcpy(m_rhs->getBuffer() + (m_address + m_lhs_size - m_rhs->getAddress()),
                            m_data.data() + m_lhs_size, m_rhs_size);
                m_rhs->setDirty();
                // After an overflow the individual ranges cannot be relied on, so each page gets
                // its whole part marked.
                if (ranges.isOverflow()) {
                    m_lhs->setDirty(m_address, m_address + m_lhs_size);
                    m_rhs->setDirty(m_address + m_lhs_size, m_address + m_lhs_size + m_rhs_size);
                } else if (!ranges.empty()) {
                    markWindow(*m_lhs, ranges, 0, m_lhs_size, m_address);
                    markWindow(*m_rhs, ranges, m_lhs_size, m_lhs_size + m_rhs_size, m_address + m_lhs_size);
                }
            } catch (...) {
                // Puts the ranges back before giving up the busy state, so the changes stay
                // pending and a later flush can retry them.
                restoreDirty(std::move(ranges));
                unlockBusy();
                throw;
            }
            unlockBusy();
        }
    }

    bool BoundaryLock::_tryFlush(FlushMethod method)
    {
        // Refused before any bytes are handed over, so the lock stays dirty and the page locks are
        // untouched.
        if (method == FlushMethod::diff) {
            return false;
        }
        flushBoundary();
        // Both results are stored before they are combined; a direct && would skip the upper page
        // when the lower one fails.
        const bool lhs_done = m_lhs->tryFlush(method);
        const bool rhs_done = m_rhs->tryFlush(method);
        return lhs_done && rhs_done;
    }

    bool BoundaryLock::tryFlush(FlushMethod method)
    {
        return _tryFlush(method);
    }

    void BoundaryLock::flush()
    {
        _tryFlush(FlushMethod::full);
    }

    // Just the page pointers change; the buffer and the sizes stay, so a replacement must cover
    // the same page.
    void BoundaryLock::rebase(const RebaseMap &map)
    {
        __rebase(m_lhs, map);
        __rebase(m_rhs, map);
    }

}
