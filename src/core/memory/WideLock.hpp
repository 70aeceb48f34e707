#pragma once

#include "core/memory/DP_Lock.hpp"

namespace tvx
{

    // The lock of a page-aligned range over several pages at one state number.
    // Its whole pages are its own and go to storage as pages; the bytes past the
    // last whole page (the residual part) belong to the data-page lock of that
    // page (the residual lock), which it holds: the wide lock keeps a copy of
    // them, taken from the residual lock when built and copied back when flushed.
    class WideLock : public DP_Lock
    {
    public:
        using ResourceLock::getDiffs;

        // With `read`: the whole part is read at read_state_num and the residual
        // part copied from the residual lock (without one, the whole size is read);
        // unless unique, create or a source is given the read bytes become the diff
        // base. REQUIRES: res_lock set exactly when size is not a multiple of the
        // page size; address page-aligned.
        WideLock(StorageContext context, std::uint64_t address, std::uint64_t size, FlagSet<AccessOptions> access,
                 std::uint32_t read_state_num, std::uint32_t state_num, std::shared_ptr<DP_Lock> res_lock,
                 std::shared_ptr<ResourceLock> cow_lock);
        // The copy-on-write copy of `other` for state_num, diffing against it, with
        // the residual lock of that state.
        WideLock(std::shared_ptr<WideLock> other, std::uint32_t state_num, FlagSet<AccessOptions> access,
                 std::shared_ptr<DP_Lock> res_lock);

        // A no_flush lock succeeds without writing. Full: the whole part in one
        // write. Diff: page by page, a leading run of pages that cannot be diffed
        // written in one call, unchanged pages skipped; false (dirty stays, nothing
        // written) without a base, on overflowed ranges or when no page diffs. After
        // a write the residual part goes into the residual lock, and what was stored
        // becomes the diff base of a lock that has one.
        bool tryFlush(FlushMethod method) override;
        void flush() override;

        // Moves the lock to a new state (see DP_Lock) with the residual lock of
        // that state.
        void updateStateNum(std::uint32_t state_num, bool no_flush, std::shared_ptr<DP_Lock> res_lock);
        // Points the residual lock at its replacement, if the map has one.
        void rebase(const RebaseMap &map);
        // The residual lock of the lock's own state; the residual part stays.
        void setResLock(std::shared_ptr<DP_Lock> res_lock) { m_res_lock = std::move(res_lock); }
        // A dirty lock that is not no_flush copies its residual part into the
        // residual lock, which becomes dirty; the wide lock stays dirty.
        void flushResidual();

        const std::shared_ptr<DP_Lock> &getResLock() const { return m_res_lock; }

    private:
        std::shared_ptr<DP_Lock> m_res_lock;

        bool _tryFlush(FlushMethod method);
        // The bytes of the whole pages: the size, less the residual part.
        std::uint64_t wholeSize() const;
        // The diff of the page at `offset` against cow_ptr (or zeros for the zero
        // base) with the recorded ranges of that page taken as changed.
        bool getDiffs(const std::byte *cow_ptr, const std::byte *page, std::uint64_t offset, std::uint64_t size,
                      const DiffRange &ranges, std::vector<std::uint16_t> &out) const;
        // One diff pass over the whole pages of image (a copy of the buffer); false
        // when nothing was written. stored_some is set once a storage call stored a
        // page, so that a failure later in the pass knows the storage moved on.
        bool writeDiffs(std::vector<std::byte> &image, const DiffRange &ranges, bool &stored_some);
        // Copies the residual part of image (the buffer or a copy) into the residual
        // lock and marks it dirty, with the recorded ranges that fall into it.
        // REQUIRES: busy held.
        void resLockFlush(const std::vector<std::byte> &image, const DiffRange &ranges);
    };

}
