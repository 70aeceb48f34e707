/*
 * Finds, creates, caches and migrates the enums of one prefix. A definition is resolved by
 * tryFindEnumPtr, which tries the key maps in variant order and yields a record address;
 * getEnumByPtr turns that address into a shared Enum through the cache. Creation enters the new
 * address in the maps, in m_created and in the cache, and rollback uses m_created to know which
 * cache entries to drop. The try functions give an empty result when the enum is absent and cannot
 * be created, which their counterparts turn into an InputException. Migration takes the definition
 * from the source prefix's factory and then runs the same find-or-create here.
 */
#include "object_model/enum/EnumFactory.hpp"

#include <algorithm>
#include <utility>

#include "core/exception/ThrowIt.hpp"
#include "core/memory/SlabAllocator.hpp"
#include "core/memory/SlotAllocator.hpp"
#include "object_model/enum/Enum.hpp"
#include "object_model/enum/EnumKeyVariant.hpp"
#include "object_model/enum/EnumValueRepr.hpp"
#include "object_model/section_depth.hpp"
#include "workspace/Fixture.hpp"

namespace tvx::object_model
{

    namespace
    {

        // Used both to turn a UID into an address and to check that address. The two uses must
        // name the same slot, or valid UIDs would be rejected.
        constexpr unsigned TYPE_SLOT = 2;

        // The UID names the start of a live allocation of an enum record's size in
        // the type slab: anything else (a class record, freed or foreign bytes) is
        // no enum.
        bool isEnumAllocation(Fixture &fixture, std::uint64_t address)
        {
            std::uint64_t size = 0;
            return fixture.getSlotAllocator().getSlot(TYPE_SLOT).isAllocated(address, &size) && size == sizeof(o_enum);
        }

        // The definition is printed by the overload for its static type, so the message for an
        // EnumTypeDef also shows the type id and prefix.
        template <typename Def> [[noreturn]] void throwEnumNotFound(const Def &def)
        {
            throwNow(THROWF(InputException) << "Enum not found: " << def);
        }

    }

    EnumMaps openEnumMaps(const std::array<std::uint64_t, o_enum_factory::VARIANT_COUNT> &roots, Memspace &memspace)
    {
        EnumMaps maps;
        for (unsigned i = 0; i < o_enum_factory::VARIANT_COUNT; ++i) {
            maps[i] = EnumMapT(mptr(memspace, roots[i]));
        }
        return maps;
    }

    // On a miss `address` is left untouched, so callers must go by the return value.
    bool tryFindByKey(const EnumMapT &map, const std::string &key, std::uint64_t &address)
    {
        auto it = map.find(key);
        if (it == map.end()) {
            return false;
        }
        address = EnumMapT::node_traits::getValue(*it);
        return true;
    }

    EnumFactory::EnumFactory(swine_ptr<Fixture> &fixture)
        : super_t(fixture, static_cast<Memspace &>(*fixture), static_cast<Memspace &>(*fixture))
        , m_enum_maps(openEnumMaps((*this)->getMapRoots(), *fixture))
    {
    }

    EnumFactory::EnumFactory(swine_ptr<Fixture> &fixture, Address address)
        : super_t(fixture, mptr(*fixture, address))
        , m_enum_maps(openEnumMaps((*this)->getMapRoots(), *fixture))
    {
    }

    EnumFactory::~EnumFactory() = default;

    // Variants are tried in ascending order and the first hit wins, so their order decides which
    // enum is found when several maps would match. A variant for which the definition yields no
    // key is skipped. Address 0 is reserved to mean "not found".
    EnumFactory::Address EnumFactory::tryFindEnumPtr(const EnumDef &def) const
    {
        const char *type_id = def.tryGetTypeId();
        for (int variant = 0; variant < static_cast<int>(o_enum_factory::VARIANT_COUNT); ++variant) {
            const auto key = getEnumKeyVariant(def, type_id, variant);
            if (!key) {
                continue;
            }
            Address address = 0;
            if (tryFindByKey(m_enum_maps[variant], *key, address)) {
                return address;
            }
            // A definition with a type id is known by it alone.
            if (variant == 0) {
                // Falling through to the other variants would return an enum that matches by its
                // other keys but was not registered under this type id.
                return 0;
            }
        }
        return 0;
    }

    // The cache entry makes later calls for the address return the same Enum object. The cache is
    // mutable, so this works from const lookups too.
    std::shared_ptr<Enum> EnumFactory::getEnumByPtr(Address address) const
    {
        if (auto it = m_enum_cache.find(address); it != m_enum_cache.end()) {
            return it->second;
        }
        auto fixture = getFixture();
        auto result = std::make_shared<Enum>(fixture, address);
        m_enum_cache.emplace(address, result);
        return result;
    }

    std::shared_ptr<Enum> EnumFactory::getEnumByUID(std::uint32_t uid) const
    {
        auto fixture = getFixture();
        const Address address = fixture->makeAbsolute(uid, TYPE_SLOT);
        // A cached address is already known to be an enum, so the allocator is asked just for the
        // others. The check must come before getEnumByPtr, which opens whatever lies at the
        // address as an enum record.
        if (!m_enum_cache.count(address) && !isEnumAllocation(*fixture, address)) {
            throwNow(THROWF(InputException) << "Enum not found by UID: " << uid);
        }
        return getEnumByPtr(address);
    }

    std::shared_ptr<Enum> EnumFactory::getEnum(Address address, std::shared_ptr<Enum> enum_) const
    {
        // emplace leaves an existing entry alone, so if the address is already cached the caller
        // gets that Enum back and the one passed in is not used.
        return m_enum_cache.emplace(address, std::move(enum_)).first->second;
    }

    std::shared_ptr<Enum> EnumFactory::tryGetExistingEnum(const EnumTypeDef &def) const
    {
        // The two-argument call selects the EnumDef overload, which does the lookup.
        return tryGetExistingEnum(def, def.getPrefixNamePtr());
    }

    std::shared_ptr<Enum> EnumFactory::tryGetExistingEnum(const EnumDef &def, const char *) const
    {
        const Address address = tryFindEnumPtr(def);
        return address ? getEnumByPtr(address) : nullptr;
    }

    std::shared_ptr<Enum> EnumFactory::getExistingEnum(const EnumTypeDef &def) const
    {
        auto result = tryGetExistingEnum(def);
        if (!result) {
            throwEnumNotFound(def);
        }
        return result;
    }

    std::shared_ptr<Enum> EnumFactory::getExistingEnum(const EnumDef &def, const char *prefix_name) const
    {
        auto result = tryGetExistingEnum(def, prefix_name);
        if (!result) {
            throwEnumNotFound(def);
        }
        return result;
    }

    // The lookup comes first, so an existing enum is returned even from a read-only prefix; the
    // access type matters only once something has to be created.
    std::shared_ptr<Enum> EnumFactory::tryGetOrCreateEnum(const EnumFullDef &def)
    {
        if (const Address address = tryFindEnumPtr(def)) {
            return getEnumByPtr(address);
        }
        auto fixture = getFixture();
        if (fixture->getAccessType() != AccessType::READ_WRITE) {
            return nullptr;
        }
        const char *type_id = def.tryGetTypeId();
        auto result = std::make_shared<Enum>(fixture, def.m_name, def.m_module_name, def.m_values, type_id);
        // The maps store a bare address, which holds no reference by itself, so one is added to
        // the record here.
        result->modify().header().incRef(false);
        const Address address = result->getAddress();
        // The enum is entered under each variant that yields a key, although a lookup by type id
        // stops at variant 0. This lets a definition without a type id find it as well. Keys may
        // repeat: a definition with type id "T1" that misses in variant 0 gets its own enum even
        // if one without a type id has the same name and module.
        for (int variant = 0; variant < static_cast<int>(o_enum_factory::VARIANT_COUNT); ++variant) {
            if (const auto key = getEnumKeyVariant(def, type_id, variant)) {
                m_enum_maps[variant].insert_equal(*key, address);
            }
        }
        // Records the depth at which the enum was made, so that rollback can tell the enums of a
        // cancelled section from those of the sections around it.
        m_created.push_back({address, fixture->getAtomicDepth()});
        return getEnum(address, std::move(result));
    }

    std::shared_ptr<Enum> EnumFactory::tryGetOrCreateEnum(const EnumTypeDef &def)
    {
        // Without the cast this overload would call itself without end. The prefix name of the
        // definition is not consulted: the enum is made in this factory's prefix.
        return tryGetOrCreateEnum(static_cast<const EnumFullDef &>(def));
    }

    std::shared_ptr<Enum> EnumFactory::getOrCreateEnum(const EnumFullDef &def)
    {
        auto result = tryGetOrCreateEnum(def);
        if (!result) {
            // The printed form of an EnumFullDef leaves out the type id, so it is added to the
            // message here; that of an EnumTypeDef already contains it.
            const char *type_id = def.tryGetTypeId();
            throwNow(THROWF(InputException) << "Unable to create Enum: " << def << ", type_id: "
                                            << (type_id ? type_id : "null") << " in "
                                            << getFixture()->getPrefix().getName());
        }
        return result;
    }

    std::shared_ptr<Enum> EnumFactory::getOrCreateEnum(const EnumTypeDef &def)
    {
        auto result = tryGetOrCreateEnum(def);
        if (!result) {
            throwNow(THROWF(InputException) << "Unable to create Enum: " << def);
        }
        return result;
    }

    // Despite being a getter this may create the enum in a read/write prefix. The result is empty
    // when the enum is neither found nor creatable; the member itself is then looked up by its
    // text.
    std::optional<EnumValue> EnumFactory::tryGetEnumValue(const EnumValueRepr &repr)
    {
        auto enum_ = tryGetOrCreateEnum(repr.getEnumTypeDef());
        if (!enum_) {
            return std::nullopt;
        }
        return enum_->get(repr.m_str_repr.c_str());
    }

    EnumValue EnumFactory::getEnumValue(const EnumValueRepr &repr)
    {
        auto result = tryGetEnumValue(repr);
        if (!result) {
            throwNow(THROWF(InputException) << "Unable to get EnumValue of: " << repr.m_str_repr);
        }
        return std::move(*result);
    }

    python::py_object EnumFactory::tryGetEnumLangValue(const EnumValueRepr &repr)
    {
        auto enum_ = tryGetOrCreateEnum(repr.getEnumTypeDef());
        if (!enum_) {
            return {};
        }
        return enum_->getLangValue(repr.m_str_repr.c_str());
    }

    bool EnumFactory::isMigrateRequired(const EnumValue &value) const
    {
        return !is_same(value.m_fixture, getFixture());
    }

    std::shared_ptr<Enum> EnumFactory::tryGetMigratedEnum(const EnumValue &value)
    {
        auto source = value.m_fixture.lock();
        const auto &source_factory = source->m_resource_manager.select<EnumFactory>();
        // The UID is resolved by the source prefix's own factory, because it becomes an address
        // only in relation to the fixture it came from.
        auto source_enum = source_factory.getEnumByUID(value.m_enum_uid);
        return tryGetOrCreateEnum(source_enum->getEnumDef());
    }

    std::shared_ptr<Enum> EnumFactory::getMigratedEnum(const EnumValue &value)
    {
        auto result = tryGetMigratedEnum(value);
        if (!result) {
            throwUnableToMigrate(value);
        }
        return result;
    }

    // A value that already belongs to this prefix is returned as it is, without any lookup.
    // Otherwise the UID cannot be carried over, so the member is found again by its text in this
    // prefix's enum.
    std::optional<EnumValue> EnumFactory::tryMigrateEnumValue(const EnumValue &value)
    {
        if (!isMigrateRequired(value)) {
            return value;
        }
        auto enum_ = tryGetMigratedEnum(value);
        if (!enum_) {
            return std::nullopt;
        }
        return enum_->get(value.m_str_repr.c_str());
    }

    EnumValue EnumFactory::migrateEnumValue(const EnumValue &value)
    {
        auto result = tryMigrateEnumValue(value);
        if (!result) {
            throwUnableToMigrate(value);
        }
        return std::move(*result);
    }

    python::py_object EnumFactory::tryMigrateEnumLangValue(const EnumValue &value)
    {
        if (!isMigrateRequired(value)) {
            // For a value of this prefix the enum must already exist, so it is fetched by UID and
            // nothing is created.
            return getEnumByUID(value.m_enum_uid)->getLangValue(value);
        }
        auto enum_ = tryGetMigratedEnum(value);
        if (!enum_) {
            return {};
        }
        return enum_->getLangValue(value.m_str_repr.c_str());
    }

    python::py_object EnumFactory::migrateEnumLangValue(const EnumValue &value)
    {
        auto result = tryMigrateEnumLangValue(value);
        if (!result) {
            throwUnableToMigrate(value);
        }
        return result;
    }

    void EnumFactory::throwUnableToMigrate(const EnumValue &value) const
    {
        throwNow(THROWF(InputException) << "Unable to migrate EnumValue: " << value << " to prefix: "
                                        << getFixture()->getPrefix().getName());
    }

    void EnumFactory::commit() const
    {
        for (const auto &map : m_enum_maps) {
            map.commit();
        }
        // Enums made by tryGetOrCreateEnum are reached here because it puts them in the cache.
        for (const auto &[address, enum_] : m_enum_cache) {
            enum_->commit();
        }
        vtypeless::commit();
    }

    void EnumFactory::flush()
    {
        settleAtDepth(m_created, getFixture()->getAtomicDepth());
    }

    void EnumFactory::rollback()
    {
        const std::uint32_t depth = getFixture()->getAtomicDepth();
        std::erase_if(m_created, [&](const Created &entry) {
            // Entries made at a lower depth belong to enclosing sections and stay. With the depth
            // at 2, an enum created at 1 is kept, while those created at 2 and 3 are forgotten.
            if (entry.m_depth < depth) {
                return false;
            }
            // The cache entry has to go together with the record: if the address were later
            // reused, getEnumByPtr would return the old Enum for it.
            m_enum_cache.erase(entry.m_address);
            return true;
        });
    }

    void EnumFactory::detach() const
    {
        for (const auto &map : m_enum_maps) {
            map.detach();
        }
        for (const auto &[address, enum_] : m_enum_cache) {
            enum_->detach();
        }
        vtypeless::detach();
    }

}
