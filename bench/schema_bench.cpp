// The schema's common write: a value of a field's primary type counted, beside
// one std::unordered_map increment.

#include <cstdint>
#include <unordered_map>

#include "bench_data.hpp"
#include "bench_pair.hpp"
#include "core/dram/DRAMSpace.hpp"
#include "object_model/class/Schema.hpp"

namespace tvx::bench
{

    namespace
    {

        constexpr int OPS = 1000;
        constexpr std::uint32_t FIELDS = 16;
        constexpr object_model::SchemaTypeId INT = 4;

        void addPrimary(benchmark::State &state)
        {
            Memspace space = DRAMSpace::create(PAGE_SIZE);
            object_model::Schema schema(space, [] { return 100u; });
            // Gives each field its first INT and flushes before timing starts, so that the loop
            // adds to fields whose primary type is settled.
            for (std::uint32_t f = 1; f <= FIELDS; ++f) {
                schema.add(object_model::FieldID(f), INT);
            }
            schema.flush();
            for (auto _ : state) {
                for (int n = 0; n < OPS; ++n) {
                    // Cycles through the fields: n = 0 gives field 1, n = 15 gives 16 and n = 16
                    // is back at 1. There is no flush in the loop, so its cost is not measured.
                    schema.add(object_model::FieldID(1 + n % FIELDS), INT);
                }
            }
            countOps(state, state.iterations() * OPS);
        }

        void mapIncrement(benchmark::State &state)
        {
            std::unordered_map<std::uint64_t, int> counts;
            for (std::uint32_t f = 1; f <= FIELDS; ++f) {
                // Packs field and type into one key: field 3 with type 4 gives 3 * 65,536 + 4 =
                // 196,612. Inserting the keys here means that the timed loop only increments.
                counts[(std::uint64_t(f) << 16) | INT] = 0;
            }
            for (auto _ : state) {
                for (int n = 0; n < OPS; ++n) {
                    ++counts[(std::uint64_t(1 + n % FIELDS) << 16) | INT];
                }
                benchmark::DoNotOptimize(counts);
            }
            countOps(state, state.iterations() * OPS);
        }

        const bool registered =
            addPair("schema.add", "Schema::add primary type", addPrimary, "unordered_map increment", mapIncrement);

    }

}
