/*
 * Checks what a walk yields and in which order, both undisturbed and when its prefix changes under
 * it. Several tests start from a three-object result in prefix "q", whose items come by descending
 * unique address, so position 0 is the object made last; the slicing and tag tests build longer
 * results of their own. The usual path is iter() on the iterable, then next() or skip() until an
 * empty item, with a commit, a tag flush, collected objects or a closed prefix put between two
 * steps. Items are compared by pointer.
 */
#include <gtest/gtest.h>

#include <Python.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "bindings/python/PyMemoObject.hpp"
#include "core/exception/Exceptions.hpp"
#include "object_model/LangCache.hpp"
#include "object_model/class/Class.hpp"
#include "object_model/object/Object.hpp"
#include "object_model/tags/ObjectIterable.hpp"
#include "object_model/tags/ObjectIterator.hpp"
#include "object_model/tags/ObjectIteratorPool.hpp"
#include "object_model/tags/TagIndex.hpp"
#include "support/PyEval.hpp"
#include "support/QueryWorkspace.hpp"
#include "support/TestMemoTypes.hpp"
#include "support/expect_throw.hpp"
#include "workspace/Fixture.hpp"

namespace tvx::object_model
{
    namespace
    {

        class ObjectIteratorTest : public test::QueryTest
        {
        protected:
            void SetUp() override
            {
                test::QueryTest::SetUp();
                m_ws = std::make_unique<test::QueryWorkspace>();
                m_fixture = m_ws->open("q");
                m_objects = m_ws->make(m_fixture, 3);
                m_iterable = std::make_unique<ObjectIterable>(m_fixture, test::QueryWorkspace::queryOf(m_objects));
            }

            void TearDown() override
            {
                m_iterable.reset();
                m_fixture = {};
                m_ws.reset();
                test::QueryTest::TearDown();
            }

            // Position i of the result (descending unique addresses).
            PyObject *at(std::size_t i) const { return m_objects[m_objects.size() - 1 - i]; }

            // Keeps the calls in the order they were made, so that a test sees both the walk order
            // and the ordinal of each request.
            std::vector<std::pair<std::uint32_t, PyObject *>> itemsAt(const std::vector<std::uint64_t> &indices)
            {
                std::vector<std::pair<std::uint32_t, PyObject *>> calls;
                getItemsByIndices(*m_iterable, indices,
                                  [&](std::uint32_t ordinal, PyObject *item) { calls.emplace_back(ordinal, item); });
                return calls;
            }

            std::unique_ptr<test::QueryWorkspace> m_ws;
            swine_ptr<Fixture> m_fixture;
            std::vector<PyObject *> m_objects;
            std::unique_ptr<ObjectIterable> m_iterable;
        };

        TEST_F(ObjectIteratorTest, SkipPassesKeysAndStopsAtTheEnd)
        {
            const struct
            {
                std::uint64_t n;
                std::uint64_t skipped;
                PyObject *next;
            } cases[] = {{0, 0, at(0)}, {1, 1, at(1)}, {2, 2, at(2)}, {3, 3, nullptr}, {5, 3, nullptr}};
            for (const auto &each : cases) {
                SCOPED_TRACE(each.n);
                // Each case needs a fresh iterator, since a walk only goes forward: with n = 5
                // over three keys, skip reports 3 and next() is empty.
                auto iterator = m_iterable->iter();
                EXPECT_EQ(iterator->skip(each.n), each.skipped);
                EXPECT_EQ(iterator->next().get(), each.next);
            }
            auto iterator = m_iterable->iter();
            EXPECT_EQ(iterator->skip(5), 3u);
            EXPECT_TRUE(iterator->isEnd());
            // At its end it stays there.
            EXPECT_EQ(iterator->next().get(), nullptr);
            EXPECT_EQ(iterator->skip(1), 0u);
        }

        TEST_F(ObjectIteratorTest, ANullResultIsAtItsEndAtOnce)
        {
            // A null query stands for an empty result: the walk has no key to pass, so skip(2)
            // reports 0.
            const ObjectIterable null(m_fixture, std::unique_ptr<ObjectIterable::QueryIterator>());
            auto iterator = null.iter();
            EXPECT_TRUE(iterator->isEnd());
            EXPECT_EQ(iterator->next().get(), nullptr);
            EXPECT_EQ(iterator->skip(2), 0u);
        }

        TEST_F(ObjectIteratorTest, RequestedPositionsAreCalledBackInRequestOrder)
        {
            using Calls = std::vector<std::pair<std::uint32_t, PyObject *>>;
            // The walk goes forward once, so calls come by position: 0 first, for ordinal 1, then
            // 2 for ordinals 0 and 2. Requests for one position keep their order in the list.
            EXPECT_EQ(itemsAt({2, 0, 2}), (Calls {{1, at(0)}, {0, at(2)}, {2, at(2)}}));
            EXPECT_EQ(itemsAt({1}), (Calls {{0, at(1)}}));
            EXPECT_EQ(itemsAt({}), Calls {});
            // Filled outside the call so that it outlives the exception: position 0 is delivered
            // before the walk runs out looking for 3.
            Calls made;
            EXPECT_EQ(test::messageOf<IndexException>([&] {
                          getItemsByIndices(*m_iterable, {0, 3},
                                            [&](std::uint32_t ordinal, PyObject *item) { made.emplace_back(ordinal, item); });
                      }),
                      "Index 3 out of range");
            EXPECT_EQ(made, (Calls {{0, at(0)}}));
            EXPECT_EQ(test::messageOf<IndexException>([&] { itemsAt({7}); }), "Index 7 out of range");
        }

        // Positions of a filtered result count accepted items, as its length does.
        TEST_F(ObjectIteratorTest, FilteredPositionsCountAcceptedItems)
        {
            // CPython's id() is the object's address, so comparing it with the pointer rejects
            // exactly at(0).
            test::pyExec("def not_first(o):\n    return id(o) != " +
                         std::to_string(reinterpret_cast<std::uintptr_t>(at(0))) + "\n");
            test::PyRef filter(test::pyEval("not_first"));
            const ObjectIterable filtered(*m_iterable,
                                          ObjectIterable::FilterList {python::py_object::fromBorrowed(filter.get())});
            EXPECT_EQ(filtered.getSize(), 2u);
            std::vector<std::pair<std::uint32_t, PyObject *>> calls;
            getItemsByIndices(filtered, {1, 0},
                              [&](std::uint32_t ordinal, PyObject *item) { calls.emplace_back(ordinal, item); });
            // With at(0) rejected, accepted position 0 is at(1) and position 1 is at(2); the
            // request {1, 0} thus calls ordinal 1 first.
            EXPECT_EQ(calls, (std::vector<std::pair<std::uint32_t, PyObject *>> {{1, at(1)}, {0, at(2)}}));
            EXPECT_EQ(test::messageOf<IndexException>([&] {
                          getItemsByIndices(filtered, {2}, [](std::uint32_t, PyObject *) {});
                      }),
                      "Index 2 out of range");
        }

        TEST_F(ObjectIteratorTest, ADetachBetweenTwoItemsChangesNothing)
        {
            auto iterator = m_iterable->iter();
            EXPECT_EQ(iterator->next().get(), at(0));
            // Whatever was read ahead is dropped here, so the steps below have to find at(1) and
            // at(2) again.
            iterator->detach();
            m_ws->commit();
            EXPECT_EQ(iterator->next().get(), at(1));
            EXPECT_EQ(iterator->next().get(), at(2));
            EXPECT_EQ(iterator->next().get(), nullptr);
        }

        // Slices of a walk longer than the keys it reads ahead, cut around the
        // batches in which it takes them.
        TEST_F(ObjectIteratorTest, SlicesOfALongWalkYieldTheirPositions)
        {
            const std::vector<PyObject *> objects = m_ws->make(m_fixture, 40);
            const ObjectIterable all(m_fixture, test::QueryWorkspace::queryOf(objects));
            constexpr std::uint64_t END = SliceDef::NO_STOP;
            // The fields are start, stop (exclusive) and step. {16, 16, 1} is empty, {39, END, 1}
            // is the last item alone and {0, 60, 1} stops past the 40 items; the steps of 2 and 3
            // take the path that does not read ahead.
            const SliceDef cases[] = {{0, END, 1}, {0, 17, 1}, {3, 20, 1}, {8, 9, 1}, {16, 16, 1},
                                      {9, 25, 1},  {5, END, 2}, {1, 39, 3}, {39, END, 1}, {0, 60, 1}};
            for (const auto &slice : cases) {
                SCOPED_TRACE(std::to_string(slice.m_start) + ":" + std::to_string(slice.m_stop) + ":" +
                             std::to_string(slice.m_step));
                std::vector<PyObject *> expected;
                // The stop is clamped to the 40 objects and each position is mirrored: {1, 39, 3}
                // visits positions 1, 4, ... 37, that is objects[38], objects[35], ... objects[2],
                // 13 items in all.
                for (std::uint64_t i = slice.m_start; i < std::min<std::uint64_t>(slice.m_stop, objects.size());
                     i += static_cast<std::uint64_t>(slice.m_step)) {
                    expected.push_back(objects[objects.size() - 1 - i]);
                }
                const ObjectIterable sliced(all, slice);
                auto iterator = sliced.iter();
                std::vector<PyObject *> walked;
                while (python::py_object item = iterator->next()) {
                    walked.push_back(item.get());
                }
                EXPECT_EQ(walked, expected);
                EXPECT_TRUE(iterator->isEnd());
            }
        }

        // A walk that read keys ahead of a tag flush goes on as one taking a key at
        // a time: from the first key it had not yielded, over the lists as the
        // flush left them (the flush detaches it through the prefix's pool).
        TEST_F(ObjectIteratorTest, ATagFlushDuringAWalkIsSeenInTheKeysReadAhead)
        {
            const std::vector<PyObject *> objects = m_ws->make(m_fixture, 40);
            auto &tags = m_fixture->m_resource_manager.select<TagIndex>();
            const python::py_object name(PyUnicode_FromString("t"));
            PyObject *tag = name.get();
            // Tags the 20 even indices, so an undisturbed walk would go 38, 36, ... 0.
            for (std::size_t i = 0; i < objects.size(); i += 2) {
                tags.addTags(objects[i], &tag, 1);
            }
            const ObjectIterable tagged(m_fixture, tags.makeIterator(tag));
            // Both rounds walk the same result, so the second depends on the tag changes being
            // undone at the end of the first.
            for (const bool detached : {false, true}) {
                SCOPED_TRACE(detached);
                auto walk = tagged.iter();
                // Listed by hand, since the flush reaches the walk through this pool; unlisted,
                // the keys read ahead would not be dropped by it.
                m_fixture->m_resource_manager.select<ObjectIteratorPool>().add(walk);
                EXPECT_EQ(walk->next().get(), objects[38]);
                // 36 is the next key due and is taken away, while 35 and 11 are new keys below it:
                // the walk has to resume at 35, the first key after the one that is gone.
                tags.removeTags(objects[36], &tag, 1);
                tags.addTags(objects[35], &tag, 1);
                tags.addTags(objects[11], &tag, 1);
                tags.flush();
                if (detached) {
                    // A second detach before the next step changes nothing more.
                    walk->detach();
                }
                std::vector<PyObject *> expected;
                // i is unsigned: after index 0 it wraps to its maximum, i + 1 becomes 0 and the
                // loop ends. The list is 35, 34, 32, ... 12, 11, 10, ... 0.
                for (std::size_t i = 35; i + 1 > 0; --i) {
                    if (i == 35 || i == 11 || (i % 2 == 0 && i != 36)) {
                        expected.push_back(objects[i]);
                    }
                }
                // Passes 35 without loading it, so that skip too is tried right after a detach;
                // the comparison below therefore starts at the second expected item.
                EXPECT_EQ(walk->skip(1), 1u);
                std::vector<PyObject *> walked;
                while (python::py_object item = walk->next()) {
                    walked.push_back(item.get());
                }
                EXPECT_EQ(walked, std::vector<PyObject *>(expected.begin() + 1, expected.end()));
                tags.addTags(objects[36], &tag, 1);
                tags.removeTags(objects[35], &tag, 1);
                tags.removeTags(objects[11], &tag, 1);
                tags.flush();
            }
        }

        // Objects that only their type tags and the cache kept, dropped by the
        // collector after the walk read their keys ahead: the walk passes them,
        // though no pool detaches it (the flush that takes them off does not).
        TEST_F(ObjectIteratorTest, AWalkOutsideThePoolPassesTheCollectorsDropsAhead)
        {
            auto &tags = m_fixture->m_resource_manager.select<TagIndex>();
            std::vector<PyObject *> objects;
            for (int i = 0; i < 6; ++i) {
                // The test owns one reference to each object, given up either in the drop loop or
                // at the end.
                objects.push_back(test::newTestMemo(m_ws->type(), m_fixture));
                test::storeTestMemo(objects.back());
            }
            const Class &type = python::MemoObject::of(objects[0])->ext().getType();
            for (PyObject *obj : objects) {
                tags.addTag(obj, TagIndex::Address(type.getAddress()), true);
            }
            const ObjectIterable of_type(m_fixture, tags.makeIterator(type));
            auto walk = of_type.iter();
            // This step may already have read the keys of the other five, so the drops below hit
            // keys the walk still holds.
            EXPECT_EQ(walk->next().get(), objects[5]);
            for (const std::size_t dropped : {3, 1}) {
                // Both holds must go for the object to die: the cache entry first, then the test's
                // reference. objects[3] and objects[1] dangle from here on and must not be
                // dereferenced again.
                m_fixture->getLangCache().erase(python::MemoObject::of(objects[dropped])->ext().getAddress());
                Py_DECREF(objects[dropped]);
            }
            std::vector<PyObject *> walked;
            while (python::py_object item = walk->next()) {
                walked.push_back(item.get());
            }
            EXPECT_EQ(walked, (std::vector<PyObject *> {objects[4], objects[2], objects[0]}));
            EXPECT_EQ(of_type.getSize(), 4u);
            for (const std::size_t held : {0, 2, 4, 5}) {
                Py_DECREF(objects[held]);
            }
        }

        // The walk holds no reference to its prefix between items: once closed
        // and let go, the prefix is not read again.
        TEST_F(ObjectIteratorTest, APrefixClosedAndReleasedBetweenTwoItemsEndsTheWalk)
        {
            auto iterator = m_iterable->iter();
            EXPECT_EQ(iterator->next().get(), at(0));
            m_ws->closePrefix("q");
            // Gives up the test's own reference as well, after the close; TearDown later assigns
            // an empty one again, which does nothing.
            m_fixture = {};
            const std::string closed = "ObjectIterator is no longer accessible (prefix or snapshot closed)";
            EXPECT_EQ(test::messageOf<InputException>([&] { iterator->next(); }), closed);
            // Address 0 is not looked up: the closed prefix is reported first.
            EXPECT_EQ(test::messageOf<InputException>([&] { iterator->unload(0); }), closed);
            EXPECT_EQ(test::messageOf<InputException>([&] { iterator->skip(1); }), closed);
        }

    }
}
