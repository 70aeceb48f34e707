#include <gtest/gtest.h>

#include <Python.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <random>
#include <vector>

#include "object_model/tags/ActiveValues.hpp"
#include "support/PyEval.hpp"

namespace tvx::object_model
{
    namespace
    {

        class ActiveValuesTest : public test::LockedPythonTest
        {
        };

        // Ascending keys need no table; an earlier key named again is found, not
        // added; the first key out of order builds the table, after which every
        // key is still found, each object held once; a clear starts over.
        TEST_F(ActiveValuesTest, AscendingKeysThenOneOutOfOrder)
        {
            test::PyRef a(test::pyEval("object()")), b(test::pyEval("object()"));
            ActiveValues values;
            for (int round = 0; round < 2; ++round) {
                for (std::uint64_t key = 1; key <= 5000; ++key) {
                    values.insert(key << 14, key % 2 ? a.get() : b.get());
                }
                values.insert(7 << 14, b.get());
                values.insert(5000 << 14, a.get());
                ASSERT_EQ(values.size(), 5000u);
                EXPECT_EQ(values.find(7 << 14), a.get());
                EXPECT_EQ(values.find(8 << 14), b.get());
                EXPECT_EQ(values.find(3), nullptr);
                EXPECT_EQ(values.find(5001 << 14), nullptr);
                values.insert(3, b.get());
                values.insert(2500 << 14 | 1, a.get());
                ASSERT_EQ(values.size(), 5002u);
                // Backwards: no lookup is helped by the one before it.
                EXPECT_EQ(values.find(2500 << 14 | 1), a.get());
                EXPECT_EQ(values.find(3), b.get());
                for (std::uint64_t key = 5000; key >= 1; --key) {
                    ASSERT_EQ(values.find(key << 14), key % 2 ? a.get() : b.get()) << key;
                }
                values.insert(3, a.get());
                EXPECT_EQ(values.size(), 5002u);
                EXPECT_EQ(Py_REFCNT(a.get()), 1 + 2501);
                EXPECT_EQ(Py_REFCNT(b.get()), 1 + 2501);
                std::uint64_t last = 0;
                std::size_t seen = 0;
                values.forEach([&](std::uint64_t key, PyObject *) {
                    if (seen++ < 5000) {
                        EXPECT_GT(key, last);
                        last = key;
                    }
                });
                EXPECT_EQ(seen, 5002u);
                values.clear();
                EXPECT_EQ(Py_REFCNT(a.get()), 1);
                EXPECT_EQ(values.find(7 << 14), nullptr);
            }
        }

        // Random keys (colliding ones among them) against std::map, through
        // growth and clears of small and large tables; each object held once.
        TEST_F(ActiveValuesTest, FindsWhatWasInsertedAndHoldsEachObjectOnce)
        {
            std::mt19937_64 random(7);
            std::vector<std::unique_ptr<test::PyRef>> owned;
            for (int i = 0; i < 16; ++i) {
                owned.push_back(std::make_unique<test::PyRef>(test::pyEval("object()")));
            }
            ActiveValues values;
            for (std::size_t round : {10u, 3000u, 20000u, 5u}) {
                std::map<std::uint64_t, PyObject *> model;
                for (std::size_t i = 0; i < round; ++i) {
                    // Keys of one low-bit pattern collide in the table's hash.
                    const std::uint64_t key = i % 3 == 0 ? (random() % 4096 + 1) << 20 : random() | 1;
                    PyObject *obj = owned[random() % owned.size()]->get();
                    values.insert(key, obj);
                    model.emplace(key, obj);
                }
                ASSERT_EQ(values.size(), model.size()) << round;
                for (const auto &[key, obj] : model) {
                    ASSERT_EQ(values.find(key), obj) << key;
                }
                EXPECT_EQ(values.find(2), model.count(2) ? model[2] : nullptr);
                std::size_t seen = 0;
                values.forEach([&](std::uint64_t key, PyObject *obj) {
                    ++seen;
                    EXPECT_EQ(model.at(key), obj);
                });
                EXPECT_EQ(seen, model.size());
                std::map<PyObject *, Py_ssize_t> holds;
                for (const auto &[key, obj] : model) {
                    ++holds[obj];
                }
                for (const auto &[obj, n] : holds) {
                    EXPECT_EQ(Py_REFCNT(obj), 1 + n);
                }
                values.clear();
                EXPECT_TRUE(values.empty());
                EXPECT_EQ(values.find(model.begin()->first), nullptr);
                for (const auto &ref : owned) {
                    EXPECT_EQ(Py_REFCNT(ref->get()), 1);
                }
            }
        }

        // Lookups in the order of adding, the reverse, a stride and repeats, over
        // keys added ascending, descending and shuffled: every key found, absent
        // keys (between and past them) not, whatever the previous lookup was.
        TEST_F(ActiveValuesTest, FindsEveryKeyWhateverTheOrderOfLookups)
        {
            test::PyRef obj(test::pyEval("object()"));
            for (const int added_as : {0, 1, 2}) {
                std::vector<std::uint64_t> keys;
                for (std::uint64_t i = 1; i <= 5000; ++i) {
                    keys.push_back(i * 16);
                }
                if (added_as == 1) {
                    std::reverse(keys.begin(), keys.end());
                } else if (added_as == 2) {
                    std::shuffle(keys.begin(), keys.end(), std::mt19937_64(11));
                }
                ActiveValues values;
                for (std::uint64_t key : keys) {
                    values.insert(key, obj.get());
                }
                std::vector<std::uint64_t> sorted = keys;
                std::sort(sorted.begin(), sorted.end());
                std::vector<std::vector<std::uint64_t>> orders {keys, sorted, {sorted.rbegin(), sorted.rend()}};
                std::vector<std::uint64_t> strided;
                for (std::size_t i = 0; i < keys.size(); i += 7) {
                    strided.push_back(keys[i]);
                    strided.push_back(keys[i]);
                }
                orders.push_back(strided);
                for (std::size_t o = 0; o < orders.size(); ++o) {
                    for (std::uint64_t key : orders[o]) {
                        ASSERT_EQ(values.find(key), obj.get()) << added_as << " " << o << " " << key;
                        ASSERT_EQ(values.find(key + 1), nullptr) << added_as << " " << o << " " << key;
                    }
                }
                EXPECT_EQ(values.find(5001 * 16), nullptr);
                EXPECT_EQ(Py_REFCNT(obj.get()), 1 + 5000);
                values.clear();
                EXPECT_EQ(values.find(keys.front()), nullptr);
                EXPECT_EQ(Py_REFCNT(obj.get()), 1);
            }
        }

        // Ascending walks that skip entries (a tag held by every k-th object), a
        // walk started over and absent keys between and past the entries, seeded:
        // each lookup gives the object of its own key (neighbours hold different
        // objects), as a plain map does, whatever the lookups before it.
        TEST_F(ActiveValuesTest, SkippingWalksFindTheirOwnEntry)
        {
            std::vector<std::unique_ptr<test::PyRef>> objects;
            for (int i = 0; i < 3; ++i) {
                objects.push_back(std::make_unique<test::PyRef>(test::pyEval("object()")));
            }
            std::mt19937_64 random(29);
            for (const std::size_t count : {std::size_t(1), std::size_t(2), std::size_t(5), std::size_t(700)}) {
                ActiveValues values;
                std::map<std::uint64_t, PyObject *> model;
                std::uint64_t key = 0;
                for (std::size_t i = 0; i < count; ++i) {
                    key += 2 + random() % 5;
                    values.insert(key, objects[i % 3]->get());
                    model[key] = objects[i % 3]->get();
                }
                const std::uint64_t past = key + 10;
                for (int walk = 0; walk < 60; ++walk) {
                    const std::uint64_t gap = 1 + random() % (walk % 3 == 0 ? 3 : 40);
                    for (std::uint64_t probe = random() % 4; probe <= past; probe += 1 + random() % gap) {
                        const auto found = model.find(probe);
                        ASSERT_EQ(values.find(probe), found == model.end() ? nullptr : found->second)
                            << count << " " << walk << " " << probe;
                    }
                }
            }
        }

    }
}
