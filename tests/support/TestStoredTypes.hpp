#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "core/collections/vector/v_bvector.hpp"
#include "core/serialization/Base.hpp"
#include "core/serialization/bounded_buf.hpp"
#include "core/vspace/v_object.hpp"
#include "object_model/ObjectBase.hpp"
#include "object_model/object_header.hpp"
#include "object_model/value/StorageClass.hpp"

namespace tvx::test
{

#pragma pack(push, 1)

    // A memo-like record at a unique address (slot 0, realm 1): the 12-byte header,
    // a u32 count and that many u32 values. `type_bits` start the instance word as
    // a record type's own top bits would.
    struct o_test_record
    {
        std::uint16_t m_zero = 0;
        o_object_header m_header;
        std::uint32_t m_count = 0;

        o_test_record(unsigned tag_refs, unsigned object_refs, std::uint32_t count, std::uint16_t type_bits)
            : m_header(tag_refs, object_refs, type_bits)
            , m_count(count)
        {
            std::memset(values(), 0, count * sizeof(std::uint32_t));
        }

        // A copy of another record: its counts, its type bits and its values.
        explicit o_test_record(const o_test_record &other)
            : m_header(other.m_header)
            , m_count(other.m_count)
        {
            std::memcpy(values(), other.values(), m_count * sizeof(std::uint32_t));
        }

        static std::size_t measure(unsigned, unsigned, std::uint32_t count, std::uint16_t)
        {
            return sizeof(o_test_record) + count * sizeof(std::uint32_t);
        }
        static std::size_t measure(const o_test_record &other) { return measure(0, 0, other.m_count, 0); }

        // The count is read inside the buffer, and so are the values it names.
        static std::size_t safeSizeOf(const_bounded_buf_t buf)
        {
            buf.assertBound(sizeof(o_test_record));
            const auto &record = *reinterpret_cast<const o_test_record *>(buf.get());
            const std::size_t size = sizeof(o_test_record) + std::size_t(record.m_count) * sizeof(std::uint32_t);
            buf.assertBound(size);
            return size;
        }

        std::uint32_t *values() { return reinterpret_cast<std::uint32_t *>(this + 1); }
        const std::uint32_t *values() const { return reinterpret_cast<const std::uint32_t *>(this + 1); }

        void destroy(Memspace &) const {}
    };

    // A type-slab record (slot 2, plain allocation): the same header, one u32.
    struct o_test_slab_record : public o_fixed<o_test_slab_record>
    {
        std::uint16_t m_zero = 0;
        o_object_header m_header;
        std::uint32_t m_payload = 0;

        o_test_slab_record(unsigned object_refs, std::uint32_t payload, std::uint16_t instance_word)
            : m_header(0, object_refs, instance_word)
            , m_payload(payload)
        {
        }

        static constexpr std::size_t measure(unsigned, std::uint32_t, std::uint16_t)
        {
            return sizeof(o_test_slab_record);
        }

        void destroy(Memspace &) const {}
    };

#pragma pack(pop)

    // Stored types over the records above, registered with the collectors of
    // fixtures whose tests call registerTestStoredTypes().
    class TestObject : public ObjectBase<TestObject, v_object<o_test_record, 0, 1>, object_model::StorageClass::OBJECT_REF>
    {
        using super_t = ObjectBase<TestObject, v_object<o_test_record, 0, 1>, object_model::StorageClass::OBJECT_REF>;

    public:
        TestObject() = default;
        TestObject(swine_ptr<Fixture> &fixture, Address address) : super_t(fixture, address) {}
        TestObject(swine_ptr<Fixture> &fixture, unsigned tag_refs, unsigned object_refs, std::uint32_t count,
                   std::uint16_t type_bits = 0, FlagSet<AccessOptions> access_mode = {})
            : super_t(tag_create(), fixture, tag_refs, object_refs, count, type_bits, access_mode)
        {
        }
        TestObject(tag_no_gc, swine_ptr<Fixture> &target, const TestObject &other)
            : super_t(tag_no_gc(), target, *other.getData(), FlagSet<AccessOptions>())
        {
        }
        ~TestObject() { releaseInstance(); }
    };

    class TestSlabObject
        : public ObjectBase<TestSlabObject, v_object<o_test_slab_record, 2, 0>, object_model::StorageClass::TVX_CLASS,
                            false>
    {
        using super_t = ObjectBase<TestSlabObject, v_object<o_test_slab_record, 2, 0>,
                                   object_model::StorageClass::TVX_CLASS, false>;

    public:
        TestSlabObject(swine_ptr<Fixture> &fixture, Address address) : super_t(fixture, address) {}
        TestSlabObject(swine_ptr<Fixture> &fixture, unsigned object_refs, std::uint32_t payload,
                       std::uint16_t instance_word)
            : super_t(tag_create(), fixture, object_refs, payload, instance_word, FlagSet<AccessOptions>())
        {
        }
        TestSlabObject(tag_no_gc, swine_ptr<Fixture> &target, const TestSlabObject &other)
            : super_t(tag_no_gc(), target, 0u, other->m_payload, std::uint16_t(0), FlagSet<AccessOptions>())
        {
        }
        ~TestSlabObject() { releaseInstance(); }
    };

    // A collection-like block vector of u64 items at a unique address.
    class TestVector : public ObjectBase<TestVector, v_bvector<std::uint64_t>, object_model::StorageClass::TVX_LIST>
    {
        using super_t = ObjectBase<TestVector, v_bvector<std::uint64_t>, object_model::StorageClass::TVX_LIST>;

    public:
        TestVector() = default;
        explicit TestVector(swine_ptr<Fixture> &fixture) { createUnique(fixture); }
        TestVector(swine_ptr<Fixture> &fixture, Address address) : super_t(fixture, address) {}
        TestVector(tag_no_gc, swine_ptr<Fixture> &target, const TestVector &other) { initNew(target, other); }
        ~TestVector() { releaseInstance(); }

        void append(std::uint64_t item) { setItem(size(), item); }
        // The header's counts, as a stored collection keeps them.
        void addObjectRef()
        {
            reinterpret_cast<o_object_header *>(modify().m_header + 2)->incRef(false);
        }
    };

    // Registers the three types above (once per process; later calls change nothing).
    inline void registerTestStoredTypes() { GC0::registerTypes<TestObject, TestSlabObject, TestVector>(); }

}
