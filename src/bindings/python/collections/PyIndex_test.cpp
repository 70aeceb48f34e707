/*
 * Runs the Python sorted index against real workspaces and checks two things: who keeps what
 * alive, and what its queries return. A change to an index is first buffered, during which the
 * wrapper holds one extra reference on itself; len, flush or a commit applies it, and a cancelled
 * section drops it. The first group of tests follows this through Python reference counts, the
 * reference counts of the stored objects and the number of live instances. The second group fills
 * one index with four known keys and compares sort, select and range results as short strings of
 * letters. The language cache holds references of its own, so tests that want an object to go
 * erase its cache entry first.
 */
#include <gtest/gtest.h>

#include <Python.h>

#include <cstdint>
#include <memory>
#include <string>

#include "bindings/python/PyFixtureLookup.hpp"
#include "bindings/python/PyMemoObject.hpp"
#include "bindings/python/PyToolkit.hpp"
#include "bindings/python/PyTypeManager.hpp"
#include "bindings/python/PyWorkspace.hpp"
#include "bindings/python/collections/PyIndex.hpp"
#include "object_model/LangCache.hpp"
#include "object_model/object/Object.hpp"
#include "support/MemoBench.hpp"
#include "support/PyEval.hpp"
#include "support/TempDir.hpp"
#include "support/QueryWorkspace.hpp"
#include "support/TestMemoTypes.hpp"
#include "bindings/python/iter/PyObjectIterable.hpp"
#include "object_model/tags/ObjectIterable.hpp"
#include "object_model/tags/ObjectIterator.hpp"
#include "object_model/tags/TagIndex.hpp"
#include "workspace/AtomicContext.hpp"
#include "workspace/Fixture.hpp"
#include "workspace/GC0.hpp"

namespace tvx::python
{
    namespace
    {
        using test::PyRef;

        // Gives each test an open prefix "px" in its own temporary directory, one registered memo
        // type and helpers that read reference counts. The tests compare counts with a baseline
        // taken beforehand, because the language cache also holds references.
        class PyIndexTest : public test::MemoObjectTest
        {
        protected:
            // The order matters: the directory must exist before a workspace is opened on its
            // path, and the fixture comes from that workspace.
            void SetUp() override
            {
                MemoObjectTest::SetUp();
                m_dir = std::make_unique<test::TempDir>("tvx-pyindex");
                m_type = std::make_unique<test::RegisteredMemoType>("pyidx.Item");
                m_ws = std::make_unique<test::MemoWorkspace>(m_dir->path().string());
                m_fixture = m_ws->open("px");
            }

            void TearDown() override
            {
                // Undoes SetUp backwards: the fixture pointer goes before its workspace, and the
                // workspace before the memo type whose instances it stores. The directory is not
                // reset here, so it is still there while the workspace shuts down.
                m_fixture.reset();
                m_ws.reset();
                m_type.reset();
                MemoObjectTest::TearDown();
            }

            // Returns a reference that the caller owns, usually put straight into a PyRef. Where
            // it is kept raw, the test must balance it with Py_DECREF.
            PyObject *stored()
            {
                PyObject *obj = test::newTestMemo(*m_type, m_fixture);
                test::storeTestMemo(obj);
                return obj;
            }

            // The second of the two counts in the stored object's header. An index entry adds one
            // to it when the change is applied, not when it is buffered, so after add and before
            // len it still reads 0.
            static std::uint32_t objectRefs(PyObject *obj)
            {
                return MemoObject::of(obj)->modifyExt().getData()->base().getRefs().second;
            }

            // Counts all instances the prefix's collector knows, the stored memo objects among
            // them. It therefore means something only as a difference from an earlier reading in
            // the same test.
            std::size_t liveInstances() const { return m_fixture->getGC0()->size(); }

            PyObject *makeIndex() { return tryMakeIndex(m_fixture); }

            // Picks the call by the first null argument: no `a` means no arguments, whatever `b`
            // is. The result is a new reference, or null with the Python error set, so callers
            // expecting success put it into a PyRef.
            static PyObject *call(PyObject *index, const char *method, PyObject *a = nullptr, PyObject *b = nullptr)
            {
                PyRef name(PyUnicode_FromString(method));
                if (!a) {
                    return PyObject_CallMethodNoArgs(index, name);
                }
                if (!b) {
                    return PyObject_CallMethodOneArg(index, name, a);
                }
                return PyObject_CallMethodObjArgs(index, name.get(), a, b, nullptr);
            }

            std::unique_ptr<test::TempDir> m_dir;
            std::unique_ptr<test::RegisteredMemoType> m_type;
            std::unique_ptr<test::MemoWorkspace> m_ws;
            swine_ptr<Fixture> m_fixture;
        };

        // Covers both sides of each count check: none or one argument where two are needed, one
        // where none is allowed. The last case has the right count, so it gets as far as the check
        // that the second argument is a memo object.
        TEST_F(PyIndexTest, ArgumentCountsAreRefusedWithTheirTexts)
        {
            PyObject *arg = Py_None;
            EXPECT_EQ(PyAPI_makeIndex(nullptr, &arg, 1), nullptr);
            EXPECT_EQ(test::pendingError(), "TypeError: Index object does not accept arguments");
            PyRef index(makeIndex());
            ASSERT_NE(index.get(), nullptr) << test::pendingError();
            EXPECT_EQ(call(index, "add", Py_None), nullptr);
            EXPECT_EQ(test::pendingError(), "TypeError: add() takes exactly two arguments");
            EXPECT_EQ(call(index, "remove"), nullptr);
            EXPECT_EQ(test::pendingError(), "TypeError: remove() takes exactly two arguments");
            PyRef one(PyLong_FromLong(1));
            EXPECT_EQ(call(index, "add", one, one), nullptr);
            EXPECT_EQ(test::pendingError(), "RuntimeError: Expected a memo object\n");
        }

        TEST_F(PyIndexTest, TheTypeIsIndexAndADirectCallHoldsNoIndex)
        {
            EXPECT_STREQ(IndexObjectType.tp_name, "Index");
            EXPECT_STREQ(IndexObjectType.tp_doc, "tarvex indexing object");
            // Calling the type itself goes through its new slot, which gives a valid Python object
            // of type Index with no stored index behind it. Type checks succeed on it, while add
            // and len must fail with an error instead of reading a missing index.
            PyRef bare(PyObject_CallNoArgs(reinterpret_cast<PyObject *>(&IndexObjectType)));
            ASSERT_NE(bare.get(), nullptr);
            EXPECT_TRUE(IndexObject_Check(bare));
            EXPECT_EQ(PyToolkit::getTypeManager().getTypeId(bare.get()), bindings::TypeId::TVX_INDEX);
            PyRef a(stored());
            PyRef one(PyLong_FromLong(1));
            EXPECT_EQ(call(bare, "add", one, a), nullptr);
            EXPECT_EQ(test::pendingError(), "RuntimeError: Instance of type: tvx::object_model::Index is no longer accessible\n");
            // A length slot reports failure as -1 with an error set, so both are checked.
            EXPECT_EQ(PyObject_Length(bare), -1);
            EXPECT_EQ(test::pendingError(), "RuntimeError: Instance of type: tvx::object_model::Index is no longer accessible\n");
        }

        TEST_F(PyIndexTest, LenAppliesPendingChangesAndEveryReportPairsUp)
        {
            PyRef index(makeIndex());
            ASSERT_NE(index.get(), nullptr);
            // The count with nothing pending. It includes the cache's reference, so the checks
            // below look for base and base + 1, not for 1 and 2.
            const Py_ssize_t base = Py_REFCNT(index.get());
            PyRef a(stored()), b(stored());
            PyRef one(PyLong_FromLong(1)), two(PyLong_FromLong(2));
            PyRef none(call(index, "add", one, a));
            ASSERT_NE(none.get(), nullptr);
            EXPECT_EQ(Py_REFCNT(index.get()), base + 1);
            // len is what applies the buffered add here: the entry then holds `a` (stored count
            // 1), and the wrapper's hold on itself is given back.
            EXPECT_EQ(PyObject_Length(index), 1);
            EXPECT_EQ(objectRefs(a), 1u);
            EXPECT_EQ(Py_REFCNT(index.get()), base);
            // Each add after a len takes one hold, each len gives it back.
            for (int i = 0; i < 3; ++i) {
                // The same pair is added three times. The length goes from 1 to 2 in the first
                // round and stays 2 after that, since an equal key and object make no second
                // entry, yet each add still counts as a pending change and takes its hold.
                PyRef added(call(index, "add", two, b));
                EXPECT_EQ(Py_REFCNT(index.get()), base + 1);
                EXPECT_EQ(PyObject_Length(index), 2);
                EXPECT_EQ(Py_REFCNT(index.get()), base);
            }
            // Buffered like an add, so the flush below is what applies it. One remove brings the
            // stored count of `b` to 0, which shows that the repeated adds did not pile up
            // references.
            PyRef removed(call(index, "remove", two, b));
            PyRef flushed(call(index, "flush"));
            ASSERT_NE(flushed.get(), nullptr);
            EXPECT_EQ(Py_REFCNT(index.get()), base);
            EXPECT_EQ(objectRefs(b), 0u);
            // Clearing must also give back the references of the entries that were still in the
            // index, here the one on `a`.
            PyRef cleared(call(index, "clear"));
            ASSERT_NE(cleared.get(), nullptr);
            EXPECT_EQ(PyObject_Length(index), 0);
            EXPECT_EQ(objectRefs(a), 0u);
        }

        TEST_F(PyIndexTest, AWrapperWithPendingChangesOutlivesItsLastUserUntilTheCommit)
        {
            PyRef a(stored());
            // Taken after `a` is stored and before the index is made, so the index alone accounts
            // for the difference of 1 seen below.
            const std::size_t before = liveInstances();
            PyObject *index = makeIndex();
            ASSERT_NE(index, nullptr);
            // Read while the wrapper is surely alive. After the Py_DECREF the test works with this
            // number only and does not touch `index` again.
            const std::uint64_t address = reinterpret_cast<IndexObject *>(index)->ext().getAddress();
            PyRef one(PyLong_FromLong(1));
            PyRef none(call(index, "add", one, a));
            // Removes the cache's reference. Together with the Py_DECREF this leaves the wrapper's
            // own hold, taken by the add, as the one thing keeping it alive.
            m_fixture->getLangCache().erase(address);
            Py_DECREF(index);
            // Its own hold keeps it, the change still buffered.
            EXPECT_EQ(liveInstances(), before + 1);
            EXPECT_EQ(objectRefs(a), 0u);
            // The commit applies the add, which ends the pending state and gives back the last
            // reference. The wrapper is freed, the index is dropped and its new entry lets go of
            // `a`, so the stored count of `a` ends at 0 as it began.
            m_ws->commit();
            // Applied, then the unreferenced index went with its entry.
            EXPECT_EQ(liveInstances(), before);
            EXPECT_EQ(objectRefs(a), 0u);
            EXPECT_FALSE(m_fixture->isAddressValid(address));
        }

        // Follows an index stored as a member of another object through a full cycle: set, read
        // back, detach, commit, reopen in a new workspace, unload and delete. What is carried
        // across the reopening is plain numbers, not Python objects.
        TEST_F(PyIndexTest, AStoredIndexIsAMemberThatUnloadsReleasesAndSurvivesAReopening)
        {
            std::uint64_t holder_address = 0;
            // Address and instance id together name the holder after the reopening, when
            // unloadObject needs both.
            std::uint16_t holder_id = 0;
            {
                // The block lets go of these Python objects before the workspace is closed.
                PyRef holder(stored()), a(stored());
                holder_address = MemoObject::of(holder)->ext().getAddress();
                holder_id = MemoObject::of(holder)->ext().getUniqueAddress().getInstanceId();
                // A root, so that the holder outlives its Python object.
                MemoObject::of(holder)->modifyExt().incRef(false);
                // Without this the cache would go on holding the holder's Python object after the
                // block.
                m_fixture->getLangCache().erase(holder_address);
                PyRef index(makeIndex());
                PyRef one(PyLong_FromLong(1));
                PyRef none(call(index, "add", one, a));
                ASSERT_EQ(PyObject_SetAttrString(holder, "ix", index), 0) << test::pendingError();
                PyRef again(PyObject_GetAttrString(holder, "ix"));
                // Reading the member gives back the same wrapper and not a second one for the same
                // stored index. Two wrappers would each have a buffer and a hold of their own.
                EXPECT_EQ(again.get(), index.get());
                EXPECT_EQ(getFixtureOf(index).get(), m_fixture.get());
                // A detach must not lose the entry: the len after it still finds 1.
                detachObject<PyToolkit>(bindings::TypeId::TVX_INDEX, index);
                EXPECT_EQ(PyObject_Length(index), 1);
                // From here on the entry in the index is what keeps `a` stored once the block
                // ends.
                m_fixture->getLangCache().erase(MemoObject::of(a)->ext().getAddress());
            }
            m_ws->commit();
            // The test's own fixture pointer is dropped before the workspace closes. The new
            // workspace then opens the same directory, so what follows is read from what was
            // committed.
            m_fixture.reset();
            m_ws->close();
            m_ws = std::make_unique<test::MemoWorkspace>(m_dir->path().string());
            m_fixture = m_ws->open("px");
            // Rebuilds the holder's Python object from its stored address. Its member "ix" is
            // loaded by the attribute read below, and a length of 1 there shows that both the
            // index and its entry were committed.
            PyRef holder(
                PyToolkit::unloadObject(m_fixture, holder_address, *m_type, holder_id, {}).steal());
            std::uint64_t index_address = 0;
            {
                PyRef index(PyObject_GetAttrString(holder, "ix"));
                ASSERT_NE(index.get(), nullptr) << test::pendingError();
                ASSERT_TRUE(IndexObject_Check(index));
                EXPECT_EQ(PyObject_Length(index), 1);
                index_address = reinterpret_cast<IndexObject *>(index.get())->ext().getAddress();
            }
            // The member's release drops the index, whose entry gives its member back.
            ASSERT_EQ(PyObject_DelAttrString(holder, "ix"), 0) << test::pendingError();
            // The cache still holds the wrapper that was just loaded. It has to let go before the
            // commit, or the index would count as in use and its address would stay valid.
            m_fixture->getLangCache().clear(false, false);
            m_ws->commit();
            EXPECT_FALSE(m_fixture->isAddressValid(index_address));
        }


        // The collector's flush pass before a commit applies index A, whose wrapper
        // (held only by its own hold) then goes and drops A; A's entry was the last
        // reference of memo object M, which is dropped in turn and releases its
        // member, index B, listed for the same pass after A: B's wrapper, held only
        // by the language cache, goes too. The pass must not flush B afterwards.
        // (Wrappers live in the interpreter's own allocator, which the sanitizer does
        // not watch: a flush of the freed B would go unseen here.)
        TEST_F(PyIndexTest, AnIndexReleasedByAnEarlierFlushOfThePassIsNotFlushed)
        {
            // `x` gets a stored reference of its own, so it survives whatever happens to B. Its
            // count goes from 1 to 2 with B's entry and must end at 1.
            PyRef x(stored());
            MemoObject::of(x)->modifyExt().incRef(false);
            // Counts `x` but not M, A or B, so coming back to this number after the commit means
            // that all three are gone.
            const std::size_t before = liveInstances();
            PyRef one(PyLong_FromLong(1));
            PyObject *m = stored();
            PyObject *a = makeIndex();
            // Left buffered on purpose: A now holds itself, and its buffer is what refers to M. A
            // is made and changed before B exists, which puts it ahead of B in the pass.
            PyRef added_a(call(a, "add", one, m));
            PyObject *b = makeIndex();
            ASSERT_EQ(PyObject_SetAttrString(m, "ix", b), 0) << test::pendingError();
            PyRef added_b(call(b, "add", one, x));
            // This len applies B's add at once, so B has no hold on itself. That lets B's wrapper
            // go as soon as M and the cache release it.
            ASSERT_EQ(PyObject_Length(b), 1);
            // The entries of A and M are erased, but B's is left in place. After the three
            // Py_DECREF calls A lives by its own hold, M through A, and B through the cache and
            // M's member.
            m_fixture->getLangCache().erase(reinterpret_cast<IndexObject *>(a)->ext().getAddress());
            m_fixture->getLangCache().erase(MemoObject::of(m)->ext().getAddress());
            Py_DECREF(a);
            Py_DECREF(b);
            Py_DECREF(m);
            m_ws->commit();
            EXPECT_EQ(liveInstances(), before);
            EXPECT_EQ(objectRefs(x), 1u);
        }

        // A cancelled section discards the changes buffered in it (those buffered
        // before it were applied when it began): those of an index made before it,
        // and those of one made in it, which goes with the section; neither wrapper
        // is left holding itself.
        TEST_F(PyIndexTest, ACancelledSectionDiscardsTheBufferedChanges)
        {
            PyRef a(stored()), b(stored());
            PyRef one(PyLong_FromLong(1)), two(PyLong_FromLong(2));
            PyRef kept(makeIndex());
            PyRef added(call(kept, "add", one, a));
            // Applies the first add, so that `base` is read with nothing pending.
            ASSERT_EQ(PyObject_Length(kept), 1);
            const Py_ssize_t base = Py_REFCNT(kept.get());
            // Buffered before the section: applied when it begins, so kept.
            PyRef three(PyLong_FromLong(3));
            PyRef before(call(kept, "add", three, a));
            PyObject *made = nullptr;
            Py_ssize_t made_base = 0;
            {
                // The section works on a shared pointer to the workspace, which this block keeps
                // until the section object is gone.
                auto workspace = PyToolkit::m_py_workspace.getWorkspaceSharedPtr();
                // Beginning the section applies what was buffered earlier, so the add under key 3
                // is already in the index when the section starts. The object's scope is the
                // section: it ends with the block.
                AtomicContext section(workspace, AtomicContext::lock());
                made = makeIndex();
                made_base = Py_REFCNT(made);
                PyRef inside(call(made, "add", one, b));
                // Puts a second kind of change into the section: one on an index that existed
                // before it. After the cancel this index must still work, while `made` has lost
                // its stored index.
                PyRef during(call(kept, "add", two, b));
                section.cancel();
            }
            // The holds for the add before the section and for the one inside it have both been
            // given back. An uneven pairing would show here as base + 1 or base - 1.
            EXPECT_EQ(Py_REFCNT(kept.get()), base);
            EXPECT_FALSE(reinterpret_cast<IndexObject *>(kept.get())->ext().isDirty());
            // Keys 1 and 3 remain, both for `a`, which gives the length 2 and the stored count 2.
            // Key 2 was cancelled, so `b` has no stored reference.
            EXPECT_EQ(PyObject_Length(kept), 2);
            EXPECT_EQ(objectRefs(a), 2u);
            EXPECT_EQ(objectRefs(b), 0u);
            // The made one's own hold and its buffer's holds are let go outside the
            // collector's lock, at the interpreter's next pending calls.
            ASSERT_EQ(Py_MakePendingCalls(), 0);
            EXPECT_EQ(Py_REFCNT(made), made_base);
            // One of these two references is the test's own. The buffer of the cancelled index no
            // longer holds a third.
            EXPECT_EQ(Py_REFCNT(b.get()), 2);
            // Frees a wrapper whose stored index went with the section. The commit after it checks
            // that nothing of it is still listed for flushing.
            Py_DECREF(made);
            m_ws->commit();
            EXPECT_EQ(objectRefs(b), 0u);
        }

        // The holds let go of at the pending calls after a cancelled section may
        // outlive the prefix: released then, they touch nothing of it.
        TEST_F(PyIndexTest, HoldsOfACancelledIndexGoAfterThePrefixClosed)
        {
            // Made outside the section, so `b` itself is not undone by the cancel and its
            // reference count can be read at the end.
            PyRef b(stored());
            PyRef one(PyLong_FromLong(1));
            PyObject *made = nullptr;
            {
                auto workspace = PyToolkit::m_py_workspace.getWorkspaceSharedPtr();
                AtomicContext section(workspace, AtomicContext::lock());
                made = makeIndex();
                PyRef inside(call(made, "add", one, b));
                ASSERT_NE(inside.get(), nullptr) << test::pendingError();
                section.cancel();
            }
            // Gives up the test's reference while the wrapper's hold on itself still waits for the
            // pending calls. `made` must not be used after this.
            Py_DECREF(made);
            // The prefix is closed before the pending calls run, which is the order under test:
            // the wrapper and `b` are released when there is no open prefix left to reach.
            m_fixture.reset();
            m_ws->close();
            ASSERT_EQ(Py_MakePendingCalls(), 0);
            // Only the test's own reference is left.
            EXPECT_EQ(Py_REFCNT(b.get()), 1);
        }

        // A section that fixed the data type of an undetermined index and is then
        // cancelled leaves the index undetermined: its record comes back, and so
        // must what the buffer takes for the record's type.
        TEST_F(PyIndexTest, ACancelledSectionThatFixedTheKeyTypeLeavesItUndetermined)
        {
            test::pyExec("import datetime");
            PyRef a(stored()), b(stored());
            PyRef index(makeIndex());
            // Commits the index while its key type is still undetermined, so that this is the
            // state the cancelled section has to return to.
            m_ws->commit();
            {
                auto workspace = PyToolkit::m_py_workspace.getWorkspaceSharedPtr();
                AtomicContext section(workspace, AtomicContext::lock());
                PyRef date(test::pyEval("datetime.date(2024, 1, 1)"));
                PyRef added(call(index, "add", date, a));
                ASSERT_NE(added.get(), nullptr) << test::pendingError();
                // len applies the add inside the section, which is the step that fixes the key
                // type in the record. A change left in the buffer would not test the way back.
                ASSERT_EQ(PyObject_Length(index), 1);
                section.cancel();
            }
            // A reference into the wrapper, so it stays good as long as `index` does and shows the
            // type again after the next add.
            const auto &ix = reinterpret_cast<IndexObject *>(index.get())->ext();
            EXPECT_EQ(ix.getDataType(), IndexDataType::Auto);
            EXPECT_EQ(PyObject_Length(index), 0);
            // An integer after a date: the add works only if the buffer has forgotten the date
            // type as well. The type is then settled anew, as Int64.
            PyRef minus(PyLong_FromLong(-1));
            PyRef added(call(index, "add", minus, b));
            ASSERT_NE(added.get(), nullptr) << test::pendingError();
            EXPECT_EQ(PyObject_Length(index), 1);
            EXPECT_EQ(ix.getDataType(), IndexDataType::Int64);
            EXPECT_EQ(objectRefs(b), 1u);
            EXPECT_EQ(objectRefs(a), 0u);
        }

        // ---- query results ----

        class PyIndexQueryTest : public test::QueryTest
        {
        protected:
            // Builds five objects, called a to e by position, an index with entries for the first
            // four and a query over all five. Since e is in the query but not in the index, its
            // absence from a result shows that the index did the filtering.
            void SetUp() override
            {
                test::QueryTest::SetUp();
                m_ws = std::make_unique<test::QueryWorkspace>();
                m_fixture = m_ws->open("q");
                m_objects = m_ws->make(m_fixture, 5);
                m_index = tryMakeIndex(m_fixture);
                // a: 3, b: 1, c: 2, d: None; e has no entry.
                const long keys[] = {3, 1, 2};
                // Pairs by position: a gets key 3, b gets 1 and c gets 2. The key order b, c, a
                // thus differs from the order in which the objects were made.
                for (int i = 0; i < 3; ++i) {
                    PyRef key(PyLong_FromLong(keys[i]));
                    PyRef done(PyObject_CallMethod(m_index, "add", "OO", key.get(), m_objects[i]));
                    EXPECT_NE(done.get(), nullptr) << test::pendingError();
                }
                PyRef done(PyObject_CallMethod(m_index, "add", "OO", Py_None, m_objects[3]));
                m_query = makePyObjectIterable(
                    std::make_shared<object_model::ObjectIterable>(m_fixture, test::QueryWorkspace::queryOf(m_objects)));
            }

            void TearDown() override
            {
                // Both Python references are dropped while the fixture and workspace they belong
                // to are still open.
                Py_CLEAR(m_query);
                Py_CLEAR(m_index);
                m_fixture.reset();
                m_ws.reset();
                test::QueryTest::TearDown();
            }

            // The objects a result yields, as letters of a..e in order ('?' for others).
            std::string lettersOf(PyObject *result)
            {
                // Walks the whole result once. An error raised during the walk becomes part of the
                // returned string, so a failing comparison shows its text.
                PyRef list(PySequence_List(result));
                if (!list) {
                    return "error: " + test::pendingError();
                }
                std::string out;
                for (Py_ssize_t i = 0; i < PyList_Size(list); ++i) {
                    PyObject *item = PyList_GetItem(list, i);
                    // Compares pointers, so an object counts as found only if the result yields
                    // the very same Python object. Position 0 gives 'a' and position 3 gives 'd'.
                    const auto at = std::find(m_objects.begin(), m_objects.end(), item);
                    out += at == m_objects.end() ? '?' : char('a' + (at - m_objects.begin()));
                }
                return out;
            }

            // Takes the keyword arguments as the text of a Python dict, so that a case is one
            // readable line. A refused call returns its error as the string.
            std::string sorted(const char *keywords)
            {
                PyRef args(PyTuple_Pack(1, m_query));
                PyRef kwargs(test::pyEval(keywords));
                PyRef sort(PyObject_GetAttrString(m_index, "sort"));
                PyRef result(PyObject_Call(sort, args, kwargs));
                if (!result) {
                    return "error: " + test::pendingError();
                }
                return lettersOf(result);
            }

            // The expression must give a tuple, so a single bound is written "(2,)". `method` lets
            // range go through the same path as select.
            std::string selected(const char *args_expression, const char *method = "select")
            {
                PyRef args(test::pyEval(args_expression));
                PyRef kwargs(test::pyEval("{}"));
                PyRef select(PyObject_GetAttrString(m_index, method));
                PyRef result(PyObject_Call(select, args, kwargs));
                if (!result) {
                    return "error: " + test::pendingError();
                }
                return lettersOf(result);
            }

            std::unique_ptr<test::QueryWorkspace> m_ws;
            swine_ptr<Fixture> m_fixture;
            std::vector<PyObject *> m_objects;
            // Owned references kept as raw pointers. A test may clear m_index early, since
            // Py_CLEAR leaves null and TearDown then does nothing for it.
            PyObject *m_index = nullptr;
            PyObject *m_query = nullptr;
        };

        TEST_F(PyIndexQueryTest, SortOrdersAQueryResultByTheKeys)
        {
            struct Case
            {
                const char *m_keywords;
                const char *m_letters;
            };
            // Nulls lie on the side of the smallest keys when null_first, taken in
            // ascending order: a descending sort puts them at the other end.
            const Case cases[] = {
                {"{}", "bcad"},
                {"{'reverse': True}", "bcad"},
                {"{'desc': True}", "dacb"},
                {"{'desc': 1, 'null_first': False}", "dacb"},
                {"{'null_first': True}", "dbca"},
                {"{'desc': True, 'null_first': True}", "acbd"},
                {"{'desc': 0, 'null_first': ''}", "bcad"},
            };
            // With the keys b 1, c 2, a 3 and d None, the plain sort gives "bcad" and a descending
            // one "dacb". 'reverse' changes nothing, and the flags go by Python truth, so 1 acts
            // as True and 0 or '' as False. The object e is missing in each case because it has no
            // entry.
            for (const Case &each : cases) {
                EXPECT_EQ(sorted(each.m_keywords), each.m_letters) << each.m_keywords;
            }
        }

        TEST_F(PyIndexQueryTest, SortRefusesOtherArgumentsWithItsTexts)
        {
            PyRef sort(PyObject_GetAttrString(m_index, "sort"));
            // The returned reference is not looked at; the error text is what tells that the call
            // was refused. The PyRef still takes care of whatever came back.
            PyRef two(PyObject_CallFunction(sort, "OO", m_query, m_query));
            EXPECT_EQ(test::pendingError(), "TypeError: sort() takes exactly one positional argument");
            PyRef list(PyObject_CallFunction(sort, "(O)", PyRef(PyList_New(0)).get()));
            EXPECT_EQ(test::pendingError(), "TypeError: sort() takes ObjectIterable as an argument");
        }

        TEST_F(PyIndexQueryTest, ASortedResultSortsAgainAndCountsItsWalk)
        {
            // Holds all five objects under one key, so it has no order of its own to give. The
            // outer result has 4 items and not 5, because the inner sort had already dropped e.
            PyRef second(tryMakeIndex(m_fixture));
            // Every object under one key: the first sort's order stays.
            for (int i = 0; i < 5; ++i) {
                PyRef key(PyLong_FromLong(7));
                PyRef done(PyObject_CallMethod(second, "add", "OO", key.get(), m_objects[i]));
            }
            PyRef inner(PyObject_CallMethod(m_index, "sort", "(O)", m_query));
            ASSERT_NE(inner.get(), nullptr) << test::pendingError();
            PyRef outer(PyObject_CallMethod(second, "sort", "(O)", inner.get()));
            ASSERT_NE(outer.get(), nullptr) << test::pendingError();
            EXPECT_EQ(lettersOf(outer), "bcad");
            EXPECT_EQ(PyObject_Length(outer), 4);
            // An index without a member of the result: nothing, counted by its walk.
            PyRef empty_index(tryMakeIndex(m_fixture));
            PyRef none(PyObject_CallMethod(empty_index, "sort", "(O)", m_query));
            ASSERT_NE(none.get(), nullptr) << test::pendingError();
            EXPECT_EQ(PyObject_Length(none), 0);
            EXPECT_EQ(PyObject_IsTrue(none), 0);
            EXPECT_EQ(lettersOf(none), "");
        }

        TEST_F(PyIndexQueryTest, SelectAndRangeYieldTheMembersInTheRange)
        {
            // Puts the letters into alphabetical order, so the cases below check which objects are
            // in the range and not the order of the walk.
            const auto sortedLetters = [](std::string text) {
                std::sort(text.begin(), text.end());
                return text;
            };
            // A range result walks its query: in unique-address order, nulls among them.
            EXPECT_EQ(sortedLetters(selected("()")), "abcd");
            EXPECT_EQ(sortedLetters(selected("(None, None, True)")), "abcd");
            // The third argument puts nulls before the smallest key, so a range open at the bottom
            // takes in d. Without it, the next case gives "bc" alone.
            EXPECT_EQ(sortedLetters(selected("(None, 2, True)")), "bcd");
            EXPECT_EQ(sortedLetters(selected("(None, 2)")), "bc");
            // Both bounds belong to the range: 2 brings c and 3 brings a.
            EXPECT_EQ(sortedLetters(selected("(2, 3)")), "ac");
            EXPECT_EQ(sortedLetters(selected("(2, 3)", "range")), "ac");
            // Open at the top, and nulls lie there by default, so d comes along with c and a.
            EXPECT_EQ(sortedLetters(selected("(2,)")), "acd");
            EXPECT_EQ(sortedLetters(selected("(4, 9)")), "");
            // The index holds integers, so a text bound is an error and not an empty range.
            EXPECT_EQ(selected("('x',)"), "error: RuntimeError: Expected an integer object, got str\n");
        }

        // Range and sort results, sliced or not, come back from their bytes with the
        // same items; a commit between does not change them.
        TEST_F(PyIndexQueryTest, RangeAndSortResultsRoundTripThroughTheirBytes)
        {
            PyRef range(PyObject_CallMethod(m_index, "select", "(ii)", 1, 2));
            PyRef sort(PyObject_CallMethod(m_index, "sort", "(O)", m_query));
            ASSERT_NE(range.get(), nullptr) << test::pendingError();
            ASSERT_NE(sort.get(), nullptr) << test::pendingError();
            const auto &types = PyToolkit::getTypeManager();
            for (PyObject *result : {range.get(), sort.get()}) {
                const auto &iterable = types.extractObjectIterable(result);
                // Leaves out the first item and takes the rest one by one: the sort result "bcad"
                // becomes "cad". A slice must therefore travel with the bytes too.
                const object_model::SliceDef from_one {1, object_model::SliceDef::NO_STOP, 1};
                PyRef sliced(makePyObjectIterable(std::make_shared<object_model::ObjectIterable>(iterable, from_one)));
                for (PyObject *each : {result, sliced.get()}) {
                    const std::string letters = lettersOf(each);
                    serial::Buffer bytes;
                    types.extractObjectIterable(each).serialize(bytes);
                    // Committed after the bytes were written and before they are read, so the
                    // bytes must find the index again in a later state of the prefix.
                    m_ws->commit();
                    auto at = bytes.cbegin();
                    PyRef back(PyToolkit::deserializeObjectIterable(m_fixture, at, bytes.cend()).steal());
                    // `at` is moved forward by the reading. Ending exactly at the end shows that
                    // it used up what was written, no more and no less.
                    EXPECT_TRUE(at == bytes.cend());
                    EXPECT_EQ(lettersOf(back), letters);
                    EXPECT_EQ(PyObject_Length(back), static_cast<Py_ssize_t>(letters.size()));
                }
            }
            EXPECT_EQ(lettersOf(sort), "bcad");
        }

        // A query result of another prefix names objects there: their unique
        // addresses say nothing about this index's entries.
        TEST_F(PyIndexQueryTest, SortRefusesAQueryResultOfAnotherPrefix)
        {
            // A second prefix of the same workspace with five objects of its own, so the one thing
            // wrong with the query is where it belongs.
            auto other = m_ws->open("other");
            auto foreign = m_ws->make(other, 5);
            PyRef query(makePyObjectIterable(
                std::make_shared<object_model::ObjectIterable>(other, test::QueryWorkspace::queryOf(foreign))));
            PyRef sort(PyObject_CallMethod(m_index, "sort", "(O)", query.get()));
            EXPECT_EQ(sort.get(), nullptr);
            EXPECT_EQ(test::pendingError(), "RuntimeError: Query result belongs to another prefix\n");
        }

        // Results made before a clear, or before the index went, name a tree that
        // is freed: walked afterwards they yield nothing (the records are not read).
        TEST_F(PyIndexQueryTest, ResultsOfAFreedTreeYieldNothing)
        {
            PyRef range(PyObject_CallMethod(m_index, "select", "()"));
            PyRef sort(PyObject_CallMethod(m_index, "sort", "(O)", m_query));
            ASSERT_NE(sort.get(), nullptr) << test::pendingError();
            // The sort result is walked once before the clear and the range result is not, so both
            // a used and an unused result are tried afterwards.
            ASSERT_EQ(lettersOf(sort), "bcad");
            PyRef cleared(PyObject_CallMethod(m_index, "clear", nullptr));
            ASSERT_NE(cleared.get(), nullptr) << test::pendingError();
            m_ws->commit();
            PyRef key(PyLong_FromLong(4));
            // The cleared index takes entries again and has length 1. The two old results must
            // stay empty and not pick up the new entry.
            PyRef added(PyObject_CallMethod(m_index, "add", "OO", key.get(), m_objects[4]));
            ASSERT_EQ(PyObject_Length(m_index), 1);
            for (PyObject *result : {range.get(), sort.get()}) {
                EXPECT_EQ(lettersOf(result), "");
                EXPECT_EQ(PyObject_Length(result), 0) << test::pendingError();
            }
            // The index itself goes.
            PyRef after(PyObject_CallMethod(m_index, "select", "()"));
            ASSERT_EQ(lettersOf(after), "e");
            const std::uint64_t address = reinterpret_cast<IndexObject *>(m_index)->ext().getAddress();
            // Together with the Py_CLEAR below this removes the last references to the wrapper, so
            // the commit can drop the index. The address was read before, while the wrapper was
            // there.
            m_fixture->getLangCache().erase(address);
            Py_CLEAR(m_index);
            m_ws->commit();
            ASSERT_FALSE(m_fixture->isAddressValid(address));
            EXPECT_EQ(lettersOf(after), "");
        }

        // A split of a range result walks the split query (not the range's factory):
        // every item names its tag.
        TEST_F(PyIndexQueryTest, ASplitOfARangeResultKeepsItsDecorations)
        {
            // The split goes by tags and not by keys: a and c are tagged "x" and b is tagged "y".
            auto &tags = m_fixture->m_resource_manager.select<object_model::TagIndex>();
            const auto tag = [&](PyObject *obj, const char *name) {
                PyRef text(PyUnicode_FromString(name));
                PyObject *arg = text.get();
                tags.addTags(obj, &arg, 1);
            };
            tag(m_objects[0], "x");
            tag(m_objects[1], "y");
            tag(m_objects[2], "x");
            tags.flush();
            PyRef range(PyObject_CallMethod(m_index, "select", "(ii)", 1, 3));
            ASSERT_NE(range.get(), nullptr) << test::pendingError();
            const auto &source = PyToolkit::getTypeManager().extractObjectIterable(range);
            PyRef by(test::pyEval("['x', 'y']"));
            // Gives back a query and an observer that belong together: the observer is what names
            // the tag of each item while the query is walked. Both are moved into the split
            // result.
            auto [query, observer] = tags.splitBy(by, source.beginFTQuery(), false);
            object_model::ObjectIterable::ObserverList observers;
            observers.push_back(std::move(observer));
            const object_model::ObjectIterable split(source, std::move(query), std::move(observers), {});
            std::string items;
            auto iterator = split.iter();
            while (auto item = iterator->next()) {
                const auto at = std::find(m_objects.begin(), m_objects.end(), item.get());
                // One observer was added, so each item has exactly one decoration.
                ASSERT_EQ(iterator->getDecorators().size(), 1u);
                items += char('a' + (at - m_objects.begin()));
                items += PyUnicode_AsUTF8(iterator->getDecorators()[0]);
                items += ' ';
            }
            // The order is that of the query's walk and not of the keys, which are 2, 1 and 3 for
            // c, b and a. Each letter is followed by the tag the object was given above.
            EXPECT_EQ(items, "cx by ax ");
            EXPECT_EQ(split.getSize(), 3u);
        }
    }
}
