/*
 * Turns an enum member that is bound to no prefix into bytes and back, and gives it an identity
 * through equality and a hash. Writing appends a record built from the type definition and the
 * text. Reading takes such a record and resolves it first against the enums of the given fixture,
 * then against the declared types, so the same bytes can yield a full language value or a
 * representation again.
 */
#include "object_model/enum/EnumValueRepr.hpp"

#include <new>
#include <utility>

#include "core/utils/murmurhash.hpp"
#include "object_model/enum/Enum.hpp"
#include "object_model/enum/EnumFactory.hpp"
#include "object_model/enum/EnumLangObjects.hpp"
#include "object_model/enum/o_enum_value_repr.hpp"
#include "workspace/Fixture.hpp"

namespace tvx::object_model
{

    EnumValueRepr::EnumValueRepr(std::shared_ptr<EnumTypeDef> type_def, std::string str_repr)
        : m_enum_type_def(std::move(type_def))
        , m_str_repr(std::move(str_repr))
    {
    }

    std::uint64_t EnumValueRepr::getPermHash() const
    {
        // Only the text is hashed, so members named alike in different enums share a hash;
        // equality still tells them apart.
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
        // measure() has to get the same arguments as the constructor below, since its result is
        // all the room the record has.
        out.resize(at + o_enum_value_repr::measure(def, m_str_repr.c_str(), prefix_name));
        new (out.data() + at) o_enum_value_repr(def, m_str_repr.c_str(), prefix_name);
        out.push_back(std::byte{0});
    }

    python::py_object EnumValueRepr::deserialize(swine_ptr<Fixture> &fixture,
                                                 std::vector<std::byte>::const_iterator &at,
                                                 std::vector<std::byte>::const_iterator end)
    {
        const o_enum_value_repr &taken = takeEnumValueRepr(at, end);
        const EnumDef def = taken.enum_def().get();
        const std::string text = taken.str_repr().toString();
        const auto &factory = fixture->m_resource_manager.select<EnumFactory>();
        if (auto enum_ = factory.tryGetExistingEnum(def, nullptr)) {
            return enum_->getLangValue(text.c_str());
        }
        return python::py_object(makeEnumValueRepr(findEnumTypeDef(def), text.c_str()));
    }

}
