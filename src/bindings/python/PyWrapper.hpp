#pragma once

#include <Python.h>

#include <cstddef>
#include <new>
#include <utility>

#include "bindings/python/PySharedWrapper.hpp"
#include "object_model/type_name.hpp"

namespace tvx::python
{

    // The Python object of a store type that holds its payload in place: the
    // header, then the T. An object freshly allocated by its type (zero-filled,
    // as Python calls a type directly) holds no T until makeNew; every accessor
    // refuses it, so such an object fails with a Python error instead of reading
    // an unbuilt T.
    template <typename T> struct PyWrapper
    {
        PyObject_HEAD
        alignas(T) std::byte m_ext[sizeof(T)];
        bool m_has_ext;

        bool hasExt() const { return m_has_ext; }

        // InternalException "Instance of type: " + T's name + " is no longer
        // accessible" without a payload. Neither takes a lock.
        const T &ext() const
        {
            if (!m_has_ext) {
                detail::throwNoLongerAccessible(object_model::get_type_name<T>(), "ext");
            }
            return *std::launder(reinterpret_cast<const T *>(m_ext));
        }

        T &modifyExt()
        {
            if (!m_has_ext) {
                detail::throwNoLongerAccessible(object_model::get_type_name<T>(), "modifyExt");
            }
            return *std::launder(reinterpret_cast<T *>(m_ext));
        }

        // Builds the payload in place. REQUIRES: none yet.
        template <typename... Args> T &makeNew(Args &&...args)
        {
            T *ext = new (m_ext) T(std::forward<Args>(args)...);
            m_has_ext = true;
            return *ext;
        }

        // Destroys the payload, if any; the object is then empty again.
        void destroyExt()
        {
            if (m_has_ext) {
                m_has_ext = false;
                std::launder(reinterpret_cast<T *>(m_ext))->~T();
            }
        }
    };

}
