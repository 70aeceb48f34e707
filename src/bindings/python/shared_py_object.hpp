#pragma once

#include <type_traits>
#include <utility>

#include "bindings/python/PyForward.hpp"

namespace tvx::python
{

    // The external reference count of memo instances: holds of an instance from
    // places that are not Python code. Other objects are left alone.
    // REQUIRES: the interpreter lock and the API mutex.
    void incExtRef(PyObject *obj);
    void decExtRef(PyObject *obj);
    // The instance's external count; `default_value` for any other object.
    unsigned int getExtRefcount(PyObject *obj, unsigned int default_value);

    namespace detail
    {
        void incRef(PyObject *obj);
        void decRef(PyObject *obj);
        // Heap types only: static type objects are held without counting.
        void incRef(PyTypeObject *type);
        void decRef(PyTypeObject *type);
    }

    // A holder of one Python reference to a T (PyObject* or PyTypeObject*); with
    // ext, every hold is also one external reference. Copying takes a new hold.
    // REQUIRES: the interpreter lock wherever a hold is taken or released.
    template <typename T, bool ext = false> class shared_py_object
    {
        static_assert(!ext || std::is_same_v<T, PyObject *>, "external holds are of Python objects");

    public:
        shared_py_object() = default;
        // Takes over a reference the caller owns (a new reference).
        explicit shared_py_object(T obj) : m_obj(obj) { addExt(); }

        // Takes a new reference of its own to a borrowed object.
        static shared_py_object fromBorrowed(T obj)
        {
            if (obj) {
                detail::incRef(obj);
            }
            return shared_py_object(obj);
        }

        shared_py_object(const shared_py_object &other) : m_obj(other.m_obj)
        {
            if (m_obj) {
                detail::incRef(m_obj);
                addExt();
            }
        }

        shared_py_object(shared_py_object &&other) noexcept : m_obj(std::exchange(other.m_obj, nullptr)) {}

        shared_py_object &operator=(shared_py_object other) noexcept
        {
            std::swap(m_obj, other.m_obj);
            return *this;
        }

        ~shared_py_object() { reset(); }

        T get() const { return m_obj; }
        explicit operator bool() const { return m_obj != nullptr; }
        T operator->() const { return m_obj; }

        // Releases the hold.
        void reset()
        {
            if (T obj = std::exchange(m_obj, nullptr)) {
                if constexpr (ext) {
                    decExtRef(obj);
                }
                detail::decRef(obj);
            }
        }

        // Hands the Python reference to the caller (the external one is dropped).
        T steal()
        {
            T obj = std::exchange(m_obj, nullptr);
            if constexpr (ext) {
                if (obj) {
                    decExtRef(obj);
                }
            }
            return obj;
        }

        // Drops the pointer without touching the interpreter: for references that
        // must not be released because the interpreter is gone.
        void forget() { m_obj = nullptr; }

    private:
        T m_obj = nullptr;

        void addExt()
        {
            if constexpr (ext) {
                if (m_obj) {
                    incExtRef(m_obj);
                }
            }
        }
    };

    using py_object = shared_py_object<PyObject *>;
    using py_type = shared_py_object<PyTypeObject *>;

}
