#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <vector>

namespace tvx
{

    // The registry of the live iterators of a stored collection: weak pointers in
    // registration order. The collection owns none of its iterators (the Python
    // objects that wrap them do), so a dropped iterator costs nothing until the
    // next cleanup, which runs on every registration.
    // REQUIRES: the API mutex around every call (there is no lock of its own).
    template <typename T> class weak_vector
    {
    public:
        // Drops the entries whose object is gone; the others keep their order.
        void cleanup()
        {
            std::erase_if(m_items, [](const std::weak_ptr<T> &item) { return item.expired(); });
        }

        // cleanup(), then registers the object last.
        void push_back(const std::shared_ptr<T> &item)
        {
            cleanup();
            m_items.push_back(item);
        }

        // Calls `function` on every entry still alive, in registration order; each
        // is held strongly for the length of its call. Expired entries stay.
        void forEach(const std::function<void(T &)> &function) const
        {
            for (const auto &item : m_items) {
                if (auto strong = item.lock()) {
                    function(*strong);
                }
            }
        }

        // Entries, expired ones included.
        std::size_t size() const { return m_items.size(); }
        bool empty() const { return m_items.empty(); }

    private:
        std::vector<std::weak_ptr<T>> m_items;
    };

}
