/*
 * Exercises the pool in two ways: alone, with iterators added by hand, and as the resource of an
 * open prefix, where Python iterators enter and leave it. The stand-alone tests check counts step
 * by step, so their statements depend on their order. The prefix test follows one Python iterator
 * through a commit, an explicit detach and the closing of its prefix, reading an item before and
 * after the commit to show that the position survives.
 */
#include <gtest/gtest.h>

#include <Python.h>

#include <memory>

#include "bindings/python/iter/PyObjectIterable.hpp"
#include "bindings/python/iter/PyObjectIterator.hpp"
#include "object_model/tags/ObjectIterable.hpp"
#include "object_model/tags/ObjectIterator.hpp"
#include "object_model/tags/ObjectIteratorPool.hpp"
#include "support/PyEval.hpp"
#include "support/QueryWorkspace.hpp"
#include "workspace/Fixture.hpp"

namespace tvx::object_model
{
    namespace
    {

        class ObjectIteratorPoolTest : public test::QueryTest
        {
        protected:
            void SetUp() override
            {
                test::QueryTest::SetUp();
                m_ws = std::make_unique<test::QueryWorkspace>();
                m_fixture = m_ws->open("q");
                m_objects = m_ws->make(m_fixture, 3);
            }

            void TearDown() override
            {
                m_fixture = {};
                m_ws.reset();
                test::QueryTest::TearDown();
            }

            // The prefix's own pool, as opposed to the local ones that two tests build.
            ObjectIteratorPool &pool() { return m_fixture->m_resource_manager.select<ObjectIteratorPool>(); }

            std::shared_ptr<ObjectIterable> iterable()
            {
                return std::make_shared<ObjectIterable>(m_fixture, test::QueryWorkspace::queryOf(m_objects));
            }

            std::unique_ptr<test::QueryWorkspace> m_ws;
            swine_ptr<Fixture> m_fixture;
            std::vector<PyObject *> m_objects;
        };

        TEST_F(ObjectIteratorPoolTest, DetachesOncePerPassAndForgetsTheDead)
        {
            ObjectIteratorPool pool;
            auto source = iterable();
            auto first = source->iter();
            auto second = source->iter();
            pool.add(first);
            pool.add(second);
            pool.add(first);
            pool.add(nullptr);
            // Two entries from four calls: the repeated iterator replaces its own entry and null
            // is ignored.
            EXPECT_EQ(pool.size(), 2u);
            EXPECT_EQ(pool.detach(7), 2u);
            EXPECT_EQ(pool.detach(7), 0u);
            EXPECT_EQ(pool.detach(8), 2u);
            const std::weak_ptr<ObjectIterator> weak = second;
            EXPECT_EQ(ObjectIteratorPool::getIterator(weak), second);
            // The pool and `weak` hold no strong reference, so this ends the iterator; its entry
            // stays in the map, expired, until cleanup counts and erases it.
            second.reset();
            EXPECT_EQ(ObjectIteratorPool::getIterator(weak), nullptr);
            EXPECT_EQ(pool.cleanup(), 1u);
            EXPECT_EQ(pool.cleanup(), 0u);
            EXPECT_EQ(pool.size(), 1u);
            pool.remove(first.get());
            pool.remove(nullptr);
            EXPECT_EQ(pool.size(), 0u);
            // Added again so that close has an entry to forget; the addition after it leaves the
            // size at 0.
            pool.add(first);
            pool.close();
            EXPECT_TRUE(pool.isClosed());
            EXPECT_EQ(pool.size(), 0u);
            pool.add(first);
            EXPECT_EQ(pool.size(), 0u);
        }

        // A detach pass that finds a dead iterator drops it and counts the live.
        TEST_F(ObjectIteratorPoolTest, ADetachPassDropsDeadEntries)
        {
            ObjectIteratorPool pool;
            auto source = iterable();
            auto live = source->iter();
            pool.add(live);
            // The temporary iterator dies at the end of this statement, leaving an expired entry:
            // the pass below counts 1 of 2 and erases the other.
            pool.add(source->iter());
            EXPECT_EQ(pool.detach(), 1u);
            EXPECT_EQ(pool.size(), 1u);
        }

        TEST_F(ObjectIteratorPoolTest, ThePrefixsPoolClosesWithThePrefixNotAtCommit)
        {
            ObjectIteratorPool &prefix_pool = pool();
            auto source = iterable();
            test::PyRef result(python::makePyObjectIterable(source));
            // Held through a pointer so that the test can drop the iterator at a chosen moment,
            // after the prefix is closed.
            auto iterator = std::make_unique<test::PyRef>(PyObject_GetIter(result.get()));
            ASSERT_TRUE(iterator->get());
            EXPECT_EQ(prefix_pool.size(), 1u);
            test::PyRef first(PyIter_Next(iterator->get()));
            // Results run by descending unique address, so the last object made comes first.
            EXPECT_EQ(first.get(), m_objects[2]);
            // A commit detaches the iterators (once) and keeps them.
            m_ws->commit();
            EXPECT_FALSE(prefix_pool.isClosed());
            EXPECT_EQ(prefix_pool.size(), 1u);
            test::PyRef second(PyIter_Next(iterator->get()));
            EXPECT_EQ(second.get(), m_objects[1]);
            // A separate pass from the commit's: the one iterator is still listed and is detached
            // again.
            EXPECT_EQ(m_fixture->detachIterators(), 1u);
            // A dead iterator leaves the pool.
            {
                test::PyRef other(PyObject_GetIter(result.get()));
                EXPECT_EQ(prefix_pool.size(), 2u);
            }
            EXPECT_EQ(prefix_pool.size(), 1u);
            // Closing the prefix closes its pool; the iterator then fails to load,
            // and dropping it raises nothing. (The test's hold keeps the closed
            // fixture, and so the pool, in memory.)
            m_ws->closePrefix("q");
            EXPECT_TRUE(prefix_pool.isClosed());
            EXPECT_EQ(prefix_pool.size(), 0u);
            EXPECT_EQ(PyIter_Next(iterator->get()), nullptr);
            EXPECT_EQ(test::pendingError(),
                      "RuntimeError: ObjectIterator is no longer accessible (prefix or snapshot closed)\n");
            // The iterable fails like its iterator: -1 is Python's error return for a length, with
            // the exception left pending.
            EXPECT_EQ(PyObject_Length(result.get()), -1);
            EXPECT_EQ(test::pendingError(),
                      "RuntimeError: ObjectIterator is no longer accessible (prefix or snapshot closed)\n");
            iterator.reset();
            EXPECT_EQ(test::pendingError(), "");
        }

    }
}
