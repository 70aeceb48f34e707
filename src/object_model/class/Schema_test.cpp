/*
 * Checks that collected type counts end in the right stored cells, and that storage classes fold
 * into the right type ids. One test replays a table of steps, reading cells through a second
 * matrix over the same address. Others build small cases by hand for missing cells, a growing
 * others list and a type returning to the secondary place. The run tests feed the same values to
 * two schemas in separate memory spaces, one value at a time and as whole instances, and compare
 * the cells. Where the flushes fall matters, as a batch builds on the cells already stored.
 */
#include "object_model/class/Schema.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>
#include <vector>

#include "support/TestDRAMSpace.hpp"
#include "support/expect_throw.hpp"

namespace tvx::object_model
{
    namespace
    {
        constexpr SchemaTypeId NONE_T = 1, STR = 2, INT = 4, FLOAT = 6, DATE = 7, DICT = 15, BOOL = 28;
        // The failure texts further down place FieldID(1) at cell (0,0) and FieldID(66) at (1,1),
        // so these fields span more than one matrix row.
        const FieldID X(1), Y(2), Z(65), W(66);

        enum class Op
        {
            Add,       // `times` values of the type
            Remove,
            Total,     // the class's instance count becomes `times`
            Flush,
            Rollback,
            Reopen,    // a new Schema over the stored cells (with the total function)
            ReopenUnset,
            FlushUnset,  // flush fails: no total function yet
            PostInit,
            Types,     // getAllTypes
            Cell,      // the stored cell
            Primary,   // getPrimaryType
        };

        // One table row. Members an operation does not use keep their defaults, so {Op::Flush} is
        // enough. times is a repeat count for Add and Remove but the new total for Total; type is
        // the type added or removed, or the answer expected from Primary.
        struct Step
        {
            Op op;
            FieldID field {};
            SchemaTypeId type = 0;
            int times = 1;
            std::vector<SchemaTypeId> types {};
            // primary, secondary type, secondary count, others' total
            std::vector<std::uint32_t> cell {};
        };

        // Each step works on what the earlier ones left, so a step put in or taken out can shift
        // the numbers expected after it.
        TEST(SchemaTest, WorkedScenariosReplayed)
        {
            // Worked numbers for X: with a total of 10 and str at 1 + 5 = 6, int has 10 - 6 = 4
            // left, so str takes the primary place and int is stored with 4. When the total drops
            // to 7, str has 7 - 4 = 3, less than int's 4, and they change back with str stored as
            // 3. The int added to W needs no Flush step, because getPrimaryType flushes.
            const std::vector<Step> steps = {
                // Ten instances all holding an int in x.
                {Op::Total, {}, 0, 10},
                {Op::Add, X, INT, 10},
                {Op::Flush},
                {Op::Cell, X, 0, 1, {}, {INT, 0, 0, 0}},
                {Op::Types, X, 0, 1, {INT}},
                // One replaced by a str: the int removal is the primary's, not counted.
                {Op::Remove, X, INT},
                {Op::Add, X, STR},
                {Op::Flush},
                {Op::Cell, X, 0, 1, {}, {INT, STR, 1, 0}},
                {Op::Types, X, 0, 1, {INT, STR}},
                // Six replaced: str becomes primary, int keeps 4.
                {Op::Add, X, STR, 5},
                {Op::Flush},
                {Op::Cell, X, 0, 1, {}, {STR, INT, 4, 0}},
                // A new field set on one instance: implied count is the total.
                {Op::Add, Y, FLOAT},
                {Op::Flush},
                {Op::Cell, Y, 0, 1, {}, {FLOAT, 0, 0, 0}},
                // A first batch of three types counted 5, 3 and 1.
                {Op::Add, Z, INT, 5},
                {Op::Add, Z, STR, 3},
                {Op::Add, Z, BOOL, 1},
                {Op::Flush},
                {Op::Cell, Z, 0, 1, {}, {INT, STR, 3, 1}},
                {Op::Types, Z, 0, 1, {INT, STR, BOOL}},
                // The secondary count falling to 0 promotes the other type.
                {Op::Remove, Z, STR, 3},
                {Op::Flush},
                {Op::Cell, Z, 0, 1, {}, {INT, BOOL, 1, 0}},
                // Added and removed before a flush: nothing pending, nothing written.
                {Op::Add, X, FLOAT},
                {Op::Remove, X, FLOAT},
                {Op::Add, X, 0},
                {Op::Add, X, 31},
                {Op::Flush},
                {Op::Cell, X, 0, 1, {}, {STR, INT, 4, 0}},
                // A changed total rebalances the cells that need a swap.
                {Op::Total, {}, 0, 7},
                {Op::Flush},
                {Op::Cell, X, 0, 1, {}, {INT, STR, 3, 0}},
                {Op::Cell, Z, 0, 1, {}, {INT, BOOL, 1, 0}},
                // A primary None gives way to a present secondary type.
                {Op::Add, W, NONE_T},
                {Op::Flush},
                {Op::Add, W, INT},
                {Op::Primary, W, INT},
                {Op::Cell, W, 0, 1, {}, {NONE_T, INT, 1, 0}},
                // Rollback drops what was added since the flush.
                {Op::Add, X, DATE, 4},
                {Op::Rollback},
                {Op::Flush},
                {Op::Cell, X, 0, 1, {}, {INT, STR, 3, 0}},
                // The counts survive reopening.
                {Op::Reopen},
                {Op::Types, X, 0, 1, {INT, STR}},
                {Op::Types, Z, 0, 1, {INT, BOOL}},
                {Op::Cell, W, 0, 1, {}, {NONE_T, INT, 1, 0}},
                // Pending counts before postInit: the flush fails and keeps them;
                // applied later, they leave int with 7 - 3 - 2 = 2, below str.
                {Op::ReopenUnset},
                {Op::Add, X, DICT, 2},
                {Op::FlushUnset},
                {Op::PostInit},
                {Op::Flush},
                {Op::Cell, X, 0, 1, {}, {STR, INT, 2, 2}},
                {Op::Types, X, 0, 1, {STR, INT, DICT}},
            };

            test::TestDRAMSpace space;
            Memspace &memspace = space.m_memspace;
            // Captured by reference below, so a Total step takes effect when a flush next asks,
            // without touching the schema.
            std::uint32_t total = 0;
            const Schema::TotalFunc count = [&total] { return total; };
            // Optional, so that the reopening steps can destroy the Schema and build another over
            // the same cells.
            std::optional<Schema> schema;
            schema.emplace(memspace, count);
            const std::uint64_t address = schema->getAddress();
            for (std::size_t i = 0; i < steps.size(); ++i) {
                const Step &step = steps[i];
                SCOPED_TRACE("step " + std::to_string(i));
                switch (step.op) {
                    case Op::Add:
                        for (int n = 0; n < step.times; ++n) {
                            schema->add(step.field, step.type);
                        }
                        break;
                    case Op::Remove:
                        for (int n = 0; n < step.times; ++n) {
                            schema->remove(step.field, step.type);
                        }
                        break;
                    case Op::Total: total = static_cast<std::uint32_t>(step.times); break;
                    case Op::Flush: schema->flush(); break;
                    case Op::Rollback: schema->rollback(); break;
                    case Op::Reopen:
                        // The old Schema goes without a flush, so counts still pending would be
                        // lost; the table has none pending at either reopening.
                        schema.reset();
                        schema.emplace(mptr(memspace, address), count);
                        break;
                    case Op::ReopenUnset:
                        schema.reset();
                        schema.emplace(mptr(memspace, address));
                        break;
                    case Op::FlushUnset:
                        // The pending dicts make flush() ask for the total before it writes, so
                        // the failure leaves both cells and counts as they were for the Flush
                        // after PostInit.
                        EXPECT_EQ(test::descOf<InputException>([&] { schema->flush(); }),
                                  "Total count function is not set!\n");
                        break;
                    case Op::PostInit: schema->postInit(count); break;
                    case Op::Types: EXPECT_EQ(schema->getAllTypes(step.field), step.types); break;
                    case Op::Primary: EXPECT_EQ(schema->getPrimaryType(step.field), step.type); break;
                    case Op::Cell: {
                        // Reads what is stored, not what the Schema holds: counts still pending do
                        // not show, so a flushing step has to come first.
                        const Schema::Matrix matrix(mptr(memspace, address));
                        const o_schema cell = matrix.get(Schema::positionOf(step.field));
                        const std::vector<std::uint32_t> seen {cell.m_primary_type, cell.m_secondary.m_type,
                                                               cell.m_secondary.m_count, cell.m_others_total};
                        EXPECT_EQ(seen, step.cell);
                        break;
                    }
                }
            }
        }

        // getType and getAllTypes read the cell with a get() that throws, getPrimaryType with
        // tryGet(), hence two failures and a 0. The failure text names row and column.
        TEST(SchemaTest, FieldWithoutACell)
        {
            test::TestDRAMSpace space;
            Schema schema(space.m_memspace, [] { return 3u; });
            EXPECT_EQ(test::descOf<InternalException>([&] { schema.getType(FieldID(66)); }), "Index (1,1) not found\n");
            EXPECT_EQ(test::descOf<InternalException>([&] { schema.getAllTypes(FieldID(1)); }),
                      "Index (0,0) not found\n");
            EXPECT_EQ(schema.getPrimaryType(FieldID(1)), 0);
        }

        TEST(SchemaTest, OthersListGrowsAndMovesWithTheCell)
        {
            // With a total of 200, str at 20 and the twelve types adding 1 + 2 + ... + 12 = 78,
            // int keeps 200 - 98 = 102 and stays primary; str's 20 stays above the highest other
            // count, 12.
            test::TestDRAMSpace space;
            std::uint32_t total = 200;
            Schema schema(space.m_memspace, [&] { return total; });
            // Twelve types besides the two leading ones: the 8-item list must grow.
            for (int n = 0; n < 50; ++n) {
                schema.add(X, INT);
            }
            for (int n = 0; n < 20; ++n) {
                schema.add(X, STR);
            }
            // Stores int and str as the leading pair first; the types added after this then all go
            // to the others list.
            schema.flush();
            std::vector<SchemaTypeId> others;
            for (SchemaTypeId t = 5; t <= 16; ++t) {
                // Type t is added t - 4 times, from once for 5 to twelve times for 16, so no two
                // counts tie and the order is fixed.
                for (SchemaTypeId n = 0; n < t - 4; ++n) {
                    schema.add(X, t);
                }
                others.push_back(t);
            }
            const std::vector<SchemaTypeId> types = schema.getAllTypes(X);
            ASSERT_EQ(types.size(), 14u);
            EXPECT_EQ(types[0], INT);
            EXPECT_EQ(types[1], STR);
            // Highest count first: 16 was added 12 times.
            EXPECT_EQ(types[2], 16);
            EXPECT_EQ(types[13], 5);
        }

        TEST(SchemaTest, TypeBackInTheSecondaryPlaceIsListedOnce)
        {
            test::TestDRAMSpace space;
            Schema schema(space.m_memspace, [] { return 20u; });
            // Adds for a positive number, removes for a negative one: for -2 the first loop does
            // not run and the second does at n = 0 and -1. Flushing at the end makes each call a
            // batch of one type.
            const auto count = [&](SchemaTypeId type, int times) {
                for (int n = 0; n < times; ++n) {
                    schema.add(X, type);
                }
                for (int n = 0; n > times; --n) {
                    schema.remove(X, type);
                }
                schema.flush();
            };
            // Total 20: int creates the cell and is primary, str fills the free secondary place
            // with 5, and bool goes to the others with 2, leaving int 13.
            count(INT, 10);
            count(STR, 5);
            count(BOOL, 2);
            EXPECT_EQ(schema.getAllTypes(X), (std::vector<SchemaTypeId> {INT, STR, BOOL}));
            // bool keeps a zero-count item in the others list; str leaves the secondary place.
            count(BOOL, -2);
            count(STR, -5);
            EXPECT_EQ(schema.getAllTypes(X), std::vector<SchemaTypeId> {INT});
            // bool fills the empty secondary place while its old item stays listed.
            count(BOOL, 1);
            EXPECT_EQ(schema.getAllTypes(X), (std::vector<SchemaTypeId> {INT, BOOL}));
            // The type that leaves the list for the primary place is listed once too.
            count(BOOL, 12);
            // bool now has 1 + 12 = 13 of 20, leaving int 7, so the two trade places.
            EXPECT_EQ(schema.getType(X), (std::pair<SchemaTypeId, SchemaTypeId> {BOOL, INT}));
            EXPECT_EQ(schema.getAllTypes(X), (std::vector<SchemaTypeId> {BOOL, INT}));
        }

        // The stored cells of the fields, each as (primary, secondary type,
        // secondary count, others' total, all types).
        std::vector<std::vector<std::uint32_t>> cellsOf(Memspace &memspace, Schema &schema,
                                                        const std::vector<FieldID> &fields)
        {
            schema.flush();
            const Schema::Matrix matrix(mptr(memspace, schema.getAddress()));
            std::vector<std::vector<std::uint32_t>> cells;
            for (const FieldID field : fields) {
                const auto cell = matrix.tryGet(Schema::positionOf(field));
                if (!cell) {
                    // An empty row stands for a field without a cell, so two schemas match only if
                    // they lack the same cells.
                    cells.push_back({});
                    continue;
                }
                std::vector<std::uint32_t> seen {cell->m_primary_type, cell->m_secondary.m_type,
                                                 cell->m_secondary.m_count, cell->m_others_total};
                for (const SchemaTypeId type : schema.getAllTypes(field)) {
                    seen.push_back(type);
                }
                cells.push_back(seen);
            }
            return cells;
        }

        // Instances counted in runs leave the cells that counting each value one
        // by one leaves, whatever comes between: single counts up and down (also
        // below 0, where the order of the steps matters), flushes, rollbacks,
        // totals changing.
        TEST(SchemaTest, InstanceRunsMatchValuesCountedOneByOne)
        {
            const std::vector<FieldID> fields = {X, Y, Z, W};
            const std::vector<SchemaTypeId> types = {INT, STR, FLOAT, NONE_T};
            const std::vector<std::vector<Schema::Count>> shapes = {
                {{Schema::positionOf(X), INT}, {Schema::positionOf(Y), STR}, {Schema::positionOf(Z), FLOAT}},
                {{Schema::positionOf(X), INT}, {Schema::positionOf(Y), NONE_T}, {Schema::positionOf(Z), FLOAT}},
                {{Schema::positionOf(X), STR}, {Schema::positionOf(W), INT}},
                {{Schema::positionOf(X), STR}, {Schema::positionOf(Y), FLOAT}},
                {},
            };
            for (unsigned int seed = 1; seed <= 200; ++seed) {
                SCOPED_TRACE("seed " + std::to_string(seed));
                // The standard fixes mt19937's output for a seed, so a failing seed replays the
                // same steps.
                std::mt19937 random(seed);
                test::TestDRAMSpace plain_space;
                test::TestDRAMSpace runs_space;
                std::uint32_t total = 0;
                const Schema::TotalFunc count = [&total] { return total; };
                Schema plain(plain_space.m_memspace, count);
                Schema runs(runs_space.m_memspace, count);
                std::size_t shape = 0;
                for (int step = 0; step < 300; ++step) {
                    // Out of 100: 60 new instances, 20 single counts, 10 comparisons, 5 rollbacks,
                    // 5 new totals.
                    const unsigned int pick = random() % 100;
                    if (pick < 60) {
                        // Mostly the shape before, as one constructor makes them.
                        if (random() % 4 == 0) {
                            shape = random() % shapes.size();
                        }
                        const auto &counts = shapes[shape];
                        for (const Schema::Count &each : counts) {
                            plain.add(FieldID::fromPosition(each.m_position.first, each.m_position.second),
                                      each.m_type);
                        }
                        // The same shape again only raises the repeat count of the held run;
                        // another shape that is not empty settles it first.
                        runs.addInstance(counts.data(), counts.data() + counts.size());
                        ++total;
                    } else if (pick < 80) {
                        const FieldID field = fields[random() % fields.size()];
                        const SchemaTypeId type = types[random() % types.size()];
                        // Three of four single counts are removals, which drives secondary deltas
                        // below 0 and so reaches the pass-by-pass branch of settle().
                        const bool up = random() % 4 == 0;
                        up ? plain.add(field, type) : plain.remove(field, type);
                        // A single count settles the held run before it is collected, keeping the
                        // order that plain has.
                        up ? runs.add(field, type) : runs.remove(field, type);
                    } else if (pick < 90) {
                        // Comparing also flushes both schemas, so this is where batches end.
                        // ASSERT stops at the first difference, as later steps would build on
                        // unequal cells.
                        ASSERT_EQ(cellsOf(plain_space.m_memspace, plain, fields),
                                  cellsOf(runs_space.m_memspace, runs, fields));
                    } else if (pick < 95) {
                        plain.rollback();
                        runs.rollback();
                    } else {
                        // May fall below counts already stored; both schemas read the same
                        // variable and must treat it alike.
                        total = random() % 60;
                    }
                }
                ASSERT_EQ(cellsOf(plain_space.m_memspace, plain, fields), cellsOf(runs_space.m_memspace, runs, fields));
            }
        }

        // A secondary delta below 0 that a run brings back to 0 while another is
        // not 0: counted one by one the cell is still written (and rebalanced to
        // the new total), as when each value comes on its own.
        TEST(SchemaTest, RunThroughANegativeDeltaKeepsTheStepOrder)
        {
            // Both cells start as int with a second type at 4, and X's str delta then stands at
            // -2. Counted singly, it goes -2, -1, 0 while Y's delta is already 1, so X stays in
            // the batch and is rebalanced to the total of 5. Adding 2 at once would bring X to 0
            // with Y still at 0, clear the list and leave X's cell alone.
            test::TestDRAMSpace plain_space;
            test::TestDRAMSpace runs_space;
            std::uint32_t total = 10;
            const Schema::TotalFunc count = [&total] { return total; };
            Schema plain(plain_space.m_memspace, count);
            Schema runs(runs_space.m_memspace, count);
            for (Schema *schema : {&plain, &runs}) {
                for (int n = 0; n < 6; ++n) {
                    schema->add(X, INT);
                    schema->add(Y, INT);
                }
                for (int n = 0; n < 4; ++n) {
                    schema->add(X, STR);
                    schema->add(Y, FLOAT);
                }
                schema->flush();
                // Done after the flush, so that str is known as X's secondary type and the
                // removals land in the secondary deltas.
                schema->remove(X, STR);
                schema->remove(X, STR);
            }
            // X's str count ends at 4 again, which leaves int 5 - 4 = 1: a cell left out of the
            // batch would still show int as primary.
            total = 5;
            const std::vector<Schema::Count> shape = {{Schema::positionOf(X), STR}, {Schema::positionOf(Y), FLOAT}};
            for (int n = 0; n < 2; ++n) {
                plain.add(X, STR);
                plain.add(Y, FLOAT);
                runs.addInstance(shape.data(), shape.data() + shape.size());
            }
            const std::vector<FieldID> fields = {X, Y};
            EXPECT_EQ(cellsOf(plain_space.m_memspace, plain, fields), cellsOf(runs_space.m_memspace, runs, fields));
        }

        TEST(SchemaTypeIdTest, FoldingAndNames)
        {
            EXPECT_EQ(getSchemaTypeId(StorageClass::POOLED_STRING), 2);
            EXPECT_EQ(getSchemaTypeId(StorageClass::STR64), 2);
            EXPECT_EQ(getSchemaTypeId(StorageClass::TVX_SERIALIZED), 23);
            EXPECT_EQ(getSchemaTypeId(StorageClass::OBJECT_LONG_WEAK_REF), 30);
            EXPECT_EQ(getSchemaTypeId(StorageClass::TVX_WEAK_SET), 33);
            // Without a value PACK_2 keeps its own number; the calls with a code see the entry
            // inside.
            EXPECT_EQ(getSchemaTypeId(StorageClass::PACK_2), 29);
            EXPECT_EQ(getSchemaTypeId(StorageClass::PACK_2, 0), 1);
            EXPECT_EQ(getSchemaTypeId(StorageClass::PACK_2, 1), 28);
            EXPECT_EQ(getSchemaTypeId(StorageClass::PACK_2, 2), 28);
            EXPECT_EQ(getSchemaTypeId(StorageClass::PACK_2, 3), 31);
            EXPECT_EQ(getSchemaTypeId(StorageClass::INT64, 99), 4);
            EXPECT_EQ(test::descOf<InputException>([] { getSchemaTypeId(StorageClass::PACK_2, 4); }),
                      "Invalid packed value store: 4\n");
            EXPECT_STREQ(getTypeName(2), "str");
            EXPECT_STREQ(getTypeName(23), "Bytes");
            EXPECT_STREQ(getTypeName(31), "DELETED");
            // Ids in the gaps between the named ones, and two beyond the last, 33 and 246.
            for (SchemaTypeId id : {3, 18, 19, 20, 24, 29, 33, 246}) {
                EXPECT_STREQ(getTypeName(id), "!INVALID") << id;
            }
            EXPECT_EQ(getTypeId(4), bindings::TypeId::INT);
            EXPECT_EQ(getTypeId(21), bindings::TypeId::MEMO_TYPE);
        }

    }
}
