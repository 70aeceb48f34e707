/*
 * Checks the persistent matrix from its raw record bytes up to lookups, walks, error texts and a
 * cache built on it. The matrix type has 21 columns, so each row with a secondary item owns a run
 * of 20 slots. Fixed cases come first; later ones compare the matrix with a std::map model or make
 * a chosen allocation fail. The data belongs to the memory space and not to the handle, so several
 * tests open a second matrix at the same address to see what was really stored.
 */
#include "core/collections/vector/VLimitedMatrix.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/collections/vector/LimitedMatrixCache.hpp"
#include "support/ExactAllocator.hpp"
#include "support/expect_throw.hpp"

namespace tvx
{
    namespace
    {

#pragma pack(push, 1)
        // A 6-byte item like a class member's field.
        struct Field
        {
            // Kind and value are packed without padding, which gives 6 bytes instead of the usual
            // 8.
            std::uint16_t m_kind;
            std::uint32_t m_value;

            bool operator==(const Field &other) const
            {
                return m_kind == other.m_kind && m_value == other.m_value;
            }
        };
#pragma pack(pop)

        // VLimitedMatrix refuses item types with an alignment above 1, because items lie unaligned
        // in their blocks.
        static_assert(sizeof(Field) == 6 && alignof(Field) == 1);

        using Matrix = VLimitedMatrix<Field, 21>;
        using Position = Matrix::Position;

        // The kind is derived from the value (42 gives kind 0, 8 gives kind 1), so comparing whole
        // fields also checks that both parts were stored together.
        Field field(std::uint32_t value) { return {static_cast<std::uint16_t>(value % 7), value}; }
        std::uint32_t valueOf(const Field &item) { return item.m_value; }

        // Flattens a full walk into a list, so one comparison checks positions, values and order
        // at once.
        std::vector<std::pair<Position, std::uint32_t>> visits(const Matrix &matrix)
        {
            std::vector<std::pair<Position, std::uint32_t>> result;
            for (auto it = matrix.begin(); it != matrix.end(); ++it) {
                result.emplace_back(it.getPosition(), valueOf(*it));
            }
            return result;
        }

        // Gives each test a memory space of its own. m_memspace refers into m_space and therefore
        // has to be declared after it. TearDown runs when the test body's matrices are already
        // destroyed, so the counter is read with their handles gone.
        class VLimitedMatrixTest : public ::testing::Test
        {
        protected:
            test::ExactSpace m_space;
            Memspace &m_memspace = m_space.m_memspace;

            void TearDown() override { EXPECT_EQ(m_space.m_prefix->m_stray_mappings.load(), 0); }
        };

        TEST_F(VLimitedMatrixTest, NewMatrixRecordAndLookups)
        {
            Matrix matrix(m_memspace);
            EXPECT_EQ(matrix.getItemCount(), 0u);
            EXPECT_EQ(matrix.getRowCount(), 0u);
            EXPECT_FALSE(matrix.tryGet({0, 0}));
            // Row 0 is not reached by the empty column 0, so the answer is nothing and not column
            // 0.
            EXPECT_FALSE(matrix.findUnassignedKey(0));
            EXPECT_TRUE(matrix.begin() == matrix.end());

            // The 50 bytes are two header bytes, three 8-byte addresses at offsets 2, 10 and 18,
            // the item count at 26 and 16 more bytes from 34 on. The numbers are copied out with
            // memcpy because these offsets are not aligned for 64-bit reads.
            const auto bytes = m_space.bytesAt(matrix.getAddress(), 50);
            EXPECT_EQ(bytes[0], 0);
            EXPECT_EQ(bytes[1], 0);
            std::uint64_t column0, index, secondary, count;
            std::memcpy(&column0, bytes.data() + 2, 8);
            std::memcpy(&index, bytes.data() + 10, 8);
            std::memcpy(&secondary, bytes.data() + 18, 8);
            std::memcpy(&count, bytes.data() + 26, 8);
            EXPECT_EQ(count, 0u);
            EXPECT_EQ(std::vector<std::uint8_t>(bytes.begin() + 34, bytes.end()), std::vector<std::uint8_t>(16, 0));
            // Two empty block vectors and an index of capacity 8 (12 + 8 * 12 bytes).
            EXPECT_EQ(m_space.m_allocator->getAllocSize(column0), 34u);
            EXPECT_EQ(m_space.m_allocator->getAllocSize(secondary), 34u);
            EXPECT_EQ(m_space.m_allocator->getAllocSize(index), 108u);
            // The index header: capacity 8 with its low byte first, everything else zero as no row
            // is indexed yet.
            EXPECT_EQ(m_space.bytesAt(index, 12), (std::vector<std::uint8_t> {8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
            EXPECT_EQ(m_space.m_allocator->getAllocSize(matrix.getAddress()), 50u);
        }

        TEST_F(VLimitedMatrixTest, FirstSecondaryItemMakesTheRowAndItsRun)
        {
            Matrix matrix(m_memspace);
            // Row 5 is new, so column 0 first grows to six unset slots. The row then gets the run
            // at base 0, and column 3 lands in slot 0 + 3 - 1 = 2.
            matrix.set({5, 3}, field(42));
            EXPECT_EQ(matrix.getRowCount(), 6u);
            EXPECT_EQ(matrix.getItemCount(), 1u);
            for (unsigned row = 0; row <= 5; ++row) {
                EXPECT_FALSE(matrix.tryGet({row, 0})) << row;
            }
            ASSERT_TRUE(matrix.tryGet({5, 3}));
            EXPECT_EQ(*matrix.tryGet({5, 3}), field(42));
            EXPECT_FALSE(matrix.tryGet({5, 2}));
            // Row 5 holds an item, yet its column 0 is still unset and comes first in the search.
            // Row 6 is past column 0 and has no answer.
            EXPECT_EQ(matrix.findUnassignedKey(5), 0u);
            EXPECT_EQ(matrix.findUnassignedKey(4), 0u);
            EXPECT_FALSE(matrix.findUnassignedKey(6));

            // Row 2's run starts where the secondary vector ended (20), whatever its
            // row; the index stays in row order.
            matrix.set({2, 1}, field(7));
            matrix.set({5, 1}, field(8));
            matrix.set({2, 0}, field(9));
            EXPECT_EQ(matrix.getItemCount(), 4u);
            EXPECT_EQ(visits(matrix), (std::vector<std::pair<Position, std::uint32_t>> {
                                          {{2, 0}, 9}, {{2, 1}, 7}, {{5, 1}, 8}, {{5, 3}, 42}}));
            EXPECT_EQ(matrix.findUnassignedKey(2), 2u);
            EXPECT_EQ(matrix.beginColumn(o_dim2_index_item(2, 20)).getColumn(), 1u);
            // Row 5's run covers slots 0 to 19. The iterator skips the unset column 2 and has to
            // stop at slot 20, which is set but belongs to row 2.
            auto column = matrix.beginColumn(o_dim2_index_item(5, 0));
            EXPECT_EQ(column.getColumn(), 1u);
            EXPECT_EQ(*column, field(8));
            ++column;
            EXPECT_EQ(column.getColumn(), 3u);
            ++column;
            EXPECT_TRUE(column.isEnd());
        }

        TEST_F(VLimitedMatrixTest, SettingTwiceReplacesAndKeepsTheCount)
        {
            Matrix matrix(m_memspace);
            // One position lies in column 0 and one in a run, since set finds out separately for
            // each store whether the slot was already in use. Four calls therefore count as two
            // items.
            for (const Position position : {Position {0, 0}, Position {3, 4}}) {
                matrix.set(position, field(1));
                matrix.set(position, field(2));
                EXPECT_EQ(*matrix.tryGet(position), field(2));
            }
            EXPECT_EQ(matrix.getItemCount(), 2u);
        }

        TEST_F(VLimitedMatrixTest, FullRowHasNoUnassignedKey)
        {
            Matrix matrix(m_memspace);
            matrix.set({1, 0}, field(0));
            for (unsigned column = 1; column <= 20; ++column) {
                // For column 1 the answer comes from the row having no index item yet; from column
                // 2 on it comes from scanning the run.
                EXPECT_EQ(matrix.findUnassignedKey(1), column);
                matrix.set({1, column}, field(column));
            }
            // Column 0 and the 20 secondary slots are set, which leaves no key to offer.
            EXPECT_FALSE(matrix.findUnassignedKey(1));
            EXPECT_EQ(matrix.getItemCount(), 21u);
        }

        TEST_F(VLimitedMatrixTest, NinthIndexedRowMovesTheIndex)
        {
            std::uint64_t address;
            std::uint64_t first_index;
            {
                Matrix matrix(m_memspace);
                address = matrix.getAddress();
                first_index = m_space.u64At(address + 10);
                // Rows 0, 3, up to 21 each add one index item, which fills the initial capacity of
                // 8 exactly, so the index stays where it is.
                for (unsigned row = 0; row < 8; ++row) {
                    matrix.set({row * 3, 1 + row % 20}, field(row));
                }
                EXPECT_EQ(m_space.u64At(address + 10), first_index);
                // The ninth item does not fit, so the index moves and set writes its new address
                // into the record at offset 10.
                matrix.set({100, 20}, field(100));
                EXPECT_NE(m_space.u64At(address + 10), first_index);
                EXPECT_EQ(matrix.getItemCount(), 9u);
            }
            // The first handle is gone, so the index can be found only through the address in the
            // record. Had the move not been written there, the lookups below would not reach the
            // grown index.
            const Matrix reopened(mptr(m_memspace, address));
            for (unsigned row = 0; row < 8; ++row) {
                ASSERT_TRUE(reopened.tryGet({row * 3, 1 + row % 20})) << row;
                EXPECT_EQ(*reopened.tryGet({row * 3, 1 + row % 20}), field(row));
            }
            EXPECT_EQ(*reopened.tryGet({100, 20}), field(100));
            EXPECT_EQ(reopened.getItemCount(), 9u);
            EXPECT_EQ(visits(reopened).size(), 9u);
        }

        TEST_F(VLimitedMatrixTest, AfterDetachTheIndexIsTheOneTheRecordNames)
        {
            Matrix writer(m_memspace);
            for (unsigned row = 0; row < 8; ++row) {
                writer.set({row, 1}, field(row));
            }
            const Matrix reader(mptr(m_memspace, writer.getAddress()));
            // The walk makes the reader use its own index handle while the index still has eight
            // items.
            EXPECT_EQ(visits(reader).size(), 8u);
            // The writer's ninth indexed row moves the index away from where the
            // reader's handle has it.
            writer.set({8, 2}, field(8));
            writer.set({9, 3}, field(9));
            writer.set({9, 0}, field(90));
            // Marks the reader's index handle stale; the next lookup opens the index again at the
            // address the record names by then.
            reader.detach();
            EXPECT_EQ(reader.tryGet({8, 2}), field(8));
            EXPECT_EQ(reader.tryGet({9, 3}), field(9));
            // Row 9 has columns 0 and 3 set, so 1 is the first free one.
            EXPECT_EQ(reader.findUnassignedKey(9), 1u);
            EXPECT_EQ(visits(reader), visits(writer));
            // Eight items from the loop plus the three written after the reader was opened.
            EXPECT_EQ(reader.getItemCount(), 11u);
            // Detached again with nothing changed, it reads the same.
            reader.detach();
            EXPECT_EQ(visits(reader), visits(writer));
        }

        TEST_F(VLimitedMatrixTest, MissingItemsAndColumnsPastTheLimit)
        {
            Matrix matrix(m_memspace);
            matrix.set({1, 2}, field(5));
            struct Case
            {
                Position m_position;
                const char *m_not_found;
            };
            // Column 0 reaches rows 0 and 1 here. The cases are a row past it, an unset slot in an
            // existing run, an unset column-0 slot, the first column past the limit, and a column
            // far past it in a row without a run.
            const std::vector<Case> cases = {
                {{3, 7}, "Index (3,7) not found\n"},  {{1, 7}, "Index (1,7) not found\n"},
                {{1, 0}, "Index (1,0) not found\n"},  {{1, 21}, "Index (1,21) not found\n"},
                {{0, 40}, "Index (0,40) not found\n"},
            };
            for (const Case &c : cases) {
                EXPECT_FALSE(matrix.tryGet(c.m_position));
                EXPECT_EQ(test::descOf<InternalException>([&] { matrix.get(c.m_position); }), c.m_not_found);
            }
            EXPECT_EQ(test::descOf<InternalException>([&] { matrix.modifyItem({3, 7}); }), "Index (3,7) not found\n");
            EXPECT_EQ(test::descOf<InternalException>([&] { matrix.modifyItem({1, 21}); }),
                      "Index (1,21) not found\n");
            // Row 0 exists but has no run. This counts as not found; the other error, item not
            // set, needs a slot to look at.
            EXPECT_EQ(test::descOf<InternalException>([&] { matrix.modifyItem({0, 2}); }), "Index (0,2) not found\n");
            // Writing past the limit has its own text. The column is tested before column 0 or a
            // run can grow, so the count and the walk below are unchanged.
            EXPECT_EQ(test::descOf<InternalException>([&] { matrix.set({1, 21}, field(1)); }),
                      "Index (1,21) out of range\n");
            EXPECT_EQ(matrix.getItemCount(), 1u);
            EXPECT_EQ(visits(matrix), (std::vector<std::pair<Position, std::uint32_t>> {{{1, 2}, 5}}));
        }

        // Stored addresses that are garbage: a record address whose allocation is
        // shorter than the record, and a vector address that names no allocation,
        // are refused at opening instead of read past.
        TEST_F(VLimitedMatrixTest, OpeningRefusesRecordsPastTheirAllocation)
        {
            Matrix matrix(m_memspace);
            matrix.set({1, 2}, field(5));
            // The copied record names the same index and vectors as the original, so a sound copy
            // opens onto the same items.
            const std::vector<std::uint8_t> record = m_space.bytesAt(matrix.getAddress(), 50);
            struct Case
            {
                const char *m_name;
                std::uint64_t m_alloc_size;
                std::size_t m_column0_shift;
            };
            for (const Case &c : std::vector<Case> {{"sound copy", 50, 0},
                                                    {"record cut to 40 bytes", 40, 0},
                                                    {"column-0 address inside a block", 50, 1}}) {
                const std::uint64_t address = m_memspace.alloc(c.m_alloc_size);
                m_memspace.alloc(64);
                std::vector<std::uint8_t> bytes = record;
                // Offset 2 is where the column-0 address starts; a shift of 1 changes its low
                // byte, so that it points one byte past the start of the block.
                bytes[2] = static_cast<std::uint8_t>(bytes[2] + c.m_column0_shift);
                m_space.poke(address, bytes);
                // Kept as a lambda so the same steps run plainly for the sound copy and inside the
                // exception check for the two others. The sound copy shows that the refusals come
                // from the changes made to the record and not from copying it.
                auto open = [&] {
                    const Matrix opened(mptr(m_memspace, address));
                    EXPECT_EQ(opened.get({1, 2}), field(5));
                };
                if (c.m_alloc_size == 50 && c.m_column0_shift == 0) {
                    open();
                } else {
                    EXPECT_EQ(test::descOf<BadAddressException>(open), "Invalid address access\n") << c.m_name;
                }
            }
        }

        TEST_F(VLimitedMatrixTest, ModifyItemWritesInPlace)
        {
            Matrix matrix(m_memspace);
            matrix.set({1, 0}, field(1));
            matrix.set({1, 4}, field(2));
            // Writes through the reference into the stored slot. The kind keeps its old value, so
            // the checks below compare values and not whole fields, and the item count does not
            // move.
            matrix.modifyItem({1, 0}).m_value = 10;
            matrix.modifyItem({1, 4}).m_value = 20;
            EXPECT_EQ(valueOf(matrix.get({1, 0})), 10u);
            EXPECT_EQ(valueOf(matrix.get({1, 4})), 20u);
            EXPECT_EQ(matrix.getItemCount(), 2u);
            // Both positions have a slot that was never set: column 5 in row 1's run, and row 0 of
            // column 0, which came into being when row 1 was written. That is why the error is the
            // one without a position.
            for (const Position unset : {Position {1, 5}, Position {0, 0}}) {
                try {
                    matrix.modifyItem(unset);
                    ADD_FAILURE() << "no throw";
                } catch (const std::runtime_error &e) {
                    EXPECT_STREQ(e.what(), "o_optional_item: item not set");
                }
            }
        }

        TEST_F(VLimitedMatrixTest, IterationOrder)
        {
            Matrix matrix(m_memspace);
            // Written out of order on purpose: row 1 gets the run at base 0 and row 0 the one at
            // base 20, but the walk follows the rows. Row 2 has neither item nor run and is passed
            // over.
            matrix.set({3, 0}, field(4));
            matrix.set({1, 1}, field(3));
            matrix.set({0, 2}, field(2));
            matrix.set({0, 0}, field(1));
            EXPECT_EQ(visits(matrix), (std::vector<std::pair<Position, std::uint32_t>> {
                                          {{0, 0}, 1}, {{0, 2}, 2}, {{1, 1}, 3}, {{3, 0}, 4}}));
            matrix.commit();
            EXPECT_EQ(visits(matrix).size(), 4u);
            matrix.detach();
            // After the detach this lookup reads the vectors and the index afresh.
            EXPECT_EQ(*matrix.tryGet({1, 1}), field(3));
        }

        // A new row whose run cannot be made gets no index item; the next row
        // starts cleanly.
        TEST_F(VLimitedMatrixTest, FailedRunLeavesNoIndexItem)
        {
            Matrix matrix(m_memspace);
            // Makes column 0 reach row 2 beforehand, so the allocation that fails next is the one
            // for the run.
            matrix.set({2, 0}, field(1));
            m_space.m_allocator->failAfter(0);
            EXPECT_EQ(test::descOf<InternalException>([&] { matrix.set({2, 1}, field(2)); }),
                      "Allocator: out of memory\n");
            EXPECT_EQ(matrix.getItemCount(), 1u);
            // Column 0 is set and the row has no index item, which gives column 1.
            EXPECT_EQ(matrix.findUnassignedKey(2), 1u);
            EXPECT_FALSE(matrix.tryGet({2, 1}));
            // Row 1 now takes the run that row 2 failed to get. Had row 2 been indexed before its
            // run existed, both rows would name the same base and share slots.
            matrix.set({1, 3}, field(3));
            matrix.set({2, 1}, field(2));
            EXPECT_EQ(visits(matrix), (std::vector<std::pair<Position, std::uint32_t>> {
                                          {{1, 3}, 3}, {{2, 0}, 1}, {{2, 1}, 2}}));
        }

        // An allocation failing while a new matrix makes its four records frees
        // the ones made before it.
        TEST_F(VLimitedMatrixTest, FailedCreationKeepsNothing)
        {
            // Pass k lets k allocations succeed and fails the next one. Passes 0 to 3 each break a
            // different record; pass 4 outlasts the four allocations and ends the loop.
            for (int passes = 0;; ++passes) {
                test::ExactSpace space;
                const std::size_t baseline = space.m_allocator->liveCount();
                space.m_allocator->failAfter(passes);
                try {
                    Matrix matrix(space.m_memspace);
                } catch (const InternalException &e) {
                    EXPECT_EQ(e.getDesc(), "Allocator: out of memory\n");
                    EXPECT_EQ(space.m_allocator->liveCount(), baseline) << passes;
                    continue;
                }
                EXPECT_EQ(passes, 4);
                // The handle was destroyed at the end of the try block, but a completed matrix
                // keeps its four records.
                EXPECT_EQ(space.m_allocator->liveCount(), baseline + 4);
                break;
            }
        }

        using Model = std::map<Position, std::uint32_t>;

        // Every position of rows 0 .. rows - 1 agrees with the model, and so do the
        // count, the walk and the first unassigned column of each row.
        void expectMatches(const Matrix &matrix, const Model &model, unsigned rows)
        {
            EXPECT_EQ(matrix.getItemCount(), model.size());
            // A std::map keyed by position is ordered by row and then column, the same order as
            // the matrix's walk, so the two lists compare directly.
            std::vector<std::pair<Position, std::uint32_t>> expected(model.begin(), model.end());
            EXPECT_EQ(visits(matrix), expected);
            for (unsigned row = 0; row < rows; ++row) {
                std::optional<unsigned int> unassigned;
                // Runs one column past the last: 21 has to read as empty, and the test below keeps
                // it from being taken for a free column.
                for (unsigned column = 0; column <= 21; ++column) {
                    const auto it = model.find({row, column});
                    const auto item = matrix.tryGet({row, column});
                    if (it == model.end()) {
                        EXPECT_FALSE(item) << row << "," << column;
                        if (!unassigned && column < 21) {
                            unassigned = column;
                        }
                    } else {
                        ASSERT_TRUE(item) << row << "," << column;
                        EXPECT_EQ(*item, field(it->second)) << row << "," << column;
                    }
                }
                // A row that column 0 does not reach has no free column to report, although the
                // model alone would suggest column 0.
                if (row >= matrix.getRowCount()) {
                    unassigned.reset();
                }
                EXPECT_EQ(matrix.findUnassignedKey(row), unassigned) << row;
            }
        }

        TEST_F(VLimitedMatrixTest, RandomSetsAgreeWithAModelBeforeAndAfterReopen)
        {
            // The fixed seed gives the same sequence on each run, so a failure can be repeated.
            std::mt19937 random(16);
            Model model;
            std::uint64_t address;
            unsigned rows = 0;
            {
                Matrix matrix(m_memspace);
                address = matrix.getAddress();
                for (int step = 0; step < 600; ++step) {
                    // Few columns beyond 0 on most rows, so rows with and without runs mix.
                    const unsigned row = random() % 60;
                    // A third of the draws go straight to column 0, and the rest spread over
                    // columns 0 to 20.
                    const unsigned column = random() % 3 == 0 ? 0 : random() % 21;
                    const std::uint32_t value = random();
                    matrix.set({row, column}, field(value));
                    // A repeated position replaces the model's value just as it does in the
                    // matrix, so the model's size stays comparable with the item count.
                    model[{row, column}] = value;
                    // Setting any column makes column 0 reach that row, so the highest row used
                    // plus one has to equal the row count checked at the end.
                    rows = std::max(rows, row + 1);
                    if (step % 100 == 99) {
                        // Checked after steps 99, 199 and so on up to 599; the two extra rows lie
                        // past column 0 and have to read as empty.
                        expectMatches(matrix, model, rows + 2);
                        matrix.commit();
                    }
                }
                EXPECT_EQ(matrix.getRowCount(), rows);
            }
            const Matrix reopened(mptr(m_memspace, address));
            expectMatches(reopened, model, rows + 2);
        }

        // An allocation failing anywhere while a new row gets its run and index
        // item loses nothing stored before and leaves no row sharing slots: the
        // next row is stored cleanly and a reopen sees the same.
        TEST_F(VLimitedMatrixTest, FailuresWhileIndexingANewRowLoseNothing)
        {
            // Each pass starts with a fresh space and moves the failing allocation one further,
            // until the new row is stored without a failure.
            for (int passes = 0;; ++passes) {
                test::ExactSpace space;
                Model model;
                Matrix matrix(space.m_memspace);
                const std::uint64_t first_index = space.u64At(matrix.getAddress() + 10);
                // Eight indexed rows, 0 to 14 in steps of two, fill the index. Row 9 already lies
                // within column 0, so storing it needs a new run and a larger index but no growth
                // of column 0.
                for (unsigned row = 0; row < 8; ++row) {
                    matrix.set({row * 2, 1 + row}, field(row));
                    model[{row * 2, 1 + row}] = row;
                }
                space.m_allocator->failAfter(passes);
                bool failed = false;
                try {
                    matrix.set({9, 4}, field(99));
                    // Reached only when set returned, so after a failure the model still describes
                    // the old state.
                    model[{9, 4}] = 99;
                } catch (const InternalException &e) {
                    EXPECT_EQ(e.getDesc(), "Allocator: out of memory\n");
                    failed = true;
                }
                // A failure armed for a later allocation than the set above needed would still be
                // pending and could hit the sets below.
                space.m_allocator->failAfter(0, 0);
                SCOPED_TRACE(passes);
                expectMatches(matrix, model, 20);
                // Row 3 is another new row and uses column 20, the last slot of its run. If a
                // failure had left row 9 sharing these slots, the comparison with the model would
                // show it.
                matrix.set({3, 20}, field(33));
                // After a failed pass this gives row 9 its run; in the last pass it goes into the
                // run that already holds column 4.
                matrix.set({9, 5}, field(95));
                model[{3, 20}] = 33;
                model[{9, 5}] = 95;
                expectMatches(matrix, model, 20);
                {
                    const Matrix reopened(mptr(space.m_memspace, matrix.getAddress()));
                    expectMatches(reopened, model, 20);
                }
                // Checked here because the fixture's TearDown looks at its own space and not at
                // this local one.
                EXPECT_EQ(space.m_prefix->m_stray_mappings.load(), 0);
                if (!failed) {
                    // The sweep reached past the index's move to a larger record.
                    EXPECT_NE(space.u64At(matrix.getAddress() + 10), first_index);
                    // Shows that at least one pass failed before this one succeeded.
                    EXPECT_GT(passes, 0);
                    break;
                }
            }
        }

        // Puts position and value into one text, such as 2.5:2, so a wrong position shows up as
        // well as a wrong value.
        struct MemberAdapter
        {
            std::string operator()(Position position, const Field &item) const
            {
                return std::to_string(position.first) + "." + std::to_string(position.second) + ":" +
                       std::to_string(item.m_value);
            }
        };

        TEST_F(VLimitedMatrixTest, CacheMirrorsTheMatrix)
        {
            Matrix matrix(m_memspace);
            matrix.set({0, 0}, field(1));
            matrix.set({2, 5}, field(2));
            std::vector<std::string> seen;
            LimitedMatrixCache<Matrix, std::string, MemberAdapter> cache(
                matrix, MemberAdapter(), [&](const std::string &member) { seen.push_back(member); });
            // Building the cache reports the items already stored, in walk order.
            EXPECT_EQ(seen, (std::vector<std::string> {"0.0:1", "2.5:2"}));
            EXPECT_FALSE(cache.refresh());
            matrix.set({1, 0}, field(3));
            // Emptied so that the next check sees just what refresh reports: the new item and not
            // the two reported before.
            seen.clear();
            EXPECT_TRUE(cache.refresh());
            EXPECT_EQ(seen, std::vector<std::string> {"1.0:3"});
            EXPECT_FALSE(cache.refresh());
            matrix.modifyItem({2, 5}).m_value = 9;
            // The item was changed in place and the item count stayed the same, so the test asks
            // for this one position to be read again.
            cache.reload({2, 5});
            EXPECT_EQ(*cache.tryGet({2, 5}), "2.5:9");
            // Row 3 is past column 0, and the matrix's own not-found error reaches the caller of
            // the cache.
            EXPECT_EQ(test::descOf<InternalException>([&] { cache.reload({3, 7}); }), "Index (3,7) not found\n");
        }

    }
}
