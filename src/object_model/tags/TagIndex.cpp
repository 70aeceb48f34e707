#include "object_model/tags/TagIndex.hpp"

#include <utility>
#include <vector>

#include <Python.h>

#include "bindings/python/PyToolkit.hpp"
#include "bindings/python/PyTypeManager.hpp"
#include "core/collections/pools/RC_LimitedStringPool.hpp"
#include "core/exception/ThrowIt.hpp"
#include "object_model/LangCache.hpp"
#include "object_model/class/Class.hpp"
#include "object_model/enum/EnumFactory.hpp"
#include "object_model/object/Object.hpp"
#include "workspace/Fixture.hpp"
#include "workspace/MutationLog.hpp"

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
    }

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
        if (const std::uint64_t map = (*this)->m_short_tag_index_map_ptr; map != 0) {
            m_short_tag_index_map.emplace(mptr(ptr.m_memspace, map));
        }
        swine_ptr<Fixture> fixture = enum_factory.getFixture();
        m_fixture = fixture;
        m_fixture_uuid = fixture->getUUID();
    }

    TagIndex::~TagIndex() = default;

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

    TagIndex::ShortIndexT::value_arg_t TagIndex::valueOf(ObjectPtr memo)
    {
        if (python::PyToolkit::hasMemoInstance(memo)) {
            const UniqueAddress address(python::PyToolkit::getMemoUniqueAddress(memo));
            if (m_active_values.find(address.getValue()) == m_active_values.end()) {
                m_active_values.emplace(address.getValue(), HeldObject::fromBorrowed(memo));
            }
            return {address, nullptr};
        }
        auto it = m_pending_objects.find(memo);
        if (it == m_pending_objects.end()) {
            it = m_pending_objects.emplace(memo, PendingObject {HeldObject::fromBorrowed(memo), UniqueAddress()}).first;
        }
        return {UniqueAddress(), &it->second.m_slot};
    }

    void TagIndex::addTag(ObjectPtr memo, TagAddress key, bool is_type)
    {
        const auto value = valueOf(memo);
        (is_type ? getBatchOperationTypes() : getBatchOperationShort())->addTag(value, key);
        onDirty();
    }

    void TagIndex::addTag(ObjectPtr memo, Address class_address, bool is_type)
    {
        addTag(memo, TagAddress(std::uint64_t(class_address)), is_type);
    }

    void TagIndex::addTag(ObjectPtr memo, LongTagT key)
    {
        const auto value = valueOf(memo);
        getBatchOperationLong()->addTag(value, key);
        onDirty();
    }

    void TagIndex::removeTypeTag(UniqueAddress object, std::uint64_t class_address)
    {
        getBatchOperationTypes()->removeTag({object, nullptr}, TagAddress(class_address));
        onDirty();
    }

    void TagIndex::revert(ObjectPtr memo)
    {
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

    void TagIndex::buildActiveValues()
    {
        for (auto &[memo, pending] : m_pending_objects) {
            if (python::PyToolkit::isMemoDead(memo) || !python::PyToolkit::hasMemoInstance(memo)) {
                continue;
            }
            pending.m_slot = UniqueAddress(python::PyToolkit::getMemoUniqueAddress(memo));
            if (m_active_values.find(pending.m_slot.getValue()) == m_active_values.end()) {
                m_active_values.emplace(pending.m_slot.getValue(), pending.m_object);
            }
        }
    }

    bool TagIndex::isPendingUpdate(UniqueAddress object) const
    {
        return m_active_values.find(object.getValue()) != m_active_values.end();
    }

    bool TagIndex::isUnheld(ObjectPtr memo, UniqueAddress address) const
    {
        // The active values' hold, the pending set's, and the language cache's
        // when it has the object: only then did the cache take one.
        std::size_t own = 1;
        if (m_pending_objects.find(memo) != m_pending_objects.end()) {
            ++own;
        }
        if (swine_ptr<Fixture> fixture = m_fixture.lock()) {
            if (fixture->getLangCache().get(address.getAddress()).get() == memo) {
                ++own;
            }
        }
        return !python::PyToolkit::hasAnyLangRefs(memo, own);
    }

    void TagIndex::onValueAdded(UniqueAddress address)
    {
        auto it = m_active_values.find(address.getValue());
        if (it != m_active_values.end()) {
            python::PyToolkit::incRefMemo(true, it->second.get());
        }
    }

    void TagIndex::onValueRemoved(UniqueAddress address)
    {
        auto it = m_active_values.find(address.getValue());
        if (it == m_active_values.end()) {
            return;
        }
        PyObject *memo = it->second.get();
        python::PyToolkit::decRefMemo(true, memo);
        const Object &object = python::PyToolkit::getTypeManager().extractAnyObject(memo);
        if (object.hasRefs() || !isUnheld(memo, address)) {
            return;
        }
        ShortBuilderT &types = getBatchOperationTypes();
        for (const Class *each = &object.getType(); each; each = each->getBaseClassPtr()) {
            types->removeTag({address, nullptr}, TagAddress(std::uint64_t(each->getAddress())));
        }
    }

    void TagIndex::withholdTypeTags()
    {
        for (const auto &[value, held] : m_active_values) {
            PyObject *memo = held.get();
            const UniqueAddress address(value);
            if (python::PyToolkit::isMemoDropped(memo) || python::PyToolkit::hasMemoAnyRefs(memo) ||
                !isUnheld(memo, address)) {
                continue;
            }
            m_batch_operation_types->revert(address);
        }
    }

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
        m_batch_operation_short.clear();
        m_batch_operation_types.clear();
        m_batch_operation_long.clear();
        return true;
    }

    void TagIndex::tryTagIncRef(std::uint64_t key)
    {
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

    bool TagIndex::flush()
    {
        swine_ptr<Fixture> fixture = m_fixture.lock();
        // Held to the end, so that this flush and the nested ones detach the
        // fixture's live iterators at most once.
        Fixture::DetachGuard guard;
        if (fixture) {
            guard = fixture->beginIteratorDetach();
        }
        bool nested_tags = false;
        if (m_short_tag_index_map) {
            forEachNested([&](TagIndex &nested) { nested_tags = nested.flush() || nested_tags; });
        }
        if (!empty()) {
            buildActiveValues();
            for (const auto &[value, held] : m_active_values) {
                if (python::PyToolkit::isMemoDead(held.get())) {
                    revertValue(UniqueAddress(value));
                }
            }
            if (!assureEmpty()) {
                if (fixture) {
                    fixture->detachIterators();
                }
                getBatchOperationTypes();
                const ShortIndexT::value_callback_t added = [this](UniqueAddress value) { onValueAdded(value); };
                const ShortIndexT::value_callback_t removed = [this](UniqueAddress value) { onValueRemoved(value); };
                const ShortIndexT::key_callback_t short_added = [this](ShortTagT key) { tryTagIncRef(key); };
                const ShortIndexT::key_callback_t short_removed = [this](ShortTagT key) { tryTagDecRef(key); };
                const LongIndexT::key_callback_t long_added = [this](LongTagT key) {
                    tryTagIncRef(key[0]);
                    tryTagIncRef(key[1]);
                };
                const LongIndexT::key_callback_t long_removed = [this](LongTagT key) {
                    tryTagDecRef(key[0]);
                    tryTagDecRef(key[1]);
                };
                if (!m_batch_operation_short.empty()) {
                    m_batch_operation_short->flush(&added, &removed, &short_added, &short_removed);
                }
                if (!m_batch_operation_long.empty()) {
                    m_batch_operation_long->flush(&added, &removed, &long_added, &long_removed);
                }
                if (!m_batch_operation_types.empty()) {
                    withholdTypeTags();
                    if (!m_batch_operation_types.empty()) {
                        m_batch_operation_types->flush(&added, nullptr, &short_added, &short_removed);
                    }
                }
            }
            m_active_values.clear();
            std::erase_if(m_pending_objects, [](const auto &entry) { return entry.second.m_slot.getValue() != 0; });
            m_new_string_tags.clear();
        }
        return !m_base_index_short.empty() || !m_base_index_long.empty() || nested_tags;
    }

    void TagIndex::clearUpdates()
    {
        m_active_values.clear();
        m_pending_objects.clear();
    }

    void TagIndex::rollback()
    {
        swine_ptr<Fixture> fixture = m_fixture.lock();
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
            m_string_pool.unRefByAddr(static_cast<pools::RC_LimitedStringPool::PtrT>(key));
        }
        m_new_string_tags.clear();
        clearUpdates();
    }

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

    void TagIndex::close()
    {
        forEachNested([](TagIndex &nested) { nested.close(); });
        m_batch_operation_short.reset();
        m_batch_operation_types.reset();
        m_batch_operation_long.reset();
        m_new_string_tags.clear();
        clearUpdates();
    }

}
