#pragma once

#include <memory>
#include <string>

#include "core/memory/AccessOptions.hpp"
#include "core/memory/swine_ptr.hpp"
#include "support/TempDir.hpp"
#include "workspace/Workspace.hpp"

namespace tvx::test
{

    // A workspace over a fresh directory whose fixtures carry an enum factory: a
    // new prefix gets one (recorded in its catalogue and committed with the
    // prefix), an existing prefix opens its own. It is the process's Python
    // workspace while this lives, and is closed at the end.
    // REQUIRES: the interpreter lock, held by the test.
    class EnumWorkspace
    {
    public:
        EnumWorkspace();
        ~EnumWorkspace();

        EnumWorkspace(const EnumWorkspace &) = delete;
        EnumWorkspace &operator=(const EnumWorkspace &) = delete;

        Workspace &workspace() { return *m_workspace; }
        // Opens the prefix (no autocommit) and makes it the current one.
        swine_ptr<Fixture> open(const std::string &name, AccessType access_type = AccessType::READ_WRITE);
        void close(const std::string &name);
        void commit() { m_workspace->commit(); }

        // Prepares fixtures as the object model's initializer does for enums.
        static Workspace::FixtureInitializer initializer();

    private:
        TempDir m_dir {"tvx-enum-ws"};
        std::shared_ptr<Workspace> m_workspace;
    };

}
