#include "bindings/python/PyWorkspace.hpp"

#include <Python.h>

#include <exception>
#include <string>
#include <vector>

#include "bindings/python/PyExceptions.hpp"
#include "bindings/python/PyToolkit.hpp"
#include "bindings/python/PyTypeManager.hpp"
#include "core/exception/ThrowIt.hpp"
#include "core/memory/Prefix.hpp"
#include "core/utils/ProcessTimer.hpp"
#include "object_model/ObjectModel.hpp"
#include "object_model/class/Class.hpp"
#include "object_model/class/ClassFactory.hpp"
#include "object_model/object/ObjectInitializer.hpp"
#include "object_model/tags/ObjectIteratorPool.hpp"
#include "workspace/Config.hpp"
#include "workspace/Fixture.hpp"
#include "workspace/LockFlags.hpp"
#include "workspace/PrefixName.hpp"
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

        // Each open prefix closed (committed) on its own; one that cannot close stays.
        void closeEachFixture(Workspace &workspace)
        {
            std::vector<std::string> names;
            workspace.forEachFixture([&](const Fixture &fixture) {
                names.push_back(fixture.getPrefix().getName());
                return true;
            });
            for (const auto &name : names) {
                try {
                    workspace.close(PrefixName(name));
                } catch (...) {
                    // The thread's failure is the one reported.
                }
            }
        }

        // Every memo type this process registered is bound to its stored class in
        // the prefix, where that class exists.
        // The prefix's live query iterators: detached at each detach pass, forgotten
        // when the prefix closes (a commit keeps them). The pool is the fixture's.
        void addIteratorPool(Fixture &fixture)
        {
            auto &pool = fixture.addResourceAs<object_model::ObjectIteratorPool>();
            fixture.addIteratorDetachHandler([&pool](std::uint64_t pass) { return pool.detach(pass); });
            fixture.addCloseHandler([&pool](bool commit) {
                if (!commit) {
                    pool.close();
                }
            });
        }

        void bindMemoTypes(Fixture &fixture)
        {
            auto &factory = object_model::getClassFactory(fixture);
            PyToolkit::getTypeManager().forAllMemoTypes(
                [&](PyTypeObject *type) { (void)factory.tryGetExistingType(type); });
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

    PyObject *PyWorkspace::makeInitConfig(PyObject *config, bool restricted)
    {
        if (config && config != Py_None && !PyDict_Check(config)) {
            throwNow(THROWF(InputException) << "Invalid argument type: config");
        }
        if (config == Py_None) {
            config = nullptr;
        }
        struct Default
        {
            const char *m_key;
            PyObject *(*m_make)();
        };
        static const Default defaults[] = {
            {"cache_size", [] { return PyLong_FromUnsignedLongLong(2147483648ULL); }},
            {"lang_cache_size", [] { return PyLong_FromLong(1024); }},
            {"autocommit", [] { return Py_NewRef(Py_True); }},
            {"autocommit_interval", [] { return PyLong_FromLong(367); }},
        };
        shared_py_object<PyObject *> result(PyDict_New());
        if (!result) {
            PyErrorPending::raise();
        }
        for (const auto &entry : defaults) {
            PyObject *given = config ? PyDict_GetItemString(config, entry.m_key) : nullptr;
            shared_py_object<PyObject *> value(given ? Py_NewRef(given) : entry.m_make());
            if (!value || PyDict_SetItemString(result.get(), entry.m_key, value.get()) < 0) {
                PyErrorPending::raise();
            }
        }
        if (PyDict_SetItemString(result.get(), "restricted", restricted ? Py_True : Py_False) < 0) {
            PyErrorPending::raise();
        }
        return result.steal();
    }

    void PyWorkspace::initWorkspace(const std::string &path, PyObject *config, PyObject *lock_flags,
                                    bool restricted, PyObject *restricted_context)
    {
        if (m_workspace) {
            throwNow(THROWF(InternalException) << "tarvex already initialized");
        }
        m_config = std::make_shared<Config>(config);
        // Always passed: the defaults when no dict is given.
        const LockFlags flags {Config(lock_flags)};
        const std::optional<unsigned long long> cache_size = get<unsigned long long>(*m_config, "cache_size");
        object_model::Initializer model_initializer = object_model::initializer();
        Workspace::FixtureInitializer initializer =
            [this, model_initializer](swine_ptr<Fixture> &fixture, bool is_new, bool read_only, bool no_gc0) {
                model_initializer(fixture, is_new, read_only, no_gc0);
                // The context of its prefix (else the default), and the static level
                // the prefix reached before it was closed.
                m_restricted.initFixture(*fixture);
                if (!no_gc0) {
                    addIteratorPool(*fixture);
                }
            };
        auto workspace =
            std::make_shared<Workspace>(path, cache_size, std::nullopt, std::nullopt, std::nullopt,
                                        std::move(initializer), m_config, flags);
        workspace->setDefaultRestricted(restricted);
        m_restricted.initDefault(*workspace, restricted_context);
        workspace->setOnOpenCallback([](swine_ptr<Fixture> &fixture, bool is_new) {
            // A prefix just created has no classes to bind to.
            if (!is_new) {
                bindMemoTypes(*fixture);
            }
        });
        m_workspace = std::move(workspace);
    }

    void PyWorkspace::setWorkspace(std::shared_ptr<Workspace> workspace, std::shared_ptr<Config> config)
    {
        if (m_workspace) {
            throwNow(THROWF(InternalException) << "tarvex already initialized");
        }
        m_config = std::move(config);
        m_workspace = std::move(workspace);
    }

    void PyWorkspace::open(const std::string &prefix_name, AccessType access, std::optional<bool> autocommit,
                           std::optional<std::uint64_t> slab_size, PyObject *lock_flags,
                           std::optional<std::uint64_t> meta_io_step_size,
                           std::optional<std::uint64_t> page_io_step_size, std::optional<bool> restricted,
                           PyObject *restricted_context, bool context_given)
    {
        if (!m_workspace) {
            initWorkspace("", nullptr, nullptr, false, nullptr);
        }
        Workspace &workspace = *m_workspace;
        const PrefixName name(prefix_name);
        const bool newly_opened = !workspace.tryFindFixture(name);
        // Everything the steps after the open could refuse is refused here, before
        // anything is opened.
        m_restricted.validateOpenRestricted(workspace, prefix_name, restricted, restricted_context, context_given);
        std::optional<LockFlags> flags;
        if (lock_flags) {
            flags.emplace(Config(lock_flags));
        }
        workspace.open(name, access, autocommit, slab_size, flags, meta_io_step_size, page_io_step_size, restricted);
        if (restricted && *restricted) {
            // A static level: the context argument plays no part.
            m_restricted.setRestricted(workspace, m_config.get(), restricted, nullptr, false, prefix_name);
        } else {
            m_restricted.applyOpenRestrictedContext(workspace, prefix_name, restricted_context, context_given,
                                                    newly_opened);
        }
    }

    void PyWorkspace::setRestricted(std::optional<bool> restricted, PyObject *restricted_context,
                                    bool context_given, const std::optional<std::string> &prefix)
    {
        if (!m_workspace) {
            initWorkspace("", nullptr, nullptr, false, nullptr);
        }
        m_restricted.setRestricted(*m_workspace, m_config.get(), restricted, restricted_context, context_given,
                                   prefix);
    }

    bool PyWorkspace::refresh() { return getWorkspace().refresh(false); }

    void PyWorkspace::stopThreads()
    {
        if (m_workspace) {
            m_workspace->stopThreads();
        }
    }

    void PyWorkspace::close(ProcessTimer *timer)
    {
        std::unique_ptr<ProcessTimer> child;
        if (timer) {
            child = std::make_unique<ProcessTimer>("PyWorkspace::close", timer, false);
        }
        // Raised once everything is closed: it must not keep the prefixes from
        // their files.
        std::exception_ptr thread_failure;
        if (m_workspace) {
            // Before the threads stop: a refused close leaves the workspace as it was.
            m_workspace->refuseInsideAnyChange("close");
            // First, so that no pass waits for the interpreter lock this thread
            // holds while it joins them. Not inside an atomic section: the close
            // refuses to run there, and the workspace must stay as it was.
            if (m_workspace->getAtomicContexts().empty()) {
                try {
                    m_workspace->stopThreads();
                } catch (...) {
                    thread_failure = std::current_exception();
                }
            }
            try {
                m_workspace->close(false, child.get());
            } catch (...) {
                if (!thread_failure) {
                    throw;
                }
                // The prefix whose storage failed in a thread cannot close, and the
                // workspace's close stops there: the others still go to their files.
                closeEachFixture(*m_workspace);
            }
            m_workspace.reset();
        }
        // Instances still under construction lose their initializers with the
        // prefixes their classes came from.
        object_model::InitManager::instance.close();
        PyToolkit::getTypeManager().close(child.get());
        m_config.reset();
        m_restricted.clear();
        if (thread_failure) {
            std::rethrow_exception(thread_failure);
        }
    }

    void tryStopWorkspaceThreads()
    {
        auto &holder = PyToolkit::m_py_workspace;
        // Inside an atomic section the close that follows is refused, and the
        // workspace must go on as it was: with its threads.
        if (holder.hasWorkspace() && !holder.getWorkspace().getAtomicContexts().empty()) {
            return;
        }
        // Inside a change the close is refused too, and must find the threads running.
        if (holder.hasWorkspace()) {
            holder.getWorkspace().refuseInsideAnyChange("close");
        }
        std::exception_ptr failure;
        {
            WithGIL_Unlocked unlocked;
            try {
                PyToolkit::m_py_workspace.stopThreads();
            } catch (...) {
                // Raised with the interpreter lock back.
                failure = std::current_exception();
            }
        }
        if (failure) {
            std::rethrow_exception(failure);
        }
    }

}

