#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <typeindex>
#include <typeinfo>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <tsl/robin_map.h>
#include <tsl/robin_set.h>

#include "core/collections/vector/v_bvector.hpp"
#include "core/threading/LightMutex.hpp"
#include "core/memory/PointerList.hpp"
#include "object_model/value/StorageClass.hpp"
#include "object_model/value/TypedAddress.hpp"
#include "object_model/has_fixture.hpp"
#include "workspace/GC0Table.hpp"

namespace tvx
{

    class Fixture;
    class ProcessTimer;
    class vtypeless;

    // Index into the process-wide table of operations.
    using GCOps_ID = std::uint32_t;

    // The operations of one stored type, on an instance passed untyped. An empty
    // slot: the type has no such operation.
    struct GC_Ops
    {
        // Whether the stored object has references.
        bool (*hasRefsOp)(void *instance) = nullptr;
        // Cuts the instance off its storage and its fixture.
        void (*markDeadOp)(void *instance) = nullptr;
        // Deletes the stored object.
        void (*dropOp)(void *instance) = nullptr;
        // Drops the instance's cached mappings.
        void (*detachOp)(void *instance) = nullptr;
        // Drops only the instance's own mapped record, not what it shares with
        // other instances (its class): enough to read its counts afresh. Empty:
        // detachOp stands in for it.
        void (*detachRecordOp)(void *instance) = nullptr;
        // The collector's counts epoch (GC0::getCountsEpoch) taken before the
        // instance's record was mapped; 0 when not known. While the epoch stands,
        // the instance reads its counts as stored through the mapping it has.
        // Empty: the release maps the record afresh to read them.
        std::uint64_t (*countsSeenOp)(void *instance) = nullptr;
        // Commits the instance's persistent handles.
        void (*commitOp)(void *instance) = nullptr;
        // (unique address, storage class) of the stored object.
        std::pair<UniqueAddress, object_model::StorageClass> (*getTypedAddress)(void *instance) = nullptr;
        // Drops a stored object that has no live instance: opens one and releases it.
        void (*dropByAddr)(swine_ptr<Fixture> &fixture, AddressType<std::uint64_t> address) = nullptr;
        // Applies (false) or discards (true) buffered changes.
        void (*flushOp)(void *instance, bool revert) = nullptr;
    };

    // Where the records of a stored type live, so that an address read back from
    // the file is used only when a record of the type can be there.
    struct GC_TypeInfo
    {
        object_model::StorageClass m_storage_class = object_model::StorageClass::UNDEFINED;
        // Allocation slot and realm of the type's records.
        std::uint32_t m_slot = 0;
        std::uint8_t m_realm = 0;
        // The fewest bytes an allocation holding a record of the type has.
        std::uint64_t m_min_size = 0;
        // For types sharing a storage class: bit 15 of the instance word (u16 at
        // byte 10 of the record) that records of this type carry (0 or 0x8000).
        std::uint16_t m_instance_bits = 0;
    };

    // The process-wide registry of stored types: their operations, where their
    // records live, and which types a storage class names. Filled by
    // GC0::registerTypes, read without a lock afterwards.
    class GC0_SharedState
    {
    public:
        // The type's id; a type registered before keeps its id and entry.
        GCOps_ID add(std::type_index type, const GC_Ops &ops, const GC_TypeInfo &info);

        bool isRegistered() const { return m_registered; }
        void setRegistered() { m_registered = true; }
        std::size_t size() const { return m_ops.size(); }
        const GC_Ops &getOps(GCOps_ID id) const { return m_ops[id]; }
        const GC_TypeInfo &getTypeInfo(GCOps_ID id) const { return m_info[id]; }
        // The type a storage class maps to: the last one registered with it.
        std::optional<GCOps_ID> findOps(object_model::StorageClass storage_class) const;
        // Every type registered with the storage class, in registration order.
        const std::vector<GCOps_ID> *findAll(object_model::StorageClass storage_class) const;
        // Slots other than 0 that registered types allocate in.
        const std::vector<std::uint32_t> &getTypeSlots() const { return m_type_slots; }

        std::mutex &getMutex() { return m_mutex; }

    private:
        std::mutex m_mutex;
        std::vector<GC_Ops> m_ops;
        std::vector<GC_TypeInfo> m_info;
        std::vector<std::type_index> m_types;
        std::unordered_map<std::uint8_t, std::vector<GCOps_ID>> m_storage_classes;
        std::vector<std::uint32_t> m_type_slots;
        bool m_registered = false;
    };

    // The garbage collector of one open prefix: the registry of the live
    // in-memory instances of its stored objects (each identified by its own
    // address, where its persistent handle also starts), the drops of objects
    // released without references, the drop list that carries such objects to
    // the next read/write opening, and the undoing of instances created in a
    // cancelled atomic section.
    //
    // What a stored type T gives registerTypes and addImpl / moveFrom:
    //   static GCOps_ID m_gc_ops_id;          written by registerTypes
    //   static GC_Ops getGC_Ops();            its operations
    //   static GC_TypeInfo getGC_TypeInfo();  its storage class and record place
    //   T derives from its persistent handle (a vtypeless at its start).
    //
    // One non-recursive mutex guards the maps and levels. hasRefsOp,
    // getTypedAddress, commitOp, both detach ops and markDeadOp run under it, and
    // never call back into this collector; dropOp, flushOp and dropByAddr run
    // after it is released.
    class GC0 : public has_fixture<v_bvector<object_model::TypedAddress>>
    {
        using super_t = has_fixture<v_bvector<object_model::TypedAddress>>;

    public:
        using Address = AddressType<std::uint64_t>;
        using SharedState = GC0_SharedState;

        // Marks a commit running for as long as it lives: releases meanwhile defer
        // their drops to the drop list that this commit writes.
        class CommitContext
        {
        public:
            explicit CommitContext(GC0 &gc0);
            ~CommitContext();

            CommitContext(const CommitContext &) = delete;
            CommitContext &operator=(const CommitContext &) = delete;

            void commitAllOf(const PointerList &pointers, ProcessTimer *timer);

        private:
            GC0 &m_gc0;
        };

        // A new collector with a new, empty drop list in the fixture.
        explicit GC0(swine_ptr<Fixture> &fixture);
        // Opens the drop list at the address; a read-only collector never drops.
        GC0(swine_ptr<Fixture> &fixture, Address address, bool read_only);
        // Drops nothing and writes nothing.
        ~GC0();

        GC0(const GC0 &) = delete;
        GC0 &operator=(const GC0 &) = delete;

        // Registers the stored types in order: each gets the next id, and a later
        // type with the same storage class takes that class over. A type already
        // registered keeps its id, so calling again changes nothing.
        template <typename... T> static void registerTypes()
        {
            std::shared_ptr<SharedState> state = getGlobalSharedState();
            std::lock_guard<std::mutex> lock(state->getMutex());
            ((T::m_gc_ops_id = state->add(std::type_index(typeid(T)), T::getGC_Ops(), T::getGC_TypeInfo())), ...);
            state->setRegistered();
        }

        static std::shared_ptr<SharedState> getGlobalSharedState();
        const std::shared_ptr<SharedState> &getSharedState() const { return m_shared_state; }

        // The number of live instances.
        std::size_t size() const;
        // The drop list's length (size() counts live instances).
        std::uint64_t dropListSize() const { return v_bvector<object_model::TypedAddress>::size(); }
        bool isReadOnly() const { return m_read_only; }
        bool isCommitPending() const { return m_commit_pending; }
        // While commitAllOf commits the instances: the number of this pass, unique
        // in the process; 0 otherwise. Nothing but those commits runs meanwhile, so
        // what an instance shares with others (its class) is committed once a pass.
        std::uint64_t getCommitPass() const { return m_commit_pass; }

        // Moves on at every write of a stored object's counts (the writers call
        // countsWritten, through whatever handle they write) and at every commit,
        // refresh, section begun, approved or cancelled, and rollback: a record
        // mapped while the epoch has not moved since shows its counts as stored.
        // Never 0. Read and moved without the mutex: writers and releases hold the
        // API mutex.
        std::uint64_t getCountsEpoch() const noexcept { return m_counts_epoch.load(std::memory_order_relaxed); }
        void countsWritten() noexcept { m_counts_epoch.fetch_add(1, std::memory_order_relaxed); }

        // Registers an instance of T; is_new: it created its stored object, which
        // an open atomic level then records.
        template <typename T> void addImpl(void *instance, bool is_new)
        {
            add(instance, T::m_gc_ops_id, handleAddress<T>(instance), is_new);
        }

        // Unregisters the instance and drops its object when that is due: not
        // read-only, not no_drop, the last registered instance of its record, and
        // no references. True only when the object was dropped in this call. While
        // a commit runs the drop is deferred to the drop list. An unregistered
        // instance: false, nothing changes.
        bool tryRemove(void *instance, bool no_drop);
        // Unregisters without any drop; its flush id when it had one.
        std::optional<GCOps_ID> erase(void *instance);
        // Hands the registration of `from` to `to` (a handle moved into another
        // instance): the same record, its atomic level and flush entry; nothing is
        // dropped. An unregistered `from`: nothing changes. REQUIRES: `to` unregistered.
        void handOver(void *from, void *to);
        // Takes over the registration of an instance of T from `source`.
        template <typename T> void moveFrom(GC0 &source, void *instance)
        {
            move(source, instance, T::m_gc_ops_id, handleAddress<T>(instance));
        }

        // Flushes the registered instances among the pointers that buffer changes.
        void flushAllOf(const PointerList &pointers, ProcessTimer *timer = nullptr);
        std::unique_ptr<CommitContext> beginCommit();
        // Commits the registered instances among the pointers and rewrites the drop
        // list: those without references, and the deferred drops.
        void commitAllOf(const PointerList &pointers, ProcessTimer *timer = nullptr);
        void commitAll();
        void detachAll();
        void detachAllOf(const std::vector<vtypeless *> &pointers);

        // Atomic levels. REQUIRES for end and cancel: a level this caller opened.
        // A cancel marks dead every instance of a record created in the level,
        // opened ones too: the record goes with the section.
        void beginAtomic();
        void endAtomic();
        void cancelAtomic();
        // After a cancelled level's changes are rolled back: the records whose last
        // instance was released in it are back as they were when it began, with
        // nothing holding them; drops those without references (an outer level open
        // then takes the drops). Records created in the level are not there any more.
        void dropReleasedInCancelled();

        // Drops the objects recorded for collection, then empties the drop list.
        // Items that cannot name a record of a registered type are skipped.
        // InternalException "GC0::collect: cannot collect while there are still
        // live instances" / "GC0::collect: cannot collect without a valid fixture".
        void collect();

    private:
        // Instance addresses and record addresses are aligned: their low bits do
        // not vary, so they are mixed before a power-of-two table takes them.
        struct MixHash
        {
            std::size_t operator()(std::uint64_t key) const noexcept
            {
                const std::uint64_t h = key * 0x9E3779B97F4A7C15ull;
                return static_cast<std::size_t>(h ^ (h >> 32));
            }
            std::size_t operator()(const void *key) const noexcept
            {
                return (*this)(static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(key)));
            }
        };

        template <typename K, typename V>
        using Map = tsl::robin_map<K, V, MixHash, std::equal_to<K>, std::allocator<std::pair<K, V>>, false>;
        template <typename K> using Set = tsl::robin_set<K, MixHash, std::equal_to<K>, std::allocator<K>, false>;

        // Not listed in an open atomic level.
        static constexpr std::uint32_t NO_SLOT = 0xFFFFFFFF;

        struct Entry
        {
            GCOps_ID m_id;
            // Where m_created lists the instance as created in an open level, when
            // it still does (that slot names this instance), else NO_SLOT.
            std::uint32_t m_slot;
            // The record address the instance is counted under.
            Address m_address;
            // The last visit of commitAllOf that committed the instance (0: none).
            std::uint32_t m_visit = 0;
        };
        using LiveMap = GC0Table<Entry>;
        using LiveSlot = LiveMap::Slot;

        // What an atomic level saw: the instances created in it are m_created from
        // m_created_from up to the next level's start; the records whose last
        // instance was released in it.
        struct Level
        {
            std::size_t m_created_from;
            std::vector<object_model::TypedAddress> m_released;
        };

        bool m_commit_pending = false;
        std::uint64_t m_commit_pass = 0;
        // Numbers the walks of commitAllOf for Entry::m_visit.
        std::uint32_t m_last_visit = 0;
        std::shared_ptr<SharedState> m_shared_state;
        // Fixed for the collector's life: a read-only one keeps no record counts.
        const bool m_read_only = false;
        // Tables without a node per entry: inserts and erases move entries, so no
        // iterator or reference into them is kept across a change of the table.
        // Keyed by the instance's address.
        LiveMap m_live;
        Map<void *, GCOps_ID> m_flush;
        Map<std::uint64_t, object_model::StorageClass> m_deferred;
        std::vector<Level> m_atomic_levels;
        // The instances created in the open levels (null once unregistered) with
        // their records, outermost level first: a level's entries follow its
        // enclosing level's, so approving a nested level only forgets its start.
        std::vector<std::pair<void *, std::uint64_t>> m_created;
        // Released records of the last cancelled levels, for dropReleasedInCancelled.
        std::vector<object_model::TypedAddress> m_cancelled_releases;
        // While dropReleasedInCancelled runs: the records dropped meanwhile. Inside
        // a section their frees wait for the commit, so the allocator still shows
        // them live and a second drop would release their references again.
        Set<std::uint64_t> *m_dropped_log = nullptr;
        // Live instances per record address; empty in a read-only collector.
        using CountMap = GC0Table<std::uint32_t>;
        using CountSlot = CountMap::Slot;
        CountMap m_address_count;
        // Starts in a range of its own, so that an epoch another collector gave
        // an instance never passes for one of this collector.
        std::atomic<std::uint64_t> m_counts_epoch;
        // Taken twice for every instance a walk makes and lets go (register,
        // unregister): a futex word, not a call into the C library each time.
        mutable LightMutex m_mutex;

        static std::uint64_t keyOf(const void *instance)
        {
            return static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(instance));
        }
        static void *instanceOf(std::uint64_t key) { return reinterpret_cast<void *>(static_cast<std::uintptr_t>(key)); }

        template <typename T> static Address handleAddress(void *instance)
        {
            const vtypeless &handle = *static_cast<T *>(instance);
            return handle.getAddress();
        }

        void add(void *instance, GCOps_ID id, Address address, bool is_new);
        // Still registered for flushes under that id (takes the mutex).
        bool stillFlushed(void *instance, GCOps_ID id) const;
        void move(GC0 &source, void *instance, GCOps_ID id, Address address);
        // Whether the instance's mapping shows its record's counts as stored.
        bool countsCurrent(const GC_Ops &ops, void *instance) const;
        // REQUIRES (the six below): m_mutex held.
        void count(std::uint64_t address);
        void uncount(std::uint64_t address);
        // Registers or re-registers; a re-registered instance keeps its level
        // slot unless it is listed anew (in_level).
        void enter(void *instance, GCOps_ID id, Address address, bool in_level);
        // Unregisters; `it` is spent.
        void forget(LiveSlot *it);
        // As forget, with the record's count entry found already (null: the
        // instance has no record, or the collector is read-only); both are spent.
        void forgetCounted(LiveSlot *it, CountSlot *count);
        // Entry's slot in m_created when that slot still names the instance.
        bool listedAt(const void *instance, const Entry &entry) const;
        std::optional<GCOps_ID> eraseLocked(void *instance);
        // The type whose dropByAddr may take the item, or none.
        std::optional<GCOps_ID> resolve(Fixture &fixture, object_model::TypedAddress item) const;
        void rewriteDropList(const std::vector<object_model::TypedAddress> &items);
    };

}
