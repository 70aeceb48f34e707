#pragma once

#include <Python.h>

#include <cstdint>
#include <memory>
#include <string>

#include "core/memory/AccessOptions.hpp"
#include "core/memory/swine_ptr.hpp"
#include "support/PyEval.hpp"
#include "support/TempDir.hpp"
#include "workspace/Workspace.hpp"

namespace tvx::test
{

    // A workspace over a directory with the object model's own initializer (a
    // collector, class and enum factories, a tag index in every prefix), so that
    // stored collections are collected as they are in the module. Closed, without
    // a commit, when it goes; the caller releases its Python objects first.
    // REQUIRES: the interpreter lock.
    class CollectionWorkspace
    {
    public:
        explicit CollectionWorkspace(const std::string &root);
        ~CollectionWorkspace();

        CollectionWorkspace(const CollectionWorkspace &) = delete;
        CollectionWorkspace &operator=(const CollectionWorkspace &) = delete;

        Workspace &workspace() { return *m_workspace; }
        std::shared_ptr<Workspace> &shared() { return m_workspace; }
        swine_ptr<Fixture> open(const std::string &name, AccessType access_type = AccessType::READ_WRITE);
        void commit() { m_workspace->commit(); }

    private:
        std::shared_ptr<Workspace> m_workspace;
    };

    // A test of stored collections: the interpreter lock held, the type manager
    // made, a CollectionWorkspace over a fresh directory with prefix "a" open
    // read/write in m_fixture; all of it gone, the fixture first, after the test.
    class CollectionPrefixTest : public LockedPythonTest
    {
    protected:
        void SetUp() override;
        void TearDown() override;

        TempDir m_dir {"tvx-collections"};
        std::unique_ptr<CollectionWorkspace> m_ws;
        swine_ptr<Fixture> m_fixture;
    };

    // The stored set or dict as a native one, nested ones too (a new reference);
    // stored lists and tuples as toNative (StoredCollections.hpp) turns them;
    // any other object as it is.
    PyObject *nativeOf(PyObject *obj);

    // The free room of the slab that the fixture's new records of realm 0 go to,
    // after the deferred frees, with the cached wrappers that nothing else holds
    // released (and so the collections no reference keeps): equal before and
    // after when nothing is left allocated.
    std::uint64_t freeRoom(Fixture &fixture);

}

namespace tvx::test
{

    // Which stored collection a reopening check reads.
    enum class CollectionKind
    {
        SET,
        DICT,
    };

    // Runs, in a child process, the test "CollectionChild.DISABLED_ReadsReopened":
    // it opens prefix "a" of the workspace at `root` read-only, reads the stored
    // collection at the address and compares it with eval(expected_repr), then
    // looks every key up under its hash (7 for every key when forced_hash, else
    // getPyHash). Returns the child's verdict line: "same" when all agree.
    // REQUIRES: the workspace at root is closed.
    std::string checkReopened(CollectionKind kind, const std::string &root, std::uint64_t address, bool forced_hash,
                              const std::string &expected_repr);

    // The child's side of checkReopened: its verdict, from the environment the
    // parent set.
    std::string readReopened();

}
