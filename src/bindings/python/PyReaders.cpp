// Reading values from Python objects: configuration dicts, sequences, mappings
// and iterators, with the exact error of each.
#include <Python.h>

#include <limits>

#include "bindings/python/PyExceptions.hpp"
#include "bindings/python/PyToolkit.hpp"
#include "core/exception/ThrowIt.hpp"

namespace tvx::python
{

    namespace
    {
        // A failed CPython call is reported with the reader's own words; its error
        // is cleared so that a caller who swallows the failure is left with none.
        [[noreturn]] void failCall(const std::string &message)
        {
            PyErr_Clear();
            throwNow(THROWF(InputException) << message);
        }

        // For the key "name" holding a str the text is "Invalid type of: name. Integer expected
        // but got: str".
        [[noreturn]] void expectedInteger(const std::string &key, PyObject *value)
        {
            throwNow(THROWF(InputException) << "Invalid type of: " << key << ". Integer expected but got: "
                                            << Py_TYPE(value)->tp_name);
        }

        // A missing key passes through as an empty pointer, which the callers turn into nullopt.
        // bool is a subclass of int, so True is accepted and reads as 1.
        PyToolkit::ObjectSharedPtr integerValue(PyObject *dict, const std::string &key)
        {
            auto value = getValue(dict, key);
            if (value && !PyLong_Check(value.get())) {
                expectedInteger(key, value.get());
            }
            return value;
        }
    }

    // Subclasses of dict are accepted; null and any other type are refused. An empty result means
    // that the key is missing and is not an error.
    PyToolkit::ObjectSharedPtr getValue(PyObject *dict, const std::string &key)
    {
        if (!dict || !PyDict_Check(dict)) {
            throwNow(THROWF(InputException) << "Invalid type of object. Dictionary expected");
        }
        // The result is borrowed, so fromBorrowed takes a reference of its own; the value then
        // outlives a later change to the dict.
        PyObject *value = PyDict_GetItemString(dict, key.c_str());
        return PyToolkit::ObjectSharedPtr::fromBorrowed(value);
    }

    // A key that maps to None counts as present, because the test is on the pointer and not on the
    // value.
    bool PyToolkit::hasKey(PyObject *dict, const std::string &key) { return static_cast<bool>(getValue(dict, key)); }

    std::optional<long> PyToolkit::getLong(PyObject *dict, const std::string &key)
    {
        auto value = integerValue(dict, key);
        if (!value) {
            return std::nullopt;
        }
        const long result = PyLong_AsLong(value.get());
        // -1 is both a legal value and CPython's failure mark; only the pending error tells them
        // apart, so a stored -1 is returned as such.
        if (result == -1 && PyErr_Occurred()) {
            // Unlike failCall, this keeps the interpreter's own error set, so Python code sees the
            // original OverflowError.
            PyErrorPending::raise();
        }
        return result;
    }

    std::optional<unsigned long long> PyToolkit::getUnsignedLongLong(PyObject *dict, const std::string &key)
    {
        auto value = integerValue(dict, key);
        if (!value) {
            return std::nullopt;
        }
        const unsigned long long result = PyLong_AsUnsignedLongLong(value.get());
        // The failure mark is 2^64 - 1, itself a legal value, so the pending error decides here
        // too. A negative int fails and does not wrap round.
        if (result == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
            PyErrorPending::raise();
        }
        return result;
    }

    // Reads through unsigned long, which is wider than unsigned int on many platforms; the
    // conversion alone would then let larger values through, hence the second range test.
    std::optional<unsigned int> PyToolkit::getUnsignedInt(PyObject *dict, const std::string &key)
    {
        auto value = integerValue(dict, key);
        if (!value) {
            return std::nullopt;
        }
        const unsigned long result = PyLong_AsUnsignedLong(value.get());
        if (result == static_cast<unsigned long>(-1) && PyErr_Occurred()) {
            PyErrorPending::raise();
        }
        // Keeping the low 32 bits would read 2^32 + 5 as 5.
        if (result > std::numeric_limits<unsigned int>::max()) {
            PyErr_SetString(PyExc_OverflowError, "Python int too large to convert to C unsigned int");
            PyErrorPending::raise();
        }
        // The cast loses nothing after the test: 4294967295 passes, 4294967296 has already been
        // refused.
        return static_cast<unsigned int>(result);
    }

    // Stricter than the integer readers: the int 1 is refused here, while they accept True.
    std::optional<bool> PyToolkit::getBool(PyObject *dict, const std::string &key)
    {
        auto value = getValue(dict, key);
        if (!value) {
            return std::nullopt;
        }
        if (!PyBool_Check(value.get())) {
            throwNow(THROWF(InputException) << "Invalid type of: " << key << ". Boolean expected");
        }
        // True and False are single objects, so comparing addresses is enough.
        return value.get() == Py_True;
    }

    std::optional<std::string> PyToolkit::getString(PyObject *dict, const std::string &key)
    {
        auto value = getValue(dict, key);
        if (!value) {
            return std::nullopt;
        }
        if (!PyUnicode_Check(value.get())) {
            throwNow(THROWF(InputException) << "Invalid type of: " << key << ". String expected");
        }
        Py_ssize_t size = 0;
        // The buffer belongs to the str, so it is copied out before value lets go of it. Passing
        // the size keeps text after an embedded null character.
        const char *text = PyUnicode_AsUTF8AndSize(value.get(), &size);
        // Encoding can fail even for a real str, for instance on a lone surrogate.
        if (!text) {
            PyErrorPending::raise();
        }
        return std::string(text, static_cast<std::size_t>(size));
    }

    std::size_t PyToolkit::length(PyObject *obj)
    {
        const Py_ssize_t size = PySequence_Size(obj);
        // CPython reports failure as -1, which the cast below would turn into a huge length.
        if (size < 0) {
            failCall("Unable to get sequence length");
        }
        return static_cast<std::size_t>(size);
    }

    PyToolkit::ObjectSharedPtr PyToolkit::getItem(PyObject *sequence, std::size_t index)
    {
        // An index past the signed range would turn negative and count from the end.
        ObjectSharedPtr item(index > static_cast<std::size_t>(PY_SSIZE_T_MAX)
                                 ? nullptr
                                 : PySequence_GetItem(sequence, static_cast<Py_ssize_t>(index)));
        // For an index past the signed range no Python call was made and no error is set; clearing
        // in failCall is then harmless, and both cases give the same text.
        if (!item) {
            failCall("Unable to get sequence item at index " + std::to_string(index));
        }
        return item;
    }

    // Here a missing key is a failure, whereas getValue answers it with an empty pointer.
    PyToolkit::ObjectSharedPtr PyToolkit::getMappingItem(PyObject *mapping, PyObject *key)
    {
        ObjectSharedPtr item(PyObject_GetItem(mapping, key));
        if (!item) {
            failCall("Unable to get mapping item");
        }
        return item;
    }

    PyToolkit::ObjectSharedPtr PyToolkit::getIterator(PyObject *obj)
    {
        ObjectSharedPtr iterator(PyObject_GetIter(obj));
        if (!iterator) {
            failCall("Unable to get iterator");
        }
        return iterator;
    }

    // An empty result means the end and nothing else. For [1, 2] three calls give 1, 2 and empty.
    PyToolkit::ObjectSharedPtr PyToolkit::next(PyObject *iterator)
    {
        // PyIter_Next calls the iterator slot unchecked: a non-iterator would crash.
        if (!PyIter_Check(iterator)) {
            PyErr_Format(PyExc_TypeError, "'%.200s' object is not an iterator", Py_TYPE(iterator)->tp_name);
            PyErrorPending::raise();
        }
        ObjectSharedPtr item(PyIter_Next(iterator));
        // A raise is not the end: read as the end it would store a truncated collection.
        if (!item && PyErr_Occurred()) {
            PyErrorPending::raise();
        }
        return item;
    }

    // PyObject_RichCompareBool takes an object as equal to itself without calling __eq__, so a NaN
    // compared with the same NaN object gives true.
    bool PyToolkit::compare(PyObject *a, PyObject *b)
    {
        const int result = PyObject_RichCompareBool(a, b, Py_EQ);
        if (result < 0) {
            // An exception raised in a user's __eq__ is replaced by this text, because failCall
            // clears it.
            failCall("Comparison failed");
        }
        return result == 1;
    }

    // Points into the tuple's own storage: the items are borrowed, and the pointer is good only
    // while the tuple lives. The length is not given, and for an empty tuple there is no item to
    // read.
    PyObject **PyToolkit::unpackTuple(PyObject *obj)
    {
        if (!PyTuple_Check(obj)) {
            throwNow(THROWF(InputException) << "Invalid type in unpackTuple");
        }
        return &PyTuple_GET_ITEM(obj, 0);
    }

    // Entries must not be empty, since each is dereferenced to raise its count. The vector keeps
    // its own references.
    PyToolkit::ObjectSharedPtr PyToolkit::makeTuple(const std::vector<ObjectSharedPtr> &items)
    {
        ObjectSharedPtr tuple(PyTuple_New(static_cast<Py_ssize_t>(items.size())));
        if (!tuple) {
            PyErrorPending::raise();
        }
        for (std::size_t i = 0; i < items.size(); ++i) {
            PyObject *item = items[i].get();
            // PyTuple_SET_ITEM takes over a reference. Without the increment the tuple and the
            // vector would both release the same one.
            Py_INCREF(item);
            PyTuple_SET_ITEM(tuple.get(), static_cast<Py_ssize_t>(i), item);
        }
        return tuple;
    }

    PyToolkit::ObjectSharedPtr PyToolkit::makeTuple(std::vector<ObjectSharedPtr> &&items)
    {
        // The cast picks the copying overload above. If that throws, items has not been touched.
        ObjectSharedPtr tuple = makeTuple(static_cast<const std::vector<ObjectSharedPtr> &>(items));
        // Drops the vector's references, leaving the tuple to hold the objects.
        items.clear();
        return tuple;
    }

}
