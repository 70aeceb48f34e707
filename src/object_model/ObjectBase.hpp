#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <tuple>
#include <type_traits>
#include <utility>

#include "bindings/python/PyForward.hpp"
#include "core/memory/AccessOptions.hpp"
#include "core/memory/Address.hpp"
#include "core/memory/swine_ptr.hpp"
#include "core/vspace/mptr.hpp"
#include "core/vspace/safe_buf_t.hpp"
#include "core/vspace/tag_create.hpp"
#include "core/vspace/v_object.hpp"
#include "object_model/object_header.hpp"
#include "object_model/value/StorageClass.hpp"
#include "workspace/Fixture.hpp"
#include "workspace/GC0.hpp"
#include "object_model/has_fixture.hpp"

namespace tvx
{

    template <typename T, typename AddrT> class v_bvector;

    namespace object_base_detail
    {
        template <typename S> struct is_bvector : std::false_type
        {
        };
        template <typename T, typename AddrT> struct is_bvector<v_bvector<T, AddrT>> : std::true_type
        {
        };

        // The 12 bytes every uniquely allocated record begins with: u16 0, then the
        // object header, whose last u16 holds the instance id in its low 14 bits.
        constexpr std::size_t HEADER_SIZE = 12;
        constexpr std::size_t HEADER_OFFSET = 2;
        constexpr std::size_t INSTANCE_WORD_OFFSET = 10;
        constexpr std::uint16_t INSTANCE_ID_MASK = 0x3FFF;
        // What stands for the instance id of records in the type slab.
        constexpr std::uint16_t NO_INSTANCE_ID = 0x3FFF;

        inline const o_object_header &headerOf(const void *record)
        {
            return *reinterpret_cast<const o_object_header *>(static_cast<const std::byte *>(record) +
                                                               HEADER_OFFSET);
        }

        inline std::uint16_t instanceIdOf(const void *record)
        {
            std::uint16_t word;
            std::memcpy(&word, static_cast<const std::byte *>(record) + INSTANCE_WORD_OFFSET, sizeof(word));
            return word & INSTANCE_ID_MASK;
        }

        // The top two bits of the word belong to the record type and stay.
        inline void writeInstanceId(void *record, std::uint16_t instance_id)
        {
            auto *at = static_cast<std::byte *>(record) + INSTANCE_WORD_OFFSET;
            std::uint16_t word;
            std::memcpy(&word, at, sizeof(word));
            word = static_cast<std::uint16_t>((word & ~INSTANCE_ID_MASK) | (instance_id & INSTANCE_ID_MASK));
            std::memcpy(at, &word, sizeof(word));
        }

        // Out of line, so that this header needs neither the language cache nor the
        // section object. Both REQUIRE the interpreter lock (they move wrappers).
        void moveLangObject(Fixture &source, Fixture &target, std::uint64_t from, std::uint64_t to);
        // Moves the source's section entry of `from` to `to` in the target's section,
        // when the target has an open one.
        void moveAtomicEntry(Fixture &source, Fixture &target, std::uint64_t from, std::uint64_t to);
        // Inside a mutating call of the atomic owner: records (address, wrapper) in
        // the innermost open section of the fixture the memory space is, if it
        // still exists and has one.
        void beginModify(Memspace *memspace, std::uint64_t address, PyObject *wrapper);
        // Whether the address starts a live allocation of the realm (its size stored
        // in `size`). An address inside a slab of another realm is no allocation of
        // this one: false, where the allocator raises.
        bool isLiveAllocation(Fixture &fixture, std::uint64_t address, std::uint8_t realm, std::uint64_t &size);
        // Every entry of `from` in the lists of written and to-be-flushed handles now names `to`.
        void relist(Memspace &memspace, const vtypeless *from, vtypeless *to);
        // Takes the latest entry of the handle off the written list (a record whose
        // construction failed; the record's constructor may have listed others after it).
        void unlist(Memspace &memspace, const vtypeless *ptr);
    }

    // The base of every stored type T: binds its storage handle (a v_object over
    // one record, or a v_bvector whose root record is at the object's address) to
    // the fixture that holds it, and gives every type the same ways to create its
    // record, register with the fixture's collector, report itself to an open
    // atomic section before it changes, move to another prefix, and tell whether
    // a record of the type still exists at an address.
    //
    // UNIQUE types allocate at unique addresses; their records (for a block
    // vector: its root record) begin with the 12-byte header: u16 0, the object
    // header, whose last u16 keeps the instance id in its low 14 bits. The others
    // live in the type slab (the handle's slot, plain allocations) and carry no
    // instance id: their unique address is (address << 14) | 0x3FFF.
    //
    // The instance is registered with at most one collector (m_gc_registered) and
    // never keeps its fixture alive: it holds a weak link and takes a strong
    // reference only for the length of an operation. The collector identifies an
    // instance by its address, which is the handle's: REQUIRES ObjectBase as T's
    // first base and no virtual functions in T.
    //
    // T provides what the collector's operations forward to: `destroy`, `detach`
    // and `commit` (the handle's own serve when T has none), an opening
    // constructor (fixture, address) for dropByAddr, and for moveTo a copy
    // constructor (tag_no_gc, target fixture, const T&) that builds the copy in
    // the target without registering it. T may hide hasRefsOp, markDeadOp or
    // getTypedAddress with its own.
    template <typename T, typename Storage, object_model::StorageClass CLS, bool UNIQUE = true>
    class ObjectBase : public has_fixture<Storage>
    {
        using super_t = has_fixture<Storage>;

    public:
        using storage_t = Storage;
        using data_t = typename Storage::data_t;
        using Address = typename vtypeless::Address;

        static constexpr object_model::StorageClass storageClass = CLS;
        static constexpr bool isUnique = UNIQUE;
        static constexpr bool isBVector = object_base_detail::is_bvector<Storage>::value;

        // Selects the constructors that build an instance without registering it
        // with any collector (the copy that a move makes).
        struct tag_no_gc
        {
        };

        // An instance without a record (a memo object before it is materialised).
        ObjectBase() = default;

        // Opens the object at the address and registers it, not as new, when the
        // fixture has a collector.
        ObjectBase(swine_ptr<Fixture> &fixture, Address address, FlagSet<AccessOptions> access_mode = {})
            : super_t(fixture, mptr(*fixture, address, access_mode))
        {
            gcRegister(*fixture, false);
        }

        // A new record: the arguments of the record's constructor, then the access
        // options (no_cache asks for locality 1). Registered with the fixture's
        // collector as new, which puts it into the innermost atomic level.
        template <typename... Args> ObjectBase(tag_create, swine_ptr<Fixture> &fixture, Args &&...args)
        {
            createFromPack(fixture, std::forward<Args>(args)...);
            gcRegister(*fixture, true);
        }

        // As above, not registered with any collector.
        template <typename... Args> ObjectBase(tag_no_gc, swine_ptr<Fixture> &fixture, Args &&...args)
        {
            createFromPack(fixture, std::forward<Args>(args)...);
        }

        ObjectBase(const ObjectBase &) = delete;
        ObjectBase &operator=(const ObjectBase &) = delete;

        // A safety net for a T whose constructor failed after this base registered
        // it: the registration is taken back without any drop. T's own destructor
        // normally releases it first (releaseInstance).
        ~ObjectBase()
        {
            if (m_gc_registered) {
                // A closed fixture someone still holds keeps its collector, which
                // must not keep this instance's address.
                if (auto fixture = this->tryGetHeldFixture()) {
                    if (GC0 *gc = fixture->getGC0()) {
                        gc->erase(gcKey());
                    }
                }
            }
        }

        // Gives this instance a new record in the fixture (materialising it),
        // first leaving the collector it was registered with. Registers only when
        // the fixture has a collector. Arguments as for the new-record constructor.
        template <typename... Args> void init(const swine_ptr<Fixture> &fixture, Args &&...args)
        {
            leaveCollector();
            this->unbindFixture();
            createFromPack(fixture, std::forward<Args>(args)...);
            gcRegister(*fixture, true);
        }

        // Block vectors only: a new vector in the fixture holding a raw copy of the
        // other's items (reference counts untouched). Registers with no collector.
        template <typename Other> void initNew(swine_ptr<Fixture> &fixture, const Other &other)
        {
            static_assert(isBVector, "initNew makes block vectors");
            this->unbindFixture();
            const std::uint16_t instance_id = this->initUnique(*fixture);
            const std::uint64_t count = other.size();
            if (count > 0) {
                this->growBy(static_cast<std::uint32_t>(count));
                std::uint64_t position = 0;
                for (auto it = other.begin(), end = other.end(); it != end; ++it, ++position) {
                    this->setItem(position, *it);
                }
            }
            this->bindFixture(fixture);
            object_base_detail::writeInstanceId(&this->modify(), instance_id);
        }

        // To be called with the object's language wrapper before every change: a
        // section opened by the owner whose mutating call this is records the
        // object once. Does nothing outside such a call, for an object without a
        // record, or when the fixture is gone.
        void beginModify(PyObject *wrapper) const
        {
            if (!this->isNull()) {
                object_base_detail::beginModify(this->getMemspacePtr(), this->getAddress(), wrapper);
            }
        }

        // Moves the object into the target fixture: a copy there, the cached
        // wrapper, the collector's registration and the section entry follow it,
        // the old storage is freed, and this instance takes over the copy's handle.
        // InternalException "Object instance inaccessible" when the source fixture
        // is gone. REQUIRES: the interpreter lock.
        void moveTo(swine_ptr<Fixture> &target)
        {
            auto source = this->getFixture();
            const Address from = this->getAddress();
            T copy(tag_no_gc(), target, static_cast<const T &>(*this));
            const Address to = copy.getAddress();
            object_base_detail::moveLangObject(*source, *target, from, to);
            if (m_gc_registered) {
                moveRegistration(*source, *target);
            }
            object_base_detail::moveAtomicEntry(*source, *target, from, to);
            releaseStorage(*source);
            this->unbindFixture();
            source.reset();
            takeOver(copy, *target);
        }

        // Whether a record of this type with the instance id lives at the address
        // (and, with check_refs, still has references). Instance id 0 matches any.
        // The record is walked within its allocation: BadAddressException "Invalid
        // address access" when its layout runs past it.
        static bool checkUnload(swine_ptr<Fixture> &fixture, Address address, std::uint16_t instance_id,
                                bool check_refs)
        {
            std::uint64_t size = 0;
            if (!object_base_detail::isLiveAllocation(*fixture, address, Storage::REALM_ID, size)) {
                return false;
            }
            if (instance_id == 0 && !check_refs) {
                return true;
            }
            const v_object<data_t, Storage::SLOT_NUM, Storage::REALM_ID> record(
                tag_verified(), mptr(*fixture, address), size);
            const data_t &data = *record.getData();
            if (instance_id == 0) {
                return T::hasRefsOf(data);
            }
            if (object_base_detail::instanceIdOf(&data) != instance_id) {
                return false;
            }
            return check_refs ? T::hasRefsOf(data) : true;
        }

        // The object's address shifted left by 14 bits with its instance id (0x3FFF
        // for the type slab's records); empty without a record.
        UniqueAddress getUniqueAddress() const
        {
            if (this->isNull()) {
                return UniqueAddress();
            }
            if constexpr (UNIQUE) {
                return UniqueAddress(this->getAddress(), object_base_detail::instanceIdOf(this->getData()));
            } else {
                return UniqueAddress(this->getAddress(), object_base_detail::NO_INSTANCE_ID);
            }
        }

        bool isGCRegistered() const { return m_gc_registered; }

        // Whether a record holds references; T hides it when it counts otherwise.
        static bool hasRefsOf(const data_t &record) { return object_base_detail::headerOf(&record).hasRefs(); }

        // What the collector registers: the type's id, operations and record place.
        static inline GCOps_ID m_gc_ops_id = 0;

        static GC_Ops getGC_Ops()
        {
            GC_Ops ops;
            ops.hasRefsOp = &T::hasRefsOp;
            ops.markDeadOp = &T::markDeadOp;
            ops.dropOp = &T::dropOp;
            ops.detachOp = &T::detachOp;
            ops.commitOp = &T::commitOp;
            ops.getTypedAddress = &T::getTypedAddress;
            ops.dropByAddr = &T::dropByAddr;
            if constexpr (requires { &T::flushOp; }) {
                ops.flushOp = &T::flushOp;
            }
            if constexpr (requires { &T::detachRecordOp; }) {
                ops.detachRecordOp = &T::detachRecordOp;
            }
            if constexpr (requires { &T::countsSeenOp; }) {
                ops.countsSeenOp = &T::countsSeenOp;
            }
            return ops;
        }

        // The smallest record: a fixed-size record's size, else the 12-byte header
        // of a unique record (T hides this when it knows more).
        static GC_TypeInfo getGC_TypeInfo()
        {
            GC_TypeInfo info;
            info.m_storage_class = CLS;
            info.m_slot = Storage::SLOT_NUM;
            info.m_realm = Storage::REALM_ID;
            if constexpr (FixedSizeRecord<data_t>) {
                info.m_min_size = data_t::sizeOf();
            } else if constexpr (UNIQUE) {
                info.m_min_size = object_base_detail::HEADER_SIZE;
            }
            return info;
        }

        // The collector's operations, on the instance passed untyped: the address
        // of T, which is that of this base and of the handle.
        static bool hasRefsOp(void *instance) { return T::hasRefsOf(*self(instance).getData()); }

        // Cuts the instance off its storage: the weak link released, the handle
        // null, the registration flag cleared.
        static void markDeadOp(void *instance)
        {
            T &object = self(instance);
            if constexpr (isBVector) {
                object.Storage::detach();
            }
            object.unbindFixture();
            object.vtypeless::reset();
            static_cast<ObjectBase &>(object).m_gc_registered = false;
        }

        static void dropOp(void *instance) { self(instance).destroy(); }
        static void detachOp(void *instance) { self(instance).detach(); }
        static void commitOp(void *instance) { self(instance).commit(); }

        static std::pair<UniqueAddress, object_model::StorageClass> getTypedAddress(void *instance)
        {
            return {self(instance).getUniqueAddress(), CLS};
        }

        // Opens a temporary instance (registered, not as new) and releases it at
        // once: its destructor drops the object when nothing refers to it.
        static void dropByAddr(swine_ptr<Fixture> &fixture, Address address) { T instance(fixture, address); }

    protected:
        // Block vectors: a new, empty vector at a unique address in the fixture, its
        // instance id in the root record's header, registered as new.
        void createUnique(swine_ptr<Fixture> &fixture, FlagSet<AccessOptions> access_mode = {})
        {
            static_assert(isBVector, "records are created by the new-record constructor");
            const std::uint16_t instance_id = this->initUnique(*fixture, access_mode);
            this->bindFixture(fixture);
            object_base_detail::writeInstanceId(&this->modify(), instance_id);
            gcRegister(*fixture, true);
        }

        // Registers with the fixture's collector when it has one.
        void gcRegister(Fixture &fixture, bool is_new)
        {
            if (GC0 *gc = fixture.getGC0()) {
                gc->template addImpl<T>(gcKey(), is_new);
                m_gc_registered = true;
            }
        }

        // For T's move assignment: this instance lets go of its object as its
        // destructor would (dropped when nothing refers to it), then takes over
        // the other's handle, its link to the fixture and its registration; the
        // other is left without a record.
        void takeOverFrom(T &other)
        {
            releaseInstance();
            this->unbindFixture();
            vtypeless &mine = *this;
            vtypeless &theirs = other;
            mine = std::move(theirs);
            ObjectBase &from = other;
            const bool registered = from.m_gc_registered;
            from.m_gc_registered = false;
            if (auto fixture = this->tryGetFixture()) {
                if (GC0 *gc = fixture->getGC0(); gc && registered) {
                    gc->handOver(from.gcKey(), gcKey());
                    m_gc_registered = true;
                }
                // The fixture's lists named the other handle.
                object_base_detail::relist(*fixture, &theirs, &mine);
            }
        }

        // For T's destructor: hands the instance back to its collector while the
        // fixture lives (which drops the object when nothing refers to it, unless
        // no_drop).
        void releaseInstance(bool no_drop = false)
        {
            if (!m_gc_registered) {
                return;
            }
            m_gc_registered = false;
            leaveHeldCollector(no_drop);
        }

    private:
        bool m_gc_registered = false;

        // The collector's instance pointers are T's addresses.
        static T &self(void *instance) { return *static_cast<T *>(instance); }
        void *gcKey() { return static_cast<void *>(this); }

        // A target without a collector takes no registration: the source's is ended.
        void moveRegistration(Fixture &source, Fixture &target)
        {
            GC0 *from = source.getGC0();
            if (GC0 *into = target.getGC0()) {
                into->template moveFrom<T>(*from, gcKey());
            } else {
                from->erase(gcKey());
                m_gc_registered = false;
            }
        }

        // Leaves the current collector, if registered; the flag is cleared either way.
        void leaveCollector()
        {
            if (m_gc_registered && !this->isNull()) {
                leaveHeldCollector(false);
            }
            m_gc_registered = false;
        }

        // Hands the instance back to its collector: dropping the object when due
        // while the prefix is open; once closed, only the registration goes (its
        // pages are out of reach).
        void leaveHeldCollector(bool no_drop)
        {
            auto fixture = this->tryGetHeldFixture();
            GC0 *gc = fixture ? fixture->getGC0() : nullptr;
            if (!gc) {
                return;
            }
            if (fixture->isClosed()) {
                gc->erase(gcKey());
            } else {
                gc->tryRemove(gcKey(), no_drop);
            }
        }

        template <typename... Args> void createFromPack(const swine_ptr<Fixture> &fixture, Args &&...args)
        {
            static_assert(sizeof...(Args) >= 1, "the access options come last");
            auto all = std::forward_as_tuple(std::forward<Args>(args)...);
            createRecord(fixture, all, std::make_index_sequence<sizeof...(Args) - 1>());
        }

        template <typename Tuple, std::size_t... I>
        void createRecord(const swine_ptr<Fixture> &fixture, Tuple &all, std::index_sequence<I...>)
        {
            static_assert(!isBVector, "block vectors create their records through initUnique");
            const FlagSet<AccessOptions> access_mode = std::get<sizeof...(I)>(all);
            const std::size_t size = data_t::measure(std::get<I>(all)...);
            Fixture &memspace = *fixture;
            const std::uint8_t locality = access_mode[AccessOptions::no_cache] ? 1 : 0;
            Address address;
            std::uint16_t instance_id = 0;
            if constexpr (UNIQUE) {
                const UniqueAddress unique(
                    memspace.allocUnique(size, Storage::SLOT_NUM, Storage::REALM_ID, locality));
                address = unique.getAddress();
                instance_id = unique.getInstanceId();
            } else {
                address = memspace.alloc(size, Storage::SLOT_NUM, Storage::REALM_ID, locality);
            }
            // A handle re-initialised over a new record keeps nothing of the old one.
            this->m_mem_lock.release();
            this->clearState();
            bool listed = false;
            try {
                this->m_memspace = &memspace;
                this->m_address = address;
                this->m_mem_lock = memspace.getPrefix().mapRange(address, size, access_mode | AccessOptions::write);
                this->m_mem_lock.modify();
                this->m_resource_flags.exchange(vtypeless::RESOURCE_MAPPED);
                this->m_access_mode = access_mode;
                // The record's measure: its later mappings ask no allocator.
                this->m_cached_size = static_cast<std::uint32_t>(size);
                memspace.addModified(this);
                listed = true;
                void *at = this->m_mem_lock.getBuffer();
                new (at) data_t(std::get<I>(std::forward<Tuple>(all))...);
                if constexpr (UNIQUE) {
                    object_base_detail::writeInstanceId(at, instance_id);
                }
            } catch (...) {
                if (listed) {
                    object_base_detail::unlist(memspace, this);
                }
                this->m_mem_lock.release();
                this->m_address = 0;
                this->m_memspace = nullptr;
                this->clearState();
                memspace.free(address);
                throw;
            }
            this->bindFixture(fixture);
        }

        // The old storage in the source: a block vector with all its blocks, a
        // record by freeing its allocation.
        void releaseStorage(Fixture &source)
        {
            if constexpr (isBVector) {
                this->Storage::destroy();
            } else {
                this->m_mem_lock.release();
                source.free(this->m_address);
                this->m_address = 0;
                this->clearState();
                this->m_access_mode = {};
            }
        }

        // Takes the copy's handle (address, target memory space, mapping, and the
        // weak link the copy took); the copy is left unbound and frees nothing.
        void takeOver(T &copy, Fixture &target)
        {
            vtypeless &mine = *this;
            vtypeless &theirs = copy;
            mine = std::move(theirs);
            if constexpr (isBVector) {
                // Its cached blocks and block class are read again from the new root.
                this->Storage::detach();
            }
            // The target's lists named the copy, which is about to go.
            object_base_detail::relist(target, &theirs, &mine);
        }
    };

}
