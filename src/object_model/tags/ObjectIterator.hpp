#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "object_model/tags/ObjectIterable.hpp"
#include "object_model/tags/Slice.hpp"

namespace tvx::object_model
{

    // Walks one query result and loads each item: the slice thins the keys, the
    // observers decorate the item about to be yielded, the filters reject loaded
    // items. Walks its own copy of the query in place; the prefix may detach it
    // between two items, which changes nothing of what follows.
    // REQUIRES: the interpreter lock and the API mutex.
    class ObjectIterator : public ObjectIterable
    {
    public:
        // The observers of the walk and the current item's decorations (borrowed
        // from the observers, one per observer).
        struct Decoration
        {
            ObserverList m_query_observers;
            std::vector<PyObject *> m_decorators;

            Decoration() = default;
            explicit Decoration(ObserverList &&observers);
        };

        // Over a fresh copy of the iterable's query, with `filters` after its own.
        ObjectIterator(const ObjectIterable &iterable, const FilterList &filters);
        ObjectIterator(swine_ptr<Fixture> fixture, std::unique_ptr<QueryIterator> &&query,
                       std::shared_ptr<Class> type, python::py_type lang_type, ObserverList &&observers,
                       FilterList filters, const SliceDef &slice);
        ObjectIterator(swine_ptr<Fixture> fixture, std::unique_ptr<SortedQuery> &&query,
                       std::shared_ptr<Class> type, python::py_type lang_type, ObserverList &&observers,
                       FilterList filters, const SliceDef &slice);

        // The next accepted item, or empty at the end (it stays there). Loading
        // or filter failures propagate; the iterator is then past that key.
        virtual python::py_object next();
        // The object at the address as this walk yields it.
        python::py_object unload(std::uint64_t address) const;
        // Up to n keys passed without loading; the number passed.
        std::uint64_t skip(std::uint64_t n);
        // Lets go of cached index blocks; the position is kept.
        void detach();

        bool isEnd() const { return m_slice.isEnd(); }
        // The current item's decorations: empty without observers.
        const std::vector<PyObject *> &getDecorators() const { return m_decoration.m_decorators; }

    protected:
        FT_IteratorBase *m_iterator;
        // The walked query when it is the FT one: its current key is the next
        // item's (while the slice steps by one).
        const QueryIterator *m_query;
        Decoration m_decoration;
        Slice m_slice;

        // Fills the decorations of the item about to be passed.
        void decorate();
        // unload with the walk's fixture, locked by the caller: a walk locks it
        // once per item. `ahead` is the address the walk reads next, if known.
        virtual python::py_object unloadIn(swine_ptr<Fixture> &fixture, std::uint64_t address,
                                           std::optional<std::uint64_t> ahead) const;
    };

    // Calls callback(ordinal, item) for every requested position of the result,
    // the ordinal being the position's index in `indices`; the result is walked
    // once. IndexException "Index " + index + " out of range" past the end (the
    // calls made so far stay made). Positions count accepted items, as getSize.
    void getItemsByIndices(const ObjectIterable &iterable, const std::vector<std::uint64_t> &indices,
                           const std::function<void(std::uint32_t, PyObject *)> &callback);

}
