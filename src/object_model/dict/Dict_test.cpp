/*
 * Checks stored dicts against real Python dicts and against the room left in their prefix. The
 * fixture opens a workspace in a temporary directory; its helpers store, pop and drop pairs or
 * dicts, and equals() reads a dict back as a native one to compare it. Many tests run once with
 * real hashes and once with one forced hash, so that both the hash index and a single crowded
 * collision index are exercised. The leak tests note test::freeRoom, build and release, and expect
 * the same number again, so whatever is still stored at the second measure counts as a leak.
 */
#include <gtest/gtest.h>

#include <Python.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bindings/python/PyHash.hpp"
#include "bindings/python/PyToolkit.hpp"
#include "bindings/python/PyTypeManager.hpp"
#include "bindings/python/collections/PyDict.hpp"
#include "core/exception/Exceptions.hpp"
#include "object_model/LangCache.hpp"
#include "object_model/dict/Dict.hpp"
#include "object_model/dict/DictIterator.hpp"
#include "object_model/dict/DictView.hpp"
#include "object_model/value/Member.hpp"
#include "support/CollectionWorkspace.hpp"
#include "support/ModelMemos.hpp"
#include "support/OffsetHook.hpp"
#include "support/PyEval.hpp"
#include "support/TempDir.hpp"
#include "support/expect_throw.hpp"
#include "workspace/Fixture.hpp"
#include "workspace/AtomicContext.hpp"
#include "workspace/FixtureLock.hpp"
#include "workspace/PrefixName.hpp"

namespace tvx::object_model
{
    namespace
    {
        using python::DictObject;
        using python::PyToolkit;
        using test::PyRef;

        // Given in place of a key's real hash, it files every key of a dict under one hash entry,
        // so that a single collision index has to tell them apart.
        constexpr std::uint64_t FORCED_HASH = 7;

        // The text is copied into the returned string before the PyRef that owns its UTF-8 buffer
        // goes. An object whose repr raises gives a fixed text instead of a null pointer.
        std::string reprOf(PyObject *obj)
        {
            PyRef text(PyObject_Repr(obj));
            return text ? PyUnicode_AsUTF8(text) : "<repr failed>";
        }

        // Opens prefix "a" of a new workspace for each test. The helpers take wrappers as plain
        // PyObject pointers and reach the Dict inside them; none of them keeps a reference.
        class DictTest : public test::LockedPythonTest
        {
        protected:
            void SetUp() override
            {
                test::LockedPythonTest::SetUp();
                PyToolkit::getTypeManager();
                m_ws = std::make_unique<test::CollectionWorkspace>(m_dir.path().string());
                m_fixture = m_ws->open("a");
            }

            // Undone in the reverse order of SetUp: the fixture handle goes before the workspace
            // that opened it, and the base class, set up first, is torn down last.
            void TearDown() override
            {
                m_fixture.reset();
                m_ws.reset();
                test::LockedPythonTest::TearDown();
            }

            // Returns a reference the caller owns: wrap it in a PyRef, or end it with drop() or
            // Py_DECREF. A failure is recorded but does not stop the test, so the result may then
            // be null.
            PyObject *makeDict()
            {
                PyObject *dict = python::tryMake_TVXDict(m_fixture, nullptr, nullptr, {});
                EXPECT_NE(dict, nullptr);
                return dict;
            }

            // The reference points into the wrapper, so it is good only while the wrapper lives.
            static Dict &dictOf(PyObject *wrapper) { return reinterpret_cast<DictObject *>(wrapper)->modifyExt(); }

            // The dict does not hash keys itself, so a key must be looked up with the same
            // `forced` as it was stored with: stored under 7, it is not found under its real hash.
            std::uint64_t hashOf(PyObject *key, bool forced)
            {
                return forced ? FORCED_HASH : static_cast<std::uint64_t>(python::getPyHash(m_fixture, key));
            }

            // Holds the fixture's lock for the whole store, including any Python code that making
            // the items runs. A null value passes through and removes the key's pair.
            void set(PyObject *dict, PyObject *key, PyObject *value, bool forced = false)
            {
                FixtureLock lock(m_fixture);
                dictOf(dict).setItem(lock, hashOf(key, forced), key, value);
            }

            // Takes Python expressions, not plain strings: the key 'a' is written "'a'". Both are
            // evaluated before the other overload takes the lock, and their references are
            // released after the store.
            void set(PyObject *dict, const char *key, const char *value, bool forced = false)
            {
                PyRef k(test::pyEval(key));
                PyRef v(test::pyEval(value));
                set(dict, k, v, forced);
            }

            PyToolkit::ObjectSharedPtr pop(PyObject *dict, PyObject *key, bool forced = false)
            {
                return dictOf(dict).pop(hashOf(key, forced), key);
            }

            // Drops the wrapper and the language cache's hold on it: with nothing
            // referring to the dict, its collector drops it.
            void drop(PyObject *dict)
            {
                // The erase has to come first: the address is read through the wrapper, which the
                // Py_DECREF may destroy.
                m_fixture->getLangCache().erase(dictOf(dict).getAddress());
                Py_DECREF(dict);
            }

            // Compares native objects by Python's own equality, so {0: 1} and {False: 1} count as
            // the same; a test that cares which key is stored must look at its repr. A comparison
            // that raises gives -1 and counts as a difference.
            bool equals(PyObject *dict, const char *expected)
            {
                PyRef native(test::nativeOf(dict));
                PyRef wanted(test::pyEval(expected));
                const bool same = PyObject_RichCompareBool(native, wanted, Py_EQ) == 1;
                if (!same) {
                    ADD_FAILURE() << reprOf(native) << " != " << expected;
                }
                return same;
            }

            // Declared first and so destroyed last: the directory outlasts the workspace that was
            // opened in it.
            test::TempDir m_dir {"tvx-dict"};
            std::unique_ptr<test::CollectionWorkspace> m_ws;
            swine_ptr<Fixture> m_fixture;
        };

        // None and 0 both hash to 0 with word 0: two keys. 0.0 and False equal the
        // key 0, which stays (as in Python's dict) and takes their values.
        TEST_F(DictTest, KeysWithEqualWordsAreDistinctAndAnEqualKeyStays)
        {
            PyRef dict(makeDict());
            set(dict, "None", "1");
            set(dict, "0", "2");
            // Were items with equal hash and word taken for one key, the second store would have
            // replaced the first and the size would be 1.
            EXPECT_EQ(dictOf(dict).size(), 2u);
            EXPECT_TRUE(equals(dict, "{None: 1, 0: 2}"));
            set(dict, "0.0", "3");
            set(dict, "False", "4");
            set(dict, "-1", "5");
            set(dict, "-2", "6");
            // Six stores, four keys: 0.0 and False found the key 0 and only changed its value,
            // from 2 to 3 and then to 4. CPython gives -1 and -2 the same hash, yet they remain
            // two keys.
            EXPECT_EQ(dictOf(dict).size(), 4u);
            EXPECT_TRUE(equals(dict, "{None: 1, 0: 4, -1: 5, -2: 6}"));
            // The comparison above cannot tell 0 from 0.0 or False, as they are equal. The reprs
            // can: they show that the key stored first is the one still there. Sorting makes the
            // check independent of the dict's order.
            PyRef keys(PySequence_List(PyRef(test::nativeOf(dict))));
            EXPECT_EQ(reprOf(PyRef(test::pyEval("sorted(map(repr, " + reprOf(keys) + "))"))),
                      "['-1', '-2', '0', 'None']");
            PyRef zero(test::pyEval("0"));
            // The hash is that of 0 but the key given is False: the lookup has to find the stored
            // 0 by comparing, not by the kind of item.
            auto value = dictOf(dict).getItem(hashOf(zero, false), PyRef(test::pyEval("False")));
            EXPECT_EQ(reprOf(value.get()), "4");
        }

        // Lookups that need no unload read no storage; once the prefix is closed
        // they are refused all the same.
        TEST_F(DictTest, ALookupAfterItsPrefixClosedIsRefused)
        {
            PyRef wrapper(makeDict());
            for (int i = 0; i < 100; ++i) {
                PyRef key(PyLong_FromLong(i));
                set(wrapper, key, key);
            }
            // These lookups succeed while the prefix is open, so the refusal further down comes
            // from closing it and not from a missing key.
            for (int i = 0; i < 100; ++i) {
                ASSERT_TRUE(dictOf(wrapper).hasItem(std::int64_t(hashOf(PyRef(PyLong_FromLong(i)), false)),
                                                    PyRef(PyLong_FromLong(i))));
            }
            PyRef probe(PyLong_FromLong(5));
            // Worked out while the fixture is still open, since hashOf needs it; after the reset
            // below there is no handle to hash with.
            const std::uint64_t hash = hashOf(probe, false);
            // The test's own handle is let go before the prefix is closed. The wrapper stays, and
            // it is the wrapper's lookup that must be refused.
            m_fixture.reset();
            ASSERT_TRUE(m_ws->workspace().close(PrefixName("a")));
            EXPECT_EQ(test::descOf<InternalException>(
                          [&] { dictOf(wrapper).hasItem(static_cast<std::int64_t>(hash), probe); }),
                      "Object instance inaccessible\n");
        }

        // Drives a stored dict and a Python dict through the same random operations and compares
        // them after each one, then has the stored dict read back after its workspace was closed.
        class DictModelTest : public DictTest
        {
        public:
            // The seed fixes the whole sequence, so a failing step can be run again. An ASSERT
            // leaves this method at once, and the steps after it, the commit and the reopening are
            // then skipped.
            void run(std::uint32_t seed, bool forced, int steps)
            {
                // The 99 plain keys hold 96 distinct ones: True equals 1, and False and 0.0 equal
                // 0. Drawing these often tests that an equal key keeps its place and takes the new
                // value. The values include nested and empty containers.
                test::pyExec("dict_keys = [None, True, False, 0, 1, -1, -2, 2, 0.0, 1.5, 2**62, -2**63, '', 'a', 'b',"
                             " 'x' * 30, b'', b'k', -7.25] + list(range(20, 80)) + ['k%d' % i for i in range(20)]\n"
                             "dict_values = [None, True, 0, -1, 3.5, 'v', b'bytes', {'n': 1}, {1, 'two'},"
                             " {'deep': {'deeper': {None}}}, {}, set()]\n"
                             "dict_model = {}\n");
                const test::ModelMemoType memo_type;
                PyRef keys(test::pyEval("dict_keys"));
                PyRef values(test::pyEval("dict_values"));
                PyRef model(test::pyEval("dict_model"));
                // Counted before the memos are appended, so it is 99 and also the index of the
                // first memo; the loop near the end relies on that.
                const Py_ssize_t plain_keys = PyList_GET_SIZE(keys.get());
                for (int i = 0; i < 8; ++i) {
                    PyRef memo(memo_type.make(m_fixture));
                    PyList_Append(keys, memo);
                    // Memos 0, 2, 4 and 6 serve as values as well as keys, so one object may be
                    // referred to from both sides of the dict.
                    if (i % 2 == 0) {
                        PyList_Append(values, memo);
                    }
                }
                // A plain pointer, because the wrapper has to be released by hand before the
                // workspace is reset. `dict` refers into it and must not be used after that.
                PyObject *wrapper = makeDict();
                Dict &dict = dictOf(wrapper);
                std::mt19937 rng(seed);
                std::uint64_t largest = 0;
                const Py_ssize_t nk = PyList_GET_SIZE(keys.get());
                const Py_ssize_t nv = PyList_GET_SIZE(values.get());
                for (int step = 0; step < steps; ++step) {
                    // Phases of 400 steps alternate: steps 0 to 399 grow, 400 to 799 shrink.
                    // Growing, 60 of 100 operations store and 10 delete; shrinking, 25 store and
                    // 45 delete. Pops, clears and reads keep their shares, so the indexes pass
                    // through small and large sizes in both directions.
                    const bool growing = (step / 400) % 2 == 0;
                    const unsigned op = rng() % 100;
                    PyObject *key = PyList_GET_ITEM(keys.get(), Py_ssize_t(rng() % nk));
                    PyObject *value = PyList_GET_ITEM(values.get(), Py_ssize_t(rng() % nv));
                    const std::uint64_t hash = hashOf(key, forced);
                    const std::string what = "step " + std::to_string(step) + " key " + reprOf(key);
                    if (op < (growing ? 60u : 25u)) {
                        FixtureLock lock(m_fixture);
                        dict.setItem(lock, hash, key, value);
                        PyDict_SetItem(model, key, value);
                    } else if (op < 70) {
                        // Deletion: a null value.
                        FixtureLock lock(m_fixture);
                        dict.setItem(lock, hash, key, nullptr);
                        // Deleting an absent key is an error in Python but leaves the stored dict
                        // as it is. The KeyError is cleared so that it does not disturb later
                        // Python calls.
                        if (PyDict_DelItem(model, key) < 0) {
                            PyErr_Clear();
                        }
                    } else if (op < 85) {
                        auto popped = dict.pop(hash, key);
                        // A borrowed reference from the model, or null without an error when the
                        // key is absent. It is good only until the model drops the pair, so the
                        // model's deletion comes after the comparison.
                        PyObject *expected = PyDict_GetItem(model, key);
                        ASSERT_EQ(bool(popped), expected != nullptr) << what;
                        if (popped) {
                            PyRef native(test::nativeOf(popped.get()));
                            ASSERT_EQ(PyObject_RichCompareBool(native, expected, Py_EQ), 1) << what;
                            PyDict_DelItem(model, key);
                        }
                    } else if (op < 86) {
                        dict.clear();
                        PyDict_Clear(model);
                    } else {
                        PyObject *expected = PyDict_GetItem(model, key);
                        // Asks both lookups the same question: hasItem only answers whether an
                        // equal key is stored, while getItem must also make its value, and the two
                        // must agree with the model.
                        ASSERT_EQ(dict.hasItem(std::int64_t(hash), key), expected != nullptr) << what;
                        auto got = dict.getItem(hash, key);
                        ASSERT_EQ(bool(got), expected != nullptr) << what;
                        if (got) {
                            PyRef native(test::nativeOf(got.get()));
                            ASSERT_EQ(PyObject_RichCompareBool(native, expected, Py_EQ), 1) << what;
                        }
                    }
                    ASSERT_EQ(dict.size(), std::uint64_t(PyDict_GET_SIZE(model.get()))) << what;
                    largest = std::max(largest, dict.size());
                    // The whole dict is read back at every step, not just the key touched, so
                    // damage to another pair shows at the step that caused it.
                    PyRef native(test::nativeOf(wrapper));
                    ASSERT_EQ(PyObject_RichCompareBool(native, model, Py_EQ), 1)
                        << what << ": " << reprOf(native) << " != " << reprOf(model);
                }
                // One hash passed the b-index form.
                EXPECT_GT(largest, 48u);
                // Memo keys and values are read back in the reopening process too.
                for (Py_ssize_t i = plain_keys; i < PyList_GET_SIZE(keys.get()); ++i) {
                    PyObject *key = PyList_GET_ITEM(keys.get(), i);
                    // Each memo gets the next one as its value, in a ring: the key at index 99
                    // gets the memo at 100, and the last, at 106, gets the one at 99 since (7 + 1)
                    // % 8 is 0.
                    PyObject *value = PyList_GET_ITEM(keys.get(), plain_keys + (i - plain_keys + 1) % 8);
                    FixtureLock lock(m_fixture);
                    dict.setItem(lock, hashOf(key, forced), key, value);
                    PyDict_SetItem(model, key, value);
                }
                // Gives the dict a reference of its own. Without it nothing would refer to the
                // dict once the wrapper goes, and it could be dropped before the reopening reads
                // it.
                dict.modify().m_header.incRef(false);
                const std::uint64_t address = dict.getAddress();
                // Taken as text because the model is emptied below, before the stored dict is
                // reopened and compared with it.
                const std::string expected = reprOf(model);
                Py_DECREF(wrapper);
                // The memo objects go before their workspace.
                PyDict_Clear(model);
                // The PyRefs for the lists live until the method returns, after the workspace is
                // gone. Emptying the lists lets go of the memos now, without waiting for that.
                PySequence_DelSlice(keys, 0, PY_SSIZE_T_MAX);
                PySequence_DelSlice(values, 0, PY_SSIZE_T_MAX);
                test::pyExec("del dict_keys, dict_values, dict_model\n");
                // Committed before both handles are reset, so that the reopened workspace finds
                // the dict at `address`.
                m_ws->commit();
                m_fixture.reset();
                m_ws.reset();
                // `forced` is passed on because the keys can only be found under the hashes they
                // were stored with.
                EXPECT_EQ(
                    test::checkReopened(test::CollectionKind::DICT, m_dir.path().string(), address, forced, expected),
                    "same");
            }
        };

        // Real hashes spread the keys over the hash index, with small collision indexes where
        // equal or colliding keys meet. The 2500 steps end a quarter of the way into a growing
        // phase, so the reopened dict is likely not empty.
        TEST_F(DictModelTest, FollowsPythonsDictWithRealHashes) { run(41, false, 2500); }

        // Every key goes under hash 7, so a single collision index takes all the growth and
        // shrinking, and key order and equality alone tell the pairs apart.
        TEST_F(DictModelTest, FollowsPythonsDictWithOneHashForEveryKey) { run(42, true, 2500); }

        // Checks two rules of iteration: iterators of the three types over an unchanged dict agree
        // on the order, and an iterator whose next pair is popped goes on with the one after it.
        TEST_F(DictTest, IteratorsYieldKeysValuesAndItemsInOneOrderAndResumeAfterAPop)
        {
            for (const bool forced : {false, true}) {
                SCOPED_TRACE(forced ? "one hash" : "real hashes");
                PyRef dict(makeDict());
                for (int i = 0; i < 30; ++i) {
                    set(dict, PyRef(PyLong_FromLong(i)), PyRef(PyUnicode_FromFormat("v%d", i)), forced);
                }
                Dict &d = dictOf(dict);
                DictView keys(d, dict, IteratorType::KEYS);
                DictView values(d, dict, IteratorType::VALUES);
                DictView items(d, dict, IteratorType::ITEMS);
                EXPECT_EQ(items.size(), 30u);
                auto k = keys.getIterator();
                auto v = values.getIterator();
                auto kv = items.getIterator();
                // The three iterators advance together. If one stood on another pair, the tuple's
                // repr would not be made up of the key and the value just taken from the other
                // two.
                while (!k->is_end()) {
                    ASSERT_FALSE(v->is_end());
                    ASSERT_FALSE(kv->is_end());
                    auto key = k->next();
                    auto value = v->next();
                    auto pair = kv->next();
                    EXPECT_EQ(reprOf(pair.get()), "(" + reprOf(key.get()) + ", " + reprOf(value.get()) + ")");
                }
                EXPECT_TRUE(v->is_end());
                EXPECT_TRUE(kv->is_end());

                // Popping the key the iterator was about to return: the rest still
                // come, each once; the view's size follows.
                auto it = d.getIterator(dict);
                // Holds both the keys returned by `it` and those popped ahead of it, so at the end
                // it must account for all 30.
                PyRef seen(PySet_New(nullptr));
                auto first = it->next();
                PySet_Add(seen, first.get());
                while (!it->is_end()) {
                    // A fresh iterator starts again at the first pair and passes over the seen
                    // keys still stored, so its first unseen key is where `it` stands, found
                    // without moving `it`.
                    auto peek = d.getIterator(dict);
                    // The pair `it` returns next is the first one a fresh iterator
                    // meets after those already seen.
                    PyRef next_key(nullptr);
                    while (!peek->is_end()) {
                        auto candidate = peek->next();
                        if (PySet_Contains(seen, candidate.get()) == 0) {
                            next_key.~PyRef();
                            // Rebuilt in place with the reference that steal() hands over, so the
                            // key outlives `candidate`, which goes at the end of this turn.
                            new (&next_key) PyRef(candidate.steal());
                            break;
                        }
                    }
                    ASSERT_NE(next_key.get(), nullptr);
                    ASSERT_TRUE(pop(dict, next_key, forced));
                    PySet_Add(seen, next_key);
                    // The popped pair may have been the last one left. The iterator must then
                    // report its end, and next() may not be called.
                    if (it->is_end()) {
                        break;
                    }
                    auto got = it->next();
                    ASSERT_EQ(PySet_Contains(seen, got.get()), 0) << "met again: " << reprOf(got.get());
                    PySet_Add(seen, got.get());
                }
                // One key is returned before the loop, and every full round accounts for two: one
                // popped, one returned. After 14 rounds 29 are seen; the 15th pops the last and
                // leaves. That makes 15 pops, so 15 of the 30 pairs remain.
                EXPECT_EQ(PySet_GET_SIZE(seen.get()), 30);
                EXPECT_EQ(keys.size(), 15u);
                set(dict, "'late'", "1", forced);
                // The end is final: a pair added later does not bring the iterator back, wherever
                // its hash files it, while the view reads the size from the dict and sees 16.
                EXPECT_TRUE(it->is_end());
                EXPECT_EQ(keys.size(), 16u);
            }
        }

        // A copy shares no stored index and owns its members: each can be dropped
        // alone, and both leave the allocator as it was.
        TEST_F(DictTest, ACopyHoldsItsOwnMembersAndBothReleaseToTheBaseline)
        {
            const std::uint64_t baseline = test::freeRoom(*m_fixture);
            for (const bool forced : {false, true}) {
                PyObject *dict = makeDict();
                for (int i = 0; i < 12; ++i) {
                    set(dict, PyRef(PyUnicode_FromFormat("key %d", i)), PyRef(PyUnicode_FromFormat("value %d", i)),
                        forced);
                }
                set(dict, "'nested'", "{'inner': {'x'}}", forced);
                // Starts as an empty wrapper; makeNew then builds the copy inside it under the
                // fixture's lock.
                PyRef copy(reinterpret_cast<PyObject *>(python::DictDefaultObject_new()));
                {
                    FixtureLock lock(m_fixture);
                    reinterpret_cast<DictObject *>(copy.get())->makeNew(m_fixture, dictOf(dict));
                }
                EXPECT_EQ(dictOf(copy).size(), 13u);
                set(copy, "'only in the copy'", "1", forced);
                // The source keeps its 12 plain pairs and the nested one: a store into the copy
                // must not reach it through a shared index.
                EXPECT_EQ(dictOf(dict).size(), 13u);
                PyRef source_native(test::nativeOf(dict));
                PyRef copy_native(test::nativeOf(copy));
                PyRef extra(test::pyEval("'only in the copy'"));
                // The extra pair is taken out of the native form only, so that the rest of the
                // copy can be compared with the source as a whole.
                PyDict_DelItem(copy_native, extra);
                EXPECT_EQ(PyObject_RichCompareBool(source_native, copy_native, Py_EQ), 1);
                // The source goes first. The copy is read afterwards, so members it merely
                // borrowed would be gone, the nested dict and its set among them.
                drop(dict);
                EXPECT_TRUE(equals(copy, "{**{'key %d' % i: 'value %d' % i for i in range(12)},"
                                         " 'nested': {'inner': {'x'}}, 'only in the copy': 1}"));
            }
            EXPECT_EQ(test::freeRoom(*m_fixture), baseline);
        }

        // A value that cannot be stored after a key that was: the key's record goes
        // again and the dict stays as it was.
        TEST_F(DictTest, AValueThatCannotBeStoredGivesBackTheKeyMadeForIt)
        {
            PyRef dict(makeDict());
            set(dict, "'kept'", "1");
            // Measured with 'kept' already stored, so the number covers that pair and the dict's
            // own index, and the failed store must return to exactly this.
            const std::uint64_t baseline = test::freeRoom(*m_fixture);
            test::pyExec("class Unstorable: pass\n");
            // The key is a text long enough to need a record, and it is made before the value is
            // refused. Only the release of that record lets the room below match.
            EXPECT_EQ(test::descOf<InputException>([&] { set(dict, "'a key with a record'", "Unstorable()"); }),
                      "Type unsupported by tarvex: Unstorable\n");
            EXPECT_EQ(dictOf(dict).size(), 1u);
            EXPECT_EQ(test::freeRoom(*m_fixture), baseline);
            EXPECT_TRUE(equals(dict, "{'kept': 1}"));
        }

        // Following a container into itself would never end, so storing one must fail, and with
        // nothing left behind from the levels already made.
        TEST_F(DictTest, ANativeDictThatHoldsItselfIsRefused)
        {
            const std::uint64_t baseline = test::freeRoom(*m_fixture);
            // `selfish` holds itself directly. `deep` is reached again only through two inner
            // dicts, so a check of a dict against its own values alone would miss it.
            test::pyExec("selfish = {'a': 1}\nselfish['me'] = selfish\n"
                         "deep = {'x': {'y': {}}}\ndeep['x']['y']['back'] = deep\n");
            for (const char *name : {"selfish", "deep"}) {
                PyRef value(test::pyEval(name));
                EXPECT_EQ(test::descOf<InputException>([&] { createTypedItem<PyToolkit>(m_fixture, value, {}); }),
                          "Cannot store a value that contains itself\n")
                    << name;
            }
            EXPECT_EQ(test::freeRoom(*m_fixture), baseline);
        }

        // Stores a native dict as a member without any wrapper made for it first, reads it back,
        // then releases it and expects every nested level to go.
        TEST_F(DictTest, ANativeDictWithNestedContainersIsReleasedWhole)
        {
            const std::uint64_t baseline = test::freeRoom(*m_fixture);
            PyRef native(test::pyEval("{'a': {'b': {1, 2, 'three'}}, 'c': {}, 4: {'d': b'bytes'}, None: set()}"));
            const o_typed_item item = createTypedItem<PyToolkit>(m_fixture, native, {});
            ASSERT_EQ(item.storageClass(), StorageClass::TVX_DICT);
            {
                // The scope ends the unloaded wrapper before the item is released, so that no
                // Python object still holds the dict when its last reference goes.
                auto unloaded = unloadMember<PyToolkit>(m_fixture, item.storageClass(), item.value(), 0, {});
                PyRef back(test::nativeOf(unloaded.get()));
                EXPECT_EQ(PyObject_RichCompareBool(back, native, Py_EQ), 1) << reprOf(back);
            }
            // Only the outer item is released here. The inner dicts, sets, texts and bytes have to
            // be released by it in turn, or the room would stay below the baseline.
            unrefMember<PyToolkit>(m_fixture, item.storageClass(), item.value());
            EXPECT_EQ(test::freeRoom(*m_fixture), baseline);
        }

        // Uses 60 keys under one hash, enough to take the collision index past its small forms, so
        // that the larger form has to be freed as well.
        TEST_F(DictTest, ClearAndTheLastReleaseFreeEveryCollisionIndex)
        {
            const std::uint64_t baseline = test::freeRoom(*m_fixture);
            {
                PyObject *dict = makeDict();
                // A second mark, with the empty dict in place: clear() must come back to this one,
                // the last drop to the one before it.
                const std::uint64_t empty = test::freeRoom(*m_fixture);
                for (int i = 0; i < 60; ++i) {
                    set(dict, PyRef(PyLong_FromLong(i)), PyRef(PyUnicode_FromFormat("v%d", i)), true);
                }
                dictOf(dict).clear();
                EXPECT_EQ(test::freeRoom(*m_fixture), empty);
                // Filled again after the clear, which shows that the emptied dict still takes
                // pairs and gives the drop a full index to free.
                for (int i = 0; i < 60; ++i) {
                    set(dict, PyRef(PyLong_FromLong(i)), PyRef(PyUnicode_FromFormat("v%d", i)), true);
                }
                drop(dict);
            }
            // The wrapper went with nothing referring to the dict: the collector dropped it.
            EXPECT_EQ(test::freeRoom(*m_fixture), baseline);
        }

        // pop gives the value and releases the pair once: popping every key of
        // strs and nested dicts leaves only the empty dict.
        TEST_F(DictTest, PopReleasesThePairOnceItsValueIsMade)
        {
            PyRef dict(makeDict());
            const std::uint64_t empty = test::freeRoom(*m_fixture);
            for (const bool forced : {false, true}) {
                for (int i = 0; i < 20; ++i) {
                    set(dict, PyRef(PyUnicode_FromFormat("key %d", i)), PyRef(test::pyEval("{'nested': 'value'}")),
                        forced);
                }
                for (int i = 0; i < 20; ++i) {
                    PyRef key(PyUnicode_FromFormat("key %d", i));
                    // The pair is gone from the dict by now, so the nested dict is held by this
                    // reference alone. It must still be readable below, and it goes at the end of
                    // each turn.
                    auto value = pop(dict, key, forced);
                    ASSERT_TRUE(value);
                    PyRef native(test::nativeOf(value.get()));
                    EXPECT_EQ(reprOf(native), "{'nested': 'value'}");
                }
                EXPECT_EQ(dictOf(dict).size(), 0u);
                // The same dict is used for both rounds, so a leak with real hashes fails here
                // before the forced round starts.
                EXPECT_EQ(test::freeRoom(*m_fixture), empty) << (forced ? "one hash" : "real hashes");
            }
        }

        // A change made past the handle is seen once the handle is detached (its
        // copy of the hash index goes), as a refresh or a cancelled section detach it.
        TEST_F(DictTest, AChangeMadePastTheHandleIsSeenAfterItsDetach)
        {
            PyRef dict(makeDict());
            for (int i = 0; i < 100; ++i) {
                set(dict, PyRef(PyLong_FromLong(i)), PyRef(PyLong_FromLong(i)));
            }
            PyRef late(PyLong_FromLong(1000));
            // Reads through the handle first, so that it holds its copy of the hash index before
            // the change is made past it.
            for (int i = 0; i < 100; ++i) {
                EXPECT_TRUE(dictOf(dict).hasItem(std::int64_t(hashOf(PyRef(PyLong_FromLong(i)), false)),
                                                 PyRef(PyLong_FromLong(i))));
            }
            {
                // A second handle on the same stored dict. Its store reaches the storage without
                // the wrapper's handle taking part.
                Dict other(m_fixture, dictOf(dict).getAddress());
                FixtureLock lock(m_fixture);
                other.setItem(lock, hashOf(late, false), late, late);
            }
            // Gives up what the handle had read, so the next lookup has to go to storage, where it
            // finds 1000.
            tvx::detachObject<PyToolkit>(bindings::TypeId::TVX_DICT, dict);
            EXPECT_TRUE(dictOf(dict).hasItem(std::int64_t(hashOf(late, false)), late));
        }

        // A dict made inside a cancelled section is cut off its storage: every read
        // is refused, none maps what it lost.
        TEST_F(DictTest, ADictMadeInACancelledSectionRefusesEveryRead)
        {
            PyRef key(test::pyEval("'inside'"));
            PyObject *made = nullptr;
            {
                // The wrapper is made inside the section and kept after it, so it outlives the
                // storage that the cancel takes back.
                AtomicContext section(m_ws->shared(), AtomicContext::lock());
                made = makeDict();
                set(made, key, key);
                section.cancel();
            }
            // The prefix itself is still open, so the key can be hashed; only the dict made in the
            // section is cut off.
            const std::int64_t hash = std::int64_t(hashOf(key, false));
            EXPECT_EQ(test::descOf<InternalException>([&] { dictOf(made).hasItem(hash, key); }),
                      "Object instance inaccessible\n");
            // size() and getIterator() take no key and so reach the storage by other ways than the
            // lookup; each must refuse by itself.
            EXPECT_EQ(test::descOf<InternalException>([&] { dictOf(made).size(); }),
                      "Object instance inaccessible\n");
            EXPECT_EQ(test::descOf<InternalException>([&] { dictOf(made).getIterator(made); }),
                      "Object instance inaccessible\n");
            Py_DECREF(made);
        }

        // growDict is called from Python with no argument to carry the dict, so the test leaves
        // the dict and its fixture here. Both point at things the test owns and are set back to
        // null before it ends.
        Dict *g_grown = nullptr;
        swine_ptr<Fixture> *g_grown_fixture = nullptr;

        // Called from the probe's __eq__, in the middle of a lookup in the same dict. It takes the
        // lock itself, as the lookup around it holds none.
        PyObject *growDict(PyObject *, PyObject *)
        {
            FixtureLock lock(*g_grown_fixture);
            // Adds 80 keys under the hash being looked up, which changes the form of the collision
            // index that the lookup is reading.
            for (int i = 0; i < 80; ++i) {
                PyRef text(PyUnicode_FromFormat("grown %d", i));
                g_grown->setItem(lock, FORCED_HASH, text, text);
            }
            // Removes the three keys the dict started with, so a lookup that went on from its old
            // position would unload items already released.
            for (int i = 0; i < 3; ++i) {
                PyRef text(PyUnicode_FromFormat("key %d", i));
                g_grown->pop(FORCED_HASH, text);
            }
            Py_RETURN_NONE;
        }

        // Static, since the function object made from it keeps a pointer to this definition and
        // does not copy it.
        PyMethodDef g_grow_def = {"grow", growDict, METH_NOARGS, nullptr};

        // A comparison that changes the dict (a probe key's __eq__ growing the
        // hash's collision index into another form and popping keys) makes the
        // lookup start again, as Python's dict does: it reads no index that is gone
        // and unloads no key that was removed.
        TEST_F(DictTest, ALookupWhoseComparisonChangesTheDictStartsAgain)
        {
            PyRef dict(makeDict());
            for (int i = 0; i < 3; ++i) {
                set(dict, PyRef(PyUnicode_FromFormat("key %d", i)), PyRef(PyLong_FromLong(i)), true);
            }
            g_grown = &dictOf(dict);
            g_grown_fixture = &m_fixture;
            PyObject *function = PyCFunction_New(&g_grow_def, nullptr);
            ASSERT_TRUE(function);
            ASSERT_EQ(PyObject_SetAttrString(PyImport_AddModule("__main__"), "grow", function), 0);
            // The module holds a reference of its own by now, so the one from PyCFunction_New is
            // given up; the later `del grow` ends the function.
            Py_DECREF(function);
            // The probe is never equal to anything, so the lookup has to visit every key under the
            // hash, and it records each one. Only the first comparison calls grow(). Defining
            // __eq__ would otherwise set __hash__ to None, so it is named again.
            test::pyExec("class Probe:\n"
                         "    seen = []\n"
                         "    def __eq__(self, other):\n"
                         "        Probe.seen.append(other)\n"
                         "        if len(Probe.seen) == 1:\n"
                         "            grow()\n"
                         "        return False\n"
                         "    __hash__ = object.__hash__\n");
            PyRef probe(test::pyEval("Probe()"));
            EXPECT_FALSE(dictOf(dict).hasItem(std::int64_t(FORCED_HASH), probe));
            // The first entry is left out: that comparison is the one that made the change, so it
            // rightly met one of the old keys. No later one may.
            PyRef stale(test::pyEval("[s for s in Probe.seen[1:] if s.startswith('key')]"));
            EXPECT_EQ(PyList_Size(stale), 0);
            PyRef count(test::pyEval("len(Probe.seen)"));
            // One comparison before the change and 80 after it, one for each grown key. More would
            // mean a key met twice or a removed one met, fewer that the new search did not cover
            // them all.
            EXPECT_EQ(PyLong_AsLong(count), 81);
            test::pyExec("del grow, Probe\n");
            g_grown = nullptr;
            g_grown_fixture = nullptr;
        }

        // The last drop of a dict whose collision index entry is damaged cannot fail
        // from the wrapper's destructor: it reports, and the storage stays.
        TEST_F(DictTest, TheLastDropOfADamagedDictReportsInsteadOfAborting)
        {
            PyObject *dict = makeDict();
            for (int i = 0; i < 3; ++i) {
                set(dict, PyRef(PyUnicode_FromFormat("key %d", i)), PyRef(PyUnicode_FromFormat("value %d", i)), true);
            }
            {
                FixtureLock lock(m_fixture);
                // Opens the hash index by its address, past the wrapper's handle, to change the
                // entry in storage directly. The find needs no check for the end, as the three
                // stores put this hash there.
                Dict::hash_index_t index(mptr(*m_fixture, dictOf(dict)->m_index_address));
                auto it = index.find(FORCED_HASH);
                Dict::types::entry_addr_t at = (*it).m_value;
                // Only the type of the collision index is changed and the address stays, so the
                // entry is still found but its index cannot be opened as what it is.
                at.m_type = bindex::type(9);
                it.overwrite(Dict::entry_t(FORCED_HASH, at));
            }
            // The handle may still hold the entry as it was. Detached, it has to read the changed
            // one when it is dropped.
            tvx::detachObject<PyToolkit>(bindings::TypeId::TVX_DICT, dict);
            // Read before the drop, which ends the wrapper, so that the storage can still be asked
            // for afterwards.
            const std::uint64_t address = dictOf(dict).getAddress();
            testing::internal::CaptureStderr();
            drop(dict);
            const std::string reported = testing::internal::GetCapturedStderr();
            // rfind from position 0 returns 0 only when the text starts with this message; what
            // follows it, the reason for the failure, is not checked.
            EXPECT_EQ(reported.rfind("tarvex: dropping a stored dict failed, its storage stays: ", 0), 0u) << reported;
            EXPECT_TRUE(Dict::checkUnload(m_fixture, address, 0, false));
        }

        // Three dicts are stored into prefix "b" from prefix "a". Only the one with no pairs and
        // no stored reference may change its prefix.
        TEST_F(DictTest, StoringADictOfAnotherPrefixMovesItOnlyWhenEmptyAndUnreferenced)
        {
            swine_ptr<Fixture> other = m_ws->open("b");
            PyRef empty(makeDict());
            // Storing the wrapper as a member of the other prefix is what moves it. The wrapper's
            // own handle must follow, so its fixture is now that of "b".
            createTypedItem<PyToolkit>(other, empty, {});
            EXPECT_EQ(dictOf(empty).getFixture()->getUUID(), other->getUUID());

            PyRef full(makeDict());
            set(full, "1", "2");
            EXPECT_EQ(test::descOf<InputException>([&] { createTypedItem<PyToolkit>(other, full, {}); }),
                      "Dict with items cannot be moved to another fixture\n");

            PyRef referenced(makeDict());
            // Storing the empty dict in its own prefix gives it a reference there. With no pairs
            // in it, that reference is the only thing that can stop the move.
            createTypedItem<PyToolkit>(m_fixture, referenced, {});
            EXPECT_EQ(test::descOf<InputException>([&] { createTypedItem<PyToolkit>(other, referenced, {}); }),
                      "Dict referenced in its prefix cannot be moved to another fixture\n");
            other.reset();
        }

        // Making the value runs Python code (the tzinfo's utcoffset of an aware
        // datetime in it) that deletes the key, or deletes it and stores it again:
        // the assignment still lands, last, with nothing left allocated but what
        // the same dict made directly holds, and nothing released twice.
        TEST_F(DictTest, PythonCodeThatChangesTheKeyWhileTheValueIsMadeLeavesTheAssignmentLast)
        {
            test::OffsetHook hook;
            PyRef when(hook.datetime());
            // Bound in __main__ so that the expressions evaluated below, the expected one
            // included, can name this very object.
            ASSERT_EQ(PyObject_SetAttrString(PyImport_AddModule("__main__"), "hooked_when", when), 0);
            const char *expected = "{'k': {hooked_when: 1}, 'other': [1, 2]}";
            for (const bool forced : {false, true}) {
                for (const bool readd : {false, true}) {
                    SCOPED_TRACE(std::string(forced ? "one hash" : "own hashes") + (readd ? ", re-added" : ""));
                    const std::uint64_t baseline = test::freeRoom(*m_fixture);
                    // A dict with the same final content, made without the hook, measures how much
                    // room that content takes. It is dropped again so that both dicts start from
                    // the same baseline.
                    PyObject *direct = makeDict();
                    set(direct, "'k'", "{hooked_when: 1}", forced);
                    set(direct, "'other'", "[1, 2]", forced);
                    const std::uint64_t direct_room = test::freeRoom(*m_fixture);
                    drop(direct);
                    ASSERT_EQ(test::freeRoom(*m_fixture), baseline);

                    PyObject *dict = makeDict();
                    set(dict, "'k'", "['old', [3]]", forced);
                    set(dict, "'other'", "[1, 2]", forced);
                    PyRef key(test::pyEval("'k'"));
                    // Runs while the outer store is making its value: the old pair of 'k' is
                    // deleted, and in half of the rounds another is stored. A position found
                    // before the value was made would now be wrong.
                    hook.arm([&] {
                        set(dict, key, nullptr, forced);
                        if (readd) {
                            set(dict, "'k'", "{'replaced': [4]}", forced);
                        }
                    });
                    set(dict, "'k'", "{hooked_when: 1}", forced);
                    // Shows that the hook did run during the store; otherwise the checks below
                    // would pass without testing anything.
                    EXPECT_FALSE(hook.armed());
                    EXPECT_EQ(dictOf(dict).size(), 2u);
                    EXPECT_TRUE(equals(dict, expected));
                    // Less room than the direct dict would mean that the old or the replaced
                    // value, or a second key record, was left behind; more, that something still
                    // in use was released.
                    EXPECT_EQ(test::freeRoom(*m_fixture), direct_room);
                    drop(dict);
                    EXPECT_EQ(test::freeRoom(*m_fixture), baseline);
                }
            }
            test::pyExec("del hooked_when\n");
        }

        // setdefault's store: making the default runs Python code that stores the
        // key; that value stays, and the key and default made are released.
        TEST_F(DictTest, AStoreThatKeepsAnExistingKeyKeepsTheValueCodeRunByMakingTheDefaultStored)
        {
            test::OffsetHook hook;
            PyRef when(hook.datetime());
            ASSERT_EQ(PyObject_SetAttrString(PyImport_AddModule("__main__"), "hooked_when", when), 0);
            for (const bool forced : {false, true}) {
                SCOPED_TRACE(forced ? "one hash" : "own hashes");
                const std::uint64_t baseline = test::freeRoom(*m_fixture);
                // Holds the content expected at the end, the value stored by the hook and not the
                // default, and so gives the room that must be left.
                PyObject *direct = makeDict();
                set(direct, "'other'", "[1, 2]", forced);
                set(direct, "'k'", "{'stored': [4]}", forced);
                const std::uint64_t direct_room = test::freeRoom(*m_fixture);
                drop(direct);
                ASSERT_EQ(test::freeRoom(*m_fixture), baseline);

                PyObject *dict = makeDict();
                set(dict, "'other'", "[1, 2]", forced);
                PyRef key(test::pyEval("'k'"));
                PyRef value(test::pyEval("{hooked_when: [1]}"));
                // At the time of the call 'k' is absent; it appears only while the default is
                // being made, so a check made beforehand cannot see it.
                hook.arm([&] { set(dict, "'k'", "{'stored': [4]}", forced); });
                {
                    FixtureLock lock(m_fixture);
                    // Called directly, since set() does not pass keep_existing. With the default
                    // of false the assignment would win, as in the test above.
                    dictOf(dict).setItem(lock, hashOf(key, forced), key, value, true);
                }
                EXPECT_FALSE(hook.armed());
                EXPECT_EQ(dictOf(dict).size(), 2u);
                EXPECT_TRUE(equals(dict, "{'k': {'stored': [4]}, 'other': [1, 2]}"));
                // The default and the key made for it did not go into the dict, so equal room
                // means that both were released.
                EXPECT_EQ(test::freeRoom(*m_fixture), direct_room);
                drop(dict);
                EXPECT_EQ(test::freeRoom(*m_fixture), baseline);
            }
            test::pyExec("del hooked_when\n");
        }
    }
}
