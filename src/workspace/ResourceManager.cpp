/*
 * Registers objects by type, hands out shared or exclusive locks on them, and picks a free one at
 * random among those a predicate accepts. Two levels of locking work together: the manager mutex
 * guards the lists, mutexes and counts for short moments, while each resource has a mutex that a
 * handle holds for its lifetime. A thread may take the manager mutex while it holds a resource
 * mutex, but must not wait for a resource mutex while it holds the manager's. Selection judges by
 * the counts, so the handles change them only while the resource is locked.
 */
#include "workspace/ResourceManager.hpp"

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "core/exception/ThrowIt.hpp"

namespace tvx
{

    namespace
    {
        [[noreturn]] void throwNoMatch(std::type_index type)
        {
            const char *name = type.name();
            if (*name == '*') {
                ++name;
            }
            throwNow(THROWF(InternalException) << "Match criteria did not match any available resource for type: "
                                               << name);
        }
    }

    namespace
    {
        // The largest size_t fails the range check in findResources, so an unknown type reads as
        // one without resources.
        constexpr std::size_t NO_SLOT = static_cast<std::size_t>(-1);

        struct TypeSlots
        {
            std::mutex m_mutex;
            std::unordered_map<std::type_index, std::size_t> m_slots;
        };

        TypeSlots &typeSlots()
        {
            static TypeSlots slots;
            return slots;
        }
    }

    LockObject::LockObject(const ResourceManager &manager, ResourcePtr resource,
                           std::shared_ptr<progressive_mutex> mutex,
                           std::unique_ptr<progressive_mutex::scoped_lock> lock, bool exclusive)
        : m_manager(manager)
        , m_resource(resource)
        , m_mutex(std::move(mutex))
        , m_lock(std::move(lock))
        , m_exclusive(exclusive)
    {
    }

    LockObject::~LockObject()
    {
        // The count must change while the resource is still locked. Were the lock dropped first,
        // another thread could lock exclusively and set EXCLUSIVE, and this release would then
        // write 0 over it.
        m_manager.onLockReleased(m_resource, m_exclusive);
        m_lock.reset();
    }

    ResourceManager::~ResourceManager() = default;

    const ResourceManager::Predicate &ResourceManager::acceptAll()
    {
        static const Predicate all = [](const ResourcePtr &) { return true; };
        return all;
    }

    std::size_t ResourceManager::typeSlot(std::type_index type)
    {
        TypeSlots &slots = typeSlots();
        std::lock_guard<std::mutex> lock(slots.m_mutex);
        // The size is taken before the insertion: the first type gets 0, the next 1, and a known
        // type keeps its number. Nothing removes an entry, so a slot can be cached and used as a
        // vector index.
        return slots.m_slots.try_emplace(type, slots.m_slots.size()).first->second;
    }

    std::size_t ResourceManager::findTypeSlot(std::type_index type)
    {
        TypeSlots &slots = typeSlots();
        std::lock_guard<std::mutex> lock(slots.m_mutex);
        const auto it = slots.m_slots.find(type);
        return it == slots.m_slots.end() ? NO_SLOT : it->second;
    }

    const ResourceManager::TypeResources *ResourceManager::findResources(std::size_t slot) const
    {
        return slot < m_resources.size() ? &m_resources[slot] : nullptr;
    }

    ResourceManager::TypeResources &ResourceManager::resourcesOf(std::type_index type) const
    {
        const std::size_t slot = typeSlot(type);
        if (slot >= m_resources.size()) {
            // Growing may move the entries, so a reference from an earlier call is good only until
            // the next new type comes in.
            m_resources.resize(slot + 1);
        }
        return m_resources[slot];
    }

    void ResourceManager::setLockCount(const ResourcePtr &resource, std::uint32_t count) const
    {
        std::uint32_t &held = m_lock_counts[resource];
        // Only a change between zero and nonzero moves the type's count: 0 to 1 adds one, 1 to 2
        // leaves it, EXCLUSIVE to 0 takes one off.
        if ((held != 0) != (count != 0)) {
            std::uint32_t &locked = resourcesOf(resource.m_type).m_locked;
            locked = count != 0 ? locked + 1 : locked - 1;
        }
        held = count;
    }

    void ResourceManager::addNewResource(ResourcePtr resource)
    {
        progressive_mutex::scoped_lock lock(m_mutex);
        lock.uniqueLock();
        // Registered is listed: a mutex may be there already, made by a lock on
        // the object or kept for the holders of a deleted one.
        auto &list = resourcesOf(resource.m_type).m_list;
        if (std::find(list.begin(), list.end(), resource) != list.end()) {
            return;
        }
        m_mutexes.try_emplace(resource, std::make_shared<progressive_mutex>());
        list.push_back(resource);
    }

    void ResourceManager::deleteResource(ResourcePtr resource)
    {
        progressive_mutex::scoped_lock lock(m_mutex);
        lock.uniqueLock();
        // While the count is not 0 the mutex stays in the map, so a later addNewResource keeps it
        // and new lockers meet the old holders on the same mutex.
        if (getLocks(resource, lock) == 0) {
            m_mutexes.erase(resource);
        }
        auto &list = resourcesOf(resource.m_type).m_list;
        auto at = std::find(list.begin(), list.end(), resource);
        if (at != list.end()) {
            list.erase(at);
        }
    }

    std::size_t ResourceManager::count(std::type_index type) const
    {
        progressive_mutex::scoped_lock lock(m_mutex);
        lock.readLock();
        const TypeResources *resources = findResources(findTypeSlot(type));
        return resources ? resources->m_list.size() : 0;
    }

    progressive_mutex &ResourceManager::getResourceMutex(ResourcePtr resource) const { return *mutexOf(resource); }

    std::shared_ptr<progressive_mutex> ResourceManager::mutexOf(ResourcePtr resource) const
    {
        progressive_mutex::scoped_lock lock(m_mutex);
        lock.readLock();
        // Looking needs only the shared lock, inserting the unique one. For an unknown resource
        // the first pass finds nothing and gains the unique lock; the second looks again, as
        // another thread may have inserted the mutex meanwhile, and only then makes one.
        for (;;) {
            auto it = m_mutexes.find(resource);
            if (it != m_mutexes.end()) {
                return it->second;
            }
            if (lock.getState() == progressive_mutex::scoped_lock::val_unique) {
                return m_mutexes.emplace(resource, std::make_shared<progressive_mutex>()).first->second;
            }
            if (!lock.upgradeToUniqueLock()) {
                // Someone else is writing: wait for the unique lock and look again.
                lock.uniqueLock();
            }
        }
    }

    std::unique_ptr<LockObject> ResourceManager::lockShared(ResourcePtr resource) const
    {
        std::shared_ptr<progressive_mutex> mutex = mutexOf(resource);
        auto held = std::make_unique<progressive_mutex::scoped_lock>(*mutex);
        // This may wait long, so the manager mutex is free here: the current holder needs it in
        // onLockReleased, and waiting with it held would stop both threads for good.
        held->readLock();
        {
            progressive_mutex::scoped_lock lock(m_mutex);
            lock.uniqueLock();
            setLockCount(resource, getLocks(resource, lock) + 1);
        }
        return std::make_unique<LockObject>(*this, resource, std::move(mutex), std::move(held), false);
    }

    std::unique_ptr<LockObject> ResourceManager::lockExclusive(ResourcePtr resource) const
    {
        std::shared_ptr<progressive_mutex> mutex = mutexOf(resource);
        auto held = std::make_unique<progressive_mutex::scoped_lock>(*mutex);
        held->uniqueLock();
        {
            progressive_mutex::scoped_lock lock(m_mutex);
            lock.uniqueLock();
            // There is no count to add to: the unique lock comes only after earlier holders have
            // gone, and they wrote their counts before letting go.
            setLockCount(resource, EXCLUSIVE);
        }
        return std::make_unique<UniqueLockObject>(*this, resource, std::move(mutex), std::move(held));
    }

    std::uint32_t ResourceManager::getLocks(ResourcePtr resource, progressive_mutex::scoped_lock &) const
    {
        auto it = m_lock_counts.find(resource);
        return it == m_lock_counts.end() ? 0 : it->second;
    }

    void ResourceManager::onLockReleased(ResourcePtr resource, bool exclusive) const
    {
        progressive_mutex::scoped_lock lock(m_mutex);
        lock.uniqueLock();
        const std::uint32_t count = getLocks(resource, lock);
        if (exclusive) {
            setLockCount(resource, 0);
        } else if (count > 0 && count != EXCLUSIVE) {
            setLockCount(resource, count - 1);
        } else {
            // The entry exists from here on, as after any release.
            m_lock_counts.try_emplace(resource, 0);
        }
    }

    void *ResourceManager::tryFindSoleFree(std::size_t slot) const
    {
        progressive_mutex::scoped_lock lock(m_mutex);
        lock.readLock();
        const TypeResources *resources = findResources(slot);
        if (!resources || resources->m_list.size() != 1) {
            return nullptr;
        }
        const ResourcePtr &resource = resources->m_list.front();
        // With no object of the type locked, the hash lookup is skipped. Otherwise the lock may be
        // on another object, so this one's own count decides.
        if (resources->m_locked != 0 && getLocks(resource, lock) != 0) {
            return nullptr;
        }
        return resource.m_object;
    }

    std::unique_ptr<LockObject> ResourceManager::selectUnique(std::type_index type, const Predicate &predicate,
                                                              bool must_exist) const
    {
        for (;;) {
            progressive_mutex::scoped_lock lock(m_mutex);
            lock.uniqueLock();
            const TypeResources *found = findResources(findTypeSlot(type));
            if (!found || found->m_list.empty()) {
                if (must_exist) {
                    lock.release();
                    throwNoMatch(type);
                }
                return {};
            }
            const std::vector<ResourcePtr> &list = found->m_list;
            const std::size_t n = list.size();
            std::size_t x = static_cast<std::size_t>(std::rand()) % n;
            std::size_t range = n;
            const std::size_t half = n / 2;
            std::vector<bool> tried(n, false);
            std::size_t tried_count = 0;
            std::size_t matches = 0;
            while (tried_count < n) {
                if (!tried[x]) {
                    tried[x] = true;
                    ++tried_count;
                    if (predicate(list[x])) {
                        ++matches;
                        if (getLocks(list[x], lock) == 0) {
                            // A copy, since the list may change once the manager mutex is free.
                            // That mutex must be freed because lockExclusive takes it again; if
                            // another thread gets the resource in between, lockExclusive waits for
                            // it.
                            const ResourcePtr chosen = list[x];
                            lock.release();
                            return lockExclusive(chosen);
                        }
                    }
                }
                x = x + 1;
                // Random jumps until half the entries are tried, then single steps, so the scan is
                // sure to end. With n = 5, half is 2: after the second new entry range drops to 1
                // and x walks on, for example 3, 4, 0, until tried_count is 5.
                if (range > 1) {
                    x = (x + static_cast<std::size_t>(std::rand()) % range) % n;
                    if (tried_count >= half) {
                        range = 1;
                    }
                } else if (x >= n) {
                    x = 0;
                }
            }
            // Locked matches are counted too, so zero means the predicate refused the whole list
            // and waiting would not help.
            if (matches == 0) {
                if (must_exist) {
                    lock.release();
                    throwNoMatch(type);
                }
                return {};
            }
            // Every match is locked: choose again.
            lock.release();
            // The mutex is free before the yield, so that holders can get into onLockReleased and
            // bring a count back to 0.
            std::this_thread::yield();
        }
    }

}
