#include "bindings/python/collections/PyByteArray.hpp"

#include <array>
#include <cstring>
#include <vector>

#include "bindings/python/PyExceptions.hpp"
#include "bindings/python/PyToolkit.hpp"
#include "bindings/python/PyWorkspace.hpp"
#include "bindings/python/TypeId.hpp"
#include "bindings/python/Utils.hpp"
#include "bindings/python/UtilsEntry.hpp"
#include "object_model/LangCache.hpp"
#include "workspace/AtomicContext.hpp"
#include "workspace/Fixture.hpp"
#include "workspace/FixtureLock.hpp"
#include "workspace/Workspace.hpp"

namespace tvx::python
{

    using object_model::ByteArray;

    namespace
    {
        using ObjectSharedPtr = PyToolkit::ObjectSharedPtr;

        const ByteArray &arrayOf(PyObject *self)
        {
            return liveCollection(reinterpret_cast<ByteArrayObject *>(self)->ext());
        }
        ByteArray &modifyArrayOf(PyObject *self)
        {
            return liveCollection(reinterpret_cast<ByteArrayObject *>(self)->modifyExt());
        }

        // The new wrapper of a stored byte array made under the caller's lock.
        PyObject *makeUnderLock(FixtureLock &lock, swine_ptr<Fixture> &fixture, const std::byte *bytes,
                                std::size_t size, FlagSet<AccessOptions> access_mode)
        {
            ObjectSharedPtr wrapper(reinterpret_cast<PyObject *>(ByteArrayDefaultObject_new()));
            if (!wrapper) {
                return nullptr;
            }
            lock->onUpdated();
            auto *object = reinterpret_cast<ByteArrayObject *>(wrapper.get());
            ByteArray &array = object->makeNew(fixture, bytes, size, access_mode);
            array.beginModify(wrapper.get());
            lock->onUpdated();
            fixture->getLangCache().add(array.getAddress(), wrapper.get());
            return wrapper.steal();
        }

        // A new stored byte array in the current prefix holding the bytes object.
        PyObject *makeInCurrentPrefix(PyObject *bytes)
        {
            swine_ptr<Fixture> fixture = PyToolkit::m_py_workspace.getWorkspace().getCurrentFixture();
            FixtureLock lock(fixture);
            return makeUnderLock(lock, fixture, reinterpret_cast<const std::byte *>(PyBytes_AS_STRING(bytes)),
                                 static_cast<std::size_t>(PyBytes_GET_SIZE(bytes)), {});
        }

        // A Python bytes copy of the stored bytes.
        ObjectSharedPtr asPyObject(const ByteArray &array)
        {
            const std::vector<std::byte> bytes = array.bytes();
            ObjectSharedPtr copy(PyBytes_FromStringAndSize(reinterpret_cast<const char *>(bytes.data()),
                                                           static_cast<Py_ssize_t>(bytes.size())));
            if (!copy) {
                PyErrorPending::raise();
            }
            return copy;
        }

        PyObject *ByteArrayObject_new(PyTypeObject *type, PyObject *, PyObject *) { return type->tp_alloc(type, 0); }

        void PyAPI_ByteArrayObject_del(ByteArrayObject *self)
        {
            if (!PyToolkit::isValid()) {
                return;
            }
            auto lock = PyToolkit::lockPyApi();
            self->destroyExt();
            Py_TYPE(self)->tp_free(self);
        }

        // ---- own methods ----

        PyObject *PyAPI_ObjectT_append(PyObject *self, PyObject *const *args, Py_ssize_t nargs)
        {
            return mutatingEntry([&]() -> PyObject * {
                if (nargs != 1) {
                    return argumentError("append() takes exactly one argument");
                }
                ByteArray &array = modifyArrayOf(self);
                FixtureLock lock(array.getFixture());
                array.beginModify(self);
                array.append(lock, ObjectSharedPtr::fromBorrowed(args[0]));
                Py_RETURN_NONE;
            });
        }

        PyObject *PyAPI_ObjectT_extend(PyObject *self, PyObject *const *args, Py_ssize_t nargs)
        {
            return mutatingEntry([&]() -> PyObject * {
                if (nargs != 1) {
                    return argumentError("extend() takes one argument.");
                }
                ByteArray &array = modifyArrayOf(self);
                // Its own bytes as they are now: an array growing under its own
                // iteration would never end.
                ObjectSharedPtr own;
                PyObject *source = args[0];
                if (source == self) {
                    own = asPyObject(array);
                    source = own.get();
                }
                ObjectSharedPtr iterator(PyObject_GetIter(source));
                if (!iterator) {
                    PyErr_Clear();
                    return argumentError("extend() argument must be iterable.");
                }
                swine_ptr<Fixture> fixture = array.getFixture();
                refuseUnstorable(*fixture, array.size(), lengthHint(source), 1);
                FixtureLock lock(fixture);
                array.beginModify(self);
                while (ObjectSharedPtr item = PyToolkit::next(iterator.get())) {
                    array.append(lock, std::move(item));
                }
                Py_RETURN_NONE;
            });
        }

        // As Python's: a negative index counts from the end, and the index is
        // clamped to 0..size.
        PyObject *PyAPI_ObjectT_Insert(PyObject *self, PyObject *const *args, Py_ssize_t nargs)
        {
            return mutatingEntry([&]() -> PyObject * {
                if (nargs != 2) {
                    return argumentError("insert() takes exactly two argument");
                }
                if (!PyLong_Check(args[0])) {
                    return argumentError("insert() takes an integer as first argument");
                }
                ByteArray &array = modifyArrayOf(self);
                const Py_ssize_t given = PyLong_AsSsize_t(args[0]);
                if (given == -1 && PyErr_Occurred()) {
                    return nullptr;
                }
                const auto size = static_cast<Py_ssize_t>(array.size());
                Py_ssize_t index = given < 0 ? given + size : given;
                index = index < 0 ? 0 : (index > size ? size : index);
                FixtureLock lock(array.getFixture());
                array.beginModify(self);
                array.insert(lock, static_cast<std::size_t>(index), args[1]);
                Py_RETURN_NONE;
            });
        }

        PyObject *PyAPI_ByteArray_Count(PyObject *self, PyObject *const *args, Py_ssize_t nargs)
        {
            return readingEntry([&]() -> PyObject * {
                if (nargs != 1) {
                    return argumentError("count() takes exactly one argument");
                }
                const ByteArray &array = arrayOf(self);
                PyObject *what = args[0];
                if (PyLong_Check(what)) {
                    int overflow = 0;
                    const long long value = PyLong_AsLongLongAndOverflow(what, &overflow);
                    if (value == -1 && PyErr_Occurred()) {
                        return nullptr;
                    }
                    if (overflow != 0 || static_cast<unsigned long long>(value) >= 256) {
                        PyErr_SetString(PyExc_ValueError, "byte must be in range(0, 256)");
                        return nullptr;
                    }
                    return PyLong_FromSize_t(array.count(static_cast<std::byte>(value)));
                }
                if (PyBytes_Check(what)) {
                    return PyLong_FromSize_t(array.count(reinterpret_cast<const std::byte *>(PyBytes_AS_STRING(what)),
                                                         static_cast<std::size_t>(PyBytes_GET_SIZE(what))));
                }
                if (ByteArrayObject_Check(what)) {
                    const ByteArray &other = arrayOf(what);
                    return PyLong_FromSize_t(array.count(other, other.size()));
                }
                return argumentError("count() takes an integer, bytearray or bytes as argument");
            });
        }

        // ---- the methods of bytes, run on a copy ----

        struct Forwarded
        {
            const char *m_name;
            // The result (bytes) becomes a new stored byte array in the current prefix.
            bool m_makes_array;
        };

        // In the order of the method table.
        constexpr std::array<Forwarded, 37> g_forwarded = {{
            {"capitalize", true}, {"removeprefix", true}, {"removesuffix", true}, {"decode", false},
            {"endswith", false},  {"find", false},        {"index", false},       {"join", true},
            {"partition", false}, {"replace", true},      {"rfind", false},       {"rindex", false},
            {"rpartition", false}, {"startswith", false}, {"translate", true},    {"center", true},
            {"ljust", true},      {"lstrip", true},       {"rjust", true},        {"rstrip", true},
            {"split", false},     {"strip", true},        {"expandtabs", true},   {"isalnum", false},
            {"isalpha", false},   {"isascii", false},     {"isdigit", false},     {"islower", false},
            {"isspace", false},   {"istitle", false},     {"isupper", false},     {"lower", true},
            {"splitlines", false}, {"swapcase", true},    {"title", true},        {"upper", true},
            {"zfill", true},
        }};

        template <std::size_t I> PyObject *ByteArray_forwarded(PyObject *self, PyObject *args, PyObject *kwargs)
        {
            return readingEntry([&]() -> PyObject * {
                constexpr Forwarded method = g_forwarded[I];
                ObjectSharedPtr copy = asPyObject(arrayOf(self));
                ObjectSharedPtr bound(PyObject_GetAttrString(copy.get(), method.m_name));
                if (!bound) {
                    PyErr_Clear();
                    PyErr_Format(PyExc_AttributeError, "ByteArray object has no attribute '%s'", method.m_name);
                    return nullptr;
                }
                ObjectSharedPtr result(PyObject_Call(bound.get(), args, kwargs));
                if (!result || !method.m_makes_array || !PyBytes_Check(result.get())) {
                    return result.steal();
                }
                return makeInCurrentPrefix(result.get());
            });
        }

        // ---- slots ----

        Py_ssize_t PyAPI_ObjectT_len(PyObject *self)
        {
            return lengthEntry([&]() -> PyObject * {
                const ByteArray &array = arrayOf(self);
                array.getFixture()->refreshIfUpdated();
                return PyLong_FromSize_t(array.size());
            });
        }

        PyObject *PyAPI_ObjectT_GetItem(PyObject *self, Py_ssize_t index)
        {
            return readingEntry([&]() -> PyObject * {
                const ByteArray &array = arrayOf(self);
                array.getFixture()->refreshIfUpdated();
                return array.getItem(static_cast<std::size_t>(index)).steal();
            });
        }

        int PyAPI_ObjectT_SetItem(PyObject *self, Py_ssize_t index, PyObject *value)
        {
            return mutatingIntEntry([&]() -> PyObject * {
                ByteArray &array = modifyArrayOf(self);
                if (!value) {
                    return argumentError("ByteArray object doesn't support item deletion");
                }
                FixtureLock lock(array.getFixture());
                array.beginModify(self);
                array.setItem(lock, static_cast<std::size_t>(index), value);
                Py_RETURN_NONE;
            });
        }

        PyObject *PyAPI_ByteArrayObject_rq(PyObject *self, PyObject *other, int op)
        {
            return readingEntry([&]() -> PyObject * {
                const ByteArray &array = arrayOf(self);
                if ((op != Py_EQ && op != Py_NE) || !ByteArrayObject_Check(other)) {
                    Py_RETURN_NOTIMPLEMENTED;
                }
                const bool same = array == arrayOf(other);
                return PyBool_fromBool(op == Py_EQ ? same : !same);
            });
        }

        // ---- type object ----

        template <typename F> PyCFunction asCFunction(F f)
        {
            return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f));
        }

        // The doc string of the bytes method of that name.
        const char *bytesDoc(const char *name)
        {
            for (const PyMethodDef *def = PyBytes_Type.tp_methods; def && def->ml_name; ++def) {
                if (std::strcmp(def->ml_name, name) == 0) {
                    return def->ml_doc;
                }
            }
            return nullptr;
        }

        template <std::size_t... I> void addForwarded(std::vector<PyMethodDef> &methods, std::index_sequence<I...>)
        {
            (methods.push_back({g_forwarded[I].m_name, asCFunction(ByteArray_forwarded<I>),
                                METH_VARARGS | METH_KEYWORDS, bytesDoc(g_forwarded[I].m_name)}),
             ...);
        }

        std::vector<PyMethodDef> &byteArrayMethods()
        {
            static std::vector<PyMethodDef> methods = [] {
                std::vector<PyMethodDef> table;
                table.push_back({"append", asCFunction(PyAPI_ObjectT_append), METH_FASTCALL,
                                 "Append an item to the container."});
                table.push_back({"extend", asCFunction(PyAPI_ObjectT_extend), METH_FASTCALL,
                                 "Add the elements of a any iterable, to the end of the current BytesArray."});
                table.push_back({"insert", asCFunction(PyAPI_ObjectT_Insert), METH_FASTCALL,
                                 "Insert the elements to position in ByteArray"});
                addForwarded(table, std::make_index_sequence<g_forwarded.size()>());
                table.push_back({"count", asCFunction(PyAPI_ByteArray_Count), METH_FASTCALL,
                                 "Count occurences of byte in ByteArray"});
                table.push_back({nullptr, nullptr, 0, nullptr});
                return table;
            }();
            return methods;
        }

        PySequenceMethods ByteArrayObject_as_sequence = [] {
            PySequenceMethods methods = {};
            methods.sq_length = PyAPI_ObjectT_len;
            methods.sq_item = PyAPI_ObjectT_GetItem;
            methods.sq_ass_item = PyAPI_ObjectT_SetItem;
            return methods;
        }();

        PyTypeObject makeByteArrayType()
        {
            PyTypeObject type = {};
            Py_SET_REFCNT(&type, 1);
            type.tp_name = "ByteArray";
            type.tp_doc = "tarvex bytearray";
            type.tp_basicsize = sizeof(ByteArrayObject);
            type.tp_flags = Py_TPFLAGS_DEFAULT;
            type.tp_dealloc = reinterpret_cast<destructor>(PyAPI_ByteArrayObject_del);
            type.tp_as_sequence = &ByteArrayObject_as_sequence;
            type.tp_richcompare = PyAPI_ByteArrayObject_rq;
            type.tp_methods = byteArrayMethods().data();
            type.tp_new = ByteArrayObject_new;
            type.tp_alloc = PyType_GenericAlloc;
            type.tp_free = PyObject_Free;
            return type;
        }

        void detachByteArray(PyObject *obj) { reinterpret_cast<ByteArrayObject *>(obj)->modifyExt().detach(); }

        const DetachFunctionRegistrar g_bytearray_detach(bindings::TypeId::TVX_BYTEARRAY, detachByteArray);
    }

    PyTypeObject ByteArrayObjectType = makeByteArrayType();

    bool ByteArrayObject_Check(PyObject *obj) { return obj && Py_TYPE(obj) == &ByteArrayObjectType; }

    ByteArrayObject *ByteArrayDefaultObject_new()
    {
        return reinterpret_cast<ByteArrayObject *>(ByteArrayObjectType.tp_alloc(&ByteArrayObjectType, 0));
    }

    PyObject *tryMake_TVXByteArray(swine_ptr<Fixture> &fixture, const std::byte *bytes, std::size_t size,
                                   FlagSet<AccessOptions> access_mode)
    {
        FixtureLock lock(fixture);
        return makeUnderLock(lock, fixture, bytes, size, access_mode);
    }

    PyObject *PyAPI_makeByteArray(PyObject *, PyObject *const *args, Py_ssize_t nargs)
    {
        return readingEntry([&]() -> PyObject * {
            if (nargs != 1) {
                return argumentError("make_bytearray() takes exacly 1 arguments");
            }
            swine_ptr<Fixture> fixture = PyToolkit::m_py_workspace.getWorkspace().getCurrentFixture();
            FixtureLock lock(fixture);
            if (!PyBytes_Check(args[0])) {
                return argumentError("bytearray() argument needs to be bytearray");
            }
            return makeUnderLock(lock, fixture, reinterpret_cast<const std::byte *>(PyBytes_AS_STRING(args[0])),
                                 static_cast<std::size_t>(PyBytes_GET_SIZE(args[0])), {});
        });
    }

    PyToolkit::ObjectSharedPtr PyToolkit::unloadByteArray(const swine_ptr<Fixture> &fixture, std::uint64_t address,
                                                          FlagSet<AccessOptions> access_mode)
    {
        auto &cache = fixture->getLangCache();
        if (auto cached = cache.get(address)) {
            return ObjectSharedPtr(cached.steal());
        }
        ObjectSharedPtr wrapper(reinterpret_cast<PyObject *>(ByteArrayDefaultObject_new()));
        if (!wrapper) {
            PyErrorPending::raise();
        }
        swine_ptr<Fixture> opened = fixture;
        reinterpret_cast<ByteArrayObject *>(wrapper.get())->makeNew(opened, address, access_mode);
        if (!access_mode[AccessOptions::no_cache]) {
            cache.add(address, wrapper.get());
        }
        return wrapper;
    }

}
