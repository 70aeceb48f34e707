// The stored list's item read and append of 10,000 ints beside Python's own list
// doing the same.

#include <Python.h>

#include <cstdlib>
#include <optional>
#include <vector>

#include "bench_pair.hpp"
#include "bench_scratch.hpp"
#include "bindings/python/PyToolkit.hpp"
#include "bindings/python/PyTypeManager.hpp"
#include "bindings/python/collections/PyList.hpp"
#include "object_model/LangCache.hpp"
#include "object_model/ObjectModel.hpp"
#include "object_model/list/List.hpp"
#include "workspace/Fixture.hpp"
#include "workspace/FixtureLock.hpp"
#include "workspace/Workspace.hpp"

namespace tvx::bench
{

    namespace
    {

        // Times item reads and appends on a stored list against the same work on a Python list.
        // Each of the four bodies builds its own ListBench before its timed loop, so starting the
        // interpreter, opening the workspace and making the ints are not measured. The read bodies
        // fill one list beforehand and then only index it, while the append bodies fill a new list
        // in each iteration. All four are handed to addPair as the program's static objects are
        // initialised, and report ITEMS operations per iteration.
        constexpr int ITEMS = 10000;

        using Obj = python::PyToolkit::ObjectSharedPtr;

        // A workspace with one prefix the object model prepared, and 10,000 ints.
        struct ListBench
        {
            // Declared first so that it is destroyed last: members go in reverse order, and the
            // directory object must outlive the workspace opened on its path.
            ScratchDir m_dir;
            std::optional<Workspace> m_ws;
            swine_ptr<Fixture> m_fixture;
            std::vector<Obj> m_ints;

            ListBench()
            {
                // The interpreter has to run before the first Python object is made, here by
                // PyLong_FromLong in the loop below.
                startPython();
                python::PyToolkit::getTypeManager();
                m_ws.emplace(m_dir.path(), std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                             object_model::initializer());
                m_fixture = m_ws->getFixtureEx("p", AccessType::READ_WRITE);
                for (int i = 0; i < ITEMS; ++i) {
                    // Past the interpreter's small ints, as most stored ints are.
                    m_ints.emplace_back(PyLong_FromLong(1000 + i));
                }
            }

            // Drops this object's hold on the fixture before the workspace closes.
            ~ListBench()
            {
                m_fixture.reset();
                m_ws->close(false, nullptr);
            }

            // A new stored list of the ints; a new reference to its wrapper.
            Obj filled()
            {
                Obj wrapper(python::tryMake_TVXList(m_fixture, nullptr, 0, {}));
                // One lock spans the whole fill and is passed to each append, so its cost is
                // spread over 10,000 appends.
                FixtureLock lock(m_fixture);
                auto &list = reinterpret_cast<python::ListObject *>(wrapper.get())->modifyExt();
                for (const Obj &value : m_ints) {
                    list.append(lock, value);
                }
                return wrapper;
            }
        };

        void storedGetItem(benchmark::State &state)
        {
            ListBench bench;
            // Declared after bench, so the wrapper is released before bench's destructor closes
            // the workspace.
            const Obj wrapper = bench.filled();
            const auto &list = reinterpret_cast<python::ListObject *>(wrapper.get())->ext();
            for (auto _ : state) {
                for (int i = 0; i < ITEMS; ++i) {
                    Obj item = list.getItem(std::uint64_t(i));
                    benchmark::DoNotOptimize(item.get());
                }
            }
            countOps(state, state.iterations() * ITEMS);
        }

        void pythonGetItem(benchmark::State &state)
        {
            ListBench bench;
            Obj list(PyList_New(0));
            for (const Obj &value : bench.m_ints) {
                PyList_Append(list.get(), value.get());
            }
            for (auto _ : state) {
                for (int i = 0; i < ITEMS; ++i) {
                    // Returns a new reference, so a turn pays for taking and dropping the item as
                    // well as for finding it.
                    Obj item(PySequence_GetItem(list.get(), i));
                    benchmark::DoNotOptimize(item.get());
                }
            }
            countOps(state, state.iterations() * ITEMS);
        }

        // Each iteration fills a new list; the stored one is dropped with its wrapper.
        void storedAppend(benchmark::State &state)
        {
            ListBench bench;
            for (auto _ : state) {
                Obj wrapper = bench.filled();
                benchmark::DoNotOptimize(wrapper.get());
                // Dropping the stored list is kept out of the timing. The wrapper goes first, so
                // this loop no longer holds it when the cache is cleared.
                state.PauseTiming();
                wrapper.reset();
                bench.m_fixture->getLangCache().clear(true, false);
                state.ResumeTiming();
            }
            countOps(state, state.iterations() * ITEMS);
        }

        void pythonAppend(benchmark::State &state)
        {
            ListBench bench;
            for (auto _ : state) {
                // Freed at the end of each turn, inside the timed part.
                Obj list(PyList_New(0));
                for (const Obj &value : bench.m_ints) {
                    PyList_Append(list.get(), value.get());
                }
                benchmark::DoNotOptimize(list.get());
            }
            countOps(state, state.iterations() * ITEMS);
        }

        const bool registered = [] {
            addPair("collections.list_get_item_10000", "List::getItem", storedGetItem, "list[i]", pythonGetItem);
            addPair("collections.list_append_10000", "List::append", storedAppend, "list.append", pythonAppend);
            return true;
        }();

    }

}
