#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "bindings/python/PyForward.hpp"
#include "bindings/python/TypeId.hpp"
#include "bindings/python/shared_py_object.hpp"
#include "workspace/SectionGate.hpp"

namespace tvx
{

    class Workspace;

    // An atomic section: one execution changes objects in every read/write prefix
    // and then keeps all of it (approve) or undoes all of it (cancel). The open
    // section holds one level of the process-wide atomic mutex, so nobody else
    // changes, commits or auto-commits meanwhile. Sections of one owner nest: an
    // approved inner section hands its touched objects to the enclosing one.
    //
    // The statics are the process-wide owner state: the atomic mutex, the
    // identity of the execution that owns the open sections, and the per-thread
    // depth of mutating API calls made for that owner.
    //
    // The layers above hear of each begin, end and rollback (SectionHooks), for
    // what they keep in memory beside the store.
    //
    // A section not ended by approve or cancel (destroyed while active, or an end
    // that failed part-way) is cancelled: frames rolled back, popped, owner left,
    // mutex level released. The mutex's levels belong to no thread, so a section
    // may be ended or destroyed on another thread than it began on. Destroyed on a
    // thread without the interpreter lock or while the interpreter finalises, its
    // wrappers are forgotten without touching the interpreter.
    class AtomicContext
    {
    public:
        using Address = std::uint64_t;
        // The prefix an address belongs to (its fixture): prefixes formatted alike
        // hand out the same addresses, so an address alone names no object.
        using PrefixId = const void *;

        struct TouchedKey
        {
            PrefixId m_prefix = nullptr;
            Address m_address = 0;
            bool operator==(const TouchedKey &other) const
            {
                return m_prefix == other.m_prefix && m_address == other.m_address;
            }
        };

        struct TouchedKeyHash
        {
            std::size_t operator()(const TouchedKey &key) const
            {
                const std::size_t prefix = std::hash<const void *>()(key.m_prefix);
                return prefix ^ (std::hash<Address>()(key.m_address) * 0x9e3779b97f4a7c15ull);
            }
        };

        using TouchedMap = std::unordered_map<TouchedKey, python::shared_py_object<PyObject *, true>, TouchedKeyHash>;

        // What a section asks of its workspace; the workspace acts on every
        // read/write fixture and keeps the stack of open sections.
        class Host
        {
        public:
            virtual ~Host() = default;
            // The innermost open section, or null.
            virtual AtomicContext *currentAtomicContext() const = 0;
            virtual void preAtomic() = 0;
            // Joins every read/write fixture, then pushes ctx. A fixture failing to
            // join leaves no frame of ctx anywhere and the stack unchanged.
            virtual void beginAtomic(AtomicContext *ctx) = 0;
            virtual void endAtomic(AtomicContext *ctx) = 0;
            virtual void cancelAtomic(AtomicContext *ctx) = 0;
            virtual void detach() = 0;
        };

        // The relation of the calling execution to the active owner.
        enum OwnerRelation : int
        {
            NO_OWNER = 0,
            CURRENT_OWNER = 1,
            OTHER_OWNER = 2
        };

        // An operating-system thread together with its Python thread state: two
        // thread states on one thread are different executions.
        struct ExecutionIdentity
        {
            std::uint64_t m_thread_id = 0;
            const void *m_thread_state = nullptr;
        };

        // Locks the atomic mutex, waiting as long as needed.
        // REQUIRES: the caller does not hold the interpreter lock.
        static std::unique_lock<RecursiveGate> lock();
        // The atomic mutex when it can be had at once, else a lock that owns nothing.
        static std::unique_lock<RecursiveGate> tryLock();

        // Reads the thread state without the interpreter's own check, so it may be
        // called on threads without one and while the interpreter shuts down.
        static ExecutionIdentity getCurrentExecutionIdentity();
        static bool isSameExecution(const ExecutionIdentity &a, const ExecutionIdentity &b);

        // Enter the owner state for one section: the first makes the caller the
        // owner; a nested one from another execution throws InternalException
        // "tvx atomic owner changed during nested atomic operation".
        static void beginActiveOwner();
        // Leaves it for one section; at depth 0 the owner is forgotten.
        static void endActiveOwner();

        static OwnerRelation getOwnerRelation()
        {
            // The usual case, without the mutex: a depth read as 0 is as current as
            // one read under it (nothing else is needed to answer).
            if (m_active_depth.load(std::memory_order_acquire) == 0) {
                return NO_OWNER;
            }
            return getActiveOwnerRelation();
        }
        static bool isOwnedByCurrentExecution() { return getOwnerRelation() == CURRENT_OWNER; }
        // False when no section is active (without the mutex, as getOwnerRelation).
        static bool isAnyActive() { return m_active_depth.load(std::memory_order_acquire) != 0; }

        // For OTHER_OWNER: waits, with the interpreter lock released, until the atomic
        // mutex is free; otherwise returns at once. Callers check the relation again.
        // REQUIRES (OTHER_OWNER): the caller holds the interpreter lock.
        static void waitIfBlockedByOwnerRelation(OwnerRelation relation);
        static void waitIfBlockedByActiveOwner() { waitIfBlockedByOwnerRelation(getOwnerRelation()); }

        static bool isMutatingApiAtomicOwner() { return m_mutating_api_atomic_owner_depth > 0; }
        static void enterMutatingApiAtomicOwner() { ++m_mutating_api_atomic_owner_depth; }
        static void exitMutatingApiAtomicOwner() { --m_mutating_api_atomic_owner_depth; }

        // Begins a section (owner state, then the workspace's fixtures). The lock
        // owns the atomic mutex (taken with lock()) and moves into the section. A
        // begin that fails leaves no frame, no owner level and no mutex level.
        // REQUIRES: the interpreter lock and the API mutex.
        AtomicContext(std::shared_ptr<Workspace> &workspace, std::unique_lock<RecursiveGate> &&lock);
        // The same over any host, kept alive for the section.
        AtomicContext(std::shared_ptr<Host> host, std::unique_lock<RecursiveGate> &&lock);
        ~AtomicContext();

        AtomicContext(const AtomicContext &) = delete;
        AtomicContext &operator=(const AtomicContext &) = delete;

        bool isActive() const { return m_lock.owns_lock(); }
        AtomicContext *getParent() const { return m_parent; }

        // Records an object about to change; the first wrapper of an address of a
        // prefix stays. A null wrapper records the address alone.
        void add(PrefixId prefix, Address address, PyObject *wrapper);
        // Carries the entry of `from` (of prefix `from_prefix`) in `other` over to
        // `to` of `to_prefix` here.
        void moveFrom(AtomicContext &other, PrefixId from_prefix, Address from, PrefixId to_prefix, Address to);

        // InternalException "atomic 'approve' failed: operation already completed"
        // when no longer active; any later failure cancels the section, then
        // propagates.
        void approve();
        // InternalException "atomic 'cancel' failed: operation already completed".
        void cancel();
        // Approves when still active.
        void close();

        // The touched objects: (prefix, address) -> wrapper (null for an address alone).
        const TouchedMap &getTouched() const { return m_touched; }
        bool isTouched(PrefixId prefix, Address address) const { return m_touched.count({prefix, address}) != 0; }

        // The workspace rolled this section's frames back and took it off its
        // stack (closing inside the section): the end only leaves the owner state.
        void onFramesDropped() { m_in_workspace = false; }
        bool hasFrames() const { return m_in_workspace; }

    private:
        std::shared_ptr<Host> m_host;
        AtomicContext *m_parent = nullptr;
        TouchedMap m_touched;
        std::unique_lock<RecursiveGate> m_lock;
        // Who began it.
        ExecutionIdentity m_identity;
        bool m_in_workspace = false;

        static OwnerRelation getActiveOwnerRelation();

        void begin();
        void detachTouched();
        // Empties the touched map of an outermost approve or of a rolled-back
        // cancel, then lets the cache release the collections that only it
        // still holds.
        void releaseTouched();
        // The end's common tail: owner level left, mutex level released.
        void leave(bool entered_depth) noexcept;
        // A failed or missing end on the owner's thread.
        void abandon(bool entered_depth) noexcept;
        // Without the interpreter: frames rolled back, wrappers forgotten.
        void dropQuietly() noexcept;

        static RecursiveGate m_atomic_mutex;
        static std::mutex m_owner_state_mutex;
        // Written under m_owner_state_mutex; read without it to tell "no owner" fast.
        static std::atomic<std::int32_t> m_active_depth;
        static ExecutionIdentity m_owner_identity;
        static thread_local std::int32_t m_mutating_api_atomic_owner_depth;
    };

    using DetachFunction = void (*)(PyObject *);
    using DetachTable = std::vector<DetachFunction>;

    // The detach operations of stored types, by type id. A stored type adds its own
    // once, at load time (before the first section ends); ids without one are
    // refused by detachObject.
    class DetachRegistry
    {
    public:
        // InternalException "Unable to detach object of TypeID: " for an id outside the table.
        void add(bindings::TypeId type_id, DetachFunction function);
        // The table: TYPE_ID_TABLE_SIZE entries, null but for those added.
        void fill(DetachTable &table) const;

    private:
        std::vector<std::pair<bindings::TypeId, DetachFunction>> m_functions;
    };

    // The process's registry, which detachObject's table is filled from.
    DetachRegistry &detachRegistry();

    // Adds a stored type's detach operation to the process's registry; for use
    // as a namespace-scope object in the type's source.
    struct DetachFunctionRegistrar
    {
        DetachFunctionRegistrar(bindings::TypeId type_id, DetachFunction function);
    };

    // Fills a detach table from the process's registry.
    template <typename LangToolkit> void registerDetachFunctions(DetachTable &table);

    // The detach operation of one type id, defined with its stored type.
    template <int N, typename LangToolkit> void detachObject(typename LangToolkit::ObjectPtr wrapper);

    // Detaches the stored object behind a wrapper, so that its next access maps
    // the stored state again. InternalException "Unable to detach object of
    // TypeID: " + id for an id without an operation.
    template <typename LangToolkit> void detachObject(bindings::TypeId type_id, typename LangToolkit::ObjectPtr wrapper);

}
