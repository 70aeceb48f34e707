#include "bindings/python/PyWorkspace.hpp"

#include "bindings/python/PyToolkit.hpp"
#include "bindings/python/PyTypeManager.hpp"
#include "core/exception/ThrowIt.hpp"
#include "core/utils/ProcessTimer.hpp"
#include "workspace/Config.hpp"
#include "workspace/Fixture.hpp"
#include "workspace/Workspace.hpp"

namespace tvx::python
{

    PyWorkspace PyToolkit::m_py_workspace;

    namespace
    {
        // Where an abandoned workspace stays reachable until the process ends.
        std::shared_ptr<Workspace> *g_abandoned = nullptr;

        void abandon(std::shared_ptr<Workspace> &workspace)
        {
            if (workspace) {
                g_abandoned = new std::shared_ptr<Workspace>(std::move(workspace));
            }
        }
    }

    PyWorkspace::~PyWorkspace()
    {
        // Static destruction: closing would write through file and lock registries
        // that may be gone already. The background threads are stopped first, so
        // no pass commits through them either.
        if (m_workspace) {
            try {
                m_workspace->stopThreads();
            } catch (...) {
                // A failure a thread stored has nobody left to report to.
            }
        }
        abandon(m_workspace);
        if (!PyToolkit::isValid()) {
            // The configuration and the manager forget their references by themselves.
            m_config.reset();
            return;
        }
        auto gil = PyToolkit::ensureLocked();
        m_restricted.clear();
        m_config.reset();
    }

    void PyWorkspace::failNotInitialized(const char *function)
    {
        ThrowIt<InternalException>().fillBasicData(__FILE__, function, __LINE__) << "tarvex not initialized";
        // Reached only while another exception unwinds (ThrowIt then stays silent).
        std::abort();
    }

    Workspace &PyWorkspace::getWorkspace() const
    {
        if (!m_workspace) {
            failNotInitialized(__func__);
        }
        return *m_workspace;
    }

    std::shared_ptr<Workspace> PyWorkspace::getWorkspaceSharedPtr() const
    {
        if (!m_workspace) {
            failNotInitialized(__func__);
        }
        return m_workspace;
    }

    const std::shared_ptr<Config> &PyWorkspace::getConfig() const
    {
        if (!m_workspace) {
            failNotInitialized(__func__);
        }
        return m_config;
    }

    PyObject *PyWorkspace::getEffectiveRestrictedContext(const Fixture &fixture) const
    {
        return m_restricted.getEffectiveContext(fixture);
    }

    void PyWorkspace::setWorkspace(std::shared_ptr<Workspace> workspace, std::shared_ptr<Config> config)
    {
        if (m_workspace) {
            throwNow(THROWF(InternalException) << "tarvex already initialized");
        }
        m_config = std::move(config);
        m_workspace = std::move(workspace);
    }

    bool PyWorkspace::refresh() { return getWorkspace().refresh(false); }

    void PyWorkspace::close(ProcessTimer *timer)
    {
        std::unique_ptr<ProcessTimer> child;
        if (timer) {
            child = std::make_unique<ProcessTimer>("PyWorkspace::close", timer, false);
        }
        if (m_workspace) {
            m_workspace->close(false, child.get());
            m_workspace.reset();
        }
        PyToolkit::getTypeManager().close(child.get());
        m_config.reset();
        m_restricted.clear();
    }

}

