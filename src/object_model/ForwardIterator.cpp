/*
 * Walks a Python iterable one item ahead: the constructor already fetches the first item, so an
 * empty iterable equals the end at once.
 */
#include "object_model/ForwardIterator.hpp"

#include "bindings/python/PyToolkit.hpp"

namespace tvx::object_model
{

    ForwardIterator::ForwardIterator(PyObject *obj)
        : m_object(ObjectSharedPtr::fromBorrowed(obj))
        , m_iterator(python::PyToolkit::getIterator(obj))
        , m_item(python::PyToolkit::next(m_iterator.get()))
    {
    }

    ForwardIterator::ObjectSharedPtr ForwardIterator::operator*() const
    {
        return ObjectSharedPtr::fromBorrowed(m_item.get());
    }

    ForwardIterator &ForwardIterator::operator++()
    {
        // If next throws, the assignment is skipped and the previous item stays held.
        m_item = python::PyToolkit::next(m_iterator.get());
        return *this;
    }

}
