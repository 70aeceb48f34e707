#include "core/collections/SGB_Tree/SGB_Tree.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <set>
#include <vector>

#include "core/memory/Allocator.hpp"
#include "core/memory/Memspace.hpp"
#include "support/PrefixBench.hpp"

namespace tvx
{
    namespace
    {

        struct [[gnu::packed]] Item
        {
            std::uint32_t key = 0;

            Item() = default;
            Item(std::uint32_t k) : key(k) {}
        };

        struct ItemComp
        {
            static std::uint32_t k(const Item &i) { return i.key; }
            static std::uint32_t k(std::uint32_t key) { return key; }
            template <typename A, typename B> bool operator()(const A &a, const B &b) const { return k(a) < k(b); }
        };

        struct ItemEqual
        {
            bool operator()(const Item &a, std::uint32_t key) const { return a.key == key; }
            bool operator()(const Item &a, const Item &b) const { return a.key == b.key; }
        };

        // Small pages: a tree of a few hundred items has many nodes.
        constexpr std::uint64_t PAGE = 256;

        // A tree keeping its node mappings. Its head mapping is let go at every
        // commit and section boundary, as owners do; the node mappings are not:
        // the prefix's mapping epoch must keep them right.
        struct CachedTree : SGB_Tree<Item, ItemComp, ItemEqual>
        {
            using SGB_Tree::SGB_Tree;
            void detachHead() { this->m_head.detach(); }
        };

        // Whole pages, a freed one handed out again first.
        class PageAllocator : public Allocator
        {
        public:
            std::optional<Address> tryAlloc(std::uint64_t size, std::uint32_t, bool, std::uint8_t,
                                            std::uint8_t) override
            {
                EXPECT_LE(size, PAGE);
                Address address;
                if (!m_free.empty()) {
                    address = m_free.back();
                    m_free.pop_back();
                } else {
                    address = m_next;
                    m_next = Address(m_next + PAGE);
                }
                m_live.insert(address);
                m_handed_out.push_back(address);
                return address;
            }
            void free(Address address) override
            {
                ASSERT_EQ(m_live.erase(address), 1u);
                m_free.push_back(address);
            }
            std::uint64_t getAllocSize(Address) const override { return PAGE; }
            bool isAllocated(Address address, std::uint64_t *size) const override
            {
                if (size) {
                    *size = PAGE;
                }
                return m_live.count(address) != 0;
            }
            void commit() override {}
            void detach() override {}

            std::vector<Address> m_handed_out;

        private:
            Address m_next = PAGE;
            std::set<Address> m_live;
            std::vector<Address> m_free;
        };

        class SGB_NodeCacheTest : public ::testing::Test
        {
        protected:
            test::PrefixBench m_bench{PAGE};
            std::shared_ptr<PageAllocator> m_pages = std::make_shared<PageAllocator>();
            std::unique_ptr<Memspace> m_space = std::make_unique<Memspace>(m_bench.m_prefix, m_pages);

            std::unique_ptr<CachedTree> make()
            {
                auto tree = std::make_unique<CachedTree>(*m_space, PAGE);
                tree->cacheNodes();
                return tree;
            }

            void commit(CachedTree &tree)
            {
                m_space->commit();
                tree.detachHead();
            }
            void beginAtomic(CachedTree &tree)
            {
                m_space->beginAtomic();
                tree.detachHead();
            }
            void endAtomic(CachedTree &tree)
            {
                m_space->endAtomic();
                tree.detachHead();
            }
            void cancelAtomic(CachedTree &tree)
            {
                m_space->cancelAtomic();
                tree.detachHead();
            }

            static void insert(CachedTree &tree, std::uint32_t first, std::uint32_t end, std::uint32_t step,
                               std::multiset<std::uint32_t> *model = nullptr)
            {
                for (std::uint32_t k = first; k < end; k += step) {
                    tree.emplace(k);
                    if (model) {
                        model->insert(k);
                    }
                }
            }

            // Every key of the model found, and the count; a few absent keys not found.
            static void expectHolds(const CachedTree &tree, const std::multiset<std::uint32_t> &model,
                                    const std::vector<std::uint32_t> &absent = {})
            {
                ASSERT_EQ(tree.size(), model.size());
                for (std::uint32_t k : model) {
                    ASSERT_FALSE(tree.find_equal(k).isEnd()) << k;
                }
                for (std::uint32_t k : absent) {
                    ASSERT_TRUE(tree.find_equal(k).isEnd()) << k;
                }
                std::vector<std::uint32_t> walked;
                for (auto it = tree.cbegin(); it != tree.cend(); ++it) {
                    walked.push_back(it->key);
                }
                EXPECT_EQ(walked, std::vector<std::uint32_t>(model.begin(), model.end()));
            }
        };

        // Mappings kept from the committed state must not take the writes of the
        // next one: the snapshot of the commit keeps its items, the reopened file
        // has them all.
        TEST_F(SGB_NodeCacheTest, WritesAfterACommitReachTheNewStateOnly)
        {
            auto tree = make();
            std::multiset<std::uint32_t> model;
            insert(*tree, 0, 600, 2, &model);
            expectHolds(*tree, model);
            ASSERT_GT(tree->getNodeCache()->size(), 0u);
            const auto address = tree->getAddress();
            commit(*tree);

            std::multiset<std::uint32_t> both = model;
            insert(*tree, 1, 600, 2, &both);
            expectHolds(*tree, both);

            {
                Memspace view(m_bench.m_prefix->getSnapshot(std::nullopt), m_pages);
                CachedTree old(view, address, PAGE);
                old.cacheNodes();
                expectHolds(old, model, {1, 301, 599});
            }

            m_space->commit();
            tree.reset();
            m_space.reset();
            m_bench.open();
            Memspace reopened(m_bench.m_prefix, m_pages);
            CachedTree again(reopened, address, PAGE);
            again.cacheNodes();
            expectHolds(again, both);
        }

        // A cancelled section drops its page copies: mappings of them, kept by the
        // tree, must go with them.
        TEST_F(SGB_NodeCacheTest, ACancelledSectionLeavesNoKeptMapping)
        {
            auto tree = make();
            std::multiset<std::uint32_t> model;
            insert(*tree, 0, 400, 2, &model);
            commit(*tree);
            expectHolds(*tree, model);

            beginAtomic(*tree);
            for (std::uint32_t k = 1; k < 400; k += 2) {
                tree->emplace(k);
            }
            ASSERT_EQ(tree->size(), 400u);
            ASSERT_FALSE(tree->find_equal(201u).isEnd());
            cancelAtomic(*tree);
            expectHolds(*tree, model, {1, 201, 399});

            // And the tree writes on at the outer state.
            tree->emplace(1001u);
            model.insert(1001);
            expectHolds(*tree, model, {201});
            m_space->commit();
            const auto address = tree->getAddress();
            tree.reset();
            m_space.reset();
            m_bench.open();
            Memspace reopened(m_bench.m_prefix, m_pages);
            CachedTree again(reopened, address, PAGE);
            expectHolds(again, model, {201});
        }

        // A section that ends keeps its writes; mappings of its copies are not used
        // for the enclosing state's writes.
        TEST_F(SGB_NodeCacheTest, AnEndedSectionKeepsItsWrites)
        {
            auto tree = make();
            std::multiset<std::uint32_t> model;
            insert(*tree, 0, 300, 3, &model);
            beginAtomic(*tree);
            insert(*tree, 1, 300, 3, &model);
            endAtomic(*tree);
            insert(*tree, 2, 300, 3, &model);
            expectHolds(*tree, model);
            m_space->commit();
            const auto address = tree->getAddress();
            tree.reset();
            m_space.reset();
            m_bench.open();
            Memspace reopened(m_bench.m_prefix, m_pages);
            CachedTree again(reopened, address, PAGE);
            expectHolds(again, model);
        }

        // A tree of one item at a time: the node inside the head leaves the tree
        // and is built again, over commits and sections. The mapping kept of it
        // as built must show the state it was built in and no other.
        TEST_F(SGB_NodeCacheTest, TheNodeInsideTheHeadLeavesAndReturnsAcrossStates)
        {
            auto tree = make();
            const auto address = tree->getAddress();
            tree->emplace(1u);
            commit(*tree);
            ASSERT_TRUE(tree->erase_equal(1u).first);
            ASSERT_TRUE(tree->empty());
            tree->emplace(2u);
            expectHolds(*tree, {2}, {1});
            {
                Memspace view(m_bench.m_prefix->getSnapshot(std::nullopt), m_pages);
                CachedTree old(view, address, PAGE);
                old.cacheNodes();
                expectHolds(old, {1}, {2});
            }
            commit(*tree);

            beginAtomic(*tree);
            // Erased through its iterator: the record keeps its item, unlinked.
            tree->erase(tree->find_equal(2u));
            ASSERT_TRUE(tree->empty());
            tree->emplace(3u);
            expectHolds(*tree, {3}, {2});
            cancelAtomic(*tree);
            expectHolds(*tree, {2}, {3});

            tree->erase(tree->find_equal(2u));
            tree->emplace(4u);
            tree->emplace(5u);
            expectHolds(*tree, {4, 5}, {2, 3});
            beginAtomic(*tree);
            ASSERT_TRUE(tree->erase_equal(4u).first);
            ASSERT_TRUE(tree->erase_equal(5u).first);
            tree->emplace(6u);
            endAtomic(*tree);
            expectHolds(*tree, {6}, {4, 5});

            m_space->commit();
            tree.reset();
            m_space.reset();
            m_bench.open();
            Memspace reopened(m_bench.m_prefix, m_pages);
            CachedTree again(reopened, address, PAGE);
            again.cacheNodes();
            expectHolds(again, {6}, {2, 4, 5});
        }

        // A node leaves the tree, its page serves another tree and then this one
        // again: neither tree reads the other's bytes through a kept mapping.
        TEST_F(SGB_NodeCacheTest, AFreedNodePageServesAnotherTree)
        {
            auto a = make();
            auto b = make();
            std::multiset<std::uint32_t> in_a;
            std::multiset<std::uint32_t> in_b;
            for (std::uint32_t k = 0; k < 500; ++k) {
                a->emplace(k);
                in_a.insert(k);
            }
            const auto nodes = a->getNodeCount();
            expectHolds(*a, in_a);
            // Emptying the low end unlinks nodes, whose pages are freed.
            for (std::uint32_t k = 0; k < 300; ++k) {
                ASSERT_TRUE(a->erase_equal(k).first);
                in_a.erase(in_a.find(k));
            }
            ASSERT_LT(a->getNodeCount(), nodes);
            const auto handed_out = m_pages->m_handed_out.size();
            for (std::uint32_t k = 0; k < 400; ++k) {
                b->emplace(10000 + k);
                in_b.insert(10000 + k);
            }
            // b took pages a had freed.
            std::set<std::uint64_t> before(m_pages->m_handed_out.begin(),
                                           m_pages->m_handed_out.begin() + handed_out);
            bool reused = false;
            for (auto i = handed_out; i < m_pages->m_handed_out.size(); ++i) {
                reused = reused || before.count(m_pages->m_handed_out[i]) != 0;
            }
            ASSERT_TRUE(reused);
            expectHolds(*a, in_a, {0, 150, 299});
            expectHolds(*b, in_b, {299, 300});

            for (std::uint32_t k = 0; k < 400; k += 2) {
                ASSERT_TRUE(b->erase_equal(10000 + k).first);
                in_b.erase(in_b.find(10000 + k));
            }
            for (std::uint32_t k = 0; k < 300; ++k) {
                a->emplace(k);
                in_a.insert(k);
            }
            expectHolds(*a, in_a, {10000, 10001});
            expectHolds(*b, in_b, {10000, 0});

            m_space->commit();
            const auto address_a = a->getAddress();
            const auto address_b = b->getAddress();
            a.reset();
            b.reset();
            m_space.reset();
            m_bench.open();
            Memspace reopened(m_bench.m_prefix, m_pages);
            expectHolds(CachedTree(reopened, address_a, PAGE), in_a);
            expectHolds(CachedTree(reopened, address_b, PAGE), in_b);
        }

    }
}
