#pragma once

#include "bindings/python/PyWrapperWithDict.hpp"
#include "object_model/object/ObjectImmutableImpl.hpp"

namespace tvx::python
{

    // The Python object of an immutable memo instance.
    using MemoImmutableObject = PyWrapperWithDict<object_model::ObjectImmutableImpl, true>;

    // The object part of an immutable memo instance; null for anything else
    // (embedded views included).
    object_model::ObjectImmutableImpl *tryExtractMemoImmutableObject(PyObject *obj);

}
