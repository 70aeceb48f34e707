#include "core/memory/PageMap.hpp"

#include <cstdlib>
#include <limits>
#include <mutex>
#include <vector>

#include "core/exception/ThrowIt.hpp"
#include "core/memory/BoundaryLock.hpp"
#include "core/memory/WideLock.hpp"
#include "core/memory/utils.hpp"

namespace tvx
{

    namespace
    {

        [[noreturn]] void eraseMissing()
        {
            THROWF(InternalException) << "Attempt to erase non-existing lock from PageMap";
            std::abort();
        }

        template <typename It, typename Map>
        It newestNotAbove(Map &map, std::uint64_t page_num, std::uint32_t state_num)
        {
            if (map.empty()) {
                return map.end();
            }
            auto it = map.lower_bound({page_num, state_num});
            if (it != map.end() && it->first.first == page_num && it->first.second == state_num) {
                return it;
            }
            if (it == map.begin()) {
                return map.end();
            }
            --it;
            return it->first.first == page_num ? It(it) : map.end();
        }

    }

    template <typename T>
    PageMap<T>::PageMap(std::uint64_t page_size) : m_shift(getPageShift(page_size))
    {
    }

    template <typename T> std::uint64_t PageMap<T>::pageOf(const T &lock) const
    {
        return lock.getAddress() >> m_shift;
    }

    template <typename T> std::uint64_t PageMap<T>::pageCountOf(const T &lock) const
    {
        if (lock.size() == 0) {
            return 1;
        }
        const std::uint64_t first = lock.getAddress() >> m_shift;
        const std::uint64_t last = (lock.getAddress() + lock.size() - 1) >> m_shift;
        return last - first + 1;
    }

    template <typename T>
    typename PageMap<T>::iterator PageMap<T>::findImpl(std::uint64_t page_num, std::uint32_t state_num)
    {
        return newestNotAbove<iterator>(m_map, page_num, state_num);
    }

    template <typename T>
    typename PageMap<T>::MapT::const_iterator PageMap<T>::findConst(std::uint64_t page_num,
                                                                    std::uint32_t state_num) const
    {
        return newestNotAbove<typename MapT::const_iterator>(m_map, page_num, state_num);
    }

    template <typename T>
    std::optional<std::weak_ptr<T>> PageMap<T>::find(std::uint32_t state_num, std::uint64_t page_num,
                                                     std::uint32_t &found_state) const
    {
        std::shared_lock<std::shared_mutex> guard(m_mutex);
        auto it = findConst(page_num, state_num);
        if (it == m_map.end()) {
            return std::nullopt;
        }
        found_state = it->first.second;
        return it->second.m_lock;
    }

    template <typename T> void PageMap<T>::insert(std::uint32_t state_num, std::shared_ptr<T> lock)
    {
        const std::uint64_t page_num = pageOf(*lock);
        const std::uint64_t page_count = pageCountOf(*lock);
        insert(state_num, std::move(lock), page_num, page_count);
    }

    template <typename T>
    void PageMap<T>::insert(std::uint32_t state_num, std::shared_ptr<T> lock, std::uint64_t page_num,
                            std::uint64_t page_count)
    {
        std::unique_lock<std::shared_mutex> guard(m_mutex);
        m_map[{page_num, state_num}] = Entry {lock, page_count};
        m_max_page_count = std::max(m_max_page_count, page_count);
    }

    template <typename T>
    std::shared_ptr<T> PageMap<T>::replace(std::uint32_t state_num, std::shared_ptr<T> lock, std::uint64_t page_num)
    {
        std::unique_lock<std::shared_mutex> guard(m_mutex);
        auto it = m_map.find({page_num, state_num});
        if (it != m_map.end()) {
            if (auto existing = it->second.m_lock.lock()) {
                existing->moveFrom(*lock);
                return existing;
            }
            m_map.erase(it);
        }
        const std::uint64_t page_count = pageCountOf(*lock);
        m_map[{pageOf(*lock), state_num}] = Entry {lock, page_count};
        m_max_page_count = std::max(m_max_page_count, page_count);
        return nullptr;
    }

    template <typename T> void PageMap<T>::erase(std::uint32_t state_num, const std::shared_ptr<T> &lock)
    {
        std::unique_lock<std::shared_mutex> guard(m_mutex);
        auto it = findImpl(pageOf(*lock), state_num);
        if (it == m_map.end()) {
            eraseMissing();
        }
        m_map.erase(it);
    }

    template <typename T> void PageMap<T>::erase(std::uint32_t state_num, std::uint64_t page_num)
    {
        std::unique_lock<std::shared_mutex> guard(m_mutex);
        m_map.erase({page_num, state_num});
    }

    template <typename T> void PageMap<T>::forEach(const std::function<void(T &)> &fn) const
    {
        std::shared_lock<std::shared_mutex> guard(m_mutex);
        for (const auto &[key, entry] : m_map) {
            if (auto lock = entry.m_lock.lock()) {
                fn(*lock);
            }
        }
    }

    template <typename T> void PageMap<T>::clear()
    {
        std::unique_lock<std::shared_mutex> guard(m_mutex);
        m_map.clear();
    }

    template <typename T>
    void PageMap<T>::markAsMissing(std::uint64_t page_num, std::uint32_t state_num, const std::shared_ptr<T> &marker)
    {
        std::unique_lock<std::shared_mutex> guard(m_mutex);
        if (findImpl(page_num, state_num) == m_map.end()) {
            return;
        }
        m_map[{page_num, state_num}] = Entry {marker, 1};
    }

    template <typename T>
    void PageMap<T>::markCovering(std::uint64_t page_num, std::uint32_t state_num, const std::shared_ptr<T> &marker)
    {
        std::unique_lock<std::shared_mutex> guard(m_mutex);
        const std::uint64_t low = page_num >= m_max_page_count ? page_num - m_max_page_count + 1 : 0;
        // Per first page in [low, page_num], the entry a lookup at the state finds.
        std::vector<std::pair<std::uint64_t, std::uint64_t>> covering;
        auto it = m_map.lower_bound({low, 0});
        while (it != m_map.end() && it->first.first <= page_num) {
            const std::uint64_t first = it->first.first;
            auto newest = m_map.end();
            for (; it != m_map.end() && it->first.first == first; ++it) {
                if (it->first.second <= state_num) {
                    newest = it;
                }
            }
            if (newest != m_map.end() && first + newest->second.m_page_count > page_num) {
                covering.emplace_back(first, newest->second.m_page_count);
            }
        }
        for (const auto &[first, page_count] : covering) {
            m_map[{first, state_num}] = Entry {marker, page_count};
        }
    }

    template <typename T> void PageMap<T>::clearExpired(std::uint32_t state_num)
    {
        std::unique_lock<std::shared_mutex> guard(m_mutex);
        auto it = m_map.begin();
        while (it != m_map.end()) {
            const std::uint64_t page_num = it->first.first;
            while (it != m_map.end() && it->first.first == page_num && it->first.second <= state_num &&
                   it->second.m_lock.expired()) {
                it = m_map.erase(it);
            }
            // The rest of the page stays: skip to the next page.
            it = m_map.upper_bound({page_num, std::numeric_limits<std::uint32_t>::max()});
        }
    }

    template <typename T> std::uint64_t PageMap<T>::size() const
    {
        std::shared_lock<std::shared_mutex> guard(m_mutex);
        return m_map.size();
    }

    template <typename T> bool PageMap<T>::empty() const
    {
        std::shared_lock<std::shared_mutex> guard(m_mutex);
        return m_map.empty();
    }

    template class PageMap<DP_Lock>;
    template class PageMap<WideLock>;
    template class PageMap<BoundaryLock>;

}
