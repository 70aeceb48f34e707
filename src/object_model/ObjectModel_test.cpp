/*
 * Runs the object-model initializer through real workspaces over a temporary directory and checks
 * what a prefix holds after it is created, reopened, damaged, viewed or committed. The test
 * fixture builds its workspace lazily from m_initializer, so a test can swap in a wrapper that
 * edits the catalogue, create a prefix with it, then restart with the plain initializer and
 * reopen. SpyObject records the state of the fixture at the moment the collector drops it, which
 * shows when collection happens. KEYS and the address arrays share one order, so entries and
 * resources can be compared by index.
 */
#include <gtest/gtest.h>

#include <Python.h>

#include <cstdint>
#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/exception/Exceptions.hpp"
#include "object_model/ObjectCatalogue.hpp"
#include "object_model/ObjectModel.hpp"
#include "object_model/class/Class.hpp"
#include "object_model/class/ClassFactory.hpp"
#include "object_model/enum/Enum.hpp"
#include "object_model/enum/EnumFactory.hpp"
#include "object_model/tags/TagIndex.hpp"
#include "support/FixtureDoubles.hpp"
#include "support/PyEval.hpp"
#include "support/TempDir.hpp"
#include "support/TestStoredTypes.hpp"
#include "support/expect_throw.hpp"
#include "workspace/Fixture.hpp"
#include "workspace/FixtureLock.hpp"
#include "workspace/GC0.hpp"
#include "workspace/PrefixName.hpp"
#include "workspace/Workspace.hpp"
#include "workspace/WorkspaceView.hpp"

namespace tvx::object_model
{
    namespace
    {

        namespace fs = std::filesystem;

        // What the fixture held when the collector dropped a spy object.
        struct SpySeen
        {
            // Each count is the number of resources of that type held at the time of the drop, so
            // 1, 1, 1 and true mean that the open had finished its setup.
            std::size_t m_class_factories = 0;
            std::size_t m_enum_factories = 0;
            std::size_t m_tag_indexes = 0;
            bool m_has_gc0 = false;
        };

        // Reached through a function because the static dropByAddr has no test object to write to.
        // The list outlives each test, so SetUp clears it.
        std::vector<SpySeen> &spySeen()
        {
            static std::vector<SpySeen> seen;
            return seen;
        }

        std::size_t countOf(const Fixture &fixture, const std::type_info &type)
        {
            // Gives 0 for a type the fixture holds no resource of, so a test can also ask about
            // resources that should be absent.
            return fixture.m_resource_manager.count(std::type_index(type));
        }

        // A stored object under a storage class no other stored type takes; its
        // collection notes what the fixture had by then, then drops it.
        class SpyObject : public ObjectBase<SpyObject, v_object<test::o_test_record, 0, 1>, StorageClass::DELETED>
        {
            using super_t = ObjectBase<SpyObject, v_object<test::o_test_record, 0, 1>, StorageClass::DELETED>;

        public:
            SpyObject(swine_ptr<Fixture> &fixture, Address address) : super_t(fixture, address) {}
            explicit SpyObject(swine_ptr<Fixture> &fixture)
                : super_t(tag_create(), fixture, 0u, 0u, std::uint32_t(1), std::uint16_t(0), FlagSet<AccessOptions>())
            {
            }
            ~SpyObject() { releaseInstance(); }

            // Hides the base class function of the same name. The collector reaches it through the
            // operations registered for this type, so a drop made by collect() leaves a note in
            // spySeen().
            static void dropByAddr(swine_ptr<Fixture> &fixture, Address address)
            {
                // Noted before the base drop runs, so the entry describes the fixture as the
                // collector found it.
                spySeen().push_back({countOf(*fixture, typeid(ClassFactory)), countOf(*fixture, typeid(EnumFactory)),
                                     countOf(*fixture, typeid(TagIndex)), fixture->getGC0() != nullptr});
                super_t::dropByAddr(fixture, address);
            }
        };

        // The catalogue's keys, in key order.
        std::vector<std::string> keysOf(const ObjectCatalogue &catalogue)
        {
            std::vector<std::string> keys;
            for (auto it = catalogue.begin(); it != catalogue.end(); ++it) {
                keys.push_back(ObjectCatalogue::node_traits::getKey(*it).toString());
            }
            return keys;
        }

        // Sorted, because keysOf walks the catalogue in key order and the vectors are compared
        // element by element. A new catalogue entry has to be put in its sorted place here.
        const std::vector<std::string> KEYS = {"tvx::GC0", "tvx::object_model::ClassFactory",
                                               "tvx::object_model::EnumFactory", "tvx::object_model::TagIndex"};

        // A workspace with the object-model initializer over a fresh root, destroyed
        // while the interpreter lock is still held.
        class ObjectModelTest : public test::LockedPythonTest
        {
        protected:
            void SetUp() override
            {
                test::LockedPythonTest::SetUp();
                // Done before the test opens a prefix, so that a collection started by an open
                // already knows how to drop a spy record. It is repeated for each test, as SetUp
                // is.
                GC0::registerTypes<SpyObject>();
                spySeen().clear();
            }

            void TearDown() override
            {
                // As a member, the workspace would otherwise live until the test object is
                // destroyed, which is after the base TearDown has run.
                m_ws.reset();
                test::LockedPythonTest::TearDown();
            }

            Workspace &ws()
            {
                // Built on first use, which leaves a test free to replace m_initializer and call
                // restart() before the workspace is constructed with it.
                if (!m_ws) {
                    m_ws = std::make_unique<Workspace>(m_root, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                                                       m_initializer);
                }
                return *m_ws;
            }

            // A new workspace (same root and initializer) after closing this one.
            void restart()
            {
                // Does nothing if no workspace was built yet. The replacement is not made here but
                // by the next ws() call, with whatever m_initializer holds then.
                if (m_ws) {
                    m_ws->close(false);
                    m_ws.reset();
                }
            }

            swine_ptr<Fixture> open(const char *name, AccessType access_type)
            {
                return ws().getFixtureEx(name, access_type, {}, {}, {}, false);
            }

            // The order of these members matters: m_root is computed from m_dir, so m_dir must be
            // declared first. Destruction runs in reverse, so the directory object also outlasts
            // the workspace.
            test::TempDir m_dir{"tvx-om"};
            std::string m_root = m_dir.path().string();
            Workspace::FixtureInitializer m_initializer = initializer();
            std::unique_ptr<Workspace> m_ws;
        };

        TEST_F(ObjectModelTest, ANewPrefixRecordsItsFourResourcesUnderTheFixedKeys)
        {
            swine_ptr<Fixture> fixture = open("a", AccessType::READ_WRITE);
            ObjectCatalogue &catalogue = fixture->getObjectCatalogue();
            EXPECT_EQ(keysOf(catalogue), KEYS);
            ASSERT_NE(fixture->getGC0(), nullptr);
            EXPECT_FALSE(fixture->getGC0()->isReadOnly());
            // Listed in the order of KEYS, so index i pairs a key with its resource: 0 is the
            // collector, 1 the class factory, 2 the enum factory and 3 the tag index.
            const std::uint64_t addresses[] = {
                fixture->getGC0()->getAddress(),
                fixture->m_resource_manager.select<ClassFactory>().getAddress(),
                fixture->m_resource_manager.select<EnumFactory>().getAddress(),
                fixture->m_resource_manager.select<TagIndex>().getAddress(),
            };
            for (std::size_t i = 0; i < KEYS.size(); ++i) {
                // Compares the stored address with that of the live object, which shows that each
                // key names its own resource and that no two were swapped.
                EXPECT_EQ(ObjectCatalogue::addressOf(catalogue.findUnique(KEYS[i])), addresses[i]) << KEYS[i];
                EXPECT_NE(addresses[i], 0u) << KEYS[i];
            }
            for (const std::type_info *type : {&typeid(ClassFactory), &typeid(EnumFactory), &typeid(TagIndex)}) {
                EXPECT_EQ(countOf(*fixture, *type), 1u) << type->name();
            }
            // Reopened, the same records are found from the committed catalogue.
            fixture.reset();
            // The local handle was released just above, so no fixture of the old workspace is held
            // here when it closes and the next open starts from the file.
            restart();
            fixture = open("a", AccessType::READ_ONLY);
            EXPECT_EQ(keysOf(fixture->getObjectCatalogue()), KEYS);
            EXPECT_EQ(fixture->getGC0()->getAddress(), addresses[0]);
            EXPECT_EQ(fixture->m_resource_manager.select<ClassFactory>().getAddress(), addresses[1]);
            EXPECT_EQ(fixture->m_resource_manager.select<EnumFactory>().getAddress(), addresses[2]);
            EXPECT_EQ(fixture->m_resource_manager.select<TagIndex>().getAddress(), addresses[3]);
        }

        // An object left without references is listed by the closing commit; a
        // read-only reopen leaves it, a read/write one collects it once everything is
        // in place.
        TEST_F(ObjectModelTest, OnlyAReadWriteReopenCollectsAndOnlyAfterEveryResource)
        {
            std::uint64_t address = 0;
            std::unique_ptr<SpyObject> spy;
            {
                swine_ptr<Fixture> fixture = open("a", AccessType::READ_WRITE);
                // The lock and the fixture handle both end with this block, while spy is declared
                // outside it and lives on past the close.
                FixtureLock lock(fixture);
                spy = std::make_unique<SpyObject>(fixture);
                address = spy->getAddress();
            }
            // Closed while the instance lives: the commit lists it, and releasing it
            // afterwards drops nothing.
            ws().close(PrefixName("a"));
            spy.reset();

            swine_ptr<Fixture> reader = open("a", AccessType::READ_ONLY);
            ASSERT_NE(reader->getGC0(), nullptr);
            EXPECT_TRUE(reader->getGC0()->isReadOnly());
            // The one entry is the spy. It is still listed and still allocated because
            // initExisting calls collect() only for read/write access.
            EXPECT_EQ(reader->getGC0()->dropListSize(), 1u);
            EXPECT_TRUE(spySeen().empty());
            EXPECT_TRUE(reader->isAddressValid(address, 1));
            // Released before the close, so that the read/write open below gets a fixture of its
            // own and not the read-only one.
            reader.reset();
            ws().close(PrefixName("a"));

            // The collection happens inside this call, as the last step of initExisting, so the
            // note is already in spySeen() when open returns.
            swine_ptr<Fixture> writer = open("a", AccessType::READ_WRITE);
            // Exactly one note means that the spy was dropped once, by this open and by neither of
            // the earlier closes.
            ASSERT_EQ(spySeen().size(), 1u);
            EXPECT_EQ(spySeen()[0].m_class_factories, 1u);
            EXPECT_EQ(spySeen()[0].m_enum_factories, 1u);
            EXPECT_EQ(spySeen()[0].m_tag_indexes, 1u);
            EXPECT_TRUE(spySeen()[0].m_has_gc0);
            // The record is gone and the list is empty, so a later read/write open would have
            // nothing left to drop from this object.
            EXPECT_FALSE(writer->isAddressValid(address, 1));
            EXPECT_EQ(writer->getGC0()->dropListSize(), 0u);
            EXPECT_FALSE(writer->getGC0()->isReadOnly());
        }

        // Each key missing in turn: the reopen fails naming it, and the file stays.
        TEST_F(ObjectModelTest, AReopenFailsNamingTheKeyTheCatalogueLacks)
        {
            for (const std::string &key : KEYS) {
                // The element's position in KEYS gives each prefix its own name, from p0 for
                // tvx::GC0 to p3 for the tag index. This needs the loop variable to be a
                // reference, since the address of a copy would have no relation to KEYS.data().
                const std::string name = "p" + std::to_string(&key - KEYS.data());
                // Lets the real initializer write all four entries and then unlinks one, so the
                // stored prefix is complete except for a single key.
                m_initializer = [key](swine_ptr<Fixture> &fixture, bool is_new, bool read_only, bool no_gc0) {
                    initializer()(fixture, is_new, read_only, no_gc0);
                    auto it = fixture->getObjectCatalogue().findUnique(key);
                    fixture->getObjectCatalogue().unlink(it);
                };
                // Drops the workspace built with the previous initializer; the open below then
                // constructs one with the wrapper.
                restart();
                open(name.c_str(), AccessType::READ_WRITE);
                // The plain initializer has to be back before the reopen, or the wrapper would run
                // again and its own findUnique would throw the same message.
                m_initializer = initializer();
                restart();
                // The lookup fails before access matters, so both modes give the same error. The
                // second pass also shows that the first failed open left the stored prefix as it
                // was.
                for (AccessType access_type : {AccessType::READ_WRITE, AccessType::READ_ONLY}) {
                    EXPECT_EQ(test::descOf<InternalException>([&] { open(name.c_str(), access_type); }),
                              "Object of type " + key + " not found in the catalogue\n")
                        << key;
                }
                EXPECT_TRUE(fs::exists(m_dir.path() / (name + ".tvx"))) << key;
                // Neither failed open may leave a fixture behind in the workspace.
                EXPECT_EQ(ws().size(), 0u);
            }
        }

        // An entry pointing at another resource's shorter record, or into the middle
        // of an allocation: the open fails as corrupt data before reading the
        // record, whatever the access, and leaves nothing open.
        TEST_F(ObjectModelTest, AnEntryNotNamingARecordOfItsTypeFailsTheOpen)
        {
            struct Case
            {
                std::string key;
                std::string target; // whose record the entry is pointed at
                // Added to the target's root address: 0 names the target's record itself, while 8
                // or 1 points inside its allocation.
                std::uint64_t offset;
            };
            // The first two cases use a valid address and so depend on the size check in rootOf:
            // they hold only while the target's allocation is smaller than the record of the key's
            // type. The other three shift an entry away from the start of its own record.
            const std::vector<Case> cases = {
                {"tvx::object_model::ClassFactory", "tvx::object_model::TagIndex", 0},
                {"tvx::object_model::TagIndex", "tvx::object_model::EnumFactory", 0},
                {"tvx::object_model::EnumFactory", "tvx::object_model::EnumFactory", 8},
                {"tvx::GC0", "tvx::GC0", 8},
                {"tvx::object_model::ClassFactory", "tvx::object_model::ClassFactory", 1},
            };
            for (const Case &c : cases) {
                const std::string name = "d" + std::to_string(&c - cases.data());
                m_initializer = [c](swine_ptr<Fixture> &fixture, bool is_new, bool read_only, bool no_gc0) {
                    initializer()(fixture, is_new, read_only, no_gc0);
                    ObjectCatalogue &catalogue = fixture->getObjectCatalogue();
                    // Read before the unlink, because in the last three cases key and target are
                    // the same entry and the address would be lost with it.
                    const std::uint64_t address = ObjectCatalogue::addressOf(catalogue.findUnique(c.target));
                    auto it = catalogue.findUnique(c.key);
                    // The old entry has to go first, since addUnique refuses a key that is already
                    // present.
                    catalogue.unlink(it);
                    // With a target root at 0x1000, for example, an offset of 8 stores 0x1008
                    // under the key.
                    catalogue.addUnique(c.key, address + c.offset);
                };
                restart();
                open(name.c_str(), AccessType::READ_WRITE);
                m_initializer = initializer();
                restart();
                for (AccessType access_type : {AccessType::READ_WRITE, AccessType::READ_ONLY}) {
                    // An IOException, not the InternalException of an absent key: the lookup
                    // succeeds here and it is the address check that refuses the entry.
                    EXPECT_EQ(test::descOf<IOException>([&] { open(name.c_str(), access_type); }),
                              "Data decoding error: corrupt data detected\n")
                        << c.key << " at " << c.target;
                }
                EXPECT_EQ(ws().size(), 0u);
                // A sound prefix beside it still opens.
                EXPECT_TRUE(open("sound", AccessType::READ_WRITE));
                restart();
            }
        }

        // Alternating reopens keep finding the same records and stored classes.
        TEST_F(ObjectModelTest, AlternatingReadOnlyAndReadWriteReopensAgree)
        {
            std::uint64_t addresses[4] = {};
            // Fills the four slots in the order of KEYS, for the first open and for each later
            // round alike.
            const auto take = [](swine_ptr<Fixture> &fixture, std::uint64_t *out) {
                out[0] = fixture->getGC0()->getAddress();
                out[1] = fixture->m_resource_manager.select<ClassFactory>().getAddress();
                out[2] = fixture->m_resource_manager.select<EnumFactory>().getAddress();
                out[3] = fixture->m_resource_manager.select<TagIndex>().getAddress();
            };
            {
                swine_ptr<Fixture> fixture = open("a", AccessType::READ_WRITE);
                take(fixture, addresses);
            }
            restart();
            for (int round = 0; round < 4; ++round) {
                // Rounds 0 and 2 are read-only, 1 and 3 read/write. Round 2 therefore reads what a
                // read/write session left behind, and round 3 writes after a read-only one.
                const AccessType access_type = round % 2 ? AccessType::READ_WRITE : AccessType::READ_ONLY;
                swine_ptr<Fixture> fixture = open("a", access_type);
                ASSERT_TRUE(fixture) << round;
                EXPECT_EQ(fixture->getGC0()->isReadOnly(), access_type == AccessType::READ_ONLY) << round;
                std::uint64_t seen[4] = {};
                take(fixture, seen);
                // Equal addresses in each round show that reopening finds the stored roots again
                // and does not create new ones.
                EXPECT_TRUE(std::equal(seen, seen + 4, addresses)) << round;
                EXPECT_EQ(keysOf(fixture->getObjectCatalogue()), KEYS) << round;
                fixture.reset();
                restart();
            }
        }

        TEST_F(ObjectModelTest, ANewPrefixOpenedReadOnlyIsRefusedWithNothingCreated)
        {
            test::FixtureBench bench;
            swine_ptr<Fixture> &fixture = bench.m_fixture;
            // Calls the initializer directly with is_new and read_only both true, on a fixture
            // from the bench that it has not touched before. The last argument, no_gc0, plays no
            // part for a new prefix.
            EXPECT_EQ(test::descOf<InternalException>([&] { initializer()(fixture, true, true, false); }),
                      "Cannot create a new fixture in read-only mode\n");
            // initNew throws before its first create call, so there is no collector, no resource
            // of the four types and no catalogue entry to find.
            EXPECT_EQ(fixture->getGC0(), nullptr);
            for (const std::type_info *type :
                 {&typeid(GC0), &typeid(ClassFactory), &typeid(EnumFactory), &typeid(TagIndex)}) {
                EXPECT_EQ(countOf(*fixture, *type), 0u) << type->name();
            }
            EXPECT_TRUE(keysOf(fixture->getObjectCatalogue()).empty());
        }

        TEST_F(ObjectModelTest, TheStoredTypesAreRegisteredOnceWhateverIsOpened)
        {
            // The returned handle is dropped at once; the open is needed only to run the
            // initializer, which registers the types.
            open("a", AccessType::READ_WRITE);
            const auto state = GC0::getGlobalSharedState();
            const std::size_t size = state->size();
            const GCOps_ID class_id = Class::m_gc_ops_id;
            const GCOps_ID enum_id = Enum::m_gc_ops_id;
            // Comparing the drop functions shows that each id leads to the operations of its own
            // type, which a count of registered types could not show.
            EXPECT_EQ(state->getOps(class_id).dropByAddr, Class::getGC_Ops().dropByAddr);
            EXPECT_EQ(state->getOps(enum_id).dropByAddr, Enum::getGC_Ops().dropByAddr);
            // Class comes before Enum.
            EXPECT_LT(class_id, enum_id);
            open("b", AccessType::READ_WRITE);
            restart();
            open("a", AccessType::READ_ONLY);
            // The two opens since then ran the initializer again, once for a new prefix and once
            // for an existing one. The size and both ids must be what they were, as registered ids
            // are not handed out twice.
            EXPECT_EQ(state->size(), size);
            EXPECT_EQ(Class::m_gc_ops_id, class_id);
            EXPECT_EQ(Enum::m_gc_ops_id, enum_id);
        }

        TEST_F(ObjectModelTest, AViewsFixtureHasTheFactoriesAndTagIndexButNoCollector)
        {
            swine_ptr<Fixture> head = open("a", AccessType::READ_WRITE);
            std::shared_ptr<WorkspaceView> view = ws().getWorkspaceHeadView();
            swine_ptr<Fixture> seen = view->getFixture(PrefixName("a"));
            // The view must supply a fixture of its own; if it returned the head's, the checks
            // below would be looking at the read/write fixture with its collector.
            ASSERT_NE(seen.get(), head.get());
            EXPECT_EQ(seen->getAccessType(), AccessType::READ_ONLY);
            // This is the no_gc0 path of initExisting: the collector is skipped, while the
            // factories and the tag index are opened from the catalogue as usual.
            EXPECT_EQ(seen->getGC0(), nullptr);
            for (const std::type_info *type : {&typeid(ClassFactory), &typeid(EnumFactory), &typeid(TagIndex)}) {
                EXPECT_EQ(countOf(*seen, *type), 1u) << type->name();
            }
            EXPECT_EQ(countOf(*seen, typeid(GC0)), 0u);
            // Both fixtures are opened on the same prefix, so their catalogues must lead to the
            // same stored records.
            EXPECT_EQ(seen->m_resource_manager.select<TagIndex>().getAddress(),
                      head->m_resource_manager.select<TagIndex>().getAddress());
            EXPECT_EQ(seen->m_resource_manager.select<ClassFactory>().getAddress(),
                      head->m_resource_manager.select<ClassFactory>().getAddress());
            // Closed here, before TearDown destroys the workspace the view was taken from.
            view->close(false);
        }

        // A commit applies buffered tag changes through the handlers; a close
        // without commit (read-only) discards them.
        TEST_F(ObjectModelTest, ACommitAppliesBufferedTagsAndAPlainCloseDiscardsThem)
        {
            const TagAddress key(0x5000);
            const UniqueAddress value(0x10, 0);
            {
                swine_ptr<Fixture> writer = open("a", AccessType::READ_WRITE);
                TagIndex &tags = writer->m_resource_manager.select<TagIndex>();
                // This only puts the tag in the index's buffer; the base index gets it at the
                // commit.
                tags.getBatchOperationShort()->addTag({value, nullptr}, key);
                ASSERT_TRUE(ws().commit());
                // An empty buffer shows that the commit reached the tag index through its close
                // handler. That the tag was applied and not just dropped is checked after the
                // restart.
                EXPECT_TRUE(tags.empty());
            }
            restart();
            swine_ptr<Fixture> reader = open("a", AccessType::READ_ONLY);
            TagIndex &tags = reader->m_resource_manager.select<TagIndex>();
            // Looks in the base index, which holds applied tags only, so finding the list proves
            // that the tag reached the file.
            auto list = tags.getBaseIndexShort().tryGetExistingInvertedList(key);
            ASSERT_TRUE(list);
            EXPECT_EQ(list->size(), 1u);
            UniqueAddress found = value;
            EXPECT_TRUE(list->findOne(found));
            // Buffered in a read-only fixture, then closed: nothing applied, nothing left.
            tags.getBatchOperationShort()->addTag({UniqueAddress(0x20, 0), nullptr}, TagAddress(0x6000));
            EXPECT_FALSE(tags.empty());
            // Closes the prefix while reader still holds the fixture, which keeps tags valid for
            // the check that follows. The handler gets commit as false for this read-only fixture
            // and so calls tag_index.close().
            ws().close(PrefixName("a"));
            EXPECT_TRUE(tags.empty());
        }

    }
}
