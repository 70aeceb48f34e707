/*
 * Tests the initializers that collect an instance's member values, and the pool that binds them to
 * instance addresses. The common path is to bind an address, set or remove values at (slot,
 * column) locations, read them back through split, and then close, abandon or cancel. Lists of
 * Step records drive the longer cases, and a drop hook records which values an initializer gives
 * up. A closed initializer stays in the pool as a spare for the next instance, so many checks are
 * that nothing of the last one shows through. A prefix has to be chosen before the first value.
 * The last test runs child processes that exit with initializers of the process-wide pool still
 * bound.
 */
#include <gtest/gtest.h>

#include <Python.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "bindings/python/MemoTypeDecoration.hpp"
#include "bindings/python/PyToolkit.hpp"
#include "bindings/python/PyTypeManager.hpp"
#include "core/exception/Exceptions.hpp"
#include "object_model/class/Class.hpp"
#include "object_model/class/ClassFactory.hpp"
#include "object_model/object/ObjectInitializer.hpp"
#include "object_model/object/pack2.hpp"
#include "support/EmbeddedPython.hpp"
#include "support/FixtureDoubles.hpp"
#include "support/PyEval.hpp"
#include "support/TestMemoTypes.hpp"
#include "support/expect_throw.hpp"
#include "workspace/Fixture.hpp"
#include "workspace/GC0.hpp"

namespace tvx::object_model
{
    namespace
    {

        using Location = ObjectInitializer::Location;
        // (slot, storage class, value word) of one collected value.
        using Entry = std::tuple<std::uint32_t, StorageClass, Value>;

        // Base for the tests that need no real class: each test gets its own pool, and
        // ImmutableInitializerTest below reuses it for the other kind of initializer.
        class ObjectInitializerTest : public test::LockedPythonTest
        {
        protected:
            void TearDown() override
            {
                // gtest destroys the members only after TearDown has finished, so the pool is
                // closed by hand while the base class's setup still stands. Some tests leave
                // Python objects in it, and dropping a reference to one needs the interpreter
                // lock.
                m_pool.close();
                test::LockedPythonTest::TearDown();
            }

            // The int stands in for an instance: its address is the key, its value plays no part.
            // Pass a variable that outlives the binding, since the parameter would also accept a
            // temporary whose address is dead after the call. The empty resolver means that no
            // class can be made here.
            ObjectInitializer &add(const int &instance)
            {
                return m_pool.addInitializerFor<ObjectInitializer>(&instance, ClassResolver());
            }

            ObjectInitializerManager m_pool;
        };

        // Every value the split gives, positional (empty slots left out) then indexed.
        std::vector<Entry> split(ObjectInitializer &initializer)
        {
            // getData gives the values in two parts: a dense run in data, whose element i belongs
            // to slot first + i, and a range of entries that carry their own index. Joining both
            // lets a test state its expectation without knowing which part a slot landed in.
            PosVT::Data data;
            std::uint32_t first = 0;
            const auto [begin, end] = initializer.getData(data, first);
            std::vector<Entry> result;
            for (std::size_t i = 0; i < data.size(); ++i) {
                // The dense run has a place for each slot it spans, so a gap shows up as UNDEFINED
                // and must not be taken for a value.
                if (data.m_types[i] != StorageClass::UNDEFINED) {
                    result.emplace_back(first + i, data.m_types[i], data.m_values[i]);
                }
            }
            for (auto it = begin; it != end; ++it) {
                result.emplace_back(it->getIndex(), it->storageClass(), it->value());
            }
            return result;
        }

        enum class Op
        {
            SET,
            REMOVE,
        };

        // One change to an initializer, kept as data so that a case can list its changes and run
        // can replay them. A mask of 0 addresses the whole slot; a packed cell carries the mask of
        // its column.
        struct Step
        {
            Op m_op;
            Location m_location;
            StorageClass m_storage_class;
            Value m_value;
            std::uint64_t m_mask;
            // Of remove.
            bool m_removed = false;
        };

        Step setOf(Location location, StorageClass storage_class, Value value, std::uint64_t mask = 0)
        {
            return {Op::SET, location, storage_class, value, mask};
        }
        // The storage class and value are fillers, since run does not read them for a removal;
        // removed is the answer expected from the initializer.
        Step removeOf(Location location, std::uint64_t mask, bool removed)
        {
            return {Op::REMOVE, location, StorageClass::UNDEFINED, 0, mask, removed};
        }

        // A None or bool in its packed cell, as the attribute hook collects it.
        Step packedOf(Location location, Value code)
        {
            // The value and the mask are built from the same column, so the set touches that
            // column's bits and leaves the other cells of the slot's word alone.
            return setOf(location, StorageClass::PACK_2, pack2::cell(location.second, code),
                         pack2::mask(location.second));
        }
        Step removeCellOf(Location location, bool removed)
        {
            return removeOf(location, pack2::mask(location.second), removed);
        }

        // Replays the steps in order. A wrong answer from remove is recorded without stopping, so
        // the later steps still run and the caller's comparison shows the resulting state as well.
        void run(ObjectInitializer &initializer, const std::vector<Step> &steps)
        {
            for (const auto &step : steps) {
                if (step.m_op == Op::SET) {
                    initializer.set(step.m_location, step.m_storage_class, step.m_value, step.m_mask);
                } else {
                    EXPECT_EQ(initializer.remove(step.m_location, step.m_mask), step.m_removed);
                }
            }
        }

        TEST_F(ObjectInitializerTest, CollectedValuesAsTheSplitSeesThem)
        {
            struct Case
            {
                const char *m_name;
                std::vector<Step> m_steps;
                std::vector<Entry> m_split;
            };
            // The third case leaves the word 0x4: True's bits at column 2 are gone and only None's
            // cell at column 0 remains. In the fourth, the cell removal at {1, 3} names a slot
            // that holds an INT64, so it answers false and the 7 stays. In the last, removing the
            // only cell takes the whole entry away instead of leaving a packed word of 0, and a
            // second removal finds nothing.
            const std::vector<Case> cases = {
                {"1 then 2",
                 {setOf({0, 0}, StorageClass::INT64, 1), setOf({0, 0}, StorageClass::INT64, 2)},
                 {{0, StorageClass::INT64, 2}}},
                {"1, 2, then removed",
                 {setOf({0, 0}, StorageClass::INT64, 1), setOf({0, 0}, StorageClass::INT64, 2),
                  removeOf({0, 0}, 0, true)},
                 {}},
                {"packed True and None, the first removed",
                 {packedOf({3, 2}, pack2::CODE_TRUE), packedOf({3, 0}, pack2::CODE_NONE), removeCellOf({3, 2}, true)},
                 {{3, StorageClass::PACK_2, 0x4}}},
                {"a location never set",
                 {setOf({1, 0}, StorageClass::INT64, 7), removeOf({2, 0}, 0, false),
                  removeCellOf({1, 3}, false)},
                 {{1, StorageClass::INT64, 7}}},
                {"a removed cell removed again",
                 {packedOf({3, 1}, pack2::CODE_FALSE), removeCellOf({3, 1}, true), removeCellOf({3, 1}, false)},
                 {}},
            };
            int instance = 0;
            for (const auto &c : cases) {
                SCOPED_TRACE(c.m_name);
                // The same address is bound in each round, and the close at the end of the round
                // makes the pooled initializer available again, so a case also fails if the one
                // before it left something behind.
                auto &initializer = add(instance);
                run(initializer, c.m_steps);
                EXPECT_EQ(split(initializer), c.m_split);
                // empty() has to follow removals too: a slot that was set and then removed counts
                // as nothing collected.
                EXPECT_EQ(initializer.empty(), c.m_split.empty());
                initializer.close();
            }
        }

        TEST_F(ObjectInitializerTest, AValueReadsBackOnlyAtTheLocationThatWroteIt)
        {
            int instance = 0;
            auto &initializer = add(instance);
            initializer.set({3, 2}, StorageClass::PACK_2, pack2::cell(2, pack2::CODE_TRUE), pack2::mask(2));
            initializer.set({5, 0}, StorageClass::INT64, 9, 0);
            std::pair<StorageClass, Value> out;
            ASSERT_TRUE(initializer.tryGetAt({3, 2}, out));
            // The cell comes back in its place within the word, not shifted down to the bare code:
            // column 2 holding True reads 0x180, which is 6 shifted left by 6 bits.
            EXPECT_EQ(out, std::make_pair(StorageClass::PACK_2, Value {0x180}));
            // Slot 3 holds a word, but column 0 was never written.
            EXPECT_FALSE(initializer.tryGetAt({3, 0}, out));
            ASSERT_TRUE(initializer.tryGetAt({5, 0}, out));
            EXPECT_EQ(out, std::make_pair(StorageClass::INT64, Value {9}));
            // After the removal the location must read as unset, although the slot was written
            // once.
            EXPECT_TRUE(initializer.remove({5, 0}, 0));
            EXPECT_FALSE(initializer.tryGetAt({5, 0}, out));
        }

        // The pooled initializer keeps its location words for the next instance:
        // none of the last instance's locations, near or far, reads for it, also
        // where the new instance holds a value of the same slot.
        TEST_F(ObjectInitializerTest, AReusedInitializerHoldsNoneOfTheLastInstancesLocations)
        {
            const std::vector<Location> marked = {{3, 2}, {0, 20}, {1500, 20}};
            int first = 0;
            int second = 0;
            auto &initializer = add(first);
            for (const Location &at : marked) {
                initializer.set(at, StorageClass::PACK_2, pack2::cell(at.second, pack2::CODE_TRUE),
                                pack2::mask(at.second));
            }
            initializer.close();
            auto &reused = add(second);
            // Fatal on purpose: if the pool handed out another initializer, the checks below would
            // hold trivially on a fresh one and prove nothing about reuse.
            ASSERT_EQ(&reused, &initializer);
            for (const Location &at : marked) {
                reused.set({at.first, 1}, StorageClass::PACK_2, pack2::cell(1, pack2::CODE_FALSE), pack2::mask(1));
            }
            std::pair<StorageClass, Value> out;
            for (const Location &at : marked) {
                SCOPED_TRACE(testing::Message() << at.first << ", " << at.second);
                EXPECT_FALSE(reused.tryGetAt(at, out));
                // Removing with the old column's mask must find nothing and must also leave the
                // new cell in column 1 alone, which the next two checks confirm.
                EXPECT_FALSE(reused.remove(at, pack2::mask(at.second)));
                ASSERT_TRUE(reused.tryGetAt({at.first, 1}, out));
                EXPECT_EQ(out, std::make_pair(StorageClass::PACK_2, pack2::cell(1, pack2::CODE_FALSE)));
            }
        }

        // Counts preset near their limit.
        struct PresetCounts : ObjectInitializer
        {
            using ObjectInitializer::ObjectInitializer;
            // Writes the counts directly, since reaching the limit through incRef would take about
            // four billion calls for each kind.
            void preset(std::uint32_t tags, std::uint32_t objects)
            {
                m_tag_refs = tags;
                m_object_refs = objects;
            }
        };

        TEST_F(ObjectInitializerTest, PendingReferenceCounts)
        {
            int instance = 0;
            auto &initializer = add(instance);
            // incRef answers with the new count of the kind it was asked for. Three calls with
            // true and one with false, mixed, end as the pair (3, 1), tags first.
            EXPECT_EQ(initializer.incRef(true), 1u);
            EXPECT_EQ(initializer.incRef(true), 2u);
            EXPECT_EQ(initializer.incRef(false), 1u);
            EXPECT_EQ(initializer.incRef(true), 3u);
            EXPECT_EQ(initializer.getRefCounts(), std::make_pair(3u, 1u));

            for (const bool is_tag : {true, false}) {
                // Built directly instead of through the pool, because the pool is asked for plain
                // initializers and only this derived type can preset the counts. A new one per
                // round keeps the two kinds apart.
                PresetCounts counts(m_pool, 0, &instance, ClassResolver());
                counts.preset(0xFFFFFFFE, 0xFFFFFFFE);
                // 0xFFFFFFFE goes to 0xFFFFFFFF, the largest value a 32-bit count can hold, and
                // this last step is still allowed.
                EXPECT_EQ(counts.incRef(is_tag), 0xFFFFFFFFu);
                EXPECT_EQ(test::descOf<InternalException>([&] { counts.incRef(is_tag); }),
                          "ObjectInitializer: ref-count overflow\n");
                // The refused call leaves the count at its maximum; had it been added first and
                // checked later, the count would have wrapped to 0.
                EXPECT_EQ(is_tag ? counts.getRefCounts().first : counts.getRefCounts().second, 0xFFFFFFFFu);
            }
        }

        TEST_F(ObjectInitializerTest, WithoutClassOrFixtureTheClassCannotBeResolved)
        {
            int instance = 0;
            bool resolved = false;
            // The resolver takes a fixture, so without one it cannot be run. The flag shows that
            // the errors below come before any call to it, not from its null result.
            auto &initializer = m_pool.addInitializerFor<ObjectInitializer>(&instance, [&](swine_ptr<Fixture> &) {
                resolved = true;
                return std::shared_ptr<Class>();
            });
            const std::string error = "ObjectInitializer: Unable to initialize type because Fixture not set\n";
            EXPECT_EQ(test::descOf<InternalException>([&] { initializer.getClassPtr(); }), error);
            EXPECT_EQ(test::descOf<InternalException>([&] { initializer.getClass(); }), error);
            EXPECT_EQ(test::descOf<InternalException>([&] { initializer.getFixture(); }), error);
            // The try form reports the absence instead of throwing, unlike the three getters
            // above.
            EXPECT_FALSE(initializer.tryGetFixture());
            // Closing never resolves: an instance given no prefix is destroyed so.
            EXPECT_NO_THROW(m_pool.closeAt(initializer.getSlot()));
            EXPECT_FALSE(resolved);
            EXPECT_EQ(m_pool.getActiveCount(), 0u);
        }

        TEST_F(ObjectInitializerTest, TheFixtureOnceChosenStaysUntilValuesCome)
        {
            // Both benches are locals and die before TearDown runs, while the pool is a member and
            // outlives them. That is why this test closes the pool itself at its end.
            test::FixtureBench bench;
            test::FixtureBench other;
            int instance = 0;
            auto &initializer = add(instance);
            EXPECT_TRUE(initializer.trySetFixture(bench.m_fixture));
            // Choosing the same prefix again is accepted as long as no value has been collected.
            EXPECT_TRUE(initializer.trySetFixture(bench.m_fixture));
            EXPECT_EQ(initializer.tryGetFixture(), bench.m_fixture);
            // No class yet: another prefix simply replaces it.
            EXPECT_TRUE(initializer.trySetFixture(other.m_fixture));
            EXPECT_EQ(initializer.tryGetFixture(), other.m_fixture);

            initializer.set({1, 0}, StorageClass::INT64, 1, 0);
            const std::string error = "set_prefix failed: must be called before initializing any object members\n";
            EXPECT_EQ(test::descOf<InputException>([&] { initializer.trySetFixture(other.m_fixture); }), error);
            // Once a value is there, even the prefix already in use is refused. The refusal is an
            // exception, and it leaves the earlier choice in place.
            EXPECT_EQ(test::descOf<InputException>([&] { initializer.trySetFixture(bench.m_fixture); }), error);
            EXPECT_EQ(initializer.tryGetFixture(), other.m_fixture);
            m_pool.close();
        }

        // A lookup changes slot numbers, so a number read earlier may name another instance
        // afterwards. Code that closes or abandons by slot has to ask for the slot right before it
        // does so.
        TEST_F(ObjectInitializerTest, TheLookupMovesTheInstanceAskedForToTheFront)
        {
            int first = 0;
            int second = 0;
            auto &a = add(first);
            auto &b = add(second);
            EXPECT_EQ(a.getSlot(), 0u);
            EXPECT_EQ(b.getSlot(), 1u);
            // Before this call a is at 0 and b at 1; finding b exchanges them. The initializers'
            // own slot numbers must change along with their places in the pool, which is why both
            // views are checked.
            EXPECT_EQ(m_pool.findInitializer(second), &b);
            EXPECT_EQ(m_pool.getAt(0), &b);
            EXPECT_EQ(m_pool.getAt(1), &a);
            EXPECT_EQ(b.getSlot(), 0u);
            EXPECT_EQ(a.getSlot(), 1u);
            // getInitializer reorders in the same way as findInitializer, so a returns to slot 0.
            EXPECT_EQ(&m_pool.getInitializer(first), &a);
            EXPECT_EQ(a.getSlot(), 0u);
            EXPECT_EQ(b.getSlot(), 1u);
            EXPECT_EQ(m_pool.findSlot(&second), 1u);
            // findSlot leaves the slots in place.
            EXPECT_EQ(m_pool.getAt(1), &b);

            int stranger = 0;
            // For an unknown address the two lookups differ: findInitializer answers null,
            // getInitializer throws.
            EXPECT_EQ(m_pool.findInitializer(stranger), nullptr);
            EXPECT_EQ(test::descOf<InternalException>([&] { m_pool.getInitializer(stranger); }),
                      "Initializer not found\n");
        }

        TEST_F(ObjectInitializerTest, SlotsComeInTwoThenDouble)
        {
            int instances[5] = {};
            // Nothing is allocated until the first binding. From there five bindings give the slot
            // counts 2, 2, 4, 4 and 8.
            EXPECT_EQ(m_pool.getSlotCount(), 0u);
            add(instances[0]);
            EXPECT_EQ(m_pool.getSlotCount(), 2u);
            add(instances[1]);
            EXPECT_EQ(m_pool.getSlotCount(), 2u);
            add(instances[2]);
            EXPECT_EQ(m_pool.getSlotCount(), 4u);
            add(instances[3]);
            add(instances[4]);
            EXPECT_EQ(m_pool.getSlotCount(), 8u);
            EXPECT_EQ(m_pool.getActiveCount(), 5u);
            // Slots are made ahead, initializers only when one is bound: there are 8 slots here
            // but 5 initializers.
            EXPECT_EQ(m_pool.getCreatedCount(), 5u);
            // Growing must keep each initializer at its slot and bound to its instance. Binding a
            // new one does not reorder the earlier ones; lookups do that.
            for (std::uint32_t i = 0; i < 5; ++i) {
                EXPECT_EQ(m_pool.getAt(i)->getObject(), &instances[i]);
                EXPECT_EQ(m_pool.getAt(i)->getSlot(), i);
            }
        }

        TEST_F(ObjectInitializerTest, ClosingSlotZeroOfThreeMovesTheLastOneThereAndKeepsASpare)
        {
            int instances[4] = {};
            auto &a = add(instances[0]);
            add(instances[1]);
            auto &c = add(instances[2]);
            // Gives the initializer a value and a count, so that the reset checked below has
            // something to clear.
            a.set({1, 0}, StorageClass::INT64, 5, 0);
            a.incRef(true);
            // The active initializers stay packed at the front: with a, b and c at 0, 1 and 2,
            // closing slot 0 moves c there and puts a at slot 2, just past the two active ones.
            m_pool.closeAt(0);
            EXPECT_EQ(m_pool.getActiveCount(), 2u);
            EXPECT_EQ(m_pool.getAt(0), &c);
            EXPECT_EQ(c.getSlot(), 0u);
            // getAt also reaches the spare behind the active ones, and the reference a stays
            // usable after the close because the pool keeps the object.
            EXPECT_EQ(m_pool.getAt(2), &a);
            EXPECT_TRUE(a.isReset());
            EXPECT_TRUE(a.empty());
            EXPECT_EQ(a.getObject(), nullptr);
            EXPECT_EQ(a.getRefCounts(), std::make_pair(0u, 0u));
            EXPECT_EQ(m_pool.findInitializer(instances[0]), nullptr);

            auto &reused = add(instances[3]);
            // The next binding takes the spare at slot 2 instead of creating a fourth initializer,
            // so the created count stays at 3.
            EXPECT_EQ(&reused, &a);
            EXPECT_FALSE(reused.isReset());
            EXPECT_EQ(reused.getSlot(), 2u);
            EXPECT_EQ(reused.getObject(), &instances[3]);
            EXPECT_EQ(m_pool.getCreatedCount(), 3u);
            EXPECT_EQ(m_pool.getSlotCount(), 4u);

            // Three initializers are active, so 0 to 2 are the valid slots. Slot 3 exists in the
            // allocated four but holds nothing that could be closed.
            EXPECT_EQ(test::descOf<IndexException>([&] { m_pool.closeAt(3); }), "Index out of range: 3\n");
        }

        TEST_F(ObjectInitializerTest, ASpareOfTheOtherKindIsReplaced)
        {
            int instances[2] = {};
            // Leaves a spare of the plain kind at slot 0. An initializer's own close gives its
            // slot back just as closeAt does.
            add(instances[0]).close();
            auto &immutable = m_pool.addInitializerFor<ImmutableObjectInitializer>(&instances[1], ClassResolver());
            EXPECT_EQ(m_pool.getAt(0), &immutable);
            // Still 1: the plain spare made way for the immutable one, it was not kept next to it.
            EXPECT_EQ(m_pool.getCreatedCount(), 1u);
            immutable.close();
            // A spare of the matching kind is reused as it is, so the same object comes back for
            // another instance.
            EXPECT_EQ(&m_pool.addInitializerFor<ImmutableObjectInitializer>(&instances[0], ClassResolver()),
                      &immutable);
        }

        TEST_F(ObjectInitializerTest, CloseEmptiesThePool)
        {
            int instances[3] = {};
            add(instances[0]);
            add(instances[1]);
            // Closed beforehand so that the pool holds a spare as well as two active initializers;
            // close has to drop both sorts.
            add(instances[2]).close();
            m_pool.close();
            EXPECT_EQ(m_pool.getActiveCount(), 0u);
            EXPECT_EQ(m_pool.getCreatedCount(), 0u);
            EXPECT_EQ(m_pool.getSlotCount(), 0u);
            EXPECT_EQ(m_pool.findInitializer(instances[0]), nullptr);
            // A closed pool can be used again and starts from its first allocation of two slots.
            add(instances[0]);
            EXPECT_EQ(m_pool.getSlotCount(), 2u);
        }

        // The drop hook's reports: (fixture, storage class, value word).
        struct Dropped
        {
            // In the order of the hook calls. The fixture pointer serves only to compare identity.
            std::vector<std::tuple<Fixture *, StorageClass, Value>> m_seen;

            ObjectInitializer::DropHook hook()
            {
                // The hook captures this, so the Dropped must outlive any call to it and must not
                // be moved while it is installed.
                return [this](swine_ptr<Fixture> &fixture, StorageClass storage_class, Value value) {
                    m_seen.emplace_back(fixture.get(), storage_class, value);
                };
            }
        };

        TEST_F(ObjectInitializerTest, TheDropHookSeesWhatTheInitializerGivesUpUnstored)
        {
            // How a case ends once its steps have run: closed, abandoned, or read through getData
            // and then closed. Only abandoning hands the values still held to the hook.
            enum class End
            {
                KEEP,
                ABANDON,
                MATERIALIZE,
            };
            struct Case
            {
                const char *m_name;
                std::vector<Step> m_steps;
                End m_end;
                std::vector<std::pair<StorageClass, Value>> m_dropped;
            };
            const auto str = StorageClass::STRING_REF;
            std::vector<Step> past_merge = {setOf({1, 0}, str, 0x100)};
            // Forty sets of other slots, 2 to 41, lie between the two strs of slot 1, so the
            // overwrite meets a value that is far from the latest one collected. The hook must see
            // 0x100 all the same.
            for (std::uint32_t slot = 2; slot < 42; ++slot) {
                past_merge.push_back(setOf({slot, 0}, StorageClass::INT64, slot));
            }
            past_merge.push_back(setOf({1, 0}, str, 0x200));
            // STRING_REF and TVX_BYTES values reach the hook when they are given up; INT64 values
            // and packed cells do not, even when abandoned. Setting DELETED gives up the old value
            // just like another str. The abandoned case sets slot 4 before slot 1 and expects slot
            // 1's value first, so the reports follow the slots and not the order of the sets. The
            // str still held at a plain close is not reported.
            const std::vector<Case> cases = {
                {"a str overwritten",
                 {setOf({1, 0}, str, 0x100), setOf({1, 0}, str, 0x200)},
                 End::KEEP,
                 {{str, 0x100}}},
                {"a str overwritten once merged", past_merge, End::KEEP, {{str, 0x100}}},
                {"a str deleted", {setOf({1, 0}, str, 0x100), setOf({1, 0}, StorageClass::DELETED, 0)}, End::KEEP,
                 {{str, 0x100}}},
                {"a str removed", {setOf({1, 0}, str, 0x100), removeOf({1, 0}, 0, true)}, End::KEEP, {{str, 0x100}}},
                {"a str removed, then set again and overwritten",
                 {setOf({1, 0}, str, 0x100), removeOf({1, 0}, 0, true), setOf({1, 0}, str, 0x200),
                  setOf({1, 0}, str, 0x300)},
                 End::KEEP,
                 {{str, 0x100}, {str, 0x200}}},
                {"strs of two slots, each set once", {setOf({1, 0}, str, 0x100), setOf({2, 0}, str, 0x200)}, End::KEEP,
                 {}},
                {"ints overwritten",
                 {setOf({1, 0}, StorageClass::INT64, 1), setOf({1, 0}, StorageClass::INT64, 2)},
                 End::ABANDON,
                 {}},
                {"packed cells overwritten and removed",
                 {packedOf({3, 0}, pack2::CODE_TRUE), packedOf({3, 0}, pack2::CODE_FALSE), removeCellOf({3, 0}, true)},
                 End::KEEP,
                 {}},
                {"abandoned", {setOf({4, 0}, StorageClass::TVX_BYTES, 0x300), setOf({1, 0}, str, 0x100)}, End::ABANDON,
                 {{str, 0x100}, {StorageClass::TVX_BYTES, 0x300}}},
                {"materialized", {setOf({1, 0}, str, 0x100), setOf({4, 0}, StorageClass::TVX_BYTES, 0x300)},
                 End::MATERIALIZE,
                 {}},
            };
            test::FixtureBench bench;
            int instance = 0;
            for (const auto &c : cases) {
                SCOPED_TRACE(c.m_name);
                Dropped dropped;
                auto &initializer = add(instance);
                // Must come before the steps: trySetFixture throws once a value has been
                // collected, and the hook is to receive this fixture.
                ASSERT_TRUE(initializer.trySetFixture(bench.m_fixture));
                initializer.setDropHook(dropped.hook());
                run(initializer, c.m_steps);
                if (c.m_end == End::ABANDON) {
                    m_pool.abandonAt(initializer.getSlot());
                } else {
                    if (c.m_end == End::MATERIALIZE) {
                        // Called for its effect, not its result: it reads the values out through
                        // getData, as happens when they are stored, and the close must then report
                        // none of them.
                        split(initializer);
                    }
                    initializer.close();
                }
                std::vector<std::pair<StorageClass, Value>> seen;
                for (const auto &[fixture, storage_class, value] : dropped.m_seen) {
                    EXPECT_EQ(fixture, bench.m_fixture.get());
                    seen.emplace_back(storage_class, value);
                }
                // The order counts here, since the reports are compared unsorted.
                EXPECT_EQ(seen, c.m_dropped);
                EXPECT_EQ(m_pool.getActiveCount(), 0u);
            }
        }

        TEST_F(ObjectInitializerTest, AFailingDropHookStillClosesAndReportsEveryValue)
        {
            test::FixtureBench bench;
            int instance = 0;
            auto &initializer = add(instance);
            ASSERT_TRUE(initializer.trySetFixture(bench.m_fixture));
            std::vector<Value> seen;
            // Throws on each call, so the test can tell whether the values after the first failure
            // are still handed over.
            initializer.setDropHook([&](swine_ptr<Fixture> &, StorageClass, Value value) {
                seen.push_back(value);
                throwNow(THROWF(InputException) << "release failed: " << value);
            });
            initializer.set({1, 0}, StorageClass::STRING_REF, 0x100, 0);
            initializer.set({2, 0}, StorageClass::STRING_REF, 0x200, 0);
            // 256 is 0x100, the first value: the first failure is the one that reaches the caller,
            // and the second one, for 0x200, does not replace it.
            EXPECT_EQ(test::descOf<InputException>([&] { m_pool.abandonAt(0); }), "release failed: 256\n");
            EXPECT_EQ(seen, (std::vector<Value> {0x100, 0x200}));
            // The failure comes out only after the work is done: the initializer has been reset
            // and its slot is free.
            EXPECT_EQ(m_pool.getActiveCount(), 0u);
            EXPECT_TRUE(initializer.isReset());
        }

        TEST_F(ObjectInitializerTest, BindingTheSameInstanceAgainAbandonsItsFirstInitializer)
        {
            test::FixtureBench bench;
            int instance = 0;
            int other = 0;
            // A second bound instance makes the active count telling: 2 after the rebinding means
            // that the first initializer was replaced, where 3 would mean that it was left beside
            // the new one.
            add(other);
            auto &first = add(instance);
            ASSERT_TRUE(first.trySetFixture(bench.m_fixture));
            Dropped dropped;
            first.setDropHook(dropped.hook());
            first.set({1, 0}, StorageClass::STRING_REF, 0x100, 0);
            first.incRef(false);

            auto &again = add(instance);
            // The value held by the first initializer is reported as in any abandon, since nothing
            // will store it any more.
            EXPECT_EQ(dropped.m_seen.size(), 1u);
            EXPECT_EQ(m_pool.getActiveCount(), 2u);
            EXPECT_TRUE(again.empty());
            // The incRef made on the first binding does not carry over, and neither does the
            // prefix checked below.
            EXPECT_EQ(again.getRefCounts(), std::make_pair(0u, 0u));
            EXPECT_FALSE(again.tryGetFixture());
            EXPECT_EQ(m_pool.findInitializer(instance), &again);
        }

        // --- atomic sections ---

        // What a pending instance holds, as a cancel is to find it again.
        struct Pending
        {
            // Values, marks and counts are compared together through the defaulted operator==, so
            // a cancel that restores the values but leaves a stale mark or count is noticed.
            std::vector<Entry> m_values;
            std::vector<bool> m_marked;
            std::pair<std::uint32_t, std::uint32_t> m_refs;

            bool operator==(const Pending &) const = default;
        };

        // Covers each location that the cancel test below sets or removes, among them two columns
        // of slot 4 and the far slot 1500. A change at a new location needs an entry here, or its
        // mark goes unchecked.
        const std::vector<Location> WATCHED = {{1, 0}, {2, 0}, {3, 0}, {4, 1}, {4, 2}, {1500, 0}};

        // The result is a copy that does not depend on the initializer, so it can be compared
        // after any number of later changes.
        Pending pendingOf(ObjectInitializer &initializer)
        {
            Pending pending {split(initializer), {}, initializer.getRefCounts()};
            for (const Location &location : WATCHED) {
                pending.m_marked.push_back(initializer.isMarked(location));
            }
            return pending;
        }

        // Sections begun and ended around a pending instance's changes: each cancel
        // finds the state its section began with, nothing reported to the drop
        // hook; an approved section's copy goes, the enclosing one keeps its own.
        TEST_F(ObjectInitializerTest, ACancelPutsBackWhatItsSectionFoundAndReportsNothing)
        {
            const auto str = StorageClass::STRING_REF;
            const std::vector<std::vector<Step>> changes = {
                {setOf({1, 0}, str, 0x100), packedOf({4, 1}, 1), setOf({1500, 0}, StorageClass::INT64, 9)},
                {setOf({1, 0}, str, 0x200), removeOf({3, 0}, 0, true), packedOf({4, 2}, 2), removeCellOf({4, 1}, true)},
                {removeOf({1, 0}, 0, true), setOf({2, 0}, str, 0x300), removeOf({1500, 0}, 0, true)},
            };
            // (section ends after the changes: 'a' approve, 'c' cancel; what is seen after each)
            struct Case
            {
                const char *m_name;
                std::vector<int> m_begins;  // before which change each section begins
                std::vector<char> m_ends;   // innermost first, after every change
                std::vector<int> m_seen;    // index of the state expected after each end
            };
            // The expected numbers index states, where state n is what was there before change n
            // and state 3 is the end. With "both cancelled" the sections begin before changes 1
            // and 2, so the inner cancel gives state 2 and the outer one state 1. With "inner
            // cancelled, outer approved" the inner cancel gives state 1 and the approval changes
            // nothing.
            const std::vector<Case> cases = {
                {"one cancelled", {0}, {'c'}, {0}},
                {"one approved", {0}, {'a'}, {3}},
                {"inner cancelled, outer approved", {0, 1}, {'c', 'a'}, {1, 1}},
                {"inner approved, outer cancelled", {0, 1}, {'a', 'c'}, {3, 0}},
                {"both cancelled", {1, 2}, {'c', 'c'}, {2, 1}},
            };
            test::FixtureBench bench;
            for (const Case &c : cases) {
                SCOPED_TRACE(c.m_name);
                int instance = 0;
                auto &initializer = add(instance);
                ASSERT_TRUE(initializer.trySetFixture(bench.m_fixture));
                Dropped dropped;
                initializer.setDropHook(dropped.hook());
                // Collected before any section begins, so that state 0 is not empty. The second
                // change removes this value, and a cancel has to bring it back.
                initializer.set({3, 0}, str, 0x50, 0);
                initializer.incRef(true);
                std::vector<Pending> states {pendingOf(initializer)};
                std::vector<int> sections;
                for (std::size_t n = 0; n < changes.size(); ++n) {
                    for (std::size_t k = 0; k < c.m_begins.size(); ++k) {
                        if (c.m_begins[k] == static_cast<int>(n)) {
                            // A section is known by an address alone. The element of m_begins
                            // serves as one because it is distinct for each section and stays in
                            // place while the case runs.
                            initializer.saveFor(&c.m_begins[k]);
                            sections.push_back(static_cast<int>(k));
                        }
                    }
                    run(initializer, changes[n]);
                    // Changes the counts as well: the states 0 to 3 hold (1, 0), (2, 0), (2, 1)
                    // and (3, 1), so no two of them are equal even if their values were.
                    initializer.incRef(n % 2 == 0);
                    states.push_back(pendingOf(initializer));
                }
                // Overwrites and removals reported as they came.
                const std::size_t reported = dropped.m_seen.size();
                // The changes give up three strs: 0x100 when it is overwritten, 0x50 when slot 3
                // is removed, and 0x200 when slot 1 is removed.
                EXPECT_GT(reported, 0u);
                for (std::size_t e = 0; e < c.m_ends.size(); ++e) {
                    // Sections end in the reverse order of their beginning, so the one begun last
                    // is taken from the back.
                    const void *section = &c.m_begins[sections.back()];
                    sections.pop_back();
                    if (c.m_ends[e] == 'c') {
                        EXPECT_TRUE(initializer.restoreFor(section));
                        EXPECT_TRUE(initializer.isTakenBack());
                    } else {
                        initializer.dropSavedFrom(section);
                    }
                    // Either way of ending uses up the section's copy, so a second restore under
                    // the same address finds nothing.
                    EXPECT_FALSE(initializer.restoreFor(section));
                    EXPECT_EQ(pendingOf(initializer), states[c.m_seen[e]]) << e;
                }
                // A cancel discards newer values without a call to the hook, so the count taken
                // before the ends still stands.
                EXPECT_EQ(dropped.m_seen.size(), reported);
                // The hook points into this round's Dropped and the pool knows this round's
                // instance, so the initializer is closed before both go out of scope.
                initializer.close();
            }
        }

        TEST_F(ObjectInitializerTest, APoolCancelEmptiesTheInitializersBoundInsideTheSection)
        {
            int before = 0;
            int inside = 0;
            // Only the addresses of these two matter; they name the sections.
            const int outer = 0;
            const int inner = 0;
            auto &kept = add(before);
            kept.set({1, 0}, StorageClass::INT64, 1, 0);
            // Copies the initializers bound at this moment, which is only the first one. The
            // second is bound later and has no copy for the outer section, and that is how the
            // cancel tells it apart.
            m_pool.saveActive(&outer);
            kept.set({2, 0}, StorageClass::INT64, 2, 0);
            auto &made = add(inside);
            made.set({1, 0}, StorageClass::INT64, 3, 0);
            made.incRef(false);
            m_pool.saveActive(&inner);
            made.set({2, 0}, StorageClass::INT64, 4, 0);
            // The inner one approved: the outer one's cancel still finds its own.
            m_pool.dropSavedFrom(&inner);
            // Approving the inner section drops its copies and leaves the current values alone.
            EXPECT_TRUE(m_pool.findInitializer(inside)->isMarked({2, 0}));
            m_pool.takeBackFor(&outer);
            // Slot 2, set inside the outer section, is gone, and slot 1 is back as it was when the
            // section began.
            EXPECT_EQ(split(*m_pool.findInitializer(before)), (std::vector<Entry> {{1, StorageClass::INT64, 1}}));
            // The initializer bound inside the section stays bound to its instance; it is emptied,
            // not closed.
            ObjectInitializer &emptied = *m_pool.findInitializer(inside);
            EXPECT_TRUE(emptied.empty());
            EXPECT_FALSE(emptied.isMarked({1, 0}));
            EXPECT_EQ(emptied.getRefCounts(), std::make_pair(0u, 0u));
            EXPECT_TRUE(emptied.isTakenBack());
            // A later section's copy is its own: the emptied one collects again.
            emptied.set({5, 0}, StorageClass::INT64, 5, 0);
            m_pool.saveActive(&inner);
            emptied.set({6, 0}, StorageClass::INT64, 6, 0);
            m_pool.takeBackFor(&inner);
            EXPECT_EQ(split(emptied), (std::vector<Entry> {{5, StorageClass::INT64, 5}}));
            // Closed, an initializer forgets its copies, and its reuse starts afresh.
            m_pool.saveActive(&outer);
            emptied.close();
            auto &again = add(inside);
            // The mark of having been taken back belongs to the last binding and is cleared with
            // the rest.
            EXPECT_FALSE(again.isTakenBack());
            EXPECT_FALSE(again.restoreFor(&outer));
        }

        // Two sections over an instance that collected a text at 0x100 before the
        // outer one began and one at 0x200 before the inner one: what each way of
        // ending them hands to the drop hook after each end.
        using SeenValues = std::vector<std::pair<StorageClass, Value>>;
        struct SectionEnds
        {
            const char *m_name;
            // Innermost first: 'a' approve, 'c' cancel, 'C' the outer section's
            // cancel, the inner one's frames with it.
            std::vector<char> m_ends;
            std::vector<SeenValues> m_seen;  // reported after each end
        };
        // What the instance held when each section began, in the ascending order that endSections
        // sorts its reports into. 0x100 is in both lists because both sections found it.
        const SeenValues AT_OUTER = {{StorageClass::STRING_REF, 0x100}};
        const SeenValues AT_INNER = {{StorageClass::STRING_REF, 0x100}, {StorageClass::STRING_REF, 0x200}};

        // Each cancel hands over its own section's list, so when both are cancelled 0x100 is
        // reported twice, once per rollback. An approval reports nothing and does not disturb the
        // outer section's copy.
        std::vector<SectionEnds> twoSectionEnds()
        {
            return {
                {"inner cancelled, outer cancelled", {'c', 'c'}, {AT_INNER, AT_OUTER}},
                {"inner cancelled, outer approved", {'c', 'a'}, {AT_INNER, {}}},
                {"inner approved, outer cancelled", {'a', 'c'}, {{}, AT_OUTER}},
                {"both approved", {'a', 'a'}, {{}, {}}},
            };
        }

        // Ends the sections as the case says, checking what the hook saw after each
        // end; then nothing is kept: a later cancel under the same addresses
        // reports nothing.
        void endSections(ObjectInitializerManager &pool, const SectionEnds &c, Dropped &dropped, Fixture *fixture,
                         const int &inner, const int &outer)
        {
            const std::vector<const int *> open = {&inner, &outer};
            for (std::size_t e = 0; e < c.m_ends.size(); ++e) {
                // m_ends runs from the innermost section outwards, so its index matches open. The
                // 'C' case skips the inner section and starts with the outer one.
                const void *section = c.m_ends[e] == 'C' ? open.back() : open[e];
                if (c.m_ends[e] == 'a') {
                    pool.dropSavedFrom(section);
                } else {
                    // Two separate calls, in this order: the first puts back the initializers
                    // still bound, the second hands the copies of those already gone to the hook.
                    // Those values come back only with the rollback, so they can be given up only
                    // after it.
                    pool.takeBackFor(section);
                    pool.dropAbandonedFor(section);
                }
                SeenValues seen;
                for (const auto &[seen_fixture, storage_class, value] : dropped.m_seen) {
                    EXPECT_EQ(seen_fixture, fixture);
                    seen.emplace_back(storage_class, value);
                }
                // Which values are reported is checked, not in which order; the expected lists are
                // ascending.
                std::sort(seen.begin(), seen.end());
                EXPECT_EQ(seen, c.m_seen[e]) << e;
                // Makes the next end's list hold only what that end reported.
                dropped.m_seen.clear();
            }
            pool.dropAbandonedFor(&inner);
            pool.dropAbandonedFor(&outer);
            EXPECT_TRUE(dropped.m_seen.empty());
        }

        // An instance abandoned inside sections begun while it collected: its drop
        // hook let go of what it held then, and each cancel's rollback brings back
        // what it held at that section's begin, owned by no one: the pool hands
        // those values to the hook after the rollback. An approve hands over none.
        TEST_F(ObjectInitializerTest, ACancelAfterAnAbandonHandsWhatItsSectionFoundToTheDropHook)
        {
            const auto str = StorageClass::STRING_REF;
            std::vector<SectionEnds> cases = twoSectionEnds();
            // The outer section is cancelled while the inner one has not ended. One end and one
            // list are expected: the inner section's copy is dropped without a report.
            cases.push_back({"outer cancelled first", {'C'}, {AT_OUTER}});
            test::FixtureBench bench;
            for (const SectionEnds &c : cases) {
                SCOPED_TRACE(c.m_name);
                // The next round may well get the same stack addresses for its sections. That
                // works because endSections leaves nothing kept under them.
                const int outer = 0;
                const int inner = 0;
                int instance = 0;
                auto &initializer = add(instance);
                ASSERT_TRUE(initializer.trySetFixture(bench.m_fixture));
                Dropped dropped;
                initializer.setDropHook(dropped.hook());
                initializer.set({1, 0}, str, 0x100, 0);
                // An INT64 among the strs: it is part of both sections' copies but never shows up
                // in a report.
                initializer.set({3, 0}, StorageClass::INT64, 7, 0);
                m_pool.saveActive(&outer);
                initializer.set({2, 0}, str, 0x200, 0);
                m_pool.saveActive(&inner);
                initializer.set({4, 0}, str, 0x300, 0);
                // Gives up all that the instance holds now, which is three strs: 0x100 and 0x200
                // from before the inner section, and 0x300 from inside it. The copies kept for the
                // sections have to survive this.
                m_pool.abandonAt(*m_pool.findSlot(&instance));
                EXPECT_EQ(dropped.m_seen.size(), 3u);
                // From here on the list holds only what the ends of the sections report.
                dropped.m_seen.clear();
                endSections(m_pool, c, dropped, bench.m_fixture.get(), inner, outer);
            }
        }

        // An instance whose record is made inside sections begun while it
        // collected: the record owns the values, so the close reports none; a
        // cancel's rollback takes the record back and brings back what the values
        // held at that section's begin, owned by no one: the pool hands those to
        // the hook after the rollback. An approve hands over none.
        TEST_F(ObjectInitializerTest, ACancelAfterTheRecordIsMadeHandsWhatItsSectionFoundToTheDropHook)
        {
            const auto str = StorageClass::STRING_REF;
            const std::vector<SectionEnds> cases = twoSectionEnds();
            test::FixtureBench bench;
            for (const SectionEnds &c : cases) {
                SCOPED_TRACE(c.m_name);
                const int outer = 0;
                const int inner = 0;
                int instance = 0;
                auto &initializer = add(instance);
                ASSERT_TRUE(initializer.trySetFixture(bench.m_fixture));
                Dropped dropped;
                initializer.setDropHook(dropped.hook());
                initializer.set({1, 0}, str, 0x100, 0);
                m_pool.saveActive(&outer);
                initializer.set({2, 0}, str, 0x200, 0);
                m_pool.saveActive(&inner);
                initializer.set({3, 0}, str, 0x300, 0);
                // Closed where the test above abandons: the three strs are not reported, yet the
                // copies kept for the open sections must outlast the close.
                initializer.close();
                EXPECT_TRUE(dropped.m_seen.empty());
                // No active initializer is left for the instance, so whatever endSections sees
                // reported comes from the copies the pool kept.
                EXPECT_FALSE(m_pool.findSlot(&instance));
                endSections(m_pool, c, dropped, bench.m_fixture.get(), inner, outer);
            }
        }

        // A section that ended untold (dropped without the interpreter) leaves the
        // copies kept for it; a new section under its address does not hand them on.
        TEST_F(ObjectInitializerTest, ASectionBegunAtTheAddressOfOneEndedUntoldFindsNoAbandonedCopy)
        {
            test::FixtureBench bench;
            const int section = 0;
            int instance = 0;
            auto &initializer = add(instance);
            ASSERT_TRUE(initializer.trySetFixture(bench.m_fixture));
            Dropped dropped;
            initializer.setDropHook(dropped.hook());
            initializer.set({1, 0}, StorageClass::STRING_REF, 0x100, 0);
            m_pool.saveActive(&section);
            m_pool.abandonAt(*m_pool.findSlot(&instance));
            // The one report made by the abandon itself; the check at the end expects no second
            // one.
            ASSERT_EQ(dropped.m_seen.size(), 1u);
            // The same address now names a new section, begun with nothing bound. Copies kept for
            // the earlier one must go here, or the cancel below would report 0x100 again for a
            // section that never saw it.
            m_pool.saveActive(&section);
            m_pool.takeBackFor(&section);
            m_pool.dropAbandonedFor(&section);
            EXPECT_EQ(dropped.m_seen.size(), 1u);
        }

        // --- immutable initializers ---

        class ImmutableInitializerTest : public ObjectInitializerTest
        {
        protected:
            ImmutableObjectInitializer &addImmutable(const int &instance)
            {
                return m_pool.addInitializerFor<ImmutableObjectInitializer>(&instance, ClassResolver());
            }

            // Wraps the new reference that PyUnicode_FromString returns, so the caller holds the
            // text for as long as the wrapper lives.
            static python::py_object text(const char *value) { return python::py_object(PyUnicode_FromString(value)); }
            static std::string strOf(PyObject *text) { return PyUnicode_AsUTF8(text); }
        };

        TEST_F(ImmutableInitializerTest, ALaterValueOfTheSlotSupersedesItsObject)
        {
            int instance = 0;
            auto &initializer = addImmutable(instance);
            // For a str the object itself is kept and the value word is just a 0. It is found
            // through hasObjectAt and objects(), not among the values that split gives.
            initializer.setObject({3, 0}, StorageClass::STRING_REF, 0, text("kept inline"), 0);
            EXPECT_TRUE(initializer.hasObjectAt({3, 0}));
            EXPECT_FALSE(initializer.empty());
            initializer.set({3, 0}, StorageClass::INT64, 7, 0);
            python::py_object out;
            EXPECT_FALSE(initializer.tryGetObjectAt({3, 0}, out));
            // A failed read leaves the output empty, so the superseded text does not slip out
            // through it.
            EXPECT_FALSE(out);
            EXPECT_TRUE(initializer.objects().empty());
            EXPECT_EQ(split(initializer), (std::vector<Entry> {{3, StorageClass::INT64, 7}}));
        }

        TEST_F(ImmutableInitializerTest, ObjectsKeepTheNewestEntryPerSlot)
        {
            int instance = 0;
            auto &initializer = addImmutable(instance);
            python::py_object old_text = text("old");
            // The reference counts show when the initializer lets go of an object: the baseline is
            // taken while only the test holds the text.
            const auto old_refs = Py_REFCNT(old_text.get());
            initializer.setObject({1, 0}, StorageClass::STRING_REF, 0, old_text, 0);
            initializer.setObject({2, 0}, StorageClass::TVX_BYTES, 0,
                                  python::py_object(PyBytes_FromString("bytes")), 0);
            initializer.setObject({1, 0}, StorageClass::STRING_REF, 0, text("new"), 0);
            initializer.setObject({4, 0}, StorageClass::STRING_REF, 0, text("gone"), 0);
            // Removing works for objects as it does for values: true when the location held one,
            // false when it was never set.
            EXPECT_TRUE(initializer.remove({4, 0}, 0));
            EXPECT_FALSE(initializer.remove({5, 0}, 0));
            // Overwriting slot 1 does not release the old text at once. Its entry stays in the
            // list, so one extra reference remains until objects() is called.
            EXPECT_EQ(Py_REFCNT(old_text.get()), old_refs + 1);

            python::py_object out;
            ASSERT_TRUE(initializer.tryGetObjectAt({1, 0}, out));
            EXPECT_EQ(strOf(out.get()), "new");

            // Reduces the four collected entries to two: slot 1 with its newer text and slot 2
            // with the bytes. The older text of slot 1 and the removed slot 4 drop out.
            const auto &objects = initializer.objects();
            ASSERT_EQ(objects.size(), 2u);
            EXPECT_EQ(objects[0].m_location, Location(1, 0));
            EXPECT_EQ(objects[0].m_storage_class, StorageClass::STRING_REF);
            EXPECT_EQ(strOf(objects[0].m_object.get()), "new");
            EXPECT_EQ(objects[1].m_location, Location(2, 0));
            EXPECT_EQ(objects[1].m_storage_class, StorageClass::TVX_BYTES);
            // The superseded object is released by the compaction.
            EXPECT_EQ(Py_REFCNT(old_text.get()), old_refs);
            // Objects and values are kept apart: none of the kept objects appears in the split.
            EXPECT_TRUE(split(initializer).empty());
        }

        TEST_F(ImmutableInitializerTest, AFixedStorageClassGoesToTheValues)
        {
            int instance = 0;
            auto &initializer = addImmutable(instance);
            python::py_object number(PyLong_FromLong(12));
            const auto refs = Py_REFCNT(number.get());
            // INT64 fits in the value word, so the 12 is collected and the object is not kept; its
            // reference count stays as it was.
            initializer.setObject({2, 0}, StorageClass::INT64, 12, number, 0);
            EXPECT_FALSE(initializer.hasObjectAt({2, 0}));
            EXPECT_TRUE(initializer.objects().empty());
            EXPECT_EQ(Py_REFCNT(number.get()), refs);
            EXPECT_EQ(split(initializer), (std::vector<Entry> {{2, StorageClass::INT64, 12}}));
        }

        TEST_F(ImmutableInitializerTest, AnObjectCountsAsCollectedForTheFixture)
        {
            test::FixtureBench bench;
            int instance = 0;
            auto &initializer = addImmutable(instance);
            initializer.setObject({1, 0}, StorageClass::STRING_REF, 0, text("x"), 0);
            // A kept object blocks a change of prefix just like a collected value, although split
            // would show nothing.
            EXPECT_EQ(test::descOf<InputException>([&] { initializer.trySetFixture(bench.m_fixture); }),
                      "set_prefix failed: must be called before initializing any object members\n");
        }

        TEST_F(ImmutableInitializerTest, ClosingReleasesTheObjects)
        {
            int instance = 0;
            python::py_object held = text("held");
            const auto refs = Py_REFCNT(held.get());
            auto &initializer = addImmutable(instance);
            initializer.setObject({1, 0}, StorageClass::STRING_REF, 0, held, 0);
            initializer.close();
            EXPECT_EQ(Py_REFCNT(held.get()), refs);
            auto &again = addImmutable(instance);
            again.setObject({1, 0}, StorageClass::STRING_REF, 0, held, 0);
            // The second way out: closing the whole pool with the object still held must release
            // it as well as closing the single initializer did.
            m_pool.close();
            EXPECT_EQ(Py_REFCNT(held.get()), refs);
        }

        TEST_F(ImmutableInitializerTest, ACancelPutsBackTheObjectsItsSectionFound)
        {
            int instance = 0;
            const int section = 0;
            python::py_object kept = text("kept");
            python::py_object later = text("later");
            const auto kept_refs = Py_REFCNT(kept.get());
            const auto later_refs = Py_REFCNT(later.get());
            auto &initializer = addImmutable(instance);
            initializer.setObject({1, 0}, StorageClass::STRING_REF, 0, kept, 0);
            initializer.saveFor(&section);
            // Overrides the text with a plain value inside the section, so the cancel has to undo
            // a change from object to value as well as drop the new object in slot 2.
            initializer.set({1, 0}, StorageClass::INT64, 7, 0);
            initializer.setObject({2, 0}, StorageClass::STRING_REF, 0, later, 0);
            // Calling objects() compacts the live list, which drops the superseded text from it.
            // The restore below can therefore succeed only from the section's own copy.
            EXPECT_EQ(initializer.objects().size(), 1u);
            ASSERT_TRUE(initializer.restoreFor(&section));
            python::py_object out;
            ASSERT_TRUE(initializer.tryGetObjectAt({1, 0}, out));
            EXPECT_EQ(strOf(out.get()), "kept");
            // Lets go of the test's own extra reference to the kept text; otherwise the count
            // compared at the end would be one too high.
            out = {};
            EXPECT_FALSE(initializer.hasObjectAt({2, 0}));
            EXPECT_TRUE(split(initializer).empty());
            EXPECT_EQ(Py_REFCNT(later.get()), later_refs);
            // Bound inside a cancelled section: every object goes.
            m_pool.takeBackFor(&section);
            // restoreFor has already used up the section's copy, so the pool treats this
            // initializer as one bound inside the section and empties it.
            EXPECT_TRUE(initializer.empty());
            EXPECT_EQ(Py_REFCNT(kept.get()), kept_refs);
        }

        TEST(ImmutableObjectInitializerTest, FixedStorageClasses)
        {
            std::vector<int> fixed;
            // Tries each value a byte can hold, so codes that name no storage class are covered
            // too.
            for (int code = 0; code < 256; ++code) {
                if (ImmutableObjectInitializer::isFixedStorageClass(static_cast<StorageClass>(code))) {
                    fixed.push_back(code);
                }
            }
            // Pins the exact list. A code in it has its value word collected, and for the others
            // the object is kept, as the INT64 and STRING_REF cases above show, so adding a code
            // here changes how immutable objects collect it.
            EXPECT_EQ(fixed, (std::vector<int> {0, 1, 4, 5, 6, 7, 8, 9, 10, 11, 12, 28, 29, 31, 253}));
        }

        // --- classes in two prefixes ---

        // A memo type registered with the type manager; the test's own reference.
        struct MemoType
        {
            MemoType(const char *name, bool singleton)
                : m_type(test::makeTestMemoType(name, test::TestMemoKind::MUTABLE, singleton))
            {
                python::PyToolkit::getTypeManager().addMemoType(
                    m_type, nullptr,
                    python::MemoTypeDecoration(nullptr, nullptr, nullptr, nullptr, {}, {}, nullptr, {}));
            }
            // Gives back the one reference this struct owns. Copying is deleted below because two
            // copies would each give it back.
            ~MemoType() { Py_DECREF(m_type); }
            MemoType(const MemoType &) = delete;
            MemoType &operator=(const MemoType &) = delete;

            PyTypeObject *m_type;
        };

        // A read/write prefix with a collector and a class factory.
        struct ClassPrefix
        {
            explicit ClassPrefix(std::uint64_t uuid) : m_bench(uuid)
            {
                GC0::registerTypes<Class>();
                m_bench.m_fixture->createGC0(m_bench.m_fixture);
                // The fixture holds the factory as a resource, so m_factory is a plain pointer
                // without ownership, usable as long as m_bench lives.
                m_factory = &m_bench.m_fixture->addResourceAs<ClassFactory>(m_bench.m_fixture);
            }

            swine_ptr<Fixture> &fixture() { return m_bench.m_fixture; }

            test::FixtureBench m_bench;
            ClassFactory *m_factory = nullptr;
        };

        class InitializerClassTest : public test::LockedPythonTest
        {
        protected:
            void TearDown() override
            {
                // The initializers here can hold classes of either prefix and resolvers that refer
                // to locals of the test. They are closed before the base class undoes its setup.
                m_pool.close();
                test::LockedPythonTest::TearDown();
            }

            // An initializer whose resolver counts its runs and makes the class in
            // the fixture it is given.
            ObjectInitializer &resolving(const void *instance, MemoType &type, int &calls)
            {
                // Captures the type and the counter by reference, so both must live as long as the
                // resolver may still run. The class is made in whatever fixture is passed in,
                // which lets a test see which prefix was chosen.
                auto resolve = [&type, &calls](swine_ptr<Fixture> &fixture) {
                    ++calls;
                    return getClassFactory(*fixture).getOrCreateType(type.m_type);
                };
                return m_pool.addInitializerFor<ObjectInitializer>(instance, resolve);
            }

            // Two prefixes with different ids, so that a class of the same type can exist in each
            // and be told apart by its fixture.
            ClassPrefix m_home {0x1111};
            ClassPrefix m_other {0x2222};
            // Destroyed first: it holds classes of both prefixes.
            ObjectInitializerManager m_pool;
        };

        TEST_F(InitializerClassTest, TheResolverRunsOnceInTheChosenFixture)
        {
            MemoType type("InitResolved", false);
            int instance = 0;
            int calls = 0;
            auto &initializer = resolving(&instance, type, calls);
            ASSERT_TRUE(initializer.trySetFixture(m_other.fixture()));
            // The first request for the class runs the resolver; the requests after it get the
            // stored result, so the counter ends at 1.
            const auto class_ = initializer.getClassPtr();
            EXPECT_EQ(class_->getFixture(), m_other.fixture());
            EXPECT_EQ(initializer.getClassPtr(), class_);
            EXPECT_EQ(initializer.getClass(), class_.get());
            EXPECT_EQ(initializer.getFixture(), m_other.fixture());
            EXPECT_EQ(initializer.tryGetFixture(), m_other.fixture());
            EXPECT_EQ(calls, 1);
        }

        TEST_F(InitializerClassTest, AnotherPrefixTakesTheInstanceUnlessItsSingletonExistsThere)
        {
            MemoType plain("InitPlain", false);
            MemoType single("InitSingle", true);
            const auto plain_home = m_home.m_factory->getOrCreateType(plain.m_type);
            const auto single_home = m_home.m_factory->getOrCreateType(single.m_type);
            const auto single_other = m_other.m_factory->getOrCreateType(single.m_type);
            // Any valid address will do: what matters is that the class in the other prefix now
            // counts as having its singleton.
            single_other->modify().m_singleton_address = UniqueAddress(0x10000, 5).getValue();
            ASSERT_TRUE(single_other->isExistingSingleton());

            int first = 0;
            auto &refused = m_pool.addInitializerFor<ObjectInitializer>(&first, single_home);
            EXPECT_TRUE(refused.trySetFixture(m_home.fixture()));
            // Refused with false, not with an exception, and the class and prefix stay as they
            // were. A move would bind the instance to a prefix where its singleton already exists.
            EXPECT_FALSE(refused.trySetFixture(m_other.fixture()));
            EXPECT_EQ(refused.tryGetClassPtr(), single_home);
            EXPECT_EQ(refused.tryGetFixture(), m_home.fixture());

            int second = 0;
            auto &moved = m_pool.addInitializerFor<ObjectInitializer>(&second, plain_home);
            // Only the singleton type was given a class in the other prefix above, so the class
            // found there afterwards was made by this move.
            EXPECT_TRUE(moved.trySetFixture(m_other.fixture()));
            const auto plain_other = m_other.m_factory->tryGetExistingType(plain.m_type);
            ASSERT_TRUE(plain_other);
            EXPECT_EQ(moved.getClassPtr(), plain_other);
            EXPECT_EQ(moved.getFixture(), m_other.fixture());
        }

        TEST_F(InitializerClassTest, ClosingGivesTheClassBack)
        {
            MemoType type("InitHeld", false);
            int instance = 0;
            auto class_ = m_home.m_factory->getOrCreateType(type.m_type);
            std::weak_ptr<Class> watch = class_;
            // The pointer is moved in, so the test keeps only the weak one, which does not add to
            // the use count. The count taken next then includes the initializer's share but none
            // of the test's.
            auto &initializer = m_pool.addInitializerFor<ObjectInitializer>(&instance, std::move(class_));
            const auto held = watch.use_count();
            m_pool.closeAt(initializer.getSlot());
            // The closed initializer is still in the pool as a spare, so it can be asked, and it
            // must hold no class any more.
            EXPECT_EQ(initializer.tryGetClassPtr(), nullptr);
            // The factory keeps its classes; the pool gave its reference back.
            EXPECT_EQ(watch.use_count(), held - 1);
        }

        TEST_F(InitializerClassTest, TakingTheClassHandsItOverAndLeavesTheCloseNothingToGiveBack)
        {
            MemoType type("InitTaken", false);
            int instance = 0;
            int calls = 0;
            auto &initializer = resolving(&instance, type, calls);
            ASSERT_TRUE(initializer.trySetFixture(m_other.fixture()));
            // Nothing has asked for the class yet, so takeClass has to resolve it first and then
            // give up the initializer's own pointer.
            const std::shared_ptr<Class> taken = initializer.takeClass();
            ASSERT_TRUE(taken);
            // Resolved in the chosen prefix, once, and no longer the initializer's.
            EXPECT_EQ(taken, m_other.m_factory->tryGetExistingType(type.m_type));
            EXPECT_EQ(calls, 1);
            EXPECT_EQ(initializer.tryGetClassPtr(), nullptr);
            std::weak_ptr<Class> watch = taken;
            const auto held = watch.use_count();
            m_pool.closeAt(initializer.getSlot());
            // The close finds no class to release: the count is the same as before, where a second
            // release would have lowered it.
            EXPECT_EQ(watch.use_count(), held);
            EXPECT_EQ(m_pool.getActiveCount(), 0u);

            // A class given at binding is handed over as it is.
            auto given = m_home.m_factory->getOrCreateType(type.m_type);
            auto &bound = m_pool.addInitializerFor<ObjectInitializer>(&instance, given);
            EXPECT_EQ(bound.takeClass(), given);
            EXPECT_EQ(bound.tryGetClassPtr(), nullptr);
        }

        // An instance bound inside a cancelled section finds its class again by
        // its type, as an instance made without one: the rollback forgets a class
        // made inside the section.
        TEST_F(InitializerClassTest, TakenBackTheClassIsFoundAgainInItsPrefix)
        {
            MemoType type("InitTakenBack", false);
            int instance = 0;
            auto class_ = m_other.m_factory->getOrCreateType(type.m_type);
            auto &initializer = m_pool.addInitializerFor<ObjectInitializer>(&instance, class_);
            initializer.set({1, 0}, StorageClass::INT64, 1, 0);
            // Clears the values and the class pointer but keeps the prefix, and the prefix is what
            // the class is looked up in afterwards.
            initializer.takeBackAll();
            EXPECT_TRUE(initializer.empty());
            EXPECT_EQ(initializer.tryGetClassPtr(), nullptr);
            EXPECT_EQ(initializer.tryGetFixture(), m_other.fixture());
            // No resolver was given at binding, so the class is found through its type; as it
            // still exists in the factory, the same one comes back.
            EXPECT_EQ(initializer.getClassPtr(), class_);
            // A prefix chosen now takes the instance there.
            int second = 0;
            auto &moved = m_pool.addInitializerFor<ObjectInitializer>(&second, class_);
            moved.takeBackAll();
            // With the class forgotten, the prefix can still be changed. The class is then
            // resolved in the new prefix, although the instance was bound with a class of the
            // other one.
            ASSERT_TRUE(moved.trySetFixture(m_home.fixture()));
            EXPECT_EQ(moved.getClassPtr()->getFixture(), m_home.fixture());
        }

        // --- the process-wide pool at exit ---

        // The file in which the objects of a death-test child note their release:
        // the child runs the test again from its start, so the path comes from the
        // parent's process id.
        std::string notesOf(pid_t parent, const char *kind)
        {
            // The parent builds the name from its own process id and the child from its parent's,
            // so both reach the same path. The kind keeps the two runs apart.
            return (std::filesystem::temp_directory_path() /
                    ("tvx-init-exit-" + std::to_string(parent) + "-" + kind))
                .string();
        }

        // Binds two initializers of the process-wide pool, each holding an object
        // that notes its release, and exits without closing the pool.
        [[noreturn]] void exitWithBoundInitializers(const char *kind, bool finalise)
        {
            test::startEmbeddedPython();
            auto gil = PyGILState_Ensure();
            // Each object appends a line when it is released, so the number of lines tells how
            // many releases ran while Python code could still run.
            test::pyExec("class Noted:\n"
                         "    def __init__(self, path): self.path = path\n"
                         "    def __del__(self):\n"
                         "        with open(self.path, 'a') as f: f.write('released\\n')\n");
            const std::string notes = notesOf(getppid(), kind);
            const auto noted = [&] { return python::py_object(test::pyEval("Noted('" + notes + "')")); };
            // Static, so that the addresses stay valid while the pool is torn down during exit.
            static int instances[2];
            auto &immutable = InitManager::instance.addInitializerFor<ImmutableObjectInitializer>(
                &instances[0], ClassResolver());
            immutable.setObject({1, 0}, StorageClass::STRING_REF, 0, noted(), 0);
            // The second object is held by the resolver's capture, not by a collected value, so it
            // is released only when the pool lets go of the resolver itself.
            InitManager::instance.addInitializerFor<ObjectInitializer>(
                &instances[1], [held = noted()](swine_ptr<Fixture> &) { return std::shared_ptr<Class>(); });
            // The exit begins without the interpreter lock held by this thread, so the pool has to
            // see to the lock itself before it releases Python objects.
            PyGILState_Release(gil);
            // Stops the interpreter while the pool still holds both objects, so at exit there is
            // nothing left that could carry out their release.
            if (finalise) {
                test::stopEmbeddedPython();
            }
            // std::exit destroys objects with static storage but not the locals of this function.
            // Status 0 is what the parent checks for, so a crash during the teardown fails the
            // test.
            std::exit(0);
        }

        // The file's text, the file removed.
        std::string takeNotes(const std::string &path)
        {
            std::string text;
            {
                // The inner scope closes the stream before the file is removed. If no object wrote
                // a note there is no file: the stream yields an empty text, and remove simply
                // finds nothing.
                std::ifstream in(path);
                text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
            }
            std::filesystem::remove(path);
            return text;
        }

        TEST(InitManagerExitTest, AtExitThePoolReleasesItsObjectsOnlyWhileTheInterpreterRuns)
        {
            // In this style the child starts the test program anew instead of going on in a fork
            // of a process that may have other threads and a Python state of its own.
            GTEST_FLAG_SET(death_test_style, "threadsafe");
            EXPECT_EXIT(exitWithBoundInitializers("running", false), ::testing::ExitedWithCode(0), "");
            // Two lines: one from the object the immutable initializer kept and one from the
            // object captured by the resolver.
            EXPECT_EQ(takeNotes(notesOf(getpid(), "running")), "released\nreleased\n");
            EXPECT_EXIT(exitWithBoundInitializers("finalised", true), ::testing::ExitedWithCode(0), "");
            // Once the interpreter is finalised neither object may be released, so no note is
            // written, and the child must still exit with status 0.
            EXPECT_EQ(takeNotes(notesOf(getpid(), "finalised")), "");
        }

    }
}
