/*
 * Tests how an ExtSpace lays out its root page, finds its REL_Index again through that root,
 * follows another space's commits and answers when there is nothing to open. The creating form
 * takes tag_create and writes a fresh root and index into the pair, while the opening form takes
 * the pair and an access type and relies on what is stored there. A reader works on a copy of the
 * writer's pair, so the test carries a commit over with test::reload and then calls refresh before
 * it looks again.
 */
#include "core/storage/ExtSpace.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "support/DRAMPairs.hpp"

namespace tvx
{
    namespace
    {

        constexpr std::uint64_t PAGE = 256;

        // Gathers what the iterator yields, in its order. A null tryBegin gives an empty vector as
        // well, so an empty result does not tell a missing index from one without items;
        // AbsentForm checks tryBegin itself for that reason.
        std::vector<REL_Item> walk(const ExtSpace &space)
        {
            std::vector<REL_Item> items;
            auto it = space.tryBegin();
            if (!it) {
                return items;
            }
            for (; !it->is_end(); ++*it) {
                items.push_back(**it);
            }
            return items;
        }

        TEST(ExtSpaceTest, CreateLaysOutTheRootAndAnEmptyIndex)
        {
            const DRAM_Pair pair = test::newDRAMPair(PAGE);
            ExtSpace space(tag_create(), pair);
            ASSERT_TRUE(space.exists());
            REL_Index *index = space.getREL_Index();
            ASSERT_NE(index, nullptr);
            EXPECT_EQ(index->size(), 0u);
            const std::uint64_t root = pair.second->firstAlloc();
            EXPECT_NE(index->getAddress(), root);
            // The whole root page is compared: the page size in bytes 0 to 3, the index address in
            // bytes 4 to 11, and zeros in the remaining 244. memcpy is used because offset 4 is
            // not aligned for a 64-bit value.
            std::vector<std::uint8_t> expected(PAGE, 0);
            const std::uint32_t size = PAGE;
            const std::uint64_t address = index->getAddress();
            std::memcpy(expected.data(), &size, 4);
            std::memcpy(expected.data() + 4, &address, 8);
            EXPECT_EQ(std::vector<std::uint8_t>(test::bytesAt(pair, root), test::bytesAt(pair, root) + PAGE), expected);
            EXPECT_EQ(std::uint64_t(space.tryOpenRoot()->m_rel_index_address), address);
            EXPECT_EQ(o_ext_space::measure(4096), 4096u);
            EXPECT_TRUE(walk(space).empty());
        }

        TEST(ExtSpaceTest, OpenFindsTheIndexThroughTheRoot)
        {
            const DRAM_Pair pair = test::newDRAMPair(PAGE);
            {
                ExtSpace created(tag_create(), pair);
                // The three pages become relative numbers 1, 2 and 3. The walk below yields just
                // the two assigned with true, {1, 40} and {3, 900}, while 41 is still found by
                // getAbsolute(2).
                created.getREL_Index()->assignRelative(40, true);
                created.getREL_Index()->assignRelative(41, false);
                created.getREL_Index()->assignRelative(900, true);
                created.commit();
            }
            ExtSpace writer(pair, AccessType::READ_WRITE);
            ASSERT_NE(writer.getREL_Index(), nullptr);
            EXPECT_EQ(writer.getREL_Index()->getMaxRelPageNum(), 3u);
            EXPECT_EQ(walk(writer), (std::vector<REL_Item>{{1, 40}, {3, 900}}));

            const DRAM_Pair reader_pair = test::readerCopy(pair);
            ExtSpace reader(reader_pair, AccessType::READ_ONLY);
            EXPECT_EQ(reader.getREL_Index()->getAbsolute(2), 41u);
            // These take relative numbers 4 and 5, so the maximum rises from 3 to 5, but the walk
            // gains only {5, 5000} because 901 is assigned with false.
            writer.getREL_Index()->assignRelative(901, false);
            writer.getREL_Index()->assignRelative(5000, true);
            writer.commit();
            // The order matters: the copy must hold the writer's new bytes before refresh can pick
            // them up.
            test::reload(reader_pair, pair);
            reader.refresh();
            EXPECT_EQ(reader.getREL_Index()->getMaxRelPageNum(), 5u);
            EXPECT_EQ(reader.getREL_Index()->getAbsolute(5), 5000u);
            EXPECT_EQ(walk(reader), (std::vector<REL_Item>{{1, 40}, {3, 900}, {5, 5000}}));
        }

        TEST(ExtSpaceTest, AbsentForm)
        {
            ExtSpace space(DRAM_Pair(), AccessType::READ_ONLY);
            EXPECT_FALSE(space.exists());
            EXPECT_EQ(space.getREL_Index(), nullptr);
            EXPECT_TRUE(space.tryOpenRoot().isNull());
            EXPECT_EQ(space.tryOpenPrimaryREL_Index(AccessType::READ_ONLY), nullptr);
            EXPECT_EQ(space.tryBegin(), nullptr);
            // Without storage both calls must return quietly and leave the index null.
            space.commit();
            space.refresh();
            EXPECT_EQ(space.getREL_Index(), nullptr);

            // A space with nothing loaded yet holds no index, and stays empty.
            const DRAM_Pair empty = test::newDRAMPair(PAGE);
            ExtSpace not_loaded(empty, AccessType::READ_ONLY);
            EXPECT_TRUE(not_loaded.exists());
            EXPECT_EQ(not_loaded.getREL_Index(), nullptr);
            EXPECT_EQ(not_loaded.tryBegin(), nullptr);
            // Opening for reading must not have created a root or an index in the empty pair.
            EXPECT_TRUE(empty.first->empty());
        }

    }
}
