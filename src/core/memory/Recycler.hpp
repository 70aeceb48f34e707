#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <utility>

namespace tvx
{

    // A bounded first-in, first-out list of shared references that keeps the
    // latest items alive after their users let go. Dropping an item only drops
    // this list's reference. Takes no lock: its users serialise every call.
    template <typename T> class Recycler
    {
    public:
        explicit Recycler(std::uint32_t capacity = 256) : m_capacity(capacity) {}
        Recycler(const Recycler &) = delete;
        Recycler &operator=(const Recycler &) = delete;

        // At the back; the oldest go while the list is longer than the capacity.
        void append(std::shared_ptr<T> item)
        {
            m_items.push_back(std::move(item));
            while (m_items.size() > m_capacity) {
                m_items.pop_front();
            }
        }

        // Drops, oldest first, every item the predicate (taking const T &) holds
        // for; with only_first, only the first such item.
        template <typename Pred> void close(Pred &&pred, bool only_first = false)
        {
            for (auto it = m_items.begin(); it != m_items.end();) {
                if (pred(static_cast<const T &>(**it))) {
                    it = m_items.erase(it);
                    if (only_first) {
                        return;
                    }
                } else {
                    ++it;
                }
            }
        }

        template <typename Pred> void closeOne(Pred &&pred) { close(std::forward<Pred>(pred), true); }

        void clear() { m_items.clear(); }
        std::size_t size() const { return m_items.size(); }
        std::uint32_t getCapacity() const { return m_capacity; }

        // Oldest first.
        template <typename F> void forEach(F &&f) const
        {
            for (const auto &item : m_items) {
                f(*item);
            }
        }

    private:
        std::uint32_t m_capacity;
        std::deque<std::shared_ptr<T>> m_items;
    };

}
