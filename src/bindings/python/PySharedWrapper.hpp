#pragma once

#include <Python.h>

#include <memory>
#include <new>
#include <string>
#include <utility>

#include "object_model/type_name.hpp"

namespace tvx::python
{

    namespace detail
    {
        // InternalException "Instance of type: " + name + " is no longer accessible".
        [[noreturn]] void throwNoLongerAccessible(const std::string &type_name, const char *function);
    }

    // The Python object of a store type whose payload is shared with other owners
    // or may be dropped before the object dies: the header, then a shared pointer
    // to the T (empty in a freshly allocated object). Every instance uses flag false.
    template <typename T, bool flag = false> struct PySharedWrapper
    {
        PyObject_HEAD
        std::shared_ptr<T> m_ext;

        // Constructs the (empty) payload in an object just allocated by its type,
        // and destroys it in the type's deallocation.
        static void initExt(PySharedWrapper *self) { new (&self->m_ext) std::shared_ptr<T>(); }
        static void destroyExt(PySharedWrapper *self) { self->m_ext.~shared_ptr<T>(); }

        // The payload; an empty wrapper throws InternalException "Instance of type: "
        // + T's name + " is no longer accessible". Neither takes a lock.
        const T &ext() const
        {
            if (!m_ext) {
                detail::throwNoLongerAccessible(object_model::get_type_name<T>(), "ext");
            }
            return *m_ext;
        }

        T &modifyExt()
        {
            if (!m_ext) {
                detail::throwNoLongerAccessible(object_model::get_type_name<T>(), "modifyExt");
            }
            return *m_ext;
        }

        // Builds a new payload from args, T and its counters in one block.
        // REQUIRES: a freshly allocated wrapper (an empty payload).
        template <typename... Args> void makeNew(Args &&...args)
        {
            m_ext = std::make_shared<T>(std::forward<Args>(args)...);
        }
    };

}
