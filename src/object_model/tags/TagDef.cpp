/*
 * Names a tag by prefix and address, or by a Python type that is turned into such a pair on first
 * use. The type path looks up or creates the type's class and stores its address in mutable
 * members, so later calls return the stored pair. Comparison and hashing of type tags go by the
 * type object.
 */
#include "object_model/tags/TagDef.hpp"

#include <Python.h>

#include "object_model/class/Class.hpp"
#include "object_model/class/ClassFactory.hpp"
#include "workspace/Fixture.hpp"
#include "workspace/FixtureLock.hpp"

namespace tvx::object_model
{

    TagDef::TagDef(std::uint64_t fixture_uuid, std::uint64_t address, ObjectPtr lang_object)
        : m_fixture_uuid(fixture_uuid)
        , m_address(address)
        , m_lang_object(python::shared_py_object<PyObject *>::fromBorrowed(lang_object))
    {
    }

    TagDef::TagDef(ObjectPtr type, bool type_as_tag)
        : m_type_as_tag(type_as_tag)
        , m_lang_object(python::shared_py_object<PyObject *>::fromBorrowed(type))
    {
    }

    bool TagDef::operator==(const TagDef &other) const
    {
        if (m_type_as_tag != other.m_type_as_tag) {
            return false;
        }
        // Two unresolved types are both (0, 0), so without this test they would compare equal.
        if (m_type_as_tag && m_lang_object.get() != other.m_lang_object.get()) {
            return false;
        }
        return m_address == other.m_address && m_fixture_uuid == other.m_fixture_uuid;
    }

    std::size_t TagDef::getHash() const
    {
        if (m_type_as_tag) {
            // Resolving fills in the address later. Hashing by the pointer keeps the value
            // unchanged when that happens.
            return reinterpret_cast<std::uintptr_t>(m_lang_object.get());
        }
        // For example UUID 6 and address 3 give 5.
        return static_cast<std::size_t>(m_fixture_uuid ^ m_address);
    }

    std::uint64_t TagDef::getAddress(ClassFactory &class_factory) const
    {
        if (m_address != 0) {
            return m_address;
        }
        return getLongAddress(class_factory).second;
    }

    std::pair<std::uint64_t, std::uint64_t> TagDef::getLongAddress(ClassFactory &class_factory) const
    {
        if (m_address == 0 && m_type_as_tag) {
            auto *type = reinterpret_cast<PyTypeObject *>(m_lang_object.get());
            std::shared_ptr<Class> type_class = class_factory.tryGetExistingType(type);
            if (!type_class) {
                // Creating a class writes to the prefix, so the lock is taken on this path and not
                // for a class that exists.
                FixtureLock lock(class_factory.getFixture());
                type_class = class_factory.getOrCreateType(type);
            }
            m_address = type_class->getMembersMatrix().getAddress();
            m_fixture_uuid = type_class->getFixture()->getUUID();
        }
        return {m_fixture_uuid, m_address};
    }

}
