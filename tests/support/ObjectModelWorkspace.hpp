#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/memory/AccessOptions.hpp"
#include "core/memory/swine_ptr.hpp"
#include "support/TempDir.hpp"
#include "workspace/Workspace.hpp"

namespace tvx::test
{

    // A workspace whose fixtures the object model prepares (collector, class and
    // enum factories, tag index), over a fresh directory or a given one.
    // REQUIRES: the interpreter lock, held by the test.
    class ObjectModelWorkspace
    {
    public:
        explicit ObjectModelWorkspace(std::optional<std::string> root = std::nullopt);
        ~ObjectModelWorkspace();

        ObjectModelWorkspace(const ObjectModelWorkspace &) = delete;
        ObjectModelWorkspace &operator=(const ObjectModelWorkspace &) = delete;

        Workspace &workspace() { return *m_workspace; }
        const std::string &root() const { return m_root; }
        // Opens the prefix (no autocommit) and returns its fixture.
        swine_ptr<Fixture> open(const std::string &name, AccessType access_type = AccessType::READ_WRITE);
        void commit() { m_workspace->commit(); }

        // The free room of the slab that new small records of realm 0 go to, with
        // the deferred frees done and the unreferenced cached wrappers released:
        // equal before and after when nothing is left allocated.
        static std::uint64_t freeRoom(const swine_ptr<Fixture> &fixture);

    private:
        std::unique_ptr<TempDir> m_dir;
        std::string m_root;
        std::shared_ptr<Workspace> m_workspace;
    };

}
