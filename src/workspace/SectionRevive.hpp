#pragma once

#include "bindings/python/PyForward.hpp"
#include "bindings/python/TypeId.hpp"

namespace tvx
{

    class AtomicContext;
    class Fixture;

    // What a cancel does for a wrapper of a kind that `delete` drops in place:
    // a wrapper the cancelled section left dropped opens its record in the
    // fixture again when the rollback brought it back; any other is left alone.
    using ReviveFunction = void (*)(PyObject *wrapper, Fixture &fixture);

    // Adds a kind's revive operation; for use as a namespace-scope object in the
    // source of the kind's drop (before the first section ends).
    struct ReviveFunctionRegistrar
    {
        ReviveFunctionRegistrar(bindings::TypeId type_id, ReviveFunction function);
    };

    // The sections alive in the process, entered by a section once begun and
    // left as it is destroyed. A fixture is handed its section as an identity
    // only (a stand-in may be any pointer), so reviveDropped reads only a
    // section listed here.
    void enrolSection(const AtomicContext &ctx);
    void forgetSection(const AtomicContext &ctx) noexcept;

    // Called by a fixture cancelling the section, once its pages and allocations
    // are rolled back and before it drops what the section released: each
    // wrapper the section recorded for the fixture goes through the revive
    // operation of its kind, so that the cancel loses neither a deleted object
    // nor its wrapper. Every wrapper is tried; the first failure is rethrown.
    // Nothing for a pointer that is no enrolled section.
    // REQUIRES: the interpreter lock; the section still holds its wrappers.
    void reviveDropped(const AtomicContext *ctx, Fixture &fixture);

}
