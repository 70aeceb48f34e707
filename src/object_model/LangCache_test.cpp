#include <gtest/gtest.h>

#include <Python.h>

#include <dlfcn.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "bindings/python/PyToolkit.hpp"
#include "core/exception/Exceptions.hpp"
#include "object_model/LangCache.hpp"
#include "support/EmbeddedPython.hpp"
#include "support/PyEval.hpp"
#include "support/expect_throw.hpp"

namespace
{
    // A seam for the shut-down race: a thread that set the flag asks for the
    // interpreter lock as finalisation has begun, and is ended as the interpreter
    // ends such a thread (pthread_exit: a forced unwind).
    thread_local bool t_ended_by_finalisation = false;
}

// Stands in for the interpreter's own (the test binary's definition wins).
extern "C" PyGILState_STATE PyGILState_Ensure(void)
{
    using Real = PyGILState_STATE (*)(void);
    static const Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "PyGILState_Ensure"));
    if (t_ended_by_finalisation && !PyGILState_Check()) {
        pthread_exit(nullptr);
    }
    return real();
}

namespace tvx
{
    namespace
    {

        std::set<std::uint64_t> addressesOf(const LangCacheView &view)
        {
            const auto addresses = view.getAddresses();
            return {addresses.begin(), addresses.end()};
        }

        // Stand-ins for fixtures: the cache only uses their addresses.
        class FakeFixtures
        {
        public:
            explicit FakeFixtures(std::size_t count) : m_words(count) {}
            const Fixture &operator[](std::size_t i) const { return *reinterpret_cast<const Fixture *>(&m_words[i]); }

        private:
            std::vector<std::uint64_t> m_words;
        };

        class LangCacheTest : public test::LockedPythonTest
        {
        protected:
            static void SetUpTestSuite()
            {
                test::LockedPythonTest::SetUpTestSuite();
                PyGILState_STATE gil = PyGILState_Ensure();
                test::pyExec("class Tracked:\n"
                             "    alive = 0\n"
                             "    def __init__(self): Tracked.alive += 1\n"
                             "    def __del__(self): Tracked.alive -= 1\n");
                PyGILState_Release(gil);
            }

            void SetUp() override
            {
                test::LockedPythonTest::SetUp();
                ASSERT_EQ(alive(), 0);
            }

            void TearDown() override
            {
                m_held.clear();
                EXPECT_EQ(alive(), 0) << "a wrapper leaked or was released twice";
                test::LockedPythonTest::TearDown();
            }

            static long alive()
            {
                test::PyRef count(test::pyEval("Tracked.alive"));
                return PyLong_AsLong(count);
            }

            // A new wrapper that only the cache will reference once added.
            static test::PyRef fresh() { return test::PyRef(test::pyEval("Tracked()")); }

            // Adds `count` wrappers under addresses first.. that nobody else holds.
            static void fill(LangCache &cache, std::uint16_t id, std::uint64_t first, std::uint64_t count)
            {
                for (std::uint64_t address = first; address < first + count; ++address) {
                    test::PyRef obj = fresh();
                    cache.add(id, address, obj);
                }
            }

            // Adds `count` wrappers that the test keeps referencing.
            void fillHeld(LangCache &cache, std::uint16_t id, std::uint64_t first, std::uint64_t count)
            {
                for (std::uint64_t address = first; address < first + count; ++address) {
                    m_held.push_back(std::make_unique<test::PyRef>(test::pyEval("Tracked()")));
                    cache.add(id, address, *m_held.back());
                }
            }

            static bool has(const LangCache &cache, std::uint16_t id, std::uint64_t address)
            {
                return static_cast<bool>(cache.get(id, address));
            }

            std::vector<std::unique_ptr<test::PyRef>> m_held;
        };

        TEST_F(LangCacheTest, GrowsByDoublingToItsCapacityThenEvicts)
        {
            LangCache cache;
            EXPECT_EQ(cache.getCapacity(), 1024u);
            EXPECT_EQ(cache.getSlotCount(), 128u);
            std::vector<std::uint64_t> slot_counts;
            for (std::uint64_t address = 1; address <= 1100; ++address) {
                const auto before = cache.getSlotCount();
                fill(cache, 1, address, 1);
                if (cache.getSlotCount() != before) {
                    slot_counts.push_back(cache.getSlotCount());
                    EXPECT_EQ(address, before + 1);
                }
            }
            EXPECT_EQ(slot_counts, (std::vector<std::uint64_t> {256, 512, 1024}));
            EXPECT_EQ(cache.size(), 1024u);
            EXPECT_TRUE(cache.isFull());
            EXPECT_EQ(alive(), 1024);
        }

        TEST_F(LangCacheTest, CapacityAndStepDefaults)
        {
            EXPECT_EQ(LangCache(100).getCapacity(), 128u);
            EXPECT_EQ(LangCache(0).getCapacity(), 128u);
            EXPECT_EQ(LangCache(5000).getCapacity(), 5000u);
            LangCache small(100);
            fill(small, 1, 1, 128);
            EXPECT_EQ(small.getSlotCount(), 128u);
            // The first add to a full cache at its capacity evicts.
            fill(small, 1, 1000, 1);
            EXPECT_EQ(small.getSlotCount(), 128u);
            EXPECT_EQ(small.size(), 128u);
            EXPECT_EQ(alive(), 128);
        }

        TEST_F(LangCacheTest, ClockGivesReadEntriesASecondChanceAndSparesReferencedOnes)
        {
            LangCache cache(128);
            fill(cache, 1, 0, 1);
            fillHeld(cache, 1, 1, 1);
            fill(cache, 1, 2, 126);
            // Every entry is fresh: the first sweep only clears used bits; the second
            // passes the referenced address 1 and evicts address 2.
            fill(cache, 1, 500, 1);
            EXPECT_FALSE(has(cache, 1, 2));
            EXPECT_EQ(cache.size(), 128u);
            EXPECT_EQ(alive(), 128);

            // Read since the sweep: address 3 survives one, address 4 goes.
            ASSERT_TRUE(cache.get(1, 3));
            fill(cache, 1, 501, 1);
            EXPECT_FALSE(has(cache, 1, 4));
            EXPECT_TRUE(has(cache, 1, 3));
            EXPECT_TRUE(has(cache, 1, 1));
            EXPECT_TRUE(has(cache, 1, 0));
            EXPECT_EQ(cache.size(), 128u);
            EXPECT_EQ(alive(), 128);
        }

        // A plain model of the cache's slots and clock: a new entry takes a free slot
        // after the table doubles to the capacity, or the one a sweep frees (a second
        // sweep when the first only cleared used bits), or else the table grows by
        // the step. `isHeld` says whether the test references a slot's wrapper.
        template <typename Slot>
        struct ClockModel
        {
            ClockModel(std::uint64_t capacity, std::uint64_t step, std::size_t initial)
                : m_capacity(capacity), m_step(step), m_slots(initial), m_used(initial, false)
            {
            }

            template <typename IsHeld>
            std::optional<std::size_t> sweep(std::size_t *cleared, const IsHeld &isHeld)
            {
                if (m_size == 0) {
                    return std::nullopt;
                }
                const std::size_t start = m_hand;
                do {
                    m_hand = (m_hand + 1) % m_slots.size();
                    if (!m_slots[m_hand]) {
                        continue;
                    }
                    if (m_used[m_hand]) {
                        m_used[m_hand] = false;
                        if (cleared) {
                            ++*cleared;
                        }
                        continue;
                    }
                    if (isHeld(*m_slots[m_hand])) {
                        continue;
                    }
                    m_slots[m_hand].reset();
                    --m_size;
                    return m_hand;
                } while (m_hand != start);
                return std::nullopt;
            }

            template <typename IsHeld>
            void place(Slot slot_value, const IsHeld &isHeld)
            {
                std::optional<std::size_t> slot;
                if (m_size == m_slots.size()) {
                    if (m_slots.size() < m_capacity) {
                        m_slots.resize(std::min<std::uint64_t>(2 * m_slots.size(), m_capacity));
                    } else {
                        std::size_t cleared = 0;
                        slot = sweep(&cleared, isHeld);
                        if (!slot && cleared > 0) {
                            slot = sweep(nullptr, isHeld);
                        }
                        if (!slot) {
                            m_slots.resize(m_slots.size() + std::max<std::uint64_t>(m_step, m_slots.size() - m_capacity));
                        }
                    }
                    m_used.resize(m_slots.size(), false);
                }
                if (!slot) {
                    for (std::size_t i = 0; i < m_slots.size(); ++i) {
                        const std::size_t at = (m_empty_hand + i) % m_slots.size();
                        if (!m_slots[at]) {
                            slot = m_empty_hand = at;
                            break;
                        }
                    }
                }
                m_slots[*slot] = std::move(slot_value);
                m_used[*slot] = true;
                ++m_size;
            }

            std::uint64_t m_capacity;
            std::uint64_t m_step;
            std::vector<std::optional<Slot>> m_slots;
            std::vector<bool> m_used;
            std::size_t m_hand = 0;
            std::size_t m_empty_hand = 0;
            std::size_t m_size = 0;
        };

        // A plain CLOCK model of the slots, their second-chance bits and both
        // hands, run beside the cache on seeded random programs: after every step
        // both hold the same addresses in as many slots, so each eviction took
        // the wrapper the model names.
        TEST_F(LangCacheTest, RandomProgramsEvictWhatAPlainClockModelEvicts)
        {
            constexpr std::uint64_t CAPACITY = 128;
            constexpr std::uint64_t STEP = 32;
            // New wrappers held one time in four, and three in four: with most held,
            // a sweep often clears only referenced entries and finds nothing.
            std::vector<std::pair<unsigned, unsigned>> cases;
            for (unsigned seed = 1; seed <= 8; ++seed) {
                cases.emplace_back(seed, 1);
            }
            for (unsigned seed = 9; seed <= 12; ++seed) {
                cases.emplace_back(seed, 3);
            }
            for (const auto &[seed, held_in_four] : cases) {
                SCOPED_TRACE(testing::Message() << "seed " << seed << ", held " << held_in_four << " in 4");
                std::mt19937 random(seed);
                LangCache cache(CAPACITY, STEP);
                ClockModel<std::uint64_t> model(CAPACITY, STEP, 128);
                auto &slots = model.m_slots;
                auto &used = model.m_used;
                auto &size = model.m_size;
                std::map<std::uint64_t, std::unique_ptr<test::PyRef>> held;
                const auto isHeld = [&](std::uint64_t address) { return held.count(address) > 0; };
                const auto slotOf = [&](std::uint64_t address) -> std::optional<std::size_t> {
                    for (std::size_t i = 0; i < slots.size(); ++i) {
                        if (slots[i] == address) {
                            return i;
                        }
                    }
                    return std::nullopt;
                };
                const auto modelAdd = [&](std::uint64_t address) {
                    if (const auto at = slotOf(address)) {
                        used[*at] = true;
                        return;
                    }
                    model.place(address, isHeld);
                };
                for (int step = 0; step < 1500; ++step) {
                    const std::uint64_t address = random() % 400;
                    switch (random() % 10) {
                    case 0:
                    case 1:
                    case 2:
                    case 3: {
                        // A held wrapper stays held; a new one is held as the case says.
                        if (held.count(address)) {
                            cache.add(1, address, *held[address]);
                        } else if (random() % 4 < held_in_four) {
                            held[address] = std::make_unique<test::PyRef>(test::pyEval("Tracked()"));
                            cache.add(1, address, *held[address]);
                        } else {
                            test::PyRef obj = fresh();
                            cache.add(1, address, obj);
                        }
                        modelAdd(address);
                        break;
                    }
                    case 4:
                    case 5: {
                        const bool found = static_cast<bool>(cache.get(1, address));
                        const auto at = slotOf(address);
                        ASSERT_EQ(found, at.has_value()) << "address " << address;
                        if (at) {
                            used[*at] = true;
                        }
                        break;
                    }
                    case 6: {
                        const auto found = cache.lookup(1, address, std::nullopt);
                        if (const auto at = slotOf(address)) {
                            ASSERT_TRUE(found);
                            used[*at] = true;
                        } else {
                            ASSERT_FALSE(found);
                        }
                        break;
                    }
                    case 7:
                        cache.erase(1, address, false, false);
                        if (const auto at = slotOf(address)) {
                            slots[*at].reset();
                            used[*at] = false;
                            --size;
                        }
                        break;
                    default:
                        // The test lets go of a wrapper: the cache may evict it now.
                        held.erase(address);
                        break;
                    }
                    std::vector<std::uint64_t> expected;
                    for (const auto &slot : slots) {
                        if (slot) {
                            expected.push_back(*slot);
                        }
                    }
                    std::vector<std::uint64_t> actual = cache.addressesOf(1);
                    std::sort(expected.begin(), expected.end());
                    std::sort(actual.begin(), actual.end());
                    ASSERT_EQ(actual, expected) << "step " << step;
                    ASSERT_EQ(cache.getSlotCount(), slots.size()) << "step " << step;
                }
                held.clear();
            }
        }

        // Keys of two fixtures, each fixture's addresses either spread or chosen so
        // that their index homes share a few entries around the end of the first
        // table: runs there are long and wrap, so an evicted key often lies on the
        // new key's probe path or holds the very entry before its free one.
        std::vector<std::pair<std::uint16_t, std::uint64_t>> modelKeys(bool clustered, std::uint64_t per_id)
        {
            std::vector<std::pair<std::uint16_t, std::uint64_t>> keys;
            for (const std::uint16_t id : {std::uint16_t(1), std::uint16_t(2)}) {
                std::uint64_t taken = 0;
                for (std::uint64_t address = 64; taken < per_id; address += 64) {
                    const std::uint64_t key = (std::uint64_t(id) << LangCache::ADDRESS_BITS) | address;
                    const std::uint64_t home = (key * 0x9E3779B97F4A7C15ull) >> 56;
                    if (!clustered || home >= 250 || home < 10) {
                        keys.emplace_back(id, address);
                        ++taken;
                    }
                }
            }
            return keys;
        }

        // A plain model of the slots (key and wrapper each), second-chance bits,
        // both hands and what the test holds, beside the cache on seeded programs
        // of adds (new wrappers held one time in four, three in four or all, the
        // same wrapper again), reads, erases, moves, clears and releases under two
        // fixture ids. After every step each key of both
        // fixtures maps to the model's wrapper exactly (read without marking it
        // used), each cached wrapper carries one reference of the cache, and as
        // many wrappers live as the cache and the test hold.
        TEST_F(LangCacheTest, RandomProgramsOfTwoFixturesMapEveryKeyToTheModelsWrapper)
        {
            constexpr std::uint64_t CAPACITY = 128;
            constexpr std::uint64_t STEP = 32;
            // Never cached: a lookup of it under either id marks nothing used.
            constexpr std::uint64_t UNCACHED = 1;
            using Key = std::pair<std::uint16_t, std::uint64_t>;
            for (unsigned seed = 1; seed <= 8; ++seed) {
                const bool clustered = seed % 2 == 1;
                const unsigned held_in_four = seed <= 5 ? 1 : seed <= 7 ? 3 : 4;
                SCOPED_TRACE(testing::Message() << "seed " << seed << (clustered ? ", clustered" : ", spread"));
                const std::vector<Key> keys = modelKeys(clustered, 120);
                std::mt19937 random(seed);
                LangCache cache(CAPACITY, STEP);
                struct ModelSlot
                {
                    Key m_key;
                    PyObject *m_object;
                };
                ClockModel<ModelSlot> model(CAPACITY, STEP, 128);
                auto &slots = model.m_slots;
                auto &used = model.m_used;
                auto &size = model.m_size;
                std::map<PyObject *, std::unique_ptr<test::PyRef>> held;
                const auto isHeld = [&](const ModelSlot &slot) { return held.count(slot.m_object) > 0; };
                const auto slotOf = [&](const Key &key) -> std::optional<std::size_t> {
                    for (std::size_t i = 0; i < slots.size(); ++i) {
                        if (slots[i] && slots[i]->m_key == key) {
                            return i;
                        }
                    }
                    return std::nullopt;
                };
                const auto modelAdd = [&](const Key &key, PyObject *obj) {
                    if (const auto at = slotOf(key)) {
                        slots[*at]->m_object = obj;
                        used[*at] = true;
                        return;
                    }
                    model.place(ModelSlot {key, obj}, isHeld);
                };
                const auto modelTakeOut = [&](std::size_t at) {
                    slots[at].reset();
                    used[at] = false;
                    --size;
                };
                for (int step = 0; step < 800; ++step) {
                    const Key key = keys[random() % keys.size()];
                    const unsigned action = random() % 40;
                    if (action < 20) {
                        // A new wrapper, held by the test as the case says.
                        test::PyRef obj = fresh();
                        if (random() % 4 < held_in_four) {
                            Py_INCREF(obj.get());
                            held[obj.get()] = std::make_unique<test::PyRef>(obj.get());
                        }
                        cache.add(key.first, key.second, obj);
                        modelAdd(key, obj);
                    } else if (action < 22) {
                        // The wrapper cached under the key, added again.
                        if (const auto at = slotOf(key)) {
                            PyObject *obj = slots[*at]->m_object;
                            cache.add(key.first, key.second, obj);
                            modelAdd(key, obj);
                        }
                    } else if (action < 28) {
                        const bool found = action < 25 ? static_cast<bool>(cache.get(key.first, key.second))
                                                       : static_cast<bool>(cache.lookup(key.first, key.second,
                                                                                        std::nullopt));
                        const auto at = slotOf(key);
                        ASSERT_EQ(found, at.has_value()) << "step " << step;
                        if (at) {
                            used[*at] = true;
                        }
                    } else if (action < 30) {
                        const bool only_unreferenced = action == 29;
                        const bool gone = cache.erase(key.first, key.second, only_unreferenced, false);
                        const auto at = slotOf(key);
                        const bool kept = at && only_unreferenced && held.count(slots[*at]->m_object);
                        ASSERT_EQ(gone, !kept) << "step " << step;
                        if (at && !kept) {
                            modelTakeOut(*at);
                        }
                    } else if (action < 32) {
                        // To another key, of either fixture, cached or not.
                        const Key target = keys[random() % keys.size()];
                        cache.moveFrom(cache, key.first, key.second, target.first, target.second);
                        if (const auto at = slotOf(key)) {
                            PyObject *obj = slots[*at]->m_object;
                            modelTakeOut(*at);
                            modelAdd(target, obj);
                        }
                    } else if (action < 33 && random() % 16 == 0) {
                        const bool only_unreferenced = random() % 2 == 0;
                        const bool of_fixture = random() % 2 == 0;
                        if (of_fixture) {
                            cache.clearOf(key.first, only_unreferenced, false);
                        } else {
                            cache.clear(only_unreferenced, false);
                        }
                        for (std::size_t at = 0; at < slots.size(); ++at) {
                            if (slots[at] && (!of_fixture || slots[at]->m_key.first == key.first) &&
                                (!only_unreferenced || !held.count(slots[at]->m_object))) {
                                modelTakeOut(at);
                            }
                        }
                    } else if (!held.empty()) {
                        // The test lets go of a wrapper: the cache may evict it now.
                        auto it = held.begin();
                        std::advance(it, random() % held.size());
                        held.erase(it);
                    }
                    std::set<PyObject *> live;
                    for (const auto &[obj, ref] : held) {
                        live.insert(obj);
                    }
                    std::map<std::uint16_t, std::vector<std::uint64_t>> expected;
                    std::map<Key, PyObject *> mapped;
                    for (const auto &slot : slots) {
                        if (slot) {
                            live.insert(slot->m_object);
                            mapped[slot->m_key] = slot->m_object;
                            expected[slot->m_key.first].push_back(slot->m_key.second);
                            // The cache's one reference, and the test's when it holds it.
                            ASSERT_EQ(Py_REFCNT(slot->m_object), 1 + Py_ssize_t(held.count(slot->m_object)))
                                << "step " << step;
                        }
                    }
                    for (const auto &key : keys) {
                        // Named through the read-soon side of a miss: no used bit set.
                        PyObject *upcoming = reinterpret_cast<PyObject *>(1);
                        ASSERT_FALSE(cache.lookup(key.first, UNCACHED, std::nullopt, LangCache::Address(key.second),
                                                  &upcoming));
                        const auto at = mapped.find(key);
                        ASSERT_EQ(upcoming, at != mapped.end() ? at->second : nullptr)
                            << "step " << step << ", fixture " << key.first << ", address " << key.second;
                    }
                    for (const std::uint16_t id : {std::uint16_t(1), std::uint16_t(2)}) {
                        std::vector<std::uint64_t> actual = cache.addressesOf(id);
                        std::sort(actual.begin(), actual.end());
                        std::sort(expected[id].begin(), expected[id].end());
                        ASSERT_EQ(actual, expected[id]) << "step " << step << ", fixture " << id;
                    }
                    ASSERT_EQ(cache.size(), size) << "step " << step;
                    ASSERT_EQ(cache.getSlotCount(), slots.size()) << "step " << step;
                    ASSERT_EQ(alive(), long(live.size())) << "step " << step;
                }
                held.clear();
            }
        }

        // What a wrapper's release runs below, as a dealloc that loads or drops
        // other stored objects would: an add to the cache under test (a new wrapper
        // under the next address) and the erase of address 5.
        LangCache *g_reentered = nullptr;
        std::uint64_t g_reentry_address = 0;

        PyObject *reenterCache(PyObject *, PyObject *)
        {
            test::PyRef obj(test::pyEval("Tracked()"));
            g_reentered->add(1, g_reentry_address++, obj);
            g_reentered->erase(1, 5, false, false);
            Py_RETURN_NONE;
        }

        PyMethodDef g_reenter_def = {"reenter_cache", reenterCache, METH_NOARGS, nullptr};

        // An evicted wrapper's release adds to the cache, whose sweep evicts a
        // wrapper whose own release adds again: each add finds the index as the
        // last one left it. Address 1 and 5 call back when released, 0 and 2..99
        // are held, 100 on only the cache holds.
        TEST_F(LangCacheTest, ReleasesThatComeBackIntoTheCacheFindEveryKeyWhereTheLastAddLeftIt)
        {
            test::PyRef function(PyCFunction_New(&g_reenter_def, nullptr));
            ASSERT_EQ(PyObject_SetAttrString(PyImport_AddModule("__main__"), "reenter_cache", function), 0);
            test::pyExec("class CallsBack(Tracked):\n"
                         "    def __del__(self):\n"
                         "        reenter_cache()\n"
                         "        Tracked.__del__(self)\n");
            LangCache cache(128);
            g_reentered = &cache;
            g_reentry_address = 2000;
            for (std::uint64_t address = 0; address < 128; ++address) {
                if (address == 1 || address == 5) {
                    test::PyRef obj(test::pyEval("CallsBack()"));
                    cache.add(1, address, obj);
                } else if (address < 100) {
                    fillHeld(cache, 1, address, 1);
                } else {
                    fill(cache, 1, address, 1);
                }
            }
            // Every bit fresh: the sweep spares address 1 and evicts it. Its release
            // adds 2000, whose sweep evicts 5 (bit cleared, nothing else holds it),
            // whose release adds 2001, which evicts 100.
            fill(cache, 1, 1000, 1);
            EXPECT_EQ(g_reentry_address, 2002u);
            for (const std::uint64_t address : {1, 5, 100}) {
                EXPECT_FALSE(has(cache, 1, address)) << address;
            }
            for (const std::uint64_t address : {0, 2, 99, 101, 127, 1000, 2000, 2001}) {
                EXPECT_TRUE(has(cache, 1, address)) << address;
            }
            EXPECT_EQ(cache.size(), 128u);
            EXPECT_EQ(cache.getSlotCount(), 128u);
            EXPECT_EQ(cache.addressesOf(1).size(), 128u);
            EXPECT_EQ(alive(), 128);
            m_held.clear();
            cache.clear(false, false);
            EXPECT_EQ(cache.size(), 0u);
            g_reentered = nullptr;
        }

        // The evicted wrapper was all that held another cached one: let go after the
        // add, that one is the next add's to evict (its bit cleared by the sweep
        // before), while a wrapper only the evicted one held goes with it.
        TEST_F(LangCacheTest, AWrapperLetGoByAnEvictedOneIsTheNextToGo)
        {
            LangCache cache(128);
            PyObject *holder = test::pyEval("Tracked()");
            PyObject *kept = test::pyEval("Tracked()");
            PyObject *uncached = test::pyEval("Tracked()");
            ASSERT_EQ(PyObject_SetAttrString(holder, "kept", kept), 0);
            ASSERT_EQ(PyObject_SetAttrString(holder, "uncached", uncached), 0);
            Py_DECREF(uncached);
            fillHeld(cache, 1, 0, 1);
            cache.add(1, 1, holder);
            cache.add(1, 2, kept);
            Py_DECREF(holder);
            Py_DECREF(kept);
            fillHeld(cache, 1, 3, 125);
            EXPECT_EQ(Py_REFCNT(kept), 2);
            EXPECT_EQ(alive(), 126 + 3);
            // Every bit fresh: the sweep clears them all and evicts the holder.
            fill(cache, 1, 1000, 1);
            EXPECT_FALSE(has(cache, 1, 1));
            EXPECT_EQ(Py_REFCNT(kept), 1);
            EXPECT_EQ(alive(), 126 + 2);
            fill(cache, 1, 1001, 1);
            EXPECT_FALSE(has(cache, 1, 2));
            EXPECT_TRUE(has(cache, 1, 1000));
            EXPECT_TRUE(has(cache, 1, 1001));
            EXPECT_EQ(cache.size(), 128u);
            EXPECT_EQ(alive(), 126 + 2);
        }

        TEST_F(LangCacheTest, LookupIsGetWithOnePlainReference)
        {
            LangCache cache(128);
            fill(cache, 1, 0, 128);
            test::PyRef held = fresh();
            cache.add(2, 7, held);
            const auto base = Py_REFCNT(held.get());
            {
                // Any address ahead, cached or not, of any fixture's range.
                auto found = cache.lookup(2, 7, LangCache::Address(7));
                EXPECT_EQ(found.get(), held.get());
                EXPECT_EQ(Py_REFCNT(held.get()), base + 1);
                EXPECT_FALSE(cache.lookup(1, 7000, LangCache::Address(3)));
                EXPECT_FALSE(cache.lookup(3, 7, std::nullopt));
            }
            EXPECT_EQ(Py_REFCNT(held.get()), base);
            // A lookup marks the entry used as get does: address 3 survives the
            // sweep that evicts its neighbour.
            fill(cache, 1, 500, 1);
            ASSERT_TRUE(cache.lookup(1, 3, std::nullopt));
            fill(cache, 1, 501, 1);
            EXPECT_TRUE(has(cache, 1, 3));
            EXPECT_EQ(cache.size(), 128u);
        }

        TEST_F(LangCacheTest, LookupNamesTheWrapperOfAnAddressReadSoon)
        {
            LangCache cache(128);
            test::PyRef held = fresh();
            test::PyRef next = fresh();
            cache.add(2, 7, held);
            cache.add(2, 9, next);
            const auto base = Py_REFCNT(next.get());
            struct Case
            {
                std::uint16_t m_id;
                std::uint64_t m_soon;
                PyObject *m_expected;
            };
            // Cached under the fixture's id, another fixture's, not cached.
            const Case cases[] = {{2, 9, next.get()}, {2, 7, held.get()}, {1, 9, nullptr}, {2, 11, nullptr}};
            for (const auto &c : cases) {
                SCOPED_TRACE(c.m_soon);
                PyObject *upcoming = reinterpret_cast<PyObject *>(1);
                auto found = cache.lookup(c.m_id, 7, LangCache::Address(40), LangCache::Address(c.m_soon),
                                          &upcoming);
                EXPECT_EQ(found.get(), c.m_id == 2 ? held.get() : nullptr);
                EXPECT_EQ(upcoming, c.m_expected);
                // Named only: no reference taken.
                EXPECT_EQ(Py_REFCNT(next.get()), base);
            }
            // Without an address to read soon the out value is left alone.
            PyObject *untouched = nullptr;
            EXPECT_TRUE(cache.lookup(2, 9, std::nullopt, std::nullopt, &untouched));
            EXPECT_EQ(untouched, nullptr);
        }

        // A full cache of fresh entries: the first sweep clears every used bit and
        // finds nothing; the next evicts the first cleared entry, from the hand on,
        // that nothing else references, and the cache grows when there is none.
        TEST_F(LangCacheTest, ASweepThatClearsOnlyBitsEvictsTheFirstUnreferencedEntryAfterIt)
        {
            struct Case
            {
                const char *m_name;
                std::vector<std::uint64_t> m_unheld;
                std::optional<std::uint64_t> m_evicted;
                std::uint64_t m_slots;
                bool m_none_held = false;
            };
            const std::vector<Case> cases = {
                {"only the last slot unreferenced", {0}, 0, 128},
                {"only one in the middle", {63}, 63, 128},
                {"the first after the hand", {1}, 1, 128},
                {"two: the earlier one after the hand goes", {100, 7}, 7, 128},
                {"the hand's own slot comes last", {0, 127}, 127, 128},
                {"every entry referenced: grows", {}, std::nullopt, 160},
                {"none referenced: the first after the hand goes", {}, 1, 128, true},
            };
            for (const auto &c : cases) {
                SCOPED_TRACE(c.m_name);
                {
                    LangCache cache(128);
                    for (std::uint64_t address = 0; address < 128; ++address) {
                        const bool unheld = c.m_none_held || std::find(c.m_unheld.begin(), c.m_unheld.end(),
                                                                       address) != c.m_unheld.end();
                        if (unheld) {
                            fill(cache, 1, address, 1);
                        } else {
                            fillHeld(cache, 1, address, 1);
                        }
                    }
                    fill(cache, 1, 1000, 1);
                    EXPECT_EQ(cache.getSlotCount(), c.m_slots);
                    EXPECT_EQ(cache.size(), c.m_evicted ? 128u : 129u);
                    for (std::uint64_t address = 0; address < 128; ++address) {
                        EXPECT_EQ(has(cache, 1, address), address != c.m_evicted) << "address " << address;
                    }
                    EXPECT_TRUE(has(cache, 1, 1000));
                    EXPECT_EQ(alive(), c.m_evicted ? 128 : 129);
                    EXPECT_EQ(m_held.size(), c.m_none_held ? 0u : 128u - c.m_unheld.size());
                }
                m_held.clear();
                EXPECT_EQ(alive(), 0);
            }
        }

        TEST_F(LangCacheTest, GrowsByTheStepWhenEveryEntryIsReferenced)
        {
            LangCache cache(128);
            fillHeld(cache, 1, 0, 128);
            fillHeld(cache, 1, 128, 1);
            EXPECT_EQ(cache.getSlotCount(), 160u);
            fillHeld(cache, 1, 129, 31);
            EXPECT_EQ(cache.getSlotCount(), 160u);
            fillHeld(cache, 1, 160, 1);
            EXPECT_EQ(cache.getSlotCount(), 192u);
            EXPECT_EQ(cache.size(), 161u);
            // Past one step the overflow doubles, so adding n held wrappers sweeps
            // O(n) slots in all instead of O(n * n / step).
            fillHeld(cache, 1, 161, 31);
            fillHeld(cache, 1, 192, 1);
            EXPECT_EQ(cache.getSlotCount(), 256u);
            fillHeld(cache, 1, 193, 63);
            fillHeld(cache, 1, 256, 1);
            EXPECT_EQ(cache.getSlotCount(), 384u);

            LangCache stepped(128, 8);
            fillHeld(stepped, 1, 0, 129);
            EXPECT_EQ(stepped.getSlotCount(), 136u);
            // Each cached wrapper carries exactly one reference of the cache.
            for (const auto &obj : m_held) {
                EXPECT_EQ(Py_REFCNT(obj->get()), 2);
            }
        }

        TEST_F(LangCacheTest, KeysAreFixtureAndAddress)
        {
            LangCache cache;
            test::PyRef a = fresh(), b = fresh();
            cache.add(1, 40, a);
            cache.add(2, 40, b);
            EXPECT_EQ(cache.size(), 2u);
            EXPECT_EQ(cache.get(1, 40).get(), a.get());
            EXPECT_EQ(cache.get(2, 40).get(), b.get());
            EXPECT_FALSE(cache.get(3, 40));
            EXPECT_FALSE(cache.get(1, 41));

            // A second add under a key replaces the wrapper (the old one is released).
            const auto base = Py_REFCNT(a.get());
            cache.add(1, 40, b);
            EXPECT_EQ(cache.size(), 2u);
            EXPECT_EQ(Py_REFCNT(a.get()), base - 1);
            EXPECT_EQ(cache.get(1, 40).get(), b.get());
            EXPECT_TRUE(cache.erase(1, 40, false, false));
            EXPECT_FALSE(cache.get(1, 40));
            EXPECT_EQ(cache.get(2, 40).get(), b.get());
        }

        TEST_F(LangCacheTest, EraseTable)
        {
            struct Row
            {
                bool referenced;
                bool only_unreferenced;
                bool no_release;
                bool result;
                bool kept;
                // The cache's Python reference was given up (released or abandoned)...
                bool given_up;
                // ...and left to leak instead of released.
                bool abandoned;
            };
            const Row rows[] = {
                {true, true, false, false, true, false, false}, {true, true, true, false, true, false, false},
                {true, false, false, true, false, true, false}, {true, false, true, true, false, true, true},
                {false, true, false, true, false, true, false}, {false, true, true, true, false, true, true},
                {false, false, false, true, false, true, false},
            };
            for (const auto &row : rows) {
                LangCache cache;
                auto holder = std::make_unique<test::PyRef>(test::pyEval("Tracked()"));
                PyObject *raw = holder->get();
                cache.add(7, 3, raw);
                if (!row.referenced) {
                    holder.reset();
                }
                EXPECT_EQ(cache.erase(7, 3, row.only_unreferenced, row.no_release), row.result);
                EXPECT_EQ(has(cache, 7, 3), row.kept);
                EXPECT_EQ(cache.size(), row.kept ? 1u : 0u);
                if (row.referenced) {
                    EXPECT_EQ(Py_REFCNT(raw), row.given_up && !row.abandoned ? 1 : 2);
                } else {
                    EXPECT_EQ(alive(), row.abandoned ? 1 : 0);
                }
                if (row.abandoned) {
                    Py_DECREF(raw);
                }
            }
            // An absent key is erased already.
            LangCache cache;
            EXPECT_TRUE(cache.erase(1, 1, true, false));
            EXPECT_TRUE(cache.erase(1, 1, false, true));
        }

        TEST_F(LangCacheTest, ClearAndClearDefunct)
        {
            LangCache cache;
            fill(cache, 1, 0, 10);
            fillHeld(cache, 2, 0, 3);
            cache.clear(true, false);
            EXPECT_EQ(cache.size(), 3u);
            EXPECT_EQ(alive(), 3);
            cache.clear(false, false);
            EXPECT_EQ(cache.size(), 0u);
            for (const auto &obj : m_held) {
                EXPECT_EQ(Py_REFCNT(obj->get()), 1);
            }

            fillHeld(cache, 3, 0, 2);
            cache.clearDefunct();
            EXPECT_EQ(cache.size(), 0u);
            EXPECT_FALSE(has(cache, 3, 0));
            // The Python references were abandoned, not released.
            for (std::size_t i = 3; i < 5; ++i) {
                EXPECT_EQ(Py_REFCNT(m_held[i]->get()), 2);
                Py_DECREF(m_held[i]->get());
            }
        }

        TEST_F(LangCacheTest, ClearWithNoReleaseAbandonsTheReferences)
        {
            LangCache cache;
            fillHeld(cache, 1, 0, 2);
            cache.clear(false, true);
            EXPECT_EQ(cache.size(), 0u);
            for (const auto &obj : m_held) {
                EXPECT_EQ(Py_REFCNT(obj->get()), 2);
                Py_DECREF(obj->get());
            }
        }

        TEST_F(LangCacheTest, MoveFromWithinAndBetweenCaches)
        {
            LangCache cache, other;
            test::PyRef obj = fresh();
            const auto before = Py_REFCNT(obj.get());
            cache.add(1, 10, obj);
            cache.moveFrom(cache, 1, 10, 2, 20);
            EXPECT_FALSE(has(cache, 1, 10));
            EXPECT_EQ(cache.get(2, 20).get(), obj.get());
            EXPECT_EQ(cache.size(), 1u);
            EXPECT_EQ(Py_REFCNT(obj.get()), before + 1);

            other.moveFrom(cache, 2, 20, 5, 50);
            EXPECT_EQ(cache.size(), 0u);
            EXPECT_EQ(other.get(5, 50).get(), obj.get());
            EXPECT_EQ(Py_REFCNT(obj.get()), before + 1);

            // Nothing to move: nothing happens.
            other.moveFrom(cache, 2, 20, 6, 60);
            EXPECT_EQ(other.size(), 1u);
        }

        TEST_F(LangCacheTest, FixtureIdsAreAssignedOnFirstUse)
        {
            FakeFixtures fixtures(3);
            LangCache cache;
            EXPECT_EQ(cache.getFixtureId(fixtures[0]), 1);
            EXPECT_EQ(cache.getFixtureId(fixtures[1]), 2);
            EXPECT_EQ(cache.getFixtureId(fixtures[0]), 1);
            test::PyRef obj = fresh();
            cache.add(fixtures[2], 8, obj);
            EXPECT_EQ(cache.get(3, 8).get(), obj.get());
            EXPECT_FALSE(cache.erase(fixtures[2], 8, true, false));
            EXPECT_TRUE(cache.erase(fixtures[2], 8, false, false));
        }

        // Seeded random operations on two views of a cache small enough to evict:
        // each view lists exactly the addresses it finds cached, whatever took an
        // entry out (eviction, an erase behind its back, a move, a clear).
        TEST_F(LangCacheTest, AViewListsExactlyWhatItHasCached)
        {
            FakeFixtures fixtures(2);
            auto cache = std::make_shared<LangCache>(LangCache::MIN_CAPACITY);
            std::vector<std::unique_ptr<LangCacheView>> views;
            views.push_back(std::make_unique<LangCacheView>(fixtures[0], cache));
            views.push_back(std::make_unique<LangCacheView>(fixtures[1], cache));
            constexpr std::uint64_t ADDRESSES = 300;
            std::mt19937 rng(58);
            auto pick = [&](std::uint32_t bound) {
                return std::uniform_int_distribution<std::uint32_t>(0, bound)(rng);
            };
            for (int step = 0; step < 3000; ++step) {
                LangCacheView &view = *views[pick(1)];
                const std::uint64_t address = 1 + pick(ADDRESSES - 1);
                switch (pick(9)) {
                    case 0: view.erase(address); break;
                    case 1: view.eraseUnreferenced(address); break;
                    case 2: cache->erase(view.getFixtureId(), address, false, false); break;
                    case 3: views[pick(1)]->moveFrom(view, address, 1 + pick(ADDRESSES - 1)); break;
                    case 4:
                        if (pick(20) == 0) {
                            view.clear(pick(1) == 0, false);
                        }
                        break;
                    case 5:
                        if (m_held.size() < 40) {
                            m_held.push_back(std::make_unique<test::PyRef>(test::pyEval("Tracked()")));
                            view.add(address, *m_held.back());
                        }
                        break;
                    default: {
                        test::PyRef obj = fresh();
                        view.add(address, obj);
                    }
                }
                if (step % 10 != 0) {
                    continue;
                }
                std::uint64_t listed = 0;
                for (const auto &each : views) {
                    std::set<std::uint64_t> found;
                    for (std::uint64_t at = 1; at <= ADDRESSES; ++at) {
                        if (cache->get(each->getFixtureId(), at)) {
                            found.insert(at);
                        }
                    }
                    ASSERT_EQ(addressesOf(*each), found) << "step " << step;
                    listed += found.size();
                }
                ASSERT_EQ(listed, cache->size()) << "step " << step;
            }
            views.clear();
            EXPECT_EQ(cache->size(), 0u);
        }

        TEST_F(LangCacheTest, ViewsAddEraseAndRemember)
        {
            FakeFixtures fixtures(2);
            auto cache = std::make_shared<LangCache>();
            LangCacheView first(fixtures[0], cache), second(fixtures[1], cache);
            EXPECT_NE(first.getFixtureId(), second.getFixtureId());
            test::PyRef kept = fresh();
            for (std::uint64_t address = 1; address <= 4; ++address) {
                test::PyRef obj = fresh();
                first.add(address, obj);
            }
            first.add(9, kept);
            second.add(1, kept);
            EXPECT_EQ(cache->size(), 6u);
            first.erase(4);
            EXPECT_FALSE(first.get(4));
            EXPECT_EQ(addressesOf(first), (std::set<std::uint64_t> {1, 2, 3, 9}));

            // Only what Python still references stays in the view.
            first.clear(true, false);
            EXPECT_EQ(addressesOf(first), (std::set<std::uint64_t> {9}));
            EXPECT_EQ(first.get(9).get(), kept.get());
            EXPECT_EQ(cache->size(), 2u);

            // A move to another fixture's view.
            second.moveFrom(first, 9, 90);
            EXPECT_FALSE(first.get(9));
            EXPECT_EQ(second.get(90).get(), kept.get());
            EXPECT_TRUE(first.getAddresses().empty());
            EXPECT_EQ(addressesOf(second), (std::set<std::uint64_t> {1, 90}));

            second.clear(false, false);
            EXPECT_EQ(cache->size(), 0u);
            EXPECT_EQ(Py_REFCNT(kept.get()), 1);
        }

        // A view holding few of the slots or most of them clears its own entries
        // only; a key erased behind its back leaves the view too.
        TEST_F(LangCacheTest, AViewsClearKeepsExactlyTheReferencedAddresses)
        {
            struct Case
            {
                std::uint64_t m_count;
                std::uint64_t m_other_count;
            };
            for (const Case &c : {Case {6, 200}, Case {200, 6}}) {
                SCOPED_TRACE(c.m_count);
                FakeFixtures fixtures(2);
                auto cache = std::make_shared<LangCache>();
                LangCacheView view(fixtures[0], cache), other(fixtures[1], cache);
                std::set<std::uint64_t> kept;
                for (std::uint64_t address = 1; address <= c.m_count; ++address) {
                    if (address % 3 == 0) {
                        m_held.push_back(std::make_unique<test::PyRef>(test::pyEval("Tracked()")));
                        view.add(address, *m_held.back());
                        kept.insert(address);
                    } else {
                        test::PyRef obj = fresh();
                        view.add(address, obj);
                    }
                }
                for (std::uint64_t address = 1; address <= c.m_other_count; ++address) {
                    test::PyRef obj = fresh();
                    other.add(address, obj);
                }
                // Erased through the cache, not the view.
                EXPECT_TRUE(cache->erase(view.getFixtureId(), 3, false, false));
                kept.erase(3);
                view.clear(true, false);
                EXPECT_EQ(addressesOf(view), kept);
                EXPECT_EQ(cache->size(), kept.size() + c.m_other_count);
                for (std::uint64_t address : kept) {
                    EXPECT_TRUE(view.get(address));
                }
                EXPECT_TRUE(other.get(1));
                view.clear(false, false);
                EXPECT_TRUE(view.getAddresses().empty());
                EXPECT_EQ(cache->size(), c.m_other_count);
                other.clear(false, false);
                m_held.clear();
                EXPECT_EQ(alive(), 0);
            }
        }

        TEST_F(LangCacheTest, ADestroyedViewLeavesNothingToTheNextFixtureAtItsAddress)
        {
            FakeFixtures fixtures(2);
            auto cache = std::make_shared<LangCache>();
            LangCacheView other(fixtures[1], cache);
            test::PyRef obj = fresh();
            const auto before = Py_REFCNT(obj.get());
            std::uint16_t id = 0;
            {
                LangCacheView view(fixtures[0], cache);
                id = view.getFixtureId();
                view.add(5, obj);
                // Added past the view, under its fixture: erased too.
                cache->add(fixtures[0], 6, obj);
                other.add(5, obj);
                EXPECT_EQ(Py_REFCNT(obj.get()), before + 3);
            }
            EXPECT_EQ(cache->size(), 1u);
            EXPECT_EQ(Py_REFCNT(obj.get()), before + 1);
            EXPECT_FALSE(cache->get(id, 5));
            EXPECT_EQ(other.get(5).get(), obj.get());

            LangCacheView again(fixtures[0], cache);
            EXPECT_EQ(again.getFixtureId(), id);
            EXPECT_FALSE(again.get(5));
            EXPECT_FALSE(again.get(6));
        }

        // Readers take no lock of the cache's own: a view destroyed on a thread
        // without the interpreter lock changes nothing a holder of it reads.
        TEST_F(LangCacheTest, AViewDestroyedOnAnotherThreadChangesNothingAHolderOfTheLockReads)
        {
            FakeFixtures fixtures(1);
            auto cache = std::make_shared<LangCache>();
            auto view = std::make_unique<LangCacheView>(fixtures[0], cache);
            const std::uint16_t id = view->getFixtureId();
            fill(*cache, id, 1, 20);
            std::atomic<bool> started = false;
            std::thread destroyer([&] {
                started = true;
                view.reset();
            });
            while (!started) {
                std::this_thread::yield();
            }
            // The interpreter lock is held here: every entry stays readable.
            for (int round = 0; round < 50; ++round) {
                for (std::uint64_t address = 1; address <= 20; ++address) {
                    ASSERT_TRUE(has(*cache, id, address)) << "round " << round << ", address " << address;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            PyThreadState *saved = PyEval_SaveThread();
            destroyer.join();
            PyEval_RestoreThread(saved);
            // The next holder of the lock erases them.
            cache->clearIfPending();
            EXPECT_EQ(cache->size(), 0u);
            EXPECT_EQ(alive(), 0);
        }

        // Released on a thread without the interpreter lock, a view changes no entry:
        // its id stays taken (a fixture made at the same address gets another and
        // finds nothing) until the next add of a lock holder erases its entries.
        TEST_F(LangCacheTest, AViewReleasedWithoutTheInterpreterLockKeepsItsIdUntilTheNextAdd)
        {
            FakeFixtures fixtures(2);
            auto cache = std::make_shared<LangCache>();
            auto view = std::make_unique<LangCacheView>(fixtures[0], cache);
            const std::uint16_t retired = view->getFixtureId();
            fill(*cache, retired, 1, 5);
            PyThreadState *saved = PyEval_SaveThread();
            std::thread([&] { view.reset(); }).join();
            PyEval_RestoreThread(saved);
            EXPECT_EQ(cache->size(), 5u);
            EXPECT_EQ(alive(), 5);
            LangCacheView again(fixtures[0], cache);
            EXPECT_NE(again.getFixtureId(), retired);
            EXPECT_FALSE(again.get(1));
            test::PyRef obj = fresh();
            again.add(1, obj);
            EXPECT_EQ(cache->size(), 1u);
            EXPECT_EQ(alive(), 1);
            EXPECT_EQ(LangCacheView(fixtures[1], cache).getFixtureId(), retired);
        }

        TEST_F(LangCacheTest, FixtureIdsStayBelow16384)
        {
            FakeFixtures fixtures(20000);
            auto cache = std::make_shared<LangCache>();
            test::PyRef obj = fresh();
            // Views made and dropped one after another never run out of ids.
            std::set<std::uint16_t> ids;
            for (std::size_t i = 0; i < 20000; ++i) {
                LangCacheView view(fixtures[i], cache);
                view.add(i, obj);
                ids.insert(view.getFixtureId());
            }
            EXPECT_EQ(ids.size(), 1u);
            EXPECT_EQ(cache->size(), 0u);

            // Alive at once: ids 1 to 16383, then the capacity error.
            std::vector<std::unique_ptr<LangCacheView>> views;
            for (std::size_t i = 0; i < 16383; ++i) {
                views.push_back(std::make_unique<LangCacheView>(fixtures[i], cache));
            }
            EXPECT_EQ(views.back()->getFixtureId(), 16383);
            EXPECT_EQ(test::descOf<InternalException>([&] { LangCacheView view(fixtures[16383], cache); }),
                      "auto_map: capacity exceeded\n");
            views.pop_back();
            EXPECT_EQ(LangCacheView(fixtures[16383], cache).getFixtureId(), 16383);
        }

        TEST_F(LangCacheTest, TheCacheReleasesWhatItHoldsWhenDestroyed)
        {
            {
                LangCache cache;
                fill(cache, 1, 0, 300);
                fillHeld(cache, 2, 0, 2);
                EXPECT_EQ(alive(), 302);
            }
            EXPECT_EQ(alive(), 2);
            for (const auto &obj : m_held) {
                EXPECT_EQ(Py_REFCNT(obj->get()), 1);
            }
        }

        // The scenes below run in a child that finalises its own interpreter. A view is
        // destroyed on a thread without the interpreter lock (a fixture whose last
        // handle a background pass let go) while the main thread holds it.

        std::atomic<bool> g_destroy_now = false, g_destroyed = false;
        // What the finalising thread reads once the view is gone.
        const LangCache *g_cache = nullptr;
        std::uint16_t g_id = 0;
        PyObject *g_held = nullptr;
        bool g_kept = false;

        // Runs while finalisation clears the interpreter's dict (the lock held, the
        // interpreter no longer valid): lets the thread destroy its view meanwhile,
        // then reads its entry as any holder of the lock may.
        void destroyTheViewNow(PyObject *)
        {
            g_destroy_now = true;
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
            while (!g_destroyed && std::chrono::steady_clock::now() < until) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            g_kept = g_cache->size() == 1 && g_cache->get(g_id, 1).get() == g_held;
        }

        // The thread would ask for the interpreter lock just as finalisation begins,
        // which ends it (the seam above does what the interpreter does then). Ended
        // inside the view's destructor, it would end the process: a forced unwind
        // cannot leave a noexcept destructor.
        int viewGoesAsFinalisationBeginsScene()
        {
            alarm(30);
            test::startEmbeddedPython();
            FakeFixtures fixtures(1);
            auto cache = std::make_shared<LangCache>();
            auto view = std::make_unique<LangCacheView>(fixtures[0], cache);
            {
                auto gil = python::PyToolkit::ensureLocked();
                // Referenced elsewhere, as a fixture's close leaves such a wrapper cached.
                PyObject *held = PyLong_FromLong(123456789);
                cache->add(view->getFixtureId(), 1, held);
            }
            std::thread destroyer([&] {
                t_ended_by_finalisation = true;
                view.reset();
                g_destroyed = true;
            });
            destroyer.join();
            return g_destroyed ? 0 : 1;
        }

        // The thread destroys its view while the interpreter finalises and the main
        // thread, holding the lock, reads the cache: the view's entries must not
        // change under that reader.
        int viewGoesDuringFinalisationScene()
        {
            alarm(30);
            test::startEmbeddedPython();
            FakeFixtures fixtures(1);
            auto cache = std::make_shared<LangCache>();
            auto view = std::make_unique<LangCacheView>(fixtures[0], cache);
            const std::uint16_t id = view->getFixtureId();
            PyGILState_Ensure();
            PyObject *held = PyLong_FromLong(123456789);
            cache->add(id, 1, held);
            g_cache = cache.get();
            g_id = id;
            g_held = held;
            PyObject *watch = PyCapsule_New(&g_destroy_now, "test.destroy_the_view", destroyTheViewNow);
            PyDict_SetItemString(PyInterpreterState_GetDict(PyInterpreterState_Get()), "test.destroy_the_view", watch);
            Py_DECREF(watch);
            std::thread destroyer([&] {
                while (!g_destroy_now) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
                view.reset();
                g_destroyed = true;
            });
            Py_FinalizeEx();
            destroyer.join();
            return g_destroyed && g_kept ? 0 : 1;
        }

        TEST(LangCacheShutdownTest, AViewDestroyedAsFinalisationBeginsEndsItsThreadNormally)
        {
            GTEST_FLAG_SET(death_test_style, "threadsafe");
            EXPECT_EXIT(std::_Exit(viewGoesAsFinalisationBeginsScene()), ::testing::ExitedWithCode(0), "");
        }

        TEST(LangCacheShutdownTest, AViewDestroyedDuringFinalisationWritesNothingUnderAReader)
        {
            GTEST_FLAG_SET(death_test_style, "threadsafe");
            EXPECT_EXIT(std::_Exit(viewGoesDuringFinalisationScene()), ::testing::ExitedWithCode(0), "");
        }

    }
}
