#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/vspace/v_object.hpp"
#include "object_model/type_name.hpp"
#include "object_model/value/TypedAddress.hpp"
#include "support/FixtureDoubles.hpp"
#include "support/GCTestTypes.hpp"
#include "support/expect_throw.hpp"
#include "workspace/GC0.hpp"
#include "object_model/has_fixture.hpp"

namespace tvx
{
    namespace
    {
        using object_model::StorageClass;
        using object_model::TypedAddress;
        using test::GCCall;
        using test::gcCalls;
        using test::ImmutableTestObject;
        using test::MutableTestObject;

        TEST(TypedAddressTest, PacksTheAddressOfAUniqueAddressWithItsStorageClass)
        {
            const TypedAddress item = object_model::toTypedAddress({UniqueAddress(0x1234, 5), StorageClass::TVX_LIST});
            EXPECT_EQ(item.getValue(), 0x1234u | (std::uint64_t(14) << 50));
            EXPECT_EQ(item.getAddress(), 0x1234u);
            EXPECT_EQ(item.getType(), StorageClass::TVX_LIST);
            EXPECT_FALSE(item.hasSpareBits());

            TypedAddress changed(item.getValue() | (std::uint64_t(1) << 60));
            EXPECT_TRUE(changed.hasSpareBits());
            changed.setAddress(0x99);
            EXPECT_EQ(changed.getAddress(), 0x99u);
            EXPECT_TRUE(changed.hasSpareBits());
            changed.setType(StorageClass::BYTES_ARRAY);
            EXPECT_EQ(changed.getValue(), 0x99u | (std::uint64_t(25) << 50));
        }

        // --- has_fixture ---

        using BoundRecord = has_fixture<v_object<test::o_gc_test>>;

        TEST(HasFixtureTest, ABoundObjectHoldsOneWeakReferenceAndHandsOutStrongOnes)
        {
            test::FixtureBench bench;
            swine_ptr<Fixture> &fixture = bench.m_fixture;
            const auto weak = fixture.weak_count();
            const auto strong = fixture.use_count();
            {
                BoundRecord bound(fixture, static_cast<Memspace &>(*fixture), std::uint16_t(0));
                EXPECT_EQ(fixture.weak_count(), weak + 1);
                EXPECT_EQ(fixture.use_count(), strong);
                {
                    swine_ptr<Fixture> got = bound.getFixture();
                    EXPECT_EQ(got.get(), fixture.get());
                    EXPECT_EQ(fixture.use_count(), strong + 1);
                }
                EXPECT_EQ(fixture.use_count(), strong);
            }
            EXPECT_EQ(fixture.weak_count(), weak);
        }

        TEST(HasFixtureTest, OnceTheFixtureIsGoneTheObjectIsInaccessible)
        {
            test::FixtureBench bench;
            auto bound = std::make_unique<BoundRecord>(bench.m_fixture, static_cast<Memspace &>(*bench.m_fixture),
                                                       std::uint16_t(0));
            bench.m_fixture.reset();
            EXPECT_EQ(test::descOf<InternalException>([&] { bound->getFixture(); }),
                      "Object instance inaccessible\n");
            EXPECT_FALSE(bound->tryGetFixture());
            // The last weak holder frees the fixture's block (the sanitizer sees it otherwise).
            bound.reset();
        }

        TEST(HasFixtureTest, AnObjectBuiltWithoutAFixtureIsUnbound)
        {
            BoundRecord unbound {swine_ptr<Fixture>()};
            EXPECT_EQ(test::descOf<InternalException>([&] { unbound.getFixture(); }),
                      "Object instance inaccessible\n");
        }

        // --- the collector over one fixture ---

        class GC0Test : public ::testing::Test
        {
        protected:
            GC0Test()
            {
                test::registerGCTestTypes();
                gcCalls().clear();
                fixture()->createGC0(fixture());
                m_drop_list = gc0().getAddress();
            }

            swine_ptr<Fixture> &fixture() { return m_bench.m_fixture; }
            GC0 &gc0() { return *fixture()->getGC0(); }
            bool allocated(std::uint64_t address, std::uint8_t realm = 1) const
            {
                return m_bench.m_fixture->isAddressValid(address, realm);
            }
            std::vector<std::uint64_t> dropList()
            {
                std::vector<std::uint64_t> items;
                for (std::uint64_t i = 0; i < gc0().dropListSize(); ++i) {
                    items.push_back(gc0().getItem(i).getValue());
                }
                std::sort(items.begin(), items.end());
                return items;
            }
            static std::uint64_t itemOf(std::uint64_t address, StorageClass storage_class)
            {
                return object_model::toTypedAddress({UniqueAddress(address, 0), storage_class}).getValue();
            }
            // A new fixture over the same prefix with the collector opened at the
            // drop list; instances of the old fixture are orphaned.
            void reopen(bool read_only = false)
            {
                m_bench.m_fixture.reset();
                m_bench.open();
                fixture()->createGC0(fixture(), m_drop_list, read_only);
            }

            test::FixtureBench m_bench;
            std::uint64_t m_drop_list = 0;
        };

        // --- tryRemove ---

        struct TryRemoveCase
        {
            const char *m_name;
            bool m_registered = true;
            bool m_refs = false;
            bool m_no_drop = false;
            bool m_read_only = false;
            bool m_commit_running = false;
            bool m_second_instance = false;
            bool m_dropped = false;
            bool m_listed = false;
        };

        TEST_F(GC0Test, TryRemoveDropsOnlyTheLastUnreferencedInstanceOfAWritableIdleCollector)
        {
            const TryRemoveCase cases[] = {
                {.m_name = "unreferenced", .m_dropped = true},
                {.m_name = "not registered", .m_registered = false},
                {.m_name = "referenced", .m_refs = true},
                {.m_name = "explicit deletion", .m_no_drop = true},
                {.m_name = "read-only collector", .m_read_only = true},
                {.m_name = "commit running", .m_commit_running = true, .m_listed = true},
                {.m_name = "another instance lives", .m_second_instance = true},
            };
            for (const TryRemoveCase &c : cases) {
                SCOPED_TRACE(c.m_name);
                gcCalls().clear();
                std::shared_ptr<GC0> read_only;
                auto object = std::make_unique<MutableTestObject>(fixture());
                const std::uint64_t address = object->address();
                if (c.m_refs) {
                    object->modifyRecord().m_header.incRef(false);
                }
                std::optional<MutableTestObject> second;
                if (c.m_second_instance) {
                    second.emplace(fixture(), address);
                }
                GC0 *target = &gc0();
                if (c.m_read_only) {
                    read_only = std::make_shared<GC0>(fixture(), m_drop_list, true);
                    gc0().erase(object.get());
                    read_only->addImpl<MutableTestObject>(object.get(), false);
                    target = read_only.get();
                } else if (!c.m_registered) {
                    gc0().erase(object.get());
                }
                const std::size_t size = target->size();
                std::unique_ptr<GC0::CommitContext> commit;
                if (c.m_commit_running) {
                    commit = gc0().beginCommit();
                }
                const bool updated_before = fixture()->isUpdated();
                const bool result = target->tryRemove(object.get(), c.m_no_drop);
                EXPECT_EQ(result, c.m_dropped);
                EXPECT_EQ(allocated(address), !c.m_dropped);
                EXPECT_EQ(target->size(), c.m_registered ? size - 1 : size);
                EXPECT_EQ(gcCalls().empty(), !c.m_dropped);
                if (c.m_dropped) {
                    EXPECT_TRUE(fixture()->isUpdated());
                } else {
                    EXPECT_EQ(fixture()->isUpdated(), updated_before);
                }
                if (commit) {
                    commit->commitAllOf({}, nullptr);
                    commit.reset();
                    EXPECT_EQ(dropList(), std::vector<std::uint64_t>{itemOf(address, StorageClass::CALLABLE)});
                    EXPECT_FALSE(gc0().isCommitPending());
                }
                EXPECT_FALSE(target->tryRemove(object.get(), false)) << "a second release is no release";
                if (second) {
                    // The last instance of the record now goes, and with it the object.
                    second.reset();
                    EXPECT_FALSE(allocated(address));
                }
                object.reset();
                if (c.m_refs || c.m_no_drop || c.m_read_only || c.m_commit_running || !c.m_registered) {
                    EXPECT_TRUE(allocated(address));
                }
            }
        }

        // A temporary instance opened beside the one the language side holds (to
        // change the counts, as releasing a member does) never drops the object.
        TEST_F(GC0Test, ATemporaryInstanceBesideAHeldOneLeavesTheObject)
        {
            MutableTestObject target(fixture());
            const std::uint64_t address = target.address();
            test::changeTestRefs(fixture(), address, true);
            test::changeTestRefs(fixture(), address, false);
            EXPECT_TRUE(allocated(address));
            EXPECT_TRUE(gcCalls().empty());
            target.release();
            EXPECT_FALSE(allocated(address));
        }

        // The held instance mapped its record before a temporary one wrote the
        // counts through a copy of the page: its release must see the reference.
        TEST_F(GC0Test, AReleaseSeesAReferenceAddedThroughATemporaryInstance)
        {
            const std::function<std::unique_ptr<MutableTestObject>()> makers[] = {
                // Read in a later transaction than the page's last write.
                [&] {
                    auto held = std::make_unique<MutableTestObject>(fixture());
                    fixture()->commit();
                    EXPECT_FALSE(held->record().m_header.hasRefs());
                    return held;
                },
                // Created in an approved section.
                [&] {
                    fixture()->beginAtomic(nullptr);
                    auto held = std::make_unique<MutableTestObject>(fixture());
                    fixture()->endAtomic(nullptr);
                    return held;
                },
            };
            for (const auto &make : makers) {
                std::unique_ptr<MutableTestObject> held = make();
                const std::uint64_t address = held->address();
                test::changeTestRefs(fixture(), address, true);
                held.reset();
                EXPECT_TRUE(allocated(address));
                MutableTestObject reopened(fixture(), address);
                EXPECT_TRUE(reopened.record().m_header.hasRefs());
                fixture()->commit();
            }
        }

        TEST_F(GC0Test, DroppingReleasesReferencesAndDropsWhatNothingElseHolds)
        {
            auto a = std::make_unique<MutableTestObject>(fixture());
            auto b = std::make_unique<ImmutableTestObject>(fixture());
            MutableTestObject c(fixture());
            a->modifyRecord().m_refs[0] = ImmutableTestObject::refTo(b->address());
            test::changeTestRefs(fixture(), ImmutableTestObject::refTo(b->address()), true);
            a->modifyRecord().m_refs[1] = c.address();
            test::changeTestRefs(fixture(), c.address(), true);
            const std::uint64_t address_a = a->address();
            const std::uint64_t address_b = b->address();
            b.reset();
            EXPECT_TRUE(allocated(address_b)) << "referenced by a";
            gcCalls().clear();
            a.reset();
            EXPECT_EQ(gcCalls(), (std::vector<GCCall>{{'d', address_a, 0}, {'d', address_b, 0x8000}}));
            EXPECT_FALSE(allocated(address_a));
            EXPECT_FALSE(allocated(address_b));
            EXPECT_TRUE(allocated(c.address())) << "still held";
            EXPECT_FALSE(c.record().m_header.hasRefs());
        }

        // --- registration ---

        TEST(GC0RegistryTest, RegisteringAgainChangesNothingAndTheLaterTypeTakesAStorageClass)
        {
            test::registerGCTestTypes();
            const auto state = GC0::getGlobalSharedState();
            const std::size_t size = state->size();
            const GCOps_ID mutable_id = MutableTestObject::m_gc_ops_id;
            EXPECT_EQ(ImmutableTestObject::m_gc_ops_id, mutable_id + 1);
            EXPECT_EQ(test::FlushingTestObject::m_gc_ops_id, mutable_id + 2);
            EXPECT_EQ(test::TypeSlotTestObject::m_gc_ops_id, mutable_id + 3);
            test::registerGCTestTypes();
            EXPECT_EQ(state->size(), size);
            EXPECT_EQ(MutableTestObject::m_gc_ops_id, mutable_id);
            EXPECT_TRUE(state->isRegistered());
            EXPECT_EQ(state->findOps(StorageClass::CALLABLE), ImmutableTestObject::m_gc_ops_id);
            EXPECT_EQ(*state->findAll(StorageClass::CALLABLE),
                      (std::vector<GCOps_ID>{mutable_id, ImmutableTestObject::m_gc_ops_id}));
            EXPECT_EQ(state->findOps(StorageClass::INT64), std::nullopt);
            EXPECT_EQ(state->getTypeInfo(mutable_id + 3).m_slot, 2u);
        }

        TEST(GC0RegistryTest, TheCatalogueKeyOfTheCollectorIsFixed)
        {
            EXPECT_EQ(object_model::get_type_name<GC0>(), "tvx::GC0");
        }

        // --- commits and the drop list ---

        TEST_F(GC0Test, EachCommitListsOnlyWhatItFoundHeldWithoutReferences)
        {
            EXPECT_TRUE(fixture()->commit());
            MutableTestObject held(fixture());
            MutableTestObject referenced(fixture());
            referenced.modifyRecord().m_header.incRef(false);
            EXPECT_TRUE(fixture()->commit());
            EXPECT_EQ(dropList(), std::vector<std::uint64_t>{itemOf(held.address(), StorageClass::CALLABLE)});
            // Nothing written: the list is emptied, and an empty list stays unwritten.
            EXPECT_TRUE(fixture()->commit());
            EXPECT_TRUE(dropList().empty());
            EXPECT_FALSE(fixture()->commit());
            referenced.modifyRecord().m_header.decRef(false);
            EXPECT_TRUE(fixture()->commit());
            EXPECT_EQ(dropList(), std::vector<std::uint64_t>{itemOf(referenced.address(), StorageClass::CALLABLE)});
        }

        // A commit reads a written instance's counts through the mapping it holds:
        // a reference added or taken away through a temporary instance just
        // before must show, whatever the held instance mapped since its write.
        TEST_F(GC0Test, ACommitSeesTheCountsATemporaryInstanceLeftJustBefore)
        {
            const auto write = [](MutableTestObject &held) { held.modifyRecord().m_refs[3] = 0; };
            const std::pair<const char *, std::function<void(MutableTestObject &)>> setups[] = {
                {"written in this transaction", write},
                {"written, then read inside an approved section",
                 [&](MutableTestObject &held) {
                     write(held);
                     fixture()->beginAtomic(nullptr);
                     // Mapped for reading only: the section's start let the write mapping go.
                     const std::uint64_t ref = held.record().m_refs[3];
                     EXPECT_EQ(ref, 0u);
                     fixture()->endAtomic(nullptr);
                 }},
                {"written inside an approved section",
                 [&](MutableTestObject &held) {
                     fixture()->beginAtomic(nullptr);
                     write(held);
                     fixture()->endAtomic(nullptr);
                 }},
                {"written before a section, its page written inside",
                 [&](MutableTestObject &held) {
                     write(held);
                     fixture()->beginAtomic(nullptr);
                     MutableTestObject neighbour(fixture());
                     fixture()->endAtomic(nullptr);
                 }},
            };
            for (const auto &[name, setup] : setups) {
                MutableTestObject held(fixture());
                const std::uint64_t item = itemOf(held.address(), StorageClass::CALLABLE);
                ASSERT_TRUE(fixture()->commit());
                ASSERT_EQ(dropList(), std::vector<std::uint64_t>{item}) << name;
                // Referenced through another handle after the held one's last write.
                setup(held);
                test::changeTestRefs(fixture(), held.address(), true);
                ASSERT_TRUE(fixture()->commit());
                EXPECT_TRUE(dropList().empty()) << name;
                // And let go through another handle: listed again.
                setup(held);
                test::changeTestRefs(fixture(), held.address(), false);
                ASSERT_TRUE(fixture()->commit());
                EXPECT_EQ(dropList(), std::vector<std::uint64_t>{item}) << name;
                held.release();
                ASSERT_TRUE(fixture()->commit());
            }
        }

        // An instance written again while the commit runs (the commit of another
        // instance wrote it) is committed again: no write mapping outlives the
        // commit, so the next write lands in the next transaction.
        TEST_F(GC0Test, AnInstanceWrittenByTheCommitOfAnotherIsCommittedAgain)
        {
            MutableTestObject a(fixture());
            MutableTestObject b(fixture());
            a.modifyRecord().m_refs[0] = 1;
            b.modifyRecord().m_refs[0] = 1;
            const std::uint64_t b_address = b.address();
            test::gcCommitHook() = [&](std::uint64_t address) {
                if (address == b_address) {
                    a.modifyRecord().m_refs[1] = 7;
                }
            };
            ASSERT_TRUE(fixture()->commit());
            test::gcCommitHook() = nullptr;
            EXPECT_EQ(a.getFlags() & vtypeless::RESOURCE_WRITE, 0);
            a.modifyRecord().m_refs[2] = 9;
            ASSERT_TRUE(fixture()->commit());
            const std::uint64_t a_address = a.address();
            m_bench.m_fixture.reset();
            a.release();
            b.release();
            reopen();
            MutableTestObject opened(fixture(), a_address);
            // By value: the record is packed.
            const std::uint64_t written_by_commit = opened.record().m_refs[1];
            const std::uint64_t written_after = opened.record().m_refs[2];
            EXPECT_EQ(written_by_commit, 7u);
            EXPECT_EQ(written_after, 9u);
            // The words name no objects: nothing for the drop to release.
            for (unsigned i = 0; i < test::o_gc_test::REFS; ++i) {
                opened.modifyRecord().m_refs[i] = 0;
            }
        }

        // The drop list is rewritten in place at each commit, longer or shorter
        // than before, across its blocks; two instances of one record list it once.
        TEST_F(GC0Test, TheDropListHoldsExactlyWhatEachCommitFound)
        {
            std::vector<std::unique_ptr<MutableTestObject>> held;
            for (int i = 0; i < 1500; ++i) {
                held.push_back(std::make_unique<MutableTestObject>(fixture()));
            }
            ASSERT_TRUE(fixture()->commit());
            MutableTestObject second(fixture(), held[3]->address());
            const std::size_t counts[] = {1500, 7, 0, 1100, 1500, 513, 0};
            for (const std::size_t count : counts) {
                std::vector<std::uint64_t> expected;
                // From the back: the walk meets the records out of address order.
                for (std::size_t i = count; i-- > 0;) {
                    held[i]->modifyRecord().m_refs[3] = 0;
                    expected.push_back(itemOf(held[i]->address(), StorageClass::CALLABLE));
                }
                if (count > 3) {
                    second.modifyRecord().m_refs[3] = 0;
                }
                std::sort(expected.begin(), expected.end());
                // Bytes written again as they were may leave the state number alone.
                fixture()->commit();
                EXPECT_EQ(dropList(), expected) << count;
            }
            held[0]->modifyRecord().m_refs[3] = 0;
            ASSERT_TRUE(fixture()->commit());
            const std::uint64_t kept = itemOf(held[0]->address(), StorageClass::CALLABLE);
            m_bench.m_fixture.reset();
            second.release();
            for (auto &each : held) {
                each->release();
            }
            reopen();
            EXPECT_EQ(dropList(), std::vector<std::uint64_t>{kept});
        }

        TEST_F(GC0Test, CollectionDropsListedObjectsAndKeepsThoseReferencedSince)
        {
            auto held = std::make_unique<MutableTestObject>(fixture());
            auto regains = std::make_unique<ImmutableTestObject>(fixture());
            const std::uint64_t held_address = held->address();
            const std::uint64_t regains_address = regains->address();
            ASSERT_TRUE(fixture()->commit());
            ASSERT_EQ(dropList().size(), 2u);
            // A reference gained without a commit of that instance: the list keeps it.
            {
                v_object<test::o_gc_test, 0, 1> raw(mptr(*fixture(), regains_address));
                raw.modify().m_header.incRef(false);
            }
            fixture()->Memspace::commit();
            m_bench.m_fixture.reset();
            held.reset();
            regains.reset();
            reopen();
            gcCalls().clear();
            gc0().collect();
            // The list's order is the commit's; each item's calls stay together.
            std::vector<GCCall> calls = gcCalls();
            std::stable_sort(calls.begin(), calls.end(),
                             [](const GCCall &x, const GCCall &y) { return x.m_address < y.m_address; });
            std::vector<GCCall> expected {{'a', held_address, 0}, {'d', held_address, 0}, {'a', regains_address, 0x8000}};
            std::stable_sort(expected.begin(), expected.end(),
                             [](const GCCall &x, const GCCall &y) { return x.m_address < y.m_address; });
            EXPECT_EQ(calls, expected);
            EXPECT_FALSE(allocated(held_address));
            EXPECT_TRUE(allocated(regains_address));
            EXPECT_TRUE(dropList().empty());
            EXPECT_EQ(gc0().size(), 0u);
        }

        TEST_F(GC0Test, ADropDeferredByARunningCommitIsCollectedAtTheNextOpening)
        {
            auto object = std::make_unique<MutableTestObject>(fixture());
            const std::uint64_t address = object->address();
            ASSERT_TRUE(fixture()->commit());
            {
                auto commit = gc0().beginCommit();
                object.reset();
                EXPECT_TRUE(allocated(address));
                commit->commitAllOf({}, nullptr);
            }
            EXPECT_EQ(dropList(), std::vector<std::uint64_t>{itemOf(address, StorageClass::CALLABLE)});
            fixture()->Memspace::commit();
            reopen();
            gc0().collect();
            EXPECT_FALSE(allocated(address));
        }

        TEST_F(GC0Test, CollectionRefusesLiveInstancesAndAMissingFixture)
        {
            MutableTestObject object(fixture());
            EXPECT_EQ(test::descOf<InternalException>([&] { gc0().collect(); }),
                      "GC0::collect: cannot collect while there are still live instances\n");
            EXPECT_TRUE(allocated(object.address()));
            object.release();

            auto orphan = std::make_shared<GC0>(fixture());
            m_bench.m_fixture.reset();
            EXPECT_EQ(test::descOf<InternalException>([&] { orphan->collect(); }),
                      "GC0::collect: cannot collect without a valid fixture\n");
        }

        TEST_F(GC0Test, AReadOnlyCollectorNeverDrops)
        {
            auto object = std::make_unique<MutableTestObject>(fixture());
            const std::uint64_t address = object->address();
            ASSERT_TRUE(fixture()->commit());
            m_bench.m_fixture.reset();
            object.reset();
            reopen(true);
            MutableTestObject opened(fixture(), address);
            EXPECT_FALSE(gc0().tryRemove(&opened, false));
            EXPECT_TRUE(allocated(address));
        }

        // A read-only collector keeps no counts of instances per record: two
        // instances of one record leave it in either order, and the same record
        // opened read/write afterwards is counted again from its instances there.
        TEST_F(GC0Test, AReadOnlyCollectorKeepsNoCountsAndAWritableOneCountsAfresh)
        {
            auto object = std::make_unique<MutableTestObject>(fixture());
            const std::uint64_t address = object->address();
            ASSERT_TRUE(fixture()->commit());
            m_bench.m_fixture.reset();
            object.reset();
            for (const bool first_goes_first : {true, false}) {
                reopen(true);
                auto first = std::make_unique<MutableTestObject>(fixture(), address);
                auto second = std::make_unique<MutableTestObject>(fixture(), address);
                EXPECT_EQ(gc0().size(), 2u);
                EXPECT_FALSE(gc0().tryRemove(first_goes_first ? first.get() : second.get(), false));
                EXPECT_FALSE(gc0().tryRemove(first_goes_first ? second.get() : first.get(), false));
                EXPECT_EQ(gc0().size(), 0u);
                EXPECT_TRUE(allocated(address));
                m_bench.m_fixture.reset();
            }
            reopen(false);
            auto held = std::make_unique<MutableTestObject>(fixture(), address);
            {
                MutableTestObject temporary(fixture(), address);
            }
            EXPECT_TRUE(allocated(address));
            held.reset();
            EXPECT_FALSE(allocated(address));
        }

        // --- damaged drop lists ---

#pragma pack(push, 1)
        struct o_small : o_fixed<o_small>
        {
            std::uint64_t m_value = 0;
        };
#pragma pack(pop)

        TEST_F(GC0Test, ItemsThatCannotNameARecordOfTheirTypeAreSkipped)
        {
            // Records nobody holds, as a previous process left them.
            auto record = [&](auto handle) { return handle.getAddress(); };
            const std::uint64_t mutable_record = record(v_object<test::o_gc_test, 0, 1>(*fixture(), std::uint16_t(0)));
            const std::uint64_t immutable_record =
                record(v_object<test::o_gc_test, 0, 1>(*fixture(), std::uint16_t(0x8000)));
            const std::uint64_t type_slot_record = record(v_object<test::o_gc_test, 2, 0>(*fixture(), std::uint16_t(0)));
            const std::uint64_t flushing_record = record(v_object<test::o_gc_test, 0, 0>(*fixture(), std::uint16_t(0)));
            const std::uint64_t realm0_record = record(v_object<test::o_gc_test, 0, 0>(*fixture(), std::uint16_t(0)));
            const std::uint64_t small_record = record(v_object<o_small, 0, 1>(*fixture()));
            const std::uint64_t freed_record = record(v_object<test::o_gc_test, 0, 1>(*fixture(), std::uint16_t(0)));
            fixture()->free(freed_record);
            struct Item
            {
                const char *m_name;
                std::uint64_t m_value;
                bool m_dropped;
                std::uint16_t m_kind;
            };
            const std::uint64_t spare = std::uint64_t(1) << 60;
            const Item items[] = {
                {"mutable record", itemOf(mutable_record, StorageClass::CALLABLE), true, 0},
                {"immutable record of the shared class", itemOf(immutable_record, StorageClass::CALLABLE), true, 0x8000},
                {"record of the type slot", itemOf(type_slot_record, StorageClass::STR64), true, 0},
                {"record of realm 0", itemOf(flushing_record, StorageClass::DECIMAL), true, 0},
                {"unregistered storage class", itemOf(mutable_record, StorageClass::INT64), false, 0},
                {"outside the type's slot", itemOf(mutable_record, StorageClass::STR64), false, 0},
                {"inside the type slot for a slot-0 type", itemOf(type_slot_record, StorageClass::DECIMAL), false, 0},
                {"wrong realm", itemOf(realm0_record, StorageClass::CALLABLE), false, 0},
                {"allocation too small", itemOf(small_record, StorageClass::CALLABLE), false, 0},
                {"freed allocation", itemOf(freed_record, StorageClass::CALLABLE), false, 0},
                {"inner address", itemOf(realm0_record + 8, StorageClass::DECIMAL), false, 0},
                {"spare bits", itemOf(realm0_record, StorageClass::DECIMAL) | spare, false, 0},
                {"no address", itemOf(0, StorageClass::CALLABLE), false, 0},
                {"beyond every slab", itemOf(std::uint64_t(1) << 44, StorageClass::CALLABLE), false, 0},
            };
            // The damaged ones first: every valid one must still be reached.
            std::vector<std::uint64_t> written;
            for (bool dropped : {false, true}) {
                for (const Item &item : items) {
                    if (item.m_dropped == dropped) {
                        gc0().setItem(gc0().dropListSize(), TypedAddress(item.m_value));
                    }
                }
            }
            gcCalls().clear();
            gc0().collect();
            std::vector<GCCall> expected;
            for (const Item &item : items) {
                if (item.m_dropped) {
                    const std::uint64_t address = TypedAddress(item.m_value).getAddress();
                    expected.push_back({'a', address, item.m_kind});
                    expected.push_back({'d', address, item.m_kind});
                }
            }
            EXPECT_EQ(gcCalls(), expected);
            EXPECT_TRUE(allocated(realm0_record, 0));
            EXPECT_TRUE(allocated(small_record, 1));
            EXPECT_FALSE(allocated(mutable_record, 1));
            EXPECT_FALSE(allocated(immutable_record, 1));
            EXPECT_EQ(gc0().dropListSize(), 0u);
        }

        // --- atomic levels ---

        TEST_F(GC0Test, CancellingMarksDeadWhatTheSectionAndItsApprovedInnerSectionsCreated)
        {
            MutableTestObject before(fixture());
            gc0().beginAtomic();
            MutableTestObject outer(fixture());
            MutableTestObject opened(fixture(), before.address());
            gc0().beginAtomic();
            ImmutableTestObject inner(fixture());
            gc0().endAtomic();
            const std::size_t size = gc0().size();
            gc0().cancelAtomic();
            EXPECT_EQ(gc0().size(), size - 2);
            for (auto *dead : std::initializer_list<has_fixture<v_object<test::o_gc_test, 0, 1>> *> {&outer, &inner}) {
                EXPECT_EQ(test::descOf<InternalException>([&] { dead->getFixture(); }),
                          "Object instance inaccessible\n");
                EXPECT_EQ(dead->getAddress(), 0u);
            }
            EXPECT_FALSE(outer.isRegistered());
            EXPECT_FALSE(inner.isRegistered());
            EXPECT_TRUE(opened.isRegistered());
            EXPECT_TRUE(before.isRegistered());
            EXPECT_EQ(opened.getFixture().get(), fixture().get());
        }

        TEST_F(GC0Test, TheFixturesSectionsOpenApproveAndCancelTheCollectorsLevels)
        {
            MutableTestObject before(fixture());
            fixture()->beginAtomic(nullptr);
            MutableTestObject kept(fixture());
            fixture()->endAtomic(nullptr);
            fixture()->beginAtomic(nullptr);
            MutableTestObject outer(fixture());
            fixture()->beginAtomic(nullptr);
            ImmutableTestObject inner(fixture());
            fixture()->endAtomic(nullptr);
            const std::size_t size = gc0().size();
            fixture()->cancelAtomic(nullptr);
            EXPECT_EQ(gc0().size(), size - 2);
            EXPECT_FALSE(outer.isRegistered());
            EXPECT_FALSE(inner.isRegistered());
            EXPECT_TRUE(kept.isRegistered());
            EXPECT_TRUE(before.isRegistered());
            EXPECT_EQ(kept.getFixture().get(), fixture().get());
        }

        // A record created in a section is gone after its cancel: an instance opened
        // on it later in the section must not outlive it registered, or its release
        // would read and free whatever the address holds next.
        TEST_F(GC0Test, ACancelMarksDeadTheInstancesOpenedOnRecordsTheSectionCreated)
        {
            MutableTestObject before(fixture());
            fixture()->beginAtomic(nullptr);
            auto outer = std::make_unique<MutableTestObject>(fixture());
            fixture()->beginAtomic(nullptr);
            auto inner = std::make_unique<ImmutableTestObject>(fixture());
            fixture()->endAtomic(nullptr);
            MutableTestObject opened_outer(fixture(), outer->address());
            ImmutableTestObject opened_inner(fixture(), inner->address());
            // The creating instance went first: only the opened one is left.
            outer->modifyRecord().m_header.incRef(false);
            outer.reset();
            fixture()->cancelAtomic(nullptr);
            EXPECT_EQ(gc0().size(), 1u);
            EXPECT_TRUE(before.isRegistered());
            for (auto *dead : std::initializer_list<has_fixture<v_object<test::o_gc_test, 0, 1>> *> {
                     &opened_outer, &opened_inner, inner.get()}) {
                EXPECT_EQ(dead->getAddress(), 0u);
                EXPECT_EQ(test::descOf<InternalException>([&] { dead->getFixture(); }),
                          "Object instance inaccessible\n");
            }
            gcCalls().clear();
            opened_outer.release();
            opened_inner.release();
            inner.reset();
            EXPECT_TRUE(gcCalls().empty());
        }

        // Enough instances that the registry's table grows and its entries shift as
        // the cancel unregisters them one by one: every instance on a created
        // record goes, every other one stays.
        TEST_F(GC0Test, ACancelReachesEveryInstanceOnACreatedRecordAmongMany)
        {
            constexpr int N = 300;
            std::vector<std::unique_ptr<MutableTestObject>> old_records, kept, created, opened;
            for (int i = 0; i < N; ++i) {
                old_records.push_back(std::make_unique<MutableTestObject>(fixture()));
                old_records.back()->modifyRecord().m_header.incRef(false);
            }
            gc0().beginAtomic();
            for (int i = 0; i < N; ++i) {
                created.push_back(std::make_unique<MutableTestObject>(fixture()));
                kept.push_back(std::make_unique<MutableTestObject>(fixture(), old_records[i]->address()));
                for (int k = 0; k < 2; ++k) {
                    opened.push_back(std::make_unique<MutableTestObject>(fixture(), created.back()->address()));
                }
            }
            gc0().cancelAtomic();
            EXPECT_EQ(gc0().size(), std::size_t(2 * N));
            for (const auto *group : {&old_records, &kept}) {
                for (const auto &instance : *group) {
                    EXPECT_TRUE(instance->getFixture());
                }
            }
            for (const auto *group : {&created, &opened}) {
                for (const auto &instance : *group) {
                    EXPECT_EQ(instance->address(), 0u);
                }
            }
        }

        // An instance moved into another inside a section is the other one from
        // then on: the cancel marks the new one dead and leaves alone what the
        // moved-from memory holds next.
        TEST_F(GC0Test, AnInstanceHandedOverInASectionGoesWithItsCancelUnderItsNewAddress)
        {
            MutableTestObject old_record(fixture());
            old_record.modifyRecord().m_header.incRef(false);
            gc0().beginAtomic();
            gc0().beginAtomic();
            MutableTestObject taker;
            {
                alignas(MutableTestObject) std::byte memory[sizeof(MutableTestObject)];
                auto *first = new (memory) MutableTestObject(fixture());
                taker.takeOver(*first);
                first->~MutableTestObject();
                gc0().endAtomic();
                // The moved-from memory now holds an instance on an older record.
                auto *reopened = new (memory) MutableTestObject(fixture(), old_record.address());
                gc0().cancelAtomic();
                EXPECT_TRUE(reopened->isRegistered());
                EXPECT_TRUE(reopened->getFixture());
                reopened->~MutableTestObject();
            }
            EXPECT_FALSE(taker.isRegistered());
            EXPECT_EQ(taker.address(), 0u);
            EXPECT_EQ(gc0().size(), 1u);
        }

        // A cancel brings back what its section released, unheld now: each such
        // record goes unless something references it after the rollback.
        TEST_F(GC0Test, RecordsReleasedInACancelledSectionGoUnlessReferencedAfterTheRollback)
        {
            struct Case
            {
                const char *m_name;
                // Sections open around the one that releases, and whether it is approved.
                bool m_nested;
                bool m_inner_approved;
            };
            const Case cases[] = {
                {"one section", false, false},
                {"inner cancelled, outer open", true, false},
                {"inner approved, outer cancelled", true, true},
            };
            for (const Case &c : cases) {
                SCOPED_TRACE(c.m_name);
                auto dropped = std::make_unique<MutableTestObject>(fixture());
                auto gained = std::make_unique<ImmutableTestObject>(fixture());
                auto referenced = std::make_unique<MutableTestObject>(fixture());
                referenced->modifyRecord().m_header.incRef(false);
                auto lost = std::make_unique<MutableTestObject>(fixture());
                lost->modifyRecord().m_header.incRef(false);
                const std::uint64_t dropped_at = dropped->address();
                const std::uint64_t gained_at = gained->address();
                const std::uint64_t referenced_at = referenced->address();
                const std::uint64_t lost_at = lost->address();
                fixture()->commit();
                if (c.m_nested) {
                    fixture()->beginAtomic(nullptr);
                }
                fixture()->beginAtomic(nullptr);
                dropped.reset();
                // Released while referenced in the section; the rollback takes the reference.
                test::changeTestRefs(fixture(), gained_at | test::IMMUTABLE_REF, true);
                gained.reset();
                referenced.reset();
                // Released unreferenced in the section, with its reference given back by the rollback.
                test::changeTestRefs(fixture(), lost_at, false);
                lost.reset();
                gcCalls().clear();
                if (c.m_nested && c.m_inner_approved) {
                    fixture()->endAtomic(nullptr);
                }
                fixture()->cancelAtomic(nullptr);
                if (c.m_nested && !c.m_inner_approved) {
                    fixture()->cancelAtomic(nullptr);
                }
                fixture()->commit();
                EXPECT_FALSE(allocated(dropped_at));
                EXPECT_FALSE(allocated(gained_at));
                EXPECT_TRUE(allocated(referenced_at));
                EXPECT_TRUE(allocated(lost_at));
                EXPECT_EQ(gc0().size(), 0u);
                for (std::uint64_t kept : {referenced_at, lost_at}) {
                    MutableTestObject reopened(fixture(), kept);
                    reopened.modifyRecord().m_header.decRef(false);
                }
                EXPECT_FALSE(allocated(referenced_at));
                EXPECT_FALSE(allocated(lost_at));
                fixture()->commit();
            }
        }

        // A record that two releases of a cancelled inner section name goes once:
        // inside the outer section its free waits for the commit, and a second
        // drop would release what it references again.
        TEST_F(GC0Test, ARecordReleasedTwiceInACancelledSectionIsDroppedOnce)
        {
            MutableTestObject target(fixture());
            test::changeTestRefs(fixture(), target.address(), true);
            auto held = std::make_unique<MutableTestObject>(fixture());
            held->modifyRecord().m_refs[0] = target.address();
            test::changeTestRefs(fixture(), target.address(), true);
            const std::uint64_t address = held->address();
            fixture()->commit();
            fixture()->beginAtomic(nullptr);
            fixture()->beginAtomic(nullptr);
            test::changeTestRefs(fixture(), address, true);
            held.reset();
            test::changeTestRefs(fixture(), address, false);
            fixture()->cancelAtomic(nullptr);
            fixture()->endAtomic(nullptr);
            fixture()->commit();
            EXPECT_FALSE(allocated(address));
            // One of its two references is left: the one `held` gave back went once.
            target.detach();
            EXPECT_TRUE(target.record().m_header.hasRefs());
            test::changeTestRefs(fixture(), target.address(), false);
            target.detach();
            EXPECT_FALSE(target.record().m_header.hasRefs());
        }

        TEST_F(GC0Test, AnInstanceMovedAwayOrReleasedInsideTheSectionIsNotTouchedByItsCancel)
        {
            test::FixtureBench other_bench;
            swine_ptr<Fixture> &other = other_bench.m_fixture;
            other->createGC0(other);
            MutableTestObject kept(fixture());
            kept.modifyRecord().m_header.incRef(false);
            gc0().beginAtomic();
            MutableTestObject moved(fixture());
            other->getGC0()->moveFrom<MutableTestObject>(gc0(), &moved);
            EXPECT_EQ(other->getGC0()->size(), 1u);
            {
                // The released instance's memory holds an instance opened later in
                // the section on an older record, which the cancel must leave alone.
                alignas(MutableTestObject) std::byte memory[sizeof(MutableTestObject)];
                auto *released = new (memory) MutableTestObject(fixture());
                released->modifyRecord().m_header.incRef(false);
                released->~MutableTestObject();
                auto *reopened = new (memory) MutableTestObject(fixture(), kept.address());
                gcCalls().clear();
                gc0().cancelAtomic();
                EXPECT_TRUE(reopened->isRegistered());
                EXPECT_EQ(reopened->getFixture().get(), fixture().get());
                reopened->~MutableTestObject();
            }
            EXPECT_TRUE(gcCalls().empty());
            EXPECT_TRUE(moved.getFixture());
            other->getGC0()->erase(&moved);
        }

        // An instance written and then destroyed is not reached through its memory
        // by the next commit or cancel, though that memory holds another instance
        // by then: one opened later and never written, which keeps its mapping.
        TEST_F(GC0Test, AnInstanceWrittenThenDestroyedIsNotReachedByTheCommitOrCancel)
        {
            for (const bool cancel : {false, true}) {
                SCOPED_TRACE(cancel ? "cancel" : "commit");
                MutableTestObject kept(fixture());
                kept.modifyRecord().m_header.incRef(false);
                fixture()->commit();
                if (cancel) {
                    fixture()->beginAtomic(nullptr);
                }
                alignas(MutableTestObject) std::byte memory[sizeof(MutableTestObject)];
                auto *written = new (memory) MutableTestObject(fixture(), kept.address());
                written->modifyRecord();
                written->~MutableTestObject();
                auto *reopened = new (memory) MutableTestObject(fixture(), kept.address());
                EXPECT_TRUE(reopened->record().m_header.hasRefs());
                ASSERT_TRUE(reopened->isAttached());
                if (cancel) {
                    fixture()->cancelAtomic(nullptr);
                } else {
                    fixture()->commit();
                }
                EXPECT_TRUE(reopened->isAttached());
                EXPECT_TRUE(reopened->isRegistered());
                reopened->~MutableTestObject();
            }
        }

        TEST_F(GC0Test, FlushesReachOnlyRegisteredFlushingInstances)
        {
            test::FlushingTestObject a(fixture());
            test::FlushingTestObject b(fixture());
            MutableTestObject plain(fixture());
            vtypeless stranger;
            gc0().flushAllOf({&stranger, &plain, &b}, nullptr);
            EXPECT_EQ(gcCalls(), (std::vector<GCCall>{{'f', b.address(), 0}}));
            gcCalls().clear();
            gc0().beginAtomic();
            gc0().cancelAtomic();
            std::vector<GCCall> calls = gcCalls();
            std::sort(calls.begin(), calls.end(), [](const GCCall &x, const GCCall &y) { return x.m_address < y.m_address; });
            std::vector<GCCall> expected {{'r', a.address(), 0}, {'r', b.address(), 0}};
            std::sort(expected.begin(), expected.end(),
                      [](const GCCall &x, const GCCall &y) { return x.m_address < y.m_address; });
            EXPECT_EQ(calls, expected);
        }

        // A read-only collector's release ends the registration and nothing else:
        // the flush entry goes with it, a cancel of a level open meanwhile neither
        // marks nor reverts the released instances, nothing is dropped.
        TEST_F(GC0Test, AReadOnlyCollectorsReleaseOnlyEndsTheRegistration)
        {
            auto flushing = std::make_unique<test::FlushingTestObject>(fixture());
            auto plain = std::make_unique<MutableTestObject>(fixture());
            auto kept = std::make_unique<MutableTestObject>(fixture());
            // (address, realm): the flushing type's records lie in realm 0.
            const std::pair<std::uint64_t, std::uint8_t> records[] = {
                {flushing->address(), 0}, {plain->address(), 1}, {kept->address(), 1}};
            GC0 read_only(fixture(), m_drop_list, true);
            gc0().erase(flushing.get());
            gc0().erase(plain.get());
            gc0().erase(kept.get());
            read_only.addImpl<test::FlushingTestObject>(flushing.get(), false);
            read_only.addImpl<MutableTestObject>(plain.get(), false);
            read_only.addImpl<MutableTestObject>(kept.get(), false);
            ASSERT_EQ(read_only.size(), 3u);
            gcCalls().clear();
            read_only.beginAtomic();
            EXPECT_FALSE(read_only.tryRemove(flushing.get(), false));
            EXPECT_FALSE(read_only.tryRemove(plain.get(), false));
            EXPECT_EQ(read_only.size(), 1u);
            read_only.flushAllOf({flushing.get(), plain.get(), kept.get()}, nullptr);
            read_only.cancelAtomic();
            read_only.dropReleasedInCancelled();
            EXPECT_TRUE(gcCalls().empty());
            EXPECT_EQ(read_only.size(), 1u);
            EXPECT_FALSE(read_only.tryRemove(plain.get(), false)) << "a second release is no release";
            EXPECT_FALSE(read_only.tryRemove(kept.get(), false));
            EXPECT_EQ(read_only.size(), 0u);
            for (const auto &[address, realm] : records) {
                EXPECT_TRUE(allocated(address, realm));
            }
            // Unregistered everywhere: destroying the instances drops nothing either.
            flushing.reset();
            plain.reset();
            kept.reset();
            EXPECT_TRUE(gcCalls().empty());
            for (const auto &[address, realm] : records) {
                EXPECT_TRUE(allocated(address, realm));
            }
        }

        // A flush may release another instance of the same pass (a drop cascading
        // from it): the released one is not flushed afterwards, before a commit or
        // at a cancel.
        TEST_F(GC0Test, AnInstanceReleasedByAnEarlierFlushOfThePassIsNotFlushed)
        {
            auto a = std::make_unique<test::FlushingTestObject>(fixture());
            auto b = std::make_unique<test::FlushingTestObject>(fixture());
            const std::uint64_t a_address = a->address();
            const std::uint64_t b_address = b->address();
            test::gcFlushHook() = [&](std::uint64_t address) {
                if (address == a_address && b) {
                    b.reset();
                }
            };
            gcCalls().clear();
            gc0().flushAllOf({a.get(), b.get()}, nullptr);
            EXPECT_EQ(gcCalls(), (std::vector<GCCall>{{'f', a_address, 0}, {'d', b_address, 0}}));
            b = std::make_unique<test::FlushingTestObject>(fixture());
            const std::uint64_t c_address = b->address();
            test::gcFlushHook() = [&](std::uint64_t address) {
                if (address == a_address && b) {
                    b.reset();
                } else if (address == c_address && a) {
                    a.reset();
                }
            };
            gc0().beginAtomic();
            gcCalls().clear();
            gc0().cancelAtomic();
            // Whichever goes first releases the other.
            ASSERT_EQ(gcCalls().size(), 2u);
            EXPECT_EQ(gcCalls()[0].m_op, 'r');
            EXPECT_EQ(gcCalls()[1].m_op, 'd');
            test::gcFlushHook() = nullptr;
        }
    }
}
