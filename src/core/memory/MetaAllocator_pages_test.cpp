#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "core/collections/SGB_Tree/SGB_Tree.hpp"
#include "core/memory/AlgoAllocator.hpp"
#include "core/memory/MetaAllocator.hpp"
#include "core/memory/Memspace.hpp"
#include "core/memory/SlabAllocator.hpp"
#include "core/memory/SlabManager.hpp"
#include "support/MetaBench.hpp"

namespace tvx
{
    namespace
    {

        using test::MetaBench;

        // Small pages: a catalogue node holds some 170 items.
        constexpr std::uint64_t P = 2048;
        constexpr std::uint64_t S = 64 * P;

        // A record no second one fits beside in a slab: each takes a new slab.
        std::uint64_t slabSizedRecord()
        {
            const std::uint64_t usable = S - 20 * P - SlabAllocator::calculateAdminSpaceSize(P) - (P - 1);
            return usable / 2 + P;
        }

        struct Node
        {
            std::uint64_t m_page = 0;
            std::vector<std::uint32_t> m_slabs;
        };

        // A catalogue tree as stored: its head's page first (with the node inside
        // the head, when there is one), then every other node.
        template <typename TreeT> std::vector<Node> nodesOf(Memspace &space, std::uint64_t head)
        {
            const TreeT tree(space, head, P);
            std::vector<Node> result{Node{head - head % P, {}}};
            for (auto node = tree.firstNode(); !tree.isHeader(node); node = tree.nextNode(node)) {
                Node found{node.getAddress() - node.getAddress() % P, {}};
                for (const auto *item = node->begin(); item != node->end(); ++item) {
                    found.m_slabs.push_back(std::uint32_t{item->m_slab});
                }
                if (found.m_page == result.front().m_page && result.front().m_slabs.empty()) {
                    result.front().m_slabs = found.m_slabs;
                } else {
                    result.push_back(found);
                }
            }
            return result;
        }

        // Both realms' trees read from the stored header, through a space of their own.
        struct Catalogue
        {
            // Realm 0 definitions, realm 0 capacities, realm 1 definitions, realm 1 capacities.
            std::vector<Node> m_trees[4];

            explicit Catalogue(const std::shared_ptr<Prefix> &prefix)
            {
                const o_meta_header header = MetaAllocator::getMetaHeader(prefix);
                const auto pool = MetaAllocator::getAddressPool(MetaAllocator::META_HEADER_SIZE, P, S);
                AlgoAllocator pages(pool, MetaAllocator::getReverseAddressPool(MetaAllocator::META_HEADER_SIZE, P, S),
                                    P);
                pages.setMaxAddress(pool(0xFFFFFFFE));
                Memspace space(tag_from_reference{}, prefix, pages);
                for (int realm = 0; realm < 2; ++realm) {
                    const std::uint64_t defs = header.m_realms[realm].m_slab_defs;
                    const std::uint64_t caps = header.m_realms[realm].m_capacity_items;
                    m_trees[2 * realm] = nodesOf<SlabDefSetT>(space, defs);
                    m_trees[2 * realm + 1] = nodesOf<CapacitySetT>(space, caps);
                }
            }

            // Pages that two nodes or heads claim.
            std::vector<std::uint64_t> sharedPages() const
            {
                std::map<std::uint64_t, int> claims;
                for (const auto &tree : m_trees) {
                    for (const Node &node : tree) {
                        ++claims[node.m_page];
                    }
                }
                std::vector<std::uint64_t> result;
                for (const auto &[page, count] : claims) {
                    if (count > 1) {
                        result.push_back(page);
                    }
                }
                return result;
            }

            std::uint64_t highestPage() const
            {
                std::uint64_t result = 0;
                for (const auto &tree : m_trees) {
                    for (const Node &node : tree) {
                        result = std::max(result, node.m_page);
                    }
                }
                return result;
            }
        };

        std::uint32_t leastSlab(const Node &node) { return *std::min_element(node.m_slabs.begin(), node.m_slabs.end()); }

        // The realm 0 slabs to make, one slab-sized record each, until the
        // capacity tree first needs a node of its own; and the least slab of
        // that node.
        std::pair<std::uint32_t, std::uint32_t> firstSplit()
        {
            MetaBench probe(S, 256, P);
            for (std::uint32_t n = 1; n < 1000; ++n) {
                probe.m_meta->alloc(slabSizedRecord(), 0, false, 0, 0);
                const Catalogue catalogue(probe.m_bench.m_prefix);
                if (catalogue.m_trees[1].size() > 1) {
                    return {n, leastSlab(catalogue.m_trees[1][1])};
                }
            }
            ADD_FAILURE() << "the capacity tree never split";
            return {0, 0};
        }

        // A capacity node on the highest meta page, holding one slab's item,
        // emptied inside a section by that slab's new capacity (which the node
        // before it takes): cancelled, the node is back with the rolled-back
        // pages, and the meta pages handed out next must not land on it.
        TEST(MetaAllocatorPagesTest, ACancelledSectionGivesNoMetaPageOfItsCatalogueOutAgain)
        {
            const auto [slab_count, lone] = firstSplit();
            ASSERT_GT(slab_count, 2u);
            MetaBench m(S, 256, P);
            const std::uint64_t big = slabSizedRecord();
            std::vector<std::uint64_t> records;
            for (std::uint32_t i = 0; i < slab_count; ++i) {
                // The lone slab is the active one of locality 1 from here on.
                const std::uint8_t locality = 2 * i == lone ? 1 : 0;
                records.push_back(m.m_meta->alloc(big, 0, false, 0, locality));
                ASSERT_EQ(m.m_meta->getSlabId(records.back()), 2 * i);
            }
            // The slabs above the lone one go at the commit, and their items with them.
            std::map<std::uint64_t, std::pair<std::uint64_t, std::uint32_t>> kept;
            for (std::uint32_t i = 0; i < slab_count; ++i) {
                if (2 * i > lone) {
                    m.m_meta->free(records[i]);
                } else {
                    m.write(records[i], big, i);
                    kept[records[i]] = {big, i};
                }
            }
            m.commit();
            ASSERT_EQ(m.m_meta->getSlabCount(), lone / 2 + 1);
            {
                const Catalogue before(m.m_bench.m_prefix);
                ASSERT_EQ(before.m_trees[1].size(), 2u);
                ASSERT_EQ(before.m_trees[1][1].m_slabs, std::vector<std::uint32_t>{lone});
                ASSERT_EQ(before.m_trees[1][1].m_page, before.highestPage());
            }

            m.beginAtomic();
            const auto inside = m.m_meta->alloc(40, 0, false, 0, 1);
            ASSERT_EQ(m.m_meta->getSlabId(inside), lone);
            // The save moves the lone item into the head's node and frees the last meta page.
            m.m_meta->commit();
            ASSERT_EQ(Catalogue(m.m_bench.m_prefix).m_trees[1].size(), 1u);
            m.cancelAtomic();
            EXPECT_FALSE(m.m_meta->isAllocated(inside, nullptr));
            ASSERT_EQ(Catalogue(m.m_bench.m_prefix).m_trees[1].size(), 2u);

            // Both trees of realm 0 grow new nodes.
            for (int i = 0; i < 200; ++i) {
                m.m_meta->reserveNewSlab(0);
            }
            const auto after = m.m_meta->alloc(40, 0, false, 0, 1);
            m.write(after, 40, 7777);
            kept[after] = {40, 7777};
            auto slabIds = [&] {
                std::vector<std::uint32_t> ids;
                m.m_meta->forAllSlabs([&](const SlabAllocator &, std::uint32_t id) { ids.push_back(id); });
                return ids;
            };
            const std::vector<std::uint32_t> ids = slabIds();
            {
                const Catalogue grown(m.m_bench.m_prefix);
                EXPECT_EQ(grown.sharedPages(), std::vector<std::uint64_t>{});
                EXPECT_GT(grown.m_trees[0].size() + grown.m_trees[1].size(), 3u);
            }
            m.commit();
            m.reopen();
            EXPECT_EQ(Catalogue(m.m_bench.m_prefix).sharedPages(), std::vector<std::uint64_t>{});
            for (const auto &[address, record] : kept) {
                std::uint64_t size = 0;
                ASSERT_TRUE(m.m_meta->isAllocated(address, &size)) << address;
                EXPECT_EQ(size, record.first);
                EXPECT_EQ(m.firstWrongByte(address, record.first, record.second), record.first) << address;
            }
            EXPECT_EQ(slabIds(), ids);
            ASSERT_GE(ids.size(), lone / 2 + 1 + 200);
            for (std::uint32_t i = 0; i < ids.size(); ++i) {
                ASSERT_EQ(ids[i], 2 * i);
            }
            // And the catalogue keeps taking pages after the highest in use.
            for (int i = 0; i < 200; ++i) {
                m.m_meta->reserveNewSlab(0);
            }
            m.commit();
            m.reopen();
            EXPECT_EQ(Catalogue(m.m_bench.m_prefix).sharedPages(), std::vector<std::uint64_t>{});
            EXPECT_EQ(m.m_meta->getSlabCount(), ids.size() + 200);
        }

    }
}
