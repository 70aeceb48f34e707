#pragma once

#include <optional>

#include "bindings/python/PyForward.hpp"
#include "object_model/value/o_typed_item.hpp"

namespace tvx::object_model
{

    // Whether a stored plain member equals the Python value, told from its word
    // alone where that gives Python's own answer: an int64 member against an
    // exact int, a float member against an exact float, None and the booleans
    // against themselves. Nothing for any other pair, which is compared on the
    // unloaded member. Reads no storage and makes no object.
    // REQUIRES: the interpreter lock.
    std::optional<bool> equalsWithoutUnload(const o_typed_item &item, PyObject *value);

}
