/*
 * Deletes an object on explicit request from Python. The single argument's TypeId picks a function
 * from a table, and that function drops the object. MEMO_OBJECT alone has an entry, so an object
 * of another recognised kind is left as it is and the call still returns None.
 */
#include <vector>

#include "bindings/python/PyExceptions.hpp"
#include "bindings/python/PyToolkit.hpp"
#include "bindings/python/PyTypeManager.hpp"
#include "bindings/python/TypeId.hpp"
#include "bindings/python/module/MemoOperations.hpp"
#include "bindings/python/module/PyObjectInfo.hpp"
#include "bindings/python/runSafe.hpp"

namespace tvx::python
{

    using bindings::TypeId;

    namespace
    {
        using DropInstanceFunction = void (*)(PyObject *obj);

        template <TypeId> void dropInstance(PyObject *obj);
        template <> void dropInstance<TypeId::MEMO_OBJECT>(PyObject *obj) { MemoObject_drop(obj); }

        // One entry per TypeId; a kind without one is not deleted explicitly.
        void registerDropInstanceFunctions(std::vector<DropInstanceFunction> &table)
        {
            // Every slot starts null, which dropInstance reads as nothing to do.
            table.assign(bindings::TYPE_ID_TABLE_SIZE, nullptr);
            table[static_cast<std::size_t>(TypeId::MEMO_OBJECT)] = dropInstance<TypeId::MEMO_OBJECT>;
        }

        void dropInstance(TypeId type_id, PyObject *obj)
        {
            // Built once, on the first call; initialisation of a local static is thread-safe.
            static const std::vector<DropInstanceFunction> table = [] {
                std::vector<DropInstanceFunction> functions;
                registerDropInstanceFunctions(functions);
                return functions;
            }();
            const auto index = static_cast<std::size_t>(type_id);
            if (index < table.size() && table[index]) {
                table[index](obj);
            }
        }

        PyObject *tryDel(PyObject *args)
        {
            PyObject *obj = nullptr;
            if (!PyArg_ParseTuple(args, "O", &obj)) {
                // Replaces the parser's own message with a fixed one.
                PyErr_Clear();
                PyErr_SetString(PyExc_TypeError, "Invalid argument type");
                return nullptr;
            }
            dropInstance(PyToolkit::getTypeManager().getTypeId(obj), obj);
            Py_RETURN_NONE;
        }
    }

    PyObject *PyAPI_del(PyObject *, PyObject *args)
    {
        AtomicMutationApiScope scope(true);
        // Locals are destroyed in reverse, so this lock is released before the mutation scope
        // ends.
        auto lock = PyToolkit::lockPyApi();
        return runSafe(tryDel, args);
    }

}
