/*
 * Fills in a new stored class record and reads its object-reference count back. The record keeps
 * pool references instead of text, so optional texts that are absent leave the field at 0.
 */
#include "object_model/class/o_class.hpp"

#include "core/collections/pools/RC_LimitedStringPool.hpp"
#include "core/utils/uuid.hpp"
#include "object_model/object_header.hpp"

namespace tvx::object_model
{

    // Both reference counts start at zero; the singleton address, version and reserved bytes keep
    // their in-class defaults.
    o_class::o_class(pools::RC_LimitedStringPool &pool, const std::string &name,
                     const std::optional<std::string> &module_name, std::uint64_t members, std::uint64_t slot_table,
                     std::uint64_t schema, const char *type_id, const char *prefix_name, FlagSet<ClassOptions> options,
                     unsigned int base_class_ref, unsigned int num_bases)
        : m_ref_counter(0, 0)
        , m_uuid(make_UUID())
        , m_members(members)
        , m_slot_table(slot_table)
        , m_schema(schema)
        , m_options(options.value())
        , m_base_class_ref(base_class_ref)
        , m_num_bases(num_bases)
    {
        m_name = pool.addRef(name);
        if (module_name) {
            // Only an absent module name is skipped; an empty one still goes to the pool.
            m_module_name = pool.addRef(*module_name);
        }
        if (type_id) {
            m_type_id = pool.addRef(type_id);
        }
        if (prefix_name) {
            m_prefix_name = pool.addRef(prefix_name);
        }
    }

    unsigned int o_class::getObjectRefs() const { return m_ref_counter.get().second; }

}
