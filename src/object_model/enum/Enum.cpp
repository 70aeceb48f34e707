/*
 * Stores an enum as references into the fixture's string pool and turns them into EnumValue
 * objects or Python objects on request. Creation puts each member's reference into two structures:
 * an index, which answers whether a reference is a member, and a vector, which keeps declaration
 * order for ordinals and listings. A lookup by name goes from the text to its pool reference, then
 * to the index. Python objects made from the result are kept in a cache by name, with a second
 * cache by ordinal in front of it.
 */
#include "object_model/enum/Enum.hpp"

#include <ostream>
#include <utility>

#include "core/collections/pools/RC_LimitedStringPool.hpp"
#include "core/exception/ThrowIt.hpp"
#include "object_model/enum/EnumLangObjects.hpp"

namespace tvx::object_model
{

    namespace
    {

        [[noreturn]] void throwValueNotFound(const char *name)
        {
            throwNow(THROWF(InputException) << "Enum value not found: " << name);
        }

    }

    Enum::Enum(swine_ptr<Fixture> &fixture, const std::string &name, const std::string &module_name,
               const std::vector<std::string> &values, const char *type_id)
        : super_t(tag_create(), fixture, static_cast<Memspace &>(*fixture), FlagSet<AccessOptions>())
        , m_uid(static_cast<std::uint32_t>(fixture->makeRelative(getAddress(), 2)))
        , m_string_pool(fixture->getLimitedStringPool())
        , m_values_index(mptr(*fixture, (*this)->m_values_index))
        , m_values(*fixture, (*this)->m_values)
        , m_enum_def(name, module_name, values, type_id)
    {
        addValues(values, type_id);
    }

    // Members are initialised in the order the class declares them, so m_string_pool and m_values
    // are ready when makeEnumDef reads them to fill m_enum_def. Declaring m_enum_def ahead of them
    // would break this.
    Enum::Enum(swine_ptr<Fixture> &fixture, Address address)
        : super_t(fixture, address)
        , m_uid(static_cast<std::uint32_t>(fixture->makeRelative(address, 2)))
        , m_string_pool(fixture->getLimitedStringPool())
        , m_values_index(mptr(*fixture, (*this)->m_values_index))
        , m_values(*fixture, (*this)->m_values)
        , m_enum_def(makeEnumDef())
    {
    }

    Enum::~Enum() { releaseInstance(); }

    void Enum::addValues(const std::vector<std::string> &values, const char *type_id)
    {
        for (const auto &value : values) {
            const PtrT pointer = m_string_pool.addRef(value);
            m_values_index.insert(pointer);
            // Writing at the current size appends, so for {RED, GREEN} the ordinals are 0 and 1,
            // the numbers getLangValue takes.
            m_values.setItem(m_values.size(), pointer);
        }
        auto &record = modify();
        record.m_name = m_string_pool.addRef(m_enum_def.m_name);
        record.m_module_name = m_string_pool.addRef(m_enum_def.m_module_name);
        // getTypeID reads reference 0 as no type id, so the field is left alone when there is none
        // to store.
        if (type_id) {
            record.m_type_id = m_string_pool.addRef(type_id);
        }
    }

    std::string Enum::fetchText(PtrT pointer) const { return m_string_pool.fetch(pointer); }

    std::string Enum::getName() const { return fetchText((*this)->m_name); }

    std::string Enum::getModuleName() const { return fetchText((*this)->m_module_name); }

    std::optional<std::string> Enum::getTypeID() const
    {
        const PtrT type_id = (*this)->m_type_id;
        if (type_id == 0) {
            return std::nullopt;
        }
        return fetchText(type_id);
    }

    std::uint64_t Enum::size() const { return m_values_index.size(); }

    pools::RC_LimitedStringPool &Enum::getStringPool(swine_ptr<Fixture> &keep) const
    {
        if (!keep) {
            keep = getFixture();
        }
        return m_string_pool;
    }

    Enum::PtrT Enum::tryFind(const char *name) const
    {
        const PtrT pointer = m_string_pool.get(name);
        // A pool reference alone does not prove membership, since the pool holds other texts too.
        // For an enum named Color with the one member RED, Color has a reference but is absent
        // from the index, so the result is 0.
        if (pointer == 0 || m_values_index.find(pointer) == m_values_index.end()) {
            return 0;
        }
        return pointer;
    }

    Enum::PtrT Enum::find(const char *name) const
    {
        const PtrT pointer = tryFind(name);
        if (pointer == 0) {
            throwValueNotFound(name);
        }
        return pointer;
    }

    EnumValue Enum::valueOf(PtrT value, std::string text) const
    {
        return EnumValue(getFixture(), m_uid, value, std::move(text));
    }

    EnumValue Enum::tryGet(const char *name) const
    {
        const PtrT pointer = tryFind(name);
        if (pointer == 0) {
            return EnumValue();
        }
        return valueOf(pointer, name);
    }

    EnumValue Enum::get(const char *name) const { return valueOf(find(name), name); }

    EnumValue Enum::get(EnumValue_UID uid) const
    {
        // The index is asked first so that fetchText is reached with a member's reference and not
        // with an arbitrary number.
        if (m_values_index.find(uid.m_value) == m_values_index.end()) {
            throwNow(THROWF(InputException) << "Enum value not found by UID: " << uid.asULong());
        }
        return EnumValue(getFixture(), uid.m_enum_uid, uid.m_value, fetchText(uid.m_value));
    }

    python::py_object Enum::tryGetLangValue(const char *name) const
    {
        // A hit skips the pool and the index. This stays correct because members are added during
        // construction alone.
        if (auto it = m_cache.find(name); it != m_cache.end()) {
            return it->second;
        }
        const EnumValue value = tryGet(name);
        if (value.m_value == 0) {
            return {};
        }
        python::py_object result(makeEnumValue(value));
        // An empty result is returned but not cached, so the next call tries to make the object
        // again.
        if (result) {
            m_cache.emplace(name, result);
        }
        return result;
    }

    python::py_object Enum::getLangValue(const char *name) const
    {
        if (auto it = m_cache.find(name); it != m_cache.end()) {
            return it->second;
        }
        python::py_object result(makeEnumValue(get(name)));
        if (result) {
            m_cache.emplace(name, result);
        }
        return result;
    }

    // Going through the text shares the by-name cache, so a uid and a name lead to the same cached
    // object. The temporary EnumValue lives until the call returns, which keeps the c_str pointer
    // valid.
    python::py_object Enum::getLangValue(EnumValue_UID uid) const { return getLangValue(get(uid).m_str_repr.c_str()); }

    python::py_object Enum::getLangValue(const EnumValue &value) const
    {
        return getLangValue(value.m_str_repr.c_str());
    }

    python::py_object Enum::getLangValue(unsigned int index) const
    {
        if (auto it = m_ordinal_cache.find(index); it != m_ordinal_cache.end()) {
            return it->second;
        }
        if (index >= m_values.size()) {
            throwNow(THROWF(IndexException) << "Enum value index out of range: " << index);
        }
        // The by-name overload finds or makes the object, so both caches hold the same one: once
        // RED is cached by name, asking for ordinal 0 of {RED, GREEN} just adds an ordinal entry.
        python::py_object result = getLangValue(fetchText(m_values.getItem(index)).c_str());
        if (result) {
            m_ordinal_cache.emplace(index, result);
        }
        return result;
    }

    std::vector<EnumValue> Enum::getValues() const
    {
        std::vector<EnumValue> result;
        const std::uint64_t count = m_values.size();
        result.reserve(count);
        for (std::uint64_t i = 0; i < count; ++i) {
            const PtrT pointer = m_values.getItem(i);
            result.push_back(valueOf(pointer, fetchText(pointer)));
        }
        return result;
    }

    // Reads the stored record and vector rather than m_enum_def, because the opening constructor
    // calls this to build m_enum_def.
    EnumFullDef Enum::makeEnumDef() const
    {
        std::vector<std::string> values;
        const std::uint64_t count = m_values.size();
        values.reserve(count);
        for (std::uint64_t i = 0; i < count; ++i) {
            values.push_back(fetchText(m_values.getItem(i)));
        }
        return EnumFullDef(getName(), getModuleName(), std::move(values), getTypeID());
    }

    // The index and the vector are objects of their own beside the record, so each is committed
    // along with it; detach covers the same three.
    void Enum::commit() const
    {
        m_values_index.commit();
        m_values.commit();
        vtypeless::commit();
    }

    void Enum::detach() const
    {
        m_values_index.detach();
        m_values.detach();
        vtypeless::detach();
    }

    void Enum::destroy() { v_object<o_enum, 2, 0>::destroy(); }

    std::ostream &operator<<(std::ostream &out, const Enum &value)
    {
        return out << "Enum: " << value.getName() << " (" << value.getModuleName() << ")";
    }

}
