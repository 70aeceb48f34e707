/*
 * Exercises a pool that keeps one copy of each distinct string, with the strings in one memory
 * space and the map that counts their references in another. The fixture builds an empty pool over
 * two spaces whose allocators log requests and freed addresses, so a test can compare the returned
 * pointer, the map's count and the raw bytes or the log. Adding makes the item, then its node,
 * then writes the back address and links the node; releasing starts from a pointer and reaches the
 * node through that back address. Failures are injected by switches on an allocator or prefix,
 * which a test clears before it uses the pool again.
 */
#include "core/collections/pools/RC_LimitedStringPool.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/dram/DRAMSpace.hpp"
#include "core/exception/Exceptions.hpp"
#include "core/memory/config.hpp"
#include "support/SpyAllocator.hpp"
#include "support/SpyPrefix.hpp"
#include "support/TestDRAMSpace.hpp"
#include "support/expect_throw.hpp"

namespace tvx::pools
{
    namespace
    {

        using Pool = RC_LimitedStringPool;
        using Traits = Pool::node_traits;

        // Compared in full, newline included. The same text is expected for a stored length that
        // runs too far and for an allocation too short to hold a back address.
        const std::string decode_error = "Data decoding error: corrupt data detected\n";

        // Members are built in declaration order and destroyed in reverse, so both spaces exist
        // before the pool allocates its map and root, and they outlive the pool's handles.
        class StringPoolTest : public ::testing::Test
        {
        protected:
            test::TestDRAMSpace m_pool_space;
            test::TestDRAMSpace m_map_space;
            Pool m_pool {m_pool_space.m_memspace, m_map_space.m_memspace};

            // Gives 0 for an absent string. No linked node is left with that count, because the
            // pool unlinks a node as soon as its last reference goes.
            std::uint32_t countOf(const std::string &str)
            {
                auto it = m_pool.getMap().find(str);
                return it == m_pool.getMap().end() ? 0 : Traits::getValue(*it).m_ref_count;
            }

            std::vector<std::uint8_t> poolBytes(std::uint64_t address, std::size_t size)
            {
                return m_pool_space.bytesAt(address, size);
            }

            // Every node names a live item that holds the node's string and names the
            // node back.
            void expectNodesOnLiveItems()
            {
                for (auto it = m_pool.getMap().begin(); it != m_pool.getMap().end(); ++it) {
                    const std::string key = Traits::getKey(*it).toString();
                    const Pool::PtrT p = Traits::getValue(*it).m_pointer;
                    // A failed ASSERT leaves this helper but not the calling test. It comes before
                    // the fetch so that a pointer to a freed item is reported and not read.
                    ASSERT_TRUE(m_pool_space.m_memspace.isAddressValid(p)) << key;
                    EXPECT_EQ(m_pool.fetch(p), key);
                    std::uint64_t back;
                    // The back address fills the first 8 bytes of an item. It is read from the raw
                    // storage, so the check does not depend on the pool's own way of following it.
                    std::memcpy(&back, poolBytes(p, 8).data(), 8);
                    EXPECT_EQ(back, it->getAddress()) << key;
                }
            }
        };

        // The fixture has already built the pool, so the log holds the constructor's two requests:
        // the map first, then the root, which needs the map's address for its record.
        TEST_F(StringPoolTest, CreateWritesTheRootAndAnEmptyMap)
        {
            EXPECT_EQ(m_map_space.m_allocator->m_requests.size(), 2u);
            // 2 bytes of version and 8 of map address, packed without padding, which also puts the
            // address at offset 2 below.
            EXPECT_EQ(m_map_space.m_allocator->m_requests[1].m_size, 10u);
            MemLock lock = m_map_space.m_memspace.getPrefix().mapRange(m_pool.getRootAddress(), 10, AccessOptions::read);
            std::uint16_t version;
            std::uint64_t map_address;
            std::memcpy(&version, lock.getBuffer(), 2);
            std::memcpy(&map_address, static_cast<std::byte *>(lock.getBuffer()) + 2, 8);
            EXPECT_EQ(version, 0u);
            EXPECT_EQ(map_address, m_pool.getMap().getAddress());
            EXPECT_TRUE(m_pool.getMap().empty());
        }

        TEST_F(StringPoolTest, PoolingANewStringMakesANodeAndAnItem)
        {
            // Goes in false and comes back true: a new string takes its first reference whatever
            // the caller asked for.
            bool add_ref = false;
            const Pool::PtrT p = m_pool.add(add_ref, "abc");
            EXPECT_NE(p, 0u);
            EXPECT_TRUE(add_ref);
            EXPECT_EQ(countOf("abc"), 1u);
            // 8 bytes of back address, 1 of length and 3 of characters make 12.
            EXPECT_EQ(m_pool_space.m_allocator->m_requests.back().m_size, 12u);
            EXPECT_EQ(m_map_space.m_allocator->m_requests.back().m_size, 36u);
            auto node = m_pool.getMap().find("abc");
            EXPECT_EQ(Traits::getValue(*node).m_pointer, p);
            std::vector<std::uint8_t> expected(12);
            // The node's address is known only after the add, so the expected bytes are put
            // together here: address at 0 to 7, length at 8, characters at 9 to 11.
            const std::uint64_t node_address = node->getAddress();
            std::memcpy(expected.data(), &node_address, 8);
            expected[8] = 0x03;
            std::memcpy(expected.data() + 9, "abc", 3);
            EXPECT_EQ(poolBytes(p, 12), expected);
            EXPECT_EQ(m_pool.fetch(p), "abc");
            EXPECT_EQ(m_pool.toAddress(p), std::uint64_t(p));
            EXPECT_EQ(m_pool.get("abc"), p);
        }

        // For a string already pooled the flag decides: true adds a reference and stays true,
        // false just looks the pointer up and stays false.
        TEST_F(StringPoolTest, TheReferenceFlagOfAdd)
        {
            bool add_ref = false;
            const Pool::PtrT p = m_pool.add(add_ref, std::string("name"));
            struct Case
            {
                bool flag_in;
                bool flag_out;
                std::uint32_t count;
            };
            // The rows share one pool and build on each other, so their order matters. The count
            // starts at 1 from the first add and goes 1, 2, 2, 3, rising only in the rows that ask
            // for a reference.
            const Case cases[] = {{false, false, 1}, {true, true, 2}, {false, false, 2}, {true, true, 3}};
            for (const auto &c : cases) {
                bool flag = c.flag_in;
                EXPECT_EQ(m_pool.add(flag, "name"), p);
                EXPECT_EQ(flag, c.flag_out);
                EXPECT_EQ(countOf("name"), c.count);
            }
        }

        // Two references are taken, so the first release must leave the string findable (2 to 1)
        // and the second must free both records (1 to 0). The other string shows that its
        // neighbour is untouched.
        TEST_F(StringPoolTest, ReleasingTheLastReferenceFreesItemAndNode)
        {
            m_pool.addRef("keep");
            const auto nodes = m_pool.getMap().size();
            const Pool::PtrT p = m_pool.addRef("gone");
            EXPECT_EQ(m_pool.addRef(std::string("gone")), p);
            EXPECT_EQ(countOf("gone"), 2u);
            // Taken while the node is still linked; after the last release there is no node left
            // to ask.
            const std::uint64_t node_address = m_pool.getMap().find("gone")->getAddress();
            m_pool.unRef(p);
            EXPECT_EQ(m_pool.get("gone"), p);
            m_pool.unRef(p);
            EXPECT_EQ(m_pool.get("gone"), 0u);
            EXPECT_EQ(m_pool.getMap().size(), nodes);
            // Whole logs are compared, so a second free of the same record or a free of another
            // one would fail too. The braces make a list of one element, not a vector of p
            // elements.
            EXPECT_EQ(m_pool_space.m_allocator->m_freed, std::vector<std::uint64_t>{p});
            EXPECT_EQ(m_map_space.m_allocator->m_freed, std::vector<std::uint64_t>{node_address});
            EXPECT_EQ(m_pool.fetch(m_pool.get("keep")), "keep");
        }

        // Neither call gets the string: the pool fetches the item, reads its back address and
        // changes the count in the node found there. The count goes 1, 2, 1, 0, and at 0 the
        // string is gone.
        TEST_F(StringPoolTest, ReferencesByAddress)
        {
            const Pool::PtrT p = m_pool.addRef("tag");
            m_pool.addRefByAddr(p);
            EXPECT_EQ(countOf("tag"), 2u);
            m_pool.unRefByAddr(p);
            m_pool.unRefByAddr(p);
            EXPECT_EQ(m_pool.get("tag"), 0u);
        }

        TEST_F(StringPoolTest, GetOfAnAbsentStringWritesNothing)
        {
            m_pool.addRef("a");
            const auto pool_requests = m_pool_space.m_allocator->m_requests.size();
            const auto map_requests = m_map_space.m_allocator->m_requests.size();
            // Takes the pages that the add above dirtied, so that the count at the end covers the
            // two lookups alone.
            const auto dirty = m_map_space.takeDirtyPages();
            (void)dirty;
            EXPECT_EQ(m_pool.get("b"), 0u);
            EXPECT_EQ(m_pool.get(std::string()), 0u);
            EXPECT_EQ(m_pool_space.m_allocator->m_requests.size(), pool_requests);
            EXPECT_EQ(m_map_space.m_allocator->m_requests.size(), map_requests);
            EXPECT_EQ(m_map_space.takeDirtyPages(), 0u);
        }

        TEST_F(StringPoolTest, GetLooksUpTheWholeString)
        {
            const Pool::PtrT a = m_pool.addRef("a");
            // The explicit length of 3 keeps the zero byte and what follows. A lookup that stopped
            // at the zero byte would see "a" and wrongly return its pointer.
            EXPECT_EQ(m_pool.get(std::string("a\0b", 3)), 0u);
            const Pool::PtrT ab = m_pool.addRef(std::string("a\0b", 3));
            EXPECT_NE(ab, a);
            EXPECT_EQ(m_pool.get(std::string("a\0b", 3)), ab);
            EXPECT_EQ(m_pool.get(std::string("a")), a);
            EXPECT_EQ(m_pool.fetch(ab), std::string("a\0b", 3));
        }

        TEST_F(StringPoolTest, TheEmptyStringIsANineByteItem)
        {
            const Pool::PtrT p = m_pool.addRef("");
            EXPECT_NE(p, 0u);
            // The 8 bytes of back address and a single length byte, with no characters after it.
            EXPECT_EQ(m_pool_space.m_allocator->m_requests.back().m_size, 9u);
            EXPECT_EQ(poolBytes(p + 8, 1), std::vector<std::uint8_t>{0x00});
            EXPECT_EQ(m_pool.fetch(p), "");
            // A null pointer is looked up as the string pooled above, so it yields that pointer
            // and not the 0 of an absent string.
            EXPECT_EQ(m_pool.get(static_cast<const char *>(nullptr)), p);
        }

        // One string holds all 256 byte values, zero first, and then each value is pooled alone. A
        // zero byte must count as a character, and bytes from 0x80 up must come back unchanged.
        TEST_F(StringPoolTest, FetchReturnsEveryByteValue)
        {
            std::string all;
            for (int c = 0; c < 256; ++c) {
                all.push_back(static_cast<char>(c));
            }
            const Pool::PtrT p = m_pool.addRef(all);
            EXPECT_EQ(m_pool.fetch(p), all);
            for (int c = 0; c < 256; ++c) {
                const std::string one(1, static_cast<char>(c));
                const Pool::PtrT q = m_pool.addRef(one);
                ASSERT_EQ(m_pool.fetch(q), one) << c;
                ASSERT_EQ(m_pool.get(one), q) << c;
            }
        }

        // The item is made before the node, so this failure comes when the map has been searched
        // but not changed. The flag stays false because add sets it only after the link.
        TEST_F(StringPoolTest, AFailedItemAllocationLeavesNoNodeBehind)
        {
            m_pool_space.m_allocator->m_exhausted = true;
            bool add_ref = false;
            EXPECT_EQ(test::descOf<InternalException>([&] { m_pool.add(add_ref, "x"); }),
                      "Allocator: out of memory\n");
            EXPECT_FALSE(add_ref);
            EXPECT_TRUE(m_pool.getMap().empty());
            // With memory back, the same string must be added as new: the abandoned insertion has
            // left nothing that would get in its way.
            m_pool_space.m_allocator->m_exhausted = false;
            const Pool::PtrT p = m_pool.addRef("x");
            EXPECT_NE(p, 0u);
            EXPECT_EQ(m_pool.fetch(p), "x");
        }

        // Here the item already exists when the node's allocation fails. The pool drops its handle
        // on the item, frees it and lets the exception go on, hence exactly one freed address.
        TEST_F(StringPoolTest, AFailedNodeAllocationFreesTheItem)
        {
            m_map_space.m_allocator->m_exhausted = true;
            EXPECT_EQ(test::descOf<InternalException>([&] { m_pool.addRef("x"); }), "Allocator: out of memory\n");
            EXPECT_EQ(m_pool_space.m_allocator->m_freed.size(), 1u);
            m_map_space.m_allocator->m_exhausted = false;
            EXPECT_TRUE(m_pool.getMap().empty());
            EXPECT_EQ(m_pool.get("x"), 0u);
        }

        // Each mapping of the pool's space that add makes, failed in turn: whatever
        // add leaves behind, no node names an item that is gone, and a later add
        // that reuses the freed address cannot take over the failed string.
        TEST_F(StringPoolTest, AFailedMappingInAddLeavesNoNodeOnAFreedItem)
        {
            // Stays pooled throughout, so every round has an older node to check and ends with a
            // map of size 1.
            const Pool::PtrT first = m_pool.addRef("first");
            for (int passes = 0; passes < 3; ++passes) {
                // The prefix lets this many mappings through and fails the next one, so rounds 0,
                // 1 and 2 hit the first, second and third mapping that add makes.
                m_pool_space.m_prefix->m_passes = passes;
                m_pool_space.m_prefix->m_failures = 1;
                bool add_ref = false;
                try {
                    m_pool.add(add_ref, "second");
                } catch (const InternalException &e) {
                    EXPECT_EQ(e.getDesc(), "injected mapping failure\n");
                    EXPECT_FALSE(add_ref);
                }
                // The failure count drops to 0 when the injected failure is used up. If it is
                // still 1, add made too few mappings to reach it, and the loop can stop after this
                // round.
                const bool failed = m_pool_space.m_prefix->m_failures == 0;
                // Cleared before the checks, which map the pool's space themselves and would
                // otherwise run into the failure meant for add.
                m_pool_space.m_prefix->m_passes = 0;
                m_pool_space.m_prefix->m_failures = 0;
                expectNodesOnLiveItems();
                const Pool::PtrT third = m_pool.addRef("third");
                expectNodesOnLiveItems();
                EXPECT_EQ(m_pool.fetch(third), "third");
                EXPECT_EQ(m_pool.get("first"), first);
                const Pool::PtrT second = m_pool.get("second");
                // Either outcome is allowed, depending on where the failure struck: the string is
                // absent, or it is pooled with its own bytes. It must not resolve to the item of
                // "third".
                if (second != 0) {
                    EXPECT_EQ(m_pool.fetch(second), "second") << passes;
                    m_pool.unRef(second);
                }
                m_pool.unRef(third);
                EXPECT_EQ(m_pool.getMap().size(), 1u) << passes;
                if (!failed) {
                    break;
                }
            }
        }

        // Two fetches held at once, over an allocator that keeps exact sizes: each
        // result carries the size of its own item's allocation.
        TEST(StringPoolFetchTest, EachFetchCarriesItsOwnAllocationSize)
        {
            Memspace pool_space(std::make_shared<test::SpyPrefix>(), std::make_shared<test::SpyAllocator>());
            test::TestDRAMSpace map_space;
            Pool pool(pool_space, map_space.m_memspace);
            const std::string long_string(200, 'x');
            const Pool::PtrT a = pool.addRef("a");
            const Pool::PtrT long_one = pool.addRef(long_string);
            MemLock lock_a, lock_long;
            // The qualified name is needed because the string pool's own one-argument fetch hides
            // this one. The result refers into the mapping, so each lock must live as long as its
            // result is used.
            const auto fetched_a = pool.LimitedPool::fetch(a, lock_a);
            const auto fetched_long = pool.LimitedPool::fetch(long_one, lock_long);
            // 8 + 1 + 1 = 10 bytes for the short string. The long one takes 8 + 2 + 200 = 210, as
            // its length needs two bytes. Both are checked after the second fetch, so a size
            // shared between calls would show.
            EXPECT_EQ(fetched_a.m_size, 10u);
            EXPECT_EQ(fetched_long.m_size, 210u);
            EXPECT_EQ(fetched_a.m_item.second().toString(), "a");
            EXPECT_EQ(fetched_long.m_item.second().toString(), long_string);
            EXPECT_EQ(std::uint64_t(fetched_long.m_item.m_first), pool.getMap().find(long_string)->getAddress());
            EXPECT_EQ(pool.fetch(long_one), long_string);
        }

        TEST_F(StringPoolTest, DamagedItemLengthRaisesTheDecodeError)
        {
            const Pool::PtrT p = m_pool.addRef("abc");
            // Offset 8 skips the back address. The 3 bytes cover the length byte and the first two
            // characters, and so stay inside the 12-byte item.
            MemLock lock = m_pool_space.m_memspace.getPrefix().mapRange(p + 8, 3, AccessOptions::write);
            // 16384: past the item's page.
            const std::uint8_t length[] = {0x81, 0x80, 0x00};
            std::memcpy(lock.getBuffer(), length, 3);
            EXPECT_EQ(test::descOf<IOException>([&] { m_pool.fetch(p); }), decode_error);
        }

        // A decode handler that returns (tests replace it) must not let a read go on.
        TEST_F(StringPoolTest, ItemShorterThanItsBackAddressIsRefusedWhenTheDecodeHandlerReturns)
        {
            const Pool::PtrT p = m_pool.addRef("abc");
            // 4 bytes before a page end: an allocation of 4 bytes, short of the back address.
            const auto cut = static_cast<Pool::PtrT>(p - p % test::TestDRAMSpace::PAGE + test::TestDRAMSpace::PAGE - 4);
            const std::function<void()> saved = Settings::m_decode_error;
            Settings::m_decode_error = [] {};
            // Both results are collected first and checked only after the handler is restored,
            // since the handler is shared by the whole program.
            const std::string fetch_error = test::descOf<IOException>([&] { m_pool.fetch(cut); });
            // Releasing needs the back address, which 4 bytes cannot hold. The error must come
            // before a node is looked up or a count changed.
            const std::string unref_error = test::descOf<IOException>([&] { m_pool.unRef(cut); });
            Settings::m_decode_error = saved;
            EXPECT_EQ(fetch_error, decode_error);
            EXPECT_EQ(unref_error, decode_error);
        }

        TEST(StringPoolReopenTest, PointersAreStableAcrossReopening)
        {
            DRAM_Pair pool_pair, map_pair;
            // The callback hands out the pair behind the space. Keeping it lets the test open the
            // same storage again further down.
            Memspace pool_space = DRAMSpace::create(512, [&](DRAM_Pair pair) { pool_pair = pair; });
            Memspace map_space = DRAMSpace::create(512, [&](DRAM_Pair pair) { map_pair = pair; });
            std::vector<std::pair<std::string, Pool::PtrT>> pooled;
            std::uint64_t root;
            {
                Pool pool(pool_space, map_space);
                for (int i = 0; i < 200; ++i) {
                    // 7 and 200 have no common factor, so i * 7 % 200 gives each number from 0 to
                    // 199 once, out of order: 0, 7, 14, and 3 at i = 29. That makes 200 distinct
                    // strings.
                    const std::string s = "str" + std::to_string(i * 7 % 200);
                    const Pool::PtrT p = pool.addRef(s);
                    pooled.emplace_back(s, p);
                }
                // The root's address is all that is needed to find the map again, and it has to be
                // read before the pool goes out of scope.
                root = pool.getRootAddress();
                pool.close();
            }
            Memspace pool_again = DRAMSpace::create(pool_pair);
            Memspace map_again = DRAMSpace::create(map_pair);
            // Opening reads the map's address from the root record and allocates nothing new. A
            // stored pointer must then work both ways: from string to pointer through the map,
            // from pointer to string through the item.
            Pool reopened(pool_again, mptr(map_again, root));
            for (const auto &[s, p] : pooled) {
                ASSERT_EQ(reopened.get(s), p) << s;
                ASSERT_EQ(reopened.fetch(p), s);
            }
            EXPECT_EQ(reopened.getMap().size(), 200u);
        }

    }
}
