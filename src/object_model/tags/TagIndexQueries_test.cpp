/*
 * Runs tag queries against real prefixes and a live interpreter, and compares what they find with
 * what the tagged objects should give. The fixture class opens prefix "q" with six objects for
 * each test; its find() wraps the index's iterator in an ObjectIterable, and walk() reads that
 * out. One long random test keeps a plain-set model beside the index, with separate states for
 * flushed and unflushed tags. The others pin single behaviours: error texts, type filters, prefix
 * mismatches, splits, read-only views, and commits during iteration.
 */
#include <gtest/gtest.h>

#include <Python.h>

#include <algorithm>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "bindings/python/PyExceptions.hpp"
#include "bindings/python/PyMemoObject.hpp"
#include "bindings/python/PyToolkit.hpp"
#include "bindings/python/PyWorkspace.hpp"
#include "bindings/python/types/PyClass.hpp"
#include "bindings/python/types/PyTag.hpp"
#include "bindings/python/types/PyTagSet.hpp"
#include "core/exception/Exceptions.hpp"
#include "object_model/class/ClassFactory.hpp"
#include "object_model/object/Object.hpp"
#include "object_model/tags/ObjectIterable.hpp"
#include "object_model/tags/ObjectIterator.hpp"
#include "object_model/tags/TagIndex.hpp"
#include "object_model/tags/TagIndexQueries.hpp"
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

        using python::py_object;
        using test::PyRef;
        using Objects = std::vector<PyObject *>;

        // The C API returns a new reference here, which the py_object takes over; borrowed
        // pointers go through fromBorrowed instead.
        py_object str(const std::string &text) { return py_object(PyUnicode_FromString(text.c_str())); }

        // A negated tag set; the final true is the negation flag. items keeps the references alive
        // while raw is read.
        py_object no(std::vector<py_object> items)
        {
            std::vector<PyObject *> raw;
            for (auto &item : items) {
                raw.push_back(item.get());
            }
            return py_object(python::makePyTagSet(raw.data(), raw.size(), true));
        }

        // A list reads as OR in a query and a tuple as AND, so is_list picks the operator.
        py_object group(bool is_list, std::vector<py_object> items)
        {
            py_object result(is_list ? PyList_New(Py_ssize_t(items.size())) : PyTuple_New(Py_ssize_t(items.size())));
            for (std::size_t i = 0; i < items.size(); ++i) {
                // The SET_ITEM macros take over a reference. It has to be stolen from the
                // py_object, or it would be released twice.
                PyObject *item = items[i].steal();
                if (is_list) {
                    PyList_SET_ITEM(result.get(), Py_ssize_t(i), item);
                } else {
                    PyTuple_SET_ITEM(result.get(), Py_ssize_t(i), item);
                }
            }
            return result;
        }

        // The key by which results are ordered. It also identifies an object after its prefix was
        // closed and opened again, when the Python pointers no longer help.
        std::uint64_t uniqueOf(PyObject *obj)
        {
            return python::MemoObject::of(obj)->ext().getUniqueAddress().getValue();
        }

        class TagQueryTest : public test::QueryTest
        {
        protected:
            void SetUp() override
            {
                test::QueryTest::SetUp();
                m_ws = std::make_unique<test::QueryWorkspace>();
                m_fixture = m_ws->open("q");
                // Raw pointers, of which this class holds no references itself.
                m_objects = m_ws->make(m_fixture, 6);
            }

            void TearDown() override
            {
                // The fixture handle goes before the workspace it came from, and both go before
                // the base class winds down.
                m_fixture = {};
                m_ws.reset();
                test::QueryTest::TearDown();
            }

            // Looked up on each call and not kept, because a test may close the prefix and put a
            // newly opened fixture into m_fixture.
            TagIndex &tags() { return m_fixture->m_resource_manager.select<TagIndex>(); }

            // Adds the names one at a time and does not flush. The tags stay pending until a
            // query, a flush or a commit.
            void tag(PyObject *obj, std::vector<std::string> names)
            {
                for (const auto &name : names) {
                    auto text = str(name);
                    PyObject *arg = text.get();
                    tags().addTags(obj, &arg, 1);
                }
            }

            void untag(PyObject *obj, const std::string &name)
            {
                auto text = str(name);
                PyObject *arg = text.get();
                tags().removeTags(obj, &arg, 1);
            }

            // The query of the arguments, as a result of this prefix.
            ObjectIterable find(const std::vector<py_object> &args, TagIndex *index = nullptr,
                                swine_ptr<Fixture> fixture = {})
            {
                std::vector<PyObject *> raw;
                for (const auto &arg : args) {
                    raw.push_back(arg.get());
                }
                // find wants a list for observers; it is dropped here, as these queries split
                // nothing.
                TagIndex::QueryObserverList observers;
                // index and fixture belong together: a caller that passes the index of another
                // view must pass that view's fixture too, or the result would be tied to the wrong
                // one.
                TagIndex &in = index ? *index : tags();
                auto query = in.find(raw.data(), raw.size(), nullptr, observers, false);
                return ObjectIterable(fixture ? fixture : m_fixture, std::move(query));
            }

            static Objects walk(const ObjectIterable &iterable)
            {
                // Pointers are collected in the order of the walk, so a comparison with the
                // expected vector also catches wrong order and duplicates.
                Objects result;
                auto iterator = iterable.iter();
                while (auto item = iterator->next()) {
                    result.push_back(item.get());
                }
                return result;
            }

            // Descending unique addresses, as every query walks.
            static Objects sorted(Objects objects)
            {
                std::sort(objects.begin(), objects.end(),
                          [](PyObject *a, PyObject *b) { return uniqueOf(a) > uniqueOf(b); });
                return objects;
            }

            std::unique_ptr<test::QueryWorkspace> m_ws;
            swine_ptr<Fixture> m_fixture;
            Objects m_objects;
        };

        // Random tags added and removed, flushes, rollbacks and commits; random
        // query trees of tags, memo objects, OR lists, AND tuples and negations
        // give the model's set, descending.
        TEST_F(TagQueryTest, RandomQueriesGiveTheModelsSet)
        {
            // With the six from SetUp this makes 30 objects.
            auto objects = m_ws->make(m_fixture, 24);
            objects.insert(objects.end(), m_objects.begin(), m_objects.end());
            // Tags: strings, an object of this prefix and one of another (a long key).
            swine_ptr<Fixture> other = m_ws->open("other");
            PyObject *own_tag = m_ws->make(m_fixture, 1)[0];
            PyObject *foreign_tag = m_ws->make(other, 1)[0];
            // A leading @ marks names that stand for objects used as tags; the first five are
            // plain strings. tagQuery and the loop after reopening depend on this layout.
            const std::vector<std::string> names {"red", "green", "blue", "cyan", "gray", "@own", "@foreign"};
            // The tag value to add, and the query argument that finds its carriers.
            auto tagValue = [&](const std::string &name) {
                if (name == "@own") {
                    return py_object::fromBorrowed(own_tag);
                }
                if (name == "@foreign") {
                    return py_object::fromBorrowed(foreign_tag);
                }
                return str(name);
            };
            auto tagQuery = [&](const std::string &name) {
                if (name[0] != '@') {
                    return str(name);
                }
                PyObject *obj = name == "@own" ? own_tag : foreign_tag;
                const swine_ptr<Fixture> of = name == "@own" ? m_fixture : other;
                // As a query argument the object itself would find itself. Only wrapped in a Tag
                // does it find the objects that carry it.
                return py_object(python::makePyTag(of->getUUID(), uniqueOf(obj) >> 14, obj));
            };
            // applied is what a query may see, pending also holds changes not flushed yet. The
            // index keeps the same two states, and each action below moves both sides alike.
            std::map<std::string, std::set<PyObject *>> applied, pending;
            // The fixed seed repeats the same walk on each run with a given standard library, so a
            // failing step can be reached again.
            std::mt19937 random(38);
            // Gives 0 to n - 1, so n must not be 0.
            auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(random); };
            // A random tree and the model's set of it.
            std::function<py_object(int, std::set<PyObject *> &)> tree = [&](int depth, std::set<PyObject *> &out) {
                // Kinds 0 and 1 are tags, 2 is an object, 3 a list, 4 and 5 tuples. From depth 3
                // on only the first three can be drawn, which ends the recursion.
                const std::size_t kind = depth > 2 ? pick(3) : pick(6);
                if (kind <= 1) {
                    // Kind 1 asks for a name that no step adds to an object, so the model's set
                    // for it stays empty.
                    const std::string name = kind == 0 ? names[pick(names.size())] : "never";
                    out = applied[name];
                    return tagQuery(name);
                }
                if (kind == 2) {
                    PyObject *obj = objects[pick(objects.size())];
                    out = {obj};
                    return py_object::fromBorrowed(obj);
                }
                // Kinds up to 2 have returned already, so only 3 makes a list; tuples come up
                // twice as often.
                const bool is_list = kind <= 3;
                std::vector<py_object> items;
                // One to three items, so the random trees contain no empty group.
                const std::size_t n = 1 + pick(3);
                for (std::size_t i = 0; i < n; ++i) {
                    std::set<PyObject *> part;
                    items.push_back(tree(depth + 1, part));
                    // The first item has to set the result: an intersection that began with an
                    // empty set would stay empty.
                    if (i == 0) {
                        out = part;
                    } else if (is_list) {
                        out.insert(part.begin(), part.end());
                    } else {
                        // The algorithm may not write into the ranges it reads, hence a separate
                        // set.
                        std::set<PyObject *> both;
                        std::set_intersection(out.begin(), out.end(), part.begin(), part.end(),
                                              std::inserter(both, both.end()));
                        out = both;
                    }
                }
                return group(is_list, std::move(items));
            };
            // Counted to make sure that the comparisons are not mostly between empty sets.
            int nonempty = 0;
            int queries = 0;
            for (int step = 0; step < 800; ++step) {
                SCOPED_TRACE(step);
                // Of ten equal draws, 0 to 4 add or remove a tag, 5 rolls back, 6 commits and 7 to
                // 9 run a query.
                const std::size_t action = pick(10);
                if (action <= 4) {
                    PyObject *obj = objects[pick(objects.size())];
                    const std::string &name = names[pick(names.size())];
                    // A foreign object added as a tag is removed through its Tag:
                    // removal resolves objects of this prefix only.
                    const bool removing = pending[name].count(obj) != 0;
                    auto value = removing && name == "@foreign" ? tagQuery(name) : tagValue(name);
                    PyObject *arg = value.get();
                    if (removing) {
                        tags().removeTags(obj, &arg, 1);
                        // Only pending changes here. applied follows at the next flush, which
                        // comes with a query or a commit.
                        pending[name].erase(obj);
                    } else {
                        tags().addTags(obj, &arg, 1);
                        pending[name].insert(obj);
                    }
                    continue;
                }
                if (action == 5) {
                    tags().rollback();
                    // A rollback drops what was not flushed; tags that an earlier query flushed
                    // stay.
                    pending = applied;
                    continue;
                }
                if (action == 6) {
                    m_ws->commit();
                    // Committing writes the pending tags out as well, so both states meet.
                    applied = pending;
                    continue;
                }
                // A query flushes first.
                applied = pending;
                std::vector<py_object> args;
                std::set<PyObject *> expected;
                // One to three arguments, which find joins by AND; the model intersects their sets
                // the same way.
                const std::size_t count = 1 + pick(3);
                for (std::size_t i = 0; i < count; ++i) {
                    std::set<PyObject *> part;
                    args.push_back(tree(0, part));
                    if (i == 0) {
                        expected = part;
                    } else {
                        std::set<PyObject *> both;
                        std::set_intersection(expected.begin(), expected.end(), part.begin(), part.end(),
                                              std::inserter(both, both.end()));
                        expected = both;
                    }
                }
                // About a third of the queries also exclude one tag. At least one positive
                // argument precedes it, so the error for purely negated queries cannot come up.
                if (pick(3) == 0) {
                    const std::string &name = names[pick(names.size())];
                    args.push_back(no({tagQuery(name)}));
                    // applied is the right state to subtract: it was brought level with pending
                    // just before, as the query does by flushing.
                    for (PyObject *obj : applied[name]) {
                        expected.erase(obj);
                    }
                }
                const ObjectIterable result = find(args);
                EXPECT_EQ(walk(result), sorted(Objects(expected.begin(), expected.end())));
                // The size is asked of the result separately and not taken from the walk, so the
                // two have to agree.
                EXPECT_EQ(result.getSize(), expected.size());
                nonempty += expected.empty() ? 0 : 1;
                ++queries;
            }
            // The walk met queries that find something.
            EXPECT_GT(nonempty, queries / 8);
            // Committed and opened afresh, each string tag finds the model's set.
            m_ws->commit();
            applied = pending;
            // The expectation is kept as unique addresses, because the objects read after
            // reopening are compared by address and not by their old pointers.
            std::map<std::string, std::vector<std::uint64_t>> expected_keys;
            for (const auto &name : names) {
                for (PyObject *obj : applied[name]) {
                    expected_keys[name].push_back(uniqueOf(obj));
                }
                // Sorting through reverse iterators leaves the vector in descending order, the
                // order in which queries walk.
                std::sort(expected_keys[name].rbegin(), expected_keys[name].rend());
            }
            // Both fixture handles are let go before the prefix is closed, and m_fixture is then
            // filled anew for tags() and find().
            m_fixture = {};
            other = {};
            m_ws->closePrefix("q");
            m_fixture = m_ws->open("q");
            // Only the five string names: "@own" and "@foreign" passed as text would be other tags
            // than the objects they stand for here.
            for (std::size_t i = 0; i < 5; ++i) {
                SCOPED_TRACE(names[i]);
                std::vector<std::uint64_t> keys;
                auto iterator = find({str(names[i])}).iter();
                while (auto item = iterator->next()) {
                    keys.push_back(uniqueOf(item.get()));
                }
                EXPECT_EQ(keys, expected_keys[names[i]]);
            }
        }

        TEST_F(TagQueryTest, EdgesOfFind)
        {
            // Leaves "a" on objects 0 and 1 and "b" on objects 1 and 2. The OR thus gives three
            // objects, the AND only object 1, and "b" without "a" only object 2.
            tag(m_objects[0], {"a"});
            tag(m_objects[1], {"a", "b"});
            tag(m_objects[2], {"b"});
            auto found = [&](std::vector<py_object> args) { return walk(find(args)); };
            // No arguments give a null query, which is more than an empty result: there is no
            // iterator at all.
            EXPECT_TRUE(find({}).isNull());
            EXPECT_EQ(found({group(true, {str("a"), str("b")})}), sorted({m_objects[0], m_objects[1], m_objects[2]}));
            EXPECT_EQ(found({group(false, {str("a"), str("b")})}), Objects {m_objects[1]});
            EXPECT_EQ(found({str("a"), str("b")}), Objects {m_objects[1]});
            EXPECT_EQ(found({str("b"), no({str("a")})}), Objects {m_objects[2]});
            EXPECT_EQ(found({py_object::fromBorrowed(m_objects[2])}), Objects {m_objects[2]});
            // Object 0 carries "a" only, so the AND of the object itself with "b" has nothing
            // left.
            EXPECT_TRUE(found({py_object::fromBorrowed(m_objects[0]), str("b")}).empty());
            // A tag nobody carries but the pool resolves: a missing leaf.
            EXPECT_TRUE(found({group(true, {str("zzz")})}).empty());
            // Each case pairs arguments with the exact text they must raise. A negation fails
            // alone, inside a list and inside a tuple; an int and a type object are refused by
            // their type names.
            const struct
            {
                std::vector<py_object> args;
                std::string error;
            } failures[] = {
                {{no({str("a")})}, "Negated query components are not supported without positive components"},
                {{group(true, {no({str("a")})})}, "not implemented"},
                {{str("a"), group(false, {str("b"), no({str("a")})})}, "not implemented"},
                {{str("a"), py_object(PyLong_FromLong(5))}, "Unable to interpret object of type: int as a query"},
                {{str("a"), py_object::fromBorrowed(reinterpret_cast<PyObject *>(m_ws->type()))},
                 "Unable to interpret object of type: type as a query"},
            };
            for (const auto &each : failures) {
                SCOPED_TRACE(each.error);
                // The same index serves all cases, so a query that threw must not disturb the next
                // one.
                EXPECT_EQ(test::messageOf<InputException>([&] { find(each.args); }), each.error);
            }
            // A list inside itself ends in the interpreter's recursion limit.
            py_object loop(PyList_New(0));
            // The append makes the list hold a reference to itself, a cycle that is undone at the
            // end of the test.
            PyList_Append(loop.get(), loop.get());
            EXPECT_THROW(find({loop}), python::PyErrorPending);
            // rfind with position 0 can match only at the start, so this asks whether the text
            // begins with RecursionError.
            EXPECT_EQ(test::pendingError().rfind("RecursionError", 0), 0u);
            // Emptying the list breaks the cycle, so that its reference count can fall to zero.
            PyList_SetSlice(loop.get(), 0, 1, nullptr);
        }

        TEST_F(TagQueryTest, AMissingTagKeepsItsKeyInTheBytes)
        {
            tag(m_objects[3], {"a"});
            // Gives "b" a key without putting it on an object. The query can then resolve the name
            // but finds no posting list for it.
            auto pooled = str("b");
            PyObject *arg = pooled.get();
            bool inserted = false;
            tags().tryAddShortTag(arg, inserted);
            const ObjectIterable result = find({str("a"), str("b")});
            EXPECT_TRUE(result.empty());
            serial::Buffer bytes;
            // Written while "b" has no carriers. Object 3 gets the tag only afterwards, so the
            // bytes can find it only if they hold the key of "b" and not just an empty result.
            result.serialize(bytes);
            tag(m_objects[3], {"b"});
            m_ws->commit();
            // Read back later: "b" has its posting list now.
            auto at = bytes.cbegin();
            auto back = ObjectIterable::deserialize(m_fixture, at, bytes.cend());
            EXPECT_EQ(walk(*back), Objects {m_objects[3]});
        }

        TEST_F(TagQueryTest, AReadOnlyPrefixResolvesNothingNew)
        {
            tag(m_objects[0], {"a"});
            // Needed so that the view taken below can see "a".
            m_ws->commit();
            auto &workspace = python::PyToolkit::m_py_workspace.getWorkspace();
            auto view = workspace.getWorkspaceHeadView();
            swine_ptr<Fixture> head = view->getFixture(m_fixture->getUUID());
            // This index belongs to the view's fixture, where an unknown name cannot be given a
            // key. The queries below must name it explicitly, since tags() would use the writable
            // one.
            auto &read_only = head->m_resource_manager.select<TagIndex>();
            // "x" is not in the pool: nothing, and the float after it is never read.
            EXPECT_TRUE(find({str("x"), py_object(PyFloat_FromDouble(1.5))}, &read_only, head).isNull());
            // No member of the list can match, so the whole OR fails and the query is null.
            EXPECT_TRUE(find({group(true, {str("x")})}, &read_only, head).isNull());
            // A negated name that cannot be resolved excludes nothing. It is "y" that ends the
            // query, with null and no complaint about negation.
            EXPECT_TRUE(find({no({str("x")}), str("y")}, &read_only, head).isNull());
            // A known tag still works on the view, so the nulls above come from the names and not
            // from the view.
            EXPECT_EQ(find({str("a")}, &read_only, head).getSize(), 1u);
        }

        TEST_F(TagQueryTest, TheClassFilterIsTheTypeTag)
        {
            auto &factory = getClassFactory(*m_fixture);
            auto type = factory.getExistingType(m_ws->type());
            // The class address is added as a tag by hand, which is what find looks for when it
            // gets a type.
            tags().addTag(m_objects[4], TagIndex::Address(type->getAddress()), true);
            tags().addTag(m_objects[5], TagIndex::Address(type->getAddress()), true);
            tag(m_objects[5], {"c"});
            TagIndex::QueryObserverList observers;
            // No arguments, yet not null: the type filter alone is enough of a query.
            auto all = tags().find(nullptr, 0, type, observers, false);
            EXPECT_EQ(walk(ObjectIterable(m_fixture, std::move(all))), sorted({m_objects[4], m_objects[5]}));
            auto c = str("c");
            PyObject *arg = c.get();
            // Filter and tag are joined by AND, so of objects 4 and 5 only the one with "c" is
            // left.
            auto tagged = tags().find(&arg, 1, type, observers, false);
            EXPECT_EQ(walk(ObjectIterable(m_fixture, std::move(tagged))), Objects {m_objects[5]});
            // The type filter and the arguments, split.
            test::RegisteredMemoType other("querytest.Unknown");
            PyObject *args[] = {reinterpret_cast<PyObject *>(static_cast<PyTypeObject *>(other)), arg};
            std::vector<PyObject *> rest;
            std::shared_ptr<Class> filter;
            python::py_type lang_type;
            bool no_result = false;
            auto &snapshot = python::PyToolkit::m_py_workspace.getWorkspace();
            // Neither the type nor the string belongs to a prefix here, so the current one is
            // used.
            EXPECT_EQ(getFindParams(snapshot, args, 2, rest, filter, lang_type, no_result, nullptr), m_fixture);
            EXPECT_TRUE(no_result);
            EXPECT_FALSE(filter);
            // The type is taken off the arguments even though it led to no class.
            EXPECT_EQ(rest, std::vector<PyObject *> {arg});
            // Now a type with a class, in the same variables: no_result has to fall back to false,
            // and both filters are set.
            args[0] = reinterpret_cast<PyObject *>(m_ws->type());
            getFindParams(snapshot, args, 2, rest, filter, lang_type, no_result, nullptr);
            EXPECT_FALSE(no_result);
            EXPECT_EQ(filter, type);
            EXPECT_EQ(lang_type.get(), m_ws->type());
            // A Class object: a second filter is refused.
            PyRef class_object(python::makeClass(type));
            // filter still holds the class from the call before. That is what makes the Class
            // object a second filter.
            args[0] = class_object.get();
            EXPECT_EQ(test::messageOf<InputException>([&] {
                          getFindParams(snapshot, args, 2, rest, filter, lang_type, no_result, nullptr);
                      }),
                      "Multiple type objects not allowed in the find query");
        }

        TEST_F(TagQueryTest, ArgumentsOfTwoPrefixesAreRefused)
        {
            swine_ptr<Fixture> other = m_ws->open("other");
            auto theirs = m_ws->make(other, 1);
            auto &snapshot = python::PyToolkit::m_py_workspace.getWorkspace();
            PyObject *mixed[] = {m_objects[0], theirs[0]};
            // The objects disagree, and without a name there is nothing to settle it.
            EXPECT_EQ(test::messageOf<InputException>([&] { getFindScope(snapshot, mixed, 2, nullptr); }),
                      "Inconsistent prefixes in find query");
            auto nested = group(true, {py_object::fromBorrowed(m_objects[0]), py_object::fromBorrowed(theirs[0])});
            // The same conflict inside a list, where it arises between the items during the walk.
            EXPECT_EQ(test::messageOf<InputException>([&] { getFindFixtureUUID(nested.get()); }),
                      "Inconsistent prefixes in find query");
            EXPECT_EQ(getFindFixtureUUID(m_objects[0]), m_fixture->getUUID());
            EXPECT_EQ(getFindFixtureUUID(str("a").get()), 0u);
            EXPECT_EQ(getFindFixtureUUID(Py_None), 0u);
            // steal() leaves the test owning this reference, which is released by hand once the
            // scope was checked.
            PyObject *theirs_only[] = {str("a").steal(), theirs[0]};
            // The string contributes 0, so the object after it decides, although "q" was opened
            // for the test as well.
            EXPECT_EQ(getFindScope(snapshot, theirs_only, 2, nullptr), other);
            Py_DECREF(theirs_only[0]);
            // A name picks the prefix whatever the arguments say.
            EXPECT_EQ(getFindScope(snapshot, mixed, 2, "q"), m_fixture);
            // A Class of the other prefix as filter.
            auto &factory = getClassFactory(*other);
            PyRef class_object(python::makeClass(factory.getExistingType(m_ws->type())));
            PyObject *args[] = {class_object.get()};
            std::vector<PyObject *> rest;
            std::shared_ptr<Class> filter;
            python::py_type lang_type;
            bool no_result = false;
            // The name selects "q" while the class lives in "other". The mismatch is found when
            // the class is read as a filter, not while the scope is chosen.
            EXPECT_EQ(test::messageOf<InputException>([&] {
                          getFindParams(snapshot, args, 1, rest, filter, lang_type, no_result, "q");
                      }),
                      "Inconsistent prefixes in find query");
        }

        TEST_F(TagQueryTest, SplitsNameTheirTag)
        {
            tag(m_objects[0], {"a"});
            tag(m_objects[1], {"a", "b"});
            // splitBy does not flush by itself; without this call the tags would not be in the
            // posting lists it reads.
            tags().flush();
            auto split = [&](py_object by, bool exclusive) {
                // All six objects are split, but four have neither tag and drop out in the join.
                auto [query, observer] = tags().splitBy(by.get(), test::QueryWorkspace::queryOf(m_objects), exclusive);
                TagIndex::QueryObserverList observers;
                // The observer has to travel with the result: it supplies the decorators from
                // which each row's tag is read below.
                observers.push_back(std::move(observer));
                ObjectIterable result(m_fixture, std::move(query), {}, {}, std::move(observers));
                std::vector<std::pair<PyObject *, std::string>> items;
                auto iterator = result.iter();
                while (auto item = iterator->next()) {
                    // The first decorator is the tag the row was found under. It is copied into a
                    // string because the iterator moves on.
                    items.emplace_back(item.get(), PyUnicode_AsUTF8(iterator->getDecorators()[0]));
                }
                return items;
            };
            using Items = std::vector<std::pair<PyObject *, std::string>>;
            // Exclusive: an object with both tags comes once, with one of them.
            const Items once = split(group(true, {str("a"), str("b")}), true);
            ASSERT_EQ(once.size(), 2u);
            EXPECT_EQ(once[0].first, m_objects[1]);
            // Which of the two tags an exclusive split reports is left open, so either is
            // accepted.
            EXPECT_TRUE(once[0].second == "a" || once[0].second == "b");
            EXPECT_EQ(once[1], (std::pair<PyObject *, std::string> {m_objects[0], "a"}));
            // One row for each pair of object and tag: two for "a" and one for "b".
            EXPECT_EQ(split(group(true, {str("a"), str("b")}), false).size(), 3u);
            // The valid tag before the int does not help: one item that is no tag refuses the
            // whole split.
            EXPECT_EQ(test::messageOf<InputException>([&] { split(group(true, {str("a"), py_object(PyLong_FromLong(5))}), true); }),
                      "Unable to convert to tag: int");
            // A string could be iterated, so this refusal comes from the explicit check and not
            // from a failed iteration.
            EXPECT_EQ(test::messageOf<InputException>([&] { split(str("ab"), true); }),
                      "Invalid argument type: str (iterable expected)");
            EXPECT_EQ(test::messageOf<InputException>([&] { split(py_object(PyLong_FromLong(5)), true); }),
                      "Invalid argument type: int (iterable expected)");
        }

        TEST_F(TagQueryTest, ACommitBetweenTwoItemsChangesNothingThatFollows)
        {
            for (PyObject *obj : m_objects) {
                tag(obj, {"a"});
            }
            const ObjectIterable result = find({str("a")});
            // An undisturbed walk of the same result serves as the measure for the interrupted
            // one.
            const Objects all = walk(result);
            ASSERT_EQ(all.size(), m_objects.size());
            auto iterator = result.iter();
            Objects seen;
            while (auto item = iterator->next()) {
                seen.push_back(item.get());
                // Each commit detaches the live iterators of the prefix.
                m_ws->commit();
                iterator->detach();
            }
            // Same objects in the same order: the iterator goes on after the last key it gave,
            // without skipping or repeating one.
            EXPECT_EQ(seen, all);
        }

        TEST_F(TagQueryTest, OnlyListsTuplesAndTagSetsAreWalkedForTheirPrefix)
        {
            // A generator is not consumed; a list inside itself hits the recursion limit.
            py_object generator(test::pyEval("(x for x in [1, 2])"));
            EXPECT_EQ(getFindFixtureUUID(generator.get()), 0u);
            // If the generator had been read for its prefix, its first value would be gone; 1
            // shows that it is untouched.
            PyRef left(PyIter_Next(generator.get()));
            EXPECT_EQ(PyLong_AsLong(left.get()), 1);
            auto set = no({py_object::fromBorrowed(m_objects[0])});
            // A tag set is walked for its members' prefix even when it is negated.
            EXPECT_EQ(getFindFixtureUUID(set.get()), m_fixture->getUUID());
            // The string before the object has no prefix and does not get in the way.
            EXPECT_EQ(getFindFixtureUUID(group(false, {str("x"), py_object::fromBorrowed(m_objects[0])}).get()),
                      m_fixture->getUUID());
            py_object loop(PyList_New(0));
            PyList_Append(loop.get(), loop.get());
            // The limit is reached in the search for the prefix itself, which has its own guard
            // apart from the one in find.
            EXPECT_THROW(getFindFixtureUUID(loop.get()), python::PyErrorPending);
            EXPECT_EQ(test::pendingError().rfind("RecursionError", 0), 0u);
            // Breaks the reference cycle so that the list can be freed.
            PyList_SetSlice(loop.get(), 0, 1, nullptr);
        }

        TEST_F(TagQueryTest, ContainsAsksTheResult)
        {
            tag(m_objects[0], {"a"});
            const ObjectIterable result = find({str("a")});
            // The same result is asked about a carrier and a non-carrier; contains opens a new
            // query each time, so the first call does not affect the second.
            EXPECT_TRUE(tags().contains(UniqueAddress(uniqueOf(m_objects[0])), result));
            EXPECT_FALSE(tags().contains(UniqueAddress(uniqueOf(m_objects[1])), result));
            // A query that matches nothing contains no object, not even one that carries another
            // tag.
            EXPECT_FALSE(tags().contains(UniqueAddress(uniqueOf(m_objects[0])), find({str("nobody")})));
        }

    }
}
