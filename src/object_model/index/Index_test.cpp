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

        std::unique_ptr<Index::QueryT> queryOf(const std::set<std::uint64_t> &values)
        {
            std::vector<UniqueAddress> keys;
            for (auto v : values) {
                keys.emplace_back(v);
            }
            return std::make_unique<FT_FixedKeyIterator<UniqueAddress>>(keys.data(), keys.data() + keys.size(), -1);
        }

        Values drainSorted(Index::SortedT &sorted) { return test::drainValues(sorted); }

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
            std::set<std::pair<long, std::uint64_t>> m_pairs;
            std::set<std::uint64_t> m_nulls;

            std::uint64_t size() const { return m_pairs.size() + m_nulls.size(); }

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
                if (!ascending) {
                    std::reverse(keyed.begin(), keyed.end());
                }
                Values nulls;
                for (auto it = m_nulls.rbegin(); it != m_nulls.rend(); ++it) {
                    if (query.count(*it)) {
                        nulls.push_back(*it);
                    }
                }
                Values out;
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
                if (!(null_first ? low : high)) {
                    out.insert(m_nulls.begin(), m_nulls.end());
                }
                return out;
            }
        };

        class IndexTest : public test::MemoObjectTest
        {
        protected:
            void SetUp() override
            {
                MemoObjectTest::SetUp();
                m_dir = std::make_unique<test::TempDir>("tvx-index");
                m_type = std::make_unique<test::RegisteredMemoType>("idx.Item");
                m_ws = std::make_unique<test::MemoWorkspace>(m_dir->path().string());
                m_fixture = m_ws->open("ix");
            }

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
                test::storeTestMemo(obj);
                return obj;
            }
            PyObject *stored() { return stored(m_fixture); }

            static Object &objectOf(PyObject *obj) { return MemoObject::of(obj)->modifyExt(); }
            static std::uint32_t objectRefs(PyObject *obj)
            {
                return objectOf(obj).getData()->base().getRefs().second;
            }
            static std::uint64_t uaOf(PyObject *obj) { return PyToolkit::getMemoUniqueAddress(obj); }

            void reopen()
            {
                m_ws->commit();
                m_fixture.reset();
                m_ws->close();
                m_ws = std::make_unique<test::MemoWorkspace>(m_dir->path().string());
                m_fixture = m_ws->open("ix");
            }

            PyObject *unload(std::uint64_t unique_address)
            {
                const UniqueAddress ua(unique_address);
                return PyToolkit::unloadObject(m_fixture, static_cast<std::uint64_t>(ua.getAddress()), *m_type,
                                               ua.getInstanceId(), {})
                    .steal();
            }

            std::unique_ptr<test::TempDir> m_dir;
            std::unique_ptr<test::RegisteredMemoType> m_type;
            std::unique_ptr<test::MemoWorkspace> m_ws;
            swine_ptr<Fixture> m_fixture;
        };

        // ---- refusals ----

        struct RefusalCase
        {
            const char *m_name;
            // Keys added first, in order, with a valid value.
            const char *m_first_keys;
            const char *m_key;
            // The value: "memo" for a stored instance, else an expression.
            const char *m_value;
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
                Index index(m_fixture);
                PyRef member(stored());
                PyRef first(test::pyEval(each.m_first_keys));
                for (Py_ssize_t i = 0; i < PyList_Size(first); ++i) {
                    index.add(PyList_GetItem(first, i), member);
                }
                const bool dirty = index.isDirty();
                PyRef key(test::pyEval(each.m_key));
                const bool memo = std::string(each.m_value) == "memo";
                PyRef other(memo ? nullptr : test::pyEval(each.m_value));
                PyObject *value = memo ? member.get() : other.get();
                EXPECT_EQ(test::messageOf<InputException>([&] { index.add(key, value); }), each.m_message);
                EXPECT_EQ(test::messageOf<InputException>([&] { index.remove(key, value); }), each.m_message);
                EXPECT_EQ(index.isDirty(), dirty);
                EXPECT_EQ(index.size(), PyList_Size(first) > 0 ? 1u : 0u);
            }
        }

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

        TEST_F(IndexTest, AnIntPastTheKeyWidthIsNotBuffered)
        {
            Index index(m_fixture);
            PyRef member(stored());
            PyRef huge(test::pyEval("2**64"));
            EXPECT_THROW(index.add(huge, member), python::PyErrorPending);
            EXPECT_EQ(test::pendingError(), "OverflowError: int too big to convert");
            EXPECT_FALSE(index.isDirty());
            EXPECT_EQ(index.getDataType(), IndexDataType::Auto);
        }

        // ---- the model ----

        enum class KeyKind
        {
            INT,
            DECIMAL,
            DATETIME_TZ,
        };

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
            std::mt19937 random(seed);
            test::pyExec("from decimal import Decimal as D\nfrom datetime import datetime as dt, timezone as tz, "
                   "timedelta as td");
            PyRef pool(test::pyEval(poolOf(kind)));
            PyRef ranks(test::pyEval(std::string("[sorted(set(p)).index(v) for p in [") + poolOf(kind) +
                                     "] for v in p]"));
            const Py_ssize_t n_keys = PyList_Size(pool);

            constexpr int N = 12;
            std::vector<PyObject *> objects;
            std::vector<std::uint64_t> addresses;
            for (int i = 0; i < N; ++i) {
                objects.push_back(stored());
                objectOf(objects.back()).incRef(false);
                addresses.push_back(uaOf(objects.back()));
            }
            std::uint64_t index_address = 0;
            Model model;
            auto index = std::make_unique<Index>(m_fixture);
            index->incRef();
            index_address = index->getAddress();

            auto check = [&](int step) {
                SCOPED_TRACE(step);
                ASSERT_EQ(index->size(), model.size());
                std::set<std::uint64_t> all, some;
                for (auto a : addresses) {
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
                            auto sorted = index->sort(queryOf(*query), ascending, null_first);
                            EXPECT_EQ(drainSorted(*sorted), model.sorted(*query, ascending, null_first))
                                << ascending << null_first;
                        }
                    }
                }
                for (int r = 0; r < 4; ++r) {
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
                    EXPECT_EQ(objectRefs(objects[i]), 1 + model.entriesOf(addresses[i])) << i;
                }
            };

            for (int step = 0; step < 160; ++step) {
                const int i = random() % N;
                const Py_ssize_t k = random() % (n_keys + 2);
                const bool null_key = k >= n_keys;
                PyObject *key = null_key ? Py_None : PyList_GetItem(pool, k);
                const long rank = null_key ? 0 : PyLong_AsLong(PyList_GetItem(ranks, k));
                const int what = random() % 10;
                if (what < 4) {
                    // Moves the object's one entry to the key.
                    for (auto it = model.m_pairs.begin(); it != model.m_pairs.end();) {
                        if (it->second != addresses[i]) {
                            ++it;
                            continue;
                        }
                        Py_ssize_t at = 0;
                        while (PyLong_AsLong(PyList_GetItem(ranks, at)) != it->first) {
                            ++at;
                        }
                        index->remove(PyList_GetItem(pool, at), objects[i]);
                        it = model.m_pairs.erase(it);
                    }
                    index->remove(Py_None, objects[i]);
                    model.m_nulls.erase(addresses[i]);
                    index->add(key, objects[i]);
                    if (null_key) {
                        model.m_nulls.insert(addresses[i]);
                    } else {
                        model.m_pairs.insert({rank, addresses[i]});
                    }
                } else if (what < 6) {
                    index->add(key, objects[i]);
                    if (null_key) {
                        model.m_nulls.insert(addresses[i]);
                    } else {
                        model.m_pairs.insert({rank, addresses[i]});
                    }
                } else if (what < 9) {
                    // Mostly a stored pair.
                    if (!model.m_pairs.empty() && random() % 3) {
                        auto it = std::next(model.m_pairs.begin(), random() % model.m_pairs.size());
                        const long r = it->first;
                        Py_ssize_t at = 0;
                        while (PyLong_AsLong(PyList_GetItem(ranks, at)) != r) {
                            ++at;
                        }
                        const int j = std::find(addresses.begin(), addresses.end(), it->second) - addresses.begin();
                        index->remove(PyList_GetItem(pool, at), objects[j]);
                        model.m_pairs.erase(it);
                    } else {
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
                        m_ws->commit();
                    } else {
                        index.reset();
                        for (auto *obj : objects) {
                            m_fixture->getLangCache().erase(objectOf(obj).getAddress());
                            Py_DECREF(obj);
                        }
                        reopen();
                        index = std::make_unique<Index>(m_fixture, index_address);
                        for (int j = 0; j < N; ++j) {
                            objects[j] = unload(addresses[j]);
                        }
                    }
                }
                if (step % 7 == 6) {
                    check(step);
                    if (HasFatalFailure()) {
                        break;
                    }
                }
            }
            check(-1);
            index.reset();
            for (auto *obj : objects) {
                Py_DECREF(obj);
            }
        }

        INSTANTIATE_TEST_SUITE_P(Seeds, IndexModelTest,
                                 ::testing::Combine(::testing::Values(KeyKind::INT, KeyKind::DECIMAL,
                                                                      KeyKind::DATETIME_TZ),
                                                    ::testing::Values(1u, 2u, 3u)));

    }
}
