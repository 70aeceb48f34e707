/*
 * Ties Python memo types to the class records stored in one prefix, and creates a record on first
 * use when the prefix is writable. A look-up by type tries the type cache, then the stored name
 * maps, one per key variant, which give a record address; the class cache, keyed by address, then
 * opens the record or returns the class already open, so its users share one Class. New type
 * bindings and new classes are noted with the atomic depth at which they were made, and rollback
 * uses that to drop the right ones. Flush, commit, detach and rollback are passed on to the cached
 * classes.
 */
#include "object_model/class/ClassFactory.hpp"

#include <Python.h>

#include <algorithm>
#include <utility>

#include "bindings/python/PyToolkit.hpp"
#include "bindings/python/PyTypeManager.hpp"
#include "core/exception/ThrowIt.hpp"
#include "core/memory/SlabAllocator.hpp"
#include "core/memory/SlotAllocator.hpp"
#include "object_model/class/Class.hpp"
#include "object_model/class/o_class.hpp"
#include "object_model/section_depth.hpp"
#include "workspace/Fixture.hpp"
#include "workspace/Snapshot.hpp"

namespace tvx::object_model
{

    namespace
    {

        // Must be the slot whose range getTypeSlotAddrRange gives: class references count from the
        // start of that range, and isClassAllocation looks records up in this slot.
        constexpr unsigned TYPE_SLOT = 2;

        using python::PyToolkit;
        using python::py_type;

        // Null for a type without a memo decoration, which takeTypeSettings treats as having no
        // init vars or flags to pass on.
        const python::MemoTypeDecoration *decorationOf(PyTypeObject *type)
        {
            return PyToolkit::getTypeManager().tryGetMemoTypeDecoration(type);
        }

        // Gives the part after the last dot, so "pkg.Car" becomes "Car"; the module is handed to
        // the class separately.
        std::string typeNameOf(PyTypeObject *type) { return _PyType_Name(type); }

        // The type's settings that travel with its class at run time.
        void takeTypeSettings(Class &class_, PyTypeObject *type)
        {
            // Needed for a class opened from storage, since only the constructor for a new class
            // is given the init vars. The access control step below runs even without a
            // decoration, because the stored class may have the option itself.
            if (const auto *decoration = decorationOf(type)) {
                class_.setInitVars(decoration->getInitVars());
                class_.setRuntimeFlags(decoration->getFlags());
            }
            applyAccessControlFlag(class_, type);
        }

    }

    // The position in both arrays is the key variant, so roots[1] opens the map that is searched
    // with variant 1 keys.
    ClassMaps openClassMaps(const std::array<std::uint64_t, o_class_factory::VARIANT_COUNT> &roots, Memspace &memspace)
    {
        ClassMaps maps;
        for (unsigned i = 0; i < o_class_factory::VARIANT_COUNT; ++i) {
            maps[i] = ClassMapT(mptr(memspace, roots[i]));
        }
        return maps;
    }

    // Empty when the variant has no key for this type. Look-up and creation both take their keys
    // from here, so a class is searched for under the same text it was stored under.
    std::optional<std::string> getNameVariant(PyTypeObject *type, const char *type_id, int variant)
    {
        return python::PyTypeManager::getNameVariant(type, type_id, variant);
    }

    // The base creates the factory's record first; the map roots and the index address are then
    // read from that record, so the base has to be initialised before these members.
    ClassFactory::ClassFactory(swine_ptr<Fixture> &fixture)
        : super_t(fixture, static_cast<Memspace &>(*fixture), static_cast<Memspace &>(*fixture))
        , m_class_maps(openClassMaps((*this)->getMapRoots(), *fixture))
        , m_index(mptr(*fixture, (*this)->getIndexAddress()))
        , m_type_slot_range(getTypeSlotAddrRange(*fixture))
    {
        nextBindingsEpoch();
    }

    ClassFactory::ClassFactory(swine_ptr<Fixture> &fixture, Address address)
        : super_t(fixture, mptr(*fixture, address))
        , m_class_maps(openClassMaps((*this)->getMapRoots(), *fixture))
        , m_index(mptr(*fixture, (*this)->getIndexAddress()))
        , m_type_slot_range(getTypeSlotAddrRange(*fixture))
    {
        nextBindingsEpoch();
    }

    ClassFactory::~ClassFactory()
    {
        // A binding kept elsewhere names this factory's memory.
        nextBindingsEpoch();
        if (!Py_IsInitialized()) {
            // The interpreter is gone: its objects cannot be released any more.
            for (auto &[type, entry] : m_type_cache) {
                entry.m_type.forget();
            }
            for (auto &[address, item] : m_class_cache) {
                item.m_lang_type.forget();
            }
        }
    }

    // Returns 0 when the type has no stored class. Variants are tried in ascending order and one
    // without a key is skipped. A type with a type id that is missing from map 0 ends the search
    // there, even if map 1 holds a class of the same name; without that stop, two different types
    // could share one record.
    ClassFactory::Address ClassFactory::tryFindClassPtr(PyTypeObject *type, const char *type_id) const
    {
        for (int variant = 0; variant < static_cast<int>(o_class_factory::VARIANT_COUNT); ++variant) {
            const auto key = getNameVariant(type, type_id, variant);
            if (!key) {
                continue;
            }
            const auto &map = m_class_maps[variant];
            if (auto it = map.find(*key); it != map.end()) {
                return ClassMapT::node_traits::getValue(*it);
            }
            // A type with a type id is known by it alone.
            if (variant == 0) {
                return 0;
            }
        }
        return 0;
    }

    // Returns null only when the class is not stored yet and the prefix is not open for writing. A
    // base memo type is resolved the same way, recursively, so a whole chain of bases is bound or
    // created by one call.
    std::shared_ptr<Class> ClassFactory::tryGetOrCreateType(PyTypeObject *type)
    {
        auto &type_manager = PyToolkit::getTypeManager();
        if (type_manager.isMemoBase(type)) {
            throwNow(THROWF(InputException) << "Cannot create MemoBase type");
        }
        if (auto it = m_type_cache.find(type); it != m_type_cache.end()) {
            return it->second.m_class;
        }
        const auto &decoration = type_manager.getMemoTypeDecoration(type);
        const char *type_id = decoration.getTypeID();
        PyTypeObject *base_type = PyToolkit::getBaseMemoType(type);
        std::shared_ptr<Class> result;
        // The stored class may already be cached without a language type, so the type is passed
        // along to bind it. The base type is looked up as well, which enters it in the type cache.
        if (Address address = tryFindClassPtr(type, type_id)) {
            result = getTypeByPtr(address, type).m_class;
            if (base_type) {
                getOrCreateType(base_type);
            }
            applyAccessControlFlag(*result, type);
        } else {
            auto fixture = getFixture();
            // Checked before anything is allocated, so a read-only prefix is left untouched.
            if (!checkAccessType(*fixture, AccessType::READ_WRITE)) {
                return nullptr;
            }
            const auto flags = decoration.getFlags();
            FlagSet<ClassOptions> options;
            options.set(ClassOptions::SINGLETON, PyToolkit::isSingleton(type));
            options.set(ClassOptions::NO_DEFAULT_TAGS, flags[python::MemoOptions::NO_DEFAULT_TAGS]);
            options.set(ClassOptions::ACCESS_CONTROL, flags[python::MemoOptions::ACCESS_CONTROL]);
            std::shared_ptr<Class> base_class;
            // The base has to exist before the derived class is built, as the constructor takes it
            // as an argument.
            if (base_type) {
                base_class = getOrCreateType(base_type);
            }
            const auto &prefix_name = decoration.getPrefixName();
            result = std::make_shared<Class>(fixture, typeNameOf(type), PyToolkit::tryGetModuleName(type), type_id,
                                             prefix_name.isValid() ? prefix_name.c_str() : nullptr,
                                             decoration.getInitVars(), options, base_class);
            // The factory's own reference: the instance count is the count less one.
            result->modify().header().incRef(false);
            address = result->getAddress();
            // Stored under each variant that yields a key, not just the first. A class with a type
            // id is thus also found in the map of variant 1, which forAll walks.
            for (int variant = 0; variant < static_cast<int>(o_class_factory::VARIANT_COUNT); ++variant) {
                if (const auto key = getNameVariant(type, type_id, variant)) {
                    m_class_maps[variant].insert_equal(*key, address);
                }
            }
            // The index answers exists(), which goes by address and not by name.
            m_index.insert(address);
            // Enters the object just built in the class cache, so that a later look-up by address
            // does not open a second Class on the same record.
            getType(address, result, type);
            result->setRuntimeFlags(flags);
        }
        cacheType(type, result);
        return result;
    }

    // Null from the call means there is no write access, so the access check comes first to report
    // that as the error; the InternalException covers the case where the check passes after all.
    std::shared_ptr<Class> ClassFactory::getOrCreateType(PyTypeObject *type)
    {
        auto result = tryGetOrCreateType(type);
        if (!result) {
            assureAccessType(*getFixture(), AccessType::READ_WRITE);
            throwNow(THROWF(InternalException) << "Cannot create class: " << typeNameOf(type));
        }
        return result;
    }

    // Never creates a class. A hit in the stored maps is put in the type cache, so the next call
    // for this type skips the key building and the map searches.
    std::shared_ptr<Class> ClassFactory::tryGetExistingType(PyTypeObject *type) const
    {
        if (auto it = m_type_cache.find(type); it != m_type_cache.end()) {
            return it->second.m_class;
        }
        const Address address = tryFindClassPtr(type, PyToolkit::getMemoTypeID(type));
        if (!address) {
            return nullptr;
        }
        auto result = getTypeByPtr(address, type).m_class;
        cacheType(type, result);
        return result;
    }

    // The pointer leads into the type cache, so it must not be kept across a rollback, which may
    // erase the entry. Copy the shared pointer to hold the class longer.
    const std::shared_ptr<Class> *ClassFactory::findBoundClass(PyTypeObject *type) const
    {
        const auto it = m_type_cache.find(type);
        return it == m_type_cache.end() ? nullptr : &it->second.m_class;
    }

    std::shared_ptr<Class> ClassFactory::getExistingType(PyTypeObject *type) const
    {
        auto result = tryGetExistingType(type);
        if (!result) {
            throwNow(THROWF(InputException) << "Class not found: " << typeNameOf(type));
        }
        return result;
    }

    bool ClassFactory::isClassAllocation(Address address) const
    {
        // Only the start of a live record of a class's size in the type slab: an
        // enum record or any other bytes there are no class.
        std::uint64_t size = 0;
        auto fixture = getFixture();
        // The size is compared only after the allocator has confirmed the address. Since
        // classRefToAddress does no check of its own, this is what turns away a reference that
        // leads to no class record.
        return fixture->getSlotAllocator().getSlot(TYPE_SLOT).isAllocated(address, &size) && size == sizeof(o_class);
    }

    // Returns a copy, whose shared pointer keeps the class alive even if its cache entry is erased
    // later. An empty item means there is no class at the address.
    ClassFactory::ClassItem ClassFactory::tryGetTypeByPtr(Address address, PyTypeObject *type) const
    {
        const ClassItem *item = tryGetCachedByPtr(address, type);
        return item ? *item : ClassItem {};
    }

    // The look-up behind the other by-address and by-reference methods. A cached class without a
    // language type is bound once a caller supplies one; a null type leaves it as it is. The
    // returned pointer leads into the cache and is good only while the entry stays there.
    const ClassFactory::ClassItem *ClassFactory::tryGetCachedByPtr(Address address, PyTypeObject *type) const
    {
        if (auto it = m_class_cache.find(address); it != m_class_cache.end()) {
            if (type && !it->second.m_lang_type) {
                bindType(it->second, type);
            }
            return &it->second;
        }
        if (!isClassAllocation(address)) {
            return nullptr;
        }
        auto fixture = getFixture();
        // Opening a derived class opens its base through this same factory, so the cache can
        // change during this line. That is why the entry is added afterwards and the earlier
        // iterator is not reused.
        ClassItem item {std::make_shared<Class>(fixture, address), {}};
        // Without a type from the caller, the names stored in the class are used to search the
        // registered types; the result may be empty, leaving the binding to a later call.
        py_type lang_type = type ? py_type::fromBorrowed(type) : tryFindLangType(*item.m_class);
        if (lang_type) {
            takeTypeSettings(*item.m_class, lang_type.get());
            item.m_lang_type = std::move(lang_type);
        }
        // Opening the class may have entered it already (through a derived class).
        // Its record was there before any open section: a cancel keeps it cached,
        // rolled back and detached with the others, so that whoever holds it and
        // the next look-up share one class.
        return &m_class_cache.emplace(address, std::move(item)).first->second;
    }

    ClassFactory::ClassItem ClassFactory::getTypeByPtr(Address address, PyTypeObject *type) const
    {
        auto result = tryGetTypeByPtr(address, type);
        if (!result) {
            throwNow(THROWF(InputException) << "Class not found: " << address);
        }
        return result;
    }

    ClassFactory::ClassItem ClassFactory::tryGetTypeByAddr(Address address, PyTypeObject *type) const
    {
        return tryGetTypeByPtr(address, type);
    }

    ClassFactory::ClassItem ClassFactory::getTypeByAddr(Address address, PyTypeObject *type) const
    {
        return getTypeByPtr(address, type);
    }

    // References start at 1: with a range beginning at 4096, reference 1 is address 4096 and
    // reference 257 is 4352.
    ClassFactory::ClassItem ClassFactory::tryGetTypeByClassRef(std::uint32_t class_ref, PyTypeObject *type) const
    {
        return tryGetTypeByPtr(classRefToAddress(class_ref, m_type_slot_range), type);
    }

    ClassFactory::ClassItem ClassFactory::getTypeByClassRef(std::uint32_t class_ref, PyTypeObject *type) const
    {
        return getTypeByPtr(classRefToAddress(class_ref, m_type_slot_range), type);
    }

    // Gives a reference into the cache instead of a copy, which spares the reference counting of
    // the class and its type. It must not outlive the cache entry.
    const ClassFactory::ClassItem &ClassFactory::getCachedTypeByClassRef(std::uint32_t class_ref) const
    {
        const Address address = classRefToAddress(class_ref, m_type_slot_range);
        const ClassItem *item = tryGetCachedByPtr(address, nullptr);
        if (!item) {
            throwNow(THROWF(InputException) << "Class not found: " << address);
        }
        return *item;
    }

    // For a class the caller has already built. If the address is cached, the cached item is
    // returned and class_ is not used.
    ClassFactory::ClassItem ClassFactory::getType(Address address, std::shared_ptr<Class> class_,
                                                  PyTypeObject *type) const
    {
        if (auto it = m_class_cache.find(address); it != m_class_cache.end()) {
            if (type && !it->second.m_lang_type) {
                bindType(it->second, type);
            }
            return it->second;
        }
        ClassItem item {class_, type ? py_type::fromBorrowed(type) : tryFindLangType(*class_)};
        auto it = m_class_cache.emplace(address, std::move(item)).first;
        // Noted as pending because the record itself is new: cancelling the section takes the
        // record away, so the cache entry must go too. Classes opened from existing records in
        // tryGetCachedByPtr are not noted.
        m_pending_classes.push_back({address, atomicDepth()});
        if (type) {
            applyAccessControlFlag(*class_, type);
        }
        return it->second;
    }

    std::uint32_t ClassFactory::getClassRef(Address address) const { return classRef(address, m_type_slot_range); }

    // The class must have been cached by this factory, otherwise this throws. The result is empty
    // for a cached class that no Python type has been bound to yet.
    python::py_type ClassFactory::getLangType(const Class &class_) const
    {
        auto it = m_class_cache.find(class_.getAddress());
        if (it == m_class_cache.end()) {
            throwNow(THROWF(InternalException) << "Class not found: " << class_.getName());
        }
        return it->second.m_lang_type;
    }

    // The item may be a copy made before its class was bound, so an empty type in it is not final
    // and the cache entry is asked next.
    python::py_type ClassFactory::getLangType(const ClassItem &item) const
    {
        if (item.m_lang_type) {
            return item.m_lang_type;
        }
        if (!item.m_class) {
            throwNow(THROWF(InputException) << "Class not found");
        }
        return getLangType(*item.m_class);
    }

    bool ClassFactory::hasLangType(const Class &class_) const
    {
        auto it = m_class_cache.find(class_.getAddress());
        return it != m_class_cache.end() && it->second.m_lang_type;
    }

    // Goes from stored class to Python type, the reverse of tryFindClassPtr: keys are built from
    // the class's own names and the first one known to the type manager wins. Empty when no such
    // type is registered.
    python::py_type ClassFactory::tryFindLangType(const Class &class_) const
    {
        const auto &type_manager = PyToolkit::getTypeManager();
        for (int variant = 0; variant < static_cast<int>(o_class_factory::VARIANT_COUNT); ++variant) {
            if (const auto key = getNameVariant(class_, variant)) {
                if (PyTypeObject *type = type_manager.findType(*key)) {
                    return py_type::fromBorrowed(type);
                }
            }
        }
        return {};
    }

    bool ClassFactory::exists(const Class &class_) const
    {
        std::uint64_t address = class_.getAddress();
        return m_index.findOne(address);
    }

    // One map is enough, and walking several would report a class with several keys more than
    // once. Classes not cached yet are opened on the way, and stay cached.
    void ClassFactory::forAll(const std::function<void(const Class &)> &callback) const
    {
        const auto &map = m_class_maps[1];
        for (auto it = map.begin(); it != map.end(); ++it) {
            const auto item = getTypeByPtr(ClassMapT::node_traits::getValue(*it));
            callback(*item.m_class);
        }
    }

    // Carries over the bindings of another factory by address, so both must describe the same
    // prefix. A class missing from this factory's index is skipped. This fills the class cache
    // only; the type cache gets its entries as types are looked up.
    void ClassFactory::initWith(const ClassFactory &other)
    {
        for (const auto &[type, entry] : other.m_type_cache) {
            if (exists(*entry.m_class)) {
                getTypeByPtr(entry.m_class->getAddress(), type);
            }
        }
    }

    // The entry holds its own reference to the type, so the pointer used as key cannot come to
    // mean another type while it is cached. A type already present is not noted again and keeps
    // the depth of its first binding.
    void ClassFactory::cacheType(PyTypeObject *type, std::shared_ptr<Class> class_) const
    {
        if (m_type_cache.emplace(type, TypeEntry {py_type::fromBorrowed(type), std::move(class_)}).second) {
            m_pending_types.push_back({type, atomicDepth()});
        }
    }

    // Called only for an item with no language type, so an existing binding is never replaced.
    void ClassFactory::bindType(ClassItem &item, PyTypeObject *type) const
    {
        item.m_lang_type = py_type::fromBorrowed(type);
        takeTypeSettings(*item.m_class, type);
    }

    std::uint32_t ClassFactory::atomicDepth() const { return getFixture()->getAtomicDepth(); }

    void ClassFactory::flush()
    {
        // The type cache keeps its references: only the record of what is new goes.
        const std::uint32_t depth = atomicDepth();
        settleAtDepth(m_pending_types, depth);
        settleAtDepth(m_pending_classes, depth);
        for (const auto &[address, item] : m_class_cache) {
            item.m_class->flush();
        }
    }

    void ClassFactory::commit() const
    {
        for (const auto &[address, item] : m_class_cache) {
            item.m_class->commit();
        }
        for (const auto &map : m_class_maps) {
            map.commit();
        }
        m_index.commit();
        // The qualified name reaches the factory's own record; a plain commit() would call this
        // method again without end.
        v_object<o_class_factory>::commit();
    }

    // The cached classes stay in place and only let go of their storage, so shared pointers held
    // elsewhere remain usable.
    void ClassFactory::detach() const
    {
        for (const auto &map : m_class_maps) {
            map.detach();
        }
        m_index.detach();
        for (const auto &[address, item] : m_class_cache) {
            item.m_class->detach();
        }
        v_object<o_class_factory>::detach();
    }

    void ClassFactory::rollback()
    {
        // Runs over the whole cache before anything is erased, so that a class dropped below is
        // rolled back too, as others may still hold it.
        for (const auto &[address, item] : m_class_cache) {
            item.m_class->rollback();
        }
        // A cancelled section at depth d drops what it and its inner sections
        // bound; what was bound before it began stays.
        const std::uint32_t depth = atomicDepth();
        // With a section at depth 1 cancelled, entries noted at depths 1 and 2 are dropped and one
        // noted at depth 0 stays.
        auto forget = [depth](const auto &entry) { return entry.m_depth >= depth; };
        for (const auto &entry : m_pending_types) {
            if (forget(entry)) {
                m_type_cache.erase(entry.m_key);
                // A binding kept elsewhere may still refer to the erased entry, so the epoch moves
                // on with it.
                nextBindingsEpoch();
            }
        }
        for (const auto &entry : m_pending_classes) {
            if (forget(entry)) {
                m_class_cache.erase(entry.m_key);
                nextBindingsEpoch();
            }
        }
        // The pending lists are trimmed last, because the loops above need their keys to find the
        // cache entries.
        std::erase_if(m_pending_types, forget);
        std::erase_if(m_pending_classes, forget);
    }

    ClassFactory &getClassFactory(Fixture &fixture) { return fixture.m_resource_manager.select<ClassFactory>(); }

    ClassFactory &getClassFactory(const Fixture &fixture)
    {
        return fixture.m_resource_manager.select<ClassFactory>();
    }

    // Writes the stored option only when the type asks for access control and the class lacks it;
    // if the option is already stored, just the runtime flag is set. A type that does not ask for
    // it never clears a stored option, and a null type still lets the stored option take effect.
    void applyAccessControlFlag(Class &class_, PyTypeObject *type)
    {
        if (type && PyToolkit::isAccessControl(type) && !class_.hasOwnAccessControl()) {
            class_.setOwnAccessControl();
        } else if (class_.hasOwnAccessControl()) {
            class_.setAccessControl();
        }
    }

}
