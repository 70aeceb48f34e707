#include "core/utils/InterProcessLock.hpp"

#include <Python.h>

#include "bindings/python/PyToolkit.hpp"
#include "core/exception/ThrowIt.hpp"

namespace tvx
{

    namespace
    {

        // One owned reference, dropped on every path out of a scope.
        // REQUIRES: the interpreter lock is held when it is destroyed.
        class PyRef
        {
        public:
            explicit PyRef(PyObject *object) : m_object(object) {}
            ~PyRef() { Py_XDECREF(m_object); }

            PyRef(const PyRef &) = delete;
            PyRef &operator=(const PyRef &) = delete;

            PyObject *get() const { return m_object; }
            explicit operator bool() const { return m_object != nullptr; }

            PyObject *release()
            {
                PyObject *object = m_object;
                m_object = nullptr;
                return object;
            }

        private:
            PyObject *m_object;
        };

        // Python calls here report failure by their result; the pending error would
        // otherwise outlive the C++ exception that replaces it.
        void clearError()
        {
            if (PyErr_Occurred()) {
                PyErr_Clear();
            }
        }

        // Sets a pending Python error aside for a scope and puts it back after.
        class PendingError
        {
        public:
#if PY_VERSION_HEX >= 0x030C0000
            PendingError() : m_error(PyErr_GetRaisedException()) {}
            ~PendingError() { PyErr_SetRaisedException(m_error); }
#else
            PendingError() { PyErr_Fetch(&m_type, &m_value, &m_traceback); }
            ~PendingError() { PyErr_Restore(m_type, m_value, m_traceback); }
#endif
            PendingError(const PendingError &) = delete;
            PendingError &operator=(const PendingError &) = delete;

        private:
#if PY_VERSION_HEX >= 0x030C0000
            PyObject *m_error;
#else
            PyObject *m_type = nullptr;
            PyObject *m_value = nullptr;
            PyObject *m_traceback = nullptr;
#endif
        };

    }

    PyObject *getKwargs(const LockFlags &flags)
    {
        PyRef kwargs(PyDict_New());
        if (!kwargs) {
            return nullptr;
        }
        // The package gives up at once on a timeout of 0 even when blocking, and
        // raises on a negative one before trying the lock at all.
        const bool unlimited = (flags.blocking && flags.timeout <= 0) || flags.timeout < 0;
        PyRef timeout(unlimited ? Py_NewRef(Py_None) : PyLong_FromLong(flags.timeout));
        if (!timeout) {
            return nullptr;
        }
        if (PyDict_SetItemString(kwargs.get(), "blocking", flags.blocking ? Py_True : Py_False) < 0 ||
            PyDict_SetItemString(kwargs.get(), "timeout", timeout.get()) < 0) {
            return nullptr;
        }
        return kwargs.release();
    }

    InterProcessLock::InterProcessLock(const std::string &lock_path, const LockFlags &flags)
        : m_flags(flags)
        , m_lock_path(lock_path)
    {
        // Importing needs a running interpreter; PyImport on a dead one would crash.
        if (!python::PyToolkit::isValid()) {
            THROWF(InternalException) << "Failed to load fasteners module";
        }
        auto gil = python::PyToolkit::ensureLocked();
        PyRef module_name(PyUnicode_DecodeFSDefault("fasteners"));
        PyRef module(module_name ? PyImport_Import(module_name.get()) : nullptr);
        if (!module) {
            clearError();
            THROWF(InternalException) << "Failed to load fasteners module";
        }
        PyRef lock_class(PyObject_GetAttrString(module.get(), "InterProcessLock"));
        if (!lock_class) {
            clearError();
            THROWF(InternalException) << "Failed to load InterProcessLock class";
        }
        // The lock file is never deleted, force_unlock or not: the lock is held on
        // the file's inode, so a deletion would let the next process lock a fresh
        // file while a live holder still writes the prefix.
        PyRef path(PyUnicode_DecodeFSDefaultAndSize(m_lock_path.data(), static_cast<Py_ssize_t>(m_lock_path.size())));
        PyRef args(path ? PyTuple_Pack(1, path.get()) : nullptr);
        PyRef lock(args ? PyObject_Call(lock_class.get(), args.get(), nullptr) : nullptr);
        if (!lock) {
            clearError();
            THROWF(InternalException) << "Failed to create InterProcessLock object";
        }
        m_lock = lock.release();
        try {
            if (m_flags.force_unlock) {
                // A lock of the package vanishes with its holder, so one that is
                // still there belongs to a live process and must not be broken.
                acquire(LockFlags(false, 0, m_flags.relock_on_removed_lock, true));
            } else {
                acquire(m_flags);
            }
        } catch (...) {
            Py_CLEAR(m_lock);
            throw;
        }
    }

    InterProcessLock::~InterProcessLock()
    {
        if (!m_lock) {
            return;
        }
        // Once the interpreter finalises, the reference is forgotten: no Python call
        // is possible any more, and the lock goes with the process.
        if (!python::PyToolkit::isValid()) {
            m_lock = nullptr;
            return;
        }
        auto gil = python::PyToolkit::ensureLocked();
        // The destructor may run while a caller's Python error is pending: keep it.
        PendingError pending;
        PyObject *result = PyObject_CallMethod(m_lock, "release", nullptr);
        if (!result) {
            PyErr_Clear();
        }
        Py_XDECREF(result);
        Py_CLEAR(m_lock);
    }

    void InterProcessLock::assureLocked() { acquire(m_flags); }

    void InterProcessLock::acquire(const LockFlags &flags)
    {
        if (!m_lock || !python::PyToolkit::isValid()) {
            THROWF(InternalException) << "Failed to aquire lock of: " << m_lock_path;
        }
        auto gil = python::PyToolkit::ensureLocked();
        PyRef kwargs(getKwargs(flags));
        if (!kwargs) {
            clearError();
            THROWF(InternalException) << "Failed to aquire lock of: " << m_lock_path;
        }
        PyRef method(PyObject_GetAttrString(m_lock, "acquire"));
        if (!method) {
            clearError();
            THROWF(InternalException) << "Failed to get acquire method";
        }
        PyRef args(PyTuple_New(0));
        PyRef result(args ? PyObject_Call(method.get(), args.get(), kwargs.get()) : nullptr);
        const int acquired = result ? PyObject_IsTrue(result.get()) : -1;
        if (acquired != 1) {
            clearError();
            THROWF(InternalException) << "Failed to aquire lock of: " << m_lock_path;
        }
    }

    bool InterProcessLock::isLocked() const
    {
        if (!m_lock || !python::PyToolkit::isValid()) {
            return false;
        }
        auto gil = python::PyToolkit::ensureLocked();
        PyRef acquired(PyObject_GetAttrString(m_lock, "acquired"));
        const int held = acquired ? PyObject_IsTrue(acquired.get()) : -1;
        if (held < 0) {
            clearError();
            THROWF(InternalException) << "Failed to check if lock exists";
        }
        return held == 1;
    }

}
