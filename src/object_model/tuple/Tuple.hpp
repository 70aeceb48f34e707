#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "bindings/python/shared_py_object.hpp"
#include "core/vspace/v_object.hpp"
#include "object_model/ObjectBase.hpp"
#include "object_model/list/BaseIterator.hpp"
#include "object_model/tuple/o_tvx_tuple.hpp"

namespace tvx
{
    class FixtureLock;
}

namespace tvx::object_model
{

    class TupleIterator;

    // The store's own tuple: n typed items in one record (o_tvx_tuple) at a unique
    // address, written once right after creation (setItem) and read many times.
    // index and count match as Python's tuple does: identity, then equality;
    // operator== compares values as the list's does.
    //
    // moveTo re-creates the items in the target: plain values are copied, every
    // other item is read back as a Python value and stored anew in the target
    // (strings and bytes get records there, a memo object of the source becomes
    // a long weak reference); a stored list, tuple or byte array that only this
    // tuple references moves with it. The items are checked before anything
    // changes: a nested collection that anything else references refuses the
    // move with InputException "<type> referenced in its prefix cannot be moved
    // to another fixture", a nested list with items with "List with items cannot
    // be moved to another fixture". After the move the source's records are freed.
    // Failures: InputException "Index out of range: " + index (getItem, setItem);
    // "Item is not in a list "; BadAddressException "Invalid address access" for a
    // record that does not fit its allocation.
    // REQUIRES: the API mutex and the interpreter lock.
    class Tuple : public ObjectBase<Tuple, v_object<o_tvx_tuple>, StorageClass::TVX_TUPLE>
    {
        using super_t = ObjectBase<Tuple, v_object<o_tvx_tuple>, StorageClass::TVX_TUPLE>;

    public:
        using ObjectSharedPtr = python::shared_py_object<PyObject *>;

        struct tag_new_tuple
        {
        };

        Tuple() = default;
        // A new tuple of n unset items, registered with the collector as new.
        Tuple(swine_ptr<Fixture> &fixture, tag_new_tuple, std::size_t n, FlagSet<AccessOptions> access_mode = {});
        Tuple(swine_ptr<Fixture> &fixture, Address address, FlagSet<AccessOptions> access_mode = {});
        // The copy that moveTo makes in the target (see the class comment); a
        // failure frees what it made there and leaves `other` as it was.
        Tuple(tag_no_gc, swine_ptr<Fixture> &fixture, const Tuple &other);
        ~Tuple();

        void moveTo(swine_ptr<Fixture> &target);

        std::size_t size() const { return getData()->size(); }
        void setItem(FixtureLock &lock, std::size_t index, ObjectSharedPtr value);
        ObjectSharedPtr getItem(std::size_t index) const;
        std::size_t count(PyObject *value) const;
        std::size_t index(PyObject *value) const;

        // The items inside the mapped record.
        const o_typed_item *begin() const { return getData()->items().items(); }
        const o_typed_item *end() const { return begin() + size(); }

        std::shared_ptr<TupleIterator> getIterator(PyObject *lang_owner) const;

        bool operator==(const Tuple &other) const;
        bool operator!=(const Tuple &other) const { return !(*this == other); }

        // Releases every member and frees the record.
        void destroy();

        FlagSet<AccessOptions> getMemberAccess() const { return getAccessMode() & AccessOptions::no_cache; }
        void incRef();
        bool decRef();
        bool hasRefs() const;
        // Whether this tuple's only reference is one object reference.
        bool hasOneRef() const;

        // Throws what moving the tuple into another prefix would refuse, changing
        // nothing (the class comment).
        void checkMovable() const;

        ObjectSharedPtr unload(swine_ptr<Fixture> &fixture, const o_typed_item &item) const;
    };

    // Walks the tuple's items by index; restore() has nothing to do (a tuple never
    // changes). An index, not a pointer: a refresh or commit may map the record
    // anew, elsewhere.
    class TupleIterator final : public BaseIterator<TupleIterator, Tuple, std::size_t>
    {
        using super_t = BaseIterator<TupleIterator, Tuple, std::size_t>;

    public:
        TupleIterator(std::size_t position, const Tuple &tuple, PyObject *lang_owner);

        // REQUIRES: !is_end().
        ObjectSharedPtr next() override;
        void restore() override {}
        bool is_end() const { return m_iterator >= m_collection->size(); }
    };

}
