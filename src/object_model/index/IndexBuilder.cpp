/*
 * Holds the Python objects behind buffered index changes and, when the buffer is applied to a
 * range tree, moves the memo objects' reference counts to match the entries inserted and erased.
 */
#include "object_model/index/IndexBuilder.hpp"

#include <functional>

#include "bindings/python/PyToolkit.hpp"
#include "object_model/value/Materialize.hpp"

namespace tvx::object_model
{

    template <typename T> void IndexBuilder<T>::addToCache(UniqueAddress address, PyObject *value)
    {
        // One entry per address: a value added under keys 1 and 2 is cached once.
        if (m_cache.find(address.getValue()) == m_cache.end()) {
            m_cache.emplace(address.getValue(), ObjectSharedPtr::fromBorrowed(value));
        }
    }

    template <typename T> bool IndexBuilder<T>::empty() const
    {
        // Null-keyed changes sit in their own containers, so a buffer holding just those still
        // counts as non-empty.
        return this->m_added.empty() && this->m_removed.empty() && this->m_added_null.empty() &&
               this->m_removed_null.empty();
    }

    template <typename T> void IndexBuilder<T>::flush(TreeT &tree, swine_ptr<Fixture> &fixture)
    {
        typename TreeT::CallbackT on_insert = [&](UniqueAddress address) {
            const auto it = m_cache.find(address.getValue());
            if (it != m_cache.end()) {
                python::PyToolkit::incRefMemo(false, it->second.get());
            } else {
                // With no cached object, the count is raised by address through the fixture.
                incRefMemoObject(fixture, static_cast<std::uint64_t>(address.getAddress()));
            }
        };
        typename TreeT::CallbackT on_erase = [&](UniqueAddress address) { unrefAnyMemoObject(fixture, address); };
        TreeT::Builder::flush(tree, &on_insert, &on_erase);
        // Must follow the tree flush, because on_insert looks objects up here.
        m_cache.clear();
    }

    template <typename T> void IndexBuilder<T>::clear()
    {
        this->m_added.clear();
        this->m_removed.clear();
        this->m_added_null.clear();
        this->m_removed_null.clear();
        m_cache.clear();
    }

    template class IndexBuilder<long>;
    template class IndexBuilder<unsigned long>;

}
