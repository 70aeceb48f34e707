#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include "bindings/python/PyForward.hpp"
#include "object_model/class/Class.hpp"

namespace tvx::object_model
{

    // The fields of a memo class reached from its language type: the type's
    // stored class is resolved on first use (through the workspace, the type's
    // prefix opened read-only, and that prefix's class factory) and kept. A heap
    // type is held by reference; a static type is used without one. Used under
    // the API mutex with the interpreter lock held; no lock of its own.
    class ClassFields
    {
    public:
        using MemberT = std::pair<std::uint32_t, Class::Member>;

        // InputException "Expected Memo type object" when the type is no memo type.
        explicit ClassFields(PyTypeObject *type);
        ~ClassFields();

        ClassFields(const ClassFields &) = delete;
        ClassFields &operator=(const ClassFields &) = delete;

        // Takes another memo type (the refusal as above, nothing changed). A
        // different type drops the class resolved for the old one.
        void init(PyTypeObject *type);

        PyTypeObject *getLangType() const { return m_type; }
        bool isResolved() const { return static_cast<bool>(m_class); }

        // The type's class, resolved once; the failures of the workspace, the
        // prefix lookup and the class factory.
        std::shared_ptr<Class> get_type() const;
        // (class UID, member). InputException "Field " + name + " not found in
        // class " + class name.
        MemberT get(const char *name) const;
        // None when the class has no field of that name.
        std::optional<MemberT> try_get(const char *name) const;

    private:
        PyTypeObject *m_type = nullptr;
        mutable std::shared_ptr<Class> m_class;
    };

}
