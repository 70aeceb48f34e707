#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "bindings/python/PyRestrictedMethod.hpp"
#include "core/memory/AccessOptions.hpp"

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

        // The dict init hands on: "cache_size", "lang_cache_size", "autocommit" and
        // "autocommit_interval" from `config` when there (defaults otherwise), and
        // "restricted" as given; every other key is dropped. A new reference.
        // InputException "Invalid argument type: config" for a non-dict; null is none.
        static PyObject *makeInitConfig(PyObject *config, bool restricted);

        // Creates the workspace over `path` ("" the current directory) with the
        // configuration and lock-flags dicts (either may be null), the default static
        // level and the default restricted context (null or None for none), and
        // installs the language side's fixture initializer and on-open callback.
        // InternalException "tarvex already initialized" while one exists. When the
        // workspace cannot be made, the new configuration stays and none exists.
        void initWorkspace(const std::string &path, PyObject *config, PyObject *lock_flags, bool restricted,
                           PyObject *restricted_context);
        // Makes `workspace` (with its configuration) the process's, as it is: no
        // callbacks installed. InternalException "tarvex already initialized" while
        // one exists.
        void setWorkspace(std::shared_ptr<Workspace> workspace, std::shared_ptr<Config> config);

        // Opens the prefix (or finds it open), makes it current and applies
        // restricted mode to it; the default workspace is made first when none exists.
        // `context_given`: the caller passed a context argument at all (None too).
        // A refused restricted-mode request opens nothing.
        void open(const std::string &prefix_name, AccessType access, std::optional<bool> autocommit = {},
                  std::optional<std::uint64_t> slab_size = {}, PyObject *lock_flags = nullptr,
                  std::optional<std::uint64_t> meta_io_step_size = {},
                  std::optional<std::uint64_t> page_io_step_size = {}, std::optional<bool> restricted = {},
                  PyObject *restricted_context = nullptr, bool context_given = false);
        // Restricted mode for the workspace or one open prefix; the default workspace
        // is made first when none exists.
        void setRestricted(std::optional<bool> restricted, PyObject *restricted_context, bool context_given,
                           const std::optional<std::string> &prefix);

        // Stops the background threads first (the interpreter lock let go of while
        // they are joined), closes the workspace (if any) and forgets the memo types'
        // resolved prefixes, the configuration and every restricted context. Allowed
        // without a workspace. `timer`: the parent of a "PyWorkspace::close" timer.
        // A failure a thread stored is raised once everything is closed. Inside an
        // atomic section the workspace's refusal comes first and nothing is stopped.
        void close(ProcessTimer *timer = nullptr);
        // Refreshes every read-only prefix; true when any took in newer data.
        // InternalException "tarvex not initialized" without a workspace.
        bool refresh();
        // Stops and joins the background threads (a caller holding the interpreter
        // lock lets go of it meanwhile, so a pass waiting for it can end); raises a
        // failure a thread stored. Nothing without a workspace.
        void stopThreads();

    private:
        std::shared_ptr<Workspace> m_workspace;
        std::shared_ptr<Config> m_config;
        RestrictedContextManager m_restricted;

        [[noreturn]] static void failNotInitialized(const char *function);
    };

    // The interpreter lock let go of, the process's workspace threads stopped and
    // joined, the lock taken back: what close() does before it takes the API mutex.
    // REQUIRES: the interpreter lock, not the API mutex.
    void tryStopWorkspaceThreads();

}
