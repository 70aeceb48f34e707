/*
 * Drives the process-wide Python workspace for query tests, from initialization over a temporary
 * directory to close. A test opens a prefix, makes stored memo objects in its fixture, and derives
 * addresses or a fixed-key query from them. The workspace is shared static state, so one instance
 * should be alive at a time.
 */
#include "support/QueryWorkspace.hpp"

#include <Python.h>

#include "bindings/python/PyMemoObject.hpp"
#include "bindings/python/PyToolkit.hpp"
#include "bindings/python/PyWorkspace.hpp"
#include "core/collections/full_text/FT_FixedKeyIterator.hpp"
#include "object_model/object/Object.hpp"
#include "support/TestMemoTypes.hpp"
#include "workspace/Fixture.hpp"
#include "workspace/PrefixName.hpp"
#include "workspace/Workspace.hpp"

namespace tvx::test
{

    using python::PyToolkit;

    QueryWorkspace::QueryWorkspace()
    {
        PyToolkit::m_py_workspace.initWorkspace(m_dir.path().string(), nullptr, nullptr, false, nullptr);
    }

    QueryWorkspace::~QueryWorkspace()
    {
        // The objects are released while the workspace is still open. The members m_type and m_dir
        // are destroyed after this body, so they outlast both the instances and the close.
        for (PyObject *obj : m_held) {
            Py_DECREF(obj);
        }
        PyToolkit::m_py_workspace.close();
    }

    swine_ptr<Fixture> QueryWorkspace::open(const std::string &name)
    {
        PyToolkit::m_py_workspace.open(name, AccessType::READ_WRITE, false);
        // Relies on the open just above having made this prefix current.
        return PyToolkit::m_py_workspace.getWorkspace().getCurrentFixture();
    }

    void QueryWorkspace::commit() { PyToolkit::m_py_workspace.getWorkspace().commit(); }

    void QueryWorkspace::closePrefix(const std::string &name)
    {
        PyToolkit::m_py_workspace.getWorkspace().close(PrefixName(name));
    }

    std::vector<PyObject *> QueryWorkspace::make(swine_ptr<Fixture> &fixture, std::size_t n)
    {
        std::vector<PyObject *> result;
        for (std::size_t i = 0; i < n; ++i) {
            PyObject *obj = newTestMemo(m_type, fixture);
            storeTestMemo(obj);
            // m_held owns the reference that the destructor releases; the returned vector carries
            // the same pointer without owning it.
            m_held.push_back(obj);
            result.push_back(obj);
        }
        return result;
    }

    std::vector<UniqueAddress> QueryWorkspace::keysOf(const std::vector<PyObject *> &objects)
    {
        std::vector<UniqueAddress> keys;
        for (PyObject *obj : objects) {
            keys.push_back(python::MemoObject::of(obj)->ext().getUniqueAddress());
        }
        return keys;
    }

    std::unique_ptr<FT_Iterator<UniqueAddress, UniqueAddress>> QueryWorkspace::queryOf(const std::vector<PyObject *> &objects)
    {
        const auto keys = keysOf(objects);
        return std::make_unique<FT_FixedKeyIterator<UniqueAddress>>(keys.data(), keys.data() + keys.size(), -1);
    }

}
