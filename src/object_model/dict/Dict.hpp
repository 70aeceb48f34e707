#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "object_model/dict/o_mutable_dict.hpp"
#include "object_model/hashed/HashedCollection.hpp"

namespace tvx
{
    class FixtureLock;
}

namespace tvx::object_model
{

    class DictIterator;

    // The store's own dict: pairs of stored members in a prefix, referenced by
    // other stored objects as TVX_DICT. As the stored set (Set.hpp) it files pairs
    // under the caller's hash of the key in a hash index (27-byte entries) and a
    // collision index per hash, ordered by the key item (word, then storage
    // class); keys are equal when PyToolkit::compare says so.
    //
    // Keys and values are created and unloaded with the dict's no_cache option
    // only. Iterators are restored after every mutation as the set's are.
    // REQUIRES: the API mutex and the interpreter lock around every call; a
    // FixtureLock of the dict's fixture around the mutating ones.
    class Dict : public HashedCollection<Dict, o_mutable_dict, StorageClass::TVX_DICT, o_pair_item, DictIterator>
    {
        using super_t = HashedCollection<Dict, o_mutable_dict, StorageClass::TVX_DICT, o_pair_item, DictIterator>;

    public:
        // An empty handle (what a released wrapper holds).
        Dict() = default;
        explicit Dict(swine_ptr<Fixture> &fixture, FlagSet<AccessOptions> access_mode = {});
        // Opens the stored dict; BadAddressException "Invalid address access" when
        // its record does not fit the allocation at the address.
        Dict(swine_ptr<Fixture> &fixture, Address address, FlagSet<AccessOptions> access_mode = {});
        // A new dict holding the other's pairs (initWith), registered as new.
        // REQUIRES: the other lives in the same prefix, or is empty.
        Dict(swine_ptr<Fixture> &fixture, const Dict &other);
        // The same, not registered (the copy a move makes).
        Dict(tag_no_gc, swine_ptr<Fixture> &fixture, const Dict &other);
        // A drop that fails (damaged storage) is reported on stderr; the storage stays.
        ~Dict();

        // Builds the copy of this dict in `at` (memory for one Dict); returns it.
        Dict *copy(void *at, swine_ptr<Fixture> &fixture) const;

        // Stores the pair. An equal key already stored stays (as in Python's dict)
        // and takes the new value, the old value released; a null value removes the
        // key's pair. When the value cannot be made, the key made for it is
        // released and nothing changes. Python code that making an item runs may
        // change the dict: the pair goes where the key is once the items are made.
        // With `keep_existing` (setdefault), a key found stored, also one that such
        // code added, keeps its value and the items made are released.
        void setItem(FixtureLock &lock, std::uint64_t hash, ObjectPtr key, ObjectPtr value,
                     bool keep_existing = false);
        // The value of the key as a new reference, or empty.
        ObjectSharedPtr getItem(std::uint64_t hash, ObjectPtr key) const;
        bool hasItem(std::int64_t hash, ObjectPtr key) const;
        // Removes the key's pair and returns its value (released once it is made);
        // empty when the key is absent.
        ObjectSharedPtr pop(std::uint64_t hash, ObjectPtr key);
        // Releases every key and value and frees every collision index.
        void clear();

        // InternalException "Object instance inaccessible" once cut off its storage.
        std::uint64_t size() const { return recordSize(); }

        // A registered KEYS iterator at the first pair, holding `owner`.
        std::shared_ptr<DictIterator> getIterator(ObjectPtr owner);
        // Registers an iterator made elsewhere (a view's).
        using super_t::registerIterator;

        void unrefMembers() const;
        void destroy();
        // InputException "Dict with items cannot be moved to another fixture" for a
        // dict with pairs; an empty one moves (ObjectBase::moveTo).
        void moveTo(swine_ptr<Fixture> &target);

    private:
        // The pair of an equal key, if any. An empty fixture is taken from the
        // handle once a key has to be unloaded.
        std::optional<o_pair_item> lookup(swine_ptr<Fixture> &fixture, std::uint64_t hash, ObjectPtr key) const;
        // Fills this new dict with copies of the other's pairs.
        void initWith(const Dict &other);
    };

    extern template class HashedCollection<Dict, o_mutable_dict, StorageClass::TVX_DICT, o_pair_item, DictIterator>;

}
