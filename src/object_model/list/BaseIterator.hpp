#pragma once

#include <utility>

#include "bindings/python/shared_py_object.hpp"
#include "core/memory/AccessOptions.hpp"
#include "object_model/list/weak_vector.hpp"

namespace tvx::object_model
{

    // The base of the iterators of the stored collections (list, tuple, set, weak
    // set, dict). `It` is the concrete iterator, `C` the collection, `IterT` the
    // collection's own position type (the list's block-vector const iterator, the
    // tuple's item pointer, ...).
    //
    // The restore protocol, shared by every mutable collection:
    // - the collection registers each iterator it hands out in a weak_vector
    //   (getIterator); the Python object wrapping the iterator owns it through a
    //   std::shared_ptr made from the concrete type (there is no virtual
    //   destructor, none is ever deleted through this base);
    // - after each of its own mutations the collection calls restoreIterators():
    //   cleanup, then restore() on every live iterator in registration order;
    //   restore() re-positions the iterator at the first member it has not yet
    //   returned (for the list: the index it would read next), or at the end;
    // - a collection whose pages are detached marks its iterators (detach()),
    //   without cleanup; whoever reads a marked iterator next (its own next(),
    //   the Python layer's end test) calls restoreIfDetached() first;
    // - an iterator that has reported its end stays ended, whatever is added later.
    // The iterator holds one reference to the collection's Python object, which
    // keeps the collection alive while the iterator exists.
    // REQUIRES: the API mutex and the interpreter lock around every call.
    template <typename It, typename C, typename IterT> class BaseIterator
    {
    public:
        using ObjectSharedPtr = python::shared_py_object<PyObject *>;

        BaseIterator(const BaseIterator &) = delete;
        BaseIterator &operator=(const BaseIterator &) = delete;

        // The item at the position as a new Python object; advances.
        virtual ObjectSharedPtr next() = 0;
        // Re-positions after the collection changed.
        virtual void restore() = 0;

        // Marks the iterator: its next read restores it first.
        void detach() { m_detached = true; }
        bool isDetached() const { return m_detached; }

        void restoreIfDetached()
        {
            if (m_detached) {
                restore();
                m_detached = false;
            }
        }

        const C &getCollection() const { return *m_collection; }

    protected:
        // Takes a reference of its own to `lang_owner` (may be null).
        BaseIterator(IterT iterator, const C &collection, PyObject *lang_owner, FlagSet<AccessOptions> access_mode)
            : m_iterator(std::move(iterator))
            , m_collection(&collection)
            , m_lang_owner(ObjectSharedPtr::fromBorrowed(lang_owner))
            , m_access_mode(access_mode & AccessOptions::no_cache)
        {
        }

        // Never deleted through the base.
        ~BaseIterator() = default;

        IterT m_iterator;
        const C *m_collection;
        ObjectSharedPtr m_lang_owner;
        FlagSet<AccessOptions> m_access_mode;
        bool m_detached = false;
    };

    // The collection's side of the protocol: after a mutation, every live iterator
    // is restored (nothing when none was ever registered).
    template <typename T> void restoreIterators(weak_vector<T> &iterators)
    {
        if (iterators.empty()) {
            return;
        }
        iterators.cleanup();
        if (iterators.empty()) {
            return;
        }
        iterators.forEach([](T &iterator) { iterator.restore(); });
    }

    // After a detach: every live iterator is marked (no cleanup).
    template <typename T> void detachIterators(weak_vector<T> &iterators)
    {
        iterators.forEach([](T &iterator) { iterator.detach(); });
    }

}
