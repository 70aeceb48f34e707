#include "object_model/dict/Dict.hpp"

#include <Python.h>

#include <new>
#include <utility>
#include <vector>

#include "bindings/python/PyToolkit.hpp"
#include "core/collections/b_index/bindex_interface.hpp"
#include "core/exception/ThrowIt.hpp"
#include "object_model/DestructorFailure.hpp"
#include "object_model/dict/DictIterator.hpp"
#include "object_model/set/ItemEquality.hpp"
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

        using address_t = Dict::types::address_t;
        using entry_addr_t = Dict::types::entry_addr_t;

        Dict::entry_t ittyEntry(std::uint64_t hash, const o_pair_item &pair)
        {
            entry_addr_t at;
            at.m_index_address = bindex::itemAddress<o_pair_item, address_t>(pair);
            at.m_type = bindex::itty;
            return Dict::entry_t(hash, at);
        }

        template <typename Fn> bool anyPair(const Dict &dict, const Dict::entry_t &entry, Fn &&fn)
        {
            const entry_addr_t at = entry.m_value;
            if (bindex::type(at.m_type) == bindex::itty) {
                const address_t address = at.m_index_address;
                return fn(bindex::addressItem<o_pair_item>(address));
            }
            const Dict::collision_index_t index = dict.openIndex(entry);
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

        void releasePair(swine_ptr<Fixture> &fixture, const o_pair_item &pair)
        {
            releaseItem(fixture, pair.m_first);
            releaseItem(fixture, pair.m_second);
        }

        o_typed_item copyItem(swine_ptr<Fixture> &fixture, const o_typed_item &item)
        {
            return o_typed_item(item.storageClass(),
                                copyMember<PyToolkit>(fixture, item.storageClass(), item.value()));
        }

        [[noreturn]] void inaccessible()
        {
            throwNow(THROWF(InternalException) << "Object instance inaccessible");
        }
    }

    struct Dict::Match
    {
        o_pair_item m_pair;
    };

    void Dict::createIndex(Fixture &fixture)
    {
        m_hash_index.emplace(static_cast<Memspace &>(fixture));
        this->modify().m_index_address = m_hash_index->getAddress();
    }

    Dict::Dict(swine_ptr<Fixture> &fixture, FlagSet<AccessOptions> access_mode)
        : super_t(tag_create(), fixture, access_mode)
    {
        createIndex(*fixture);
    }

    Dict::Dict(swine_ptr<Fixture> &fixture, Address address, FlagSet<AccessOptions> access_mode)
        : super_t(fixture, address, access_mode)
    {
        const v_object<o_mutable_dict> record(tag_verified(), mptr(*fixture, address), 0, access_mode);
        m_hash_index.emplace(mptr(*fixture, record->m_index_address));
    }

    Dict::Dict(swine_ptr<Fixture> &fixture, const Dict &other)
        : super_t(tag_create(), fixture, FlagSet<AccessOptions>())
    {
        createIndex(*fixture);
        initWith(other);
    }

    Dict::Dict(tag_no_gc, swine_ptr<Fixture> &fixture, const Dict &other)
        : super_t(tag_no_gc(), fixture, FlagSet<AccessOptions>())
    {
        createIndex(*fixture);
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

    Dict *Dict::copy(void *at, swine_ptr<Fixture> &fixture) const { return new (at) Dict(fixture, *this); }

    const Dict::hash_index_t &Dict::index() const
    {
        if (!m_hash_index) {
            inaccessible();
        }
        return *m_hash_index;
    }

    std::uint64_t Dict::size() const
    {
        // The record goes with the index when the dict is cut off its storage.
        return index(), (*this)->m_size;
    }

    Dict::collision_index_t Dict::openIndex(const entry_t &entry) const
    {
        const entry_addr_t at = entry.m_value;
        return at.open(this->getMemspace());
    }

    bool Dict::findPlace(std::uint64_t hash, entry_addr_t &at) const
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

    void Dict::insertEntry(const entry_t &entry)
    {
        m_hash_index->insert(entry);
        m_entries.put(entry.key(), entry.m_value);
    }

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
                std::vector<o_pair_item> copies;
                try {
                    anyPair(other, entry, [&](const o_pair_item &pair) {
                        const o_typed_item key = copyItem(fixture, pair.m_first);
                        try {
                            copies.emplace_back(key, copyItem(fixture, pair.m_second));
                        } catch (...) {
                            releaseItem(fixture, key);
                            throw;
                        }
                        return false;
                    });
                    if (copies.size() == 1) {
                        insertEntry(ittyEntry(entry.key(), copies.front()));
                    } else {
                        collision_index_t index(bindex::null_index, this->getMemspace(), 48);
                        index.createNew<bindex::itty>(copies.front());
                        try {
                            for (std::size_t i = 1; i < copies.size(); ++i) {
                                index.insert(copies[i]);
                            }
                            insertEntry(entry_t(entry.key(), entry_addr_t(index)));
                        } catch (...) {
                            index.morphToEmpty();
                            throw;
                        }
                    }
                } catch (...) {
                    for (const auto &pair : copies) {
                        releasePair(fixture, pair);
                    }
                    throw;
                }
                this->modify().m_size += copies.size();
            }
        } catch (...) {
            destroy();
            throw;
        }
    }

    std::optional<Dict::Match> Dict::lookup(swine_ptr<Fixture> &fixture, std::uint64_t hash, ObjectPtr key) const
    {
        index();
        for (;;) {
            entry_addr_t at;
            if (!findPlace(hash, at)) {
                return std::nullopt;
            }
            const std::uint64_t changes = m_changes;
            bool changed = false;
            const auto matches = [&](const o_typed_item &item) {
                if (const auto equal = equalsWithoutUnload(item, key)) {
                    return *equal;
                }
                if (!fixture) {
                    fixture = this->getFixture();
                }
                if (const auto equal = textMemberEquals(*fixture, item, key, getMemberAccess())) {
                    return *equal;
                }
                const ObjectSharedPtr object =
                    unloadMember<PyToolkit>(fixture, item.storageClass(), item.value(), 0, getMemberAccess());
                const bool equal = PyToolkit::compare(key, object.get());
                // The comparison ran Python code that may have changed this dict:
                // the collision index read may be gone, so the lookup starts again.
                changed = m_changes != changes;
                return equal || changed;
            };
            std::optional<Match> match;
            if (bindex::type(at.m_type) == bindex::itty) {
                // Most hashes hold one pair, kept in the entry itself.
                const address_t address = at.m_index_address;
                const o_pair_item pair = bindex::addressItem<o_pair_item>(address);
                if (matches(pair.m_first)) {
                    match = Match {pair};
                }
            } else {
                const collision_index_t collisions = at.open(this->getMemspace());
                for (auto join = collisions.beginJoin(1); !join.isEnd(); ++join) {
                    const o_pair_item pair = *join;
                    if (matches(pair.m_first)) {
                        match = Match {pair};
                        break;
                    }
                }
            }
            if (!changed) {
                return match;
            }
        }
    }

    Dict::const_iterator Dict::lowerBound(std::uint64_t hash) const
    {
        auto &hash_index = const_cast<hash_index_t &>(index());
        const_iterator it = hash_index.findLowerEqualBound(hash);
        if (it.isEnd()) {
            it = hash_index.begin();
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

    void Dict::rewrite(std::uint64_t hash, const collision_index_t &index)
    {
        auto it = m_hash_index->find(hash);
        const entry_addr_t at = (*it).m_value;
        if (!at.names(index)) {
            const entry_t entry(hash, entry_addr_t(index));
            it.overwrite(entry);
            m_entries.put(hash, entry.m_value);
        }
    }

    void Dict::takeOut(std::uint64_t hash, collision_index_t &index, const o_pair_item &pair)
    {
        if (index.size() == 1) {
            auto it = m_hash_index->find(hash);
            m_hash_index->erase(it);
            m_entries.erase(hash);
            index.morphToEmpty();
            return;
        }
        index.erase(pair);
        rewrite(hash, index);
    }

    void Dict::setItem(FixtureLock &lock, std::uint64_t hash, ObjectPtr key, ObjectPtr value, bool keep_existing)
    {
        swine_ptr<Fixture> fixture = lock.getFixture();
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
            const std::uint64_t changes = m_changes;
            item = createTypedItem<PyToolkit>(fixture, from, access);
            return m_changes != changes;
        };
        try {
            for (;;) {
                // As Python's dict, a key already there stays and takes the new value.
                if (const auto match = lookup(fixture, hash, key)) {
                    if (keep_existing) {
                        for (std::optional<o_typed_item> *made : {&key_item, &value_item}) {
                            if (*made) {
                                const o_typed_item unused = **made;
                                made->reset();
                                releaseItem(fixture, unused);
                            }
                        }
                        return;
                    }
                    if (!value_item && make(value_item, value)) {
                        continue;
                    }
                    const o_pair_item pair(match->m_pair.m_first, *value_item);
                    collision_index_t index = openIndex(*m_hash_index->find(hash));
                    index.updateExisting(pair);
                    rewrite(hash, index);
                    value_item.reset();
                    if (key_item) {
                        const o_typed_item unused = *key_item;
                        key_item.reset();
                        releaseItem(fixture, unused);
                    }
                    releaseItem(fixture, match->m_pair.m_second);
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
            const o_pair_item pair(*key_item, *value_item);
            std::optional<o_pair_item> old;
            auto it = m_hash_index->find(hash);
            if (it.isEnd()) {
                insertEntry(ittyEntry(hash, pair));
            } else {
                collision_index_t index = openIndex(*it);
                o_pair_item same = pair;
                if (index.findOne(same)) {
                    // The very key item is stored (a NaN, equal to nothing): one pair for it.
                    index.updateExisting(pair);
                    old = same;
                } else {
                    index.insert(pair);
                }
                rewrite(hash, index);
            }
            key_item.reset();
            value_item.reset();
            if (old) {
                releasePair(fixture, *old);
            } else {
                ++this->modify().m_size;
            }
        } catch (...) {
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
            return ObjectSharedPtr();
        }
        const o_typed_item value = match->m_pair.m_second;
        return unloadMember<PyToolkit>(fixture, value.storageClass(), value.value(), 0, getMemberAccess());
    }

    bool Dict::hasItem(std::int64_t hash, ObjectPtr key) const
    {
        if (!this->hasLiveFixture()) {
            inaccessible();
        }
        // Taken only when a member has to be unloaded to be compared.
        swine_ptr<Fixture> fixture;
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
        const o_pair_item pair = match->m_pair;
        const o_typed_item value = pair.m_second;
        ObjectSharedPtr result =
            unloadMember<PyToolkit>(fixture, value.storageClass(), value.value(), 0, getMemberAccess());
        collision_index_t index = openIndex(*m_hash_index->find(hash));
        takeOut(hash, index, pair);
        --this->modify().m_size;
        releasePair(fixture, pair);
        restoreIterators();
        return result;
    }

    void Dict::unrefMembers() const
    {
        if (!m_hash_index) {
            return;
        }
        swine_ptr<Fixture> fixture = this->getFixture();
        for (auto it = m_hash_index->begin(); !it.isEnd(); ++it) {
            anyPair(*this, *it, [&](const o_pair_item &pair) {
                releasePair(fixture, pair);
                return false;
            });
        }
    }

    void Dict::freeCollisionIndexes() const
    {
        for (auto it = m_hash_index->begin(); !it.isEnd(); ++it) {
            const entry_addr_t at = (*it).m_value;
            if (bindex::type(at.m_type) > bindex::itty) {
                collision_index_t index = openIndex(*it);
                index.morphToEmpty();
            }
        }
    }

    void Dict::clear()
    {
        this->getFixture()->onUpdated();
        unrefMembers();
        freeCollisionIndexes();
        m_hash_index->clear();
        m_entries.drop();
        this->modify().m_size = 0;
        restoreIterators();
    }

    std::shared_ptr<DictIterator> Dict::getIterator(ObjectPtr owner)
    {
        auto iterator = std::make_shared<DictIterator>(begin(), *this, owner, IteratorType::KEYS);
        registerIterator(iterator);
        return iterator;
    }

    void Dict::registerIterator(const std::shared_ptr<DictIterator> &iterator) { m_iterators.push_back(iterator); }

    void Dict::restoreIterators()
    {
        ++m_changes;
        object_model::restoreIterators(m_iterators);
    }

    void Dict::commit() const
    {
        if (m_hash_index) {
            m_hash_index->commit();
        }
        this->vtypeless::commit();
    }

    void Dict::detach()
    {
        commit();
        if (m_hash_index) {
            m_hash_index->detach();
        }
        m_entries.drop();
        detachIterators(m_iterators);
        this->vtypeless::detach();
    }

    void Dict::markDeadOp(void *instance)
    {
        auto &self = *static_cast<Dict *>(instance);
        self.m_hash_index.reset();
        self.m_entries.drop();
        super_t::markDeadOp(instance);
    }

    void Dict::destroy()
    {
        if (this->isNull()) {
            return;
        }
        unrefMembers();
        freeCollisionIndexes();
        bindex::interface::destroyBindex(*m_hash_index);
        m_hash_index.reset();
        m_entries.drop();
        this->v_object<o_mutable_dict>::destroy();
    }

    void Dict::moveTo(swine_ptr<Fixture> &target)
    {
        if (size() != 0) {
            throwNow(THROWF(InputException) << "Dict with items cannot be moved to another fixture");
        }
        swine_ptr<Fixture> source = this->getFixture();
        hash_index_t old = *m_hash_index;
        super_t::moveTo(target);
        m_entries.drop();
        bindex::interface::destroyBindex(old);
        m_hash_index.emplace(mptr(*target, (*this)->m_index_address));
    }

}
