/*
 * Gives Python read-only tuple, set and dict views over containers packed inside a stored root
 * object. A view keeps its root and a location, not a pointer: each operation takes the API lock,
 * refreshes the prefix, resolves and checks the record anew, and converts elements one at a time.
 * Converting or comparing an element may run Python code that moves or releases the mapping, so
 * raw references must not be used past that point. EmbeddedPosition carries a walk across such
 * gaps with an index and a byte offset tied to the location's generation. Iterators hold the view,
 * which in turn holds the root.
 */
#include "bindings/python/embedded/PyEmbeddedCollections.hpp"

#include <Python.h>

#include <cmath>
#include <string>
#include <type_traits>
#include <utility>

#include "bindings/python/MemoTypeCheck.hpp"
#include "bindings/python/PyExceptions.hpp"
#include "bindings/python/PyToolkit.hpp"
#include "bindings/python/runSafe.hpp"
#include "core/exception/ThrowIt.hpp"
#include "object_model/dict/o_py_dict.hpp"
#include "object_model/object/ObjectImmutableImpl.hpp"
#include "object_model/object/o_embedded_object.hpp"
#include "object_model/set/o_py_set.hpp"
#include "object_model/tuple/o_py_tuple.hpp"
#include "workspace/Fixture.hpp"

namespace tvx::python
{

    using object_model::o_dict;
    using object_model::o_dict_pair;
    using object_model::o_embedded_object;
    using object_model::o_py_dict;
    using object_model::o_py_set;
    using object_model::o_py_tuple;
    using object_model::o_set;
    using object_model::o_tuple;
    using object_model::o_tuple_item;
    using object_model::PackedCheck;
    using Element = o_tuple_item::Element;

    namespace
    {
        // The three check functions are handed to resolve() by the ref classes below. Each
        // measures its container with reads bounded by allocation_end and has nested embedded
        // payloads checked by the same PackedCheck, returning the container's size in bytes.
        std::size_t checkTuple(const std::byte *at, const std::byte *allocation_end)
        {
            PackedCheck check(allocation_end, &object_model::checkNestedEmbeddedPayload);
            return o_tuple<false>::checkedSizeOf(at, allocation_end, check);
        }

        std::size_t checkSet(const std::byte *at, const std::byte *allocation_end)
        {
            PackedCheck check(allocation_end, &object_model::checkNestedEmbeddedPayload);
            return o_set::checkedSizeOf(at, allocation_end, check);
        }

        std::size_t checkDict(const std::byte *at, const std::byte *allocation_end)
        {
            PackedCheck check(allocation_end, &object_model::checkNestedEmbeddedPayload);
            return o_dict::checkedSizeOf(at, allocation_end, check);
        }

        const std::byte *bytesOf(const void *at) { return static_cast<const std::byte *>(at); }

        // Before a read: the root's prefix refreshed when it was updated (which may
        // release the mapping: the record is resolved after it).
        void refresh(const EmbeddedLocation &location) { location.openFixture()->refreshIfUpdated(); }

        // An element as a Python object; views with the same root for nested ones.
        py_object unloadItem(const EmbeddedLocation &location, const o_tuple_item &item)
        {
            // The fixture stays open in this local for the whole conversion, and the item's own
            // size bounds the bytes that are passed on.
            auto fixture = location.openFixture();
            return PyToolkit::unloadEmbeddedInstance(fixture, location.rootObject(), bytesOf(&item), item.sizeOf());
        }

        // Items and pairs vary in length and lie back to back, so the only way to the next one is
        // to read the size of the current one. These two functions are the step argument of seek
        // and advance, and must match the container being walked.
        std::size_t itemStep(const std::byte *at) { return reinterpret_cast<const o_tuple_item *>(at)->sizeOf(); }
        std::size_t pairStep(const std::byte *at) { return reinterpret_cast<const o_dict_pair *>(at)->sizeOf(); }

        // The entry at pos.m_index, walked from `first` unless the byte offset noted
        // for this check of the container still holds.
        const std::byte *seek(const std::byte *base, const std::byte *first, EmbeddedPosition &pos,
                              std::uint32_t generation, std::size_t (*step)(const std::byte *))
        {
            // A walk costs one step per skipped entry. With items starting 8 bytes after base and
            // sizes 16 and 24, index 2 is found at 8 + 16 + 24 = 48, and that offset is noted. As
            // long as the generation stays the same, the next call returns base + 48 without
            // walking.
            if (!pos.m_cached || pos.m_generation != generation) {
                const std::byte *at = first;
                for (std::uint32_t i = 0; i < pos.m_index; ++i) {
                    at += step(at);
                }
                // The offset is counted from the container and not from its first entry, so it can
                // be added to a base address resolved later, when the mapping may be elsewhere.
                pos.m_byte_offset = static_cast<std::uint64_t>(at - base);
                pos.m_generation = generation;
                pos.m_cached = true;
            }
            return base + pos.m_byte_offset;
        }

        // Moves the position past the entry at `at` by reading that entry's size, so it must run
        // while the record is still mapped. It leaves the generation as seek set it: if the
        // container is checked again afterwards, the next seek sees the difference and walks from
        // the front. An entry of 8 bytes at offset 48 leads to offset 56 and an index one higher.
        void advance(EmbeddedPosition &pos, const std::byte *base, const std::byte *at,
                     std::size_t (*step)(const std::byte *))
        {
            pos.m_byte_offset = static_cast<std::uint64_t>(at + step(at) - base);
            ++pos.m_index;
        }

        // Runs the body for a slot that returns a C value; `failed` with the
        // Python error set when it fails.
        template <typename R, typename F> R runSafeValue(R failed, F &&body)
        {
            R result = failed;
            PyObject *done = runSafe([&]() -> PyObject * {
                result = body();
                // The failure value alone does not prove a failure, so the error indicator
                // decides. Null is then returned to runSafe, which makes the outer function return
                // `failed`.
                if (result == failed && PyErr_Occurred()) {
                    return nullptr;
                }
                // None merely stands for success here, since runSafe deals in objects; the
                // reference is given back below and the real result travels in `result`.
                Py_RETURN_NONE;
            });
            if (!done) {
                return failed;
            }
            Py_DECREF(done);
            return result;
        }

        // Returns a std::string copy because the UTF-8 buffer belongs to the temporary text object
        // and ends with it. A failing __repr__, or text that has no UTF-8 form such as a lone
        // surrogate, leaves by exception with the Python error still set.
        std::string reprOf(PyObject *obj)
        {
            py_object text(PyObject_Repr(obj));
            const char *utf8 = text ? PyUnicode_AsUTF8(text.get()) : nullptr;
            if (!utf8) {
                PyErrorPending::raise();
            }
            return utf8;
        }

        // The length is passed explicitly, so text with embedded null characters is kept whole.
        PyObject *newText(const std::string &text)
        {
            return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
        }

        // A plain cast without a type check: the caller must know that the object was made with
        // wrapper W. The slot functions know it because their type object was built for that
        // wrapper.
        template <typename W> W *wrapperOf(PyObject *self) { return reinterpret_cast<W *>(self); }

        template <typename W> void destroyView(PyObject *self)
        {
            // When the toolkit is no longer valid, neither the record nor the object's memory is
            // released.
            if (!PyToolkit::isValid()) {
                return;
            }
            // The collector must stop seeing the object before its record is destroyed, or a
            // collection could traverse a half-destroyed view.
            if (PyObject_GC_IsTracked(self)) {
                PyObject_GC_UnTrack(self);
            }
            {
                // The lock covers only the destruction of the record and is released before the
                // object's memory is freed.
                auto lock = PyToolkit::lockPyApi();
                wrapperOf<W>(self)->destroyExt();
            }
            Py_TYPE(self)->tp_free(self);
        }

        template <typename W> int traverseRoot(PyObject *self, visitproc visit, void *arg)
        {
            // makeView allocates the object first and fills it afterwards, so the collector may
            // meet a view without a record; there is nothing to visit then.
            if (wrapperOf<W>(self)->hasExt()) {
                Py_VISIT(wrapperOf<W>(self)->ext().rootObject());
            }
            return 0;
        }

        // The iterators' counterpart of traverseRoot. An iterator refers to its view and reaches
        // the root through it, so it reports the view.
        template <typename W> int traverseView(PyObject *self, visitproc visit, void *arg)
        {
            if (wrapperOf<W>(self)->hasExt()) {
                Py_VISIT(wrapperOf<W>(self)->ext().view());
            }
            return 0;
        }

        // PyType_Ready needs a running interpreter, while the type objects are filled during
        // static initialisation. It is therefore put off until the first view of a type is made,
        // and the flag keeps later calls from repeating it.
        PyTypeObject &ready(PyTypeObject &type)
        {
            if (!(type.tp_flags & Py_TPFLAGS_READY) && PyType_Ready(&type) < 0) {
                PyErrorPending::raise();
            }
            return type;
        }

        template <typename W, typename... Args> py_object makeView(PyTypeObject &type, Args &&...args)
        {
            // The record is built before the Python object exists, so a throwing constructor
            // leaves nothing to clean up. Its type is deduced from what ext() of the wrapper
            // returns.
            std::remove_cvref_t<decltype(std::declval<W>().ext())> ref(std::forward<Args>(args)...);
            ready(type);
            py_object view(type.tp_alloc(&type, 0));
            if (!view) {
                PyErrorPending::raise();
            }
            // The moved-in record completes the view. From here on the view's deallocator is
            // responsible for destroying it.
            wrapperOf<W>(view.get())->makeNew(std::move(ref));
            return view;
        }

        // Fills what the five types of this file have in common; the callers add the slots that
        // differ. No tp_new is set, so Python code cannot call these types to make an instance,
        // and makeView remains the way to create one.
        PyTypeObject baseType(const char *name, const char *doc, Py_ssize_t size, destructor dealloc,
                              traverseproc traverse)
        {
            PyTypeObject type = {};
            // A static type object owns one reference to itself, as PyVarObject_HEAD_INIT would
            // have given it.
            Py_SET_REFCNT(&type, 1);
            type.tp_name = name;
            type.tp_doc = doc;
            type.tp_basicsize = size;
            // The GC flag, the traverse function and PyObject_GC_Del belong together: the flag
            // puts a collector header in front of the object, and freeing has to account for it.
            type.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC;
            type.tp_dealloc = dealloc;
            type.tp_traverse = traverse;
            type.tp_alloc = PyType_GenericAlloc;
            type.tp_free = PyObject_GC_Del;
            return type;
        }
    }

    // Each call resolves the location again with the matching check, so the reference returned is
    // meant for immediate use. Take it again after anything that may run Python code or refresh
    // the prefix, as the loops below do.
    const o_py_tuple &EmbeddedTupleRef::tuple() const { return o_py_tuple::__const_ref(m_location.resolve(checkTuple)); }
    const o_py_set &EmbeddedSetRef::set() const { return o_py_set::__const_ref(m_location.resolve(checkSet)); }
    const o_py_dict &EmbeddedDictRef::dict() const { return o_py_dict::__const_ref(m_location.resolve(checkDict)); }

    EmbeddedSetIteratorRef::EmbeddedSetIteratorRef(PyObject *view, std::uint32_t end)
        : m_view(py_object::fromBorrowed(view))
    {
        // The size seen when the iterator was made. The step function stops at this bound or at
        // the container's current size, whichever comes first.
        m_position.m_end = end;
    }

    EmbeddedDictIteratorRef::EmbeddedDictIteratorRef(PyObject *view, ItemKind kind, std::uint32_t end)
        : m_view(py_object::fromBorrowed(view))
        , m_kind(kind)
    {
        m_position.m_end = end;
    }

    // ---- tuple ----

    namespace
    {
        const EmbeddedTupleRef &tupleOf(PyObject *self) { return wrapperOf<EmbeddedTuple>(self)->ext(); }

        // The item at pos.m_index of the view's tuple, resolved now. REQUIRES: in range.
        const o_tuple_item &tupleItem(const EmbeddedTupleRef &ref, EmbeddedPosition &pos)
        {
            // One resolved tuple serves as both base and starting point, so the two addresses
            // given to seek belong to the same mapping.
            const auto &tuple = ref.tuple().tuple();
            return *reinterpret_cast<const o_tuple_item *>(seek(bytesOf(&tuple), bytesOf(tuple.beginOfItems()), pos,
                                                                ref.location().generation(), itemStep));
        }

        // Each item converted in order until `each` returns false (or fails).
        template <typename F> void forEachTupleItem(const EmbeddedTupleRef &ref, F &&each)
        {
            // A fresh position has index 0 and no cached offset, so the first seek starts at the
            // first item. The later rounds use the offset left by advance and avoid walking again.
            EmbeddedPosition pos;
            while (true) {
                // Refreshed and resolved anew in each round, since both the conversion and the
                // callback of the previous round may have run Python code.
                refresh(ref.location());
                const auto &tuple = ref.tuple().tuple();
                if (pos.m_index >= tuple.size()) {
                    return;
                }
                const o_tuple_item &item = tupleItem(ref, pos);
                // Stepped over first: the conversion may release the mapping.
                advance(pos, bytesOf(&tuple), bytesOf(&item), itemStep);
                py_object value = unloadItem(ref.location(), item);
                if (!each(value.get())) {
                    return;
                }
            }
        }

        Py_ssize_t PyAPI_EmbeddedTuple_len(PyObject *self)
        {
            auto lock = PyToolkit::lockPyApi();
            return runSafeValue<Py_ssize_t>(-1, [self]() -> Py_ssize_t {
                refresh(tupleOf(self).location());
                return tupleOf(self).tuple().tuple().size();
            });
        }

        // Serves indexing and also iteration and the in operator, as the type sets neither tp_iter
        // nor sq_contains and Python falls back to asking for 0, 1, 2 and so on until IndexError.
        // The exact exception type therefore matters: it is what ends a for loop.
        PyObject *PyAPI_EmbeddedTuple_GetItem(PyObject *self, Py_ssize_t i)
        {
            auto lock = PyToolkit::lockPyApi();
            return runSafe([self, i]() -> PyObject * {
                const EmbeddedTupleRef &ref = tupleOf(self);
                refresh(ref.location());
                const Py_ssize_t n = ref.tuple().tuple().size();
                // The interpreter has counted a negative index from the end
                // already: one still negative is out of range.
                const Py_ssize_t at = i;
                if (at < 0 || at >= n) {
                    PyErr_SetString(PyExc_IndexError, "tuple index out of range");
                    return nullptr;
                }
                // The position is local, so the items before the index are stepped over on each
                // call: index 5 takes five steps, and a loop over the whole tuple grows with the
                // square of its length.
                EmbeddedPosition pos;
                pos.m_index = static_cast<std::uint32_t>(at);
                return unloadItem(ref.location(), tupleItem(ref, pos)).steal();
            });
        }

        // Counts with Python equality over converted items. For (1, 1.0, True, 2) and the argument
        // 1 the comparisons give 1, 1, 1 and 0, so the result is 3.
        PyObject *EmbeddedTuple_count(PyObject *self, PyObject *const *args, Py_ssize_t nargs)
        {
            if (nargs != 1) {
                PyErr_SetString(PyExc_TypeError, "count() takes one argument.");
                return nullptr;
            }
            auto lock = PyToolkit::lockPyApi();
            return runSafe([&]() -> PyObject * {
                Py_ssize_t count = 0;
                forEachTupleItem(tupleOf(self), [&](PyObject *item) {
                    const int equal = PyObject_RichCompareBool(item, args[0], Py_EQ);
                    if (equal < 0) {
                        PyErrorPending::raise();
                    }
                    // Past the error test `equal` is 0 or 1, so it can be added directly.
                    count += equal;
                    return true;
                });
                return PyLong_FromSsize_t(count);
            });
        }

        // Finds the first equal item and stops the walk there. In (5, 7, 7) the value 7 fails at i
        // = 0 and matches at i = 1, so 1 is returned and the last item is not converted. Optional
        // start and stop arguments are not accepted.
        PyObject *EmbeddedTuple_index(PyObject *self, PyObject *const *args, Py_ssize_t nargs)
        {
            if (nargs != 1) {
                PyErr_SetString(PyExc_TypeError, "index() takes one argument.");
                return nullptr;
            }
            auto lock = PyToolkit::lockPyApi();
            return runSafe([&]() -> PyObject * {
                Py_ssize_t i = 0;
                Py_ssize_t found = -1;
                forEachTupleItem(tupleOf(self), [&](PyObject *item) {
                    const int equal = PyObject_RichCompareBool(item, args[0], Py_EQ);
                    if (equal < 0) {
                        PyErrorPending::raise();
                    }
                    if (equal) {
                        found = i;
                        return false;
                    }
                    ++i;
                    return true;
                });
                // -1 can only mean that no item matched, because a failed comparison has already
                // left through the exception.
                if (found < 0) {
                    PyErr_SetString(PyExc_ValueError, "tuple.index(x): x not in tuple");
                    return nullptr;
                }
                return PyLong_FromSsize_t(found);
            });
        }

        PyObject *PyAPI_EmbeddedTuple_str(PyObject *self)
        {
            auto lock = PyToolkit::lockPyApi();
            return runSafe([self]() -> PyObject * {
                std::string text = "(";
                std::uint32_t n = 0;
                forEachTupleItem(tupleOf(self), [&](PyObject *item) {
                    if (n++) {
                        text += ", ";
                    }
                    text += reprOf(item);
                    return true;
                });
                // A single item needs the trailing comma to read as a tuple: one item 5 gives
                // "(5,)", two give "(5, 7)", and an empty tuple gives "()".
                text += n == 1 ? ",)" : ")";
                return newText(text);
            });
        }

        // The entries take an argument array and a count, which is not the PyCFunction signature,
        // so METH_FASTCALL must stay with them for Python to call them correctly.
        PyMethodDef EmbeddedTuple_methods[] = {
            {"count", reinterpret_cast<PyCFunction>(reinterpret_cast<void *>(EmbeddedTuple_count)), METH_FASTCALL,
             nullptr},
            {"index", reinterpret_cast<PyCFunction>(reinterpret_cast<void *>(EmbeddedTuple_index)), METH_FASTCALL,
             nullptr},
            {nullptr, nullptr, 0, nullptr},
        };

        // The slots are filled by position: the first is sq_length and the fourth sq_item. A
        // function moved to another place would be called with the wrong signature.
        PySequenceMethods EmbeddedTuple_sequence = {
            PyAPI_EmbeddedTuple_len, nullptr, nullptr, PyAPI_EmbeddedTuple_GetItem, nullptr, nullptr, nullptr, nullptr,
            nullptr, nullptr,
        };

        // Adds to the common base what makes the view behave as a tuple. repr() and str() share
        // one function, so both show the items' repr.
        PyTypeObject makeTupleType()
        {
            PyTypeObject type = baseType("tarvex.EmbeddedTuple", "tarvex embedded immutable tuple view",
                                         sizeof(EmbeddedTuple), destroyView<EmbeddedTuple>,
                                         traverseRoot<EmbeddedTuple>);
            type.tp_as_sequence = &EmbeddedTuple_sequence;
            type.tp_methods = EmbeddedTuple_methods;
            type.tp_repr = PyAPI_EmbeddedTuple_str;
            type.tp_str = PyAPI_EmbeddedTuple_str;
            return type;
        }
    }

    PyTypeObject EmbeddedTupleType = makeTupleType();

    py_object makeEmbeddedTuple(PyObject *root, const o_py_tuple &stored)
    {
        return makeView<EmbeddedTuple>(EmbeddedTupleType, root, stored);
    }

    // ---- set ----

    namespace
    {
        const EmbeddedSetRef &setOf(PyObject *self) { return wrapperOf<EmbeddedSet>(self)->ext(); }

        // The next element converted, or null at the end (no error).
        py_object unloadEmbeddedSetItem(const EmbeddedSetRef &ref, EmbeddedPosition &pos)
        {
            refresh(ref.location());
            const o_set &set = ref.set().set();
            // Both bounds are tested: m_end fixes the length of this iteration, and the current
            // size keeps the walk inside the record that was resolved just now.
            if (pos.m_index >= pos.m_end || pos.m_index >= set.size()) {
                return {};
            }
            const std::byte *at = seek(bytesOf(&set), bytesOf(set.beginOfItems()), pos, ref.location().generation(),
                                       itemStep);
            // The position moves on before the conversion, while the record is still mapped. If
            // the conversion then fails, this element counts as passed and the next call goes on
            // with the one after it.
            advance(pos, bytesOf(&set), at, itemStep);
            return unloadItem(ref.location(), *reinterpret_cast<const o_tuple_item *>(at));
        }

        template <typename F> void forEachSetItem(const EmbeddedSetRef &ref, F &&each)
        {
            EmbeddedPosition pos;
            refresh(ref.location());
            // m_end has to be set before the first step, since unloadEmbeddedSetItem treats an
            // index at or past it as the end.
            pos.m_end = ref.set().set().size();
            // An empty py_object ends the loop. A failed conversion does not look like the end,
            // because it leaves by exception.
            while (auto value = unloadEmbeddedSetItem(ref, pos)) {
                if (!each(value.get())) {
                    return;
                }
            }
        }

        Py_ssize_t PyAPI_EmbeddedSet_len(PyObject *self)
        {
            auto lock = PyToolkit::lockPyApi();
            return runSafeValue<Py_ssize_t>(-1, [self]() -> Py_ssize_t {
                refresh(setOf(self).location());
                return setOf(self).set().set().size();
            });
        }

        // Compares x with the elements one after another by Python equality and stops at the first
        // match, so the cost grows with the size of the set. The return values 1, 0 and -1 are
        // those sq_contains asks for.
        int PyAPI_EmbeddedSet_contains(PyObject *self, PyObject *x)
        {
            auto lock = PyToolkit::lockPyApi();
            return runSafeValue<int>(-1, [&]() -> int {
                bool found = false;
                forEachSetItem(setOf(self), [&](PyObject *item) {
                    const int equal = PyObject_RichCompareBool(item, x, Py_EQ);
                    if (equal < 0) {
                        PyErrorPending::raise();
                    }
                    found = equal != 0;
                    return !found;
                });
                return found ? 1 : 0;
            });
        }

        PyObject *PyAPI_EmbeddedSet_iter(PyObject *self)
        {
            auto lock = PyToolkit::lockPyApi();
            return runSafe([self]() -> PyObject * {
                refresh(setOf(self).location());
                // The size is taken once here and becomes the iterator's fixed end; the elements
                // themselves are read as the iteration goes.
                const std::uint32_t end = setOf(self).set().set().size();
                return makeView<EmbeddedSetIterator>(EmbeddedSetIteratorType, self, end).steal();
            });
        }

        PyObject *PyAPI_EmbeddedSet_str(PyObject *self)
        {
            auto lock = PyToolkit::lockPyApi();
            return runSafe([self]() -> PyObject * {
                std::string text;
                forEachSetItem(setOf(self), [&](PyObject *item) {
                    // The empty text doubles as the mark for the first element, which gets the
                    // opening brace. No elements leave it empty, and the result is "set()", since
                    // "{}" would read as a dict.
                    text += text.empty() ? "{" : ", ";
                    text += reprOf(item);
                    return true;
                });
                return newText(text.empty() ? "set()" : text + "}");
            });
        }

        PyObject *PyAPI_EmbeddedSetIterator_next(PyObject *self)
        {
            auto lock = PyToolkit::lockPyApi();
            return runSafe([self]() -> PyObject * {
                // The position is kept in the iterator's own record and changes with each step,
                // hence modifyExt. The view it reads from is left unchanged.
                auto &iterator = wrapperOf<EmbeddedSetIterator>(self)->modifyExt();
                // At the end this hands back null without an error set, which is how tp_iternext
                // signals that the iteration is over.
                return unloadEmbeddedSetItem(setOf(iterator.view()), iterator.position()).steal();
            });
        }

        // The tp_iter of both iterator types: an iterator is its own iterator, and the caller
        // receives a new reference. A second loop over the same iterator thus goes on where the
        // first one stopped.
        PyObject *iterSelf(PyObject *self)
        {
            Py_INCREF(self);
            return self;
        }

        // Filled by position: the first slot is sq_length and the eighth sq_contains. With sq_item
        // null, a set view cannot be indexed.
        PySequenceMethods EmbeddedSet_sequence = {
            PyAPI_EmbeddedSet_len, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, PyAPI_EmbeddedSet_contains, nullptr, nullptr,
        };

        PyTypeObject makeSetType()
        {
            PyTypeObject type = baseType("tarvex.EmbeddedSet", "tarvex embedded immutable set view",
                                         sizeof(EmbeddedSet), destroyView<EmbeddedSet>, traverseRoot<EmbeddedSet>);
            type.tp_as_sequence = &EmbeddedSet_sequence;
            type.tp_iter = PyAPI_EmbeddedSet_iter;
            type.tp_repr = PyAPI_EmbeddedSet_str;
            type.tp_str = PyAPI_EmbeddedSet_str;
            return type;
        }

        // The iterator visits its view and not the root, so it is given traverseView where the
        // container types use traverseRoot.
        PyTypeObject makeSetIteratorType()
        {
            PyTypeObject type =
                baseType("tarvex.EmbeddedSetIterator", "tarvex embedded immutable set iterator",
                         sizeof(EmbeddedSetIterator), destroyView<EmbeddedSetIterator>,
                         traverseView<EmbeddedSetIterator>);
            type.tp_iter = iterSelf;
            type.tp_iternext = PyAPI_EmbeddedSetIterator_next;
            return type;
        }
    }

    PyTypeObject EmbeddedSetType = makeSetType();
    PyTypeObject EmbeddedSetIteratorType = makeSetIteratorType();

    py_object makeEmbeddedSet(PyObject *root, const o_py_set &stored)
    {
        return makeView<EmbeddedSet>(EmbeddedSetType, root, stored);
    }

    // ---- dict ----

    namespace
    {
        const EmbeddedDictRef &dictOf(PyObject *self) { return wrapperOf<EmbeddedDict>(self)->ext(); }

        const o_tuple_item *find(const o_dict &dict, const Element &element) { return dict.get(element); }

        // Tells whether a double can be cast to a 64-bit integer without undefined behaviour. The
        // lower bound, -2^63, is included; the upper one, 2^63, is not, because the largest 64-bit
        // integer is one less and has no exact double. NaN fails both comparisons.
        bool withinInt64(double value) { return value >= -9223372036854775808.0 && value < 9223372036854775808.0; }

        // A key of a subclass of int, float or str as a value of the exact type
        // (the packed dict builds no element from a subclass); null when the key
        // is of no such subclass. An IntEnum member finds what its value finds.
        py_object exactKeyOf(PyObject *key)
        {
            // bool is a subclass of int too, but it is left out here because the lookup has a
            // branch of its own for it.
            if (PyLong_Check(key) && !PyLong_CheckExact(key) && !PyBool_Check(key)) {
                return py_object(PyNumber_Index(key));
            }
            if (PyFloat_Check(key) && !PyFloat_CheckExact(key)) {
                // Reads the stored C value directly, so a subclass's overridden methods have no
                // say in which key is looked up.
                return py_object(PyFloat_FromDouble(PyFloat_AS_DOUBLE(key)));
            }
            if (PyUnicode_Check(key) && !PyUnicode_CheckExact(key)) {
                return py_object(PyUnicode_FromObject(key));
            }
            return {};
        }

        // The stored value Python's dict semantics find for the key (1, 1.0 and
        // True find the same entry), or null: an unhashable key leaves its error.
        const o_tuple_item *forLookupElementsFromPythonObject(const EmbeddedDictRef &ref, PyObject *key)
        {
            // A key that is itself an embedded view is matched by its packed bytes, and only
            // within the same root; a view from another root finds nothing. This branch does not
            // refresh the prefix, so callers do that before the call.
            if (const EmbeddedObjectRef *view = tryGetEmbeddedMemoRef(key)) {
                if (view->rootObject() != ref.rootObject()) {
                    return nullptr;
                }
                const o_embedded_object &record = view->embeddedObject();
                const o_dict &dict = ref.dict().dict();
                return find(dict, Element::embeddedObject(bytesOf(&record), record.sizeOf()));
            }
            // Hashing comes first so that an unhashable key such as a list reports its TypeError,
            // as a Python dict would, and is not taken for a missing key.
            if (PyObject_Hash(key) == -1) {
                return nullptr;
            }
            const py_object exact = exactKeyOf(key);
            // `exact` owns the replacement object and lives to the end of the function, so `key`
            // may borrow from it. A null result means either that no replacement was needed or
            // that making one failed; the error indicator tells the two apart.
            if (exact) {
                key = exact.get();
            } else if (PyErr_Occurred()) {
                return nullptr;
            }
            // Stand-alone memo objects are never equal to stored keys.
            if (PyAnyMemo_Check(key)) {
                return nullptr;
            }
            // The key's __hash__ or __index__ may have closed, committed or
            // refreshed the prefix: the record is found again only now.
            refresh(ref.location());
            const o_dict &dict = ref.dict().dict();
            try {
                object_model::PackedSources sources;
                const Element element = o_py_dict::elementFromPythonObject(key, nullptr, sources);
                if (const o_tuple_item *found = find(dict, element)) {
                    return found;
                }
            } catch (const PyErrorPending &) {
                // A key that cannot be turned into an element is treated as absent, so the error
                // is cleared. Otherwise the callers, who take a pending error as failure, would
                // raise it in place of reporting a missing key.
                PyErr_Clear();
                return nullptr;
            } catch (const std::exception &) {
                // A key no packed dict can hold.
                return nullptr;
            }
            // The bool branch must stand before the int branch, since PyLong_Check also accepts
            // bools. True was looked up as it stands above; now 1 is tried and then 1.0.
            if (PyBool_Check(key)) {
                const bool truth = key == Py_True;
                if (const o_tuple_item *found = find(dict, Element::integer(truth ? 1 : 0))) {
                    return found;
                }
                return find(dict, Element::floating(truth ? 1.0 : 0.0));
            }
            if (PyLong_Check(key)) {
                int overflow = 0;
                const long long value = PyLong_AsLongLongAndOverflow(key, &overflow);
                if (overflow || (value == -1 && PyErr_Occurred())) {
                    PyErr_Clear();
                    return nullptr;
                }
                // Only 0 and 1 have bools equal to them. The key 1 therefore tries True before
                // 1.0, while 2 goes straight to 2.0.
                if (value == 0 || value == 1) {
                    if (const o_tuple_item *found = find(dict, Element::boolean(value == 1))) {
                        return found;
                    }
                }
                // The float is tried only if it equals the integer exactly. 9007199254740993 (2^53
                // + 1) becomes 9007199254740992.0, casts back to a different number, and so finds
                // nothing. The largest 64-bit integer rounds up to 2^63, which withinInt64 rejects
                // before the cast back.
                const double as_float = static_cast<double>(value);
                if (std::isfinite(as_float) && withinInt64(as_float) && static_cast<long long>(as_float) == value) {
                    return find(dict, Element::floating(as_float));
                }
                return nullptr;
            }
            if (PyFloat_Check(key)) {
                const double value = PyFloat_AS_DOUBLE(key);
                // Only a whole number can equal an integer or bool key: 2.5 has the floor 2.0 and
                // ends here, as do infinities and NaN. 2.0 goes on as the integer 2, and 1.0 tries
                // 1 and then True.
                if (!std::isfinite(value) || std::floor(value) != value || !withinInt64(value)) {
                    return nullptr;
                }
                const auto as_int = static_cast<std::int64_t>(value);
                if (const o_tuple_item *found = find(dict, Element::integer(as_int))) {
                    return found;
                }
                if (as_int == 0 || as_int == 1) {
                    return find(dict, Element::boolean(as_int == 1));
                }
            }
            return nullptr;
        }

        // The value found for the key, converted, or null (error pending or not).
        py_object lookup(const EmbeddedDictRef &ref, PyObject *key)
        {
            // Needed before the search because the branch for view keys resolves the dict without
            // a refresh of its own.
            refresh(ref.location());
            const o_tuple_item *value = forLookupElementsFromPythonObject(ref, key);
            if (!value) {
                // Separates the two meanings of null: a pending error leaves as an exception,
                // while a key that is simply absent gives an empty result, which the callers turn
                // into KeyError or a default.
                if (PyErr_Occurred()) {
                    PyErrorPending::raise();
                }
                return {};
            }
            return unloadItem(ref.location(), *value);
        }

        // The next pair of the iteration, converted as the kind asks, or null at the end.
        py_object unloadEmbeddedDictItem(const EmbeddedDictRef &ref, EmbeddedPosition &pos,
                                         EmbeddedDictIteratorRef::ItemKind kind)
        {
            refresh(ref.location());
            const o_dict &dict = ref.dict().dict();
            if (pos.m_index >= pos.m_end || pos.m_index >= dict.size()) {
                return {};
            }
            const std::byte *at =
                seek(bytesOf(&dict), dict.beginOfPairs(), pos, ref.location().generation(), pairStep);
            const auto &pair = *reinterpret_cast<const o_dict_pair *>(at);
            // As with the set, the position moves on while the pair is still mapped, so it is
            // already right for the next call whatever the conversion below does.
            advance(pos, bytesOf(&dict), at, pairStep);
            using enum EmbeddedDictIteratorRef::ItemKind;
            switch (kind) {
                case KEYS: return unloadItem(ref.location(), pair.key());
                case VALUES: return unloadItem(ref.location(), pair.value());
                case ITEMS: {
                    // Converting the key may run Python code (a collection, say)
                    // that commits, refreshes or closes: the value is found again.
                    const std::uint64_t value_at = static_cast<std::uint64_t>(bytesOf(&pair.value()) - bytesOf(&dict));
                    py_object key = unloadItem(ref.location(), pair.key());
                    refresh(ref.location());
                    const auto *value_item =
                        reinterpret_cast<const o_tuple_item *>(bytesOf(&ref.dict().dict()) + value_at);
                    py_object value = unloadItem(ref.location(), *value_item);
                    // PyTuple_Pack takes references of its own, so `key` and `value` release
                    // theirs normally on return.
                    PyObject *tuple = PyTuple_Pack(2, key.get(), value.get());
                    if (!tuple) {
                        PyErrorPending::raise();
                    }
                    return py_object(tuple);
                }
            }
            // Reached only with a kind outside the three cases. raise() leaves by exception, so
            // the function does not run off its end without a value.
            PyErr_SetString(PyExc_SystemError, "unknown embedded dict iterator mode");
            PyErrorPending::raise();
        }

        Py_ssize_t PyAPI_EmbeddedDict_len(PyObject *self)
        {
            auto lock = PyToolkit::lockPyApi();
            return runSafeValue<Py_ssize_t>(-1, [self]() -> Py_ssize_t {
                refresh(dictOf(self).location());
                return dictOf(self).dict().dict().size();
            });
        }

        // Unlike the set's membership test, this looks the key up in the packed dict by element
        // and converts no stored value. An unhashable key returns -1 with its error set.
        int PyAPI_EmbeddedDict_contains(PyObject *self, PyObject *key)
        {
            auto lock = PyToolkit::lockPyApi();
            return runSafeValue<int>(-1, [&]() -> int {
                refresh(dictOf(self).location());
                const o_tuple_item *value = forLookupElementsFromPythonObject(dictOf(self), key);
                if (!value && PyErr_Occurred()) {
                    return -1;
                }
                return value ? 1 : 0;
            });
        }

        PyObject *PyAPI_EmbeddedDict_subscript(PyObject *self, PyObject *key)
        {
            auto lock = PyToolkit::lockPyApi();
            return runSafe([&]() -> PyObject * {
                if (auto value = lookup(dictOf(self), key)) {
                    return value.steal();
                }
                // The key is wrapped in a one-element tuple because PyErr_SetObject would spread a
                // tuple key over the exception's arguments: a missing (1, 2) has to give
                // KeyError((1, 2)), not KeyError(1, 2). If the tuple cannot be made, the error of
                // that failure stands instead.
                py_object args(PyTuple_Pack(1, key));
                if (args) {
                    PyErr_SetObject(PyExc_KeyError, args.get());
                }
                return nullptr;
            });
        }

        PyObject *EmbeddedDict_get(PyObject *self, PyObject *const *args, Py_ssize_t nargs)
        {
            if (nargs != 1 && nargs != 2) {
                PyErr_SetString(PyExc_TypeError, "get() takes one or two arguments.");
                return nullptr;
            }
            auto lock = PyToolkit::lockPyApi();
            return runSafe([&]() -> PyObject * {
                // The default is used only for an absent key. An error such as an unhashable key
                // leaves lookup by exception and is not hidden by the default.
                if (auto value = lookup(dictOf(self), args[0])) {
                    return value.steal();
                }
                PyObject *fallback = nargs == 2 ? args[1] : Py_None;
                // The fallback is borrowed, either from the caller's arguments or as None, while
                // the result has to be a new reference.
                Py_INCREF(fallback);
                return fallback;
            });
        }

        // Shared by iter(), keys(), values() and items(), which differ only in the kind passed on.
        // All of them return a one-pass iterator and not a dict view object, so the result has no
        // length and is used up after one loop.
        PyObject *iterOf(PyObject *self, EmbeddedDictIteratorRef::ItemKind kind)
        {
            auto lock = PyToolkit::lockPyApi();
            return runSafe([self, kind]() -> PyObject * {
                refresh(dictOf(self).location());
                const std::uint32_t end = dictOf(self).dict().dict().size();
                return makeView<EmbeddedDictIterator>(EmbeddedDictIteratorType, self, kind, end).steal();
            });
        }

        PyObject *PyAPI_EmbeddedDict_iter(PyObject *self)
        {
            return iterOf(self, EmbeddedDictIteratorRef::ItemKind::KEYS);
        }
        PyObject *EmbeddedDict_keys(PyObject *self, PyObject *) { return iterOf(self, EmbeddedDictIteratorRef::ItemKind::KEYS); }
        PyObject *EmbeddedDict_values(PyObject *self, PyObject *)
        {
            return iterOf(self, EmbeddedDictIteratorRef::ItemKind::VALUES);
        }
        PyObject *EmbeddedDict_items(PyObject *self, PyObject *)
        {
            return iterOf(self, EmbeddedDictIteratorRef::ItemKind::ITEMS);
        }

        PyObject *PyAPI_EmbeddedDict_str(PyObject *self)
        {
            auto lock = PyToolkit::lockPyApi();
            return runSafe([self]() -> PyObject * {
                const EmbeddedDictRef &ref = dictOf(self);
                EmbeddedPosition pos;
                refresh(ref.location());
                // The end has to be set by hand here, since this position belongs to no iterator;
                // the step function would otherwise take its bound from the default.
                pos.m_end = ref.dict().dict().size();
                std::string text = "{";
                while (auto pair = unloadEmbeddedDictItem(ref, pos, EmbeddedDictIteratorRef::ItemKind::ITEMS)) {
                    // The text starts as the single character "{", so a length above 1 means that
                    // a pair has been written and a comma is due. An empty dict gives "{}".
                    if (text.size() > 1) {
                        text += ", ";
                    }
                    // The pair is a tuple built by the ITEMS case with exactly two elements, so
                    // the unchecked macro is in range. It returns a borrowed reference, which the
                    // pair keeps alive during the repr.
                    text += reprOf(PyTuple_GET_ITEM(pair.get(), 0));
                    text += ": ";
                    text += reprOf(PyTuple_GET_ITEM(pair.get(), 1));
                }
                return newText(text + "}");
            });
        }

        PyObject *PyAPI_EmbeddedDictIterator_next(PyObject *self)
        {
            auto lock = PyToolkit::lockPyApi();
            return runSafe([self]() -> PyObject * {
                auto &iterator = wrapperOf<EmbeddedDictIterator>(self)->modifyExt();
                // The kind was fixed when the iterator was made and decides whether a step yields
                // a key, a value or a (key, value) tuple.
                return unloadEmbeddedDictItem(dictOf(iterator.view()), iterator.position(), iterator.kind()).steal();
            });
        }

        PyMethodDef EmbeddedDict_methods[] = {
            {"get", reinterpret_cast<PyCFunction>(reinterpret_cast<void *>(EmbeddedDict_get)), METH_FASTCALL, nullptr},
            {"keys", EmbeddedDict_keys, METH_NOARGS, nullptr},
            {"values", EmbeddedDict_values, METH_NOARGS, nullptr},
            {"items", EmbeddedDict_items, METH_NOARGS, nullptr},
            {nullptr, nullptr, 0, nullptr},
        };

        // Serves the in operator through the eighth slot, sq_contains; the mapping table has no
        // slot for it.
        PySequenceMethods EmbeddedDict_sequence = {
            PyAPI_EmbeddedDict_len, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, PyAPI_EmbeddedDict_contains, nullptr, nullptr,
        };

        // The third slot, assignment, stays null, so storing or deleting through d[key] raises
        // TypeError.
        PyMappingMethods EmbeddedDict_mapping = {
            PyAPI_EmbeddedDict_len,
            PyAPI_EmbeddedDict_subscript,
            nullptr,
        };

        // Both tables are set: subscripts go through the mapping one, so d[0] looks up the key 0
        // and is not a position. Plain iteration yields the keys.
        PyTypeObject makeDictType()
        {
            PyTypeObject type = baseType("tarvex.EmbeddedDict", "tarvex embedded immutable dict view",
                                         sizeof(EmbeddedDict), destroyView<EmbeddedDict>, traverseRoot<EmbeddedDict>);
            type.tp_as_sequence = &EmbeddedDict_sequence;
            type.tp_as_mapping = &EmbeddedDict_mapping;
            type.tp_iter = PyAPI_EmbeddedDict_iter;
            type.tp_methods = EmbeddedDict_methods;
            type.tp_repr = PyAPI_EmbeddedDict_str;
            type.tp_str = PyAPI_EmbeddedDict_str;
            return type;
        }

        PyTypeObject makeDictIteratorType()
        {
            PyTypeObject type =
                baseType("tarvex.EmbeddedDictIterator", "tarvex embedded immutable dict iterator",
                         sizeof(EmbeddedDictIterator), destroyView<EmbeddedDictIterator>,
                         traverseView<EmbeddedDictIterator>);
            type.tp_iter = iterSelf;
            type.tp_iternext = PyAPI_EmbeddedDictIterator_next;
            return type;
        }
    }

    PyTypeObject EmbeddedDictType = makeDictType();
    PyTypeObject EmbeddedDictIteratorType = makeDictIteratorType();

    py_object makeEmbeddedDict(PyObject *root, const o_py_dict &stored)
    {
        return makeView<EmbeddedDict>(EmbeddedDictType, root, stored);
    }

}
