/*
 * Compares, serialises and restores enum members. A value holds only numbers that mean something
 * inside its own prefix, so whatever leaves the prefix goes through the enum's full definition,
 * fetched from the factory of the value's fixture. Serialising writes both forms, and reading back
 * picks one according to whether the prefix is open.
 */
#include "object_model/enum/EnumValue.hpp"

#include <new>
#include <ostream>
#include <utility>

#include "core/utils/murmurhash.hpp"
#include "object_model/enum/Enum.hpp"
#include "object_model/enum/EnumFactory.hpp"
#include "object_model/enum/EnumLangObjects.hpp"
#include "object_model/enum/o_enum_value.hpp"
#include "workspace/Fixture.hpp"
#include "workspace/Snapshot.hpp"

namespace tvx::object_model
{

    // The special members are defaulted here, where Fixture is a complete type; the header only
    // declares it.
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

    namespace
    {
        std::shared_ptr<Enum> enumOf(const EnumValue &value)
        {
            // The locked pointer is kept in a local so that the fixture stays alive while its
            // factory is searched.
            auto fixture = value.m_fixture.lock();
            return fixture->m_resource_manager.select<EnumFactory>().getEnumByUID(value.m_enum_uid);
        }
    }

    bool EnumValue::operator==(const EnumValue &other) const
    {
        // Within one prefix two numbers decide, and no enum has to be looked up.
        if (is_same(m_fixture, other.m_fixture)) {
            return m_enum_uid == other.m_enum_uid && m_value == other.m_value;
        }
        return enumOf(*this)->getEnumDef() == enumOf(other)->getEnumDef() && m_str_repr == other.m_str_repr;
    }

    void EnumValue::serialize(std::vector<std::byte> &out) const
    {
        // The enum first: a value whose prefix is gone adds no bytes.
        const auto enum_ = enumOf(*this);
        // Kept as an offset, because the resize may move the buffer and would leave an earlier
        // pointer dangling.
        const std::size_t at = out.size();
        out.resize(at + o_enum_value::measure(*this));
        // Built in place in the bytes just added. The definition follows directly, in the order in
        // which reading takes them back.
        new (out.data() + at) o_enum_value(*this);
        enum_->getEnumDef().serialize(out);
        out.push_back(std::byte{0});
    }

    python::py_object EnumValue::deserialize(Snapshot &snapshot, std::vector<std::byte>::const_iterator &at,
                                             std::vector<std::byte>::const_iterator end)
    {
        // Takes the whole value, definition included, before the prefix is looked up, so `at`
        // advances equally whichever branch follows.
        const SerialEnumValue taken = takeEnumValue(at, end);
        if (auto fixture = snapshot.tryGetFixture(taken.m_value.m_fixture_uuid)) {
            auto enum_ = fixture->m_resource_manager.select<EnumFactory>().getEnumByUID(taken.m_value.m_enum_uid);
            return enum_->getLangValue(taken.m_value.getUID());
        }
        // The stored UIDs are of no use without their prefix, so the definition finds the declared
        // type and the member is carried by its text.
        auto type_def = findEnumTypeDef(taken.m_enum_def.get());
        return python::py_object(makeEnumValueRepr(std::move(type_def), taken.m_value.str_repr().c_str()));
    }

    std::ostream &operator<<(std::ostream &out, const EnumValue &value)
    {
        return out << "EnumValue(" << value.m_str_repr << ")";
    }

}
