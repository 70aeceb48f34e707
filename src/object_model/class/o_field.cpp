/*
 * Builds a members matrix cell holding a pool pointer instead of text.
 */
#include "object_model/class/o_field.hpp"

#include "core/collections/pools/RC_LimitedStringPool.hpp"

namespace tvx::object_model
{

    o_field::o_field(pools::RC_LimitedStringPool &pool, const char *name) : m_name(pool.addRef(name)) {}

}
