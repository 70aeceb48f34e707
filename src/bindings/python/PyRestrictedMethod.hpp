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

    // ---- enforcement on memo instances ----
    // REQUIRES (every call below): the interpreter lock and the API mutex.

    // Names beginning with "_" are refused to code outside the class. A dunder
    // name begins with "__", ends with "__" and is at least 4 characters long.
    bool isRestrictedName(const char *name);
    bool isDunderName(const char *name);

    // This thread runs a restricted initialiser or a restricted method.
    bool isRestrictedMemoContextActive();

    // The flag of a restricted initialiser on this thread, set for the scope's
    // life and then restored.
    class ScopedRestrictedMemoInit
    {
    public:
        ScopedRestrictedMemoInit();
        ~ScopedRestrictedMemoInit();
        ScopedRestrictedMemoInit(const ScopedRestrictedMemoInit &) = delete;
        ScopedRestrictedMemoInit &operator=(const ScopedRestrictedMemoInit &) = delete;

    private:
        bool m_saved;
    };

    // One more restricted method call (or data-descriptor read) running on this
    // thread, for the scope's life.
    class ScopedRestrictedMemoUserCode
    {
    public:
        ScopedRestrictedMemoUserCode();
        ~ScopedRestrictedMemoUserCode();
        ScopedRestrictedMemoUserCode(const ScopedRestrictedMemoUserCode &) = delete;
        ScopedRestrictedMemoUserCode &operator=(const ScopedRestrictedMemoUserCode &) = delete;

    private:
        unsigned m_saved;
    };

    // The context's current value, read on this thread: its get() without
    // arguments; an unset variable (LookupError) is false. InputException
    // "restricted_context.get() failed" for any other failure, "restricted_context
    // truthiness check failed" when the value has no truth value. Null: false.
    bool resolveRestrictedContextVar(PyObject *context);
    // The fixture's stored context, resolved; none stored: false.
    bool resolveRestrictedCtx(const Fixture &fixture);

    // Whether restricted mode applies to the memo instance (T: Object or
    // ObjectImmutableImpl): never before restricted access was first used in the
    // process, nor for an instance without a fixture; then the fixture's static
    // flag, else its context. The same rule, one per use.
    template <typename T> bool shouldUseRestrictedMemoInit(PyObject *self);
    template <typename T> bool shouldUseRestrictedMemoGetattro(PyObject *self);

    // The restricted read of an attribute the stored members did not answer.
    // `held_value` (may be empty): what the read hook found, handed back for a
    // public name. A new reference, or null with AttributeError "Restricted memo
    // attribute access denied: " + name (or the lookup's own error).
    PyObject *tryRestrictedMemoGetattro(PyObject *self, PyObject *name_object, const char *name,
                                        shared_py_object<PyObject *> held_value);
    // The class-side value of the name for restricted code: a new reference, a
    // new reference to None for "not available", or null with a Python error.
    PyObject *tryGetRestrictedClassAttr(PyObject *self, PyObject *name_object, const char *name);

    // ---- the proxy: "RestrictedMethod" ----

    // A bound method wrapped so that its call counts as the class's own code.
    // Every attribute read and dir() of it are refused. One made by calling the
    // type wraps nothing; calling it raises TypeError "Restricted method is not
    // bound".
    extern PyTypeObject PyRestrictedMethodType;

    // A new proxy holding `method` (borrowed); null with the error set.
    PyObject *makeRestrictedMethod(PyObject *method);
    // A new proxy of `function` bound to `self`; null with the error set.
    PyObject *bindRestrictedMethod(PyObject *self, PyObject *function);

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
