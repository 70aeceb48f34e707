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
#include "object_model/object/Object.hpp"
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
        constexpr std::uint32_t PACKED = 2;
        constexpr std::uint32_t CELLS = 21;
        constexpr Value DELETED_CELL = 7;

        // The initializer's (slot, column) of a location; the slot kept to 26 bits.
        ObjectInitializer::Location initLocation(FieldID field_id)
        {
            return {field_id.getIndex() & 0x3FFFFFF, field_id.getOffset()};
        }

        std::uint64_t cellMask(std::uint32_t column) { return std::uint64_t(7) << (3 * column); }

        // Members are made, read and released with the owner's no_cache bit only.
        FlagSet<AccessOptions> memberAccess(FlagSet<AccessOptions> access_mode)
        {
            return access_mode & FlagSet<AccessOptions>(AccessOptions::no_cache);
        }

        bool holdsValue(StorageClass storage_class)
        {
            return storage_class != StorageClass::UNDEFINED && storage_class != StorageClass::DELETED;
        }

        // Releases what the initializer gives up; the record owns what it took.
        void releaseDropped(swine_ptr<Fixture> &fixture, StorageClass storage_class, Value value)
        {
            unrefMember<PyToolkit>(fixture, storage_class, value);
        }

        void reportDestructorFailure(const char *what, const std::exception &e)
        {
            std::cerr << "tarvex: " << what << ": " << e.what() << std::endl;
        }
    }

    FlagSet<AccessOptions> getAccessOptions(const Class &)
    {
        return {};
    }

    template <> unsigned char safeCast<unsigned char>(std::uint32_t value, const char *message)
    {
        if (value > 255) {
            throwNow(THROWF(InputException) << message);
        }
        return static_cast<unsigned char>(value);
    }

    // ---- construction ----

    template <typename Rec, typename T> ObjectImplBase<Rec, T>::ObjectImplBase(std::shared_ptr<Class> type)
    {
        newInstance(std::move(type), {});
    }

    template <typename Rec, typename T> ObjectImplBase<Rec, T>::ObjectImplBase(ClassFactoryFunc class_factory)
    {
        newInstance({}, std::move(class_factory));
    }

    template <typename Rec, typename T>
    ObjectImplBase<Rec, T>::ObjectImplBase(tag_as_dropped, UniqueAddress unique_address, std::uint32_t ext_refs)
        : super_t(tag_as_dropped(), unique_address, ext_refs)
    {
    }

    template <typename Rec, typename T>
    ObjectImplBase<Rec, T>::ObjectImplBase(tag_no_gc, swine_ptr<Fixture> &fixture, Storage &&storage,
                                           std::shared_ptr<Class> type)
    {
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
    ObjectImplBase<Rec, T>::ObjectImplBase(swine_ptr<Fixture> &fixture, Storage &&storage, std::shared_ptr<Class> hint,
                                           with_type_hint, bool *hint_used)
    {
        const std::uint32_t class_ref = storage.getData()->getClassRef();
        auto type = getTypeWithHint(*fixture, class_ref, std::move(hint), hint_used);
        openStorage(fixture, std::move(storage), true);
        this->m_class = std::move(type);
    }

    template <typename Rec, typename T>
    ObjectImplBase<Rec, T>::ObjectImplBase(swine_ptr<Fixture> &fixture, Address address,
                                           FlagSet<AccessOptions> access_mode)
    {
        openStorage(fixture, Storage(tag_verified(), mptr(*fixture, address, access_mode)), true);
    }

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
        const auto type_tags = safeCast<unsigned char>(type->getNumBases() + 1, "Too many base classes");
        this->init(fixture, type->getClassRef(), refs, type_tags, data, first_index, static_cast<const XValue *>(nullptr),
                   static_cast<const XValue *>(nullptr), getAccessOptions(*type));
        this->m_flags = super_t::FLAG_INIT_COMPLETE;
        this->m_class = std::move(type);
    }

    template <typename Rec, typename T> ObjectImplBase<Rec, T>::~ObjectImplBase()
    {
        releaseHandle();
        if (!this->isNull() || this->isDropped()) {
            return;
        }
        try {
            auto &manager = InitManager::instance;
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
        const void *key = static_cast<const void *>(this);
        ObjectInitializer &initializer = type ? manager.addInitializerFor<ObjectInitializer>(key, std::move(type))
                                              : manager.addInitializerFor<ObjectInitializer>(key, std::move(class_factory));
        initializer.setDropHook(&releaseDropped);
    }

    template <typename Rec, typename T>
    void ObjectImplBase<Rec, T>::openStorage(swine_ptr<Fixture> &fixture, Storage &&storage, bool register_gc)
    {
        vtypeless &mine = *this;
        mine = std::move(static_cast<vtypeless &>(storage));
        this->bindFixture(fixture);
        if (register_gc) {
            this->gcRegister(*fixture, false);
        }
        this->m_flags = super_t::FLAG_INIT_COMPLETE;
    }

    template <typename Rec, typename T> void ObjectImplBase<Rec, T>::postInit(FixtureLock &lock)
    {
        if (!this->isNull()) {
            this->setInitComplete(true);
            return;
        }
        ObjectInitializer &initializer = this->getInitializer();
        PosVT::Data data;
        std::uint32_t first_index = 0;
        const auto [index_begin, index_end] = initializer.getData(data, first_index);
        std::shared_ptr<Class> type = initializer.getClassPtr();
        const auto type_tags = safeCast<unsigned char>(type->getNumBases() + 1, "Too many base classes");
        const FlagSet<AccessOptions> access_mode = getAccessOptions(*type);
        swine_ptr<Fixture> fixture = lock.getFixture();
        fixture->onUpdated();
        this->init(fixture, type->getClassRef(), initializer.getRefCounts(), type_tags, data, first_index, index_begin,
                   index_end, access_mode);
        this->m_class = type;
        type->modify().header().incRef(false);
        type->updateSchema(first_index, data.m_types, data.m_values, true);
        type->updateSchema(index_begin, index_end, true);
        if (type->isSingleton()) {
            this->incRef(false);
            type->modify().m_singleton_address = this->getUniqueAddress().getValue();
        }
        initializer.close();
        this->setInitComplete(true);
    }

    template <typename Rec, typename T>
    std::shared_ptr<Class> ObjectImplBase<Rec, T>::getTypeWithHint(const Fixture &fixture, std::uint32_t class_ref,
                                                                   std::shared_ptr<Class> hint, bool *hint_used)
    {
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
        if (hint->getClassRef() == this->getData()->getClassRef()) {
            this->m_class = std::move(hint);
            return true;
        }
        this->m_class = unloadType();
        return false;
    }

    template <typename Rec, typename T> std::shared_ptr<Class> ObjectImplBase<Rec, T>::unloadType() const
    {
        auto fixture = this->getFixture();
        return getClassFactory(*fixture).getTypeByClassRef(this->getData()->getClassRef(), nullptr).m_class;
    }

    template <typename Rec, typename T> bool ObjectImplBase<Rec, T>::hasValidClassRef() const
    {
        if (this->isNull() || !this->m_class) {
            return true;
        }
        return this->getData()->getClassRef() == this->m_class->getClassRef();
    }

    template <typename Rec, typename T> ObjectInitializer *ObjectImplBase<Rec, T>::tryGetInitializer() const
    {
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
    void ObjectImplBase<Rec, T>::setPreInit(const char *name, bindings::TypeId type_id, PyObject *value) const
    {
        if (!value) {
            removePreInit(name);
            return;
        }
        ObjectInitializer &initializer = this->getInitializer();
        swine_ptr<Fixture> fixture = initializer.getFixture();
        Class &type = *initializer.getClassPtr();
        const StorageClass storage_class = recognizeType(*fixture, type_id, value);
        const std::uint32_t fidelity = getStorageFidelity(storage_class);
        MemberID member_id = type.findField(name).first;
        if (member_id.isEmpty() ||
            (member_id.first().second != fidelity && member_id.second().second != fidelity)) {
            member_id = type.addField(name, fidelity);
        }
        const auto access_mode = memberAccess(getAccessOptions(type));
        if (fidelity == 0) {
            if (const FieldID packed = member_id.tryGet(PACKED); !packed.isNull()) {
                initializer.remove(initLocation(packed), cellMask(packed.getOffset()));
            }
            const FieldID field_id = member_id.get(0);
            const Value word = createMember<PyToolkit>(fixture, type_id, storage_class, value, access_mode);
            initializer.set(initLocation(field_id), storage_class, word, 0);
            return;
        }
        if (const FieldID whole = member_id.tryGet(0); !whole.isNull()) {
            initializer.remove(initLocation(whole), 0);
        }
        const FieldID field_id = member_id.get(PACKED);
        const std::uint32_t column = field_id.getOffset();
        const Value code = createMember<PyToolkit>(fixture, type_id, storage_class, value, {});
        initializer.set(initLocation(field_id), storage_class,
                        ((code & 3) << (3 * column)) | (std::uint64_t(1) << (3 * column + 2)), cellMask(column));
    }

    template <typename Rec, typename T>
    void ObjectImplBase<Rec, T>::setPreInit(const char *name, PyObject *value) const
    {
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
        if (member_id.isEmpty()) {
            throwNow(THROWF(InputException) << "Attribute not found: " << name);
        }
        for (const auto &[field_id, fidelity] : member_id) {
            if (fidelity == 0) {
                initializer.set(initLocation(field_id), StorageClass::DELETED, 0, 0);
                continue;
            }
            if (const FieldID whole = member_id.tryGet(0); !whole.isNull()) {
                initializer.remove(initLocation(whole), 0);
            }
            const std::uint64_t mask = cellMask(field_id.getOffset());
            initializer.set(initLocation(field_id), StorageClass::PACK_2, mask, mask);
        }
    }

    // ---- lookup ----

    template <typename Rec, typename T>
    std::pair<MemberID, bool> ObjectImplBase<Rec, T>::findField(const char *name) const
    {
        if (this->isDropped()) {
            throwNow(THROWF(InputException) << "Object does not exist");
        }
        return this->getType().findField(name);
    }

    template <typename Rec, typename T>
    typename ObjectImplBase<Rec, T>::ObjectSharedPtr ObjectImplBase<Rec, T>::get(const char *name) const
    {
        auto result = tryGet(findField(name), nullptr);
        if (!result) {
            throwNow(THROWF(InputException) << "Attribute not found: " << name);
        }
        return result;
    }

    template <typename Rec, typename T>
    typename ObjectImplBase<Rec, T>::ObjectSharedPtr ObjectImplBase<Rec, T>::tryGet(const char *name,
                                                                                   bool *defaulted) const
    {
        return tryGet(findField(name), defaulted);
    }

    template <typename Rec, typename T>
    typename ObjectImplBase<Rec, T>::ObjectSharedPtr
    ObjectImplBase<Rec, T>::tryGet(const std::pair<MemberID, bool> &field, bool *defaulted) const
    {
        Member value {StorageClass::UNDEFINED, 0};
        const std::uint32_t found = tryGetMember(field, value, defaulted);
        if (found == 0 && !(field.second && value.first != StorageClass::DELETED)) {
            return {};
        }
        auto fixture = this->getFixture();
        return unloadMember<PyToolkit>(fixture, value.first, value.second, FieldID(found).maybeOffset(),
                                       memberAccess(this->getAccessMode()));
    }

    template <typename Rec, typename T>
    typename ObjectImplBase<Rec, T>::ObjectSharedPtr ObjectImplBase<Rec, T>::tryGetAs(const char *name,
                                                                                     PyTypeObject *type) const
    {
        return tryGetAs(findField(name), type);
    }

    template <typename Rec, typename T>
    typename ObjectImplBase<Rec, T>::ObjectSharedPtr
    ObjectImplBase<Rec, T>::tryGetAs(const std::pair<MemberID, bool> &field, PyTypeObject *) const
    {
        // No memo reference is stored yet, so no member loads as another type.
        return tryGet(field, nullptr);
    }

    template <typename Rec, typename T>
    std::optional<XValue> ObjectImplBase<Rec, T>::tryGetX(const char *name) const
    {
        return tryGetX(findField(name));
    }

    template <typename Rec, typename T>
    std::optional<XValue> ObjectImplBase<Rec, T>::tryGetX(const std::pair<MemberID, bool> &field) const
    {
        const MemberID &member_id = field.first;
        if (member_id.isEmpty()) {
            if (field.second) {
                return XValue(0xFFFFFF, StorageClass::NONE, 0);
            }
            return std::nullopt;
        }
        bool deleted = false;
        for (const auto &location : member_id) {
            Member value {StorageClass::UNDEFINED, 0};
            Flags flags {false, false};
            if (self().tryFindMemberAt(location, value, flags)) {
                if (flags.first) {
                    return XValue(location.first.getIndex(), value.first, value.second);
                }
                deleted = deleted || flags.second;
            }
        }
        if (deleted) {
            return std::nullopt;
        }
        if (field.second) {
            return XValue(member_id.first().first.getIndex(), StorageClass::NONE, 0);
        }
        return std::nullopt;
    }

    template <typename Rec, typename T>
    std::uint32_t ObjectImplBase<Rec, T>::tryGetMember(const std::pair<MemberID, bool> &field, Member &value,
                                                       bool *defaulted) const
    {
        if (defaulted) {
            *defaulted = false;
        }
        const MemberID &member_id = field.first;
        bool deleted = false;
        if (!member_id.isEmpty()) {
            for (const auto &location : member_id) {
                Flags flags {false, false};
                if (self().tryFindMemberAt(location, value, flags)) {
                    if (flags.first) {
                        return location.first.getValue();
                    }
                    deleted = deleted || flags.second;
                }
            }
        }
        if (field.second) {
            value = {deleted ? StorageClass::DELETED : StorageClass::NONE, 0};
            if (defaulted) {
                *defaulted = true;
            }
        }
        return 0;
    }

    template <typename Rec, typename T>
    typename ObjectImplBase<Rec, T>::Flags ObjectImplBase<Rec, T>::tryGetMemberAt(Location location,
                                                                                 Member &value) const
    {
        Flags flags {false, false};
        if (self().tryFindMemberAt(location, value, flags)) {
            return flags;
        }
        return {false, false};
    }

    template <typename Rec, typename T>
    bool ObjectImplBase<Rec, T>::tryFindMemberAt(Location location, Member &value, Flags &flags) const
    {
        const FieldID field_id = location.first;
        if (field_id.isNull()) {
            flags = {false, false};
            return true;
        }
        const std::uint32_t slot = field_id.getIndex() & 0x3FFFFFF;
        if (this->isNull()) {
            ObjectInitializer *initializer = this->findInitializer();
            if (!initializer || !initializer->tryGetAt(initLocation(field_id), value)) {
                flags = {false, false};
                return true;
            }
            // The initializer holds tombstones too: read as the record will.
        } else {
            const Rec &record = *this->getData();
            if (!record.pos_vt().find(slot, value) && !record.index_vt().find(slot, value)) {
                return false;
            }
        }
        if (value.first == StorageClass::DELETED) {
            flags = {false, true};
        } else if (location.second != 0) {
            flags = hasValueAt(value.second, location.second, field_id.getOffset());
        } else {
            flags = {value.first != StorageClass::UNDEFINED, false};
        }
        return true;
    }

    template <typename Rec, typename T>
    typename ObjectImplBase<Rec, T>::Slot ObjectImplBase<Rec, T>::tryGetMemberSlot(const MemberID &member_id,
                                                                                  std::uint32_t &position) const
    {
        if (member_id.isEmpty()) {
            return {{FieldID(), 0}, nullptr};
        }
        for (const auto &location : member_id) {
            Slot found {{FieldID(), 0}, nullptr};
            if (self().tryFindMemberSlot(location, position, found) && !found.first.first.isNull()) {
                return found;
            }
        }
        return {{FieldID(), 0}, nullptr};
    }

    template <typename Rec, typename T>
    bool ObjectImplBase<Rec, T>::tryFindMemberSlot(Location location, std::uint32_t &position, Slot &found) const
    {
        const FieldID field_id = location.first;
        const std::uint32_t slot = field_id.getIndex() & 0x3FFFFFF;
        const Rec &record = *this->getData();
        Member value {StorageClass::UNDEFINED, 0};
        const void *table = nullptr;
        if (record.pos_vt().find(slot, position)) {
            record.pos_vt().find(slot, value);
            table = &record.pos_vt();
        } else if (record.index_vt().find(slot, position)) {
            record.index_vt().find(slot, value);
            table = &record.index_vt();
        } else {
            return false;
        }
        if (location.second != 0 && !slotExists(value.second, location.second, field_id.getOffset())) {
            return true;
        }
        found = {location, table};
        return true;
    }

    template <typename Rec, typename T>
    std::pair<const void *, std::uint32_t> ObjectImplBase<Rec, T>::tryGetLoc(FieldID field_id) const
    {
        const std::uint32_t slot = field_id.getIndex() & 0x3FFFFFF;
        const Rec &record = *this->getData();
        std::uint32_t position = 0;
        if (record.pos_vt().find(slot, position)) {
            return {&record.pos_vt(), position};
        }
        if (record.index_vt().find(slot, position)) {
            return {&record.index_vt(), position};
        }
        return {nullptr, 0};
    }

    template <typename Rec, typename T>
    typename ObjectImplBase<Rec, T>::Flags ObjectImplBase<Rec, T>::hasValueAt(Value word, std::uint32_t fidelity,
                                                                             std::uint32_t offset)
    {
        if (!slotExists(word, fidelity, offset)) {
            return {false, false};
        }
        const Value code = (word >> (3 * offset)) & 3;
        return {code != 3, code == 3};
    }

    template <typename Rec, typename T>
    bool ObjectImplBase<Rec, T>::slotExists(Value word, std::uint32_t, std::uint32_t offset)
    {
        return (word >> (3 * offset + 2)) & 1;
    }

    template <typename Rec, typename T> const Class &ObjectImplBase<Rec, T>::classForWalk() const
    {
        return this->getType();
    }

    template <typename Rec, typename T> std::unordered_set<std::string> ObjectImplBase<Rec, T>::getMembers() const
    {
        std::unordered_set<std::string> names;
        self().getMembersImpl(names);
        return names;
    }

    template <typename Rec, typename T>
    void ObjectImplBase<Rec, T>::getMembersImpl(std::unordered_set<std::string> &names) const
    {
        const Class &type = classForWalk();
        if (this->isNull()) {
            // Before the record exists the initializer answers.
            ObjectInitializer &initializer = this->getInitializer();
            PosVT::Data data;
            std::uint32_t first_index = 0;
            const auto [begin, end] = initializer.getData(data, first_index);
            for (std::size_t i = 0; i < data.size(); ++i) {
                getMembersFrom(type, first_index + static_cast<std::uint32_t>(i), data.m_types[i], data.m_values[i],
                               names);
            }
            for (const XValue *x = begin; x != end; ++x) {
                getMembersFrom(type, x->getIndex(), x->storageClass(), x->value(), names);
            }
            return;
        }
        const Rec &record = *this->getData();
        const PosVT &pos_vt = record.pos_vt();
        for (std::uint32_t i = 0; i < pos_vt.size(); ++i) {
            const std::uint32_t slot = pos_vt.offset() + i;
            Member value;
            pos_vt.find(slot, value);
            getMembersFrom(type, slot, value.first, value.second, names);
        }
        for (const XValue &x : record.index_vt()) {
            getMembersFrom(type, x.getIndex(), x.storageClass(), x.value(), names);
        }
    }

    template <typename Rec, typename T>
    void ObjectImplBase<Rec, T>::getMembersFrom(const Class &type, std::uint32_t slot, StorageClass storage_class,
                                                Value value, std::unordered_set<std::string> &names) const
    {
        if (!holdsValue(storage_class)) {
            return;
        }
        if (storage_class != StorageClass::PACK_2) {
            names.insert(type.getMember(FieldID::fromPosition(slot, 0)).m_name);
            return;
        }
        for (std::uint32_t column = 0; column < CELLS; ++column) {
            if (hasValueAt(value, PACKED, column).first) {
                names.insert(type.getMember(Class::Position(slot, column)).m_name);
            }
        }
    }

    template <typename Rec, typename T> void ObjectImplBase<Rec, T>::forAll(const XValueCallback &callback) const
    {
        self().forAllImpl(callback);
    }

    template <typename Rec, typename T> void ObjectImplBase<Rec, T>::forAll(const LangCallback &callback) const
    {
        auto fixture = this->getFixture();
        const auto access_mode = memberAccess(this->getAccessMode());
        self().forAllImpl([&](const std::string &name, const XValue &value, unsigned int offset) {
            return callback(name,
                            unloadMember<PyToolkit>(fixture, value.storageClass(), value.value(), offset, access_mode));
        });
    }

    template <typename Rec, typename T>
    bool ObjectImplBase<Rec, T>::forAll(const XValue &packed, const XValueCallback &callback) const
    {
        const Class &type = classForWalk();
        for (std::uint32_t column = 0; column < CELLS; ++column) {
            if (!hasValueAt(packed.value(), PACKED, column).first) {
                continue;
            }
            const auto &name = type.getMember(FieldID::fromPosition(packed.getIndex(), column)).m_name;
            if (!callback(name, packed, column)) {
                return false;
            }
        }
        return true;
    }

    template <typename Rec, typename T> bool ObjectImplBase<Rec, T>::forAllImpl(const XValueCallback &callback) const
    {
        const Class &type = classForWalk();
        auto visit = [&](const XValue &value) {
            if (!holdsValue(value.storageClass())) {
                return true;
            }
            if (value.storageClass() == StorageClass::PACK_2) {
                return forAll(value, callback);
            }
            return callback(type.getMember(FieldID::fromPosition(value.getIndex(), 0)).m_name, value, 0);
        };
        const Rec &record = *this->getData();
        const PosVT &pos_vt = record.pos_vt();
        for (std::uint32_t i = 0; i < pos_vt.size(); ++i) {
            const std::uint32_t slot = pos_vt.offset() + i;
            Member value;
            pos_vt.find(slot, value);
            if (!visit(XValue(slot, value.first, value.second))) {
                return false;
            }
        }
        for (const XValue &x : record.index_vt()) {
            if (!visit(x)) {
                return false;
            }
        }
        return true;
    }

    template <typename Rec, typename T> FieldLayout ObjectImplBase<Rec, T>::getFieldLayout() const
    {
        FieldLayout layout;
        if (!this->isNull()) {
            self().getFieldLayoutImpl(layout);
        }
        return layout;
    }

    template <typename Rec, typename T> void ObjectImplBase<Rec, T>::getFieldLayoutImpl(FieldLayout &layout) const
    {
        const Rec &record = *this->getData();
        const PosVT &pos_vt = record.pos_vt();
        layout.m_pos_vt_fields.assign(pos_vt.types(), pos_vt.types() + pos_vt.size());
        for (const XValue &x : record.index_vt()) {
            layout.m_index_vt_fields.emplace_back(x.getIndex(), x.storageClass());
        }
    }

    template <typename Rec, typename T> bool ObjectImplBase<Rec, T>::tryEqualToImpl(const T &other, bool &equal) const
    {
        if (this->isNull() || other.isNull()) {
            throwNow(THROWF(InputException) << "Object not initialized");
        }
        if (this->isDefunct() || other.isDefunct()) {
            throwNow(THROWF(InputException) << "Object does not exist");
        }
        const Rec &mine = *this->getData();
        const Rec &theirs = *other.getData();
        if (mine.getClassRef() != theirs.getClassRef()) {
            equal = false;
            return true;
        }
        if (this->vtypeless::getMemspace().getUUID() != other.vtypeless::getMemspace().getUUID() ||
            this->getUniqueAddress() != other.getUniqueAddress()) {
            return false;
        }
        if (mine.pos_vt() == theirs.pos_vt() && mine.index_vt() == theirs.index_vt()) {
            return false;
        }
        equal = false;
        return true;
    }

    template <typename Rec, typename T> bool ObjectImplBase<Rec, T>::equalTo(const T &other) const
    {
        bool equal = false;
        if (self().tryEqualToImpl(other, equal)) {
            return equal;
        }
        // Every member of one must be in the other with the same value: both ways,
        // or a member only the other has would go unseen.
        auto covers = [](const T &from, const T &into) {
            bool same = true;
            from.forAll([&](const std::string &name, const XValue &value, unsigned int offset) {
                const auto theirs = into.tryGetX(into.findField(name.c_str()));
                same = theirs && value.equalTo(*theirs, offset);
                return same;
            });
            return same;
        };
        return covers(self(), other) && covers(other, self());
    }

    template <typename Rec, typename T>
    StorageClass ObjectImplBase<Rec, T>::recognizeType(Fixture &, bindings::TypeId type_id, PyObject *) const
    {
        // Memo references (OBJECT_REF, OBJECT_WEAK_REF) are resolved for the
        // fixture once they can be stored.
        return StorageClassMapper::instance().getPreStorageClass(type_id, true);
    }

    // ---- end of life ----

    template <typename Rec, typename T> void ObjectImplBase<Rec, T>::destroy()
    {
        if (this->isGCRegistered() && !this->isNull()) {
            this->releaseInstance(true);
        }
        if (this->isNull()) {
            return;
        }
        const std::shared_ptr<Class> type = this->m_class ? this->m_class : unloadType();
        self().dropTags(*type);
        auto fixture = this->getFixture();
        self().dropMembers(fixture, *type);
        type->modify().header().decRef(false);
        this->getData();
        this->m_mem_lock.release();
        fixture->free(this->vtypeless::getAddress());
        this->m_address = 0;
        this->clearState();
    }

    template <typename Rec, typename T> void ObjectImplBase<Rec, T>::dropTags(Class &type) const
    {
        if (!this->hasTagRefs()) {
            return;
        }
        swine_ptr<Fixture> fixture = this->getFixture();
        TagIndex &tag_index = fixture->m_resource_manager.select<TagIndex>();
        const UniqueAddress unique_address = this->getUniqueAddress();
        for (const Class *each = &type; each; each = each->getBaseClassPtr()) {
            tag_index.removeTypeTag(unique_address, each->getAddress());
        }
    }

    template <typename Rec, typename T> void ObjectImplBase<Rec, T>::dropMembers(Class &type) const
    {
        auto fixture = this->getFixture();
        self().dropMembers(fixture, type);
    }

    template <typename Rec, typename T>
    void ObjectImplBase<Rec, T>::dropMembers(swine_ptr<Fixture> &fixture, Class &type) const
    {
        const Rec &record = *this->getData();
        const PosVT &pos_vt = record.pos_vt();
        for (std::uint32_t i = 0; i < pos_vt.size(); ++i) {
            const std::uint32_t slot = pos_vt.offset() + i;
            Member value;
            pos_vt.find(slot, value);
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
        pos_vt.find(pos_vt.offset() + position, old);
        if (fidelity == 0) {
            lock->onUpdated();
            swine_ptr<Fixture> fixture = lock.getFixture();
            unrefMember(fixture, old.first, old.second);
            pos_vt.set(position, storage_class, 0);
            this->m_class->removeFromSchema(field_id, 0, getSchemaTypeId(old.first));
            return;
        }
        const std::uint32_t column = field_id.getOffset();
        Value word = old.second;
        if (storage_class == StorageClass::DELETED) {
            word |= (Value(3) << (3 * column)) | (Value(1) << (3 * column + 2));
        } else if (slotExists(old.second, fidelity, column)) {
            word &= ~cellMask(column);
        } else {
            return;
        }
        const auto old_type = getSchemaTypeId(old.first, (old.second >> (3 * column)) & 3);
        pos_vt.set(position, old.first, word);
        this->m_class->removeFromSchema(field_id, fidelity, old_type);
    }

    template <typename Rec, typename T>
    void ObjectImplBase<Rec, T>::unrefIndexVT(FixtureLock &lock, FieldID field_id, std::uint32_t position,
                                              StorageClass storage_class, std::uint32_t fidelity)
    {
        IndexVT &index_vt = this->modify().index_vt();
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
        self().tryUnrefWithLoc(lock, field_id, table, position, storage_class, fidelity);
    }

    template <typename Rec, typename T>
    void ObjectImplBase<Rec, T>::unrefMember(swine_ptr<Fixture> &fixture, StorageClass storage_class,
                                             Value value) const
    {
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
        // An instance opened by address may not know its class yet.
        if (this->m_class) {
            this->m_class->commit();
        }
        this->vtypeless::commit();
        this->m_touched = false;
    }

    template <typename Rec, typename T> void ObjectImplBase<Rec, T>::detach() const
    {
        if (this->m_class) {
            this->m_class->detach();
        }
        this->vtypeless::detach();
    }

    template <typename Rec, typename T>
    typename ObjectImplBase<Rec, T>::ObjectStem ObjectImplBase<Rec, T>::tryUnloadStem(swine_ptr<Fixture> &fixture,
                                                                                     Address address,
                                                                                     std::uint16_t instance_id,
                                                                                     FlagSet<AccessOptions> access_mode)
    {
        std::uint64_t size = 0;
        if (!object_base_detail::isLiveAllocation(*fixture, address, super_t::REALM_ID, size)) {
            return {};
        }
        ObjectStem stem(tag_verified(), mptr(*fixture, address, access_mode), size);
        if (instance_id != 0 && object_base_detail::instanceIdOf(stem.getData()) != instance_id) {
            return {};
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
        if (stem.isNull()) {
            throwNow(THROWF(InputException) << "Invalid UUID or object has been deleted");
        }
        return stem;
    }

    template class ObjectImplBase<o_object, Object>;

}
