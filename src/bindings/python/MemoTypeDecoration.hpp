#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "bindings/python/MemoTypeCheck.hpp"
#include "bindings/python/Migration.hpp"
#include "bindings/python/shared_py_object.hpp"
#include "core/memory/AccessOptions.hpp"
#include "core/utils/FlagSet.hpp"
#include "workspace/PrefixName.hpp"

namespace tvx::python
{

    enum class MemoOptions : std::uint16_t
    {
        NO_DEFAULT_TAGS = 1,
        ACCESS_CONTROL = 32
    };

    // The settings of one memo type, owned by the type manager. Python references
    // are used under the interpreter lock and the API mutex; the prefix UUID is
    // atomic. Released at destruction only while the interpreter may be called.
    class MemoTypeDecoration
    {
    public:
        // The module and the callable are borrowed (the decoration takes its own
        // references); type_id and file_name are pooled C strings or null. Throws
        // InternalException "Duplicate migration for variable: " + name when two
        // migrations produce one variable.
        MemoTypeDecoration(PyObject *module, const char *prefix_name, const char *type_id, const char *file_name,
                           std::vector<std::string> &&init_vars, FlagSet<MemoOptions> flags, PyObject *dyn_prefix_fn,
                           std::vector<Migration> &&migrations);
        MemoTypeDecoration() = default;
        MemoTypeDecoration(MemoTypeDecoration &&other);
        MemoTypeDecoration &operator=(MemoTypeDecoration &&other);
        ~MemoTypeDecoration();

        MemoTypeDecoration(const MemoTypeDecoration &) = delete;
        MemoTypeDecoration &operator=(const MemoTypeDecoration &) = delete;

        // The decoration of a registered memo type (the process-wide manager's).
        static MemoTypeDecoration &get(PyTypeObject *type);

        const PrefixName &getPrefixName() const { return m_prefix_name; }
        const std::vector<std::string> &getInitVars() const { return m_init_vars; }
        const char *getTypeID() const { return m_type_id; }
        const char *getFileName() const { return m_file_name; }
        PyObject *getModule() const { return m_module.get(); }
        FlagSet<MemoOptions> getFlags() const { return m_flags; }
        bool isScoped() const { return m_prefix_name.isValid(); }
        bool hasMigrations() const { return !m_migrations.empty(); }
        bool hasDynPrefix() const { return static_cast<bool>(m_dyn_prefix_fn); }

        // The prefix the callable names for a new instance's constructor arguments;
        // "" for None. A raising callable or a result that is not a str throws
        // PyErrorPending.
        std::string getDynPrefix(PyObject *args, PyObject *kwargs) const;

        // The UUID of the prefix the type is scoped to: resolved once through the
        // process's workspace (read/write unless `access` says otherwise), kept
        // until close(). 0 for an unscoped type, which never asks the workspace.
        // InternalException "tarvex not initialized" without a workspace; the
        // workspace's InputException "Prefix: " + name + " not found".
        std::uint64_t getFixtureUUID(std::optional<AccessType> access = std::nullopt);

        // Forgets the resolved prefix UUID.
        void close();

        // For each init var in order that is not in `existing` and has a migration,
        // calls back with that migration; stops when the callback returns false.
        void forAllMigrations(const std::unordered_set<std::string> &existing,
                              const std::function<bool(Migration &)> &callback);

    private:
        shared_py_object<PyObject *> m_module;
        PrefixName m_prefix_name {static_cast<const char *>(nullptr)};
        const char *m_type_id = nullptr;
        const char *m_file_name = nullptr;
        std::vector<std::string> m_init_vars;
        FlagSet<MemoOptions> m_flags;
        std::atomic<std::uint64_t> m_fixture_uuid = 0;
        shared_py_object<PyObject *> m_dyn_prefix_fn;
        std::vector<Migration> m_migrations;
        std::unordered_map<std::string, Migration *> m_migrations_by_var;

        void init();
        // Drops every Python reference without touching the interpreter.
        void forgetReferences();
    };

}
