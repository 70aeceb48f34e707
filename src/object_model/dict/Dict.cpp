/*
 * Stores key and value pairs as typed items, grouped by key hash in m_core, with the pair count in
 * the record. Each stored item holds a member reference that must be released once when it leaves.
 * Changes therefore follow one order: make the new items, change the core, then release what was
 * displaced and restore the iterators. Lookups may have to unload members to compare keys, and
 * making items may run Python code, so a found place is valid only while the core is unchanged.
 */
#include "object_model/dict/Dict.hpp"

#include <Python.h>

#include <new>
#include <utility>
#include <vector>

#include "bindings/python/PyToolkit.hpp"
#include "core/exception/ThrowIt.hpp"
#include "object_model/DestructorFailure.hpp"
#include "object_model/dict/DictIterator.hpp"
#include "object_model/hashed/MemberProbe.hpp"
#include "object_model/value/Member.hpp"
#include "workspace/FixtureLock.hpp"

namespace tvx::object_model
{

    template class HashedCollection<Dict, o_mutable_dict, StorageClass::TVX_DICT, o_pair_item, DictIterator>;

    using python::PyToolkit;

    namespace
    {
        void releaseItem(swine_ptr<Fixture> &fixture, const o_typed_item &item)
        {
            unrefMember<PyToolkit>(fixture, item.storageClass(), item.value());
        }

        void releasePair(swine_ptr<Fixture> &fixture, const o_pair_item &pair)
        {
            releaseItem(fixture, pair.m_first);
            releaseItem(fixture, pair.m_second);
        }

        o_typed_item copyItem(swine_ptr<Fixture> &fixture, const o_typed_item &item)
        {
            // The copy has the same storage class but its own member, which the holder must
            // release if it is not stored.
            return o_typed_item(item.storageClass(),
                                copyMember<PyToolkit>(fixture, item.storageClass(), item.value()));
        }
    }

    Dict::Dict(swine_ptr<Fixture> &fixture, FlagSet<AccessOptions> access_mode)
        : super_t(tag_create(), fixture, access_mode)
    {
    }

    Dict::Dict(swine_ptr<Fixture> &fixture, Address address, FlagSet<AccessOptions> access_mode)
        : super_t(fixture, address, access_mode)
    {
    }

    Dict::Dict(swine_ptr<Fixture> &fixture, const Dict &other)
        : super_t(tag_create(), fixture, FlagSet<AccessOptions>())
    {
        // The source's access flags are not taken over; the copy is opened with empty ones.
        initWith(other);
    }

    Dict::Dict(tag_no_gc, swine_ptr<Fixture> &fixture, const Dict &other)
        : super_t(tag_no_gc(), fixture)
    {
        initWith(other);
    }

    // The drop of a damaged dict may fail: a destructor cannot pass it on.
    Dict::~Dict()
    {
        try {
            releaseInstance();
        } catch (const std::exception &e) {
            reportDestructorFailure("dropping a stored dict failed, its storage stays", e);
        }
    }

    // The caller provides suitable memory at the given place and must destroy the object there
    // itself.
    Dict *Dict::copy(void *at, swine_ptr<Fixture> &fixture) const { return new (at) Dict(fixture, *this); }

    // A partly copied dict is consistent at every step: a failure destroys it
    // (its copies released) before the record goes.
    void Dict::initWith(const Dict &other)
    {
        if (other.isNull() || other.size() == 0) {
            return;
        }
        swine_ptr<Fixture> fixture = this->getFixture();
        try {
            for (auto it = other.begin(); !it.isEnd(); ++it) {
                const entry_t entry = *it;
                // Copies of one hash group are collected here before any of them is stored, so
                // this list owns them until insertGroup succeeds.
                std::vector<o_pair_item> copies;
                try {
                    other.m_core.anyItemAt(entry.m_value, [&](const o_pair_item &pair) {
                        const o_typed_item key = copyItem(fixture, pair.m_first);
                        try {
                            copies.emplace_back(key, copyItem(fixture, pair.m_second));
                        } catch (...) {
                            // The key copy is not in the list yet, so the handler further out
                            // would miss it.
                            releaseItem(fixture, key);
                            throw;
                        }
                        // Returning false carries the walk on to the next pair of the group.
                        return false;
                    });
                    m_core.insertGroup(entry.key(), copies.data(), copies.size());
                } catch (...) {
                    for (const auto &pair : copies) {
                        releasePair(fixture, pair);
                    }
                    throw;
                }
                // Counted outside the inner handler: the pairs now belong to the core, and a
                // failure here must leave their release to destroy alone.
                this->modify().m_size += copies.size();
            }
        } catch (...) {
            destroy();
            throw;
        }
    }

    std::optional<o_pair_item> Dict::lookup(swine_ptr<Fixture> &fixture, std::uint64_t hash, ObjectPtr key) const
    {
        // The pair is copied out without taking new references; its members still belong to the
        // dict.
        std::optional<o_pair_item> match;
        m_core.probe(hash, true, [&](const o_pair_item &pair, const auto &changed) {
            const auto verdict = probeMember(*this, fixture, pair.m_first, key, changed);
            if (verdict == ProbeVerdict::found) {
                match = pair;
            }
            return verdict;
        });
        return match;
    }

    void Dict::setItem(FixtureLock &lock, std::uint64_t hash, ObjectPtr key, ObjectPtr value, bool keep_existing)
    {
        swine_ptr<Fixture> fixture = lock.getFixture();
        // A null value means removal. A missing key is no error here, and the iterators are
        // restored even when pop finds nothing.
        if (!value) {
            pop(hash, key);
            restoreIterators();
            return;
        }
        fixture->onUpdated();
        const FlagSet<AccessOptions> access = getMemberAccess();
        // Making an item may run Python code (a tzinfo's utcoffset inside the
        // value) that changes this dict: the key's place is found with the items
        // made, and found again after each one whose making changed the dict.
        std::optional<o_typed_item> key_item;
        std::optional<o_typed_item> value_item;
        // True when making the item changed the dict (a new lookup is due).
        const auto make = [&](std::optional<o_typed_item> &item, ObjectPtr from) {
            // Comparing the change counter before and after shows whether the making disturbed the
            // dict, which would make an earlier lookup stale.
            const std::uint64_t changes = m_core.changes();
            item = createTypedItem<PyToolkit>(fixture, from, access);
            return m_core.changes() != changes;
        };
        try {
            // Each repeat follows the making of one item, which is then kept, so there are at most
            // three passes.
            for (;;) {
                // As Python's dict, a key already there stays and takes the new value.
                if (const auto match = lookup(fixture, hash, key)) {
                    // Items may be left from an earlier pass if the key appeared while they were
                    // being made; nothing stores them, so they are released.
                    if (keep_existing) {
                        for (std::optional<o_typed_item> *made : {&key_item, &value_item}) {
                            if (*made) {
                                const o_typed_item unused = **made;
                                // Emptied before the release, so that a failure in it does not
                                // make the handler below release the item again.
                                made->reset();
                                releaseItem(fixture, unused);
                            }
                        }
                        return;
                    }
                    if (!value_item && make(value_item, value)) {
                        continue;
                    }
                    // The stored key item is reused, so only the value changes hands and the size
                    // stays the same.
                    m_core.replace(hash, o_pair_item(match->m_first, *value_item));
                    value_item.reset();
                    if (key_item) {
                        const o_typed_item unused = *key_item;
                        key_item.reset();
                        releaseItem(fixture, unused);
                    }
                    // The old value goes only after the replacement, when no stored pair refers to
                    // it through this entry.
                    releaseItem(fixture, match->m_second);
                    restoreIterators();
                    return;
                }
                if (!key_item && make(key_item, key)) {
                    continue;
                }
                if (!value_item && make(value_item, value)) {
                    continue;
                }
                break;
            }
            // The very key item stored already (a NaN, equal to nothing) keeps one pair.
            const std::optional<o_pair_item> old = m_core.placeOrReplace(hash, o_pair_item(*key_item, *value_item));
            // The core owns both items from here on; left set, they would be released by the
            // handler although they are stored.
            key_item.reset();
            value_item.reset();
            // A displaced pair gives up both its references, as the new pair brought its own; the
            // size grows only when nothing was displaced.
            if (old) {
                releasePair(fixture, *old);
            } else {
                ++this->modify().m_size;
            }
        } catch (...) {
            // Whatever is still set here was made but never handed to the core.
            if (key_item) {
                releaseItem(fixture, *key_item);
            }
            if (value_item) {
                releaseItem(fixture, *value_item);
            }
            throw;
        }
        restoreIterators();
    }

    Dict::ObjectSharedPtr Dict::getItem(std::uint64_t hash, ObjectPtr key) const
    {
        swine_ptr<Fixture> fixture = this->getFixture();
        const auto match = lookup(fixture, hash, key);
        if (!match) {
            // A missing key gives an empty pointer; raising an error is left to the caller.
            return ObjectSharedPtr();
        }
        const o_typed_item value = match->m_second;
        return unloadMember<PyToolkit>(fixture, value.storageClass(), value.value(), 0, getMemberAccess());
    }

    bool Dict::hasItem(std::int64_t hash, ObjectPtr key) const
    {
        // The lookup starts with an empty fixture pointer, so the fixture is checked for being
        // alive first.
        if (!this->hasLiveFixture()) {
            core_t::inaccessible();
        }
        // Taken only when a member has to be unloaded to be compared.
        swine_ptr<Fixture> fixture;
        // The cast keeps the bits of a negative hash: -1 becomes 2^64 - 1.
        return lookup(fixture, static_cast<std::uint64_t>(hash), key).has_value();
    }

    Dict::ObjectSharedPtr Dict::pop(std::uint64_t hash, ObjectPtr key)
    {
        swine_ptr<Fixture> fixture = this->getFixture();
        const auto match = lookup(fixture, hash, key);
        if (!match) {
            return ObjectSharedPtr();
        }
        fixture->onUpdated();
        const o_pair_item pair = *match;
        const o_typed_item value = pair.m_second;
        // The value is unloaded while the dict still holds its reference; after the release below
        // the member may be gone.
        ObjectSharedPtr result =
            unloadMember<PyToolkit>(fixture, value.storageClass(), value.value(), 0, getMemberAccess());
        // The pair leaves the core before its references are released, so the dict never lists
        // released members.
        m_core.erase(hash, pair);
        --this->modify().m_size;
        releasePair(fixture, pair);
        restoreIterators();
        return result;
    }

    // Releases the members but leaves the pairs in place, so the groups must be freed right after,
    // as clear and destroy do; a second pass would release them twice.
    void Dict::unrefMembers() const
    {
        if (!m_core.isOpen()) {
            return;
        }
        swine_ptr<Fixture> fixture = this->getFixture();
        m_core.forEachItem([&](std::uint64_t, const o_pair_item &pair) { releasePair(fixture, pair); });
    }

    void Dict::clear()
    {
        this->getFixture()->onUpdated();
        // The members are released first, because the pairs naming them are read from the groups
        // freed next.
        unrefMembers();
        m_core.freeGroups();
        m_core.clear();
        this->modify().m_size = 0;
        restoreIterators();
    }

    std::shared_ptr<DictIterator> Dict::getIterator(ObjectPtr owner)
    {
        // Plain iteration goes over the keys, as with Python's dict.
        return makeIterator(owner, IteratorType::KEYS);
    }

    void Dict::destroy()
    {
        // Without a record there is nothing to release.
        if (this->isNull()) {
            return;
        }
        unrefMembers();
        m_core.freeGroups();
        destroyStorage();
    }

    void Dict::moveTo(swine_ptr<Fixture> &target)
    {
        // The check comes before any change, so a refused dict stays as it was.
        if (recordSize() != 0) {
            throwNow(THROWF(InputException) << "Dict with items cannot be moved to another fixture");
        }
        moveEmptyTo(target);
    }

}
