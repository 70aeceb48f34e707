// The language-object cache: a hit (one probe, a new reference), an add into a
// full cache that must evict, and adds past the capacity while Python holds every
// wrapper (a program keeping the objects it made), each beside the same work on
// std::unordered_map.

#include <Python.h>

#include <cstdlib>
#include <unordered_map>
#include <vector>

#include "bench_pair.hpp"
#include "object_model/LangCache.hpp"

namespace tvx::bench
{

    namespace
    {

        constexpr int OPS = 1000;
        // The capacity given to each cache here, and the unit for the other sizes: twice this many
        // shared wrappers, sixteen times as many held ones.
        constexpr std::uint64_t ENTRIES = 1024;

        // Wrappers that only the containers under test reference.
        struct Wrappers
        {
            std::vector<PyObject *> m_objects;

            // Passing 0 starts Python without installing its signal handlers. The vector then
            // keeps the one reference that each of the 2048 new objects was created with.
            Wrappers()
            {
                Py_InitializeEx(0);
                for (std::uint64_t i = 0; i < 2 * ENTRIES; ++i) {
                    // Calls object() with no arguments, which gives a bare instance with no
                    // attributes of its own.
                    PyObject *obj = PyObject_CallNoArgs(reinterpret_cast<PyObject *>(&PyBaseObject_Type));
                    if (!obj) {
                        std::abort();
                    }
                    m_objects.push_back(obj);
                }
            }
        };

        // Started on first use and left running (and holding its lock) until exit.
        Wrappers &wrappers()
        {
            static Wrappers instance;
            return instance;
        }

        // Scatters consecutive numbers by a wrapping 64-bit multiplication. The shift leaves 44
        // bits, so results stay below 2^44: 0 gives 0 and 1 gives 0x9E3779B97F4.
        std::uint64_t addressOf(std::uint64_t i) { return (i * 0x9E3779B97F4A7C15ULL) >> 20; }

        void cacheGet(benchmark::State &state)
        {
            auto &w = wrappers();
            // Filled below with exactly as many entries as its capacity, before timing starts, so
            // the loop looks up only addresses that were added.
            LangCache cache(ENTRIES);
            for (std::uint64_t i = 0; i < ENTRIES; ++i) {
                cache.add(1, addressOf(i), w.m_objects[i]);
            }
            std::uint64_t i = 0;
            for (auto _ : state) {
                for (int n = 0; n < OPS; ++n) {
                    // The counter runs on across iterations and wraps at 1024, so lookups cycle
                    // through the entries instead of repeating one. The returned reference is
                    // dropped at the end of each pass.
                    auto obj = cache.get(1, addressOf(i++ % ENTRIES));
                    benchmark::DoNotOptimize(obj.get());
                }
            }
            countOps(state, state.iterations() * OPS);
        }

        void mapGet(benchmark::State &state)
        {
            auto &w = wrappers();
            std::unordered_map<std::uint64_t, PyObject *> map;
            for (std::uint64_t i = 0; i < ENTRIES; ++i) {
                // The map stores bare pointers, so its reference is taken by hand here and given
                // back in the loop after the timing.
                Py_INCREF(w.m_objects[i]);
                // Bit 50 lies above the 44 bits addressOf can produce, so the OR cannot disturb
                // the address. It puts a constant 1 beside the address in one key, where the cache
                // takes the two as separate arguments.
                map.emplace((std::uint64_t(1) << 50) | addressOf(i), w.m_objects[i]);
            }
            std::uint64_t i = 0;
            for (auto _ : state) {
                for (int n = 0; n < OPS; ++n) {
                    PyObject *obj = map.find((std::uint64_t(1) << 50) | addressOf(i++ % ENTRIES))->second;
                    // Taking and dropping a reference matches the cache side, where get hands out
                    // a new one.
                    Py_INCREF(obj);
                    benchmark::DoNotOptimize(obj);
                    Py_DECREF(obj);
                }
            }
            for (auto &entry : map) {
                Py_DECREF(entry.second);
            }
            countOps(state, state.iterations() * OPS);
        }

        // Returns a new reference that the caller must release or hand on. Failure ends the
        // process, so callers need no null check.
        PyObject *newWrapper()
        {
            PyObject *obj = PyObject_CallNoArgs(reinterpret_cast<PyObject *>(&PyBaseObject_Type));
            if (!obj) {
                std::abort();
            }
            return obj;
        }

        // Each add of a new wrapper to the full cache evicts one nobody references.
        void cacheAddEvicting(benchmark::State &state)
        {
            // Only the side effect is wanted: the interpreter must be running before newWrapper is
            // called.
            wrappers();
            LangCache cache(ENTRIES);
            // Shared by the fill and the timed loop, so the first timed add continues at number
            // 1024 instead of starting over with addresses already in the cache.
            std::uint64_t i = 0;
            for (; i < ENTRIES; ++i) {
                PyObject *obj = newWrapper();
                cache.add(1, addressOf(i), obj);
                // Dropping the creator's reference leaves the wrapper to the cache alone, which is
                // what makes it a candidate for eviction later.
                Py_DECREF(obj);
            }
            for (auto _ : state) {
                for (int n = 0; n < OPS; ++n, ++i) {
                    PyObject *obj = newWrapper();
                    cache.add(1, addressOf(i), obj);
                    Py_DECREF(obj);
                }
            }
            // Confirms that the loop measured evictions: had the cache grown to take the new
            // wrappers, its slot count would have left 1024 and the timing would describe
            // different work.
            if (cache.getSlotCount() != ENTRIES) {
                std::abort();
            }
            countOps(state, state.iterations() * OPS);
        }

        // The same turnover by hand: insert the new one, erase the oldest.
        void mapAddErase(benchmark::State &state)
        {
            wrappers();
            std::unordered_map<std::uint64_t, PyObject *> map;
            std::uint64_t i = 0;
            for (; i < ENTRIES; ++i) {
                // The reference from newWrapper passes straight to the map, with no extra
                // Py_INCREF; it is released when the entry is erased or in the final loop.
                map.emplace(addressOf(i), newWrapper());
            }
            for (auto _ : state) {
                for (int n = 0; n < OPS; ++n, ++i) {
                    // The entry added 1024 steps ago: at i = 1024 this finds number 0, at 1025
                    // number 1. One out and one in keeps the map at its filled size.
                    auto old = map.find(addressOf(i - ENTRIES));
                    Py_DECREF(old->second);
                    map.erase(old);
                    map.emplace(addressOf(i), newWrapper());
                }
            }
            for (auto &entry : map) {
                Py_DECREF(entry.second);
            }
            countOps(state, state.iterations() * OPS);
        }

        // 16,384 wrappers, so fifteen sixteenths of the adds come after the cache's starting
        // capacity has been used up.
        constexpr std::uint64_t HELD = 16 * ENTRIES;

        // Wrappers that the caller still references: nothing can be evicted, each
        // sweep past the capacity walks every slot before the cache grows by a step.
        std::vector<PyObject *> heldWrappers()
        {
            // The vector carries one owned reference per wrapper. The caller has to pass it to
            // releaseAll, since destroying a vector of raw pointers releases nothing.
            std::vector<PyObject *> held;
            for (std::uint64_t i = 0; i < HELD; ++i) {
                held.push_back(newWrapper());
            }
            return held;
        }

        void releaseAll(std::vector<PyObject *> &held)
        {
            for (PyObject *obj : held) {
                Py_DECREF(obj);
            }
        }

        void cacheAddHeld(benchmark::State &state)
        {
            wrappers();
            std::vector<PyObject *> held = heldWrappers();
            for (auto _ : state) {
                // A new cache per round, because growth from the starting capacity is what is
                // measured. Its construction and destruction are timed too, as the map's are.
                LangCache cache(ENTRIES);
                for (std::uint64_t i = 0; i < HELD; ++i) {
                    cache.add(1, addressOf(i), held[i]);
                }
                benchmark::DoNotOptimize(cache.size());
            }
            releaseAll(held);
            countOps(state, state.iterations() * HELD);
        }

        void mapAddHeld(benchmark::State &state)
        {
            wrappers();
            std::vector<PyObject *> held = heldWrappers();
            for (auto _ : state) {
                std::unordered_map<std::uint64_t, PyObject *> map;
                for (std::uint64_t i = 0; i < HELD; ++i) {
                    // A second reference for the map, on top of the one in held, so that the
                    // release loop below leaves the wrappers alive for the next round.
                    Py_INCREF(held[i]);
                    map.emplace(addressOf(i), held[i]);
                }
                benchmark::DoNotOptimize(map.size());
                for (auto &entry : map) {
                    Py_DECREF(entry.second);
                }
            }
            releaseAll(held);
            countOps(state, state.iterations() * HELD);
        }

        // The && chain registers the pairs in this order and stops if one addPair yields false.
        const bool registered = addPair("lang_cache.get", "LangCache", cacheGet, "std::unordered_map", mapGet) &&
                                addPair("lang_cache.add_evicting", "LangCache", cacheAddEvicting,
                                        "std::unordered_map", mapAddErase) &&
                                addPair("lang_cache.add_all_held", "LangCache", cacheAddHeld,
                                        "std::unordered_map", mapAddHeld);

    }

}
