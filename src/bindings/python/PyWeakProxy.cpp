/*
 * Builds the WeakProxy type object by hand and implements creation, type check and release of
 * proxies. PyType_Ready must have run on the type before proxies are used, since tp_free is not
 * set here and is inherited at that step.
 */
#include "bindings/python/PyWeakProxy.hpp"

#include "bindings/python/PyToolkit.hpp"

namespace tvx::python
{

    namespace
    {
        PyTypeObject makeWeakProxyType()
        {
            PyTypeObject type = {};
            Py_SET_REFCNT(&type, 1);
            type.tp_name = "WeakProxy";
            type.tp_basicsize = sizeof(PyWeakProxy);
            type.tp_dealloc = reinterpret_cast<destructor>(PyAPI_PyWeakProxy_del);
            type.tp_flags = Py_TPFLAGS_DEFAULT;
            type.tp_alloc = PyType_GenericAlloc;
            return type;
        }
    }

    PyTypeObject PyWeakProxyType = makeWeakProxyType();

    PyObject *tryWeakProxy(PyObject *obj)
    {
        auto *proxy = reinterpret_cast<PyWeakProxy *>(PyWeakProxyType.tp_alloc(&PyWeakProxyType, 0));
        if (!proxy) {
            return nullptr;
        }
        Py_INCREF(obj);
        proxy->m_target = obj;
        return reinterpret_cast<PyObject *>(proxy);
    }

    bool PyWeakProxy_Check(PyObject *obj) { return obj && PyObject_TypeCheck(obj, &PyWeakProxyType); }

    void PyAPI_PyWeakProxy_del(PyWeakProxy *proxy)
    {
        // Returning early abandons the proxy and its target, as reference counts can't be touched
        // without an interpreter.
        if (!PyToolkit::isValid()) {
            return;
        }
        // Taken before the clear, because dropping the target's last reference may run other
        // destructors.
        auto lock = PyToolkit::lockPyApi();
        Py_CLEAR(proxy->m_target);
        Py_TYPE(proxy)->tp_free(proxy);
    }

}
