#pragma once

#include <cstdint>
#include <unordered_map>

#include "bindings/python/PyForward.hpp"
#include "bindings/python/shared_py_object.hpp"
#include "core/collections/range_tree/RangeTree.hpp"
#include "core/memory/Address.hpp"
#include "core/memory/swine_ptr.hpp"

namespace tvx
{
    class Fixture;
}

namespace tvx::object_model
{

    // The buffered changes of a sorted index of key width T: the range tree
    // builder's four sets, and the Python object given for every value named in
    // them, held until the change is applied or discarded, so that the object
    // still exists when its reference is taken. The hold counts as a Python
    // one: a tag flush meanwhile must not take the object for unreferenced and
    // withhold its type tags.
    // REQUIRES (every call): the interpreter lock and the API mutex.
    template <typename T> class IndexBuilder : public RangeTree<T, UniqueAddress>::Builder
    {
    public:
        using TreeT = RangeTree<T, UniqueAddress>;
        using ObjectSharedPtr = python::shared_py_object<PyObject *>;

        // Holds `value` under its unique address; the first object given for an
        // address stays.
        void addToCache(UniqueAddress address, PyObject *value);
        bool empty() const;
        // Applies the sets to the tree: each pair or null value inserted takes one
        // object reference of its member, each one erased gives one back. A
        // failure keeps the sets of the steps not done and the cache.
        void flush(TreeT &tree, swine_ptr<Fixture> &fixture);
        // Drops every buffered change and hold.
        void clear();
        // Takes over the null values and holds of a builder of the other width
        // (whose pairs are empty while no key fixed the index's width).
        template <typename U> void takeNullsOf(IndexBuilder<U> &other)
        {
            this->m_added_null.insert(other.m_added_null.begin(), other.m_added_null.end());
            this->m_removed_null.insert(other.m_removed_null.begin(), other.m_removed_null.end());
            for (auto &[address, object] : other.m_cache) {
                m_cache.try_emplace(address, std::move(object));
            }
            other.clear();
        }

        std::unordered_map<std::uint64_t, ObjectSharedPtr> m_cache;
    };

    extern template class IndexBuilder<long>;
    extern template class IndexBuilder<unsigned long>;

}
