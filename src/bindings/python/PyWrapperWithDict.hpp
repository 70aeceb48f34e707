#pragma once

#include <Python.h>

#include <cstddef>
#include <new>
#include <utility>

namespace tvx::python
{

    // The Python object of a memo instance: the header, the instance dict pointer
    // (the type's dict offset points at it; it holds only transient attributes),
    // then the object part T in place. The memo kinds only: T is Object, or the
    // immutable kind's handle. The object's allocator zero-fills it and whoever
    // allocates it builds T at once (makeNew), before anything else sees it, so
    // there is no "no payload" state to test for.
    template <typename T, bool = true> struct PyWrapperWithDict
    {
        using ExtT = T;

        PyObject_HEAD
        PyObject *m_dict;
        alignas(T) std::byte m_ext[sizeof(T)];

        const T &ext() const { return *std::launder(reinterpret_cast<const T *>(m_ext)); }
        T &modifyExt() { return *std::launder(reinterpret_cast<T *>(m_ext)); }

        template <typename... Args> T &makeNew(Args &&...args)
        {
            return *new (m_ext) T(std::forward<Args>(args)...);
        }

        void destroyExt() { modifyExt().~T(); }

        static PyWrapperWithDict *of(PyObject *obj) { return reinterpret_cast<PyWrapperWithDict *>(obj); }
        static constexpr Py_ssize_t dictOffset() { return offsetof(PyWrapperWithDict, m_dict); }
    };

}
