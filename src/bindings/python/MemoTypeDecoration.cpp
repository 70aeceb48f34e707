/*
 * Holds the per-type settings of a memo class and answers questions that depend on them: which
 * prefix it lives in, which prefix a constructor call selects, and which migrations apply to
 * missing variables. m_migrations owns the migrations, while m_migrations_by_var points into that
 * vector, so the two must change together and init rebuilds the map after construction and after a
 * move. The fixture UUID is a lazily filled cache in which 0 means unresolved.
 */
#include "bindings/python/MemoTypeDecoration.hpp"

#include <Python.h>

#include <cstring>

#include "bindings/python/PyExceptions.hpp"
#include "bindings/python/PyToolkit.hpp"
#include "bindings/python/PyTypeManager.hpp"
#include "bindings/python/PyWorkspace.hpp"
#include "core/exception/ThrowIt.hpp"
#include "workspace/Fixture.hpp"
#include "workspace/Snapshot.hpp"
#include "workspace/Workspace.hpp"

namespace tvx::python
{

    MemoTypeDecoration::MemoTypeDecoration(PyObject *module, const char *prefix_name, const char *type_id,
                                           const char *file_name, std::vector<std::string> &&init_vars,
                                           FlagSet<MemoOptions> flags, PyObject *dyn_prefix_fn,
                                           std::vector<Migration> &&migrations)
        : m_module(shared_py_object<PyObject *>::fromBorrowed(module))
        , m_prefix_name(prefix_name)
        , m_type_id(type_id)
        , m_file_name(file_name)
        , m_init_vars(std::move(init_vars))
        , m_flags(flags)
        , m_dyn_prefix_fn(shared_py_object<PyObject *>::fromBorrowed(dyn_prefix_fn))
        , m_migrations(std::move(migrations))
    {
        // Runs last because the map stores addresses of elements in m_migrations, which must not
        // be resized afterwards.
        init();
    }

    MemoTypeDecoration::MemoTypeDecoration(MemoTypeDecoration &&other)
        : m_module(std::move(other.m_module))
        , m_prefix_name(other.m_prefix_name)
        , m_type_id(other.m_type_id)
        , m_file_name(other.m_file_name)
        , m_init_vars(std::move(other.m_init_vars))
        , m_flags(other.m_flags)
        , m_fixture_uuid(other.m_fixture_uuid.exchange(0))
        , m_dyn_prefix_fn(other.m_dyn_prefix_fn)
        , m_migrations(std::move(other.m_migrations))
    {
        // The source's map still points at migrations that now belong to this object, so it is
        // emptied.
        other.m_migrations_by_var.clear();
        init();
    }

    MemoTypeDecoration &MemoTypeDecoration::operator=(MemoTypeDecoration &&other)
    {
        if (this == &other) {
            return *this;
        }
        m_module = std::move(other.m_module);
        m_prefix_name = other.m_prefix_name;
        m_type_id = other.m_type_id;
        m_file_name = other.m_file_name;
        m_init_vars = std::move(other.m_init_vars);
        m_flags = other.m_flags;
        // The old pointers go before the vector they point into is replaced. The map must also be
        // empty for init: a leftover "x" would make the incoming "x" look like a duplicate.
        m_migrations_by_var.clear();
        m_migrations = std::move(other.m_migrations);
        other.m_migrations_by_var.clear();
        m_dyn_prefix_fn = other.m_dyn_prefix_fn;
        // The resolved UUID travels with the settings, and the source goes back to unresolved.
        m_fixture_uuid.store(other.m_fixture_uuid.exchange(0));
        init();
        return *this;
    }

    MemoTypeDecoration::~MemoTypeDecoration()
    {
        // At process exit the interpreter may be gone, or running without this
        // thread holding its lock.
        if (!PyToolkit::isValid()) {
            // Gives the references up without releasing them, so the member destructors that
            // follow have no Python object to touch.
            forgetReferences();
            return;
        }
        // The lock is a local and is released when this body ends, before the members are
        // destroyed. The references are therefore dropped here explicitly and not left to the
        // member destructors.
        auto gil = PyToolkit::ensureLocked();
        m_migrations_by_var.clear();
        m_migrations.clear();
        m_dyn_prefix_fn.reset();
        m_module.reset();
    }

    void MemoTypeDecoration::forgetReferences()
    {
        m_module.forget();
        m_dyn_prefix_fn.forget();
        for (auto &migration : m_migrations) {
            migration.m_callable.forget();
        }
    }

    MemoTypeDecoration &MemoTypeDecoration::get(PyTypeObject *type)
    {
        return PyToolkit::getTypeManager().getMemoTypeDecoration(type);
    }

    void MemoTypeDecoration::init()
    {
        for (auto &migration : m_migrations) {
            for (const auto &var : migration.m_vars) {
                // emplace leaves an existing entry alone and reports false, so a name listed twice
                // throws, whether across two migrations or within one.
                if (!m_migrations_by_var.emplace(var, &migration).second) {
                    throwNow(THROWF(InternalException) << "Duplicate migration for variable: " << var);
                }
            }
        }
    }

    std::string MemoTypeDecoration::getDynPrefix(PyObject *args, PyObject *kwargs) const
    {
        // Requires hasDynPrefix(). The holder owns the call's result, so it is released on every
        // exit below.
        PyToolkit::ObjectSharedPtr result(PyObject_Call(m_dyn_prefix_fn.get(), args, kwargs));
        if (!result) {
            PyErrorPending::raise();
        }
        if (result.get() == Py_None) {
            return {};
        }
        const char *text = PyUnicode_AsUTF8(result.get());
        if (!text) {
            PyErrorPending::raise();
        }
        // The text belongs to the result object, so it is copied before that object is released.
        return std::string(text, std::strlen(text));
    }

    std::uint64_t MemoTypeDecoration::getFixtureUUID(std::optional<AccessType> access)
    {
        if (!isScoped()) {
            return m_fixture_uuid.load();
        }
        // Once resolved, the cached value is returned and `access` plays no part; it matters only
        // for the call that opens the fixture.
        if (const auto uuid = m_fixture_uuid.load()) {
            return uuid;
        }
        Snapshot &workspace = PyToolkit::m_py_workspace.getWorkspace();
        const auto fixture = workspace.getFixture(m_prefix_name, access.value_or(AccessType::READ_WRITE));
        const auto uuid = fixture->getUUID();
        m_fixture_uuid.exchange(uuid);
        // Returns the local value instead of reading the cache again, so a close() on another
        // thread cannot turn the answer into 0.
        return uuid;
    }

    // A later getFixtureUUID on a scoped type asks the workspace again.
    void MemoTypeDecoration::close() { m_fixture_uuid.exchange(0); }

    void MemoTypeDecoration::forAllMigrations(const std::unordered_set<std::string> &existing,
                                              const std::function<bool(Migration &)> &callback)
    {
        // The walk goes by variable, not by migration, so one that produces two missing variables
        // is passed to the callback twice. With init vars a, b, c, d and migrations {b, c} and
        // {d}, nothing existing gives {b, c}, {b, c}, {d}.
        for (const auto &var : m_init_vars) {
            if (existing.count(var)) {
                continue;
            }
            auto it = m_migrations_by_var.find(var);
            if (it != m_migrations_by_var.end() && !callback(*it->second)) {
                return;
            }
        }
    }

}
