#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <memory_resource>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <utility>
#include <vector>

#include "core/threading/LightSharedMutex.hpp"

namespace tvx
{

    // The index of one kind of cached range lock (DP_Lock, WideLock or
    // BoundaryLock) by (page number, state number): which lock holds a page as it
    // was at a state. Holds weak references only; an entry whose lock died stays
    // (expired) and still records that the page had a version at that state.
    // Each entry also keeps the number of pages its range covers, so that the
    // entries covering a page can be found after their locks died.
    // The pages are hashed in an open-addressing table, each with its few entries
    // sorted by state: a lookup costs one probe and a short scan, and allocates
    // nothing. Walks visit entries in key order.
    // Instantiated for the three lock types in PageMap.cpp.
    template <typename T> class PageMap
    {
    public:
        using KeyT = std::pair<std::uint64_t, std::uint32_t>;

        // By page number, then by state number.
        struct CompT
        {
            bool operator()(const KeyT &a, const KeyT &b) const
            {
                return a.first < b.first || (a.first == b.first && a.second < b.second);
            }
        };

        struct Entry
        {
            std::weak_ptr<T> m_lock;
            std::uint64_t m_page_count = 1;
        };

        // One entry of a page, at its state number.
        struct Slot
        {
            std::uint32_t m_state_num;
            Entry m_entry;
        };

        explicit PageMap(std::uint64_t page_size);
        ~PageMap();
        PageMap(const PageMap &) = delete;
        PageMap &operator=(const PageMap &) = delete;

        // The entry of the page with the greatest state not above `state_num`, or
        // null. Takes no mutex: the caller holds getMutex() while it uses it, and
        // no change of the map may come between.
        Slot *findImpl(std::uint64_t page_num, std::uint32_t state_num);
        // The same lookup under the shared mutex: a copy of the entry's weak
        // reference (expired or not) with its state, or nothing.
        std::optional<std::weak_ptr<T>> find(std::uint32_t state_num, std::uint64_t page_num,
                                             std::uint32_t &found_state) const;
        // The same lookup, taking the strong reference while the entry is found
        // (which runs no destructor): true when there is an entry, with `lock` its
        // live lock or null when it expired. Spares the hit path a weak copy.
        // With `page_count`, also the number of pages the entry's range covers.
        bool findLock(std::uint32_t state_num, std::uint64_t page_num, std::uint32_t &found_state,
                      std::shared_ptr<T> &lock, std::uint64_t *page_count = nullptr) const;
        // Makes (page of lock, state_num) refer to the lock, adding or overwriting.
        void insert(std::uint32_t state_num, std::shared_ptr<T> lock);
        // Makes (page_num, state_num) refer to the lock (a marker whose address is
        // not its page, or none), recording the range's page count.
        void insert(std::uint32_t state_num, std::shared_ptr<T> lock, std::uint64_t page_num,
                    std::uint64_t page_count);
        // At exactly (page_num, state_num): a live lock there takes over `lock`'s
        // bytes and ranges (moveFrom) and is returned, the map unchanged; otherwise
        // `lock` is entered there and null returned.
        std::shared_ptr<T> replace(std::uint32_t state_num, std::shared_ptr<T> lock, std::uint64_t page_num);
        // Removes the entry findImpl(page of lock, state_num) gives; throws
        // InternalException "Attempt to erase non-existing lock from PageMap" when
        // there is none.
        void erase(std::uint32_t state_num, const std::shared_ptr<T> &lock);
        // Removes exactly (page_num, state_num), if present.
        void erase(std::uint32_t state_num, std::uint64_t page_num);
        // Calls fn for every live lock in key order under the shared mutex, holding
        // a strong reference meanwhile. fn must not change this map.
        void forEach(const std::function<void(T &)> &fn) const;
        void clear();

        // When the page has an entry at or below the state, sets exactly
        // (page_num, state_num) to the marker.
        void markAsMissing(std::uint64_t page_num, std::uint32_t state_num, const std::shared_ptr<T> &marker);
        // For every first page whose entry at or below the state (expired ones
        // too) covers page_num, sets (first page, state_num) to the marker, keeping
        // the entry's page count.
        void markCovering(std::uint64_t page_num, std::uint32_t state_num, const std::shared_ptr<T> &marker);
        // A version written at state_num supersedes the older ones other locks
        // hold of the page: when the entry a lookup at the state finds is older
        // (and no marker), sets (page_num, state_num) to the marker.
        void markOlderAsMissing(std::uint64_t page_num, std::uint32_t state_num, const std::shared_ptr<T> &marker);
        // The same for ranges: every first page whose entry at or below the state
        // is older (expired ones too), no marker, and covers a page of [begin, end)
        // gets (first page, state_num) set to the marker, keeping its page count;
        // a live lock for which `spared(lock, first page)` holds is left.
        void markOlderCovering(std::uint64_t begin, std::uint64_t end, std::uint32_t state_num,
                               const std::shared_ptr<T> &marker,
                               const std::function<bool(const T &, std::uint64_t)> &spared);
        // Per page, removes expired entries (and entries of `marker`, which say no
        // more than nothing cached once nothing older is left) from the oldest on
        // while their state is not above state_num, stopping at the first live or
        // newer entry.
        void clearExpired(std::uint32_t state_num, const std::shared_ptr<T> &marker = nullptr);

        std::uint64_t size() const;
        bool empty() const;
        LightSharedMutex &getMutex() const { return m_mutex; }

    private:
        // The table and the slot lists, kept out of this header.
        struct Pages;
        using Slots = std::pmr::vector<Slot>;

        const std::uint32_t m_shift;
        mutable LightSharedMutex m_mutex;
        const std::unique_ptr<Pages> m_pages;
        std::uint64_t m_size = 0;
        // The largest page count entered, bounding the search of markCovering.
        std::uint64_t m_max_page_count = 1;

        std::uint64_t pageOf(const T &lock) const;
        std::uint64_t pageCountOf(const T &lock) const;
        static const Slot *newestNotAbove(const Slots &slots, std::uint32_t state_num);
        // Sets exactly (page_num, state_num). REQUIRES: the exclusive mutex held.
        void set(std::uint64_t page_num, std::uint32_t state_num, Entry entry);
        // The first pages (with their page counts) markOlderCovering sets.
        // REQUIRES: the mutex held; the live locks met go into `held`.
        std::vector<std::pair<std::uint64_t, std::uint64_t>>
        olderCovering(std::uint64_t begin, std::uint64_t end, std::uint32_t state_num, const std::shared_ptr<T> &marker,
                      const std::function<bool(const T &, std::uint64_t)> &spared,
                      std::vector<std::shared_ptr<T>> &held) const;
        // Removes exactly (page_num, state_num), if present, under `guard`.
        void erase(std::uint32_t state_num, std::uint64_t page_num, std::unique_lock<LightSharedMutex> &guard);
    };

}
