/*
 * Tests the tag manager against real prefixes: the empty manager, refusal for read-only objects,
 * type tags on the first add, marking of changed prefixes and a failure in mid-walk. The tests
 * look at two separate signs of a change, the updates pending in a tag index and the updated flag
 * of a prefix, since a failed walk can leave the first without the second.
 */
#include <gtest/gtest.h>

#include <Python.h>

#include <cstdint>
#include <memory>
#include <string>

#include "bindings/python/MemoTypeDecoration.hpp"
#include "bindings/python/PyToolkit.hpp"
#include "bindings/python/PyTypeManager.hpp"
#include "core/exception/Exceptions.hpp"
#include "object_model/class/Class.hpp"
#include "object_model/tags/ObjectTagManager.hpp"
#include "object_model/tags/TagIndex.hpp"
#include "support/PyEval.hpp"
#include "support/TagBench.hpp"
#include "support/TestMemoTypes.hpp"
#include "support/expect_throw.hpp"
#include "workspace/Fixture.hpp"

namespace tvx::object_model
{
    namespace
    {

        using python::PyToolkit;
        using test::PyRef;

        // Adds a prefix reopened read-only to the bench; its handle lives in m_read_only so that
        // the object loaded from it stays usable through the test.
        class ObjectTagManagerTest : public test::TagBench
        {
        protected:
            // A stored instance of a prefix opened read-only afterwards.
            PyObject *readOnlyObject()
            {
                auto fixture = m_ws->open("ro");
                PyObject *made = make(fixture);
                // Address and instance id are read while the object is alive, because they are all
                // that is left to load it by once the prefix has been closed and reopened.
                const std::uint64_t address = addressOf(made);
                const auto id = static_cast<std::uint16_t>(uniqueOf(made) & UniqueAddress::INSTANCE_ID_MASK);
                // A tag (beside its type tag) keeps it stored once Python lets it go.
                PyRef keep_tag(PyUnicode_FromString("keep"));
                PyObject *args[] = {keep_tag.get()};
                ObjectTagManager(&made, 1).add(args, 1);
                m_ws->commit();
                // Taken off the bench's list because its reference is given back on the next line.
                // This relies on `make` having put the object last.
                m_held.pop_back();
                Py_DECREF(made);
                // The read/write handle is dropped before the prefix is closed, and only then is
                // the prefix opened again in the other mode.
                fixture.reset();
                m_ws->closePrefix("ro");
                m_read_only = m_ws->open("ro", AccessType::READ_ONLY);
                PyObject *loaded = PyToolkit::unloadObject(m_read_only, address, type(), id, {}).steal();
                m_held.push_back(loaded);
                return loaded;
            }

            // Lets go of the read-only fixture before the base class takes the bench down.
            void TearDown() override
            {
                m_read_only.reset();
                TagBench::TearDown();
            }

            swine_ptr<Fixture> m_read_only;
        };

        TEST_F(ObjectTagManagerTest, AManagerOfNoObjectDoesNothing)
        {
            PyRef x(PyUnicode_FromString("x"));
            PyObject *tags_args[] = {x.get()};
            // Raw storage with the manager's size and alignment, as makeNew constructs in place.
            // The destructor call at the end of the test is needed for the same reason.
            alignas(ObjectTagManager) unsigned char memory[sizeof(ObjectTagManager)];
            ObjectTagManager::makeNew(memory, nullptr, 0);
            auto &manager = *reinterpret_cast<ObjectTagManager *>(memory);
            EXPECT_TRUE(manager.isEmpty());
            manager.add(tags_args, 1);
            manager.remove(tags_args, 1);
            EXPECT_TRUE(tags().empty());
            manager.~ObjectTagManager();
        }

        // Refused before anything is buffered, for add and remove alike.
        TEST_F(ObjectTagManagerTest, AnObjectOfAReadOnlyPrefixRefusesTheWholeManager)
        {
            PyObject *writable = make();
            PyObject *read_only = readOnlyObject();
            // The writable object stands first on purpose: a walk that met the read-only one only
            // on its way would already have buffered a tag for it.
            PyObject *objects[] = {writable, read_only};
            ObjectTagManager manager(objects, 2);
            EXPECT_EQ(manager.getAccessType(), AccessType::READ_ONLY);
            PyRef x(PyUnicode_FromString("x"));
            PyObject *tags_args[] = {x.get()};
            EXPECT_EQ(test::descOf<InputException>([&] { manager.add(tags_args, 1); }),
                      "ObjectTagManager: cannot add tags to read-only object\n");
            EXPECT_EQ(test::descOf<InputException>([&] { manager.remove(tags_args, 1); }),
                      "ObjectTagManager: cannot add tags to read-only object\n");
            EXPECT_TRUE(tags().empty());
            // No pending update for the writable object shows that the refusal came before the
            // walk.
            EXPECT_EQ(tagsOf(m_a).isPendingUpdate(UniqueAddress(uniqueOf(writable))), false);
        }

        // The first add gives an object without tag references its type tags,
        // even for a class without default tags; a second add does not again.
        TEST_F(ObjectTagManagerTest, TheFirstAddGivesTheTypeTagsOnce)
        {
            // A class marked NO_DEFAULT_TAGS, so the type tag expected below can only come from
            // the manager's first add.
            PyTypeObject *plain_type = test::makeTestMemoType("tagman.Plain", test::TestMemoKind::MUTABLE);
            PyToolkit::getTypeManager().addMemoType(
                plain_type, nullptr,
                python::MemoTypeDecoration(nullptr, nullptr, nullptr, nullptr, {},
                                           {python::MemoOptions::NO_DEFAULT_TAGS}, nullptr, {}));
            PyObject *obj = test::newTestMemo(plain_type, m_a);
            test::storeTestMemo(obj);
            PyRef keep(obj);
            const auto type_class = classOf(m_a, plain_type);
            ASSERT_FALSE(type_class->assignDefaultTags());
            PyObject *objects[] = {obj};
            ObjectTagManager manager(objects, 1);
            PyRef x(PyUnicode_FromString("x"));
            PyObject *tags_args[] = {x.get()};
            manager.add(tags_args, 1);
            // The class address was buffered as a tag, which shows as a pending batch operation.
            // The flush then writes it, so that the index can be read by the class key.
            EXPECT_FALSE(tags().getBatchOperationTypes().empty());
            tags().flush();
            const TagAddress class_key(std::uint64_t(type_class->getAddress()));
            EXPECT_EQ(valuesOrEmpty(m_a, class_key), std::vector<std::uint64_t> {uniqueOf(obj)});
            // Two references: "x" and the class's own type tag.
            EXPECT_EQ(tagRefsOf(obj), 2u);
            PyRef y(PyUnicode_FromString("y"));
            PyObject *more[] = {y.get()};
            manager.add(more, 1);
            // The flush emptied the batches, so a type tag given again by the second add would
            // show up here.
            EXPECT_TRUE(tags().getBatchOperationTypes().empty());
            // A new manager sees the tag references: nothing again either.
            ObjectTagManager second(objects, 1);
            // Built after the first flush, when the object already has two references, so its
            // type-tag flag starts true.
            second.add(more, 1);
            EXPECT_TRUE(tags().getBatchOperationTypes().empty());
            tags().flush();
            // Three references: "x", the type tag and "y". Adding "y" through both managers counts
            // once.
            EXPECT_EQ(tagRefsOf(obj), 3u);
            Py_DECREF(plain_type);
        }

        // Every change marks, so that a manager used again after a commit is seen
        // by the auto-commit thread again.
        TEST_F(ObjectTagManagerTest, EverySuccessfulChangeMarksEachPrefix)
        {
            // Two objects share one prefix and the third lies in another, so one call has to mark
            // both prefixes.
            PyObject *first = make(m_a);
            PyObject *second = make(m_a);
            PyObject *third = make(m_b);
            // Making the objects changed the prefixes; the commit clears the flags so that what
            // follows is due to the manager.
            m_ws->commit();
            ASSERT_FALSE(m_a->isUpdated());
            ASSERT_FALSE(m_b->isUpdated());
            PyObject *objects[] = {first, second, third};
            ObjectTagManager manager(objects, 3);
            PyRef x(PyUnicode_FromString("x"));
            PyObject *tags_args[] = {x.get()};
            // None of the objects was given "x", yet both prefixes are marked: marking follows a
            // call that succeeded, not a tag that was really taken away.
            manager.remove(tags_args, 1);
            EXPECT_TRUE(m_a->isUpdated());
            EXPECT_TRUE(m_b->isUpdated());
            m_ws->commit();
            ASSERT_FALSE(m_a->isUpdated());
            // The same manager is used across the commit, so marking just once in its lifetime
            // would fail here.
            manager.add(tags_args, 1);
            EXPECT_TRUE(m_a->isUpdated());
            EXPECT_TRUE(m_b->isUpdated());
        }

        // A tag refused for one object: those before keep their changes, those
        // after are not touched, and no prefix is marked.
        TEST_F(ObjectTagManagerTest, ARefusedTagStopsAtTheObjectItMeets)
        {
            PyObject *in_b = make(m_b);
            PyObject *in_a = make(m_a);
            PyObject *later = make(m_b);
            m_ws->commit();
            // The order b, a, b puts the refusing object in the middle, with one entry before it
            // and one after it to compare.
            PyObject *objects[] = {in_b, in_a, later};
            ObjectTagManager manager(objects, 3);
            // An object of b is a short tag in b and a long tag in a; inside a
            // list it is refused in a.
            PyRef list(PyList_New(0));
            PyList_Append(list.get(), in_b);
            PyObject *tags_args[] = {list.get()};
            EXPECT_EQ(test::descOf<InputException>([&] { manager.add(tags_args, 1); }),
                      "Unable to add foreign tag\n");
            // The first object keeps its buffered tag and the last has none, which shows where the
            // walk stopped. Prefix b stays unmarked even though its index now holds a pending
            // update.
            EXPECT_TRUE(tagsOf(m_b).isPendingUpdate(UniqueAddress(uniqueOf(in_b))));
            EXPECT_FALSE(tagsOf(m_b).isPendingUpdate(UniqueAddress(uniqueOf(later))));
            EXPECT_FALSE(m_a->isUpdated());
            EXPECT_FALSE(m_b->isUpdated());
        }

    }
}
