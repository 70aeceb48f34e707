/*
 * Tests the sorted index from its buffered adds and removes to the range tree they are flushed
 * into. Reads such as size, sort and range see the buffered changes applied, so many tests call
 * size to force a flush before they look at reference counts. A seeded random test compares the
 * index with a plain set model across flushes, commits and reopened workspaces; the other tests
 * pin refusals, key width, null placement, reference counts, freed storage and read-only prefixes.
 * The fixture classes own a temporary workspace and a registered memo type for each test.
 */
#include <gtest/gtest.h>

#include <Python.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "bindings/python/PyExceptions.hpp"
#include "bindings/python/PyMemoObject.hpp"
#include "bindings/python/PyToolkit.hpp"
#include "bindings/python/PyTypeManager.hpp"
#include "bindings/python/collections/PyIndex.hpp"
#include "core/collections/full_text/FT_FixedKeyIterator.hpp"
#include "core/exception/Exceptions.hpp"
#include "object_model/LangCache.hpp"
#include "object_model/index/Index.hpp"
#include "object_model/object/Object.hpp"
#include "object_model/value/Member.hpp"
#include "support/MemoBench.hpp"
#include "support/OffsetHook.hpp"
#include "support/PyEval.hpp"
#include "support/TempDir.hpp"
#include "support/TestMemoTypes.hpp"
#include "support/expect_throw.hpp"
#include "support/range_index_space.hpp"
#include "workspace/Fixture.hpp"
#include "workspace/FixtureLock.hpp"
#include "workspace/Workspace.hpp"

namespace tvx::object_model
{
    namespace
    {
        using python::MemoObject;
        using python::PyToolkit;
        using test::PyRef;

        using Values = std::vector<std::uint64_t>;

        // Builds the set of objects a sort is asked to order. The values come from a std::set, so
        // the keys are handed over ascending and without duplicates.
        std::unique_ptr<Index::QueryT> queryOf(const std::set<std::uint64_t> &values)
        {
            std::vector<UniqueAddress> keys;
            for (auto v : values) {
                keys.emplace_back(v);
            }
            return std::make_unique<FT_FixedKeyIterator<UniqueAddress>>(keys.data(), keys.data() + keys.size(), -1);
        }

        Values drainSorted(Index::SortedT &sorted) { return test::drainValues(sorted); }

        // A null factory stands for a range without a result and becomes the empty set. Collecting
        // into a set drops order and repeats, so the callers compare membership alone.
        std::set<std::uint64_t> drainRange(const Index::FactoryT *factory)
        {
            if (!factory) {
                return {};
            }
            auto it = factory->createFTIterator();
            const Values values = test::drainValues(*it);
            return std::set<std::uint64_t>(values.begin(), values.end());
        }

        // What the index should hold: (rank of the key, unique address) pairs, the
        // null-keyed values, and the Python keys by rank.
        struct Model
        {
            // Ranks stand in for the keys so that equal keys written differently, such as D('1.0')
            // and D('1.00'), fall on one pair, just as they share one key in the index.
            std::set<std::pair<long, std::uint64_t>> m_pairs;
            // Kept apart from the pairs because a null key has no rank; an object can be here and
            // in m_pairs at the same time.
            std::set<std::uint64_t> m_nulls;

            std::uint64_t size() const { return m_pairs.size() + m_nulls.size(); }

            // Counts the entries that each hold one reference on the object: with ranks 2 and 5
            // and a null key the result is 3.
            std::uint32_t entriesOf(std::uint64_t value) const
            {
                std::uint32_t n = m_nulls.count(value);
                for (const auto &pair : m_pairs) {
                    n += pair.second == value;
                }
                return n;
            }

            // The order of the sort iterator: (key, value) ascending or its reverse;
            // the nulls (descending addresses) on the side of the smallest keys when
            // ascending == null_first, else on the other. REQUIRES: a query of objects
            // with at most one entry each (how often the sort yields an object of
            // several entries depends on how the tree's ranges split them).
            Values sorted(const std::set<std::uint64_t> &query, bool ascending, bool null_first) const
            {
                Values keyed;
                for (const auto &pair : m_pairs) {
                    if (query.count(pair.second)) {
                        keyed.push_back(pair.second);
                    }
                }
                // Reversing the whole list also turns the addresses around within one key, so ties
                // come out in descending address order.
                if (!ascending) {
                    std::reverse(keyed.begin(), keyed.end());
                }
                Values nulls;
                // Walks backwards whatever the direction of the sort, because the nulls keep
                // descending addresses both ways.
                for (auto it = m_nulls.rbegin(); it != m_nulls.rend(); ++it) {
                    if (query.count(*it)) {
                        nulls.push_back(*it);
                    }
                }
                Values out;
                // With null_first false, nulls rank above every key: they come last ascending and
                // first descending. With null_first true it is the other way round, so comparing
                // the two flags covers the four cases.
                if (ascending == null_first) {
                    out = nulls;
                    out.insert(out.end(), keyed.begin(), keyed.end());
                } else {
                    out = keyed;
                    out.insert(out.end(), nulls.begin(), nulls.end());
                }
                return out;
            }

            // Both bounds inclusive, an absent one open; the nulls when the side
            // null_first names is open.
            std::set<std::uint64_t> range(std::optional<long> low, std::optional<long> high, bool null_first) const
            {
                std::set<std::uint64_t> out;
                for (const auto &[key, value] : m_pairs) {
                    if ((!low || key >= *low) && (!high || key <= *high)) {
                        out.insert(value);
                    }
                }
                // The negation asks whether the optional is absent, not whether its rank is 0, so
                // a bound of rank 0 still shuts the nulls out.
                if (!(null_first ? low : high)) {
                    out.insert(m_nulls.begin(), m_nulls.end());
                }
                return out;
            }
        };

        class IndexTest : public test::MemoObjectTest
        {
        protected:
            // The base class goes first, since registering the type and opening the workspace
            // build on what it prepares; the prefix is opened last, from the workspace.
            void SetUp() override
            {
                MemoObjectTest::SetUp();
                m_dir = std::make_unique<test::TempDir>("tvx-index");
                m_type = std::make_unique<test::RegisteredMemoType>("idx.Item");
                m_ws = std::make_unique<test::MemoWorkspace>(m_dir->path().string());
                m_fixture = m_ws->open("ix");
            }

            // Undoes SetUp in reverse: the prefix is let go before its workspace, and the memo
            // type outlives both. A test must have dropped its own indexes and objects by then.
            void TearDown() override
            {
                m_fixture.reset();
                m_ws.reset();
                m_type.reset();
                MemoObjectTest::TearDown();
            }

            // A stored memo instance (a new reference), cached under its address.
            PyObject *stored(swine_ptr<Fixture> &fixture)
            {
                PyObject *obj = test::newTestMemo(*m_type, fixture);
                // Gives the instance its record. Without this step an index refuses it, as
                // AnObjectWithoutItsRecordIsRefused shows.
                test::storeTestMemo(obj);
                return obj;
            }
            PyObject *stored() { return stored(m_fixture); }

            static Object &objectOf(PyObject *obj) { return MemoObject::of(obj)->modifyExt(); }
            // Reads the second of the two stored counts, the one that incRef(false) and index
            // entries raise. Buffered adds do not show here until a flush.
            static std::uint32_t objectRefs(PyObject *obj)
            {
                return objectOf(obj).getData()->base().getRefs().second;
            }
            static std::uint64_t uaOf(PyObject *obj) { return PyToolkit::getMemoUniqueAddress(obj); }

            // Commits before closing so that the next workspace finds the changes. Indexes and
            // Python objects bound to the old prefix have to be released by the caller beforehand,
            // as the random test does.
            void reopen()
            {
                m_ws->commit();
                m_fixture.reset();
                m_ws->close();
                m_ws = std::make_unique<test::MemoWorkspace>(m_dir->path().string());
                m_fixture = m_ws->open("ix");
            }

            // Loads a stored object again from its unique address, which is split into the plain
            // address and the instance id the loader takes. The caller owns the returned
            // reference.
            PyObject *unload(std::uint64_t unique_address)
            {
                const UniqueAddress ua(unique_address);
                return PyToolkit::unloadObject(m_fixture, static_cast<std::uint64_t>(ua.getAddress()), *m_type,
                                               ua.getInstanceId(), {})
                    .steal();
            }

            // Declared first and so destroyed last, which keeps the directory in place until the
            // workspace using it has closed.
            std::unique_ptr<test::TempDir> m_dir;
            std::unique_ptr<test::RegisteredMemoType> m_type;
            std::unique_ptr<test::MemoWorkspace> m_ws;
            swine_ptr<Fixture> m_fixture;
        };

        // ---- refusals ----

        struct RefusalCase
        {
            // Shown as the trace of a failing case; it has no part in the check itself.
            const char *m_name;
            // Keys added first, in order, with a valid value.
            const char *m_first_keys;
            // A Python expression. With no first keys it is this key's own type that is refused;
            // otherwise the width fixed by the first keys decides the message.
            const char *m_key;
            // The value: "memo" for a stored instance, else an expression.
            const char *m_value;
            // Expected from add and from remove alike, since both check key and value before they
            // buffer anything.
            const char *m_message;
        };

        TEST_F(IndexTest, RefusedKeysAndValuesLeaveTheIndexAsItWas)
        {
            test::pyExec("import datetime, decimal");
            const RefusalCase cases[] = {
                {"bool first", "[]", "True", "memo", "Unsupported index key type: 17"},
                {"float first", "[]", "1.5", "memo", "Unsupported index key type: 2"},
                {"str first", "[]", "'a'", "memo", "Unsupported index key type: 3"},
                {"datetime on signed", "[1]", "datetime.datetime(2024, 1, 1)", "memo",
                 "Expected an integer object, got datetime.datetime"},
                {"float on signed", "[1]", "2.5", "memo", "Expected an integer object, got float"},
                {"str on unsigned", "[datetime.date(2024, 1, 1)]", "'x'", "memo",
                 "Unable to convert object of type str to UInt64"},
                {"not a memo object", "[]", "1", "3", "Expected a memo object"},
                {"not a memo object, null key", "[]", "None", "'x'", "Expected a memo object"},
            };
            for (const RefusalCase &each : cases) {
                SCOPED_TRACE(each.m_name);
                // Each case gets a new index, because a key accepted earlier would have fixed the
                // width for the cases after it.
                Index index(m_fixture);
                PyRef member(stored());
                PyRef first(test::pyEval(each.m_first_keys));
                for (Py_ssize_t i = 0; i < PyList_Size(first); ++i) {
                    index.add(PyList_GetItem(first, i), member);
                }
                const bool dirty = index.isDirty();
                PyRef key(test::pyEval(each.m_key));
                const bool memo = std::string(each.m_value) == "memo";
                // Left null for the memo case, in which the stored member is used as the value
                // instead.
                PyRef other(memo ? nullptr : test::pyEval(each.m_value));
                PyObject *value = memo ? member.get() : other.get();
                EXPECT_EQ(test::messageOf<InputException>([&] { index.add(key, value); }), each.m_message);
                EXPECT_EQ(test::messageOf<InputException>([&] { index.remove(key, value); }), each.m_message);
                // Has to come before size(), which flushes the buffer and would hide a change that
                // a refused call left behind.
                EXPECT_EQ(index.isDirty(), dirty);
                // The first keys of a case hold one key at most, so the index has one entry or
                // none.
                EXPECT_EQ(index.size(), PyList_Size(first) > 0 ? 1u : 0u);
            }
        }

        // Entries name objects by address within the index's own prefix. The check must cover the
        // null key too, which skips key conversion altogether.
        TEST_F(IndexTest, AValueOfAnotherPrefixIsRefused)
        {
            auto other = m_ws->open("other");
            PyRef foreign(stored(other));
            Index index(m_fixture);
            PyRef one(PyLong_FromLong(1));
            EXPECT_EQ(test::messageOf<InputException>([&] { index.add(one, foreign); }),
                      "Index value belongs to another prefix");
            EXPECT_EQ(test::messageOf<InputException>([&] { index.add(Py_None, foreign); }),
                      "Index value belongs to another prefix");
            EXPECT_FALSE(index.isDirty());
            EXPECT_EQ(objectRefs(foreign), 0u);
        }

        TEST_F(IndexTest, AnObjectWithoutItsRecordIsRefused)
        {
            // Created but not stored, so the instance has no record that an entry could refer to.
            PyRef fresh(test::newTestMemo(*m_type, m_fixture));
            Index index(m_fixture);
            PyRef one(PyLong_FromLong(1));
            for (PyObject *key : {one.get(), Py_None}) {
                EXPECT_EQ(test::messageOf<InternalException>([&] { index.add(key, fresh); }),
                          "Object instance does not exist yet (did you forget to use tvx.materialized(self) in "
                          "constructor ?)");
            }
            EXPECT_FALSE(index.isDirty());
            // The int key was refused along with its value, so it must not have fixed the width
            // either.
            EXPECT_EQ(index.getDataType(), IndexDataType::Auto);
        }

        // 2**64 is one above the largest unsigned 64-bit number, so it fits neither key width.
        TEST_F(IndexTest, AnIntPastTheKeyWidthIsNotBuffered)
        {
            Index index(m_fixture);
            PyRef member(stored());
            PyRef huge(test::pyEval("2**64"));
            EXPECT_THROW(index.add(huge, member), python::PyErrorPending);
            // The exception only signals that a Python error is set; the text itself is read from
            // the interpreter.
            EXPECT_EQ(test::pendingError(), "OverflowError: int too big to convert");
            EXPECT_FALSE(index.isDirty());
            EXPECT_EQ(index.getDataType(), IndexDataType::Auto);
        }

        // ---- the model ----

        enum class KeyKind
        {
            // Runs on signed keys, so negative numbers must sort below zero. The other two kinds
            // use unsigned keys in their order forms.
            INT,
            DECIMAL,
            DATETIME_TZ,
        };

        // Returns the keys as a Python list expression, because the test evaluates it twice: once
        // for the keys and once inside the expression that ranks them. The Decimal pool holds
        // equal values on purpose, 0 with 0.00 and 1.0 with 1.00.
        const char *poolOf(KeyKind kind)
        {
            switch (kind) {
                case KeyKind::INT:
                    return "[-7, -3, -1, 0, 2, 5, 9, 2**40, -2**40]";
                case KeyKind::DECIMAL:
                    return "[D('-12.5'), D('-1'), D('-0.001'), D('0'), D('0.00'), D('1.0'), D('1.00'), D('2.5'),"
                           " D('1E+3'), D('123456.789'), D('1E-63'), D('-99999999999999999')]";
                case KeyKind::DATETIME_TZ:
                    return "[dt(2024, 1, 1, 12, tzinfo=tz(td(hours=h))) for h in (-5, 0, 3, 14, -12)]"
                           " + [dt(2024, 1, 1, 7, tzinfo=tz.utc), dt(2023, 12, 31, 22, 0, 0, 5, tz(td(hours=-3)))]";
            }
            return "[]";
        }

        class IndexModelTest : public IndexTest, public ::testing::WithParamInterface<std::tuple<KeyKind, unsigned>>
        {
        };

        // Seeded random adds and removes (null keys among them) of instances that
        // the test roots, most of them moving an object's one entry to a new key as
        // an attribute index does, checked after every few steps against a model of
        // (key rank, unique address) pairs: size, sort both ways with both null
        // placements (over objects of at most one entry), ranges with random
        // bounds, and every member's object-reference count (its root plus one per
        // entry). Flushes come from reads, explicit flushes, commits and
        // reopenings of the workspace.
        TEST_P(IndexModelTest, FollowsSortedPairsThroughFlushesCommitsAndReopens)
        {
            const auto [kind, seed] = GetParam();
            // All choices below draw from this one generator, so a seed replays the same run. An
            // added or dropped draw changes every later step.
            std::mt19937 random(seed);
            test::pyExec("from decimal import Decimal as D\nfrom datetime import datetime as dt, timezone as tz, "
                   "timedelta as td");
            PyRef pool(test::pyEval(poolOf(kind)));
            // The rank is the position among the sorted distinct keys. In the Decimal pool both
            // 1.0 and 1.00 get rank 6, and in the int pool -2**40, although listed last, gets rank
            // 0.
            PyRef ranks(test::pyEval(std::string("[sorted(set(p)).index(v) for p in [") + poolOf(kind) +
                                     "] for v in p]"));
            const Py_ssize_t n_keys = PyList_Size(pool);

            constexpr int N = 12;
            std::vector<PyObject *> objects;
            std::vector<std::uint64_t> addresses;
            for (int i = 0; i < N; ++i) {
                objects.push_back(stored());
                // The root reference keeps an object stored while no entry names it, and is the 1
                // in the expected count of each check.
                objectOf(objects.back()).incRef(false);
                addresses.push_back(uaOf(objects.back()));
            }
            std::uint64_t index_address = 0;
            Model model;
            auto index = std::make_unique<Index>(m_fixture);
            // Keeps the index record alive while no wrapper is open, so that it can be opened
            // again by its address after a reopen.
            index->incRef();
            index_address = index->getAddress();

            auto check = [&](int step) {
                SCOPED_TRACE(step);
                // size() flushes what is buffered, so the checks after it read the tree and
                // settled counts. A failed ASSERT leaves just this lambda; the loop below has to
                // ask for it.
                ASSERT_EQ(index->size(), model.size());
                std::set<std::uint64_t> all, some;
                for (auto a : addresses) {
                    // The model defines no sort order for objects with several entries, so they
                    // are left out of the sort queries. Ranges and counts still cover them.
                    if (model.entriesOf(a) > 1) {
                        continue;
                    }
                    all.insert(a);
                    if (random() % 2) {
                        some.insert(a);
                    }
                }
                for (const auto *query : {&all, &some}) {
                    for (bool ascending : {true, false}) {
                        for (bool null_first : {true, false}) {
                            // Each combination gets a new query iterator, because the sort takes
                            // ownership of it and draining uses it up.
                            auto sorted = index->sort(queryOf(*query), ascending, null_first);
                            EXPECT_EQ(drainSorted(*sorted), model.sorted(*query, ascending, null_first))
                                << ascending << null_first;
                        }
                    }
                }
                for (int r = 0; r < 4; ++r) {
                    // One more than the number of keys, so the extra value n_keys can stand for an
                    // open bound. The lower bound may also end up above the upper one, which must
                    // give no keyed entry.
                    const Py_ssize_t lo = random() % (n_keys + 1);
                    const Py_ssize_t hi = random() % (n_keys + 1);
                    PyObject *low = lo == n_keys ? Py_None : PyList_GetItem(pool, lo);
                    PyObject *high = hi == n_keys ? Py_None : PyList_GetItem(pool, hi);
                    const auto rank = [&](Py_ssize_t i) -> std::optional<long> {
                        if (i == n_keys) {
                            return std::nullopt;
                        }
                        return PyLong_AsLong(PyList_GetItem(ranks, i));
                    };
                    for (bool null_first : {true, false}) {
                        auto factory = index->range(low, high, null_first);
                        EXPECT_EQ(drainRange(factory.get()), model.range(rank(lo), rank(hi), null_first))
                            << lo << " " << hi << " " << null_first;
                    }
                }
                for (int i = 0; i < N; ++i) {
                    // Runs for objects with several entries too, so a reference taken twice or not
                    // given back shows up even if the entries themselves are right.
                    EXPECT_EQ(objectRefs(objects[i]), 1 + model.entriesOf(addresses[i])) << i;
                }
            };

            for (int step = 0; step < 160; ++step) {
                const int i = random() % N;
                // The two extra values both mean a null key, so with the nine int keys 2 draws in
                // 11 are null.
                const Py_ssize_t k = random() % (n_keys + 2);
                const bool null_key = k >= n_keys;
                PyObject *key = null_key ? Py_None : PyList_GetItem(pool, k);
                const long rank = null_key ? 0 : PyLong_AsLong(PyList_GetItem(ranks, k));
                // Of ten equal draws, four move an object's entry, two add, three remove and one
                // flushes, commits or reopens.
                const int what = random() % 10;
                if (what < 4) {
                    // Moves the object's one entry to the key.
                    for (auto it = model.m_pairs.begin(); it != model.m_pairs.end();) {
                        if (it->second != addresses[i]) {
                            ++it;
                            continue;
                        }
                        Py_ssize_t at = 0;
                        // Finds the first pool key of that rank, which may be written differently
                        // from the one that was added: an entry made with 1.00 is removed with
                        // 1.0, and the index must treat them as the same key.
                        while (PyLong_AsLong(PyList_GetItem(ranks, at)) != it->first) {
                            ++at;
                        }
                        index->remove(PyList_GetItem(pool, at), objects[i]);
                        // erase returns the next pair, which keeps the loop valid while it removes
                        // from the set it walks.
                        it = model.m_pairs.erase(it);
                    }
                    // Called whether or not a null entry exists; removing an absent one must
                    // change neither the entries nor the count.
                    index->remove(Py_None, objects[i]);
                    model.m_nulls.erase(addresses[i]);
                    index->add(key, objects[i]);
                    if (null_key) {
                        model.m_nulls.insert(addresses[i]);
                    } else {
                        model.m_pairs.insert({rank, addresses[i]});
                    }
                } else if (what < 6) {
                    // Leaves the object's older entries in place, so this branch is what gives
                    // objects several entries. Adding a pair that is already stored is a no-op in
                    // the index and in the model's sets.
                    index->add(key, objects[i]);
                    if (null_key) {
                        model.m_nulls.insert(addresses[i]);
                    } else {
                        model.m_pairs.insert({rank, addresses[i]});
                    }
                } else if (what < 9) {
                    // Mostly a stored pair.
                    if (!model.m_pairs.empty() && random() % 3) {
                        // Draws from the stored pairs, since a random key and object would rarely
                        // meet and removals would then mostly do nothing.
                        auto it = std::next(model.m_pairs.begin(), random() % model.m_pairs.size());
                        const long r = it->first;
                        Py_ssize_t at = 0;
                        while (PyLong_AsLong(PyList_GetItem(ranks, at)) != r) {
                            ++at;
                        }
                        // The pair carries just the address, so the owning object is looked up by
                        // its position in the parallel address list.
                        const int j = std::find(addresses.begin(), addresses.end(), it->second) - addresses.begin();
                        index->remove(PyList_GetItem(pool, at), objects[j]);
                        model.m_pairs.erase(it);
                    } else {
                        // Often names a pair that is not stored, which tests that such a removal
                        // leaves entries and counts alone.
                        index->remove(key, objects[i]);
                        if (null_key) {
                            model.m_nulls.erase(addresses[i]);
                        } else {
                            model.m_pairs.erase({rank, addresses[i]});
                        }
                    }
                } else {
                    const int event = random() % 3;
                    if (event == 0) {
                        FixtureLock lock(m_fixture);
                        index->flush(lock);
                    } else if (event == 1) {
                        // Commits through the workspace without flushing the index by hand, so
                        // changes may still be buffered at this moment.
                        m_ws->commit();
                    } else {
                        // The wrapper goes first, while its prefix is still open. The model is
                        // left as it is, so changes still buffered at this point must be found
                        // again after the reopen.
                        index.reset();
                        for (auto *obj : objects) {
                            // Takes the object out of the prefix's cache before dropping the
                            // test's own reference, so that no Python object of the old workspace
                            // is held past its closing.
                            m_fixture->getLangCache().erase(objectOf(obj).getAddress());
                            Py_DECREF(obj);
                        }
                        reopen();
                        index = std::make_unique<Index>(m_fixture, index_address);
                        for (int j = 0; j < N; ++j) {
                            // The unique addresses stay the same across a reopen, so the model
                            // needs no change; only the Python objects are replaced, each with a
                            // new owned reference.
                            objects[j] = unload(addresses[j]);
                        }
                    }
                }
                // Checks after seven steps at a time, at steps 6, 13 and so on up to 153. Spacing
                // them out lets changes pile up in the buffer, since each check flushes it.
                if (step % 7 == 6) {
                    check(step);
                    // Stops at the first fatal failure, as later steps would only repeat it.
                    if (HasFatalFailure()) {
                        break;
                    }
                }
            }
            // Covers the six steps after the last periodic check; -1 marks it in the trace.
            check(-1);
            index.reset();
            for (auto *obj : objects) {
                Py_DECREF(obj);
            }
        }

        // Three kinds of keys with three seeds each make nine runs.
        INSTANTIATE_TEST_SUITE_P(Seeds, IndexModelTest,
                                 ::testing::Combine(::testing::Values(KeyKind::INT, KeyKind::DECIMAL,
                                                                      KeyKind::DATETIME_TZ),
                                                    ::testing::Values(1u, 2u, 3u)));


        // ---- edge cases ----

        class IndexEdgeTest : public IndexTest
        {
        protected:
            static PyRef num(long value) { return PyRef(PyLong_FromLong(value)); }

            // The free room of realm 0 once a commit has nothing left to free: the
            // frees of one commit may only complete at the next.
            std::uint64_t settledRoom()
            {
                // Commits twice, so that records whose release is finished by the following commit
                // are already counted as free room.
                m_ws->commit();
                m_ws->commit();
                return freeRoom(m_fixture, 0);
            }

            std::set<std::uint64_t> rangeOf(Index &index, PyObject *low, PyObject *high, bool null_first = false)
            {
                auto factory = index.range(low, high, null_first);
                return drainRange(factory.get());
            }
        };

        TEST_F(IndexEdgeTest, ANewIndexIsUndeterminedEmptyAndHasNoTree)
        {
            Index index(m_fixture);
            EXPECT_EQ(index.getDataType(), IndexDataType::Auto);
            EXPECT_EQ(std::uint64_t(index->m_rt_ptr), 0u);
            EXPECT_EQ(index.size(), 0u);
            EXPECT_TRUE(rangeOf(index, Py_None, Py_None).empty());
            // The caller gets no factory at all rather than an empty one, so code that uses
            // range() has to test for null.
            EXPECT_EQ(index.range(num(1), Py_None, true), nullptr);
            PyRef a(stored());
            auto sorted = index.sort(queryOf({uaOf(a)}), true, false);
            EXPECT_TRUE(drainSorted(*sorted).empty());
        }

        TEST_F(IndexEdgeTest, NullKeysCarryOverToTheWidthALaterKeyFixes)
        {
            PyRef a(stored()), b(stored()), c(stored());
            PyRef when(test::pyEval("__import__('datetime').datetime(2024, 5, 1)"));
            // Buffered nulls, then a datetime in the same buffer.
            Index buffered(m_fixture);
            buffered.add(Py_None, a);
            // A null key does not choose between signed and unsigned, so the index stays open to
            // either.
            EXPECT_EQ(buffered.getDataType(), IndexDataType::Auto);
            // The first real key fixes the width while a null entry is still buffered; that entry
            // has to move over to the builder of the new width or it would be lost.
            buffered.add(when, b);
            EXPECT_EQ(buffered.size(), 2u);
            EXPECT_EQ(buffered.getDataType(), IndexDataType::UInt64);
            EXPECT_EQ(rangeOf(buffered, Py_None, Py_None), (std::set<std::uint64_t> {uaOf(a), uaOf(b)}));
            // Flushed nulls, then an int, then a datetime refused on the signed width.
            Index flushed(m_fixture);
            flushed.add(Py_None, a);
            // Flushes the null entry before any key has fixed the width, so here the null is
            // already stored when the int arrives.
            EXPECT_EQ(flushed.size(), 1u);
            EXPECT_EQ(flushed.getDataType(), IndexDataType::Auto);
            flushed.add(num(3), c);
            EXPECT_EQ(flushed.size(), 2u);
            EXPECT_EQ(flushed.getDataType(), IndexDataType::Int64);
            EXPECT_EQ(test::messageOf<InputException>([&] { flushed.add(when, b); }),
                      "Expected an integer object, got datetime.datetime");
            // A later date key on an unsigned index fed by datetimes, and an int taken as unsigned.
            PyRef day(test::pyEval("__import__('datetime').date(2024, 5, 1)"));
            buffered.add(day, c);
            buffered.add(num(5), a);
            EXPECT_EQ(buffered.size(), 4u);
            // Besides the null entry, a now has one under 5, which lies far below the date words.
            // The upper bound is closed, so the null entry does not count and a is found through
            // the 5 alone.
            EXPECT_EQ(rangeOf(buffered, num(5), num(5)), (std::set<std::uint64_t> {uaOf(a)}));
        }

        TEST_F(IndexEdgeTest, CancelledAndRepeatedChangesTouchNoCount)
        {
            PyRef a(stored());
            Index index(m_fixture);
            index.add(num(1), a);
            // Add and remove meet in the buffer, so the flush that size() starts has nothing to
            // apply and takes no reference.
            index.remove(num(1), a);
            EXPECT_EQ(index.size(), 0u);
            EXPECT_EQ(objectRefs(a), 0u);
            index.add(num(1), a);
            index.add(num(1), a);
            // The second add repeats a pair that is still buffered, so a single entry and a single
            // reference come out of the flush.
            EXPECT_EQ(index.size(), 1u);
            EXPECT_EQ(objectRefs(a), 1u);
            // Stored already: nothing changes, nothing is counted again.
            index.add(num(1), a);
            EXPECT_EQ(index.size(), 1u);
            EXPECT_EQ(objectRefs(a), 1u);
            // Not stored: nothing changes.
            index.remove(num(2), a);
            index.remove(Py_None, a);
            EXPECT_EQ(index.size(), 1u);
            EXPECT_EQ(objectRefs(a), 1u);
            // An add of a stored pair and its remove in one buffer: the pair goes.
            index.add(num(1), a);
            index.remove(num(1), a);
            EXPECT_EQ(index.size(), 0u);
            EXPECT_EQ(objectRefs(a), 0u);
            // One object under two keys and a null key: three entries, three references.
            index.add(num(1), a);
            index.add(num(2), a);
            index.add(Py_None, a);
            EXPECT_EQ(index.size(), 3u);
            EXPECT_EQ(objectRefs(a), 3u);
        }

        TEST_F(IndexEdgeTest, RangesAreInclusiveAndTakeNullsOnTheirOpenSide)
        {
            PyRef four(stored()), five(stored()), six(stored()), none(stored());
            Index index(m_fixture);
            index.add(num(4), four);
            index.add(num(5), five);
            index.add(num(6), six);
            index.add(Py_None, none);
            using S = std::set<std::uint64_t>;
            EXPECT_EQ(rangeOf(index, num(5), num(5)), (S {uaOf(five)}));
            EXPECT_EQ(rangeOf(index, num(5), Py_None), (S {uaOf(five), uaOf(six), uaOf(none)}));
            // With null_first the nulls sit below the smallest key, and the lower bound of 5 cuts
            // them off although the upper side is open.
            EXPECT_EQ(rangeOf(index, num(5), Py_None, true), (S {uaOf(five), uaOf(six)}));
            EXPECT_EQ(rangeOf(index, Py_None, num(5), true), (S {uaOf(four), uaOf(five), uaOf(none)}));
            EXPECT_EQ(rangeOf(index, Py_None, num(5)), (S {uaOf(four), uaOf(five)}));
            EXPECT_EQ(rangeOf(index, num(7), num(9)), S {});
            // Bounds in the wrong order are not an error; the range is simply empty.
            EXPECT_EQ(rangeOf(index, num(6), num(4)), S {});
        }

        TEST_F(IndexEdgeTest, AnIndexOfNullKeysOnlyYieldsThemForAnOpenNullSide)
        {
            PyRef a(stored()), b(stored());
            Index index(m_fixture);
            index.add(Py_None, a);
            index.add(Py_None, b);
            // No key entries exist and the upper side, where the nulls would be, is closed, so
            // nothing can match and no factory is returned.
            EXPECT_EQ(index.range(Py_None, num(3), false), nullptr);
            EXPECT_EQ(index.range(num(3), Py_None, true), nullptr);
            EXPECT_EQ(rangeOf(index, Py_None, Py_None), (std::set<std::uint64_t> {uaOf(a), uaOf(b)}));
            // The bound 3 does not touch the nulls: the upper side is open and null_first is
            // false, so both are returned although no key fixed the width.
            EXPECT_EQ(rangeOf(index, num(3), Py_None), (std::set<std::uint64_t> {uaOf(a), uaOf(b)}));
        }

        TEST_F(IndexEdgeTest, ClearAndDestroyFreeEveryRecordAndGiveBackEveryReference)
        {
            PyRef when(test::pyEval("__import__('datetime').datetime(2024, 5, 1)"));
            std::vector<std::unique_ptr<PyRef>> held;
            for (int i = 0; i < 40; ++i) {
                held.push_back(std::make_unique<PyRef>(stored()));
            }
            // One index made and dropped first: what the prefix allocates once
            // (its drop list, the records behind the counts) is there before the count.
            {
                Index warm_up(m_fixture);
                warm_up.add(num(1), *held[0]);
                // Forces the flush, without which the one-time allocations would happen later and
                // distort the room measured next.
                EXPECT_EQ(warm_up.size(), 1u);
            }
            const std::uint64_t room = settledRoom();
            {
                Index index(m_fixture);
                index.incRef();
                // Measured with the empty index in place, because clear must free the entries and
                // the tree but not the index's own record.
                const std::uint64_t empty_room = settledRoom();
                for (int i = 0; i < 40; ++i) {
                    // Every third i takes the null key, 14 of the 40, and the other 26 have
                    // distinct ints. The temporary from num(i) lives until add returns, so the
                    // borrowed pointer is valid during the call.
                    index.add(i % 3 ? num(i).get() : Py_None, *held[i]);
                }
                EXPECT_EQ(index.size(), 40u);
                {
                    // The inner block releases the lock before size() and the later commits run.
                    FixtureLock lock(m_fixture);
                    index.clear(lock);
                }
                EXPECT_EQ(index.size(), 0u);
                EXPECT_EQ(index.getDataType(), IndexDataType::Auto);
                // The tree is gone, not just emptied, which is what lets a later key choose the
                // other width.
                EXPECT_EQ(std::uint64_t(index->m_rt_ptr), 0u);
                for (auto &each : held) {
                    EXPECT_EQ(objectRefs(*each), 0u);
                }
                EXPECT_EQ(settledRoom(), empty_room);
                // The width is free again.
                index.add(when, *held[0]);
                index.add(Py_None, *held[1]);
                EXPECT_EQ(index.size(), 2u);
                EXPECT_EQ(index.getDataType(), IndexDataType::UInt64);
                // Takes back the reference from incRef, so the index is unreferenced when the
                // wrapper leaves this block and must be dropped together with the two entries just
                // added.
                index.decRef();
            }
            // Unreferenced: dropped with its entries.
            EXPECT_EQ(objectRefs(*held[0]), 0u);
            EXPECT_EQ(objectRefs(*held[1]), 0u);
            // Equal to the room before the index existed, so its record, its tree and the null
            // entries have all been freed.
            EXPECT_EQ(settledRoom(), room);
        }

        // The index orders the queried objects but does not add its own: b has no entry and a is
        // not asked for, so each combination of flags must end at once.
        TEST_F(IndexEdgeTest, SortingByAnIndexWithoutTheQuerysMembersYieldsNothing)
        {
            PyRef a(stored()), b(stored());
            Index index(m_fixture);
            index.add(num(1), a);
            for (bool ascending : {true, false}) {
                for (bool null_first : {true, false}) {
                    auto sorted = index.sort(queryOf({uaOf(b)}), ascending, null_first);
                    EXPECT_TRUE(drainSorted(*sorted).empty());
                    EXPECT_TRUE(sorted->isEnd());
                }
            }
        }

        TEST_F(IndexEdgeTest, ASortedResultSortedAgainKeepsItsOrderWithinEqualKeys)
        {
            PyRef a(stored()), b(stored()), c(stored());
            Index first(m_fixture), second(m_fixture);
            // First by the second index (1, 1, 2), equal keys in the first's order.
            first.add(num(3), a);
            first.add(num(1), b);
            first.add(num(2), c);
            second.add(num(1), a);
            second.add(num(1), b);
            second.add(num(2), c);
            // Descending by the first index gives a (3), c (2), b (1). The second sort then groups
            // a and b under key 1, in that order, and puts c with key 2 last.
            auto inner = first.sort(queryOf({uaOf(a), uaOf(b), uaOf(c)}), false, false);
            auto sorted = second.sortSorted(std::move(inner), true, false);
            EXPECT_EQ(drainSorted(*sorted), (Values {uaOf(a), uaOf(b), uaOf(c)}));
        }

        TEST_F(IndexEdgeTest, BufferedChangesOfAReadOnlyPrefixAreRefusedAtTheirFlushAndNeverWritten)
        {
            std::uint64_t address = 0;
            std::uint64_t member = 0;
            {
                PyRef a(stored());
                member = uaOf(a);
                Index index(m_fixture);
                index.incRef();
                index.add(num(1), a);
                // Flushes while the prefix can still be written, so the entry and its reference
                // are stored before the reopen.
                EXPECT_EQ(index.size(), 1u);
                address = index.getAddress();
                // Drops the cached object, so that the reopened prefix loads it anew from its
                // unique address.
                m_fixture->getLangCache().erase(objectOf(a).getAddress());
            }
            m_ws->commit();
            m_fixture.reset();
            m_ws->close();
            m_ws = std::make_unique<test::MemoWorkspace>(m_dir->path().string());
            m_fixture = m_ws->open("ix", AccessType::READ_ONLY);
            PyRef a(unload(member));
            {
                Index index(m_fixture, address);
                EXPECT_EQ(index.size(), 1u);
                // Accepted, because add only buffers; the refusal comes with the flush that the
                // next size() starts.
                index.add(num(2), a);
                EXPECT_EQ(test::messageOf<InputException>([&] { index.size(); }),
                          "Cannot modify read-only prefix: ix");
            }
            // A second wrapper on the same record sees just the stored entry: the refused change
            // left neither an entry nor a reference.
            Index index(m_fixture, address);
            EXPECT_EQ(index.size(), 1u);
            EXPECT_EQ(objectRefs(a), 1u);
        }

        TEST_F(IndexEdgeTest, AnEmptyIndexMovesAndOneWithEntriesIsRefused)
        {
            auto other = m_ws->open("other");
            PyRef a(stored());
            Index empty(m_fixture);
            empty.add(Py_None, a);
            // The two calls cancel each other in the buffer, so the index counts as empty and may
            // move.
            empty.remove(Py_None, a);
            empty.moveTo(other);
            EXPECT_EQ(empty.getMemspace().getUUID(), other->getUUID());
            EXPECT_EQ(empty.size(), 0u);
            Index full(m_fixture);
            full.add(num(1), a);
            // The entry is still only buffered at this point, and it must be enough to refuse the
            // move.
            EXPECT_EQ(test::messageOf<InputException>([&] { full.moveTo(other); }),
                      "Index with items cannot be moved to another fixture");
            // The refused move has to keep the buffered entry, which this call flushes into the
            // original prefix.
            EXPECT_EQ(full.size(), 1u);
        }

        TEST_F(IndexEdgeTest, AnIndexBoundToNoRecordRefusesEveryChange)
        {
            Index index;
            // None is no valid value either, so the text shows that the missing record is reported
            // before the value is looked at.
            EXPECT_EQ(test::messageOf<InputException>([&] { index.add(Py_None, Py_None); }),
                      "Index instance does not exist");
            EXPECT_EQ(test::messageOf<InputException>([&] { index.size(); }), "Index instance does not exist");
            EXPECT_FALSE(index.isDirty());
        }

        // Converting the first key runs Python code (the tzinfo's utcoffset of an
        // aware datetime) that adds an int key, which fixes signed keys: the
        // datetime is refused as on any signed index, and the int's entry stays.
        TEST_F(IndexTest, PythonCodeThatFixesTheOtherWidthWhileTheKeyIsConvertedDecidesTheKey)
        {
            test::OffsetHook hook;
            for (const bool removing : {false, true}) {
                SCOPED_TRACE(removing ? "remove" : "add");
                Index index(m_fixture);
                PyRef first(stored());
                PyRef second(stored());
                PyRef when(hook.datetime());
                PyRef five(PyLong_FromLong(5));
                // The callback runs inside the conversion of the datetime, after add or remove was
                // entered but before its key exists. A width chosen before the conversion would be
                // out of date by then.
                hook.arm([&] { index.add(five, second); });
                EXPECT_EQ(test::messageOf<InputException>([&] {
                              if (removing) {
                                  index.remove(when, first);
                              } else {
                                  index.add(when, first);
                              }
                          }),
                          "Expected an integer object, got datetime.datetime");
                // Disarmed means that the callback did run, so the refusal really came after the
                // nested add.
                EXPECT_FALSE(hook.armed());
                EXPECT_EQ(index.size(), 1u);
                EXPECT_EQ(index.getDataType(), IndexDataType::Int64);
                EXPECT_EQ(objectRefs(second), 1u);
                // The datetime's object was refused with its key, so neither add nor remove may
                // have changed its count.
                EXPECT_EQ(objectRefs(first), 0u);
                EXPECT_EQ(drainRange(index.range(five, five, false).get()), std::set<std::uint64_t> {uaOf(second)});
                FixtureLock lock(m_fixture);
                // Gives back the reference held on second before the next round starts with a new
                // index.
                index.clear(lock);
            }
        }

        // The tree pointer an index hands out is made on first demand, its address
        // written into the record, and is the very tree the buffer is flushed into.
        TEST_F(IndexTest, TheTreePointerIsMadeOnDemandAndIsTheTreeFlushedInto)
        {
            Index index(m_fixture);
            // Reads the pointer from the record on each call, so the comparisons see what is
            // stored at that moment and not a saved copy.
            const auto stored_tree = [&]() -> std::uint64_t { return index->m_rt_ptr; };
            EXPECT_EQ(stored_tree(), 0u);
            const auto tree = index.getRangeTreeRawPtr<long>();
            ASSERT_TRUE(tree);
            EXPECT_NE(stored_tree(), 0u);
            EXPECT_EQ(tree->getAddress(), stored_tree());
            // A second request must return the tree that was already made; another one would split
            // the entries from those who hold the first pointer.
            EXPECT_EQ(index.getRangeTreeRawPtr<long>(), tree);
            PyRef member(stored());
            PyRef one(PyLong_FromLong(1));
            index.add(one, member);
            // Asking the tree directly bypasses the index and its flush, so the buffered entry is
            // not there yet.
            EXPECT_EQ(tree->size(), 0u);
            EXPECT_EQ(index.size(), 1u);
            // The pointer taken before the flush sees the entry, so the flush filled this tree and
            // did not put a new one in its place.
            EXPECT_EQ(tree->size(), 1u);
            EXPECT_EQ(tree->getAddress(), stored_tree());
            FixtureLock lock(m_fixture);
            index.clear(lock);
        }
    }
}
