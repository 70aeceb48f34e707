#pragma once

#include "core/collections/map/ansi_char_table.hpp"
#include "core/collections/map/o_base_string.hpp"
#include "core/collections/map/str_ptr.hpp"

namespace tvx::object_model
{

    // The two text encodings of serialised enum records: a packed length and the
    // bytes, and its nullable form (null = the single byte 0x7F).
    using enum_str_t = str_ptr<ansi_iterator, ansi_char_traits<ansi_char_table>>;
    using o_enum_string = o_base_string<enum_str_t, false>;
    using o_enum_nullable_string = o_base_string<enum_str_t, true>;

}
