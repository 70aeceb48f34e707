#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "object_model/hashed/HashedCollection.hpp"
#include "object_model/set/o_weak_set.hpp"

namespace tvx
{
    class FixtureLock;
}

namespace tvx::object_model
{

    class WeakSetIterator;

    // The store's weak set: memo objects held without a reference, referenced by
    // other stored objects as TVX_WEAK_SET. Filed as the set files its members
    // (hash index, collision indexes ordered by word, then storage class), with
    // weak items: OBJECT_WEAK_REF (the unique address) for an object of the weak
    // set's prefix, OBJECT_LONG_WEAK_REF (a long weak reference record the weak
    // set owns) for one of another prefix.
    //
    // A member whose memo object is gone (it unloads as an expired reference) is
    // dead: it stays stored and counts in the record's size, but size() does not
    // count it, no lookup matches it and iteration skips it. Removing a member,
    // clear and destroy free the long weak reference records of what they drop.
    // REQUIRES: the API mutex and the interpreter lock around every call; a
    // FixtureLock of the weak set's fixture around the mutating ones (the caller
    // marks the weak set modified first, beginModify).
    class WeakSet
        : public HashedCollection<WeakSet, o_weak_set, StorageClass::TVX_WEAK_SET, o_typed_item, WeakSetIterator>
    {
        using super_t =
            HashedCollection<WeakSet, o_weak_set, StorageClass::TVX_WEAK_SET, o_typed_item, WeakSetIterator>;

    public:
        // An empty handle (what a released wrapper holds).
        WeakSet() = default;
        // A new empty weak set, registered with the fixture's collector as new.
        explicit WeakSet(swine_ptr<Fixture> &fixture, FlagSet<AccessOptions> access_mode = {});
        // Opens the stored weak set. BadAddressException "Invalid address access"
        // when its record does not fit the allocation at the address.
        WeakSet(swine_ptr<Fixture> &fixture, Address address, FlagSet<AccessOptions> access_mode = {});
        // An empty weak set in the fixture, not registered (the copy a move makes).
        WeakSet(tag_no_gc, swine_ptr<Fixture> &fixture, const WeakSet &other);
        // A drop that fails (damaged storage) is reported on stderr; the storage stays.
        ~WeakSet();

        // Lets go of this weak set (dropped, its members released, when nothing
        // refers to it) and takes the other over (takeOverCollection). The
        // language cache is the caller's to keep in step.
        WeakSet &operator=(WeakSet &&other);

        // Adds the memo object (or a weak proxy's target) unless an equal live
        // member exists. InputException "weak_set only accepts memo object
        // instances" for any other kind of value, "Expected a memo object" for an
        // expired reference; a failure leaves the weak set unchanged.
        void append(FixtureLock &lock, std::uint64_t hash, ObjectPtr value);
        // The same without the update notice; true when the value was added.
        bool append(swine_ptr<Fixture> &fixture, std::uint64_t hash, ObjectPtr value);
        // Whether a live member under the hash compares equal to the value.
        bool hasItem(std::int64_t hash, ObjectPtr value) const;
        // Removes the equal live member (freeing its long weak reference record);
        // false when there is none.
        bool remove(FixtureLock &lock, std::uint64_t hash, ObjectPtr value);
        // Adds every live member of another weak set of the same prefix.
        void insert(const WeakSet &other);
        // Drops every member, dead ones too.
        void clear(FixtureLock &lock);

        // The number of live members: every stored member is unloaded to tell.
        // InternalException "Object instance inaccessible" for a weak set cut off
        // its storage (made in a cancelled section), as for every read.
        std::uint64_t size() const;

        // A registered iterator at the first live member, holding `owner` (may be null).
        std::shared_ptr<WeakSetIterator> getIterator(ObjectPtr owner);

        // Weak members hold no references: nothing to release.
        void unrefMembers() const {}
        // Frees the long weak reference records, the collision indexes, the hash
        // index and the record.
        void destroy();
        // InputException "WeakSet with items cannot be moved to another fixture"
        // while the record counts members (dead ones too); an empty one moves
        // (ObjectBase::moveTo).
        void moveTo(swine_ptr<Fixture> &target);

        // The weak item for a memo object or a weak proxy: the unique address for
        // OBJECT_WEAK_REF, a new long weak reference record for
        // OBJECT_LONG_WEAK_REF. InputException "Failed to construct weak proxy"
        // when no proxy can be made.
        static o_typed_item createWeakTypedItem(swine_ptr<Fixture> &fixture, ObjectPtr value,
                                                StorageClass storage_class, FlagSet<AccessOptions> access_mode);

        // The members added and not removed, dead ones included.
        std::uint64_t storedCount() const { return recordSize(); }
        // The member as a Python object: the memo object, or an expired reference.
        // IOException "Data decoding error: corrupt data detected" for an item of
        // neither weak class.
        ObjectSharedPtr unloadItem(swine_ptr<Fixture> &fixture, const o_typed_item &item) const;

    private:
        // The live member equal to value under the hash, if any.
        std::optional<o_typed_item> lookup(swine_ptr<Fixture> &fixture, std::uint64_t hash, ObjectPtr value) const;
        // Files a made item under the hash; false (and the item released) when the
        // same item is already there.
        bool place(swine_ptr<Fixture> &fixture, std::uint64_t hash, const o_typed_item &item);
        // Frees every member's long weak reference record and the collision
        // indexes of forms 2 to 6; the hash index stays as it is.
        void freeMembers() const;
    };

    extern template class HashedCollection<WeakSet, o_weak_set, StorageClass::TVX_WEAK_SET, o_typed_item,
                                           WeakSetIterator>;

}
