#include "object_model/enum/EnumValue.hpp"

#include <ostream>
#include <utility>

#include "core/utils/murmurhash.hpp"
#include "workspace/Fixture.hpp"

namespace tvx::object_model
{

    EnumValue::EnumValue() = default;

    EnumValue::EnumValue(const weak_swine_ptr<Fixture> &fixture, std::uint32_t enum_uid, std::uint32_t value,
                         std::string str_repr)
        : m_fixture(fixture)
        , m_enum_uid(enum_uid)
        , m_value(value)
        , m_str_repr(std::move(str_repr))
    {
    }

    EnumValue::EnumValue(const EnumValue &other) = default;
    EnumValue::EnumValue(EnumValue &&other) noexcept = default;
    EnumValue &EnumValue::operator=(const EnumValue &other) = default;
    EnumValue &EnumValue::operator=(EnumValue &&other) noexcept = default;
    EnumValue::~EnumValue() = default;

    std::uint64_t EnumValue::getPermHash() const { return murmurhash64A(m_str_repr.data(), m_str_repr.size(), 0); }

    std::ostream &operator<<(std::ostream &out, const EnumValue &value)
    {
        return out << "EnumValue(" << value.m_str_repr << ")";
    }

}
