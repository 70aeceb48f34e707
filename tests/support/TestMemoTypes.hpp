#pragma once

#include "bindings/python/PyForward.hpp"
#include "core/memory/swine_ptr.hpp"

namespace tvx
{
    class Fixture;
}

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
    //
    // The mutable kind's instances are MemoObjects holding a real Object, the
    // least of the module's handlers: calling the type makes an instance without a
    // record (its class in the current prefix when there is one, else found in
    // the prefix chosen later); setting an attribute goes to setPreInit before the
    // record exists and to Object::set after (refused until that exists);
    // deleting one likewise to removePreInit / Object::remove; reading one to
    // tryGet, then to the generic lookup; the deallocator destroys the Object.
    // The immutable kind's instances hold a real ObjectImmutableImpl in the same
    // way (no assignment once the record exists). Embedded-kind instances, and
    // those of types made on a base, are plain objects.
    PyTypeObject *makeTestMemoType(const char *name, TestMemoKind kind, bool singleton = false,
                                   PyObject *base = nullptr);

    // A new instance (new reference) of a mutable test memo type in the fixture:
    // its class made there under the fixture's lock, no record yet.
    PyObject *newTestMemo(PyTypeObject *type, swine_ptr<Fixture> &fixture);

    // The same for an immutable test memo type: an ObjectImmutableImpl whose
    // language object is the instance; attributes set before the record exists
    // go to setPreInit, read through tryGet; no setter afterwards.
    PyObject *newTestImmutable(PyTypeObject *type, swine_ptr<Fixture> &fixture);

    // Stores a test memo instance as the module's initialiser does: under a lock of
    // its fixture, postInit, the fixture marked updated, the instance cached under
    // its address. Nothing for one that has its record.
    void storeTestMemo(PyObject *obj);

}
