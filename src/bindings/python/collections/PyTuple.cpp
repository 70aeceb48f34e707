/*
 * Makes stored tuples out of Python iterables and gives them their Python types by binding the
 * shared sequence templates to a small trait, TupleSeq. A call of tuple() picks the current
 * prefix, allocates an unbound wrapper, takes the prefix lock, then creates a record of fixed
 * length in the wrapper and fills it by index. An argument that reports a length is streamed
 * straight into the record, and one that does not is collected first, since the length must be
 * known when the record is made. The wrapper must be bound to its record before its address can be
 * read for the language cache, which is the last step.
 */
#include "bindings/python/collections/PyTuple.hpp"

#include <limits>
#include <vector>

#include "bindings/python/PyExceptions.hpp"
#include "bindings/python/PyToolkit.hpp"
#include "bindings/python/PyWorkspace.hpp"
#include "bindings/python/TypeId.hpp"
#include "bindings/python/Utils.hpp"
#include "bindings/python/UtilsEntry.hpp"
#include "bindings/python/collections/PySequence.hpp"
#include "object_model/LangCache.hpp"
#include "object_model/value/o_typed_item.hpp"
#include "workspace/AtomicContext.hpp"
#include "workspace/Fixture.hpp"
#include "workspace/FixtureLock.hpp"
#include "workspace/Workspace.hpp"

namespace tvx::python
{

    using object_model::Tuple;

    namespace
    {
        using ObjectSharedPtr = PyToolkit::ObjectSharedPtr;

        // What a Tuple adds to the shared sequence protocol: its own text for a
        // read past the end, == with a native tuple; no change after it is made.
        struct TupleSeq
        {
            using Stored = Tuple;
            using Iterator = object_model::TupleIterator;
            static PyTypeObject &type() { return TupleObjectType; }
            static PyTypeObject &iteratorType() { return TupleIteratorObjectType; }
            static constexpr const char *index_error = "tuple index out of range";
            static constexpr bool compares_native = true;
            // Also true for subclasses of tuple, such as a named tuple.
            static bool isNative(PyObject *obj) { return PyTuple_Check(obj); }
            static constexpr const char *native_not_iterable = "argument must be an iterable";
            // One item shows without a trailing comma.
            static constexpr const char *text_open = "(";
            static constexpr const char *text_close = ")";
        };

        using sequence::fastcall;

        const Tuple &tupleOf(PyObject *self) { return sequence::storedOf<TupleSeq>(self); }

        // The stored tuple of `count` items in the wrapper, under the lock.
        Tuple &makeStored(PyObject *wrapper, FixtureLock &lock, swine_ptr<Fixture> &fixture, std::size_t count,
                          FlagSet<AccessOptions> access_mode)
        {
            // The count is final here: the fill functions only set items at indexes below it and
            // have no way to append, so callers must know it first.
            return sequence::buildStored<TupleSeq>(wrapper, lock, fixture, Tuple::tag_new_tuple(), count, access_mode);
        }

        // Stores what the iterator yields into a tuple of the reported length:
        // a surplus item fails in setItem ("Index out of range: "), a shortfall
        // here, so that no item is left unset.
        void fillFromIterator(PyObject *wrapper, FixtureLock &lock, swine_ptr<Fixture> &fixture, PyObject *iterator,
                              std::size_t length, FlagSet<AccessOptions> access_mode)
        {
            Tuple &tuple = makeStored(wrapper, lock, fixture, length, access_mode);
            // Both the next index and the number of items stored so far. With length 3, an
            // iterator yielding two items leaves it at 2 and the check after the loop raises; one
            // yielding four reaches setItem with index 3, which refuses it.
            std::size_t stored = 0;
            while (ObjectSharedPtr item = PyToolkit::next(iterator)) {
                tuple.setItem(lock, stored, std::move(item));
                ++stored;
            }
            if (stored < length) {
                PyErr_SetString(PyExc_RuntimeError, "tuple() argument yielded fewer items than its length");
                // Throws with the error just set, so the caller's owning pointer drops the wrapper
                // and the partly filled tuple with it.
                PyErrorPending::raise();
            }
        }

        // An argument without a length: its items are collected first.
        void fillFromBuffer(PyObject *wrapper, FixtureLock &lock, swine_ptr<Fixture> &fixture, PyObject *iterator,
                            FlagSet<AccessOptions> access_mode)
        {
            // Holds a reference to each item until the record is filled. A generator of three
            // items gives a record of 3 with indexes 0 to 2 set; an empty one gives a tuple of
            // length 0.
            std::vector<ObjectSharedPtr> items;
            while (ObjectSharedPtr item = PyToolkit::next(iterator)) {
                items.push_back(std::move(item));
            }
            Tuple &tuple = makeStored(wrapper, lock, fixture, items.size(), access_mode);
            for (std::size_t i = 0; i < items.size(); ++i) {
                tuple.setItem(lock, i, items[i]);
            }
        }

        // ---- type objects ----

        PyMethodDef TupleObject_methods[] = {
            {"count", fastcall(sequence::PyAPI_ObjectT_count<TupleSeq>), METH_FASTCALL,
             "Returns the number of elements with the specified value."},
            {"index", fastcall(sequence::PyAPI_ObjectT_index<TupleSeq>), METH_FASTCALL,
             "Returns the index of the first element with the specified value."},
            {nullptr, nullptr, 0, nullptr},
        };

        PySequenceMethods TupleObject_as_sequence = sequence::sequenceMethods<TupleSeq>(nullptr);

        PyTypeObject makeTupleType()
        {
            // The type is given the addresses of the two tables above, so they need static storage
            // and must last as long as the type.
            return sequence::iterableTypeObject<TupleSeq>("Tuple", "tarvex tuple", &TupleObject_as_sequence,
                                                          TupleObject_methods);
        }

        // A stored tuple never changes: its record is dropped and mapped anew.
        const DetachFunctionRegistrar g_tuple_detach(bindings::TypeId::TVX_TUPLE, sequence::detach<TupleSeq>);
    }

    PyTypeObject TupleObjectType = makeTupleType();
    PyTypeObject TupleIteratorObjectType =
        sequence::iteratorTypeObject<TupleSeq>("tarvex.TupleIterator", "tarvex tuple iterator");

    bool TupleObject_Check(PyObject *obj) { return sequence::isStored<TupleSeq>(obj); }

    TupleObject *TupleDefaultObject_new() { return sequence::allocate<TupleSeq>(); }

    PyObject *tryMake_TVXTuple(swine_ptr<Fixture> &fixture, PyObject *const *args, std::size_t n,
                               FlagSet<AccessOptions> access_mode)
    {
        if (n > 1) {
            PyErr_SetString(PyExc_TypeError, "tuple() expected at most 1 argument");
            return nullptr;
        }
        // Owns the new object until steal(), so each early return or exception below drops it.
        // Being declared before the lock, it is destroyed after the lock is released.
        ObjectSharedPtr wrapper(reinterpret_cast<PyObject *>(TupleDefaultObject_new()));
        if (!wrapper) {
            return nullptr;
        }
        FixtureLock lock(fixture);
        if (n == 0) {
            makeStored(wrapper.get(), lock, fixture, 0, access_mode);
        } else {
            // Taken before the length is asked for, so a non-iterable ends here with the
            // interpreter's own error and no record made.
            ObjectSharedPtr iterator(PyObject_GetIter(args[0]));
            if (!iterator) {
                return nullptr;
            }
            // Negative when the argument has no length or its length method raises: a list of
            // three gives 3, a generator gives -1.
            const Py_ssize_t length = PyObject_Size(args[0]);
            if (length < 0) {
                // The failed length query left an error pending, which must not survive into a
                // successful return.
                PyErr_Clear();
                fillFromBuffer(wrapper.get(), lock, fixture, iterator.get(), access_mode);
            } else {
                // A count past the record's is the tuple's own refusal; one it can
                // hold may still need more room than the prefix has.
                if (static_cast<std::uint64_t>(length) <= std::numeric_limits<std::uint32_t>::max()) {
                    // Runs before the record is made and before an item is drawn. The cast cannot
                    // wrap, since negative lengths took the other branch; 4294967295 is still
                    // checked here, while 4294967296 goes straight on to the creation of the
                    // record.
                    refuseUnstorable(*fixture, 0, static_cast<std::uint64_t>(length), sizeof(object_model::o_typed_item));
                }
                // The length is only what the argument reports; the iterator decides what is
                // stored, and a mismatch fails there.
                fillFromIterator(wrapper.get(), lock, fixture, iterator.get(), static_cast<std::size_t>(length),
                                 access_mode);
            }
        }
        // Entered only once every item is set and while the lock is still held, so the cache never
        // hands out a half-filled tuple.
        fixture->getLangCache().add(tupleOf(wrapper.get()).getAddress(), wrapper.get());
        return wrapper.steal();
    }

    PyObject *PyAPI_makeTuple(PyObject *, PyObject *const *args, Py_ssize_t nargs)
    {
        return readingEntry([&]() -> PyObject * {
            // Read on each call, so a tuple goes to the prefix that is current when tuple() runs.
            swine_ptr<Fixture> fixture = PyToolkit::m_py_workspace.getWorkspace().getCurrentFixture();
            return tryMake_TVXTuple(fixture, args, static_cast<std::size_t>(nargs), {});
        });
    }

    // Goes from a stored address back to a Python object through the shared sequence code; the
    // unnamed 16-bit argument plays no part for tuples.
    PyToolkit::ObjectSharedPtr PyToolkit::unloadTuple(const swine_ptr<Fixture> &fixture, std::uint64_t address,
                                                      std::uint16_t, FlagSet<AccessOptions> access_mode)
    {
        return sequence::unload<TupleSeq>(fixture, address, access_mode);
    }

}
