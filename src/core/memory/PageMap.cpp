/*
 * Maps each page number to a list of weakly referenced locks sorted by state number, and answers
 * which of them is the newest at or below a given state. Lookups hold the mutex shared and go
 * through one table probe and newestNotAbove. Changes hold it exclusively: additions and
 * overwrites go through set, which keeps a list sorted and the entry count right, while removals
 * also drop a page whose list has run empty. The marking methods first collect the pages whose
 * recorded ranges reach the target, then write marker entries at the given state, so older
 * versions stay visible to lookups at older states.
 */
#include "core/memory/PageMap.hpp"

#include <algorithm>
#include <mutex>

#include <tsl/robin_map.h>

#include "core/exception/ThrowIt.hpp"
#include "core/memory/BoundaryLock.hpp"
#include "core/memory/WideLock.hpp"
#include "core/memory/utils.hpp"

namespace tvx
{

    namespace
    {

        // Not a template, so the instantiations share it. Being noreturn, it lets erase use the
        // slot right after its null check.
        [[noreturn]] void eraseMissing()
        {
            throwNow(THROWF(InternalException) << "Attempt to erase non-existing lock from PageMap");
        }

    }

    template <typename T> struct PageMap<T>::Pages
    {
        // Page numbers come in dense runs far apart (the realms and slabs start
        // at large powers of two): the table takes the low bits, so the high
        // ones are mixed down first.
        struct PageHash
        {
            std::size_t operator()(std::uint64_t page_num) const
            {
                // Page 1 << 20 times the constant has its low 20 bits zero, so by the product
                // alone such pages would share one slot in a table of up to a million. Folding the
                // upper half onto the lower makes the slot depend on the high bits too.
                std::uint64_t h = page_num * 0x9E3779B97F4A7C15ull;
                return static_cast<std::size_t>(h ^ (h >> 32));
            }
        };

        // The slot lists lie together in pooled blocks rather than scattered
        // between page buffers. Used under the exclusive latch only (lookups
        // allocate nothing).
        std::pmr::unsynchronized_pool_resource m_pool;
        // Declared after m_pool on purpose: members are destroyed in reverse order, and the lists
        // give their memory back to the pool as they go.
        tsl::robin_map<std::uint64_t, Slots, PageHash> m_table;

        // The page's slot list, made empty when it has none.
        Slots &slotsOf(std::uint64_t page_num)
        {
            // The new list carries the pool pointer, so its later growth draws from the pool as
            // well. The reference lasts until the table next gains or loses a page, since an
            // open-addressing table moves its elements.
            return m_table.try_emplace(page_num, Slots(&m_pool)).first.value();
        }
    };

    template <typename T>
    PageMap<T>::PageMap(std::uint64_t page_size) : m_shift(getPageShift(page_size)), m_pages(std::make_unique<Pages>())
    {
    }

    // The slot lists go back to the pool before the pool goes.
    template <typename T> PageMap<T>::~PageMap() = default;

    template <typename T> std::uint64_t PageMap<T>::pageOf(const T &lock) const
    {
        // With a shift of 12, addresses 20480 to 24575 all give page 5, so a lock that begins
        // inside a page is keyed under that page.
        return lock.getAddress() >> m_shift;
    }

    template <typename T> std::uint64_t PageMap<T>::pageCountOf(const T &lock) const
    {
        // An empty range still covers its own page, and the last-byte sum below would step back
        // before the start.
        if (lock.size() == 0) {
            return 1;
        }
        const std::uint64_t first = lock.getAddress() >> m_shift;
        // Taken from the last byte, not the end. With a shift of 12, 8193 bytes from the start of
        // page 13 end in page 15 and give 3 pages, while 8192 bytes give 2.
        const std::uint64_t last = (lock.getAddress() + lock.size() - 1) >> m_shift;
        return last - first + 1;
    }

    template <typename T>
    const typename PageMap<T>::Slot *PageMap<T>::newestNotAbove(const Slots &slots, std::uint32_t state_num)
    {
        // A page has few versions cached: scan from the newest.
        for (auto it = slots.rbegin(); it != slots.rend(); ++it) {
            // Relies on the ascending order that set keeps. With states 3, 7 and 9 asked at 8, 9
            // is passed over and 7 is returned; asked at 2, the scan runs out and gives null.
            if (it->m_state_num <= state_num) {
                return &*it;
            }
        }
        return nullptr;
    }

    template <typename T>
    typename PageMap<T>::Slot *PageMap<T>::findImpl(std::uint64_t page_num, std::uint32_t state_num)
    {
        auto it = m_pages->m_table.find(page_num);
        if (it == m_pages->m_table.end()) {
            return nullptr;
        }
        // robin_map hands out its values as const through the iterator. The table itself is not
        // const here, so the cast only restores the access the caller needs to change the slot.
        return const_cast<Slot *>(newestNotAbove(it->second, state_num));
    }

    template <typename T>
    std::optional<std::weak_ptr<T>> PageMap<T>::find(std::uint32_t state_num, std::uint64_t page_num,
                                                     std::uint32_t &found_state) const
    {
        std::shared_lock<LightSharedMutex> guard(m_mutex);
        auto it = m_pages->m_table.find(page_num);
        if (it == m_pages->m_table.end()) {
            return std::nullopt;
        }
        const Slot *slot = newestNotAbove(it->second, state_num);
        if (!slot) {
            return std::nullopt;
        }
        // Written on a hit only: after a miss the caller's variable keeps its value.
        found_state = slot->m_state_num;
        // The weak reference is copied into the return value before the guard is released, so no
        // writer can change the slot meanwhile.
        return slot->m_entry.m_lock;
    }

    template <typename T>
    bool PageMap<T>::findLock(std::uint32_t state_num, std::uint64_t page_num, std::uint32_t &found_state,
                              std::shared_ptr<T> &lock, std::uint64_t *page_count) const
    {
        std::shared_lock<LightSharedMutex> guard(m_mutex);
        auto it = m_pages->m_table.find(page_num);
        if (it == m_pages->m_table.end()) {
            return false;
        }
        const Slot *slot = newestNotAbove(it->second, state_num);
        if (!slot) {
            return false;
        }
        found_state = slot->m_state_num;
        // Either a strong reference or null, decided in one atomic step even if the last owner
        // lets go just now. Pass in an empty pointer: whatever it held before is released here,
        // under the mutex.
        lock = slot->m_entry.m_lock.lock();
        if (page_count) {
            *page_count = slot->m_entry.m_page_count;
        }
        return true;
    }

    template <typename T> void PageMap<T>::set(std::uint64_t page_num, std::uint32_t state_num, Entry entry)
    {
        // Grows only; neither erase nor clear lowers it. A bound that is too large costs a longer
        // search, while one too small would make the marking methods miss ranges that begin far
        // before the page.
        m_max_page_count = std::max(m_max_page_count, entry.m_page_count);
        Slots &slots = m_pages->slotsOf(page_num);
        // The first slot at or above the state, which is both the match and the place to insert:
        // state 5 entered into {3, 7} goes before 7.
        auto at = std::lower_bound(slots.begin(), slots.end(), state_num,
                                   [](const Slot &slot, std::uint32_t state) { return slot.m_state_num < state; });
        // Overwriting leaves m_size alone, because the number of keys stays the same. Only a weak
        // reference is dropped, so no lock is destroyed here.
        if (at != slots.end() && at->m_state_num == state_num) {
            at->m_entry = std::move(entry);
            return;
        }
        slots.insert(at, Slot {state_num, std::move(entry)});
        ++m_size;
    }

    template <typename T> void PageMap<T>::insert(std::uint32_t state_num, std::shared_ptr<T> lock)
    {
        // Both numbers are read before the call, since the order in which arguments are evaluated
        // is not fixed and the move could empty `lock` first.
        const std::uint64_t page_num = pageOf(*lock);
        const std::uint64_t page_count = pageCountOf(*lock);
        insert(state_num, std::move(lock), page_num, page_count);
    }

    template <typename T>
    void PageMap<T>::insert(std::uint32_t state_num, std::shared_ptr<T> lock, std::uint64_t page_num,
                            std::uint64_t page_count)
    {
        // The parameter `lock` outlives this guard, so if it is the last strong reference, it goes
        // after the mutex is released. A null lock is accepted and gives an entry that is expired
        // from the start but still records its range.
        std::unique_lock<LightSharedMutex> guard(m_mutex);
        set(page_num, state_num, Entry {lock, page_count});
    }

    // The lock must begin in page_num: the search uses the argument, while a new entry is keyed by
    // the lock's own address.
    template <typename T>
    std::shared_ptr<T> PageMap<T>::replace(std::uint32_t state_num, std::shared_ptr<T> lock, std::uint64_t page_num)
    {
        // Exclusive from the start, so that no other thread can enter or erase the key between the
        // search and the write.
        std::unique_lock<LightSharedMutex> guard(m_mutex);
        if (auto it = m_pages->m_table.find(page_num); it != m_pages->m_table.end()) {
            const Slot *slot = newestNotAbove(it->second, state_num);
            // An older version does not count: with only state 3 present, replacing at 5 enters a
            // new entry beside it.
            if (slot && slot->m_state_num == state_num) {
                if (auto existing = slot->m_entry.m_lock.lock()) {
                    // The bytes change hands under the exclusive mutex, so lookups through the map
                    // find the live lock either before or after the takeover.
                    existing->moveFrom(*lock);
                    return existing;
                }
            }
        }
        // An expired entry at the key is overwritten.
        set(pageOf(*lock), state_num, Entry {lock, pageCountOf(*lock)});
        return nullptr;
    }

    template <typename T> void PageMap<T>::erase(std::uint32_t state_num, const std::shared_ptr<T> &lock)
    {
        std::unique_lock<LightSharedMutex> guard(m_mutex);
        const std::uint64_t page_num = pageOf(*lock);
        Slot *slot = findImpl(page_num, state_num);
        // The throw unwinds the guard, and the map is left as it was.
        if (!slot) {
            eraseMissing();
        }
        // Passes the state found, not the one asked for, because the helper matches exactly: with
        // one entry at 3, erasing at 4 must remove state 3.
        erase(slot->m_state_num, page_num, guard);
    }

    template <typename T> void PageMap<T>::erase(std::uint32_t state_num, std::uint64_t page_num)
    {
        std::unique_lock<LightSharedMutex> guard(m_mutex);
        erase(state_num, page_num, guard);
    }

    template <typename T>
    void PageMap<T>::erase(std::uint32_t state_num, std::uint64_t page_num, std::unique_lock<LightSharedMutex> &)
    {
        auto it = m_pages->m_table.find(page_num);
        if (it == m_pages->m_table.end()) {
            return;
        }
        Slots &slots = it.value();
        auto at = std::find_if(slots.begin(), slots.end(),
                               [state_num](const Slot &slot) { return slot.m_state_num == state_num; });
        if (at == slots.end()) {
            return;
        }
        slots.erase(at);
        --m_size;
        // No page keeps an empty list, so the table's size is the number of pages with entries,
        // which the marking searches compare with their reach.
        if (slots.empty()) {
            m_pages->m_table.erase(it);
        }
    }

    template <typename T> void PageMap<T>::forEach(const std::function<void(T &)> &fn) const
    {
        std::shared_lock<LightSharedMutex> guard(m_mutex);
        // The table iterates in hash order, so the page numbers are sorted apart. Within a page
        // the slots already lie by state, which together gives key order.
        std::vector<std::uint64_t> pages;
        pages.reserve(m_pages->m_table.size());
        for (const auto &item : m_pages->m_table) {
            pages.push_back(item.first);
        }
        std::sort(pages.begin(), pages.end());
        for (std::uint64_t page_num : pages) {
            for (const Slot &slot : m_pages->m_table.at(page_num)) {
                if (auto lock = slot.m_entry.m_lock.lock()) {
                    fn(*lock);
                }
            }
        }
    }

    template <typename T> void PageMap<T>::clear()
    {
        std::unique_lock<LightSharedMutex> guard(m_mutex);
        // The blocks of the lists go back to m_pool, which can hand them to later lists.
        m_pages->m_table.clear();
        m_size = 0;
    }

    template <typename T>
    void PageMap<T>::markAsMissing(std::uint64_t page_num, std::uint32_t state_num, const std::shared_ptr<T> &marker)
    {
        std::unique_lock<LightSharedMutex> guard(m_mutex);
        // With nothing at or below the state, a lookup finds nothing already and needs no marker.
        // Otherwise the older entry stays: with a version at 3 marked at 5, a lookup at 4 still
        // finds 3.
        if (!findImpl(page_num, state_num)) {
            return;
        }
        set(page_num, state_num, Entry {marker, 1});
    }

    template <typename T>
    void PageMap<T>::markCovering(std::uint64_t page_num, std::uint32_t state_num, const std::shared_ptr<T> &marker)
    {
        std::unique_lock<LightSharedMutex> guard(m_mutex);
        // A range of n pages covers page_num only if it begins at page_num - n + 1 or later. With
        // a largest count of 3, page 14 searches from 12, and page 1 from 0 rather than wrapping
        // below zero.
        const std::uint64_t low = page_num >= m_max_page_count ? page_num - m_max_page_count + 1 : 0;
        // Per first page in [low, page_num], the entry a lookup at the state finds.
        std::vector<std::pair<std::uint64_t, std::uint64_t>> covering;
        auto consider = [&](std::uint64_t first, const Slots &slots) {
            const Slot *slot = newestNotAbove(slots, state_num);
            // Three pages from 13 end before 16, so they cover page 15 but not 16.
            if (slot && first + slot->m_entry.m_page_count > page_num) {
                covering.emplace_back(first, slot->m_entry.m_page_count);
            }
        };
        // Whichever is fewer: the pages of the map, or the first pages in reach.
        if (m_pages->m_table.size() <= page_num - low + 1) {
            for (const auto &[first, slots] : m_pages->m_table) {
                if (first >= low && first <= page_num) {
                    consider(first, slots);
                }
            }
        } else {
            for (std::uint64_t first = low; first <= page_num; ++first) {
                if (auto it = m_pages->m_table.find(first); it != m_pages->m_table.end()) {
                    consider(first, it->second);
                }
            }
        }
        // Written after the search, so that no slot list changes while it is being read.
        for (const auto &[first, page_count] : covering) {
            set(first, state_num, Entry {marker, page_count});
        }
    }

    template <typename T>
    void PageMap<T>::markOlderAsMissing(std::uint64_t page_num, std::uint32_t state_num,
                                        const std::shared_ptr<T> &marker)
    {
        // By owner, not by a strong reference: none may be dropped under the mutex.
        auto marks = [&](const Slot *slot) {
            // Two references have the same owner when neither orders before the other, which also
            // works for expired ones. An expired entry of another lock is therefore still marked.
            return slot && slot->m_state_num < state_num &&
                   (slot->m_entry.m_lock.owner_before(marker) || marker.owner_before(slot->m_entry.m_lock));
        };
        {
            // Every page of every wide lock written comes here: most have nothing to mark.
            std::shared_lock<LightSharedMutex> guard(m_mutex);
            if (!marks(findImpl(page_num, state_num))) {
                return;
            }
        }
        std::unique_lock<LightSharedMutex> guard(m_mutex);
        // Asked again, because another thread may have changed the page between the two guards.
        if (marks(findImpl(page_num, state_num))) {
            set(page_num, state_num, Entry {marker, 1});
        }
    }

    template <typename T>
    std::vector<std::pair<std::uint64_t, std::uint64_t>>
    PageMap<T>::olderCovering(std::uint64_t begin, std::uint64_t end, std::uint32_t state_num,
                              const std::shared_ptr<T> &marker,
                              const std::function<bool(const T &, std::uint64_t)> &spared,
                              std::vector<std::shared_ptr<T>> &held) const
    {
        std::vector<std::pair<std::uint64_t, std::uint64_t>> covering;
        if (m_pages->m_table.empty()) {
            return covering;
        }
        // Reckoned from begin, since a range starting earlier must reach at least that page. With
        // begin 20 and a largest count of 4 the search starts at 17: four pages from 16 end with
        // page 19.
        const std::uint64_t low = begin >= m_max_page_count ? begin - m_max_page_count + 1 : 0;
        auto consider = [&](std::uint64_t first, const Slots &slots) {
            const Slot *slot = newestNotAbove(slots, state_num);
            // An entry at exactly state_num is the version just written, not an older one, and is
            // left.
            if (!slot || slot->m_state_num >= state_num || first + slot->m_entry.m_page_count <= begin) {
                return;
            }
            // An expired entry skips the question to `spared`, as there is no lock left to pass.
            if (auto lock = slot->m_entry.m_lock.lock()) {
                const bool kept = lock == marker || (spared && spared(*lock, first));
                // Handed over even when the lock is kept, so this reference is not released under
                // the mutex. `kept` is worked out first because the move empties `lock`.
                held.push_back(std::move(lock));
                if (kept) {
                    return;
                }
            }
            covering.emplace_back(first, slot->m_entry.m_page_count);
        };
        // Whichever is fewer: the pages of the map, or the first pages in reach.
        if (m_pages->m_table.size() <= end - low) {
            for (const auto &[first, slots] : m_pages->m_table) {
                if (first >= low && first < end) {
                    consider(first, slots);
                }
            }
        } else {
            for (std::uint64_t first = low; first < end; ++first) {
                if (auto it = m_pages->m_table.find(first); it != m_pages->m_table.end()) {
                    consider(first, it->second);
                }
            }
        }
        return covering;
    }

    template <typename T>
    void PageMap<T>::markOlderCovering(std::uint64_t begin, std::uint64_t end, std::uint32_t state_num,
                                       const std::shared_ptr<T> &marker,
                                       const std::function<bool(const T &, std::uint64_t)> &spared)
    {
        // Held past the guards: a lock let go here must not die under the mutex.
        std::vector<std::shared_ptr<T>> held;
        {
            // Most commits find nothing to mark: looked for under the shared mutex.
            std::shared_lock<LightSharedMutex> guard(m_mutex);
            // `spared` may be asked about the same lock here and again below, both times under the
            // mutex, so it must not change this map.
            if (olderCovering(begin, end, state_num, marker, spared, held).empty()) {
                return;
            }
        }
        std::unique_lock<LightSharedMutex> guard(m_mutex);
        // Searched afresh, since the map may have changed after the shared guard went.
        for (const auto &[first, page_count] : olderCovering(begin, end, state_num, marker, spared, held)) {
            set(first, state_num, Entry {marker, page_count});
        }
    }

    template <typename T>
    void PageMap<T>::clearExpired(std::uint32_t state_num, const std::shared_ptr<T> &marker)
    {
        // By owner, not by a strong reference: none may be dropped under the mutex.
        auto isMarker = [&marker](const std::weak_ptr<T> &lock) {
            return marker && !lock.owner_before(marker) && !marker.owner_before(lock);
        };
        std::unique_lock<LightSharedMutex> guard(m_mutex);
        for (auto it = m_pages->m_table.begin(); it != m_pages->m_table.end();) {
            Slots &slots = it.value();
            // The first slot to keep. With state 1 expired, 2 live and 3 expired, cleared up to 5,
            // this is state 2: state 1 goes and the expired 3 stays behind it.
            auto keep = std::find_if(slots.begin(), slots.end(), [&](const Slot &slot) {
                return slot.m_state_num > state_num ||
                       (!slot.m_entry.m_lock.expired() && !isMarker(slot.m_entry.m_lock));
            });
            // Counted before the erasure, which invalidates `keep`. When nothing is kept, `keep`
            // is the end and the whole list is subtracted.
            m_size -= static_cast<std::uint64_t>(keep - slots.begin());
            slots.erase(slots.begin(), keep);
            // Erasing shifts following elements back into the gap, so the returned iterator may
            // stand at the same position with another page, which must be visited rather than
            // stepped over. A list met twice loses nothing more the second time.
            it = slots.empty() ? m_pages->m_table.erase(it) : std::next(it);
        }
    }

    template <typename T> std::uint64_t PageMap<T>::size() const
    {
        std::shared_lock<LightSharedMutex> guard(m_mutex);
        // Counts entries, not pages or live locks: expired entries and markers are included.
        return m_size;
    }

    template <typename T> bool PageMap<T>::empty() const
    {
        std::shared_lock<LightSharedMutex> guard(m_mutex);
        return m_size == 0;
    }

    // The member definitions are in this source file, so a lock type not instantiated here would
    // compile against the header but fail to link.
    template class PageMap<DP_Lock>;
    template class PageMap<WideLock>;
    template class PageMap<BoundaryLock>;

}
