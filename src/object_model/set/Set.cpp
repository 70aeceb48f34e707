/*
 * Keeps a stored set of Python values by combining the inherited hash index with the reference
 * held on each stored member. Adding, finding and removing go through one lookup, which yields the
 * matching item and, if it was needed, its unloaded object. Changes then follow a fixed pattern:
 * the index is altered, the size in the record is adjusted, members no longer filed are released,
 * and the iterators are restored last. Whoever takes an item out of the index, or fails to file
 * it, must release it exactly once.
 */
#include "object_model/set/Set.hpp"

#include <Python.h>

#include <utility>

#include "bindings/python/PyToolkit.hpp"
#include "core/exception/ThrowIt.hpp"
#include "object_model/DestructorFailure.hpp"
#include "object_model/hashed/MemberProbe.hpp"
#include "object_model/set/SetIterator.hpp"
#include "object_model/value/Member.hpp"
#include "workspace/FixtureLock.hpp"

namespace tvx::object_model
{

    // Pairs with the extern template declaration in the header, so the base's members are
    // instantiated here and not in each file that includes it.
    template class HashedCollection<Set, o_tvx_set, StorageClass::TVX_SET, o_typed_item, SetIterator>;

    using python::PyToolkit;

    namespace
    {
        // Gives up the reference a stored item holds; the storage class tells how its word is to
        // be read.
        void releaseItem(swine_ptr<Fixture> &fixture, const o_typed_item &item)
        {
            unrefMember<PyToolkit>(fixture, item.storageClass(), item.value());
        }
    }

    // A copy of the item, not a pointer into the index, so it can still be used after the entry is
    // erased.
    struct Set::Match
    {
        o_typed_item m_item;
        // The unloaded member, when it had to be unloaded to be compared.
        ObjectSharedPtr m_object;
    };

    Set::Set(swine_ptr<Fixture> &fixture, FlagSet<AccessOptions> access_mode)
        : super_t(tag_create(), fixture, access_mode)
    {
    }

    Set::Set(swine_ptr<Fixture> &fixture, Address address, FlagSet<AccessOptions> access_mode)
        : super_t(fixture, address, access_mode)
    {
    }

    // The source set is not read: the new set starts empty whatever the source holds.
    Set::Set(tag_no_gc, swine_ptr<Fixture> &fixture, const Set &)
        : super_t(tag_no_gc(), fixture)
    {
    }

    // The drop of a damaged set may fail: a destructor cannot pass it on.
    Set::~Set()
    {
        try {
            releaseInstance();
        } catch (const std::exception &e) {
            reportDestructorFailure("dropping a stored set failed, its storage stays", e);
        }
    }

    Set &Set::operator=(Set &&other)
    {
        takeOverCollection(other);
        return *this;
    }

    std::optional<Set::Match> Set::lookup(swine_ptr<Fixture> &fixture, std::uint64_t hash, ObjectPtr value) const
    {
        std::optional<Match> match;
        m_core.probe(hash, true, [&](const o_typed_item &item, const auto &changed) {
            // Fresh for each candidate, so the object of a member that did not match is not
            // carried over to the next.
            ObjectSharedPtr object;
            const auto verdict = probeMember(*this, fixture, item, value, changed, &object);
            if (verdict == ProbeVerdict::found) {
                match = Match {item, std::move(object)};
            }
            return verdict;
        });
        return match;
    }

    // Only builds the entry: it is neither filed nor counted here, and the new member's reference
    // rests with the caller.
    Set::entry_t Set::createSetItem(swine_ptr<Fixture> &fixture, std::uint64_t hash, ObjectPtr value,
                                    FlagSet<AccessOptions> access_mode)
    {
        return core_t::oneItemEntry(hash, createTypedItem<PyToolkit>(fixture, value, access_mode));
    }

    bool Set::place(swine_ptr<Fixture> &fixture, std::uint64_t hash, const o_typed_item &item)
    {
        // Members of one hash with the same item (two NaNs, which never compare
        // equal) are kept once.
        return fileItem(hash, item, [&](const o_typed_item &unused) { releaseItem(fixture, unused); });
    }

    bool Set::append(swine_ptr<Fixture> &fixture, std::uint64_t hash, ObjectPtr value)
    {
        if (lookup(fixture, hash, value)) {
            return false;
        }
        // Taken before the member is made, to tell afterwards whether the first lookup still
        // holds.
        const std::uint64_t changes = m_core.changes();
        const o_typed_item item = createTypedItem<PyToolkit>(fixture, value, getMemberAccess());
        // Making the member may run Python code (a tzinfo's utcoffset) that
        // changed this set: an equal member it added is looked for again.
        if (m_core.changes() != changes) {
            bool present = false;
            try {
                present = lookup(fixture, hash, value).has_value();
            } catch (...) {
                // The item is not filed yet, so nothing else would release it if the comparison
                // throws.
                releaseItem(fixture, item);
                throw;
            }
            if (present) {
                releaseItem(fixture, item);
                return false;
            }
        }
        // On false the item has already been released inside place, so neither a second release
        // nor a size change may follow.
        if (!place(fixture, hash, item)) {
            return false;
        }
        ++this->modify().m_size;
        restoreIterators();
        return true;
    }

    void Set::append(FixtureLock &lock, std::uint64_t hash, ObjectPtr value)
    {
        swine_ptr<Fixture> fixture = lock.getFixture();
        fixture->onUpdated();
        append(fixture, hash, value);
    }

    bool Set::hasItem(std::int64_t hash, ObjectPtr value) const
    {
        // Checked up front because the fixture below starts empty, and a match settled by the word
        // alone does not need it.
        if (!this->hasLiveFixture()) {
            core_t::inaccessible();
        }
        // Taken only when a member has to be unloaded to be compared.
        swine_ptr<Fixture> fixture;
        return lookup(fixture, static_cast<std::uint64_t>(hash), value).has_value();
    }

    Set::ObjectSharedPtr Set::getItem(std::uint64_t hash, ObjectPtr value) const
    {
        swine_ptr<Fixture> fixture = this->getFixture();
        auto match = lookup(fixture, hash, value);
        if (!match) {
            return ObjectSharedPtr();
        }
        // No object means the word alone settled the match, as for an int64 5 against 5, so the
        // member is unloaded now.
        if (!match->m_object) {
            const o_typed_item item = match->m_item;
            return unloadMember<PyToolkit>(fixture, item.storageClass(), item.value(), 0, getMemberAccess());
        }
        // The object is part of the match and not a local variable, so without the move it would
        // be copied.
        return std::move(match->m_object);
    }

    bool Set::remove(FixtureLock &lock, std::uint64_t hash, ObjectPtr value)
    {
        swine_ptr<Fixture> fixture = lock.getFixture();
        auto match = lookup(fixture, hash, value);
        if (!match) {
            return false;
        }
        // Reached only when there is something to remove, so a miss leaves the fixture without an
        // update notice.
        fixture->onUpdated();
        m_core.erase(hash, match->m_item);
        --this->modify().m_size;
        // Released after the erase, so the index no longer names the value when its reference
        // goes.
        releaseItem(fixture, match->m_item);
        restoreIterators();
        return true;
    }

    Set::ObjectSharedPtr Set::pop(FixtureLock &lock)
    {
        swine_ptr<Fixture> fixture = lock.getFixture();
        const const_iterator it = begin();
        if (it.isEnd()) {
            return ObjectSharedPtr();
        }
        fixture->onUpdated();
        // Copied out of the iterator, because its key is needed again for the erase.
        const entry_t entry = *it;
        o_typed_item item;
        // Returning true at once settles for the first item of the group.
        m_core.anyItemAt(entry.m_value, [&](const o_typed_item &first) {
            item = first;
            return true;
        });
        // Unloaded before anything is removed: if this throws, the member is still filed and
        // counted, and after the release its stored value might be gone.
        ObjectSharedPtr result =
            unloadMember<PyToolkit>(fixture, item.storageClass(), item.value(), 0, getMemberAccess());
        m_core.erase(entry.key(), item);
        --this->modify().m_size;
        releaseItem(fixture, item);
        restoreIterators();
        return result;
    }

    // Each member is made anew from its Python value through append, which skips those already
    // present, and the stored hash is reused so nothing is hashed again. No update notice is given
    // here, as this append overload leaves that to the caller.
    void Set::insert(const Set &other)
    {
        swine_ptr<Fixture> fixture = this->getFixture();
        const FlagSet<AccessOptions> access = getMemberAccess();
        other.m_core.forEachItem([&](std::uint64_t hash, const o_typed_item &item) {
            ObjectSharedPtr object = unloadMember<PyToolkit>(fixture, item.storageClass(), item.value(), 0, access);
            append(fixture, hash, object.get());
        });
        restoreIterators();
    }

    // The index still lists the released items afterwards, so a caller has to discard it next, as
    // clear and destroy do; a second call would release them twice.
    void Set::unrefMembers() const
    {
        if (!m_core.isOpen()) {
            return;
        }
        swine_ptr<Fixture> fixture = this->getFixture();
        m_core.forEachItem([&](std::uint64_t, const o_typed_item &item) { releaseItem(fixture, item); });
    }

    void Set::clear(FixtureLock &lock)
    {
        lock->onUpdated();
        // The order matters: releasing walks the collision indexes, so they are freed after it,
        // and the hash index that leads to them is emptied last.
        unrefMembers();
        m_core.freeGroups();
        m_core.clear();
        this->modify().m_size = 0;
        restoreIterators();
    }

    std::shared_ptr<SetIterator> Set::getIterator(ObjectPtr owner) { return makeIterator(owner); }

    void Set::destroy()
    {
        // A null handle has no record or members to give up.
        if (this->isNull()) {
            return;
        }
        unrefMembers();
        m_core.freeGroups();
        destroyStorage();
    }

    void Set::moveTo(swine_ptr<Fixture> &target)
    {
        // Members belong to the present fixture and are not carried across, so any nonzero size is
        // refused before anything is changed.
        if (recordSize() != 0) {
            throwNow(THROWF(InputException) << "Set with items cannot be moved to another fixture");
        }
        moveEmptyTo(target);
    }

}
