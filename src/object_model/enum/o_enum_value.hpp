#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/serialization/Base.hpp"
#include "object_model/enum/EnumValue_UID.hpp"
#include "object_model/enum/enum_strings.hpp"
#include "object_model/enum/o_enum_def.hpp"

#pragma pack(push, 1)

namespace tvx::object_model
{

    class EnumValue;

    // A serialised enum value: u16 version, u64 UUID of the prefix holding the enum,
    // u32 enum UID, u32 value reference, then the member name as a packed string
    // (all its bytes).
    class o_enum_value : public o_base<o_enum_value, 0, true>
    {
    public:
        std::uint64_t m_fixture_uuid;
        std::uint32_t m_enum_uid;
        std::uint32_t m_value;

        o_enum_value(std::uint64_t fixture_uuid, std::uint32_t enum_uid, std::uint32_t value,
                     const std::string &text);
        // Takes the UUID from the value's fixture: InputException "Object no longer
        // available" once it is gone.
        explicit o_enum_value(const EnumValue &value);

        o_enum_value(const o_enum_value &) = delete;
        o_enum_value &operator=(const o_enum_value &) = delete;

        static std::size_t measure(std::uint64_t fixture_uuid, std::uint32_t enum_uid, std::uint32_t value,
                                   const std::string &text);
        static std::size_t measure(const EnumValue &value);

        const o_enum_string &str() const { return getDynFirst(Foundation::Type<o_enum_string>()); }
        std::string str_repr() const { return str().toString(); }
        EnumValue_UID getUID() const { return {m_enum_uid, m_value}; }

        template <typename Buf> static std::size_t safeSizeOf(Buf buf)
        {
            return sizer(buf)(Foundation::Type<o_enum_string>());
        }
        std::size_t sizeOf() const { return safeSizeOf(bytes()); }
    };

    static_assert(sizeof(o_enum_value) == 18);

    // One serialised enum value, read in place.
    struct SerialEnumValue
    {
        const o_enum_value &m_value;
        const o_enum_def &m_enum_def;
    };

    // Takes an o_enum_value, an o_enum_def and the sentinel byte off [at, end),
    // moving `at` past each as it is taken. A record that does not fit raises
    // InputException "Buffer underflow"; no byte left for the sentinel,
    // InternalException "Not enough bytes to read"; a sentinel other than 0,
    // InputException "Invalid sentinel byte for EnumValue deserialization".
    SerialEnumValue takeEnumValue(std::vector<std::byte>::const_iterator &at,
                                  std::vector<std::byte>::const_iterator end);

}

#pragma pack(pop)
