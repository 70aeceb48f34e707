/*
 * Gives Python a static type over query results, with length, truth value, iteration, subscripts,
 * comparison and a signature as text. Once its arguments are checked, a call from Python locks the
 * API mutex and works inside runSafe, which stands between C++ exceptions and the interpreter. A
 * slice produces a new Python object around iterable.sliced(), while a tuple of indexes fetches
 * the items at once. The last functions carry the type to the rest of the program: one unwraps a
 * Python object, the other wraps an iterable read from bytes.
 */
#include "bindings/python/iter/PyObjectIterable.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "bindings/python/PyExceptions.hpp"
#include "bindings/python/PyToolkit.hpp"
#include "bindings/python/PyTypeManager.hpp"
#include "bindings/python/iter/PyObjectIterator.hpp"
#include "bindings/python/runSafe.hpp"
#include "core/exception/ThrowIt.hpp"
#include "core/utils/base32.hpp"
#include "workspace/Fixture.hpp"

namespace tvx::python
{

    using object_model::ObjectIterable;
    using object_model::SliceDef;

    namespace
    {
        // Unchecked cast: callers must know the type already, from the slot being called or from
        // PyObjectIterable_Check.
        PyObjectIterable *self_of(PyObject *obj) { return reinterpret_cast<PyObjectIterable *>(obj); }

        void PyObjectIterable_del(PyObject *self)
        {
            // With the toolkit no longer valid, neither the shared pointer nor the object's memory
            // is released.
            if (!PyToolkit::isValid()) {
                return;
            }
            {
                // The lock covers only the release of the native iterable and ends with the
                // braces; tp_free then runs without it.
                auto lock = PyToolkit::lockPyApi();
                PyObjectIterable::destroyExt(self_of(self));
            }
            Py_TYPE(self)->tp_free(self);
        }

        // runSafe deals in objects, so the size leaves the lambda through a captured variable and
        // None merely marks success. Python reads -1 as an error that has been set.
        Py_ssize_t PyAPI_PyObjectIterable_len(PyObject *self)
        {
            auto lock = PyToolkit::lockPyApi();
            Py_ssize_t size = -1;
            PyObject *done = runSafe([&]() -> PyObject * {
                const ObjectIterable &iterable = self_of(self)->ext();
                // Called for its effect only, ahead of the size: if it throws, the iterable is not
                // read at all.
                iterable.getFixture();
                size = static_cast<Py_ssize_t>(iterable.getSize());
                Py_RETURN_NONE;
            });
            if (!done) {
                return -1;
            }
            Py_DECREF(done);
            return size;
        }

        // 1 for a result with items, 0 for an empty one, -1 on error. empty() answers this without
        // asking for the size.
        int PyAPI_PyObjectIterable_bool(PyObject *self)
        {
            auto lock = PyToolkit::lockPyApi();
            int truth = -1;
            PyObject *done = runSafe([&]() -> PyObject * {
                const ObjectIterable &iterable = self_of(self)->ext();
                iterable.getFixture();
                truth = iterable.empty() ? 0 : 1;
                Py_RETURN_NONE;
            });
            if (!done) {
                return -1;
            }
            Py_DECREF(done);
            return truth;
        }

        PyObject *tryPyAPI_PyObjectIterable_iter(PyObject *self)
        {
            const ObjectIterable &iterable = self_of(self)->ext();
            iterable.getFixture();
            return makePyObjectIterator(iterable.iter());
        }

        PyObject *PyAPI_PyObjectIterable_iter(PyObject *self)
        {
            auto lock = PyToolkit::lockPyApi();
            return runSafe(tryPyAPI_PyObjectIterable_iter, self);
        }

        [[noreturn]] void throwInvalidSlice() { throwNow(THROWF(InputException) << "Invalid slice object"); }

        // The slice's bounds over a result whose size is asked for only when a
        // bound counts from the end.
        template <typename SizeFn> SliceDef PySlice_GetUnboundIndices(PyObject *slice, SizeFn &&size)
        {
            if (!PySlice_Check(slice)) {
                throwNow(THROWF(InputException) << "Expected a slice object");
            }
            Py_ssize_t start = 0;
            Py_ssize_t stop = 0;
            Py_ssize_t step = 0;
            // Fills in what the slice omits: with a positive step a missing start becomes 0, a
            // missing stop PY_SSIZE_T_MAX and a missing step 1. Bounds that are not integers fail
            // here, and the Python error is cleared so that the C++ exception replaces it.
            if (PySlice_Unpack(slice, &start, &stop, &step) < 0) {
                PyErr_Clear();
                throwInvalidSlice();
            }
            if (step == 0) {
                throwNow(THROWF(InputException) << "Slice step cannot be zero");
            }
            // Remembers the size, so a slice with two negative bounds asks for it once. Over ten
            // items [-3:-1] becomes start 7 and stop 9 with a single size() call, while [2:5]
            // makes none.
            std::optional<Py_ssize_t> known_size;
            auto sizeOf = [&] {
                if (!known_size) {
                    known_size = static_cast<Py_ssize_t>(size());
                }
                return *known_size;
            };
            // Noted before the bounds are adjusted. A stop at the maximum stands for no stop, so
            // [2:] keeps NO_STOP and needs no size.
            const bool unbounded = stop == PY_SSIZE_T_MAX;
            // A start further back than the first item is held at 0: over ten items -3 gives 7,
            // and -20 gives -10 and then 0.
            if (start < 0) {
                start = std::max<Py_ssize_t>(start + sizeOf(), 0);
            }
            if (stop < 0) {
                stop = std::max<Py_ssize_t>(stop + sizeOf(), 0);
            }
            if (step < 0) {
                throwNow(THROWF(InternalException) << "Reversed order iteration over tvx query results is not supported");
            }
            if (start > stop) {
                std::swap(start, stop);
            }
            SliceDef result;
            // Both bounds are zero or more by now, so the conversion to unsigned keeps their
            // values.
            result.m_start = static_cast<std::uint64_t>(start);
            result.m_stop = unbounded ? SliceDef::NO_STOP : static_cast<std::uint64_t>(stop);
            // PySlice_Unpack clamps the step to the Py_ssize_t range; a step past
            // 32 bits passes every item after the first.
            result.m_step = step > INT32_MAX ? INT32_MAX : static_cast<std::int32_t>(step);
            return result;
        }

        // Reads the whole key before it fetches anything, so a bad index fails with no item
        // loaded. The size and item macros do not check their argument: key must be a tuple, which
        // the caller has tested.
        PyObject *itemsAt(const ObjectIterable &iterable, PyObject *key)
        {
            const Py_ssize_t count = PyTuple_GET_SIZE(key);
            std::vector<std::uint64_t> indices;
            indices.reserve(static_cast<std::size_t>(count));
            for (Py_ssize_t i = 0; i < count; ++i) {
                PyObject *item = PyTuple_GET_ITEM(key, i);
                // bool is a subclass of int and passes, so True counts as index 1.
                if (!PyLong_Check(item)) {
                    throwNow(THROWF(InputException) << "Expected integer indexes in the tuple");
                }
                const unsigned long long index = PyLong_AsUnsignedLongLong(item);
                // The conversion signals failure by returning the largest unsigned value, which is
                // also a valid result, so only the error indicator tells them apart. A negative
                // index ends here with Python's OverflowError; it is not counted from the end.
                if (PyErr_Occurred()) {
                    PyErrorPending::raise();
                }
                indices.push_back(index);
            }
            // Owned by py_object, so an exception on the way releases the tuple together with the
            // items placed so far. Slots still empty are null, which the tuple's deallocation
            // accepts.
            py_object result(PyTuple_New(count));
            if (!result) {
                PyErrorPending::raise();
            }
            object_model::getItemsByIndices(iterable, indices, [&](std::uint32_t ordinal, PyObject *item) {
                // PyTuple_SET_ITEM takes over a reference, so one is added for it first. It
                // overwrites a slot without releasing what was there, so an ordinal must not come
                // twice.
                Py_INCREF(item);
                PyTuple_SET_ITEM(result.get(), ordinal, item);
            });
            return result.steal();
        }

        // A tuple yields a tuple of items and a slice yields another iterable. A bare integer is
        // neither: it[3] is refused, while it[3,] gives a tuple of one item.
        PyObject *tryPyObjectIterable_GetItemSlice(PyObject *self, PyObject *key)
        {
            const ObjectIterable &iterable = self_of(self)->ext();
            if (PyTuple_Check(key)) {
                return itemsAt(iterable, key);
            }
            if (!PySlice_Check(key)) {
                throwNow(THROWF(InputException)
                         << "Invalid subscript type for ObjectIterable: " << PyToolkit::getTypeName(key));
            }
            const SliceDef slice = PySlice_GetUnboundIndices(key, [&] { return iterable.getSize(); });
            // A default slice returns the same object and builds no copy. The reference is added
            // because the caller of a subscript owns its result.
            if (slice.isDefault()) {
                Py_INCREF(self);
                return self;
            }
            return makePyObjectIterable(iterable.sliced(slice));
        }

        PyObject *PyAPI_PyObjectIterable_GetItemSlice(PyObject *self, PyObject *key)
        {
            auto lock = PyToolkit::lockPyApi();
            return runSafe(tryPyObjectIterable_GetItemSlice, self, key);
        }

        // The arguments come as a plain array of borrowed references. Their number and type are
        // checked before the lock, since that needs only the Python object; the exact type check
        // is also what makes the cast of args[0] valid.
        PyObject *PyAPI_PyObjectIterable_compare(PyObject *self, PyObject *const *args, Py_ssize_t nargs)
        {
            if (nargs != 1) {
                PyErr_SetString(PyExc_TypeError, "Expected exactly one argument");
                return nullptr;
            }
            if (!PyObjectIterable_Check(args[0])) {
                PyErr_SetString(PyExc_TypeError, "Expected an ObjectIterable");
                return nullptr;
            }
            auto lock = PyToolkit::lockPyApi();
            return runSafe([&]() -> PyObject * {
                return PyFloat_FromDouble(self_of(self)->ext().compareTo(self_of(args[0])->ext()));
            });
        }

        PyObject *PyAPI_PyObjectIterable_signature(PyObject *self, PyObject *)
        {
            auto lock = PyToolkit::lockPyApi();
            return runSafe([&]() -> PyObject * {
                const std::vector<std::byte> signature = self_of(self)->ext().getSignature();
                // Base32 spends one character on 5 bits: a signature of 32 bytes is 256 bits and
                // takes 52 characters before padding, and the buffer then has 65. The extra one
                // keeps the buffer from being empty when there are no bytes.
                std::vector<char> text(signature.size() * 2 + 1);
                const std::size_t length = base32_encode(reinterpret_cast<const unsigned char *>(signature.data()),
                                                         signature.size(), text.data());
                // Uses the length reported by the encoder, since the buffer is larger than the
                // text.
                return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(length));
            });
        }

        // With METH_FASTCALL the function has another signature than PyCFunction, hence the double
        // cast. Python chooses the way of calling by the flag alone, so the flag and the signature
        // must be changed together. The null entry ends the table.
        PyMethodDef g_methods[] = {
            {"compare", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(PyAPI_PyObjectIterable_compare)),
             METH_FASTCALL, "Compare two iterables"},
            {"signature", PyAPI_PyObjectIterable_signature, METH_NOARGS, "Get the signature of the query"},
            {nullptr, nullptr, 0, nullptr},
        };

        // Keeps `if result:` from falling back to the length, which would ask for the size.
        PyNumberMethods g_number_methods = [] {
            PyNumberMethods methods = {};
            methods.nb_bool = PyAPI_PyObjectIterable_bool;
            return methods;
        }();

        // The mapping slot receives the key as it was written, be it a slice or a tuple, whereas a
        // sequence slot would get only an integer. The null entry means that items cannot be
        // assigned or deleted.
        PyMappingMethods g_mapping_methods = {PyAPI_PyObjectIterable_len, PyAPI_PyObjectIterable_GetItemSlice,
                                              nullptr};

        PyTypeObject makeType()
        {
            PyTypeObject type = {};
            // The type is static and holds one reference to itself, so it is not deallocated.
            // PyType_Ready must run on it before the first object is made.
            Py_SET_REFCNT(&type, 1);
            type.tp_name = "ObjectIterable";
            type.tp_doc = "tarvex object iterable";
            type.tp_basicsize = sizeof(PyObjectIterable);
            // Py_TPFLAGS_BASETYPE is left out, so Python code cannot subclass the type and the
            // exact comparison in PyObjectIterable_Check misses nothing.
            type.tp_flags = Py_TPFLAGS_DEFAULT;
            type.tp_dealloc = PyObjectIterable_del;
            type.tp_as_number = &g_number_methods;
            type.tp_as_mapping = &g_mapping_methods;
            type.tp_iter = PyAPI_PyObjectIterable_iter;
            type.tp_methods = g_methods;
            type.tp_new = PyObjectIterable_new;
            type.tp_alloc = PyType_GenericAlloc;
            type.tp_free = PyObject_Free;
            return type;
        }
    }

    PyTypeObject PyObjectIterableType = makeType();

    bool PyObjectIterable_Check(PyObject *obj) { return obj && Py_TYPE(obj) == &PyObjectIterableType; }

    PyObject *PyObjectIterable_new(PyTypeObject *type, PyObject *, PyObject *)
    {
        PyObject *obj = type->tp_alloc(type, 0);
        if (obj) {
            // The memory from tp_alloc is only zeroed; initExt must set up the member before m_ext
            // is assigned or read.
            PyObjectIterable::initExt(self_of(obj));
        }
        return obj;
    }

    PyObjectIterable *PyObjectIterableDefault_new()
    {
        return self_of(PyObjectIterable_new(&PyObjectIterableType, nullptr, nullptr));
    }

    // The Python object shares ownership of the iterable from here on. Null means that the
    // allocation failed, with the Python error set and the parameter's share released on return.
    PyObject *makePyObjectIterable(std::shared_ptr<ObjectIterable> iterable)
    {
        PyObjectIterable *obj = PyObjectIterableDefault_new();
        if (obj) {
            obj->m_ext = std::move(iterable);
        }
        return reinterpret_cast<PyObject *>(obj);
    }

}

namespace tvx::python
{

    // The reference comes from inside obj and adds no Python reference, so the caller must keep
    // obj alive while using it.
    const object_model::ObjectIterable &PyTypeManager::extractObjectIterable(PyObject *obj) const
    {
        if (!PyObjectIterable_Check(obj)) {
            throwNow(THROWF(InputException) << "Expected an ObjectIterable object");
        }
        return self_of(obj)->ext();
    }

}

namespace tvx::python
{

    PyToolkit::ObjectSharedPtr PyToolkit::deserializeObjectIterable(const swine_ptr<Fixture> &fixture,
                                                                    std::vector<std::byte>::const_iterator &at,
                                                                    std::vector<std::byte>::const_iterator end)
    {
        std::shared_ptr<ObjectIterable> iterable = ObjectIterable::deserialize(fixture, at, end);
        ObjectSharedPtr result(makePyObjectIterable(std::move(iterable)));
        // Turns a failed allocation into an exception, so a caller that gets a result does not
        // have to test it for null.
        if (!result) {
            PyErrorPending::raise();
        }
        return result;
    }

}
