/*
 * Builds a new enum record by creating its two empty member collections in the memory space and
 * keeping just their addresses.
 */
#include "object_model/enum/o_enum.hpp"

#include "core/collections/b_index/v_bindex.hpp"
#include "core/collections/vector/v_bvector.hpp"

namespace tvx::object_model
{

    o_enum::o_enum(Memspace &memspace)
        : m_ref_counter(0, 0)
    {
        const v_bindex<std::uint32_t> values_index(memspace);
        m_values_index = values_index.getAddress();
        const v_bvector<std::uint32_t> values(memspace);
        m_values = values.getAddress();
    }

}
