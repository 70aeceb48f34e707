#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>

#include "bindings/python/shared_py_object.hpp"

namespace tvx
{
    class Config;
    class Fixture;
    class Workspace;
}

namespace tvx::python
{

    // Stores the context in the fixture's restricted-context resource (null and
    // None store none, replacing what was there) and sets the fixture's
    // context-restricted flag to whether one is stored, marking restricted access
    // used when it is. Returns that flag. The fixture keeps one resource and so
    // one reference at most, whatever the number of calls.
    // REQUIRES: the interpreter lock.
    bool setFixtureRestrictedContext(Fixture &fixture, PyObject *context);

    // The language side's record of restricted mode: the default context, the
    // per-prefix contexts and the level each prefix reached, all by prefix name
    // and kept until clear() (the workspace's close). Refuses every request that
    // would lower restriction or swap one context for another, and pushes the
    // resulting state into the open fixtures. A prefix closed and opened again
    // gets its level and context back and is checked as if it had stayed open.
    // Every check runs before the first change: a refused request changes nothing.
    // REQUIRES: the API mutex and the interpreter lock around every call.
    class RestrictedContextManager
    {
    public:
        enum RestrictionLevel : std::uint8_t
        {
            UNRESTRICTED = 0,
            CONTEXT_RESTRICTED = 1,
            STATIC_RESTRICTED = 2
        };

        RestrictedContextManager() = default;
        // Releases what it holds while Python may be called, else forgets it.
        ~RestrictedContextManager();

        RestrictedContextManager(const RestrictedContextManager &) = delete;
        RestrictedContextManager &operator=(const RestrictedContextManager &) = delete;

        void initDefault(Workspace &workspace, PyObject *context) { setDefaultContext(workspace, context); }
        // Sets (a real context) or clears the default context and the workspace's
        // default context-restricted flag; open fixtures are not touched.
        void setDefaultContext(Workspace &workspace, PyObject *context);
        // Writes "restricted" into the configuration dict, when there is one.
        static void setConfigRestricted(const Config *config, bool flag);

        // `context_given`: the caller passed a context argument at all.
        static RestrictionLevel getRequestedLevel(std::optional<bool> restricted, PyObject *context,
                                                  bool context_given);
        static void validateUpgrade(RestrictionLevel current, PyObject *current_context, RestrictionLevel requested,
                                    PyObject *requested_context);
        // Before `open` opens the prefix: refuses what open would refuse after it,
        // so that a refused open opens nothing. `restricted` false is refused for a
        // prefix at a level above 0, open or not; a context for a prefix known
        // here is checked as an upgrade of its level and context.
        void validateOpenRestricted(Workspace &workspace, const std::string &prefix_name,
                                    std::optional<bool> restricted, PyObject *context = nullptr,
                                    bool context_given = false) const;

        // Borrowed, or null.
        PyObject *getPrefixContext(const std::string &prefix_name) const;
        PyObject *getEffectiveContext(const Fixture &fixture) const;
        static RestrictionLevel getDefaultLevel(const Workspace &workspace);
        static RestrictionLevel getFixtureLevel(const Fixture &fixture);

        void setPrefixContext(Workspace &workspace, const std::string &prefix_name, PyObject *context);
        void syncFixture(Workspace &workspace, const std::string &prefix_name);
        void syncAllFixtures(Workspace &workspace);
        // A fixture the workspace has just opened: the static level its prefix
        // reached before, and its effective context.
        void initFixture(Fixture &fixture);

        void setRestricted(Workspace &workspace, const Config *config, std::optional<bool> restricted,
                           PyObject *context, bool context_given, const std::optional<std::string> &prefix);
        void applyOpenRestrictedContext(Workspace &workspace, const std::string &prefix_name, PyObject *context,
                                        bool context_given, bool newly_opened);

        // Forgets every context and level.
        void clear();

    private:
        using Ref = shared_py_object<PyObject *>;

        Ref m_default_context;
        std::unordered_map<std::string, Ref> m_prefix_contexts;
        // The highest level each prefix reached while open.
        std::unordered_map<std::string, RestrictionLevel> m_prefix_levels;

        PyObject *getContextByName(const std::string &prefix_name) const;
        // The prefix's level: its fixture's when open; else what it would be had it
        // stayed open (the level it reached, raised to the default's).
        RestrictionLevel getLevelByName(const Workspace &workspace, const std::string &prefix_name) const;
        bool isKnown(const std::string &prefix_name) const;
        void remember(const std::string &prefix_name, RestrictionLevel level);
    };

}
