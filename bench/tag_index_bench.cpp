// The type tags of 100,000 new memo objects applied by the tag index's flush (each
// object named, held, given its tag reference), beside the batch flush of the same
// (class, object) pairs into an empty short-tag index with no callbacks: in a DRAM
// space (as the batch's own case runs), and in the same prefix file, which keeps
// the page costs of the prefix out of the ratio.

#include <Python.h>

#include <cstdlib>
#include <exception>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bench_data.hpp"
#include "bench_pair.hpp"
#include "bindings/python/MemoTypeDecoration.hpp"
#include "bindings/python/PyMemoObject.hpp"
#include "bindings/python/PyToolkit.hpp"
#include "bindings/python/PyTypeManager.hpp"
#include "bindings/python/PyWorkspace.hpp"
#include "core/collections/full_text/FT_BaseIndex.hpp"
#include "core/dram/DRAMSpace.hpp"
#include "core/vspace/FixedObjectList.hpp"
#include "core/vspace/VObjectCache.hpp"
#include "object_model/LangCache.hpp"
#include "object_model/ObjectModel.hpp"
#include "object_model/class/Class.hpp"
#include "object_model/class/ClassFactory.hpp"
#include "object_model/object/Object.hpp"
#include "object_model/tags/TagIndex.hpp"
#include "workspace/Config.hpp"
#include "workspace/Fixture.hpp"
#include "workspace/FixtureLock.hpp"
#include "workspace/PrefixName.hpp"
#include "workspace/Workspace.hpp"
// The test memo types stand in for the module's.
#include "support/TestMemoTypes.cpp"

namespace tvx::bench
{

    namespace
    {

        using object_model::TagIndex;
        using python::PyToolkit;

        // Pairs flushed per iteration on both sides, and the factor in both counts. The case names
        // spell it as 100k, so a change here needs new names.
        constexpr std::size_t OBJECTS = 100000;

        // A prefix of a workspace in a fresh directory, a registered memo type and
        // its class there. Started on first use and left running until exit.
        struct MemoSpace
        {
            std::string m_root;
            PyTypeObject *m_type = nullptr;
            swine_ptr<Fixture> m_fixture;
            // Serves as the tag in TagIndex::addTag and as the key in the batch's addTag, so both
            // sides flush under the same class.
            std::uint64_t m_class_address = 0;

            MemoSpace()
            {
                // Zero leaves Python's signal handlers uninstalled, so an interrupt still ends the
                // process in the usual way. The call does nothing if the interpreter already runs.
                Py_InitializeEx(0);
                PyToolkit::getTypeManager();
                // mkdtemp writes the chosen name over the six X characters, so this has to be a
                // writable array and not a pointer to a literal.
                char path[] = "/tmp/tvx-tag-bench-XXXXXX";
                if (!mkdtemp(path)) {
                    // An exception here would be caught by memoSpaceOrSkip and reported as a clash
                    // of memo handlers, which would mislead.
                    std::abort();
                }
                m_root = path;
                // The type has to exist before addMemoType can register it, and be registered
                // before getOrCreateType makes its class in the prefix.
                m_type = test::makeTestMemoType("bench.Tagged", test::TestMemoKind::MUTABLE);
                PyToolkit::getTypeManager().addMemoType(
                    m_type, nullptr,
                    python::MemoTypeDecoration(nullptr, nullptr, nullptr, nullptr, {}, {}, nullptr, {}));
                auto workspace = std::make_shared<Workspace>(m_root, std::nullopt, std::nullopt, std::nullopt,
                                                             std::nullopt, object_model::initializer());
                PyObject *config = PyDict_New();
                PyToolkit::m_py_workspace.setWorkspace(workspace, std::make_shared<Config>(config));
                Py_DECREF(config);
                m_fixture = workspace->getFixtureEx(PrefixName("tags"), AccessType::READ_WRITE, {}, {}, {}, false);
                // Held while the class is created in the prefix, and let go when the constructor
                // ends.
                FixtureLock lock(m_fixture);
                m_class_address = m_fixture->m_resource_manager.select<object_model::ClassFactory>()
                                      .getOrCreateType(m_type)
                                      ->getAddress();
            }
        };

        // If the constructor throws, the static stays unbuilt and the next call runs the
        // constructor again from the top, so each later case makes its own attempt and its own
        // skip.
        MemoSpace &memoSpace()
        {
            static MemoSpace instance;
            return instance;
        }

        // The test memo types need the process's memo handlers; once another case
        // has set its own (the module's, the index's), these cases skip.
        MemoSpace *memoSpaceOrSkip(benchmark::State &state)
        {
            try {
                return &memoSpace();
            } catch (const std::exception &) {
                state.SkipWithError("another case set the memo handlers in this run: run the tag_index "
                                    "cases alone (--benchmark_filter=tag_index)");
                // Null means the case is already marked as skipped; callers return at once and
                // count no operations.
                return nullptr;
            }
        }

        // OBJECTS stored instances, held by the caller.
        std::vector<PyObject *> makeObjects(MemoSpace &space)
        {
            std::vector<PyObject *> out;
            out.reserve(OBJECTS);
            for (std::size_t i = 0; i < OBJECTS; ++i) {
                PyObject *obj = test::newTestMemo(space.m_type, space.m_fixture);
                // The object is stored before it is handed out, because callers go on to read its
                // address and its unique address.
                test::storeTestMemo(obj);
                out.push_back(obj);
            }
            return out;
        }

        // Only the first flush of a round is timed. Making the objects and queueing one type tag
        // for each come before it; dropping them, a second flush and the commit come after it,
        // with the clock stopped. New objects are made every round, as a flush of objects tagged
        // earlier would be different work.
        void typeTagFlush(benchmark::State &state)
        {
            MemoSpace *const found = memoSpaceOrSkip(state);
            if (!found) {
                return;
            }
            auto &space = *found;
            TagIndex &tags = space.m_fixture->m_resource_manager.select<TagIndex>();
            for (auto _ : state) {
                state.PauseTiming();
                std::vector<PyObject *> objects = makeObjects(space);
                for (PyObject *obj : objects) {
                    tags.addTag(obj, TagIndex::Address(space.m_class_address), true);
                }
                state.ResumeTiming();
                benchmark::DoNotOptimize(tags.flush());
                state.PauseTiming();
                for (PyObject *obj : objects) {
                    // The address is read through the object, so the cache entry must be erased
                    // while the caller's reference still keeps the object alive. Swapping this
                    // with the Py_DECREF could read freed memory.
                    space.m_fixture->getLangCache().erase(python::MemoObject::of(obj)->ext().getAddress());
                    Py_DECREF(obj);
                }
                // Runs once the objects are let go and before the commit, so that anything their
                // going leaves with the index is handled here and not in the next round's timed
                // flush.
                tags.flush();
                space.m_fixture->commit();
                state.ResumeTiming();
            }
            countOps(state, state.iterations() * std::int64_t(OBJECTS));
        }

        using Index = FT_BaseIndex<TagAddress, UniqueAddress>;

        // Declaration order is build order: the cache needs the space and the object list, and the
        // index needs the space and the cache. Teardown runs in reverse, so the index goes first.
        struct IndexSpace
        {
            Memspace m_space = DRAMSpace::create(PAGE_SIZE);
            FixedObjectList m_objects {1024};
            VObjectCache m_cache {m_space, m_objects};
            Index m_index {m_space, m_cache};
        };

        // The unique addresses new objects get (those objects dropped again).
        std::vector<std::uint64_t> newUniques(MemoSpace &space)
        {
            std::vector<std::uint64_t> uniques;
            std::vector<PyObject *> objects = makeObjects(space);
            for (PyObject *obj : objects) {
                // Read while all the objects are alive together, so no two share an address and
                // the list holds OBJECTS different values. The objects are dropped afterwards;
                // from then on these are plain numbers.
                uniques.push_back(python::MemoObject::of(obj)->ext().getUniqueAddress().getValue());
            }
            for (PyObject *obj : objects) {
                space.m_fixture->getLangCache().erase(python::MemoObject::of(obj)->ext().getAddress());
                Py_DECREF(obj);
            }
            return uniques;
        }

        // The same pairs (one class key) flushed into a new index in `memspace`.
        template <typename MakeIndex> void batchFlushIn(benchmark::State &state, MakeIndex &&make_index)
        {
            MemoSpace *const found = memoSpaceOrSkip(state);
            if (!found) {
                return;
            }
            auto &space = *found;
            // Made once ahead of the loop, so every round flushes the same values.
            const std::vector<std::uint64_t> uniques = newUniques(space);
            for (auto _ : state) {
                state.PauseTiming();
                // A new index each round, so that the flush always meets an empty one. make_index
                // may return any pointer-like owner of something with an m_index member.
                auto made = make_index();
                auto batch = made->m_index.getBatchOperation();
                for (std::uint64_t unique : uniques) {
                    // Called once per unique value with the same class, so the batch holds 100,000
                    // pairs under a single key.
                    batch->addTag({UniqueAddress(unique), nullptr}, TagAddress(space.m_class_address));
                }
                state.ResumeTiming();
                benchmark::DoNotOptimize(batch->flush(nullptr, nullptr, nullptr, nullptr));
                state.PauseTiming();
                // The batch came from the index and is released before it, both off the clock.
                batch.reset();
                made.reset();
                state.ResumeTiming();
            }
            countOps(state, state.iterations() * std::int64_t(OBJECTS));
        }

        void batchFlush(benchmark::State &state)
        {
            batchFlushIn(state, [] { return std::make_unique<IndexSpace>(); });
        }

        // Gives an index in the prefix the m_index member batchFlushIn expects. Unlike IndexSpace
        // it owns no space or cache: those are the fixture's, which outlives it.
        struct PrefixIndex
        {
            Index m_index;
        };

        void batchFlushInPrefix(benchmark::State &state)
        {
            // The lambda below needs the prefix, so it is asked for here; batchFlushIn asks again
            // and gets the same static instance.
            MemoSpace *const found = memoSpaceOrSkip(state);
            if (!found) {
                return;
            }
            auto &space = *found;
            // Capturing by reference is enough, as the instance lives until exit and the lambda is
            // used only during this call. Each round puts another index into the same prefix, and
            // batchFlushIn itself commits nothing.
            batchFlushIn(state, [&space] {
                return std::make_unique<PrefixIndex>(
                    PrefixIndex {Index(*space.m_fixture, space.m_fixture->getVObjectCache())});
            });
        }

        // A fixed count replaces the library's search for a suitable one, which judges by timed
        // work only and would repeat the costly untimed making of objects many times. Three
        // iterations count as 300,000 operations.
        void fewIterations(benchmark::internal::Benchmark &b) { b.Iterations(3)->Unit(benchmark::kMillisecond); }

        // typeTagFlush is the first side of both pairs, so each ratio is taken against a run of
        // its own.
        const bool registered =
            addPair("tag_index.type_tag_flush_100k_new_objects", "TagIndex::flush", typeTagFlush,
                    "BatchOperation::flush of the pairs", batchFlush, fewIterations) &&
            addPair("tag_index.type_tag_flush_100k_new_objects_same_prefix", "TagIndex::flush", typeTagFlush,
                    "BatchOperation::flush of the pairs in the prefix", batchFlushInPrefix, fewIterations);

    }

}
