/*
 * Helpers shared by the Python collection types: stepwise comparison, membership and text over any
 * iterable, and checks that turn down an oversized collection before it is written. The iterating
 * functions go through nextOf, which throws when an iterator raises, so their callers must expect
 * an exception as well as a return value. Both size checks widen their item count to 128 bits and
 * hand it to refuseBytes, which compares the resulting bytes with what roomOf reports. lengthHint
 * supplies a count before iteration starts.
 */
#include "bindings/python/Utils.hpp"

#include <Python.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <limits>

#include "bindings/python/PyExceptions.hpp"
#include "bindings/python/PyToolkit.hpp"
#include "core/exception/ThrowIt.hpp"
#include "core/memory/Prefix.hpp"
#include "core/storage/BDevStorage.hpp"
#include "workspace/Fixture.hpp"

namespace tvx::python
{

    namespace
    {
        using ObjectSharedPtr = PyToolkit::ObjectSharedPtr;

        // Whatever error the attempt raised is dropped in favour of the InputException, so no
        // Python error is left standing beside it.
        ObjectSharedPtr iteratorOf(PyObject *obj)
        {
            ObjectSharedPtr iterator(PyObject_GetIter(obj));
            if (!iterator) {
                PyErr_Clear();
                throwNow(THROWF(InputException) << "argument must be an iterable");
            }
            return iterator;
        }

        // The next item, empty at the end; a raising iterator throws.
        ObjectSharedPtr nextOf(PyObject *iterator)
        {
            ObjectSharedPtr item(PyIter_Next(iterator));
            // PyIter_Next returns null both at the end and on failure; only the error indicator
            // tells them apart.
            if (!item && PyErr_Occurred()) {
                PyErrorPending::raise();
            }
            return item;
        }
    }

    // Both sides advance before either is tested, which is how a length difference shows: for [1,
    // 2] against [1, 2, 3] the third round has no item of its own but gets 3, and the answer is
    // false. The other iterator is consumed as far as the walk goes.
    bool has_all_elements_same(PyObject *self, PyObject *other_iterator)
    {
        ObjectSharedPtr own = iteratorOf(self);
        for (;;) {
            ObjectSharedPtr mine = nextOf(own.get());
            ObjectSharedPtr theirs = nextOf(other_iterator);
            if (!mine || !theirs) {
                return !mine && !theirs;
            }
            // The call treats an object as equal to itself without running its comparison, so the
            // same NaN object on both sides does not count as a difference.
            const int differ = PyObject_RichCompareBool(mine.get(), theirs.get(), Py_NE);
            if (differ < 0) {
                PyErrorPending::raise();
            }
            if (differ) {
                return false;
            }
        }
    }

    // Stops at the first item not contained; an empty `other` gives true.
    bool has_all_elements_in_collection(PyObject *collection, PyObject *other,
                                        bool (*contains)(PyObject *collection, PyObject *item))
    {
        ObjectSharedPtr iterator = iteratorOf(other);
        while (ObjectSharedPtr item = nextOf(iterator.get())) {
            if (!contains(collection, item.get())) {
                return false;
            }
        }
        return true;
    }

    PyObject *itemsText(PyObject *self, const char *open, const char *close)
    {
        const int entered = Py_ReprEnter(self);
        // Positive means this object's text is already being built further up the stack, so a list
        // containing itself shows "[...]" at the inner place; negative means an error is set.
        if (entered != 0) {
            return entered > 0 ? PyUnicode_FromFormat("%s...%s", open, close) : nullptr;
        }
        // Undoes Py_ReprEnter on every way out, including a throw from nextOf. Left entered, the
        // object would print as "..." from then on in this thread.
        struct Leave
        {
            PyObject *m_self;
            ~Leave() { Py_ReprLeave(m_self); }
        } leave {self};
        ObjectSharedPtr parts(PyList_New(0));
        // Skipped if the list could not be made, so the one null test below covers both failures
        // with the error already set.
        ObjectSharedPtr iterator(parts ? PyObject_GetIter(self) : nullptr);
        if (!iterator) {
            return nullptr;
        }
        while (ObjectSharedPtr item = nextOf(iterator.get())) {
            ObjectSharedPtr text(PyObject_Repr(item.get()));
            if (!text || PyList_Append(parts.get(), text.get()) < 0) {
                return nullptr;
            }
        }
        ObjectSharedPtr separator(PyUnicode_FromString(", "));
        ObjectSharedPtr joined(separator ? PyUnicode_Join(separator.get(), parts.get()) : nullptr);
        // With "[" and "]", the items 1 and 'a' give "[1, 'a']", and no items give "[]".
        return joined ? PyUnicode_FromFormat("%s%U%s", open, joined.get(), close) : nullptr;
    }

    void refuseClosedPrefix() { throwNow(THROWF(InternalException) << "Object instance inaccessible"); }

    namespace
    {
        [[noreturn]] void refuseCount()
        {
            PyErr_SetString(PyExc_OverflowError, "too many items to store");
            PyErrorPending::raise();
        }

        // Bytes the prefix's file could still grow into; none known for a storage
        // without a file.
        std::optional<std::uint64_t> roomOf(Fixture &fixture)
        {
            const auto *storage = dynamic_cast<const BDevStorage *>(&fixture.getPrefix().getStorage());
            if (!storage) {
                return std::nullopt;
            }
            const std::string &path = storage->getPath();
            struct statvfs fs {};
            if (::statvfs(path.c_str(), &fs) != 0) {
                return std::nullopt;
            }
            struct stat file {};
            // The file's present size counts as room because the byte totals compared with it
            // include items already stored. With 5 GiB free and a 10 GiB file the room is 15 GiB;
            // if the size cannot be read, only the free space counts.
            const std::uint64_t own = ::stat(path.c_str(), &file) == 0 ? static_cast<std::uint64_t>(file.st_size) : 0;
            // Multiplied in 128 bits so that a huge file system cannot wrap the result; the return
            // clamps it to the 64-bit maximum.
            const unsigned __int128 room = static_cast<unsigned __int128>(fs.f_bavail) * fs.f_frsize + own;
            return room > std::numeric_limits<std::uint64_t>::max() ? std::numeric_limits<std::uint64_t>::max()
                                                                     : static_cast<std::uint64_t>(room);
        }

        void refuseBytes(Fixture &fixture, unsigned __int128 items, std::uint64_t item_bytes)
        {
            constexpr auto max_count = static_cast<unsigned __int128>(std::numeric_limits<Py_ssize_t>::max());
            if (items > max_count) {
                refuseCount();
            }
            // Cannot overflow: with a 64-bit Py_ssize_t the count is below 2^63 and the item size
            // below 2^64.
            const unsigned __int128 bytes = items * item_bytes;
            // Below this the file system is not asked (two system calls): such a
            // result is no runaway, and a full disk fails the commit's writes.
            constexpr unsigned __int128 unchecked = std::uint64_t {64} << 20;
            // For 8-byte items, 8388608 of them make exactly 64 MiB and pass here; one more leads
            // to the file system query.
            if (bytes <= unchecked) {
                return;
            }
            const std::optional<std::uint64_t> room = roomOf(fixture);
            // When the room is unknown, the size is let through.
            if (room && bytes > *room) {
                PyErr_NoMemory();
                PyErrorPending::raise();
            }
        }
    }

    void refuseUnstorable(Fixture &fixture, std::uint64_t current, std::uint64_t added, std::uint64_t item_bytes)
    {
        // An operation that adds nothing is accepted however large the collection already is.
        if (added == 0) {
            return;
        }
        // Widened before adding, since the sum of two 64-bit counts could wrap to a small number.
        refuseBytes(fixture, static_cast<unsigned __int128>(current) + added, item_bytes);
    }

    void refuseUnstorableRepeat(Fixture &fixture, std::uint64_t size, std::uint64_t count, std::uint64_t item_bytes)
    {
        // `count` is the total number of copies, not the extra ones: 3 items with count 4 are
        // checked as 12. An empty collection or a count of at most 1 brings no growth.
        if (size == 0 || count <= 1) {
            return;
        }
        refuseBytes(fixture, static_cast<unsigned __int128>(size) * count, item_bytes);
    }

    std::uint64_t lengthHint(PyObject *iterable)
    {
        const Py_ssize_t hint = PyObject_LengthHint(iterable, 0);
        if (hint < 0) {
            // A length too large for the interpreter is too large to store.
            if (PyErr_ExceptionMatches(PyExc_OverflowError)) {
                PyErr_Clear();
                refuseCount();
            }
            // Any other error is discarded, and a 0 passed on as `added` makes refuseUnstorable
            // return at once.
            PyErr_Clear();
            return 0;
        }
        return static_cast<std::uint64_t>(hint);
    }

}
