#pragma once

#include <memory>

#include "bindings/python/PyForward.hpp"
#include "core/collections/full_text/FT_Iterator.hpp"

namespace tvx::object_model
{

    // Watches one node of a query tree and names, for the item the walk is about
    // to yield, its decoration (the tag a split matched).
    class QueryObserver
    {
    public:
        using QueryIterator = FT_Iterator<UniqueAddress, UniqueAddress>;

        virtual ~QueryObserver() = default;

        // Borrowed; valid while this observer lives. REQUIRES: the observed query
        // is not at its end.
        virtual PyObject *getDecoration() const = 0;
        // The same observer over the same node (found by its UID) in another copy
        // of the query tree, which must outlive it.
        virtual std::unique_ptr<QueryObserver> rebase(QueryIterator &tree) const = 0;
    };

}
