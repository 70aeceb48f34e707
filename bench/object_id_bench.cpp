// Object ids: the text form written and read back, beside printing the same
// 20 bytes as hex with snprintf.

#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

#include "bench_pair.hpp"
#include "object_model/value/ObjectId.hpp"

namespace tvx::bench
{

    namespace
    {

        // Compares writing an object id as text and parsing it back with formatting the same
        // fields as hex digits. Both cases walk an equal list of ids, built from a fixed seed
        // before timing starts, so they do the same number of operations on the same data. One
        // text buffer on the stack is reused for the whole run, so the cases allocate no output
        // buffer per id.
        constexpr int OPS = 1000;

        std::vector<object_model::ObjectId> ids()
        {
            std::mt19937_64 random(7);
            std::vector<object_model::ObjectId> result;
            for (int i = 0; i < OPS; ++i) {
                // Setting the low bit keeps the uuid and the address from being zero, and 1 +
                // random() % 255 gives a storage class of 1 to 255. Braces evaluate their parts
                // left to right, so the draws land in the same fields on each run.
                result.push_back({random() | 1, UniqueAddress(random() | 1), object_model::StorageClass(1 + random() % 255)});
            }
            return result;
        }

        void roundTrip(benchmark::State &state)
        {
            const auto all = ids();
            char text[object_model::ObjectId::MAX_TEXT + 1];
            for (auto _ : state) {
                for (const auto &id : all) {
                    id.toBase32(text);
                    benchmark::DoNotOptimize(object_model::ObjectId::fromBase32(text));
                }
            }
            countOps(state, state.iterations() * OPS);
        }

        void hexPrint(benchmark::State &state)
        {
            const auto all = ids();
            char text[2 * object_model::ObjectId::MAX_BYTES + 1];
            for (auto _ : state) {
                for (const auto &id : all) {
                    unsigned char bytes[object_model::ObjectId::MAX_BYTES];
                    std::memcpy(bytes, &id.m_fixture_uuid, 8);
                    const std::uint64_t address = id.m_address.getValue();
                    std::memcpy(bytes + 8, &address, 8);
                    bytes[16] = static_cast<unsigned char>(id.m_storage_class);
                    // The fields fill 8 + 8 + 1 = 17 bytes; zeroing the last three gives the
                    // format 20 defined bytes, printed as 40 digits.
                    std::memset(bytes + 17, 0, 3);
                    const unsigned char *b = bytes;
                    std::snprintf(text, sizeof(text),
                                  "%02x%02x%02x%02x%02x%02x%02x%02x%02x%02x%02x%02x%02x%02x%02x%02x%02x%02x%02x%02x",
                                  b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12],
                                  b[13], b[14], b[15], b[16], b[17], b[18], b[19]);
                    benchmark::DoNotOptimize(text);
                }
            }
            countOps(state, state.iterations() * OPS);
        }

        const bool registered =
            addPair("object_id.text", "toBase32+fromBase32", roundTrip, "snprintf hex of 20 bytes", hexPrint);

    }

}
