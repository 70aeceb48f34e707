/*
 * Sets up tests of memo types in a live interpreter: types are registered with the type manager, a
 * workspace is put in PyToolkit's static slot, and fixtures are opened through it. MemoWorkspace
 * keeps no pointer to the workspace but looks it up in that slot on each call, so it works on
 * whichever workspace is installed at the time. The MemoObjectTest helpers read slab room and a
 * class's reference count, for a test to compare before and after.
 */
#include "support/MemoBench.hpp"

#include <Python.h>

#include "bindings/python/MemoTypeDecoration.hpp"
#include "bindings/python/PyToolkit.hpp"
#include "bindings/python/PyTypeManager.hpp"
#include "bindings/python/PyWorkspace.hpp"
#include "core/memory/MetaAllocator.hpp"
#include "object_model/ObjectModel.hpp"
#include "object_model/class/Class.hpp"
#include "object_model/class/ClassFactory.hpp"
#include "workspace/AtomicContext.hpp"
#include "support/PyEval.hpp"
#include "support/TestMemoTypes.hpp"
#include "workspace/Config.hpp"
#include "workspace/Fixture.hpp"
#include "workspace/FixtureLock.hpp"
#include "workspace/PrefixName.hpp"
#include "workspace/Workspace.hpp"

namespace tvx::test
{

    std::unique_lock<RecursiveGate> waitForSection()
    {
        // The returned lock is built before this guard is destroyed, so the wait for the mutex
        // happens without the interpreter lock, which is taken back once the mutex is held.
        // Waiting with it would deadlock against a mutex holder that needs the interpreter.
        python::WithGIL_Unlocked unlocked;
        return AtomicContext::lock();
    }

    using python::MemoTypeDecoration;
    using python::PyToolkit;

    RegisteredMemoType::RegisteredMemoType(const char *name, std::vector<std::string> init_vars, bool singleton)
        : m_type(makeTestMemoType(name, TestMemoKind::MUTABLE, singleton))
    {
        PyToolkit::getTypeManager().addMemoType(
            m_type, nullptr,
            MemoTypeDecoration(nullptr, nullptr, nullptr, nullptr, std::move(init_vars), {}, nullptr, {}));
    }

    // Gives up this object's reference only; the registration made in the constructor is not
    // undone here.
    RegisteredMemoType::~RegisteredMemoType() { Py_DECREF(m_type); }

    MemoWorkspace::MemoWorkspace() : m_dir(std::make_unique<TempDir>("tvx-memo")), m_root(m_dir->path().string())
    {
        auto workspace = std::make_shared<Workspace>(m_root, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                                                     object_model::initializer());
        PyToolkit::m_py_workspace.setWorkspace(workspace, std::make_shared<Config>(PyRef(PyDict_New()).get()));
    }

    // m_dir stays null, so the given directory is not owned here and can be opened again by a
    // later instance.
    MemoWorkspace::MemoWorkspace(const std::string &root) : m_root(root)
    {
        auto workspace = std::make_shared<Workspace>(m_root, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                                                     object_model::initializer());
        PyToolkit::m_py_workspace.setWorkspace(workspace, std::make_shared<Config>(PyRef(PyDict_New()).get()));
    }

    MemoWorkspace::~MemoWorkspace() { close(); }

    Workspace &MemoWorkspace::workspace() { return PyToolkit::m_py_workspace.getWorkspace(); }

    swine_ptr<Fixture> MemoWorkspace::open(const std::string &name, AccessType access_type)
    {
        return workspace().getFixtureEx(PrefixName(name), access_type, {}, {}, {}, false);
    }

    void MemoWorkspace::commit() { workspace().commit(); }

    void MemoWorkspace::closePrefix(const std::string &name) { workspace().close(PrefixName(name)); }

    void MemoWorkspace::close()
    {
        if (!m_closed) {
            // Set before the call, so the destructor does not close a second time, even after a
            // close that threw.
            m_closed = true;
            PyToolkit::m_py_workspace.close();
        }
    }

    void MemoObjectTest::SetUpTestSuite()
    {
        LockedPythonTest::SetUpTestSuite();
        PyGILState_STATE gil = PyGILState_Ensure();
        PyToolkit::getTypeManager();
        PyGILState_Release(gil);
    }

    std::uint64_t MemoObjectTest::freeRoom(swine_ptr<Fixture> &fixture, std::uint8_t realm)
    {
        MetaAllocator &meta = fixture->getMetaAllocator();
        const auto probe = fixture->alloc(1, 0, realm);
        fixture->free(probe);
        meta.flush();
        // The probe is already freed; its address only tells which slab the allocator picked.
        return meta.getRemainingCapacity(meta.getSlabId(probe));
    }

    std::shared_ptr<object_model::Class> MemoObjectTest::classOf(swine_ptr<Fixture> &fixture, PyTypeObject *type)
    {
        FixtureLock lock(fixture);
        return object_model::getClassFactory(*fixture).getOrCreateType(type);
    }

    std::uint32_t MemoObjectTest::objectRefsOf(const object_model::Class &type)
    {
        return type.getData()->m_ref_counter.get().second;
    }

}
