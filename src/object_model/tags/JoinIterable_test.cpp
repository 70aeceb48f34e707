/*
 * Checks joins over six objects in one prefix, two of which serve as tags for the other four. The
 * fixture class builds the queries once per test, and the tests then walk the join directly,
 * through its Python wrapper, and from Python arguments by way of getJoinParams. The last test
 * closes the prefix to see where a join, a running walk and a bare product fail. Tuples are
 * compared by object identity, so loading an address has to give back the very object that was
 * made.
 */
#include <gtest/gtest.h>

#include <Python.h>

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "bindings/python/PyToolkit.hpp"
#include "bindings/python/PyWorkspace.hpp"
#include "bindings/python/iter/PyJoinIterable.hpp"
#include "bindings/python/iter/PyObjectIterable.hpp"
#include "core/collections/full_text/TagProduct.hpp"
#include "core/exception/Exceptions.hpp"
#include "object_model/class/ClassFactory.hpp"
#include "object_model/tags/JoinIterable.hpp"
#include "object_model/tags/ObjectIterable.hpp"
#include "object_model/tags/TagIndex.hpp"
#include "support/PyEval.hpp"
#include "support/QueryWorkspace.hpp"
#include "support/expect_throw.hpp"
#include "workspace/Fixture.hpp"
#include "workspace/Workspace.hpp"

namespace tvx::object_model
{
    namespace
    {

        using python::py_object;
        using Tuples = std::vector<std::vector<PyObject *>>;

        // With a = {o0, o1}, b = {o2, o3} and tags {o4, o5}, o4 joins o0 with o2 and with o3.
        // Under o5 there is o1 but nothing from b, so the join of a and b has exactly two tuples.
        class JoinTest : public test::QueryTest
        {
        protected:
            void SetUp() override
            {
                test::QueryTest::SetUp();
                m_ws = std::make_unique<test::QueryWorkspace>();
                m_fixture = m_ws->open("q");
                m_o = m_ws->make(m_fixture, 6);
                // o4 tags o0, o2, o3; o5 tags o1.
                tag(m_o[0], m_o[4]);
                tag(m_o[2], m_o[4]);
                tag(m_o[3], m_o[4]);
                tag(m_o[1], m_o[5]);
                m_a = query({m_o[0], m_o[1]});
                m_b = query({m_o[2], m_o[3]});
                m_t = query({m_o[4], m_o[5]});
            }

            void TearDown() override
            {
                // Queries and the fixture handle go before the workspace they were made from, the
                // reverse of SetUp.
                m_a.reset();
                m_b.reset();
                m_t.reset();
                m_fixture = {};
                m_ws.reset();
                test::QueryTest::TearDown();
            }

            TagIndex &tags() { return m_fixture->m_resource_manager.select<TagIndex>(); }

            // addTags takes an array of tags; the address of the one pointer serves as an array of
            // length 1.
            void tag(PyObject *obj, PyObject *with) { tags().addTags(obj, &with, 1); }

            std::unique_ptr<ObjectIterable> query(const std::vector<PyObject *> &objects)
            {
                return std::make_unique<ObjectIterable>(m_fixture, test::QueryWorkspace::queryOf(objects));
            }

            std::unique_ptr<JoinIterable> join(const std::vector<const ObjectIterable *> &queries,
                                               const ObjectIterable &on)
            {
                // The empty type lists are padded by the constructor, so each item is loaded
                // through the class factory, not through a given class.
                return std::make_unique<JoinIterable>(m_fixture, tags().makeTagProduct(queries, on),
                                                      JoinIterable::TypeList {}, JoinIterable::LangTypeList {});
            }

            static Tuples walk(const JoinIterable &join)
            {
                Tuples tuples;
                auto iterator = join.iter();
                while (auto tuple = iterator->next()) {
                    std::vector<PyObject *> items;
                    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(tuple.get()); ++i) {
                        // A borrowed pointer, and the tuple dies at the end of this round. The
                        // result is fit for comparing identities and relies on the objects being
                        // kept alive elsewhere.
                        items.push_back(PyTuple_GET_ITEM(tuple.get(), i));
                    }
                    tuples.push_back(items);
                }
                return tuples;
            }

            std::unique_ptr<test::QueryWorkspace> m_ws;
            swine_ptr<Fixture> m_fixture;
            std::vector<PyObject *> m_o;
            std::unique_ptr<ObjectIterable> m_a, m_b, m_t;
        };

        TEST_F(JoinTest, TuplesShareATagObject)
        {
            auto result = join({m_a.get(), m_b.get()}, *m_t);
            const Tuples tuples = walk(*result);
            // Compared as a set because the order of tuples is not fixed here; the size check
            // after it rules out duplicates, which a set would hide.
            EXPECT_EQ(std::set<std::vector<PyObject *>>(tuples.begin(), tuples.end()),
                      (std::set<std::vector<PyObject *>> {{m_o[0], m_o[2]}, {m_o[0], m_o[3]}}));
            EXPECT_EQ(tuples.size(), 2u);
            EXPECT_EQ(result->getSize(), 2u);
            EXPECT_FALSE(result->empty());
            // Walked twice: the same tuples, in the same order; a count in between
            // leaves a running walk alone.
            auto running = result->iter();
            auto first = running->next();
            EXPECT_EQ(result->getSize(), 2u);
            // The second and last tuple; the next call must then give an empty object.
            EXPECT_TRUE(running->next());
            EXPECT_FALSE(running->next());
            EXPECT_EQ(walk(*result), tuples);
            EXPECT_EQ(result->getTypes().size(), 2u);
            EXPECT_EQ(result->getLangTypes().size(), 2u);
            // No tag object tags both: nothing.
            auto none = join({m_a.get(), query({m_o[5]}).get()}, *m_t);
            // The query on o5 was a temporary, destroyed at the end of the statement above, so
            // this walk also needs a product that does not refer back to it.
            EXPECT_TRUE(walk(*none).empty());
            EXPECT_EQ(none->getSize(), 0u);
            EXPECT_TRUE(none->empty());
        }

        TEST_F(JoinTest, ThePythonJoinCountsAndWalks)
        {
            test::PyRef py_join(python::makePyJoinIterable(join({m_a.get(), m_b.get()}, *m_t)));
            // Length and truth are both -1 on a Python error, so comparing with the exact value
            // also catches a failure.
            EXPECT_EQ(PyObject_Length(py_join.get()), 2);
            EXPECT_EQ(PyObject_IsTrue(py_join.get()), 1);
            test::PyRef iterator(PyObject_GetIter(py_join.get()));
            ASSERT_TRUE(python::PyJoinIterator_Check(iterator.get()));
            int count = 0;
            while (test::PyRef item {PyIter_Next(iterator.get())}) {
                EXPECT_TRUE(PyTuple_Check(item.get()));
                if (!item.get()) {
                    break;
                }
                ++count;
            }
            EXPECT_EQ(count, 2);
            // PyIter_Next gives null at the end and on an error alike; only the absence of a
            // pending error shows that the walk really finished.
            EXPECT_EQ(test::pendingError(), "");
        }

        TEST_F(JoinTest, ParametersAndTheirRefusals)
        {
            auto &snapshot = python::PyToolkit::m_py_workspace.getWorkspace();
            // m_a and m_t are moved into the Python objects and are null from here on, so the rest
            // of the test uses `a`, `t` and `on`.
            test::PyRef a(python::makePyObjectIterable(std::shared_ptr<ObjectIterable>(std::move(m_a))));
            test::PyRef t(python::makePyObjectIterable(std::shared_ptr<ObjectIterable>(std::move(m_t))));
            std::vector<const ObjectIterable *> iterables;
            const ObjectIterable *on = nullptr;
            std::vector<std::unique_ptr<ObjectIterable>> owned;
            // A type whose class the prefix lacks: made, and matching nothing.
            test::RegisteredMemoType fresh("querytest.Fresh");
            PyObject *args[] = {a.get(), reinterpret_cast<PyObject *>(static_cast<PyTypeObject *>(fresh))};
            // No prefix name is passed, so the prefix comes from the query `a`.
            EXPECT_EQ(getJoinParams(snapshot, args, 2, t.get(), iterables, on, owned, nullptr), m_fixture);
            ASSERT_EQ(iterables.size(), 2u);
            // Only the type needed a result made for it; `a` and `t` are used as they are.
            EXPECT_EQ(owned.size(), 1u);
            EXPECT_TRUE(getClassFactory(*m_fixture).tryGetExistingType(fresh));
            EXPECT_EQ(iterables[1]->getSize(), 0u);
            // One dimension without objects empties the whole product, whatever the other holds.
            EXPECT_TRUE(join(iterables, *on)->empty());
            test::PyRef list(test::pyEval("[1, 2]"));
            test::PyRef five(PyLong_FromLong(5));
            const struct
            {
                PyObject *arg;
                std::string error;
            } refusals[] = {
                {list.get(), "Expected an ObjectIterable object"},
                {five.get(), "Invalid argument type in join() query"},
            };
            for (const auto &each : refusals) {
                SCOPED_TRACE(each.error);
                // The good query comes second: it still supplies the prefix, so the call gets as
                // far as converting the bad argument.
                PyObject *bad[] = {each.arg, a.get()};
                EXPECT_EQ(test::messageOf<InputException>([&] {
                              getJoinParams(snapshot, bad, 2, t.get(), iterables, on, owned, nullptr);
                          }),
                          each.error);
            }
            // Results of two prefixes; a tag object names none.
            swine_ptr<Fixture> other = m_ws->open("other");
            auto theirs = m_ws->make(other, 1);
            test::PyRef b(python::makePyObjectIterable(
                std::make_shared<ObjectIterable>(other, test::QueryWorkspace::queryOf(theirs))));
            PyObject *mixed[] = {a.get(), b.get()};
            // Both queries name a prefix, and the second differs from the first, so the scope is
            // refused before any argument is converted.
            EXPECT_EQ(test::messageOf<InputException>([&] { getJoinScope(snapshot, mixed, 2, nullptr); }),
                      "Inconsistent prefixes in join() query");
            EXPECT_EQ(getJoinFixtureUUID(Py_None), 0u);
            EXPECT_EQ(getJoinFixtureUUID(a.get()), m_fixture->getUUID());
        }

        TEST_F(JoinTest, AClosedPrefixEndsTheJoin)
        {
            auto result = join({m_a.get(), m_b.get()}, *m_t);
            // One dimension: (o1) under o5, then (o0) under o4.
            auto single = join({m_a.get()}, *m_t);
            auto running = single->iter();
            EXPECT_TRUE(running->next());
            // Made while the prefix is open, so that only begin() below meets the closed one.
            auto product = tags().makeTagProduct({m_a.get()}, *m_t);
            // m_fixture still holds the fixture, so the weak pointer can be locked and it is the
            // closed state that must be noticed.
            m_ws->closePrefix("q");
            EXPECT_EQ(test::messageOf<InputException>([&] { result->iter(); }),
                      "JoinIterator is no longer accessible (prefix or snapshot closed)");
            EXPECT_EQ(test::messageOf<InputException>([&] { result->getFixture(); }),
                      "JoinIterator is no longer accessible (prefix or snapshot closed)");
            // The next item cannot be loaded; a product begun now cannot look its
            // first tag up.
            EXPECT_EQ(test::messageOf<InputException>([&] { running->next(); }),
                      "JoinIterator is no longer accessible (prefix or snapshot closed)");
            // Without a JoinIterable around it, begin() raises an internal error instead. That is
            // why iter() asks for the fixture before it starts a walker.
            EXPECT_EQ(test::messageOf<InternalException>([&] { product->begin(); }), "Fixture closed while iteration");
        }

    }
}
