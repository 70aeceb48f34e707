#pragma once

#include <unordered_map>

#include "core/memory/ResourceLock.hpp"

namespace tvx
{

    // The lock of one data page at one state number. Keeps the page as it was
    // read as the base for diffs, and flushes itself as a diff against that base
    // or as a whole page.
    class DP_Lock : public ResourceLock
    {
    public:
        // Selects the constructor for derived locks that fill the buffer themselves.
        struct tag_derived
        {
        };

        // Reads the page at read_state_num when `read` is given; a page read
        // without create, unique or a source lock keeps its content as diff base,
        // unless the storage is read-only.
        DP_Lock(StorageContext context, std::uint64_t address, std::uint64_t size, FlagSet<AccessOptions> access,
                std::uint32_t read_state_num, std::uint32_t state_num, std::shared_ptr<ResourceLock> cow_lock);
        // Selects the constructor that reads the page's newest version.
        struct tag_newest
        {
        };

        // Reads the page as its newest version at or below state_num holds it, and
        // stands at that version's state (as if read at the state findMutation
        // gives); the base kept as by the constructor above. Throws as
        // findMutation does when the page has none. REQUIRES: `read` in access.
        DP_Lock(tag_newest, StorageContext context, std::uint64_t address, std::uint64_t size,
                FlagSet<AccessOptions> access, std::uint32_t state_num);
        // Reads nothing.
        DP_Lock(tag_derived, StorageContext context, std::uint64_t address, std::uint64_t size,
                FlagSet<AccessOptions> access, std::uint32_t read_state_num, std::uint32_t state_num,
                std::shared_ptr<ResourceLock> cow_lock);
        // The copy-on-write copy of `source` for state_num, diffing against it.
        DP_Lock(std::shared_ptr<DP_Lock> source, std::uint32_t state_num, FlagSet<AccessOptions> access);

        // A no_flush lock reports success without writing. While the lock is dirty:
        // its dirty flag and ranges are taken (busy held), a copy of the content is
        // written, then busy is dropped; a change made meanwhile is written by the
        // next round. What was stored becomes the diff base of a lock that has one,
        // so that every diff at a state applies to what the storage holds at it.
        bool tryFlush(FlushMethod method) override;
        void flush() override;

        std::uint32_t getStateNum() const { return m_state_num; }
        // Folds the lock into another state number (no other change).
        void merge(std::uint32_t state_num);
        // Moves the lock to a new state and marks it dirty. Unless no_flush is asked
        // for, the current content becomes the diff base.
        void updateStateNum(std::uint32_t state_num, bool no_flush);

    protected:
        std::uint32_t m_state_num;

        // After a write: the stored image becomes the diff base of a lock that has one.
        void keepAsBase(std::vector<std::byte> &&image);

    private:
        // A page read without create, unique or a source lock keeps its content as
        // diff base, unless the storage is read-only.
        void keepReadBase(FlagSet<AccessOptions> access);
        // One round of a flush with busy held and dirty taken; false: not written.
        bool writeTaken(FlushMethod method, const DiffRange &ranges);
    };

    // Page locks of an ended atomic section and the locks that took their bytes
    // over, by identity: range locks that held the first are pointed at the second.
    using RebaseMap = std::unordered_map<const DP_Lock *, std::shared_ptr<DP_Lock>>;

    // Replaces `lock` by the lock the map names for it; unchanged when none.
    void __rebase(std::shared_ptr<DP_Lock> &lock, const RebaseMap &map);

}
