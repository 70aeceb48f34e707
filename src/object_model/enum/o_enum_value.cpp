/*
 * Serialises enum values and takes them back off a byte sequence. takeEnumValue reads the value
 * record, then its definition, then the closing byte, advancing one shared iterator; the result
 * refers into those bytes, so they must outlive it.
 */
#include "object_model/enum/o_enum_value.hpp"

#include "core/exception/ThrowIt.hpp"
#include "core/serialization/Serializable.hpp"
#include "object_model/enum/EnumValue.hpp"
#include "object_model/enum/enum_sentinel.hpp"
#include "workspace/Fixture.hpp"

namespace tvx::object_model
{

    using Foundation::Type;

    o_enum_value::o_enum_value(std::uint64_t fixture_uuid, std::uint32_t enum_uid, std::uint32_t value,
                               const std::string &text)
        : m_fixture_uuid(fixture_uuid)
        , m_enum_uid(enum_uid)
        , m_value(value)
    {
        arrangeMembers()(Type<o_enum_string>(), text);
    }

    o_enum_value::o_enum_value(const EnumValue &value)
        : o_enum_value(value.m_fixture.lock()->getUUID(), value.m_enum_uid, value.m_value, value.m_str_repr)
    {
    }

    std::size_t o_enum_value::measure(std::uint64_t, std::uint32_t, std::uint32_t, const std::string &text)
    {
        return meter()(Type<o_enum_string>(), text);
    }

    std::size_t o_enum_value::measure(const EnumValue &value)
    {
        // The UUID has a fixed width, so 0 measures the same and no live fixture is needed here.
        return measure(0, value.m_enum_uid, value.m_value, value.m_str_repr);
    }

}

namespace tvx::object_model
{

    namespace detail
    {
        void readEnumSentinel(std::vector<std::byte>::const_iterator &at, std::vector<std::byte>::const_iterator end)
        {
            std::uint8_t sentinel;
            serial::read(at, end, sentinel);
            if (sentinel != 0) {
                throwNow(THROWF(InputException) << "Invalid sentinel byte for EnumValue deserialization");
            }
        }
    }

    // A failure part-way leaves `at` past the records already taken, so a caller that wants to
    // start over must keep its own copy of the starting position.
    SerialEnumValue takeEnumValue(std::vector<std::byte>::const_iterator &at,
                                  std::vector<std::byte>::const_iterator end)
    {
        const auto &value = serial::pop<o_enum_value>(at, end);
        const auto &def = serial::pop<o_enum_def>(at, end);
        detail::readEnumSentinel(at, end);
        return {value, def};
    }

}
