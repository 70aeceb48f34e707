#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "core/serialization/Base.hpp"
#include "core/serialization/ref_counter.hpp"
#include "core/utils/FlagSet.hpp"
#include "object_model/class/ClassOptions.hpp"

#pragma pack(push, 1)

namespace tvx
{
    class o_object_header;
}

namespace tvx::pools
{
    class RC_LimitedStringPool;
}

namespace tvx::object_model
{

    // The stored class, 94 bytes in the type slab (slot 2). Its object header
    // begins at byte 2 and ends with the reference counts (no instance word: the
    // class's own fields begin at byte 10). Every text is a string-pool
    // reference held by the record (0: none). The object-reference count is the
    // class factory's one reference plus one per materialised instance.
    class o_class : public o_fixed<o_class>
    {
    public:
        std::uint16_t m_version = 1;
        // The object header's leading field.
        std::uint16_t m_header_word = 0;
        o_ref_counter<unsigned int, 6> m_ref_counter;
        std::uint64_t m_uuid = 0;
        std::uint32_t m_name = 0;
        std::uint32_t m_module_name = 0;
        std::uint32_t m_type_id = 0;
        // Stored as declared by the memo type; the class never reads it back.
        std::uint32_t m_prefix_name = 0;
        std::uint64_t m_members = 0;
        std::uint64_t m_slot_table = 0;
        std::uint64_t m_schema = 0;
        // A FlagSet<ClassOptions> kept as its u32 (the record is unaligned).
        std::uint32_t m_options = 0;
        // (address << 14) | instance id of the singleton object, 0 = none.
        std::uint64_t m_singleton_address = 0;
        // Class reference of the base class, 0 = none.
        std::uint32_t m_base_class_ref = 0;
        std::uint32_t m_num_bases = 0;
        std::uint8_t m_reserved[16] = {};

        // Writes a new record: a new class UUID, one pool reference per text given
        // (null type_id / prefix_name and an absent module are none), the three
        // addresses of the given parts.
        template <typename MembersT, typename SlotTableT, typename SchemaT>
        o_class(pools::RC_LimitedStringPool &pool, const std::string &name, std::optional<std::string> module_name,
                const MembersT &members, const SlotTableT &slot_table, const SchemaT &schema, const char *type_id,
                const char *prefix_name, FlagSet<ClassOptions> options, unsigned int base_class_ref,
                unsigned int num_bases)
            : o_class(pool, name, module_name, std::uint64_t(members.getAddress()),
                      std::uint64_t(slot_table.getAddress()), std::uint64_t(schema.getAddress()), type_id, prefix_name,
                      options, base_class_ref, num_bases)
        {
        }

        o_class(pools::RC_LimitedStringPool &pool, const std::string &name,
                const std::optional<std::string> &module_name, std::uint64_t members, std::uint64_t slot_table,
                std::uint64_t schema, const char *type_id, const char *prefix_name, FlagSet<ClassOptions> options,
                unsigned int base_class_ref, unsigned int num_bases);

        o_class(const o_class &) = delete;
        o_class &operator=(const o_class &) = delete;

        using o_fixed<o_class>::measure;
        template <typename... Args> static constexpr std::size_t measure(const Args &...) { return sizeof(o_class); }

        // The object header at byte 2: its reference counts are the class's; its
        // instance word would overlap the UUID and must not be used.
        o_object_header &header() { return *reinterpret_cast<o_object_header *>(&m_header_word); }
        const o_object_header &header() const { return *reinterpret_cast<const o_object_header *>(&m_header_word); }
        // The object-reference count.
        unsigned int getObjectRefs() const;
        FlagSet<ClassOptions> getOptions() const { return FlagSet<ClassOptions>::fromValue(m_options); }
        void setOptions(FlagSet<ClassOptions> options) { m_options = options.value(); }
    };

}

#pragma pack(pop)

static_assert(sizeof(tvx::object_model::o_class) == 94);
