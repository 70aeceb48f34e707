/*
 * Maps an address to the instance last pulled for it through a weak pointer, so an entry can
 * outlive its instance; lookups, commit and detach drop such entries as they meet them. A strong
 * reference sits in the shared list until its slot is freed or evicted, and the entry keeps the
 * slot index for that. An atomic section is a set of addresses on a stack: touch fills the
 * innermost set, endAtomic merges it outward and cancelAtomic erases its addresses.
 */
#include "core/vspace/VObjectCache.hpp"

#include "core/exception/ThrowIt.hpp"

namespace tvx
{

    VObjectCache::VObjectCache(Memspace &memspace, FixedObjectList &shared_object_list)
        : m_memspace(memspace)
        , m_shared_object_list(shared_object_list)
    {
    }

    std::shared_ptr<void> VObjectCache::find(std::uint64_t address) const
    {
        auto it = m_cache.find(address);
        if (it == m_cache.end()) {
            return {};
        }
        if (auto instance = std::get<0>(it->second).lock()) {
            return instance;
        }
        // No slot needs freeing here, since an instance the list still held could not have
        // expired. The map is mutable so that this const lookup can drop the entry.
        m_cache.erase(it);
        return {};
    }

    void VObjectCache::touch(std::uint64_t address)
    {
        if (!m_atomic_frames.empty()) {
            m_atomic_frames.back().insert(address);
        }
    }

    void VObjectCache::freeSlot(const Entry &entry, const std::shared_ptr<void> &instance) const
    {
        // The slot may have been evicted and reused by another instance since.
        const std::uint32_t index = std::get<1>(entry);
        if (m_shared_object_list.at(index).get() == instance.get()) {
            m_shared_object_list.eraseAt(index);
        }
    }

    void VObjectCache::erase(std::uint64_t address)
    {
        auto it = m_cache.find(address);
        if (it == m_cache.end()) {
            return;
        }
        if (auto instance = std::get<0>(it->second).lock()) {
            freeSlot(it->second, instance);
        }
        m_cache.erase(it);
    }

    void VObjectCache::commit() const
    {
        for (auto it = m_cache.begin(); it != m_cache.end();) {
            // The lock keeps the object alive while its commit runs, because the callback holds
            // only a bare pointer.
            auto instance = std::get<0>(it->second).lock();
            if (!instance) {
                it = m_cache.erase(it);
                continue;
            }
            std::get<2>(it->second)();
            ++it;
        }
    }

    void VObjectCache::detach() const
    {
        for (auto it = m_cache.begin(); it != m_cache.end();) {
            auto instance = std::get<0>(it->second).lock();
            if (!instance) {
                it = m_cache.erase(it);
                continue;
            }
            if (const auto &detach_op = std::get<3>(it->second)) {
                detach_op();
                ++it;
                continue;
            }
            freeSlot(it->second, instance);
            it = m_cache.erase(it);
        }
    }

    void VObjectCache::beginAtomic()
    {
        // Earlier changes are written before the frame opens, because cancelAtomic erases touched
        // instances without committing them.
        commit();
        m_atomic_frames.emplace_back();
    }

    std::unordered_set<std::uint64_t> VObjectCache::popFrame()
    {
        if (m_atomic_frames.empty()) {
            throwNow(THROWF(InternalException) << "VObjectCache: no atomic section is open");
        }
        auto frame = std::move(m_atomic_frames.back());
        m_atomic_frames.pop_back();
        return frame;
    }

    void VObjectCache::endAtomic()
    {
        auto frame = popFrame();
        if (!m_atomic_frames.empty()) {
            m_atomic_frames.back().insert(frame.begin(), frame.end());
        }
    }

    void VObjectCache::cancelAtomic()
    {
        auto frame = popFrame();
        for (std::uint64_t address : frame) {
            erase(address);
        }
    }

}
