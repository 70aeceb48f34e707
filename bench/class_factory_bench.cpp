// The class of a bound memo type: the class factory's type-cache hit beside the
// same find in a std::unordered_map of shared pointers.

#include <Python.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "bench_pair.hpp"
#include "bench_scratch.hpp"
#include "bindings/python/MemoTypeDecoration.hpp"
#include "bindings/python/PyToolkit.hpp"
#include "bindings/python/PyTypeManager.hpp"
#include "object_model/class/Class.hpp"
#include "object_model/class/ClassFactory.hpp"
#include "workspace/Fixture.hpp"
#include "workspace/GC0.hpp"
#include "workspace/Workspace.hpp"

namespace tvx::bench
{

    namespace
    {

        // Lookups per iteration of the timed loop, which spreads the cost of the loop itself over
        // 1000 operations.
        constexpr int OPS = 1000;
        constexpr int TYPES = 16;

        // Plain heap types registered as memo types, made once and kept until exit.
        const std::vector<PyTypeObject *> &memoTypes()
        {
            static const std::vector<PyTypeObject *> types = [] {
                std::vector<PyTypeObject *> result;
                for (int i = 0; i < TYPES; ++i) {
                    const std::string name = "BenchType" + std::to_string(i);
                    // Calls type(name, (), {"__module__": "bench"}): the format string builds the
                    // three arguments, with an empty tuple of bases. This needs a running
                    // interpreter, so callers go through startPython first.
                    PyObject *type = PyObject_CallFunction(reinterpret_cast<PyObject *>(&PyType_Type), "s(){s:s}",
                                                           name.c_str(), "__module__", "bench");
                    if (!type) {
                        std::abort();
                    }
                    auto *memo_type = reinterpret_cast<PyTypeObject *>(type);
                    python::PyToolkit::getTypeManager().addMemoType(
                        memo_type, nullptr,
                        python::MemoTypeDecoration(nullptr, nullptr, nullptr, nullptr, {}, {}, nullptr, {}));
                    // The reference that the call returned is not released, which keeps the type
                    // alive, so the raw pointers in this vector stay valid.
                    result.push_back(memo_type);
                }
                return result;
            }();
            return types;
        }

        // Handed to the Workspace as its callback for fixtures. It acts on new ones: it registers
        // the Class type, creates the GC0 and then adds the class factory, which factoryGet later
        // fetches from the fixture.
        void bindFactory(swine_ptr<Fixture> &fixture, bool is_new, bool, bool)
        {
            if (is_new) {
                GC0::registerTypes<object_model::Class>();
                fixture->createGC0(fixture);
                fixture->addResourceAs<object_model::ClassFactory>(fixture);
            }
        }

        void factoryGet(benchmark::State &state)
        {
            startPython();
            const auto &types = memoTypes();
            // Declared before the workspace, so it is destroyed after it: the directory is deleted
            // once the workspace that uses it is gone.
            ScratchDir dir;
            Workspace ws(dir.path(), {}, {}, {}, {}, bindFactory);
            swine_ptr<Fixture> fixture = ws.getFixtureEx("p", AccessType::READ_WRITE);
            auto &factory = object_model::getClassFactory(*fixture);
            // Asks for each type once before the clock starts, so creating the classes is not
            // timed and the loop below requests types the factory has already met.
            for (PyTypeObject *type : types) {
                factory.getOrCreateType(type);
            }
            factory.flush();
            unsigned i = 0;
            for (auto _ : state) {
                for (int n = 0; n < OPS; ++n) {
                    // Cycles through the 16 types. i carries on between iterations, as 1000 is not
                    // a multiple of 16, and when the unsigned counter wraps the cycle stays
                    // unbroken, because 2^32 is a multiple of 16.
                    auto found = factory.getOrCreateType(types[i++ % TYPES]);
                    benchmark::DoNotOptimize(found.get());
                }
            }
            countOps(state, state.iterations() * OPS);
        }

        void mapFind(benchmark::State &state)
        {
            // This case opens no workspace, but memoTypes creates Python types and so needs the
            // interpreter.
            startPython();
            const auto &types = memoTypes();
            std::unordered_map<PyTypeObject *, std::shared_ptr<int>> map;
            for (PyTypeObject *type : types) {
                map.emplace(type, std::make_shared<int>(0));
            }
            unsigned i = 0;
            for (auto _ : state) {
                for (int n = 0; n < OPS; ++n) {
                    // The result is used without a check against end() because each type was put
                    // into the map above. Copying the shared pointer out adds the cost of raising
                    // and lowering its reference count.
                    std::shared_ptr<int> found = map.find(types[i++ % TYPES])->second;
                    benchmark::DoNotOptimize(found.get());
                }
            }
            countOps(state, state.iterations() * OPS);
        }

        // Both names appear in the summary under one group, with the time for a single lookup on
        // each side.
        const bool registered = addPair("class_factory.bound_type", "ClassFactory::getOrCreateType", factoryGet,
                                        "std::unordered_map::find", mapFind);

    }

}
