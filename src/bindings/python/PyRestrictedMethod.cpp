#include "bindings/python/PyRestrictedMethod.hpp"

#include <Python.h>

#include <algorithm>
#include <vector>

#include "bindings/python/PyExceptions.hpp"
#include "bindings/python/PyToolkit.hpp"
#include "core/exception/ThrowIt.hpp"
#include "core/memory/Prefix.hpp"
#include "core/memory/config.hpp"
#include "workspace/Config.hpp"
#include "workspace/Fixture.hpp"
#include "workspace/PrefixName.hpp"
#include "workspace/RestrictedContextResource.hpp"
#include "workspace/Workspace.hpp"

namespace tvx::python
{

    namespace
    {
        bool isReal(PyObject *context) { return context && context != Py_None; }

        [[noreturn]] void failWeakened()
        {
            throwNow(THROWF(InputException) << "restricted mode cannot be weakened");
        }

        // Keys are names as the workspace holds them (leading separators dropped).
        std::string keyOf(const std::string &prefix_name) { return PrefixName(prefix_name).get(); }

        void markStatic(Fixture &fixture)
        {
            Settings::markRestrictedAccessUsed();
            fixture.setRestricted(true);
        }

        std::vector<std::string> openNames(Workspace &workspace)
        {
            std::vector<std::string> names;
            workspace.forEachFixture([&](const Fixture &fixture) {
                names.push_back(fixture.getPrefix().getName());
                return true;
            });
            return names;
        }
    }

    bool setFixtureRestrictedContext(Fixture &fixture, PyObject *context)
    {
        const bool stored = isReal(context);
        if (auto *resource = fixture.m_resource_manager.trySelect<RestrictedContextResource>()) {
            resource->set(context);
        } else if (stored) {
            fixture.addResourceAs<RestrictedContextResource>(context);
        }
        fixture.setRestrictedCtx(stored);
        if (stored) {
            Settings::markRestrictedAccessUsed();
        }
        return stored;
    }

    RestrictedContextManager::~RestrictedContextManager()
    {
        if (!PyToolkit::isValid()) {
            m_default_context.forget();
            for (auto &entry : m_prefix_contexts) {
                entry.second.forget();
            }
            return;
        }
        auto gil = PyToolkit::ensureLocked();
        clear();
    }

    void RestrictedContextManager::setDefaultContext(Workspace &workspace, PyObject *context)
    {
        if (isReal(context)) {
            Settings::markRestrictedAccessUsed();
            m_default_context = Ref::fromBorrowed(context);
            workspace.setDefaultRestrictedCtx(true);
            return;
        }
        m_default_context.reset();
        workspace.setDefaultRestrictedCtx(false);
    }

    void RestrictedContextManager::setConfigRestricted(const Config *config, bool flag)
    {
        if (!config || !config->getRawConfig()) {
            return;
        }
        if (PyDict_SetItemString(config->getRawConfig(), "restricted", flag ? Py_True : Py_False) < 0) {
            PyErrorPending::raise();
        }
    }

    RestrictedContextManager::RestrictionLevel
    RestrictedContextManager::getRequestedLevel(std::optional<bool> restricted, PyObject *context, bool context_given)
    {
        if (restricted && *restricted) {
            if (context_given && isReal(context)) {
                throwNow(THROWF(InputException) << "restricted=True cannot be combined with restricted_context");
            }
            return STATIC_RESTRICTED;
        }
        if (restricted) {
            failWeakened();
        }
        return context_given && isReal(context) ? CONTEXT_RESTRICTED : UNRESTRICTED;
    }

    void RestrictedContextManager::validateUpgrade(RestrictionLevel current, PyObject *current_context,
                                                   RestrictionLevel requested, PyObject *requested_context)
    {
        if (requested == UNRESTRICTED) {
            if (current != UNRESTRICTED) {
                failWeakened();
            }
            return;
        }
        if (current == STATIC_RESTRICTED && requested == CONTEXT_RESTRICTED) {
            throwNow(THROWF(InputException) << "static restricted mode cannot be changed to context restricted mode");
        }
        if (current == CONTEXT_RESTRICTED && requested == CONTEXT_RESTRICTED && requested_context != current_context) {
            throwNow(THROWF(InputException) << "restricted_context cannot be replaced");
        }
    }

    void RestrictedContextManager::validateOpenRestricted(Workspace &workspace, const std::string &prefix_name,
                                                          std::optional<bool> restricted, PyObject *context,
                                                          bool context_given) const
    {
        const std::string name = keyOf(prefix_name);
        if (restricted && *restricted) {
            // Static restriction is an upgrade from anything; the context is ignored.
            return;
        }
        if (restricted && getLevelByName(workspace, name) != UNRESTRICTED) {
            failWeakened();
        }
        if (!context_given) {
            return;
        }
        // A prefix seen for the first time may take a context of its own.
        if (!workspace.tryFindFixture(PrefixName(name)) && !isKnown(name)) {
            return;
        }
        const bool real = isReal(context);
        validateUpgrade(getLevelByName(workspace, name), getContextByName(name),
                        real ? CONTEXT_RESTRICTED : UNRESTRICTED, real ? context : Py_None);
    }

    PyObject *RestrictedContextManager::getPrefixContext(const std::string &prefix_name) const
    {
        auto it = m_prefix_contexts.find(keyOf(prefix_name));
        return it == m_prefix_contexts.end() ? nullptr : it->second.get();
    }

    PyObject *RestrictedContextManager::getContextByName(const std::string &name) const
    {
        auto it = m_prefix_contexts.find(name);
        return it != m_prefix_contexts.end() ? it->second.get() : m_default_context.get();
    }

    PyObject *RestrictedContextManager::getEffectiveContext(const Fixture &fixture) const
    {
        return getContextByName(fixture.getPrefix().getName());
    }

    RestrictedContextManager::RestrictionLevel RestrictedContextManager::getDefaultLevel(const Workspace &workspace)
    {
        if (workspace.isDefaultRestricted()) {
            return STATIC_RESTRICTED;
        }
        return workspace.isDefaultRestrictedCtx() ? CONTEXT_RESTRICTED : UNRESTRICTED;
    }

    RestrictedContextManager::RestrictionLevel RestrictedContextManager::getFixtureLevel(const Fixture &fixture)
    {
        if (fixture.isRestricted()) {
            return STATIC_RESTRICTED;
        }
        return fixture.isRestrictedCtx() ? CONTEXT_RESTRICTED : UNRESTRICTED;
    }

    bool RestrictedContextManager::isKnown(const std::string &name) const
    {
        return m_prefix_levels.count(name) != 0 || m_prefix_contexts.count(name) != 0;
    }

    RestrictedContextManager::RestrictionLevel RestrictedContextManager::getLevelByName(const Workspace &workspace,
                                                                                        const std::string &name) const
    {
        RestrictionLevel reached = UNRESTRICTED;
        if (auto it = m_prefix_levels.find(name); it != m_prefix_levels.end()) {
            reached = it->second;
        }
        if (m_prefix_contexts.count(name)) {
            reached = std::max(reached, CONTEXT_RESTRICTED);
        }
        if (auto fixture = workspace.tryFindFixture(PrefixName(name))) {
            return std::max(reached, getFixtureLevel(*fixture));
        }
        return std::max(reached, getDefaultLevel(workspace));
    }

    void RestrictedContextManager::remember(const std::string &name, RestrictionLevel level)
    {
        auto &reached = m_prefix_levels[name];
        reached = std::max(reached, level);
    }

    void RestrictedContextManager::setPrefixContext(Workspace &workspace, const std::string &prefix_name,
                                                    PyObject *context)
    {
        const std::string name = keyOf(prefix_name);
        if (isReal(context)) {
            Settings::markRestrictedAccessUsed();
            m_prefix_contexts[name] = Ref::fromBorrowed(context);
        } else {
            // Moved out first: the release may run Python code that comes back here.
            auto it = m_prefix_contexts.find(name);
            if (it != m_prefix_contexts.end()) {
                Ref released = std::move(it->second);
                m_prefix_contexts.erase(it);
            }
        }
        syncFixture(workspace, name);
    }

    void RestrictedContextManager::initFixture(Fixture &fixture)
    {
        const std::string &name = fixture.getPrefix().getName();
        auto it = m_prefix_levels.find(name);
        if (it != m_prefix_levels.end() && it->second == STATIC_RESTRICTED && !fixture.isRestricted()) {
            markStatic(fixture);
        }
        setFixtureRestrictedContext(fixture, getEffectiveContext(fixture));
    }

    void RestrictedContextManager::syncFixture(Workspace &workspace, const std::string &prefix_name)
    {
        const std::string name = keyOf(prefix_name);
        auto fixture = workspace.tryFindFixture(PrefixName(name));
        if (!fixture) {
            return;
        }
        auto it = m_prefix_levels.find(name);
        if (it != m_prefix_levels.end() && it->second == STATIC_RESTRICTED && !fixture->isRestricted()) {
            markStatic(*fixture);
        }
        setFixtureRestrictedContext(*fixture, fixture->isRestricted() ? nullptr : getEffectiveContext(*fixture));
        remember(name, getFixtureLevel(*fixture));
    }

    void RestrictedContextManager::syncAllFixtures(Workspace &workspace)
    {
        for (const auto &name : openNames(workspace)) {
            syncFixture(workspace, name);
        }
    }

    void RestrictedContextManager::setRestricted(Workspace &workspace, const Config *config,
                                                 std::optional<bool> restricted, PyObject *context,
                                                 bool context_given, const std::optional<std::string> &prefix)
    {
        const RestrictionLevel level = getRequestedLevel(restricted, context, context_given);
        if (prefix) {
            const std::string name = keyOf(*prefix);
            auto fixture = workspace.tryFindFixture(PrefixName(name));
            if (!fixture) {
                throwNow(THROWF(InputException) << "Prefix is not open: " << *prefix);
            }
            validateUpgrade(getLevelByName(workspace, name), getEffectiveContext(*fixture), level, context);
            if (level == STATIC_RESTRICTED) {
                markStatic(*fixture);
                setPrefixContext(workspace, name, nullptr);
            } else if (level == CONTEXT_RESTRICTED) {
                setPrefixContext(workspace, name, context);
            }
            return;
        }
        validateUpgrade(getDefaultLevel(workspace), m_default_context.get(), level, context);
        if (level == STATIC_RESTRICTED) {
            workspace.setDefaultRestricted(true);
            setDefaultContext(workspace, nullptr);
            setConfigRestricted(config, true);
            for (const auto &name : openNames(workspace)) {
                if (auto fixture = workspace.tryFindFixture(PrefixName(name))) {
                    markStatic(*fixture);
                }
            }
            syncAllFixtures(workspace);
        } else if (level == CONTEXT_RESTRICTED) {
            setDefaultContext(workspace, context);
            syncAllFixtures(workspace);
        }
    }

    void RestrictedContextManager::applyOpenRestrictedContext(Workspace &workspace, const std::string &prefix_name,
                                                              PyObject *context, bool context_given,
                                                              bool newly_opened)
    {
        const std::string name = keyOf(prefix_name);
        if (!context_given) {
            syncFixture(workspace, name);
            return;
        }
        auto fixture = workspace.tryFindFixture(PrefixName(name));
        if (!fixture) {
            return;
        }
        // A prefix open before, in this workspace, is checked as if it had stayed open.
        const bool check = !newly_opened || isKnown(name);
        const bool real = isReal(context);
        if (check) {
            validateUpgrade(getLevelByName(workspace, name), getEffectiveContext(*fixture),
                            real ? CONTEXT_RESTRICTED : UNRESTRICTED, real ? context : Py_None);
        }
        if (real) {
            setPrefixContext(workspace, name, context);
        } else {
            syncFixture(workspace, name);
        }
    }

    void RestrictedContextManager::clear()
    {
        // Moved out first: a release may run Python code that comes back here.
        Ref default_context = std::move(m_default_context);
        auto contexts = std::move(m_prefix_contexts);
        m_prefix_contexts.clear();
        m_prefix_levels.clear();
    }

}
