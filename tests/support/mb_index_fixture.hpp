#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "core/collections/b_index/mb_index.hpp"
#include "support/TestDRAMSpace.hpp"

namespace tvx::test
{

    using U64Morph = MorphingBIndex<std::uint64_t>;

    // Every item of an index, through CopyAll.
    template <typename Index> auto itemsOf(const Index &index)
    {
        using T = std::decay_t<decltype(*static_cast<typename Index::Definition::item_t *>(nullptr))>;
        std::vector<T> out(index.size());
        out.resize(index.copyAll(out.data()));
        return out;
    }

    // The allocations a form holds: none for 0 and 1, its record for 2-5; for the
    // b-index the root, the head and a record and a block per node.
    template <typename Index> std::size_t formAllocations(const Index &index)
    {
        const int f = index.getIndexType();
        if (f <= bindex::itty) {
            return 0;
        }
        if (f < bindex::bindex) {
            return 1;
        }
        using bindex_t = typename Index::template form_t<6>;
        const auto &b = *static_cast<const bindex_t *>(index.getInterface().m_instance);
        return 2 + 2 * std::size_t(b.getTree().size());
    }

    // A callback that records every item it sees.
    template <typename T> struct Recorder
    {
        std::vector<T> m_seen;
        std::function<void(T)> m_fn = [this](T item) { m_seen.push_back(item); };
    };

}
