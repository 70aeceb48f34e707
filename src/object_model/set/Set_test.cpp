/*
 * Exercises the stored set against Python's own set: growth and shrinking of collision indexes,
 * iteration during change, moves, cancelled sections, a damaged entry and the room given back. The
 * helpers go from a Python wrapper to the Set inside it and pass either the value's real hash or
 * one forced hash, which gathers the members in a single collision index. Contents are compared by
 * turning the stored set back into a native one, and storage by comparing the fixture's free room
 * before and after. Storage changes run under a FixtureLock, while plain lookups take none. The
 * fixture and the workspace must be released before the temporary directory goes.
 */
#include <gtest/gtest.h>

#include <Python.h>

#include <cstdint>
#include <algorithm>
#include <cstring>
#include <limits>
#include <iostream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bindings/python/PyFixtureLookup.hpp"
#include "bindings/python/PyHash.hpp"
#include "bindings/python/PyToolkit.hpp"
#include "bindings/python/PyTypeManager.hpp"
#include "bindings/python/collections/PySet.hpp"
#include "core/exception/Exceptions.hpp"
#include "object_model/LangCache.hpp"
#include "object_model/set/Set.hpp"
#include "object_model/set/SetIterator.hpp"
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
        using python::PyToolkit;
        using python::SetObject;
        using test::PyRef;

        // Members added under this one hash share one collision index, so a test chooses the
        // index's form simply by how many members it adds.
        constexpr std::uint64_t FORCED_HASH = 7;

        // Gives readable text for failure messages and for comparing contents; when Python cannot
        // make a repr, a fixed text stands in for it.
        std::string reprOf(PyObject *obj)
        {
            // The UTF-8 buffer belongs to this string object, so it has to live until the returned
            // std::string has copied the bytes.
            PyRef text(PyObject_Repr(obj));
            return text ? PyUnicode_AsUTF8(text) : "<repr failed>";
        }

        // Gives each test a workspace in its own temporary directory, with prefix "a" open, and
        // helpers that work on a set through its wrapper.
        class SetTest : public test::LockedPythonTest
        {
        protected:
            void SetUp() override
            {
                // The base is set up first and torn down last, so the workspace and the fixture
                // exist only between the two.
                test::LockedPythonTest::SetUp();
                PyToolkit::getTypeManager();
                m_ws = std::make_unique<test::CollectionWorkspace>(m_dir.path().string());
                m_fixture = m_ws->open("a");
            }

            void TearDown() override
            {
                // The fixture handle goes before the workspace it was opened from. A test may have
                // reset one or both pointers already, and the resets here then find them empty.
                m_fixture.reset();
                m_ws.reset();
                test::LockedPythonTest::TearDown();
            }

            // A new empty stored set (its wrapper).
            PyObject *makeSet()
            {
                // The caller owns the returned reference and gives it up through a PyRef,
                // Py_DECREF or drop().
                PyObject *set = python::tryMake_TVXSet(m_fixture, nullptr, 0, {});
                EXPECT_NE(set, nullptr);
                return set;
            }

            // The cast is unchecked, so the argument must be a set wrapper. The Set lies inside
            // that wrapper, so the reference must not be used once the wrapper is gone.
            static Set &setOf(PyObject *wrapper) { return reinterpret_cast<SetObject *>(wrapper)->modifyExt(); }

            // The signed Python hash is reinterpreted as unsigned: a hash of -2 becomes 2^64 - 2,
            // so in the unsigned order of the walk negative hashes come after the positive ones.
            std::uint64_t hashOf(PyObject *value, bool forced)
            {
                return forced ? FORCED_HASH : static_cast<std::uint64_t>(python::getPyHash(m_fixture, value));
            }

            // Takes the fixture lock for this one append. A value equal to a member leaves the set
            // as it was, which the tests check through size().
            void add(PyObject *set, PyObject *value, bool forced = false)
            {
                FixtureLock lock(m_fixture);
                setOf(set).append(lock, hashOf(value, forced), value);
            }

            // The result tells whether an equal member was there to remove; the model test holds
            // it against what Python's set says.
            bool remove(PyObject *set, PyObject *value, bool forced = false)
            {
                FixtureLock lock(m_fixture);
                return setOf(set).remove(lock, hashOf(value, forced), value);
            }

            // hasItem() takes the hash as signed, unlike append() and remove(). The cast only
            // changes the type back, so the same 64 bits are looked up.
            bool has(PyObject *set, PyObject *value, bool forced = false)
            {
                return setOf(set).hasItem(static_cast<std::int64_t>(hashOf(value, forced)), value);
            }

            // Drops the wrapper and the language cache's hold on it: with nothing
            // referring to the set, its collector drops it.
            void drop(PyObject *set)
            {
                // The cache entry goes first, because its address is read through the wrapper,
                // which may no longer exist after the decref.
                m_fixture->getLangCache().erase(setOf(set).getAddress());
                Py_DECREF(set);
            }

            // The form of the collision index under the hash; -1 without an entry.
            static int formAt(PyObject *set, std::uint64_t hash)
            {
                const auto it = setOf(set).find(hash);
                if (it.isEnd()) {
                    return -1;
                }
                const Set::types::entry_addr_t at = (*it).m_value;
                // While members are added this is 1 to 4 for that many members, 5 for 5 to 48 and
                // 6 from 49 on. An index that has reached 6 still reports 6 when it has shrunk to
                // a single member.
                return int(at.m_type);
            }

            std::vector<std::uint8_t> bytesAt(std::uint64_t address, std::size_t n)
            {
                MemLock lock = m_fixture->getPrefix().mapRange(address, n, AccessOptions::read);
                const auto *p = static_cast<const std::uint8_t *>(lock.getBuffer());
                // The bytes are copied out while the range is still mapped, so the result does not
                // depend on the lock, which ends with this function.
                return std::vector<std::uint8_t>(p, p + n);
            }

            // Declared before the workspace and the fixture, so it is destroyed after them:
            // members go in reverse order of declaration.
            test::TempDir m_dir {"tvx-set"};
            std::unique_ptr<test::CollectionWorkspace> m_ws;
            swine_ptr<Fixture> m_fixture;
        };

        TEST_F(SetTest, ANewSetIsAZeroedRecordThatReopensEmpty)
        {
            PyRef wrapper(makeSet());
            const Set &set = setOf(wrapper);
            // Of these 44 bytes, 0 to 9 and 20 to 43 must be zero. Bytes 10 to 19 are left out of
            // the comparison, because a new set already has an index address other than zero.
            const auto bytes = bytesAt(set.getAddress(), 44);
            EXPECT_EQ(std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + 10), std::vector<std::uint8_t>(10, 0));
            const std::uint64_t index_address = set->m_index_address;
            EXPECT_NE(index_address, 0u);
            EXPECT_EQ(std::vector<std::uint8_t>(bytes.begin() + 20, bytes.end()), std::vector<std::uint8_t>(24, 0));
            // A second handle made from the address alone, while the first one still lives, has to
            // find the same empty set.
            Set reopened(m_fixture, set.getAddress());
            EXPECT_EQ(reopened.size(), 0u);
            EXPECT_TRUE(reopened.begin().isEnd());
        }

        // One hash through every form: the entry follows its collision index as it
        // grows, the large forms stay as it shrinks, the small ones step down, and
        // removing the last member leaves no entry and no index storage.
        TEST_F(SetTest, OneHashGrowsThroughEveryFormAndShrinksBack)
        {
            PyRef wrapper(makeSet());
            // Measured with the empty set already made, so a return to this figure means that the
            // members and their index storage are gone, not the set itself.
            const std::uint64_t baseline = test::freeRoom(*m_fixture);
            std::vector<PyRef *> values;
            for (int n = 1; n <= 60; ++n) {
                values.push_back(new PyRef(PyLong_FromLong(1000 + n)));
                add(wrapper, *values.back(), true);
                // Gives 3 for 3 members, 5 for 48 and 6 for 49, so the growth crosses both borders
                // of the larger forms.
                const int expected = n <= 4 ? n : (n <= 48 ? 5 : 6);
                ASSERT_EQ(formAt(wrapper, FORCED_HASH), expected) << n << " members";
                if (n == 1) {
                    // The one member is the entry's address value: class INT64 and the word.
                    const Set::types::entry_addr_t at = (*setOf(wrapper).find(FORCED_HASH)).m_value;
                    // With a single member there is no separate collision index to read: the item
                    // is unpacked from the address field itself.
                    const o_typed_item item = bindex::addressItem<o_typed_item>(at.m_index_address);
                    EXPECT_TRUE(item.sameItem(o_typed_item(StorageClass::INT64, 1001)));
                }
            }
            EXPECT_EQ(setOf(wrapper).size(), 60u);
            for (int n = 60; n >= 1; --n) {
                ASSERT_TRUE(remove(wrapper, *values[n - 1], true));
                // The check follows the removal, so n - 1 members are left: n = 2 leaves one
                // member, still in form 6, and n = 1 leaves none, hence no entry.
                ASSERT_EQ(formAt(wrapper, FORCED_HASH), n == 1 ? -1 : 6) << n - 1 << " members";
            }
            EXPECT_EQ(test::freeRoom(*m_fixture), baseline);
            // The small forms step down one at a time.
            for (int n = 1; n <= 4; ++n) {
                // The set is empty again here, so the entry starts afresh at form 1 and never
                // passes form 4, unlike in the first round.
                add(wrapper, *values[n - 1], true);
            }
            for (int n = 4; n >= 1; --n) {
                ASSERT_TRUE(remove(wrapper, *values[n - 1], true));
                // After the removal at n = 4 three members are left in form 3; after the one at n
                // = 1 the entry is gone and -1 comes back.
                EXPECT_EQ(formAt(wrapper, FORCED_HASH), n - 1 == 0 ? -1 : n - 1);
            }
            EXPECT_EQ(test::freeRoom(*m_fixture), baseline);
            for (PyRef *value : values) {
                delete value;
            }
        }

        // None, 0, 0.0 and False all hash to 0 and None and 0 share word 0: the
        // members are told apart by storage class, and equal values are one member.
        TEST_F(SetTest, ValuesWithEqualWordsAreDistinctMembersUnlessEqual)
        {
            PyRef wrapper(makeSet());
            PyRef values(test::pyEval("[None, 0, 0.0, False, -1, -2]"));
            for (Py_ssize_t i = 0; i < PyList_GET_SIZE(values.get()); ++i) {
                add(wrapper, PyList_GET_ITEM(values.get(), i));
            }
            // Six values make four members: 0, 0.0 and False are equal and count once, beside
            // None, -1 and -2.
            EXPECT_EQ(setOf(wrapper).size(), 4u);
            PyRef native(test::nativeOf(wrapper));
            PyRef expected(test::pyEval("{None, 0, -1, -2}"));
            EXPECT_EQ(PyObject_RichCompareBool(native, expected, Py_EQ), 1) << reprOf(native);
            EXPECT_EQ(formAt(wrapper, 0), 2);
            // Python gives -1 the hash -2, because -1 marks an error in its hash functions. So -1
            // and -2 meet under one hash and fill an index of two.
            EXPECT_EQ(formAt(wrapper, std::uint64_t(-2)), 2);
            for (Py_ssize_t i = 0; i < PyList_GET_SIZE(values.get()); ++i) {
                EXPECT_TRUE(has(wrapper, PyList_GET_ITEM(values.get(), i))) << i;
            }
            // The absent value has a hash that no member here has, so the lookup finds no entry at
            // all.
            EXPECT_FALSE(has(wrapper, PyRef(test::pyEval("1"))));
            // Removing False takes out the member stored as 0, since the two are equal. None lies
            // under the same hash and must stay.
            EXPECT_TRUE(remove(wrapper, PyRef(test::pyEval("False"))));
            EXPECT_FALSE(has(wrapper, PyRef(test::pyEval("0"))));
            EXPECT_TRUE(has(wrapper, PyRef(test::pyEval("None"))));
        }


        // Plays the same random operations on a stored set and on a Python set, compares the two
        // after each step, and finally has the stored set read again after its workspace was
        // closed.
        class SetModelTest : public SetTest
        {
        public:
            // The seed fixes the sequence, so a failing step can be reached again. With forced
            // set, the values all go under FORCED_HASH; otherwise under their Python hashes.
            void run(std::uint32_t seed, bool forced, int steps)
            {
                // The pool mixes values that are equal across types (True and 1; False, 0, 0.0 and
                // -0.0), both ends of the signed 64-bit range, empty and non-ASCII text, and
                // enough distinct values to pass 48 members.
                test::pyExec("set_pool = [None, True, False, 0, 1, -1, -2, 2, 0.0, -0.0, 1.5, 2**62, -2**63, 2**63 - 1,"
                             " '', 'a', 'b', 'x' * 40, 'żółw', b'', b'a', 3.25, -7.5]"
                             " + list(range(10, 70)) + ['s%d' % i for i in range(25)]\n"
                             "set_model = set()\n");
                const test::ModelMemoType memo_type;
                PyRef pool(test::pyEval("set_pool"));
                PyRef model(test::pyEval("set_model"));
                // Marks where the memo objects begin in the pool: the 23 listed values, 60 numbers
                // and 25 short strings come before them.
                const Py_ssize_t plain = PyList_GET_SIZE(pool.get());
                for (int i = 0; i < 8; ++i) {
                    PyRef memo(memo_type.make(m_fixture));
                    // The list takes its own reference, so the memo outlives the PyRef of this
                    // round.
                    PyList_Append(pool, memo);
                }
                PyObject *wrapper = makeSet();
                Set &set = setOf(wrapper);
                std::mt19937 rng(seed);
                const Py_ssize_t n = PyList_GET_SIZE(pool.get());
                std::uint64_t largest = 0;
                for (int step = 0; step < steps; ++step) {
                    // Phases of growth and of shrinking, so that one forced hash passes
                    // every form both ways.
                    const bool growing = (step / 400) % 2 == 0;
                    const unsigned op = rng() % 100;
                    PyObject *value = PyList_GET_ITEM(pool.get(), Py_ssize_t(rng() % n));
                    const std::uint64_t hash = hashOf(value, forced);
                    const std::string what = "step " + std::to_string(step) + " value " + reprOf(value);
                    // Out of 100 draws a growing phase adds 60 and removes 25, a shrinking one
                    // adds 25 and removes 60. In both, 7 pop, 1 clears and 7 only look up.
                    if (op < (growing ? 60u : 25u)) {
                        FixtureLock lock(m_fixture);
                        set.append(lock, hash, value);
                        PySet_Add(model, value);
                    } else if (op < 85) {
                        // Asked before the removal, while the model still holds what the stored
                        // set held; the model follows only after the results agree.
                        const bool expected = PySet_Contains(model, value) == 1;
                        FixtureLock lock(m_fixture);
                        ASSERT_EQ(set.remove(lock, hash, value), expected) << what;
                        PySet_Discard(model, value);
                    } else if (op < 92) {
                        FixtureLock lock(m_fixture);
                        // Which member comes out is left open. The model only requires that it was
                        // one of its own, and discarding it there both checks this and keeps the
                        // two in step.
                        auto popped = set.pop(lock);
                        if (PySet_GET_SIZE(model.get()) == 0) {
                            ASSERT_FALSE(popped) << what;
                        } else {
                            ASSERT_TRUE(popped) << what;
                            ASSERT_EQ(PySet_Discard(model, popped.get()), 1)
                                << what << " popped " << reprOf(popped.get());
                        }
                    } else if (op < 93) {
                        FixtureLock lock(m_fixture);
                        set.clear(lock);
                        PySet_Clear(model);
                    } else {
                        ASSERT_EQ(set.hasItem(std::int64_t(hash), value), PySet_Contains(model, value) == 1) << what;
                    }
                    ASSERT_EQ(set.size(), std::uint64_t(PySet_GET_SIZE(model.get()))) << what;
                    largest = std::max(largest, set.size());
                    // The whole content is compared after each step, not only the value just used,
                    // so damage to another member shows at the step that caused it.
                    PyRef native(test::nativeOf(wrapper));
                    ASSERT_EQ(PyObject_RichCompareBool(native, model, Py_EQ), 1)
                        << what << ": " << reprOf(native) << " != " << reprOf(model);
                }
                // One hash passed the b-index form.
                EXPECT_GT(largest, 48u);
                // The memo objects are read back in the reopening process too.
                for (Py_ssize_t i = plain; i < PyList_GET_SIZE(pool.get()); ++i) {
                    PyObject *memo = PyList_GET_ITEM(pool.get(), i);
                    FixtureLock lock(m_fixture);
                    set.append(lock, hashOf(memo, forced), memo);
                    PySet_Add(model, memo);
                }
                // Held as a member would hold it, so that it outlives its wrapper.
                set.modify().m_header.incRef(false);
                // The address and the expected text are taken now: the Set goes with its wrapper,
                // and the model is emptied just below.
                const std::uint64_t address = set.getAddress();
                const std::string expected = reprOf(model);
                Py_DECREF(wrapper);
                // The memo objects go before their workspace.
                PySet_Clear(model);
                PySequence_DelSlice(pool, 0, PY_SSIZE_T_MAX);
                // The two names in Python still hold the list and the set, apart from the
                // references held here, so they are deleted too.
                test::pyExec("del set_pool, set_model\n");
                // Committed before the workspace closes, so that the reopened files contain the
                // set. Both handles are then released, and only the directory, the address and the
                // expected text are passed on.
                m_ws->commit();
                m_fixture.reset();
                m_ws.reset();
                EXPECT_EQ(
                    test::checkReopened(test::CollectionKind::SET, m_dir.path().string(), address, forced, expected),
                    "same");
            }
        };

        TEST_F(SetModelTest, FollowsPythonsSetWithRealHashes) { run(31, false, 3000); }

        // The members share one collision index here, so the phases drive its changes of form,
        // where the run with real hashes mostly works the hash index.
        TEST_F(SetModelTest, FollowsPythonsSetWithOneHashForEveryMember) { run(32, true, 3000); }

        // Every member of a set, iterated while each one is removed as it comes,
        // is met exactly once; the iterator then stays at its end.
        TEST_F(SetTest, RemovingEachMemberAsItIsReturnedVisitsEveryMemberOnce)
        {
            for (const bool forced : {false, true}) {
                SCOPED_TRACE(forced ? "one hash" : "real hashes");
                PyRef wrapper(makeSet());
                // These are 67 distinct values. With real hashes None and 0 still share one, as do
                // -1 and -2, so both runs remove inside a shared hash; with one hash, 67 members
                // reach the largest form.
                PyRef values(test::pyEval("[None, 0, -1, -2, 'a', 'b', 1.5] + list(range(100, 160))"));
                for (Py_ssize_t i = 0; i < PyList_GET_SIZE(values.get()); ++i) {
                    add(wrapper, PyList_GET_ITEM(values.get(), i), forced);
                }
                auto iterator = setOf(wrapper).getIterator(wrapper);
                PyRef seen(PySet_New(nullptr));
                while (!iterator->is_end()) {
                    // The returned object is held here, so it can still be compared and passed to
                    // remove() after its stored item is gone.
                    auto member = iterator->next();
                    ASSERT_EQ(PySet_Contains(seen, member.get()), 0) << "met twice: " << reprOf(member.get());
                    PySet_Add(seen, member.get());
                    // The set changes under the live iterator after each step, so every further
                    // step has to find its place in an index that has since lost a member.
                    ASSERT_TRUE(remove(wrapper, member.get(), forced));
                }
                EXPECT_EQ(PySet_GET_SIZE(seen.get()), PyList_GET_SIZE(values.get()));
                EXPECT_EQ(setOf(wrapper).size(), 0u);
                // An iterator that has ended must not start again, even though the set now has a
                // member that it could return.
                add(wrapper, PyList_GET_ITEM(values.get(), 0), forced);
                EXPECT_TRUE(iterator->is_end());
            }
        }

        // A member added behind the cursor is not met; one added ahead is.
        TEST_F(SetTest, AnIteratorResumesAtTheFirstMemberNotYetReturned)
        {
            // The values share one hash, so they are walked in item order, which here is the order
            // of the numbers.
            PyRef wrapper(makeSet());
            for (int v : {10, 20, 30}) {
                add(wrapper, PyRef(PyLong_FromLong(v)), true);
            }
            auto iterator = setOf(wrapper).getIterator(wrapper);
            EXPECT_EQ(PyLong_AsLong(iterator->next().get()), 10);
            // After 10 was returned the cursor stands at 20. The 5 sorts before that and is passed
            // over; the 25 falls between 20 and 30 and is met, which gives 20, 25, 30.
            add(wrapper, PyRef(PyLong_FromLong(5)), true);
            add(wrapper, PyRef(PyLong_FromLong(25)), true);
            std::vector<long> rest;
            while (!iterator->is_end()) {
                rest.push_back(PyLong_AsLong(iterator->next().get()));
            }
            EXPECT_EQ(rest, (std::vector<long> {20, 25, 30}));
        }

        TEST_F(SetTest, InsertAddsTheOtherSetsMembersUnderTheirHashesAndGetItemFindsThem)
        {
            PyRef source(makeSet());
            PyRef target(makeSet());
            // Both sets use real hashes here, so an inserted member can be found again only if
            // insert() keeps the hash it had in the source.
            PyRef values(test::pyEval("[None, 0, 'shared', 'only here', 2.5, b'b', -1]"));
            for (Py_ssize_t i = 0; i < PyList_GET_SIZE(values.get()); ++i) {
                add(source, PyList_GET_ITEM(values.get(), i));
            }
            add(target, PyRef(test::pyEval("'shared'")));
            add(target, PyRef(test::pyEval("'target'")));
            {
                FixtureLock lock(m_fixture);
                // insert() is given no lock, unlike append() and remove(), so the caller holds one
                // around it.
                setOf(target).insert(setOf(source));
            }
            // Seven members of the source and two of the target share 'shared', so 7 + 2 - 1 = 8;
            // the source keeps its seven.
            EXPECT_EQ(setOf(target).size(), 8u);
            EXPECT_EQ(setOf(source).size(), 7u);
            PyRef expected(test::pyEval("{None, 0, 'shared', 'only here', 2.5, b'b', -1, 'target'}"));
            PyRef native(test::nativeOf(target));
            EXPECT_EQ(PyObject_RichCompareBool(native, expected, Py_EQ), 1) << reprOf(native);
            PyRef probe(test::pyEval("0.0"));
            auto found = setOf(target).getItem(hashOf(probe, false), probe);
            ASSERT_TRUE(found);
            // The probe 0.0 equals the stored 0, and getItem() returns the member rather than the
            // probe, which the repr tells apart: "0", not "0.0".
            EXPECT_EQ(reprOf(found.get()), "0");
            PyRef absent(test::pyEval("'absent'"));
            EXPECT_FALSE(setOf(target).getItem(hashOf(absent, false), absent));
        }

        // A detached set marks its iterators; the next read restores them first and
        // resumes where they stood.
        TEST_F(SetTest, ADetachedIteratorRestoresOnItsNextRead)
        {
            PyRef wrapper(makeSet());
            for (int v : {1, 2, 3, 4}) {
                add(wrapper, PyRef(PyLong_FromLong(v)), true);
            }
            // One value is read before the detach, so the iterator has a place to come back to: it
            // stands at 2 and must neither repeat 1 nor skip 2.
            auto iterator = setOf(wrapper).getIterator(wrapper);
            EXPECT_EQ(PyLong_AsLong(iterator->next().get()), 1);
            setOf(wrapper).detach();
            EXPECT_TRUE(iterator->isDetached());
            std::vector<long> rest;
            while (!iterator->is_end()) {
                rest.push_back(PyLong_AsLong(iterator->next().get()));
            }
            // The loop's own calls restored the iterator; nothing here calls restore() directly.
            EXPECT_FALSE(iterator->isDetached());
            EXPECT_EQ(rest, (std::vector<long> {2, 3, 4}));
        }

        // Lookups read a copy of the hash index kept by the handle; a change made
        // past the handle (here by a second handle, as another process's commit
        // would) is seen once the handle is detached, as a refresh detaches it.
        TEST_F(SetTest, AChangeMadePastTheHandleIsSeenAfterItsDetach)
        {
            PyRef wrapper(makeSet());
            for (int i = 0; i < 200; ++i) {
                add(wrapper, PyRef(PyLong_FromLong(i)));
            }
            PyRef late(PyLong_FromLong(1000));
            // Run before the outside change, so that the handle has already answered lookups and
            // could go on answering from what it keeps.
            for (int i = 0; i < 200; ++i) {
                EXPECT_TRUE(has(wrapper, PyRef(PyLong_FromLong(i))));
            }
            EXPECT_FALSE(has(wrapper, late));
            {
                // This handle has the same address but its own state, so the wrapper's handle is
                // not told of the change. It ends with this block, before the detach.
                Set other(m_fixture, setOf(wrapper).getAddress());
                FixtureLock lock(m_fixture);
                other.append(lock, hashOf(late, false), late);
                // One member is added and another removed, so the detach has to bring both kinds
                // of change into view.
                ASSERT_TRUE(other.remove(lock, hashOf(PyRef(PyLong_FromLong(5)), false), PyRef(PyLong_FromLong(5))));
            }
            setOf(wrapper).detach();
            EXPECT_TRUE(has(wrapper, late));
            EXPECT_FALSE(has(wrapper, PyRef(PyLong_FromLong(5))));
        }

        // Lookups that need no unload read no storage; once the prefix is closed
        // they are refused all the same.
        TEST_F(SetTest, ALookupAfterItsPrefixClosedIsRefused)
        {
            PyRef wrapper(makeSet());
            for (int i = 0; i < 100; ++i) {
                add(wrapper, PyRef(PyLong_FromLong(i)));
            }
            for (int i = 0; i < 100; ++i) {
                ASSERT_TRUE(has(wrapper, PyRef(PyLong_FromLong(i))));
            }
            PyRef probe(PyLong_FromLong(5));
            // Computed while the fixture is still held, because hashOf() reads m_fixture, which
            // the next line resets.
            const std::uint64_t hash = hashOf(probe, false);
            m_fixture.reset();
            ASSERT_TRUE(m_ws->workspace().close(PrefixName("a")));
            // The probe is one of the members, so an answer from the handle's own copy would be
            // true; the lookup has to throw instead.
            EXPECT_EQ(test::descOf<InternalException>(
                          [&] { setOf(wrapper).hasItem(static_cast<std::int64_t>(hash), probe); }),
                      "Object instance inaccessible\n");
        }

        TEST_F(SetTest, PopClearAndTheLastReleaseGiveBackWhatTheSetHeld)
        {
            // Two marks are taken: this one before the set exists, and a second with the empty set
            // made. Clearing must return to the second, and dropping the set to the first.
            const std::uint64_t before = test::freeRoom(*m_fixture);
            PyObject *wrapper = makeSet();
            EXPECT_EQ(python::getFixtureOf(wrapper), m_fixture);
            const std::uint64_t baseline = test::freeRoom(*m_fixture);
            for (const bool forced : {false, true}) {
                for (int i = 0; i < 70; ++i) {
                    add(wrapper, PyRef(PyUnicode_FromFormat("text %d", i)), forced);
                }
                // Taken only after the loop above, as add() takes a lock of its own for each
                // append; pop() and clear() then share this one.
                FixtureLock lock(m_fixture);
                for (int i = 0; i < 10; ++i) {
                    // Ten of the 70 members leave by pop() and the other 60 by clear(), so both
                    // ways of releasing a member count towards the free room.
                    ASSERT_TRUE(setOf(wrapper).pop(lock));
                }
                setOf(wrapper).clear(lock);
                EXPECT_EQ(setOf(wrapper).size(), 0u);
                EXPECT_EQ(test::freeRoom(*m_fixture), baseline) << (forced ? "one hash" : "real hashes");
            }
            for (int i = 0; i < 70; ++i) {
                // Even numbers go under the forced hash and odd ones under their own, so the drop
                // has to release one shared index of 35 members together with entries of single
                // members.
                add(wrapper, PyRef(PyUnicode_FromFormat("text %d", i)), i % 2 == 0);
            }
            drop(wrapper);
            EXPECT_EQ(test::freeRoom(*m_fixture), before);
        }

        TEST_F(SetTest, ANativeSetStoredAsAMemberBecomesAStoredSetReleasedWithIt)
        {
            const std::uint64_t baseline = test::freeRoom(*m_fixture);
            PyRef native(test::pyEval("{1, 'two', 3.0, None, b'five'}"));
            // Storing the native set writes a new stored set with its members, and the item refers
            // to it by class and value.
            const o_typed_item item = createTypedItem<PyToolkit>(m_fixture, native, {});
            ASSERT_EQ(item.storageClass(), StorageClass::TVX_SET);
            {
                // The inner block ends the life of the unloaded wrapper before the reference is
                // given up, so that nothing else holds the set when the room is measured.
                auto unloaded = unloadMember<PyToolkit>(m_fixture, item.storageClass(), item.value(), 0, {});
                ASSERT_TRUE(python::SetObject_Check(unloaded.get()));
                PyRef back(test::nativeOf(unloaded.get()));
                EXPECT_EQ(PyObject_RichCompareBool(back, native, Py_EQ), 1) << reprOf(back);
            }
            // The item was the only reference to the stored set, so giving it up releases the set
            // and its members, text and bytes included.
            unrefMember<PyToolkit>(m_fixture, item.storageClass(), item.value());
            EXPECT_EQ(test::freeRoom(*m_fixture), baseline);
        }

        // A stored set given to another prefix: an empty one moves, one with members
        // or one referenced in its own prefix is refused.
        TEST_F(SetTest, StoringASetOfAnotherPrefixMovesItOnlyWhenEmptyAndUnreferenced)
        {
            swine_ptr<Fixture> other = m_ws->open("b");
            PyRef empty(makeSet());
            const o_typed_item moved = createTypedItem<PyToolkit>(other, empty, {});
            // The same wrapper now stands for a set in the other prefix: no new wrapper is made,
            // and the item's value is the new address.
            EXPECT_EQ(setOf(empty).getFixture()->getUUID(), other->getUUID());
            EXPECT_EQ(moved.value(), setOf(empty).getAddress());
            // A member there holds it now; it takes members of its new prefix.
            {
                PyRef text(test::pyEval("'moved'"));
                // The lock is for the other fixture, where the set now lives. add() would lock
                // m_fixture instead, so append() is called directly.
                FixtureLock lock(other);
                setOf(empty).append(lock, hashOf(text, false), text);
                EXPECT_TRUE(has(empty, text));
            }

            PyRef full(makeSet());
            add(full, PyRef(test::pyEval("1")));
            EXPECT_EQ(test::descOf<InputException>([&] { createTypedItem<PyToolkit>(other, full, {}); }),
                      "Set with items cannot be moved to another fixture\n");
            // The refusal must come before anything is changed: the set is still in its own
            // prefix.
            EXPECT_EQ(setOf(full).getFixture()->getUUID(), m_fixture->getUUID());

            PyRef referenced(makeSet());
            // This item counts as a reference in the set's own prefix. The set is empty, so the
            // reference alone is the reason for the refusal below.
            createTypedItem<PyToolkit>(m_fixture, referenced, {});
            EXPECT_EQ(test::descOf<InputException>([&] { createTypedItem<PyToolkit>(other, referenced, {}); }),
                      "Set referenced in its prefix cannot be moved to another fixture\n");
            // Released before TearDown closes the workspace that it was opened from.
            other.reset();
        }

        // Two NaNs never compare equal, yet store the same item: the set keeps one.
        TEST_F(SetTest, TwoNaNsUnderOneHashAreKeptOnce)
        {
            PyRef wrapper(makeSet());
            PyRef first(PyFloat_FromDouble(std::numeric_limits<double>::quiet_NaN()));
            PyRef second(PyFloat_FromDouble(std::numeric_limits<double>::quiet_NaN()));
            // Python may derive a NaN's hash from the object's identity, so only a forced hash is
            // certain to bring the two together. There the stored items decide, and they are the
            // same.
            add(wrapper, first, true);
            add(wrapper, second, true);
            EXPECT_EQ(setOf(wrapper).size(), 1u);
            FixtureLock lock(m_fixture);
            EXPECT_TRUE(setOf(wrapper).pop(lock));
            // If the second NaN had been kept, the pop would have left an entry behind.
            EXPECT_EQ(formAt(wrapper, FORCED_HASH), -1);
        }

        // A set made inside a section that is cancelled is cut off its storage; a
        // set changed inside it is as it was before the section.
        TEST_F(SetTest, ACancelledSectionUndoesTheSetsItMadeAndChanged)
        {
            PyRef kept(makeSet());
            add(kept, PyRef(test::pyEval("'before'")));
            // The lookups come before the section, so the handle of kept has already been read
            // from when the cancel undoes the change.
            for (int i = 0; i < 100; ++i) {
                EXPECT_TRUE(has(kept, PyRef(test::pyEval("'before'"))));
            }
            // Declared outside the section, because the wrapper outlives it and is examined after
            // the cancel.
            PyObject *made = nullptr;
            {
                AtomicContext section(m_ws->shared(), AtomicContext::lock());
                made = makeSet();
                add(made, PyRef(test::pyEval("'inside'")));
                // beginModify() is called on kept before its change inside the section; made,
                // which was created inside it, gets no such call.
                setOf(kept).beginModify(kept);
                add(kept, PyRef(test::pyEval("'during'")));
                EXPECT_TRUE(has(kept, PyRef(test::pyEval("'during'"))));
                section.cancel();
            }
            EXPECT_EQ(test::descOf<InternalException>([&] { has(made, PyRef(test::pyEval("'inside'"))); }),
                      "Object instance inaccessible\n");
            // Nor does it hand out an iterator over the index it lost.
            EXPECT_EQ(test::descOf<InternalException>([&] { setOf(made).getIterator(made); }),
                      "Object instance inaccessible\n");
            // Reading from the lost set is refused as well when it is the source of an insert, and
            // the size checked below shows that kept gained nothing from the attempt.
            EXPECT_EQ(test::descOf<InternalException>([&] { setOf(kept).insert(setOf(made)); }),
                      "Object instance inaccessible\n");
            EXPECT_EQ(test::descOf<InternalException>([&] { setOf(made).size(); }),
                      "Object instance inaccessible\n");
            Py_DECREF(made);
            EXPECT_EQ(setOf(kept).size(), 1u);
            EXPECT_FALSE(has(kept, PyRef(test::pyEval("'during'"))));
            EXPECT_TRUE(has(kept, PyRef(test::pyEval("'before'"))));
        }

        // The last drop of a set whose collision index entry is damaged cannot fail
        // from the wrapper's destructor: it reports, and the storage stays.
        TEST_F(SetTest, TheLastDropOfADamagedSetReportsInsteadOfAborting)
        {
            PyObject *wrapper = makeSet();
            for (int i = 0; i < 3; ++i) {
                add(wrapper, PyRef(PyUnicode_FromFormat("text %d", i)), true);
            }
            {
                FixtureLock lock(m_fixture);
                // Opens the set's hash index by its stored address, past the set itself, because
                // the set's own methods would not write such an entry.
                Set::hash_index_t index(mptr(*m_fixture, setOf(wrapper)->m_index_address));
                auto it = index.find(FORCED_HASH);
                Set::types::entry_addr_t at = (*it).m_value;
                // The tests meet the forms 1 to 6 only; 9 is none of these, so the collision index
                // cannot be released by its form.
                at.m_type = bindex::type(9);
                it.overwrite(Set::entry_t(FORCED_HASH, at));
            }
            // Makes the handle give up what it has kept, so that the drop meets the changed entry
            // in storage.
            setOf(wrapper).detach();
            // Read before the drop, since the wrapper is gone afterwards.
            const std::uint64_t address = setOf(wrapper).getAddress();
            testing::internal::CaptureStderr();
            drop(wrapper);
            const std::string reported = testing::internal::GetCapturedStderr();
            // rfind() with position 0 can match only at the start, so this tests the prefix and
            // leaves the reason that follows it open.
            EXPECT_EQ(reported.rfind("tarvex: dropping a stored set failed, its storage stays: ", 0), 0u) << reported;
            EXPECT_TRUE(Set::checkUnload(m_fixture, address, 0, false));
        }

        // These two carry the set and its fixture to growSet(), which Python calls without
        // arguments. The test sets them before the lookup and clears them at its end; they own
        // nothing.
        Set *g_grown = nullptr;
        swine_ptr<Fixture> *g_grown_fixture = nullptr;

        // Adds 80 members and then removes the three that were there: 3, then 83, then 80. The
        // index passes 48 on the way, so it changes form before the old members leave it.
        PyObject *growSet(PyObject *, PyObject *)
        {
            FixtureLock lock(*g_grown_fixture);
            for (int i = 0; i < 80; ++i) {
                PyRef text(PyUnicode_FromFormat("grown %d", i));
                g_grown->append(lock, FORCED_HASH, text);
            }
            for (int i = 0; i < 3; ++i) {
                PyRef text(PyUnicode_FromFormat("text %d", i));
                g_grown->remove(lock, FORCED_HASH, text);
            }
            Py_RETURN_NONE;
        }

        // Python keeps a pointer to this record for as long as the function object lives, so it
        // has static storage and not the test's stack.
        PyMethodDef g_grow_def = {"grow", growSet, METH_NOARGS, nullptr};

        // A comparison that changes the set (a probe's __eq__ growing the hash's
        // collision index into another form and removing members) makes the
        // lookup start again, as Python's set does: it reads no index that is gone
        // and unloads no member that was removed.
        TEST_F(SetTest, ALookupWhoseComparisonChangesTheSetStartsAgain)
        {
            PyRef wrapper(makeSet());
            for (int i = 0; i < 3; ++i) {
                add(wrapper, PyRef(PyUnicode_FromFormat("text %d", i)), true);
            }
            g_grown = &setOf(wrapper);
            g_grown_fixture = &m_fixture;
            PyObject *function = PyCFunction_New(&g_grow_def, nullptr);
            ASSERT_TRUE(function);
            ASSERT_EQ(PyObject_SetAttrString(PyImport_AddModule("__main__"), "grow", function), 0);
            // The attribute holds its own reference, so only the one from PyCFunction_New is given
            // up here.
            Py_DECREF(function);
            // The comparison never says equal, so the lookup has to go through all members. It
            // grows the set on its first call only. __hash__ is restored because a class that
            // defines __eq__ alone cannot be hashed.
            test::pyExec("class Probe:\n"
                         "    seen = []\n"
                         "    def __eq__(self, other):\n"
                         "        Probe.seen.append(other)\n"
                         "        if len(Probe.seen) == 1:\n"
                         "            grow()\n"
                         "        return False\n"
                         "    __hash__ = object.__hash__\n");
            PyRef probe(test::pyEval("Probe()"));
            EXPECT_FALSE(has(wrapper, probe, true));
            // The first object seen was still a member when it was compared, so it is left out. A
            // "text" after it would be a member removed by grow().
            PyRef stale(test::pyEval("[s for s in Probe.seen[1:] if s.startswith('text')]"));
            EXPECT_EQ(PyList_Size(stale), 0);
            PyRef count(test::pyEval("len(Probe.seen)"));
            // One comparison before the change and, after the restart, one for each of the 80
            // members that grow() left: 1 + 80 = 81.
            EXPECT_EQ(PyLong_AsLong(count), 81);
            test::pyExec("del grow, Probe\n");
            g_grown = nullptr;
            g_grown_fixture = nullptr;
        }

        // A fixture class of its own, without SetTest's workspace, since what it reads was written
        // and closed elsewhere.
        class CollectionChild : public test::LockedPythonTest
        {
        };

        // The DISABLED_ prefix keeps it out of an ordinary run. When disabled tests are asked for
        // without the environment variable, it skips instead of failing.
        TEST_F(CollectionChild, DISABLED_ReadsReopened)
        {
            if (!std::getenv("TVX_COLL_ROOT")) {
                GTEST_SKIP();
            }
            PyToolkit::getTypeManager();
            std::cout << "verdict " << test::readReopened() << std::endl;
        }

        // Making the member runs Python code (the tzinfo's utcoffset of an aware
        // datetime in it) that adds an equal value: the set keeps one of them, and
        // the one made for nothing goes back to the allocator.
        TEST_F(SetTest, PythonCodeThatAddsAnEqualValueWhileTheMemberIsMadeLeavesOneMember)
        {
            test::OffsetHook hook;
            for (const bool forced : {false, true}) {
                // The other member makes a difference: under one hash the collision index already
                // exists when the two equal values arrive, and without it the first of them
                // creates the entry.
                for (const bool beside : {false, true}) {
                    SCOPED_TRACE(std::string(forced ? "one hash" : "own hashes") + (beside ? ", beside another" : ""));
                    const std::uint64_t baseline = test::freeRoom(*m_fixture);
                    PyObject *set = makeSet();
                    if (beside) {
                        add(set, PyRef(test::pyEval("('another', 1)")), forced);
                    }
                    PyRef value(PyTuple_Pack(1, PyRef(hook.datetime()).get()));
                    // A separate object that equals value, so it is the comparison and not the
                    // identity of the object that has to find the duplicate. It is appended under
                    // the hash computed for value.
                    PyRef twin(PyTuple_Pack(1, PyRef(hook.datetime()).get()));
                    const std::uint64_t hash = hashOf(value, forced);
                    // The hook runs in the middle of the append below, so this append completes
                    // first and the outer one finds the set already changed. The lock is taken
                    // again while the outer append holds its own.
                    hook.arm([&] {
                        FixtureLock lock(m_fixture);
                        setOf(set).append(lock, hash, twin);
                    });
                    {
                        FixtureLock lock(m_fixture);
                        setOf(set).append(lock, hash, value);
                    }
                    // Shows that the hook really ran; otherwise the size of one would prove
                    // nothing.
                    EXPECT_FALSE(hook.armed());
                    EXPECT_EQ(setOf(set).size(), beside ? 2u : 1u);
                    PyRef native(test::nativeOf(set));
                    EXPECT_EQ(PySet_Size(native), beside ? 2 : 1);
                    EXPECT_TRUE(has(set, value, forced));
                    drop(set);
                    // The room also counts the tuple that was written and then not kept: had it
                    // stayed behind, the set's release would not bring back the baseline.
                    EXPECT_EQ(test::freeRoom(*m_fixture), baseline);
                }
            }
        }

        // A move assignment lets go of the old set as a handle's end does (dropped
        // with its members, as nothing refers to it) and takes the other over: its
        // members, its registration (the other's end drops nothing) and its place
        // in the commit; in the end both sets go back to the allocator.
        TEST_F(SetTest, AMoveAssignmentLetsTheOldSetGoAndTakesTheOtherOver)
        {
            for (const bool commit : {false, true}) {
                SCOPED_TRACE(commit ? "committed" : "not committed");
                const std::uint64_t baseline = test::freeRoom(*m_fixture);
                PyObject *set = makeSet();
                add(set, PyRef(test::pyEval("('old', 1)")));
                add(set, PyRef(test::pyEval("'old'")));
                // Made over the old set and kept through the assignment, to show that a live
                // iterator does not stay with the content that was let go.
                auto iterator = setOf(set).getIterator(set);
                const std::uint64_t old_address = setOf(set).getAddress();
                std::uint64_t address = 0;
                {
                    // A bare handle without a Python wrapper. Its end at the close of this block
                    // must not drop the set that was moved out of it.
                    Set other(m_fixture);
                    FixtureLock lock(m_fixture);
                    for (const char *value : {"('new', 2)", "'new'", "3"}) {
                        PyRef item(test::pyEval(value));
                        other.append(lock, hashOf(item, false), item);
                    }
                    address = other.getAddress();
                    // The cache finds a wrapper by its set's address, so the old key goes before
                    // the assignment changes that address; the wrapper is added again below under
                    // the new one.
                    m_fixture->getLangCache().erase(old_address);
                    setOf(set) = std::move(other);
                    EXPECT_TRUE(other.isNull());
                    m_fixture->getLangCache().add(address, set);
                }
                EXPECT_EQ(setOf(set).getAddress(), address);
                // Nothing else referred to the old set, so its address no longer holds a set that
                // can be unloaded.
                EXPECT_FALSE(Set::checkUnload(m_fixture, old_address, 0, false));
                if (commit) {
                    m_ws->commit();
                }
                PyRef expected(test::pyEval("{('new', 2), 'new', 3}"));
                // The live iterator goes on over the members the set holds now.
                while (!iterator->is_end()) {
                    PyRef member(test::nativeOf(iterator->next().get()));
                    // Only membership is checked, not how many members come: the iterator's place
                    // was remembered in the old set, so it may pass over some of the new ones.
                    EXPECT_EQ(PySet_Contains(expected, member), 1) << reprOf(member);
                    PyErr_Clear();
                }
                iterator.reset();
                EXPECT_EQ(setOf(set).size(), 3u);
                PyRef native(test::nativeOf(set));
                EXPECT_EQ(PyObject_RichCompareBool(native, expected, Py_EQ), 1) << reprOf(native);
                drop(set);
                if (!commit) {
                    // A commit lists the unreferenced set in the collector's drop list.
                    EXPECT_EQ(test::freeRoom(*m_fixture), baseline);
                }
            }
        }

        // An old set that a stored member still refers to stays whole: its members
        // are not released under it.
        TEST_F(SetTest, AMoveAssignmentLeavesAnOldSetThatIsStillReferredToWhole)
        {
            PyObject *set = makeSet();
            add(set, PyRef(test::pyEval("('kept', 1)")));
            // The stored item adds a reference that does not depend on the wrapper; this is what
            // keeps the old set when the handle lets go of it.
            const o_typed_item member = createTypedItem<PyToolkit>(m_fixture, set, {});
            const std::uint64_t old_address = setOf(set).getAddress();
            m_fixture->getLangCache().erase(old_address);
            setOf(set) = Set(m_fixture);
            EXPECT_EQ(setOf(set).size(), 0u);
            // The old address is no longer in the cache, so this cannot hand back the wrapper,
            // which now stands for the new empty set. steal() passes the reference on to the
            // PyRef.
            PyRef reloaded(unloadMember<PyToolkit>(m_fixture, member.storageClass(), member.value(), 0, {}).steal());
            PyRef native(test::nativeOf(reloaded));
            PyRef expected(test::pyEval("{('kept', 1)}"));
            EXPECT_EQ(PyObject_RichCompareBool(native, expected, Py_EQ), 1) << reprOf(native);
            // Registers the wrapper under its new address, the key by which drop() then erases it.
            m_fixture->getLangCache().add(setOf(set).getAddress(), set);
            drop(set);
            // Gives back the stored reference, the last thing that kept the old set after its
            // wrapper had moved on.
            unrefMember<PyToolkit>(m_fixture, member.storageClass(), member.value());
        }
    }
}
