#pragma once

#include "bindings/python/PyForward.hpp"
#include "bindings/python/shared_py_object.hpp"

namespace tvx::object_model
{

    // Walks a Python iterable once, holding the object, its iterator and the
    // current item. The end is the iterator yielding nothing. A raise from the
    // iterator is not the end: it propagates as PyErrorPending with the error set,
    // so a failed walk is never taken for a complete one.
    // REQUIRES: the interpreter lock for every call, the destructor included.
    class ForwardIterator
    {
    public:
        using ObjectSharedPtr = python::shared_py_object<PyObject *>;

        // InputException "Unable to get iterator" when the object is not iterable.
        explicit ForwardIterator(PyObject *obj);
        ForwardIterator() = default;

        ForwardIterator(const ForwardIterator &) = delete;
        ForwardIterator &operator=(const ForwardIterator &) = delete;
        ForwardIterator(ForwardIterator &&) = default;
        ForwardIterator &operator=(ForwardIterator &&) = default;

        // A new reference to the current item. REQUIRES: not at the end.
        ObjectSharedPtr operator*() const;
        ForwardIterator &operator++();
        // By the identity of the current items.
        bool operator!=(const ForwardIterator &other) const { return m_item.get() != other.m_item.get(); }
        bool operator==(const ForwardIterator &other) const { return !(*this != other); }

        static ForwardIterator end() { return {}; }

    private:
        ObjectSharedPtr m_object;
        ObjectSharedPtr m_iterator;
        ObjectSharedPtr m_item;
    };

}
