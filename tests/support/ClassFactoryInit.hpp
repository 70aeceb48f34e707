#pragma once

#include "core/memory/swine_ptr.hpp"

namespace tvx
{
    class Fixture;
}

namespace tvx::test
{

    // A fixture initialiser that gives a prefix its class factory: a new prefix a
    // collector and a new factory entered in the object catalogue, an existing one
    // the factory the catalogue names; with the handlers that flush, commit,
    // detach and roll it back. Stands in for the object model's own initialiser.
    void addClassFactory(swine_ptr<Fixture> &fixture, bool is_new, bool read_only, bool no_gc0);

}
