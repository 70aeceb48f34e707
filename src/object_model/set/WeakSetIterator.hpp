#pragma once

#include <cstdint>
#include <exception>

#include "object_model/hashed/HashedIterator.hpp"
#include "object_model/set/WeakSet.hpp"

namespace tvx::object_model
{

    // Walks a stored weak set in the set's order (hashes ascending, within one
    // hash the collision-index order), skipping dead members. The next live
    // member is kept unloaded (prefetched) from the end test that found it to the
    // next() that returns it: one that dies in between is still returned. A
    // member that fails to load fails that end test; the next one goes on past it.
    //
    // After a change of the weak set, restore() resumes at the first member not
    // yet returned: the walk goes back to the prefetched member's place (the
    // first hash not below its hash and, under that same hash, the first item not
    // below its item) and the next member is prefetched again on the next read,
    // so that a removed member is not returned and one added ahead is. An
    // iterator at its end stays there.
    // REQUIRES: as for the weak set.
    class WeakSetIterator : public HashedIterator<WeakSetIterator, WeakSet, o_typed_item>
    {
        using super_t = HashedIterator<WeakSetIterator, WeakSet, o_typed_item>;

    public:
        // At the first live member (unloaded here). A member that fails to load
        // fails the first is_end() instead, which the walk goes on past.
        WeakSetIterator(WeakSet::const_iterator iterator, const WeakSet &set, PyObject *lang_owner);
        ~WeakSetIterator();

        // The prefetched member (a new reference); the one after it is fetched by
        // the next is_end(). REQUIRES: !is_end().
        ObjectSharedPtr next() override;
        void restore() override;

        // Restores a detached iterator and prefetches what a restore left to fetch.
        bool is_end();

    private:
        // The walk's place (m_current under m_current_hash) is the item examined
        // next; the next live member is kept here, already unloaded (null at the
        // end and while a restore left it to fetch).
        ObjectSharedPtr m_prefetched;
        // Where the prefetched member stands.
        std::uint64_t m_prefetched_hash = 0;
        o_typed_item m_prefetched_item;
        // The next member is still to be fetched from the walk's place (after a
        // restore, or an unload that failed).
        bool m_fetch_pending = false;
        // The failure of the first prefetch (the constructor's), raised by the
        // first end test.
        std::exception_ptr m_failure;

        // Unloads items from the walk's place on until a live one is found or the
        // walk ends.
        void prefetchNext();
    };

}
