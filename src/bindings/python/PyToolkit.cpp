#include "bindings/python/PyToolkit.hpp"

#include <Python.h>

#include <atomic>
#include <thread>

#include "bindings/python/MemoTypeCheck.hpp"
#include "bindings/python/PyExceptions.hpp"
#include "bindings/python/PyTypeManager.hpp"
#include "bindings/python/runSafe.hpp"
#include "core/exception/ThrowIt.hpp"
#include "object_model/enum/EnumLangObjects.hpp"
#include "workspace/AtomicContext.hpp"

namespace tvx::python
{

    static_assert(sizeof(PyGILState_STATE) <= sizeof(std::int32_t));

    // Zero-filled before any code runs: free at load time.
    SafeRMutex PyToolkit::m_api_mutex;

    GIL_Lock::GIL_Lock() : m_state(static_cast<std::int32_t>(PyGILState_Ensure())) {}

    GIL_Lock::~GIL_Lock()
    {
        // Once finalisation has begun a holder ends only in the forced unwind of a
        // thread that asked for the lock back: it holds nothing, and its thread state
        // may be freed already.
        if (!PyToolkit::isValid()) {
            return;
        }
        PyGILState_Release(static_cast<PyGILState_STATE>(m_state));
    }

    WithGIL_Unlocked::WithGIL_Unlocked() : m_state(PyEval_SaveThread()) {}

    WithGIL_Unlocked::~WithGIL_Unlocked() noexcept(false) { PyEval_RestoreThread(m_state); }

    namespace
    {
        // The enum layer makes its language objects through these; installed at
        // load, before any enum value is read (no Python call is made here).
        [[maybe_unused]] const bool g_enum_lang_objects_installed = [] {
            object_model::getEnumLangObjects() = {
                [](const object_model::EnumValue &value) { return PyToolkit::makeEnumValue(value).steal(); },
                [](std::shared_ptr<object_model::EnumTypeDef> type_def, const char *text) {
                    return PyToolkit::makeEnumValueRepr(std::move(type_def), text).steal();
                },
                [](const object_model::EnumDef &def) { return PyToolkit::getTypeManager().findEnumTypeDef(def); }};
            return true;
        }();
    }

    namespace
    {
        // Threads from their look at the interpreter until PyGILState_Ensure is done.
        std::atomic<int> g_lock_takers = 0;

        struct LockTaker
        {
            LockTaker() { ++g_lock_takers; }
            // Also on the forced unwind that ends a thread asking during finalisation.
            ~LockTaker() { --g_lock_takers; }
            LockTaker(const LockTaker &) = delete;
            LockTaker &operator=(const LockTaker &) = delete;
        };

        constexpr const char *FINALISATION_WATCH = "tarvex.finalisation_watch";

        // Runs when finalisation clears the interpreter's dict: finalising is set, so a
        // thread that looks now finds the interpreter uninitialised, and the interpreter
        // state still exists. A thread that looked earlier and has yet to take the lock
        // would crash once that state is deleted; now taking it ends the thread at once.
        void waitForLockTakers(PyObject *)
        {
            std::atomic_thread_fence(std::memory_order_seq_cst);
            while (g_lock_takers.load() != 0) {
                std::this_thread::yield();
            }
        }
    }

    void PyToolkit::watchFinalisation()
    {
        PyObject *dict = PyInterpreterState_GetDict(PyInterpreterState_Get());
        if (!dict) {
            PyErr_Clear();
            return;
        }
        PyObject *present = PyDict_GetItemString(dict, FINALISATION_WATCH);
        if (present) {
            return;
        }
        PyObject *watch = PyCapsule_New(&g_lock_takers, FINALISATION_WATCH, waitForLockTakers);
        if (!watch || PyDict_SetItemString(dict, FINALISATION_WATCH, watch) < 0) {
            PyErr_Clear();
        }
        Py_XDECREF(watch);
    }

    std::unique_ptr<GIL_Lock> PyToolkit::ensureLocked()
    {
        // Counted before the look, so that finalisation waits for this thread.
        LockTaker taker;
        if (!Py_IsInitialized()) {
            return {};
        }
        return std::make_unique<GIL_Lock>();
    }

    bool PyToolkit::isValid()
    {
#if PY_VERSION_HEX >= 0x030D0000
        return Py_IsInitialized() && !Py_IsFinalizing();
#else
        return Py_IsInitialized() && !_Py_IsFinalizing();
#endif
    }

    ApiLock PyToolkit::lockPyApiForSection() { return lockPyApi(false); }

    ApiLock PyToolkit::lockPyApi(bool wait_for_section)
    {
        if (m_api_mutex.isOwnedByCurrentThread()) {
            return {};
        }
        for (;;) {
            // Declared before the interpreter lock is taken back, so that a forced
            // unwind there leaves the mutex free.
            ApiLock lock;
            if (m_api_mutex.try_lock()) {
                // Free: taking it cannot block, so the interpreter lock stays held.
                lock = ApiLock(m_api_mutex);
            } else if (!isValid()) {
                // The interpreter ends: no section is waited for either.
                m_api_mutex.lock();
                return ApiLock(m_api_mutex);
            } else {
                WithGIL_Unlocked unlocked;
                m_api_mutex.lock();
                lock = ApiLock(m_api_mutex);
            }
            const auto relation = AtomicContext::getOwnerRelation();
            if (relation != AtomicContext::OTHER_OWNER || !wait_for_section || !isValid()) {
                return lock;
            }
            lock.unlock();
            AtomicContext::waitIfBlockedByOwnerRelation(relation);
        }
    }

    ApiLock PyToolkit::lockApi()
    {
        m_api_mutex.lock();
        return ApiLock(m_api_mutex);
    }

    AtomicMutationApiScope::AtomicMutationApiScope(bool mark)
    {
        if (AtomicContext::getOwnerRelation() == AtomicContext::CURRENT_OWNER) {
            if (mark) {
                AtomicContext::enterMutatingApiAtomicOwner();
                m_counted = true;
            }
            return;
        }
        // A section's beginner holds the atomic mutex while it waits for the API
        // mutex: waiting here would close the circle. No section can begin while
        // this thread holds the API mutex anyway.
        if (PyToolkit::m_api_mutex.isOwnedByCurrentThread()) {
            m_lock = AtomicContext::tryLock();
            return;
        }
        // A free mutex is taken keeping the interpreter lock: only a wait lets it go.
        m_lock = AtomicContext::tryLock();
        if (m_lock.owns_lock()) {
            return;
        }
        if (!PyToolkit::isValid()) {
            m_lock = AtomicContext::lock();
            return;
        }
        WithGIL_Unlocked unlocked;
        m_lock = AtomicContext::lock();
    }

    AtomicMutationApiScope::~AtomicMutationApiScope()
    {
        if (m_counted) {
            AtomicContext::exitMutatingApiAtomicOwner();
        }
    }

    PyTypeManager &PyToolkit::getTypeManager()
    {
        static PyTypeManager manager;
        return manager;
    }

    namespace
    {
        // str() of the value as UTF-8, or the fallback.
        std::string textOf(PyObject *value, const char *fallback)
        {
            if (!value) {
                return fallback;
            }
            PyObject *text = PyObject_Str(value);
            const char *utf8 = text ? PyUnicode_AsUTF8(text) : nullptr;
            std::string result = utf8 ? std::string(utf8) : std::string(fallback);
            Py_XDECREF(text);
            PyErr_Clear();
            return result;
        }
    }

    std::string PyToolkit::getLastError()
    {
        PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
        PyErr_Fetch(&type, &value, &traceback);
        PyErr_NormalizeException(&type, &value, &traceback);
        std::string text = textOf(value, "");
        Py_XDECREF(type);
        Py_XDECREF(value);
        Py_XDECREF(traceback);
        return text;
    }

    void PyToolkit::setError(PyObject *type, std::uint64_t value)
    {
        PyObject *arg = PyLong_FromUnsignedLongLong(value);
        if (!arg) {
            return;
        }
        PyErr_SetObject(type, arg);
        Py_DECREF(arg);
    }

    void PyToolkit::throwErrorWithPyErrorCheck(const std::string &message, const std::string &detail)
    {
        if (!PyErr_Occurred()) {
            throwNow(THROWF(InputException) << message << detail);
        }
        PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
        PyErr_Fetch(&type, &value, &traceback);
        const std::string text = textOf(value, "Unknown Python error");
        Py_XDECREF(type);
        Py_XDECREF(value);
        Py_XDECREF(traceback);
        throwNow(THROWF(InputException) << message << text);
    }

    PyObject *PyBool_fromBool(bool value)
    {
        PyObject *result = value ? Py_True : Py_False;
        Py_INCREF(result);
        return result;
    }

    void PyErrorPending::raise()
    {
        if (!PyErr_Occurred()) {
            PyErr_SetString(PyExc_RuntimeError, "Unknown Python error");
        }
        throw PyErrorPending();
    }

    void PyErrorPending::raiseIfInterrupt()
    {
        PyObject *type = PyErr_Occurred();
        if (type && !PyErr_GivenExceptionMatches(type, PyExc_Exception)) {
            throw PyErrorPending();
        }
    }

    namespace detail
    {
        PyObject *finishSafeCall(PyObject *result)
        {
            if (PyErr_Occurred()) {
                Py_XDECREF(result);
                return nullptr;
            }
            return result;
        }

        void setErrorFromCurrentException()
        {
            try {
                throw;
            } catch (const PyErrorPending &) {
                // The interpreter's error is the call's error.
                if (!PyErr_Occurred()) {
                    PyErr_SetString(PyExc_RuntimeError, "Unknown Python error");
                }
            } catch (const PermissionException &e) {
                PyErr_SetString(PyExc_PermissionError, e.what());
            } catch (const BadAddressException &e) {
                PyErr_SetString(PyToolkit::getTypeManager().getReferenceError(), e.what());
            } catch (const ClassNotFoundException &e) {
                PyErr_SetString(PyToolkit::getTypeManager().getClassNotFoundError(), e.what());
            } catch (const IndexException &e) {
                PyErr_SetString(PyExc_IndexError, e.what());
            } catch (const AbstractException &e) {
                PyErr_SetString(PyExc_RuntimeError, e.getDesc().c_str());
            } catch (const std::exception &e) {
                PyErr_SetString(PyExc_RuntimeError, e.what());
            } catch (...) {
                PyErr_SetString(PyExc_RuntimeError, "Unknown exception");
            }
        }

        void incRef(PyObject *obj) { Py_INCREF(obj); }
        void decRef(PyObject *obj) { Py_DECREF(obj); }

        void incRef(PyTypeObject *type)
        {
            if (PyType_HasFeature(type, Py_TPFLAGS_HEAPTYPE)) {
                Py_INCREF(type);
            }
        }

        void decRef(PyTypeObject *type)
        {
            if (PyType_HasFeature(type, Py_TPFLAGS_HEAPTYPE)) {
                Py_DECREF(type);
            }
        }
    }

}
