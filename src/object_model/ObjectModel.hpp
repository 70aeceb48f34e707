#pragma once

#include <functional>

#include "core/memory/swine_ptr.hpp"

namespace tvx
{
    class Fixture;
}

namespace tvx::object_model
{

    // (fixture, is_new, read_only, no_gc0): the same signature as the workspace's
    // fixture initializer.
    using Initializer = std::function<void(swine_ptr<Fixture> &, bool, bool, bool)>;

    // A new initializer: on a new prefix it creates the garbage collector, class
    // factory, enum factory and tag index and records them in the object catalogue;
    // on an existing one it opens them from there (the collector unless no_gc0) and
    // collects when the prefix is read/write. Captures nothing.
    Initializer initializer();

}
