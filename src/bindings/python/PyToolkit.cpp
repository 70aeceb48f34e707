#include "bindings/python/PyToolkit.hpp"

#include <Python.h>

namespace tvx::python
{

    static_assert(sizeof(PyGILState_STATE) <= sizeof(std::int32_t));

    GIL_Lock::GIL_Lock() : m_state(static_cast<std::int32_t>(PyGILState_Ensure())) {}

    GIL_Lock::~GIL_Lock() { PyGILState_Release(static_cast<PyGILState_STATE>(m_state)); }

    std::unique_ptr<GIL_Lock> PyToolkit::ensureLocked()
    {
        if (!Py_IsInitialized()) {
            return {};
        }
        return std::make_unique<GIL_Lock>();
    }

    bool PyToolkit::isValid()
    {
#if PY_VERSION_HEX >= 0x030D0000
        return Py_IsInitialized() && !Py_IsFinalizing();
#else
        return Py_IsInitialized() && !_Py_IsFinalizing();
#endif
    }

}
