#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "bindings/python/TypeId.hpp"
#include "object_model/hashed/HashedCollection.hpp"
#include "object_model/set/o_tvx_set.hpp"

namespace tvx
{
    class FixtureLock;
}

namespace tvx::object_model
{

    class SetIterator;

    // The store's own set: distinct Python values in a prefix, referenced by other
    // stored objects as TVX_SET. The caller hashes every value (getPyHash) and
    // passes the hash with it; a value is a member when a member under the same
    // hash compares equal to it (PyToolkit::compare, on the unloaded member).
    //
    // Members are filed in two levels: the hash index (one 18-byte entry per
    // distinct hash: the hash, the collision index's address value, its form) and
    // per hash a collision index of typed items ordered by word, then storage
    // class. Most hashes hold one member, kept inside its entry (form 1); 2-4
    // members take a record of exactly that many items, up to 48 a sorted vector,
    // beyond a b-index. Forms 5 and 6 never shrink back.
    //
    // Members are created and unloaded with the set's no_cache option only.
    // Iterators handed out are restored after every mutation: they resume at the
    // first member not yet returned, in (hash, item) order.
    // REQUIRES: the API mutex and the interpreter lock around every call; a
    // FixtureLock of the set's fixture around the mutating ones (the caller marks
    // the set modified first, beginModify).
    class Set : public HashedCollection<Set, o_tvx_set, StorageClass::TVX_SET, o_typed_item, SetIterator>
    {
        using super_t = HashedCollection<Set, o_tvx_set, StorageClass::TVX_SET, o_typed_item, SetIterator>;

    public:
        // An empty handle (what a released wrapper holds).
        Set() = default;
        // A new empty set, registered with the fixture's collector as new.
        explicit Set(swine_ptr<Fixture> &fixture, FlagSet<AccessOptions> access_mode = {});
        // Opens the stored set. BadAddressException "Invalid address access" when
        // its record does not fit the allocation at the address.
        Set(swine_ptr<Fixture> &fixture, Address address, FlagSet<AccessOptions> access_mode = {});
        // An empty set in the fixture, not registered (the copy a move makes).
        Set(tag_no_gc, swine_ptr<Fixture> &fixture, const Set &other);
        // A drop that fails (damaged storage) is reported on stderr; the storage stays.
        ~Set();

        // Lets go of this set (dropped, its members released, when nothing
        // refers to it) and takes the other over (takeOverCollection). The
        // language cache is the caller's to keep in step.
        Set &operator=(Set &&other);

        // Adds the value unless an equal member exists. A failure to make the
        // member leaves the set unchanged.
        void append(FixtureLock &lock, std::uint64_t hash, ObjectPtr value);
        // The same without the update notice; true when the value was added.
        bool append(swine_ptr<Fixture> &fixture, std::uint64_t hash, ObjectPtr value);
        bool hasItem(std::int64_t hash, ObjectPtr value) const;
        // The equal member as a new reference, or empty.
        ObjectSharedPtr getItem(std::uint64_t hash, ObjectPtr value) const;
        // Removes and releases the equal member; false when there is none.
        bool remove(FixtureLock &lock, std::uint64_t hash, ObjectPtr value);
        // Removes the member of the smallest hash (and, in it, the first item) and
        // returns it; its stored value is released once the Python value is made.
        // Empty when the set is empty.
        ObjectSharedPtr pop(FixtureLock &lock);
        // Adds every member of another set of the same prefix, under its hash.
        void insert(const Set &other);
        // Releases every member and frees every collision index.
        void clear(FixtureLock &lock);

        // InternalException "Object instance inaccessible" once cut off its storage.
        std::uint64_t size() const { return recordSize(); }

        // A registered iterator at the first member, holding `owner` (may be null).
        std::shared_ptr<SetIterator> getIterator(ObjectPtr owner);

        // Releases the stored value of every member; the members stay.
        void unrefMembers() const;
        // Releases every member, frees the collision indexes, the hash index and
        // the record.
        void destroy();
        // InputException "Set with items cannot be moved to another fixture" for a
        // set with members; an empty one moves (ObjectBase::moveTo).
        void moveTo(swine_ptr<Fixture> &target);

        // The entry of a new hash: a one-member collision index, inside the entry.
        static entry_t createSetItem(swine_ptr<Fixture> &fixture, std::uint64_t hash, ObjectPtr value,
                                     FlagSet<AccessOptions> access_mode);

    private:
        struct Match;
        // The member equal to value under the hash (its item and unloaded
        // object), if any. An empty fixture is taken from the handle once a
        // member has to be unloaded.
        std::optional<Match> lookup(swine_ptr<Fixture> &fixture, std::uint64_t hash, ObjectPtr value) const;
        // Files a made item under the hash; false (and the item released) when an
        // item equivalent to it is already there.
        bool place(swine_ptr<Fixture> &fixture, std::uint64_t hash, const o_typed_item &item);
    };

    extern template class HashedCollection<Set, o_tvx_set, StorageClass::TVX_SET, o_typed_item, SetIterator>;

}
