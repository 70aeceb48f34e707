/*
 * Carries out the Python calls that govern the workspace as a whole, such as starting, opening,
 * restricting, committing and closing, by checking their arguments and passing them to one
 * process-wide holder. The bodies fail either by returning null with the Python error set or by
 * throwing, and runSafe stands between them and the interpreter. Calls normally run under the API
 * mutex taken by underApiLock. Commit takes the atomic gate before that mutex, and a full close
 * stops the workspace's threads before taking it. The functions that find a prefix from an
 * argument take no lock themselves and leave that to their caller.
 */
#include "bindings/python/module/PyAPI.hpp"

#include <mutex>

#include "bindings/python/PyExceptions.hpp"
#include "bindings/python/PyToolkit.hpp"
#include "bindings/python/PyWorkspace.hpp"
#include "bindings/python/module/PyText.hpp"
#include "bindings/python/runSafe.hpp"
#include "core/exception/Exceptions.hpp"
#include "core/exception/ThrowIt.hpp"
#include "core/memory/AccessOptions.hpp"
#include "core/memory/Prefix.hpp"
#include "workspace/AtomicContext.hpp"
#include "workspace/Config.hpp"
#include "workspace/Fixture.hpp"
#include "workspace/PrefixName.hpp"
#include "workspace/Workspace.hpp"

namespace tvx::python
{

    namespace
    {
        PyWorkspace &holder() { return PyToolkit::m_py_workspace; }
        // Looked up at each use, since init and close change what the holder has; a reference kept
        // across those calls could dangle.
        Workspace &workspace() { return holder().getWorkspace(); }

        // Sets the Python error first and then throws to unwind the C++ frames. The exception adds
        // no message of its own, as the error is already pending in the interpreter.
        [[noreturn]] void typeError(const char *message)
        {
            PyErr_SetString(PyExc_TypeError, message);
            PyErrorPending::raise();
        }

        // Absent or None: not given; else the truth value.
        std::optional<bool> optionalTruth(PyObject *obj)
        {
            if (!obj || obj == Py_None) {
                return std::nullopt;
            }
            // This can run the object's own __bool__, which may raise; -1 then means that the
            // Python error is already set.
            const int truth = PyObject_IsTrue(obj);
            if (truth < 0) {
                PyErrorPending::raise();
            }
            return truth != 0;
        }

        // Absent or None: not given; an int read as unsigned 64-bit; else TypeError.
        std::optional<std::uint64_t> optionalUInt64(PyObject *obj, const char *message)
        {
            if (!obj || obj == Py_None) {
                return std::nullopt;
            }
            // A bool passes, being a kind of int, and True reads as 1. A float is refused even
            // when it is whole, such as 4096.0.
            if (!PyLong_Check(obj)) {
                typeError(message);
            }
            const unsigned long long value = PyLong_AsUnsignedLongLong(obj);
            // The error state is asked for because the failure value, all bits set, is also a
            // valid 64-bit number. A negative int or one of 2^64 and above ends here with Python's
            // OverflowError.
            if (PyErr_Occurred()) {
                PyErrorPending::raise();
            }
            return value;
        }

        // A new (name, uuid) tuple, or null with the Python error set. The K format reads an
        // unsigned long long, so the id is cast to exactly that type.
        PyObject *prefixEntry(const Fixture &fixture)
        {
            return Py_BuildValue("sK", fixture.getPrefix().getName().c_str(),
                                 static_cast<unsigned long long>(fixture.getUUID()));
        }

        // The lock surrounds runSafe, so it is still held while an exception from the body is
        // turned into a Python error. The body must not need a lock that has to come before the
        // API mutex.
        template <typename F, typename... Args> PyObject *underApiLock(F &&body, Args &&...args)
        {
            auto lock = PyToolkit::lockPyApi();
            return runSafe(std::forward<F>(body), std::forward<Args>(args)...);
        }

        PyObject *tryInit(PyObject *args, PyObject *kwargs)
        {
            static const char *keywords[] = {"path", "config", "lock_flags", "restricted", "restricted_context",
                                             nullptr};
            PyObject *path = nullptr;
            PyObject *config = nullptr;
            PyObject *lock_flags = nullptr;
            PyObject *restricted = nullptr;
            PyObject *restricted_context = nullptr;
            if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|OOOOO:init", const_cast<char **>(keywords), &path,
                                             &config, &lock_flags, &restricted, &restricted_context)) {
                return nullptr;
            }
            std::string root;
            // An absent path and None are treated alike: root stays as constructed.
            if (path && path != Py_None) {
                if (!PyUnicode_Check(path)) {
                    typeError("Invalid argument type: path");
                }
                // The text can be missing even for a str, for instance one with a lone surrogate
                // that has no UTF-8 form; the Python error is set then.
                const char *text = cStringOf(path);
                if (!text) {
                    PyErrorPending::raise();
                }
                root = text;
            }
            if (config && !PyDict_Check(config)) {
                typeError("Invalid argument type: config");
            }
            if (lock_flags && !PyDict_Check(lock_flags)) {
                typeError("Invalid argument type: flags");
            }
            const bool is_restricted = optionalTruth(restricted).value_or(false);
            // All arguments have been checked by now, so a wrong one can't leave a half-made
            // workspace. The dictionary is owned here and released on return, also when
            // initWorkspace throws.
            PyToolkit::ObjectSharedPtr effective(PyWorkspace::makeInitConfig(config, is_restricted));
            if (!effective) {
                PyErrorPending::raise();
            }
            holder().initWorkspace(root, effective.get(), lock_flags, is_restricted, restricted_context);
            Py_RETURN_NONE;
        }

        PyObject *tryGetConfig()
        {
            PyObject *dict = holder().getConfig()->getRawConfig();
            // A workspace made by open has no dict of its own: the defaults it runs with.
            if (!dict) {
                return PyWorkspace::makeInitConfig(nullptr, workspace().isDefaultRestricted());
            }
            // A copy, so a caller who adds or removes entries doesn't alter the configuration in
            // use. It is shallow: nested values are still shared.
            return PyDict_Copy(dict);
        }

        PyObject *tryOpen(PyObject *args, PyObject *kwargs)
        {
            static const char *keywords[] = {"prefix_name",       "open_mode",         "autocommit",
                                             "slab_size",         "lock_flags",        "meta_io_step_size",
                                             "page_io_step_size", "restricted",        "restricted_context",
                                             nullptr};
            const char *name = nullptr;
            const char *mode = nullptr;
            PyObject *autocommit = nullptr;
            PyObject *slab_size = nullptr;
            PyObject *lock_flags = nullptr;
            PyObject *meta_io_step_size = nullptr;
            PyObject *page_io_step_size = nullptr;
            PyObject *restricted = nullptr;
            PyObject *restricted_context = nullptr;
            if (!PyArg_ParseTupleAndKeywords(args, kwargs, "s|sOOOOOOO:open", const_cast<char **>(keywords), &name,
                                             &mode, &autocommit, &slab_size, &lock_flags, &meta_io_step_size,
                                             &page_io_step_size, &restricted, &restricted_context)) {
                return nullptr;
            }
            const AccessType access = mode ? parseAccessType(mode) : AccessType::READ_WRITE;
            std::optional<bool> use_autocommit;
            // None is read as a truth value here, so autocommit=None turns it off, while leaving
            // the argument out passes "not given". That differs from restricted below, where None
            // and absent are the same.
            if (autocommit) {
                const int truth = PyObject_IsTrue(autocommit);
                if (truth < 0) {
                    PyErrorPending::raise();
                }
                use_autocommit = truth != 0;
            }
            const auto slab = optionalUInt64(slab_size, "Invalid argument type: slab_size");
            if (lock_flags && !PyDict_Check(lock_flags)) {
                typeError("Invalid argument type: lock_flags");
            }
            const auto meta_step = optionalUInt64(meta_io_step_size, "Invalid argument type: meta_io_step_size");
            const auto page_step = optionalUInt64(page_io_step_size, "Invalid argument type: page_io_step_size");
            const auto is_restricted = optionalTruth(restricted);
            // The last argument tells whether restricted_context was given at all. The pointer
            // alone wouldn't show the holder that a None was passed on purpose.
            holder().open(name, access, use_autocommit, slab, lock_flags, meta_step, page_step, is_restricted,
                          restricted_context, restricted_context != nullptr);
            Py_RETURN_NONE;
        }

        PyObject *trySetRestricted(PyObject *args, PyObject *kwargs)
        {
            static const char *keywords[] = {"restricted", "restricted_context", "prefix", nullptr};
            PyObject *restricted = nullptr;
            PyObject *restricted_context = nullptr;
            PyObject *prefix = nullptr;
            if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|OOO:set_restricted", const_cast<char **>(keywords),
                                             &restricted, &restricted_context, &prefix)) {
                return nullptr;
            }
            // Three outcomes are kept apart: true, false, and not given for None or an absent
            // argument.
            const auto is_restricted = optionalTruth(restricted);
            std::optional<std::string> prefix_name;
            if (prefix && prefix != Py_None) {
                if (!PyUnicode_Check(prefix)) {
                    typeError("Invalid argument type: prefix");
                }
                const char *text = cStringOf(prefix);
                if (!text) {
                    PyErrorPending::raise();
                }
                prefix_name = text;
            }
            holder().setRestricted(is_restricted, restricted_context, restricted_context != nullptr, prefix_name);
            Py_RETURN_NONE;
        }

        PyObject *tryDrop(PyObject *args)
        {
            const char *name = nullptr;
            int flag = 1;
            if (!PyArg_ParseTuple(args, "s|p", &name, &flag)) {
                // The parser has already set its own error; it is dropped so that any bad argument
                // gives the same short message.
                PyErr_Clear();
                typeError("Invalid argument type");
            }
            workspace().drop(PrefixName(name), flag != 0);
            Py_RETURN_NONE;
        }

        PyObject *tryCommit(PyObject *args)
        {
            const char *name = nullptr;
            if (!PyArg_ParseTuple(args, "|s:commit", &name)) {
                return nullptr;
            }
            // Asked before any lock is taken: a commit from inside the thread's own atomic section
            // is refused at once, and holds nothing when it throws.
            const auto relation = AtomicContext::getOwnerRelation();
            if (relation == AtomicContext::CURRENT_OWNER) {
                throwNow(THROWF(InputException) << "tvx.commit cannot run inside an active tvx.atomic");
            }
            AtomicContext::waitIfBlockedByOwnerRelation(relation);
            // Declared outside the block below so that the gate stays held through the commit,
            // while the interpreter lock is taken back when the block ends.
            std::unique_lock<RecursiveGate> atomic_lock;
            {
                // Another thread's section may hold the gate and need the interpreter to finish.
                // Waiting with the interpreter lock held would leave both threads stuck.
                WithGIL_Unlocked unlocked;
                atomic_lock = AtomicContext::lock();
            }
            // Taken after the gate and, being declared later, released before it. A thread that
            // took the two in the opposite order could deadlock with this one.
            auto api_lock = PyToolkit::lockPyApi();
            if (name) {
                workspace().commit(PrefixName(name));
            } else {
                workspace().commit();
            }
            Py_RETURN_NONE;
        }

        PyObject *tryGetStateNum(PyObject *args, PyObject *kwargs)
        {
            static const char *keywords[] = {"prefix", "finalized", nullptr};
            const char *name = nullptr;
            int finalized = 0;
            if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|sp:get_state_num", const_cast<char **>(keywords), &name,
                                             &finalized)) {
                return nullptr;
            }
            auto fixture = getOptionalPrefixFromArg(workspace(), name);
            // Brings in changes made since the last refresh before the number is read; without it
            // an older state number could be returned.
            fixture->refreshIfUpdated();
            return PyLong_FromUnsignedLong(fixture->getPrefix().getStateNum(finalized != 0));
        }

        PyObject *tryGetMutablePrefixes()
        {
            PyToolkit::ObjectSharedPtr list(PyList_New(0));
            if (!list) {
                PyErrorPending::raise();
            }
            bool failed = false;
            workspace().forEachFixture([&](const Fixture &fixture) {
                if (fixture.getAccessType() != AccessType::READ_WRITE) {
                    return true;
                }
                PyToolkit::ObjectSharedPtr entry(prefixEntry(fixture));
                // The list takes its own reference and entry drops ours. An error can't be thrown
                // from here without unwinding through the walk, so it is noted and false ends the
                // walk.
                failed = !entry || PyList_Append(list.get(), entry.get()) < 0;
                return !failed;
            });
            if (failed) {
                PyErrorPending::raise();
            }
            // Hands the reference over to the caller; otherwise the holder would release the list
            // on return.
            return list.steal();
        }

        PyObject *tryGetCurrentPrefix() { return prefixEntry(*workspace().getCurrentFixture()); }

        PyObject *TryPyAPI_clearCache()
        {
            workspace().clearCache();
            Py_RETURN_NONE;
        }

        PyObject *trySetCacheSize(PyObject *args)
        {
            Py_ssize_t size = 0;
            if (!PyArg_ParseTuple(args, "n", &size)) {
                PyErr_Clear();
                typeError("Invalid argument type");
            }
            workspace().setCacheSize(static_cast<std::uint64_t>(size));
            Py_RETURN_NONE;
        }
    }

    PyObject *PyAPI_init(PyObject *, PyObject *args, PyObject *kwargs) { return underApiLock(tryInit, args, kwargs); }

    PyObject *PyAPI_close(PyObject *, PyObject *args)
    {
        const char *name = nullptr;
        if (!PyArg_ParseTuple(args, "|s:close", &name)) {
            return nullptr;
        }
        if (name) {
            // The name points into the argument tuple, which lives until the call returns, so
            // capturing the pointer is enough. Closing one prefix leaves the threads running for
            // the others.
            return underApiLock([name]() -> PyObject * {
                workspace().close(PrefixName(name));
                Py_RETURN_NONE;
            });
        }
        // The threads first, with no lock held: a pass in progress takes both.
        PyObject *stopped = runSafe([]() -> PyObject * {
            tryStopWorkspaceThreads();
            Py_RETURN_NONE;
        });
        PyObject *type = nullptr;
        PyObject *value = nullptr;
        PyObject *traceback = nullptr;
        // Puts aside an error from stopping the threads. The workspace is closed in either case,
        // and Python code run by the closing mustn't start with an error pending.
        PyErr_Fetch(&type, &value, &traceback);
        PyObject *closed = underApiLock([]() -> PyObject * {
            holder().close();
            Py_RETURN_NONE;
        });
        // The first error wins: a failed stop is reported even if the closing succeeded, and it
        // replaces any error the closing set.
        if (type) {
            Py_XDECREF(closed);
            PyErr_Restore(type, value, traceback);
            return nullptr;
        }
        // The stop succeeded, so its None is released and the result of the closing decides,
        // including null with its own error.
        Py_XDECREF(stopped);
        return closed;
    }

    PyObject *PyAPI_getConfig(PyObject *, PyObject *) { return underApiLock(tryGetConfig); }

    PyObject *PyAPI_open(PyObject *, PyObject *args, PyObject *kwargs) { return underApiLock(tryOpen, args, kwargs); }

    PyObject *PyAPI_setRestricted(PyObject *, PyObject *args, PyObject *kwargs)
    {
        return underApiLock(trySetRestricted, args, kwargs);
    }

    PyObject *PyAPI_drop(PyObject *, PyObject *args) { return underApiLock(tryDrop, args); }

    // Goes without underApiLock because tryCommit has to take the atomic gate before the API
    // mutex.
    PyObject *PyAPI_commit(PyObject *, PyObject *args) { return runSafe(tryCommit, args); }

    PyObject *refresh(PyObject *, PyObject *)
    {
        return underApiLock([]() { return PyBool_fromBool(holder().refresh()); });
    }

    PyObject *PyAPI_getStateNum(PyObject *, PyObject *args, PyObject *kwargs)
    {
        return underApiLock(tryGetStateNum, args, kwargs);
    }

    PyObject *PyAPI_getMutablePrefixes(PyObject *, PyObject *) { return underApiLock(tryGetMutablePrefixes); }

    PyObject *PyAPI_getCurrentPrefix(PyObject *, PyObject *) { return underApiLock(tryGetCurrentPrefix); }

    PyObject *PyAPI_clearCache(PyObject *, PyObject *) { return underApiLock(TryPyAPI_clearCache); }

    PyObject *setCacheSize(PyObject *, PyObject *args) { return underApiLock(trySetCacheSize, args); }

    // A null name stands for the current prefix. The caller must hold the API mutex, as the lookup
    // goes straight to the snapshot's prefixes.
    swine_ptr<Fixture> getOptionalPrefixFromArg(Snapshot &snapshot, const char *name)
    {
        if (name) {
            return snapshot.findFixture(PrefixName(name));
        }
        return snapshot.getCurrentFixture();
    }

    swine_ptr<Fixture> getPrefixFromArgs(Snapshot &snapshot, PyObject *args, PyObject *kwargs, const char *keyword)
    {
        static const char *keywords[] = {keyword, nullptr};
        const char *name = nullptr;
        if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|s", const_cast<char **>(keywords), &name)) {
            PyErr_Clear();
            throwNow(THROWF(InputException) << "Invalid argument type");
        }
        return getOptionalPrefixFromArg(snapshot, name);
    }

    swine_ptr<Fixture> getPrefixFromArgs(PyObject *args, PyObject *kwargs, const char *keyword)
    {
        return getPrefixFromArgs(workspace(), args, kwargs, keyword);
    }

    swine_ptr<Fixture> tryFindPrefixFromArgs(PyObject *name)
    {
        if (!name || name == Py_None) {
            return workspace().getCurrentFixture();
        }
        // A value that isn't text and a str without a UTF-8 form both end up as null and get the
        // same message. The second leaves a Python error behind, which is cleared so that it
        // doesn't compete with the exception.
        const char *text = PyUnicode_Check(name) ? cStringOf(name) : nullptr;
        if (!text) {
            PyErr_Clear();
            throwNow(THROWF(InputException) << "Invalid argument type: expected prefix name string");
        }
        return workspace().tryFindFixture(PrefixName(text));
    }

    // Meant for interpreter exit, where no caller is left to handle a failure, so nothing may
    // escape. The two steps are guarded separately: if stopping the threads fails, the workspace
    // is still closed.
    void closeAtExit()
    {
        try {
            // Called before the lock is taken, in the same order as a full close: a thread in the
            // middle of a pass needs the API mutex to finish.
            holder().stopThreads();
        } catch (...) {
        }
        try {
            auto lock = PyToolkit::lockPyApi();
            holder().close();
        } catch (...) {
        }
        // A failing step may have left a Python error set even though its exception was swallowed;
        // it mustn't surface in whatever runs next.
        PyErr_Clear();
    }

}
