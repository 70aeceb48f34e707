#pragma once

#include <Python.h>

#include "bindings/python/PyWrapperWithDict.hpp"
#include "workspace/Fixture.hpp"

namespace tvx::python
{

    // Without a record, or checked since its fixture's last refresh: the store
    // need not be asked.
    template <typename T> bool isCheckedSinceRefresh(const T &object)
    {
        return object.isNull() || !object.hasLiveFixture() ||
               object.getRefreshSeen() == static_cast<const Fixture &>(*object.getMemspacePtr()).getRefreshCount();
    }

    // expireIfGone past the check above.
    template <typename T> bool expireGone(PyObject *wrapper);

    // A memo instance whose record a refresh took away (another process deleted
    // it, or gave its address to another object) becomes the placeholder a
    // deletion leaves, so that every road answers for it as for a deleted
    // instance ("Memo instance expired") instead of reading what now lies at its
    // address. The store is asked once per refresh. True when it was expired now.
    // T is the kind (Object or ObjectImmutableImpl). REQUIRES: the API mutex.
    template <typename T> bool expireIfGone(PyObject *wrapper)
    {
        return !isCheckedSinceRefresh(PyWrapperWithDict<T, true>::of(wrapper)->ext()) && expireGone<T>(wrapper);
    }

    // The same for either kind; anything else is left alone.
    bool expireAnyIfGone(PyObject *obj);

    // A memo instance of either kind that is defunct or dropped (its record gone
    // checked first) cannot be stored or referenced: tarvex.ReferenceError "Memo
    // instance expired", raised as a pending error. Anything else passes.
    void refuseExpired(PyObject *obj);

    // tarvex.ReferenceError "Memo instance expired", raised as a pending error.
    [[noreturn]] void raiseExpired();

    // Defunct without a record (a cancelled atomic section took it back, or the
    // collector let it go): no initializer serves it any more, so whatever would
    // ask one for its prefix or class answers as its reads do. A deleted instance
    // and one still inside its constructor pass.
    template <typename T> void refuseTakenBack(const T &object)
    {
        if (object.isNull() && object.isDefunct() && !object.isDropped()) {
            raiseExpired();
        }
    }

}
