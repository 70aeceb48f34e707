#pragma once

#include <cstdint>
#include <utility>

#include "core/memory/Address.hpp"
#include "core/memory/swine_ptr.hpp"
#include "core/serialization/Base.hpp"
#include "core/vspace/v_object.hpp"
#include "workspace/Fixture.hpp"
#include "object_model/has_fixture.hpp"

namespace tvx::object_model
{

#pragma pack(push, 1)

    // The 16 bytes through which an object of one prefix refers to a memo
    // object of another: the other prefix's UUID and the object's unique
    // address there, both little-endian. A member or item referring this way
    // stores OBJECT_LONG_WEAK_REF with this record's address.
    class o_long_weak_ref : public o_fixed<o_long_weak_ref>
    {
    public:
        std::uint64_t m_prefix_uuid = 0;
        UniqueAddress m_address;

        o_long_weak_ref(std::uint64_t prefix_uuid, UniqueAddress address)
            : m_prefix_uuid(prefix_uuid)
            , m_address(address)
        {
        }

        static constexpr std::size_t measure(std::uint64_t, UniqueAddress) { return sizeof(o_long_weak_ref); }
    };

#pragma pack(pop)

    static_assert(sizeof(o_long_weak_ref) == 16);

    // A long weak reference record in the prefix that holds the reference
    // (slot 0, realm 0), bound to that prefix's fixture.
    class LongWeakRef : public has_fixture<v_object<o_long_weak_ref, 0, 0>>
    {
        using super_t = has_fixture<v_object<o_long_weak_ref, 0, 0>>;

    public:
        using Address = vtypeless::Address;

        // A new record in the holder naming any bound stored object: the UUID of
        // the target's fixture and the target's unique address. InternalException
        // "Object instance inaccessible" when the target's fixture is gone.
        template <typename Target>
            requires requires(const Target &target) {
                target.getFixture();
                target.getUniqueAddress();
            }
        LongWeakRef(swine_ptr<Fixture> &holder, const Target &target)
            : LongWeakRef(holder, target.getFixture()->getUUID(), target.getUniqueAddress())
        {
        }

        // A new record in the holder naming (prefix UUID, unique address).
        LongWeakRef(swine_ptr<Fixture> &holder, std::uint64_t prefix_uuid, UniqueAddress address);

        // Opens the record at the address in the holder and maps it for reading.
        // BadAddressException when no live allocation there holds the record.
        LongWeakRef(swine_ptr<Fixture> &holder, Address address);

        std::uint64_t getPrefixUUID() const { return (*this)->m_prefix_uuid; }
        UniqueAddress getTargetAddress() const { return (*this)->m_address; }
    };

}
