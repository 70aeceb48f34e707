#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <typeindex>
#include <typeinfo>
#include <unordered_map>
#include <vector>

#include "core/threading/progressive_mutex.hpp"

namespace tvx
{

    // A registered resource: its type and an untyped pointer to the object.
    struct ResourcePtr
    {
        std::type_index m_type;
        void *m_object;

        ResourcePtr(std::type_index type, void *object) : m_type(type), m_object(object) {}

        bool operator==(const ResourcePtr &other) const
        {
            return m_type == other.m_type && m_object == other.m_object;
        }

        struct Hash
        {
            std::size_t operator()(const ResourcePtr &ptr) const
            {
                return ptr.m_type.hash_code() + reinterpret_cast<std::size_t>(ptr.m_object);
            }
        };
    };

    class ResourceManager;

    // One held resource lock; releasing it updates the manager's lock count.
    // It shares the resource's mutex with the manager, so a resource deleted
    // while locked keeps its mutex until the last holder lets go.
    class LockObject
    {
    public:
        LockObject(const ResourceManager &manager, ResourcePtr resource, std::shared_ptr<progressive_mutex> mutex,
                   std::unique_ptr<progressive_mutex::scoped_lock> lock, bool exclusive);
        virtual ~LockObject();

        LockObject(const LockObject &) = delete;
        LockObject &operator=(const LockObject &) = delete;

        const ResourcePtr &getResource() const { return m_resource; }
        bool isExclusive() const { return m_exclusive; }

    private:
        const ResourceManager &m_manager;
        ResourcePtr m_resource;
        // Declared before the lock: it outlives it.
        std::shared_ptr<progressive_mutex> m_mutex;
        std::unique_ptr<progressive_mutex::scoped_lock> m_lock;
        bool m_exclusive;
    };

    class UniqueLockObject : public LockObject
    {
    public:
        UniqueLockObject(const ResourceManager &manager, ResourcePtr resource, std::shared_ptr<progressive_mutex> mutex,
                         std::unique_ptr<progressive_mutex::scoped_lock> lock)
            : LockObject(manager, resource, std::move(mutex), std::move(lock), true)
        {
        }
    };

    // Keeps a resource alive; the fixture holds one per resource it added.
    class DependencyHolder
    {
    public:
        virtual ~DependencyHolder() = default;
    };

    template <typename T> class DependencyWrapper : public DependencyHolder
    {
    public:
        explicit DependencyWrapper(std::shared_ptr<T> object) : m_object(std::move(object)) {}

    private:
        std::shared_ptr<T> m_object;
    };

    // Typed objects found by type and a predicate, each with a lock of its own.
    // Holds plain pointers only: whoever adds a resource keeps it alive.
    class ResourceManager
    {
    public:
        using Predicate = std::function<bool(const ResourcePtr &)>;

        static constexpr std::uint32_t EXCLUSIVE = 0xFFFFFFFF;

        ResourceManager() = default;
        virtual ~ResourceManager();

        ResourceManager(const ResourceManager &) = delete;
        ResourceManager &operator=(const ResourceManager &) = delete;

        // A second registration of an equal reference does nothing.
        void addNewResource(ResourcePtr resource);
        // No longer found; the lock count entry stays. A resource still locked
        // keeps its mutex for its holders (and for a registration again, whose
        // lockers must wait for them); it is freed with the last holder.
        void deleteResource(ResourcePtr resource);
        std::size_t count(std::type_index type) const;

        // Valid while the resource is registered or locked.
        progressive_mutex &getResourceMutex(ResourcePtr resource) const;
        std::unique_ptr<LockObject> lockShared(ResourcePtr resource) const;
        std::unique_ptr<LockObject> lockExclusive(ResourcePtr resource) const;
        // REQUIRES: `lock` holds the manager mutex.
        std::uint32_t getLocks(ResourcePtr resource, progressive_mutex::scoped_lock &lock) const;
        void onLockReleased(ResourcePtr resource, bool exclusive) const;

        // A free resource of the type that the predicate accepts, locked
        // exclusively; retries while every match is locked. Without a match:
        // InternalException "Match criteria did not match any available resource
        // for type: " + type name when must_exist, else an empty handle.
        std::unique_ptr<LockObject> selectUnique(std::type_index type, const Predicate &predicate,
                                                 bool must_exist) const;

        // The process-wide index of a type among those ever registered or locked,
        // given on first use; asked by type without hashing it again.
        static std::size_t typeSlot(std::type_index type);
        template <typename T> static std::size_t typeSlot()
        {
            static const std::size_t slot = typeSlot(typeid(T));
            return slot;
        }

        // The result is not protected by the resource's lock.
        template <typename T> T &select() const
        {
            if (void *sole = tryFindSoleFree(typeSlot<T>())) {
                return *static_cast<T *>(sole);
            }
            auto lock = selectUnique(typeid(T), acceptAll(), true);
            return *static_cast<T *>(lock->getResource().m_object);
        }

        template <typename T> T *trySelect() const
        {
            if (void *sole = tryFindSoleFree(typeSlot<T>())) {
                return static_cast<T *>(sole);
            }
            auto lock = selectUnique(typeid(T), acceptAll(), false);
            return lock ? static_cast<T *>(lock->getResource().m_object) : nullptr;
        }

    private:
        // The resources of one type, in registration order.
        struct TypeResources
        {
            std::vector<ResourcePtr> m_list;
            // Lock counts of the type's resources (registered or not) that are not
            // 0: while none is, no lookup of a count is needed.
            std::uint32_t m_locked = 0;
        };

        mutable progressive_mutex m_mutex;
        // By typeSlot; types of no resource here have an empty entry or none.
        mutable std::vector<TypeResources> m_resources;
        mutable std::unordered_map<ResourcePtr, std::shared_ptr<progressive_mutex>, ResourcePtr::Hash> m_mutexes;
        mutable std::unordered_map<ResourcePtr, std::uint32_t, ResourcePtr::Hash> m_lock_counts;

        static const Predicate &acceptAll();
        // The resource's mutex, made when it has none.
        std::shared_ptr<progressive_mutex> mutexOf(ResourcePtr resource) const;
        // The slot of a type once given one, else npos; gives none.
        static std::size_t findTypeSlot(std::type_index type);
        // REQUIRES (the two below): the manager mutex held; exclusively for the second.
        const TypeResources *findResources(std::size_t slot) const;
        TypeResources &resourcesOf(std::type_index type) const;
        // REQUIRES: the manager mutex held exclusively.
        void setLockCount(const ResourcePtr &resource, std::uint32_t count) const;
        // The only resource of the type in that slot when it is free, else null.
        // Taking and at once dropping its lock, as select does, would tell nothing more.
        void *tryFindSoleFree(std::size_t slot) const;
    };

}
