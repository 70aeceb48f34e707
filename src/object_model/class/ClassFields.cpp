#include "object_model/class/ClassFields.hpp"

#include <Python.h>

#include "bindings/python/PyToolkit.hpp"
#include "bindings/python/PyWorkspace.hpp"
#include "core/exception/Exceptions.hpp"
#include "core/exception/ThrowIt.hpp"
#include "object_model/class/ClassFactory.hpp"
#include "workspace/Workspace.hpp"

namespace tvx::object_model
{

    namespace
    {

        bool isHeapType(PyTypeObject *type) { return PyType_HasFeature(type, Py_TPFLAGS_HEAPTYPE); }

        void holdType(PyTypeObject *type)
        {
            if (isHeapType(type)) {
                Py_INCREF(reinterpret_cast<PyObject *>(type));
            }
        }

        void releaseType(PyTypeObject *type)
        {
            if (type && isHeapType(type)) {
                Py_DECREF(reinterpret_cast<PyObject *>(type));
            }
        }

        void assureMemoType(PyTypeObject *type)
        {
            if (!type || !python::PyToolkit::isAnyMemoType(type)) {
                throwNow(THROWF(InputException) << "Expected Memo type object");
            }
        }

    }

    ClassFields::ClassFields(PyTypeObject *type)
    {
        assureMemoType(type);
        holdType(type);
        m_type = type;
    }

    ClassFields::~ClassFields()
    {
        m_class.reset();
        releaseType(m_type);
    }

    void ClassFields::init(PyTypeObject *type)
    {
        assureMemoType(type);
        holdType(type);
        releaseType(m_type);
        // A class resolved for another type would answer for the wrong one.
        if (type != m_type) {
            m_class.reset();
        }
        m_type = type;
    }

    std::shared_ptr<Class> ClassFields::get_type() const
    {
        if (!m_class) {
            Workspace &workspace = python::PyToolkit::m_py_workspace.getWorkspace();
            const std::uint64_t uuid = python::PyToolkit::getFixtureUUID(m_type);
            auto fixture = workspace.getFixture(uuid, AccessType::READ_ONLY);
            m_class = getClassFactory(*fixture).getOrCreateType(m_type);
        }
        return m_class;
    }

    ClassFields::MemberT ClassFields::get(const char *name) const
    {
        const auto type = get_type();
        return {type->fetchUID(), type->getMember(name)};
    }

    std::optional<ClassFields::MemberT> ClassFields::try_get(const char *name) const
    {
        const auto type = get_type();
        if (auto member = type->tryGetMember(name)) {
            return MemberT {type->fetchUID(), std::move(*member)};
        }
        return std::nullopt;
    }

}
