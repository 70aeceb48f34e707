/*
 * Runs the module's object functions on test instances stored in a real workspace in a temporary
 * directory. One helper makes immutable instances that have no record yet, another makes mutable
 * ones already stored; the tests call the C entry points directly and turn the result, or the
 * raised error, into text to compare. Buffered tags, the wrapper cache and the collector's
 * registrations belong to the fixture and carry over from step to step, so the order of calls
 * inside a test matters: asking for a reference count, for example, also applies the tags buffered
 * so far.
 */
#include "bindings/python/module/MemoOperations.hpp"

#include <gtest/gtest.h>

#include <Python.h>

#include <memory>
#include <string>

#include "bindings/python/MemoTypeDecoration.hpp"
#include "bindings/python/PyMemoImmutableObject.hpp"
#include "bindings/python/PyMemoObject.hpp"
#include "bindings/python/PyToolkit.hpp"
#include "bindings/python/PyTypeManager.hpp"
#include "bindings/python/PyWorkspace.hpp"
#include "bindings/python/module/PyObjectInfo.hpp"
#include "bindings/python/module/PyLoad.hpp"
#include "object_model/LangCache.hpp"
#include "object_model/ObjectBase.hpp"
#include "object_model/ObjectModel.hpp"
#include "object_model/class/Class.hpp"
#include "object_model/object/ObjectImmutableImpl.hpp"
#include "object_model/tags/TagIndex.hpp"
#include "support/PyEval.hpp"
#include "support/TempDir.hpp"
#include "support/TestMemoTypes.hpp"
#include "workspace/AtomicContext.hpp"
#include "workspace/Config.hpp"
#include "workspace/Fixture.hpp"
#include "workspace/GC0.hpp"
#include "workspace/PrefixName.hpp"
#include "workspace/Workspace.hpp"

namespace tvx::python
{
    namespace
    {
        // The immutable kind, which no Python code can make yet: its instances
        // through the module functions, over a workspace the object model
        // prepares, made the process's.
        class MemoOperationsTest : public test::LockedPythonTest
        {
        protected:
            // The base class comes first because everything after it makes Python objects. The
            // workspace must be the process's one before the module functions run, since they are
            // given no workspace to work on.
            void SetUp() override
            {
                test::LockedPythonTest::SetUp();
                PyToolkit::getTypeManager();
                m_workspace = std::make_shared<Workspace>(m_dir.path().string(), std::nullopt, std::nullopt,
                                                          std::nullopt, std::nullopt, object_model::initializer());
                PyToolkit::m_py_workspace.setWorkspace(m_workspace, std::make_shared<Config>(test::PyRef(PyDict_New())));
                m_workspace->open(PrefixName("p"), AccessType::READ_WRITE, false);
                m_fixture = m_workspace->findFixture(PrefixName("p"));
                m_type = test::makeTestMemoType("memoops.Frozen", test::TestMemoKind::IMMUTABLE);
                PyToolkit::getTypeManager().addMemoType(
                    m_type, nullptr, MemoTypeDecoration(nullptr, nullptr, nullptr, nullptr, {}, {}, nullptr, {}));
                // m_type is used long after this line, so it relies on the reference the type
                // manager holds and not on one of its own.
                Py_DECREF(m_type);
            }

            // Undoes SetUp from the inside out: the fixture pointer goes before the workspace is
            // closed, and the interpreter side goes last because closing may still touch Python
            // objects.
            void TearDown() override
            {
                m_fixture = {};
                PyToolkit::m_py_workspace.close();
                m_workspace.reset();
                test::LockedPythonTest::TearDown();
            }

            // An instance holding a = 1, without its record.
            PyObject *newFrozen()
            {
                // Returns a new reference for the caller to hold. The check below is an EXPECT
                // because an ASSERT returns without a value, which a function with a result can't
                // do.
                PyObject *obj = test::newTestImmutable(m_type, m_fixture);
                EXPECT_EQ(PyObject_SetAttrString(obj, "a", test::PyRef(PyLong_FromLong(1)).get()), 0);
                return obj;
            }

            // A stored instance of a mutable type (no type tags).
            PyObject *newStoredPlain()
            {
                PyTypeObject *type = test::makeTestMemoType("memoops.Plain", test::TestMemoKind::MUTABLE);
                PyToolkit::getTypeManager().addMemoType(
                    type, nullptr, MemoTypeDecoration(nullptr, nullptr, nullptr, nullptr, {}, {}, nullptr, {}));
                // As in SetUp, the type lives on through the type manager, and the instance is
                // made from the plain pointer afterwards.
                Py_DECREF(type);
                PyObject *obj = test::newTestMemo(type, m_fixture);
                test::storeTestMemo(obj);
                return obj;
            }

            // Gives a reference into the wrapper, not a copy, so a test that keeps it sees what
            // later calls do to the object.
            static const object_model::ObjectImmutableImpl &objectOf(PyObject *obj)
            {
                return MemoImmutableObject::of(obj)->ext();
            }

            // The function's result as its repr, or the raised error.
            static std::string text(PyObject *result)
            {
                // Takes over the caller's reference, so the calls can be nested without a leak; a
                // borrowed object has to be given a reference of its own first.
                test::PyRef held(result);
                if (!result) {
                    return test::pendingError();
                }
                test::PyRef repr(PyObject_Repr(result));
                // The characters belong to repr; they are copied into the returned string before
                // repr is released.
                return PyUnicode_AsUTF8(repr.get());
            }

            // Declared first and so destroyed last: the files outlive the workspace and fixture
            // pointers even if TearDown did not get to release them.
            test::TempDir m_dir {"tvx-memo-ops"};
            std::shared_ptr<Workspace> m_workspace;
            swine_ptr<Fixture> m_fixture;
            PyTypeObject *m_type = nullptr;
        };

        TEST_F(MemoOperationsTest, MaterializedStoresAnImmutableInstanceWithItsTypeTags)
        {
            test::PyRef obj(newFrozen());
            ASSERT_TRUE(objectOf(obj.get()).isNull());
            PyObject *arg = obj.get();
            test::PyRef result(PyAPI_materialized(nullptr, &arg, 1));
            // The function hands back the instance itself with a new reference, which the holder
            // releases; no second wrapper is made.
            ASSERT_EQ(result.get(), obj.get());
            const auto &object = objectOf(obj.get());
            ASSERT_FALSE(object.isNull());
            EXPECT_EQ(m_fixture->getLangCache().get(object.getAddress()).get(), obj.get());
            // Storing the instance only buffers its type tag. The fixture has not applied it yet,
            // which is what the count below has to cope with.
            EXPECT_TRUE(object_model::isObjectPendingUpdate(m_fixture, object.getUniqueAddress()));
            // Counted once the buffered tag is applied: its own type tag is not.
            test::PyRef args(PyTuple_Pack(1, obj.get()));
            EXPECT_EQ(text(PyAPI_getRefCount(nullptr, args.get())), "0");
            EXPECT_FALSE(object_model::isObjectPendingUpdate(m_fixture, object.getUniqueAddress()));
            // The record's own count is 1, from the type tag, while the function above reported 0:
            // the reported number is 1 - 1.
            EXPECT_EQ(object.getData()->m_base.getRefs().first, 1u);
            // A second call finds it stored.
            test::PyRef again(PyAPI_materialized(nullptr, &arg, 1));
            EXPECT_EQ(again.get(), obj.get());
        }

        TEST_F(MemoOperationsTest, TheInspectionFunctionsTakeTheImmutableKind)
        {
            test::PyRef obj(newFrozen());
            // The functions use two calling conventions. Some take a C array and a length, for
            // which the address of this one pointer serves, and others take the tuple made below.
            PyObject *arg = obj.get();
            test::PyRef stored(PyAPI_materialized(nullptr, &arg, 1));
            test::PyRef args(PyTuple_Pack(1, obj.get()));
            EXPECT_EQ(text(PyAPI_isSingleton(nullptr, args.get())), "False");
            test::PyRef described(PyAPI_describeObject(nullptr, args.get()));
            ASSERT_TRUE(described.get()) << test::pendingError();
            // The dictionary lends its entry, while text() releases what it is given, hence the
            // extra reference. The X form lets a missing key through as null, so it shows up as a
            // failed comparison and not as a crash.
            EXPECT_EQ(text(Py_XNewRef(PyDict_GetItemString(described.get(), "type"))), "'Frozen'");
            test::PyRef name(PyUnicode_FromString("a"));
            // The type given here matters for members that refer to memo objects; the member read
            // is an int, so it comes back as the plain 1.
            PyObject *as_args[] = {obj.get(), name.get(), reinterpret_cast<PyObject *>(m_type)};
            EXPECT_EQ(text(PyAPI_getAttrAs(nullptr, as_args, 3)), "1");
            EXPECT_EQ(text(PyAPI_touch(nullptr, &arg, 1)), "None");
            EXPECT_EQ(text(PyAPI_getAddress(nullptr, &arg, 1)), std::to_string(objectOf(obj.get()).getAddress()));
            // No drop for the immutable kind: delete leaves it.
            EXPECT_EQ(text(PyAPI_del(nullptr, args.get())), "None");
            EXPECT_FALSE(objectOf(obj.get()).isDead());
        }

        TEST_F(MemoOperationsTest, DeleteCountsTheTagsStillBuffered)
        {
            test::PyRef obj(newStoredPlain());
            PyObject *arg = obj.get();
            test::PyRef tag(PyUnicode_FromString("tagged"));
            PyObject *tag_arg = tag.get();
            auto &tags = m_fixture->m_resource_manager.select<object_model::TagIndex>();
            // Its type tag, as the module's initialiser gives it, then one of its own.
            tags.addTag(arg, object_model::TagIndex::Address(MemoObject::of(arg)->ext().getType().getAddress()), true);
            // Neither tag has been applied to the record when the delete below starts. Without a
            // flush the delete would see no references and drop an object that is tagged.
            tags.addTags(arg, &tag_arg, 1);
            test::PyRef args(PyTuple_Pack(1, arg));
            // The InputException reaches Python as a RuntimeError whose text ends in a line break,
            // so the expected string has one too.
            EXPECT_EQ(text(PyAPI_del(nullptr, args.get())),
                      "RuntimeError: Cannot delete a memo object with references\n");
            EXPECT_FALSE(MemoObject::of(arg)->ext().isDead());
            // Two tags are applied by now, the type tag and "tagged"; leaving out the type tag
            // gives 2 - 1 = 1.
            EXPECT_EQ(text(PyAPI_getRefCount(nullptr, args.get())), "1");
        }

        // The wrapper a delete left dropped inside a cancelled section is the
        // stored object again: same unique address, cached, registered with the
        // collector (the cancel drops no record that it holds), its external
        // count as before the section.
        TEST_F(MemoOperationsTest, ACancelledSectionRevivesWhatItsDeleteDropped)
        {
            test::PyRef obj(newStoredPlain());
            // The record has to exist before the section starts, because cancelling brings back
            // the state of that moment. A record made inside the section would vanish with it.
            m_workspace->commit();
            PyObject *arg = obj.get();
            const object_model::Object &before = MemoObject::of(arg)->ext();
            // These are copied out as values because `before` refers into the wrapper, which the
            // delete turns into a dropped placeholder.
            const UniqueAddress unique = before.getUniqueAddress();
            const std::uint32_t ext_refs = before.getExtRefs();
            const std::size_t live = m_fixture->getGC0()->size();
            test::PyRef args(PyTuple_Pack(1, arg));
            {
                AtomicContext section(m_workspace, AtomicContext::lock());
                EXPECT_EQ(text(PyAPI_del(nullptr, args.get())), "None");
                ASSERT_TRUE(MemoObject::of(arg)->ext().isDropped());
                // The delete takes the wrapper out of the cache as well, so a lookup by the old
                // address can't return the placeholder.
                EXPECT_FALSE(m_fixture->getLangCache().get(unique.getAddress()));
                std::uint64_t size = 0;
                EXPECT_FALSE(object_base_detail::isLiveAllocation(*m_fixture, unique.getAddress(), 1, size));
                // Not one to revive while the record is deleted: it stays dropped.
                MemoObject_revive(arg, *m_fixture);
                EXPECT_TRUE(MemoObject::of(arg)->ext().isDropped());
                section.cancel();
            }
            const object_model::Object &object = MemoObject::of(arg)->ext();
            ASSERT_FALSE(object.isDead());
            // The whole value is compared, not just the address: a new object could be given the
            // same address, but it would carry another instance id.
            EXPECT_EQ(object.getUniqueAddress().getValue(), unique.getValue());
            EXPECT_EQ(object.getExtRefs(), ext_refs);
            EXPECT_EQ(m_fixture->getLangCache().get(unique.getAddress()).get(), arg);
            // An equal size shows that the revived wrapper was registered again, and once only.
            EXPECT_EQ(m_fixture->getGC0()->size(), live);
            // A live wrapper is left as it is.
            MemoObject_revive(arg, *m_fixture);
            EXPECT_EQ(&MemoObject::of(arg)->ext(), &object);
            // Reviving twice must not take a second external reference, or the count would never
            // get back to zero.
            EXPECT_EQ(object.getExtRefs(), ext_refs);
            EXPECT_EQ(text(PyAPI_getRefCount(nullptr, args.get())), "0");
            // A deletion still queued from the cancelled section would be carried out by this
            // commit, so the allocation is checked again after it.
            m_workspace->commit();
            std::uint64_t size = 0;
            EXPECT_TRUE(object_base_detail::isLiveAllocation(*m_fixture, unique.getAddress(), 1, size));
        }

        TEST_F(MemoOperationsTest, TouchMarksAStoredObjectModified)
        {
            test::PyRef obj(newStoredPlain());
            // Storing the object leaves it modified; the commit ends that, so the mark seen at the
            // end can come only from the touch.
            m_workspace->commit();
            const auto &object = MemoObject::of(obj.get())->ext();
            ASSERT_FALSE(object.isTouched());
            PyObject *arg = obj.get();
            EXPECT_EQ(text(PyAPI_touch(nullptr, &arg, 1)), "None");
            EXPECT_TRUE(object.isTouched());
        }

        TEST_F(MemoOperationsTest, LoadTakesTheImmutableKind)
        {
            test::PyRef obj(newFrozen());
            test::PyRef text_value(PyUnicode_FromString("x"));
            ASSERT_EQ(PyObject_SetAttrString(obj.get(), "b", text_value.get()), 0);
            // A member referring to a stored mutable instance, itself loaded (it has no members).
            test::PyRef plain(newStoredPlain());
            ASSERT_EQ(PyObject_SetAttrString(obj.get(), "c", plain.get()), 0);
            PyObject *arg = obj.get();
            test::PyRef stored(PyAPI_materialized(nullptr, &arg, 1));
            ASSERT_TRUE(stored.get()) << test::pendingError();
            test::PyRef args(PyTuple_Pack(1, obj.get()));
            test::PyRef exclude_a(test::pyEval("{'exclude': ['a']}"));
            // Each row is one call. The first two expect the same result because the type has no
            // "__load__" for load_all to ignore; the third leaves out 'a'.
            const struct
            {
                PyObject *(*function)(PyObject *, PyObject *, PyObject *);
                PyObject *kwargs;
                const char *expected;
            } cases[] = {
                {PyAPI_load, nullptr, "{'a': 1, 'b': 'x', 'c': {}}"},
                {PyAPI_loadAll, nullptr, "{'a': 1, 'b': 'x', 'c': {}}"},
                {PyAPI_load, exclude_a.get(), "{'b': 'x', 'c': {}}"},
            };
            for (const auto &each : cases) {
                test::PyRef loaded(each.function(nullptr, args.get(), each.kwargs));
                ASSERT_TRUE(loaded.get()) << test::pendingError();
                test::PyRef expected(test::pyEval(each.expected));
                // Dictionary equality ignores the order of the members. The call gives -1 when the
                // comparison itself fails, so the test is for exactly 1.
                EXPECT_EQ(PyObject_RichCompareBool(loaded.get(), expected.get(), Py_EQ), 1) << each.expected;
            }
        }

        TEST_F(MemoOperationsTest, LoadCallsTheLoadMethodOfTheImmutableKindUnlessLoadAll)
        {
            test::PyRef obj(newFrozen());
            PyObject *arg = obj.get();
            test::PyRef stored(PyAPI_materialized(nullptr, &arg, 1));
            ASSERT_TRUE(stored.get()) << test::pendingError();
            test::PyRef method(test::pyEval("lambda self, depth=0: [self.a, depth]"));
            // Set on the type after the instance was stored, so load has to look the method up at
            // the time of the call.
            ASSERT_EQ(PyObject_SetAttrString(reinterpret_cast<PyObject *>(m_type), "__load__", method.get()), 0);
            test::PyRef args(PyTuple_Pack(1, obj.get()));
            test::PyRef kwargs(test::pyEval("{'depth': 3, 'other': 4}"));
            // The bound method declares depth but not other, so {'depth': 3, 'other': 4} is cut
            // down to {'depth': 3} and the result is [self.a, depth] = [1, 3]. Passing other along
            // would raise a TypeError.
            EXPECT_EQ(text(PyAPI_load(nullptr, args.get(), kwargs.get())), "[1, 3]");
            EXPECT_EQ(text(PyAPI_loadAll(nullptr, args.get(), kwargs.get())), "{'a': 1}");
            test::PyRef exclude(test::pyEval("{'exclude': ['a']}"));
            // The method alone decides what it returns, so an exclusion can't be applied to it and
            // is refused, not quietly ignored.
            EXPECT_EQ(text(PyAPI_load(nullptr, args.get(), exclude.get())),
                      "AttributeError: Cannot exclude values when __load__ is implemented");
            ASSERT_EQ(PyObject_DelAttrString(reinterpret_cast<PyObject *>(m_type), "__load__"), 0);
        }

        TEST_F(MemoOperationsTest, AnImmutableInstanceWithoutItsRecordHasNoCount)
        {
            test::PyRef obj(newFrozen());
            test::PyRef args(PyTuple_Pack(1, obj.get()));
            EXPECT_EQ(text(PyAPI_getRefCount(nullptr, args.get())),
                      "RuntimeError: Object instance does not exist yet (did you forget to use tvx.materialized(self) "
                      "in constructor ?)\n");
            PyObject *arg = obj.get();
            // The two functions report the missing record differently: the count tells the user
            // what was forgotten in the constructor, the class lookup just states that there is no
            // instance.
            EXPECT_EQ(text(PyAPI_getMemoClass(nullptr, &arg, 1)), "RuntimeError: Memo object has no instance");
        }

    }
}
