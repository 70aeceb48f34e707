#pragma once

#include <Python.h>

namespace tvx::python
{

    // A memo instance whose record a refresh took away (another process deleted
    // it, or gave its address to another object) becomes the placeholder a
    // deletion leaves, so that every road answers for it as for a deleted
    // instance ("Memo instance expired") instead of reading what now lies at its
    // address. The store is asked once per refresh. True when it was expired now.
    // T is the kind (Object or ObjectImmutableImpl). REQUIRES: the API mutex.
    template <typename T> bool expireIfGone(PyObject *wrapper);

    // The same for either kind; anything else is left alone.
    bool expireAnyIfGone(PyObject *obj);

}
