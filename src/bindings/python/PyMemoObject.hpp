#pragma once

#include "bindings/python/PyWrapperWithDict.hpp"
#include "core/memory/swine_ptr.hpp"
#include "object_model/object/Object.hpp"

namespace tvx
{
    class Fixture;
}

namespace tvx::python
{

    // The Python object of a mutable memo instance.
    using MemoObject = PyWrapperWithDict<object_model::Object, true>;

    // The object part of a mutable memo instance; null for anything else.
    object_model::Object *tryExtractMemoObject(PyObject *obj);
    // The same, a WeakProxy followed to its target; InputException "Expected a
    // memo object" for anything else.
    object_model::Object &extractMemoObject(PyObject *obj);

}
