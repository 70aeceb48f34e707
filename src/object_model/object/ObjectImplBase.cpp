/*
 * Carries a memo object from construction through a stored record to its release, for the mutable
 * and the immutable kind. A new instance starts without a record: its values gather in an
 * initializer registered under the instance's own address, setPreInit fills it, and postInit
 * writes the record and takes the class over. Opening an existing record goes through openStorage
 * instead, from a ready storage, a stem or an address. Later calls change or drop single slots,
 * and destroy undoes tags, member references, schema counts and the class reference before it
 * frees the allocation.
 */
#include "object_model/object/ObjectImplBase.hpp"

#include <Python.h>

#include <iostream>
#include <stdexcept>

#include "bindings/python/PyToolkit.hpp"
#include "bindings/python/PyTypeManager.hpp"
#include "core/exception/ThrowIt.hpp"
#include "object_model/class/Class.hpp"
#include "object_model/class/ClassFactory.hpp"
#include "object_model/class/SchemaTypeId.hpp"
#include "object_model/object/IndexVT.hpp"
#include "object_model/object/ObjectImplBaseDetail.hpp"
#include "object_model/object/Object.hpp"
#include "object_model/object/ObjectImmutableImpl.hpp"
#include "object_model/object/ObjectInitializer.hpp"
#include "object_model/object/o_object.hpp"
#include "object_model/tags/TagIndex.hpp"
#include "object_model/value/Member.hpp"
#include "object_model/value/StorageClassMapper.hpp"
#include "workspace/Fixture.hpp"
#include "workspace/FixtureLock.hpp"
#include "workspace/GC0.hpp"

namespace tvx::object_model
{

    using python::PyToolkit;

    namespace
    {
        // Releases what the initializer gives up; the record owns what it took.
        void releaseDropped(swine_ptr<Fixture> &fixture, StorageClass storage_class, Value value)
        {
            unrefMember<PyToolkit>(fixture, storage_class, value);
        }

        // Used where an exception must not escape, in the destructor and the noexcept
        // releaseHandle: the failure is written to stderr and the teardown goes on.
        void reportDestructorFailure(const char *what, const std::exception &e)
        {
            std::cerr << "tarvex: " << what << ": " << e.what() << std::endl;
        }

        // The values whose member is the word itself: their rows of createMember
        // read neither the prefix nor any record, and their storage class is never
        // a reference resolved by the prefix.
        bool makesWordOnly(bindings::TypeId type_id)
        {
            using bindings::TypeId;
            return type_id == TypeId::INT || type_id == TypeId::FLOAT || type_id == TypeId::BOOLEAN ||
                   type_id == TypeId::NONE;
        }

        // Taken before a record is mapped: if it still stands when the instance is
        // released, nothing wrote any counts since, and the mapping shows them.
        std::uint64_t countsEpochOf(const Fixture &fixture)
        {
            // A fixture without a collector gives 0.
            const GC0 *gc = fixture.getGC0();
            return gc ? gc->getCountsEpoch() : 0;
        }
    }

    using namespace object_impl_detail;

    // The class is ignored and the set is empty for every class, so records are created with no
    // special access options.
    FlagSet<AccessOptions> getAccessOptions(const Class &)
    {
        return {};
    }

    template <> unsigned char safeCast<unsigned char>(std::uint32_t value, const char *message)
    {
        // The limit is inclusive: 255 passes and 256 throws, where a plain cast would wrap to 0.
        if (value > 255) {
            throwNow(THROWF(InputException) << message);
        }
        return static_cast<unsigned char>(value);
    }

    // ---- construction ----

    template <typename Rec, typename T> ObjectImplBase<Rec, T>::ObjectImplBase(std::shared_ptr<Class> type)
    {
        // No record is made yet. The empty factory is only a placeholder, since newInstance looks
        // at the type first.
        newInstance(std::move(type), {});
    }

    template <typename Rec, typename T> ObjectImplBase<Rec, T>::ObjectImplBase(ClassFactoryFunc class_factory)
    {
        newInstance({}, std::move(class_factory));
    }

    // Opens no storage and registers no initializer. The destructor recognises such an instance by
    // isDropped and returns before it looks for one.
    template <typename Rec, typename T>
    ObjectImplBase<Rec, T>::ObjectImplBase(tag_as_dropped, UniqueAddress unique_address, std::uint32_t ext_refs)
        : super_t(tag_as_dropped(), unique_address, ext_refs)
    {
    }

    template <typename Rec, typename T>
    ObjectImplBase<Rec, T>::ObjectImplBase(tag_no_gc, swine_ptr<Fixture> &fixture, Storage &&storage,
                                           std::shared_ptr<Class> type)
    {
        // Without the registration releaseHandle returns at once, so the end of this instance does
        // not release the record through the collector.
        openStorage(fixture, std::move(storage), false);
        this->m_class = std::move(type);
    }

    template <typename Rec, typename T>
    ObjectImplBase<Rec, T>::ObjectImplBase(swine_ptr<Fixture> &fixture, Storage &&storage, std::shared_ptr<Class> type)
    {
        openStorage(fixture, std::move(storage), true);
        this->m_class = std::move(type);
    }

    template <typename Rec, typename T>
    ObjectImplBase<Rec, T>::ObjectImplBase(swine_ptr<Fixture> &fixture, ObjectStem &&stem, std::shared_ptr<Class> type)
    {
        // The epoch noted when the stem was mapped goes along, so the instance keeps the mapping's
        // own epoch and not a later one.
        openStorage(fixture, std::move(stem), true, stem.m_counts_seen);
        this->m_class = std::move(type);
    }

    template <typename Rec, typename T>
    ObjectImplBase<Rec, T>::ObjectImplBase(swine_ptr<Fixture> &fixture, Storage &&storage, std::shared_ptr<Class> hint,
                                           with_type_hint, bool *hint_used)
    {
        // Read first, because openStorage moves the mapping out of storage. Resolving the class
        // before opening also means that a failed lookup leaves nothing registered with the
        // collector.
        const std::uint32_t class_ref = storage.getData()->getClassRef();
        auto type = getTypeWithHint(*fixture, class_ref, std::move(hint), hint_used);
        openStorage(fixture, std::move(storage), true);
        this->m_class = std::move(type);
    }

    template <typename Rec, typename T>
    ObjectImplBase<Rec, T>::ObjectImplBase(swine_ptr<Fixture> &fixture, Address address,
                                           FlagSet<AccessOptions> access_mode)
    {
        // The epoch has to be read before mptr maps the record. Read afterwards, it could cover a
        // count written in between that the mapping does not show. This constructor leaves m_class
        // unset, which commit and destroy allow for.
        const std::uint64_t seen = countsEpochOf(*fixture);
        openStorage(fixture, Storage(tag_verified(), mptr(*fixture, address, access_mode)), true, seen);
    }

    // The delegated constructor has finished by the time the body runs, so if the class lookup
    // throws, the destructor still runs and gives the registration up.
    template <typename Rec, typename T>
    ObjectImplBase<Rec, T>::ObjectImplBase(swine_ptr<Fixture> &fixture, Address address, std::shared_ptr<Class> hint,
                                           with_type_hint, FlagSet<AccessOptions> access_mode, bool *hint_used)
        : ObjectImplBase(fixture, address, access_mode)
    {
        const bool used = setTypeWithHint(std::move(hint));
        if (hint_used) {
            *hint_used = used;
        }
    }

    template <typename Rec, typename T>
    ObjectImplBase<Rec, T>::ObjectImplBase(swine_ptr<Fixture> &fixture, std::shared_ptr<Class> type,
                                           std::pair<std::uint32_t, std::uint32_t> refs, const PosVT::Data &data,
                                           std::uint32_t first_index)
    {
        // One tag for the class itself and one for each base: a class with two bases gets 3. The
        // count is kept in one byte, so 254 bases is the most that passes.
        const auto type_tags = safeCast<unsigned char>(type->getNumBases() + 1, "Too many base classes");
        // The record is written at once from positional values alone; the two null pointers form
        // an empty range of indexed values. The type is moved into m_class last because the calls
        // before it still read it.
        this->init(fixture, type->getClassRef(), refs, type_tags, data, first_index, static_cast<const XValue *>(nullptr),
                   static_cast<const XValue *>(nullptr), getAccessOptions(*type));
        this->m_flags = super_t::FLAG_INIT_COMPLETE;
        this->m_class = std::move(type);
    }

    template <typename Rec, typename T> ObjectImplBase<Rec, T>::~ObjectImplBase()
    {
        // Comes first, as the test below must see the state the release leaves behind.
        releaseHandle();
        if (!this->isNull() || this->isDropped()) {
            return;
        }
        try {
            auto &manager = InitManager::instance;
            // A null instance that was not dropped may still have its initializer, keyed by this
            // address. It has to go now, or another object built at the same address could find
            // it.
            if (const auto slot = manager.findSlot(static_cast<const void *>(this))) {
                // The class outlives the reset; a resolver is never run.
                const std::shared_ptr<Class> keep = manager.getAt(*slot)->tryGetClassPtr();
                manager.abandonAt(*slot);
            }
        } catch (const std::exception &e) {
            reportDestructorFailure("abandoning an unmaterialised memo object failed", e);
        }
    }

    template <typename Rec, typename T> void ObjectImplBase<Rec, T>::releaseHandle() noexcept
    {
        // Nothing to give up without a registration or without a record; an instance still in
        // construction is left to the destructor's second half.
        if (!this->isGCRegistered() || this->isNull()) {
            return;
        }
        try {
            this->releaseInstance(false);
        } catch (const std::exception &e) {
            reportDestructorFailure("dropping a memo object failed, its record stays", e);
        }
    }

    template <typename Rec, typename T>
    void ObjectImplBase<Rec, T>::newInstance(std::shared_ptr<Class> type, ClassFactoryFunc class_factory)
    {
        auto &manager = InitManager::instance;
        // The address of the instance is the key, so the initializer is found again only through
        // this very object.
        const void *key = static_cast<const void *>(this);
        using InitializerT = std::conditional_t<embedsValues<T>(), ImmutableObjectInitializer, ObjectInitializer>;
        // The class wins when it is given; the factory is used only for a null type. The kind of
        // initializer is fixed at compile time, and setPreInit relies on it when it casts to
        // ImmutableObjectInitializer.
        ObjectInitializer &initializer = type ? manager.addInitializerFor<InitializerT>(key, std::move(type))
                                              : manager.addInitializerFor<InitializerT>(key, std::move(class_factory));
        // Values the initializer gives up before a record exists may already hold references; the
        // hook releases them.
        initializer.setDropHook(&releaseDropped);
    }

    template <typename Rec, typename T>
    void ObjectImplBase<Rec, T>::openStorage(swine_ptr<Fixture> &fixture, Storage &&storage, bool register_gc,
                                             std::uint64_t counts_seen)
    {
        this->m_counts_seen = counts_seen;
        vtypeless &mine = *this;
        // Only the vtypeless part is moved: the instance takes over the mapping and address, and
        // the caller's storage must not be used for them again.
        mine = std::move(static_cast<vtypeless &>(storage));
        this->bindFixture(fixture);
        if (register_gc) {
            this->gcRegister(*fixture, false);
        }
        this->m_flags = super_t::FLAG_INIT_COMPLETE;
        // The instance id and the refresh count describe the record as it was opened. isRecordGone
        // compares against both later, so they are taken here, once the mapping is in place.
        this->m_opened_instance_id = object_base_detail::instanceIdOf(this->getData());
        this->m_refresh_seen = fixture->getRefreshCount();
    }

    template <typename Rec, typename T> bool ObjectImplBase<Rec, T>::isRecordGone() const
    {
        // An instance with no record, a dead one or one whose fixture is no longer live has
        // nothing to check and counts as not gone.
        if (this->isNull() || this->isDead() || !this->hasLiveFixture()) {
            return false;
        }
        const auto &held = static_cast<const Fixture &>(*this->getMemspacePtr());
        const std::uint64_t count = held.getRefreshCount();
        // The cheap way out: if the fixture was not refreshed since the last successful check, the
        // address is not looked up again.
        if (this->m_refresh_seen == count) {
            return false;
        }
        auto fixture = this->getFixture();
        try {
            // The stem is null when the address is no longer allocated or holds a record with
            // another instance id. If the instance was opened with id 5 and the address was reused
            // by a record with id 6, the answer is gone, although the allocation is live.
            if (tryUnloadStem(fixture, this->vtypeless::getAddress(), this->m_opened_instance_id).isNull()) {
                return true;
            }
        } catch (const BadAddressException &) {
            // Another record's layout at the address, past its allocation.
            return true;
        }
        // Stored only after the record was found, so the next call is cheap until another refresh.
        // A gone record leaves the old count in place and is looked up again.
        this->m_refresh_seen = count;
        return false;
    }

    template <typename Rec, typename T> void ObjectImplBase<Rec, T>::postInit(FixtureLock &lock)
    {
        // The record exists already, so only the flag is set; nothing is written or counted a
        // second time.
        if (!this->isNull()) {
            this->setInitComplete(true);
            return;
        }
        ObjectInitializer &initializer = this->getInitializer();
        if constexpr (std::is_same_v<T, Object>) {
            if (initializer.isTakenBack()) {
                self().forgetPendingReads();
            }
        }
        PosVT::Data &data = initializer.dataBuffer();
        std::uint32_t first_index = 0;
        // first_index is filled by this call. The data buffer and the index range belong to the
        // initializer and are read until addInstanceToSchema below, so close must come after that.
        const auto [index_begin, index_end] = initializer.getData(data, first_index);
        // Held by the initializer until the record is made, then by the instance.
        Class &type = *initializer.getClassPtr();
        const auto type_tags = safeCast<unsigned char>(type.getNumBases() + 1, "Too many base classes");
        const FlagSet<AccessOptions> access_mode = getAccessOptions(type);
        // The lock marked the fixture updated already.
        this->init(lock.getFixture(), type.getClassRef(), initializer.getRefCounts(), type_tags, data, first_index,
                   index_begin, index_end, access_mode);
        // Taken only after init has returned: if init throws, the class stays with the initializer
        // and m_class stays empty. The reference type remains valid, as the instance now holds the
        // same class.
        this->m_class = initializer.takeClass();
        // The record's reference to its class, given back by the decRef in destroy.
        type.modify().header().incRef(false);
        // Counts the stored values in the class's schema; dropMembers takes them out again one by
        // one with removeFromSchema.
        type.addInstanceToSchema(first_index, data.m_types, data.m_values, index_begin, index_end);
        // The extra reference stands for the class's own hold on its singleton, whose address is
        // then noted in the class.
        if (type.isSingleton()) {
            this->incRef(false);
            type.modify().m_singleton_address = this->getUniqueAddress().getValue();
        }
        initializer.close();
        this->setInitComplete(true);
    }

    template <typename Rec, typename T>
    std::shared_ptr<Class> ObjectImplBase<Rec, T>::getTypeWithHint(const Fixture &fixture, std::uint32_t class_ref,
                                                                   std::shared_ptr<Class> hint, bool *hint_used)
    {
        // The hint is dereferenced without a test, so it must not be null. If hint and record both
        // name class 7, the hint is returned without a lookup; if the record names 9, the class
        // comes from the factory and hint_used becomes false.
        if (hint->getClassRef() == class_ref) {
            if (hint_used) {
                *hint_used = true;
            }
            return hint;
        }
        if (hint_used) {
            *hint_used = false;
        }
        return getClassFactory(fixture).getTypeByClassRef(class_ref, nullptr).m_class;
    }

    template <typename Rec, typename T> bool ObjectImplBase<Rec, T>::setTypeWithHint(std::shared_ptr<Class> hint)
    {
        // The same test as in getTypeWithHint, but against the record already opened. m_class is
        // set either way; the result tells only whether the hint was the one used.
        if (hint->getClassRef() == this->getData()->getClassRef()) {
            this->m_class = std::move(hint);
            return true;
        }
        this->m_class = unloadType();
        return false;
    }

    template <typename Rec, typename T> std::shared_ptr<Class> ObjectImplBase<Rec, T>::unloadType() const
    {
        // Looks the class up from the reference in the record on each call and does not store it;
        // setTypeWithHint is the one that keeps the result in m_class.
        auto fixture = this->getFixture();
        return getClassFactory(*fixture).getTypeByClassRef(this->getData()->getClassRef(), nullptr).m_class;
    }

    template <typename Rec, typename T> bool ObjectImplBase<Rec, T>::hasValidClassRef() const
    {
        // With no record or no known class there is nothing that could disagree, so this counts as
        // valid.
        if (this->isNull() || !this->m_class) {
            return true;
        }
        return this->getData()->getClassRef() == this->m_class->getClassRef();
    }

    template <typename Rec, typename T> ObjectInitializer *ObjectImplBase<Rec, T>::tryGetInitializer() const
    {
        // postInit sets m_class once the record is made, so a set class means that the collecting
        // phase is over.
        if (this->m_class) {
            return nullptr;
        }
        return &this->getInitializer();
    }

    template <typename Rec, typename T> void ObjectImplBase<Rec, T>::moveTo(swine_ptr<Fixture> &)
    {
        throw std::runtime_error("Not implemented");
    }

    // ---- pre-init ----

    template <typename Rec, typename T>
    MemberID ObjectImplBase<Rec, T>::setPreInit(const char *name, bindings::TypeId type_id, PyObject *value,
                                                const void *key, bool *key_missed,
                                                const std::pair<MemberID, bool> *known) const
    {
        // A null value means deletion. The result is then an empty MemberID, and key_missed is not
        // written.
        if (!value) {
            removePreInit(name);
            return {};
        }
        // Asked here without the call: the instance under construction is in slot 0.
        ObjectInitializer &initializer = InitManager::instance.getInitializer(static_cast<const super_t &>(*this));
        Class &type = *initializer.getClassPtr();
        // A word-only value takes no reference to the prefix; its check that the
        // prefix is still there stays (getFixture raises when it is not).
        swine_ptr<Fixture> fixture;
        if (!makesWordOnly(type_id) || !type.hasLiveFixture()) {
            fixture = initializer.getFixture();
        }
        // Only a memo reference is stored by where its target lives (recognizeType).
        const StorageClass pre = StorageClassMapper::instance().getPreStorageClass(type_id, true);
        const StorageClass storage_class =
            fixture && (pre == StorageClass::OBJECT_REF || pre == StorageClass::OBJECT_WEAK_REF)
                ? recognizeType(*fixture, type_id, value)
                : pre;
        // The mutable kind's remove changes nothing where no value is held; the
        // immutable kind's also supersedes a language value kept there.
        const auto mayHold = [&initializer](FieldID field) {
            return embedsValues<T>() || initializer.isMarked(initLocation(field));
        };
        // The mutable kind's initializer is of the base class (newInstance binds
        // one): its set is called without the dispatch.
        const auto collect = [&initializer](ObjectInitializer::Location location, StorageClass kept, Value word,
                                            std::uint64_t mask) {
            if constexpr (embedsValues<T>()) {
                initializer.set(location, kept, word, mask);
            } else {
                initializer.setOwn(location, kept, word, mask);
            }
        };
        // The immutable kind may keep the language value itself, to pack inline.
        bool embed = false;
        if constexpr (embedsValues<T>()) {
            embed = shouldEmbedd(type_id, storage_class, value);
        }
        const std::uint32_t fidelity = embed ? 0 : getStorageFidelity(storage_class);
        // The field is sought in order of cost to the caller: a member passed in, then the key,
        // then the name. key_missed reports only that a key was given and not found, so the caller
        // can tell when the name had to be used.
        if (!known && key) {
            known = type.findFieldByKey(key);
        }
        if (key_missed) {
            *key_missed = key && !known;
        }
        MemberID member_id = known ? known->first : type.findField(name).first;
        // A member can have two fields, one for a whole value (fidelity 0) and one for a packed
        // cell. If neither has the fidelity this value needs, the class gets a new field under the
        // same name, and member_id then describes the extended member.
        if (member_id.isEmpty() ||
            (member_id.first().second != fidelity && member_id.second().second != fidelity)) {
            member_id = type.addField(name, fidelity);
        }
        if (embed) {
            // An attribute holds one value at a time, so a packed value from an earlier assignment
            // is cleared before the whole field is used.
            if (const FieldID packed = member_id.tryGet(PACKED); !packed.isNull()) {
                initializer.remove(initLocation(packed), cellMask(packed.getOffset()));
            }
            // A whole value held before gives its place up (and is released).
            initializer.remove(initLocation(member_id.get(0)), 0);
            // The object is kept inside the record and not as a reference to another one, and its
            // storage class has to say so.
            const StorageClass kept =
                storage_class == StorageClass::OBJECT_REF ? StorageClass::EMBEDDED_OBJECT : storage_class;
            // The language object itself is handed over, with 0 as its word. The cast holds
            // because embed can be true only where embedsValues is, and newInstance picks the
            // immutable initializer for just that case.
            dynamic_cast<ImmutableObjectInitializer &>(initializer)
                .setObject(initLocation(member_id.get(0)), kept, 0, python::py_object::fromBorrowed(value), 0);
            return member_id;
        }
        if (fidelity == 0) {
            // Made first: a value that cannot be stored leaves the packed one it
            // would have replaced.
            const Value word =
                createMember<PyToolkit>(fixture, type_id, storage_class, value, memberAccess(getAccessOptions(type)));
            if (const FieldID packed = member_id.tryGet(PACKED); !packed.isNull() && mayHold(packed)) {
                initializer.remove(initLocation(packed), cellMask(packed.getOffset()));
            }
            const FieldID field_id = member_id.get(0);
            collect(initLocation(field_id), storage_class, word, 0);
            return member_id;
        }
        // The packed value replaces a whole one: left in place, the whole value would keep its
        // reference and the attribute would have two values.
        if (const FieldID whole = member_id.tryGet(0); !whole.isNull() && mayHold(whole)) {
            initializer.remove(initLocation(whole), 0);
        }
        const FieldID field_id = member_id.get(PACKED);
        const std::uint32_t column = field_id.getOffset();
        const Value code = createMember<PyToolkit>(fixture, type_id, storage_class, value, {});
        // Each column takes three bits: two for the code and a third that marks the cell as
        // present. Code 1 in column 2 gives (1 << 6) | (1 << 8) = 320. The mask confines the write
        // to this column, since other members share the word.
        collect(initLocation(field_id), storage_class,
                ((code & 3) << (3 * column)) | (std::uint64_t(1) << (3 * column + 2)), cellMask(column));
        return member_id;
    }

    template <typename Rec, typename T>
    void ObjectImplBase<Rec, T>::setPreInit(const char *name, PyObject *value) const
    {
        // Tested before the type lookup, which needs an actual object.
        if (!value) {
            removePreInit(name);
            return;
        }
        setPreInit(name, PyToolkit::getTypeManager().getTypeId(value), value);
    }

    template <typename Rec, typename T> void ObjectImplBase<Rec, T>::removePreInit(const char *name) const
    {
        ObjectInitializer &initializer = this->getInitializer();
        Class &type = *initializer.getClassPtr();
        const MemberID member_id = type.findField(name).first;
        // Deleting a name the class has no field for is an error, unlike setting one, which adds
        // the field.
        if (member_id.isEmpty()) {
            throwNow(THROWF(InputException) << "Attribute not found: " << name);
        }
        for (const auto &[field_id, fidelity] : member_id) {
            if (fidelity == 0) {
                // A deletion is stored as a value of its own, so the slot reads as deleted and not
                // merely as never set.
                initializer.set(initLocation(field_id), StorageClass::DELETED, 0, 0);
                continue;
            }
            // The packed cell is about to carry the deletion mark, so a whole value of the same
            // member gives up its place and its reference.
            if (const FieldID whole = member_id.tryGet(0); !whole.isNull()) {
                initializer.remove(initLocation(whole), 0);
            }
            const std::uint64_t mask = cellMask(field_id.getOffset());
            // Value and mask are the same, so every bit the mask covers is set and the other
            // columns of the word are left out of the write.
            initializer.set(initLocation(field_id), StorageClass::PACK_2, mask, mask);
        }
    }

    // ---- end of life ----

    template <typename Rec, typename T> void ObjectImplBase<Rec, T>::destroy(bool unreferenced)
    {
        // A registered instance first lets releaseInstance handle it. If that leaves the instance
        // null, the work is done and the next test returns; otherwise the record is taken apart
        // here.
        if (this->isGCRegistered() && !this->isNull()) {
            this->releaseInstance(true);
        }
        if (this->isNull()) {
            return;
        }
        // An instance opened by address may not know its class. The local pointer also keeps the
        // class alive through the steps below, which need it until its reference is given back.
        const std::shared_ptr<Class> type = this->m_class ? this->m_class : unloadType();
        // Tags and members go while the record can still be read: both steps take their
        // information from it.
        self().dropTags(*type, unreferenced);
        auto fixture = this->getFixture();
        self().dropMembers(fixture, *type);
        type->modify().header().decRef(false);
        this->getData();
        // The mapping is let go before the allocation it shows is freed.
        this->m_mem_lock.release();
        // A record made later at this address is another one, with its own counts.
        if (GC0 *gc = fixture->getGC0()) {
            gc->countsWritten();
        }
        fixture->free(this->vtypeless::getAddress());
        // Cleared only now, because the free above still needs the address.
        this->m_address = 0;
        this->clearState();
    }

    template <typename Rec, typename T> void ObjectImplBase<Rec, T>::dropTags(Class &type, bool unreferenced) const
    {
        // Without tag references there is nothing in the index under this address, and the index
        // is not even opened.
        if (!this->hasTagRefs()) {
            return;
        }
        swine_ptr<Fixture> fixture = this->getFixture();
        TagIndex &tag_index = fixture->m_resource_manager.select<TagIndex>();
        const UniqueAddress unique_address = this->getUniqueAddress();
        // Walks from the class up through its bases and removes one tag at each level, the same
        // count as type_tags at creation: a class with two bases takes three rounds.
        for (const Class *each = &type; each; each = each->getBaseClassPtr()) {
            tag_index.removeTypeTag(unique_address, each->getAddress(), unreferenced);
        }
    }

    template <typename Rec, typename T> void ObjectImplBase<Rec, T>::dropMembers(Class &type) const
    {
        auto fixture = this->getFixture();
        // Goes through self(), so a T that has its own dropMembers gets the call.
        self().dropMembers(fixture, type);
    }

    template <typename Rec, typename T>
    void ObjectImplBase<Rec, T>::dropMembers(swine_ptr<Fixture> &fixture, Class &type) const
    {
        const Rec &record = *this->getData();
        const PosVT &pos_vt = record.pos_vt();
        for (std::uint32_t i = 0; i < pos_vt.size(); ++i) {
            // find takes the slot number counted from the class's first field, not from the
            // table's start: with offset 2 and size 3 the loop visits slots 2, 3 and 4.
            const std::uint32_t slot = pos_vt.offset() + i;
            Member value;
            pos_vt.find(slot, value);
            // Slots without a value, such as deleted ones, hold no reference and were not counted,
            // so both steps are skipped for them.
            if (holdsValue(value.first)) {
                unrefMember(fixture, value.first, value.second);
                type.removeFromSchema(slot, value.first, value.second);
            }
        }
        for (const XValue &x : record.index_vt()) {
            if (holdsValue(x.storageClass())) {
                unrefMember(fixture, x);
                type.removeFromSchema(x);
            }
        }
    }

    template <typename Rec, typename T>
    void ObjectImplBase<Rec, T>::unrefPosVT(FixtureLock &lock, FieldID field_id, std::uint32_t position,
                                            StorageClass storage_class, std::uint32_t fidelity)
    {
        PosVT &pos_vt = this->modify().pos_vt();
        Member old;
        // find wants the absolute slot while set below wants the position within the table, so the
        // offset is added here and not there. old is a copy that outlives the overwrite.
        pos_vt.find(pos_vt.offset() + position, old);
        if (fidelity == 0) {
            // Only a whole value can hold a reference to release. A packed cell is just a code
            // within a shared word, so the rest of the method changes bits and the schema.
            lock->onUpdated();
            swine_ptr<Fixture> fixture = lock.getFixture();
            unrefMember(fixture, old.first, old.second);
            // The given storage class stays behind in the slot with a zero word, so the caller
            // decides whether it reads as deleted or as something else.
            pos_vt.set(position, storage_class, 0);
            this->m_class->removeFromSchema(field_id, 0, getSchemaTypeId(old.first));
            return;
        }
        const std::uint32_t column = field_id.getOffset();
        Value word = old.second;
        if (storage_class == StorageClass::DELETED) {
            // Deletion sets all three bits of the column: for column 1, (3 << 3) | (1 << 5) = 56.
            // The other columns keep their bits.
            word |= (Value(3) << (3 * column)) | (Value(1) << (3 * column + 2));
        } else if (slotExists(old.second, fidelity, column)) {
            word &= ~cellMask(column);
        } else {
            // The cell is already empty, so neither the word nor the schema count may change.
            return;
        }
        // The type comes from the old word, as the new one has lost the code. With column 1 and an
        // old word of 40, (40 >> 3) & 3 gives code 1.
        const auto old_type = getSchemaTypeId(old.first, (old.second >> (3 * column)) & 3);
        pos_vt.set(position, old.first, word);
        this->m_class->removeFromSchema(field_id, fidelity, old_type);
    }

    template <typename Rec, typename T>
    void ObjectImplBase<Rec, T>::unrefIndexVT(FixtureLock &lock, FieldID field_id, std::uint32_t position,
                                              StorageClass storage_class, std::uint32_t fidelity)
    {
        IndexVT &index_vt = this->modify().index_vt();
        // Copied, because set below overwrites this entry and the old value is still needed for
        // the schema. position counts entries from begin(), so it must come from a search of the
        // index as it stands now.
        const XValue old = index_vt.begin()[position];
        if (fidelity == 0) {
            lock->onUpdated();
            swine_ptr<Fixture> fixture = lock.getFixture();
            unrefMember(fixture, old);
            index_vt.set(position, storage_class, 0);
            this->m_class->removeFromSchema(field_id, 0, getSchemaTypeId(old.storageClass()));
            return;
        }
        const std::uint32_t column = field_id.getOffset();
        Value word = old.value();
        if (storage_class == StorageClass::DELETED) {
            // The packed rules are those of unrefPosVT: deletion fills the column, otherwise a
            // present cell is cleared and an absent one ends the call.
            word |= (Value(3) << (3 * column)) | (Value(1) << (3 * column + 2));
        } else if (slotExists(old.value(), fidelity, column)) {
            word &= ~cellMask(column);
        } else {
            return;
        }
        const auto old_type = getSchemaTypeId(old.storageClass(), (old.value() >> (3 * column)) & 3);
        index_vt.set(position, old.storageClass(), word);
        this->m_class->removeFromSchema(field_id, fidelity, old_type);
    }

    template <typename Rec, typename T>
    bool ObjectImplBase<Rec, T>::tryUnrefWithLoc(FixtureLock &lock, FieldID field_id, const void *table,
                                                 std::uint32_t position, StorageClass storage_class,
                                                 std::uint32_t fidelity)
    {
        const Rec &record = *this->getData();
        // The table is recognised by its address inside the record, so the pointer must come from
        // this instance's current mapping. False means that it is neither of the two tables known
        // here and that nothing was changed.
        if (table == &record.pos_vt()) {
            unrefPosVT(lock, field_id, position, storage_class, fidelity);
            return true;
        }
        if (table == &record.index_vt()) {
            unrefIndexVT(lock, field_id, position, storage_class, fidelity);
            return true;
        }
        return false;
    }

    template <typename Rec, typename T>
    void ObjectImplBase<Rec, T>::unrefWithLoc(FixtureLock &lock, FieldID field_id, const void *table,
                                              std::uint32_t position, StorageClass storage_class,
                                              std::uint32_t fidelity)
    {
        // Called through self(), so a T with further tables can match them in its own
        // tryUnrefWithLoc.
        self().tryUnrefWithLoc(lock, field_id, table, position, storage_class, fidelity);
    }

    template <typename Rec, typename T>
    void ObjectImplBase<Rec, T>::unrefMember(swine_ptr<Fixture> &fixture, StorageClass storage_class,
                                             Value value) const
    {
        // The qualified name is needed: inside the class, the member unrefMember hides the free
        // function template of the same name.
        object_model::unrefMember<PyToolkit>(fixture, storage_class, value);
    }

    template <typename Rec, typename T>
    void ObjectImplBase<Rec, T>::unrefMember(swine_ptr<Fixture> &fixture, const XValue &value) const
    {
        object_model::unrefMember<PyToolkit>(fixture, value.storageClass(), value.value());
    }

    template <typename Rec, typename T> bool ObjectImplBase<Rec, T>::hasRefs() const
    {
        return this->getData()->hasRefs();
    }

    template <typename Rec, typename T> void ObjectImplBase<Rec, T>::commit() const
    {
        // An instance opened by address may not know its class yet. Its class is
        // committed once in a collector's pass over the modified instances.
        if (this->m_class) {
            // Stays 0 when the fixture is no longer live or has no collector.
            std::uint64_t pass = 0;
            if (this->hasLiveFixture()) {
                if (const GC0 *gc = static_cast<const Fixture &>(*this->getMemspacePtr()).getGC0()) {
                    pass = gc->getCommitPass();
                }
            }
            this->m_class->commitOnce(pass);
        }
        this->vtypeless::commit();
        // Cleared after the commit, so that the next change marks the instance as touched again.
        this->m_touched = false;
    }

    template <typename Rec, typename T> void ObjectImplBase<Rec, T>::detach() const
    {
        // The class is detached along with the record; detachRecord is there for callers that want
        // the record alone.
        if (this->m_class) {
            this->m_class->detach();
        }
        detachRecord();
    }

    template <typename Rec, typename T> void ObjectImplBase<Rec, T>::detachRecord() const
    {
        this->vtypeless::detach();
        // The mark stood for a listing a cancelled section may have cut (it
        // detaches what it wrote): the next change touches the record again, or
        // the commit passes the instance by and its index's write mapping stays.
        this->m_touched = false;
    }

    template <typename Rec, typename T>
    typename ObjectImplBase<Rec, T>::ObjectStem ObjectImplBase<Rec, T>::tryUnloadStem(swine_ptr<Fixture> &fixture,
                                                                                     Address address,
                                                                                     std::uint16_t instance_id,
                                                                                     FlagSet<AccessOptions> access_mode)
    {
        std::uint64_t size = 0;
        // Liveness is checked before anything is mapped, so a freed address ends here with a null
        // stem. The call also fills in size for the stem.
        if (!object_base_detail::isLiveAllocation(*fixture, address, super_t::REALM_ID, size)) {
            return {};
        }
        return tryUnloadStemOf(fixture, address, size, instance_id, access_mode);
    }

    template <typename Rec, typename T>
    typename ObjectImplBase<Rec, T>::ObjectStem
    ObjectImplBase<Rec, T>::tryUnloadStemOf(swine_ptr<Fixture> &fixture, Address address, std::uint64_t size,
                                            std::uint16_t instance_id, FlagSet<AccessOptions> access_mode)
    {
        const std::uint64_t seen = countsEpochOf(*fixture);
        // One object returned on every path: it is built in the caller's place.
        ObjectStem stem(tag_verified(), mptr(*fixture, address, access_mode), size);
        // An instance id of 0 accepts whatever record is there. Otherwise the ids must match:
        // asked for 5 and finding 6, the caller gets a null stem, because the address was reused.
        if (instance_id != 0 && object_base_detail::instanceIdOf(stem.getData()) != instance_id) {
            stem = ObjectStem();
        } else {
            stem.m_counts_seen = seen;
        }
        return stem;
    }

    template <typename Rec, typename T>
    typename ObjectImplBase<Rec, T>::ObjectStem
    ObjectImplBase<Rec, T>::tryUnloadStemOf(swine_ptr<Fixture> &fixture, Address address, std::uint64_t size,
                                            MemLock &&mapping, std::uint16_t instance_id,
                                            FlagSet<AccessOptions> access_mode)
    {
        // Takes over a mapping the caller has already made instead of mapping the address again.
        // Like the overload above, it leaves the liveness check to its caller.
        ObjectStem stem(tag_verified(), *fixture, address, std::move(mapping), size, access_mode);
        if (instance_id != 0 && object_base_detail::instanceIdOf(stem.getData()) != instance_id) {
            stem = ObjectStem();
        } else {
            stem.m_counts_seen = countsEpochOf(*fixture);
        }
        return stem;
    }

    template <typename Rec, typename T>
    typename ObjectImplBase<Rec, T>::ObjectStem ObjectImplBase<Rec, T>::unloadStem(swine_ptr<Fixture> &fixture,
                                                                                  Address address,
                                                                                  std::uint16_t instance_id,
                                                                                  FlagSet<AccessOptions> access_mode)
    {
        auto stem = tryUnloadStem(fixture, address, instance_id, access_mode);
        // One error covers both ways to fail: an address that is no longer allocated and one that
        // now holds a record with another instance id.
        if (stem.isNull()) {
            throwNow(THROWF(InputException) << "Invalid UUID or object has been deleted");
        }
        return stem;
    }

    // The member templates are defined in this source file, so other sources link only against the
    // kinds instantiated here; a new record kind needs its own line.
    template class ObjectImplBase<o_object, Object>;
    template class ObjectImplBase<o_immutable_object, ObjectImmutableImpl>;

}
