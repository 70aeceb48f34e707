// Packed u64 integers written and read back beside memcpy of the plain u64s.

#include <cstddef>
#include <cstring>
#include <random>
#include <vector>

#include "bench_data.hpp"
#include "bench_pair.hpp"
#include "core/serialization/packed_int.hpp"

namespace tvx::bench
{

    namespace
    {

        using Packed = o_packed_int<unsigned long>;

        // Measures a round trip of integers through the packed encoding against a plain copy of
        // the same values. Each pass writes the whole list into one buffer, goes back to its start
        // and reads everything in the same order, adding up the results. The order matters for the
        // packed form, whose values have no fixed size: where a value starts is known only once
        // the ones before it have been read.
        constexpr std::size_t VALUE_COUNT = 4096;

        // Values of every encoded size: a random width of 0 to 64 bits each.
        const std::vector<unsigned long> &values()
        {
            static const std::vector<unsigned long> made = [] {
                std::mt19937_64 random(25);
                std::uniform_int_distribution<unsigned> width(0, 64);
                std::vector<unsigned long> result;
                for (std::size_t i = 0; i < VALUE_COUNT; ++i) {
                    const unsigned w = width(random);
                    // Width 0 is handled apart because shifting a 64-bit value by 64 is undefined.
                    // Otherwise the shift keeps the top w bits: w = 8 shifts by 56 and gives 0 to
                    // 255, and w = 64 keeps the whole draw.
                    result.push_back(w == 0 ? 0 : random() >> (64 - w));
                }
                return result;
            }();
            return made;
        }

        void packedWriteRead(benchmark::State &state)
        {
            // Room for the longest encoding of each value, so the list fits whatever widths were
            // drawn.
            std::vector<std::byte> buffer(VALUE_COUNT * Packed::maxBytes);
            const std::byte *end = buffer.data() + buffer.size();
            for (auto _ : state) {
                std::byte *at = buffer.data();
                for (unsigned long v : values()) {
                    Packed::write(at, v, end);
                }
                const std::byte *in = buffer.data();
                unsigned long sum = 0;
                for (std::size_t i = 0; i < VALUE_COUNT; ++i) {
                    // The sum is unsigned and may wrap; it only serves to keep the reads from
                    // being optimized away.
                    sum += Packed::read(in);
                }
                benchmark::DoNotOptimize(sum);
                benchmark::ClobberMemory();
            }
            countOps(state, state.iterations() * VALUE_COUNT);
        }

        void memcpyWriteRead(benchmark::State &state)
        {
            std::vector<std::byte> buffer(VALUE_COUNT * sizeof(unsigned long));
            for (auto _ : state) {
                std::byte *at = buffer.data();
                for (unsigned long v : values()) {
                    std::memcpy(at, &v, sizeof(v));
                    at += sizeof(v);
                }
                benchmark::ClobberMemory();
                const std::byte *in = buffer.data();
                unsigned long sum = 0;
                for (std::size_t i = 0; i < VALUE_COUNT; ++i) {
                    unsigned long v;
                    std::memcpy(&v, in, sizeof(v));
                    in += sizeof(v);
                    sum += v;
                }
                benchmark::DoNotOptimize(sum);
                benchmark::ClobberMemory();
            }
            countOps(state, state.iterations() * VALUE_COUNT);
        }

        const bool registered =
            addPair("packed_u64.write+read", "o_packed_int", packedWriteRead, "memcpy", memcpyWriteRead);

    }

}
