#include "object_model/enum/EnumValueRepr.hpp"

#include <new>
#include <utility>

#include "core/utils/murmurhash.hpp"
#include "object_model/enum/o_enum_value_repr.hpp"

namespace tvx::object_model
{

    EnumValueRepr::EnumValueRepr(std::shared_ptr<EnumTypeDef> type_def, std::string str_repr)
        : m_enum_type_def(std::move(type_def))
        , m_str_repr(std::move(str_repr))
    {
    }

    std::uint64_t EnumValueRepr::getPermHash() const
    {
        return murmurhash64A(m_str_repr.data(), m_str_repr.size(), 0);
    }

    bool EnumValueRepr::operator==(const EnumValueRepr &other) const
    {
        return m_enum_type_def == other.m_enum_type_def && m_str_repr == other.m_str_repr;
    }

    void EnumValueRepr::serialize(std::vector<std::byte> &out) const
    {
        const auto &def = getEnumTypeDef();
        const char *prefix_name = def.getPrefixNamePtr();
        const std::size_t at = out.size();
        out.resize(at + o_enum_value_repr::measure(def, m_str_repr.c_str(), prefix_name));
        new (out.data() + at) o_enum_value_repr(def, m_str_repr.c_str(), prefix_name);
        out.push_back(std::byte{0});
    }

}
