#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <typeinfo>
#include <vector>

#include "core/memory/Memspace.hpp"
#include "core/memory/swine_ptr.hpp"
#include "core/serialization/Base.hpp"
#include "workspace/MutationLog.hpp"
#include "workspace/ResourceManager.hpp"

namespace tvx
{

    class AtomicContext;
    class FixedObjectList;
    class GC0;
    class LangCacheView;
    class MetaAllocator;
    class PrefixName;
    class SlabAllocator;
    class SlotAllocator;
    class Snapshot;
    class VObjectCache;
    class Workspace;
    template <typename T, std::uint32_t SLOT, std::uint8_t REALM> class v_object;

    namespace pools
    {
        class RC_LimitedStringPool;
    }

    namespace object_model
    {
        class ITagIndex;
        class ObjectCatalogue;
    }

#pragma pack(push, 1)

    struct o_fixture_slot
    {
        std::uint64_t m_address = 0;
        std::uint64_t m_size = 0;
    };

    // The root record of every prefix, at the meta allocator's first address.
    class o_fixture : public o_fixed<o_fixture>
    {
    public:
        static constexpr unsigned SLOT_COUNT = 8;

        std::uint16_t m_header = 0;
        std::uint64_t m_UUID;
        std::uint64_t m_object_catalogue_address = 0;
        o_fixture_slot m_slots[SLOT_COUNT];
        std::uint64_t m_string_pool_address = 0;

        // Draws a new UUID.
        o_fixture();

        static constexpr std::size_t measure() { return sizeof(o_fixture); }
    };

#pragma pack(pop)

    static_assert(sizeof(o_fixture) == 154);

    // Slot n (1 to 8) -> its entry in the root record's table.
    constexpr unsigned slot_index(unsigned slot_num) { return slot_num - 1; }

    // Waits for a prefix state number: executed once, then destroyed.
    class StateReachedCallbackBase
    {
    public:
        virtual ~StateReachedCallbackBase() = default;
        virtual void execute() = 0;
    };

    using StateReachedCallbacks = std::vector<std::unique_ptr<StateReachedCallbackBase>>;

    // One open prefix as a memory space, with the per-prefix services of the
    // object model: slots, string pool, object catalogue, object cache, a view on
    // the language-object cache, resources, handlers, mutation logs and the
    // callbacks waiting for state numbers.
    class Fixture : public Memspace
    {
    public:
        using CloseHandler = std::function<void(bool)>;
        using PlainHandler = std::function<void()>;
        using IteratorDetachHandler = std::function<std::uint64_t(std::uint64_t)>;
        using SlabFn = std::function<void(const SlabAllocator &, std::uint32_t)>;
        using ExclusiveLock = std::unique_lock<std::shared_mutex>;

        // Counts an iterator-detach scope: within the outermost one iterators are
        // detached at most once.
        class DetachGuard
        {
        public:
            DetachGuard() = default;
            explicit DetachGuard(Fixture &fixture);
            DetachGuard(DetachGuard &&other) noexcept;
            DetachGuard &operator=(DetachGuard &&other) noexcept;
            ~DetachGuard();

            DetachGuard(const DetachGuard &) = delete;
            DetachGuard &operator=(const DetachGuard &) = delete;

        private:
            Fixture *m_fixture = nullptr;

            void end() noexcept;
        };

        Fixture(Snapshot &owner, FixedObjectList &objects, std::shared_ptr<Prefix> prefix,
                std::shared_ptr<MetaAllocator> meta, int locked_sections = 0);
        // With the workspace as owner and its shared object list; defined beside the workspace.
        Fixture(Workspace &workspace, std::shared_ptr<Prefix> prefix, std::shared_ptr<MetaAllocator> meta,
                int locked_sections);
        // Neither commits nor closes: the owner closes a fixture before releasing it.
        ~Fixture() override;

        Fixture(const Fixture &) = delete;
        Fixture &operator=(const Fixture &) = delete;

        // Root record, string pool and object catalogue of a new prefix; slots 1
        // and 2 reserved. Commits nothing. InternalException "Cannot initialize new
        // fixture because the memspace is not empty" when the root record does not
        // land at the meta allocator's first address.
        static void formatFixture(Memspace memspace, MetaAllocator &meta);
        // The UUID in a formatted prefix's root record; builds no fixture.
        static std::uint64_t getUUID(std::shared_ptr<Prefix> prefix, MetaAllocator &meta);
        static std::shared_ptr<SlabAllocator> openSlot(MetaAllocator &meta, const v_object<o_fixture, 0, 0> &root,
                                                       unsigned slot);

        using Memspace::getUUID;
        std::uint64_t getUUID(MetaAllocator &meta);

        // A new read-only fixture of this prefix at the state number (the prefix's
        // default when absent), owned by `owner`.
        swine_ptr<Fixture> getSnapshot(Snapshot &owner, std::optional<std::uint64_t> state_num) const;

        AccessType getAccessType() const { return m_access_type; }
        // Moves on at every refresh, rollback, detach and cancelled section: a
        // value a handle kept from its record before then may no longer be there.
        std::uint64_t getReadsEpoch() const noexcept { return m_reads_epoch.load(std::memory_order_relaxed); }
        // Moves on once a refresh has taken in another process's state: only
        // then may a record this process holds a handle of be gone.
        std::uint64_t getRefreshCount() const noexcept { return m_refresh_count.load(std::memory_order_relaxed); }
        Snapshot &getWorkspace() { return m_owner; }
        const Snapshot &getWorkspace() const { return m_owner; }
        // Invalid when the memory space has no prefix any more.
        PrefixName tryGetPrefixName() const;

        std::uint64_t makeRelative(std::uint64_t address, unsigned slot_num) const;
        std::uint64_t makeAbsolute(std::uint64_t offset, unsigned slot_num) const;

        bool operator==(const Fixture &other) const { return m_UUID == other.m_UUID; }
        bool operator!=(const Fixture &other) const { return !(*this == other); }

        void forAllSlabs(const SlabFn &fn) const;

        SlotAllocator &getSlotAllocator() const { return *m_slot_allocator; }
        MetaAllocator &getMetaAllocator() const { return *m_meta_allocator; }
        pools::RC_LimitedStringPool &getLimitedStringPool() { return *m_string_pool; }
        object_model::ObjectCatalogue &getObjectCatalogue() { return *m_object_catalogue; }
        VObjectCache &getVObjectCache() { return *m_v_object_cache; }
        LangCacheView &getLangCache() { return *m_lang_cache; }
        // Null until the object model's collector is attached.
        GC0 *getGC0() const { return m_gc0; }
        // A new collector (new prefix), or the one whose drop list is at the
        // address (existing prefix): a resource that also becomes getGC0().
        // REQUIRES: `fixture` is this fixture.
        GC0 &createGC0(swine_ptr<Fixture> &fixture);
        GC0 &createGC0(swine_ptr<Fixture> &fixture, std::uint64_t address, bool read_only);

        bool isRestricted() const { return m_restricted; }
        void setRestricted(bool restricted) { m_restricted = restricted; }
        bool isRestrictedCtx() const { return m_restricted_ctx; }
        void setRestrictedCtx(bool restricted) { m_restricted_ctx = restricted; }

        // Resources: kept alive by the fixture, found by type.
        template <typename T, typename Impl = T, typename... Args> Impl &addResourceAs(Args &&...args)
        {
            auto object = std::make_shared<Impl>(std::forward<Args>(args)...);
            m_dependencies.push_back(std::make_shared<DependencyWrapper<T>>(object));
            m_resource_manager.addNewResource(ResourcePtr(typeid(T), static_cast<T *>(object.get())));
            return *object;
        }

        // InternalException "Match criteria did not match any available resource
        // for type: " when the prefix has no tag index.
        object_model::ITagIndex &getTagIndex() const;

        // Mutation tracking.
        void onUpdated();
        bool isUpdated() const { return m_updated.load(); }
        std::shared_ptr<MutationLog> addMutationHandler();
        void beginLocked(unsigned slot);
        bool endLocked(unsigned slot);
        void endAllLocked(const std::function<void(unsigned)> &f);
        const MutationLog &getMutationLog() const { return m_mutation_log; }

        // Handlers, called in registration order and never removed.
        void addCloseHandler(CloseHandler handler) { m_close_handlers.push_back(std::move(handler)); }
        void addDetachHandler(PlainHandler handler) { m_detach_handlers.push_back(std::move(handler)); }
        void addRollbackHandler(PlainHandler handler) { m_rollback_handlers.push_back(std::move(handler)); }
        void addFlushHandler(PlainHandler handler) { m_flush_handlers.push_back(std::move(handler)); }
        void addIteratorDetachHandler(IteratorDetachHandler handler)
        {
            m_iterator_detach_handlers.push_back(std::move(handler));
        }

        // True when the prefix's state number changed.
        bool commit();
        // REQUIRES: `lock` holds the fixture mutex exclusively.
        bool tryCommit(ExclusiveLock &lock, ProcessTimer *timer = nullptr);
        // The callbacks that became due, for the caller to execute after its locks.
        StateReachedCallbacks onAutoCommit();
        StateReachedCallbacks onRefresh();
        // True when newer data was taken in.
        bool refresh(ProcessTimer *timer = nullptr);
        // A read-only fixture flagged as updated refreshes and takes the flag down.
        // Only the flag is looked at: readers call this on every read, and the
        // refresh thread follows the prefix's file. A view's fixture never refreshes.
        bool refreshIfUpdated();
        // Whether refreshIfUpdated would look further than the flag.
        bool isRefreshFlagged() const noexcept
        {
            return m_access_type == AccessType::READ_ONLY && m_updated.load(std::memory_order_relaxed);
        }
        // `defunct`: drop cached language objects without releasing them.
        void close(bool defunct = false, ProcessTimer *timer = nullptr);
        void detach();
        void flush();
        void rollback();
        bool isCommitInProgress() const { return m_commit_pending.load(); }

        DetachGuard beginIteratorDetach();
        void endIteratorDetach();
        std::uint64_t detachIterators();

        // Atomic sections, called by the workspace for every read/write fixture.
        // Before an outermost section: buffered changes flushed, close handlers told true.
        void preAtomic();
        // Opens a frame for ctx; a begin that fails part-way takes back what it began.
        void beginAtomic(AtomicContext *ctx);
        // Keeps the innermost frame's changes for the enclosing one.
        void endAtomic(AtomicContext *ctx);
        // Rolls the innermost frame back: handlers, caches and written handles.
        void cancelAtomic(AtomicContext *ctx);
        // The innermost open atomic section, or null.
        AtomicContext *tryGetAtomicContext() const;
        std::size_t getAtomicContextDepth() const { return m_atomic_context_ptr.size(); }

        // Runs the callback once the prefix's finalised state reaches state_num (at
        // once, here, when it has), always with the fixture mutex free.
        void registerPrefixStateReachedCallback(std::uint32_t state_num,
                                                std::unique_ptr<StateReachedCallbackBase> callback);
        // REQUIRES: the fixture mutex held exclusively.
        StateReachedCallbacks collectStateReachedCallbacks();
        void executeStateReachedCallbacks(const StateReachedCallbacks &callbacks) const;
        // A closed prefix reaches no further state: its callbacks are destroyed
        // without running (done by close, with the fixture mutex free).
        void dropStateReachedCallbacks();

        // False while a commit runs; otherwise lets the prefix clean up. A pass
        // told false also marks the language-object cache, so that unreferenced
        // wrappers are released at the next commit instead of inside the page
        // cache's recycler.
        bool onCacheFlushed(bool flag) const;

        std::shared_mutex &getMutex() const { return m_mutex; }

        ResourceManager m_resource_manager;

    private:
        AccessType m_access_type;
        Snapshot &m_owner;
        std::unique_ptr<LangCacheView> m_lang_cache;
        SlotAllocator *m_slot_allocator = nullptr;
        MetaAllocator *m_meta_allocator = nullptr;
        std::uint64_t m_UUID = 0;
        GC0 *m_gc0 = nullptr;
        std::unique_ptr<pools::RC_LimitedStringPool> m_string_pool;
        std::unique_ptr<object_model::ObjectCatalogue> m_object_catalogue;
        std::unique_ptr<VObjectCache> m_v_object_cache;
        std::vector<AtomicContext *> m_atomic_context_ptr;
        std::atomic<bool> m_commit_pending = false;
        bool m_restricted = false;
        bool m_restricted_ctx = false;
        std::atomic<bool> m_updated = false;
        std::deque<std::shared_ptr<DependencyHolder>> m_dependencies;
        std::vector<CloseHandler> m_close_handlers;
        std::vector<PlainHandler> m_detach_handlers;
        std::vector<PlainHandler> m_rollback_handlers;
        std::vector<PlainHandler> m_flush_handlers;
        std::vector<IteratorDetachHandler> m_iterator_detach_handlers;
        std::uint64_t m_detach_pass = 0;
        std::atomic<std::uint64_t> m_reads_epoch = 1;
        std::atomic<std::uint64_t> m_refresh_count = 0;
        std::uint32_t m_detach_depth = 0;
        bool m_iterators_detached = false;
        std::vector<std::shared_ptr<MutationLog>> m_mutation_handlers;
        mutable std::shared_mutex m_mutex;
        std::mutex m_background_mutex;
        MutationLog m_mutation_log;
        std::map<std::uint32_t, StateReachedCallbacks> m_state_callbacks;

        std::shared_ptr<SlabAllocator> openSlot(Memspace &memspace, MetaAllocator &meta, unsigned slot);
        std::unique_ptr<pools::RC_LimitedStringPool> openLimitedStringPool(Memspace &memspace, MetaAllocator &meta);
        std::unique_ptr<object_model::ObjectCatalogue> openObjectCatalogue(MetaAllocator &meta);

        void releaseCachedSlabs();
        void callCloseHandlers(bool commit);
        void callFlushHandlers();
        void callDetachHandlers();
        // The collector's flush of the flush list, when there is a collector.
        void flushGC0();
        // Steps shared by commit and the auto-commit pass, before the exclusive lock.
        void prepareCommit();
        void commitHandles();
        void detachHandles();
    };

    // The same fixture object, or fixtures of the same prefix UUID.
    bool is_same(const weak_swine_ptr<Fixture> &a, const weak_swine_ptr<Fixture> &b);
    bool is_same(const weak_swine_ptr<Fixture> &a, const swine_ptr<Fixture> &b);
    bool is_same(const swine_ptr<Fixture> &a, const weak_swine_ptr<Fixture> &b);

}
