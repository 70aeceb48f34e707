#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "bindings/python/PyForward.hpp"
#include "bindings/python/shared_py_object.hpp"
#include "core/collections/b_index/v_bindex.hpp"
#include "core/collections/map/v_map.hpp"
#include "core/vspace/v_object.hpp"
#include "object_model/class/o_class_factory.hpp"
#include "object_model/has_fixture.hpp"

namespace tvx
{
    class Fixture;
}

namespace tvx::object_model
{

    class Class;

    // A name-variant map: key text -> address of an o_class record. Equal keys
    // are kept; a lookup finds the one registered first.
    using ClassMapT = v_map<map_key_t, std::uint64_t>;
    using ClassMaps = std::array<ClassMapT, o_class_factory::VARIANT_COUNT>;
    // Every class of the prefix, by record address.
    using ClassIndexT = v_bindex<std::uint64_t>;

    // The four maps stored at the roots, in variant order.
    ClassMaps openClassMaps(const std::array<std::uint64_t, o_class_factory::VARIANT_COUNT> &roots, Memspace &memspace);

    // The name variant of a memo type: 0 the declared type id (when declared),
    // 1 "cls:" name [".pkg:" module], nothing for 2 and 3; InputException
    // "Invalid type name variant id: " + variant for any other.
    std::optional<std::string> getNameVariant(PyTypeObject *type, const char *type_id, int variant);

    // The registry of one prefix's memo classes and the binding of Python memo
    // types to them: finds classes by a type's name variants, creates them on
    // first use in read/write prefixes, opens stored classes lazily and keeps
    // them for the factory's life. Used under the API mutex with the interpreter
    // lock held; no lock of its own.
    class ClassFactory : public has_fixture<v_object<o_class_factory>>
    {
        using super_t = has_fixture<v_object<o_class_factory>>;

    public:
        using Address = std::uint64_t;

        // An open class and the Python type bound to it (may be none; held).
        struct ClassItem
        {
            std::shared_ptr<Class> m_class;
            python::py_type m_lang_type;

            explicit operator bool() const { return static_cast<bool>(m_class); }
        };

        // A new factory in the prefix.
        explicit ClassFactory(swine_ptr<Fixture> &fixture);
        // The factory stored at the address.
        ClassFactory(swine_ptr<Fixture> &fixture, Address address);
        ~ClassFactory();

        ClassFactory(const ClassFactory &) = delete;
        ClassFactory &operator=(const ClassFactory &) = delete;

        // The class of the memo type, created when absent and the prefix is
        // read/write; else empty. InputException "Cannot create MemoBase type".
        std::shared_ptr<Class> tryGetOrCreateType(PyTypeObject *type);
        // Never empty: a read-only prefix fails with AccessTypeException, else
        // InternalException "Cannot create class: " + type name.
        std::shared_ptr<Class> getOrCreateType(PyTypeObject *type);

        // Never creates. getExistingType: InputException "Class not found: " + type name.
        std::shared_ptr<Class> tryGetExistingType(PyTypeObject *type) const;
        std::shared_ptr<Class> getExistingType(PyTypeObject *type) const;

        // The address of the type's class, 0 when none. A type with a type id is
        // looked up by it only.
        Address tryFindClassPtr(PyTypeObject *type, const char *type_id) const;

        // The class at the address (opened and cached on first use) with its type,
        // bound to `type` when given and none is bound yet. Empty unless the
        // address is a live class record in the type slab; the get* forms throw
        // InputException "Class not found: " + address.
        ClassItem tryGetTypeByPtr(Address address, PyTypeObject *type = nullptr) const;
        ClassItem getTypeByPtr(Address address, PyTypeObject *type = nullptr) const;
        ClassItem tryGetTypeByAddr(Address address, PyTypeObject *type = nullptr) const;
        ClassItem getTypeByAddr(Address address, PyTypeObject *type = nullptr) const;
        ClassItem tryGetTypeByClassRef(std::uint32_t class_ref, PyTypeObject *type = nullptr) const;
        ClassItem getTypeByClassRef(std::uint32_t class_ref, PyTypeObject *type = nullptr) const;
        // getTypeByClassRef's item as the class cache holds it, for a caller that
        // keeps it across calls: it stands while bindingsEpoch() does (its type,
        // once bound, stays).
        const ClassItem &getCachedTypeByClassRef(std::uint32_t class_ref) const;

        // Enters an open class into the class cache (unless cached); the cached item.
        ClassItem getType(Address address, std::shared_ptr<Class> class_, PyTypeObject *type = nullptr) const;

        // The class reference of a class address.
        std::uint32_t getClassRef(Address address) const;

        // A new reference to the type bound to the class, or none. InternalException
        // "Class not found: " + class name when the class is not cached.
        python::py_type getLangType(const Class &class_) const;
        // The item's type, else its class's. InputException "Class not found" for
        // an item without either.
        python::py_type getLangType(const ClassItem &item) const;
        bool hasLangType(const Class &class_) const;
        // The registered memo type of the class's name variants, or none.
        python::py_type tryFindLangType(const Class &class_) const;

        // Whether the class's address is in the class index.
        bool exists(const Class &class_) const;

        // Every class of the prefix, once per variant-1 key, in key order.
        void forAll(const std::function<void(const Class &)> &callback) const;

        // Binds here the types the other factory has bound, for the classes that
        // exist here.
        void initWith(const ClassFactory &other);

        // Makes the bindings since the last flush permanent; flushes every class.
        // Inside an atomic section (before a nested one begins) the bindings of
        // the open sections stay pending, so that cancelling them forgets them.
        void flush();
        // Every cached class, the maps, the index, then the record.
        void commit() const;
        // The maps, the index, every cached class, then the record.
        void detach() const;
        // Rolls back every cached class and forgets the bindings since the last
        // flush; cancelling a section forgets only those made inside it. Classes
        // opened from existing records stay cached.
        void rollback();

        // The class bound to the type here, or null: the factory's own binding, for
        // a caller that keeps it across calls. It stands while bindingsEpoch() does.
        const std::shared_ptr<Class> *findBoundClass(PyTypeObject *type) const;
        // Changes whenever a binding or a cached class of any factory may go: a
        // factory made or destroyed, a rollback forgetting bindings or classes.
        // Starts at 1. Changed under the API mutex; atomic so that a look from
        // elsewhere is no data race.
        static std::uint64_t bindingsEpoch() { return s_bindings_epoch.load(std::memory_order_relaxed); }

        // The number of types bound and of classes cached.
        std::size_t getTypeCacheSize() const { return m_type_cache.size(); }
        std::size_t getClassCacheSize() const { return m_class_cache.size(); }

        const ClassMaps &getClassMaps() const { return m_class_maps; }
        const ClassIndexT &getClassIndex() const { return m_index; }
        std::pair<std::uint64_t, std::uint64_t> getTypeSlotRange() const { return m_type_slot_range; }

    private:
        struct TypeEntry
        {
            // Held, so that a freed type's address cannot meet a reused one here.
            python::py_type m_type;
            std::shared_ptr<Class> m_class;
        };

        mutable std::unordered_map<PyTypeObject *, TypeEntry> m_type_cache;
        mutable std::unordered_map<Address, ClassItem> m_class_cache;
        ClassMaps m_class_maps;
        ClassIndexT m_index;
        // Bound (types) or created (classes) since the last flush, the cache
        // holding their references, each with the atomic depth it was made at.
        template <typename T> struct Pending
        {
            T m_key;
            std::uint32_t m_depth;
        };
        mutable std::vector<Pending<PyTypeObject *>> m_pending_types;
        mutable std::vector<Pending<Address>> m_pending_classes;
        std::pair<std::uint64_t, std::uint64_t> m_type_slot_range;
        static inline std::atomic<std::uint64_t> s_bindings_epoch {1};
        static void nextBindingsEpoch() { s_bindings_epoch.fetch_add(1, std::memory_order_relaxed); }

        void cacheType(PyTypeObject *type, std::shared_ptr<Class> class_) const;
        // tryGetTypeByPtr's cached item, null for no class.
        const ClassItem *tryGetCachedByPtr(Address address, PyTypeObject *type) const;
        void bindType(ClassItem &item, PyTypeObject *type) const;
        bool isClassAllocation(Address address) const;
        std::uint32_t atomicDepth() const;
    };

    // The fixture's class factory. InternalException "Match criteria did not
    // match any available resource for type: " ... when it has none.
    ClassFactory &getClassFactory(Fixture &fixture);
    ClassFactory &getClassFactory(const Fixture &fixture);

    // Carries the type's access-control option onto the class.
    void applyAccessControlFlag(Class &class_, PyTypeObject *type);

}
