#include "object_model/set/Set.hpp"

#include <Python.h>

#include <utility>

#include "bindings/python/PyToolkit.hpp"
#include "core/collections/b_index/bindex_interface.hpp"
#include "core/exception/ThrowIt.hpp"
#include "object_model/DestructorFailure.hpp"
#include "object_model/set/ItemEquality.hpp"
#include "object_model/set/SetIterator.hpp"
#include "object_model/value/Member.hpp"
#include "workspace/FixtureLock.hpp"

namespace tvx::object_model
{

    using python::PyToolkit;

    namespace
    {
        // Whether the handle's copy of its hash index answers, filled now when it
        // is due; kept out of line, off the lookup's path.
        template <typename Index, typename Cache>
        [[gnu::noinline]] bool fillEntryCache(const Index &stored, Cache &cache)
        {
            return cache.ready([&] { return stored.size(); },
                               [&](auto put) {
                                   for (auto it = stored.begin(); !it.isEnd(); ++it) {
                                       const auto entry = *it;
                                       put(entry.key(), entry.m_value);
                                   }
                               });
        }

        using address_t = Set::types::address_t;
        using entry_addr_t = Set::types::entry_addr_t;

        Set::entry_t ittyEntry(std::uint64_t hash, const o_typed_item &item)
        {
            entry_addr_t at;
            at.m_index_address = bindex::itemAddress<o_typed_item, address_t>(item);
            at.m_type = bindex::itty;
            return Set::entry_t(hash, at);
        }

        // Calls fn(item) on each item of the entry in order until it returns true;
        // a one-item entry is read without opening its index.
        template <typename Fn> bool anyItem(const Set &set, const Set::entry_t &entry, Fn &&fn)
        {
            const entry_addr_t at = entry.m_value;
            if (bindex::type(at.m_type) == bindex::itty) {
                const address_t address = at.m_index_address;
                return fn(bindex::addressItem<o_typed_item>(address));
            }
            const Set::collision_index_t index = set.openIndex(entry);
            for (auto join = index.beginJoin(1); !join.isEnd(); ++join) {
                if (fn(*join)) {
                    return true;
                }
            }
            return false;
        }

        void releaseItem(swine_ptr<Fixture> &fixture, const o_typed_item &item)
        {
            unrefMember<PyToolkit>(fixture, item.storageClass(), item.value());
        }

        [[noreturn]] void inaccessible()
        {
            throwNow(THROWF(InternalException) << "Object instance inaccessible");
        }
    }

    struct Set::Match
    {
        o_typed_item m_item;
        // The unloaded member, when it had to be unloaded to be compared.
        ObjectSharedPtr m_object;
    };

    Set::Set(swine_ptr<Fixture> &fixture, FlagSet<AccessOptions> access_mode)
        : super_t(tag_create(), fixture, access_mode)
    {
        m_hash_index.emplace(static_cast<Memspace &>(*fixture));
        this->modify().m_index_address = m_hash_index->getAddress();
    }

    Set::Set(swine_ptr<Fixture> &fixture, Address address, FlagSet<AccessOptions> access_mode)
        : super_t(fixture, address, access_mode)
    {
        // The record is checked within its allocation before a field of it is read.
        const v_object<o_tvx_set> record(tag_verified(), mptr(*fixture, address), 0, access_mode);
        m_hash_index.emplace(mptr(*fixture, record->m_index_address));
    }

    Set::Set(tag_no_gc, swine_ptr<Fixture> &fixture, const Set &)
        : super_t(tag_no_gc(), fixture, FlagSet<AccessOptions>())
    {
        m_hash_index.emplace(static_cast<Memspace &>(*fixture));
        this->modify().m_index_address = m_hash_index->getAddress();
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

    Set::collision_index_t Set::openIndex(const entry_t &entry) const
    {
        const entry_addr_t at = entry.m_value;
        return at.open(this->getMemspace());
    }

    Set &Set::operator=(Set &&other)
    {
        if (this == &other) {
            return *this;
        }
        // A drop on the way out reads the hash index this handle has now.
        takeOverFrom(other);
        m_hash_index.reset();
        other.m_hash_index.reset();
        m_entries.drop();
        other.m_entries.drop();
        if (!this->isNull()) {
            m_hash_index.emplace(mptr(this->getMemspace(), (*this)->m_index_address));
        }
        restoreIterators();
        return *this;
    }

    const Set::hash_index_t &Set::index() const
    {
        if (!m_hash_index) {
            inaccessible();
        }
        return *m_hash_index;
    }

    std::uint64_t Set::size() const
    {
        // The record goes with the index when the set is cut off its storage.
        return index(), (*this)->m_size;
    }

    bool Set::findPlace(std::uint64_t hash, entry_addr_t &at) const
    {
        const hash_index_t &stored = *m_hash_index;
        if (m_entries.filled() || fillEntryCache(stored, m_entries)) {
            const entry_addr_t *place = m_entries.find(hash);
            if (!place) {
                return false;
            }
            at = *place;
            return true;
        }
        const const_iterator it = stored.find(hash);
        if (it.isEnd()) {
            return false;
        }
        at = (*it).m_value;
        return true;
    }

    void Set::insertEntry(const entry_t &entry)
    {
        m_hash_index->insert(entry);
        m_entries.put(entry.key(), entry.m_value);
    }

    std::optional<Set::Match> Set::lookup(swine_ptr<Fixture> &fixture, std::uint64_t hash, ObjectPtr value) const
    {
        if (!m_hash_index) {
            inaccessible();
        }
        for (;;) {
            entry_addr_t at;
            if (!findPlace(hash, at)) {
                return std::nullopt;
            }
            const std::uint64_t changes = m_changes;
            bool changed = false;
            std::optional<Match> match;
            const auto matches = [&](const o_typed_item &item) {
                if (const auto equal = equalsWithoutUnload(item, value)) {
                    if (*equal) {
                        match = Match {item, ObjectSharedPtr()};
                    }
                    return *equal;
                }
                if (!fixture) {
                    fixture = this->getFixture();
                }
                if (const auto equal = textMemberEquals(*fixture, item, value, getMemberAccess())) {
                    if (*equal) {
                        match = Match {item, ObjectSharedPtr()};
                    }
                    return *equal;
                }
                ObjectSharedPtr object =
                    unloadMember<PyToolkit>(fixture, item.storageClass(), item.value(), 0, getMemberAccess());
                const bool equal = PyToolkit::compare(value, object.get());
                // The comparison ran Python code that may have changed this set:
                // the collision index read may be gone, so the lookup starts again.
                if (m_changes != changes) {
                    changed = true;
                    return true;
                }
                if (equal) {
                    match = Match {item, std::move(object)};
                }
                return equal;
            };
            if (bindex::type(at.m_type) == bindex::itty) {
                // Most hashes hold one member, kept in the entry itself.
                const address_t address = at.m_index_address;
                matches(bindex::addressItem<o_typed_item>(address));
            } else {
                const collision_index_t collisions = at.open(this->getMemspace());
                for (auto join = collisions.beginJoin(1); !join.isEnd() && !matches(*join); ++join) {
                }
            }
            if (!changed) {
                return match;
            }
        }
    }

    Set::const_iterator Set::lowerBound(std::uint64_t hash) const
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

    Set::entry_t Set::createSetItem(swine_ptr<Fixture> &fixture, std::uint64_t hash, ObjectPtr value,
                                    FlagSet<AccessOptions> access_mode)
    {
        return ittyEntry(hash, createTypedItem<PyToolkit>(fixture, value, access_mode));
    }

    void Set::rewrite(std::uint64_t hash, const collision_index_t &index)
    {
        auto it = m_hash_index->find(hash);
        const entry_addr_t at = (*it).m_value;
        if (!at.names(index)) {
            const entry_t entry(hash, entry_addr_t(index));
            it.overwrite(entry);
            m_entries.put(hash, entry.m_value);
        }
    }

    bool Set::place(swine_ptr<Fixture> &fixture, std::uint64_t hash, const o_typed_item &item)
    {
        try {
            auto it = m_hash_index->find(hash);
            if (it.isEnd()) {
                insertEntry(ittyEntry(hash, item));
                return true;
            }
            collision_index_t index = openIndex(*it);
            // Members of one hash with the same item (two NaNs, which never compare
            // equal) are kept once.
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

    bool Set::append(swine_ptr<Fixture> &fixture, std::uint64_t hash, ObjectPtr value)
    {
        if (lookup(fixture, hash, value)) {
            return false;
        }
        const std::uint64_t changes = m_changes;
        const o_typed_item item = createTypedItem<PyToolkit>(fixture, value, getMemberAccess());
        // Making the member may run Python code (a tzinfo's utcoffset) that
        // changed this set: an equal member it added is looked for again.
        if (m_changes != changes) {
            bool present = false;
            try {
                present = lookup(fixture, hash, value).has_value();
            } catch (...) {
                releaseItem(fixture, item);
                throw;
            }
            if (present) {
                releaseItem(fixture, item);
                return false;
            }
        }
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
        if (!this->hasLiveFixture()) {
            inaccessible();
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
        if (!match->m_object) {
            const o_typed_item item = match->m_item;
            return unloadMember<PyToolkit>(fixture, item.storageClass(), item.value(), 0, getMemberAccess());
        }
        return std::move(match->m_object);
    }

    void Set::takeOut(std::uint64_t hash, collision_index_t &index, const o_typed_item &item)
    {
        if (index.size() == 1) {
            auto it = m_hash_index->find(hash);
            m_hash_index->erase(it);
            m_entries.erase(hash);
            // Forms 5 and 6 may hold a last item: their storage goes too.
            index.morphToEmpty();
            return;
        }
        index.erase(item);
        rewrite(hash, index);
    }

    bool Set::remove(FixtureLock &lock, std::uint64_t hash, ObjectPtr value)
    {
        swine_ptr<Fixture> fixture = lock.getFixture();
        auto match = lookup(fixture, hash, value);
        if (!match) {
            return false;
        }
        fixture->onUpdated();
        collision_index_t index = openIndex(*m_hash_index->find(hash));
        takeOut(hash, index, match->m_item);
        --this->modify().m_size;
        releaseItem(fixture, match->m_item);
        restoreIterators();
        return true;
    }

    Set::ObjectSharedPtr Set::pop(FixtureLock &lock)
    {
        swine_ptr<Fixture> fixture = lock.getFixture();
        if (!m_hash_index) {
            inaccessible();
        }
        const const_iterator it = m_hash_index->begin();
        if (it.isEnd()) {
            return ObjectSharedPtr();
        }
        fixture->onUpdated();
        const entry_t entry = *it;
        collision_index_t index = openIndex(entry);
        const o_typed_item item = *index.beginJoin(1);
        ObjectSharedPtr result =
            unloadMember<PyToolkit>(fixture, item.storageClass(), item.value(), 0, getMemberAccess());
        takeOut(entry.key(), index, item);
        --this->modify().m_size;
        releaseItem(fixture, item);
        restoreIterators();
        return result;
    }

    void Set::insert(const Set &other)
    {
        swine_ptr<Fixture> fixture = this->getFixture();
        const FlagSet<AccessOptions> access = getMemberAccess();
        for (auto it = other.begin(); !it.isEnd(); ++it) {
            const entry_t entry = *it;
            const collision_index_t index = openIndex(entry);
            for (auto join = index.beginJoin(1); !join.isEnd(); ++join) {
                const o_typed_item item = *join;
                ObjectSharedPtr object = unloadMember<PyToolkit>(fixture, item.storageClass(), item.value(), 0, access);
                append(fixture, entry.key(), object.get());
            }
        }
        restoreIterators();
    }

    void Set::unrefMembers() const
    {
        if (!m_hash_index) {
            return;
        }
        swine_ptr<Fixture> fixture = this->getFixture();
        for (auto it = m_hash_index->begin(); !it.isEnd(); ++it) {
            anyItem(*this, *it, [&](const o_typed_item &item) {
                releaseItem(fixture, item);
                return false;
            });
        }
    }

    void Set::freeCollisionIndexes() const
    {
        for (auto it = m_hash_index->begin(); !it.isEnd(); ++it) {
            const entry_addr_t at = (*it).m_value;
            if (bindex::type(at.m_type) > bindex::itty) {
                collision_index_t index = openIndex(*it);
                index.morphToEmpty();
            }
        }
    }

    void Set::clear(FixtureLock &lock)
    {
        lock->onUpdated();
        unrefMembers();
        freeCollisionIndexes();
        m_hash_index->clear();
        m_entries.drop();
        this->modify().m_size = 0;
        restoreIterators();
    }

    std::shared_ptr<SetIterator> Set::getIterator(ObjectPtr owner)
    {
        auto iterator = std::make_shared<SetIterator>(begin(), *this, owner);
        m_iterators.push_back(iterator);
        return iterator;
    }

    void Set::restoreIterators()
    {
        ++m_changes;
        object_model::restoreIterators(m_iterators);
    }

    void Set::commit() const
    {
        if (m_hash_index) {
            m_hash_index->commit();
        }
        this->vtypeless::commit();
    }

    void Set::detach()
    {
        commit();
        if (m_hash_index) {
            m_hash_index->detach();
        }
        m_entries.drop();
        detachIterators(m_iterators);
        this->vtypeless::detach();
    }

    void Set::markDeadOp(void *instance)
    {
        auto &self = *static_cast<Set *>(instance);
        self.m_hash_index.reset();
        self.m_entries.drop();
        super_t::markDeadOp(instance);
    }

    void Set::destroy()
    {
        if (this->isNull()) {
            return;
        }
        unrefMembers();
        freeCollisionIndexes();
        bindex::interface::destroyBindex(*m_hash_index);
        m_hash_index.reset();
        m_entries.drop();
        this->v_object<o_tvx_set>::destroy();
    }

    void Set::moveTo(swine_ptr<Fixture> &target)
    {
        if (size() != 0) {
            throwNow(THROWF(InputException) << "Set with items cannot be moved to another fixture");
        }
        swine_ptr<Fixture> source = this->getFixture();
        hash_index_t old = *m_hash_index;
        super_t::moveTo(target);
        m_entries.drop();
        bindex::interface::destroyBindex(old);
        m_hash_index.emplace(mptr(*target, (*this)->m_index_address));
    }

}
