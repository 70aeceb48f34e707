#pragma once

#include "bindings/python/PyForward.hpp"

namespace tvx::test
{

    // Memo types for tests, recognised through test handlers that stand in for the
    // module's: installTestMemoHandlers() records them (once per process; call it
    // with the interpreter running).
    enum class TestMemoKind
    {
        MUTABLE,
        IMMUTABLE,
        // An embedded-view type: not a memo type, but its instances are views.
        EMBEDDED
    };

    void installTestMemoHandlers();

    // A new heap type (new reference) of the kind, named `name` (a dotted name puts
    // the part before the last dot in __module__), deriving from `base` (a type, or
    // null for object). Instances of types made with a null base can be created by
    // calling the type. Installs the handlers first.
    PyTypeObject *makeTestMemoType(const char *name, TestMemoKind kind, bool singleton = false,
                                   PyObject *base = nullptr);

}
