// Membership in a stored set and a stored dict of 10,000 int members, hash
// included (getPyHash, then hasItem), beside Python's own set and dict
// (PySet_Contains, PyDict_Contains, which hash as they look up). Hits ask for
// every member once; misses for ints that are not members.

#include <Python.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "bench_pair.hpp"
#include "bench_scratch.hpp"
#include "bindings/python/PyHash.hpp"
#include "bindings/python/PyToolkit.hpp"
#include "bindings/python/PyTypeManager.hpp"
#include "bindings/python/collections/PyDict.hpp"
#include "bindings/python/collections/PySet.hpp"
#include "object_model/ObjectModel.hpp"
#include "object_model/dict/Dict.hpp"
#include "object_model/set/Set.hpp"
#include "workspace/Fixture.hpp"
#include "workspace/FixtureLock.hpp"
#include "workspace/PrefixName.hpp"
#include "workspace/Workspace.hpp"

namespace tvx::bench
{

    namespace
    {

        constexpr long MEMBERS = 10'000;

        // Both stored collections and their Python twins, built once and kept
        // until exit (the workspace with them).
        struct Collections
        {
            ScratchDir m_dir;
            std::shared_ptr<Workspace> m_ws;
            swine_ptr<Fixture> m_fixture;
            // These four and the objects in the two vectors are owned references that are never
            // dropped, as the instance lives until the process ends.
            PyObject *m_set = nullptr;
            PyObject *m_dict = nullptr;
            PyObject *m_py_set = nullptr;
            PyObject *m_py_dict = nullptr;
            std::vector<PyObject *> m_hits;
            std::vector<PyObject *> m_misses;

            Collections()
            {
                // Must come first: the rest of the constructor creates Python objects.
                startPython();
                python::PyToolkit::getTypeManager();
                m_ws = std::make_shared<Workspace>(m_dir.path(), std::nullopt, std::nullopt, std::nullopt,
                                                   std::nullopt, object_model::initializer());
                m_fixture = m_ws->getFixtureEx(PrefixName("p"), AccessType::READ_WRITE);
                m_set = python::tryMake_TVXSet(m_fixture, nullptr, 0, {});
                m_dict = python::tryMake_TVXDict(m_fixture, nullptr, nullptr, {});
                m_py_set = PySet_New(nullptr);
                m_py_dict = PyDict_New();
                // One lock covers the whole filling, as append and setItem both take it. It is
                // released when the constructor ends, before any lookup is timed.
                FixtureLock lock(m_fixture);
                for (long i = 0; i < MEMBERS; ++i) {
                    // Members are the multiples of 7 from 0 to 69,993. The misses below are 3
                    // higher, from 3 to 69,996, so they leave a remainder of 3 and can never be
                    // members.
                    PyObject *member = PyLong_FromLong(i * 7);
                    // The lookups must compute the hash in the same way, through getPyHash with
                    // this fixture, or they would search under a different hash and miss.
                    const auto hash = static_cast<std::uint64_t>(python::getPyHash(m_fixture, member));
                    set().append(lock, hash, member);
                    dict().setItem(lock, hash, member, member);
                    PySet_Add(m_py_set, member);
                    PyDict_SetItem(m_py_dict, member, member);
                    // Takes over the reference from PyLong_FromLong; the Python set and dict hold
                    // their own. Hits therefore look up the very objects that were inserted, which
                    // Python's containers recognise by identity without comparing values.
                    m_hits.push_back(member);
                    m_misses.push_back(PyLong_FromLong(i * 7 + 3));
                }
            }

            // The cast relies on m_set being what tryMake_TVXSet returned. Lookups also come
            // through here, so modifyExt is part of their measured time.
            object_model::Set &set() { return reinterpret_cast<python::SetObject *>(m_set)->modifyExt(); }
            object_model::Dict &dict() { return reinterpret_cast<python::DictObject *>(m_dict)->modifyExt(); }
        };

        // Held by a pointer that is never deleted, so static destruction at exit does not run the
        // members' destructors.
        Collections &collections()
        {
            static auto *instance = new Collections();
            return *instance;
        }

        // One iteration asks for all 10,000 keys, so the operations are iterations times keys: 5
        // iterations count as 50,000. The key list is chosen before the loop, and the timed part
        // is the same for hits and misses.
        template <typename Lookup> void run(benchmark::State &state, bool hits, Lookup &&lookup)
        {
            auto &c = collections();
            const std::vector<PyObject *> &keys = hits ? c.m_hits : c.m_misses;
            for (auto _ : state) {
                for (PyObject *key : keys) {
                    benchmark::DoNotOptimize(lookup(c, key));
                }
            }
            countOps(state, state.iterations() * std::int64_t(keys.size()));
        }

        // Hashes on every call instead of keeping the hashes from the filling, because
        // PySet_Contains hashes its key inside the call too.
        bool storedSetHas(Collections &c, PyObject *key)
        {
            return c.set().hasItem(python::getPyHash(c.m_fixture, key), key);
        }

        bool storedDictHas(Collections &c, PyObject *key)
        {
            return c.dict().hasItem(python::getPyHash(c.m_fixture, key), key);
        }

        // PySet_Contains returns -1 on an error, so comparing with 1 keeps an error from counting
        // as found.
        bool pySetHas(Collections &c, PyObject *key) { return PySet_Contains(c.m_py_set, key) == 1; }

        bool pyDictHas(Collections &c, PyObject *key) { return PyDict_Contains(c.m_py_dict, key) == 1; }

        // The && stops at the first addPair that returns false, and the pairs after it would not
        // be registered.
        const bool registered =
            addPair(
                "set.contains.hit", "Set::hasItem", [](benchmark::State &s) { run(s, true, storedSetHas); },
                "PySet_Contains", [](benchmark::State &s) { run(s, true, pySetHas); }) &&
            addPair(
                "set.contains.miss", "Set::hasItem", [](benchmark::State &s) { run(s, false, storedSetHas); },
                "PySet_Contains", [](benchmark::State &s) { run(s, false, pySetHas); }) &&
            addPair(
                "dict.contains.hit", "Dict::hasItem", [](benchmark::State &s) { run(s, true, storedDictHas); },
                "PyDict_Contains", [](benchmark::State &s) { run(s, true, pyDictHas); }) &&
            addPair(
                "dict.contains.miss", "Dict::hasItem", [](benchmark::State &s) { run(s, false, storedDictHas); },
                "PyDict_Contains", [](benchmark::State &s) { run(s, false, pyDictHas); });

    }

}
