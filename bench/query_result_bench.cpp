// The count of a query result: getSize of find("a", "b") over 1,000,000 objects that
// carry both tags (a unique AND of two posting lists in a prefix's tag index), beside
// draining a fresh copy of the same FT query with next.

#include <Python.h>

#include <cstdint>
#include <memory>
#include <optional>

#include "bench_pair.hpp"
#include "bench_scratch.hpp"
#include "bindings/python/PyToolkit.hpp"
#include "core/collections/full_text/FT_BaseIndex.hpp"
#include "object_model/ObjectModel.hpp"
#include "object_model/tags/ObjectIterable.hpp"
#include "object_model/tags/TagIndex.hpp"
#include "workspace/Fixture.hpp"
#include "workspace/PrefixName.hpp"
#include "workspace/Workspace.hpp"

namespace tvx::bench
{

    namespace
    {

        using object_model::ObjectIterable;
        using object_model::TagIndex;

        // Both tags are put on this same run of objects, so the AND of the two lists keeps them
        // all: the expected count is 1,000,000.
        constexpr std::uint64_t OBJECTS = 1'000'000;

        // Members are destroyed in reverse order: the result goes first, then the fixture, the
        // workspace and last the directory, so the files outlive whatever is open on them. Keep
        // the declaration order.
        struct QuerySetup
        {
            ScratchDir m_dir;
            std::unique_ptr<Workspace> m_workspace;
            swine_ptr<Fixture> m_fixture;
            std::unique_ptr<ObjectIterable> m_result;

            QuerySetup()
            {
                // Comes before the PyUnicode_FromString calls below, which need a running
                // interpreter.
                startPython();
                m_workspace = std::make_unique<Workspace>(m_dir.path(), std::nullopt, std::nullopt, std::nullopt,
                                                          std::nullopt, object_model::initializer());
                m_fixture = m_workspace->getFixtureEx(PrefixName("p"), AccessType::READ_WRITE);
                auto &tags = m_fixture->m_resource_manager.select<TagIndex>();
                // The constructor owns these two references. They must last until find has taken
                // the names, and the loop at the end drops them.
                PyObject *names[] = {PyUnicode_FromString("a"), PyUnicode_FromString("b")};
                // The posting lists straight through the inverted index: the objects
                // stand for themselves, no record behind them.
                auto batch = tags.getBaseIndexShort().beginBatchUpdate();
                for (PyObject *name : names) {
                    bool added = false;
                    const TagAddress key(python::PyToolkit::addTagFromString(name, m_fixture->getLimitedStringPool(),
                                                                             added));
                    // Counting starts at 1, so address 0 is never tagged. The shift needs 64 bits:
                    // 1 becomes 16,384, but 1,000,000 becomes 16,384,000,000, which would overflow
                    // a 32-bit integer.
                    for (std::uint64_t i = 1; i <= OBJECTS; ++i) {
                        batch->addTag({UniqueAddress(i << 14), nullptr}, key);
                    }
                }
                // The flush precedes find, so that the query is made over lists that already hold
                // the batch.
                batch->flush(nullptr, nullptr, nullptr, nullptr);
                TagIndex::QueryObserverList observers;
                m_result = std::make_unique<ObjectIterable>(m_fixture,
                                                            tags.find(names, 2, nullptr, observers, false));
                for (PyObject *name : names) {
                    Py_DECREF(name);
                }
            }
        };

        // Built on the first call. Both cases call it ahead of their timed loop, so filling the
        // index is not measured.
        QuerySetup &setup()
        {
            static QuerySetup instance;
            return instance;
        }

        // Adds the returned size to ops, not one per call, so the figure is per object as in
        // drainQuery: 10 iterations over 1,000,000 objects count as 10,000,000 in either case.
        void sizeOfResult(benchmark::State &state)
        {
            const ObjectIterable &result = *setup().m_result;
            std::int64_t ops = 0;
            for (auto _ : state) {
                const std::uint64_t size = result.getSize();
                benchmark::DoNotOptimize(size);
                ops += static_cast<std::int64_t>(size);
            }
            countOps(state, ops);
        }

        void drainQuery(benchmark::State &state)
        {
            const ObjectIterable &result = *setup().m_result;
            std::int64_t ops = 0;
            for (auto _ : state) {
                // Draining uses a query up, so each iteration begins its own, and the cost of
                // beginning it is part of the time.
                auto query = result.beginFTQuery(-1);
                UniqueAddress key;
                std::int64_t n = 0;
                while (!query->isEnd()) {
                    query->next(&key);
                    ++n;
                }
                benchmark::DoNotOptimize(key);
                ops += n;
            }
            countOps(state, ops);
        }

        // Runs during static initialisation and only records the functions; the million objects
        // are not built until one of the cases runs.
        const bool registered =
            addPair("query.size_find_a_b_1M", "ObjectIterable::getSize", sizeOfResult, "FT query drained", drainQuery);

    }

}
