#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "bindings/python/PyForward.hpp"
#include "core/memory/AccessOptions.hpp"
#include "core/memory/swine_ptr.hpp"
#include "support/PyEval.hpp"
#include "support/TempDir.hpp"

namespace tvx
{
    class Fixture;
    class RecursiveGate;
    class Workspace;
}

namespace tvx::object_model
{
    class Class;
}

namespace tvx::test
{

    // The atomic mutex for a section a test opens, waited for with the interpreter
    // lock let go, as the module waits: the auto-commit thread may hold it a moment.
    // REQUIRES: the interpreter lock.
    std::unique_lock<RecursiveGate> waitForSection();

    // A mutable memo type registered with the type manager, with the names it
    // declares among its initial attributes; the test's own reference.
    // REQUIRES: the interpreter lock.
    class RegisteredMemoType
    {
    public:
        explicit RegisteredMemoType(const char *name, std::vector<std::string> init_vars = {}, bool singleton = false);
        ~RegisteredMemoType();

        RegisteredMemoType(const RegisteredMemoType &) = delete;
        RegisteredMemoType &operator=(const RegisteredMemoType &) = delete;

        operator PyTypeObject *() const { return m_type; }

    private:
        PyTypeObject *m_type;
    };

    // A workspace over a directory (a fresh one unless given) whose fixtures the
    // object model's initializer prepares (collector, class factory, tag index),
    // installed as the process's Python workspace while this lives; close() is
    // the module's own close (which also closes the initializer pool).
    // REQUIRES: the interpreter lock.
    class MemoWorkspace
    {
    public:
        MemoWorkspace();
        explicit MemoWorkspace(const std::string &root);
        ~MemoWorkspace();

        MemoWorkspace(const MemoWorkspace &) = delete;
        MemoWorkspace &operator=(const MemoWorkspace &) = delete;

        Workspace &workspace();
        swine_ptr<Fixture> open(const std::string &name, AccessType access_type = AccessType::READ_WRITE);
        void commit();
        void closePrefix(const std::string &name);
        // The module's close; the workspace is gone afterwards.
        void close();
        std::string root() const { return m_root; }

    private:
        std::unique_ptr<TempDir> m_dir;
        std::string m_root;
        bool m_closed = false;
    };

    // Tests of memo instances: the interpreter lock held, the type manager made.
    class MemoObjectTest : public LockedPythonTest
    {
    protected:
        static void SetUpTestSuite();

        // The free room of the slab that new records of the realm go to, the
        // deferred frees done: the same again when nothing is left allocated.
        static std::uint64_t freeRoom(swine_ptr<Fixture> &fixture, std::uint8_t realm);
        // The memo type's class in the fixture, made under the fixture's lock.
        static std::shared_ptr<object_model::Class> classOf(swine_ptr<Fixture> &fixture, PyTypeObject *type);
        // The class record's object-reference count.
        static std::uint32_t objectRefsOf(const object_model::Class &type);
    };

}
