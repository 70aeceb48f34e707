/*
 * Checks, with in-memory spaces, that copying a tree into another space carries over nodes and
 * their blocks, and that destroying a subtree gives every record back. A helper writes raw block
 * records, the fixture builds source trees from them in one space, and each test copies or
 * destroys and then compares bytes, live allocations and the list of freed addresses. Exact
 * allocation counts matter throughout, because a leaked block or node would not show in the keys.
 * The failure tests expect the exception text and an empty target space.
 */
#include "core/collections/sgtree/v_sgtree.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "core/exception/Exceptions.hpp"
#include "support/TestDRAMSpace.hpp"
#include "support/expect_throw.hpp"

namespace tvx
{
    namespace
    {

        using Node = bindex_intrusive_node<std::uint64_t>;
        using Tree = v_sgtree<Node>;

        const std::string decode_error = "Data decoding error: corrupt data detected\n";

        // A block record: {capacity, size, state}, then `capacity` u64 slots, the
        // unused ones filled with a marker so that a copy must carry them too.
        std::uint64_t makeBlock(Memspace &memspace, std::uint32_t capacity, std::vector<std::uint64_t> items,
                                std::uint32_t state = 0)
        {
            // The header takes 12 bytes (three 32-bit fields) and each slot 8, so capacity 8 gives
            // 12 + 64 = 76 bytes.
            const std::size_t size = 12 + capacity * 8u;
            const std::uint64_t address = memspace.alloc(size);
            MemLock lock = memspace.getPrefix().mapRange(address, size, AccessOptions::write);
            auto *at = static_cast<std::byte *>(lock.modify());
            // The item count must be read before the resize below, which grows the vector to the
            // full capacity. Callers pass no more items than the capacity; the resize would cut
            // off the rest while the header still counted them.
            const std::uint32_t header[3] = {capacity, std::uint32_t(items.size()), state};
            std::memcpy(at, header, 12);
            items.resize(capacity, 0xABABABABABABABABull);
            std::memcpy(at + 12, items.data(), capacity * 8u);
            return address;
        }

        std::vector<std::uint64_t> keysOf(const Tree &tree)
        {
            std::vector<std::uint64_t> keys;
            for (auto it = tree.begin(); it != tree.end(); ++it) {
                keys.push_back((*it)->get_key());
            }
            return keys;
        }

        // Returns 0 for a node that has no block, so callers test for that before reading bytes.
        std::uint64_t blockOf(const Node &node) { return node->m_data.blockAddress(); }

        // Source and target are separate spaces, so what a copy allocates can be counted apart
        // from what the source holds.
        class VSgtreeCopyTest : public ::testing::Test
        {
        protected:
            test::TestDRAMSpace m_source;
            test::TestDRAMSpace m_target;

            // Keys 1..n; every third node without a block, the others with blocks of
            // capacity 8 holding the key and key + 1.
            Tree makeSource(std::uint64_t n)
            {
                Tree tree(m_source.m_memspace);
                for (std::uint64_t k = 1; k <= n; ++k) {
                    // The state is 1 for odd keys and 0 for even ones, so the byte comparison
                    // covers that header field with differing values. With n = 40, the 13
                    // multiples of 3 get no block and the other 27 do.
                    const std::uint64_t block = k % 3 == 0 ? 0 : makeBlock(m_source.m_memspace, 8, {k, k + 1}, k % 2);
                    tree.insert_equal(k, AddressType<std::uint64_t>(block));
                }
                return tree;
            }
        };

        TEST_F(VSgtreeCopyTest, AnEmptyTreeCopiesToAnEmptyHeadOnly)
        {
            Tree source(m_source.m_memspace);
            Tree copy(m_target.m_memspace, source);
            EXPECT_TRUE(copy.empty());
            EXPECT_EQ(copy.size(), 0u);
            EXPECT_EQ(copy.getMaxCount(), 0u);
            EXPECT_EQ(m_target.liveAllocations(), (std::vector<std::uint64_t> {copy.getAddress()}));
        }

        TEST_F(VSgtreeCopyTest, NodesAndWholeBlocksAreCopiedInOrder)
        {
            Tree source = makeSource(40);
            // Taken before the copy, so that the later comparison shows any allocation made or
            // freed in the source.
            const auto source_pages = m_source.liveAllocations();
            Tree copy(m_target.m_memspace, source);
            EXPECT_EQ(keysOf(copy), keysOf(source));
            EXPECT_EQ(copy.size(), 40u);
            EXPECT_EQ(copy.getMaxCount(), 40u);
            // Only the source's end stops the loop; the key comparison above is what shows that
            // both trees have the same length.
            for (auto s = source.begin(), c = copy.begin(); s != source.end(); ++s, ++c) {
                const std::uint64_t from = blockOf(*s);
                const std::uint64_t to = blockOf(*c);
                if (from == 0) {
                    EXPECT_EQ(to, 0u);
                    continue;
                }
                // Stops the test here, since reading bytes at address 0 would say nothing about
                // the copy.
                ASSERT_NE(to, 0u);
                EXPECT_EQ(m_target.bytesAt(to, 12 + 64), m_source.bytesAt(from, 12 + 64));
            }
            // 40 nodes, 27 blocks and the head; the source gained nothing.
            EXPECT_EQ(m_target.liveAllocations().size(), 1u + 40u + 27u);
            EXPECT_EQ(m_source.liveAllocations(), source_pages);
            // The copy is a sound search tree: every key is found.
            for (std::uint64_t k = 1; k <= 40; ++k) {
                EXPECT_NE(copy.find(k), copy.end()) << k;
            }
        }

        TEST_F(VSgtreeCopyTest, EqualKeysKeepTheirOrder)
        {
            Tree source(m_source.m_memspace);
            std::vector<std::uint64_t> blocks;
            for (std::uint32_t i = 0; i < 5; ++i) {
                // The keys are all 7, so the single item, 0 to 4 in insertion order, is what tells
                // the nodes apart.
                blocks.push_back(makeBlock(m_source.m_memspace, 1, {i}));
                source.insert_equal(std::uint64_t(7), AddressType<std::uint64_t>(blocks.back()));
            }
            Tree copy(m_target.m_memspace, source);
            std::uint64_t i = 0;
            for (auto it = copy.begin(); it != copy.end(); ++it, ++i) {
                const auto bytes = m_target.bytesAt(blockOf(*it) + 12, 8);
                // Only the low byte of the item is compared, which comes first in little-endian
                // order and is enough for values up to 4.
                EXPECT_EQ(bytes[0], i);
            }
            // Without this count, a copy with too few nodes would pass the loop unnoticed.
            EXPECT_EQ(i, 5u);
        }

        TEST_F(VSgtreeCopyTest, DamagedBlockHeadersAreRefusedAndNothingStays)
        {
            struct Case
            {
                std::uint32_t capacity, size;
            };
            // A capacity whose slots run past the page, and a size above the capacity.
            for (const Case c : {Case {600, 1}, Case {8, 9}}) {
                test::TestDRAMSpace source_space, target_space;
                Tree source(source_space.m_memspace);
                // A sound node comes first in key order, so the copy has already made a head, a
                // block and a node when it meets the damaged block, and all of them must be freed.
                source.insert_equal(std::uint64_t(1), AddressType<std::uint64_t>(makeBlock(source_space.m_memspace, 8, {1})));
                const std::uint64_t bad = makeBlock(source_space.m_memspace, 8, {2});
                MemLock lock = source_space.m_memspace.getPrefix().mapRange(bad, 8, AccessOptions::write);
                const std::uint32_t header[2] = {c.capacity, c.size};
                // Overwrites just capacity and size. Capacity 600 claims 12 + 4800 = 4812 bytes
                // for a record allocated with 76.
                std::memcpy(lock.modify(), header, 8);
                source.insert_equal(std::uint64_t(2), AddressType<std::uint64_t>(bad));
                EXPECT_EQ(test::descOf<IOException>([&] { Tree copy(target_space.m_memspace, source); }), decode_error);
                EXPECT_TRUE(target_space.liveAllocations().empty()) << c.capacity;
            }
        }

        TEST_F(VSgtreeCopyTest, AFailedAllocationFreesEverythingTheCopyMade)
        {
            Tree source = makeSource(12);
            // The head, then for each node its block (when it has one) and the node.
            const std::size_t allocations = 1 + 12 + 8;
            // Request 0 is the head, 1 and 2 are the block and node of key 1, and request 20 is
            // the node of key 12, which has no block. Each point of failure is thus tried once.
            for (std::size_t k = 0; k < allocations; ++k) {
                test::TestDRAMSpace target;
                target.m_allocator->m_fail_request = k;
                EXPECT_EQ(test::descOf<InternalException>([&] { Tree copy(target.m_memspace, source); }),
                          "Allocator: out of memory\n")
                    << k;
                EXPECT_TRUE(target.liveAllocations().empty()) << k;
            }
            test::TestDRAMSpace target;
            // Request 21 is one past the last the copy makes, so success here confirms that the
            // count above is exact.
            target.m_allocator->m_fail_request = allocations;
            Tree copy(target.m_memspace, source);
            EXPECT_EQ(copy.size(), 12u);
        }

        TEST_F(VSgtreeCopyTest, DestroyNodeFreesTheSubtreeWithItsBlocks)
        {
            Tree tree = makeSource(30);
            const auto freed_before = m_source.m_allocator->m_freed.size();
            // A leaf without a block frees exactly its record.
            Node leaf;
            for (auto it = tree.begin(); it != tree.end(); ++it) {
                const auto &links = (*it)->m_ptrs;
                if (links.m_left == 0 && links.m_right == 0 && blockOf(*it) == 0) {
                    leaf = *it;
                    break;
                }
            }
            ASSERT_FALSE(leaf.isNull());
            // Saved now because destroyNode leaves the handle null.
            const std::uint64_t leaf_address = leaf.getAddress();
            // Unlink first, as an owner would, then destroy the lone node.
            Node victim = leaf;
            // Unlinking lowers the count to 29 and leaves the record allocated, so the free seen
            // below comes from destroyNode alone.
            tree.unlink(victim);
            tree.destroyNode(leaf, tree.getAddress());
            EXPECT_TRUE(leaf.isNull());
            EXPECT_EQ(m_source.m_allocator->m_freed.size(), freed_before + 1);
            EXPECT_EQ(m_source.m_allocator->m_freed.back(), leaf_address);
            // The root: 29 nodes and their 20 blocks; the head and its counts stay.
            const std::uint32_t count = tree.size();
            const std::uint32_t max_count = tree.getMaxCount();
            // The head's parent link holds the root.
            Node root = Tree::traits::get_parent(tree.headNode());
            tree.destroyNode(root, tree.getAddress());
            EXPECT_EQ(m_source.m_allocator->m_freed.size(), freed_before + 1 + 29 + 20);
            // The head still counts 29 nodes although their records are gone; setEmpty is the
            // separate step that resets it.
            EXPECT_EQ(tree.size(), count);
            EXPECT_EQ(tree.getMaxCount(), max_count);
            EXPECT_EQ(m_source.liveAllocations(), (std::vector<std::uint64_t> {tree.getAddress()}));
        }

        TEST_F(VSgtreeCopyTest, DestroyNodeRefusesALinkCycle)
        {
            Tree tree = makeSource(6);
            Node root = Tree::traits::get_parent(tree.headNode());
            Node first = *tree.begin();
            // The leftmost node's left link points back at the root.
            Tree::traits::set_left(first, root);
            EXPECT_EQ(test::descOf<IOException>([&] { tree.destroyNode(root, tree.getAddress()); }), decode_error);
        }

    }
}
