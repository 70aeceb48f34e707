#pragma once

#include <cstdint>
#include <memory>
#include <unordered_map>

namespace tvx::object_model
{

    class ObjectIterator;

    // The live query iterators of one prefix, held weakly, so that the prefix can
    // detach them at commit and refresh; a resource of the fixture. Closed with the
    // prefix: it then forgets them and ignores later additions.
    // REQUIRES: the API mutex (the prefix's passes hold it too).
    class ObjectIteratorPool
    {
    public:
        ObjectIteratorPool() = default;
        ObjectIteratorPool(const ObjectIteratorPool &) = delete;
        ObjectIteratorPool &operator=(const ObjectIteratorPool &) = delete;

        // Nothing for a null iterator or a closed pool; replaces an earlier entry.
        void add(const std::shared_ptr<ObjectIterator> &iterator);
        void remove(const ObjectIterator *iterator);
        static std::shared_ptr<ObjectIterator> getIterator(const std::weak_ptr<ObjectIterator> &iterator);

        // Detaches every live iterator and drops expired entries; the live count.
        std::uint64_t detach();
        // The same once per pass: 0 when `pass` is the last one served.
        std::uint64_t detach(std::uint64_t pass);
        // Drops expired entries; how many.
        std::uint64_t cleanup();
        void close();

        std::size_t size() const { return m_iterators.size(); }
        bool isClosed() const { return m_closed; }

    private:
        std::unordered_map<const ObjectIterator *, std::weak_ptr<ObjectIterator>> m_iterators;
        bool m_closed = false;
        std::uint64_t m_last_pass = 0;
    };

}
