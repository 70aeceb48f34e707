// The object model on real files under /tmp, in real time: a read/write open (and
// close) of an existing prefix of 10,000 records through a workspace that runs the
// object-model initializer (collector, class and enum factories, tag index opened,
// collection run), beside a read/write open of its file by the storage alone.

#include <Python.h>
#include <stdlib.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "bench_pair.hpp"
#include "bench_scratch.hpp"
#include "core/memory/AccessOptions.hpp"
#include "core/serialization/Base.hpp"
#include "core/storage/BDevStorage.hpp"
#include "core/vspace/v_object.hpp"
#include "object_model/ObjectModel.hpp"
#include "workspace/Fixture.hpp"
#include "workspace/FixtureLock.hpp"
#include "workspace/LockFlags.hpp"
#include "workspace/PrefixName.hpp"
#include "workspace/Workspace.hpp"

namespace tvx::bench
{

    namespace
    {

#pragma pack(push, 1)
        struct o_om_small : o_fixed<o_om_small>
        {
            std::uint64_t m_value;
            explicit o_om_small(std::uint64_t value) : m_value(value) {}
            static constexpr std::size_t measure(std::uint64_t = 0) { return sizeof(o_om_small); }
        };
#pragma pack(pop)

        constexpr std::uint64_t RECORDS = 10'000;

        Workspace::FixtureInitializer initializerFn() { return object_model::initializer(); }

        // A prefix "p" prepared by the initializer with `count` committed records.
        void makePrefix(const std::string &root, std::uint64_t count)
        {
            Workspace ws(root, std::nullopt, std::nullopt, std::nullopt, std::nullopt, initializerFn());
            swine_ptr<Fixture> fixture = ws.getFixtureEx("p", AccessType::READ_WRITE);
            {
                FixtureLock lock(fixture);
                for (std::uint64_t i = 0; i < count; ++i) {
                    v_object<o_om_small>(*lock, i);
                }
            }
            ws.commit();
            fixture.reset();
            ws.close(false);
        }

        void initializedOpen(benchmark::State &state)
        {
            startPython();
            ScratchDir dir;
            makePrefix(dir.path(), RECORDS);
            Workspace ws(dir.path(), std::nullopt, std::nullopt, std::nullopt, std::nullopt, initializerFn());
            const PrefixName name("p");
            for (auto _ : state) {
                ws.open(name, AccessType::READ_WRITE, false);
                ws.close(name);
            }
            ws.close(false);
            countOps(state, state.iterations());
        }

        void storageOpen(benchmark::State &state)
        {
            startPython();
            ScratchDir dir;
            makePrefix(dir.path(), RECORDS);
            const std::string file = dir.path() + "/p.tvx";
            for (auto _ : state) {
                BDevStorage storage(file, AccessType::READ_WRITE, LockFlags());
                storage.close();
            }
            countOps(state, state.iterations());
        }

        void realTime(benchmark::internal::Benchmark &b) { b.UseRealTime(); }

        bool registerObjectModel()
        {
            addPair("object_model.open_10000_records_rw", "Workspace::open+initializer", initializedOpen,
                    "BDevStorage_open_rw", storageOpen, realTime);
            return true;
        }

        const bool registered = registerObjectModel();

    }

}
