/*
 * Buffers tag changes and applies them in flush() to a short index, keyed by one value, and a long
 * index, keyed by a pair. Changes gather in three batches: short, long and type tags, the last
 * also going to the short index. An object without a stored address is named through a slot that
 * flush() fills once the address exists. Flushing also moves the reference counts of objects and
 * pooled strings, and uses them to decide which type tags to withhold. Nested indexes, found
 * through a map from tag to address, take part in flush, rollback and close. Section hooks keep
 * waiting objects' changes across a cancelled section.
 */
#include "object_model/tags/TagIndex.hpp"

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include <Python.h>

#include "bindings/python/PyMemoObject.hpp"
#include "bindings/python/PyToolkit.hpp"
#include "bindings/python/PyTypeManager.hpp"
#include "core/collections/pools/RC_LimitedStringPool.hpp"
#include "core/exception/ThrowIt.hpp"
#include "object_model/LangCache.hpp"
#include "object_model/class/Class.hpp"
#include "object_model/class/ClassFactory.hpp"
#include "object_model/enum/EnumFactory.hpp"
#include "object_model/object/Object.hpp"
#include "workspace/Fixture.hpp"
#include "workspace/MutationLog.hpp"
#include "workspace/SectionHooks.hpp"

namespace tvx::object_model
{

    namespace
    {
        // The fixture is taken before anything is allocated, so that a gone
        // fixture leaves no record behind.
        Memspace &checked(Memspace &memspace, const EnumFactory &enum_factory)
        {
            enum_factory.getFixture();
            return memspace;
        }

        mptr checked(mptr ptr, const EnumFactory &enum_factory)
        {
            enum_factory.getFixture();
            return ptr;
        }

        // What PyToolkit::incRefMemo does, with the mutable kind taken at once: a
        // flush of new objects adds a tag reference to each of them.
        void incTagRefMemo(PyObject *memo)
        {
            if (const Object *object = python::tryExtractMemoObject(memo)) {
                object->beginModify(memo);
                object->incRef(true);
                return;
            }
            python::PyToolkit::incRefMemo(true, memo);
        }
    }

    // Makes a new index: both base indexes and the map are allocated first, then their addresses
    // are written into the record, from which the other constructor reopens them.
    TagIndex::TagIndex(Memspace &memspace, ClassFactory &class_factory, EnumFactory &enum_factory,
                       pools::RC_LimitedStringPool &string_pool, VObjectCache &cache, std::shared_ptr<MutationLog> log)
        : super_t(checked(memspace, enum_factory))
        , m_string_pool(string_pool)
        , m_class_factory(class_factory)
        , m_enum_factory(enum_factory)
        , m_cache(cache)
        , m_base_index_short(memspace, cache)
        , m_base_index_long(memspace, cache)
        , m_short_tag_index_map(std::in_place, memspace)
        , m_mutation_log(std::move(log))
    {
        swine_ptr<Fixture> fixture = enum_factory.getFixture();
        m_fixture = fixture;
        m_fixture_uuid = fixture->getUUID();
        auto &record = modify();
        record.m_base_index_short_ptr = m_base_index_short.getAddress();
        record.m_base_index_long_ptr = m_base_index_long.getAddress();
        record.m_short_tag_index_map_ptr = m_short_tag_index_map->getAddress();
    }

    // Reopens an existing index. The base record is constructed before the members, so their
    // initializers may already read addresses from it.
    TagIndex::TagIndex(mptr ptr, ClassFactory &class_factory, EnumFactory &enum_factory,
                       pools::RC_LimitedStringPool &string_pool, VObjectCache &cache, std::shared_ptr<MutationLog> log)
        : super_t(checked(ptr, enum_factory))
        , m_string_pool(string_pool)
        , m_class_factory(class_factory)
        , m_enum_factory(enum_factory)
        , m_cache(cache)
        , m_base_index_short(mptr(ptr.m_memspace, (*this)->m_base_index_short_ptr), cache)
        , m_base_index_long(mptr(ptr.m_memspace, (*this)->m_base_index_long_ptr), cache)
        , m_mutation_log(std::move(log))
    {
        // Zero means that no map has been made for this index. It then stays absent until the
        // non-const getShortTagIndexMap() creates it.
        if (const std::uint64_t map = (*this)->m_short_tag_index_map_ptr; map != 0) {
            m_short_tag_index_map.emplace(mptr(ptr.m_memspace, map));
        }
        swine_ptr<Fixture> fixture = enum_factory.getFixture();
        m_fixture = fixture;
        m_fixture_uuid = fixture->getUUID();
    }

    bool isObjectPendingUpdate(const swine_ptr<Fixture> &fixture, UniqueAddress object)
    {
        // A read-only fixture is answered without asking its index for buffered changes.
        if (fixture->getAccessType() == AccessType::READ_ONLY) {
            return false;
        }
        return fixture->m_resource_manager.select<TagIndex>().isPendingUpdate(object);
    }

    bool isTagAdditionPending(const swine_ptr<Fixture> &fixture, PyObject *memo)
    {
        if (fixture->getAccessType() == AccessType::READ_ONLY) {
            return false;
        }
        return fixture->m_resource_manager.select<TagIndex>().isTagAdditionPending(memo);
    }

    const TagIndex::ShortTagIndexMap *TagIndex::tryGetShortTagIndexMap() const
    {
        return m_short_tag_index_map ? &*m_short_tag_index_map : nullptr;
    }

    const TagIndex::ShortTagIndexMap &TagIndex::getShortTagIndexMap() const
    {
        if (!m_short_tag_index_map) {
            throwNow(THROWF(InternalException) << "Short tag index map not initialized");
        }
        return *m_short_tag_index_map;
    }

    // Creates the map on first use and stores its address at once, so that a later opening of this
    // record finds it. Callers that must not create one use the const forms.
    TagIndex::ShortTagIndexMap &TagIndex::getShortTagIndexMap()
    {
        if (!m_short_tag_index_map) {
            m_short_tag_index_map.emplace(getMemspace());
            modify().m_short_tag_index_map_ptr = m_short_tag_index_map->getAddress();
            m_mutation_log->onDirty();
        }
        return *m_short_tag_index_map;
    }

    TagIndex::ShortBuilderT &TagIndex::getBatchOperationShort()
    {
        if (!m_batch_operation_short) {
            m_batch_operation_short = m_base_index_short.beginBatchUpdate();
        }
        return m_batch_operation_short;
    }

    // A second batch over the same short index. Keeping type tags apart lets flush() apply them
    // last, when the other tags have already changed the reference counts.
    TagIndex::ShortBuilderT &TagIndex::getBatchOperationTypes()
    {
        if (!m_batch_operation_types) {
            m_batch_operation_types = m_base_index_short.beginBatchUpdate();
        }
        return m_batch_operation_types;
    }

    TagIndex::LongBuilderT &TagIndex::getBatchOperationLong()
    {
        if (!m_batch_operation_long) {
            m_batch_operation_long = m_base_index_long.beginBatchUpdate();
        }
        return m_batch_operation_long;
    }

    void TagIndex::onDirty()
    {
        if (m_mutation_log) {
            m_mutation_log->onDirty();
        }
    }

    // Gives the name under which a batch records the object. With a stored record it is the
    // address itself and a null pointer; without one it is an empty address and a pointer to a
    // slot filled later. The pointer goes into the batch, so the pending entry must stay in place
    // as long as the batch uses it.
    TagIndex::ShortIndexT::value_arg_t TagIndex::valueOf(ObjectPtr memo)
    {
        if (python::PyToolkit::hasMemoInstance(memo)) {
            const UniqueAddress address(python::PyToolkit::getMemoUniqueAddress(memo));
            m_active_values.insert(address.getValue(), memo);
            return {address, nullptr};
        }
        auto it = m_pending_objects.find(memo);
        if (it == m_pending_objects.end()) {
            // The entry holds a reference of its own, which keeps a not yet stored object alive
            // while it waits.
            it = m_pending_objects.emplace(memo, PendingObject {HeldObject::fromBorrowed(memo), UniqueAddress(), {}})
                     .first;
            // Called with a new entry, since from here on the index has something to keep across
            // sections.
            follow();
        }
        return {UniqueAddress(), &it->second.m_slot};
    }

    void TagIndex::changeShort(Batch batch, ObjectPtr memo, const ShortIndexT::value_arg_t &value, ShortTagT key,
                               bool add)
    {
        ShortBuilderT &builder = batch == Batch::TYPES ? getBatchOperationTypes() : getBatchOperationShort();
        add ? builder->addTag(value, key) : builder->removeTag(value, key);
        // A set slot pointer means the object has no record yet. Its changes are also logged,
        // because a cancelled section discards the batches and bufferAgain() rebuilds them from
        // this log.
        if (value.second) {
            m_pending_objects.at(memo).m_given.push_back({batch, add, key, {}});
        }
    }

    void TagIndex::changeLong(ObjectPtr memo, const ShortIndexT::value_arg_t &value, const LongTagT &key, bool add)
    {
        LongBuilderT &builder = getBatchOperationLong();
        add ? builder->addTag(value, key) : builder->removeTag(value, key);
        if (value.second) {
            m_pending_objects.at(memo).m_given.push_back({Batch::LONG, add, {}, key});
        }
    }

    // The flag picks the batch, not the index: both kinds end up as keys of the short index.
    void TagIndex::addTag(ObjectPtr memo, TagAddress key, bool is_type)
    {
        const auto value = valueOf(memo);
        changeShort(is_type ? Batch::TYPES : Batch::SHORT, memo, value, key, true);
        onDirty();
    }

    void TagIndex::addTag(ObjectPtr memo, Address class_address, bool is_type)
    {
        addTag(memo, TagAddress(std::uint64_t(class_address)), is_type);
    }

    // Tags the object with its class and each base class, so a class C derived from B gives two
    // tags. The address is passed in by the caller; when it is null the tags go through addTag,
    // which can name the object by its slot.
    void TagIndex::addTypeTags(ObjectPtr memo, UniqueAddress object, const Class &type_class)
    {
        if (object.isNull()) {
            for (const Class *each = &type_class; each; each = each->getBaseClassPtr()) {
                addTag(memo, Address(each->getAddress()), true);
            }
            return;
        }
        // What valueOf records for an object with its record.
        m_active_values.insert(object.getValue(), memo);
        const ShortIndexT::value_arg_t value {object, nullptr};
        auto &batch = getBatchOperationTypes();
        for (const Class *each = &type_class; each; each = each->getBaseClassPtr()) {
            batch->addTag(value, TagAddress(std::uint64_t(each->getAddress())));
            onDirty();
        }
    }

    void TagIndex::addTag(ObjectPtr memo, LongTagT key)
    {
        const auto value = valueOf(memo);
        changeLong(memo, value, key, true);
        onDirty();
    }

    // Buffers the removal by address alone, without recording the object as active. The static
    // counter grows only when the address is new to the set, so two removals for one object count
    // once.
    void TagIndex::removeTypeTag(UniqueAddress object, std::uint64_t class_address, bool unreferenced)
    {
        getBatchOperationTypes()->removeTag({object, nullptr}, TagAddress(class_address));
        if (unreferenced) {
            s_unreferenced_drops += m_unreferenced_drops.insert(object.getValue()).second ? 1 : 0;
        }
        onDirty();
    }

    void TagIndex::forgetUnreferencedDrops()
    {
        // Subtracted before the set is cleared, as its size is what this index contributed to the
        // shared counter.
        s_unreferenced_drops -= m_unreferenced_drops.size();
        m_unreferenced_drops.clear();
    }

    // Takes this index's share out of the static counters and its pointer out of the static list.
    // A pointer left there would have the section hooks call a destroyed index.
    TagIndex::~TagIndex()
    {
        s_constructor_tag_entries -= m_constructor_tags.size();
        s_unreferenced_drops -= m_unreferenced_drops.size();
        std::erase(s_following, this);
    }

    // Accepts three shapes of tag: a single value, a sequence forming one long key, and any other
    // iterable, whose items are each added as a tag.
    void TagIndex::addTags(ObjectPtr memo, ObjectPtr const *tags, std::size_t count)
    {
        std::optional<ShortIndexT::value_arg_t> value;
        // The object is registered at the first change and not before. An empty list, or a first
        // tag that fails to convert, leaves no entry for it.
        const auto named = [&] {
            if (!value) {
                value = valueOf(memo);
            }
            return *value;
        };
        ConstructorTags *given = constructorTagsOf(memo);
        const auto addShort = [&](ShortTagT key) {
            changeShort(Batch::SHORT, memo, named(), key, true);
            if (given) {
                given->m_short.push_back(key);
            }
        };
        const auto addLong = [&](const LongTagT &key) {
            changeLong(memo, named(), key, true);
            if (given) {
                given->m_long.push_back(key);
            }
        };
        for (std::size_t i = 0; i < count; ++i) {
            ObjectPtr tag = tags[i];
            // Strings are iterable in Python and must be tested first, or "abc" would be taken as
            // three tags.
            if (python::PyToolkit::isString(tag) || !python::PyToolkit::isIterable(tag)) {
                bool inserted = false;
                const auto [key, ok] = tryAddShortTag(tag, inserted);
                if (ok) {
                    addShort(key);
                    if (inserted) {
                        // Notes that the string was created for this tag and still has its
                        // creation reference. tryTagIncRef uses that reference up at flush, and
                        // rollback() gives it back.
                        m_new_string_tags.insert(key);
                    }
                } else {
                    // A value that has no short key is stored as a long one, so removeTags has to
                    // treat such values the same way.
                    addLong(getLongTag(tag));
                }
            } else if (isLongTag(tag)) {
                addLong(makeLongTagFromSequence(tag, &TagIndex::addItemTag));
            } else {
                const auto iterator = python::PyToolkit::getIterator(tag);
                while (const auto item = python::PyToolkit::next(iterator.get())) {
                    addShort(addItemTag(item.get()));
                }
            }
            onDirty();
        }
    }

    // The counterpart of addTags, with the same three shapes. Removals are buffered as well and
    // meet earlier additions for the same object inside the batch.
    void TagIndex::removeTags(ObjectPtr memo, ObjectPtr const *tags, std::size_t count)
    {
        std::optional<ShortIndexT::value_arg_t> value;
        const auto named = [&] {
            if (!value) {
                value = valueOf(memo);
            }
            return *value;
        };
        for (std::size_t i = 0; i < count; ++i) {
            ObjectPtr tag = tags[i];
            // A value without a known type id skips the first branch and is judged by whether it
            // is iterable.
            const auto type_id = python::PyToolkit::getTypeManager().tryGetTypeId(tag);
            // A memo object of another prefix, given alone, went in as its long
            // key: it comes out the same way, or its add could not be undone.
            if (type_id && (isLongTag(*type_id, tag) || isForeignMemo(*type_id, tag))) {
                const LongTagT long_key = getLongTag(tag);
                changeLong(memo, named(), long_key, false);
            } else if (!python::PyToolkit::isString(tag) && python::PyToolkit::isIterable(tag)) {
                if (isLongTag(tag)) {
                    const LongTagT long_key = makeLongTagFromSequence(tag, &TagIndex::getCompositeKey);
                    changeLong(memo, named(), long_key, false);
                } else {
                    const auto iterator = python::PyToolkit::getIterator(tag);
                    while (const auto item = python::PyToolkit::next(iterator.get())) {
                        const ShortTagT key = getCompositeKey(item.get());
                        changeShort(Batch::SHORT, memo, named(), key, false);
                    }
                }
            } else {
                const ShortTagT key = getCompositeKey(tag);
                changeShort(Batch::SHORT, memo, named(), key, false);
            }
            onDirty();
        }
    }

    // Covers both memo kinds, mutable and immutable. Other types are not foreign, whatever prefix
    // they may refer to.
    bool TagIndex::isForeignMemo(TypeId type_id, ObjectPtr obj) const
    {
        return (type_id == TypeId::MEMO_OBJECT || type_id == TypeId::MEMO_IMMUTABLE_OBJECT) && !isOwnObject(obj);
    }

    // Buffers type tags for an object that was stored without them. The active values are left
    // alone; the address goes into m_asked_type_tags, which lets flush() check and count the
    // object later.
    void TagIndex::addWithheldTypeTags(ObjectPtr memo)
    {
        const Object &object = python::PyToolkit::getTypeManager().extractAnyObject(memo);
        if (object.isNull()) {
            return;
        }
        const Class &type = object.getType();
        // Nothing to do when the class assigns no default tags, or when the tag references already
        // reach the type tag count. With a count of 2, an object at 0 goes on and one at 2 returns
        // here.
        if (!type.assignDefaultTags() ||
            object.getData()->base().getRefs().first >= object.getData()->getTypeTagCount()) {
            return;
        }
        // Named by address only: holding the object here would keep it alive
        // past the reference that asked.
        const UniqueAddress address = object.getUniqueAddress();
        ShortBuilderT &types = getBatchOperationTypes();
        for (const Class *each = &type; each; each = each->getBaseClassPtr()) {
            types->addTag({address, nullptr}, TagAddress(std::uint64_t(each->getAddress())));
        }
        m_asked_type_tags.insert(address.getValue());
        onDirty();
    }

    // Tells whether the address still names the same object. A cached instance answers first;
    // otherwise the record is loaded without its Python object, and a null result means it is
    // gone.
    bool TagIndex::isStored(UniqueAddress address)
    {
        swine_ptr<Fixture> fixture = m_fixture.try_lock();
        if (!fixture) {
            return false;
        }
        if (auto cached = fixture->getLangCache().get(address.getAddress())) {
            if (const Object *object = python::PyToolkit::getTypeManager().tryExtractObject(cached.get())) {
                // The full address is compared, because the cache is asked by storage address
                // alone and that place may now hold a different instance.
                return !object->isDead() && object->getUniqueAddress() == address;
            }
        }
        return !Object::tryUnloadStem(fixture, address.getAddress(), address.getInstanceId()).isNull();
    }

    // Adds a tag reference to an object that may have no Python instance. A cached one is counted
    // through the instance, so that its state and the record stay in step.
    void TagIndex::incTagRefOfStored(UniqueAddress address)
    {
        swine_ptr<Fixture> fixture = m_fixture.try_lock();
        if (!fixture) {
            return;
        }
        if (auto cached = fixture->getLangCache().get(address.getAddress())) {
            if (python::PyToolkit::getTypeManager().tryExtractObject(cached.get())) {
                python::PyToolkit::incRefMemo(true, cached.get());
                return;
            }
        }
        auto stem = Object::tryUnloadStem(fixture, address.getAddress(), address.getInstanceId());
        if (stem.isNull()) {
            return;
        }
        auto type = m_class_factory.getTypeByClassRef(stem.getData()->getClassRef()).m_class;
        // A temporary wrapper over the loaded record, made just to count the reference. No Python
        // object is created.
        Object object(fixture, std::move(stem), std::move(type));
        object.incRef(true);
    }

    void TagIndex::dropAskedOfGone()
    {
        for (auto it = m_asked_type_tags.begin(); it != m_asked_type_tags.end();) {
            const UniqueAddress address(*it);
            // Objects in the active values are left to the pass in flush(), which asks their live
            // instances. The rest may have been deleted since the request, and writing their tags
            // would index a missing record.
            if (!m_active_values.contains(*it) && !isStored(address)) {
                revertValue(address);
                it = m_asked_type_tags.erase(it);
            } else {
                ++it;
            }
        }
    }

    void TagIndex::revert(ObjectPtr memo)
    {
        // Batches are reverted by address, so an object without a record has nothing to be looked
        // up by here.
        if (!python::PyToolkit::hasMemoInstance(memo)) {
            return;
        }
        revertValue(UniqueAddress(python::PyToolkit::getMemoUniqueAddress(memo)));
    }

    void TagIndex::revertValue(UniqueAddress address)
    {
        for (ShortBuilderT *builder : {&m_batch_operation_short, &m_batch_operation_types}) {
            if (*builder) {
                (*builder)->revert(address);
            }
        }
        if (m_batch_operation_long) {
            m_batch_operation_long->revert(address);
        }
    }

    // Differs from revertValue in the type batch, where additions alone are taken back. Buffered
    // removals stay, so the type tags of a dropped object can still leave the index.
    void TagIndex::revertDropped(UniqueAddress address)
    {
        if (m_batch_operation_short) {
            m_batch_operation_short->revert(address);
        }
        if (m_batch_operation_long) {
            m_batch_operation_long->revert(address);
        }
        if (m_batch_operation_types) {
            m_batch_operation_types->revertAdditions(address);
        }
    }

    // Resolves the waiting objects. Dead ones and those still without a record are passed over and
    // keep an empty slot.
    void TagIndex::buildActiveValues()
    {
        for (auto &[memo, pending] : m_pending_objects) {
            if (python::PyToolkit::isMemoDead(memo) || !python::PyToolkit::hasMemoInstance(memo)) {
                continue;
            }
            // Batch entries point at this slot, so one assignment gives the address to each change
            // buffered for the object.
            pending.m_slot = UniqueAddress(python::PyToolkit::getMemoUniqueAddress(memo));
            m_active_values.insert(pending.m_slot.getValue(), memo);
        }
    }

    // Looks at active values alone; an object still waiting for its record has no address to ask
    // with.
    bool TagIndex::isPendingUpdate(UniqueAddress object) const
    {
        return m_active_values.contains(object.getValue());
    }

    // Type tags are not considered: an object whose buffered changes are all in the type batch
    // gives false.
    bool TagIndex::isTagAdditionPending(ObjectPtr memo) const
    {
        const auto pending = m_pending_objects.find(memo);
        const UniqueAddress *slot = pending == m_pending_objects.end() ? nullptr : &pending->second.m_slot;
        UniqueAddress address;
        if (python::PyToolkit::hasMemoInstance(memo)) {
            address = UniqueAddress(python::PyToolkit::getMemoUniqueAddress(memo));
        }
        // Every object a buffered change names is active or pending.
        if (!slot && !m_active_values.contains(address.getValue())) {
            return false;
        }
        // Both names are passed, since an object may have been buffered by slot first and have its
        // address by now.
        const ShortIndexT::value_arg_t value {address, slot};
        return (m_batch_operation_short && m_batch_operation_short->hasAddition(value)) ||
               (m_batch_operation_long && m_batch_operation_long->hasAddition(value));
    }

    bool TagIndex::isUnheld(ObjectPtr memo, UniqueAddress) const
    {
        // Every hold of the object model (this index's, the language cache's when
        // it has the object, an open section's) carries an external reference:
        // Python code holds the object when its count exceeds them.
        return !python::PyToolkit::hasLangRefs(memo);
    }

    // Counts a new tag on the object. An active value has its Python instance at hand; one known
    // only from addWithheldTypeTags is reached through its record.
    void TagIndex::onValueAdded(UniqueAddress address)
    {
        if (PyObject *memo = m_active_values.find(address.getValue())) {
            incTagRefMemo(memo);
        } else if (m_asked_type_tags.count(address.getValue()) != 0) {
            incTagRefOfStored(address);
        }
    }

    // Takes the reference back and, when nothing else keeps the object, queues the removal of its
    // type tags. Those go into the type batch, which flush() applies after the short and long ones
    // that call this.
    void TagIndex::onValueRemoved(UniqueAddress address)
    {
        PyObject *memo = m_active_values.find(address.getValue());
        if (!memo) {
            return;
        }
        python::PyToolkit::decRefMemo(true, memo);
        // The rule of references: tags beyond the type tags, or object references.
        if (python::PyToolkit::getTypeManager().extractAnyObject(memo).hasRefs() || !isUnheld(memo, address)) {
            return;
        }
        const std::shared_ptr<Class> type = python::PyToolkit::getMemoType(memo);
        ShortBuilderT &types = getBatchOperationTypes();
        for (const Class *each = type.get(); each; each = each->getBaseClassPtr()) {
            types->removeTag({address, nullptr}, TagAddress(std::uint64_t(each->getAddress())));
        }
    }

    // Takes back the type tags of objects that neither Python nor a reference keeps, so that the
    // tags alone do not hold them. It must run after the short and long batches, when the counts
    // show what this flush added.
    void TagIndex::withholdTypeTags(const std::vector<std::uint64_t> &unheld)
    {
        for (const std::uint64_t value : unheld) {
            PyObject *memo = m_active_values.find(value);
            // Dropped objects are skipped because a full revert would also discard their buffered
            // type tag removals.
            if (python::PyToolkit::isMemoDropped(memo) || python::PyToolkit::hasMemoAnyRefs(memo)) {
                continue;
            }
            m_batch_operation_types->revert(UniqueAddress(value));
        }
    }

    // Visits the nested indexes that are still open and forgets the expired ones. Strong
    // references are collected first, so that the callback may change m_nested without disturbing
    // the loop.
    template <typename F> void TagIndex::forEachNested(F &&fn) const
    {
        std::vector<std::shared_ptr<TagIndex>> live;
        for (auto it = m_nested.begin(); it != m_nested.end();) {
            if (auto nested = it->second.lock()) {
                live.push_back(std::move(nested));
                ++it;
            } else {
                it = m_nested.erase(it);
            }
        }
        for (auto &nested : live) {
            fn(*nested);
        }
    }

    // Covers the nested indexes too, whereas assureEmpty() looks at this index's own batches.
    bool TagIndex::empty() const
    {
        if (!m_batch_operation_short.empty() || !m_batch_operation_types.empty() || !m_batch_operation_long.empty()) {
            return false;
        }
        bool result = true;
        forEachNested([&](TagIndex &nested) { result = result && nested.empty(); });
        return result;
    }

    bool TagIndex::assureEmpty()
    {
        if (!m_batch_operation_short.empty() || !m_batch_operation_types.empty() || !m_batch_operation_long.empty()) {
            return false;
        }
        // Batches that count as empty may still hold reverted pairs. Clearing drops those, and
        // with them the values they name.
        m_batch_operation_short.clear();
        m_batch_operation_types.clear();
        m_batch_operation_long.clear();
        return true;
    }

    void TagIndex::tryTagIncRef(std::uint64_t key)
    {
        // Keys mix string addresses with other addresses. Those outside the string pool's range
        // have no string to count.
        if (!m_string_pool.getAllocator().inRange(Memspace::Address(key))) {
            return;
        }
        // The creation reference serves the first list made for a new string
        // only; a second list (the same string in a long key) takes its own.
        if (m_new_string_tags.erase(key) != 0) {
            return;
        }
        m_string_pool.addRefByAddr(static_cast<pools::RC_LimitedStringPool::PtrT>(key));
    }

    void TagIndex::tryTagDecRef(std::uint64_t key)
    {
        if (m_string_pool.getAllocator().inRange(Memspace::Address(key))) {
            m_string_pool.unRefByAddr(static_cast<pools::RC_LimitedStringPool::PtrT>(key));
        }
    }

    // Returns the cached instance for the address or opens the record. The list keeps a weak
    // reference, so a nested index lives as long as the cache or a caller holds it.
    std::shared_ptr<TagIndex> TagIndex::openNested(std::uint64_t address)
    {
        auto nested = m_cache.findOrPull<TagIndex>(address, true, mptr(getMemspace(), address), m_class_factory,
                                                   m_enum_factory, m_string_pool, m_cache, m_mutation_log);
        m_nested[address] = nested;
        return nested;
    }

    // Finds the nested index for a tag or creates it. The object argument is not used; the entry
    // belongs to the tag alone.
    std::shared_ptr<TagIndex> TagIndex::addComposite(ObjectPtr, TagAddress key)
    {
        ShortTagIndexMap &map = getShortTagIndexMap();
        key_value<std::uint64_t, std::uint64_t> entry(std::uint64_t {key});
        if (map.findOne(entry)) {
            return openNested(entry.m_value);
        }
        auto nested = m_cache.pull<TagIndex>(true, getMemspace(), m_class_factory, m_enum_factory, m_string_pool,
                                             m_cache, m_mutation_log);
        // The map stores the address, which is how the nested index is found after it leaves
        // memory.
        map.insert({std::uint64_t {key}, std::uint64_t(nested->getAddress())});
        m_nested[nested->getAddress()] = nested;
        onDirty();
        return nested;
    }

    // The form for removals: a missing map or entry gives null, and nothing is created for a tag
    // that was never nested.
    std::shared_ptr<TagIndex> TagIndex::tryUpdateComposite(ObjectPtr, TagAddress key)
    {
        if (!m_short_tag_index_map) {
            return {};
        }
        key_value<std::uint64_t, std::uint64_t> entry(std::uint64_t {key});
        if (!m_short_tag_index_map->findOne(entry)) {
            return {};
        }
        return openNested(entry.m_value);
    }

    // Flushes the open nested indexes, then deletes those left without content. Returns whether
    // one of them still has tags. The caller makes sure that the map exists.
    bool TagIndex::flushNested(Fixture *fixture)
    {
        bool has_tags = false;
        std::vector<std::uint64_t> emptied;
        for (auto it = m_nested.begin(); it != m_nested.end();) {
            const std::shared_ptr<TagIndex> nested = it->second.lock();
            if (!nested) {
                it = m_nested.erase(it);
                continue;
            }
            // A false result means that nothing is left in the nested index or below it, so its
            // record can go.
            if (nested->flush()) {
                has_tags = true;
            } else {
                emptied.push_back(it->first);
            }
            ++it;
        }
        if (emptied.empty()) {
            return has_tags;
        }
        // The keys of the emptied indexes, found by the address each names.
        std::vector<std::uint64_t> keys;
        // The map is ordered by tag while the emptied indexes are known by address, so the entries
        // are scanned. The keys are collected first because erasing during the scan would disturb
        // the iterator.
        for (auto it = m_short_tag_index_map->begin(); !it.isEnd(); ++it) {
            const auto entry = *it;
            // By value: std::find and push_back would bind references to packed fields.
            if (std::find(emptied.begin(), emptied.end(), entry.value()) != emptied.end()) {
                keys.push_back(entry.key());
            }
        }
        if (keys.empty()) {
            return has_tags;
        }
        if (fixture) {
            // Live iterators may stand on a record about to be freed, so they are detached before
            // the first one goes.
            fixture->detachIterators();
        }
        for (std::uint64_t key : keys) {
            auto entry = m_short_tag_index_map->find(key);
            if (entry.isEnd()) {
                continue;
            }
            const std::uint64_t address = (*entry).m_value;
            {
                // Opened (and let go) before its record is freed: the cache's
                // instance must not outlive it.
                std::shared_ptr<TagIndex> nested = openNested(address);
                nested.reset();
            }
            // All four places that know the address are cleaned together. Otherwise a later
            // allocation at the same address could be taken for the old index.
            getMemspace().free(address);
            m_short_tag_index_map->erase(entry);
            m_cache.erase(address);
            m_nested.erase(address);
        }
        onDirty();
        return has_tags;
    }

    // Empties this index's two base indexes. The buffered changes are dropped first, so that a
    // later flush does not bring tags back.
    void TagIndex::clear()
    {
        swine_ptr<Fixture> fixture = m_fixture.try_lock();
        // With nothing stored or buffered there is nothing for an iterator to lose, so the detach
        // is skipped.
        if (fixture && (!empty() || !m_base_index_short.empty() || !m_base_index_long.empty())) {
            fixture->detachIterators();
        }
        rollback();
        m_base_index_short.clear();
        m_base_index_long.clear();
    }

    // Applies the buffered changes in a fixed order: nested indexes, address lookup, reverts,
    // short, long and finally type tags. The result says whether tags remain here or below, which
    // flushNested uses to delete emptied indexes.
    bool TagIndex::flush()
    {
        swine_ptr<Fixture> fixture = m_fixture.try_lock();
        // Held to the end, so that this flush and the nested ones detach the
        // fixture's live iterators at most once.
        Fixture::DetachGuard guard;
        if (fixture) {
            guard = fixture->beginIteratorDetach();
        }
        bool nested_tags = false;
        if (m_short_tag_index_map) {
            // Runs before the test for own changes, as a nested index may have changes when this
            // one has none.
            nested_tags = flushNested(fixture.get());
        }
        if (!empty()) {
            // The active values must be complete before dropAskedOfGone, which leaves out the
            // objects found there.
            buildActiveValues();
            dropAskedOfGone();
            // One pass over the objects: the dead lose their changes; who is unheld
            // is noted now (no Python count moves while the batches apply), whether
            // they are referenced is asked only after the short and long batches.
            std::vector<std::uint64_t> unheld;
            m_active_values.forEach([this, &unheld](std::uint64_t value, PyObject *memo) {
                const auto life = python::PyToolkit::getMemoLife(memo);
                if (life == python::PyToolkit::MemoLife::dropped) {
                    revertDropped(UniqueAddress(value));
                } else if (life == python::PyToolkit::MemoLife::dead) {
                    // The one value named by m_retaking keeps its changes although its object is
                    // dead.
                    if (value != m_retaking) {
                        revertValue(UniqueAddress(value));
                    }
                } else if (isUnheld(memo, UniqueAddress(value))) {
                    unheld.push_back(value);
                }
            });
            // The reverts above may have emptied the batches. In that case iterators stay attached
            // and no count is touched.
            if (!assureEmpty()) {
                if (fixture) {
                    fixture->detachIterators();
                }
                // Opened even when only short or long changes were buffered, so that the type
                // steps below have a batch to work on.
                getBatchOperationTypes();
                const ShortIndexT::value_callback_t added = [this](UniqueAddress value) { onValueAdded(value); };
                const ShortIndexT::value_callback_t removed = [this](UniqueAddress value) { onValueRemoved(value); };
                const ShortIndexT::key_callback_t short_added = [this](ShortTagT key) { tryTagIncRef(key); };
                const ShortIndexT::key_callback_t short_removed = [this](ShortTagT key) { tryTagDecRef(key); };
                // Each half of a long key is counted by itself. If both halves are one newly
                // created string, the first uses its creation reference and the second adds
                // another.
                const LongIndexT::key_callback_t long_added = [this](LongTagT key) {
                    tryTagIncRef(key[0]);
                    tryTagIncRef(key[1]);
                };
                const LongIndexT::key_callback_t long_removed = [this](LongTagT key) {
                    tryTagDecRef(key[0]);
                    tryTagDecRef(key[1]);
                };
                // A batch left with reverted pairs only is cleared instead.
                if (!m_batch_operation_short.assureEmpty()) {
                    m_batch_operation_short->flush(&added, &removed, &short_added, &short_removed);
                }
                if (!m_batch_operation_long.assureEmpty()) {
                    m_batch_operation_long->flush(&added, &removed, &long_added, &long_removed);
                }
                if (!m_batch_operation_types.assureEmpty()) {
                    withholdTypeTags(unheld);
                    // Emptied by the withholding, the batch is cleared: its reverted
                    // values must not outlive this flush.
                    if (!m_batch_operation_types.assureEmpty()) {
                        // No removal callback is given: onValueRemoved would queue further
                        // removals into the batch being applied here.
                        m_batch_operation_types->flush(&added, nullptr, &short_added, &short_removed);
                    }
                }
            }
            // Before the objects are let go: a drop that letting go brings waits
            // for the next flush.
            forgetUnreferencedDrops();
            m_active_values.clear();
            m_asked_type_tags.clear();
            // An empty slot marks an object that still has no record. It stays pending for a later
            // flush, and the others are let go.
            std::erase_if(m_pending_objects, [](const auto &entry) { return entry.second.m_slot.getValue() != 0; });
            // The marks must not outlast the flush, or a later rollback would release references
            // that the index now relies on.
            m_new_string_tags.clear();
            unfollowIfIdle();
        }
        return !m_base_index_short.empty() || !m_base_index_long.empty() || nested_tags;
    }

    // Drops all waiting objects, including those without a record, which flush() would keep.
    void TagIndex::clearUpdates()
    {
        forgetUnreferencedDrops();
        m_active_values.clear();
        m_asked_type_tags.clear();
        m_pending_objects.clear();
        unfollowIfIdle();
    }

    // Enters the index in the static list once; a second entry would make the hooks handle the
    // same section twice.
    void TagIndex::follow()
    {
        if (std::find(s_following.begin(), s_following.end(), this) == s_following.end()) {
            s_following.push_back(this);
        }
    }

    // The index stays registered while one of the five lists holds something, since each of them
    // depends on section events.
    void TagIndex::unfollowIfIdle()
    {
        if (m_pending_objects.empty() && m_waiting_at_begin.empty() && m_after_rollback.empty() &&
            m_taken_back.empty() && m_given_in_section.empty()) {
            std::erase(s_following, this);
        }
    }

    // Copies what is waiting when the section opens, so that a cancel can restore exactly this
    // state. Changes buffered later in the section are not in the copy.
    void TagIndex::onSectionBegun(const void *section)
    {
        if (m_pending_objects.empty()) {
            return;
        }
        WaitingObjects waiting;
        for (const auto &[memo, pending] : m_pending_objects) {
            // Objects whose slot is filled already have an address and do not wait for one.
            if (pending.m_slot.getValue() == 0) {
                waiting.emplace_back(pending.m_object, pending.m_given);
            }
        }
        m_waiting_at_begin.emplace_back(section, std::move(waiting));
    }

    void TagIndex::onSectionEnded(const void *section)
    {
        for (auto it = m_waiting_at_begin.begin(); it != m_waiting_at_begin.end(); ++it) {
            if (it->first == section) {
                // Erases to the end of the list, so copies made for inner sections go too. With S1
                // and S2 open, ending S1 drops both.
                m_waiting_at_begin.erase(it, m_waiting_at_begin.end());
                break;
            }
        }
        if (!m_taken_back.empty()) {
            // Kept deeper than the fixture is now: its section ended, perhaps with
            // an enclosing one.
            const std::size_t depth = sectionDepth();
            // An entry deeper than the fixture is now moves up to the current depth, and is
            // dropped outside all sections. An entry at 3 becomes 1 when the depth is 1, and goes
            // when it is 0.
            std::erase_if(m_taken_back, [depth](TakenBack &taken) {
                if (taken.m_depth <= depth) {
                    return false;
                }
                taken.m_depth = depth;
                return depth == 0;
            });
        }
        if (!m_given_in_section.empty()) {
            const std::size_t depth = sectionDepth();
            // The same depth rule as for the entries above.
            std::erase_if(m_given_in_section, [depth](GivenInSection &given) {
                if (given.m_depth <= depth) {
                    return false;
                }
                given.m_depth = depth;
                return depth == 0;
            });
        }
        unfollowIfIdle();
    }

    // Picks the objects that must wait again after the cancel. They are set aside in
    // m_after_rollback because rollback() clears the pending ones, and are buffered anew at its
    // end.
    void TagIndex::onSectionCancelling(const void *section)
    {
        for (auto it = m_waiting_at_begin.begin(); it != m_waiting_at_begin.end(); ++it) {
            if (it->first != section) {
                continue;
            }
            // One that got its record inside the section lost it with the rollback.
            for (auto &[object, given] : it->second) {
                if (!python::PyToolkit::hasMemoInstance(object.get()) && !python::PyToolkit::isMemoDead(object.get())) {
                    m_after_rollback.emplace_back(std::move(object), std::move(given));
                }
            }
            m_waiting_at_begin.erase(it, m_waiting_at_begin.end());
            break;
        }
        unfollowIfIdle();
    }

    // Replays the saved changes through the ordinary path, which creates fresh pending entries
    // with fresh slots. The list is moved out first, and its references keep the objects alive
    // during the replay.
    void TagIndex::bufferAgain()
    {
        WaitingObjects again = std::move(m_after_rollback);
        m_after_rollback.clear();
        for (const auto &[object, given] : again) {
            PyObject *memo = object.get();
            for (const WaitingChange &change : given) {
                // The first call makes the pending entry and later ones find it. The changes are
                // read from the saved copy, as each replayed change is appended to the entry's own
                // log.
                const auto value = valueOf(memo);
                if (change.m_batch == Batch::LONG) {
                    changeLong(memo, value, change.m_long, change.m_add);
                } else {
                    changeShort(change.m_batch, memo, value, change.m_short, change.m_add);
                }
            }
        }
        if (!again.empty()) {
            onDirty();
        }
        unfollowIfIdle();
    }

    // Objects without their records follow the sections: what waited for its
    // record at a section's begin waits again after its cancel. A refused
    // object's take-back is redone after the cancel that brought its tags back.
    class WaitingTagsSectionHooks final : public SectionHooks
    {
    public:
        void begun(const AtomicContext &ctx) override
        {
            // Works on a copy, here and in the other hooks, because a handler may take its index
            // out of the static list.
            for (TagIndex *index : std::vector<TagIndex *>(TagIndex::s_following)) {
                index->onSectionBegun(&ctx);
            }
        }
        void ended(const AtomicContext &ctx) noexcept override
        {
            for (TagIndex *index : std::vector<TagIndex *>(TagIndex::s_following)) {
                index->onSectionEnded(&ctx);
            }
        }
        void cancelling(const AtomicContext &ctx) noexcept override
        {
            for (TagIndex *index : std::vector<TagIndex *>(TagIndex::s_following)) {
                index->onSectionCancelling(&ctx);
            }
        }
        void cancelled(const AtomicContext &ctx) noexcept override
        {
            for (TagIndex *index : std::vector<TagIndex *>(TagIndex::s_following)) {
                index->onSectionCancelled();
            }
        }
    };

    namespace
    {
        // Registers the hooks once during static initialization. The hooks object is a function
        // static, so the registered reference stays valid until the program ends.
        [[maybe_unused]] const bool g_waiting_tags_hooks_added = [] {
            static WaitingTagsSectionHooks hooks;
            addSectionHooks(hooks);
            return true;
        }();
    }

    // Discards everything buffered, here and in the open nested indexes, and leaves the stored
    // tags alone. Iterators are detached only if there was something to discard.
    void TagIndex::rollback()
    {
        swine_ptr<Fixture> fixture = m_fixture.try_lock();
        Fixture::DetachGuard guard;
        if (fixture) {
            guard = fixture->beginIteratorDetach();
            if (!empty()) {
                fixture->detachIterators();
            }
        }
        forEachNested([](TagIndex &nested) { nested.rollback(); });
        m_batch_operation_short.reset();
        m_batch_operation_types.reset();
        m_batch_operation_long.reset();
        for (std::uint64_t key : m_new_string_tags) {
            // A string still marked as new was created for a tag that did not reach the index, so
            // its creation reference is returned to the pool.
            m_string_pool.unRefByAddr(static_cast<pools::RC_LimitedStringPool::PtrT>(key));
        }
        m_new_string_tags.clear();
        // Must come before bufferAgain, whose entries it would otherwise wipe out.
        clearUpdates();
        if (!m_after_rollback.empty()) {
            bufferAgain();
        }
    }

    // Flushes first, so that the buffered changes are part of what is committed. The index's own
    // record goes last, after the structures it points to.
    void TagIndex::commit()
    {
        flush();
        m_base_index_short.commit();
        m_base_index_long.commit();
        if (m_short_tag_index_map) {
            m_short_tag_index_map->commit();
        }
        super_t::commit();
    }

    void TagIndex::detach() const
    {
        m_base_index_short.detach();
        m_base_index_long.detach();
        if (m_short_tag_index_map) {
            m_short_tag_index_map->detach();
        }
        super_t::detach();
    }

    // Lets go of all buffered state without applying it. Unlike rollback(), it replays nothing and
    // does not touch the string pool.
    void TagIndex::close()
    {
        forEachNested([](TagIndex &nested) { nested.close(); });
        m_batch_operation_short.reset();
        m_batch_operation_types.reset();
        m_batch_operation_long.reset();
        m_new_string_tags.clear();
        // The section lists are emptied before clearUpdates, which ends by asking whether the
        // index is idle and may leave the static list.
        m_waiting_at_begin.clear();
        m_after_rollback.clear();
        m_taken_back.clear();
        m_given_in_section.clear();
        clearUpdates();
    }

}
