/*
 * Implements the Python List type over the stored list. Most of the behaviour comes from shared
 * sequence templates, which the traits struct ListSeq adapts; the code here adds pop, remove,
 * clear, copy, subscripts, + and *, and then assembles the type objects. Python calls arrive in
 * slot functions that run their body inside readingEntry or mutatingEntry. Methods that change a
 * list in place take the fixture lock and call beginModify before the change. New lists are
 * allocated as an unbound wrapper, built in the fixture under its lock and then entered into the
 * language cache.
 */
#include "bindings/python/collections/PyList.hpp"

#include <vector>

#include "bindings/python/PyExceptions.hpp"
#include "bindings/python/PyToolkit.hpp"
#include "bindings/python/PyWorkspace.hpp"
#include "bindings/python/TypeId.hpp"
#include "bindings/python/Utils.hpp"
#include "bindings/python/UtilsEntry.hpp"
#include "bindings/python/collections/PySequence.hpp"
#include "core/exception/ThrowIt.hpp"
#include "object_model/LangCache.hpp"
#include "object_model/value/o_typed_item.hpp"
#include "workspace/AtomicContext.hpp"
#include "workspace/Fixture.hpp"
#include "workspace/FixtureLock.hpp"
#include "workspace/Workspace.hpp"

namespace tvx::python
{

    using object_model::List;
    using object_model::o_typed_item;

    namespace
    {
        using ObjectSharedPtr = PyToolkit::ObjectSharedPtr;

        // What a List adds to the shared sequence protocol: typed items, item
        // deletion, == with a native list; the stored list refuses a read past
        // its end itself.
        struct ListSeq
        {
            using Stored = List;
            using Iterator = object_model::ListIterator;
            // Handed out by reference, since the type objects are defined further down, after the
            // tables that are built from these traits.
            static PyTypeObject &type() { return ListObjectType; }
            static PyTypeObject &iteratorType() { return ListIteratorObjectType; }
            // The size of one stored item, the same value that the size checks below pass on when
            // they refuse a list too large to store.
            static constexpr std::uint64_t item_bytes = sizeof(o_typed_item);
            static constexpr const char *index_error = nullptr;
            static constexpr const char *deletion_error = nullptr;
            static constexpr bool compares_native = true;
            // True for Python lists and classes derived from list, but not for tuples or other
            // sequences.
            static bool isNative(PyObject *obj) { return PyList_Check(obj); }
            static constexpr const char *native_not_iterable = "argument must be a sequence";
            static constexpr const char *text_open = "[";
            static constexpr const char *text_close = "]";
            // Copies the items into a native list that has its own references, so later changes to
            // the stored List do not alter it. A failed walk leaves a Python error set, which is
            // carried on as an exception, so the result is never null.
            static ObjectSharedPtr ownItems(PyObject *self)
            {
                ObjectSharedPtr items(PySequence_List(self));
                if (!items) {
                    PyErrorPending::raise();
                }
                return items;
            }
        };

        using sequence::fastcall;

        // Two ways to reach the stored list: this one for reading, and modifyListOf for methods
        // that go on to change it.
        const List &listOf(PyObject *self) { return sequence::storedOf<ListSeq>(self); }
        List &modifyListOf(PyObject *self) { return sequence::modifyStoredOf<ListSeq>(self); }

        // A new List in the source's prefix holding a copy of its items.
        ObjectSharedPtr copyList(PyObject *self)
        {
            const List &source = listOf(self);
            // Allocated before the lock is taken, so running out of memory leaves the prefix
            // untouched. The smart pointer frees the wrapper if a later step throws.
            ObjectSharedPtr wrapper(reinterpret_cast<PyObject *>(ListDefaultObject_new()));
            if (!wrapper) {
                PyErrorPending::raise();
            }
            swine_ptr<Fixture> fixture = source.getFixture();
            FixtureLock lock(fixture);
            const List &copy = sequence::buildStored<ListSeq>(wrapper.get(), lock, fixture, source);
            // Building and marking the prefix as updated happen under the same lock. The copy
            // enters the cache after that, when its address is known and its items are in place.
            lock->onUpdated();
            fixture->getLangCache().add(copy.getAddress(), wrapper.get());
            return wrapper;
        }

        // A new empty List in the prefix of `self`.
        ObjectSharedPtr emptyListBeside(PyObject *self)
        {
            swine_ptr<Fixture> fixture = listOf(self).getFixture();
            // With a count of 0 the argument array is not read, so null is fine here.
            ObjectSharedPtr made(tryMake_TVXList(fixture, nullptr, 0, {}));
            if (!made) {
                PyErrorPending::raise();
            }
            return made;
        }

        // ---- methods ----

        PyObject *PyAPI_ObjectT_extend(PyObject *self, PyObject *const *args, Py_ssize_t nargs)
        {
            return mutatingEntry([&]() -> PyObject * {
                if (nargs != 1) {
                    return argumentError("extend() takes one argument.");
                }
                sequence::extendFrom<ListSeq>(self, args[0]);
                Py_RETURN_NONE;
            });
        }

        // Without an argument takes the last item: in a list of 3 that is index 2. An argument of
        // -1 becomes 18446744073709551615 as unsigned and is refused as out of range.
        PyObject *PyAPI_ObjectT_pop(PyObject *self, PyObject *const *args, Py_ssize_t nargs)
        {
            return mutatingEntry([&]() -> PyObject * {
                if (nargs > 1) {
                    return argumentError("pop() takes zero or one argument.");
                }
                List &list = modifyListOf(self);
                // A negative index is not counted from the end: as unsigned it is
                // out of range (and so is size - 1 of an empty list).
                std::uint64_t index = list.size() - 1;
                if (nargs == 1) {
                    const long long given = PyLong_AsLongLong(args[0]);
                    // -1 is both a legal value and the error mark of PyLong_AsLongLong, so only a
                    // set Python error tells them apart.
                    if (given == -1 && PyErr_Occurred()) {
                        return nullptr;
                    }
                    index = static_cast<std::uint64_t>(given);
                }
                // Taken after the argument has been read, so a bad argument returns without
                // locking the prefix or starting a modification.
                FixtureLock lock(list.getFixture());
                list.beginModify(self);
                // The caller receives the reference to the removed item.
                return list.pop(lock, index).steal();
            });
        }

        PyObject *PyAPI_ObjectT_remove(PyObject *self, PyObject *const *args, Py_ssize_t nargs)
        {
            return mutatingEntry([&]() -> PyObject * {
                if (nargs != 1) {
                    return argumentError("remove() takes one argument.");
                }
                List &list = modifyListOf(self);
                // The position is looked up first and used for the removal below. Nothing may
                // change the list between the two, or the number would name another item.
                const std::uint64_t index = list.index(args[0]);
                FixtureLock lock(list.getFixture());
                list.beginModify(self);
                list.swapAndPop(lock, {index});
                Py_RETURN_NONE;
            });
        }

        PyObject *PyAPI_ListObject_clear(PyObject *self, PyObject *const *, Py_ssize_t)
        {
            return mutatingEntry([&]() -> PyObject * {
                List &list = modifyListOf(self);
                FixtureLock lock(list.getFixture());
                list.beginModify(self);
                list.clear(lock);
                Py_RETURN_NONE;
            });
        }

        PyObject *PyAPI_ListObject_copy(PyObject *self, PyObject *const *, Py_ssize_t)
        {
            // Enters as a read because `self` is not changed. The new List is written under the
            // lock that copyList takes itself.
            return readingEntry([&]() -> PyObject * { return copyList(self).steal(); });
        }

        // ---- sequence and mapping slots ----

        PyObject *itemsAtIndexes(const List &list, PyObject *indexes)
        {
            // Works in two passes: the first turns all indexes into checked positions, the second
            // fetches the items. One bad index therefore fails the call before any item is loaded.
            const Py_ssize_t count = PyTuple_GET_SIZE(indexes);
            const std::uint64_t size = list.size();
            std::vector<std::uint64_t> positions;
            positions.reserve(static_cast<std::size_t>(count));
            for (Py_ssize_t i = 0; i < count; ++i) {
                PyObject *key = PyTuple_GET_ITEM(indexes, i);
                // Python's bool is a kind of int, so True passes this check and stands for index
                // 1.
                if (!PyLong_Check(key)) {
                    throwNow(THROWF(InputException) << "Expected integer indexes in the tuple");
                }
                long long index = PyLong_AsLongLong(key);
                if (index == -1 && PyErr_Occurred()) {
                    return nullptr;
                }
                // Counts from the end once. With 5 items, -1 becomes 4, while -6 becomes -1 and is
                // refused by the range check.
                if (index < 0) {
                    index += static_cast<long long>(size);
                }
                // The test for a negative value must come first: the cast would otherwise turn it
                // into a huge number.
                if (index < 0 || static_cast<std::uint64_t>(index) >= size) {
                    PyErr_SetString(PyExc_IndexError, "list index out of range");
                    return nullptr;
                }
                positions.push_back(static_cast<std::uint64_t>(index));
            }
            ObjectSharedPtr result(PyList_New(count));
            if (!result) {
                return nullptr;
            }
            for (Py_ssize_t i = 0; i < count; ++i) {
                // PyList_SET_ITEM takes over the reference, hence the steal. Should getItem throw
                // halfway, the list is freed with its remaining slots still null, which Python
                // allows.
                PyList_SET_ITEM(result.get(), i, list.getItem(positions[static_cast<std::size_t>(i)]).steal());
            }
            return result.steal();
        }

        PyObject *itemsOfSlice(const List &list, PyObject *slice)
        {
            Py_ssize_t start = 0;
            Py_ssize_t stop = 0;
            Py_ssize_t step = 0;
            // Fills in the defaults for parts left out and fails with an error set for a step of
            // 0.
            if (PySlice_Unpack(slice, &start, &stop, &step) < 0) {
                return nullptr;
            }
            // Cuts the bounds to the list's size and returns the number of items. For [::-2] on 5
            // items start becomes 4, stop -1 and the count 3, which gives the positions 4, 2 and
            // 0.
            const Py_ssize_t count =
                PySlice_AdjustIndices(static_cast<Py_ssize_t>(list.size()), &start, &stop, step);
            ObjectSharedPtr result(PyList_New(count));
            if (!result) {
                return nullptr;
            }
            // The loop runs by the count and not by comparing with stop, so it works for negative
            // steps too. The last addition may move `at` outside the list, but that position is
            // not read.
            for (Py_ssize_t i = 0, at = start; i < count; ++i, at += step) {
                PyList_SET_ITEM(result.get(), i, list.getItem(static_cast<std::uint64_t>(at)).steal());
            }
            return result.steal();
        }

        // Out of line, so that the frame of an int subscript (the common one)
        // stays small.
        [[gnu::noinline]] PyObject *itemsOfOtherKey(const List &list, PyObject *key)
        {
            if (PyTuple_Check(key)) {
                return itemsAtIndexes(list, key);
            }
            if (PySlice_Check(key)) {
                return itemsOfSlice(list, key);
            }
            throwNow(THROWF(InputException) << "Invalid index type: " << PyToolkit::getTypeName(key));
        }

        PyObject *PyAPI_ListObject_GetItemSlice(PyObject *self, PyObject *key)
        {
            return readingEntry([&]() -> PyObject * {
                const List &list = listOf(self);
                if (!PyLong_Check(key)) {
                    return itemsOfOtherKey(list, key);
                }
                long long index = PyLong_AsLongLong(key);
                if (index == -1 && PyErr_Occurred()) {
                    return nullptr;
                }
                if (index < 0) {
                    // No range check here: with 5 items, -6 becomes -1, which the cast turns into
                    // a huge position, and getItem refuses it like any other position past the
                    // end.
                    index += static_cast<long long>(list.size());
                }
                return list.getItem(static_cast<std::uint64_t>(index)).steal();
            });
        }

        // ---- comparison, iteration, text ----

        // ---- concatenation and repetition: the List is the left operand ----

        PyObject *PyAPI_ListObject_add(PyObject *self, PyObject *other)
        {
            // Python also calls this slot when the List is the right operand, and then `self` is
            // the other object. NotImplemented lets Python go on and raise its own TypeError if
            // nothing else fits.
            if (!ListObject_Check(self)) {
                Py_RETURN_NOTIMPLEMENTED;
            }
            return readingEntry([&]() -> PyObject * {
                // Refused before the copy is made: a sum that cannot be stored leaves nothing behind.
                const List &list = listOf(self);
                refuseUnstorable(*list.getFixture(), list.size(), lengthHint(other), sizeof(o_typed_item));
                ObjectSharedPtr copy = copyList(self);
                // Extends the copy, so `self` stays as it was, also when `other` is the same List.
                // If the walk over `other` fails, the copy is dropped with its pointer.
                sequence::extendFrom<ListSeq>(copy.get(), other);
                return copy.steal();
            });
        }

        // As Python's: a count of 0 or less gives an empty list; so does an empty
        // list, without a pass for each count.
        PyObject *PyAPI_ListObject_multiply(PyObject *self, PyObject *count)
        {
            // Needed for 3 * list, where `self` is the number and must not be read as a List.
            if (!ListObject_Check(self)) {
                Py_RETURN_NOTIMPLEMENTED;
            }
            return readingEntry([&]() -> PyObject * {
                const long long n = PyLong_AsLongLong(count);
                if (n == -1 && PyErr_Occurred()) {
                    return nullptr;
                }
                if (n <= 0 || listOf(self).size() == 0) {
                    return emptyListBeside(self).steal();
                }
                const List &list = listOf(self);
                refuseUnstorableRepeat(*list.getFixture(), list.size(), static_cast<std::uint64_t>(n),
                                       sizeof(o_typed_item));
                ObjectSharedPtr copy = copyList(self);
                // Starts at 1 because the copy is already the first repetition. It reads from
                // `self` and not from the growing copy, so 2 items times 3 go 2, 4, 6; reading
                // from the copy would double it each time.
                for (long long i = 1; i < n; ++i) {
                    sequence::extendFrom<ListSeq>(copy.get(), self);
                }
                return copy.steal();
            });
        }

        // ---- type objects ----

        PyMethodDef ListObject_methods[] = {
            {"append", fastcall(sequence::PyAPI_ObjectT_append<ListSeq>), METH_FASTCALL,
             "Append an item to the container."},
            {"pop", fastcall(PyAPI_ObjectT_pop), METH_FASTCALL, "Removes the element at the specified position."},
            {"clear", fastcall(PyAPI_ListObject_clear), METH_FASTCALL, "Clears all items from the container."},
            {"copy", fastcall(PyAPI_ListObject_copy), METH_FASTCALL, "Returns a copy of the list."},
            {"count", fastcall(sequence::PyAPI_ObjectT_count<ListSeq>), METH_FASTCALL,
             "Returns the number of elements with the specified value."},
            {"extend", fastcall(PyAPI_ObjectT_extend), METH_FASTCALL,
             "Add the elements of a list (or any iterable), to the end of the current list."},
            {"index", fastcall(sequence::PyAPI_ObjectT_index<ListSeq>), METH_FASTCALL,
             "Returns the index of the first element with the specified value."},
            {"remove", fastcall(PyAPI_ObjectT_remove), METH_FASTCALL, "Removes first element with the specified value."},
            {nullptr, nullptr, 0, nullptr},
        };

        // Slots that are not set stay null. With no in-place add, += also goes through nb_add and
        // binds the name to a new List instead of changing the old one.
        PyNumberMethods ListObject_as_number = [] {
            PyNumberMethods methods = {};
            methods.nb_add = PyAPI_ListObject_add;
            methods.nb_multiply = PyAPI_ListObject_multiply;
            return methods;
        }();

        PySequenceMethods ListObject_as_sequence =
            sequence::sequenceMethods<ListSeq>(sequence::PyAPI_ObjectT_SetItem<ListSeq>);

        // The third slot, assignment by key, is null. Python then sends an integer assignment or
        // deletion to the sequence slot above, and refuses to assign to a slice.
        PyMappingMethods ListObject_as_mapping = {sequence::PyAPI_ObjectT_len<ListSeq>, PyAPI_ListObject_GetItemSlice,
                                                  nullptr};

        // The type keeps pointers to the method tables above, so these must live as long as the
        // type does; they are static for that reason.
        PyTypeObject makeListType()
        {
            PyTypeObject type = sequence::iterableTypeObject<ListSeq>("List", "tarvex indexed collection object",
                                                                      &ListObject_as_sequence, ListObject_methods);
            type.tp_as_number = &ListObject_as_number;
            type.tp_as_mapping = &ListObject_as_mapping;
            return type;
        }

        // Registers at program start, through its constructor, how a List is detached, so that the
        // generic detachObject can find it by type id.
        const DetachFunctionRegistrar g_list_detach(bindings::TypeId::TVX_LIST, sequence::detach<ListSeq>);
    }

    PyTypeObject ListObjectType = makeListType();
    PyTypeObject ListIteratorObjectType =
        sequence::iteratorTypeObject<ListSeq>("tarvex.ListIterator", "tarvex list iterator");

    bool ListObject_Check(PyObject *obj) { return sequence::isStored<ListSeq>(obj); }

    // The wrapper has no stored list yet. It must go through buildStored before its contents are
    // used.
    ListObject *ListDefaultObject_new() { return sequence::allocate<ListSeq>(); }

    // `n` is 0 for an empty list or 1 for a list filled from args[0]. Returns a new reference, or
    // null with the error set when the wrapper cannot be allocated; later failures leave as
    // exceptions, for which callers need an entry wrapper such as readingEntry.
    PyObject *tryMake_TVXList(swine_ptr<Fixture> &fixture, PyObject *const *args, std::size_t n,
                              FlagSet<AccessOptions> access_mode)
    {
        PyToolkit::ObjectSharedPtr wrapper(reinterpret_cast<PyObject *>(ListDefaultObject_new()));
        if (!wrapper) {
            return nullptr;
        }
        auto *list_object = reinterpret_cast<ListObject *>(wrapper.get());
        {
            FixtureLock lock(fixture);
            // Refused before the empty list is made: a refused list leaves nothing behind.
            if (n == 1) {
                refuseUnstorable(*fixture, 0, lengthHint(args[0]), sizeof(o_typed_item));
            }
            // Makes the list empty. The lock ends with this block, and the items are added after
            // it.
            sequence::buildStored<ListSeq>(wrapper.get(), lock, fixture, access_mode);
        }
        if (n == 1) {
            sequence::extendFrom<ListSeq>(wrapper.get(), args[0]);
        }
        // Comes last, so a list whose filling failed is not entered into the cache.
        fixture->getLangCache().add(list_object->ext().getAddress(), wrapper.get());
        return wrapper.steal();
    }

    PyObject *PyAPI_makeList(PyObject *, PyObject *const *args, Py_ssize_t nargs)
    {
        return readingEntry([&]() -> PyObject * {
            // Refuses more than one argument before the cast below, which leaves exactly the two
            // counts that tryMake_TVXList handles.
            if (nargs > 1) {
                return argumentError("list() takes exactly one or zero argument");
            }
            swine_ptr<Fixture> fixture = PyToolkit::m_py_workspace.getWorkspace().getCurrentFixture();
            return tryMake_TVXList(fixture, args, static_cast<std::size_t>(nargs), {});
        });
    }

    // The unnamed parameter is accepted to fit the common signature and is not used: for a List
    // the address alone is passed on.
    PyToolkit::ObjectSharedPtr PyToolkit::unloadList(const swine_ptr<Fixture> &fixture, std::uint64_t address,
                                                     std::uint16_t, FlagSet<AccessOptions> access_mode)
    {
        return sequence::unload<ListSeq>(fixture, address, access_mode);
    }

}
