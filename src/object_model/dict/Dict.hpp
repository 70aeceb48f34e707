#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "bindings/python/PyForward.hpp"
#include "bindings/python/shared_py_object.hpp"
#include "object_model/ObjectBase.hpp"
#include "object_model/dict/o_mutable_dict.hpp"
#include "object_model/list/weak_vector.hpp"
#include "object_model/set/CollectionIndex.hpp"
#include "object_model/set/HashEntryCache.hpp"
#include "object_model/value/StorageClass.hpp"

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
    class Dict : public ObjectBase<Dict, v_object<o_mutable_dict>, StorageClass::TVX_DICT>
    {
        using super_t = ObjectBase<Dict, v_object<o_mutable_dict>, StorageClass::TVX_DICT>;

    public:
        using types = HashIndexTypes<o_pair_item>;
        using collision_index_t = types::collision_index_t;
        using entry_t = types::entry_t;
        using hash_index_t = types::hash_index_t;
        using const_iterator = hash_index_t::const_iterator;
        using ObjectPtr = PyObject *;
        using ObjectSharedPtr = python::shared_py_object<PyObject *>;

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
        std::uint64_t size() const;
        const_iterator find(std::uint64_t hash) const { return index().find(hash); }
        const_iterator begin() const { return index().begin(); }
        const_iterator end() const { return index().end(); }
        // The first entry whose hash is not below `hash`, or the end.
        const_iterator lowerBound(std::uint64_t hash) const;

        // A registered KEYS iterator at the first pair, holding `owner`.
        std::shared_ptr<DictIterator> getIterator(ObjectPtr owner);
        // Registers an iterator made elsewhere (a view's).
        void registerIterator(const std::shared_ptr<DictIterator> &iterator);
        void restoreIterators();

        void commit() const;
        void detach();
        void unrefMembers() const;
        void destroy();
        // The collector cuts a dead instance (made in a cancelled section) off its
        // storage: the hash index handle and its copy go with the record handle.
        static void markDeadOp(void *instance);
        // InputException "Dict with items cannot be moved to another fixture" for a
        // dict with pairs; an empty one moves (ObjectBase::moveTo).
        void moveTo(swine_ptr<Fixture> &target);

        // The object-reference count in the record header: one more, one less (true
        // when no reference of either kind is left), whether any is held.
        void incRef() { this->modify().m_header.incRef(false); }
        bool decRef() { return this->modify().m_header.decRef(false); }
        bool hasRefs() const { return (*this)->m_header.hasRefs(); }

        FlagSet<AccessOptions> getMemberAccess() const { return this->getAccessMode() & AccessOptions::no_cache; }
        collision_index_t openIndex(const entry_t &entry) const;

    private:
        std::optional<hash_index_t> m_hash_index;
        // Read by the const lookups.
        mutable HashEntryCache<types::entry_addr_t> m_entries;
        weak_vector<DictIterator> m_iterators;
        // Counts this handle's changes (each ends in restoreIterators): a lookup
        // whose comparison changed the dict starts again.
        std::uint64_t m_changes = 0;

        struct Match;
        // The place of the hash's collision index into `at`; false when the hash
        // has no entry (through the entry cache when it answers).
        bool findPlace(std::uint64_t hash, types::entry_addr_t &at) const;
        void insertEntry(const entry_t &entry);
        // The pair of an equal key, if any. An empty fixture is taken from the
        // handle once a key has to be unloaded.
        std::optional<Match> lookup(swine_ptr<Fixture> &fixture, std::uint64_t hash, ObjectPtr key) const;
        const hash_index_t &index() const;
        void createIndex(Fixture &fixture);
        // Fills this new dict with copies of the other's pairs.
        void initWith(const Dict &other);
        void takeOut(std::uint64_t hash, collision_index_t &index, const o_pair_item &pair);
        void rewrite(std::uint64_t hash, const collision_index_t &index);
        void freeCollisionIndexes() const;
    };

}
