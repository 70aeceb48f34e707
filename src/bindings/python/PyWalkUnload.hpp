#pragma once

#include <Python.h>

#include <cstdint>

#include "bindings/python/PyToolkit.hpp"

namespace tvx::python
{

    // PyToolkit::unloadAnyObject with id 0, for a walk whose own cache lookup at
    // the address found nothing or a dead memo object: the cache is not asked
    // again before the record is read.
    PyToolkit::ObjectSharedPtr unloadUncachedObject(swine_ptr<Fixture> &fixture, std::uint64_t address,
                                                    const object_model::ClassFactory &factory, PyTypeObject *type,
                                                    FlagSet<AccessOptions> access);

}
