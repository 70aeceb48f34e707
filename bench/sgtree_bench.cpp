// The persistent scapegoat tree over a DRAM space beside std::set.

#include <memory>

#include "bench_data.hpp"
#include "bench_pair.hpp"
#include "core/collections/sgtree/v_sgtree.hpp"
#include "core/dram/DRAMSpace.hpp"

namespace tvx::bench
{

    namespace
    {

        using U64Tree = v_sgtree<bindex_intrusive_node<std::uint64_t>>;

        // A DRAM space and a tree in it.
        struct TreeSpace
        {
            // Stays ahead of m_tree, which is constructed from it and must be gone before the
            // space is.
            Memspace m_space = DRAMSpace::create(PAGE_SIZE);
            U64Tree m_tree {m_space};
        };

        std::unique_ptr<TreeSpace> filledTree()
        {
            auto tree = std::make_unique<TreeSpace>();
            for (std::uint64_t key : randomKeys()) {
                tree->m_tree.insert_equal(key);
            }
            return tree;
        }

        // Each iteration fills a new, empty tree, because inserting again into a full one would
        // measure something else. Only the inserts are timed: making the space and tree happens
        // with the clock stopped.
        void treeInsert(benchmark::State &state)
        {
            for (auto _ : state) {
                state.PauseTiming();
                auto tree = std::make_unique<TreeSpace>();
                state.ResumeTiming();
                for (std::uint64_t key : randomKeys()) {
                    tree->m_tree.insert_equal(key);
                }
                state.PauseTiming();
                // An explicit reset keeps the destructor inside the paused stretch instead of at
                // the end of the loop body, where it would be timed.
                tree.reset();
                state.ResumeTiming();
            }
            countOps(state, state.iterations() * KEY_COUNT);
        }

        void treeFind(benchmark::State &state)
        {
            // Survives repeated calls of this function, so the fill is done once and stays outside
            // the timed loop.
            static const std::unique_ptr<TreeSpace> tree = filledTree();
            const auto &keys = lookupOrder();
            std::size_t i = 0;
            for (auto _ : state) {
                auto it = tree->m_tree.find(keys[i]);
                benchmark::DoNotOptimize(it);
                i = i + 1 == keys.size() ? 0 : i + 1;
            }
            countOps(state, state.iterations());
        }

        // The find pair is registered only if the first addPair returns true.
        const bool registered = addPair("sgtree.insert", "v_sgtree", treeInsert, "std::set", setInsertBaseline) &&
                                addPair("sgtree.find", "v_sgtree", treeFind, "std::set", setFindBaseline);

    }

}
