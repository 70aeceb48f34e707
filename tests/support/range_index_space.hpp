/*
 * Sets up a sorted index with its range tree in a test memory space and mirrors its contents in
 * plain sets. The constructor stores the tree's address in the index record, and handle() later
 * opens the tree through that record. flush() sends one batch to the tree and then applies the
 * same batch to the sets, so a test can compare the two.
 */
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <utility>
#include <vector>

#include "core/collections/range_tree/IndexBase.hpp"
#include "core/collections/range_tree/RangeTree.hpp"
#include "core/vspace/SharedPtrWrapper.hpp"
#include "support/tag_index_doubles.hpp"

namespace tvx::test
{

    // The values an iterator yields, in its order.
    template <typename It> std::vector<std::uint64_t> drainValues(It &it)
    {
        // Consumes the iterator: it is at its end afterwards.
        std::vector<std::uint64_t> out;
        while (!it.isEnd()) {
            UniqueAddress value;
            it.next(&value);
            out.push_back(value.getValue());
        }
        return out;
    }

    // A sorted index in a prefix seen through a snapshot: its record, its range tree
    // (4 items per block unless given) and a model of what the tree holds.
    template <typename K> struct RangeIndexSpace
    {
        using TreeT = RangeTree<K, UniqueAddress>;
        using ItemT = typename TreeT::ItemT;
        static constexpr std::uint64_t UUID = 0x5152535455565758ull;

        // The order of these members matters: the tag index is built from m_space, and m_index is
        // created in the memory space that m_space owns.
        TagSpace m_space {UUID};
        StandInTagIndex m_tags {m_space.index(), UUID};
        StandInSnapshot m_snapshot;
        v_object<o_index> m_index;
        std::unique_ptr<TreeT> m_tree;
        std::set<std::pair<K, std::uint64_t>> m_items;
        std::set<std::uint64_t> m_nulls;

        explicit RangeIndexSpace(std::uint32_t max_items = 4, bool with_tree = true)
            : m_index(memspace(), IndexType::RangeTree,
                      std::is_signed_v<K> ? IndexDataType::Int64 : IndexDataType::UInt64)
        {
            m_space.setTagIndex(m_tags);
            // The snapshot gets the same fixture under the same UUID as the tag index.
            m_snapshot.m_fixtures[UUID] = m_space.m_fixture;
            // Without a tree m_tree stays null. flush() dereferences it and must not be called
            // then.
            if (with_tree) {
                m_tree = std::make_unique<TreeT>(memspace(), max_items);
                m_index.modify().m_rt_ptr = m_tree->getAddress();
            }
        }

        Memspace &memspace() { return *m_space.m_fixture; }

        SharedPtrWrapper<TreeT> handle() { return SharedPtrWrapper<TreeT>(tryGetRangeTree<TreeT>(m_index)); }

        // One flush; the model follows.
        void flush(const std::set<std::pair<K, std::uint64_t>> &added, const std::set<std::pair<K, std::uint64_t>> &removed,
                   const std::set<std::uint64_t> &added_null = {}, const std::set<std::uint64_t> &removed_null = {})
        {
            typename TreeT::Builder builder;
            for (auto [k, v] : added) {
                builder.m_added.insert(ItemT(k, UniqueAddress(v)));
            }
            for (auto [k, v] : removed) {
                builder.m_removed.insert(ItemT(k, UniqueAddress(v)));
            }
            for (auto v : added_null) {
                builder.m_added_null.insert(UniqueAddress(v));
            }
            for (auto v : removed_null) {
                builder.m_removed_null.insert(UniqueAddress(v));
            }
            builder.flush(*m_tree);
            // The sets change after the tree's flush has returned, so an exception from it leaves
            // them as they were. Removals come first: an item in both added and removed ends up
            // present in the model.
            for (auto item : removed) {
                m_items.erase(item);
            }
            for (auto v : removed_null) {
                m_nulls.erase(v);
            }
            m_items.insert(added.begin(), added.end());
            m_nulls.insert(added_null.begin(), added_null.end());
        }
    };

}
