/*
 * Runs long seeded sequences of random operations on a stored set, dict and weak set, and checks
 * each against a std::map of what it should contain. A kind struct gives each collection the same
 * static calls, so one templated driver serves all three. A step applies one operation to the
 * collection and to the map, then compares the full walk, the count and a few lookups. Iterators
 * stay open across changes and detaches, and the map predicts the key each must return next. Hash
 * and item word form the map's key, so both sides share one order.
 */
#include <gtest/gtest.h>

#include <Python.h>

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <type_traits>
#include <string>
#include <utility>
#include <vector>

#include "bindings/python/collections/PyDict.hpp"
#include "bindings/python/collections/PySet.hpp"
#include "bindings/python/collections/PyWeakSet.hpp"
#include "object_model/dict/Dict.hpp"
#include "object_model/dict/DictIterator.hpp"
#include "object_model/set/Set.hpp"
#include "object_model/set/SetIterator.hpp"
#include "object_model/set/WeakSet.hpp"
#include "object_model/set/WeakSetIterator.hpp"
#include "bindings/python/PyToolkit.hpp"
#include "support/CollectionWorkspace.hpp"
#include "support/ModelMemos.hpp"
#include "workspace/FixtureLock.hpp"

namespace tvx::object_model
{
    namespace
    {
        using test::PyRef;

        // Where a member stands in the walk: its hash, then its item's word (one
        // storage class per collection here, so the word orders the group).
        using Key = std::pair<std::uint64_t, std::uint64_t>;

        // Spreads hashes over the whole unsigned range, so that the walk's order
        // is not the values'.
        std::uint64_t spread(std::uint64_t group) { return group * 0x9E3779B97F4A7C15ull; }

        // The three collections as the model drives them: a pool of values, each
        // with its key; add, remove, lookup and the iterators of the collection.
        // Set and dict members are the ints -40 to 159 under `groups` hashes (two
        // push one group past the b-index limit of 48); the weak set's are memo
        // objects, one hash each.
        // The changes of the two sets, each under a lock of the fixture. C::count
        // is what the record counts.
        template <typename C, std::uint64_t (C::*count)() const> struct SetChanges
        {
            // Tells a new member from a duplicate by the count before and after, both read under
            // the lock. The unnamed last parameter takes the value the driver passes for dicts.
            static bool add(C &c, swine_ptr<Fixture> &fixture, std::uint64_t hash, PyObject *value, PyObject *)
            {
                FixtureLock lock(fixture);
                const std::uint64_t before = (c.*count)();
                c.append(lock, hash, value);
                return (c.*count)() != before;
            }
            static bool remove(C &c, swine_ptr<Fixture> &fixture, std::uint64_t hash, PyObject *value)
            {
                FixtureLock lock(fixture);
                return c.remove(lock, hash, value);
            }
            static void clear(C &c, swine_ptr<Fixture> &fixture)
            {
                FixtureLock lock(fixture);
                c.clear(lock);
            }
            // An add that finds its member already there leaves the iterators alone, so the model
            // must not move its own either. It matters for a detached iterator, whose position is
            // settled only at its next restore.
            static bool restoresOnEveryAdd() { return false; }
        };

        struct SetKind : SetChanges<Set, &Set::size>
        {
            using C = Set;
            using Iterator = SetIterator;
            static constexpr const char *name = "set";

            static PyObject *make(swine_ptr<Fixture> &fixture) { return python::tryMake_TVXSet(fixture, nullptr, 0, {}); }
            static C &of(PyObject *wrapper) { return reinterpret_cast<python::SetObject *>(wrapper)->modifyExt(); }
            static std::uint64_t wordOf(const o_typed_item &item) { return item.value(); }
            static std::optional<std::uint64_t> valueWordOf(const o_typed_item &) { return std::nullopt; }
        };

        struct DictKind
        {
            using C = Dict;
            using Iterator = DictIterator;
            static constexpr const char *name = "dict";

            static PyObject *make(swine_ptr<Fixture> &fixture)
            {
                return python::tryMake_TVXDict(fixture, nullptr, nullptr, {});
            }
            static C &of(PyObject *wrapper) { return reinterpret_cast<python::DictObject *>(wrapper)->modifyExt(); }
            // Replacing the value of a stored key leaves the size as it was, so this returns false
            // although the dict has changed.
            static bool add(C &c, swine_ptr<Fixture> &fixture, std::uint64_t hash, PyObject *key, PyObject *value)
            {
                FixtureLock lock(fixture);
                const std::uint64_t before = c.size();
                c.setItem(lock, hash, key, value);
                return c.size() != before;
            }
            static bool remove(C &c, swine_ptr<Fixture> &, std::uint64_t hash, PyObject *key)
            {
                return bool(c.pop(hash, key));
            }
            static void clear(C &c, swine_ptr<Fixture> &) { c.clear(); }
            // A stored key takes the new value: its iterators are restored.
            static bool restoresOnEveryAdd() { return true; }
            // Only the key's word orders the pairs; the value's word is compared separately during
            // the walk.
            static std::uint64_t wordOf(const o_pair_item &pair) { return pair.m_first.value(); }
            static std::optional<std::uint64_t> valueWordOf(const o_pair_item &pair) { return pair.m_second.value(); }
        };

        // Compares storedCount, the record's own count, where the strong set uses size.
        struct WeakSetKind : SetChanges<WeakSet, &WeakSet::storedCount>
        {
            using C = WeakSet;
            using Iterator = WeakSetIterator;
            static constexpr const char *name = "weak set";

            static PyObject *make(swine_ptr<Fixture> &fixture)
            {
                return python::tryMake_TVXWeakSet(fixture, nullptr, 0, {});
            }
            static C &of(PyObject *wrapper) { return reinterpret_cast<python::WeakSetObject *>(wrapper)->modifyExt(); }
            // One member a hash: the word takes no part in the order.
            static std::uint64_t wordOf(const o_typed_item &) { return 0; }
            static std::optional<std::uint64_t> valueWordOf(const o_typed_item &) { return std::nullopt; }
        };

        // An iterator as the model sees it: the key it returns next (restored to
        // the first member not below it after every change the collection makes,
        // and on its next read once its collection was detached), or ended for
        // good.
        template <typename Kind> struct ModelIterator
        {
            std::shared_ptr<typename Kind::Iterator> m_real;
            // Stays set once reached: seek skips an ended iterator, so members added later don't
            // revive it.
            bool m_ended = false;
            Key m_next;
            // The map may move on while this is set; the position is looked up again just before
            // the next read, then the flag is cleared.
            bool m_detached = false;
        };

        class HashedModelTest : public test::CollectionPrefixTest
        {
        protected:
            // Drives the collection through seeded steps, comparing it after every
            // step with a plain ordered map of what it should hold and in which
            // order its iterators should return it.
            template <typename Kind> void run(std::uint32_t seed, std::uint64_t groups, int steps);
        };

        // `groups` is used for the int kinds alone. The weak set passes 0, which is harmless
        // because the branch with the modulo is discarded for it at compile time.
        template <typename Kind> void HashedModelTest::run(std::uint32_t seed, std::uint64_t groups, int steps)
        {
            using C = typename Kind::C;
            constexpr bool weak = std::is_same_v<Kind, WeakSetKind>;
            const test::ModelMemoType memo_type;
            // PyRef does not move: a deque grows without moving its items.
            std::deque<PyRef> pool;
            std::vector<Key> keys;
            for (int i = 0; i < (weak ? 40 : 200); ++i) {
                if constexpr (weak) {
                    pool.emplace_back(memo_type.make(m_fixture));
                    // keys[i] has to stay the key of pool[i], as both are looked up by one index.
                    // Adding 1 keeps hash 0 out, and the odd multiplier gives distinct groups
                    // distinct hashes.
                    keys.emplace_back(spread(std::uint64_t(i) + 1), 0);
                } else {
                    const std::int64_t v = i - 40;
                    pool.emplace_back(PyLong_FromLongLong(v));
                    // With 2 groups, -40 falls under spread(1), -39 under spread(2), -38 under
                    // spread(1) again, 100 values to each. The word is unsigned, so within a group
                    // the negative values sort after 159.
                    keys.emplace_back(spread(std::uint64_t(i % groups) + 1), std::uint64_t(v));
                }
            }
            // Finds the pool value by Python equality, since the collection may return another
            // object than the one stored. A miss is recorded as a failure and gives 0, still a
            // valid index for the caller.
            const auto indexOf = [&](PyObject *returned) -> std::size_t {
                for (std::size_t i = 0; i < pool.size(); ++i) {
                    if (PyObject_RichCompareBool(pool[i].get(), returned, Py_EQ) == 1) {
                        return i;
                    }
                }
                ADD_FAILURE() << "returned a value outside the pool";
                return 0;
            };

            PyRef wrapper(Kind::make(m_fixture));
            ASSERT_NE(wrapper.get(), nullptr);
            // A reference into the wrapper's object, so the wrapper has to outlive every use of
            // it.
            C &c = Kind::of(wrapper);
            const std::uint64_t address = c.getAddress();
            // Key to the pool index and the dict value stored with it.
            std::map<Key, std::pair<std::size_t, std::int64_t>> model;
            std::vector<ModelIterator<Kind>> iterators;
            // Keeps the position if its key is still there, else moves to the next higher one.
            // With keys 10, 20 and 30 and 20 due next, removing 20 makes 30 due, and removing 30
            // as well ends the iterator.
            const auto seek = [&](ModelIterator<Kind> &it) {
                if (it.m_ended) {
                    return;
                }
                const auto at = model.lower_bound(it.m_next);
                it.m_ended = at == model.end();
                if (!it.m_ended) {
                    it.m_next = at->first;
                }
            };
            const auto restoreAll = [&] {
                for (auto &it : iterators) {
                    seek(it);
                }
            };
            // The members a handle walks, in order (dict values checked against the model).
            const auto walk = [&](const C &handle, const std::string &what) {
                std::vector<Key> walked;
                // The outer loop goes through the hashes, the inner one through the items that
                // share a hash. Together they must give the pairs in the map's order, by hash and
                // then by word.
                for (auto it = handle.begin(); !it.isEnd(); ++it) {
                    const auto entry = *it;
                    const auto group = handle.openIndex(entry);
                    for (auto join = group.beginJoin(1); !join.isEnd(); ++join) {
                        const Key key(entry.key(), Kind::wordOf(*join));
                        walked.push_back(key);
                        // A key the model lacks is passed over here, as model.at would throw; the
                        // comparison of the two lists below reports it.
                        if (const auto word = Kind::valueWordOf(*join); word && model.count(key)) {
                            EXPECT_EQ(std::int64_t(*word), model.at(key).second) << what;
                        }
                    }
                }
                std::vector<Key> expected;
                for (const auto &[key, held] : model) {
                    expected.push_back(key);
                }
                EXPECT_EQ(walked, expected) << what;
            };

            std::mt19937 rng(seed);
            for (int step = 0; step < steps; ++step) {
                const std::string what = std::string(Kind::name) + " step " + std::to_string(step);
                // Phases of 300 steps alternate: steps 0 to 299 add with 45 draws in 100 and
                // remove with 15, steps 300 to 599 the other way round. Groups thus grow and
                // shrink repeatedly, while the other operations keep their shares.
                const bool growing = (step / 300) % 2 == 0;
                const unsigned op = rng() % 100;
                const std::size_t i = rng() % pool.size();
                PyObject *value = pool[i].get();
                const std::uint64_t hash = keys[i].first;
                if (op < (growing ? 45u : 15u)) {
                    // The step number makes each stored dict value different, so a stale value
                    // shows up in the walk.
                    const std::int64_t stored = step;
                    PyRef item(PyLong_FromLongLong(stored));
                    const bool added = Kind::add(c, m_fixture, hash, value, item.get());
                    ASSERT_EQ(added, model.count(keys[i]) == 0) << what;
                    // A dict takes the new value for a key it already holds, so the model's value
                    // is replaced even when nothing was added.
                    if (added || !weak) {
                        model[keys[i]] = {i, weak ? 0 : stored};
                    }
                    if (added || Kind::restoresOnEveryAdd()) {
                        restoreAll();
                    }
                } else if (op < 60) {
                    const bool removed = Kind::remove(c, m_fixture, hash, value);
                    // The erase inside the assertion is also what updates the model; it gives 1
                    // only when the key was there.
                    ASSERT_EQ(removed, model.erase(keys[i]) == 1) << what;
                    if (removed) {
                        restoreAll();
                    }
                } else if (op < 61) {
                    Kind::clear(c, m_fixture);
                    model.clear();
                    restoreAll();
                } else if (op < 69) {
                    if (iterators.size() < 3) {
                        ModelIterator<Kind> it;
                        it.m_real = c.getIterator(wrapper.get());
                        it.m_ended = model.empty();
                        if (!it.m_ended) {
                            it.m_next = model.begin()->first;
                        }
                        iterators.push_back(std::move(it));
                    }
                } else if (op < 86) {
                    if (!iterators.empty()) {
                        const std::size_t n = rng() % iterators.size();
                        ModelIterator<Kind> &it = iterators[n];
                        // The model catches up first, against the map as it is now, and the real
                        // iterator must then arrive at the same key. Set and dict iterators are
                        // told to restore before is_end is asked.
                        if (it.m_detached) {
                            seek(it);
                            it.m_detached = false;
                        }
                        if constexpr (!weak) {
                            it.m_real->restoreIfDetached();
                        }
                        ASSERT_EQ(it.m_real->is_end(), it.m_ended) << what << " iterator " << n;
                        if (it.m_ended) {
                            // An ended iterator is checked once and dropped, which makes room for
                            // a new one under the limit of three.
                            iterators.erase(iterators.begin() + std::ptrdiff_t(n));
                        } else {
                            auto returned = it.m_real->next();
                            ASSERT_TRUE(returned) << what;
                            ASSERT_EQ(keys[indexOf(returned.get())], it.m_next) << what << " iterator " << n;
                            // The next key is the first one strictly above the key just returned;
                            // when there is none, the iterator has ended.
                            const auto after = model.upper_bound(it.m_next);
                            it.m_ended = after == model.end();
                            if (!it.m_ended) {
                                it.m_next = after->first;
                            }
                        }
                    }
                } else if (op < 89) {
                    if (!iterators.empty()) {
                        // Drops an iterator while the collection lives on, so later changes meet a
                        // registry whose iterator may be gone.
                        iterators.erase(iterators.begin() + std::ptrdiff_t(rng() % iterators.size()));
                    }
                } else if (op < 92) {
                    m_ws->commit();
                } else if (op < 96) {
                    // A change past the handle, as another process's commit makes
                    // one: seen once the handle is detached, as a refresh does.
                    {
                        // The second handle has its own iterator registry and its own copy of the
                        // index entries, so `c` learns nothing of this change by itself. The inner
                        // block ends the handle before `c` is detached.
                        C other(m_fixture, address);
                        const bool present = model.count(keys[i]) == 1;
                        if (present) {
                            ASSERT_TRUE(Kind::remove(other, m_fixture, hash, value)) << what;
                            model.erase(keys[i]);
                        } else {
                            // The negated step tells a value stored through the other handle from
                            // one stored through `c`, step 0 apart.
                            PyRef item(PyLong_FromLongLong(-step));
                            ASSERT_TRUE(Kind::add(other, m_fixture, hash, value, item.get())) << what;
                            model[keys[i]] = {i, weak ? 0 : -step};
                        }
                    }
                    // Detaching drops the copied entries, without which the walk below would still
                    // show the old contents. The model's iterators are only marked, since theirs
                    // is a delayed restore.
                    c.detach();
                    for (auto &it : iterators) {
                        it.m_detached = true;
                    }
                } else if (op < 98) {
                    // Here nothing changed behind the handle, so a detached iterator should go on
                    // from the very key it had due.
                    c.detach();
                    for (auto &it : iterators) {
                        it.m_detached = true;
                    }
                } else {
                    m_ws->commit();
                    // A handle opened afresh has no copied entries or iterators from `c`, so this
                    // walk shows what the storage itself holds.
                    const C reopened(m_fixture, address);
                    walk(reopened, what + " reopened");
                }
                walk(c, what);
                if constexpr (weak) {
                    ASSERT_EQ(c.storedCount(), model.size()) << what;
                } else {
                    ASSERT_EQ(c.size(), model.size()) << what;
                }
                for (int probe = 0; probe < 3; ++probe) {
                    const std::size_t j = rng() % pool.size();
                    // hasItem takes the hash signed, so the upper half of the range arrives as
                    // negative numbers, while getItem takes the same hash unsigned. The random
                    // picks cover absent members as well as stored ones.
                    ASSERT_EQ(c.hasItem(std::int64_t(keys[j].first), pool[j].get()), model.count(keys[j]) == 1)
                        << what << " probe " << j;
                    if constexpr (!weak) {
                        const auto found = c.getItem(keys[j].first, pool[j].get());
                        ASSERT_EQ(bool(found), model.count(keys[j]) == 1) << what;
                    }
                }
                // Failures noted inside the lambdas don't leave this function, so the run stops
                // here at the first step that differs, before later steps bury it in follow-on
                // failures.
                if (::testing::Test::HasFailure()) {
                    return;
                }
            }
            // Lets the iterators go while the wrapper and its collection still stand.
            iterators.clear();
        }

        // There are only 200 values for 1000 groups, so each has a hash to itself and the entries
        // stay at one item.
        TEST_F(HashedModelTest, ASetFollowsItsModelWithOneHashAMember) { run<SetKind>(591, 1000, 2400); }
        TEST_F(HashedModelTest, ASetFollowsItsModelWithTwoLargeGroups) { run<SetKind>(592, 2, 2400); }
        TEST_F(HashedModelTest, ADictFollowsItsModelWithOneHashAPair) { run<DictKind>(593, 1000, 2400); }
        TEST_F(HashedModelTest, ADictFollowsItsModelWithTwoLargeGroups) { run<DictKind>(594, 2, 2400); }
        TEST_F(HashedModelTest, AWeakSetFollowsItsModel) { run<WeakSetKind>(595, 0, 1500); }

    }
}
