/*
 * Exposes stored byte arrays to Python as sequences of ints, by filling in the shared sequence
 * templates with the ByteArraySeq traits and adding the methods of bytes. A call enters through
 * readingEntry or mutatingEntry, and its body resolves the wrapper to the stored array with
 * arrayOf or modifyArrayOf. The text methods leave the stored data alone: they copy it into a
 * Python bytes object, call the method of that name on the copy, and store some of the results as
 * new arrays. New arrays are built in makeUnderLock, whose caller must already hold the fixture
 * lock, and are entered into the language cache there.
 */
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
#include "bindings/python/collections/PySequence.hpp"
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

        // What a ByteArray adds to the shared sequence protocol: one byte an
        // item, no item deletion, == only with another ByteArray; the stored
        // array refuses a read past its end itself.
        struct ByteArraySeq
        {
            using Stored = ByteArray;
            // A function rather than a stored pointer, because the type object is defined further
            // down and is itself built from templates that take this struct.
            static PyTypeObject &type() { return ByteArrayObjectType; }
            static constexpr std::uint64_t item_bytes = 1;
            static constexpr const char *index_error = nullptr;
            static constexpr const char *deletion_error = "ByteArray object doesn't support item deletion";
            static constexpr bool compares_native = false;
            static ObjectSharedPtr ownItems(PyObject *self);
        };

        // For reading; a body that changes the array goes through modifyArrayOf, which also
        // refuses a closed prefix.
        const ByteArray &arrayOf(PyObject *self) { return sequence::storedOf<ByteArraySeq>(self); }
        ByteArray &modifyArrayOf(PyObject *self) { return sequence::modifyStoredOf<ByteArraySeq>(self); }

        // The new wrapper of a stored byte array made under the caller's lock.
        PyObject *makeUnderLock(FixtureLock &lock, swine_ptr<Fixture> &fixture, const std::byte *bytes,
                                std::size_t size, FlagSet<AccessOptions> access_mode)
        {
            // The smart pointer owns the wrapper until the steal at the end, so a throw while the
            // array is being built releases it.
            ObjectSharedPtr wrapper(reinterpret_cast<PyObject *>(ByteArrayDefaultObject_new()));
            if (!wrapper) {
                return nullptr;
            }
            const ByteArray &array =
                sequence::buildStored<ByteArraySeq>(wrapper.get(), lock, fixture, bytes, size, access_mode);
            lock->onUpdated();
            // The entry pairs the stored address with the wrapper, so it can be made only once
            // buildStored has given the array its address.
            fixture->getLangCache().add(array.getAddress(), wrapper.get());
            return wrapper.steal();
        }

        // A new stored byte array in the current prefix holding the bytes object.
        PyObject *makeInCurrentPrefix(PyObject *bytes)
        {
            swine_ptr<Fixture> fixture = PyToolkit::m_py_workspace.getWorkspace().getCurrentFixture();
            FixtureLock lock(fixture);
            // The length comes from the object and not from a terminator, so zero bytes inside are
            // kept: b"a\0b" stores 3 bytes. The two macros do not test the type, so the argument
            // must already be known to be a bytes object.
            return makeUnderLock(lock, fixture, reinterpret_cast<const std::byte *>(PyBytes_AS_STRING(bytes)),
                                 static_cast<std::size_t>(PyBytes_GET_SIZE(bytes)), {});
        }

        // A Python bytes copy of the stored bytes.
        ObjectSharedPtr asPyObject(const ByteArray &array)
        {
            // The bytes are copied out of the store first and then into the Python object, so
            // later changes to the array do not show in the result.
            const std::vector<std::byte> bytes = array.bytes();
            // An empty array gives b"": the data pointer may then be null, which Python accepts
            // when the size is 0.
            ObjectSharedPtr copy(PyBytes_FromStringAndSize(reinterpret_cast<const char *>(bytes.data()),
                                                           static_cast<Py_ssize_t>(bytes.size())));
            if (!copy) {
                // Failure leaves as an exception and not as null, so callers use the result
                // without testing it.
                PyErrorPending::raise();
            }
            return copy;
        }

        // Its own bytes as they are now.
        ObjectSharedPtr ByteArraySeq::ownItems(PyObject *self) { return asPyObject(arrayOf(self)); }

        // ---- own methods ----

        PyObject *PyAPI_ObjectT_extend(PyObject *self, PyObject *const *args, Py_ssize_t nargs)
        {
            return mutatingEntry([&]() -> PyObject * {
                if (nargs != 1) {
                    return argumentError("extend() takes one argument.");
                }
                // A closed prefix is refused before the argument is looked at.
                modifyArrayOf(self);
                sequence::extendFrom<ByteArraySeq>(self, args[0]);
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
                // A bool passes, since it is a subclass of int: insert(True, 5) inserts at 1. An
                // object that merely offers __index__ is refused.
                if (!PyLong_Check(args[0])) {
                    return argumentError("insert() takes an integer as first argument");
                }
                ByteArray &array = modifyArrayOf(self);
                const Py_ssize_t given = PyLong_AsSsize_t(args[0]);
                // -1 is both a valid index and the mark of failure, so the error state decides. An
                // int too large for Py_ssize_t ends here with OverflowError and nothing inserted.
                if (given == -1 && PyErr_Occurred()) {
                    return nullptr;
                }
                const auto size = static_cast<Py_ssize_t>(array.size());
                // With size 5, -2 becomes 3, -9 becomes -4 and is then raised to 0, and 12 is
                // lowered to 5, which appends. The sum cannot overflow, since a negative number is
                // added to a size that is not negative.
                Py_ssize_t index = given < 0 ? given + size : given;
                index = index < 0 ? 0 : (index > size ? size : index);
                // Taken after the argument checks, so a call refused by them never starts a
                // change. The lock must then be held over both beginModify and the insert.
                FixtureLock lock(array.getFixture());
                array.beginModify(self);
                // The item is handed on as a Python object; turning it into a byte is left to the
                // stored array.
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
                    // An int beyond long long gives -1 with overflow set and no Python error, so
                    // it passes the next test and is caught by the range check after it.
                    const long long value = PyLong_AsLongLongAndOverflow(what, &overflow);
                    if (value == -1 && PyErr_Occurred()) {
                        return nullptr;
                    }
                    // The cast to unsigned lets one comparison cover both ends: 255 passes, 256
                    // fails, and -1 turns into the largest unsigned value and fails too.
                    if (overflow != 0 || static_cast<unsigned long long>(value) >= 256) {
                        PyErr_SetString(PyExc_ValueError, "byte must be in range(0, 256)");
                        return nullptr;
                    }
                    return PyLong_FromSize_t(array.count(static_cast<std::byte>(value)));
                }
                if (PyBytes_Check(what)) {
                    // The bytes object is read in place without a copy; it is immutable and the
                    // caller holds it for the whole call.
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
            // Serves both as the name in the method table and as the attribute looked up on the
            // bytes copy, so it must be spelled exactly as bytes spells it.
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

        // Python passes no method name to the C function, so each row of g_forwarded gets a
        // function of its own, with the row fixed at compile time by I. It is a reading entry even
        // when the result is stored, because self is only copied.
        template <std::size_t I> PyObject *ByteArray_forwarded(PyObject *self, PyObject *args, PyObject *kwargs)
        {
            return readingEntry([&]() -> PyObject * {
                constexpr Forwarded method = g_forwarded[I];
                ObjectSharedPtr copy = asPyObject(arrayOf(self));
                ObjectSharedPtr bound(PyObject_GetAttrString(copy.get(), method.m_name));
                if (!bound) {
                    // The error of bytes is replaced so that the message names ByteArray. This
                    // happens where the interpreter's bytes lacks a name in the table, as older
                    // ones lack removeprefix.
                    PyErr_Clear();
                    PyErr_Format(PyExc_AttributeError, "ByteArray object has no attribute '%s'", method.m_name);
                    return nullptr;
                }
                ObjectSharedPtr result(PyObject_Call(bound.get(), args, kwargs));
                // A null result leaves here with its error still set, and so does whatever the
                // table does not mark for storing. On b"ab", upper gives b"AB" and goes on to
                // become a stored array, find gives a plain int, and split gives a list whose
                // parts stay native bytes.
                if (!result || !method.m_makes_array || !PyBytes_Check(result.get())) {
                    return result.steal();
                }
                return makeInCurrentPrefix(result.get());
            });
        }

        // ---- type object ----

        using sequence::fastcall;

        // The doc string of the bytes method of that name.
        const char *bytesDoc(const char *name)
        {
            // Reads the static method table of bytes, so the text returned needs no copy and no
            // release. A name missing there gives null, which a method table accepts as no
            // documentation.
            for (const PyMethodDef *def = PyBytes_Type.tp_methods; def && def->ml_name; ++def) {
                if (std::strcmp(def->ml_name, name) == 0) {
                    return def->ml_doc;
                }
            }
            return nullptr;
        }

        // The comma fold runs left to right, so the rows keep the order of g_forwarded.
        template <std::size_t... I> void addForwarded(std::vector<PyMethodDef> &methods, std::index_sequence<I...>)
        {
            (methods.push_back({g_forwarded[I].m_name, fastcall(ByteArray_forwarded<I>),
                                METH_VARARGS | METH_KEYWORDS, bytesDoc(g_forwarded[I].m_name)}),
             ...);
        }

        std::vector<PyMethodDef> &byteArrayMethods()
        {
            // Built on the first call, so it is ready whenever the type object is initialised.
            // Python reads the methods through the raw data pointer, so the vector must live on
            // and never grow after this.
            static std::vector<PyMethodDef> methods = [] {
                std::vector<PyMethodDef> table;
                table.push_back({"append", fastcall(sequence::PyAPI_ObjectT_append<ByteArraySeq>), METH_FASTCALL,
                                 "Append an item to the container."});
                table.push_back({"extend", fastcall(PyAPI_ObjectT_extend), METH_FASTCALL,
                                 "Add the elements of a any iterable, to the end of the current BytesArray."});
                table.push_back({"insert", fastcall(PyAPI_ObjectT_Insert), METH_FASTCALL,
                                 "Insert the elements to position in ByteArray"});
                // The size given in the type of g_forwarded must match its rows: a spare row would
                // have a null name, which bytesDoc cannot pass to strcmp.
                addForwarded(table, std::make_index_sequence<g_forwarded.size()>());
                table.push_back({"count", fastcall(PyAPI_ByteArray_Count), METH_FASTCALL,
                                 "Count occurences of byte in ByteArray"});
                // The null name ends the table for Python, so new methods go above it.
                table.push_back({nullptr, nullptr, 0, nullptr});
                return table;
            }();
            return methods;
        }

        // Kept at namespace scope because the type object holds a pointer to it.
        PySequenceMethods ByteArrayObject_as_sequence = sequence::sequenceMethods<ByteArraySeq>(
            sequence::PyAPI_ObjectT_SetItem<ByteArraySeq>);

        PyTypeObject makeByteArrayType()
        {
            return sequence::typeObject<ByteArraySeq>("ByteArray", "tarvex bytearray", &ByteArrayObject_as_sequence,
                                                      byteArrayMethods().data());
        }

        const DetachFunctionRegistrar g_bytearray_detach(bindings::TypeId::TVX_BYTEARRAY,
                                                         sequence::detach<ByteArraySeq>);
    }

    PyTypeObject ByteArrayObjectType = makeByteArrayType();

    bool ByteArrayObject_Check(PyObject *obj) { return sequence::isStored<ByteArraySeq>(obj); }

    ByteArrayObject *ByteArrayDefaultObject_new() { return sequence::allocate<ByteArraySeq>(); }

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
            // Locked before the argument is tested, so a prefix that refuses the lock is reported
            // ahead of a wrong argument type.
            FixtureLock lock(fixture);
            if (!PyBytes_Check(args[0])) {
                return argumentError("bytearray() argument needs to be bytearray");
            }
            return makeUnderLock(lock, fixture, reinterpret_cast<const std::byte *>(PyBytes_AS_STRING(args[0])),
                                 static_cast<std::size_t>(PyBytes_GET_SIZE(args[0])), {});
        });
    }

    // Reaches an array that is already stored, by its address, where makeUnderLock creates a new
    // one.
    PyToolkit::ObjectSharedPtr PyToolkit::unloadByteArray(const swine_ptr<Fixture> &fixture, std::uint64_t address,
                                                          FlagSet<AccessOptions> access_mode)
    {
        return sequence::unload<ByteArraySeq>(fixture, address, access_mode);
    }

}
