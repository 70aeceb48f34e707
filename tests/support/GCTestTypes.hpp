#pragma once

#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

#include "core/serialization/Base.hpp"
#include "core/vspace/mptr.hpp"
#include "core/vspace/v_object.hpp"
#include "object_model/object_header.hpp"
#include "object_model/value/StorageClass.hpp"
#include "workspace/Fixture.hpp"
#include "workspace/GC0.hpp"
#include "object_model/has_fixture.hpp"

namespace tvx::test
{

#pragma pack(push, 1)

    // A record with the 12-byte header of uniquely allocated objects (u16 0, the
    // object header with its two counts and instance word) and four references
    // to other test objects (0: none).
    struct o_gc_test : o_fixed<o_gc_test>
    {
        static constexpr unsigned REFS = 4;

        std::uint16_t m_zero = 0;
        o_object_header m_header;
        std::uint64_t m_refs[REFS] = {};

        explicit o_gc_test(std::uint16_t instance_word = 0) : m_header(0, 0, instance_word) {}

        static constexpr std::size_t measure(std::uint16_t = 0) { return sizeof(o_gc_test); }
        // Owns nothing elsewhere: its references are released by the type's drop.
        void destroy(Memspace &) const {}
    };

#pragma pack(pop)

    static_assert(sizeof(o_gc_test) == 44);

    // A reference held in m_refs: the target's address, this bit set for a target
    // of the immutable kind.
    constexpr std::uint64_t IMMUTABLE_REF = std::uint64_t(1) << 63;

    // What the test types' operations did, in order: 'd' drop, 'a' drop by
    // address, 'k' mark dead, 'f' flush, 'r' flush with revert; with the
    // record address and the kind (bits 15 of the instance word).
    struct GCCall
    {
        char m_op;
        std::uint64_t m_address;
        std::uint16_t m_kind;

        bool operator==(const GCCall &other) const
        {
            return m_op == other.m_op && m_address == other.m_address && m_kind == other.m_kind;
        }
    };

    inline std::vector<GCCall> &gcCalls()
    {
        static std::vector<GCCall> calls;
        return calls;
    }

    // How many times the collector detached a test instance (to read its counts
    // afresh, among others).
    inline std::uint64_t &gcDetachCount()
    {
        static std::uint64_t count = 0;
        return count;
    }

    // Called by every flush of a flushing test type after it is recorded (empty:
    // nothing), with the flushed record's address.
    inline std::function<void(std::uint64_t)> &gcFlushHook()
    {
        static std::function<void(std::uint64_t)> hook;
        return hook;
    }

    // Called by every commit of a test type after it committed (empty: nothing),
    // with the committed record's address.
    inline std::function<void(std::uint64_t)> &gcCommitHook()
    {
        static std::function<void(std::uint64_t)> hook;
        return hook;
    }

    // One more (true) or one less object reference on the test object that `ref`
    // names, through a temporary instance that is released at once.
    void changeTestRefs(swine_ptr<Fixture> &fixture, std::uint64_t ref, bool inc);

    // What the stored types do before each write of a record's counts.
    inline void countsWritten(Fixture &fixture)
    {
        if (GC0 *gc0 = fixture.getGC0()) {
            gc0->countsWritten();
        }
    }

    // A stored test type: creating registers it as new, opening as existing;
    // releasing hands it back to the collector; dropping releases its references
    // and frees the record. KIND is bit 15 of its instance word; FLUSH gives it a
    // flush operation; STAMPED, the collector's counts epoch taken when it is
    // opened (before its record is mapped), as the memo objects keep it.
    template <std::uint16_t KIND, object_model::StorageClass SC, std::uint32_t SLOT, std::uint8_t REALM, bool FLUSH,
              bool STAMPED = false>
    class GCTestObject : public has_fixture<v_object<o_gc_test, SLOT, REALM>>
    {
        using super_t = has_fixture<v_object<o_gc_test, SLOT, REALM>>;

    public:
        static inline GCOps_ID m_gc_ops_id = 0;

        explicit GCTestObject(swine_ptr<Fixture> &fixture)
            : super_t(fixture, static_cast<Memspace &>(*fixture), KIND)
        {
            enlist(fixture, true);
        }

        GCTestObject(swine_ptr<Fixture> &fixture, std::uint64_t address)
            : super_t(fixture, mptr(*fixture, address))
            , m_counts_seen(fixture->getGC0() ? fixture->getGC0()->getCountsEpoch() : 0)
        {
            enlist(fixture, false);
        }

        // Unbound and unregistered, for takeOver.
        GCTestObject() = default;

        ~GCTestObject() { release(); }

        // As a stored type's move assignment into an unbound instance: takes over
        // the other's handle, fixture link, registration and list entries; the
        // other is left without a record.
        void takeOver(GCTestObject &other)
        {
            vtypeless &mine = *this;
            vtypeless &theirs = other;
            mine = std::move(theirs);
            m_registered = other.m_registered;
            other.m_registered = false;
            m_counts_seen = other.m_counts_seen;
            if (swine_ptr<Fixture> fixture = this->tryGetFixture()) {
                if (GC0 *gc0 = fixture->getGC0(); gc0 && m_registered) {
                    gc0->handOver(&other, this);
                }
                fixture->getModified().replace(&theirs, &mine);
                fixture->getFlushList().replace(&theirs, &mine);
            }
        }

        // Hands the instance back, as its destruction does.
        void release()
        {
            if (!m_registered) {
                return;
            }
            m_registered = false;
            if (swine_ptr<Fixture> fixture = this->tryGetFixture()) {
                if (GC0 *gc0 = fixture->getGC0()) {
                    gc0->tryRemove(this, false);
                }
            }
        }

        bool isRegistered() const { return m_registered; }
        std::uint64_t address() const { return this->getAddress(); }
        std::uint64_t countsSeen() const { return m_counts_seen; }
        const o_gc_test &record() const { return **this; }
        o_gc_test &modifyRecord() { return this->modify(); }

        static std::uint64_t refTo(std::uint64_t address) { return KIND ? (address | IMMUTABLE_REF) : address; }

        static GC_Ops getGC_Ops()
        {
            GC_Ops ops;
            // Through the instance's own mapping, as the stored types read.
            ops.hasRefsOp = [](void *p) { return self(p).record().m_header.hasRefs(); };
            ops.markDeadOp = [](void *p) {
                GCTestObject &object = self(p);
                gcCalls().push_back({'k', object.address(), KIND});
                object.unbindFixture();
                object.vtypeless::reset();
                object.m_registered = false;
            };
            ops.dropOp = [](void *p) { self(p).destroyRecord(); };
            ops.detachOp = [](void *p) {
                ++gcDetachCount();
                self(p).detach();
            };
            if constexpr (STAMPED) {
                ops.countsSeenOp = [](void *p) { return self(p).m_counts_seen; };
            }
            ops.commitOp = [](void *p) {
                self(p).commit();
                if (gcCommitHook()) {
                    gcCommitHook()(self(p).address());
                }
            };
            ops.getTypedAddress = [](void *p) { return std::make_pair(UniqueAddress(self(p).address(), 0), SC); };
            ops.dropByAddr = [](swine_ptr<Fixture> &fixture, AddressType<std::uint64_t> address) {
                gcCalls().push_back({'a', address, KIND});
                GCTestObject temp(fixture, address);
            };
            if constexpr (FLUSH) {
                ops.flushOp = [](void *p, bool revert) {
                    const std::uint64_t address = self(p).address();
                    gcCalls().push_back({revert ? 'r' : 'f', address, KIND});
                    if (gcFlushHook()) {
                        gcFlushHook()(address);
                    }
                };
            }
            return ops;
        }

        static GC_TypeInfo getGC_TypeInfo() { return {SC, SLOT, REALM, sizeof(o_gc_test), KIND}; }

    private:
        bool m_registered = false;
        std::uint64_t m_counts_seen = 0;

        static GCTestObject &self(void *p) { return *static_cast<GCTestObject *>(p); }

        void enlist(swine_ptr<Fixture> &fixture, bool is_new)
        {
            if (GC0 *gc0 = fixture->getGC0()) {
                gc0->template addImpl<GCTestObject>(this, is_new);
                m_registered = true;
            }
        }

        void destroyRecord()
        {
            gcCalls().push_back({'d', address(), KIND});
            swine_ptr<Fixture> fixture = this->getFixture();
            const o_gc_test copy = record();
            for (unsigned slot = 0; slot < o_gc_test::REFS; ++slot) {
                // By value: the record is packed.
                const std::uint64_t ref = copy.m_refs[slot];
                if (ref != 0) {
                    changeTestRefs(fixture, ref, false);
                }
            }
            // A record made at the address later has counts of its own.
            countsWritten(*fixture);
            this->destroy();
        }
    };

    using MutableTestObject = GCTestObject<0, object_model::StorageClass::CALLABLE, 0, 1, false, true>;
    using ImmutableTestObject = GCTestObject<0x8000, object_model::StorageClass::CALLABLE, 0, 1, false>;
    using FlushingTestObject = GCTestObject<0, object_model::StorageClass::DECIMAL, 0, 0, true>;
    using TypeSlotTestObject = GCTestObject<0, object_model::StorageClass::STR64, 2, 0, false>;

    inline void registerGCTestTypes()
    {
        GC0::registerTypes<MutableTestObject, ImmutableTestObject, FlushingTestObject, TypeSlotTestObject>();
    }

    template <typename T> void changeTestRefsOf(swine_ptr<Fixture> &fixture, std::uint64_t address, bool inc)
    {
        T temp(fixture, address);
        o_object_header &header = temp.modifyRecord().m_header;
        countsWritten(*fixture);
        if (inc) {
            header.incRef(false);
        } else {
            header.decRef(false);
        }
    }

    inline void changeTestRefs(swine_ptr<Fixture> &fixture, std::uint64_t ref, bool inc)
    {
        if (ref & IMMUTABLE_REF) {
            changeTestRefsOf<ImmutableTestObject>(fixture, ref & ~IMMUTABLE_REF, inc);
        } else {
            changeTestRefsOf<MutableTestObject>(fixture, ref, inc);
        }
    }

}
