#pragma once

#include <cstdint>
#include <memory>
#include <unordered_map>
#include <utility>

#include "bindings/python/shared_py_object.hpp"
#include "core/collections/full_text/FT_ORXIterator.hpp"
#include "object_model/tags/QueryObserver.hpp"

namespace tvx::object_model
{

    // Watches an OR node of a split query: the decoration of an item is the one
    // given with the inner iterator that supplies the node's current key.
    class OR_QueryObserver : public QueryObserver
    {
    public:
        using OR_Node = FT_JoinORXIterator<UniqueAddress, UniqueAddress>;
        using DecorationMap = std::unordered_map<std::uint64_t, python::py_object>;

        // REQUIRES: `node` outlives the observer.
        OR_QueryObserver(const OR_Node *node, DecorationMap decorations);

        // InternalException "Split query decoration not found" when the current
        // key's iterator has none.
        PyObject *getDecoration() const override;
        // The same InternalException when the tree has no node of the observed
        // node's UID (the tree is not a copy of the observed one).
        std::unique_ptr<QueryObserver> rebase(QueryIterator &tree) const override;

    private:
        const OR_Node *m_node;
        DecorationMap m_decorations;
    };

    // Builds the OR (exclusive: ORX, each key once) of decorated iterators and its
    // observer.
    class OR_QueryObserverBuilder
    {
    public:
        using QueryIterator = QueryObserver::QueryIterator;

        explicit OR_QueryObserverBuilder(bool exclusive);

        // A null iterator is dropped; a decoration under a UID taken already
        // replaces the earlier one.
        void add(std::unique_ptr<QueryIterator> &&iterator, python::py_object decoration);
        // The OR/ORX node (also around a single iterator; null when none was added)
        // and its observer; the builder is left empty.
        std::pair<std::unique_ptr<QueryIterator>, std::unique_ptr<QueryObserver>> release(int direction,
                                                                                        bool defer = false);

    private:
        FT_OR_ORXIteratorFactory<UniqueAddress, UniqueAddress> m_factory;
        OR_QueryObserver::DecorationMap m_decorations;
    };

}
