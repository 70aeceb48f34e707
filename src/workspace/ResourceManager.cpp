#include "workspace/ResourceManager.hpp"

#include <algorithm>
#include <cstdlib>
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

    LockObject::LockObject(const ResourceManager &manager, ResourcePtr resource,
                           std::unique_ptr<progressive_mutex::scoped_lock> lock, bool exclusive)
        : m_manager(manager)
        , m_resource(resource)
        , m_lock(std::move(lock))
        , m_exclusive(exclusive)
    {
    }

    LockObject::~LockObject()
    {
        m_manager.onLockReleased(m_resource, m_exclusive);
        m_lock.reset();
    }

    ResourceManager::~ResourceManager() = default;

    const ResourceManager::Predicate &ResourceManager::acceptAll()
    {
        static const Predicate all = [](const ResourcePtr &) { return true; };
        return all;
    }

    void ResourceManager::addNewResource(ResourcePtr resource)
    {
        progressive_mutex::scoped_lock lock(m_mutex);
        lock.uniqueLock();
        if (m_mutexes.count(resource)) {
            return;
        }
        m_mutexes.emplace(resource, std::make_unique<progressive_mutex>());
        m_resources[resource.m_type].push_back(resource);
    }

    void ResourceManager::deleteResource(ResourcePtr resource)
    {
        progressive_mutex::scoped_lock lock(m_mutex);
        lock.uniqueLock();
        m_mutexes.erase(resource);
        auto it = m_resources.find(resource.m_type);
        if (it != m_resources.end()) {
            auto &list = it->second;
            auto at = std::find(list.begin(), list.end(), resource);
            if (at != list.end()) {
                list.erase(at);
            }
        }
    }

    std::size_t ResourceManager::count(std::type_index type) const
    {
        progressive_mutex::scoped_lock lock(m_mutex);
        lock.readLock();
        auto it = m_resources.find(type);
        return it == m_resources.end() ? 0 : it->second.size();
    }

    progressive_mutex &ResourceManager::getResourceMutex(ResourcePtr resource) const
    {
        progressive_mutex::scoped_lock lock(m_mutex);
        lock.readLock();
        for (;;) {
            auto it = m_mutexes.find(resource);
            if (it != m_mutexes.end()) {
                return *it->second;
            }
            if (lock.getState() == progressive_mutex::scoped_lock::val_unique) {
                return *m_mutexes.emplace(resource, std::make_unique<progressive_mutex>()).first->second;
            }
            if (!lock.upgradeToUniqueLock()) {
                // Someone else is writing: wait for the unique lock and look again.
                lock.uniqueLock();
            }
        }
    }

    std::unique_ptr<LockObject> ResourceManager::lockShared(ResourcePtr resource) const
    {
        auto held = std::make_unique<progressive_mutex::scoped_lock>(getResourceMutex(resource));
        held->readLock();
        {
            progressive_mutex::scoped_lock lock(m_mutex);
            lock.uniqueLock();
            ++m_lock_counts[resource];
        }
        return std::make_unique<LockObject>(*this, resource, std::move(held), false);
    }

    std::unique_ptr<LockObject> ResourceManager::lockExclusive(ResourcePtr resource) const
    {
        auto held = std::make_unique<progressive_mutex::scoped_lock>(getResourceMutex(resource));
        held->uniqueLock();
        {
            progressive_mutex::scoped_lock lock(m_mutex);
            lock.uniqueLock();
            m_lock_counts[resource] = EXCLUSIVE;
        }
        return std::make_unique<UniqueLockObject>(*this, resource, std::move(held));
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
        auto &count = m_lock_counts[resource];
        if (exclusive) {
            count = 0;
        } else if (count > 0 && count != EXCLUSIVE) {
            --count;
        }
    }

    void *ResourceManager::tryFindSoleFree(std::type_index type) const
    {
        progressive_mutex::scoped_lock lock(m_mutex);
        lock.readLock();
        auto found = m_resources.find(type);
        if (found == m_resources.end() || found->second.size() != 1) {
            return nullptr;
        }
        const ResourcePtr &resource = found->second.front();
        if (auto count = m_lock_counts.find(resource); count != m_lock_counts.end() && count->second != 0) {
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
            auto found = m_resources.find(type);
            if (found == m_resources.end() || found->second.empty()) {
                if (must_exist) {
                    lock.release();
                    throwNoMatch(type);
                }
                return {};
            }
            const std::vector<ResourcePtr> &list = found->second;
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
                            const ResourcePtr chosen = list[x];
                            lock.release();
                            return lockExclusive(chosen);
                        }
                    }
                }
                x = x + 1;
                if (range > 1) {
                    x = (x + static_cast<std::size_t>(std::rand()) % range) % n;
                    if (tried_count >= half) {
                        range = 1;
                    }
                } else if (x >= n) {
                    x = 0;
                }
            }
            if (matches == 0) {
                if (must_exist) {
                    lock.release();
                    throwNoMatch(type);
                }
                return {};
            }
            // Every match is locked: choose again.
            lock.release();
            std::this_thread::yield();
        }
    }

}
