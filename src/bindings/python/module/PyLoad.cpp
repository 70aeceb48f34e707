/*
 * Turns stored objects into plain Python values, recursively. tryLoad is the centre: it guards the
 * recursion, recognises the embedded views by exact type, and sends the rest to a loader chosen by
 * TypeId, which calls back into tryLoad for each item. One LoadVisited set, created per API call,
 * travels through the whole descent and holds the objects being loaded at that moment, so that a
 * cycle ends in an error. Results are new references; null means that a Python error is set.
 */
#include "bindings/python/module/PyLoad.hpp"

#include <string>

#include "bindings/python/MemoTypeCheck.hpp"
#include "bindings/python/PyToolkit.hpp"
#include "bindings/python/PyTypeManager.hpp"
#include "bindings/python/TypeId.hpp"
#include "bindings/python/collections/PyDict.hpp"
#include "bindings/python/collections/PyList.hpp"
#include "bindings/python/collections/PySet.hpp"
#include "bindings/python/collections/PyTuple.hpp"
#include "bindings/python/embedded/PyEmbeddedCollections.hpp"
#include "bindings/python/module/MemoOperations.hpp"
#include "bindings/python/runSafe.hpp"
#include "bindings/python/types/PyEnumType.hpp"
#include "core/exception/ThrowIt.hpp"
#include "object_model/object/Object.hpp"
#include "object_model/object/ObjectImmutableImpl.hpp"

namespace tvx::python
{

    using bindings::TypeId;

    namespace
    {
        // The interpreter's guard against deep recursion: a long chain of
        // members or items fails with RecursionError instead of overflowing
        // the C stack.
        class RecursionGuard
        {
        public:
            // A refused entry has already set RecursionError and must not be matched by a leave,
            // hence the remembered result.
            RecursionGuard() : m_entered(Py_EnterRecursiveCall(" while loading an object") == 0) {}
            ~RecursionGuard()
            {
                if (m_entered) {
                    Py_LeaveRecursiveCall();
                }
            }

            // A copy would leave the recursive call a second time.
            RecursionGuard(const RecursionGuard &) = delete;
            RecursionGuard &operator=(const RecursionGuard &) = delete;

            bool entered() const { return m_entered; }

        private:
            bool m_entered;
        };

        // No loader for a type the store knows: a failure, not the value as it is.
        [[noreturn]] void loadNotImplemented(PyObject *obj)
        {
            throwNow(THROWF(InputException) << "__load__ not implemented for type: " << Py_TYPE(obj)->tp_name);
        }

        // An object the store does not know: its callable __load__, else itself.
        PyObject *tryLoadForeign(PyObject *obj, PyObject *kwargs, PyObject *exclude, LoadVisited &visited,
                                 bool skip_load_method)
        {
            if (!skip_load_method) {
                // Null without an error means there is no usable __load__, and the object itself
                // is returned. Null with an error is a failed __load__ and must not be hidden by
                // that fallback.
                if (PyObject *loaded = tryCallLoadMethod(obj, kwargs, exclude, visited); loaded || PyErr_Occurred()) {
                    return loaded;
                }
            }
            return Py_NewRef(obj);
        }

        PyObject *tryLoadById(TypeId id, PyObject *obj, PyObject *kwargs, PyObject *exclude, LoadVisited &visited,
                              bool skip_load_method)
        {
            // Items get the same kwargs, but no exclude and with their load methods enabled: both
            // options concern the outermost object alone.
            auto load_item = [&](PyObject *item) { return tryLoad(item, kwargs, nullptr, visited, false); };
            switch (id) {
                case TypeId::LIST:
                    return tryLoadPyList(obj, load_item);
                case TypeId::DICT:
                case TypeId::TVX_DICT:
                    return tryLoadDict(obj, load_item);
                case TypeId::SET:
                case TypeId::TVX_SET:
                    return tryLoadSet(obj, load_item);
                case TypeId::TUPLE:
                    return tryLoadPyTuple(obj, load_item);
                case TypeId::MEMO_OBJECT:
                    return tryLoadMemo<object_model::Object>(obj, kwargs, exclude, visited, skip_load_method);
                case TypeId::TVX_LIST:
                    return tryLoadList(obj, load_item);
                case TypeId::TVX_TUPLE:
                    return tryLoadTuple(obj, load_item);
                case TypeId::TVX_ENUM_VALUE:
                    return tryLoadEnumValue(reinterpret_cast<PyEnumValue *>(obj)->ext());
                case TypeId::MEMO_IMMUTABLE_OBJECT:
                    // Embedded memo objects share this TypeId with immutable ones but need their
                    // own loader, so they must be told apart before tryLoadMemo is reached.
                    if (PyEmbeddedMemo_Check(obj)) {
                        return tryLoadEmbeddedMemo(obj, kwargs, exclude, visited, skip_load_method);
                    }
                    return tryLoadMemo<object_model::ObjectImmutableImpl>(obj, kwargs, exclude, visited,
                                                                          skip_load_method);
                default:
                    loadNotImplemented(obj);
            }
        }

        // The one positional argument and string keywords; null with the error set.
        PyObject *parseLoadArguments(PyObject *args, PyObject *kwargs)
        {
            PyObject *obj = nullptr;
            if (!PyArg_ParseTuple(args, "O", &obj)) {
                return nullptr;
            }
            if (kwargs && !PyArg_ValidateKeywordArguments(kwargs)) {
                return nullptr;
            }
            // Borrowed from args, so the caller must not release it.
            return obj;
        }

        // Each call starts with an empty visited set, declared after the lock and so destroyed
        // before it is released.
        PyObject *runLoad(PyObject *obj, PyObject *kwargs, PyObject *exclude, bool skip_load_method)
        {
            auto lock = PyToolkit::lockPyApi();
            LoadVisited visited;
            return runSafe(tryLoad, obj, kwargs, exclude, visited, skip_load_method);
        }
    }

    LoadGuard::LoadGuard(LoadVisited *visited, PyObject *obj) : m_visited(visited)
    {
        // If the object is already in the set, an outer load is working on it. m_obj then stays
        // unset, so this guard's destructor does not erase the outer guard's entry.
        if (m_visited && m_visited->insert(obj).second) {
            m_obj = obj;
        }
    }

    LoadGuard::~LoadGuard()
    {
        // Erasing on the way out limits the set to the current chain of loads. A list [a, a] thus
        // loads a twice without complaint, while a list that contains itself is caught.
        if (m_obj) {
            m_visited->erase(m_obj);
        }
    }

    PyObject *tryLoad(PyObject *obj, PyObject *kwargs, PyObject *exclude, LoadVisited &visited,
                      bool skip_load_method)
    {
        // A null argument becomes a SystemError here, before the guards and type checks use it.
        if (!obj) {
            PyErr_BadInternalCall();
            return nullptr;
        }
        // Needed beside the visited set: that one catches cycles, this one long chains of distinct
        // objects.
        RecursionGuard recursion;
        if (!recursion.entered()) {
            return nullptr;
        }
        LoadGuard guard(&visited, obj);
        if (!guard.entered()) {
            PyErr_SetString(PyExc_RecursionError, "Recursive loading detected");
            return nullptr;
        }
        // The three view types are matched before the type manager is consulted, and their loaders
        // receive neither exclude nor skip_load_method.
        if (Py_IS_TYPE(obj, &EmbeddedTupleType)) {
            return tryLoadEmbeddedTuple(obj, kwargs, visited);
        }
        if (Py_IS_TYPE(obj, &EmbeddedSetType)) {
            return tryLoadEmbeddedSet(obj, kwargs, visited);
        }
        if (Py_IS_TYPE(obj, &EmbeddedDictType)) {
            return tryLoadEmbeddedDict(obj, kwargs, visited);
        }
        auto &types = PyToolkit::getTypeManager();
        const auto id = types.tryGetTypeId(obj);
        // An unknown type or NULL_OBJECT is not an error: the object may bring its own __load__ or
        // be returned as it is.
        if (!id || *id == TypeId::NULL_OBJECT) {
            return tryLoadForeign(obj, kwargs, exclude, visited, skip_load_method);
        }
        // Simple values need no conversion; the new reference keeps the ownership the same as for
        // loaded results.
        if (types.isSimplePyTypeId(*id)) {
            return Py_NewRef(obj);
        }
        return tryLoadById(*id, obj, kwargs, exclude, visited, skip_load_method);
    }

    PyObject *tryLoadEmbeddedTuple(PyObject *view, PyObject *kwargs, LoadVisited &visited)
    {
        const Py_ssize_t size = PySequence_Size(view);
        // A negative size means the call failed and its error is pending.
        if (size < 0) {
            return nullptr;
        }
        PyToolkit::ObjectSharedPtr result(PyTuple_New(size));
        if (!result) {
            return nullptr;
        }
        for (Py_ssize_t i = 0; i < size; ++i) {
            PyToolkit::ObjectSharedPtr item(PySequence_GetItem(view, i));
            if (!item) {
                return nullptr;
            }
            PyObject *loaded = tryLoad(item.get(), kwargs, nullptr, visited, false);
            if (!loaded) {
                return nullptr;
            }
            // Takes over the reference to loaded, so there is no DECREF. If a later item fails,
            // result releases the items stored so far.
            PyTuple_SET_ITEM(result.get(), i, loaded);
        }
        return result.steal();
    }

    PyObject *tryLoadEmbeddedSet(PyObject *view, PyObject *kwargs, LoadVisited &visited)
    {
        return tryLoadSet(view, [&](PyObject *item) { return tryLoad(item, kwargs, nullptr, visited, false); });
    }

    PyObject *tryLoadEmbeddedDict(PyObject *view, PyObject *kwargs, LoadVisited &visited)
    {
        // Walked by its pairs: a key read back as a view (a tuple, say) is no
        // key the view's lookup finds again.
        PyToolkit::ObjectSharedPtr items(PyObject_CallMethod(view, "items", nullptr));
        PyToolkit::ObjectSharedPtr result(PyDict_New());
        if (!items || !result) {
            return nullptr;
        }
        // The pair owns the key and value borrowed from it below, and it lives until the end of
        // the iteration.
        while (PyToolkit::ObjectSharedPtr pair {PyIter_Next(items.get())}) {
            PyToolkit::ObjectSharedPtr loaded_key(tryLoad(PyTuple_GET_ITEM(pair.get(), 0), kwargs, nullptr, visited, false));
            if (!loaded_key) {
                return nullptr;
            }
            PyToolkit::ObjectSharedPtr loaded_value(
                tryLoad(PyTuple_GET_ITEM(pair.get(), 1), kwargs, nullptr, visited, false));
            // PyDict_SetItem takes references of its own and fails if the loaded key cannot be
            // hashed. If two keys load to equal values, the later pair's value stays.
            if (!loaded_value || PyDict_SetItem(result.get(), loaded_key.get(), loaded_value.get()) < 0) {
                return nullptr;
            }
        }
        // PyIter_Next returns null both at the end and on failure; the pending error tells them
        // apart and keeps a partial dict from being returned.
        return PyErr_Occurred() ? nullptr : result.steal();
    }

    PyObject *PyAPI_load(PyObject *, PyObject *args, PyObject *kwargs)
    {
        PyObject *obj = parseLoadArguments(args, kwargs);
        if (!obj) {
            return nullptr;
        }
        // Borrowed, and left in kwargs, which are passed on unchanged.
        PyObject *exclude = kwargs ? PyDict_GetItemString(kwargs, "exclude") : nullptr;
        if (exclude) {
            // A str is a sequence too, but of single characters, so it is refused by name. None is
            // no sequence and is refused as well.
            if (!PySequence_Check(exclude) || PyUnicode_Check(exclude)) {
                PyErr_SetString(PyExc_TypeError, "Invalid argument type. Exclude shoud be a sequence");
                return nullptr;
            }
            if (!PyAnyMemo_Check(obj) && !PyEmbeddedMemo_Check(obj)) {
                PyErr_SetString(PyExc_TypeError, "Exclude is only supported for memo objects");
                return nullptr;
            }
        }
        return runLoad(obj, kwargs, exclude, false);
    }

    PyObject *PyAPI_loadAll(PyObject *, PyObject *args, PyObject *kwargs)
    {
        PyObject *obj = parseLoadArguments(args, kwargs);
        if (!obj) {
            return nullptr;
        }
        // Skips the load method of the outermost object only, since items loaded through
        // tryLoadById use theirs again. An exclude keyword gets no special treatment here and
        // stays among the kwargs.
        return runLoad(obj, kwargs, nullptr, true);
    }

}
