#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>

#include "bindings/python/PyForward.hpp"
#include "bindings/python/shared_py_object.hpp"

namespace tvx::object_model
{

    class ClassFactory;

    // The content of a Python Tag: an object of some prefix named by (prefix UUID,
    // address), or a memo type used as a tag, which stays (0, 0) until first
    // resolved against a prefix's class factory. Holds the object it was made from.
    // REQUIRES: the interpreter lock wherever one is made, copied or destroyed.
    class TagDef
    {
    public:
        using ObjectPtr = PyObject *;

        // An object's tag. `lang_object` is borrowed (a reference of its own is
        // taken); it may be null.
        TagDef(std::uint64_t fixture_uuid, std::uint64_t address, ObjectPtr lang_object);
        // A memo type's tag, unresolved. `type` is borrowed as above.
        TagDef(ObjectPtr type, bool type_as_tag);

        // Equal (UUID, address); a type's tag equals only a tag of the same type
        // object, so that two unresolved types never meet.
        bool operator==(const TagDef &other) const;
        bool operator!=(const TagDef &other) const { return !(*this == other); }

        // A type's tag hashes by the type object's identity, any other by UUID XOR
        // address.
        std::size_t getHash() const;

        // 0 while unresolved.
        std::uint64_t tryGetFixtureUUID() const { return m_fixture_uuid; }
        bool isTypeAsTag() const { return m_type_as_tag; }
        ObjectPtr getLangObject() const { return m_lang_object.get(); }

        // The address, resolving a type's tag first.
        std::uint64_t getAddress(ClassFactory &class_factory) const;
        // (prefix UUID, address). An unresolved type's tag is resolved in the
        // factory's prefix: the type's class, created under the fixture lock when
        // absent (InputException "Cannot modify read-only prefix: " + name in a
        // read-only one); its members matrix address and the class's prefix UUID
        // are kept for the tag's life. Const, though it stores what it resolved.
        std::pair<std::uint64_t, std::uint64_t> getLongAddress(ClassFactory &class_factory) const;

    private:
        mutable std::uint64_t m_fixture_uuid = 0;
        mutable std::uint64_t m_address = 0;
        bool m_type_as_tag = false;
        python::shared_py_object<PyObject *> m_lang_object;
    };

}
