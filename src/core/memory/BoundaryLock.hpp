#pragma once

#include "core/memory/DP_Lock.hpp"

namespace tvx
{

    // The lock of an unaligned range that crosses exactly one page boundary: one
    // buffer over the tail of the lower page and the head of the upper page. It
    // holds both page locks and copies its bytes back into them; it never writes
    // to storage itself and never joins a dirty cache (it is always no_cow).
    class BoundaryLock : public ResourceLock
    {
    public:
        // With `read` the buffer is filled from the two page locks. REQUIRES: the
        // range [address, address + lhs_size) ends where the upper page begins.
        BoundaryLock(StorageContext context, std::uint64_t address, std::shared_ptr<DP_Lock> lhs,
                     std::uint64_t lhs_size, std::shared_ptr<DP_Lock> rhs, std::uint64_t rhs_size,
                     FlagSet<AccessOptions> access);
        // A copy of `other`'s bytes over the page locks of a newer state; clean.
        BoundaryLock(StorageContext context, std::uint64_t address, std::shared_ptr<BoundaryLock> other,
                     std::shared_ptr<DP_Lock> lhs, std::uint64_t lhs_size, std::shared_ptr<DP_Lock> rhs,
                     std::uint64_t rhs_size, FlagSet<AccessOptions> access);
        // A dirty lock hands its bytes to its page locks first (errors swallowed).
        ~BoundaryLock() override;

        // Diff: false at once. Otherwise the bytes go into the page locks, which are
        // then flushed by the method; true when both were.
        bool tryFlush(FlushMethod method) override;
        void flush() override;

        // While dirty: copies the bytes into both page locks and marks them dirty,
        // with the recorded ranges at their addresses. A clean lock is not touched.
        void flushBoundary();
        // Points each page lock at its replacement, if the map has one.
        void rebase(const RebaseMap &map);

        const std::shared_ptr<DP_Lock> &getLhs() const { return m_lhs; }
        const std::shared_ptr<DP_Lock> &getRhs() const { return m_rhs; }

    private:
        std::shared_ptr<DP_Lock> m_lhs;
        std::uint64_t m_lhs_size;
        std::shared_ptr<DP_Lock> m_rhs;
        std::uint64_t m_rhs_size;

        bool _tryFlush(FlushMethod method);
    };

}
