// The block vector of 9-byte items over a DRAM space beside std::vector of a
// 9-byte struct: append through setItem(size), a walk with the iterator, and
// random getItem.

#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#include "bench_data.hpp"
#include "bench_pair.hpp"
#include "core/collections/vector/v_bvector.hpp"
#include "core/dram/DRAMSpace.hpp"

namespace tvx::bench
{

    namespace
    {

        constexpr std::uint64_t ITEM_COUNT = 1'000'000;
        // 65,536 positions, which is the number of reads in one iteration of the get cases.
        constexpr std::size_t LOOKUP_COUNT = 1 << 16;

#pragma pack(push, 1)
        // Without the packing, the alignment of m_value would add seven bytes of padding and make
        // the struct 16 bytes. Packed, m_value lies at offset 1 and is unaligned, so read it
        // through the struct by value and do not take a plain pointer or reference to it.
        struct Item9
        {
            std::uint8_t m_tag;
            std::uint64_t m_value;
        };
#pragma pack(pop)

        // Stops the build if the packing is lost, since the comparison is about items of 9 bytes.
        static_assert(sizeof(Item9) == 9);

        // The tag is the low byte of the position: item 300 has tag 44 and value 300. Both
        // containers are filled from here and so hold equal items.
        Item9 itemAt(std::uint64_t i) { return {static_cast<std::uint8_t>(i), i}; }

        using Vec9 = v_bvector<Item9>;

        // Declared in this order because m_vector is constructed from m_space and must be
        // destroyed before it.
        struct VectorSpace
        {
            Memspace m_space = DRAMSpace::create(PAGE_SIZE);
            Vec9 m_vector {m_space};
        };

        const VectorSpace &filledVector()
        {
            // Built on the first call and then shared by the walk and get cases, which receive it
            // as const. Keeping it behind a pointer means that the space and vector stay at one
            // address and need not be movable.
            static const std::unique_ptr<VectorSpace> made = [] {
                auto vector = std::make_unique<VectorSpace>();
                for (std::uint64_t i = 0; i < ITEM_COUNT; ++i) {
                    // Setting the item at the index equal to the current size appends it, so the
                    // loop has to start at 0 and leave no gaps.
                    vector->m_vector.setItem(i, itemAt(i));
                }
                return vector;
            }();
            return *made;
        }

        const std::vector<Item9> &filledStd()
        {
            static const std::vector<Item9> made = [] {
                std::vector<Item9> vector;
                for (std::uint64_t i = 0; i < ITEM_COUNT; ++i) {
                    vector.push_back(itemAt(i));
                }
                return vector;
            }();
            return made;
        }

        // Random positions below ITEM_COUNT, the same for both cases.
        const std::vector<std::uint64_t> &randomPositions()
        {
            static const std::vector<std::uint64_t> made = [] {
                std::mt19937_64 random(16);
                // Both bounds are inclusive, hence the minus 1: the highest position is 999,999.
                // The std::vector case indexes without a bounds check and relies on this.
                std::uniform_int_distribution<std::uint64_t> position(0, ITEM_COUNT - 1);
                std::vector<std::uint64_t> result(LOOKUP_COUNT);
                for (auto &p : result) {
                    // Positions are drawn independently and may repeat, unlike the distinct keys
                    // of the set benchmarks.
                    p = position(random);
                }
                return result;
            }();
            return made;
        }

        // Each iteration grows a new vector from empty, so the cost of allocating blocks along the
        // way is part of the time, while setting up and freeing the space are not.
        void bvectorAppend(benchmark::State &state)
        {
            for (auto _ : state) {
                state.PauseTiming();
                auto vector = std::make_unique<VectorSpace>();
                state.ResumeTiming();
                for (std::uint64_t i = 0; i < ITEM_COUNT; ++i) {
                    vector->m_vector.setItem(i, itemAt(i));
                }
                state.PauseTiming();
                vector.reset();
                state.ResumeTiming();
            }
            countOps(state, state.iterations() * std::int64_t(ITEM_COUNT));
        }

        void stdAppend(benchmark::State &state)
        {
            for (auto _ : state) {
                state.PauseTiming();
                auto vector = std::make_unique<std::vector<Item9>>();
                state.ResumeTiming();
                // No reserve beforehand, so the reallocations and copies of a growing std::vector
                // are included in the time per append.
                for (std::uint64_t i = 0; i < ITEM_COUNT; ++i) {
                    vector->push_back(itemAt(i));
                }
                // Lets the address of the items escape, so the compiler cannot treat the appended
                // data as unused.
                benchmark::DoNotOptimize(vector->data());
                state.PauseTiming();
                vector.reset();
                state.ResumeTiming();
            }
            countOps(state, state.iterations() * std::int64_t(ITEM_COUNT));
        }

        void bvectorWalk(benchmark::State &state)
        {
            // Fetched before the loop, so filling the vector on the first call is not timed.
            const Vec9 &vector = filledVector().m_vector;
            for (auto _ : state) {
                std::uint64_t sum = 0;
                // The end iterator is made once per walk instead of at each step; the vector does
                // not change meanwhile, so it stays valid.
                for (auto it = vector.begin(), end = vector.end(); it != end; ++it) {
                    sum += (*it).m_value;
                }
                // Uses the sum, without which the compiler could drop the walk. For values 0 to
                // 999,999 it is 499,999,500,000.
                benchmark::DoNotOptimize(sum);
            }
            countOps(state, state.iterations() * std::int64_t(ITEM_COUNT));
        }

        void stdWalk(benchmark::State &state)
        {
            const std::vector<Item9> &vector = filledStd();
            for (auto _ : state) {
                std::uint64_t sum = 0;
                for (auto it = vector.begin(), end = vector.end(); it != end; ++it) {
                    sum += it->m_value;
                }
                benchmark::DoNotOptimize(sum);
            }
            countOps(state, state.iterations() * std::int64_t(ITEM_COUNT));
        }

        // One iteration reads all the random positions, so the operation count is based on
        // LOOKUP_COUNT and not on the size of the vector.
        void bvectorGet(benchmark::State &state)
        {
            const Vec9 &vector = filledVector().m_vector;
            const auto &positions = randomPositions();
            for (auto _ : state) {
                std::uint64_t sum = 0;
                for (std::uint64_t p : positions) {
                    sum += vector.getItem(p).m_value;
                }
                benchmark::DoNotOptimize(sum);
            }
            countOps(state, state.iterations() * std::int64_t(LOOKUP_COUNT));
        }

        void stdGet(benchmark::State &state)
        {
            const std::vector<Item9> &vector = filledStd();
            // The same positions over equal items as in bvectorGet, so both cases do the same
            // reads in the same order and reach the same sum.
            const auto &positions = randomPositions();
            for (auto _ : state) {
                std::uint64_t sum = 0;
                for (std::uint64_t p : positions) {
                    sum += vector[p].m_value;
                }
                benchmark::DoNotOptimize(sum);
            }
            countOps(state, state.iterations() * std::int64_t(LOOKUP_COUNT));
        }

        // Each addPair returns true, so the chain goes on to the next one and the pairs are
        // registered in the order written, which is also their order in the summary.
        const bool registered =
            addPair("bvector.append", "v_bvector::setItem", bvectorAppend, "std::vector::push_back", stdAppend) &&
            addPair("bvector.walk", "v_bvector::const_iterator", bvectorWalk, "std::vector::const_iterator",
                    stdWalk) &&
            addPair("bvector.get", "v_bvector::getItem", bvectorGet, "std::vector::operator[]", stdGet);

    }

}
