/*
 * Checks RangeTree by building trees in a test space and comparing what a walk of the stored
 * ranges finds with what should be there. dumpRanges reads the ranges through a cursor, and
 * checkTree holds that dump against the tree's rules, its root count, forAll and, where given, a
 * std::set model. The typed fixture runs its tests for signed and for unsigned keys, mostly with
 * maximums as low as 2 or 4, so that a few items already fill and split ranges. Some tests damage
 * a block by hand, throw from a callback or make an allocation fail, and then check what is left.
 */
#include "core/collections/range_tree/RangeTree.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "core/exception/Exceptions.hpp"
#include "support/TestDRAMSpace.hpp"
#include "support/expect_throw.hpp"

namespace tvx
{
    namespace
    {

        using UA = UniqueAddress;

        // What a walk of the ranges finds: each range's start, its block's address and
        // its items in block order.
        template <typename Tree> struct RangeDump
        {
            typename Tree::ItemT start;
            // Kept so that a test can look the block up among the live allocations, before and
            // after a change.
            std::uint64_t block;
            std::vector<typename Tree::ItemT> items;
        };

        // Copies the start, the address and the items out of each block before the cursor moves
        // on: next() drops the open block, and a reference to it must not be used after that.
        template <typename Tree> std::vector<RangeDump<Tree>> dumpRanges(const Tree &tree)
        {
            std::vector<RangeDump<Tree>> out;
            for (auto cursor = tree.beginRange(true); !cursor.isEnd(); cursor.next()) {
                const auto &block = *cursor;
                // The start can be dereferenced because the loop condition has just ruled out the
                // end, where it is cleared.
                RangeDump<Tree> range {*cursor.getStart(), block.getAddress(), {}};
                for (auto it = block.begin(); !it.isEnd(); ++it) {
                    range.items.push_back(*it);
                }
                out.push_back(std::move(range));
            }
            return out;
        }

        // A tree without a null block gives an empty list, just like one whose null block was
        // emptied. A test that must tell the two apart asks getNullBlock() itself.
        template <typename Tree> std::vector<UA> nullValues(const Tree &tree)
        {
            std::vector<UA> out;
            if (const auto null_block = tree.getNullBlock()) {
                for (auto it = null_block->begin(); !it.isEnd(); ++it) {
                    out.push_back(*it);
                }
            }
            return out;
        }

        // Keeps the order of the calls, since checkTree compares it with the walk position by
        // position.
        template <typename Tree> std::vector<UA> allValues(const Tree &tree)
        {
            std::vector<UA> out;
            tree.forAll([&](UA value) { out.push_back(value); });
            return out;
        }

        // Every invariant of a stored tree: no empty range, blocks within the maximum
        // and in address order, every item at or above its range's start and below the
        // next start, the root count the items plus the null values, forAll the
        // ranges' values in order and then the null values; with a model, the items
        // and null values equal it.
        template <typename Tree>
        ::testing::AssertionResult checkTree(const Tree &tree, const std::set<typename Tree::ItemT> *model = nullptr,
                                             const std::set<UA> *null_model = nullptr)
        {
            using ItemT = typename Tree::ItemT;
            // Faults gather here instead of ending the check at the first one, so a single failed
            // assertion names all the rules that were broken.
            std::ostringstream errors;
            const auto ranges = dumpRanges(tree);
            std::uint64_t total = 0;
            // Filled in walk order, range by range, and closed with the null values: the exact
            // sequence forAll has to give.
            std::vector<UA> expected_values;
            // Being a set, it would hide an item stored twice. The total below still counts both
            // copies, and the root count is compared with that total.
            std::set<ItemT> items;
            for (std::size_t r = 0; r < ranges.size(); ++r) {
                const auto &range = ranges[r];
                if (range.items.empty()) {
                    errors << "range " << r << " is empty; ";
                }
                if (range.items.size() > tree.getMaxItems()) {
                    errors << "range " << r << " holds " << range.items.size() << " items; ";
                }
                // CompT is the storage order, value before key, while the operator< used for
                // starts and bounds compares the key first. The items (1, 9) and (2, 4) therefore
                // lie in a block as (2, 4), (1, 9).
                if (!std::is_sorted(range.items.begin(), range.items.end(), typename ItemT::CompT())) {
                    errors << "range " << r << " is not in address order; ";
                }
                // Strictly above is required, so two ranges with the same start are a fault as
                // well.
                if (r > 0 && !(ranges[r - 1].start < range.start)) {
                    errors << "range " << r << " does not start above the one before; ";
                }
                for (const ItemT &item : range.items) {
                    // The lower bound is inclusive and the upper one exclusive: an item equal to
                    // the next start belongs to the next range. The last range has no upper bound.
                    if (item < range.start || (r + 1 < ranges.size() && !(item < ranges[r + 1].start))) {
                        errors << "item (" << item.key() << ", " << item.value() << ") lies outside range " << r
                               << "; ";
                    }
                    items.insert(item);
                    expected_values.push_back(item.value());
                }
                total += range.items.size();
            }
            const auto nulls = nullValues(tree);
            total += nulls.size();
            expected_values.insert(expected_values.end(), nulls.begin(), nulls.end());
            if (tree.size() != total) {
                errors << "root count " << tree.size() << " for " << total << " items; ";
            }
            // The index keeps its count apart from its items, so the two can drift; the walk
            // supplies the true number.
            if (tree.getRangeIndex().size() != ranges.size()) {
                errors << "range index counts " << tree.getRangeIndex().size() << " for " << ranges.size()
                       << " ranges; ";
            }
            if (allValues(tree) != expected_values) {
                errors << "forAll differs from the walk; ";
            }
            if (model && items != *model) {
                errors << "items differ from the model (" << items.size() << " for " << model->size() << "); ";
            }
            if (null_model && std::set<UA>(nulls.begin(), nulls.end()) != *null_model) {
                errors << "null values differ from the model; ";
            }
            const std::string text = errors.str();
            if (text.empty()) {
                return ::testing::AssertionSuccess();
            }
            return ::testing::AssertionFailure() << text;
        }

        // The test framework builds a new fixture object for each test, so every test starts with
        // a fresh m_space and cannot meet the records of another.
        template <typename K> class RangeTreeTest : public ::testing::Test
        {
        protected:
            using Tree = RangeTree<K, UA>;
            using ItemT = typename Tree::ItemT;

            test::TestDRAMSpace m_space;
            // A reference into m_space, which must therefore stay declared before it.
            Memspace &m_memspace = m_space.m_memspace;

            static ItemT item(K key, std::uint64_t value) { return ItemT(key, UA(value)); }

            // Takes the items by value because bulkInsert reorders its batch in place. The
            // caller's vector keeps its order and can be passed again, for instance to erase what
            // was inserted.
            static void insert(Tree &tree, std::vector<ItemT> items, typename Tree::CallbackT *callback = nullptr)
            {
                tree.bulkInsert(items.begin(), items.end(), callback);
            }

            static void erase(Tree &tree, std::vector<ItemT> items, typename Tree::CallbackT *callback = nullptr)
            {
                tree.bulkErase(items.begin(), items.end(), callback);
            }

            static std::vector<ItemT> starts(const Tree &tree)
            {
                std::vector<ItemT> out;
                for (const auto &range : dumpRanges(tree)) {
                    out.push_back(range.start);
                }
                return out;
            }

            // Shows how the items are spread, in range order: {4, 1} is a first range of four
            // items followed by a range of one.
            static std::vector<std::size_t> sizes(const Tree &tree)
            {
                std::vector<std::size_t> out;
                for (const auto &range : dumpRanges(tree)) {
                    out.push_back(range.items.size());
                }
                return out;
            }

            // A key with the top bit set: the largest key for unsigned trees, a
            // negative one for signed trees.
            static K topBitKey() { return static_cast<K>(0x8000000000000005ull); }
        };

        using KeyTypes = ::testing::Types<long, unsigned long>;
        // The two key types share their tests but not their order: the bits 0x8000000000000005
        // sort below 0 as a signed key and above all small keys as an unsigned one.
        TYPED_TEST_SUITE(RangeTreeTest, KeyTypes);

        TYPED_TEST(RangeTreeTest, NewTreeHasNoRangeNoNullBlockAndDefaultMaximum)
        {
            using Tree = typename TestFixture::Tree;
            // The holder gives out an untyped pointer, so the tree must be cast back to the very
            // type it was made with.
            auto holder = make_shared_void<Tree, Memspace &>(this->m_memspace);
            const Tree &tree = *static_cast<Tree *>(holder.get());
            EXPECT_TRUE(tree.beginRange(true).isEnd());
            EXPECT_TRUE(tree.beginRange(false).isEnd());
            EXPECT_TRUE(allValues(tree).empty());
            EXPECT_EQ(tree.getNullBlock(), nullptr);
            // The root is read as raw bytes to pin its stored layout: fields of 2, 4, 8, 8 and 8
            // bytes at offsets 0, 2, 6, 14 and 22, which makes 30 with no padding. Most of them
            // are unaligned, hence memcpy rather than a cast.
            const auto root = this->m_space.bytesAt(tree.getAddress(), 30);
            std::uint16_t reserved;
            std::uint32_t max;
            std::uint64_t range_index, null_block, count;
            std::memcpy(&reserved, root.data(), 2);
            std::memcpy(&max, root.data() + 2, 4);
            std::memcpy(&range_index, root.data() + 6, 8);
            std::memcpy(&null_block, root.data() + 14, 8);
            std::memcpy(&count, root.data() + 22, 8);
            EXPECT_EQ(reserved, 0u);
            // 262144 is 0x40000, the default maximum, written out so that a change of the constant
            // shows up as a change of the stored form.
            EXPECT_EQ(max, 262144u);
            EXPECT_EQ(range_index, tree.getRangeIndex().getAddress());
            EXPECT_NE(range_index, 0u);
            EXPECT_EQ(null_block, 0u);
            EXPECT_EQ(count, 0u);
        }

        TYPED_TEST(RangeTreeTest, OpenedThroughMptrSeesTheStoredTree)
        {
            using Tree = typename TestFixture::Tree;
            std::uint64_t address;
            {
                // This handle ends with the block below, which frees nothing, so the address alone
                // is enough to open the tree again.
                Tree tree(this->m_memspace, 4);
                this->insert(tree, {this->item(3, 1), this->item(1, 2), this->item(2, 3)});
                address = tree.getAddress();
            }
            auto holder = make_shared_void<Tree, mptr>(mptr(this->m_memspace, address));
            const Tree &tree = *static_cast<Tree *>(holder.get());
            EXPECT_EQ(tree.size(), 3u);
            EXPECT_EQ(tree.getMaxItems(), 4u);
            // All three items share one block of at most 4, so the values come in address order 1,
            // 2, 3. In key order they would be 2, 3, 1.
            EXPECT_EQ(allValues(tree), (std::vector<UA> {UA(1), UA(2), UA(3)}));
        }

        TYPED_TEST(RangeTreeTest, GetRangeOnEmptyTreeOpensFirstRangeAtItem)
        {
            typename TestFixture::Tree tree(this->m_memspace, 4);
            // A lookup that changes the tree: with no range to return, getRange adds one whose
            // block is still empty. It is up to the caller to fill it, as a stored tree is not to
            // keep an empty range.
            auto cursor = tree.getRange(this->item(7, 9));
            ASSERT_FALSE(cursor.isEnd());
            EXPECT_TRUE(cursor.isFirst());
            EXPECT_EQ(*cursor.getStart(), this->item(7, 9));
            EXPECT_TRUE((*cursor).empty());
            EXPECT_EQ(tree.getRangeIndex().size(), 1u);
        }

        TYPED_TEST(RangeTreeTest, LookupsBelowEveryStart)
        {
            typename TestFixture::Tree tree(this->m_memspace, 4);
            // insertRange leaves the blocks empty, which is enough here because the lookups go by
            // the starts alone.
            tree.insertRange(this->item(10, 0));
            tree.insertRange(this->item(20, 0));
            // With no start at or below (5, 3) the two lookups part ways: getRange, which looks
            // for a place to insert, falls back to the last range, while getExistingRange falls
            // back to the first.
            auto range = tree.getRange(this->item(5, 3));
            EXPECT_EQ(*range.getStart(), this->item(20, 0));
            EXPECT_FALSE(range.isFirst());
            auto existing = tree.getExistingRange(this->item(5, 3));
            EXPECT_EQ(*existing.getStart(), this->item(10, 0));
            EXPECT_TRUE(existing.isFirst());
            EXPECT_EQ(*tree.lowerBound(5).getStart(), this->item(10, 0));
            // Inside the covered part the greatest start not above the item decides: (15, 3) goes
            // to the range at 10, and (20, 0), being equal to a start, goes to that range and not
            // to the one before.
            EXPECT_EQ(*tree.getRange(this->item(15, 3)).getStart(), this->item(10, 0));
            EXPECT_EQ(*tree.getRange(this->item(20, 0)).getStart(), this->item(20, 0));
        }

        TYPED_TEST(RangeTreeTest, LowerBoundSearchesTheSmallestValueOfTheKey)
        {
            typename TestFixture::Tree tree(this->m_memspace, 4);
            tree.insertRange(this->item(10, 7));
            tree.insertRange(this->item(20, 0));
            // The search is for (10, 0), which lies below the start (10, 7), so it is the fallback
            // to the first range that answers here. For key 15 the same range is found the regular
            // way, since (15, 0) is above (10, 7).
            auto at10 = tree.lowerBound(10);
            EXPECT_EQ(*at10.getStart(), this->item(10, 7));
            EXPECT_TRUE(at10.isFirst());
            EXPECT_EQ(*tree.lowerBound(15).getStart(), this->item(10, 7));
            auto at25 = tree.lowerBound(25);
            EXPECT_EQ(*at25.getStart(), this->item(20, 0));
            EXPECT_FALSE(at25.isFirst());
        }

        TYPED_TEST(RangeTreeTest, DescendingCursorWalksBackToTheEnd)
        {
            typename TestFixture::Tree tree(this->m_memspace, 4);
            // Inserted out of order, so the walk below shows that the index sorts the ranges by
            // start.
            for (int key : {30, 10, 20}) {
                tree.insertRange(this->item(key, 0));
            }
            auto cursor = tree.beginRange(false);
            // isFirst tells whether the cursor stands where its walk begins, not whether it is at
            // the lowest start: going backward, the range at 30 is the first.
            EXPECT_TRUE(cursor.isFirst());
            EXPECT_FALSE(cursor.isForward());
            EXPECT_EQ(*cursor.getStart(), this->item(30, 0));
            EXPECT_EQ(*cursor.getNeighbourStart(), this->item(20, 0));
            cursor.next();
            EXPECT_FALSE(cursor.isFirst());
            EXPECT_EQ(*cursor.getStart(), this->item(20, 0));
            cursor.next();
            EXPECT_EQ(*cursor.getStart(), this->item(10, 0));
            // At 10 no range is left in the direction of travel, so the neighbour has no start.
            // One more next() then reaches the end, where the cursor's own start is cleared too.
            EXPECT_FALSE(cursor.getNeighbourStart().has_value());
            cursor.next();
            EXPECT_TRUE(cursor.isEnd());
            EXPECT_FALSE(cursor.getStart().has_value());
            EXPECT_FALSE(cursor.getNeighbourStart().has_value());

            auto forward = tree.beginRange(true);
            EXPECT_TRUE(forward.isFirst());
            EXPECT_EQ(*forward.getStart(), this->item(10, 0));
            EXPECT_EQ(*forward.getNeighbourStart(), this->item(20, 0));
        }

        TYPED_TEST(RangeTreeTest, BlockOfRangeWithoutAddressRaisesUninitialized)
        {
            using Tree = typename TestFixture::Tree;
            Tree tree(this->m_memspace, 4);
            // A range item that names no block, as damaged bytes would.
            auto &index = const_cast<typename Tree::RangeIndexT &>(tree.getRangeIndex());
            // Put straight into the range index, past the tree, so the root count knows nothing of
            // this range.
            index.insert(typename Tree::RangeItemT(this->item(1, 1), 0));
            // Making the cursor does not fail, because a range's block is opened on the first
            // dereference. The address 0 is refused there, inside the try block.
            auto cursor = tree.beginRange(true);
            try {
                *cursor;
                FAIL() << "nothing thrown";
            } catch (const InternalException &e) {
                EXPECT_EQ(e.getDesc(), "Use of the uninitialized v_object\n");
            }
            try {
                // forAll has to open the same block, so it must raise the same error instead of
                // passing over the range.
                tree.forAll([](UA) {});
                FAIL() << "nothing thrown";
            } catch (const InternalException &e) {
                EXPECT_EQ(e.getDesc(), "Use of the uninitialized v_object\n");
            }
        }

        TYPED_TEST(RangeTreeTest, ForAllGivesRangesInAddressOrderThenNullValues)
        {
            using Tree = typename TestFixture::Tree;
            Tree tree(this->m_memspace, 2);
            // Two ranges: {(1, 9), (2, 4)} and {(5, 8), (6, 1)}.
            this->insert(tree, {this->item(1, 9), this->item(2, 4), this->item(5, 8), this->item(6, 1)});
            typename Tree::Builder builder;
            // The values are named out of order in an unordered set; the null block is what sorts
            // them to 3, 7.
            builder.m_added_null = {UA(7), UA(3)};
            builder.flush(tree);
            ASSERT_EQ(this->sizes(tree), (std::vector<std::size_t> {2, 2}));
            // The first block gives 4, 9 and the second 1, 8, each sorted by itself, so the whole
            // list is not ascending. The null values 3, 7 come last whatever their size.
            EXPECT_EQ(allValues(tree), (std::vector<UA> {UA(4), UA(9), UA(1), UA(8), UA(3), UA(7)}));
            EXPECT_TRUE(checkTree(tree));
        }

        // Inserts keys 1, top and 0 into blocks of two. Signed, top is negative and the order is
        // top, 0, 1, so the second range starts at 1. Unsigned, the order is 0, 1, top, and the
        // second range starts at top.
        TYPED_TEST(RangeTreeTest, KeysCompareWithTheirOwnSignedness)
        {
            typename TestFixture::Tree tree(this->m_memspace, 2);
            const auto top = this->topBitKey();
            this->insert(tree, {this->item(1, 1), this->item(top, 2), this->item(0, 3)});
            const bool is_signed = std::is_signed_v<TypeParam>;
            std::vector<TypeParam> keys;
            for (const auto &range : dumpRanges(tree)) {
                for (const auto &item : range.items) {
                    keys.push_back(item.key());
                }
            }
            const auto starts = this->starts(tree);
            ASSERT_EQ(starts.size(), 2u);
            // The block of two takes the two smallest; the third opens a range.
            if (is_signed) {
                EXPECT_EQ(starts[0], this->item(top, 2));
                EXPECT_EQ(starts[1], this->item(1, 1));
            } else {
                EXPECT_EQ(starts[0], this->item(0, 3));
                EXPECT_EQ(starts[1], this->item(top, 2));
            }
            EXPECT_TRUE(checkTree(tree));
        }

        TYPED_TEST(RangeTreeTest, CopyIntoAnotherSpaceHoldsTheSameValuesInItsOwnRecords)
        {
            using Tree = typename TestFixture::Tree;
            Tree source(this->m_memspace, 4);
            std::vector<typename TestFixture::ItemT> items;
            for (int i = 0; i < 20; ++i) {
                // The keys repeat from i = 17 on, as 51 % 17 is 0 again, but each item has a value
                // of its own. All 20 are therefore distinct and none is skipped as present.
                items.push_back(this->item(i * 3 % 17, 100 + i));
            }
            this->insert(source, items);
            typename Tree::Builder builder;
            builder.m_added_null = {UA(5), UA(2)};
            builder.flush(source);
            const auto before = dumpRanges(source);
            // Taken before the copy is made: if the copy put even one record into the source's
            // space, the list would differ afterwards.
            const auto live_before = this->m_space.liveAllocations();

            test::TestDRAMSpace other;
            Tree copy(other.m_memspace, source);
            EXPECT_TRUE(checkTree(copy));
            EXPECT_EQ(allValues(copy), allValues(source));
            EXPECT_EQ(copy.size(), source.size());
            EXPECT_EQ(copy.getMaxItems(), 4u);
            EXPECT_EQ(this->starts(copy), this->starts(source));
            // The source is untouched and the copy's records all live in the destination.
            EXPECT_EQ(this->m_space.liveAllocations(), live_before);
            const auto after = dumpRanges(source);
            ASSERT_EQ(after.size(), before.size());
            const auto live = other.liveAllocations();
            // The binary search relies on liveAllocations giving its addresses in ascending order.
            auto isLive = [&](std::uint64_t address) { return std::binary_search(live.begin(), live.end(), address); };
            EXPECT_TRUE(isLive(copy.getAddress()));
            EXPECT_TRUE(isLive(copy.getRangeIndex().getAddress()));
            for (const auto &range : dumpRanges(copy)) {
                EXPECT_TRUE(isLive(range.block));
            }
            const auto null_block = copy.getNullBlock();
            ASSERT_NE(null_block, nullptr);
            EXPECT_TRUE(isLive(null_block->getAddress()));
            EXPECT_EQ(nullValues(copy), (std::vector<UA> {UA(2), UA(5)}));
            // Changing the copy leaves the source alone.
            this->erase(copy, items);
            EXPECT_TRUE(checkTree(copy));
            // The 20 items are gone from the copy and its two null values remain. The source still
            // counts 20 + 2 = 22, so the two trees share no block.
            EXPECT_EQ(copy.size(), 2u);
            EXPECT_EQ(source.size(), 22u);
            EXPECT_TRUE(checkTree(source));
        }

        TYPED_TEST(RangeTreeTest, SplitMovesTheUpperHalfOfTheHeapIntoANewBlock)
        {
            using Tree = typename TestFixture::Tree;
            using ItemT = typename TestFixture::ItemT;
            Tree tree(this->m_memspace, 8);
            std::vector<ItemT> items;
            for (int i = 0; i < 8; ++i) {
                // Gives the keys 0 to 3 twice, with values from 50 down to 43, so that equal keys
                // have to be told apart by value and the storage order differs from the key order.
                items.push_back(this->item(i % 4, 50 - i));
            }
            this->insert(tree, items);
            auto cursor = tree.beginRange(true);
            ItemT pivot;
            // split works on the cursor's open block and hands the upper part back. It does not
            // add a range for it, so until the caller does, the new block belongs to the caller.
            auto fresh = cursor.split(&pivot);
            std::vector<ItemT> lower, upper;
            for (auto it = (*cursor).begin(); !it.isEnd(); ++it) {
                lower.push_back(*it);
            }
            for (auto it = fresh.begin(); !it.isEnd(); ++it) {
                upper.push_back(*it);
            }
            std::sort(items.begin(), items.end());
            // The pivot is the middle slot of a (key, value) heap: never the smallest.
            EXPECT_TRUE(items.front() < pivot);
            // Neither part may be empty, since the tree would otherwise end up with an empty
            // range. A pivot equal to the smallest item would leave nothing below it.
            EXPECT_FALSE(lower.empty());
            EXPECT_FALSE(upper.empty());
            EXPECT_EQ(lower.size() + upper.size(), 8u);
            for (const auto &item : lower) {
                EXPECT_TRUE(item < pivot);
            }
            for (const auto &item : upper) {
                EXPECT_FALSE(item < pivot);
            }
            // Items at or above the pivot move, so the pivot itself is in the new block and could
            // serve as the start of a new range.
            EXPECT_TRUE(std::find(upper.begin(), upper.end(), pivot) != upper.end());
            // The stored counts are compared with the items walked, as erasing from one block and
            // filling the other must keep both in step.
            EXPECT_EQ((*cursor).size(), lower.size());
            EXPECT_EQ(fresh.size(), upper.size());
            // Items moved, none left the tree: the root count stays.
            EXPECT_EQ(tree.size(), 8u);
            // No range refers to this block, so it has to be freed by hand. The tree is left short
            // of the moved items while its root still counts 8, which is why checkTree is not
            // called here.
            fresh.destroy();
        }

        // 600000 ascending keys fill blocks to the maximum and never split.
        TEST(RangeTreeWorkedTest, AscendingKeysFillBlocksCompletely)
        {
            test::TestDRAMSpace space;
            using Tree = RangeTree<long, UA>;
            // Uses the default maximum, so this is the run with blocks of full size.
            Tree tree(space.m_memspace);
            std::vector<Tree::ItemT> items;
            for (long i = 0; i < 600000; ++i) {
                items.emplace_back(i - 300000, UA(1000 + 7 * i));
            }
            // The items were made in ascending key order, so this copy taken before the shuffle
            // serves as the sorted list. The shuffled batch shows that bulkInsert does its own
            // ordering.
            const auto sorted = items;
            std::shuffle(items.begin(), items.end(), std::mt19937(5));
            std::uint64_t calls = 0;
            Tree::CallbackT count = [&](UA) { ++calls; };
            tree.bulkInsert(items.begin(), items.end(), &count);
            std::vector<std::size_t> sizes;
            std::vector<Tree::ItemT> starts;
            for (auto cursor = tree.beginRange(true); !cursor.isEnd(); cursor.next()) {
                sizes.push_back((*cursor).size());
                starts.push_back(*cursor.getStart());
            }
            // Each range is filled to 262144 before the next one opens, and 600000 - 2 * 262144 =
            // 75712 remain for the last. Splitting would have left part-filled blocks instead.
            EXPECT_EQ(sizes, (std::vector<std::size_t> {262144, 262144, 75712}));
            EXPECT_EQ(starts, (std::vector<Tree::ItemT> {sorted[0], sorted[262144], sorted[524288]}));
            EXPECT_EQ(tree.size(), 600000u);
            EXPECT_EQ(calls, 600000u);
        }

        TYPED_TEST(RangeTreeTest, ItemsBelowTheOnlyRangeLowerItsStart)
        {
            typename TestFixture::Tree tree(this->m_memspace, 4);
            this->insert(tree, {this->item(100, 1)});
            // Both items lie below the start at 100. With a single range that still has room, the
            // start drops to the smallest of the batch, (50, 2), and no second range is opened.
            this->insert(tree, {this->item(60, 3), this->item(50, 2)});
            EXPECT_EQ(this->starts(tree), (std::vector<typename TestFixture::ItemT> {this->item(50, 2)}));
            EXPECT_EQ(tree.size(), 3u);
            EXPECT_TRUE(checkTree(tree));
            // The lowered start is what lookups see.
            EXPECT_EQ(*tree.getExistingRange(this->item(55, 0)).getStart(), this->item(50, 2));
        }

        TYPED_TEST(RangeTreeTest, ItemBelowEveryStartOfSeveralRangesOpensANewFirstRange)
        {
            typename TestFixture::Tree tree(this->m_memspace, 1000);
            this->insert(tree, {this->item(100, 1), this->item(150, 9)});
            // The maximum of 1000 is far from reached, so inserting alone would not open a second
            // range; it is made by hand here and filled by the next line.
            tree.insertRange(this->item(200, 3));
            this->insert(tree, {this->item(200, 3)});
            // With more than one range, an item below all starts gets a range of its own in front,
            // although the range at 100 has plenty of room and its start could have been lowered.
            this->insert(tree, {this->item(50, 2)});
            EXPECT_EQ(this->starts(tree), (std::vector<typename TestFixture::ItemT> {
                                              this->item(50, 2), this->item(100, 1), this->item(200, 3)}));
            EXPECT_EQ(this->sizes(tree), (std::vector<std::size_t> {1, 2, 1}));
            EXPECT_TRUE(tree.beginRange(true).isFirst());
            EXPECT_TRUE(checkTree(tree));
        }

        TYPED_TEST(RangeTreeTest, InsertIntoAFullRangeWithAFollowingRangeSplitsIt)
        {
            using ItemT = typename TestFixture::ItemT;
            typename TestFixture::Tree tree(this->m_memspace, 4);
            this->insert(tree, {this->item(10, 1), this->item(20, 1), this->item(30, 1), this->item(40, 1),
                                this->item(50, 1)});
            ASSERT_EQ(this->sizes(tree), (std::vector<std::size_t> {4, 1}));
            // 25 belongs to the range at 10, which is full and followed by the range at 50, so
            // there is no free end to grow into. Splitting turns two ranges into three; the check
            // does not depend on where the pivot falls.
            this->insert(tree, {this->item(25, 1)});
            EXPECT_EQ(tree.size(), 6u);
            EXPECT_EQ(this->starts(tree).size(), 3u);
            std::set<ItemT> model {this->item(10, 1), this->item(20, 1), this->item(25, 1),
                                   this->item(30, 1), this->item(40, 1), this->item(50, 1)};
            EXPECT_TRUE(checkTree(tree, &model));
        }

        // A full last block holding items above the new one: the last range is split,
        // not followed by a range that starts below its items.
        TYPED_TEST(RangeTreeTest, FullLastRangeIsSplitForAnItemInsideIt)
        {
            using ItemT = typename TestFixture::ItemT;
            typename TestFixture::Tree tree(this->m_memspace, 4);
            this->insert(tree, {this->item(10, 1), this->item(20, 1), this->item(30, 1), this->item(40, 1)});
            // 25 is neither above 40 nor below 10, so a new range cannot simply open behind the
            // full one.
            this->insert(tree, {this->item(25, 1)});
            std::set<ItemT> model {this->item(10, 1), this->item(20, 1), this->item(25, 1), this->item(30, 1),
                                   this->item(40, 1)};
            EXPECT_TRUE(checkTree(tree, &model));
            // Erasing 30 proves that it can still be found. Had a range been opened at 25 behind a
            // block still holding 30 and 40, the lookup for 30 would go to the range at 25 and
            // miss it.
            std::uint64_t erased = 0;
            typename TestFixture::Tree::CallbackT count = [&](UA) { ++erased; };
            this->erase(tree, {this->item(30, 1)}, &count);
            EXPECT_EQ(erased, 1u);
            EXPECT_EQ(tree.size(), 4u);
            model.erase(this->item(30, 1));
            EXPECT_TRUE(checkTree(tree, &model));
        }

        // A block whose count says full while it holds fewer items is damaged: the
        // split that the count asks for fails cleanly instead of reading no pivot.
        TYPED_TEST(RangeTreeTest, BlockCountAboveItsItemsFailsAsCorrupt)
        {
            typename TestFixture::Tree tree(this->m_memspace, 4);
            // Two items, with room for two more: as stored, the range would take 30 without a
            // split.
            this->insert(tree, {this->item(10, 1), this->item(50, 1)});
            {
                // The raised count reads 12 for 2 items, above the maximum of 4, so the range
                // passes for full. The item 30 lies between 10 and 50, which rules out a new range
                // at the top and forces the split.
                auto cursor = tree.beginRange(true);
                (*cursor).addCount(10);
            }
            EXPECT_EQ(test::descOf<IOException>([&] { this->insert(tree, {this->item(30, 1)}); }),
                      "Data decoding error: corrupt data detected\n");
        }

        // Items below their range's start make a pivot outside the range; here it is
        // the first range's start. The split fails cleanly instead of adding a second
        // range at that start.
        TYPED_TEST(RangeTreeTest, SplitOfABlockWithItemsBelowItsStartFailsAsCorrupt)
        {
            using ItemT = typename TestFixture::ItemT;
            typename TestFixture::Tree tree(this->m_memspace, 4);
            this->insert(tree, {this->item(10, 1), this->item(20, 1), this->item(30, 1), this->item(40, 1),
                                this->item(50, 1), this->item(60, 1), this->item(70, 1), this->item(80, 1),
                                this->item(90, 1)});
            ASSERT_EQ(this->starts(tree),
                      (std::vector<ItemT> {this->item(10, 1), this->item(50, 1), this->item(90, 1)}));
            {
                // Opens the middle range, 50 to 80, and writes into its block directly, so neither
                // the range's start nor the root count follows. Its nine keys are then 5, 6, 7, 8,
                // 10, 50, 60, 70, 80, with 10 in the middle.
                auto cursor = tree.getExistingRange(this->item(50, 1));
                for (const long key : {5, 6, 7, 8, 10}) {
                    (*cursor).insert(this->item(key, 1));
                }
            }
            const auto &allocator = *this->m_space.m_allocator;
            // Requests less frees gives the number of records in use, to be compared after the
            // failed insert.
            const auto live = allocator.m_requests.size() - allocator.m_freed.size();
            // 55 falls to the range at 50, now over its maximum, so the insert must split it and
            // meets the pivot (10, 1), which is already the first range's start.
            EXPECT_EQ(test::descOf<IOException>([&] { this->insert(tree, {this->item(55, 1)}); }),
                      "Data decoding error: corrupt data detected\n");
            // The range index must be as it was. checkTree is of no use here, since the block
            // damaged above breaks the rules by itself.
            EXPECT_EQ(this->starts(tree),
                      (std::vector<ItemT> {this->item(10, 1), this->item(50, 1), this->item(90, 1)}));
            // Whatever was allocated for the split must have been given back before the error
            // leaves bulkInsert, or the space would keep a block that no range names.
            EXPECT_EQ(allocator.m_requests.size() - allocator.m_freed.size(), live);
        }

        TYPED_TEST(RangeTreeTest, FullLastRangeOpensARangeAboveAllItsItems)
        {
            typename TestFixture::Tree tree(this->m_memspace, 4);
            this->insert(tree, {this->item(10, 1), this->item(20, 1), this->item(30, 1), this->item(40, 1)});
            // 45 is above all items of the full last block, so a range opens behind it and the
            // block stays whole, in contrast to the split for an item inside the range.
            this->insert(tree, {this->item(45, 1)});
            EXPECT_EQ(this->sizes(tree), (std::vector<std::size_t> {4, 1}));
            // 5 lies below both starts. It gets a range of its own in front, and the full range at
            // 10 is neither split nor given a lower start.
            this->insert(tree, {this->item(5, 1)});
            EXPECT_EQ(this->sizes(tree), (std::vector<std::size_t> {1, 4, 1}));
            EXPECT_TRUE(checkTree(tree));
        }

        TYPED_TEST(RangeTreeTest, InsertingPresentItemsChangesNothing)
        {
            typename TestFixture::Tree tree(this->m_memspace, 4);
            this->insert(tree, {this->item(1, 1), this->item(2, 2), this->item(3, 3), this->item(4, 4),
                                this->item(5, 5)});
            const auto before = dumpRanges(tree);
            std::uint64_t calls = 0;
            typename TestFixture::Tree::CallbackT count = [&](UA) { ++calls; };
            // (1, 1) and (4, 4) belong to the first range, which is full. Being present they need
            // no room, so they must not cause a split; the comparison of the ranges below would
            // show one.
            this->insert(tree, {this->item(4, 4), this->item(5, 5), this->item(1, 1)}, &count);
            EXPECT_EQ(calls, 0u);
            EXPECT_EQ(tree.size(), 5u);
            const auto after = dumpRanges(tree);
            ASSERT_EQ(after.size(), before.size());
            for (std::size_t i = 0; i < after.size(); ++i) {
                EXPECT_EQ(after[i].items, before[i].items);
            }
        }

        TYPED_TEST(RangeTreeTest, ErasingTheMiddleRangeFreesItsBlock)
        {
            using ItemT = typename TestFixture::ItemT;
            typename TestFixture::Tree tree(this->m_memspace, 2);
            this->insert(tree, {this->item(1, 1), this->item(2, 1), this->item(3, 1), this->item(4, 1),
                                this->item(5, 1), this->item(6, 1)});
            ASSERT_EQ(this->sizes(tree), (std::vector<std::size_t> {2, 2, 2}));
            const auto before = dumpRanges(tree);
            const std::size_t live = this->m_space.liveAllocations().size();
            std::vector<UA> erased;
            typename TestFixture::Tree::CallbackT record = [&](UA value) { erased.push_back(value); };
            // Both items of the middle range go in one batch, named in descending order. The test
            // checks how many were reported, not in which order, because bulkErase may reorder the
            // batch.
            this->erase(tree, {this->item(4, 1), this->item(3, 1)}, &record);
            EXPECT_EQ(erased.size(), 2u);
            const auto after = dumpRanges(tree);
            ASSERT_EQ(after.size(), 2u);
            // The neighbours keep their items and starts: the gap left by the range is not closed
            // by moving items or by changing a start.
            EXPECT_EQ(after[0].items, before[0].items);
            EXPECT_EQ(after[1].items, before[2].items);
            EXPECT_EQ(after[1].start, before[2].start);
            // Its root, tree head, one node and one item block are gone, and no node
            // of the range index went with it.
            const auto now = this->m_space.liveAllocations();
            EXPECT_EQ(live - now.size(), 4u);
            EXPECT_FALSE(std::binary_search(now.begin(), now.end(), before[1].block));
            EXPECT_EQ(tree.size(), 4u);
            std::set<ItemT> model {this->item(1, 1), this->item(2, 1), this->item(5, 1), this->item(6, 1)};
            EXPECT_TRUE(checkTree(tree, &model));
        }

        TYPED_TEST(RangeTreeTest, ErasingWhatIsNotThereChangesNothing)
        {
            using Tree = typename TestFixture::Tree;
            Tree empty(this->m_memspace, 4);
            std::uint64_t calls = 0;
            typename Tree::CallbackT count = [&](UA) { ++calls; };
            // An empty tree has no range to look in, and getExistingRange requires one, so this
            // case has to end before that lookup. The check after it also shows that erasing does
            // not open a range.
            this->erase(empty, {this->item(1, 1)}, &count);
            EXPECT_TRUE(empty.beginRange(true).isEnd());

            Tree tree(this->m_memspace, 4);
            this->insert(tree, {this->item(10, 1), this->item(20, 2)});
            // Four ways to miss in a tree with items (10, 1) and (20, 2): below the first start, a
            // present key with another value, between two items, and above them all.
            this->erase(tree, {this->item(5, 1), this->item(10, 2), this->item(15, 1), this->item(30, 3)}, &count);
            EXPECT_EQ(calls, 0u);
            EXPECT_EQ(tree.size(), 2u);
            EXPECT_TRUE(checkTree(tree));
        }

        TYPED_TEST(RangeTreeTest, NullValuesRemovedAndAddedInOneFlushEndPresent)
        {
            using Tree = typename TestFixture::Tree;
            Tree tree(this->m_memspace, 4);
            typename Tree::Builder builder;
            // Removing from a tree without null values must not create a null block just to look
            // into it.
            builder.m_removed_null = {UA(9)};
            builder.flush(tree);
            EXPECT_EQ(tree.getNullBlock(), nullptr);

            std::vector<UA> inserted;
            typename Tree::CallbackT record = [&](UA value) { inserted.push_back(value); };
            // The flush above cleared the set, so it is filled again. The removal runs first and
            // finds nothing, then the addition puts 9 in, which is why one insertion is reported
            // and the root count becomes 1.
            builder.m_removed_null = {UA(9)};
            builder.m_added_null = {UA(9)};
            builder.flush(tree, &record);
            EXPECT_EQ(nullValues(tree), (std::vector<UA> {UA(9)}));
            EXPECT_EQ(tree.size(), 1u);
            EXPECT_EQ(inserted, (std::vector<UA> {UA(9)}));

            // Adding a value that is already there is not an insertion: the count stays at 1 and
            // the callback is not called again.
            builder.m_added_null = {UA(9)};
            builder.flush(tree, &record);
            EXPECT_EQ(tree.size(), 1u);
            EXPECT_EQ(inserted.size(), 1u);

            std::vector<UA> erased;
            typename Tree::CallbackT drop = [&](UA value) { erased.push_back(value); };
            // 4 was not stored, so the erase callback hears of 9 alone and the count drops by one,
            // not two.
            builder.m_removed_null = {UA(9), UA(4)};
            builder.flush(tree, &record, &drop);
            EXPECT_EQ(erased, (std::vector<UA> {UA(9)}));
            EXPECT_EQ(tree.size(), 0u);
            // The emptied null block stays.
            EXPECT_NE(tree.getNullBlock(), nullptr);
            EXPECT_TRUE(builder.m_removed_null.empty());
            EXPECT_TRUE(builder.m_added_null.empty());
        }

        TYPED_TEST(RangeTreeTest, FlushRemovesBeforeItAdds)
        {
            using Tree = typename TestFixture::Tree;
            using ItemT = typename TestFixture::ItemT;
            Tree tree(this->m_memspace, 4);
            typename Tree::Builder builder;
            builder.m_added = {this->item(1, 1), this->item(2, 2)};
            builder.flush(tree);
            builder.m_removed = {this->item(1, 1), this->item(2, 2)};
            // Both items are removed first and (1, 1) is then added back, so one item is left. In
            // the opposite order the removal would take it out again and the tree would end up
            // empty.
            builder.m_added = {this->item(1, 1)};
            builder.flush(tree);
            std::set<ItemT> model {this->item(1, 1)};
            EXPECT_TRUE(checkTree(tree, &model));
            EXPECT_TRUE(builder.m_removed.empty());
            EXPECT_TRUE(builder.m_added.empty());
        }

        // A type of its own, so that an exception raised by the storage cannot pass for the one
        // thrown by the callback.
        struct Stop : std::runtime_error
        {
            Stop() : std::runtime_error("stop") {}
        };

        // A callback that throws part-way: the root count still equals what the blocks
        // hold, and no range is left empty.
        TYPED_TEST(RangeTreeTest, CountsFollowTheBlocksWhenACallbackThrows)
        {
            using Tree = typename TestFixture::Tree;
            // The stops fall on the first item, inside the first block of 4, and in later ranges.
            // Stopping at 1 is the tightest case, as a range may have been opened for an item that
            // does not stay.
            for (int stop_at : {1, 3, 6, 9}) {
                SCOPED_TRACE(stop_at);
                test::TestDRAMSpace space;
                Tree tree(space.m_memspace, 4);
                std::vector<typename TestFixture::ItemT> items;
                for (int i = 0; i < 12; ++i) {
                    // i * 5 % 13 gives twelve distinct keys in mixed order for i from 0 to 11, so
                    // no item is skipped and the callback is due twelve times.
                    items.push_back(this->item(i * 5 % 13, i + 1));
                }
                int calls = 0;
                typename Tree::CallbackT thrower = [&](UA) {
                    if (++calls == stop_at) {
                        throw Stop();
                    }
                };
                // A fresh copy for each call, because the bulk calls reorder their batch.
                auto batch = items;
                EXPECT_THROW(tree.bulkInsert(batch.begin(), batch.end(), &thrower), Stop);
                EXPECT_TRUE(checkTree(tree));
                // On insertion the item whose callback throws is not kept: stopping at 3 leaves 2
                // items. Erasing differs, as the item is gone before its callback runs, so
                // stopping at 3 there leaves 9.
                EXPECT_EQ(tree.size(), std::uint64_t(stop_at - 1));

                // At most twelve calls follow, so the counter stays below zero and the callback
                // does not throw. The items kept from the failed call are skipped, and the rest
                // bring the tree to 12.
                calls = -100;
                batch = items;
                tree.bulkInsert(batch.begin(), batch.end(), &thrower);
                ASSERT_EQ(tree.size(), 12u);
                calls = 0;
                batch = items;
                EXPECT_THROW(tree.bulkErase(batch.begin(), batch.end(), &thrower), Stop);
                EXPECT_TRUE(checkTree(tree));
                // The item whose callback throws has left its block already.
                EXPECT_EQ(tree.size(), std::uint64_t(12 - stop_at));
            }
        }

        // An allocation that fails anywhere in an insertion that splits loses no item
        // that was stored before it.
        TYPED_TEST(RangeTreeTest, FailedAllocationDuringASplitKeepsTheStoredItems)
        {
            using Tree = typename TestFixture::Tree;
            using ItemT = typename TestFixture::ItemT;
            bool failed_once = false;
            // Moves the failing allocation one step further on each pass, with a new space and
            // tree each time, so that each allocation the insert makes gets its turn to fail.
            for (std::size_t k = 0; k < 40; ++k) {
                SCOPED_TRACE(k);
                test::TestDRAMSpace space;
                // Eight full ranges: the range index's block is full too, so the
                // split's new range needs an allocation of its own.
                Tree tree(space.m_memspace, 2);
                std::vector<ItemT> stored;
                for (int key = 10; key <= 160; key += 10) {
                    stored.push_back(this->item(key, 1));
                }
                this->insert(tree, stored);
                std::set<ItemT> model(stored.begin(), stored.end());
                // Set after the sixteen items are stored, and counted from the requests made so
                // far, so it is the insert below that fails and not the preparation.
                space.m_allocator->m_fail_request = space.m_allocator->m_requests.size() + k;
                try {
                    // Both items belong to the full range of 10 and 20, which has ranges behind
                    // it, so the insert has to split.
                    this->insert(tree, {this->item(25, 1), this->item(15, 1)});
                    model.insert(this->item(25, 1));
                    model.insert(this->item(15, 1));
                    ASSERT_TRUE(checkTree(tree, &model));
                    // Reached once k is beyond the last allocation of the insert: nothing failed,
                    // and both items must be in the tree.
                    continue;
                } catch (const std::exception &) {
                    failed_once = true;
                }
                // Lifts the failure order before the tree is examined.
                space.m_allocator->m_fail_request.reset();
                std::set<ItemT> found;
                for (const auto &range : dumpRanges(tree)) {
                    found.insert(range.items.begin(), range.items.end());
                }
                // The stored items alone are demanded. 25 and 15 may or may not have arrived
                // before the failure, since a bulk call keeps what it has done, so no model is
                // passed to the check below either.
                for (const ItemT &item : stored) {
                    EXPECT_TRUE(found.count(item)) << item.key();
                }
                EXPECT_TRUE(checkTree(tree));
            }
            // Without this the test would pass even if no allocation had ever been made to fail.
            EXPECT_TRUE(failed_once);
        }

        // Random flushes against a model of (key, value) items and null values.
        TYPED_TEST(RangeTreeTest, RandomFlushesMatchTheModel)
        {
            using Tree = typename TestFixture::Tree;
            using ItemT = typename TestFixture::ItemT;
            Tree tree(this->m_memspace, 4);
            std::set<ItemT> model;
            std::set<UA> null_model;
            // A fixed seed, so that a failing round can be run again.
            std::mt19937 random(11);
            auto key = [&] {
                const int k = int(random() % 41) - 20;
                if constexpr (std::is_signed_v<TypeParam>) {
                    return TypeParam(k);
                } else {
                    // Negative picks map to keys with the top bit set, so unsigned trees get small
                    // and very large keys side by side: -20 becomes 0x8000000000000014.
                    return k < 0 ? TypeParam(0x8000000000000000ull + std::uint64_t(-k)) : TypeParam(k);
                }
            };
            // Few keys and twelve values make repeats frequent, so flushes often add what is
            // present or remove and add the same item.
            auto value = [&] { return UA(1 + random() % 12); };
            std::uint64_t inserted = 0, erased = 0;
            typename Tree::CallbackT on_insert = [&](UA) { ++inserted; };
            typename Tree::CallbackT on_erase = [&](UA) { ++erased; };
            for (int round = 0; round < 300; ++round) {
                SCOPED_TRACE(round);
                typename Tree::Builder builder;
                // Of each 40 rounds, 25 mostly add and 15 mostly remove. The tree thus swells
                // until ranges split and shrinks until they empty, several times over the 300
                // rounds.
                const bool grow = round % 40 < 25;
                const int changes = int(random() % 24);
                for (int i = 0; i < changes; ++i) {
                    // Out of ten, two change null values with the trend and one against it, four
                    // change items with the trend, one removes an item known to be present, and
                    // two go against the trend. The last branch also serves when the model is
                    // empty.
                    const unsigned kind = random() % 10;
                    if (kind < 2) {
                        (grow ? builder.m_added_null : builder.m_removed_null).insert(value());
                    } else if (kind < 3) {
                        (grow ? builder.m_removed_null : builder.m_added_null).insert(value());
                    } else if (kind < 7) {
                        (grow ? builder.m_added : builder.m_removed).insert(ItemT(key(), value()));
                    } else if (kind < 8 && !model.empty()) {
                        // An item that is present, picked from the model.
                        auto it = model.begin();
                        // A random pair would often miss, so this branch makes sure that real
                        // removals keep happening in the growing rounds too.
                        std::advance(it, random() % model.size());
                        builder.m_removed.insert(*it);
                    } else {
                        (grow ? builder.m_removed : builder.m_added).insert(ItemT(key(), value()));
                    }
                }
                // The model is brought up to date before the flush, because flush clears the sets.
                // Removals come before additions here as well; otherwise an item in both sets
                // would end up absent from the model but present in the tree.
                std::uint64_t expect_erased = 0, expect_inserted = 0;
                for (const auto &item : builder.m_removed) {
                    expect_erased += model.erase(item);
                }
                for (const auto &v : builder.m_removed_null) {
                    expect_erased += null_model.erase(v);
                }
                for (const auto &item : builder.m_added) {
                    // second is true just when the item was new, which is also the condition for
                    // the insert callback to run.
                    expect_inserted += model.insert(item).second;
                }
                for (const auto &v : builder.m_added_null) {
                    expect_inserted += null_model.insert(v).second;
                }
                inserted = erased = 0;
                builder.flush(tree, &on_insert, &on_erase);
                // Stops at the first round that goes wrong, since all later ones would build on a
                // tree that no longer matches the model.
                ASSERT_TRUE(checkTree(tree, &model, &null_model));
                EXPECT_EQ(inserted, expect_inserted);
                EXPECT_EQ(erased, expect_erased);
            }
        }

    }
}
