/*
 * Builds the 12-byte prefix with a zero flag word and measures it through the inherited sizer,
 * bounded or not.
 */
#include "object_model/object/o_object_base.hpp"

namespace tvx::object_model
{

    o_object_base::o_object_base(std::pair<std::uint32_t, std::uint32_t> refs) : m_header(refs.first, refs.second, 0)
    {
    }

    std::size_t o_object_base::safeSizeOf(const std::byte *at) { return sizer(at); }

    std::size_t o_object_base::safeSizeOf(const_bounded_buf_t buf) { return sizer(buf); }

}
