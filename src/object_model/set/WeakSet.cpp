#include "object_model/set/WeakSet.hpp"

#include <Python.h>

#include "bindings/python/MemoExpiredRef.hpp"
#include "bindings/python/PyToolkit.hpp"
#include "bindings/python/PyTypeManager.hpp"
#include "bindings/python/PyWeakProxy.hpp"
#include "bindings/python/TypeId.hpp"
#include "core/collections/b_index/bindex_interface.hpp"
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
        using address_t = WeakSet::types::address_t;
        using entry_addr_t = WeakSet::types::entry_addr_t;

        WeakSet::entry_t ittyEntry(std::uint64_t hash, const o_typed_item &item)
        {
            entry_addr_t at;
            at.m_index_address = bindex::itemAddress<o_typed_item, address_t>(item);
            at.m_type = bindex::itty;
            return WeakSet::entry_t(hash, at);
        }

        bool isOneItem(const WeakSet::entry_t &entry)
        {
            const entry_addr_t at = entry.m_value;
            return bindex::type(at.m_type) == bindex::itty;
        }

        o_typed_item oneItem(const WeakSet::entry_t &entry)
        {
            const entry_addr_t at = entry.m_value;
            const address_t address = at.m_index_address;
            return bindex::addressItem<o_typed_item>(address);
        }

        // Calls fn(item) on each item of the entry in order until it returns true;
        // a one-item entry is read without opening its index.
        template <typename Fn> bool anyItem(const WeakSet &set, const WeakSet::entry_t &entry, Fn &&fn)
        {
            if (isOneItem(entry)) {
                return fn(oneItem(entry));
            }
            const WeakSet::collision_index_t index = set.openIndex(entry);
            for (auto join = index.beginJoin(1); !join.isEnd(); ++join) {
                if (fn(*join)) {
                    return true;
                }
            }
            return false;
        }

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

        bool acceptsTypeId(TypeId type_id)
        {
            return type_id == TypeId::MEMO_OBJECT || type_id == TypeId::TVX_WEAK_PROXY ||
                   type_id == TypeId::MEMO_EXPIRED_REF || type_id == TypeId::MEMO_IMMUTABLE_OBJECT;
        }

        [[noreturn]] void inaccessible()
        {
            throwNow(THROWF(InternalException) << "Object instance inaccessible");
        }
    }

    WeakSet::WeakSet(swine_ptr<Fixture> &fixture, FlagSet<AccessOptions> access_mode)
        : super_t(tag_create(), fixture, access_mode)
    {
        m_hash_index.emplace(static_cast<Memspace &>(*fixture));
        this->modify().m_index_address = m_hash_index->getAddress();
    }

    WeakSet::WeakSet(swine_ptr<Fixture> &fixture, Address address, FlagSet<AccessOptions> access_mode)
        : super_t(fixture, address, access_mode)
    {
        // The record is checked within its allocation before a field of it is read.
        const v_object<o_weak_set> record(tag_verified(), mptr(*fixture, address), 0, access_mode);
        m_hash_index.emplace(mptr(*fixture, record->m_index_address));
    }

    WeakSet::WeakSet(tag_no_gc, swine_ptr<Fixture> &fixture, const WeakSet &)
        : super_t(tag_no_gc(), fixture, FlagSet<AccessOptions>())
    {
        m_hash_index.emplace(static_cast<Memspace &>(*fixture));
        this->modify().m_index_address = m_hash_index->getAddress();
    }

    // The drop of a damaged weak set may fail: a destructor cannot pass it on.
    WeakSet::~WeakSet()
    {
        try {
            releaseInstance();
        } catch (const std::exception &e) {
            reportDestructorFailure("dropping a stored weak set failed, its storage stays", e);
        }
    }

    WeakSet &WeakSet::operator=(WeakSet &&other)
    {
        if (this == &other) {
            return *this;
        }
        // A drop on the way out reads the hash index this handle has now.
        takeOverFrom(other);
        m_hash_index.reset();
        other.m_hash_index.reset();
        if (!this->isNull()) {
            m_hash_index.emplace(mptr(this->getMemspace(), (*this)->m_index_address));
        }
        restoreIterators();
        return *this;
    }

    const WeakSet::hash_index_t &WeakSet::index() const
    {
        if (!m_hash_index) {
            inaccessible();
        }
        return *m_hash_index;
    }

    std::uint64_t WeakSet::storedCount() const
    {
        // The record goes with the index when the weak set is cut off its storage.
        return index(), (*this)->m_size;
    }

    WeakSet::collision_index_t WeakSet::openIndex(const entry_t &entry) const
    {
        const entry_addr_t at = entry.m_value;
        return at.open(this->getMemspace());
    }

    WeakSet::ObjectSharedPtr WeakSet::unloadItem(swine_ptr<Fixture> &fixture, const o_typed_item &item) const
    {
        if (!isWeakItem(item)) {
            Settings::decodeError();
        }
        return unloadMember<PyToolkit>(fixture, item.storageClass(), item.value(), 0, getMemberAccess());
    }

    std::optional<o_typed_item> WeakSet::lookup(swine_ptr<Fixture> &fixture, std::uint64_t hash,
                                                ObjectPtr value) const
    {
        if (!m_hash_index) {
            inaccessible();
        }
        // A member is the memo object itself: a proxy is looked up by its target.
        if (python::PyWeakProxy_Check(value)) {
            value = reinterpret_cast<python::PyWeakProxy *>(value)->get();
        }
        for (;;) {
            const const_iterator it = m_hash_index->find(hash);
            if (it.isEnd()) {
                return std::nullopt;
            }
            const std::uint64_t changes = m_changes;
            bool changed = false;
            std::optional<o_typed_item> match;
            anyItem(*this, *it, [&](const o_typed_item &item) {
                const ObjectSharedPtr object = unloadItem(fixture, item);
                // A dead member equals nothing.
                if (python::MemoExpiredRef_Check(object.get())) {
                    return false;
                }
                const bool equal = PyToolkit::compare(value, object.get());
                // The comparison ran Python code that may have changed this weak
                // set: the collision index read may be gone, so start again.
                changed = m_changes != changes;
                if (equal && !changed) {
                    match = item;
                }
                return equal || changed;
            });
            if (!changed) {
                return match;
            }
        }
    }

    WeakSet::const_iterator WeakSet::lowerBound(std::uint64_t hash) const
    {
        if (!m_hash_index) {
            inaccessible();
        }
        // Reads only: the lookup of the mutable handle changes nothing.
        auto &index = const_cast<hash_index_t &>(*m_hash_index);
        const_iterator it = index.findLowerEqualBound(hash);
        if (it.isEnd()) {
            // Every entry is above the hash, or the covering node starts above it.
            it = index.begin();
            while (!it.isEnd() && (*it).key() < hash) {
                ++it;
            }
            return it;
        }
        if ((*it).key() < hash) {
            ++it;
        }
        return it;
    }

    o_typed_item WeakSet::createWeakTypedItem(swine_ptr<Fixture> &fixture, ObjectPtr value,
                                              StorageClass storage_class, FlagSet<AccessOptions> access_mode)
    {
        ObjectSharedPtr proxy = python::PyWeakProxy_Check(value) ? ObjectSharedPtr::fromBorrowed(value)
                                                                 : ObjectSharedPtr(python::tryWeakProxy(value));
        if (!proxy) {
            PyErr_Clear();
            throwNow(THROWF(InputException) << "Failed to construct weak proxy");
        }
        const Value word = createMember<PyToolkit>(fixture, TypeId::TVX_WEAK_PROXY, storage_class, proxy.get(),
                                                   access_mode);
        return o_typed_item(storage_class, word);
    }

    void WeakSet::rewrite(std::uint64_t hash, const collision_index_t &index)
    {
        auto it = m_hash_index->find(hash);
        const entry_addr_t at = (*it).m_value;
        if (!at.names(index)) {
            it.overwrite(entry_t(hash, entry_addr_t(index)));
        }
    }

    bool WeakSet::place(swine_ptr<Fixture> &fixture, std::uint64_t hash, const o_typed_item &item)
    {
        try {
            auto it = m_hash_index->find(hash);
            if (it.isEnd()) {
                m_hash_index->insert(ittyEntry(hash, item));
                return true;
            }
            collision_index_t index = openIndex(*it);
            // The same object under its unique address again (a dead member whose
            // address and instance id came back): kept once.
            if (index.findExisting(item)) {
                releaseItem(fixture, item);
                return false;
            }
            index.insert(item);
            rewrite(hash, index);
            return true;
        } catch (...) {
            releaseItem(fixture, item);
            throw;
        }
    }

    bool WeakSet::append(swine_ptr<Fixture> &fixture, std::uint64_t hash, ObjectPtr value)
    {
        if (!m_hash_index) {
            inaccessible();
        }
        auto &manager = PyToolkit::getTypeManager();
        if (!acceptsTypeId(manager.getTypeId(value))) {
            throwNow(THROWF(InputException) << "weak_set only accepts memo object instances");
        }
        const auto &object = manager.extractAnyObject(value);
        const StorageClass storage_class = *object.getFixture() != *fixture ? StorageClass::OBJECT_LONG_WEAK_REF
                                                                            : StorageClass::OBJECT_WEAK_REF;
        if (lookup(fixture, hash, value)) {
            return false;
        }
        const o_typed_item item = createWeakTypedItem(fixture, value, storage_class, getMemberAccess());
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
        fixture->onUpdated();
        append(fixture, hash, value);
    }

    bool WeakSet::hasItem(std::int64_t hash, ObjectPtr value) const
    {
        swine_ptr<Fixture> fixture = this->getFixture();
        return lookup(fixture, static_cast<std::uint64_t>(hash), value).has_value();
    }

    void WeakSet::takeOut(std::uint64_t hash, collision_index_t &index, const o_typed_item &item)
    {
        if (index.size() == 1) {
            auto it = m_hash_index->find(hash);
            m_hash_index->erase(it);
            // Forms 5 and 6 may hold a last item: their storage goes too.
            index.morphToEmpty();
            return;
        }
        index.erase(item);
        rewrite(hash, index);
    }

    bool WeakSet::remove(FixtureLock &lock, std::uint64_t hash, ObjectPtr value)
    {
        swine_ptr<Fixture> fixture = lock.getFixture();
        const auto match = lookup(fixture, hash, value);
        if (!match) {
            return false;
        }
        fixture->onUpdated();
        collision_index_t index = openIndex(*m_hash_index->find(hash));
        takeOut(hash, index, *match);
        --this->modify().m_size;
        releaseItem(fixture, *match);
        restoreIterators();
        return true;
    }

    std::uint64_t WeakSet::size() const
    {
        if (!m_hash_index) {
            inaccessible();
        }
        swine_ptr<Fixture> fixture = this->getFixture();
        std::uint64_t live = 0;
        for (auto it = m_hash_index->begin(); !it.isEnd(); ++it) {
            anyItem(*this, *it, [&](const o_typed_item &item) {
                if (!python::MemoExpiredRef_Check(unloadItem(fixture, item).get())) {
                    ++live;
                }
                return false;
            });
        }
        return live;
    }

    void WeakSet::insert(const WeakSet &other)
    {
        if (&other == this) {
            return;
        }
        swine_ptr<Fixture> fixture = this->getFixture();
        swine_ptr<Fixture> source = other.getFixture();
        for (auto it = other.begin(); !it.isEnd(); ++it) {
            const entry_t entry = *it;
            anyItem(other, entry, [&](const o_typed_item &item) {
                const ObjectSharedPtr object = other.unloadItem(source, item);
                if (!python::MemoExpiredRef_Check(object.get())) {
                    append(fixture, entry.key(), object.get());
                }
                return false;
            });
        }
        restoreIterators();
    }

    void WeakSet::freeMembers() const
    {
        swine_ptr<Fixture> fixture = this->getFixture();
        for (auto it = m_hash_index->begin(); !it.isEnd(); ++it) {
            const entry_t entry = *it;
            if (isOneItem(entry)) {
                releaseItem(fixture, oneItem(entry));
                continue;
            }
            collision_index_t index = openIndex(entry);
            for (auto join = index.beginJoin(1); !join.isEnd(); ++join) {
                releaseItem(fixture, *join);
            }
            index.morphToEmpty();
        }
    }

    void WeakSet::clear(FixtureLock &lock)
    {
        if (!m_hash_index) {
            inaccessible();
        }
        lock->onUpdated();
        freeMembers();
        m_hash_index->clear();
        this->modify().m_size = 0;
        restoreIterators();
    }

    std::shared_ptr<WeakSetIterator> WeakSet::getIterator(ObjectPtr owner)
    {
        auto iterator = std::make_shared<WeakSetIterator>(begin(), *this, owner);
        m_iterators.push_back(iterator);
        return iterator;
    }

    void WeakSet::restoreIterators()
    {
        ++m_changes;
        object_model::restoreIterators(m_iterators);
    }

    void WeakSet::commit() const
    {
        if (m_hash_index) {
            m_hash_index->commit();
        }
        this->vtypeless::commit();
    }

    void WeakSet::detach()
    {
        commit();
        if (m_hash_index) {
            m_hash_index->detach();
        }
        detachIterators(m_iterators);
        this->vtypeless::detach();
    }

    void WeakSet::markDeadOp(void *instance)
    {
        auto &self = *static_cast<WeakSet *>(instance);
        self.m_hash_index.reset();
        super_t::markDeadOp(instance);
    }

    void WeakSet::destroy()
    {
        if (this->isNull()) {
            return;
        }
        freeMembers();
        bindex::interface::destroyBindex(*m_hash_index);
        m_hash_index.reset();
        this->v_object<o_weak_set>::destroy();
    }

    void WeakSet::moveTo(swine_ptr<Fixture> &target)
    {
        if (storedCount() != 0) {
            throwNow(THROWF(InputException) << "WeakSet with items cannot be moved to another fixture");
        }
        hash_index_t old = *m_hash_index;
        super_t::moveTo(target);
        bindex::interface::destroyBindex(old);
        m_hash_index.emplace(mptr(*target, (*this)->m_index_address));
    }

}
