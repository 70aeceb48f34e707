#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/vspace/FixedObjectList.hpp"
#include "core/vspace/make_shared_void.hpp"

namespace tvx
{

    class Memspace;

    // Finds the instance last opened for an address, without owning it; the
    // shared object list keeps recent instances alive. Commits and detaches all
    // live instances together, and inside atomic sections remembers the addresses
    // touched so that a cancelled section forgets exactly those. Takes no lock.
    //
    // What pull requires of T: construction from the arguments, getAddress(),
    // commit(), and detach() when pulled as detachable.
    class VObjectCache
    {
    public:
        VObjectCache(Memspace &memspace, FixedObjectList &shared_object_list);

        Memspace &getMemspace() const { return m_memspace; }
        FixedObjectList &getSharedObjectList() const { return m_shared_object_list; }

        // A new instance, cached under its address (replacing any entry there).
        template <typename T, typename... Args> std::shared_ptr<T> pull(bool detachable, Args &&...args)
        {
            if (m_shared_object_list.full()) {
                m_shared_object_list.eraseItems(m_shared_object_list.size() / 4 + 1);
            }
            std::shared_ptr<void> instance = make_shared_void<T>(std::forward<Args>(args)...);
            T *object = static_cast<T *>(instance.get());
            const std::uint32_t index = m_shared_object_list.append(instance);
            try {
                std::function<void()> detach_op;
                if (detachable) {
                    detach_op = [object] { object->detach(); };
                }
                const std::uint64_t address = object->getAddress();
                m_cache.insert_or_assign(address, Entry(instance, index, [object] { object->commit(); },
                                                        std::move(detach_op)));
                touch(address);
            } catch (...) {
                m_shared_object_list.eraseAt(index);
                throw;
            }
            return std::shared_ptr<T>(std::move(instance), object);
        }

        // The live instance cached for the address, else a new one pulled from the
        // arguments (which is expected to report the same address).
        template <typename T, typename... Args>
        std::shared_ptr<T> findOrPull(std::uint64_t address, bool detachable, Args &&...args)
        {
            if (auto found = tryFind<T>(address)) {
                touch(address);
                return found;
            }
            return pull<T>(detachable, std::forward<Args>(args)...);
        }

        // The live instance cached for the address, else empty (an expired entry
        // is dropped).
        template <typename T> std::shared_ptr<T> tryFind(std::uint64_t address) const
        {
            std::shared_ptr<void> instance = find(address);
            if (!instance) {
                return {};
            }
            T *object = static_cast<T *>(instance.get());
            return std::shared_ptr<T>(std::move(instance), object);
        }

        // Forgets the address, freeing its list slot while the slot still holds
        // this entry's instance.
        void erase(std::uint64_t address);
        // Writes every live instance; drops expired entries.
        void commit() const;
        // Detaches every live instance that can be; forgets those that cannot, so
        // they are opened afresh. Drops expired entries.
        void detach() const;

        // Commits, then opens a frame.
        void beginAtomic();
        // The innermost frame's addresses now count for the enclosing frame.
        // endAtomic and cancelAtomic throw InternalException when no frame is open.
        void endAtomic();
        // Erases every address touched inside the innermost frame.
        void cancelAtomic();

        std::size_t size() const { return m_cache.size(); }
        std::size_t getAtomicDepth() const { return m_atomic_frames.size(); }

    private:
        // The instance, its slot in the shared list, its commit and its detach.
        using Entry = std::tuple<std::weak_ptr<void>, std::uint32_t, std::function<void()>, std::function<void()>>;

        Memspace &m_memspace;
        FixedObjectList &m_shared_object_list;
        mutable std::unordered_map<std::uint64_t, Entry> m_cache;
        std::vector<std::unordered_set<std::uint64_t>> m_atomic_frames;

        std::shared_ptr<void> find(std::uint64_t address) const;
        void touch(std::uint64_t address);
        // Throws InternalException when no frame is open.
        std::unordered_set<std::uint64_t> popFrame();
        void freeSlot(const Entry &entry, const std::shared_ptr<void> &instance) const;
    };

}
