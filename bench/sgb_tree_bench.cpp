// The SGB tree (items in page-sized heap nodes) over a DRAM space beside std::set.

#include <memory>

#include "bench_data.hpp"
#include "bench_pair.hpp"
#include "core/collections/SGB_Tree/SGB_Tree.hpp"
#include "core/dram/DRAMSpace.hpp"

namespace tvx::bench
{

    namespace
    {

        // Packed gives the struct an alignment of 1, so an item may lie at any byte offset in a
        // node.
        struct [[gnu::packed]] Item
        {
            std::uint64_t m_key = 0;

            Item() = default;
            // Not explicit, so a bare key converts to an Item where one is expected.
            Item(std::uint64_t key) : m_key(key) {}
        };

        // The two keyOf overloads let one operator compare items and bare keys in any mix, so a
        // lookup needs no Item. They return by value, which avoids binding a reference to the
        // packed field.
        struct ItemComp
        {
            static std::uint64_t keyOf(const Item &item) { return item.m_key; }
            static std::uint64_t keyOf(std::uint64_t key) { return key; }
            template <typename A, typename B> bool operator()(const A &a, const B &b) const
            {
                return keyOf(a) < keyOf(b);
            }
        };

        // Accepts a bare key on the right side only; the item has to come first.
        struct ItemEqual
        {
            bool operator()(const Item &a, std::uint64_t key) const { return a.m_key == key; }
            bool operator()(const Item &a, const Item &b) const { return a.m_key == b.m_key; }
        };

        using Tree = SGB_Tree<Item, ItemComp, ItemEqual>;

        // The tree is built from the space, so the space must be declared before it and is
        // destroyed after it.
        struct TreeSpace
        {
            Memspace m_space = DRAMSpace::create(PAGE_SIZE);
            Tree m_tree {m_space, PAGE_SIZE};
        };

        std::unique_ptr<TreeSpace> filledTree()
        {
            auto tree = std::make_unique<TreeSpace>();
            for (std::uint64_t key : randomKeys()) {
                tree->m_tree.emplace(key);
            }
            return tree;
        }

        void treeEmplace(benchmark::State &state)
        {
            for (auto _ : state) {
                state.PauseTiming();
                auto tree = std::make_unique<TreeSpace>();
                state.ResumeTiming();
                for (std::uint64_t key : randomKeys()) {
                    tree->m_tree.emplace(key);
                }
                state.PauseTiming();
                // Frees the tree while the clock is stopped. Left to the end of the loop body, its
                // destructor would run after ResumeTiming and be counted as insertion time.
                tree.reset();
                state.ResumeTiming();
            }
            countOps(state, state.iterations() * KEY_COUNT);
        }

        void treeFind(benchmark::State &state)
        {
            // Static because the library may call this function several times while it settles on
            // an iteration count; the tree is filled just once.
            static const std::unique_ptr<TreeSpace> tree = filledTree();
            const auto &keys = lookupOrder();
            std::size_t i = 0;
            for (auto _ : state) {
                auto it = tree->m_tree.find_equal(keys[i]);
                benchmark::DoNotOptimize(it);
                // Wraps to the start after the last key without a division: with 4 keys, i runs 0,
                // 1, 2, 3, 0.
                i = i + 1 == keys.size() ? 0 : i + 1;
            }
            countOps(state, state.iterations());
        }

        const bool registered = addPair("sgb.emplace", "SGB_Tree", treeEmplace, "std::set", setInsertBaseline) &&
                                addPair("sgb.find", "SGB_Tree", treeFind, "std::set", setFindBaseline);

    }

}
