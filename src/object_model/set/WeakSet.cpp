/*
 * Stores memo objects in a persistent hash set without keeping them alive: an item is either a
 * plain weak reference or a long weak reference whose record the set owns. Adding, testing and
 * removing a value go through one lookup, which unloads the items under a hash and compares them
 * as Python objects, passing over those whose object is gone. The stored count and the live count
 * therefore differ: the first changes only when items are filed or dropped, the second is worked
 * out by unloading. Changes touch the index first, then the count, and then restore the open
 * iterators, which hold places in that index.
 */
#include "object_model/set/WeakSet.hpp"

#include <Python.h>

#include "bindings/python/MemoExpiredRef.hpp"
#include "bindings/python/PyToolkit.hpp"
#include "bindings/python/PyTypeManager.hpp"
#include "bindings/python/PyWeakProxy.hpp"
#include "bindings/python/TypeId.hpp"
#include "core/exception/ThrowIt.hpp"
#include "core/memory/config.hpp"
#include "object_model/DestructorFailure.hpp"
#include "object_model/object/Object.hpp"
#include "object_model/set/WeakSetIterator.hpp"
#include "object_model/value/Member.hpp"
#include "workspace/FixtureLock.hpp"

namespace tvx::object_model
{

    using bindings::TypeId;
    using python::PyToolkit;

    namespace
    {
        bool isWeakItem(const o_typed_item &item)
        {
            const StorageClass storage_class = item.storageClass();
            return storage_class == StorageClass::OBJECT_WEAK_REF || storage_class == StorageClass::OBJECT_LONG_WEAK_REF;
        }

        // A weak item holds no reference; a long one owns its record. An item of
        // any other class (a damaged byte) names nothing the weak set holds: it
        // is never released as that class.
        void releaseItem(swine_ptr<Fixture> &fixture, const o_typed_item &item)
        {
            if (item.storageClass() == StorageClass::OBJECT_LONG_WEAK_REF) {
                unrefMember<PyToolkit>(fixture, item.storageClass(), item.value());
            }
        }

        // An expired reference passes this test although it cannot be added: append fails on it
        // later, with a message of its own instead of the general one.
        bool acceptsTypeId(TypeId type_id)
        {
            return type_id == TypeId::MEMO_OBJECT || type_id == TypeId::TVX_WEAK_PROXY ||
                   type_id == TypeId::MEMO_EXPIRED_REF || type_id == TypeId::MEMO_IMMUTABLE_OBJECT;
        }
    }

    // Pairs with the extern template declaration in the header: the base's members are
    // instantiated here once, and other units link to them.
    template class HashedCollection<WeakSet, o_weak_set, StorageClass::TVX_WEAK_SET, o_typed_item,
                                    WeakSetIterator>;

    WeakSet::WeakSet(swine_ptr<Fixture> &fixture, FlagSet<AccessOptions> access_mode)
        : super_t(tag_create(), fixture, access_mode)
    {
    }

    WeakSet::WeakSet(swine_ptr<Fixture> &fixture, Address address, FlagSet<AccessOptions> access_mode)
        : super_t(fixture, address, access_mode)
    {
    }

    // The other set is not read; the parameter only selects this overload, so no members are
    // copied.
    WeakSet::WeakSet(tag_no_gc, swine_ptr<Fixture> &fixture, const WeakSet &)
        : super_t(tag_no_gc(), fixture)
    {
    }

    // The drop of a damaged weak set may fail: a destructor cannot pass it on.
    WeakSet::~WeakSet()
    {
        // Destructors are noexcept by default, so an exception leaving this one would end the
        // process.
        try {
            releaseInstance();
        } catch (const std::exception &e) {
            reportDestructorFailure("dropping a stored weak set failed, its storage stays", e);
        }
    }

    WeakSet &WeakSet::operator=(WeakSet &&other)
    {
        takeOverCollection(other);
        return *this;
    }

    WeakSet::ObjectSharedPtr WeakSet::unloadItem(swine_ptr<Fixture> &fixture, const o_typed_item &item) const
    {
        // The class byte comes from storage, so it is checked before the value is interpreted: a
        // word of another class would otherwise be read as a weak reference.
        if (!isWeakItem(item)) {
            Settings::decodeError();
        }
        return unloadMember<PyToolkit>(fixture, item.storageClass(), item.value(), 0, getMemberAccess());
    }

    std::optional<o_typed_item> WeakSet::lookup(swine_ptr<Fixture> &fixture, std::uint64_t hash,
                                                ObjectPtr value) const
    {
        m_core.stored();
        // A member is the memo object itself: a proxy is looked up by its target.
        if (python::PyWeakProxy_Check(value)) {
            value = reinterpret_cast<python::PyWeakProxy *>(value)->get();
        }
        std::optional<o_typed_item> match;
        m_core.probe(hash, false, [&](const o_typed_item &item, const auto &changed) {
            const ObjectSharedPtr object = unloadItem(fixture, item);
            // A dead member equals nothing.
            if (python::MemoExpiredRef_Check(object.get())) {
                return ProbeVerdict::next;
            }
            const bool equal = PyToolkit::compare(value, object.get());
            // The comparison ran Python code that may have changed this weak
            // set: the collision index read may be gone.
            if (changed()) {
                return ProbeVerdict::restart;
            }
            if (!equal) {
                return ProbeVerdict::next;
            }
            // Set only on a match, so a probe that restarts or runs out leaves the result empty.
            // The item is copied, which lets remove use it after the index has changed.
            match = item;
            return ProbeVerdict::found;
        });
        return match;
    }

    o_typed_item WeakSet::createWeakTypedItem(swine_ptr<Fixture> &fixture, ObjectPtr value,
                                              StorageClass storage_class, FlagSet<AccessOptions> access_mode)
    {
        // A proxy passed in is borrowed and gains a reference here, while a newly made one is
        // already owned; either way the smart pointer drops exactly one reference.
        ObjectSharedPtr proxy = python::PyWeakProxy_Check(value) ? ObjectSharedPtr::fromBorrowed(value)
                                                                 : ObjectSharedPtr(python::tryWeakProxy(value));
        if (!proxy) {
            // The Python error is cleared because the failure is reported as a C++ exception
            // instead; left set, it could surface in an unrelated later call.
            PyErr_Clear();
            throwNow(THROWF(InputException) << "Failed to construct weak proxy");
        }
        const Value word = createMember<PyToolkit>(fixture, TypeId::TVX_WEAK_PROXY, storage_class, proxy.get(),
                                                   access_mode);
        return o_typed_item(storage_class, word);
    }

    bool WeakSet::place(swine_ptr<Fixture> &fixture, std::uint64_t hash, const o_typed_item &item)
    {
        // The same object under its unique address again (a dead member whose
        // address and instance id came back): kept once.
        return fileItem(hash, item, [&](const o_typed_item &unused) { releaseItem(fixture, unused); });
    }

    bool WeakSet::append(swine_ptr<Fixture> &fixture, std::uint64_t hash, ObjectPtr value)
    {
        m_core.stored();
        auto &manager = PyToolkit::getTypeManager();
        if (!acceptsTypeId(manager.getTypeId(value))) {
            throwNow(THROWF(InputException) << "weak_set only accepts memo object instances");
        }
        const auto &object = manager.extractAnyObject(value);
        // The fixtures themselves are compared, not the pointers to them. An object from this
        // set's own fixture gets the short form, one from another fixture the long form.
        const StorageClass storage_class = *object.getFixture() != *fixture ? StorageClass::OBJECT_LONG_WEAK_REF
                                                                            : StorageClass::OBJECT_WEAK_REF;
        // Looked up before the item is made, so a duplicate does not create a long weak reference
        // record that would have to be freed again.
        if (lookup(fixture, hash, value)) {
            return false;
        }
        const o_typed_item item = createWeakTypedItem(fixture, value, storage_class, getMemberAccess());
        // The identical item may already be filed even though lookup matched nothing. It is in the
        // stored count already, so the count must not rise a second time.
        if (!place(fixture, hash, item)) {
            return false;
        }
        ++this->modify().m_size;
        restoreIterators();
        return true;
    }

    void WeakSet::append(FixtureLock &lock, std::uint64_t hash, ObjectPtr value)
    {
        swine_ptr<Fixture> fixture = lock.getFixture();
        // The notice goes out before the outcome is known, so adding a member that is already
        // present still marks the fixture updated; remove sends it only after a match.
        fixture->onUpdated();
        append(fixture, hash, value);
    }

    bool WeakSet::hasItem(std::int64_t hash, ObjectPtr value) const
    {
        swine_ptr<Fixture> fixture = this->getFixture();
        // The cast keeps the bits of a negative Python hash: -1 becomes 18446744073709551615, the
        // unsigned form under which items are filed.
        return lookup(fixture, static_cast<std::uint64_t>(hash), value).has_value();
    }

    bool WeakSet::remove(FixtureLock &lock, std::uint64_t hash, ObjectPtr value)
    {
        swine_ptr<Fixture> fixture = lock.getFixture();
        // Lookup never matches a dead member, so remove cannot take one out; dead members leave
        // through clear or destroy.
        const auto match = lookup(fixture, hash, value);
        if (!match) {
            return false;
        }
        fixture->onUpdated();
        // Erased before its record is released, so the index never holds an item whose record is
        // already freed.
        m_core.erase(hash, *match);
        --this->modify().m_size;
        releaseItem(fixture, *match);
        restoreIterators();
        return true;
    }

    // Costs one unload per stored member, and the result can fall with no call on the set: with
    // three added and one object since gone, this returns 2 while storedCount() stays 3.
    std::uint64_t WeakSet::size() const
    {
        m_core.stored();
        swine_ptr<Fixture> fixture = this->getFixture();
        std::uint64_t live = 0;
        m_core.forEachItem([&](std::uint64_t, const o_typed_item &item) {
            if (!python::MemoExpiredRef_Check(unloadItem(fixture, item).get())) {
                ++live;
            }
        });
        return live;
    }

    void WeakSet::insert(const WeakSet &other)
    {
        // Inserting a set into itself would add nothing, and would append to the index while it is
        // being walked.
        if (&other == this) {
            return;
        }
        swine_ptr<Fixture> fixture = this->getFixture();
        swine_ptr<Fixture> source = other.getFixture();
        other.m_core.forEachItem([&](std::uint64_t hash, const o_typed_item &item) {
            const ObjectSharedPtr object = other.unloadItem(source, item);
            if (!python::MemoExpiredRef_Check(object.get())) {
                // The filed hash is reused, so no Python hashing runs. Going through append picks
                // the weak form anew for this set's fixture and makes a record of its own where
                // one is needed, so the two sets never share one.
                append(fixture, hash, object.get());
            }
        });
        restoreIterators();
    }

    void WeakSet::freeMembers() const
    {
        swine_ptr<Fixture> fixture = this->getFixture();
        m_core.releaseAndFreeGroups([&](const o_typed_item &item) { releaseItem(fixture, item); });
    }

    void WeakSet::clear(FixtureLock &lock)
    {
        m_core.stored();
        lock->onUpdated();
        // Runs while the index still lists the items, since their records can be found only
        // through it; the index is emptied afterwards.
        freeMembers();
        m_core.clear();
        this->modify().m_size = 0;
        restoreIterators();
    }

    std::shared_ptr<WeakSetIterator> WeakSet::getIterator(ObjectPtr owner) { return makeIterator(owner); }

    void WeakSet::destroy()
    {
        // An empty handle has no storage, so there is no fixture to ask for and nothing to free.
        if (this->isNull()) {
            return;
        }
        freeMembers();
        destroyStorage();
    }

    void WeakSet::moveTo(swine_ptr<Fixture> &target)
    {
        // Tests the stored count, not size(): a set of two members whose objects are both gone has
        // size() 0 but still counts 2, and is refused. Clearing it first makes it movable.
        if (recordSize() != 0) {
            throwNow(THROWF(InputException) << "WeakSet with items cannot be moved to another fixture");
        }
        moveEmptyTo(target);
    }

}
