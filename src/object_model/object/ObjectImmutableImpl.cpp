/*
 * Turns the values waiting in an initializer into one written record, and later takes back what
 * that record added. postInit counts the type tags, writes the record, adds its values to the
 * class schema, hands over the values of the instances packed inline and then tags them.
 * dropMembers and dropTags walk the same record to undo this: the first releases inline values and
 * schema counts, the second removes tags at the offsets in the record's offset index. The two
 * sides must use the same conditions and the same kind mapping, or the counts kept by the schema
 * and the tag index drift from what is stored.
 */
#include "object_model/object/ObjectImmutableImpl.hpp"

#include <Python.h>

#include "bindings/python/PyToolkit.hpp"
#include "bindings/python/embedded/PyEmbeddedObject.hpp"
#include "core/exception/ThrowIt.hpp"
#include "object_model/LangCache.hpp"
#include "object_model/class/Class.hpp"
#include "object_model/class/ClassFactory.hpp"
#include "object_model/dict/o_py_dict.hpp"
#include "object_model/object/EmbeddingDecision.hpp"
#include "object_model/object/ObjectImplBaseDetail.hpp"
#include "object_model/object/ObjectInitializer.hpp"
#include "object_model/set/o_py_set.hpp"
#include "object_model/tags/TagIndex.hpp"
#include "object_model/tuple/o_py_tuple.hpp"
#include "object_model/value/Member.hpp"
#include "object_model/value/StorageClassMapper.hpp"
#include "bindings/python/PyMemoImmutableObject.hpp"
#include "workspace/Fixture.hpp"
#include "workspace/FixtureLock.hpp"

namespace tvx::object_model
{

    using python::PyToolkit;
    using namespace object_impl_detail;

    namespace
    {
        // The tag count is kept in one byte, so 255 is the largest total that fits: 255 passes and
        // 256 is refused with the message.
        std::uint8_t safeNumTypeTags(std::uint32_t n) { return safeCast<unsigned char>(n, "Too many base classes"); }

        // The payload of an embedded item: after its kind byte and u32 length.
        const std::byte *payloadOf(const o_tuple_item &item) { return item.payload() + sizeof(std::uint32_t); }

        // Declared ahead because the walk is mutually recursive: an item can be an embedded
        // object, whose field map holds further items.
        void unrefEmbeddedItem(swine_ptr<Fixture> &fixture, const o_tuple_item &item);

        // Releases the fixed-size values of one embedded instance, those in its two value tables.
        // Its inline values are left to unrefNestedEmbeddedObjects, so a full release needs both
        // calls.
        void unrefEmbeddedObjectTables(swine_ptr<Fixture> &fixture, const o_embedded_object &embedded)
        {
            const PosVT &pos_vt = embedded.pos_vt();
            for (std::uint32_t i = 0; i < pos_vt.size(); ++i) {
                std::pair<StorageClass, Value> value;
                // The table is looked up by slot, not by position, so its first slot is added.
                // With an offset of 3 and a size of 2 the loop visits slots 3 and 4.
                pos_vt.find(pos_vt.offset() + i, value);
                // Slots that hold no value are skipped, since there is no member behind them to
                // release.
                if (holdsValue(value.first)) {
                    unrefMember<PyToolkit>(fixture, value.first, value.second);
                }
            }
            for (const XValue &x : embedded.index_vt()) {
                if (holdsValue(x.storageClass())) {
                    unrefMember<PyToolkit>(fixture, x.storageClass(), x.value());
                }
            }
        }

        // The pairs area only: a bucket holds copies of its items.
        void unrefNestedEmbeddedObjects(swine_ptr<Fixture> &fixture, const o_embedded_object &embedded)
        {
            for (const o_dict_pair &pair : embedded.field_map()) {
                unrefEmbeddedItem(fixture, pair.value());
            }
        }

        // Releases what one inline item refers to, going down depth first through containers and
        // instances. A tuple holding a dict whose value is an embedded object reaches that
        // object's tables in three steps.
        void unrefEmbeddedItem(swine_ptr<Fixture> &fixture, const o_tuple_item &item)
        {
            switch (item.itemKind()) {
                case StorageClass::EMBEDDED_TUPLE:
                    for (const o_tuple_item &each : o_py_tuple::__const_ref(payloadOf(item)).tuple()) {
                        unrefEmbeddedItem(fixture, each);
                    }
                    return;
                case StorageClass::EMBEDDED_SET:
                    for (const o_tuple_item &each : o_py_set::__const_ref(payloadOf(item)).set()) {
                        unrefEmbeddedItem(fixture, each);
                    }
                    return;
                case StorageClass::EMBEDDED_DICT:
                    for (const o_dict_pair &pair : o_py_dict::__const_ref(payloadOf(item)).dict()) {
                        // Keys are walked as well as values, because a key may itself be a
                        // container, such as a tuple, with items to release.
                        unrefEmbeddedItem(fixture, pair.key());
                        unrefEmbeddedItem(fixture, pair.value());
                    }
                    return;
                case StorageClass::EMBEDDED_OBJECT: {
                    const auto &embedded = *reinterpret_cast<const o_embedded_object *>(payloadOf(item));
                    // The tables come first and the field map second; together they cover each
                    // value of the embedded instance once.
                    unrefEmbeddedObjectTables(fixture, embedded);
                    unrefNestedEmbeddedObjects(fixture, embedded);
                    return;
                }
                // Other kinds end the recursion: this walk releases nothing for them.
                default: return;
            }
        }

        // The type tags the embedded instances will get: their classes' and bases',
        // for the classes that take default tags. Counted before anything is written.
        std::uint32_t countEmbeddedTypeTags(PyObject *value);

        // Sums the tags of the values waiting in one initializer. The guard lives until the
        // function returns, so during recursion the guards stack up along the path from the
        // outermost instance.
        std::uint32_t countEmbeddedTypeTagsIn(ImmutableObjectInitializer &initializer)
        {
            const PackingPathGuard guard(&initializer);
            std::uint32_t total = 0;
            for (const auto &entry : initializer.objects()) {
                // Deleted and empty entries add no tags. postInit applies the same test before it
                // hands over inline values.
                if (entry.m_object && entry.m_storage_class != StorageClass::DELETED) {
                    total = addSaturating(total, countEmbeddedTypeTags(entry.m_object.get()));
                }
            }
            return total;
        }

        std::uint32_t countEmbeddedTypeTags(PyObject *value)
        {
            // The instance test comes before the container tests, so a value with an open
            // initializer is counted through its waiting values rather than as a plain container.
            if (ImmutableObjectInitializer *initializer = tryGetImmutableInitializer(value)) {
                const Class &type = *initializer->getClassPtr();
                // One tag for the class and one for each base, as processEmbeddedObjects later
                // adds them: with two bases that makes 3. A class without default tags adds 0
                // itself, but the instances nested in it are still counted.
                const std::uint32_t own = type.assignDefaultTags() ? type.getNumBases() + 1 : 0;
                return addSaturating(own, countEmbeddedTypeTagsIn(*initializer));
            }
            // Anything that is neither an instance nor one of the containers below falls through
            // with a total of 0.
            std::uint32_t total = 0;
            auto each = [&](PyObject *member) { total = addSaturating(total, countEmbeddedTypeTags(member)); };
            if (PyTuple_Check(value) || PyList_Check(value)) {
                const PackingPathGuard guard(value);
                for (std::size_t i = 0; i < o_py_tuple::sequenceSize(value); ++i) {
                    each(o_py_tuple::sequenceItem(value, i));
                }
            } else if (PyDict_Check(value)) {
                const PackingPathGuard guard(value);
                PyObject *key = nullptr;
                PyObject *item = nullptr;
                Py_ssize_t position = 0;
                // The key and item are borrowed references, and the position must start at 0. The
                // dict must not change size during the walk, or PyDict_Next may skip or repeat
                // entries.
                while (PyDict_Next(value, &position, &key, &item)) {
                    each(key);
                    each(item);
                }
            } else if (PySet_Check(value)) {
                const PackingPathGuard guard(value);
                PyObject *key = nullptr;
                Py_hash_t hash = 0;
                Py_ssize_t position = 0;
                while (_PySet_NextEntry(value, &position, &key, &hash)) {
                    each(key);
                }
            }
            return total;
        }

        // Tags each embedded instance with its class and bases; the number added.
        std::uint32_t processEmbeddedObjects(swine_ptr<Fixture> &fixture, const ObjectImmutableImpl &instance,
                                             PyObject *root)
        {
            const o_immutable_object &record = *instance.getData();
            const o_packed_offset_index &offsets = record.getOffsetIndex();
            // The views need the root object, so a record with embedded instances cannot be tagged
            // without it. A record with an empty offset index has nothing to tag and yields 0.
            if (!root) {
                if (offsets.size() != 0) {
                    throwNow(THROWF(InternalException)
                             << "Embedded immutable type tag assignment requires an initialized root language object");
                }
                return 0;
            }
            auto &factory = fixture->m_resource_manager.select<ClassFactory>();
            TagIndex &tag_index = fixture->m_resource_manager.select<TagIndex>();
            std::uint32_t added = 0;
            for (const std::uint64_t offset : offsets) {
                // Offsets count bytes from the start of the root record, so an offset of 96 means
                // the embedded object begins 96 bytes after it.
                const auto &embedded =
                    *reinterpret_cast<const o_embedded_object *>(reinterpret_cast<const std::byte *>(&record) + offset);
                const auto item = factory.getTypeByClassRef(embedded.getClassRef(), nullptr);
                auto view = makeEmbeddedObjectView(fixture, root, embedded);
                if (!item.m_class->assignDefaultTags()) {
                    continue;
                }
                // Follows the chain from the class itself up to the last base, adding one tag at
                // each step. A class with two bases gives three tags, the figure
                // countEmbeddedTypeTags reckoned with.
                for (const Class *each = item.m_class.get(); each; each = each->getBaseClassPtr()) {
                    tag_index.addTag(view.get(), TagIndex::Address(each->getAddress()), true);
                    ++added;
                }
            }
            return added;
        }

        // Pairs one initializer entry with its packed form in the written record, so that the
        // language value can be switched over to it. The record must already exist.
        void transformInline(swine_ptr<Fixture> &fixture, PyObject *root, const o_immutable_object &record,
                             const ImmutableObjectInitializer::ObjectValue &entry)
        {
            // An entry whose slot has no item in the field map was not packed inline, so there is
            // nothing to switch over.
            const o_tuple_item *item = record.variableValue(entry.m_location.first);
            if (!item) {
                return;
            }
            const std::byte *payload = payloadOf(*item);
            PyObject *value = entry.m_object.get();
            // The entry still carries the class it had before packing, so the cases name ordinary
            // classes and not the embedded kinds. Lists and tuples share a case because both are
            // packed in the tuple layout.
            switch (entry.m_storage_class) {
                case StorageClass::OBJECT_REF:
                case StorageClass::EMBEDDED_OBJECT:
                    python::transformEmbeddedObject(fixture, root, value,
                                                    *reinterpret_cast<const o_embedded_object *>(payload));
                    return;
                case StorageClass::TVX_LIST:
                case StorageClass::TVX_TUPLE:
                    python::transformEmbeddedTuple(fixture, root, value, o_py_tuple::__const_ref(payload));
                    return;
                case StorageClass::TVX_DICT:
                    python::transformEmbeddedDict(fixture, root, value, o_py_dict::__const_ref(payload));
                    return;
                case StorageClass::TVX_SET:
                    python::transformEmbeddedSet(fixture, root, value, o_py_set::__const_ref(payload));
                    return;
                default: return;
            }
        }
    }

    namespace
    {
        // Maps the kind of a packed item to the class counted in the schema. A list is packed as
        // an embedded tuple and so counts as TVX_TUPLE. Kinds not listed, embedded objects among
        // them, count as themselves.
        StorageClass inlineSchemaClass(StorageClass kind)
        {
            switch (kind) {
                case StorageClass::EMBEDDED_STRING: return StorageClass::STRING_REF;
                case StorageClass::EMBEDDED_BYTES: return StorageClass::TVX_BYTES;
                case StorageClass::EMBEDDED_TUPLE: return StorageClass::TVX_TUPLE;
                case StorageClass::EMBEDDED_SET: return StorageClass::TVX_SET;
                case StorageClass::EMBEDDED_DICT: return StorageClass::TVX_DICT;
                default: return kind;
            }
        }

        // An instance kept to be packed inline that got its own record meanwhile
        // (stored through another value) is referenced instead.
        void referenceMaterialisedInstances(FixtureLock &lock, ImmutableObjectInitializer &initializer)
        {
            // Matches are gathered first and set afterwards, so the initializer's entries do not
            // change while they are being iterated. Each pair holds its own handle on the value,
            // which keeps it alive across the set.
            std::vector<std::pair<ObjectInitializer::Location, python::py_object>> stored;
            for (const auto &entry : initializer.objects()) {
                if (entry.m_storage_class != StorageClass::EMBEDDED_OBJECT &&
                    entry.m_storage_class != StorageClass::OBJECT_REF) {
                    continue;
                }
                const ObjectImmutableImpl *object = python::tryExtractMemoImmutableObject(entry.m_object.get());
                // An instance whose record does not exist yet is left alone: it is still to be
                // packed inline.
                if (object && !object->isNull()) {
                    stored.emplace_back(entry.m_location, entry.m_object);
                }
            }
            swine_ptr<Fixture> fixture = lock.getFixture();
            for (auto &[location, value] : stored) {
                const StorageClass storage_class = getStorageClass(StorageClass::OBJECT_REF, fixture, value.get());
                const Value word = createMember<PyToolkit>(fixture, bindings::TypeId::MEMO_IMMUTABLE_OBJECT,
                                                           storage_class, value.get(), {});
                initializer.set(location, storage_class, word, 0);
            }
        }
    }

    // Lists the classes whose values may wait as language objects until the record is written. For
    // any class not listed the answer is false, so its value cannot be kept for packing.
    bool canStorePreInitEmbeddedValue(StorageClass storage_class)
    {
        switch (storage_class) {
            case StorageClass::STRING_REF:
            case StorageClass::POOLED_STRING:
            case StorageClass::OBJECT_REF:
            case StorageClass::TVX_LIST:
            case StorageClass::TVX_DICT:
            case StorageClass::TVX_SET:
            case StorageClass::TVX_TUPLE:
            case StorageClass::STR64:
            case StorageClass::TVX_BYTES:
            case StorageClass::BYTES_ARRAY: return true;
            default: return false;
        }
    }

    bool shouldEmbedd(bindings::TypeId type_id, StorageClass storage_class, PyObject *value)
    {
        // The class is tested first, so shouldEmbedValue is asked only about values that are able
        // to wait.
        return canStorePreInitEmbeddedValue(storage_class) && shouldEmbedValue(type_id, storage_class, value);
    }

    python::py_object makeEmbeddedObjectView(swine_ptr<Fixture> &fixture, PyObject *root,
                                             const o_embedded_object &embedded)
    {
        if (!root) {
            throwNow(THROWF(InternalException) << "Embedded object retrieval requires an initialized root language object");
        }
        auto &factory = fixture->m_resource_manager.select<ClassFactory>();
        const auto item = factory.getTypeByClassRef(embedded.getClassRef(), nullptr);
        // When the class has a language type, the view is made with that type; otherwise a generic
        // view is made from the class alone. The type handle lives through the call that uses it.
        if (auto type = factory.getLangType(*item.m_class)) {
            return python::makeEmbeddedMemoObject(root, embedded, item.m_class, type.get());
        }
        return python::makeEmbeddedObject(root, embedded, item.m_class);
    }

    // The handle is released here and not left to the base destructor, because by the time that
    // runs this class's own members, such as the remembered reads, are already destroyed.
    ObjectImmutableImpl::~ObjectImmutableImpl()
    {
        // The collector may drop the record here, which walks its inline values.
        releaseHandle();
    }

    void ObjectImmutableImpl::postInit(FixtureLock &lock)
    {
        // The record is written once, so a handle that already has one only needs its state flag
        // set. No schema or tag counts are added a second time.
        if (!isNull()) {
            setInitComplete(true);
            return;
        }
        // The cast gives null for an initializer of another kind, which cannot supply the waiting
        // language values that the steps below need.
        auto *initializer = dynamic_cast<ImmutableObjectInitializer *>(&getInitializer());
        if (!initializer) {
            throwNow(THROWF(InternalException) << "Initializer not found");
        }
        std::shared_ptr<Class> type = initializer->getClassPtr();
        // Must run before the tags are counted and the record is planned, since both read the
        // entries that this call changes.
        referenceMaterialisedInstances(lock, *initializer);
        const std::uint8_t own_tags = safeNumTypeTags(type->getNumBases() + 1);
        // Refused before anything is written.
        if (m_lang_object) {
            // Called only for its range check; the result is dropped. With 3 own tags, 252
            // embedded ones give 255 and pass, while 253 give 256 and are refused with no record
            // written. The saturating sum keeps a huge count from wrapping round to a small one.
            safeNumTypeTags(addSaturating(own_tags, countEmbeddedTypeTagsIn(*initializer)));
        }
        const FlagSet<AccessOptions> access_mode = getAccessOptions(*type);
        swine_ptr<Fixture> fixture = lock.getFixture();
        fixture->onUpdated();
        ImmutableRecordPlan plan;
        plan.m_fixture = fixture;
        init(fixture, type->getClassRef(), initializer->getRefCounts(), own_tags, *initializer, plan, access_mode);
        // Set after init, so a failure while writing does not leave this handle with a class but
        // no record.
        m_class = type;
        // Inline values count as what they read back as (a list as a tuple), so
        // that dropping the record takes off exactly what was added.
        for (const o_dict_pair &pair : getData()->field_map()) {
            type->addToSchema(pair.key().packedIntPayload(), inlineSchemaClass(pair.value().itemKind()), 0);
        }
        // The new record counts as a reference to its class.
        type->modify().header().incRef(false);
        PosVT::Data data;
        std::uint32_t first_index = 0;
        // Fetches the fixed-size values: a run of slots starting at first_index, and a separate
        // range of indexed values. Both come from the initializer, so this has to happen before it
        // is closed.
        const auto [index_begin, index_end] = initializer->getData(data, first_index);
        type->updateSchema(first_index, data.m_types, data.m_values, true);
        type->updateSchema(index_begin, index_end, true);
        if (type->isSingleton()) {
            // The extra reference keeps the singleton from being unreferenced while its class
            // holds its address.
            incRef(false);
            type->modify().m_singleton_address = getUniqueAddress().getValue();
        }
        fixture->onUpdated();
        // The instances packed inline hand their values over to this record, with
        // or without a language object of the root: an initializer left open would
        // release, when its instance goes, words this record owns.
        for (const auto &entry : initializer->objects()) {
            if (entry.m_object && entry.m_storage_class != StorageClass::DELETED) {
                // Reads the packed items back from the record just written, so it cannot be moved
                // ahead of init.
                transformInline(fixture, m_lang_object, *getData(), entry);
            }
        }
        if (m_lang_object) {
            fixture->onUpdated();
            const std::uint32_t added = processEmbeddedObjects(fixture, *this, m_lang_object);
            // Stores the tags of the root and of the embedded instances together: 3 own and 3
            // added give 6. Without a language object no embedded tags are added, and the count
            // stays at the own_tags passed to init.
            modify().setTypeTagCount(safeNumTypeTags(added + own_tags));
        }
        // Closed last, because the schema update and the handover above both still read its
        // values.
        initializer->close();
        setInitComplete(true);
    }

    // Mirrors the schema loop of postInit. A field set from a list was added as TVX_TUPLE and is
    // removed as TVX_TUPLE, because both sides map the kind of the stored item, not the class of
    // the value first assigned.
    void ObjectImmutableImpl::dropMembers(swine_ptr<Fixture> &fixture, Class &type) const
    {
        ObjectImplBase::dropMembers(fixture, type);
        for (const o_dict_pair &pair : getData()->field_map()) {
            unrefEmbeddedItem(fixture, pair.value());
            type.removeFromSchema(pair.key().packedIntPayload(), inlineSchemaClass(pair.value().itemKind()), 0);
        }
    }

    // Removes the instance's own tags through the base, then those of each embedded instance, with
    // the class test and base chain used when they were added. Works on addresses alone, so no
    // view or language object is needed.
    void ObjectImmutableImpl::dropTags(Class &type, bool unreferenced) const
    {
        if (!hasTagRefs()) {
            return;
        }
        ObjectImplBase::dropTags(type, unreferenced);
        swine_ptr<Fixture> fixture = getFixture();
        auto &factory = fixture->m_resource_manager.select<ClassFactory>();
        TagIndex &tag_index = fixture->m_resource_manager.select<TagIndex>();
        const o_immutable_object &record = *getData();
        const std::uint16_t instance_id = getUniqueAddress().getInstanceId();
        for (const std::uint64_t offset : record.getOffsetIndex()) {
            const auto &embedded =
                *reinterpret_cast<const o_embedded_object *>(reinterpret_cast<const std::byte *>(&record) + offset);
            const auto item = factory.getTypeByClassRef(embedded.getClassRef(), nullptr);
            if (!item.m_class->assignDefaultTags()) {
                continue;
            }
            // An embedded instance is identified by the root's address plus its offset, with the
            // root's instance id. A root at 0x1000 and an offset of 0x60 give 0x1060.
            const UniqueAddress unique(getAddress() + offset, instance_id);
            for (const Class *each = item.m_class.get(); each; each = each->getBaseClassPtr()) {
                tag_index.removeTypeTag(unique, each->getAddress(), unreferenced);
            }
        }
    }

    void ObjectImmutableImpl::destroy(bool unreferenced)
    {
        // Remembered reads are looked up by address, so they are cleared before the record at that
        // address goes.
        forgetReads();
        // The pointer is not an owned reference, so clearing it releases nothing.
        m_lang_object = nullptr;
        ObjectImplBase::destroy(unreferenced);
    }

    void ObjectImmutableImpl::dropInstance(FixtureLock &, bool unreferenced)
    {
        // The address and the external reference count are read first, because destroy and the
        // destructor take away the state they come from.
        const UniqueAddress unique_address = getUniqueAddress();
        const std::uint32_t ext_refs = getExtRefs();
        destroy(unreferenced);
        releaseHandle();
        this->~ObjectImmutableImpl();
        // Rebuilds a handle in the dropped state in the same storage, so pointers to it stay
        // usable and report the drop. The external references are carried over, since their
        // holders still have to give them back.
        new (this) ObjectImmutableImpl(tag_as_dropped(), unique_address, ext_refs);
    }

    bool ObjectImmutableImpl::checkUnload(swine_ptr<Fixture> &fixture, Address address, std::uint16_t instance_id,
                                          bool check_refs)
    {
        return ObjectBase::checkUnload(fixture, address, instance_id, check_refs);
    }

}
