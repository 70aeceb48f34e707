/*
 * Checks how the index moves between its forms: nothing, one item held in the address itself,
 * arrays of two to four, a sorted vector up to 48 items and a b-index above that. Most tests build
 * an index by single inserts, change it, then compare form, items, allocation count and a second
 * handle opened from the address and form, which together are all that is needed to find the data
 * again. The failure tests save the address, form and live allocations first, make an allocation
 * or a callback fail, and require the saved pair to open the old items still. The corruption tests
 * open pairs that do not match their allocation and expect a decode error. The space has to
 * outlive the handles made on it, so it is declared first.
 */
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <vector>

#include "core/collections/b_index/mb_index.hpp"
#include "object_model/value/ValueT_Address.hpp"
#include "object_model/value/o_typed_item.hpp"
#include "support/ExactAllocator.hpp"
#include "support/expect_throw.hpp"
#include "support/mb_index_fixture.hpp"

namespace tvx
{
    namespace
    {
        using object_model::o_typed_item;
        using object_model::StorageClass;
        using object_model::ValueT_Address;
        using test::U64Morph;
        using TypedMorph = MorphingBIndex<o_typed_item, ValueT_Address<o_typed_item>>;
        using Items = std::vector<std::uint64_t>;

        // Items made with the same value but another class compare as equal in the index yet
        // differ in their bytes, which the erase test below depends on.
        o_typed_item typed(std::uint64_t value, std::uint8_t cls = 4)
        {
            return o_typed_item(static_cast<StorageClass>(cls), value);
        }

        // Both ends are included, so range(1, 49) has 49 items; range(1, 0) is empty, which the
        // conversion test uses for its case of no items.
        Items range(std::uint64_t from, std::uint64_t to)
        {
            Items out;
            for (std::uint64_t i = from; i <= to; ++i) {
                out.push_back(i);
            }
            return out;
        }

        // Items go in one at a time, so the form follows from their number alone: 4 items give
        // array_4, 5 give a sorted vector and 49 give a b-index. Tests pick the starting form by
        // the length of the list.
        U64Morph indexOf(test::TestDRAMSpace &space, const Items &items)
        {
            U64Morph index(space.m_memspace);
            for (std::uint64_t item : items) {
                index.insert(item);
            }
            return index;
        }

        // The form, items and live allocations of an index, and a reopening from its pair.
        void expectState(test::TestDRAMSpace &space, const U64Morph &index, bindex::type form, const Items &items)
        {
            // The items must be listed in ascending order, because they are compared as a sequence
            // with what the index returns. These checks are not fatal, so one call can report
            // several differences.
            EXPECT_EQ(index.getIndexType(), form);
            EXPECT_EQ(test::itemsOf(index), items);
            EXPECT_EQ(index.size(), items.size());
            // Counted before the second handle is opened. The space must hold this index alone, or
            // the records of another would be counted too.
            EXPECT_EQ(space.liveAllocations().size(), test::formAllocations(index));
            U64Morph reopened(space.m_memspace, index.getAddress(), index.getIndexType());
            EXPECT_EQ(test::itemsOf(reopened), items);
        }

        TEST(MorphingBIndexTest, NewIndexForms)
        {
            test::TestDRAMSpace space;
            U64Morph empty(space.m_memspace);
            EXPECT_EQ(empty.getIndexType(), bindex::empty);
            // With no limit given it is 48, which is why 48 and 49 items are the boundary cases
            // throughout these tests.
            EXPECT_EQ(empty.getMaxSortedVectorSize(), 48u);
            EXPECT_EQ(std::uint64_t(empty.getAddress()), 0u);
            EXPECT_EQ(empty.size(), 0u);
            U64Morph vector(space.m_memspace, bindex::sorted_vector);
            EXPECT_EQ(vector.getIndexType(), bindex::sorted_vector);
            const auto &table = vector.getInterface();
            // An empty vector already has a record of 12 + 64 = 76 bytes, unlike the empty form,
            // whose address is 0.
            EXPECT_EQ(table.SizeOf(table.m_instance), 12u + 8 * 8);
            U64Morph tree(space.m_memspace, bindex::bindex);
            EXPECT_EQ(tree.getIndexType(), bindex::bindex);
            EXPECT_TRUE(tree.getInterface().Empty(tree.getInterface().m_instance));
            // An index can start as empty, sorted vector or b-index; the forms that stand for a
            // fixed number of items are refused, as a new index has none to give them. Codes 9 and
            // 255 have no name, so their message ends right after the colon.
            const std::vector<std::pair<unsigned, std::string>> refused = {
                {1, "itty"}, {2, "array_2"}, {4, "array_4"}, {7, "memory"}, {8, "unknown"}, {9, ""}, {255, ""}};
            for (const auto &[code, name] : refused) {
                EXPECT_EQ(test::descOf<InternalException>(
                              [&] { U64Morph index(space.m_memspace, static_cast<bindex::type>(code)); }),
                          "not allowed as initial morphology:" + name + "\n");
            }
        }

        TEST(MorphingBIndexTest, OpeningAndCreatingNeedANullHandle)
        {
            test::TestDRAMSpace space;
            // The form code is checked even though the address is 0, and 7 is refused for opening
            // just as it is for creating.
            for (unsigned code : {7, 8, 9, 200}) {
                EXPECT_EQ(test::descOf<InternalException>([&] {
                              U64Morph index(space.m_memspace, AddressType<std::uint64_t>(0),
                                             static_cast<bindex::type>(code));
                          }),
                          "unknown morphing bindex type\n");
            }
            // In the one-item form the address is the item, so this opens an index holding 42
            // without any record behind it.
            U64Morph index(space.m_memspace, AddressType<std::uint64_t>(42), bindex::itty);
            // The text of typeid names differs between compilers, so the expected message is built
            // from it instead of being written out.
            const std::string name = typeid(U64Morph).name();
            EXPECT_EQ(test::descOf<InternalException>(
                          [&] { index.openExisting(AddressType<std::uint64_t>(0), bindex::empty); }),
                      "openExisting can only be called on null instance of " + name + "\n");
            EXPECT_EQ(test::descOf<InternalException>([&] { index.createNew<bindex::itty>(std::uint64_t(7)); }),
                      "createNew can only be called on null instance of " + name + "\n");
            // Both refused calls must leave the handle as it was, still holding 42.
            EXPECT_EQ(test::itemsOf(index), Items {42});
            // A handle made with the null_index tag has no form yet, which is the state that
            // openExisting and createNew require.
            U64Morph null(bindex::null_index, space.m_memspace);
            EXPECT_EQ(test::descOf<InternalException>([&] { null.openExisting(0, bindex::unknown); }),
                      "unknown morphing bindex type\n");
            // This succeeds only if the refused opening above left the handle null.
            null.createNew<bindex::itty>(std::uint64_t(7));
            EXPECT_EQ(test::itemsOf(null), Items {7});
            // Both indexes hold one item in their address, so nothing was allocated at any point.
            EXPECT_TRUE(space.liveAllocations().empty());
        }

        TEST(MorphingBIndexTest, SingleInsertsWalkEveryForm)
        {
            test::TestDRAMSpace space;
            U64Morph index(space.m_memspace);
            // Holds the address from the round before, so that a form change can be told from a
            // change in place.
            std::uint64_t address = 0;
            Items items;
            for (std::uint64_t i = 1; i <= 60; ++i) {
                const bindex::type before = index.getIndexType();
                index.insert(i * 10);
                items.push_back(i * 10);
                // Inserts 1 to 4 give the form of that number, 5 to 48 the sorted vector and 49
                // onwards the b-index.
                const bindex::type expected = i <= 4 ? bindex::type(i) : i <= 48 ? bindex::sorted_vector : bindex::bindex;
                expectState(space, index, expected, items);
                // A new record is made while the old one still stands (growth may
                // reuse freed room later).
                if (index.getIndexType() != before && ((i >= 2 && i <= 4) || i == 49)) {
                    // The old record is freed only after the new one is filled, so the two
                    // addresses cannot be equal. The fifth insert is left out of this check.
                    EXPECT_NE(std::uint64_t(index.getAddress()), address) << i;
                }
                address = index.getAddress();
                if (i == 5) {
                    const auto &table = index.getInterface();
                    // The fifth insert leaves a vector of 76 bytes, the same size as a new empty
                    // one.
                    EXPECT_EQ(table.SizeOf(table.m_instance), 12u + 8 * 8);
                }
            }
            // The first item of the one-item form is its address value.
            U64Morph one(space.m_memspace);
            one.insert(77);
            EXPECT_EQ(std::uint64_t(one.getAddress()), 77u);
        }

        TEST(MorphingBIndexTest, SingleErasesWalkBackDownToEmpty)
        {
            test::TestDRAMSpace space;
            // Inserted out of order to show that the array form sorts its items.
            U64Morph index = indexOf(space, {40, 10, 30, 20});
            Items items = {10, 20, 30, 40};
            for (std::uint64_t gone : {30, 10, 40, 20}) {
                // The keys are multiples of ten, so gone + 1 is never held. Erasing 31 must leave
                // form, items and allocations unchanged before 30 itself is erased.
                index.erase(gone + 1);
                expectState(space, index, bindex::type(items.size()), items);
                index.erase(gone);
                std::erase(items, gone);
                expectState(space, index, bindex::type(items.size()), items);
                if (items.size() == 1) {
                    // After 30, 10 and 40 are gone, only 20 is left and has moved from an array
                    // record into the address.
                    EXPECT_EQ(std::uint64_t(index.getAddress()), 20u);
                }
            }
            // Erasing from an empty index is allowed and does nothing.
            index.erase(20);
            expectState(space, index, bindex::empty, {});
        }

        TEST(MorphingBIndexTest, LargeFormsStayWhenEmptied)
        {
            // 5 and 48 are the smallest and largest sorted vectors that single inserts produce, 49
            // is the smallest b-index, and 600 is well past the limit.
            for (std::size_t n : {5, 48, 49, 600}) {
                test::TestDRAMSpace space;
                const Items items = range(1, n);
                U64Morph index = indexOf(space, items);
                const bindex::type form = index.getIndexType();
                for (std::uint64_t item : items) {
                    index.erase(item);
                }
                // Small forms step down with each erase, but a large form keeps its record even
                // with no items, so size 0 does not imply the empty form.
                expectState(space, index, form, {});
                EXPECT_TRUE(index.getInterface().Empty(index.getInterface().m_instance));
                index.insert(3);
                // The emptied form takes new items directly: one item in a b-index stays a b-index
                // and does not become itty.
                expectState(space, index, form, {3});
            }
        }

        TEST(MorphingBIndexTest, SmallEraseDropsTheStoredItemWhateverItsOtherBytes)
        {
            test::TestDRAMSpace space;
            TypedMorph index(space.m_memspace);
            for (std::uint64_t v : {1, 5, 9}) {
                index.insert(typed(v, 4));
            }
            // The key differs from the stored item in its class, 13 against 4, and still matches.
            // The rebuilt array must drop the stored item; looking for identical bytes would find
            // nothing to drop and leave three items for an array of two.
            index.erase(typed(5, 13));
            const auto items = test::itemsOf(index);
            ASSERT_EQ(items.size(), 2u);
            EXPECT_TRUE(items[0].sameItem(typed(1, 4)));
            EXPECT_TRUE(items[1].sameItem(typed(9, 4)));
            // Through morphToAndErase the item must be the stored one, byte for byte.
            EXPECT_EQ(test::descOf<InternalException>([&] { index.morphToAndErase<bindex::itty>(typed(9, 1)); }),
                      "Operation not allowed\n");
            // The item passed is the one to remove, so of 1 and 9 the index keeps 1.
            index.morphToAndErase<bindex::itty>(typed(9, 4));
            EXPECT_TRUE(test::itemsOf(index).at(0).sameItem(typed(1, 4)));
        }

        // One row for the bulk tests. Both the insert and the erase test use it, but they read the
        // result pair differently.
        struct BulkCase
        {
            const char *name;
            // Inserted one by one before the bulk call, so its length decides the starting form.
            // It is kept in ascending order, which the erase test needs when it compares the
            // callback order.
            Items held;
            Items input;
            bindex::type form;
            Items after;
            // For inserts, the length of the input and the number of items added: {1, 9, 5, 7}
            // into {5} gives {4, 3}. For erases only the second number is compared, as the count
            // removed, and the first is left at 0.
            std::pair<std::uint32_t, std::uint32_t> result;
        };

        TEST(MorphingBIndexTest, BulkInsertChoosesTheFormThatFits)
        {
            const std::vector<BulkCase> cases = {
                {"three into empty", {}, {3, 1, 2}, bindex::array_3, {1, 2, 3}, {3, 3}},
                {"repeat into empty", {}, {8, 8}, bindex::itty, {8}, {2, 1}},
                {"skips to array_4", {5}, {1, 9, 5, 7}, bindex::array_4, {1, 5, 7, 9}, {4, 3}},
                {"into array_4", {1, 2, 3, 4}, {1, 2, 5, 6, 7, 8, 9, 10, 11, 12}, bindex::sorted_vector,
                 range(1, 12), {10, 8}},
                {"all held", {1, 2, 3}, {3, 1}, bindex::array_3, {1, 2, 3}, {2, 0}},
                {"empty input", {1}, {}, bindex::itty, {1}, {0, 0}},
                {"49 into empty", {}, range(1, 49), bindex::bindex, range(1, 49), {49, 49}},
                {"vector over the limit", range(1, 40), range(30, 60), bindex::bindex, range(1, 60), {31, 20}},
                {"itty to vector", {2}, {4, 3, 1, 5}, bindex::sorted_vector, range(1, 5), {4, 4}},
                {"large form, all held", range(1, 60), range(10, 20), bindex::bindex, range(1, 60), {11, 0}},
                {"large form, held ones first", range(1, 60), range(50, 70), bindex::bindex, range(1, 70), {21, 10}},
            };
            for (const auto &c : cases) {
                test::TestDRAMSpace space;
                U64Morph index = indexOf(space, c.held);
                // Saved so that a call which adds nothing can be shown to have left the record
                // where it was.
                const auto address = index.getAddress();
                test::Recorder<std::uint64_t> seen;
                const auto result = index.bulkInsertUnique(c.input.begin(), c.input.end(), &seen.m_fn);
                EXPECT_EQ(result, c.result) << c.name;
                expectState(space, index, c.form, c.after);
                // The items the callback should report are those in the final list that were not
                // held before.
                std::set<std::uint64_t> added(c.after.begin(), c.after.end());
                for (std::uint64_t h : c.held) {
                    added.erase(h);
                }
                EXPECT_EQ(std::set<std::uint64_t>(seen.m_seen.begin(), seen.m_seen.end()), added) << c.name;
                // Comparing sets hides repeats, so the count is compared as well: for {8, 8} into
                // empty, the callback must run once.
                EXPECT_EQ(seen.m_seen.size(), added.size()) << c.name;
                if (result.second == 0) {
                    // When all input items are held, the index must not be rebuilt. The address is
                    // not compared in the other rows, where a large form may or may not move.
                    EXPECT_EQ(index.getAddress(), address) << c.name;
                }
            }
        }

        TEST(MorphingBIndexTest, BulkEraseKeepsTheUnlistedItems)
        {
            const std::vector<BulkCase> cases = {
                {"all and more", {1, 2, 3}, {1, 2, 3, 4}, bindex::empty, {}, {0, 3}},
                {"one of three", {1, 2, 3}, {2, 9}, bindex::array_2, {1, 3}, {0, 1}},
                {"repeated key", {1, 2}, {1, 1}, bindex::itty, {2}, {0, 1}},
                {"none held", {1, 2}, {5, 6}, bindex::array_2, {1, 2}, {0, 0}},
                {"itty", {7}, {7, 7}, bindex::empty, {}, {0, 1}},
                {"vector", range(1, 10), {3, 3, 20, 1}, bindex::sorted_vector, {2, 4, 5, 6, 7, 8, 9, 10}, {0, 2}},
                {"vector emptied", range(1, 5), range(1, 5), bindex::sorted_vector, {}, {0, 5}},
                {"bindex", range(1, 60), range(1, 59), bindex::bindex, {60}, {0, 59}},
            };
            for (const auto &c : cases) {
                test::TestDRAMSpace space;
                U64Morph index = indexOf(space, c.held);
                const Items &expected_after = c.after;
                test::Recorder<std::uint64_t> seen;
                EXPECT_EQ(index.bulkErase(c.input.begin(), c.input.end(), &seen.m_fn), c.result.second) << c.name;
                expectState(space, index, c.form, expected_after);
                // Collected in the order of the held items and compared as a sequence, so the
                // callback has to report erased items in ascending order and once each. Erasing
                // {3, 3, 20, 1} from 1 to 10 reports 1, then 3.
                Items gone;
                for (std::uint64_t h : c.held) {
                    if (std::find(expected_after.begin(), expected_after.end(), h) == expected_after.end()) {
                        gone.push_back(h);
                    }
                }
                EXPECT_EQ(seen.m_seen, gone) << c.name;
            }
        }

        TEST(MorphingBIndexTest, RefusedFormChanges)
        {
            test::TestDRAMSpace space;
            U64Morph vector = indexOf(space, range(1, 5));
            U64Morph tree = indexOf(space, range(1, 49));
            const std::uint64_t items[] = {1, 2, 3, 4};
            for (U64Morph *index : {&vector, &tree}) {
                // Saved along with the items, because a refusal must come before any allocation,
                // release or change of content.
                const auto live = space.liveAllocations();
                const Items before = test::itemsOf(*index);
                // These calls rebuild into small forms, which a large form does not allow whatever
                // number of items is asked for.
                EXPECT_EQ(test::descOf<InternalException>([&] { index->morphToAndErase<bindex::array_2>(1); }),
                          "Operation not allowed\n");
                EXPECT_EQ(test::descOf<InternalException>([&] { index->morphToAndInsert<bindex::array_2>(9); }),
                          "Operation not allowed\n");
                EXPECT_EQ(test::descOf<InternalException>(
                              [&] { index->morphToAndSet<bindex::array_4>(items, items + 4); }),
                          "Operation not allowed\n");
                EXPECT_EQ(test::descOf<InternalException>(
                              [&] { index->morphToAndErase<bindex::itty>(items, items + 4, nullptr); }),
                          "Operation not allowed\n");
                EXPECT_EQ(test::itemsOf(*index), before);
                EXPECT_EQ(space.liveAllocations(), live);
            }
            // Conversion of a sorted vector to its own form is refused, not treated as a call with
            // nothing to do.
            EXPECT_EQ(test::descOf<InternalException>([&] { vector.morphTo<bindex::sorted_vector>(); }),
                      "Operation not allowed\n");
            // The target form is a template argument and must be known at compile time, so the
            // loop picks between two written calls. A b-index refuses both, its own form included,
            // with a message of its own.
            for (auto code : {0, 1}) {
                EXPECT_EQ(test::descOf<InternalException>([&] {
                              if (code == 0) {
                                  tree.morphTo<bindex::sorted_vector>();
                              } else {
                                  tree.morphTo<bindex::bindex>();
                              }
                          }),
                          "Unable to morph from v_bindex (downgrade not supported)\n");
            }
            EXPECT_EQ(test::itemsOf(tree), range(1, 49));
            // A rebuild into a form of another size would read past the items held.
            U64Morph four = indexOf(space, {1, 2, 3, 4});
            // Four items plus one make five, which does not fit an array of two.
            EXPECT_EQ(test::descOf<InternalException>([&] { four.morphToAndInsert<bindex::array_2>(9); }),
                      "Operation not allowed\n");
            // Three items are given for an array of four, so the range and the target size
            // disagree even though the target is the current form.
            EXPECT_EQ(test::descOf<InternalException>([&] { four.morphToAndSet<bindex::array_4>(items, items + 3); }),
                      "Operation not allowed\n");
            EXPECT_EQ(test::itemsOf(four), (Items {1, 2, 3, 4}));
        }

        TEST(MorphingBIndexTest, ConversionsUpAndToEmpty)
        {
            // Covers every small form, both ends of the sorted vector's range, and a b-index well
            // over the limit.
            for (std::size_t n : {0, 1, 2, 3, 4, 5, 48, 700}) {
                const Items items = range(1, n);
                {
                    test::TestDRAMSpace space;
                    U64Morph index = indexOf(space, items);
                    index.morphToEmpty();
                    // Unlike erasing the items one by one, this brings a large form back to empty
                    // and must free all of its allocations.
                    expectState(space, index, bindex::empty, {});
                }
                // From 49 items on, the index is already a b-index and would refuse the
                // conversion.
                if (n <= 48) {
                    test::TestDRAMSpace space;
                    U64Morph index = indexOf(space, items);
                    index.morphTo<bindex::bindex>();
                    expectState(space, index, bindex::bindex, items);
                }
                // Only the small forms convert to a sorted vector; from 5 items on, the index
                // already is one or is past it.
                if (n <= 4) {
                    test::TestDRAMSpace space;
                    U64Morph index = indexOf(space, items);
                    index.morphTo<bindex::sorted_vector>();
                    expectState(space, index, bindex::sorted_vector, items);
                    const auto &table = index.getInterface();
                    // The vector's room is not always the item count: 3 items get room for 4, so 3
                    // and 4 both take 12 + 32 = 44 bytes, and no items get room for 8, which is
                    // 76.
                    EXPECT_EQ(table.SizeOf(table.m_instance), 12u + 8 * (n == 0 ? 8 : n == 3 ? 4 : n));
                }
            }
        }

        // Every form change with the allocator out of room: the old pair still opens the
        // old form with all its items, and nothing of the new form stays allocated.
        TEST(MorphingBIndexTest, FailedAllocationLeavesTheOldForm)
        {
            using Change = std::function<void(U64Morph &)>;
            struct ChangeCase
            {
                const char *name;
                Items held;
                Change change;
            };
            // Each row has to need an allocation, or no error would be raised. Changes that end at
            // one item or none are therefore left out, as those forms have no record.
            const std::vector<ChangeCase> cases = {
                {"insert 1 to 2", {1}, [](U64Morph &i) { i.insert(5); }},
                {"insert 3 to 4", {1, 2, 3}, [](U64Morph &i) { i.insert(5); }},
                {"insert 4 to 5", {1, 2, 3, 4}, [](U64Morph &i) { i.insert(5); }},
                {"insert 48 to 49", range(1, 48), [](U64Morph &i) { i.insert(100); }},
                {"erase 4 to 3", {1, 2, 3, 4}, [](U64Morph &i) { i.erase(2); }},
                {"erase 3 to 2", {1, 2, 3}, [](U64Morph &i) { i.erase(2); }},
                {"morphTo 5", {1, 2, 3, 4}, [](U64Morph &i) { i.morphTo<bindex::sorted_vector>(); }},
                {"morphTo 6 from 4", {1, 2, 3, 4}, [](U64Morph &i) { i.morphTo<bindex::bindex>(); }},
                {"morphTo 6 from 5", range(1, 10), [](U64Morph &i) { i.morphTo<bindex::bindex>(); }},
                {"bulk to 3", {1}, [](U64Morph &i) {
                     const Items in = {7, 8};
                     i.bulkInsertUnique(in.begin(), in.end(), nullptr);
                 }},
                {"bulk to 5", {1, 2}, [](U64Morph &i) {
                     const Items in = {7, 8, 9};
                     i.bulkInsertUnique(in.begin(), in.end(), nullptr);
                 }},
                {"bulk to 6", {1, 2}, [](U64Morph &i) {
                     const Items in = range(10, 60);
                     i.bulkInsertUnique(in.begin(), in.end(), nullptr);
                 }},
                {"bulk erase 4 to 2", {1, 2, 3, 4}, [](U64Morph &i) {
                     // Two of four items go, so the change goes straight from array_4 to array_2,
                     // for which a new, smaller record is needed. Erasing can therefore run out of
                     // memory too.
                     const Items in = {1, 2};
                     i.bulkErase(in.begin(), in.end(), nullptr);
                 }},
            };
            for (const auto &c : cases) {
                test::TestDRAMSpace space;
                U64Morph index = indexOf(space, c.held);
                const auto address = index.getAddress();
                const auto form = index.getIndexType();
                const auto live = space.liveAllocations();
                // Set after the index is built, so that the change under test is the first to meet
                // the full allocator.
                space.m_allocator->m_exhausted = true;
                EXPECT_EQ(test::descOf<InternalException>([&] { c.change(index); }), "Allocator: out of memory\n")
                    << c.name;
                // Lifted before the checks, so that they do not run under the simulated shortage.
                space.m_allocator->m_exhausted = false;
                // Equal lists mean two things: the old record was not freed too early, and no part
                // of the new one was left behind.
                EXPECT_EQ(space.liveAllocations(), live) << c.name;
                EXPECT_EQ(index.getIndexType(), form) << c.name;
                EXPECT_EQ(index.getAddress(), address) << c.name;
                U64Morph reopened(space.m_memspace, address, form);
                EXPECT_EQ(test::itemsOf(reopened), c.held) << c.name;
                // The handle is checked as well as the stored pair, since it could have been
                // switched to the new form before the failure.
                EXPECT_EQ(test::itemsOf(index), c.held) << c.name;
            }
        }

        // The b-index's second allocation fails: what the new form made is freed again.
        TEST(MorphingBIndexTest, PartlyBuiltFormIsFreed)
        {
            // The conversion of five items has to make at least four allocations for all four
            // rounds to raise the error, so the failure strikes at different stages of building
            // the b-index.
            for (std::size_t fail = 0; fail < 4; ++fail) {
                test::TestDRAMSpace space;
                U64Morph index = indexOf(space, range(1, 5));
                const auto live = space.liveAllocations();
                // The position counts from the allocator's first request, so those made during
                // setup are added: after 6 requests and with fail at 2, request number 8, counted
                // from zero, fails.
                space.m_allocator->m_fail_request = space.m_allocator->m_requests.size() + fail;
                EXPECT_EQ(test::descOf<InternalException>([&] { index.morphTo<bindex::bindex>(); }),
                          "Allocator: out of memory\n")
                    << fail;
                space.m_allocator->m_fail_request.reset();
                EXPECT_EQ(space.liveAllocations(), live) << fail;
                EXPECT_EQ(test::itemsOf(index), range(1, 5));
            }
        }

        // A change to a large form is followed by its insert, whose own allocations
        // (growth, new blocks) may fail too: each allocation in turn fails, and the
        // old pair still opens the old form with all its items, nothing else live.
        TEST(MorphingBIndexTest, FailureAfterAFormChangeLeavesTheOldForm)
        {
            using Change = std::function<void(U64Morph &)>;
            struct ChangeCase
            {
                const char *name;
                Items held;
                Change change;
            };
            const auto bulk = [](Items in) {
                // The items are captured by value because the returned function runs long after
                // the parameter is gone.
                return [in](U64Morph &i) { i.bulkInsertUnique(in.begin(), in.end(), nullptr); };
            };
            // Each row moves into a sorted vector or a b-index and then adds items to it, which
            // takes more than one allocation. Ranges up to 600 give the b-index enough items to
            // need further blocks.
            const std::vector<ChangeCase> cases = {
                {"insert 4 to 5", {1, 2, 3, 4}, [](U64Morph &i) { i.insert(5); }},
                {"insert 48 to 49", range(1, 48), [](U64Morph &i) { i.insert(100); }},
                {"bulk 2 to 5", {1, 2}, bulk({7, 8, 9})},
                {"bulk 2 to 6", {1, 2}, bulk(range(10, 600))},
                {"bulk 0 to 6", {}, bulk(range(10, 600))},
                {"bulk 5 to 6", range(1, 10), bulk(range(20, 600))},
            };
            for (const auto &c : cases) {
                std::size_t failures = 0;
                // There is no upper bound because the number of allocations differs between rows.
                // The loop ends at the first k the change does not reach, when it succeeds.
                for (std::size_t k = 0;; ++k) {
                    // A new space and index for each k, so that one failed attempt cannot affect
                    // the next.
                    test::TestDRAMSpace space;
                    U64Morph index = indexOf(space, c.held);
                    const auto address = index.getAddress();
                    const auto form = index.getIndexType();
                    const auto live = space.liveAllocations();
                    space.m_allocator->m_fail_request = space.m_allocator->m_requests.size() + k;
                    bool failed = false;
                    try {
                        c.change(index);
                    } catch (const InternalException &e) {
                        EXPECT_EQ(e.getDesc(), "Allocator: out of memory\n") << c.name << " " << k;
                        failed = true;
                    }
                    // Cleared on both paths, before the old form is opened again.
                    space.m_allocator->m_fail_request.reset();
                    if (!failed) {
                        break;
                    }
                    ++failures;
                    EXPECT_EQ(space.liveAllocations(), live) << c.name << " " << k;
                    EXPECT_EQ(index.getIndexType(), form) << c.name << " " << k;
                    EXPECT_EQ(test::itemsOf(index), c.held) << c.name << " " << k;
                    U64Morph reopened(space.m_memspace, address, form);
                    EXPECT_EQ(test::itemsOf(reopened), c.held) << c.name << " " << k;
                }
                // The first allocation makes the new form; the later ones fill it.
                EXPECT_GE(failures, 2u) << c.name;
            }
        }

        // A callback that throws while a bulk insert fills a new large form: the old
        // form stays, the new one is freed.
        TEST(MorphingBIndexTest, ThrowingCallbackAfterAFormChangeLeavesTheOldForm)
        {
            // With 2 items held, 3 more make 5 and lead to a sorted vector, while 100 more make
            // 102 and lead to a b-index.
            for (const std::size_t count : {3, 100}) {
                test::TestDRAMSpace space;
                const Items held = {1, 2};
                U64Morph index = indexOf(space, held);
                const auto address = index.getAddress();
                const auto live = space.liveAllocations();
                std::size_t seen = 0;
                std::function<void(std::uint64_t)> callback = [&](std::uint64_t) {
                    // Thrown at the second new item, so the new form has been started but cannot
                    // be complete.
                    if (++seen == 2) {
                        throw std::runtime_error("callback");
                    }
                };
                const Items in = range(10, 9 + count);
                // The exception must come out as the type that was thrown and not be turned into
                // one of the index's own.
                EXPECT_THROW(index.bulkInsertUnique(in.begin(), in.end(), &callback), std::runtime_error);
                // The callback's failure is handled like a failed allocation: the new form's
                // records are gone and the old record is still there.
                EXPECT_EQ(space.liveAllocations(), live) << count;
                EXPECT_EQ(index.getIndexType(), bindex::array_2) << count;
                EXPECT_EQ(test::itemsOf(index), held) << count;
                U64Morph reopened(space.m_memspace, address, bindex::array_2);
                EXPECT_EQ(test::itemsOf(reopened), held) << count;
            }
        }

        // A stored pair naming an array form at a missing or too small allocation:
        // every reading entry raises the decode error before a byte of it is mapped.
        TEST(MorphingBIndexTest, ArrayFormAtAShortAllocationIsCorrupt)
        {
            const std::string decode_error = "Data decoding error: corrupt data detected\n";
            struct ShortCase
            {
                std::uint64_t bytes; // 0: no allocation at all
                bindex::type form;
            };
            // Items are 8 bytes each, so array_3 needs 24 bytes and gets 16, and array_4 needs 32
            // and gets 31, one byte short. The last case has no allocation at its address at all.
            for (const ShortCase c : {ShortCase {16, bindex::array_3}, ShortCase {31, bindex::array_4},
                                      ShortCase {0, bindex::array_2}}) {
                test::ExactSpace space;
                const std::uint64_t address =
                    c.bytes == 0 ? std::uint64_t(1) << 20 : std::uint64_t(space.m_memspace.alloc(c.bytes, 0, 0, 0));
                using Op = std::function<void(U64Morph &)>;
                const std::vector<Op> reads = {
                    [](U64Morph &i) {
                        // Room for four items covers the largest array form in these cases.
                        std::uint64_t out[4];
                        i.copyAll(out);
                    },
                    [](U64Morph &i) { i.findExisting(1); },
                    [](U64Morph &i) {
                        std::uint64_t x = 1;
                        i.findOne(x);
                    },
                    [](U64Morph &i) { i.updateExisting(1); },
                    [](U64Morph &i) { i.beginJoin(1); },
                    [](U64Morph &i) { i.insert(9); },
                };
                for (std::size_t r = 0; r < reads.size(); ++r) {
                    // Opening an array form does not look at the record, so the constructor stands
                    // outside the check and the error is expected from the first operation that
                    // reads. Each operation gets its own handle, so none profits from an earlier
                    // one.
                    U64Morph index(space.m_memspace, address, c.form);
                    EXPECT_EQ(test::descOf<IOException>([&] { reads[r](index); }), decode_error)
                        << c.bytes << " " << r;
                }
                // Raising the error is not enough: no mapping may have reached outside an
                // allocation on the way.
                EXPECT_EQ(space.m_prefix->m_stray_mappings.load(), 0) << c.bytes;
            }
            // A record of exactly its N items opens.
            test::ExactSpace space;
            // Three items of 8 bytes fill 24 bytes exactly, the smallest record that array_3
            // accepts. Nothing is written to it, and the items read back as zeros.
            const std::uint64_t address = space.m_memspace.alloc(24, 0, 0, 0);
            U64Morph index(space.m_memspace, address, bindex::array_3);
            EXPECT_EQ(test::itemsOf(index), Items(3, 0));
            EXPECT_EQ(space.m_prefix->m_stray_mappings.load(), 0);
        }

        // A stored pair naming a b-index whose root allocation is missing or cut
        // short: opening raises the decode error without reading past it.
        TEST(MorphingBIndexTest, BIndexFormAtAShortAllocationIsCorrupt)
        {
            for (const std::uint64_t bytes : {0, 8, 25}) {
                test::ExactSpace space;
                const std::uint64_t address =
                    bytes == 0 ? std::uint64_t(1) << 20 : std::uint64_t(space.m_memspace.alloc(bytes, 0, 0, 0));
                // Unlike the array forms, a b-index reads its root while it is being opened, so
                // here the constructor itself must raise the error.
                EXPECT_EQ(test::descOf<IOException>([&] { U64Morph index(space.m_memspace, address, bindex::bindex); }),
                          "Data decoding error: corrupt data detected\n")
                    << bytes;
                EXPECT_EQ(space.m_prefix->m_stray_mappings.load(), 0) << bytes;
            }
            test::TestDRAMSpace space;
            U64Morph made(space.m_memspace, bindex::bindex);
            made.insert(7);
            // A b-index with a whole root opens from the same kind of pair, which shows that the
            // error above comes from the short record.
            U64Morph opened(space.m_memspace, made.getAddress(), bindex::bindex);
            EXPECT_EQ(test::itemsOf(opened), Items {7});
        }

        // CopyAll writes into room for the root's count: a b-index whose blocks hold
        // more items than that count is corrupt, and nothing is written past the room.
        TEST(MorphingBIndexTest, BIndexCopyAllStaysInsideTheCountedRoom)
        {
            test::TestDRAMSpace space;
            U64Morph index = indexOf(space, range(1, 100));
            // Fatal, because the cast below is valid only while the instance really is the b-index
            // form.
            ASSERT_EQ(index.getIndexType(), bindex::bindex);
            auto &form = *static_cast<U64Morph::form_t<6> *>(index.getInterface().m_instance);
            // Only the count in the root is changed; the blocks still hold 100 items, ten times
            // what the count admits.
            form.modify().m_size = 10;
            // Sized as a caller would do it, from the index's own count, so a copy that followed
            // the blocks would run past its end.
            std::vector<std::uint64_t> out(index.size());
            EXPECT_EQ(test::descOf<IOException>([&] { index.copyAll(out.data()); }),
                      "Data decoding error: corrupt data detected\n");
            // With the true count back, the full copy works again, so the refused copy did no
            // damage to the blocks.
            form.modify().m_size = 100;
            out.resize(100);
            EXPECT_EQ(index.copyAll(out.data()), 100u);
            EXPECT_EQ(out, range(1, 100));
        }

        TEST(MorphingBIndexTest, DetachAndSerialTypeId)
        {
            test::TestDRAMSpace space;
            U64Morph index(space.m_memspace);
            // Detaching is refused even for an empty index.
            EXPECT_EQ(test::descOf<InternalException>([&] { index.detach(); }),
                      "Detach not supported by MorphingBIndex\n");
            const std::uint64_t unique = (10ull << 32) | (9u << 16) | 1;
            EXPECT_EQ(MorphingBIndex<UniqueAddress>::getSerialTypeId(), unique);
            // Asked twice on purpose: a repeated call must give the same value as the first.
            EXPECT_EQ(MorphingBIndex<UniqueAddress>::getSerialTypeId(), unique);
            EXPECT_EQ(serial::typeId<MorphingBIndex<UniqueAddress>>(), unique);
            // The id depends on the item type: with 64-bit items the top part is 8 instead of 10,
            // and the rest is unchanged.
            EXPECT_EQ(U64Morph::getSerialTypeId(), (8ull << 32) | (9u << 16) | 1);
        }

        TEST(MorphingBIndexTest, HandlesAreMadeUntyped)
        {
            test::TestDRAMSpace space;
            auto made = make_shared_void<U64Morph>(space.m_memspace);
            // The pointer carries no type, so the caller has to cast back to exactly the type it
            // was made with.
            auto &index = *static_cast<U64Morph *>(made.get());
            index.insert(4);
            AddressType<std::uint64_t> address = index.getAddress();
            bindex::type form = index.getIndexType();
            // Address and form are all that passes from one handle to the other. With one item the
            // form is itty and the address is 4, so the second handle finds its item without
            // reading any record.
            auto opened = make_shared_void<U64Morph>(space.m_memspace, address, form);
            EXPECT_EQ(test::itemsOf(*static_cast<U64Morph *>(opened.get())), Items {4});
        }

    }
}
