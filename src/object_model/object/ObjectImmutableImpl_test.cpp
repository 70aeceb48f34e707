/*
 * Follows immutable memo objects from attribute assignment, through the writing of one record, to
 * the drop of that record. Assigned values wait in an initializer; storing the root packs small
 * values and instances without a record of their own inline, and keeps the rest as references or
 * stored values. The tests then read the record's bytes directly, compare reference counts and
 * free allocator room, or reopen the file from a child run of the same binary. Drops by hand first
 * erase the object from the language cache and then run under a fixture lock. Leak checks run a
 * round once unmeasured, because it creates classes and schemas that stay.
 */
#include <gtest/gtest.h>

#include <Python.h>

#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_set>
#include <vector>

#include "bindings/python/PyMemoImmutableObject.hpp"
#include "bindings/python/MemoTypeDecoration.hpp"
#include "bindings/python/PyFixtureLookup.hpp"
#include "bindings/python/PyHash.hpp"
#include "bindings/python/PyToolkit.hpp"
#include "bindings/python/PyTypeManager.hpp"
#include "bindings/python/embedded/PyEmbeddedObject.hpp"
#include "core/exception/Exceptions.hpp"
#include "core/vspace/safe_buf_t.hpp"
#include "object_model/LangCache.hpp"
#include "object_model/class/Class.hpp"
#include "object_model/class/ClassFactory.hpp"
#include "object_model/class/SchemaTypeId.hpp"
#include "bindings/python/MemoTypeCheck.hpp"
#include "object_model/object/Object.hpp"
#include "object_model/object/ObjectImmutableImpl.hpp"
#include "object_model/object/ObjectInitializer.hpp"
#include "object_model/tags/TagIndex.hpp"
#include "object_model/value/Materialize.hpp"
#include "object_model/value/Member.hpp"
#include "object_model/dict/o_py_dict.hpp"
#include "object_model/set/o_py_set.hpp"
#include "object_model/tuple/o_py_tuple.hpp"
#include "object_model/tuple/o_tuple.hpp"
#include "support/ChildProcess.hpp"
#include "support/FailingAllocator.hpp"
#include "support/MemoBench.hpp"
#include "support/PackedValues.hpp"
#include "support/PyEval.hpp"
#include "support/TestMemoTypes.hpp"
#include "support/expect_throw.hpp"
#include "workspace/Fixture.hpp"
#include "workspace/FixtureLock.hpp"

namespace tvx::object_model
{
    namespace
    {

        using python::MemoImmutableObject;
        using test::PyRef;

        // One prefix per test and immutable test memo types made on demand.
        class ImmutableTest : public test::MemoObjectTest
        {
        protected:
            // A plain run gets a new workspace. When TVX_IMM_ROOT is set, the process is a child
            // started by one of the file tests, so the parent's directory is opened instead and
            // the prefix is read only. The variable is consulted for every test of this fixture,
            // which is why the parents unset it as soon as the child is started.
            void SetUp() override
            {
                test::MemoObjectTest::SetUp();
                // A child of the real-file test reopens its parent's directory.
                if (const char *root = std::getenv("TVX_IMM_ROOT")) {
                    m_ws = std::make_unique<test::MemoWorkspace>(root);
                    m_fixture = m_ws->open("imm", AccessType::READ_ONLY);
                    return;
                }
                m_ws = std::make_unique<test::MemoWorkspace>();
                m_fixture = m_ws->open("imm");
            }

            // Releases in the reverse order of creation: instances first, then their types, then
            // the prefix, then the workspace that opened it. Instances may still hold records or
            // initializers of the prefix, so they have to go while it is open. The base class is
            // torn down last, as its SetUp ran first.
            void TearDown() override
            {
                m_objects.clear();
                m_types.clear();
                m_fixture.reset();
                m_ws.reset();
                test::MemoObjectTest::TearDown();
            }

            // An immutable memo type; with a base memo type, over a user class
            // derived from it (one more base class for the class).
            PyTypeObject *type(const char *name, PyTypeObject *base = nullptr, bool no_default_tags = false)
            {
                // Stays null without a base, and the memo type is then made over no user class.
                // With a base, calling type("User", (base,), {}) makes an ordinary Python
                // subclass, and the new memo type is built over it, which is how a test gets a
                // class whose getNumBases() is 1.
                PyObject *user = nullptr;
                if (base) {
                    user = PyObject_CallFunction(reinterpret_cast<PyObject *>(&PyType_Type), "s(O){}", "User", base);
                    m_types.emplace_back(user);
                }
                // The vector owns the new type until TearDown, so the pointer returned below is
                // borrowed and callers must not release it.
                m_types.emplace_back(python::py_object(
                    reinterpret_cast<PyObject *>(test::makeTestMemoType(name, test::TestMemoKind::IMMUTABLE, false, user))));
                auto *memo_type = reinterpret_cast<PyTypeObject *>(m_types.back().get());
                FlagSet<python::MemoOptions> flags;
                if (no_default_tags) {
                    // Without default tags an instance adds no type tag of its own class to a root
                    // that embeds it; the tag count test compares such a type with a normal one.
                    flags.set(python::MemoOptions::NO_DEFAULT_TAGS, true);
                }
                // A memo type has to be registered with the type manager before instances of it
                // are made. A child process starts with an empty registration and so calls type()
                // with the same names as its parent.
                python::PyToolkit::getTypeManager().addMemoType(
                    memo_type, nullptr,
                    python::MemoTypeDecoration(nullptr, nullptr, nullptr, nullptr, {}, flags, nullptr, {}));
                return memo_type;
            }

            // A new instance without a record; each (name, expression) assigned.
            PyObject *make(PyTypeObject *memo_type, const std::vector<std::pair<const char *, std::string>> &values)
            {
                // The instance has no record yet: the attributes set below are collected by its
                // initializer until the object is stored or packed into a root. The vector takes
                // over the new reference, so the returned pointer is borrowed. After
                // m_objects.clear() it may be used only if something else, such as the language
                // cache, still holds the object.
                PyObject *obj = test::newTestImmutable(memo_type, m_fixture);
                m_objects.emplace_back(python::py_object(obj));
                for (const auto &[name, expression] : values) {
                    // The expression is evaluated for each call, so "list(range(50))" gives a new
                    // list each time, while a name such as "long_list" gives the same list to
                    // several instances. The temporary reference goes at the end of the iteration;
                    // the attribute keeps what it needs.
                    PyRef value(test::pyEval(expression));
                    setAttr(obj, name, value.get());
                }
                return obj;
            }

            static void setAttr(PyObject *obj, const char *name, PyObject *value)
            {
                // A Python error is turned into a test failure with its text, and the test carries
                // on. Pending errors are therefore not left behind to confuse a later Python call.
                if (PyObject_SetAttrString(obj, name, value) != 0) {
                    ADD_FAILURE() << "setattr " << name << ": " << test::pendingError();
                }
            }

            // Gives the C++ part that lives inside the Python wrapper, by reference. It is usable
            // only as long as the wrapper is alive.
            static ObjectImmutableImpl &part(PyObject *obj) { return MemoImmutableObject::of(obj)->modifyExt(); }

            // A stored root of type R with a pair of two embedded E instances, its
            // type tag flushed; the root's unique address and its embedded ones'.
            PyObject *storedRootWithPair(PyTypeObject *R, PyTypeObject *E, std::vector<UniqueAddress> &addresses)
            {
                // The two embedded instances are made without a record, so storing the root packs
                // both into it. The block around the tuple drops the local reference before the
                // store, leaving the tuple to the root alone.
                PyObject *root = make(R, {});
                {
                    PyRef pair(PyTuple_Pack(2, make(E, {{"n", "1"}}), make(E, {{"n", "2"}})));
                    setAttr(root, "pair", pair.get());
                }
                test::storeTestMemo(root);
                auto &tags = m_fixture->m_resource_manager.select<TagIndex>();
                // The tag used is the address of the root's class, and the last argument marks it
                // as a type tag. The flush applies it at once, so the root already counts one tag
                // reference when the caller looks at it.
                tags.addTag(root, TagIndex::Address(classOf(m_fixture, R)->getAddress()), true);
                tags.flush();
                const ObjectImmutableImpl &impl = part(root);
                addresses = {impl.getUniqueAddress()};
                // An embedded instance has no address of its own in the store: it is the root's
                // address plus the offset listed in the root's offset index, combined with the
                // root's instance id. With two embedded instances the vector ends up with three
                // entries, the root first.
                for (const std::uint64_t offset : impl.getData()->getOffsetIndex()) {
                    addresses.emplace_back(impl.getAddress() + offset, impl.getUniqueAddress().getInstanceId());
                }
                return root;
            }

            // Each of them named as a drop until the next flush, and not after it.
            static void expectNamedUntilTheFlush(TagIndex &tags, const std::vector<UniqueAddress> &dropped)
            {
                for (const UniqueAddress unique : dropped) {
                    EXPECT_TRUE(tags.isUnreferencedDrop(unique));
                }
                tags.flush();
                for (const UniqueAddress unique : dropped) {
                    EXPECT_FALSE(tags.isUnreferencedDrop(unique));
                }
            }

            static std::string repr(PyObject *obj)
            {
                PyRef text(PyObject_Repr(obj));
                // The conditional yields a std::string, so the UTF-8 buffer is copied before the
                // text object that owns it is released. A failing repr gives the pending error's
                // text instead, which then shows up in the failed comparison.
                return text ? PyUnicode_AsUTF8(text.get()) : test::pendingError();
            }

            std::string read(PyObject *obj, const char *name)
            {
                // Goes through ordinary Python attribute access and so covers the wrapper's lookup
                // as well as the C++ part. A missing or refused attribute comes back as error
                // text, not as an exception.
                PyRef value(PyObject_GetAttrString(obj, name));
                return value ? repr(value.get()) : test::pendingError();
            }

            // Binds the instance as a name in __main__ for expressions.
            void bind(const char *name, PyObject *obj)
            {
                PyRef main(PyImport_AddModule("__main__"));
                // PyImport_AddModule returns a borrowed reference, while PyRef releases the one it
                // holds. The extra reference balances that; without it the module would lose one
                // reference per call.
                Py_INCREF(main.get());
                PyObject_SetAttrString(main.get(), name, obj);
            }

            std::unique_ptr<test::MemoWorkspace> m_ws;
            swine_ptr<Fixture> m_fixture;
            std::vector<python::py_object> m_types;
            std::vector<python::py_object> m_objects;
        };

        TEST_F(ImmutableTest, FixedAndInlineValuesReadBackAfterTheRecordIsWritten)
        {
            PyTypeObject *J = type("imm.J");
            PyObject *j = make(J, {{"n", "7"}, {"flag", "True"}, {"none", "None"}, {"text", "'hello'"},
                                   {"data", "b'\\x00\\x01'"}, {"big", "'x' * 5000"}});
            // Up to here the values exist only in the initializer. Storing writes the record, and
            // the reads that follow are answered from it. The cases cover a number, packed True
            // and None, a short text, bytes with a zero byte inside, and a text of 5000
            // characters.
            test::storeTestMemo(j);
            ASSERT_FALSE(part(j).isNull());
            EXPECT_EQ(read(j, "n"), "7");
            EXPECT_EQ(read(j, "flag"), "True");
            EXPECT_EQ(read(j, "none"), "None");
            EXPECT_EQ(read(j, "text"), "'hello'");
            EXPECT_EQ(read(j, "data"), "b'\\x00\\x01'");
            EXPECT_EQ(read(j, "big"), repr(PyRef(test::pyEval("'x' * 5000")).get()));
            const o_immutable_object &record = *part(j).getData();
            // The short text is inline, the long one a string record of its own.
            EXPECT_NE(record.field_map().size(), 0u);
            // The size kept by the object must agree with the size the record works out from its
            // own layout. The two come from different places, so a difference means that the
            // layout and its measure have drifted apart.
            EXPECT_EQ(record.sizeOf(), part(j).getRecordSize());
        }


        // The embedded record of the root's field `name` (an inline instance).
        const o_embedded_object &embeddedAt(PyObject *root, const char *name)
        {
            // Finds the slot by name and takes the first location of the member. The item's
            // payload has four bytes before the embedded record, hence the + 4, which the other
            // readers of inline containers in these tests use as well. The returned reference
            // points into the root's record and is not a copy, so tests can compare its address
            // with what other lookups give.
            const ObjectImmutableImpl &object = MemoImmutableObject::of(root)->ext();
            const FieldID field_id = object.findField(name).first.get(0);
            const o_tuple_item *item = object.getData()->variableValue(field_id.getIndex());
            EXPECT_NE(item, nullptr);
            EXPECT_EQ(item->itemKind(), StorageClass::EMBEDDED_OBJECT);
            return *reinterpret_cast<const o_embedded_object *>(item->payload() + 4);
        }

        TEST_F(ImmutableTest, ANestedInstanceReadsItsPackedTrueAndNone)
        {
            PyTypeObject *J = type("imm.Inner");
            PyTypeObject *R = type("imm.Root");
            PyObject *inner = make(J, {{"flag", "True"}, {"off", "False"}, {"n", "None"}, {"k", "5"}});
            PyObject *root = make(R, {});
            setAttr(root, "inner", inner);
            // Only the root is stored. The inner instance had no record at that time, so it is
            // written inside the root's bytes.
            test::storeTestMemo(root);
            const o_embedded_object &embedded = embeddedAt(root, "inner");
            auto &factory = m_fixture->m_resource_manager.select<ClassFactory>();
            // The embedded record carries only a class reference. The factory turns it into the
            // class, which is needed to translate member names into slots.
            const auto item = factory.getTypeByClassRef(embedded.getClassRef(), nullptr);
            auto field = [&](const char *name) {
                const MemberID member_id = item.m_class->findField(name).first;
                // A member can have more than one location, because True, False and None can be
                // held packed while other values take a slot. The locations are tried in turn, and
                // the first that yields a value wins; "absent" tells a field that was not found
                // from one that holds None.
                for (const auto &location : member_id) {
                    auto value = ObjectImmutableImpl::tryGetEmbeddedField(m_fixture, root, embedded,
                                                                          {location.first, location.second}, {});
                    if (value) {
                        return repr(value.get());
                    }
                }
                return std::string("absent");
            };
            EXPECT_EQ(field("flag"), "True");
            EXPECT_EQ(field("off"), "False");
            EXPECT_EQ(field("n"), "None");
            EXPECT_EQ(field("k"), "5");
            // Read through the root: a view whose identity is the root's address
            // plus the record's offset, listed in the root's offset index.
            PyRef view(PyObject_GetAttrString(root, "inner"));
            ASSERT_TRUE(python::PyEmbeddedMemo_Check(view.get())) << test::pendingError();
            const ObjectImmutableImpl &object = part(root);
            // The view's address less the root's address gives the offset back. If the root starts
            // at address A and the record lies 40 bytes in, the view's address is A + 40 and the
            // offset is 40.
            const std::uint64_t offset = python::getEmbeddedMemoAddress(view.get()) - object.getAddress();
            EXPECT_TRUE(object.getData()->getOffsetIndex().contains(offset));
            // Comparing addresses shows that the offset lookup leads to the very bytes found
            // through the field map, not to another copy of the record.
            EXPECT_EQ(&object.getEmbeddedObjectAtOffset(offset), &embedded);
            EXPECT_EQ(python::getEmbeddedMemoUniqueAddress(view.get()).getInstanceId(),
                      object.getUniqueAddress().getInstanceId());
            // One byte further is still inside the root's record but not a listed start, so it is
            // refused. The offset index, and not the record's extent, decides which addresses name
            // an instance.
            EXPECT_EQ(test::messageOf<BadAddressException>([&] { object.getEmbeddedObjectAtOffset(offset + 1); }),
                      "Invalid embedded immutable object offset: " + std::to_string(offset + 1));
        }

        TEST_F(ImmutableTest, BeforeTheRecordAnInlineFieldReadsTheVeryObjectAssigned)
        {
            PyTypeObject *J = type("imm.Early");
            PyObject *j = make(J, {{"text", "'abc'"}, {"n", "3"}});
            // Read before any store, so the value has to come from the initializer.
            PyRef text(PyObject_GetAttrString(j, "text"));
            python::py_object held;
            // InitManager maps an object without a record to its initializer. The cast checks that
            // an immutable object got the immutable kind, which keeps inline candidates as Python
            // objects.
            auto *initializer = dynamic_cast<ImmutableObjectInitializer *>(
                InitManager::instance.findInitializer(part(j)));
            ASSERT_NE(initializer, nullptr);
            const FieldID field_id = part(j).findField("text").first.get(0);
            ASSERT_TRUE(initializer->tryGetObjectAt({field_id.getIndex(), 0}, held));
            // Compares pointers, not values: before the record is written, assigning and reading a
            // text must not make a copy of it.
            EXPECT_EQ(text.get(), held.get());
            EXPECT_EQ(read(j, "n"), "3");
            // The member list works without a record too, and names a field that waits as an
            // inline candidate as well as one held as a plain value.
            EXPECT_EQ(part(j).getMembers(), (std::unordered_set<std::string> {"text", "n"}));
        }

        TEST_F(ImmutableTest, MemberNamesIncludeInlineFieldsAndGetTellsMissingFromDropped)
        {
            PyTypeObject *J = type("imm.Names");
            PyObject *j = make(J, {{"text", "'abc'"}, {"n", "3"}, {"items", "(1, 2)"}});
            test::storeTestMemo(j);
            EXPECT_EQ(part(j).getMembers(), (std::unordered_set<std::string> {"text", "n", "items"}));
            EXPECT_EQ(test::messageOf<InputException>([&] { part(j).get("nothing"); }), "Attribute not found: nothing");
            // Plain values are decoded once: a second read gives the same object.
            for (const char *name : {"text", "n"}) {
                // Both results are held at the same time, so equal pointers prove one shared
                // object. If the first had been released before the second read, a new object
                // could have landed at the same place.
                auto first = part(j).get(name);
                auto again = part(j).get(name);
                EXPECT_EQ(first.get(), again.get()) << name;
            }
            EXPECT_EQ(read(j, "text"), "'abc'");
            EXPECT_EQ(read(j, "items"), read(j, "items"));
            const UniqueAddress unique = part(j).getUniqueAddress();
            // Taken before the drop to show that the count of external references outlives the
            // record. It is given back at the end of the test.
            part(j).addExtRef();
            // The cache must forget the address before the record goes, otherwise a later lookup
            // could return a wrapper for an object that is no longer there. The drops made by hand
            // further down keep the same order.
            m_fixture->getLangCache().erase(part(j).getAddress());
            {
                FixtureLock lock(m_fixture);
                part(j).dropInstance(lock);
            }
            EXPECT_TRUE(part(j).isDropped());
            // The unique address is still known after the drop although the record is gone, so
            // code that holds the object can go on identifying it.
            EXPECT_EQ(part(j).getUniqueAddress(), unique);
            EXPECT_EQ(part(j).getExtRefs(), 1u);
            // What was read before the drop is not handed out after it.
            for (const char *name : {"n", "text"}) {
                EXPECT_EQ(test::messageOf<InputException>([&] { part(j).get(name); }), "Object is no longer accessible");
            }
            part(j).removeExtRef();
        }

        TEST_F(ImmutableTest, ValuesThatContainThemselvesAreRefusedAndNothingIsWritten)
        {
            PyTypeObject *J = type("imm.Loop");
            // Two shapes are covered: an instance that is its own member, and a pair in which b
            // holds c and c holds b. Assigning them raises nothing; the refusal comes only when
            // the record is to be made.
            PyObject *a = make(J, {{"n", "1"}});
            setAttr(a, "me", a);
            PyObject *b = make(J, {{"n", "2"}});
            PyObject *c = make(J, {{"n", "3"}});
            setAttr(b, "other", c);
            setAttr(c, "other", b);
            for (PyObject *obj : {a, b}) {
                FixtureLock lock(m_fixture);
                EXPECT_EQ(test::messageOf<InputException>([&] { part(obj).postInit(lock); }),
                          "Cannot store a value that contains itself");
                // A refusal must leave the object as it was before: no record, and the initializer
                // with its values still registered. A later attempt therefore finds the same
                // state.
                EXPECT_TRUE(part(obj).isNull());
                EXPECT_NE(InitManager::instance.findInitializer(part(obj)), nullptr);
            }
        }

        TEST_F(ImmutableTest, PostInitWithARecordOnlyCompletesTheInstance)
        {
            PyTypeObject *J = type("imm.Twice");
            PyObject *j = make(J, {{"n", "1"}});
            test::storeTestMemo(j);
            const auto address = part(j).getAddress();
            // Puts back the state of an object that has its record but is not yet marked complete.
            // postInit then has to notice the record, set the flag and leave the address alone; a
            // changed address would mean a second record had been written.
            part(j).setInitComplete(false);
            FixtureLock lock(m_fixture);
            part(j).postInit(lock);
            EXPECT_TRUE(part(j).isInitComplete());
            EXPECT_EQ(part(j).getAddress(), address);
        }

        // The root holds (J, J); J names a stored list and a stored text. Each copy
        // releases its own members: after the drop the list is gone and the
        // allocator is where it was.
        TEST_F(ImmutableTest, AnInstanceEmbeddedTwiceReleasesEachCopysMembers)
        {
            PyTypeObject *J = type("imm.Held");
            PyTypeObject *R = type("imm.Holder");
            test::pyExec("long_list = list(range(40))");
            // A record that stays keeps the memo realm's slab.
            PyRef keeper(test::newTestImmutable(J, m_fixture));
            test::storeTestMemo(keeper.get());
            auto round = [&] {
                // Both values are too large for the inline form. The list of 40 becomes a stored
                // list and the text of 6000 characters a stored string, and each packed copy of
                // the instance refers to them.
                PyObject *j = make(J, {{"items", "long_list"}, {"text", "'t' * 6000"}});
                PyObject *root = make(R, {});
                // The same object sits in the tuple twice. The record has no sharing, so the
                // instance is written twice and the offset index lists two offsets.
                PyRef pair(PyTuple_Pack(2, j, j));
                setAttr(root, "pair", pair.get());
                test::storeTestMemo(root);
                EXPECT_EQ(part(root).getData()->getOffsetIndex().size(), 2u);
                m_fixture->getLangCache().erase(part(root).getAddress());
                FixtureLock lock(m_fixture);
                part(root).dropInstance(lock);
                // Lets go of the wrappers while the record is already dropped. Nothing may be
                // released a second time here; an extra release would show as a difference in free
                // room.
                m_objects.clear();
            };
            // The first round makes the classes and their schemas.
            round();
            // Measured only after a full round, when the classes exist. From then on a round that
            // gives back all it took must leave both figures unchanged.
            const auto before0 = freeRoom(m_fixture, 0);
            const auto before1 = freeRoom(m_fixture, 1);
            round();
            EXPECT_EQ(freeRoom(m_fixture, 0), before0);
            EXPECT_EQ(freeRoom(m_fixture, 1), before1);
            test::pyExec("del long_list");
        }

        // A root whose tuple holds an embedded instance that references a stored
        // list gives the list's reference back once.
        TEST_F(ImmutableTest, DroppingARootReleasesAListNamedDeepInsideItOnce)
        {
            PyTypeObject *J = type("imm.Deep");
            PyTypeObject *R = type("imm.DeepRoot");
            test::pyExec("deep_list = list(range(40))");
            auto round = [&] {
                PyObject *j = make(J, {{"items", "deep_list"}});
                // The root also owns a list of its own beside the one named inside the tuple, so
                // the drop has to release a direct member and one reached through a tuple and an
                // embedded instance.
                PyObject *root = make(R, {{"own", "list(range(50))"}});
                // The None next to the instance makes the tuple a mixed one: the walk over its
                // items must pass plain values and still enter the instance.
                PyRef holder(PyTuple_Pack(2, j, Py_None));
                setAttr(root, "t", holder.get());
                test::storeTestMemo(root);
                m_fixture->getLangCache().erase(part(root).getAddress());
                FixtureLock lock(m_fixture);
                part(root).dropInstance(lock);
                m_objects.clear();
            };
            round();
            const auto before0 = freeRoom(m_fixture, 0);
            round();
            EXPECT_EQ(freeRoom(m_fixture, 0), before0);
            test::pyExec("del deep_list");
        }


        // The expected counts follow from the class tree. The root's class has one base, so it
        // brings 2 tags. Two instances of a class without bases add 1 each, which gives 4. Two
        // instances of a type made without default tags add nothing, and the count stays at 2.
        TEST_F(ImmutableTest, EmbeddedInstancesAddTheirTypeTagsToTheRootsCount)
        {
            PyTypeObject *base = type("imm.TagBase");
            PyTypeObject *R = type("imm.TagRoot", base);
            PyTypeObject *E = type("imm.Tagged");
            PyTypeObject *Q = type("imm.Quiet", nullptr, true);
            // The count expected below rests on this base, so a type made without it stops the
            // test here.
            ASSERT_EQ(classOf(m_fixture, R)->getNumBases(), 1u);
            struct Case
            {
                PyTypeObject *embedded;
                unsigned count;
            };
            for (const Case c : {Case {E, 4}, Case {Q, 2}}) {
                PyObject *root = make(R, {});
                PyRef pair(PyTuple_Pack(2, make(c.embedded, {{"n", "1"}}), make(c.embedded, {{"n", "2"}})));
                setAttr(root, "pair", pair.get());
                test::storeTestMemo(root);
                const o_immutable_object &record = *part(root).getData();
                EXPECT_EQ(record.getTypeTagCount(), c.count);
                EXPECT_EQ(record.getOffsetIndex().size(), 2u);
                // Type tags alone do not make an object referenced: hasRefs() stays false although
                // the tag count is 4 or 2.
                EXPECT_FALSE(part(root).hasRefs());
            }
        }

        // The collector's drop of a root (nothing references it) names the root
        // and each instance embedded in it to the tag index, until the flush that
        // takes their type tags off: a walk meeting any of their keys passes it.
        TEST_F(ImmutableTest, TheCollectorsDropOfARootNamesItAndItsEmbeddedInstances)
        {
            PyTypeObject *R = type("imm.DropRoot");
            PyTypeObject *E = type("imm.DropPart");
            std::vector<UniqueAddress> dropped;
            PyObject *root = storedRootWithPair(R, E, dropped);
            auto &tags = m_fixture->m_resource_manager.select<TagIndex>();
            const ObjectImmutableImpl &impl = part(root);
            // The root's type tag counts; the embedded ones', unheld, were withheld.
            ASSERT_EQ(impl.getData()->m_base.getRefs().first, 1u);
            ASSERT_EQ(dropped.size(), 3u);
            for (const UniqueAddress unique : dropped) {
                // The cache would otherwise keep the wrapper alive after the test gives up its own
                // reference, and the clear below would not lead to a drop.
                m_fixture->getLangCache().erase(unique.getAddress());
            }
            // The last reference to the wrapper goes here, and with no references on the record
            // that release is what drops the root.
            m_objects.clear();
            expectNamedUntilTheFlush(tags, dropped);
        }

        // Cached and kept by one reference only, a root dropped as that reference
        // goes names itself and its embedded instances as the collector's drop does.
        TEST_F(ImmutableTest, TheDropOfARootAsItsLastReferenceGoesNamesItAndItsEmbeddedInstances)
        {
            PyTypeObject *R = type("imm.RefRoot");
            PyTypeObject *E = type("imm.RefPart");
            std::vector<UniqueAddress> dropped;
            PyObject *root = storedRootWithPair(R, E, dropped);
            auto &tags = m_fixture->m_resource_manager.select<TagIndex>();
            const ObjectImmutableImpl &impl = part(root);
            ASSERT_EQ(dropped.size(), 3u);
            // Copied out, because the test gives up its own reference to the wrapper before it
            // needs the address again.
            const std::uint64_t address = impl.getAddress();
            // This reference keeps the root in existence once the test has released it. Without it
            // the clear below could already be the moment of the drop.
            incRefMemoObject(m_fixture, address);
            // The cache alone holds the wrapper now.
            m_objects.clear();
            for (const UniqueAddress unique : dropped) {
                // Checked before the reference goes, so that the names found afterwards can only
                // come from the drop itself.
                ASSERT_FALSE(tags.isUnreferencedDrop(unique));
            }
            // Takes the count back to where it was before the reference was added. The root is
            // dropped inside this call, and the tag index must have learned all three addresses by
            // the time it returns.
            unrefMemoObject(m_fixture, address);
            expectNamedUntilTheFlush(tags, dropped);
        }

        // 2 own type tags and 127 embedded instances of a class with one base:
        // 256 tags, refused before the record is written.
        TEST_F(ImmutableTest, TooManyTypeTagsAreRefusedBeforeAnythingIsWritten)
        {
            // The root's class and the embedded class share this base, so each of them counts 2
            // tags. The sum is 2 + 127 * 2 = 256.
            PyTypeObject *base = type("imm.ManyBase");
            PyTypeObject *R = type("imm.ManyRoot", base);
            PyTypeObject *E = type("imm.Many", base);
            PyRef keeper(test::newTestImmutable(E, m_fixture));
            test::storeTestMemo(keeper.get());
            PyObject *root = make(R, {});
            PyRef many(PyTuple_New(127));
            for (Py_ssize_t i = 0; i < 127; ++i) {
                PyObject *each = make(E, {});
                // PyTuple_SET_ITEM takes over a reference, and m_objects holds one of its own. The
                // increment gives the tuple a separate one to release.
                Py_INCREF(each);
                PyTuple_SET_ITEM(many.get(), i, each);
            }
            setAttr(root, "many", many.get());
            // Taken once the classes exist and the values are assigned, so that only the failing
            // postInit lies between the two measurements.
            const auto before = freeRoom(m_fixture, 1);
            FixtureLock lock(m_fixture);
            EXPECT_EQ(test::messageOf<InputException>([&] { part(root).postInit(lock); }), "Too many base classes");
            EXPECT_TRUE(part(root).isNull());
            EXPECT_NE(InitManager::instance.findInitializer(part(root)), nullptr);
            EXPECT_EQ(freeRoom(m_fixture, 1), before);
        }


        // ---- real files, another process ----

        // What a child prints of the root at TVX_IMM_ADDRESS: where each field is
        // held and what it reads.
        TEST_F(ImmutableTest, DISABLED_ChildReadsTheImmutableRoot)
        {
            const char *address = std::getenv("TVX_IMM_ADDRESS");
            ASSERT_NE(address, nullptr);
            // Registered for the effect only. The names must be those the parent used, since the
            // stored class is matched with a type of this process.
            type("immrf.Inner");
            type("immrf.Root");
            // Opens the record by address alone, without a Python wrapper. The type is not known
            // at this point and is taken from the record by the next statement, which has to come
            // before members are looked up by name.
            ObjectImmutableImpl object(m_fixture, std::stoull(address));
            object.setType(object.unloadType());
            const o_immutable_object &record = *object.getData();
            auto place = [&](const char *name) {
                const FieldID field_id = object.findField(name).first.get(0);
                // The field map answers with an item for an inline value and with null for one
                // held in the tables, so a null pointer means "stored" here.
                return record.variableValue(field_id.getIndex()) ? "inline" : "stored";
            };
            // The two lengths lie on either side of the limit for inline text: 4092 characters are
            // still packed, 4093 go to a record of their own.
            for (const char *name : {"t4092", "t4093"}) {
                auto value = object.get(name);
                std::cout << "text " << name << " " << place(name) << " " << PyUnicode_GetLength(value.get()) << "\n";
            }
            const FieldID tup30 = object.findField("tup30").first.get(0);
            // Decoded straight from the item's bytes instead of through get(), so the line shows
            // what the field map itself contains.
            PyRef inline_tuple(test::decodePackedItem(*record.variableValue(tup30.getIndex())));
            std::cout << "tuple tup30 " << place("tup30") << " " << repr(inline_tuple.get()) << "\n";
            // One element more than tup30 is enough to leave the inline form, and get() then
            // returns an object of the store.
            auto stored = object.get("tup31");
            // A stored tuple of the store (its type id), read through the table.
            std::cout << "tuple tup31 " << place("tup31") << " type id "
                      << static_cast<int>(python::PyToolkit::getTypeManager().getTypeId(stored.get())) << "\n";
            const FieldID inner = object.findField("inner").first.get(0);
            const auto &embedded =
                *reinterpret_cast<const o_embedded_object *>(record.variableValue(inner.getIndex())->payload() + 4);
            auto &factory = m_fixture->m_resource_manager.select<ClassFactory>();
            const auto item = factory.getTypeByClassRef(embedded.getClassRef(), nullptr);
            for (const char *name : {"flag", "n"}) {
                for (const auto &location : item.m_class->findField(name).first) {
                    // The root argument is null because there is no Python object for it in this
                    // process. That suffices for plain values such as True and None. The search
                    // stops at the first location that yields a value, so one line is printed per
                    // field.
                    if (auto value = ObjectImmutableImpl::tryGetEmbeddedField(m_fixture, nullptr, embedded,
                                                                              {location.first, location.second}, {})) {
                        std::cout << "inner " << name << " " << repr(value.get()) << "\n";
                        break;
                    }
                }
            }
            std::cout << "offsets " << record.getOffsetIndex().size() << "\n";
            std::cout.flush();
        }

        TEST_F(ImmutableTest, AnotherProcessReadsInlineAndStoredValuesFromTheFile)
        {
            PyTypeObject *J = type("immrf.Inner");
            PyTypeObject *R = type("immrf.Root");
            PyObject *root = make(R, {{"t4092", "'a' * 4092"},
                                      {"t4093", "'b' * 4093"},
                                      {"tup30", "tuple(range(30))"},
                                      {"tup31", "tuple(range(31))"}});
            // The inner instance has no record, so it becomes the one entry of the offset index
            // that the child reports as "offsets 1".
            setAttr(root, "inner", make(J, {{"flag", "True"}, {"n", "None"}}));
            test::storeTestMemo(root);
            const std::uint64_t address = part(root).getAddress();
            // The child opens the files, not this process's memory, so the record has to be
            // committed before the child starts.
            m_ws->commit();
            // The environment is inherited when the process is created, so both variables must be
            // set before the child is made. They are unset right after, or later tests of this
            // process would open the same directory read only.
            setenv("TVX_IMM_ROOT", m_ws->root().c_str(), 1);
            setenv("TVX_IMM_ADDRESS", std::to_string(address).c_str(), 1);
            // The path names the running executable, so parent and child are the same build and
            // agree on the record layout.
            test::ChildProcess child({"/proc/self/exe", "--gtest_filter=ImmutableTest.DISABLED_ChildReadsTheImmutableRoot",
                                      "--gtest_also_run_disabled_tests"});
            unsetenv("TVX_IMM_ROOT");
            unsetenv("TVX_IMM_ADDRESS");
            std::vector<std::string> lines;
            std::string all;
            // Reading ends at the first empty line or at the end of the output. The test framework
            // prints lines of its own in between, so only those with a known start are compared,
            // while everything is kept for the failure message.
            for (std::string line = child.readLine(); !line.empty(); line = child.readLine()) {
                all += line + "\n";
                for (const char *head : {"text ", "tuple ", "inner ", "offsets "}) {
                    if (line.rfind(head, 0) == 0) {
                        lines.push_back(line);
                    }
                }
            }
            child.closeInput();
            EXPECT_EQ(child.wait(), 0) << all;
            // Builds "(0, 1, ..., 29)" as Python would print it.
            std::string range30 = "(";
            for (int i = 0; i < 30; ++i) {
                range30 += std::to_string(i) + (i < 29 ? ", " : ")");
            }
            const std::vector<std::string> expected = {
                "text t4092 inline 4092", "text t4093 stored 4093", "tuple tup30 inline " + range30,
                "tuple tup31 stored type id 103",  "inner flag True",        "inner n None",
                "offsets 1",
            };
            EXPECT_EQ(lines, expected) << all;
        }


        // Fetches the initializer of an object that has not been stored yet. It is no longer there
        // once the record is made, so measuring has to come before the store.
        ImmutableObjectInitializer &initializerOf(PyObject *obj)
        {
            auto *initializer = dynamic_cast<ImmutableObjectInitializer *>(
                InitManager::instance.findInitializer(MemoImmutableObject::of(obj)->ext()));
            EXPECT_NE(initializer, nullptr);
            return *initializer;
        }

        // The offset index is reserved for the widest offsets: 12, 24 and 34 bytes
        // for one to three embedded instances; written, it takes what the real
        // offsets need, and the record reads as the bytes written.
        TEST_F(ImmutableTest, TheOffsetIndexIsReservedWideAndWrittenNarrow)
        {
            PyTypeObject *J = type("imm.Small");
            PyTypeObject *R = type("imm.Many3");
            // Reserved bytes for one, two and three embedded instances. The real offsets are
            // unknown until the record is laid out, so the measure assumes the widest form; the
            // written index may be smaller but not larger.
            const std::size_t reserved[] = {12, 24, 34};
            for (int n = 1; n <= 3; ++n) {
                PyObject *root = make(R, {});
                PyRef items(PyTuple_New(n));
                for (int i = 0; i < n; ++i) {
                    PyObject *each = make(J, {{"k", std::to_string(i)}});
                    Py_INCREF(each);
                    PyTuple_SET_ITEM(items.get(), i, each);
                }
                setAttr(root, "items", items.get());
                ImmutableObjectInitializer &initializer = initializerOf(root);
                const std::uint32_t class_ref = initializer.getClassPtr()->getClassRef();
                const std::size_t measured = o_immutable_object::measure(class_ref, {0, 0}, 1, initializer);
                // Measures the root's own body, with the same class and initializer as the line
                // before. The full measure is this body, 13 further bytes and the index, so the
                // subtraction below isolates the bytes reserved for the index.
                const std::size_t embedded = o_embedded_object::measure(class_ref, initializer);
                EXPECT_EQ(measured - 13 - embedded, reserved[n - 1]) << n;
                test::storeTestMemo(root);
                const o_immutable_object &record = *part(root).getData();
                std::vector<std::uint64_t> offsets(record.getOffsetIndex().begin(), record.getOffsetIndex().end());
                ASSERT_EQ(offsets.size(), static_cast<std::size_t>(n));
                EXPECT_EQ(record.getOffsetIndex().sizeOf(), o_packed_offset_index::measure(offsets));
                // The same sum as in the measure, with the index now at its real size. With one
                // instance 12 bytes were reserved; an index that needs only 4 leaves the record 8
                // bytes shorter than measured.
                EXPECT_EQ(record.sizeOf(), 13 + embedded + o_packed_offset_index::measure(offsets));
                // Each listed offset is a record of the embedded class.
                for (const std::uint64_t offset : offsets) {
                    EXPECT_EQ(part(root).getEmbeddedObjectAtOffset(offset).getClassRef(),
                              classOf(m_fixture, J)->getClassRef());
                }
            }
            // One instance at offset 40: four bytes.
            std::byte index[12] = {};
            new (index) o_packed_offset_index(std::vector<std::uint64_t> {40}, sizeof(index));
            // The offset 40 is 28 in hexadecimal and takes the last of the four bytes. The other
            // eight bytes of the array stay unused although the constructor was given all twelve.
            EXPECT_EQ(test::hexText(index, index + 4), "04 01 01 28");
            // No inline values: a one-byte index, measured exactly.
            PyObject *plain = make(J, {{"k", "1"}});
            ImmutableObjectInitializer &initializer = initializerOf(plain);
            const std::uint32_t class_ref = initializer.getClassPtr()->getClassRef();
            const std::size_t measured = o_immutable_object::measure(class_ref, {0, 0}, 1, initializer);
            test::storeTestMemo(plain);
            // With nothing embedded there is no widest case to assume, so here the measure and the
            // written size must be equal and not just ordered.
            EXPECT_EQ(part(plain).getData()->sizeOf(), measured);
            EXPECT_EQ(part(plain).getData()->getOffsetIndex().sizeOf(), 1u);
        }

        TEST_F(ImmutableTest, OnlyInstancesWithoutARecordAndActiveInitializerAreEmbedded)
        {
            PyTypeObject *J = type("imm.Choice");
            PyTypeObject *R = type("imm.Chooser");
            PyObject *stored = make(J, {{"k", "1"}});
            test::storeTestMemo(stored);
            PyObject *root = make(R, {});
            // A materialised instance is a reference of its own.
            setAttr(root, "ref", stored);
            PyObject *fresh = make(J, {{"k", "2"}});
            setAttr(root, "inline", fresh);
            ImmutableObjectInitializer &initializer = initializerOf(root);
            const auto &objects = initializer.objects();
            ASSERT_EQ(objects.size(), 1u);
            EXPECT_EQ(objects[0].m_storage_class, StorageClass::EMBEDDED_OBJECT);
            // Up to the store the candidate is the Python object itself. It can still gain a
            // record in the meantime, so whether it is packed or referenced is settled only when
            // the root is written.
            EXPECT_EQ(objects[0].m_object.get(), fresh);
            // A container holding a materialised instance, or a mutable one, has no
            // inline form: it is stored on its own, with references.
            PyRef pair(PyTuple_Pack(2, stored, fresh));
            // Assigning the tuple stores it at once because of its first member, and its second
            // member, until now waiting to be packed, gets a record as part of that.
            setAttr(root, "pair", pair.get());
            test::RegisteredMemoType M("imm.ChoiceMutable");
            PyRef mutable_memo(test::newTestMemo(M, m_fixture));
            PyRef holder(PyTuple_Pack(1, mutable_memo.get()));
            test::storeTestMemo(mutable_memo.get());
            setAttr(root, "mutable", holder.get());
            // Storing the pair gave `fresh` its own record: it is referenced, not packed.
            EXPECT_FALSE(part(fresh).isNull());
            test::storeTestMemo(root);
            EXPECT_EQ(read(root, "ref"), repr(stored));
            EXPECT_EQ(read(root, "inline"), repr(fresh));
            // The field named inline was a candidate at first but ended as a reference, so no
            // offset is left to list.
            EXPECT_EQ(part(root).getData()->getOffsetIndex().size(), 0u);
            for (const char *name : {"pair", "mutable"}) {
                const FieldID field_id = part(root).findField(name).first.get(0);
                EXPECT_EQ(part(root).getData()->variableValue(field_id.getIndex()), nullptr) << name;
                std::pair<StorageClass, Value> held;
                // A field in the tables can be in either of the two, depending on its slot. The
                // first lookup that succeeds fills held, and the second is then not tried.
                EXPECT_TRUE(part(root).getData()->pos_vt().find(field_id.getIndex(), held) ||
                            part(root).getData()->index_vt().find(field_id.getIndex(), held));
                EXPECT_EQ(held.first, StorageClass::TVX_TUPLE) << name;
            }
            // Measuring a record whose inline value holds one refuses it.
            PyObject *other = make(R, {});
            auto &later = initializerOf(other);
            // Places the tuple in the initializer directly and so goes around the choice made on
            // assignment. The measure has to find the stored instance inside it on its own and
            // refuse before any bytes are laid out.
            later.setObject({0, 0}, StorageClass::TVX_TUPLE, 0, python::py_object::fromBorrowed(pair.get()), 0);
            EXPECT_EQ(test::messageOf<InputException>([&] {
                          o_immutable_object::measure(1, {0, 0}, 1, later);
                      }),
                      "Only non-materialized immutable memo objects can be embedded");
        }

        // Two embedded instances whose slots share a hash slot of the field map:
        // both read through the pairs-area copy, the one the offset index lists.
        TEST_F(ImmutableTest, InstancesInOneFieldMapBucketResolveToTheirListedRecords)
        {
            PyTypeObject *J = type("imm.Bucketed");
            PyTypeObject *R = type("imm.Buckets");
            std::vector<std::pair<const char *, std::string>> none;
            PyObject *root = make(R, none);
            // Eight fields in one small map make it likely that two slots meet. The assertion on
            // the bucket size below stops the test if they do not, as the lookups would then prove
            // nothing about buckets.
            const char *names[] = {"a", "b", "c", "d", "e", "f", "g", "h"};
            for (const char *name : names) {
                setAttr(root, name, make(J, {{"k", "1"}}));
            }
            test::storeTestMemo(root);
            const ObjectImmutableImpl &object = part(root);
            const o_immutable_object &record = *object.getData();
            ASSERT_GT(record.field_map().bucketByteSizeMember().value(), 0u) << "no two slots share a hash slot";
            for (const char *name : names) {
                PyRef view(PyObject_GetAttrString(root, name));
                ASSERT_TRUE(python::PyEmbeddedMemo_Check(view.get())) << name << test::pendingError();
                // A bucket holds copies of the pairs that collide. An offset computed from such a
                // copy would differ from the one listed, and the index would reject it, so this
                // check tells which of the two the lookup returned.
                const std::uint64_t offset = python::getEmbeddedMemoAddress(view.get()) - object.getAddress();
                EXPECT_TRUE(record.getOffsetIndex().contains(offset)) << name;
            }
            // One tag for the root's class and one for each of the eight instances, 9 in all.
            // Copies in buckets are not counted again.
            EXPECT_EQ(record.getTypeTagCount(), 1 + 8);
        }


        // ---- the toolkit over immutable records ----

        TEST_F(ImmutableTest, TheToolkitUnloadsRootsAndTheViewsInsideThem)
        {
            PyTypeObject *J = type("imm.Part");
            PyTypeObject *R = type("imm.Whole");
            PyObject *root = make(R, {{"n", "1"}});
            setAttr(root, "inner", make(J, {{"k", "7"}}));
            test::storeTestMemo(root);
            const ObjectImmutableImpl &object = part(root);
            const std::uint64_t start = object.getAddress();
            const std::uint64_t offset = *object.getData()->getOffsetIndex().begin();
            auto &factory = m_fixture->m_resource_manager.select<ClassFactory>();
            // The root comes from the cache; the address inside it is its view.
            auto again = python::PyToolkit::unloadAnyObject(m_fixture, start, factory, nullptr, 0, {});
            // The wrapper made at the start is still in the cache, so the same object comes back
            // and not a second wrapper for the same record.
            EXPECT_EQ(again.get(), root);
            auto view = python::PyToolkit::unloadAnyObject(m_fixture, start + offset, factory, nullptr, 0, {});
            ASSERT_TRUE(python::PyEmbeddedMemo_Check(view.get()));
            EXPECT_EQ(python::getEmbeddedMemoAddress(view.get()), start + offset);
            auto cached = python::PyToolkit::unloadAnyObject(m_fixture, start + offset, factory, nullptr, 0, {});
            // The view is cached under its own address too. It is still held here, which makes the
            // comparison of pointers meaningful.
            EXPECT_EQ(cached.get(), view.get());
            EXPECT_EQ(&python::PyToolkit::getMemoImmutableObject(view.get()), &object.getEmbeddedObjectAtOffset(offset));
            // For a root the same call gives the object part inside the record, so callers can
            // treat roots and embedded instances alike from there on.
            EXPECT_EQ(&python::PyToolkit::getMemoImmutableObject(root), &object.getData()->getObject());
            EXPECT_EQ(python::getFixtureOf(view.get()).get(), m_fixture.get());
            EXPECT_EQ(python::getFixtureOf(root).get(), m_fixture.get());
            PyRef root_id(python::tryGetUUID(root));
            PyRef view_id(python::tryGetUUID(view.get()));
            ASSERT_TRUE(root_id && view_id);
            // The comparison gives 1 for equal values. An embedded instance shares the root's
            // instance id, so its offset is what has to make the two identifiers differ.
            EXPECT_NE(PyObject_RichCompareBool(root_id.get(), view_id.get(), Py_EQ), 1);
            // Both sides are brought to an unsigned type, as Python hashes are signed and a large
            // address value could otherwise compare as negative.
            EXPECT_EQ(static_cast<std::uint64_t>(python::getPyHash(m_fixture, view.get())),
                      static_cast<std::uint64_t>(python::getEmbeddedMemoUniqueAddress(view.get()).getValue()));
            // An offset the index does not list.
            EXPECT_EQ(test::messageOf<BadAddressException>([&] {
                          python::PyToolkit::unloadAnyObject(m_fixture, start + offset + 1, factory, nullptr, 0, {});
                      }),
                      "Invalid embedded immutable object offset: " + std::to_string(offset + 1));
            // Read without a Python object of the root.
            const auto read_view = python::PyToolkit::getMemoImmutableObjectView(
                m_fixture, factory, python::getEmbeddedMemoUniqueAddress(view.get()).getValue(), {});
            // Starts from the unique address alone and must reach the same bytes as the view,
            // again without a copy.
            EXPECT_EQ(read_view.m_record, &object.getEmbeddedObjectAtOffset(offset));
            // A root no longer cached is opened again, as an instance of its type.
            m_fixture->getLangCache().erase(start);
            auto reopened = python::PyToolkit::tryUnloadObject(m_fixture, start, factory, nullptr, 0, {});
            ASSERT_TRUE(reopened);
            // The old wrapper is still owned by m_objects, so a new one cannot occupy the same
            // memory, and different pointers prove that a second wrapper was made.
            EXPECT_NE(reopened.get(), root);
            EXPECT_EQ(Py_TYPE(reopened.get()), R);
            EXPECT_EQ(read(reopened.get(), "n"), "1");
            // A kind 252 item needs its root.
            const o_tuple_item *item = object.getData()->variableValue(object.findField("inner").first.get(0).getIndex());
            // A view is identified by its root's address plus an offset. Without a root there is
            // nothing to add the offset to, so the call is refused even though the item's bytes
            // are at hand.
            EXPECT_EQ(test::messageOf<InputException>([&] {
                          python::PyToolkit::unloadEmbeddedInstance(m_fixture, nullptr,
                                                                    reinterpret_cast<const std::byte *>(item), 64);
                      }),
                      "Embedded object retrieval requires a root memo object");
        }

        // A mutable instance naming an embedded view holds a reference on the
        // view's root, reads the view back, and gives the reference back.
        TEST_F(ImmutableTest, AMemberNamingAViewCountsOnItsRoot)
        {
            PyTypeObject *J = type("imm.Named");
            PyTypeObject *R = type("imm.NamedRoot");
            test::RegisteredMemoType M("imm.Mutable");
            PyObject *root = make(R, {});
            setAttr(root, "inner", make(J, {{"k", "7"}}));
            test::storeTestMemo(root);
            PyRef view(PyObject_GetAttrString(root, "inner"));
            ASSERT_TRUE(python::PyEmbeddedMemo_Check(view.get()));
            // The second number of the pair counts references. It goes from 0 to 1 with the view,
            // to 2 with the root itself and back to 0 when the holder is destroyed.
            EXPECT_EQ(part(root).getData()->m_base.getRefs().second, 0u);
            {
                auto holder = std::make_unique<Object>(classOf(m_fixture, M));
                // The view is only noted here. The reference on its root appears once postInit has
                // written the holder's record.
                holder->setPreInit("v", view.get());
                FixtureLock lock(m_fixture);
                holder->postInit(lock);
                EXPECT_EQ(part(root).getData()->m_base.getRefs().second, 1u);
                EXPECT_TRUE(part(root).hasRefs());
                // Referenced: it exists also when its Python object is not cached.
                m_fixture->getLangCache().erase(part(root).getAddress());
                EXPECT_TRUE(python::PyToolkit::isExistingObject(m_fixture, part(root).getAddress(), 0));
                m_fixture->getLangCache().add(part(root).getAddress(), root);
                auto back = holder->get("v");
                ASSERT_TRUE(python::PyEmbeddedMemo_Check(back.get()));
                // A new view may be built on reading, so the identity is compared by unique
                // address and not by pointer.
                EXPECT_EQ(python::getEmbeddedMemoUniqueAddress(back.get()),
                          python::getEmbeddedMemoUniqueAddress(view.get()));
                // The root itself, stored as a reference of its own.
                FixtureLock again(m_fixture);
                holder->set(again, "r", root);
                EXPECT_EQ(part(root).getData()->m_base.getRefs().second, 2u);
                auto same = holder->get("r");
                EXPECT_EQ(same.get(), root);
                // Gives back both references in one go, the one through the view and the one on
                // the root. The count is read again outside the block, when the locks are gone as
                // well.
                holder->destroy();
            }
            EXPECT_EQ(part(root).getData()->m_base.getRefs().second, 0u);
            // Another prefix cannot name it.
            auto other = m_ws->open("other");
            // An object of the same type but in another prefix. The refusal comes already on
            // assignment, before anything is written there.
            Object elsewhere(classOf(other, M));
            EXPECT_EQ(test::messageOf<InputException>([&] { elsewhere.setPreInit("v", view.get()); }),
                      "Embedded immutable object references cannot cross prefixes");
        }


        // The Python value of a stored inline item, embedded instances as
        // ("J", their field k).
        PyObject *decodeInline(swine_ptr<Fixture> &fixture, const o_tuple_item &item, const MemberID &k)
        {
            const std::byte *payload = item.payload() + 4;
            switch (item.itemKind()) {
                case StorageClass::EMBEDDED_OBJECT: {
                    const auto &embedded = *reinterpret_cast<const o_embedded_object *>(payload);
                    PyObject *value = nullptr;
                    // Tries the tables first, at each location of the member, since a scalar may
                    // be in a full slot or packed. The loop ends at the first hit.
                    for (const auto &location : k) {
                        const auto fixed = embedded.fixedValue(location.first.getIndex(), location.first.getOffset());
                        if (fixed) {
                            // The converted value is owned by a temporary. Taking the reference
                            // out of it leaves one reference for the tuple built below.
                            value = unloadMember<python::PyToolkit>(fixture, fixed->m_storageClass, fixed->m_value, 0,
                                                                    {})
                                        .steal();
                            break;
                        }
                    }
                    if (!value) {
                        // k inline: a nested container or text of the field map.
                        const FieldID whole = k.tryGet(0);
                        const o_tuple_item *inner = whole.isNull() ? nullptr : embedded.variableValue(whole.getIndex());
                        // An instance whose k was not assigned has neither a fixed nor an inline
                        // value and reads as None. The deepest instance of a nested chain relies
                        // on this and gives ('J', None).
                        value = inner ? decodeInline(fixture, *inner, k) : Py_NewRef(Py_None);
                    }
                    // The format letter N hands the reference over to the new tuple, so the value
                    // is not released here.
                    return Py_BuildValue("(sN)", "J", value);
                }
                case StorageClass::EMBEDDED_TUPLE: {
                    const auto &tuple = o_py_tuple::__const_ref(payload).tuple();
                    PyObject *result = PyTuple_New(tuple.size());
                    Py_ssize_t i = 0;
                    for (const o_tuple_item &each : tuple) {
                        // The macro takes over the new reference returned by the recursive call.
                        PyTuple_SET_ITEM(result, i++, decodeInline(fixture, each, k));
                    }
                    return result;
                }
                case StorageClass::EMBEDDED_SET: {
                    // A frozen set may be filled while nobody else has seen it. PySet_Add takes a
                    // reference of its own, so the member is released after each insertion.
                    PyObject *result = PyFrozenSet_New(nullptr);
                    for (const o_tuple_item &each : o_py_set::__const_ref(payload).set()) {
                        PyObject *member = decodeInline(fixture, each, k);
                        PySet_Add(result, member);
                        Py_DECREF(member);
                    }
                    return result;
                }
                case StorageClass::EMBEDDED_DICT: {
                    PyObject *result = PyDict_New();
                    for (const o_dict_pair &pair : o_py_dict::__const_ref(payload).dict()) {
                        PyObject *key = decodeInline(fixture, pair.key(), k);
                        PyObject *value = decodeInline(fixture, pair.value(), k);
                        // The dictionary keeps its own references to key and value, so both local
                        // ones are given back below.
                        PyDict_SetItem(result, key, value);
                        Py_DECREF(key);
                        Py_DECREF(value);
                    }
                    return result;
                }
                default: return test::decodePackedItem(item);
            }
        }

        // Makes instances of the test's type in its prefix, for Python code.
        struct InstanceMaker
        {
            static inline PyTypeObject *s_type = nullptr;
            // A plain C function has no closure, so the type and the prefix are kept in static
            // members. Only one pair can be active: a second call of function() redirects
            // functions handed out earlier. The prefix is held by pointer and must outlive the
            // calls.
            static inline swine_ptr<Fixture> *s_fixture = nullptr;

            static PyObject *make(PyObject *, PyObject *) { return test::newTestImmutable(s_type, *s_fixture); }

            // `make_j()` for Python code, making instances of the type in the prefix.
            static PyObject *function(PyTypeObject *type, swine_ptr<Fixture> &fixture)
            {
                s_type = type;
                s_fixture = &fixture;
                // Python keeps a pointer to the method definition for as long as the function
                // lives, so the definition must not be a local that ends with this call.
                static PyMethodDef maker = {"make_j", make, METH_NOARGS, nullptr};
                return PyCFunction_New(&maker, nullptr);
            }
        };

        // Random nested values, unmaterialised instances among them, packed
        // inline into roots: each inline field reads back equal to what was
        // assigned, and every record is exactly the size its layout says.
        TEST_F(ImmutableTest, SeededRandomValuesWithInstancesReadBackFromTheirRecords)
        {
            PyTypeObject *J = type("imm.RandJ");
            PyTypeObject *R = type("imm.RandRoot");
            bind("RandJ", reinterpret_cast<PyObject *>(J));
            PyRef make_j(InstanceMaker::function(J, m_fixture));
            bind("make_j", make_j.get());
            // The function _norm has to mirror decodeInline: instances become ('J', value), lists
            // become tuples and sets become frozen sets. A change to one needs the same change to
            // the other. The generator is seeded, so a failing round can be repeated, and the
            // scalars include the edges of the 32-bit and 64-bit ranges and texts with a zero
            // character.
            test::pyExec(R"(
import random
def _norm(v):
    if isinstance(v, RandJ):
        return ('J', _norm(v.k))
    if isinstance(v, (list, tuple)):
        return tuple(_norm(x) for x in v)
    if isinstance(v, (set, frozenset)):
        return frozenset(_norm(x) for x in v)
    if isinstance(v, dict):
        return {_norm(k): _norm(x) for k, x in v.items()}
    return v
def _scalar(r):
    c = r.randrange(7)
    if c == 0: return None
    if c == 1: return r.random() < 0.5
    if c == 2: return r.choice([0, 127, 2**32 - 1, 2**32, -1, -2**63, 2**63 - 1])
    if c == 3: return r.choice([0.0, -0.0, 2.5])
    if c == 4: return ''.join(r.choice(['a', '\0', '\u00e9', '\u4e2d']) for _ in range(r.randrange(5)))
    if c == 5: return bytes(r.randrange(256) for _ in range(r.randrange(4)))
    return r.randrange(1000)
def _instance(r, depth):
    j = make_j()
    j.k = _value(r, depth - 1) if depth > 0 and r.random() < 0.3 else _scalar(r)
    return j
def _value(r, depth):
    if depth <= 0 or r.random() < 0.3:
        return _instance(r, depth) if r.random() < 0.3 else _scalar(r)
    c = r.randrange(4)
    n = r.randrange(4)
    if c == 0: return tuple(_value(r, depth - 1) for _ in range(n))
    if c == 1: return [_value(r, depth - 1) for _ in range(n)]
    if c == 2: return {_scalar(r) if r.random() < 0.7 else _instance(r, 0) for _ in range(n)}
    return {_scalar(r): _value(r, depth - 1) for _ in range(n)}
_rng = random.Random(3616)
)");
            PyRef norm(test::pyEval("_norm"));
            auto &factory = m_fixture->m_resource_manager.select<ClassFactory>();
            int inline_fields = 0;
            for (int round = 0; round < 40; ++round) {
                PyObject *root = make(R, {});
                std::vector<std::pair<std::string, python::py_object>> expected;
                for (int f = 0; f < 4; ++f) {
                    const std::string name = "f" + std::to_string(f);
                    PyRef value(test::pyEval("_value(_rng, 3)"));
                    // Hashable members only reach sets; a value with a dict key
                    // that cannot be hashed is not generated.
                    expected.emplace_back(name, python::py_object(PyObject_CallOneArg(norm.get(), value.get())));
                    setAttr(root, name.c_str(), value.get());
                }
                test::storeTestMemo(root);
                const ObjectImmutableImpl &object = part(root);
                const o_immutable_object &record = *object.getData();
                // Checked in each round, because a wrong size would make the field comparisons
                // below misleading.
                ASSERT_EQ(record.sizeOf(), object.getRecordSize());
                const MemberID k = classOf(m_fixture, J)->findField("k").first;
                for (const auto &[name, want] : expected) {
                    const FieldID field_id = object.findField(name.c_str()).first.get(0);
                    const o_tuple_item *item = record.variableValue(field_id.getIndex());
                    // Fields held in the tables have no inline item, and plain texts and bytes are
                    // left to other tests. Only containers, instances and similar items are
                    // counted and compared.
                    if (!item || item->itemKind() == StorageClass::EMBEDDED_STRING ||
                        item->itemKind() == StorageClass::EMBEDDED_BYTES) {
                        continue;
                    }
                    ++inline_fields;
                    PyRef got(decodeInline(m_fixture, *item, k));
                    EXPECT_EQ(PyObject_RichCompareBool(got.get(), want.get(), Py_EQ), 1)
                        << round << " " << name << ": " << repr(got.get()) << " != " << repr(want.get());
                }
                (void)factory;
            }
            // Of the 160 fields made, more than 40 must have been compared. Otherwise a change
            // that stops values from being packed would let the test pass without checking
            // anything.
            EXPECT_GT(inline_fields, 40);
            test::pyExec("del _rng");
        }


        // A root holding values nested 30, 200 and 900 deep (dicts, lists, sets
        // beside them, instances inside instances (200 at most: each adds its
        // type tags to the root's count), and mixes) is measured and
        // written with each level measured once: its record is exactly its
        // measure and every field reads back equal.
        TEST_F(ImmutableTest, DeeplyNestedValuesAreEmbeddedAndReadBackEqual)
        {
            PyTypeObject *J = type("imm.DeepJ");
            PyTypeObject *R = type("imm.DeepRoot");
            PyRef make_j(InstanceMaker::function(J, m_fixture));
            bind("make_j", make_j.get());
            // deep(kind, n) -> (value, what decodeInline reads back)
            test::pyExec(R"(
def deep(kind, n):
    # A leaf instance when instances nest: its field k is then an instance
    # wherever it is set.
    v, want = (make_j(), ('J', None)) if kind == 'instance' else (0, 0)
    for i in range(n):
        k = kind if kind != 'mix' else ('dict', 'list', 'set', 'tuple', 'instance')[i % 5]
        if k == 'dict':
            # One pair: a collision bucket would hold a copy of the level below.
            v, want = {'k': v}, {'k': want}
        elif k == 'list':
            v, want = [i, v], (i, want)
        elif k == 'set':
            v, want = ({(i, 's'), i}, v), (frozenset({(i, 's'), i}), want)
        elif k == 'tuple':
            v, want = (v,), (want,)
        else:
            j = make_j()
            j.k = v
            v, want = j, ('J', want)
    return v, want
)");
            for (const char *kind : {"dict", "list", "set", "instance", "mix"}) {
                for (int depth : {30, 200, 900}) {
                    // Every embedded instance adds its type tags to the root's count.
                    if (std::string(kind) == "instance" && depth > 200) {
                        continue;
                    }
                    PyRef made(test::pyEval(std::string("deep('") + kind + "', " + std::to_string(depth) + ")"));
                    ASSERT_TRUE(made) << kind << " " << depth << ": " << test::pendingError();
                    const MemberID k = classOf(m_fixture, J)->findField("k").first;
                    PyObject *root = make(R, {});
                    // Borrowed from the pair, as is the expected value used further down, so made
                    // has to stay alive until the comparison is over.
                    setAttr(root, "v", PyTuple_GET_ITEM(made.get(), 0));
                    test::storeTestMemo(root);
                    const ObjectImmutableImpl &object = part(root);
                    const o_immutable_object &record = *object.getData();
                    // With nested values each level's size enters the size of the level above, so
                    // an error deep inside would show in this total.
                    ASSERT_EQ(record.sizeOf(), object.getRecordSize()) << kind << " " << depth;
                    const o_tuple_item *item = record.variableValue(object.findField("v").first.get(0).getIndex());
                    ASSERT_NE(item, nullptr) << kind << " " << depth;
                    PyRef got(decodeInline(m_fixture, *item, k));
                    ASSERT_TRUE(got) << kind << " " << depth << ": " << test::pendingError();
                    // The text of the value is added to a failure message only for shallow cases.
                    // At 200 or 900 levels it would be unreadable and would recurse once more
                    // through the whole value.
                    EXPECT_EQ(PyObject_RichCompareBool(got.get(), PyTuple_GET_ITEM(made.get(), 1), Py_EQ), 1)
                        << kind << " " << depth << (depth < 100 ? ": " + repr(got.get()) : std::string());
                }
            }
            test::pyExec("del deep");
        }

        // Reads every byte an item's layout names, nested payloads included.
        std::size_t touchItem(const o_tuple_item &item)
        {
            std::size_t sum = item.sizeOf();
            const std::byte *payload = item.payload() + 4;
            switch (item.itemKind()) {
                case StorageClass::EMBEDDED_STRING: return sum + item.stringPayload().size();
                case StorageClass::EMBEDDED_TUPLE:
                    for (const o_tuple_item &each : o_py_tuple::__const_ref(payload).tuple()) {
                        sum += touchItem(each);
                    }
                    return sum;
                case StorageClass::EMBEDDED_SET:
                    for (const o_tuple_item &each : o_py_set::__const_ref(payload).set()) {
                        sum += touchItem(each);
                    }
                    return sum;
                case StorageClass::EMBEDDED_DICT:
                    for (const o_dict_pair &pair : o_py_dict::__const_ref(payload).dict()) {
                        sum += touchItem(pair.key()) + touchItem(pair.value());
                    }
                    return sum;
                case StorageClass::EMBEDDED_OBJECT:
                    // An embedded instance is entered through its field map, whose pairs hold the
                    // inline fields. The fixed values are read separately by the caller.
                    for (const o_dict_pair &pair : reinterpret_cast<const o_embedded_object *>(payload)->field_map()) {
                        sum += touchItem(pair.key()) + touchItem(pair.value());
                    }
                    return sum;
                default: return sum;
            }
        }


        // Looks every member of a nested set, and every key of a nested dict or
        // field map, up again: the hash index and buckets of accepted bytes.
        void lookUpItem(const o_tuple_item &item)
        {
            const std::byte *payload = item.payload() + 4;
            switch (item.itemKind()) {
                case StorageClass::EMBEDDED_TUPLE:
                    for (const o_tuple_item &each : o_py_tuple::__const_ref(payload).tuple()) {
                        lookUpItem(each);
                    }
                    return;
                case StorageClass::EMBEDDED_SET: {
                    const o_set &set = o_py_set::__const_ref(payload).set();
                    for (const o_tuple_item &each : set) {
                        set.contains(each);
                        lookUpItem(each);
                    }
                    return;
                }
                case StorageClass::EMBEDDED_DICT: {
                    const o_dict &dict = o_py_dict::__const_ref(payload).dict();
                    for (const o_dict_pair &pair : dict) {
                        dict.get(pair.key());
                        lookUpItem(pair.key());
                        lookUpItem(pair.value());
                    }
                    return;
                }
                case StorageClass::EMBEDDED_OBJECT: {
                    const o_dict &map = reinterpret_cast<const o_embedded_object *>(payload)->field_map();
                    for (const o_dict_pair &pair : map) {
                        map.get(pair.key());
                        // Only the values are followed, as the keys of a field map are slots and
                        // not containers.
                        lookUpItem(pair.value());
                    }
                    return;
                }
                default: return;
            }
        }

        // Every byte of a stored record with nested containers and instances
        // damaged in turn: opening it either refuses with the decode or address
        // error (or the version or packed-field errors) or accepts bytes that read
        // back in place, and no byte outside the record is ever read.
        TEST_F(ImmutableTest, EveryDamagedByteOfARecordIsRefusedOrReadsWithinIt)
        {
            PyTypeObject *J = type("imm.Swept");
            PyTypeObject *R = type("imm.SweptRoot");
            // The fields are picked to bring many layouts into one record: a small and a larger
            // set, two dictionaries, an instance inside a tuple, and plain values in the tables.
            // Twelve and nine members give the hash parts enough entries to be worth damaging.
            PyObject *root = make(R, {{"n", "5"}, {"t", "'text'"}, {"s", "{1, 2, 3, 'a'}"},
                                      {"d", "{'k': (1, 2), 3: b'xy'}"}, {"b", "True"},
                                      {"w", "set(str(i) for i in range(12))"}, {"m", "{i: str(i) for i in range(9)}"}});
            PyObject *inner = make(J, {{"k", "(1, 'z')"}});
            PyRef pair(PyTuple_Pack(2, inner, Py_None));
            setAttr(root, "p", pair.get());
            test::storeTestMemo(root);
            const auto *begin = reinterpret_cast<const std::byte *>(part(root).getData());
            // A copy of the stored bytes. The damage is done to further copies, so the record in
            // the store stays as it is.
            const std::vector<std::byte> original(begin, begin + part(root).getRecordSize());
            // t, s, d, w, m and p inline.
            ASSERT_EQ(part(root).getData()->field_map().size(), 6u);
            int accepted = 0;
            int refused = 0;
            for (std::size_t at = 0; at < original.size(); ++at) {
                // Each byte is tried as 0x00, as 0xFF, as 0x80 and with its lowest bit turned. A
                // byte 0x05 becomes 0x00, 0xFF, 0x80 and 0x04. A fixed replacement can equal the
                // original byte, in which case nothing is damaged and the record is accepted; the
                // turned bit always differs.
                for (const unsigned flip : {0x00u, 0xFFu, 0x80u, 0x01u}) {
                    // A heap block of exactly the record's size for each variant, so a read past
                    // the end leaves the block and a memory checker can report it. A larger shared
                    // buffer would hide such a read.
                    std::unique_ptr<std::byte[]> bytes(new std::byte[original.size()]);
                    std::memcpy(bytes.get(), original.data(), original.size());
                    bytes[at] = flip == 0x01u ? (original[at] ^ std::byte {1}) : std::byte(flip);
                    const const_bounded_buf_t buf(safe_buf_t::m_bad_address, bytes.get(), bytes.get() + original.size());
                    try {
                        // The bounded buffer tells the decoder where the bytes end. This check has
                        // to pass before the record is used through an ordinary pointer, because
                        // the accessors after it do not get the limit.
                        o_immutable_object::safeSizeOf(buf);
                    } catch (const AbstractException &) {
                        ++refused;
                        continue;
                    }
                    ++accepted;
                    const auto &record = *reinterpret_cast<const o_immutable_object *>(bytes.get());
                    for (const o_dict_pair &pair : record.field_map()) {
                        touchItem(pair.key());
                        touchItem(pair.value());
                        record.field_map().get(pair.key());
                        lookUpItem(pair.value());
                    }
                    // Goes beyond the slots the record really has, so lookups of absent slots are
                    // run on damaged maps too.
                    for (std::uint32_t slot = 0; slot < 16; ++slot) {
                        record.variableValue(slot);
                    }
                    for (const std::uint64_t offset : record.getOffsetIndex()) {
                        // Asks for an offset next to a listed one, which makes the index search
                        // for something that is normally not there.
                        record.getOffsetIndex().contains(offset + 1);
                        const auto &embedded = *reinterpret_cast<const o_embedded_object *>(bytes.get() + offset);
                        for (std::uint32_t slot = 0; slot < 4; ++slot) {
                            try {
                                // A damaged table may name a value that cannot be decoded, and an
                                // exception is an accepted answer for that. What must not happen
                                // is a read outside the block.
                                embedded.fixedValue(slot, 0);
                            } catch (const AbstractException &) {
                            }
                            embedded.variableValue(slot);
                        }
                    }
                }
            }
            // Both outcomes have to occur. If everything was refused the reads above were not
            // exercised, and if everything was accepted the checks did nothing.
            EXPECT_GT(refused, 0);
            EXPECT_GT(accepted, 0);
            // Cut short at the allocation's end: always the address error, and
            // no byte past the cut read.
            for (std::size_t cut = 0; cut < original.size(); ++cut) {
                // A cut at 0 still allocates one byte, but the buffer's end is set to its start,
                // so the decoder sees an empty range. In the other cases the block ends exactly at
                // the cut.
                std::unique_ptr<std::byte[]> bytes(new std::byte[cut ? cut : 1]);
                std::memcpy(bytes.get(), original.data(), cut);
                const const_bounded_buf_t buf(safe_buf_t::m_bad_address, bytes.get(), bytes.get() + cut);
                EXPECT_EQ(test::messageOf<BadAddressException>([&] { o_immutable_object::safeSizeOf(buf); }),
                          "Invalid address access")
                    << "cut at " << cut;
            }
        }


        // A root without a language object (a handle of its own) hands the
        // instances it packs over as well: their handles going later release
        // nothing the record owns.
        TEST_F(ImmutableTest, ARootWithoutALanguageObjectTakesOverWhatItPacks)
        {
            PyTypeObject *J = type("imm.Handed");
            PyTypeObject *R = type("imm.HandedRoot");
            test::pyExec("handed_list = list(range(40))");
            PyRef keeper(test::newTestImmutable(J, m_fixture));
            test::storeTestMemo(keeper.get());
            auto round = [&] {
                // Made directly as the C++ part, with no Python object around it. It is owned
                // here, and its record has to be destroyed by an explicit call.
                auto root = std::make_unique<ObjectImmutableImpl>(classOf(m_fixture, R));
                PyObject *j = make(J, {{"items", "handed_list"}});
                root->setPreInit("j", j);
                FixtureLock lock(m_fixture);
                root->postInit(lock);
                // The embedded instance has lost its initializer, so what it collected now belongs
                // to the root's record.
                EXPECT_EQ(InitManager::instance.findInitializer(part(j)), nullptr);
                // The handle of the packed instance goes before the root is destroyed. If it still
                // believed it owned the list, it would release the list here and the root would
                // release it a second time.
                m_objects.clear();
                root->destroy();
            };
            round();
            const auto before0 = freeRoom(m_fixture, 0);
            const auto before1 = freeRoom(m_fixture, 1);
            round();
            EXPECT_EQ(freeRoom(m_fixture, 0), before0);
            EXPECT_EQ(freeRoom(m_fixture, 1), before1);
            test::pyExec("del handed_list");
        }


        // Inline values count in the class's schema as what they read back as (a
        // list as a tuple); dropping the record takes them off again.
        TEST_F(ImmutableTest, InlineValuesEnterAndLeaveTheSchemaWithTheirRecord)
        {
            PyTypeObject *R = type("imm.Schemed");
            auto type_class = classOf(m_fixture, R);
            // Collects the types the schema reports for one field. The callback is run for each
            // field of the class, and an unknown name leaves the result empty.
            auto typesOf = [&](const char *name) {
                std::vector<SchemaTypeId> found;
                type_class->getSchema([&](const std::string &field, SchemaTypeId, const std::vector<SchemaTypeId> &all) {
                    if (field == name) {
                        found = all;
                    }
                });
                return found;
            };
            PyObject *root = make(R, {{"t", "'abc'"}, {"l", "[1, 2]"}, {"n", "4"}});
            test::storeTestMemo(root);
            // The inline kinds do not show in the schema: a packed text counts as a string
            // reference and a packed list as a tuple, which are the types the stored forms have.
            EXPECT_EQ(typesOf("t"), std::vector<SchemaTypeId> {getSchemaTypeId(StorageClass::STRING_REF)});
            EXPECT_EQ(typesOf("l"), std::vector<SchemaTypeId> {getSchemaTypeId(StorageClass::TVX_TUPLE)});
            m_fixture->getLangCache().erase(part(root).getAddress());
            FixtureLock lock(m_fixture);
            part(root).dropInstance(lock);
            // The primary type's count is the instance count less the others': the
            // fields read as the table's field does once the record is gone.
            EXPECT_EQ(typesOf("t"), std::vector<SchemaTypeId> {getSchemaTypeId(StorageClass::STRING_REF)});
            EXPECT_EQ(typesOf("n"), std::vector<SchemaTypeId> {getSchemaTypeId(StorageClass::INT64)});
        }


        // ---- failures while the record is made ----

        // Materialises the root; "" when it got its record, else the failure's text.
        // A refused root has no record and keeps its initializer.
        std::string tryStore(PyObject *root)
        {
            auto &impl = MemoImmutableObject::of(root)->modifyExt();
            // The language object is set before postInit and cleared again on a refusal, so a
            // refused root is left as it was found.
            impl.setLangObject(root);
            auto fixture = impl.getFixture();
            std::string outcome;
            try {
                // The lock ends with the try block, so it is released before the update is
                // announced and the cache is filled.
                FixtureLock lock(fixture);
                impl.postInit(lock);
            } catch (const AbstractException &e) {
                outcome = e.getDesc();
                impl.setLangObject(nullptr);
            }
            if (outcome.empty()) {
                fixture->onUpdated();
                // Only a root with a record has an address to be cached under, so this belongs to
                // the success branch. A test that drops the root has to erase this entry first.
                fixture->getLangCache().add(impl.getAddress(), root);
            } else {
                EXPECT_TRUE(impl.isNull()) << outcome;
                EXPECT_NE(InitManager::instance.findInitializer(impl), nullptr) << outcome;
            }
            return outcome;
        }

        // Each allocation of materialising fails in turn: the root is refused with
        // the allocator's error and nothing kept; the last round succeeds, and its
        // drop gives everything back.
        TEST_F(ImmutableTest, AnAllocationFailingWhileTheRecordIsMadeLeavesNothingBehind)
        {
            PyTypeObject *J = type("imm.Starved");
            PyTypeObject *R = type("imm.StarvedRoot");
            test::pyExec("starved_list = list(range(40))");
            PyRef keeper(test::newTestImmutable(J, m_fixture));
            test::storeTestMemo(keeper.get());
            PyRef stored(test::newTestImmutable(J, m_fixture));
            test::storeTestMemo(stored.get());
            // The tag and reference counts of the instance the root refers to. A refused root must
            // give back whatever it had already added to them.
            const auto refs = part(stored.get()).getData()->m_base.getRefs();
            auto round = [&](int fail_at) {
                PyObject *j = make(J, {{"items", "starved_list"}, {"text", "'t' * 6000"}, {"d", "{1: 'a'}"}});
                // The three texts of 4090 characters are each short enough to be packed, which
                // takes the record above 12000 bytes, while the text of 5000 is stored separately.
                // Together with the two lists this spreads the allocations over several kinds of
                // records.
                PyObject *root = make(R, {{"own", "list(range(50))"}, {"long", "'u' * 5000"}, {"wide", "'v' * 4090"}, {"wider", "'w' * 4090"}, {"widest", "'x' * 4090"}});
                setAttr(root, "ref", stored.get());
                PyRef pair(PyTuple_Pack(3, j, j, stored.get()));
                setAttr(root, "pair", pair.get());
                std::string outcome;
                {
                    // Optional, because the round with -1 runs without any failure. The block ends
                    // right after the store, so the allocator works normally again when the record
                    // is dropped.
                    std::optional<test::FailingAllocatorScope> failing;
                    if (fail_at >= 0) {
                        failing.emplace(*m_fixture);
                        (*failing)->failAfter(fail_at);
                    }
                    outcome = tryStore(root);
                }
                if (outcome.empty()) {
                    m_fixture->getLangCache().erase(part(root).getAddress());
                    FixtureLock lock(m_fixture);
                    part(root).dropInstance(lock);
                } else {
                    EXPECT_EQ(outcome, "Allocator: out of memory\n") << "at " << fail_at;
                }
                // The tuple naming a stored instance is stored on its own, j with
                // it: the cache holds j's wrapper.
                if (!part(j).isNull()) {
                    m_fixture->getLangCache().erase(part(j).getAddress());
                }
                m_objects.clear();
                return outcome;
            };
            round(-1);
            const auto before0 = freeRoom(m_fixture, 0);
            const auto before1 = freeRoom(m_fixture, 1);
            int fail_at = 0;
            // The round runs inside the loop condition and the loop body checks its effects, so
            // the body is reached only after a failure. The first round that succeeds ends the
            // loop, which means fail_at has passed the last allocation the store makes.
            for (; fail_at < 64 && !round(fail_at).empty(); ++fail_at) {
                EXPECT_EQ(freeRoom(m_fixture, 0), before0) << "at " << fail_at;
                EXPECT_EQ(freeRoom(m_fixture, 1), before1) << "at " << fail_at;
                EXPECT_EQ(part(stored.get()).getData()->m_base.getRefs(), refs) << "at " << fail_at;
            }
            // Reaching 64 would mean that no round succeeded, and staying at 0 that no failure was
            // produced. In either case the checks in the loop would not cover what they claim.
            EXPECT_LT(fail_at, 64);
            EXPECT_GT(fail_at, 0);
            EXPECT_EQ(freeRoom(m_fixture, 0), before0);
            EXPECT_EQ(freeRoom(m_fixture, 1), before1);
            EXPECT_EQ(part(stored.get()).getData()->m_base.getRefs(), refs);
            test::pyExec("del starved_list");
        }

        // One instance packed into two roots: the first takes it over (it becomes
        // a view of its copy), the second is refused; nothing is lost or released
        // twice.
        TEST_F(ImmutableTest, AnInstancePackedIntoTwoRootsIsReleasedOnce)
        {
            PyTypeObject *J = type("imm.Shared");
            PyTypeObject *R = type("imm.SharedRoot");
            test::pyExec("shared_list = list(range(40))");
            PyRef keeper(test::newTestImmutable(J, m_fixture));
            test::storeTestMemo(keeper.get());
            auto round = [&] {
                PyObject *j = make(J, {{"items", "shared_list"}, {"text", "'t' * 6000"}});
                PyObject *first = make(R, {});
                PyObject *second = make(R, {});
                // Both roots hold the same tuple and through it the same instance. Neither has a
                // record when the values are assigned, so both count it as something to pack.
                PyRef one(PyTuple_Pack(1, j));
                setAttr(first, "one", one.get());
                setAttr(second, "one", one.get());
                EXPECT_EQ(tryStore(first), "");
                const std::string outcome = tryStore(second);
                for (PyObject *root : {first, second}) {
                    // The refused root has no record and is skipped. It still holds its
                    // initializer, which goes with the wrapper when the objects are cleared.
                    if (!part(root).isNull()) {
                        m_fixture->getLangCache().erase(part(root).getAddress());
                        FixtureLock lock(m_fixture);
                        part(root).dropInstance(lock);
                    }
                }
                m_objects.clear();
                return outcome;
            };
            // The outcome of this first round is not looked at; the second one is compared.
            round();
            const auto before0 = freeRoom(m_fixture, 0);
            const auto before1 = freeRoom(m_fixture, 1);
            // The first root made the instance a view of its copy, which no
            // other record packs.
            EXPECT_EQ(round(), "Expected a memo object\n");
            EXPECT_EQ(freeRoom(m_fixture, 0), before0);
            EXPECT_EQ(freeRoom(m_fixture, 1), before1);
            test::pyExec("del shared_list");
        }



        // An instance naming a stored instance, embedded twice: each copy counts
        // one reference on the stored one, and the drop gives both back.
        TEST_F(ImmutableTest, EachCopyOfAnEmbeddedInstanceCountsItsMemoReference)
        {
            PyTypeObject *J = type("imm.Naming");
            PyTypeObject *R = type("imm.NamingRoot");
            PyRef keeper(test::newTestImmutable(J, m_fixture));
            test::storeTestMemo(keeper.get());
            PyRef stored(test::newTestImmutable(J, m_fixture));
            test::storeTestMemo(stored.get());
            auto refsOf = [&] { return part(stored.get()).getData()->m_base.getRefs(); };
            const auto refs = refsOf();
            for (int round = 0; round < 2; ++round) {
                PyObject *j = make(J, {{"n", "1"}});
                setAttr(j, "ref", stored.get());
                PyObject *root = make(R, {});
                PyRef pair(PyTuple_Pack(2, j, j));
                setAttr(root, "pair", pair.get());
                ASSERT_EQ(tryStore(root), "");
                EXPECT_EQ(part(root).getData()->getOffsetIndex().size(), 2u);
                // Two copies of the instance lie in the record, and each names the stored one, so
                // the count rises by 2 although only one Python object held the reference.
                EXPECT_EQ(refsOf().second, refs.second + 2);
                m_fixture->getLangCache().erase(part(root).getAddress());
                {
                    FixtureLock lock(m_fixture);
                    part(root).dropInstance(lock);
                }
                m_objects.clear();
                // The whole pair is compared, tags as well as references. The second round shows
                // that the first one left nothing behind that would shift the counts.
                EXPECT_EQ(refsOf(), refs) << "round " << round;
            }
        }


        // The fields of the many-kinds root, name and source: the parent assigns
        // them, the child reads them back.
        const std::vector<std::pair<const char *, std::string>> &manyKinds()
        {
            // Built once and shared by reference. The order matters, since the child prints in
            // this order and the parent builds its expectation in the same way. The sources use
            // datetime and decimal, so both modules must be imported before the expressions are
            // evaluated.
            static const std::vector<std::pair<const char *, std::string>> fields = {
                {"small", "7"},
                {"wide", "2 ** 40"},
                {"low", "-(2 ** 63)"},
                {"top", "2 ** 63 - 1"},
                {"real", "-1.5"},
                {"yes", "True"},
                {"no", "False"},
                {"none", "None"},
                {"day", "datetime.date(2020, 1, 2)"},
                {"moment", "datetime.datetime(2020, 1, 2, 3, 4, 5)"},
                {"clock", "datetime.time(3, 4, 5)"},
                {"money", "decimal.Decimal('1.25')"},
                {"text", "'a\\0b\\u00e9\\u4e2d'"},
                {"long_text", "'q' * 5000"},
                {"raw", "b'x\\0y'"},
                {"long_raw", "b'z' * 5000"},
                {"pair", "(1, 'two', b'3', None, 2.5)"},
                {"members", "{1, 'a', (2, 3)}"},
                {"mapping", "{'k': (1, 2), 3: b'xy', 4.5: None}"},
            };
            return fields;
        }

        // A value as the child prints it: long texts and bytes by their length, a set by
        // its members' sorted texts (a set reads back as a frozen set).
        std::string shown(PyObject *value)
        {
            // The text 'q' * 5000 is shown as "len 5000", which keeps the lines passed between the
            // processes short.
            if ((PyUnicode_Check(value) || PyBytes_Check(value)) && PyObject_Length(value) > 100) {
                return "len " + std::to_string(PyObject_Length(value));
            }
            if (PyAnySet_Check(value)) {
                // The order of a set of texts can differ between two processes, so the members'
                // texts are sorted. For {1, 'a', (2, 3)} the result is set ["'a'", '(2, 3)', '1'],
                // the same for a set and a frozen set.
                PyRef members(test::pyEval("lambda s: 'set ' + repr(sorted(map(repr, s)))"));
                PyRef text(PyObject_CallFunctionObjArgs(members.get(), value, nullptr));
                return PyUnicode_AsUTF8(text.get());
            }
            PyRef text(PyObject_Repr(value));
            return PyUnicode_AsUTF8(text.get());
        }

        // What a child prints of the many-kinds root at TVX_IMM_ADDRESS: each field's
        // place and value, and the nested instance's fields.
        TEST_F(ImmutableTest, DISABLED_ChildReadsEveryKindOfField)
        {
            const char *address = std::getenv("TVX_IMM_ADDRESS");
            ASSERT_NE(address, nullptr);
            test::pyExec("import datetime, decimal");
            type("immkinds.Inner");
            type("immkinds.Root");
            ObjectImmutableImpl object(m_fixture, std::stoull(address));
            object.setType(object.unloadType());
            const o_immutable_object &record = *object.getData();
            for (const auto &[name, source] : manyKinds()) {
                const o_tuple_item *item = nullptr;
                for (const auto &location : object.findField(name).first) {
                    // Only a location with a second number of 0 is a whole slot that can carry an
                    // inline item; packed values share a slot and are left to the table branch.
                    // The first item found is kept.
                    if (location.second == 0 && !item) {
                        item = record.variableValue(location.first.getIndex());
                    }
                }
                if (item) {
                    PyRef value(test::decodePackedItem(*item));
                    std::cout << "field " << name << " inline " << shown(value.get()) << "\n";
                    continue;
                }
                // Anything without an inline item is read through get(), which finds it in the
                // tables or follows it to a stored string or bytes record.
                auto value = object.get(name);
                std::cout << "field " << name << " table " << shown(value.get()) << "\n";
            }
            const FieldID inner = object.findField("inner").first.get(0);
            const auto &embedded =
                *reinterpret_cast<const o_embedded_object *>(record.variableValue(inner.getIndex())->payload() + 4);
            auto &factory = m_fixture->m_resource_manager.select<ClassFactory>();
            const auto item = factory.getTypeByClassRef(embedded.getClassRef(), nullptr);
            // A selection of kinds read through the embedded record itself. The long text is
            // included because its value lies in a record outside the root, reached from inside an
            // embedded one.
            for (const char *name : {"wide", "real", "day", "money", "text", "long_text"}) {
                for (const auto &location : item.m_class->findField(name).first) {
                    if (auto value = ObjectImmutableImpl::tryGetEmbeddedField(m_fixture, nullptr, embedded,
                                                                              {location.first, location.second}, {})) {
                        std::cout << "inner " << name << " " << shown(value.get()) << "\n";
                        break;
                    }
                }
            }
            std::cout.flush();
        }

        TEST_F(ImmutableTest, AnotherProcessReadsEveryKindOfField)
        {
            test::pyExec("import datetime, decimal");
            PyTypeObject *J = type("immkinds.Inner");
            PyTypeObject *R = type("immkinds.Root");
            PyObject *root = make(R, manyKinds());
            setAttr(root, "inner", make(J, {{"wide", "2 ** 40"}, {"real", "-1.5"}, {"day", "datetime.date(2020, 1, 2)"},
                                            {"money", "decimal.Decimal('1.25')"}, {"text", "'a\\0b'"},
                                            {"long_text", "'q' * 5000"}}));
            // Stored and then committed before the child starts, as it reads the files.
            test::storeTestMemo(root);
            const std::uint64_t address = part(root).getAddress();
            m_ws->commit();
            setenv("TVX_IMM_ROOT", m_ws->root().c_str(), 1);
            setenv("TVX_IMM_ADDRESS", std::to_string(address).c_str(), 1);
            test::ChildProcess child({"/proc/self/exe", "--gtest_filter=ImmutableTest.DISABLED_ChildReadsEveryKindOfField",
                                      "--gtest_also_run_disabled_tests"});
            unsetenv("TVX_IMM_ROOT");
            unsetenv("TVX_IMM_ADDRESS");
            std::vector<std::string> lines;
            std::string all;
            for (std::string line = child.readLine(); !line.empty(); line = child.readLine()) {
                all += line + "\n";
                if (line.rfind("field ", 0) == 0 || line.rfind("inner ", 0) == 0) {
                    lines.push_back(line);
                }
            }
            child.closeInput();
            EXPECT_EQ(child.wait(), 0) << all;
            // Texts, bytes and containers small enough are inline, the rest in the
            // tables (the long ones as stored records).
            const std::set<std::string> inline_fields = {"text", "raw", "pair", "members", "mapping"};
            std::vector<std::string> expected;
            for (const auto &[name, source] : manyKinds()) {
                // The expectation is evaluated here from the same source text and printed by the
                // same function, so a difference can only come from storing and reading.
                PyRef value(test::pyEval(source));
                expected.push_back(std::string("field ") + name + (inline_fields.count(name) ? " inline " : " table ") +
                                   shown(value.get()));
            }
            // These values repeat those assigned to the inner instance above, in the order in
            // which the child asks for them. Both lists have to be changed together.
            for (const auto &[name, source] : std::vector<std::pair<const char *, const char *>> {
                     {"wide", "2 ** 40"}, {"real", "-1.5"}, {"day", "datetime.date(2020, 1, 2)"},
                     {"money", "decimal.Decimal('1.25')"}, {"text", "'a\\0b'"}, {"long_text", "'q' * 5000"}}) {
                PyRef value(test::pyEval(source));
                expected.push_back(std::string("inner ") + name + " " + shown(value.get()));
            }
            EXPECT_EQ(lines, expected) << all;
        }

        // A set and a dict of many unmaterialised instances: their buckets are
        // laid out from the written records, and every member is found again.
        TEST_F(ImmutableTest, SetsAndDictsOfManyInstancesFindEachMember)
        {
            PyTypeObject *J = type("imm.Member");
            PyTypeObject *R = type("imm.MemberRoot");
            for (int round = 0; round < 3; ++round) {
                PyObject *root = make(R, {});
                PyRef members(PySet_New(nullptr));
                PyRef mapping(PyDict_New());
                for (int i = 0; i < 12; ++i) {
                    PyObject *j = make(J, {{"k", std::to_string(i + 100 * round)}});
                    PySet_Add(members.get(), j);
                    PyRef key(PyLong_FromLong(i));
                    // The same instance goes into the set and the dictionary. It is packed once
                    // for each, which gives 12 + 12 = 24 listed offsets for 12 Python objects.
                    PyDict_SetItem(mapping.get(), key.get(), j);
                }
                setAttr(root, "s", members.get());
                setAttr(root, "d", mapping.get());
                ASSERT_EQ(tryStore(root), "");
                const o_immutable_object &record = *part(root).getData();
                EXPECT_EQ(record.getOffsetIndex().size(), 24u);
                std::size_t found = 0;
                for (const o_dict_pair &pair : record.field_map()) {
                    const o_tuple_item &value = pair.value();
                    const std::byte *payload = value.payload() + 4;
                    if (value.itemKind() == StorageClass::EMBEDDED_SET) {
                        const o_set &set = o_py_set::__const_ref(payload).set();
                        for (const o_tuple_item &each : set) {
                            found += set.contains(each) ? 1 : 0;
                        }
                    } else if (value.itemKind() == StorageClass::EMBEDDED_DICT) {
                        const o_dict &dict = o_py_dict::__const_ref(payload).dict();
                        for (const o_dict_pair &each : dict) {
                            // Compares addresses: the lookup must lead to the pair that the
                            // iteration visits and not to a copy of it in a bucket. Embedded
                            // instances are identified by their offset, so a copy would be
                            // another, unlisted instance.
                            found += dict.get(each.key()) == &each.value() ? 1 : 0;
                        }
                    }
                }
                EXPECT_EQ(found, 24u) << "round " << round;
                for (const std::uint64_t offset : record.getOffsetIndex()) {
                    // The index and the accessor have to agree for each entry, including the
                    // instances that lie deep inside a container.
                    EXPECT_NO_THROW(part(root).getEmbeddedObjectAtOffset(offset));
                }
            }
        }

        // Instances naming a stored instance, members of an inline set and values
        // of an inline dict (some in collision buckets): the drop releases each
        // once, through the items and pairs only.
        TEST_F(ImmutableTest, InstancesInSetsAndDictsReleaseTheirReferencesOnce)
        {
            PyTypeObject *J = type("imm.Referring");
            PyTypeObject *R = type("imm.ReferringRoot");
            PyRef keeper(test::newTestImmutable(J, m_fixture));
            test::storeTestMemo(keeper.get());
            PyRef stored(test::newTestImmutable(J, m_fixture));
            test::storeTestMemo(stored.get());
            auto refsOf = [&] { return part(stored.get()).getData()->m_base.getRefs(); };
            const auto refs = refsOf();
            for (int round = 0; round < 2; ++round) {
                PyObject *root = make(R, {});
                PyRef members(PySet_New(nullptr));
                PyRef mapping(PyDict_New());
                for (int i = 0; i < 24; ++i) {
                    PyObject *j = make(J, {{"k", std::to_string(i)}});
                    setAttr(j, "ref", stored.get());
                    // The first twelve go into the set and the rest into the dictionary under
                    // key12 to key23, so no instance is packed twice here.
                    if (i < 12) {
                        PySet_Add(members.get(), j);
                    } else {
                        PyRef key(PyUnicode_FromFormat("key%d", i));
                        PyDict_SetItem(mapping.get(), key.get(), j);
                    }
                }
                setAttr(root, "s", members.get());
                setAttr(root, "d", mapping.get());
                ASSERT_EQ(tryStore(root), "");
                EXPECT_EQ(part(root).getData()->getOffsetIndex().size(), 24u);
                // One reference for each of the 24 packed instances. Copies of pairs in collision
                // buckets add none, otherwise the rise would be larger.
                EXPECT_EQ(refsOf().second, refs.second + 24);
                m_fixture->getLangCache().erase(part(root).getAddress());
                {
                    FixtureLock lock(m_fixture);
                    part(root).dropInstance(lock);
                }
                m_objects.clear();
                // A release that also walked the buckets would take off too much and leave the
                // count below its start. One that missed some items would leave it above.
                EXPECT_EQ(refsOf(), refs) << "round " << round;
            }
        }
    }
}
