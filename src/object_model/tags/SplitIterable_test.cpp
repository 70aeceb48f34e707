/*
 * Checks queries that split their results, in two forms: by tag, where an observer names the tag
 * that matched each object, and by snapshot, where each object comes as a tuple of its versions.
 * The shared fixture makes three objects with overlapping tags A and B. The tag tests join an OR
 * node over those tags with the object query and walk the result together with its decorations.
 * The snapshot test builds a SplitIterable over an older view and the head, then closes the view.
 */
#include <gtest/gtest.h>

#include <Python.h>

#include <string>
#include <utility>
#include <vector>

#include "bindings/python/PyToolkit.hpp"
#include "bindings/python/PyWorkspace.hpp"
#include "bindings/python/iter/PyObjectIterable.hpp"
#include "core/collections/full_text/FT_JoinANDIterator.hpp"
#include "core/exception/Exceptions.hpp"
#include "object_model/tags/OR_QueryObserver.hpp"
#include "object_model/tags/ObjectIterable.hpp"
#include "object_model/tags/ObjectIterator.hpp"
#include "object_model/tags/SplitIterable.hpp"
#include "object_model/tags/TagIndex.hpp"
#include "support/PyEval.hpp"
#include "support/QueryWorkspace.hpp"
#include "support/expect_throw.hpp"
#include "workspace/Fixture.hpp"
#include "workspace/Workspace.hpp"
#include "workspace/WorkspaceView.hpp"

namespace tvx::object_model
{
    namespace
    {

        using QueryIterator = ObjectIterable::QueryIterator;
        // (object, decoration text) per item.
        using Items = std::vector<std::pair<PyObject *, std::string>>;

        constexpr std::uint64_t KEY_A = 0x10000;
        constexpr std::uint64_t KEY_B = 0x20000;

        // Object 1 carries both tags, which makes it the one whose result depends on the exclusive
        // flag.
        class SplitTest : public test::QueryTest
        {
        protected:
            void SetUp() override
            {
                test::QueryTest::SetUp();
                m_ws = std::make_unique<test::QueryWorkspace>();
                m_fixture = m_ws->open("q");
                m_objects = m_ws->make(m_fixture, 3);
                // Object 0 carries A, object 1 both, object 2 B.
                auto &tags = m_fixture->m_resource_manager.select<TagIndex>();
                tags.addTag(m_objects[0], TagAddress(KEY_A));
                tags.addTag(m_objects[1], TagAddress(KEY_A));
                tags.addTag(m_objects[1], TagAddress(KEY_B));
                tags.addTag(m_objects[2], TagAddress(KEY_B));
                // addTag only buffers. The tests read the base index directly through
                // makeIterator, so the changes must be applied first.
                tags.flush();
            }

            void TearDown() override
            {
                // The fixture reference is let go before the workspace it came from is destroyed.
                m_fixture = {};
                m_ws.reset();
                test::QueryTest::TearDown();
            }

            TagIndex &tags() { return m_fixture->m_resource_manager.select<TagIndex>(); }

            // The split of all three objects by A then B.
            ObjectIterable split(bool exclusive)
            {
                // The builder returns a pair: the OR node, which goes into the query, and the
                // observer, which reads the label of the node's current match. They belong
                // together, so the node must end up in the same query the observer is passed with.
                OR_QueryObserverBuilder builder(exclusive);
                builder.add(tags().getBaseIndexShort().makeIterator(TagAddress(KEY_A), -1),
                            python::py_object(PyUnicode_FromString("a")));
                builder.add(tags().getBaseIndexShort().makeIterator(TagAddress(KEY_B), -1),
                            python::py_object(PyUnicode_FromString("b")));
                // A label without an iterator. It matches no object, so "none" is not expected in
                // the results below.
                builder.add(nullptr, python::py_object(PyUnicode_FromString("none")));
                auto [node, observer] = builder.release(-1);
                std::unique_ptr<QueryIterator> query;
                // The flag is a template argument of the join, so the two modes need separate
                // types and the branches cannot be merged into one call.
                if (exclusive) {
                    FT_ANDIteratorFactory<UniqueAddress, true, UniqueAddress> join;
                    join.add(std::move(node));
                    join.add(test::QueryWorkspace::queryOf(m_objects));
                    query = join.release(-1);
                } else {
                    FT_ANDIteratorFactory<UniqueAddress, false, UniqueAddress> join;
                    join.add(std::move(node));
                    join.add(test::QueryWorkspace::queryOf(m_objects));
                    query = join.release(-1);
                }
                ObjectIterable::ObserverList observers;
                observers.push_back(std::move(observer));
                return ObjectIterable(m_fixture, std::move(query), {}, {}, std::move(observers));
            }

            // Collects each object with its single decoration. The object pointers are borrowed
            // and outlive the item they came from, so they serve for comparison with m_objects,
            // whose objects the workspace made.
            static Items walk(const ObjectIterable &iterable)
            {
                Items items;
                auto iterator = iterable.iter();
                while (auto item = iterator->next()) {
                    // One observer was given to the query, hence one decorator per item. The label
                    // is read before the next call of next(), while the iterator still stands on
                    // this item.
                    EXPECT_EQ(iterator->getDecorators().size(), 1u);
                    items.emplace_back(item.get(), PyUnicode_AsUTF8(iterator->getDecorators()[0]));
                }
                return items;
            }

            std::unique_ptr<test::QueryWorkspace> m_ws;
            swine_ptr<Fixture> m_fixture;
            std::vector<PyObject *> m_objects;
        };

        TEST_F(SplitTest, EachItemNamesTheTagThatMatched)
        {
            PyObject *o0 = m_objects[0];
            PyObject *o1 = m_objects[1];
            PyObject *o2 = m_objects[2];
            // The walk runs with direction -1, so object 2 comes first. Object 1 matches both tags
            // but appears once, under "b".
            EXPECT_EQ(walk(split(true)), (Items {{o2, "b"}, {o1, "b"}, {o0, "a"}}));
            // Without exclusion an object with both tags comes once per tag.
            const Items repeated = walk(split(false));
            // Two objects under A and two under B make four matches for three objects.
            ASSERT_EQ(repeated.size(), 4u);
            EXPECT_EQ(repeated[0], (std::pair<PyObject *, std::string> {o2, "b"}));
            EXPECT_EQ(repeated[1].first, o1);
            EXPECT_EQ(repeated[2].first, o1);
            // Which of the two labels comes first for object 1 is left open. The test asks only
            // that they differ.
            EXPECT_NE(repeated[1].second, repeated[2].second);
            EXPECT_EQ(repeated[3], (std::pair<PyObject *, std::string> {o0, "a"}));
        }

        // Through Python: decorated items come as (object, decoration) tuples.
        TEST_F(SplitTest, PythonIterationYieldsDecoratedTuples)
        {
            test::PyRef result(python::makePyObjectIterable(std::make_shared<ObjectIterable>(split(true), SliceDef())));
            test::PyRef items(PySequence_List(result.get()));
            ASSERT_TRUE(items.get());
            ASSERT_EQ(PyList_GET_SIZE(items.get()), 3);
            for (Py_ssize_t i = 0; i < 3; ++i) {
                PyObject *item = PyList_GET_ITEM(items.get(), i);
                ASSERT_TRUE(PyTuple_Check(item));
                ASSERT_EQ(PyTuple_GET_SIZE(item), 2);
                // The list is in descending order: index 0 is object 2 and index 2 is object 0.
                EXPECT_EQ(PyTuple_GET_ITEM(item, 0), m_objects[std::size_t(2 - i)]);
            }
            EXPECT_STREQ(PyUnicode_AsUTF8(PyTuple_GET_ITEM(PyList_GET_ITEM(items.get(), 2), 1)), "a");
        }

        TEST_F(SplitTest, DerivedResultsKeepTheDecorations)
        {
            const ObjectIterable source = split(true);
            // Starting at position 1 skips object 2. The labels of the remaining two must still
            // fit their objects, which shows that the observer follows the copied query.
            const ObjectIterable sliced(source, SliceDef {1, SliceDef::NO_STOP, 1});
            EXPECT_EQ(walk(sliced), (Items {{m_objects[1], "b"}, {m_objects[0], "a"}}));
            // In CPython id() is the object's address, so the pointer printed as a decimal number
            // identifies object 1 inside the Python function.
            test::pyExec("def not_o1(o):\n    return id(o) != " +
                         std::to_string(reinterpret_cast<std::uintptr_t>(m_objects[1])) + "\n");
            test::PyRef filter(test::pyEval("not_o1"));
            const ObjectIterable filtered(source, ObjectIterable::FilterList {python::py_object::fromBorrowed(filter.get())});
            EXPECT_EQ(walk(filtered), (Items {{m_objects[2], "b"}, {m_objects[0], "a"}}));
            // A split of a derived one: its observer is rebased once more.
            const ObjectIterable again(filtered, SliceDef {0, 1, 1});
            // With stop 1 the slice ends after one item: the position goes from 0 to 1 and meets
            // the stop.
            EXPECT_EQ(walk(again), (Items {{m_objects[2], "b"}}));
        }

        TEST_F(SplitTest, AnObserverOverAnotherTreeIsRefused)
        {
            OR_QueryObserverBuilder builder(true);
            builder.add(tags().getBaseIndexShort().makeIterator(TagAddress(KEY_A), -1),
                        python::py_object(PyUnicode_FromString("a")));
            auto [node, observer] = builder.release(-1);
            auto other = test::QueryWorkspace::queryOf(m_objects);
            // The other query does not contain the node this observer was built with, so rebasing
            // has nothing to attach to and throws.
            EXPECT_EQ(test::messageOf<InternalException>([&] { observer->rebase(*other); }),
                      "Split query decoration not found");
            // The node's current key comes from an iterator it was given: found.
            EXPECT_EQ(std::string(PyUnicode_AsUTF8(observer->getDecoration())), "a");
            // A builder without any entries gives a null node but still an observer, which then
            // has no match to name.
            OR_QueryObserverBuilder empty(false);
            auto [none, blind] = empty.release(-1);
            EXPECT_EQ(none, nullptr);
            EXPECT_EQ(test::messageOf<InternalException>([&] { blind->getDecoration(); }),
                      "Split query decoration not found");
        }

        TEST_F(SplitTest, ASnapshotSplitLoadsEachObjectInEachSnapshot)
        {
            // Commits the three objects first, so that the older state opened below already
            // contains them.
            m_ws->commit();
            auto &workspace = python::PyToolkit::m_py_workspace.getWorkspace();
            // Taken before the extra object is made and committed, so the view opened from it does
            // not contain that object.
            const std::uint64_t before = m_fixture->getPrefix().getStateNum(false) - 1;
            auto newer = m_ws->make(m_fixture, 1);
            m_ws->commit();
            auto view = workspace.getWorkspaceView(before, {});
            swine_ptr<Fixture> old = view->getFixture(m_fixture->getUUID());
            // The list order decides the tuple order: the old view fills element 0, the head
            // element 1.
            const SplitIterable split(m_fixture, {old, m_fixture}, test::QueryWorkspace::queryOf(m_objects));
            auto iterator = split.iter();
            for (std::size_t i = 0; i < 3; ++i) {
                auto item = iterator->next();
                ASSERT_TRUE(PyTuple_Check(item.get()));
                ASSERT_EQ(PyTuple_GET_SIZE(item.get()), 2);
                // The head gives the live object; the snapshot its own.
                EXPECT_EQ(PyTuple_GET_ITEM(item.get(), 1), m_objects[2 - i]);
                // The snapshot loads its own instance of the object, so the pointer differs from
                // the live one even though the address in storage is the same.
                EXPECT_NE(PyTuple_GET_ITEM(item.get(), 0), m_objects[2 - i]);
            }
            // The end of the walk is a null item, not an exception.
            EXPECT_EQ(iterator->next().get(), nullptr);
            // The bytes are the query's: read back, a plain result.
            serial::Buffer bytes;
            split.serialize(bytes);
            auto at = bytes.cbegin();
            auto back = ObjectIterable::deserialize(m_fixture, at, bytes.cend());
            // The first item is the bare object and not a tuple, because the snapshot list is not
            // written.
            EXPECT_EQ(back->iter()->next().get(), m_objects[2]);
            // An object made after the snapshot cannot be loaded there.
            std::vector<PyObject *> all = m_objects;
            all.push_back(newer[0]);
            const SplitIterable with_new(m_fixture, {old, m_fixture}, test::QueryWorkspace::queryOf(all));
            // The first next() already fails: the newest object leads in this descending walk, and
            // the old view is loaded first.
            EXPECT_EQ(test::messageOf<InputException>([&] { with_new.iter()->next(); }),
                      "Invalid UUID or object has been deleted");
            // A closed snapshot.
            old = {};
            // The test's own strong reference is dropped before this, leaving the split with its
            // weak one.
            view->close(false);
            // The earlier iterator worked; a new one must lock both snapshots again and is refused
            // at construction.
            EXPECT_EQ(test::messageOf<InputException>([&] { split.iter(); }),
                      "ObjectIterator is no longer accessible (prefix or snapshot closed)");
        }

    }
}
