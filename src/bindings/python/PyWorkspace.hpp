#pragma once

#include <memory>

#include "bindings/python/PyRestrictedMethod.hpp"

namespace tvx
{
    class Config;
    class Fixture;
    class ProcessTimer;
    class Workspace;
}

namespace tvx::python
{

    // The process-wide holder of the workspace, its configuration and the
    // restricted-context manager: PyToolkit::m_py_workspace. The rest of the
    // language side reaches the workspace through it. Constructed at library load,
    // before an embedding program has configured the interpreter: the constructor
    // makes no Python call (the interpreter is the embedder's or the module's).
    // No lock of its own: callers hold the API mutex.
    class PyWorkspace
    {
    public:
        PyWorkspace() = default;
        // At process exit: touches Python only while it may be called, with the
        // interpreter lock taken; forgets the references otherwise. A workspace
        // still open is abandoned, not closed: the storage's own statics may be
        // destroyed by then. Its prefixes stay as last committed; close() (run
        // from the interpreter's exit) is the way to commit at exit.
        ~PyWorkspace();

        PyWorkspace(const PyWorkspace &) = delete;
        PyWorkspace &operator=(const PyWorkspace &) = delete;

        // These three throw InternalException "tarvex not initialized" while no
        // workspace exists (getConfig too, even if a configuration is still held).
        Workspace &getWorkspace() const;
        std::shared_ptr<Workspace> getWorkspaceSharedPtr() const;
        const std::shared_ptr<Config> &getConfig() const;
        bool hasWorkspace() const { return static_cast<bool>(m_workspace); }

        // Borrowed, or null: what restricted mode uses for the fixture.
        PyObject *getEffectiveRestrictedContext(const Fixture &fixture) const;

        RestrictedContextManager &getRestrictedContextManager() { return m_restricted; }

        // Makes `workspace` (with its configuration) the process's. InternalException
        // "tarvex already initialized" while one exists.
        void setWorkspace(std::shared_ptr<Workspace> workspace, std::shared_ptr<Config> config);
        // Closes the workspace (if any) and forgets the memo types' resolved
        // prefixes, the configuration and every restricted context. Allowed
        // without a workspace. `timer`: the parent of a "PyWorkspace::close" timer.
        void close(ProcessTimer *timer = nullptr);
        // Refreshes every read-only prefix; true when any took in newer data.
        // InternalException "tarvex not initialized" without a workspace.
        bool refresh();

    private:
        std::shared_ptr<Workspace> m_workspace;
        std::shared_ptr<Config> m_config;
        RestrictedContextManager m_restricted;

        [[noreturn]] static void failNotInitialized(const char *function);
    };

}
