#pragma once

#include <cstdint>
#include <memory>
#include <unordered_map>
#include <utility>

#include "core/vspace/VObjectCache.hpp"
#include "core/vspace/mptr.hpp"

namespace tvx
{

    // The instances of T handed out by address, held weakly, and the destruction
    // of an instance's persistent records through the object cache. T is a
    // persistent handle opened from (mptr, args...), whose destroy() destroys its
    // root record; KeyT is the key under which its owner finds it.
    template <typename KeyT, typename T, typename AddrT> class VInstanceMap
    {
    public:
        VInstanceMap(Memspace &memspace, VObjectCache &cache) : m_memspace(memspace), m_cache(cache) {}

        // Remembers an instance handed out for its address.
        void add(const std::shared_ptr<T> &instance)
        {
            m_instances[static_cast<std::uint64_t>(instance->getAddress())] = instance;
        }

        // Destroys the instance stored at the address: the one handed out if it is
        // still alive, else the cached one, else one opened from the arguments.
        // An instance already destroyed still answers to its old address in the map
        // and in the cache until replaced; once the address is reused it is skipped.
        template <typename... Args> void destroyValue(AddrT address, Args &&...args)
        {
            const std::uint64_t key = static_cast<std::uint64_t>(address);
            if (auto it = m_instances.find(key); it != m_instances.end()) {
                auto instance = it->second.lock();
                if (instance && standsAt(*instance, key)) {
                    instance->destroy();
                    return;
                }
                m_instances.erase(it);
            }
            if (auto cached = m_cache.tryFind<T>(key)) {
                if (standsAt(*cached, key)) {
                    cached->destroy();
                    return;
                }
                m_cache.erase(key);
            }
            auto opened =
                m_cache.findOrPull<T>(key, true, mptr(m_memspace, address, {}), std::forward<Args>(args)...);
            add(opened);
            opened->destroy();
        }

        std::size_t size() const { return m_instances.size(); }
        bool contains(std::uint64_t address) const { return m_instances.count(address) != 0; }

    private:
        Memspace &m_memspace;
        VObjectCache &m_cache;
        std::unordered_map<std::uint64_t, std::weak_ptr<T>> m_instances;

        static bool standsAt(const T &instance, std::uint64_t address)
        {
            return static_cast<std::uint64_t>(instance.getAddress()) == address;
        }
    };

}
