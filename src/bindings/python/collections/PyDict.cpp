/*
 * Implements the stored dict that Python sees as Dict: its methods, lookup and iteration, text
 * form, comparison and creation. A key passes two steps before the store sees it: migratedKey
 * replaces enum values of other prefixes, then lookupHash or getPyHash gives the number it is
 * filed under. Reads and writes must both apply these steps, or a stored key would not be found
 * again. Item assignment, update, fromkeys, setdefault and construction all write through
 * tryDictObject_SetItem, which takes the fixture lock and calls beginModify, while clear and pop
 * do both themselves. Helpers report failure by throwing PyErrorPending with the Python error
 * already set.
 */
#include "bindings/python/collections/PyDict.hpp"

#include <memory>
#include <string>
#include <utility>

#include "bindings/python/PyExceptions.hpp"
#include "bindings/python/PyHash.hpp"
#include "bindings/python/PyToolkit.hpp"
#include "bindings/python/PyTypeManager.hpp"
#include "bindings/python/TypeId.hpp"
#include "bindings/python/Utils.hpp"
#include "bindings/python/collections/PyDictView.hpp"
#include "bindings/python/collections/PyHashedCollection.hpp"
#include "bindings/python/collections/PySet.hpp"
#include "bindings/python/collections/PySetCalls.hpp"
#include "bindings/python/types/PyEnumType.hpp"
#include "core/exception/ThrowIt.hpp"
#include "object_model/enum/EnumFactory.hpp"
#include "workspace/AtomicContext.hpp"
#include "workspace/Fixture.hpp"
#include "workspace/FixtureLock.hpp"

namespace tvx::python
{

    using object_model::Dict;
    using object_model::DictIterator;
    using object_model::IteratorType;
    using namespace collection_calls;
    using namespace hashed_collection;

    namespace
    {
        // Shared by update, fromkeys and dictItemsForLoad, so an argument that cannot be iterated
        // gets the same text from each.
        constexpr const char *NOT_A_SEQUENCE = "argument must be a sequence or dict";

        // Besides the cast this refuses a wrapper with no stored dict behind it, which is why some
        // bodies call it and drop the result.
        Dict &dictOf(PyObject *self) { return collectionOf<Dict>(self); }

        // An enum value of another prefix becomes the same-named value of the
        // dict's prefix, also inside (nested) tuples; anything else is kept.
        // Empty when nothing changes.
        ObjectSharedPtr migrated(const swine_ptr<Fixture> &fixture, PyObject *key)
        {
            if (PyEnumValue_Check(key)) {
                const auto &value = reinterpret_cast<PyEnumValue *>(key)->ext();
                auto &factory = fixture->m_resource_manager.select<object_model::EnumFactory>();
                // Empty here means "keep the key", not a failure; migratedKey turns it back into
                // the original.
                if (!factory.isMigrateRequired(value)) {
                    return ObjectSharedPtr();
                }
                return factory.tryMigrateEnumLangValue(value);
            }
            if (!PyTuple_Check(key)) {
                return ObjectSharedPtr();
            }
            // Each item comes back through this function, so tuples inside tuples are reached. In
            // (1, (A, 2)) with A an enum value of another prefix, 1 answers empty, the inner tuple
            // recurses, and A answers with its counterpart.
            return withTupleItems(key, [&fixture](PyObject *item) { return migrated(fixture, item); });
        }

        // The fixture is asked for only when the key may need migrating.
        ObjectSharedPtr migratedKey(const Dict &dict, PyObject *key)
        {
            if (!PyEnumValue_Check(key) && !PyTuple_Check(key)) {
                return ObjectSharedPtr::fromBorrowed(key);
            }
            ObjectSharedPtr result = migrated(dict.getFixture(), key);
            // The result is owned in both cases, so callers need not know whether the key was
            // replaced.
            return result ? result : ObjectSharedPtr::fromBorrowed(key);
        }

        // The lookup hash of a key, or nothing when no key can equal it. Throws
        // PyErrorPending when the interpreter cannot hash it.
        std::optional<std::int64_t> lookupHash(const swine_ptr<Fixture> &fixture, PyObject *key)
        {
            // Unlike getPyHash, which is used where a key is about to be stored, this may answer
            // with nothing. Callers then treat the key as absent without asking the dict.
            const auto found = getPyHashIfExists(fixture, key);
            if (!found) {
                return std::nullopt;
            }
            return found->first;
        }

        std::optional<std::int64_t> lookupHash(const Dict &dict, PyObject *key)
        {
            return lookupHash(dict.getFixture(), key);
        }

        [[noreturn]] void raiseCannotHash(PyObject *key)
        {
            // Called with the hashing error still set. It has to go first, since PyObject_Str runs
            // Python code and must not start with an error pending.
            PyErr_Clear();
            ObjectSharedPtr text(PyObject_Str(key));
            const char *utf8 = text ? PyUnicode_AsUTF8(text.get()) : nullptr;
            // Making the text can fail as well; that newer error is then the one reported.
            if (!utf8) {
                PyErrorPending::raise();
            }
            raise(PyExc_KeyError, (std::string("Cannot get hash for key: ") + utf8).c_str());
        }

        // The value of the key, or empty; KeyError "Cannot get hash for key: "
        // when it cannot be hashed.
        ObjectSharedPtr findValue(const Dict &dict, const swine_ptr<Fixture> &fixture, PyObject *key)
        {
            ObjectSharedPtr migrated_key = migratedKey(dict, key);
            std::optional<std::int64_t> hash;
            // Only the hashing is guarded, so an error from the lookup itself keeps its own type
            // and text.
            try {
                hash = lookupHash(fixture, migrated_key.get());
            } catch (const PyErrorPending &) {
                // The message shows the key as the caller gave it, not the migrated one.
                raiseCannotHash(key);
            }
            if (!hash) {
                return ObjectSharedPtr();
            }
            // The signed hash is passed as its unsigned bit pattern, so -1 becomes
            // 18446744073709551615. Storing makes the same cast, which keeps both sides on the
            // same entry.
            return dict.getItem(static_cast<std::uint64_t>(*hash), migrated_key.get());
        }

        PyObject *tryDictObject_GetItem(PyObject *self, PyObject *key)
        {
            const Dict &dict = dictOf(self);
            const swine_ptr<Fixture> fixture = dict.getFixture();
            // Must come before the lookup, which could otherwise answer from a state that is out
            // of date.
            fixture->refreshIfUpdated();
            ObjectSharedPtr value = findValue(dict, fixture, key);
            // Empty stands both for a key with no hash and for a hash with no matching entry;
            // either way the KeyError carries the caller's key.
            if (!value) {
                raiseKeyError(key);
            }
            return value.steal();
        }

        // Assignment, or deletion for a null value (KeyError with the key when it
        // is absent, nothing changed).
        void tryDictObject_SetItem(PyObject *self, PyObject *key, PyObject *value, bool keep_existing = false)
        {
            Dict &dict = dictOf(self);
            swine_ptr<Fixture> fixture = dict.getFixture();
            ObjectSharedPtr migrated_key = migratedKey(dict, key);
            ObjectSharedPtr portable_value;
            // Only a store passes key and value through portableItem; a deletion just looks the
            // key up and keeps neither. The key is converted before it is hashed, so the hash
            // belongs to the key that is really stored.
            if (value) {
                migrated_key = portableItem(migrated_key.get(), *fixture);
                portable_value = portableItem(value, *fixture);
                // From here on value borrows from portable_value, which must outlive the setItem
                // call. A null value still means deletion.
                value = portable_value.get();
            }
            std::int64_t hash = 0;
            try {
                if (value) {
                    // A store needs a hash in every case, so getPyHash is used; a deletion can
                    // stop at once when no hash is found.
                    hash = getPyHash(fixture, migrated_key.get());
                } else if (const auto found = lookupHash(dict, migrated_key.get())) {
                    hash = *found;
                } else {
                    raiseKeyError(key);
                }
            } catch (const PyErrorPending &) {
                // A KeyError raised just above is not a TypeError, so it leaves unchanged. Only
                // the interpreter's complaint about an unhashable key is reworded.
                if (!PyErr_ExceptionMatches(PyExc_TypeError)) {
                    throw;
                }
                PyErr_Clear();
                // Names the type of the whole key: a list gives "list", and a tuple with a list
                // inside gives "tuple".
                const std::string text =
                    std::string("Unable to find hash function for key of type: ") + Py_TYPE(key)->tp_name;
                raise(PyExc_TypeError, text.c_str());
            }
            // Taken after conversion and hashing, so the Python code these may run, and their
            // failures, come before the change starts. fromkeys and tryMake_TVXDict arrive here
            // already holding a lock on the same fixture, so the locks have to nest.
            FixtureLock lock(fixture);
            // Asked before beginModify, which is how a failed deletion leaves the dict untouched.
            if (!value && !dict.hasItem(hash, migrated_key.get())) {
                raiseKeyError(key);
            }
            dict.beginModify(self);
            // A null value removes the entry. setdefault is the caller that sets keep_existing.
            dict.setItem(lock, static_cast<std::uint64_t>(hash), migrated_key.get(), value, keep_existing);
        }

        // Each element of an update's argument, then the keywords, assigned in order.
        void tryDictObject_updateFrom(PyObject *self, PyObject *source)
        {
            // Tuples and lists are ruled out before the attribute is asked for, so they are always
            // read as pairs. Any other object with a "keys" attribute counts as a mapping.
            const bool is_mapping = PyDict_Check(source) || DictObject_Check(source) ||
                                    (!PyTuple_Check(source) && !PyList_Check(source) &&
                                     PyObject_HasAttrString(source, "keys"));
            // Only foreign mappings are handled here: their keys are collected first and each
            // value is then fetched by subscript. Python dicts and stored dicts go on to the loop
            // below, which has a direct way to read each of them.
            if (is_mapping && !PyDict_Check(source) && !DictObject_Check(source)) {
                ObjectSharedPtr keys(PyMapping_Keys(source));
                if (!keys) {
                    PyErrorPending::raise();
                }
                ObjectSharedPtr iterator = iterate(keys.get());
                while (ObjectSharedPtr key = PyToolkit::next(iterator.get())) {
                    ObjectSharedPtr value(PyObject_GetItem(source, key.get()));
                    if (!value) {
                        PyErrorPending::raise();
                    }
                    tryDictObject_SetItem(self, key.get(), value.get());
                }
                return;
            }
            // Elements are assigned one at a time, so those stored before a failing element stay
            // in the dict.
            ObjectSharedPtr iterator = iterate(source, NOT_A_SEQUENCE);
            while (ObjectSharedPtr element = PyToolkit::next(iterator.get())) {
                if (PyDict_Check(source)) {
                    PyObject *value = PyDict_GetItemWithError(source, element.get());
                    if (!value) {
                        PyErrorPending::raise();
                    }
                    tryDictObject_SetItem(self, element.get(), value);
                    continue;
                }
                if (DictObject_Check(source)) {
                    // Calls the inner function and not the slot, because this code already runs
                    // inside an entry.
                    ObjectSharedPtr value(tryDictObject_GetItem(source, element.get()));
                    tryDictObject_SetItem(self, element.get(), value.get());
                    continue;
                }
                // Any sequence of two items will do: the string "ab" stores "b" under "a". An
                // element that is no sequence leaves pair null and ends in the same ValueError as
                // one of the wrong length.
                ObjectSharedPtr pair(PySequence_Check(element.get()) ? PySequence_Fast(element.get(), "") : nullptr);
                if (!pair || PySequence_Fast_GET_SIZE(pair.get()) != 2) {
                    // PySequence_Fast may have left its own error, which the ValueError replaces.
                    PyErr_Clear();
                    raise(PyExc_ValueError, "dictionary update sequence element #0 has length 1; 2 is required");
                }
                // The items are borrowed from pair, which keeps them alive during the assignment.
                PyObject **items = PySequence_Fast_ITEMS(pair.get());
                tryDictObject_SetItem(self, items[0], items[1]);
            }
        }

        void tryDictObject_update(PyObject *self, PyObject *args, PyObject *kwargs)
        {
            // Both args and kwargs may be null, which counts as not given.
            const Py_ssize_t n = args ? PyTuple_GET_SIZE(args) : 0;
            if (n > 1) {
                raise(PyExc_TypeError, "dict expected at most 1 argument");
            }
            if (n == 1) {
                tryDictObject_updateFrom(self, PyTuple_GET_ITEM(args, 0));
            }
            // Coming after the positional argument, a keyword wins over it: update({"a": 1}, a=2)
            // leaves 2 under "a".
            if (kwargs && PyDict_Size(kwargs) > 0) {
                Py_ssize_t pos = 0;
                PyObject *key = nullptr;
                PyObject *value = nullptr;
                while (PyDict_Next(kwargs, &pos, &key, &value)) {
                    tryDictObject_SetItem(self, key, value);
                }
            }
        }

        // A new wrapper over a new empty stored dict of the fixture; entered in the
        // language cache by `publish`.
        ObjectSharedPtr newDictObject(swine_ptr<Fixture> &fixture, FixtureLock &lock, FlagSet<AccessOptions> access)
        {
            // The wrapper is made unbound, and bindNew then creates the stored dict behind it
            // under the caller's lock.
            ObjectSharedPtr wrapper = newWrapper(DictObjectType);
            bindNew<Dict>(wrapper.get(), lock, fixture, access);
            return wrapper;
        }

        // ---- methods ----

        PyObject *PyAPI_DictObject_clear(PyObject *self, PyObject *)
        {
            return mutating([self]() -> PyObject * {
                Dict &dict = dictOf(self);
                FixtureLock lock(dict.getFixture());
                dict.beginModify(self);
                dict.clear();
                // clear is not handed the lock, as setItem is, so the change is reported on the
                // lock here; pop does the same.
                lock->onUpdated();
                Py_RETURN_NONE;
            });
        }

        PyObject *tryDictObject_copy(PyObject *self)
        {
            const Dict &source = dictOf(self);
            // The copy goes into the prefix of its source, where fromkeys uses the current one.
            swine_ptr<Fixture> fixture = source.getFixture();
            ObjectSharedPtr wrapper = newWrapper(DictObjectType);
            FixtureLock lock(fixture);
            // Given the source dict in place of access flags, so the entries are not sent one by
            // one through tryDictObject_SetItem.
            bindNew<Dict>(wrapper.get(), lock, fixture, source);
            lock->onUpdated();
            return publish<Dict>(fixture, std::move(wrapper));
        }

        PyObject *PyAPI_DictObject_copy(PyObject *self, PyObject *)
        {
            return reading([self]() { return tryDictObject_copy(self); });
        }

        PyObject *tryDictObject_fromKeys(PyObject *const *args, Py_ssize_t nargs)
        {
            requireArgs(nargs, 1, 2, " fromkeys expected at least 1 argument", "fromkeys expected at most 2 arguments");
            PyObject *value = nargs == 2 ? args[1] : Py_None;
            // Made before the fixture is locked, so an argument that cannot be iterated fails
            // before any dict is created.
            ObjectSharedPtr iterator = iterate(args[0], NOT_A_SEQUENCE);
            swine_ptr<Fixture> fixture = currentFixture();
            FixtureLock lock(fixture);
            ObjectSharedPtr wrapper = newDictObject(fixture, lock, {});
            while (ObjectSharedPtr key = PyToolkit::next(iterator.get())) {
                // The same value object is passed for every key: fromkeys(["a", "b"]) gives None
                // under both.
                tryDictObject_SetItem(wrapper.get(), key.get(), value);
            }
            lock->onUpdated();
            // Published only when all keys are in, so a failure in the loop never leaves a
            // half-filled dict in the language cache.
            return publish<Dict>(fixture, std::move(wrapper));
        }

        // The instance's own dict is not used, but an unbound one still refuses.
        PyObject *PyAPI_DictObject_fromKeys(PyObject *self, PyObject *const *args, Py_ssize_t nargs)
        {
            return reading([&]() {
                dictOf(self);
                return tryDictObject_fromKeys(args, nargs);
            });
        }

        PyObject *PyAPI_DictObject_get(PyObject *self, PyObject *const *args, Py_ssize_t nargs)
        {
            return reading([&]() -> PyObject * {
                requireArgs(nargs, 1, 2, " get expected at least 1 argument", "get expected at most 2 arguments");
                const Dict &dict = dictOf(self);
                dict.getFixture()->refreshIfUpdated();
                ObjectSharedPtr migrated_key = migratedKey(dict, args[0]);
                // Unlike findValue, this lets a hashing error out as it stands: a key that cannot
                // be hashed raises and does not give the default.
                if (const auto hash = lookupHash(dict, migrated_key.get())) {
                    if (ObjectSharedPtr value = dict.getItem(static_cast<std::uint64_t>(*hash), migrated_key.get())) {
                        return value.steal();
                    }
                }
                PyObject *fallback = nargs == 2 ? args[1] : Py_None;
                // The fallback is borrowed from the arguments or is None, while the caller expects
                // a reference of its own.
                Py_INCREF(fallback);
                return fallback;
            });
        }

        // Takes the fixture lock as every other change does: a read-only prefix
        // refuses it, and the auto-commit sees the change.
        PyObject *PyAPI_DictObject_pop(PyObject *self, PyObject *const *args, Py_ssize_t nargs)
        {
            return mutating([&]() -> PyObject * {
                requireArgs(nargs, 1, 2, "pop expected at least 1 argument", "pop expected at most 2 arguments");
                Dict &dict = dictOf(self);
                ObjectSharedPtr migrated_key = migratedKey(dict, args[0]);
                std::optional<std::int64_t> hash;
                try {
                    hash = lookupHash(dict, migrated_key.get());
                } catch (const PyErrorPending &) {
                    if (nargs == 2) {
                        throw;
                    }
                    PyErr_Clear();
                }
                // With no hash no key can match, so neither the lock nor beginModify is needed and
                // the call goes on to the default.
                if (hash) {
                    FixtureLock lock(dict.getFixture());
                    // Tested under the lock and before beginModify, so popping an absent key
                    // changes nothing.
                    if (dict.hasItem(*hash, migrated_key.get())) {
                        dict.beginModify(self);
                        ObjectSharedPtr value = dict.pop(static_cast<std::uint64_t>(*hash), migrated_key.get());
                        lock->onUpdated();
                        // The value is held by its own reference since the removal, and that
                        // reference passes to the caller.
                        return value.steal();
                    }
                }
                if (nargs == 2) {
                    Py_INCREF(args[1]);
                    return args[1];
                }
                // raise throws, so the body needs no return after it.
                raise(PyExc_KeyError, "not found");
            });
        }

        PyObject *PyAPI_DictObject_setdefault(PyObject *self, PyObject *const *args, Py_ssize_t nargs)
        {
            return mutating([&]() -> PyObject * {
                requireArgs(nargs, 1, 2, "setdefault expected at least 1 argument",
                            "setdefault expected at most 2 arguments");
                PyObject *key = args[0];
                const Dict &dict = dictOf(self);
                ObjectSharedPtr migrated_key = migratedKey(dict, key);
                std::int64_t hash = 0;
                try {
                    // The key may be about to be stored, so it must have a hash; one that cannot
                    // be hashed gives the KeyError of raiseCannotHash, as a subscript read does.
                    hash = getPyHash(dict.getFixture(), migrated_key.get());
                } catch (const PyErrorPending &) {
                    raiseCannotHash(key);
                }
                // Making the default may run Python code that stores the key:
                // the value it stored stays, as it would in Python's dict.
                if (!dict.hasItem(hash, migrated_key.get())) {
                    // The caller's key is passed, since tryDictObject_SetItem migrates it again
                    // itself.
                    tryDictObject_SetItem(self, key, nargs == 2 ? args[1] : Py_None, true);
                }
                // Read back from the dict instead of returning the argument, because the entry may
                // hold an older value, or the default in its stored form.
                return tryDictObject_GetItem(self, key);
            });
        }

        PyObject *PyAPI_DictObject_update(PyObject *self, PyObject *args, PyObject *kwargs)
        {
            return mutating([&]() -> PyObject * {
                tryDictObject_update(self, args, kwargs);
                Py_RETURN_NONE;
            });
        }

        // The three view methods differ only in the kind they pass on.
        PyObject *view(PyObject *self, IteratorType kind)
        {
            return reading([&]() { return makeDictView(self, dictOf(self), kind); });
        }

        PyObject *PyAPI_DictObject_keys(PyObject *self, PyObject *) { return view(self, IteratorType::KEYS); }
        PyObject *PyAPI_DictObject_values(PyObject *self, PyObject *) { return view(self, IteratorType::VALUES); }
        PyObject *PyAPI_DictObject_items(PyObject *self, PyObject *) { return view(self, IteratorType::ITEMS); }

        // ---- protocols ----

        PyObject *PyAPI_DictObject_GetItem(PyObject *self, PyObject *key)
        {
            return reading([&]() { return tryDictObject_GetItem(self, key); });
        }

        // Python calls this one slot for both forms: d[key] = value, and del d[key], which arrives
        // with a null value.
        int PyAPI_DictObject_SetItem(PyObject *self, PyObject *key, PyObject *value)
        {
            return mutatingInt([&]() -> int {
                tryDictObject_SetItem(self, key, value);
                return 0;
            });
        }

        bool tryDictObject_HasItem(PyObject *self, PyObject *key)
        {
            const Dict &dict = dictOf(self);
            ObjectSharedPtr migrated_key = migratedKey(dict, key);
            dict.getFixture()->refreshIfUpdated();
            const auto hash = lookupHash(dict, migrated_key.get());
            // No hash already means absent, so the dict is asked only when there is one. A key
            // that cannot be hashed raises and is not simply reported as missing.
            return hash && dict.hasItem(*hash, migrated_key.get());
        }

        int PyAPI_DictObject_HasItem(PyObject *self, PyObject *key)
        {
            return readingInt([&]() -> int { return tryDictObject_HasItem(self, key) ? 1 : 0; });
        }

        PyObject *PyAPI_DictObject_iter(PyObject *self)
        {
            return reading([self]() {
                Dict &dict = dictOf(self);
                dict.getFixture()->refreshIfUpdated();
                return tryMakeIterator(DictIteratorObjectType, dict.getIterator(self));
            });
        }

        // Walks the entries under an iterator the dict restores after a change
        // that Python code makes during the walk; stops when `visit` answers
        // false. True when the walk reached the end.
        template <typename Visit> bool everyEntry(Dict &dict, PyObject *self, Visit &&visit)
        {
            // Shared, because the dict is given the same iterator through registerIterator and
            // must be able to reach it while visit runs.
            auto iterator = std::make_shared<DictIterator>(dict.begin(), dict, self, IteratorType::ITEMS);
            dict.registerIterator(iterator);
            for (;;) {
                // Must come before the end test on each round: the last visit may have changed the
                // dict, and the old position would then say nothing reliable.
                iterator->restoreIfDetached();
                if (iterator->is_end()) {
                    return true;
                }
                // key and value hold references of their own, so they stay alive even if visit
                // runs code that removes the entry.
                auto [key, value] = iterator->nextItem();
                if (!visit(key.get(), value.get())) {
                    return false;
                }
            }
        }

        // A dict met again inside itself shows as "{...}", as Python's does.
        PyObject *tryDictObject_str(PyObject *self)
        {
            Dict &dict = dictOf(self);
            // Above 0 means this dict is already being printed further up the call chain, and
            // below 0 means an error is set. With d["me"] = d the inner call takes the first way,
            // and the whole prints as {'me': {...}}.
            const int entered = Py_ReprEnter(self);
            if (entered != 0) {
                return entered > 0 ? PyUnicode_FromString("{...}") : nullptr;
            }
            // Takes the mark off on every way out, including a throw from reprText. If it stayed,
            // a later print of the same dict would show just "{...}". It is created only after a
            // successful enter, so an inner call never removes the mark of the outer one.
            struct Leave
            {
                PyObject *m_self;
                ~Leave() { Py_ReprLeave(m_self); }
            } leave {self};
            std::string text = "{";
            bool first = true;
            everyEntry(dict, self, [&](PyObject *key, PyObject *value) {
                if (!first) {
                    text += ", ";
                }
                text += reprText(key);
                text += ": ";
                text += reprText(value);
                first = false;
                // Always true, so the walk covers every entry; {'a': 1, 'b': 2} gets its comma
                // from the second visit.
                return true;
            });
            text += "}";
            return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
        }

        PyObject *PyAPI_DictObject_str(PyObject *self)
        {
            return reading([self]() { return tryDictObject_str(self); });
        }

        // The value `other` holds for the key, or empty.
        ObjectSharedPtr valueIn(PyObject *other, PyObject *key)
        {
            // findValue migrates the key to the prefix of the other dict, so enum keys of two
            // prefixes can still match by name.
            if (DictObject_Check(other)) {
                const Dict &dict = dictOf(other);
                return findValue(dict, dict.getFixture(), key);
            }
            // A Python dict compares with native keys, so the stored key goes through nativeItem
            // before the lookup.
            const ObjectSharedPtr native_key = nativeItem(key);
            PyObject *value = PyDict_GetItemWithError(other, native_key.get());
            // Null without an error means the key is absent, which the caller takes as a
            // difference; with an error set it is a failure.
            if (!value && PyErr_Occurred()) {
                PyErrorPending::raise();
            }
            return ObjectSharedPtr::fromBorrowed(value);
        }

        bool tryDictObject_equal(PyObject *self, PyObject *other)
        {
            Dict &dict = dictOf(self);
            // Anything that is not a dict is unequal, without being asked for its own comparison.
            if (!PyDict_Check(other) && !DictObject_Check(other)) {
                return false;
            }
            dict.getFixture()->refreshIfUpdated();
            const Py_ssize_t length = PyObject_Length(other);
            if (length < 0) {
                PyErrorPending::raise();
            }
            // With equal sizes, one walk over self is enough: if each of its keys is in the other,
            // the other can have no extra ones. {"a": 1} against {"a": 1, "b": 2} stops here with
            // 1 and 2.
            if (static_cast<std::uint64_t>(length) != dict.size()) {
                return false;
            }
            return everyEntry(dict, self, [other](PyObject *key, PyObject *value) {
                ObjectSharedPtr theirs = valueIn(other, key);
                if (!theirs) {
                    return false;
                }
                // Answers 1, 0 or -1 for failure. The same object counts as equal to itself
                // without its == being called, as inside Python's own dicts.
                const int equal = PyObject_RichCompareBool(value, theirs.get(), Py_EQ);
                if (equal < 0) {
                    PyErrorPending::raise();
                }
                // False ends the walk at the first difference, and that is also the answer of
                // everyEntry.
                return equal != 0;
            });
        }

        PyObject *PyAPI_DictObject_rq(PyObject *self, PyObject *other, int op)
        {
            return reading([&]() -> PyObject * {
                // Called for its refusal alone, so an unbound dict fails for every operator, the
                // ordering ones included.
                dictOf(self);
                if (op != Py_EQ && op != Py_NE) {
                    // Lets Python try the other operand; if that declines too, d < e raises
                    // TypeError.
                    Py_RETURN_NOTIMPLEMENTED;
                }
                const bool equal = tryDictObject_equal(self, other);
                return PyBool_fromBool(op == Py_EQ ? equal : !equal);
            });
        }

        // The flag in a row tells Python which arguments to pass: none, an array with a count, or
        // a tuple with a dict. A change of signature therefore needs a change of flag. The null
        // row ends the table.
        PyMethodDef DictObject_methods[] = {
            {"clear", PyAPI_DictObject_clear, METH_NOARGS, "Clear all items from dict."},
            {"copy", PyAPI_DictObject_copy, METH_NOARGS, "Copy dict."},
            {"fromkeys", fastMethod(PyAPI_DictObject_fromKeys), METH_FASTCALL, "Make dict from keys."},
            {"get", fastMethod(PyAPI_DictObject_get), METH_FASTCALL, "Get element or return default value."},
            {"pop", fastMethod(PyAPI_DictObject_pop), METH_FASTCALL, "Pops element from dict."},
            {"setdefault", fastMethod(PyAPI_DictObject_setdefault), METH_FASTCALL,
             "If key is in the dictionary, return its value. If not, insert key with a value of default ."},
            {"update", keywordsMethod(PyAPI_DictObject_update), METH_VARARGS | METH_KEYWORDS, "Update dict values"},
            {"keys", PyAPI_DictObject_keys, METH_NOARGS, "Get keys dict view."},
            {"values", PyAPI_DictObject_values, METH_NOARGS, "Get values dict view."},
            {"items", PyAPI_DictObject_items, METH_NOARGS, "Get items dict view."},
            {nullptr, nullptr, 0, nullptr},
        };

        // Slots not set here stay null, which tells Python that the operation is not supported.
        PyMappingMethods DictObject_as_mapping = [] {
            PyMappingMethods mapping = {};
            mapping.mp_length = length<Dict>;
            mapping.mp_subscript = PyAPI_DictObject_GetItem;
            mapping.mp_ass_subscript = PyAPI_DictObject_SetItem;
            return mapping;
        }();

        // Without sq_contains, `in` would walk the iterator instead of using the hash. sq_item
        // stays null, so PySequence_Check says no to a stored dict.
        PySequenceMethods DictObject_as_sequence = [] {
            PySequenceMethods sequence = {};
            sequence.sq_contains = PyAPI_DictObject_HasItem;
            return sequence;
        }();

        const DetachFunctionRegistrar g_dict_detach(bindings::TypeId::TVX_DICT, detach<Dict>);
    }

    // Holds pointers to the tables above, which therefore have to live as long as the type.
    PyTypeObject DictObjectType = typeOf<Dict>("Dict", "tarvex dict collection object",
                                               {.repr = PyAPI_DictObject_str,
                                                .sequence = &DictObject_as_sequence,
                                                .mapping = &DictObject_as_mapping,
                                                .richcompare = PyAPI_DictObject_rq,
                                                .iter = PyAPI_DictObject_iter,
                                                .methods = DictObject_methods});

    PyTypeObject DictIteratorObjectType = makeIteratorType<DictIterator>("tarvex.DictIterator", "tarvex dict iterator");

    bool DictObject_Check(PyObject *obj) { return isOf(obj, DictObjectType); }

    DictObject *DictDefaultObject_new() { return emptyWrapper<Dict>(DictObjectType); }

    PyObject *tryMake_TVXDict(swine_ptr<Fixture> &fixture, PyObject *args, PyObject *kwargs,
                              FlagSet<AccessOptions> access_mode)
    {
        // Checked before the lock is taken, so a wrong call creates no stored dict.
        const Py_ssize_t n = args ? PyTuple_GET_SIZE(args) : 0;
        if (n > 1) {
            PyErr_SetString(PyExc_TypeError, "dict expected at most 1 argument");
            return nullptr;
        }
        // Held over both creation and filling; each assignment below takes its own lock inside
        // this one.
        FixtureLock lock(fixture);
        ObjectSharedPtr wrapper = newDictObject(fixture, lock, access_mode);
        try {
            tryDictObject_update(wrapper.get(), args, kwargs);
        } catch (const PyErrorPending &) {
            return nullptr;
        }
        // Reached only when every entry is in, so a failed construction never enters the language
        // cache.
        return publish<Dict>(fixture, std::move(wrapper));
    }

    PyObject *PyAPI_makeDict(PyObject *, PyObject *args, PyObject *kwargs)
    {
        return reading([&]() -> PyObject * {
            swine_ptr<Fixture> fixture = currentFixture();
            return tryMake_TVXDict(fixture, args, kwargs, {});
        });
    }

    swine_ptr<Fixture> getFixtureOfDict(PyObject *obj) { return fixtureOf<Dict>(obj); }

    object_model::Dict &PyTypeManager::extractMutableDict(PyObject *obj) const
    {
        return modifiedIn<Dict>(obj, DictObjectType, "Dict");
    }

    // The unnamed number is part of the signature but plays no part in opening a dict.
    PyToolkit::ObjectSharedPtr PyToolkit::unloadDict(const swine_ptr<Fixture> &fixture, std::uint64_t address,
                                                     std::uint16_t, FlagSet<AccessOptions> access_mode)
    {
        return hashed_collection::unload<Dict>(DictObjectType, fixture, address, access_mode);
    }

    // Gives a new list of (key, value) tuples, {"a": 1} becoming [("a", 1)], or null with the
    // Python error set.
    PyObject *dictItemsForLoad(PyObject *dict)
    {
        // For a Python dict this serves only as a check that the argument can be iterated; for a
        // stored dict it also supplies the keys.
        PyToolkit::ObjectSharedPtr iter(iteratorForLoad(dict, NOT_A_SEQUENCE));
        if (!iter) {
            return nullptr;
        }
        if (PyDict_Check(dict)) {
            return PyDict_Items(dict);
        }
        if (!DictObject_Check(dict)) {
            // An iterable that is no dict, such as a list, ends in a C++ exception and not in
            // null, so callers have to expect both.
            throwNow(THROWF(InputException) << "Invalid argument type");
        }
        // All keys are collected before the first value is read, so no iterator is in use while
        // PyObject_GetItem runs.
        PyToolkit::ObjectSharedPtr keys(PySequence_List(iter.get()));
        if (!keys) {
            return nullptr;
        }
        const Py_ssize_t size = PyList_GET_SIZE(keys.get());
        PyToolkit::ObjectSharedPtr items(PyList_New(size));
        if (!items) {
            return nullptr;
        }
        for (Py_ssize_t i = 0; i < size; ++i) {
            PyObject *key = PyList_GET_ITEM(keys.get(), i);
            PyObject *value = PyObject_GetItem(dict, key);
            if (!value) {
                // The list is still partly filled with nulls at this point, which its release
                // accepts.
                return nullptr;
            }
            PyObject *pair = PyTuple_Pack(2, key, value);
            // PyTuple_Pack takes references of its own, so this one is dropped whether or not the
            // pair was made. The key needs no release, being borrowed from keys.
            Py_DECREF(value);
            if (!pair) {
                return nullptr;
            }
            // Takes over the reference to pair. The slot is still null in a new list, so nothing
            // old is lost.
            PyList_SET_ITEM(items.get(), i, pair);
        }
        return items.steal();
    }

}
