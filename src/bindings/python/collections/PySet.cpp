/*
 * Gives Python a set type whose contents live in a stored set of a fixture. Entry points run their
 * bodies inside reading() or mutating(), fetch the stored set with setOf() and hold a FixtureLock
 * while they write. Operations that give a new set build an empty one with newSetObject(), fill it
 * and pass it through publish(); in-place ones call beginModify() on self before the first change.
 * Membership goes through two paths: a look-up by hash for stored sets, and Python's own `in` for
 * other containers. Items are converted on the way, so that stored tuples match native ones and
 * fit the prefix they are filed in.
 */
#include "bindings/python/collections/PySet.hpp"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bindings/python/PyExceptions.hpp"
#include "bindings/python/PyHash.hpp"
#include "bindings/python/PyToolkit.hpp"
#include "bindings/python/PyTypeManager.hpp"
#include "bindings/python/TypeId.hpp"
#include "bindings/python/Utils.hpp"
#include "bindings/python/collections/PyHashedCollection.hpp"
#include "bindings/python/collections/PySetCalls.hpp"
#include "bindings/python/collections/PyTuple.hpp"
#include "core/exception/ThrowIt.hpp"
#include "workspace/AtomicContext.hpp"
#include "workspace/Fixture.hpp"
#include "workspace/FixtureLock.hpp"

namespace tvx::python
{

    using object_model::Set;
    using object_model::SetIterator;
    using namespace collection_calls;
    using namespace hashed_collection;

    namespace
    {
        constexpr const char *NOT_A_SEQUENCE = "argument must be a sequence or set";

        // More than a cast: it fails for a wrapper with no stored set bound, and binary() calls it
        // for that failure alone.
        Set &setOf(PyObject *self) { return collectionOf<Set>(self); }

        PyObject *self_ref(PyObject *self)
        {
            // Python takes over the reference an in-place slot returns and binds the name to it
            // again, so `s |= x` would cost the set one reference without this.
            Py_INCREF(self);
            return self;
        }

        // A new wrapper over a new empty stored set of the fixture, modified in the
        // caller's atomic section; entered in the language cache by `publish`.
        ObjectSharedPtr newSetObject(swine_ptr<Fixture> &fixture, FixtureLock &lock,
                                     FlagSet<AccessOptions> access_mode = {})
        {
            // The holder owns the wrapper from the start, so a throw while binding releases it.
            ObjectSharedPtr wrapper = newWrapper(SetObjectType, "Failed to create new set");
            bindNew<Set>(wrapper.get(), lock, fixture, access_mode);
            return wrapper;
        }

        // Every item of an iterable, taken before the caller changes anything.
        std::vector<ObjectSharedPtr> itemsOf(PyObject *iterable, const char *message)
        {
            // The vector holds a reference to each item, which keeps them alive when their source
            // changes. This matters for `s -= s`, where both operands are one set: walking it live
            // would mean removing entries under a running iterator.
            ObjectSharedPtr iterator = iterate(iterable, message);
            std::vector<ObjectSharedPtr> items;
            while (ObjectSharedPtr item = PyToolkit::next(iterator.get())) {
                items.push_back(std::move(item));
            }
            return items;
        }

        // An iterator would be used up by the first `in` on it: its items are
        // taken into a list, which answers `in` for all of them.
        ObjectSharedPtr asContainer(PyObject *other)
        {
            // Example: with iter([1, 2]), testing 2 first reads past 1, and a later test for 1
            // would find nothing. Other objects are returned as they are, since they can answer
            // `in` repeatedly.
            if (!PyIter_Check(other)) {
                return ObjectSharedPtr::fromBorrowed(other);
            }
            // This drains the caller's iterator, so later code has to use the returned list and
            // not `other`.
            ObjectSharedPtr items(PySequence_List(other));
            if (!items) {
                PyErrorPending::raise();
            }
            return items;
        }

        PyObject *trySetObject_copyInternal(PyObject *self)
        {
            // The copy goes into the fixture of the source, not the current one as in
            // filteredSet(). Both sets then share one prefix, and the entries can be taken over
            // with their hashes as they are.
            Set &set = setOf(self);
            swine_ptr<Fixture> fixture = set.getFixture();
            FixtureLock lock(fixture);
            ObjectSharedPtr copy = newSetObject(fixture, lock);
            setOf(copy.get()).insert(set);
            lock->onUpdated();
            return publish<Set>(fixture, std::move(copy));
        }

        // Adds every item of `source` to the result (stored in its fixture).
        void mergeInto(Set &result, FixtureLock &lock, PyObject *source)
        {
            if (SetObject_Check(source)) {
                const Set &other = setOf(source);
                // Hashes of memo values belong to their prefix: only a set of the
                // same prefix can be merged entry by entry.
                if (other.getFixture().get() == result.getFixture().get()) {
                    result.insert(other);
                    return;
                }
            }
            // From here on each item is hashed anew in the prefix of the result; portableItem()
            // first turns stored tuples of another prefix into native ones.
            ObjectSharedPtr iterator = iterate(source, NOT_A_SEQUENCE);
            while (ObjectSharedPtr item = PyToolkit::next(iterator.get())) {
                appendItem(result, lock, item.get(), portableItem);
            }
        }

        PyObject *trySetObject_union(PyObject *self, PyObject *const *args, Py_ssize_t nargs)
        {
            // Starts from a copy of self and merges the arguments into it in turn, so the result
            // lives in the fixture of self. {1, 2}.union([2, 3], [4]) copies {1, 2}, gains 3 from
            // the first argument, then 4 from the second. Without arguments the plain copy is
            // returned.
            Set &set = setOf(self);
            // Kept until the return. The copy and the merge lock the same fixture again below, so
            // this code depends on a FixtureLock being able to nest within one thread.
            FixtureLock source_lock(set.getFixture());
            ObjectSharedPtr result(trySetObject_copyInternal(self));
            if (!result) {
                return nullptr;
            }
            Set &merged = setOf(result.get());
            FixtureLock lock(merged.getFixture());
            for (Py_ssize_t i = 0; i < nargs; ++i) {
                mergeInto(merged, lock, args[i]);
            }
            return result.steal();
        }

        // A new set of the current prefix holding the items of `source` that
        // `keep` accepts.
        template <typename Keep> ObjectSharedPtr filteredSet(PyObject *source, Keep &&keep)
        {
            // Unlike a copy, the result belongs to the current fixture, which may differ from that
            // of `source`. If keep() throws, the result is dropped without having been published.
            swine_ptr<Fixture> fixture = currentFixture();
            FixtureLock lock(fixture);
            ObjectSharedPtr result = newSetObject(fixture, lock);
            Set &target = setOf(result.get());
            for (const ObjectSharedPtr &item : itemsOf(source, NOT_A_SEQUENCE)) {
                if (keep(item.get())) {
                    // Comes after keep(), which may run Python code such as an item's __eq__, and
                    // right before the write it covers.
                    target.beginModify(result.get());
                    // Hashed in the result's own prefix, where it is filed.
                    appendItem(target, lock, item.get(), portableItem);
                }
            }
            // `target` refers into the wrapper object itself, so it stays valid while the holder
            // is moved. The outer holder takes ownership of the pointer that publish() returns.
            return ObjectSharedPtr(publish(fixture, target.getAddress(), std::move(result)));
        }

        PyObject *trySetObject_intersection(PyObject *self, PyObject *const *args, Py_ssize_t nargs)
        {
            // With nothing to intersect with, the result is a copy in the fixture of self;
            // otherwise it is made in the current one.
            if (nargs == 0) {
                return trySetObject_copyInternal(self);
            }
            FixtureLock source_lock(setOf(self).getFixture());
            // Each round filters the result of the round before. {1, 2, 3}.intersection([2, 3, 4],
            // [3]) gives {2, 3} after the first argument and {3} after the second.
            ObjectSharedPtr source = ObjectSharedPtr::fromBorrowed(self);
            for (Py_ssize_t i = 0; i < nargs; ++i) {
                // Called only to reject an argument that cannot be iterated; the iterator is
                // dropped at once. Without it, an object that merely answers `in` would be
                // accepted, and with an empty source a bad argument would go unnoticed.
                iterate(args[i], NOT_A_SEQUENCE);
                // Has to outlive the filteredSet() call: the lambda keeps only the raw pointer,
                // and for an iterator argument this holder is the sole owner of the list.
                const ObjectSharedPtr container = asContainer(args[i]);
                PyObject *other = container.get();
                source = filteredSet(source.get(),
                                     [other](PyObject *item) { return sequenceContainsItem(other, item); });
            }
            return source.steal();
        }

        // Python's `in`, with the item as Python's containers take it.
        bool pythonContains(PyObject *container, PyObject *item)
        {
            // A native container compares by Python's hash and equality, so a stored tuple (1, 2)
            // is turned into a native one before it is looked for in {(1, 2)}. A stored set gets
            // the item unchanged, since its own `in` slot does the look-up.
            const ObjectSharedPtr native = SetObject_Check(container) ? ObjectSharedPtr::fromBorrowed(item)
                                                                      : nativeItem(item);
            const int result = PySequence_Contains(container, native.get());
            // A negative result is an error, not "absent": looking for an unhashable list in a
            // native set raises TypeError. Treating it as false would leave that error pending.
            if (result < 0) {
                PyErrorPending::raise();
            }
            return result == 1;
        }

        PyObject *trySetObject_differenceInternal(PyObject *self, PyObject *const *args, Py_ssize_t nargs,
                                                  bool symmetric)
        {
            if (nargs == 0) {
                return trySetObject_copyInternal(self);
            }
            // The lock on self's fixture spans the rounds, while the results are made in the
            // current fixture by filteredSet().
            FixtureLock source_lock(setOf(self).getFixture());
            ObjectSharedPtr source = ObjectSharedPtr::fromBorrowed(self);
            for (Py_ssize_t i = 0; i < nargs; ++i) {
                // `other` is asked once per item of the source and, in the symmetric case, is also
                // walked afterwards. An iterator could not serve both, hence the list.
                const ObjectSharedPtr container = asContainer(args[i]);
                PyObject *other = container.get();
                ObjectSharedPtr result =
                    filteredSet(source.get(), [other](PyObject *item) { return !pythonContains(other, item); });
                // The second half adds what `other` has and the source lacks. {1, 2, 3} with [3,
                // 4] gives {1, 2} from the filter; 3 is then skipped because the source holds it,
                // and 4 is added, which makes {1, 2, 4}.
                if (symmetric) {
                    ObjectSharedPtr iterator(PyObject_GetIter(other));
                    if (!iterator) {
                        // The pending Python error is cleared first, because the exception thrown
                        // next carries its own message.
                        PyErr_Clear();
                        throwNow(THROWF(InputException) << NOT_A_SEQUENCE);
                    }
                    Set &target = setOf(result.get());
                    FixtureLock lock(target.getFixture());
                    while (ObjectSharedPtr item = PyToolkit::next(iterator.get())) {
                        // Tested against the source and not against the result: the filter has
                        // already dropped the shared items, so 3 in the example above would come
                        // back in.
                        if (!pythonContains(source.get(), item.get())) {
                            // filteredSet() has already published this set, so further writes need
                            // a beginModify() and a lock of their own.
                            target.beginModify(result.get());
                            appendItem(target, lock, item.get(), portableItem);
                        }
                    }
                }
                // Replaced only now, because the loop above still needs the set as it was at the
                // start of the round.
                source = std::move(result);
            }
            return source.steal();
        }

        bool trySetObject_isdisjoint(PyObject *self, PyObject *other)
        {
            const Set &set = setOf(self);
            if (SetObject_Check(other)) {
                const Set &other_set = setOf(other);
                // An empty set shares nothing with another one, so no items are read.
                if (set.size() == 0 || other_set.size() == 0) {
                    return true;
                }
                // Hashes may collide ((1, 2) and (2, 1)): the items decide.
                for (const ObjectSharedPtr &item : itemsOf(self, NOT_A_SEQUENCE)) {
                    // Items of self are looked up in the other set, with the search ending at the
                    // first one in common.
                    if (hasByHash(other_set, item.get())) {
                        return false;
                    }
                }
                return true;
            }
            // Answered before `other` is touched, so its length and items are not asked for.
            if (set.size() == 0) {
                return true;
            }
            // `other` needs a length here: a generator, which has none, raises TypeError when self
            // is not empty.
            const Py_ssize_t length = PyObject_Length(other);
            if (length < 0) {
                PyErrorPending::raise();
            }
            if (length == 0) {
                return true;
            }
            // Now the roles are turned round: `other` is walked once and its items are looked up
            // by hash in the stored set, so `other` need not support a fast `in`.
            ObjectSharedPtr iterator = iterate(other, NOT_A_SEQUENCE);
            while (ObjectSharedPtr item = PyToolkit::next(iterator.get())) {
                if (hasByHash(set, item.get())) {
                    return false;
                }
            }
            return true;
        }

        bool trySetObject_issubsetInternal(PyObject *self, PyObject *other)
        {
            // Each item of self is a separate look-up in `other`, so an iterator has to become a
            // list first. An empty self gives true without a single look-up.
            const ObjectSharedPtr container = asContainer(other);
            ObjectSharedPtr iterator = iterate(self);
            while (ObjectSharedPtr item = PyToolkit::next(iterator.get())) {
                if (!sequenceContainsItem(container.get(), item.get())) {
                    return false;
                }
            }
            return true;
        }

        bool trySetObject_issupersetInternal(PyObject *self, PyObject *other)
        {
            const Set &set = setOf(self);
            // Here `other` is only walked, once, so an iterator needs no list. {1, 2, 3} against
            // [1, 4] passes 1 and stops with false at 4; an empty `other` gives true.
            ObjectSharedPtr iterator = iterate(other);
            while (ObjectSharedPtr item = PyToolkit::next(iterator.get())) {
                if (!hasByHash(set, item.get())) {
                    return false;
                }
            }
            return true;
        }

        PyObject *trySetObject_update(PyObject *self, PyObject *other)
        {
            Set &set = setOf(self);
            // Taken before beginModify(), so an argument that cannot be iterated fails while the
            // set is still untouched.
            ObjectSharedPtr iterator = iterate(other, NOT_A_SEQUENCE);
            set.beginModify(self);
            FixtureLock lock(set.getFixture());
            while (ObjectSharedPtr item = PyToolkit::next(iterator.get())) {
                lock->onUpdated();
                appendItem(set, lock, item.get(), portableItem);
            }
            // One function serves both the update method and `|=`; the operator needs self as its
            // result, so the method returns self as well.
            return self_ref(self);
        }

        PyObject *trySetObject_difference_in_place(PyObject *self, PyObject *other)
        {
            Set &set = setOf(self);
            // Read in full before the set changes, which is what lets `s -= s` work.
            std::vector<ObjectSharedPtr> items = itemsOf(other, NOT_A_SEQUENCE);
            set.beginModify(self);
            FixtureLock lock(set.getFixture());
            for (const ObjectSharedPtr &item : items) {
                // An item with no hash in this prefix is skipped, as there is nothing to look it
                // up by.
                if (const auto found = getPyHashIfExists(lock.getFixture(), item.get())) {
                    // The object goes along with the hash because unequal items may share one,
                    // such as (1, 2) and (2, 1); the hash alone could remove the wrong entry.
                    set.remove(lock, static_cast<std::uint64_t>(found->first), found->second.get());
                }
            }
            return self_ref(self);
        }

        PyObject *trySetObject_symmetric_difference_in_place(PyObject *self, PyObject *other)
        {
            Set &set = setOf(self);
            std::vector<ObjectSharedPtr> items = itemsOf(other, NOT_A_SEQUENCE);
            set.beginModify(self);
            FixtureLock lock(set.getFixture());
            // Items are sorted into two groups against the unchanged set, and only then is the set
            // changed. {1, 2} with [2, 3] removes 2 and adds 3, giving {1, 3}. With [3, 3] both
            // land in the additions and one 3 results; switching items one at a time would add 3
            // and then remove it again.
            std::vector<std::pair<std::uint64_t, ObjectSharedPtr>> removals;
            // Plain pointers suffice: `items` owns the references and lives until the function
            // returns.
            std::vector<PyObject *> additions;
            for (const ObjectSharedPtr &item : items) {
                const auto hash = static_cast<std::uint64_t>(getPyHash(lock.getFixture(), item.get()));
                // hasItem() takes the hash as signed and remove() as unsigned; the casts change
                // the type and keep the bits.
                if (set.hasItem(static_cast<std::int64_t>(hash), item.get())) {
                    removals.emplace_back(hash, item);
                } else {
                    additions.push_back(item.get());
                }
            }
            for (const auto &[hash, item] : removals) {
                set.remove(lock, hash, item.get());
            }
            for (PyObject *item : additions) {
                lock->onUpdated();
                appendItem(set, lock, item, portableItem);
            }
            return self_ref(self);
        }

        // Every test is made before anything is removed: a failing membership
        // test leaves the set as it was.
        PyObject *trySetObject_intersection_in_place(PyObject *self, PyObject *other)
        {
            Set &set = setOf(self);
            std::vector<std::pair<std::uint64_t, ObjectSharedPtr>> removals;
            swine_ptr<Fixture> fixture = set.getFixture();
            const ObjectSharedPtr container = asContainer(other);
            for (ObjectSharedPtr &item : itemsOf(self, NOT_A_SEQUENCE)) {
                if (!sequenceContainsItem(container.get(), item.get())) {
                    // Hashed here and not in the removal loop, so that a failure to hash also
                    // comes before the first change.
                    const auto hash = static_cast<std::uint64_t>(getPyHash(fixture, item.get()));
                    removals.emplace_back(hash, std::move(item));
                }
            }
            // The first change to the set. For {1, 2, 3} &= [2, 3, 4] the tests are over by now
            // and `removals` holds just 1.
            set.beginModify(self);
            FixtureLock lock(fixture);
            for (const auto &[hash, item] : removals) {
                set.remove(lock, hash, item.get());
            }
            return self_ref(self);
        }

        // ---- methods ----

        PyObject *PyAPI_SetObject_add(PyObject *self, PyObject *const *args, Py_ssize_t nargs)
        {
            return hashed_collection::add<Set>(self, args, nargs, portableItem);
        }

        PyObject *PyAPI_SetObject_isdisjoint(PyObject *self, PyObject *const *args, Py_ssize_t nargs)
        {
            // The bodies report many failures by throwing, and a C++ exception must not run into
            // the interpreter's C code, so the entry points hand their work to reading() or
            // mutating() instead of calling it directly.
            return reading([&]() -> PyObject * {
                // METH_FASTCALL leaves counting the arguments to the callee, so this has to come
                // before args[0] is read.
                requireArgs(nargs, 1, "isdisjoint() takes exactly one argument");
                return PyBool_fromBool(trySetObject_isdisjoint(self, args[0]));
            });
        }

        PyObject *PyAPI_SetObject_issubset(PyObject *self, PyObject *const *args, Py_ssize_t nargs)
        {
            return reading([&]() -> PyObject * {
                requireArgs(nargs, 1, "issubset() takes exactly one argument");
                return PyBool_fromBool(trySetObject_issubsetInternal(self, args[0]));
            });
        }

        PyObject *PyAPI_SetObject_issuperset(PyObject *self, PyObject *const *args, Py_ssize_t nargs)
        {
            return reading([&]() -> PyObject * {
                requireArgs(nargs, 1, "issuperset() takes exactly one argument");
                return PyBool_fromBool(trySetObject_issupersetInternal(self, args[0]));
            });
        }

        PyObject *PyAPI_SetObject_copy(PyObject *self, PyObject *)
        {
            return reading([&]() { return trySetObject_copyInternal(self); });
        }

        PyObject *PyAPI_SetObject_union(PyObject *self, PyObject *const *args, Py_ssize_t nargs)
        {
            return reading([&]() { return trySetObject_union(self, args, nargs); });
        }

        PyObject *PyAPI_SetObject_intersection(PyObject *self, PyObject *const *args, Py_ssize_t nargs)
        {
            return reading([&]() { return trySetObject_intersection(self, args, nargs); });
        }

        PyObject *PyAPI_SetObject_difference(PyObject *self, PyObject *const *args, Py_ssize_t nargs)
        {
            return reading([&]() { return trySetObject_differenceInternal(self, args, nargs, false); });
        }

        PyObject *PyAPI_SetObject_symmetric_difference(PyObject *self, PyObject *const *args, Py_ssize_t nargs)
        {
            return reading([&]() -> PyObject * {
                // Exactly one argument, as in Python, although the shared function could take
                // several in turn; difference() does accept any number.
                requireArgs(nargs, 1, "symmetric_difference() takes exacly 1 argument");
                return trySetObject_differenceInternal(self, args, nargs, true);
            });
        }

        PyObject *PyAPI_SetObject_pop(PyObject *self, PyObject *const *, Py_ssize_t)
        {
            return mutating([&]() -> PyObject * {
                Set &set = setOf(self);
                FixtureLock lock(set.getFixture());
                set.beginModify(self);
                ObjectSharedPtr item = set.pop(lock);
                // A null item means that the set was empty; KeyError is what Python's own set
                // raises then.
                if (!item) {
                    raise(PyExc_KeyError, "Cannot pop from empty set");
                }
                // Hands the holder's reference to the caller, so the item lives on after it has
                // left the set.
                return item.steal();
            });
        }

        PyObject *PyAPI_SetObject_update(PyObject *self, PyObject *other)
        {
            return mutating([&]() { return trySetObject_update(self, other); });
        }

        PyObject *PyAPI_SetObject_difference_in_place(PyObject *self, PyObject *other)
        {
            return mutating([&]() { return trySetObject_difference_in_place(self, other); });
        }

        PyObject *PyAPI_SetObject_intersection_in_place(PyObject *self, PyObject *other)
        {
            return mutating([&]() { return trySetObject_intersection_in_place(self, other); });
        }

        PyObject *PyAPI_SetObject_symmetric_difference_in_place(PyObject *self, PyObject *other)
        {
            return mutating([&]() { return trySetObject_symmetric_difference_in_place(self, other); });
        }

        // ---- operators ----

        enum class SetOp
        {
            UNION,
            INTERSECTION,
            DIFFERENCE,
            SYMMETRIC_DIFFERENCE
        };

        // A native set on the left, a stored set on the right: a native set.
        PyObject *trySetObject_reflectedBinary(PyObject *left, PyObject *right, SetOp op)
        {
            // Accepts set, frozenset and their subclasses. For anything else NotImplemented lets
            // Python raise its usual TypeError for unsupported operands.
            if (!PyAnySet_Check(left)) {
                Py_RETURN_NOTIMPLEMENTED;
            }
            const Set &set = setOf(right);
            // The result takes items of `left`, which are native already, so it starts empty and
            // nothing is converted. The other operators start from a copy of `left` and apply the
            // stored items to it.
            if (op == SetOp::INTERSECTION) {
                ObjectSharedPtr result(PySet_New(nullptr));
                if (!result) {
                    PyErrorPending::raise();
                }
                ObjectSharedPtr iterator = iterate(left);
                while (ObjectSharedPtr item = PyToolkit::next(iterator.get())) {
                    if (hasByHash(set, item.get()) && PySet_Add(result.get(), item.get()) < 0) {
                        PyErrorPending::raise();
                    }
                }
                return result.steal();
            }
            // PySet_New() copies, so `left` keeps its contents, and the result is a plain mutable
            // set even when `left` is a frozenset.
            ObjectSharedPtr result(PySet_New(left));
            if (!result) {
                PyErrorPending::raise();
            }
            ObjectSharedPtr iterator = iterate(right);
            while (ObjectSharedPtr stored = PyToolkit::next(iterator.get())) {
                // A stored tuple has to become a native one here, or it would not be matched with
                // the equal tuple in the native set.
                const ObjectSharedPtr item = nativeItem(stored.get());
                int status = 0;
                if (op == SetOp::DIFFERENCE) {
                    status = PySet_Discard(result.get(), item.get());
                } else if (op == SetOp::UNION) {
                    status = PySet_Add(result.get(), item.get());
                } else {
                    // PySet_Discard() returns 1 if it removed the item, 0 if the item was absent
                    // and -1 on error. {1, 2} ^ stored {2, 3}: 2 gives 1 and stays out, 3 gives 0
                    // and is added, so the result is {1, 3}.
                    status = PySet_Discard(result.get(), item.get());
                    if (status == 0) {
                        status = PySet_Add(result.get(), item.get());
                    }
                }
                // Only a negative status is a failure; the 1 of a successful discard must pass.
                if (status < 0) {
                    PyErrorPending::raise();
                }
            }
            return result.steal();
        }

        PyObject *binary(PyObject *left, PyObject *right, SetOp op)
        {
            return reading([&]() -> PyObject * {
                // An unbound operand fails, whatever the other one is.
                for (PyObject *operand : {left, right}) {
                    if (SetObject_Check(operand)) {
                        setOf(operand);
                    }
                }
                // Operators want sets on both sides, as Python's own do: `s | [1]` ends in
                // NotImplemented, while s.union([1]) accepts the list.
                if (SetObject_Check(left) && (SetObject_Check(right) || PyAnySet_Check(right))) {
                    // The operand is wrapped as a one-element argument array, so operators and
                    // methods share one implementation.
                    PyObject *args[] = {right};
                    switch (op) {
                        case SetOp::UNION:
                            return trySetObject_union(left, args, 1);
                        case SetOp::INTERSECTION:
                            return trySetObject_intersection(left, args, 1);
                        case SetOp::DIFFERENCE:
                            return trySetObject_differenceInternal(left, args, 1, false);
                        case SetOp::SYMMETRIC_DIFFERENCE:
                            return trySetObject_differenceInternal(left, args, 1, true);
                    }
                }
                // Python calls the number slot of the right operand with the operands in their
                // written order, so a stored set can arrive on the right.
                if (!SetObject_Check(left) && SetObject_Check(right)) {
                    return trySetObject_reflectedBinary(left, right, op);
                }
                Py_RETURN_NOTIMPLEMENTED;
            });
        }

        PyObject *PyAPI_SetObject_union_binary(PyObject *left, PyObject *right)
        {
            return binary(left, right, SetOp::UNION);
        }

        PyObject *PyAPI_SetObject_intersection_binary(PyObject *left, PyObject *right)
        {
            return binary(left, right, SetOp::INTERSECTION);
        }

        PyObject *PyAPI_SetObject_difference_binary(PyObject *left, PyObject *right)
        {
            return binary(left, right, SetOp::DIFFERENCE);
        }

        PyObject *PyAPI_SetObject_symmetric_difference_binary(PyObject *left, PyObject *right)
        {
            return binary(left, right, SetOp::SYMMETRIC_DIFFERENCE);
        }

        // ---- protocols ----

        PyObject *PyAPI_SetObject_str(PyObject *self)
        {
            return reading([self]() { return membersText(self, "{", "}"); });
        }

        bool holdsAll(PyObject *self, PyObject *other)
        {
            return has_all_elements_in_collection(self, other, sequenceContainsItem);
        }

        PyObject *trySetObject_rq(PyObject *self, PyObject *other, int op)
        {
            const Set &set = setOf(self);
            // Against something that is not a set, equality has a plain answer, while the order
            // comparisons return NotImplemented, which Python turns into TypeError unless the
            // other operand knows better.
            if (!PyAnySet_Check(other) && !SetObject_Check(other)) {
                if (op == Py_EQ) {
                    Py_RETURN_FALSE;
                }
                if (op == Py_NE) {
                    Py_RETURN_TRUE;
                }
                Py_RETURN_NOTIMPLEMENTED;
            }
            // Comes before size() is read, since the cases below rely on it; getLenPyObjectOrSet()
            // does the same for a stored set on the other side.
            set.getFixture()->refreshIfUpdated();
            const std::uint64_t own = set.size();
            const std::uint64_t theirs = getLenPyObjectOrSet(other);
            switch (op) {
                // A proper subset is a subset of a different size. {1, 2} < {1, 2, 3}: 2 and 3
                // differ and both items are found, so true. {1, 2} < {1, 2} is settled by the
                // sizes without reading an item.
                case Py_LT:
                    return PyBool_fromBool(own != theirs && trySetObject_issubsetInternal(self, other));
                case Py_LE:
                    return PyBool_fromBool(trySetObject_issubsetInternal(self, other));
                // Members are unique, so with equal sizes containment in one direction proves
                // equality. The size test comes first and spares the item look-ups when it fails.
                case Py_EQ:
                    return PyBool_fromBool(own == theirs && holdsAll(self, other));
                case Py_NE:
                    return PyBool_fromBool(own != theirs || !holdsAll(self, other));
                case Py_GT:
                    return PyBool_fromBool(own != theirs && trySetObject_issupersetInternal(self, other));
                case Py_GE:
                    return PyBool_fromBool(trySetObject_issupersetInternal(self, other));
                default:
                    Py_RETURN_NOTIMPLEMENTED;
            }
        }

        PyObject *PyAPI_SetObject_rq(PyObject *self, PyObject *other, int op)
        {
            return reading([&]() { return trySetObject_rq(self, other, op); });
        }

        // The functions taking an argument array go through fastMethod() to fit the pointer type
        // of the table; copy and update have that signature already. The row of nulls marks the
        // end for the interpreter and has to stay last.
        PyMethodDef SetObject_methods[] = {
            {"add", fastMethod(PyAPI_SetObject_add), METH_FASTCALL, "Add an item to the set."},
            {"isdisjoint", fastMethod(PyAPI_SetObject_isdisjoint), METH_FASTCALL,
             "Return True if the set has no elements in common with other."},
            {"issubset", fastMethod(PyAPI_SetObject_issubset), METH_FASTCALL,
             "Test whether every element in the set is in other."},
            {"issuperset", fastMethod(PyAPI_SetObject_issuperset), METH_FASTCALL,
             "Test whether every element of other is in set."},
            {"copy", PyAPI_SetObject_copy, METH_NOARGS, "Returns copy of set."},
            {"union", fastMethod(PyAPI_SetObject_union), METH_FASTCALL, "Returns union of sets"},
            {"intersection", fastMethod(PyAPI_SetObject_intersection), METH_FASTCALL, "Returns intersection of sets"},
            {"difference", fastMethod(PyAPI_SetObject_difference), METH_FASTCALL, "Returns difference of sets"},
            {"symmetric_difference", fastMethod(PyAPI_SetObject_symmetric_difference), METH_FASTCALL,
             "Returns difference of sets"},
            {"remove", fastMethod(hashed_collection::remove<Set>), METH_FASTCALL,
             "Remove an item to the set. Throws when item not found."},
            {"discard", fastMethod(discard<Set>), METH_FASTCALL, "Discar an item to the set."},
            {"pop", fastMethod(PyAPI_SetObject_pop), METH_FASTCALL, "Pop an element from set."},
            {"clear", fastMethod(clear<Set>), METH_FASTCALL, "Clear all items from set."},
            {"update", PyAPI_SetObject_update, METH_O, "Update set, adding elements from all others."},
            {nullptr, nullptr, 0, nullptr},
        };

        // The empty initialiser leaves the slots not named here null, which means "not supported"
        // to Python. The in-place slots change self; without them Python would fall back on the
        // binary ones and bind the name to a new set. They also take other iterables, so `s |=
        // [1]` works where `s | [1]` does not.
        PyNumberMethods SetObject_as_number = [] {
            PyNumberMethods number = {};
            number.nb_subtract = PyAPI_SetObject_difference_binary;
            number.nb_and = PyAPI_SetObject_intersection_binary;
            number.nb_xor = PyAPI_SetObject_symmetric_difference_binary;
            number.nb_or = PyAPI_SetObject_union_binary;
            number.nb_inplace_subtract = PyAPI_SetObject_difference_in_place;
            number.nb_inplace_and = PyAPI_SetObject_intersection_in_place;
            number.nb_inplace_xor = PyAPI_SetObject_symmetric_difference_in_place;
            number.nb_inplace_or = PyAPI_SetObject_update;
            return number;
        }();

        PySequenceMethods SetObject_as_sequence = [] {
            PySequenceMethods sequence = {};
            sequence.sq_length = length<Set>;
            // Reached by `in` and also by PySequence_Contains(), which pythonContains() calls on
            // stored sets too.
            sequence.sq_contains = contains<Set>;
            return sequence;
        }();

        // Not referred to by name again: constructing it when the module is loaded is its whole
        // purpose.
        const DetachFunctionRegistrar g_set_detach(bindings::TypeId::TVX_SET, detach<Set>);
    }

    // The type keeps the addresses of the tables above, so they must live as long as it does and
    // cannot be locals.
    PyTypeObject SetObjectType = typeOf<Set>("Set", "tarvex set collection object",
                                             {.repr = PyAPI_SetObject_str,
                                              .number = &SetObject_as_number,
                                              .sequence = &SetObject_as_sequence,
                                              .richcompare = PyAPI_SetObject_rq,
                                              .iter = iter<Set, SetIteratorObjectType>,
                                              .methods = SetObject_methods});

    PyTypeObject SetIteratorObjectType =
        makeIteratorType<SetIterator>("tarvex.SetObjectIterator", "tarvex typed query object iterator");

    bool SetObject_Check(PyObject *obj) { return isOf(obj, SetObjectType); }

    SetObject *SetDefaultObject_new() { return emptyWrapper<Set>(SetObjectType); }

    bool sequenceContainsItem(PyObject *container, PyObject *item)
    {
        // A stored set is asked directly with the item as it is; for other containers
        // pythonContains() converts stored tuples first.
        if (SetObject_Check(container)) {
            return hasByHash(setOf(container), item);
        }
        return pythonContains(container, item);
    }

    namespace
    {
        // Stored tuples of any prefix but `keep` (null: of every prefix) as
        // native tuples.
        ObjectSharedPtr withNativeTuples(PyObject *item, const Fixture *keep)
        {
            // Works down through nested tuples. With `keep` null, a stored (1, (2, 3)) becomes a
            // native tuple holding 1 and a native (2, 3). With `keep` set, a stored tuple of that
            // prefix is returned unchanged and its members are not examined.
            if (TupleObject_Check(item)) {
                const object_model::Tuple &stored = reinterpret_cast<TupleObject *>(item)->ext();
                if (keep && stored.getFixture().get() == keep) {
                    return ObjectSharedPtr::fromBorrowed(item);
                }
                // Its places start out null, and releasing a tuple allows for that, so a throw in
                // the loop can drop it half filled.
                ObjectSharedPtr copy(PyTuple_New(static_cast<Py_ssize_t>(stored.size())));
                if (!copy) {
                    PyErrorPending::raise();
                }
                for (std::size_t i = 0; i < stored.size(); ++i) {
                    ObjectSharedPtr member = withNativeTuples(stored.getItem(i).get(), keep);
                    // PyTuple_SET_ITEM() takes over a reference without adding one, so the holder
                    // has to give its own up; otherwise the member would be released twice.
                    PyTuple_SET_ITEM(copy.get(), static_cast<Py_ssize_t>(i), member.steal());
                }
                return copy;
            }
            if (!PyTuple_Check(item)) {
                return ObjectSharedPtr::fromBorrowed(item);
            }
            // A native tuple may still hold stored ones, so its members are converted too. A null
            // result means the original tuple is used as it is.
            ObjectSharedPtr rebuilt =
                withTupleItems(item, [keep](PyObject *member) { return withNativeTuples(member, keep); });
            return rebuilt ? rebuilt : ObjectSharedPtr::fromBorrowed(item);
        }
    }

    PyToolkit::ObjectSharedPtr portableItem(PyObject *item, const Fixture &target)
    {
        // Tuples stored in the target's own prefix may stay stored there; those of other prefixes
        // are rebuilt natively before they are filed.
        return withNativeTuples(item, &target);
    }

    PyToolkit::ObjectSharedPtr nativeItem(PyObject *item) { return withNativeTuples(item, nullptr); }

    std::uint64_t getLenPyObjectOrSet(PyObject *obj)
    {
        if (SetObject_Check(obj)) {
            const Set &set = setOf(obj);
            set.getFixture()->refreshIfUpdated();
            return set.size();
        }
        const Py_ssize_t length = PyObject_Length(obj);
        // Checked before the cast: -1 as an unsigned 64-bit number would pass for an enormous
        // length.
        if (length < 0) {
            PyErrorPending::raise();
        }
        return static_cast<std::uint64_t>(length);
    }

    PyObject *tryMake_TVXSet(swine_ptr<Fixture> &fixture, PyObject *const *args, std::size_t n,
                             FlagSet<AccessOptions> access_mode)
    {
        // Failures here set the Python error and return null, whereas most helpers above throw.
        // The limit of one argument is that of Python's set().
        if (n > 1) {
            PyErr_Format(PyExc_TypeError, "set expected at most 1 argument, got %zu", n);
            return nullptr;
        }
        FixtureLock lock(fixture);
        ObjectSharedPtr wrapper = newSetObject(fixture, lock, access_mode);
        if (n == 1) {
            // Returning null keeps Python's own "not iterable" error pending; the wrapper is
            // dropped without having been published.
            ObjectSharedPtr iterator(PyObject_GetIter(args[0]));
            if (!iterator) {
                return nullptr;
            }
            appendEach(setOf(wrapper.get()), lock, iterator.get(), portableItem);
        }
        // Published only once it is filled, so a failure while reading the items leaves no
        // half-filled set in the language cache.
        return publish<Set>(fixture, std::move(wrapper));
    }

    PyObject *PyAPI_makeSet(PyObject *, PyObject *const *args, Py_ssize_t nargs)
    {
        return makeInCurrent(tryMake_TVXSet, args, nargs);
    }

    swine_ptr<Fixture> getFixtureOfSet(PyObject *obj) { return fixtureOf<Set>(obj); }

    object_model::Set &PyTypeManager::extractMutableSet(PyObject *obj) const
    {
        return modifiedIn<Set>(obj, SetObjectType, "Set");
    }

    PyToolkit::ObjectSharedPtr PyToolkit::unloadSet(const swine_ptr<Fixture> &fixture, std::uint64_t address,
                                                    std::uint16_t, FlagSet<AccessOptions> access_mode)
    {
        return hashed_collection::unload<Set>(SetObjectType, fixture, address, access_mode);
    }

    PyObject *setItemsForLoad(PyObject *set)
    {
        PyToolkit::ObjectSharedPtr iter(iteratorForLoad(set, NOT_A_SEQUENCE));
        if (!iter) {
            return nullptr;
        }
        // Items of a set have no position; the new list gives them one, along with a fixed count,
        // and holds its own references to them. Null with the error set if reading fails.
        return PySequence_List(iter.get());
    }

}
