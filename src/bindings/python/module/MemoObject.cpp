#include "bindings/python/module/MemoObject.hpp"

#include <cxxabi.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <unordered_set>

#include "bindings/python/MemoRecordGone.hpp"
#include "bindings/python/MemoTypeCheck.hpp"
#include "bindings/python/MemoTypeDecoration.hpp"
#include "bindings/python/Migration.hpp"
#include "bindings/python/PyExactTypeId.hpp"
#include "bindings/python/PyExceptions.hpp"
#include "bindings/python/PyFixtureLookup.hpp"
#include "bindings/python/PyMemoImmutableObject.hpp"
#include "bindings/python/PyMemoObject.hpp"
#include "bindings/python/PyRestrictedMethod.hpp"
#include "bindings/python/PyToolkit.hpp"
#include "bindings/python/PyTypeManager.hpp"
#include "bindings/python/PyWorkspace.hpp"
#include "bindings/python/runSafe.hpp"
#include "core/exception/Exceptions.hpp"
#include "core/exception/ThrowIt.hpp"
#include "object_model/LangCache.hpp"
#include "object_model/class/Class.hpp"
#include "object_model/class/ClassFactory.hpp"
#include "object_model/object/Object.hpp"
#include "object_model/object/ObjectKept.hpp"
#include "object_model/object/ObjectImmutableImpl.hpp"
#include "object_model/object/ObjectInitializer.hpp"
#include "object_model/tags/TagIndex.hpp"
#include "object_model/value/Materialize.hpp"
#include "workspace/Fixture.hpp"
#include "workspace/FixtureLock.hpp"
#include "workspace/PrefixName.hpp"
#include "workspace/SectionHooks.hpp"
#include "workspace/Workspace.hpp"

namespace tvx::python
{

    using object_model::Class;
    using object_model::Object;
    using object_model::ObjectImmutableImpl;

    namespace
    {
        MemoObject *memoOf(PyObject *self) { return MemoObject::of(self); }
        template <typename T> PyWrapperWithDict<T, true> *wrapperOf(PyObject *self)
        {
            return PyWrapperWithDict<T, true>::of(self);
        }

        // Names beginning with "_X__" live in the instance dict only.
        bool isPersistentAttrName(const char *name)
        {
            return !(name[0] == '_' && name[1] == 'X' && name[2] == '_' && name[3] == '_');
        }

        // Members are named by C strings: "a\0b" would read and write the member
        // "a". AttributeError "Invalid attribute name" for such a name.
        bool refuseNulInName(const char *text, Py_ssize_t size)
        {
            if (!std::memchr(text, 0, static_cast<std::size_t>(size))) {
                return false;
            }
            PyErr_SetString(PyExc_AttributeError, "Invalid attribute name");
            return true;
        }

        // A defunct or dropped instance is neither read nor written.
        template <typename T> bool refuseDead(PyObject *self)
        {
            expireIfGone<T>(self);
            if (!wrapperOf<T>(self)->ext().isDead()) {
                return false;
            }
            PyErr_SetString(PyToolkit::getTypeManager().getReferenceError(), "Memo instance expired");
            return true;
        }

        // A wrapper left untracked while it held no Python object: its dict may
        // close a cycle, which the collector finds only through a tracked wrapper.
        void trackWithDict(PyObject *self)
        {
            if (memoOf(self)->m_dict && !PyObject_GC_IsTracked(self)) {
                PyObject_GC_Track(self);
            }
        }

        // Frees an instance whose object part was never built.
        void freeRaw(PyObject *obj)
        {
            PyTypeObject *type = Py_TYPE(obj);
            type->tp_free(obj);
            Py_DECREF(type);
        }

        // The wrapped class's own slot: a class derived from a memo type inherits
        // the memo handler, which must not be called again.
        template <typename Slot> PyTypeObject *baseWithOwn(PyTypeObject *type, Slot PyTypeObject::*slot, Slot own)
        {
            PyTypeObject *base = type->tp_base;
            while (base && base->*slot == own) {
                base = base->tp_base;
            }
            return base ? base : &PyBaseObject_Type;
        }

        Workspace &workspace() { return PyToolkit::m_py_workspace.getWorkspace(); }

        // The instance whose constructor runs on the thread that holds the API
        // mutex, bit 0 set when that constructor's call holds the atomic mutex
        // for all of its run; 0 when none. Written only under the API mutex. Any
        // thread may read it; only the one holding the API mutex takes it as its own.
        std::atomic<std::uintptr_t> s_constructing {0};

        // Marks `self` for the constructor's call and gives the enclosing
        // constructor's mark back after it (a constructor may make others).
        class ConstructingMark
        {
        public:
            ConstructingMark(PyObject *self, const AtomicMutationApiScope &scope)
                : m_outer(s_constructing.load(std::memory_order_relaxed))
                , m_self(self)
                , m_sections_begun(sectionsBegun())
            {
                const auto holds = static_cast<std::uintptr_t>(scope.holdsAtomicMutex());
                s_constructing.store(reinterpret_cast<std::uintptr_t>(self) | holds, std::memory_order_relaxed);
                object_model::TagIndex::enterConstructor(self);
            }
            ~ConstructingMark()
            {
                object_model::TagIndex::leaveConstructor(m_self);
                s_constructing.store(m_outer, std::memory_order_relaxed);
            }

            ConstructingMark(const ConstructingMark &) = delete;
            ConstructingMark &operator=(const ConstructingMark &) = delete;

            // Whether the constructor began a section, which may still be open.
            bool beganSection() const { return sectionsBegun() != m_sections_begun; }

        private:
            std::uintptr_t m_outer;
            PyObject *m_self;
            std::uint64_t m_sections_begun;
        };

        // The tag index of a stored instance's prefix that noted tags given in a
        // constructor, or null.
        template <typename T> object_model::TagIndex *tagIndexOf(const T &object)
        {
            if (!object_model::TagIndex::hasConstructorTags() || object.isNull()) {
                return nullptr;
            }
            auto fixture = object.tryGetFixture();
            return fixture ? &fixture->m_resource_manager.template select<object_model::TagIndex>() : nullptr;
        }

        template <typename T> void forgetConstructorTags(PyObject *self) noexcept
        {
            try {
                if (auto *tag_index = tagIndexOf(wrapperOf<T>(self)->ext())) {
                    tag_index->forgetConstructorTags(self);
                }
            } catch (...) {
                // Only an index that is gone fails here, and its notes with it.
            }
        }

        // True when an assignment to `self` needs neither a scope nor a lock of its
        // own: it is made by the instance's constructor on the thread holding the
        // API mutex (a lock would be nested, taking nothing), and the scope would
        // change nothing either: with no section active, the constructor holds
        // the atomic mutex for the whole assignment (a scope would only add a
        // level); with one, this thread owns it and already counts a mutating
        // call. A section begun or ended inside the constructor takes the full road.
        bool isGuardedByConstructor(PyObject *self)
        {
            const std::uintptr_t mark = s_constructing.load(std::memory_order_relaxed);
            if ((mark & ~std::uintptr_t(1)) != reinterpret_cast<std::uintptr_t>(self) ||
                !PyToolkit::m_api_mutex.isOwnedByCurrentThread()) {
                return false;
            }
            if (!AtomicContext::isAnyActive()) {
                return (mark & 1) != 0;
            }
            return AtomicContext::getOwnerRelation() == AtomicContext::CURRENT_OWNER &&
                   AtomicContext::isMutatingApiAtomicOwner();
        }

        MemoTypeDecoration &decorationOf(PyTypeObject *type)
        {
            return PyToolkit::getTypeManager().getMemoTypeDecoration(type);
        }

        // The class a memo type's last instance in a prefix was made with: the next
        // one asks neither the fixture for its factory nor the factory for the
        // class. The binding is the factory's own, read only while no binding of
        // any factory has gone since (the epoch); the fixture is compared, never
        // read. With it, once asked for, the fixture's tag index: it lives as long
        // as the fixture's factory (both go with the fixture); and the type's
        // decoration, which lives as long as the process (the type manager holds
        // every registered type and never drops one). Written under the API mutex.
        struct KeptClass
        {
            const PyTypeObject *m_type = nullptr;
            MemoTypeDecoration *m_decoration = nullptr;
            const Fixture *m_fixture = nullptr;
            std::uint64_t m_epoch = 0;
            const std::shared_ptr<Class> *m_class = nullptr;
            object_model::TagIndex *m_tag_index = nullptr;
        };
        std::array<KeptClass, 8> s_kept_classes;

        KeptClass &keptClassSlot(const PyTypeObject *type)
        {
            const auto bits = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(type));
            return s_kept_classes[(bits * 0x9E3779B97F4A7C15ull) >> 61];
        }

        // The kept binding of the type in the fixture while it stands, else null.
        const std::shared_ptr<Class> *tryKeptClass(const PyTypeObject *type, const Fixture *fixture)
        {
            const KeptClass &kept = keptClassSlot(type);
            if (kept.m_type == type && kept.m_fixture == fixture && fixture &&
                kept.m_epoch == object_model::ClassFactory::bindingsEpoch()) {
                return kept.m_class;
            }
            return nullptr;
        }

        // The fixture's tag index, kept beside the type's class made there.
        object_model::TagIndex &tagIndexFor(const PyTypeObject *type, Fixture &fixture)
        {
            KeptClass &kept = keptClassSlot(type);
            const bool standing = kept.m_type == type && kept.m_fixture == &fixture &&
                                  kept.m_epoch == object_model::ClassFactory::bindingsEpoch();
            if (standing && kept.m_tag_index) {
                return *kept.m_tag_index;
            }
            auto &tag_index = fixture.m_resource_manager.template select<object_model::TagIndex>();
            if (standing) {
                kept.m_tag_index = &tag_index;
            }
            return tag_index;
        }

        // What tryGetOrCreateType gives: the kept binding while it stands, else the
        // factory's answer (kept when bound).
        std::shared_ptr<Class> classForNew(PyTypeObject *type, Fixture &fixture)
        {
            if (const auto *bound = tryKeptClass(type, &fixture)) {
                return *bound;
            }
            KeptClass &kept = keptClassSlot(type);
            auto &factory = object_model::getClassFactory(fixture);
            std::shared_ptr<Class> type_class = factory.tryGetOrCreateType(type);
            if (type_class) {
                if (const auto *bound = factory.findBoundClass(type)) {
                    kept = {type, &decorationOf(type), &fixture, object_model::ClassFactory::bindingsEpoch(), bound,
                            nullptr};
                }
            }
            return type_class;
        }

        // An instance without a record of a class found already.
        template <typename T> PyObject *newOfClass(PyTypeObject *type, std::shared_ptr<Class> type_class)
        {
            PyObject *obj = type->tp_alloc(type, 0);
            if (!obj) {
                PyErrorPending::raise();
            }
            auto *memo = wrapperOf<T>(obj);
            try {
                memo->makeNew(std::move(type_class));
            } catch (...) {
                freeRaw(obj);
                throw;
            }
            memo->ext().beginModify(obj);
            return obj;
        }

        // An instance without a record: its class found or made in the fixture, or
        // found once a prefix is chosen.
        template <typename T> PyObject *newInFixture(PyTypeObject *type, swine_ptr<Fixture> &fixture)
        {
            std::shared_ptr<Class> type_class = classForNew(type, *fixture);
            if (type_class) {
                return newOfClass<T>(type, std::move(type_class));
            }
            PyObject *obj = type->tp_alloc(type, 0);
            if (!obj) {
                PyErrorPending::raise();
            }
            auto *memo = wrapperOf<T>(obj);
            try {
                memo->makeNew(typename T::ClassFactoryFunc([type](swine_ptr<Fixture> &target) {
                    return object_model::getClassFactory(*target).getOrCreateType(type);
                }));
            } catch (...) {
                freeRaw(obj);
                throw;
            }
            // The prefix the class is to be found in once it is needed.
            try {
                memo->modifyExt().setFixture(fixture);
            } catch (...) {
                Py_DECREF(obj);
                throw;
            }
            memo->ext().beginModify(obj);
            return obj;
        }

        // The type's decoration: kept with its class once an instance was made.
        MemoTypeDecoration &keptDecorationOf(PyTypeObject *type)
        {
            const KeptClass &kept = keptClassSlot(type);
            return kept.m_type == type ? *kept.m_decoration : decorationOf(type);
        }

        template <typename T> PyObject *tryMemoObject_new(PyTypeObject *type)
        {
            const std::uint64_t uuid = keptDecorationOf(type).getFixtureUUID(AccessType::READ_WRITE);
            // The current prefix, met before with the type's class: the lookup would
            // give that fixture (any access type serves here), and the factory that class.
            if (uuid == 0) {
                if (const auto *bound = tryKeptClass(type, workspace().peekCurrentFixture())) {
                    return newOfClass<T>(type, *bound);
                }
            }
            auto fixture = workspace().getFixture(uuid, AccessType::READ_ONLY);
            return newInFixture<T>(type, fixture);
        }

        // With a name: the prefix when writing or when it exists; otherwise none.
        swine_ptr<Fixture> tryGetFixture(const std::string &prefix_name, std::uint64_t prefix_uuid, AccessType access)
        {
            if (!prefix_name.empty()) {
                const PrefixName name(prefix_name);
                if (access == AccessType::READ_WRITE || workspace().hasFixture(name)) {
                    return workspace().getFixture(name, access);
                }
                return {};
            }
            return workspace().getFixture(prefix_uuid, access);
        }

        PyObject *tryMemoObject_new_singleton(PyTypeObject *type, PyObject *args, PyObject *kwargs)
        {
            auto &decoration = decorationOf(type);
            std::string prefix_name;
            if (decoration.hasDynPrefix()) {
                prefix_name = decoration.getDynPrefix(args, kwargs);
            }
            std::uint64_t prefix_uuid = 0;
            if (prefix_name.empty()) {
                prefix_uuid = decoration.getFixtureUUID(AccessType::READ_WRITE);
            }
            auto fixture = tryGetFixture(prefix_name, prefix_uuid, AccessType::READ_ONLY);
            if (fixture) {
                if (PyObject *existing = tryMemoObject_open_singleton(type, fixture)) {
                    return existing;
                }
                if (PyErr_Occurred()) {
                    PyErrorPending::raise();
                }
            } else {
                fixture = tryGetFixture(prefix_name, prefix_uuid, AccessType::READ_WRITE);
            }
            if (PyMemoType_Check<ObjectImmutableImpl>(type)) {
                return newInFixture<ObjectImmutableImpl>(type, fixture);
            }
            return newInFixture<Object>(type, fixture);
        }

        // The migrations of a singleton just opened; false with the error of the
        // one that failed.
        bool runMigrations(PyTypeObject *type, PyObject *obj)
        {
            auto &decoration = decorationOf(type);
            if (!decoration.hasMigrations()) {
                return true;
            }
            const auto names = memoOf(obj)->ext().getMembers();
            std::unordered_set<const Migration *> done;
            bool ok = true;
            decoration.forAllMigrations(names, [&](Migration &migration) {
                if (!done.insert(&migration).second) {
                    return true;
                }
                PyObject *result = PyObject_CallOneArg(migration.m_callable.get(), obj);
                ok = result != nullptr;
                Py_XDECREF(result);
                return ok;
            });
            return ok;
        }

        // The record's values, the class's count and schema, the singleton link;
        // then the object joins the open section and the language cache, and is
        // tagged with its class and every base class unless they say otherwise.
        template <typename T> void storeObject(PyObject *self, T &object, bool began_section)
        {
            // Stored inside the constructor, before a section it began: a cancel of
            // that section leaves the record.
            const bool stored_before = began_section && !object.isNull();
            object.beginModify(self);
            // The lock holds the only reference to the fixture taken here.
            FixtureLock lock(object.getFixture());
            Fixture &fixture = *lock;
            if constexpr (std::is_same_v<T, ObjectImmutableImpl>) {
                object.setLangObject(self);
            }
            object.postInit(lock);
            object.beginModify(self);
            fixture.onUpdated();
            fixture.getLangCache().add(object.getAddress(), self);
            // The tag index names mutable instances only, so far.
            if constexpr (!std::is_same_v<T, Object>) {
                return;
            }
            // The record is made: the instance holds its class for as long as self lives.
            const Class *type_class = object.tryGetResolvedClass();
            if (!type_class || !type_class->assignDefaultTags()) {
                return;
            }
            fixture.onUpdated();
            object_model::TagIndex &tag_index = tagIndexFor(Py_TYPE(self), fixture);
            tag_index.addTypeTags(self, object.getUniqueAddress(), *type_class);
            if (stored_before) {
                tag_index.keepTypeTagsGivenInSection(object.getUniqueAddress(), object.getClassPtr());
            }
        }

        // The immutable kind stays unstored, to be embedded later, until something
        // references it; a singleton is stored at once.
        template <typename T> bool storesNow(T &object)
        {
            if constexpr (std::is_same_v<T, ObjectImmutableImpl>) {
                // Stored already by materialized() in its constructor.
                if (!object.isNull()) {
                    return true;
                }
                object_model::ObjectInitializer &initializer = object_model::InitManager::instance.getInitializer(object);
                const auto [tags, refs] = initializer.getRefCounts();
                return initializer.getClassPtr()->isSingleton() || tags != 0 || refs != 0;
            } else {
                return true;
            }
        }

        // A BadPrefixError from set_prefix names a prefix whose singleton this
        // instance becomes; false when the error is another.
        bool tryTakeExistingSingleton(PyObject *self, PyObject *error_type, PyObject *error_value)
        {
            if (!error_type || !PyErr_GivenExceptionMatches(error_type, PyToolkit::getTypeManager().getBadPrefixError())) {
                return false;
            }
            PyObject *args = error_value ? PyObject_GetAttrString(error_value, "args") : nullptr;
            if (!args) {
                PyErr_Clear();
                return false;
            }
            const std::uint64_t uuid = PyTuple_Check(args) && PyTuple_GET_SIZE(args) > 0
                                           ? PyLong_AsUnsignedLongLongMask(PyTuple_GET_ITEM(args, 0))
                                           : 0;
            Py_DECREF(args);
            MemoObject *memo = memoOf(self);
            const std::shared_ptr<Class> type_class = memo->ext().getClassPtr();
            if (!type_class || !type_class->isExistingSingleton(uuid)) {
                return false;
            }
            memo->destroyExt();
            bool unloaded = false;
            try {
                unloaded = type_class->unloadSingleton(memo->m_ext, uuid);
            } catch (...) {
            }
            if (!unloaded) {
                memo->makeNew(Object::tag_as_dropped(), UniqueAddress(), 0);
                throwNow(THROWF(InternalException) << "Unloading singleton failed");
            }
            memo->ext().beginModify(self);
            return true;
        }

        // A read-only prefix that its writer changed is refreshed before a read; true
        // when it was flagged for that. The fixture is looked at in place (it stays
        // open under the API mutex): a strong reference costs two atomic updates,
        // taken only to refresh.
        template <typename T> bool refreshIfReadOnly(const T &object)
        {
            if (object.isNull() || !object.hasLiveFixture()) {
                return false;
            }
            const auto &fixture = static_cast<const Fixture &>(*object.getMemspacePtr());
            if (!fixture.isRefreshFlagged()) {
                return false;
            }
            object.getFixture()->refreshIfUpdated();
            return true;
        }

        // The wrapped class's initialiser, inside the restricted-initialiser
        // scope when restricted mode applies to the instance.
        template <typename T> int runInit(PyTypeObject *base, PyObject *self, PyObject *args, PyObject *kwargs)
        {
            bool restricted = false;
            PyObject *checked = runSafe([&]() -> PyObject * {
                restricted = shouldUseRestrictedMemoInit<T>(self);
                Py_RETURN_NONE;
            });
            if (!checked) {
                return -1;
            }
            Py_DECREF(checked);
            if (!restricted) {
                return base->tp_init(self, args, kwargs);
            }
            ScopedRestrictedMemoInit scope;
            return base->tp_init(self, args, kwargs);
        }

        // Interned attribute names are looked up by identity in their class's key
        // cache; a name handed in there is kept alive from then on, so that no other
        // string takes its address. Program text interns a bounded set of names; a
        // program making names without end gets the lookup by text past the cap.
        constexpr std::size_t MAX_NAME_KEYS = 4096;

        std::unordered_set<PyObject *> &nameKeys()
        {
            static std::unordered_set<PyObject *> keys;
            return keys;
        }

        bool keepNameKey(PyObject *name)
        {
            if (!PyUnicode_CheckExact(name) || !PyUnicode_CHECK_INTERNED(name)) {
                return false;
            }
            auto &keys = nameKeys();
            if (keys.count(name) != 0) {
                return true;
            }
            if (keys.size() >= MAX_NAME_KEYS) {
                return false;
            }
            keys.insert(name);
            Py_INCREF(name);
            return true;
        }

        using KnownField = std::pair<object_model::MemberID, bool>;

        // The field the instance's class knows by the name's key, or null.
        template <typename T> const KnownField *findKnownField(const T &object, PyObject *name)
        {
            const Class *type = object.tryGetResolvedClass();
            return type ? type->findFieldByKey(name) : nullptr;
        }

        // `unkept`: the instance had no value kept for the known field when the
        // caller looked (the mutable kind only).
        template <typename T>
        PyToolkit::ObjectSharedPtr readKnown(const T &object, const KnownField &known, bool unkept, bool *defaulted)
        {
            if constexpr (std::is_same_v<T, Object>) {
                if (unkept) {
                    return object.tryGetUnkept(known, defaulted);
                }
            }
            return object.tryGet(known, defaulted);
        }

        // `known`: what findKnownField gave for the name before, with `unkept`
        // as readKnown takes it. A name found by its key is known to be persistent
        // and free of NULs.
        template <typename T>
        PyObject *tryMemoObject_getattro(PyObject *self, PyObject *name, const KnownField *known, bool unkept)
        {
            // The refresh first: the record may be gone in the state it takes in.
            const bool refreshed = refreshIfReadOnly(wrapperOf<T>(self)->ext());
            if (refuseDead<T>(self)) {
                return nullptr;
            }
            const T &object = wrapperOf<T>(self)->ext();
            if (refreshed) {
                // The refresh may have changed the class's names and moved the reads on.
                known = findKnownField(object, name);
                unkept = false;
            }
            const Class *type = object.tryGetResolvedClass();
            const char *text = nullptr;
            py_object held;
            if (!known) {
                Py_ssize_t size = 0;
                text = PyUnicode_AsUTF8AndSize(name, &size);
                if (!text) {
                    PyErr_Clear();
                    PyErr_SetString(PyExc_AttributeError, "Invalid attribute name");
                    return nullptr;
                }
                if (isPersistentAttrName(text)) {
                    if (refuseNulInName(text, size)) {
                        return nullptr;
                    }
                    const auto field = object.findField(text);
                    if (type && keepNameKey(name)) {
                        type->addFieldKey(name, field);
                    }
                    bool defaulted = false;
                    auto value = object.tryGet(field, &defaulted);
                    if (value && !defaulted) {
                        return value.steal();
                    }
                    held = std::move(value);
                }
            } else {
                bool defaulted = false;
                auto value = readKnown(object, *known, unkept, &defaulted);
                if (value && !defaulted) {
                    return value.steal();
                }
                held = std::move(value);
                text = PyUnicode_AsUTF8(name);
                if (!text) {
                    PyErrorPending::raise();
                }
            }
            if (shouldUseRestrictedMemoGetattro<T>(self)) {
                return tryRestrictedMemoGetattro(self, name, text, std::move(held));
            }
            return PyObject_GenericGetAttr(self, name);
        }

        // The field the class of an instance without a record knows by the name's
        // key, or a stored one's; null when neither class knows it. Changes nothing
        // but the initializers' order (as each lookup of one does).
        const KnownField *findKeptName(const Object &object, PyObject *name)
        {
            const Class *type = object.tryGetResolvedClass();
            if (!type && object.isNull()) {
                const object_model::ObjectInitializer *initializer =
                    object_model::InitManager::instance.findInitializer(object);
                type = initializer ? initializer->tryGetClassPtr().get() : nullptr;
            }
            return type ? type->findFieldByKey(name) : nullptr;
        }

        // A kept name's text: its compact ASCII form is its UTF-8; any other was
        // encoded once already, when the key was kept, and is cached. Null with
        // the error set when it cannot be had.
        const char *keptNameText(PyObject *name)
        {
            if (PyUnicode_IS_COMPACT_ASCII(name)) {
                return static_cast<const char *>(PyUnicode_DATA(name));
            }
            return PyUnicode_AsUTF8(name);
        }

        // The assignment once the value's type id is known (and the value
        // materialized): the pre-init road, or the stored one under its lock.
        int storeAttr(PyObject *self, Object &object, PyObject *key, const char *name, bindings::TypeId type_id,
                      PyObject *value, const KnownField *kept)
        {
            if (object.isNull()) {
                if (!value) {
                    object.setPreInit(name, type_id, value);
                    return 0;
                }
                // A constructor's names, found by their key: no lookup by text.
                bool key_missed = false;
                object.setPreInit(name, type_id, value, key, &key_missed, kept);
                if (key_missed && keepNameKey(key)) {
                    const Class &type = object.getType();
                    type.addFieldKey(key, type.findField(name));
                }
                return 0;
            }
            FixtureLock lock(object.getFixture());
            object.beginModify(self);
            const Class *type = object.tryGetResolvedClass();
            const std::pair<object_model::MemberID, bool> *known = type ? type->findFieldByKey(key) : nullptr;
            object.set(lock, name, type_id, value, known);
            if (!known && type && keepNameKey(key)) {
                type->addFieldKey(key, object.findField(name));
            }
            return 0;
        }

        // `key`: the name object, by which the class may know the field already.
        // `kept`: what findKeptName gave for an instance without a record (the
        // pre-init road uses it unless code of the store ran since), else null.
        int trySetAttr(PyObject *self, PyObject *key, const char *name, PyObject *value, const KnownField *kept)
        {
            Object &object = memoOf(self)->modifyExt();
            std::optional<bindings::TypeId> type_id = value ? tryExactTypeId(value) : std::nullopt;
            if (!type_id) {
                if (value && !object_model::isMaterialized(value)) {
                    // Storing the value may change the class's names: looked up again.
                    kept = nullptr;
                    // One a cancel or a drop left without its record is refused, as its
                    // reads are: storing it would write what is no longer there.
                    refuseExpired(value);
                    auto fixture = object.getFixture();
                    FixtureLock lock(fixture);
                    object_model::materialize(lock, value);
                    if (Object *stored = tryExtractMemoObject(value)) {
                        stored->getFixture()->getLangCache().add(stored->getAddress(), value);
                    }
                }
                type_id = PyToolkit::getTypeManager().tryGetTypeId(value);
                if (!type_id) {
                    PyErr_SetString(PyExc_AttributeError, "Unsupported attribute type");
                    return -1;
                }
            }
            return storeAttr(self, object, key, name, *type_id, value, kept);
        }

        // An assignment's failure as the AttributeError its hook raises, unless
        // one is pending already.
        template <typename F> int guardSetAttr(F &&body)
        {
            try {
                return body();
            } catch (abi::__forced_unwind &) {
                throw;
            } catch (const std::exception &e) {
                if (!PyErr_Occurred()) {
                    PyErr_SetString(PyExc_AttributeError, e.what());
                }
            } catch (...) {
                if (!PyErr_Occurred()) {
                    PyErr_SetString(PyExc_AttributeError, "Unknown exception");
                }
            }
            return -1;
        }

        // The write hook's work, under its scope and the API mutex.
        int setAttrLocked(PyObject *self, PyObject *name, PyObject *value)
        {
            // A key is kept only once its text was read and found persistent and
            // free of NULs: a name the class knows by it needs neither check again.
            const KnownField *kept = findKeptName(memoOf(self)->ext(), name);
            const char *text = nullptr;
            if (kept) {
                text = keptNameText(name);
                if (!text) {
                    return -1;
                }
            } else {
                Py_ssize_t size = 0;
                text = PyUnicode_AsUTF8AndSize(name, &size);
                if (!text) {
                    return -1;
                }
                if (!isPersistentAttrName(text)) {
                    const int result = PyObject_GenericSetAttr(self, name, value);
                    trackWithDict(self);
                    return result;
                }
                if (refuseNulInName(text, size)) {
                    return -1;
                }
            }
            return guardSetAttr([&] {
                if (refuseDead<Object>(self)) {
                    return -1;
                }
                // Kept for the pre-init road only: the stored one looks again under its lock.
                return trySetAttr(self, name, text, value, memoOf(self)->ext().isNull() ? kept : nullptr);
            });
        }

        template <typename T> PyObject *tryMemoObject_get_dict(PyObject *self)
        {
            const T &object = wrapperOf<T>(self)->ext();
            refreshIfReadOnly(object);
            PyToolkit::ObjectSharedPtr dict(PyDict_New());
            if (!dict) {
                PyErrorPending::raise();
            }
            for (const std::string &name : object.getMembers()) {
                bool defaulted = false;
                auto value = object.tryGet(name.c_str(), &defaulted);
                if (value && !defaulted && PyDict_SetItemString(dict.get(), name.c_str(), value.get()) < 0) {
                    PyErrorPending::raise();
                }
            }
            return dict.steal();
        }

        PyObject *tryMemoObject_dir(PyObject *self)
        {
            PyToolkit::ObjectSharedPtr names(
                PyObject_CallMethod(reinterpret_cast<PyObject *>(&PyBaseObject_Type), "__dir__", "O", self));
            if (!names || !PyList_Check(names.get())) {
                PyErrorPending::raise();
            }
            for (Py_ssize_t i = PyList_GET_SIZE(names.get()); i-- > 0;) {
                PyObject *item = PyList_GET_ITEM(names.get(), i);
                if (PyUnicode_Check(item) && PyUnicode_CompareWithASCIIString(item, "__dict__") == 0) {
                    if (PySequence_DelItem(names.get(), i) < 0) {
                        PyErrorPending::raise();
                    }
                    break;
                }
            }
            return names.steal();
        }

        template <typename T> PyObject *tryMemoObject_str(PyObject *self)
        {
            expireIfGone<T>(self);
            const T &object = wrapperOf<T>(self)->ext();
            const char *type_name = Py_TYPE(self)->tp_name;
            if (object.isNull()) {
                return PyUnicode_FromFormat("<%s (uninitialized)>", type_name);
            }
            PyToolkit::ObjectSharedPtr id(tryGetUUID(self));
            if (!id) {
                PyErrorPending::raise();
            }
            return PyUnicode_FromFormat("<%s instance uuid=%U>", type_name, id.get());
        }

        // Equal to itself; another only when both are stored at one address of
        // one memory space. Two instances still in their initialisers are
        // distinct objects, not equal.
        template <typename T> bool sameStoredObject(PyObject *self, PyObject *other)
        {
            if (self == other) {
                return true;
            }
            if (!PyMemo_Check<T>(other)) {
                return false;
            }
            expireIfGone<T>(self);
            expireIfGone<T>(other);
            const T &a = wrapperOf<T>(self)->ext();
            const T &b = wrapperOf<T>(other)->ext();
            if (a.isNull() || b.isNull() || a.isDead() || b.isDead()) {
                return false;
            }
            return a.getMemspacePtr() == b.getMemspacePtr() && a.getAddress() == b.getAddress();
        }

        template <typename T> PyObject *tryMemoObject_rq(PyObject *self, PyObject *other, int op)
        {
            PyTypeObject *base = baseWithOwn(Py_TYPE(self), &PyTypeObject::tp_richcompare,
                                             static_cast<richcmpfunc>(PyAPI_MemoObject_rq<T>));
            if (base->tp_richcompare && base->tp_richcompare != PyBaseObject_Type.tp_richcompare &&
                base->tp_richcompare != PyType_Type.tp_richcompare) {
                static const char *const names[] = {"__lt__", "__le__", "__eq__", "__ne__", "__gt__", "__ge__"};
                PyToolkit::ObjectSharedPtr method(
                    PyObject_GetAttrString(reinterpret_cast<PyObject *>(base), names[op]));
                if (method) {
                    PyObject *result = PyObject_CallFunctionObjArgs(method.get(), self, other, nullptr);
                    if (result != Py_NotImplemented) {
                        return result;
                    }
                    Py_DECREF(result);
                } else {
                    PyErr_Clear();
                }
            }
            if (op != Py_EQ && op != Py_NE) {
                Py_RETURN_NOTIMPLEMENTED;
            }
            const bool equal = sameStoredObject<T>(self, other);
            return PyBool_fromBool(op == Py_EQ ? equal : !equal);
        }
    }

    void resetMemberNameKeys()
    {
        // Any key left belongs to an interpreter that has ended: its objects are
        // gone, not to be released.
        nameKeys().clear();
        Class::forgetFieldKeys();
    }

    template <typename T> PyObject *PyAPI_MemoObject_new(PyTypeObject *type, PyObject *, PyObject *)
    {
        auto lock = PyToolkit::lockPyApi();
        return runSafe(tryMemoObject_new<T>, type);
    }

    PyObject *PyAPI_MemoObject_new_singleton(PyTypeObject *type, PyObject *args, PyObject *kwargs)
    {
        auto lock = PyToolkit::lockPyApi();
        return runSafe(tryMemoObject_new_singleton, type, args, kwargs);
    }

    PyObject *tryMemoObject_open_singleton(PyTypeObject *type, swine_ptr<Fixture> &fixture)
    {
        const auto type_class = object_model::getClassFactory(*fixture).tryGetExistingType(type);
        if (!type_class) {
            return nullptr;
        }
        const std::uint64_t address = type_class->getSingletonAddress();
        if (address == 0) {
            return nullptr;
        }
        auto &cache = fixture->getLangCache();
        if (auto cached = cache.get(address)) {
            return cached.steal();
        }
        // The class opens its singleton as a mutable instance only.
        if (PyMemoType_Check<ObjectImmutableImpl>(type)) {
            throwNow(THROWF(InputException) << "Opening a stored immutable singleton is not supported: "
                                            << type->tp_name);
        }
        PyObject *obj = type->tp_alloc(type, 0);
        if (!obj) {
            PyErrorPending::raise();
        }
        bool unloaded = false;
        try {
            unloaded = type_class->unloadSingleton(memoOf(obj)->m_ext);
        } catch (...) {
            freeRaw(obj);
            throw;
        }
        if (!unloaded) {
            freeRaw(obj);
            return nullptr;
        }
        if (!runMigrations(type, obj)) {
            Py_DECREF(obj);
            return nullptr;
        }
        // A migration may have closed the prefix: the close did not see this
        // instance, which would read the closed prefix's memory.
        if (fixture->isClosed()) {
            Py_DECREF(obj);
            throwNow(THROWF(InternalException) << "Object is no longer accessible");
        }
        cache.add(address, obj);
        return obj;
    }

    template <typename T> int PyAPI_MemoObject_init(PyObject *self, PyObject *args, PyObject *kwargs)
    {
        AtomicMutationApiScope scope(true);
        auto lock = PyToolkit::lockPyApi();
        T &object = wrapperOf<T>(self)->modifyExt();
        if (!object.isNull()) {
            return 0;
        }
        ConstructingMark constructing(self, scope);
        PyTypeObject *base =
            baseWithOwn(Py_TYPE(self), &PyTypeObject::tp_init, static_cast<initproc>(PyAPI_MemoObject_init<T>));
        if (base->tp_init && runInit<T>(base, self, args, kwargs) < 0) {
            PyObject *type = nullptr;
            PyObject *value = nullptr;
            PyObject *traceback = nullptr;
            PyErr_Fetch(&type, &value, &traceback);
            // Tags a flush in the constructor applied would keep the refused
            // instance found; taken back while it still counts as held.
            // Type tags too: one given no tags may have them from its first
            // object reference; a refused instance has none, flush or not.
            PyObject *untagged = runSafe([&]() -> PyObject * {
                const T &refused = wrapperOf<T>(self)->ext();
                if (!refused.isNull()) {
                    if (auto fixture = refused.tryGetFixture()) {
                        fixture->m_resource_manager.template select<object_model::TagIndex>()
                            .takeBackConstructorTags(self);
                    }
                }
                Py_RETURN_NONE;
            });
            if (untagged) {
                Py_DECREF(untagged);
            } else {
                // The constructor's own error is the one the caller sees.
                PyErr_Clear();
            }
            object.setDefunct();
            PyErr_NormalizeException(&type, &value, &traceback);
            PyObject *taken = runSafe([&]() -> PyObject * {
                if constexpr (std::is_same_v<T, Object>) {
                    if (tryTakeExistingSingleton(self, type, value)) {
                        Py_RETURN_NONE;
                    }
                }
                return nullptr;
            });
            if (taken) {
                Py_DECREF(taken);
                Py_XDECREF(type);
                Py_XDECREF(value);
                Py_XDECREF(traceback);
                return 0;
            }
            if (PyErr_Occurred()) {
                Py_XDECREF(type);
                Py_XDECREF(value);
                Py_XDECREF(traceback);
            } else {
                PyErr_Restore(type, value, traceback);
            }
            return -1;
        }
        PyObject *stored = runSafe([&]() -> PyObject * {
            // A cancel in the constructor took back the record made in its
            // section: the cancel marked the instance defunct, refused as its
            // reads are (the flag alone: nothing else removes a record not
            // committed). One deleted there is dropped, and fails in the store.
            if (wrapperOf<T>(self)->ext().isDefunct()) {
                PyErr_SetString(PyToolkit::getTypeManager().getReferenceError(), "Memo instance expired");
                return nullptr;
            }
            T &initialised = wrapperOf<T>(self)->modifyExt();
            if (storesNow(initialised)) {
                storeObject(self, initialised, constructing.beganSection());
            }
            Py_RETURN_NONE;
        });
        // Returned: the tags given in the constructor stay.
        if (object_model::TagIndex::hasConstructorTags()) {
            forgetConstructorTags<T>(self);
        }
        if (!stored) {
            return -1;
        }
        Py_DECREF(stored);
        return 0;
    }

    template <typename T> void PyAPI_MemoObject_del(PyObject *self)
    {
        if (!PyToolkit::isValid()) {
            return;
        }
        PyTypeObject *type = Py_TYPE(self);
        if (PyType_IS_GC(type)) {
            PyObject_GC_UnTrack(self);
        }
        {
            // Most releases come inside a call of this thread (a walk's eviction),
            // which holds the mutex: lockPyApi would take nothing, after a failed try.
            auto lock = PyToolkit::m_api_mutex.isOwnedByCurrentThread() ? ApiLock() : PyToolkit::lockPyApi();
            auto *memo = wrapperOf<T>(self);
            Py_CLEAR(memo->m_dict);
            if constexpr (std::is_same_v<T, Object>) {
                memo->ext().releaseKeptReads();
            }
            memo->destroyExt();
        }
        type->tp_free(self);
        Py_DECREF(type);
    }

    template <typename T> PyObject *PyAPI_MemoObject_getattro(PyObject *self, PyObject *name)
    {
        if constexpr (std::is_same_v<T, Object>) {
            // A kept value, and what its read checks, change under the interpreter
            // lock (the refresh flag and the fixture's liveness atomically): with the
            // mutex free and no section active, no call of another thread is half
            // done. The mutex's two atomic operations cost a held walk more than the
            // read; a call in progress elsewhere, or a section, takes the locked road
            // below and waits as before.
            if (PyToolkit::isPyApiIdle()) {
                const T &object = wrapperOf<T>(self)->ext();
                const KnownField *known = findKnownField(object, name);
                if (known) {
                    if (PyObject *kept = object.tryGetKept(*known)) {
                        return kept;
                    }
                }
                // Taken without letting the interpreter lock go: the field found stands.
                if (auto lock = PyToolkit::tryLockPyApiFree(); lock.holdsMutex()) {
                    return runSafe(tryMemoObject_getattro<T>, self, name, known, known != nullptr);
                }
            }
        }
        auto lock = PyToolkit::lockPyApi();
        const T &object = wrapperOf<T>(self)->ext();
        const KnownField *known = findKnownField(object, name);
        if constexpr (std::is_same_v<T, Object>) {
            // A value this instance kept is handed out without the checked read.
            if (known) {
                if (PyObject *kept = object.tryGetKept(*known)) {
                    return kept;
                }
                return runSafe(tryMemoObject_getattro<T>, self, name, known, true);
            }
        }
        return runSafe(tryMemoObject_getattro<T>, self, name, known, false);
    }

    namespace
    {
        // An assignment with a scope and the lock of its own. Out of line: the
        // constructor's assignments, which need neither, pay no frame for them.
        [[gnu::noinline]] int setAttrInScope(PyObject *self, PyObject *name, PyObject *value)
        {
            AtomicMutationApiScope scope(true);
            auto lock = PyToolkit::lockPyApi();
            return setAttrLocked(self, name, value);
        }
    }

    template <> int PyAPI_MemoObject_setattro<Object>(PyObject *self, PyObject *name, PyObject *value)
    {
        if (isGuardedByConstructor(self)) {
            return setAttrLocked(self, name, value);
        }
        return setAttrInScope(self, name, value);
    }

    template <> int PyAPI_MemoObject_setattro<ObjectImmutableImpl>(PyObject *self, PyObject *name, PyObject *value)
    {
        auto lock = PyToolkit::lockPyApi();
        Py_ssize_t size = 0;
        const char *text = PyUnicode_AsUTF8AndSize(name, &size);
        if (!text || refuseNulInName(text, size)) {
            return -1;
        }
        return guardSetAttr([&] {
            if (refuseDead<ObjectImmutableImpl>(self)) {
                return -1;
            }
            const ObjectImmutableImpl &object = wrapperOf<ObjectImmutableImpl>(self)->ext();
            if (!object.isNull()) {
                PyErr_SetString(PyExc_AttributeError, "Cannot modify an immutable memo object");
                return -1;
            }
            object.setPreInit(text, value);
            return 0;
        });
    }

    template <typename T> PyObject *PyAPI_MemoObject_get_dict(PyObject *self, void *)
    {
        auto lock = PyToolkit::lockPyApi();
        return runSafe(tryMemoObject_get_dict<T>, self);
    }

    template <typename T> PyObject *PyAPI_MemoObject_dir(PyObject *self, PyObject *)
    {
        auto lock = PyToolkit::lockPyApi();
        return runSafe(tryMemoObject_dir, self);
    }

    PyObject *PyAPI_MemoObject_str(PyObject *self)
    {
        if (PyMemo_Check<Object>(self)) {
            auto lock = PyToolkit::lockPyApi();
            return runSafe(tryMemoObject_str<Object>, self);
        }
        if (PyMemo_Check<ObjectImmutableImpl>(self)) {
            auto lock = PyToolkit::lockPyApi();
            return runSafe(tryMemoObject_str<ObjectImmutableImpl>, self);
        }
        return PyBaseObject_Type.tp_str(self);
    }

    template <typename T> PyObject *PyAPI_MemoObject_rq(PyObject *self, PyObject *other, int op)
    {
        auto lock = PyToolkit::lockPyApi();
        return runSafe(tryMemoObject_rq<T>, self, other, op);
    }

    Py_hash_t PyAPI_MemoHash(PyObject *self)
    {
        auto lock = PyToolkit::lockPyApi();
        if (!PyMemo_Check<Object>(self)) {
            const Py_hash_t hash = static_cast<Py_hash_t>(reinterpret_cast<std::uintptr_t>(self));
            return hash == -1 ? -2 : hash;
        }
        PyObject *checked = runSafe([self]() -> PyObject * {
            expireIfGone<Object>(self);
            Py_RETURN_NONE;
        });
        if (!checked) {
            return -1;
        }
        Py_DECREF(checked);
        const Object &object = memoOf(self)->ext();
        if (object.isNull()) {
            PyErr_SetString(PyExc_RuntimeError, "Memo object is not initialized");
            return -1;
        }
        const auto hash = static_cast<Py_hash_t>(object.getUniqueAddress().getValue());
        return hash == -1 ? -2 : hash;
    }

    // The instance dict, which holds transient values only, is all a wrapper holds
    // that could close a cycle: kept member values are atomic.
    template <typename T> int MemoObject_traverse(PyObject *self, visitproc visit, void *arg)
    {
        Py_VISIT(wrapperOf<T>(self)->m_dict);
        return 0;
    }

    template <typename T> int MemoObject_clear(PyObject *self)
    {
        Py_CLEAR(wrapperOf<T>(self)->m_dict);
        return 0;
    }

    template <typename T> PyObject *MemoObject_alloc(PyTypeObject *type, Py_ssize_t n)
    {
        // Until it has an instance dict our traverse visits nothing, so tracked the
        // wrapper could never be found in a cycle: it would only lengthen every
        // collection (trackWithDict tracks it once it has one). A derived class's
        // traverse may visit its own slots, and a finaliser is run by a collection
        // only for an object it tracks.
        if (n != 0 || type->tp_traverse != MemoObject_traverse<T> || type->tp_finalize) {
            return PyType_GenericAlloc(type, n);
        }
        // The generic allocation without its tracking: zero-filled past the header.
        PyObject *obj = _PyObject_GC_New(type);
        if (obj) {
            std::memset(reinterpret_cast<char *>(obj) + sizeof(PyObject), 0,
                        static_cast<std::size_t>(type->tp_basicsize) - sizeof(PyObject));
        }
        return obj;
    }

    PyObject *MemoObjectStub_new(PyTypeObject *type) { return type->tp_alloc(type, 0); }

}

namespace tvx::python
{

#define TVX_MEMO_HANDLERS(T)                                                                          \
    template PyObject *PyAPI_MemoObject_new<T>(PyTypeObject *, PyObject *, PyObject *);              \
    template int PyAPI_MemoObject_init<T>(PyObject *, PyObject *, PyObject *);                      \
    template void PyAPI_MemoObject_del<T>(PyObject *);                                              \
    template PyObject *PyAPI_MemoObject_getattro<T>(PyObject *, PyObject *);                        \
    template PyObject *PyAPI_MemoObject_get_dict<T>(PyObject *, void *);                            \
    template PyObject *PyAPI_MemoObject_dir<T>(PyObject *, PyObject *);                             \
    template PyObject *PyAPI_MemoObject_rq<T>(PyObject *, PyObject *, int);                         \
    template int MemoObject_traverse<T>(PyObject *, visitproc, void *);                             \
    template int MemoObject_clear<T>(PyObject *);                                                   \
    template PyObject *MemoObject_alloc<T>(PyTypeObject *, Py_ssize_t);

    TVX_MEMO_HANDLERS(object_model::Object)
    TVX_MEMO_HANDLERS(object_model::ObjectImmutableImpl)

#undef TVX_MEMO_HANDLERS

}
