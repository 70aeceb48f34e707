#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "bindings/python/shared_py_object.hpp"
#include "core/collections/vector/v_bvector.hpp"
#include "object_model/ObjectBase.hpp"
#include "object_model/list/BaseIterator.hpp"
#include "object_model/list/weak_vector.hpp"
#include "object_model/value/o_typed_item.hpp"

namespace tvx
{
    class FixtureLock;
}

namespace tvx::object_model
{

    class ListIterator;

    // The store's own list: a block vector of typed items at a unique address
    // (the vector's root record carries the 12-byte object header), shown to
    // Python as List. Items are stored and read through the member tables with
    // the list's no_cache bit; item i is element i of the vector.
    //
    // Mutations (append, setItem, pop, swapAndPop, clear) restore every live
    // iterator (see BaseIterator); removals release what the removed items held,
    // pop and swapAndPop too, pop after it made the Python value it returns.
    // index and count match as Python's list does: identity, then equality
    // (PyToolkit::compare, "Comparison failed" when it raises); operator==
    // compares values (items with equal storage class and word are equal
    // unloaded, any other pair is unloaded and compared).
    // Failures: IndexException "Index out of range: " + index; InputException
    // "Item is not in a list "; InputException "List with items cannot be moved
    // to another fixture"; InternalException "Object instance inaccessible" once
    // the fixture is gone. A failed creation of a member leaves the list as it was.
    // REQUIRES: the API mutex and the interpreter lock; a FixtureLock on the
    // list's fixture for every mutation.
    class List : public ObjectBase<List, v_bvector<o_typed_item>, StorageClass::TVX_LIST>
    {
        using super_t = ObjectBase<List, v_bvector<o_typed_item>, StorageClass::TVX_LIST>;

    public:
        using ObjectSharedPtr = python::shared_py_object<PyObject *>;

        // A null list (the payload left in a released wrapper).
        List() = default;
        // A new, empty list in the fixture, registered with its collector as new.
        List(swine_ptr<Fixture> &fixture, FlagSet<AccessOptions> access_mode = {});
        // Opens the stored list at the address.
        List(swine_ptr<Fixture> &fixture, Address address, FlagSet<AccessOptions> access_mode = {});
        // A new list in the fixture holding the other's items in order, each
        // member copied (copyMember); registered as new. REQUIRES: `other` lives in
        // the same fixture.
        List(swine_ptr<Fixture> &fixture, const List &other);
        // The copy that moveTo makes: not registered. Only an empty list moves.
        List(tag_no_gc, swine_ptr<Fixture> &fixture, const List &other);
        ~List();

        // Places a copy of this list (in the fixture) at `at`.
        List *copy(void *at, swine_ptr<Fixture> &fixture) const;

        // InputException "List with items cannot be moved to another fixture".
        void moveTo(swine_ptr<Fixture> &target);

        void append(FixtureLock &lock, ObjectSharedPtr value);
        // With a value: replaces item i; without (null): deletes it, the later
        // items moving down one place.
        void setItem(FixtureLock &lock, std::uint64_t index, PyObject *value);
        ObjectSharedPtr getItem(std::uint64_t index) const;
        ObjectSharedPtr pop(FixtureLock &lock, std::uint64_t index);
        // Removes the items at the indexes: the last item fills each freed place.
        void swapAndPop(FixtureLock &lock, const std::vector<std::uint64_t> &indexes);
        void clear(FixtureLock &lock);

        std::uint64_t index(PyObject *value) const;
        std::uint64_t count(PyObject *value) const;

        bool operator==(const List &other) const;
        bool operator!=(const List &other) const { return !(*this == other); }

        // A registered iterator at index 0, holding a reference to `lang_owner`.
        std::shared_ptr<ListIterator> getIterator(PyObject *lang_owner) const;
        void restoreIterators();

        // Drops the cached blocks and the record's mapping; iterators keep theirs.
        void detach() const;
        void commit() const;
        // Releases every item's member; the items stay.
        void clearMembers() const;
        // Releases every member and frees the vector.
        void destroy();

        // What members of this list are created and read with.
        FlagSet<AccessOptions> getMemberAccess() const { return getAccessMode() & AccessOptions::no_cache; }
        // The header's object-reference count, for the member rows.
        void incRef();
        bool decRef();
        bool hasRefs() const;
        bool hasOneRef() const;

    private:
        mutable weak_vector<ListIterator> m_iterators;

        o_typed_item makeItem(FixtureLock &lock, PyObject *value) const;
        ObjectSharedPtr unload(swine_ptr<Fixture> &fixture, const o_typed_item &item) const;
        bool matches(swine_ptr<Fixture> &fixture, const o_typed_item &item, PyObject *value) const;
    };

    // An iterator over a List: the index of the next item (the number of items
    // returned so far) and a block-vector iterator there. restore() re-seeks that
    // index, or the end when the list is now shorter (keeping the index, so that
    // items appended before the end was seen are still returned, as Python's list
    // iterator does). Once is_end() has answered true it stays true.
    class ListIterator final : public BaseIterator<ListIterator, List, v_bvector<o_typed_item>::const_iterator>
    {
        using super_t = BaseIterator<ListIterator, List, v_bvector<o_typed_item>::const_iterator>;

    public:
        ListIterator(v_bvector<o_typed_item>::const_iterator iterator, const List &list, PyObject *lang_owner);

        // REQUIRES: !is_end().
        ObjectSharedPtr next() override;
        void restore() override;
        bool is_end() const;

        std::uint64_t getIndex() const { return m_index; }

    private:
        std::uint64_t m_index = 0;
        mutable bool m_ended = false;
    };

}
