/*
 * Runs the enum factory against real prefixes and checks two things: which definitions lead to
 * which enum, and that an enum's record is represented by one shared object. Atomic section tests
 * open a Workspace on a temporary directory, because they must cancel sections and, in two cases,
 * reopen the stored data. The rest use an EnumBench, committing before they open a reader on the
 * same data. Expected values come through small helpers, one of which reads the stored key maps
 * directly, so registration is checked apart from the factory's own lookups.
 */
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/exception/Exceptions.hpp"
#include "core/memory/SlabAllocator.hpp"
#include "core/memory/SlotAllocator.hpp"
#include "object_model/ObjectModel.hpp"
#include "object_model/enum/Enum.hpp"
#include "object_model/enum/EnumFactory.hpp"
#include "object_model/enum/EnumKeyVariant.hpp"
#include "object_model/enum/EnumValueRepr.hpp"
#include "support/EnumBench.hpp"
#include "support/EnumDoubles.hpp"
#include "support/PyEval.hpp"
#include "support/TempDir.hpp"
#include "support/expect_throw.hpp"
#include "workspace/Fixture.hpp"
#include "workspace/PrefixName.hpp"
#include "workspace/Workspace.hpp"

namespace tvx::object_model
{
    namespace
    {

        using Names = std::vector<std::string>;

        class EnumFactoryTest : public test::LockedPythonTest
        {
        };

        // The shared definition has no type id, so its variant 0 key is absent. It can be found
        // only by its module key "enum:Color.pkg:app" or by its values hash.
        const EnumFullDef COLOR("Color", "app", {"red", "green"}, nullptr);

        // Keeps the order of getValues, so comparing the result with a list of names also checks
        // member order.
        Names textsOf(const std::vector<EnumValue> &values)
        {
            Names result;
            for (const auto &value : values) {
                result.push_back(value.m_str_repr);
            }
            return result;
        }

        // Takes the second number of the counter pair. The tests expect it to be 1 once an enum is
        // made and still 1 after repeated lookups; the first number is checked apart.
        unsigned objectRefsOf(const Enum &enum_) { return enum_->m_ref_counter.get().second; }

        // The address under each variant's key of the definition, 0 where absent.
        std::vector<std::uint64_t> registered(const EnumFactory &factory, const EnumDef &def)
        {
            std::vector<std::uint64_t> result;
            // The maps are reopened from the stored roots, as another process would.
            auto fixture = factory.getFixture();
            const auto maps = openEnumMaps(factory->getMapRoots(), *fixture);
            // The variant number is also the index into the maps, so the result has one entry per
            // variant, in order. COLOR gives {0, address, address, 0}: no type id, a module key, a
            // hash key, and no key for variant 3.
            for (int variant = 0; variant < 4; ++variant) {
                // Stays 0 both when the definition has no such key and when the key is not in the
                // map, so a 0 in the result does not tell the two apart.
                std::uint64_t address = 0;
                if (const auto key = getEnumKeyVariant(def, def.tryGetTypeId(), variant)) {
                    tryFindByKey(maps[variant], *key, address);
                }
                result.push_back(address);
            }
            return result;
        }

        // Only compared by the fixtures, never reached.
        AtomicContext *fakeContext(void *marker) { return reinterpret_cast<AtomicContext *>(marker); }

        // The factory belongs to the current fixture, so a prefix must be open before this is
        // called, and a reopened workspace needs a fresh call.
        EnumFactory &enumFactoryOf(Workspace &workspace)
        {
            return workspace.getCurrentFixture()->m_resource_manager.select<EnumFactory>();
        }

        // Three enums meet a cancelled section: one made before it, one inside it and one after
        // it. Only the middle one may vanish, both for the running factory and for a workspace
        // that later opens the same directory.
        TEST_F(EnumFactoryTest, EnumsAroundACancelledSection)
        {
            const EnumFullDef shape("Shape", "app", {"circle", "square"}, nullptr);
            const EnumFullDef other("Other", "app", {"a", "b", "c"}, nullptr);
            test::TempDir dir("tvx-ef-atomic");
            // Declared outside the block because the reopened workspace looks the enum up by this
            // number. Its address also serves as the section's context marker.
            std::uint32_t color_uid = 0;
            {
                Workspace workspace(dir.path().string(), {}, {}, {}, {}, initializer());
                workspace.open(PrefixName("p"), AccessType::READ_WRITE, false);
                auto &factory = enumFactoryOf(workspace);
                // Committing here leaves color as uncommitted work when the section begins, so the
                // cancel has to tell it apart from what the section itself made.
                workspace.commit();
                // Made in the open transaction, before the section.
                const auto color = factory.getOrCreateEnum(COLOR);
                color_uid = color->fetchUID();

                auto *ctx = fakeContext(&color_uid);
                // The section is entered with preAtomic and then beginAtomic, and is cancelled
                // with the same context pointer it was begun with.
                workspace.preAtomic();
                workspace.beginAtomic(ctx);
                // Only the number is kept. The returned pointer is a temporary that ends with this
                // statement, so the test holds no object for shape when the section is cancelled.
                const std::uint32_t shape_uid = factory.getOrCreateEnum(shape)->fetchUID();
                workspace.cancelAtomic(ctx);

                // Comparing the pointers checks identity: the factory must hand back the very
                // object made before the section, not a second one with an equal definition.
                EXPECT_EQ(factory.getOrCreateEnum(COLOR), color);
                EXPECT_EQ(factory.getEnumByUID(color_uid), color);
                EXPECT_EQ(textsOf(color->getValues()), (Names {"red", "green"}));
                // The section's enum is gone with its record.
                EXPECT_EQ(factory.tryGetExistingEnum(shape, nullptr), nullptr);
                EXPECT_EQ(test::descOf<InputException>([&] { factory.getEnumByUID(shape_uid); }),
                          "Enum not found by UID: " + std::to_string(shape_uid) + "\n");
                // A later enum may take its place and is itself there.
                const auto made = factory.getOrCreateEnum(other);
                EXPECT_EQ(made->getEnumDef(), other);
                EXPECT_EQ(factory.getEnumByUID(made->fetchUID()), made);
                // This enum has three members where the cancelled one had two, so names left over
                // from shape would show up in this list.
                EXPECT_EQ(textsOf(made->getValues()), (Names {"a", "b", "c"}));
                EXPECT_EQ(made->get("c").m_str_repr, "c");
                workspace.commit();
                workspace.close(false, nullptr);
            }
            // A new workspace starts from the stored data alone, so these lookups show what the
            // commit wrote: color and other, but no trace of shape.
            Workspace workspace(dir.path().string(), {}, {}, {}, {}, initializer());
            workspace.open(PrefixName("p"), AccessType::READ_WRITE, false);
            auto &factory = enumFactoryOf(workspace);
            EXPECT_EQ(factory.getEnumByUID(color_uid)->getEnumDef(), COLOR);
            EXPECT_EQ(factory.tryGetExistingEnum(shape, nullptr), nullptr);
            const auto made = factory.getExistingEnum(other, nullptr);
            EXPECT_EQ(made->getEnumDef(), other);
            EXPECT_EQ(textsOf(made->getValues()), (Names {"a", "b", "c"}));
            workspace.close(false, nullptr);
        }

        // Two inner sections run inside an outer one; the first is ended and the second cancelled.
        // Cancelling the inner one drops only its own enum, while cancelling the outer one also
        // drops what the ended inner section had made. The enum made before all of them stays.
        TEST_F(EnumFactoryTest, NestedSectionsForgetOnlyTheEnumsTheyMade)
        {
            const EnumFullDef outer("Outer", "app", {"o"}, nullptr);
            const EnumFullDef kept_inner("KeptInner", "app", {"k"}, nullptr);
            const EnumFullDef dropped_inner("DroppedInner", "app", {"d"}, nullptr);
            test::TempDir dir("tvx-ef-nested");
            Workspace workspace(dir.path().string(), {}, {}, {}, {}, initializer());
            workspace.open(PrefixName("p"), AccessType::READ_WRITE, false);
            auto &factory = enumFactoryOf(workspace);
            workspace.commit();
            // Each section needs a context of its own, and the three elements give three distinct
            // addresses.
            int markers[3] = {};
            const auto color = factory.getOrCreateEnum(COLOR);

            // Called once, before the outermost section; the inner sections start with beginAtomic
            // alone.
            workspace.preAtomic();
            workspace.beginAtomic(fakeContext(&markers[0]));
            const auto outer_enum = factory.getOrCreateEnum(outer);
            workspace.beginAtomic(fakeContext(&markers[1]));
            const auto kept_enum = factory.getOrCreateEnum(kept_inner);
            // Ending the inner section does not make its enum permanent. From here on it shares
            // the fate of the outer section, as the checks after the last cancel show.
            workspace.endAtomic(fakeContext(&markers[1]));
            workspace.beginAtomic(fakeContext(&markers[2]));
            const std::uint32_t dropped_uid = factory.getOrCreateEnum(dropped_inner)->fetchUID();
            workspace.cancelAtomic(fakeContext(&markers[2]));

            // At this point only the second inner section is undone, so the enums of the outer
            // section and of the ended inner one must still resolve to the objects already held.
            EXPECT_EQ(factory.tryGetExistingEnum(dropped_inner, nullptr), nullptr);
            EXPECT_THROW(factory.getEnumByUID(dropped_uid), InputException);
            EXPECT_EQ(factory.getEnumByUID(outer_enum->fetchUID()), outer_enum);
            EXPECT_EQ(factory.getEnumByUID(kept_enum->fetchUID()), kept_enum);

            workspace.cancelAtomic(fakeContext(&markers[0]));
            // The test still holds both objects, so it can ask them for their definition and UID,
            // while the factory must find neither by either route.
            for (const auto &enum_ : {outer_enum, kept_enum}) {
                EXPECT_EQ(factory.tryGetExistingEnum(enum_->getEnumDef(), nullptr), nullptr);
                EXPECT_THROW(factory.getEnumByUID(enum_->fetchUID()), InputException);
            }
            EXPECT_EQ(factory.getEnumByUID(color->fetchUID()), color);
            EXPECT_EQ(factory.getOrCreateEnum(COLOR), color);
            workspace.commit();
            workspace.close(false, nullptr);
        }

        // Opening an enum inside a section differs from making one there: its record was committed
        // earlier and survives the cancel, so the factory must keep the object it handed out.
        TEST_F(EnumFactoryTest, AnEnumFirstOpenedInACancelledSectionStaysTheOneEnum)
        {
            test::TempDir dir("tvx-ef-opened");
            int marker = 0;
            {
                Workspace workspace(dir.path().string(), {}, {}, {}, {}, initializer());
                workspace.open(PrefixName("p"), AccessType::READ_WRITE, false);
                // Made and committed by a workspace that is then closed, so the section below can
                // only open the enum from its record.
                enumFactoryOf(workspace).getOrCreateEnum(COLOR);
                workspace.commit();
                workspace.close(false, nullptr);
            }
            Workspace workspace(dir.path().string(), {}, {}, {}, {}, initializer());
            workspace.open(PrefixName("p"), AccessType::READ_WRITE, false);
            auto &factory = enumFactoryOf(workspace);
            workspace.preAtomic();
            workspace.beginAtomic(fakeContext(&marker));
            // Opened from its record inside the section, held past it.
            const auto opened = factory.getExistingEnum(COLOR, nullptr);
            workspace.cancelAtomic(fakeContext(&marker));
            // If the cancel had made the factory forget this object, the call would build a second
            // one for the same record and the pointers would differ.
            EXPECT_EQ(factory.getOrCreateEnum(COLOR), opened);
            EXPECT_EQ(factory.getEnumByUID(opened->fetchUID()), opened);
            // The held object must also stay usable after the cancel, both for listing its members
            // and for finding one by name.
            EXPECT_EQ(textsOf(opened->getValues()), (Names {"red", "green"}));
            EXPECT_EQ(opened->get("green").m_str_repr, "green");
            workspace.commit();
            workspace.close(false, nullptr);
        }

        TEST_F(EnumFactoryTest, NewFactoryRecord)
        {
            test::EnumBench bench;
            const auto &record = *bench.factory().getData();
            // The braces make a plain copy of the field, so the assertion does not bind a
            // reference to the stored one.
            EXPECT_EQ(std::uint16_t {record.m_version}, 0);
            const auto roots = record.getMapRoots();
            // Every root must be set and differ from those before it. Comparing with lower indexes
            // only still covers each pair, once.
            for (std::size_t i = 0; i < roots.size(); ++i) {
                EXPECT_NE(roots[i], 0u) << i;
                for (std::size_t j = 0; j < i; ++j) {
                    EXPECT_NE(roots[i], roots[j]);
                }
            }
            // Receives the size of the allocation at the factory's address. It is pinned at 34, so
            // a change in the size of the stored record fails here.
            std::uint64_t size = 0;
            ASSERT_TRUE(bench.fixture()->isAddressValid(bench.factory().getAddress(), 0, &size));
            EXPECT_EQ(size, 34u);
        }

        // Follows one enum from absent to registered, then checks that each way of asking for it
        // returns the same object. A second enum with a type id shows the third key being
        // registered as well.
        TEST_F(EnumFactoryTest, CreatesOnFirstUseAndRegistersEveryPresentKey)
        {
            test::EnumBench bench;
            auto &factory = bench.factory();
            // Both lookups come before the creation, to show that the enum below is made by
            // getOrCreateEnum and was not there already.
            EXPECT_EQ(factory.tryFindEnumPtr(COLOR), 0u);
            EXPECT_EQ(factory.tryGetExistingEnum(COLOR, nullptr), nullptr);

            const auto color = factory.getOrCreateEnum(COLOR);
            ASSERT_TRUE(color);
            EXPECT_EQ(color->getEnumDef(), COLOR);
            EXPECT_EQ(objectRefsOf(*color), 1u);
            EXPECT_EQ(color->getData()->m_ref_counter.get().first, 0u);
            const std::uint64_t address = color->getAddress();
            // Read from the stored maps: without a type id variant 0 stays 0, while the module key
            // and the hash key both lead to the one record.
            EXPECT_EQ(registered(factory, COLOR), (std::vector<std::uint64_t>{0, address, address, 0}));

            EXPECT_EQ(factory.tryGetOrCreateEnum(COLOR), color);
            EXPECT_EQ(factory.getOrCreateEnum(COLOR), color);
            EXPECT_EQ(factory.getExistingEnum(COLOR, "any"), color);
            EXPECT_EQ(factory.getEnumByPtr(address), color);
            EXPECT_EQ(factory.getEnumByUID(color->fetchUID()), color);
            // Five more lookups by definition, address and UID have run since the count was first
            // read, and none of them may have added a reference.
            EXPECT_EQ(objectRefsOf(*color), 1u);

            const EnumFullDef typed("Typed", "app", {"x"}, "T-1");
            // The type id "T-1" gives this definition a variant 0 key, so three maps hold the
            // address instead of two.
            const auto with_id = factory.getOrCreateEnum(EnumTypeDef(typed, "pfx"));
            const std::uint64_t typed_address = with_id->getAddress();
            EXPECT_EQ(registered(factory, typed),
                      (std::vector<std::uint64_t>{typed_address, typed_address, typed_address, 0}));
        }

        // An empty member list has values hash 0, for which variant 2 yields no key. Without a
        // type id as well, "enum:Empty.pkg:app" is the only way to find this enum by definition.
        TEST_F(EnumFactoryTest, AnEnumWithoutMembersOrTypeIdHasOnlyItsModuleKey)
        {
            test::EnumBench bench;
            const EnumFullDef empty("Empty", "app", {}, nullptr);
            const auto enum_ = bench.factory().getOrCreateEnum(empty);
            EXPECT_EQ(registered(bench.factory(), empty), (std::vector<std::uint64_t>{0, enum_->getAddress(), 0, 0}));
            EXPECT_EQ(enum_->size(), 0u);
        }

        // A match on the module key is enough, even when the members differ. The hash key catches
        // the opposite case, another module with the same members, and listing them as green, red
        // instead of red, green still matches.
        TEST_F(EnumFactoryTest, FindsByModuleKeyWithoutComparingMembers)
        {
            test::EnumBench bench;
            auto &factory = bench.factory();
            const auto color = factory.getOrCreateEnum(COLOR);
            // Shares the key "enum:Color.pkg:app" with COLOR, so asking for it returns the
            // existing enum unchanged: cyan and magenta are not added to it.
            const EnumFullDef other("Color", "app", {"cyan", "magenta"}, nullptr);
            EXPECT_EQ(factory.getOrCreateEnum(other), color);
            EXPECT_EQ(color->getEnumDef().m_values, (Names{"red", "green"}));
            EXPECT_EQ(test::descOf<InputException>([&] { color->get("cyan"); }), "Enum value not found: cyan\n");
            // Found by the values hash when the module differs.
            EXPECT_EQ(factory.tryFindEnumPtr(EnumFullDef("Color", "lib", {"green", "red"}, nullptr)),
                      color->getAddress());
            // The name is part of both the module key and the hash key, so equal members do not
            // help once the name differs.
            EXPECT_EQ(factory.tryFindEnumPtr(EnumFullDef("Colour", "lib", {"red", "green"}, nullptr)), 0u);
        }

        // A type id that is given but not registered is not passed over in favour of the module
        // key: the lookup reports nothing, and a second enum with the same name, module and
        // members is made.
        TEST_F(EnumFactoryTest, AnUnknownTypeIdMakesASecondEnum)
        {
            test::EnumBench bench;
            auto &factory = bench.factory();
            const auto plain = factory.getOrCreateEnum(COLOR);
            const EnumFullDef typed("Color", "app", {"red", "green"}, "T-1");
            EXPECT_EQ(factory.tryFindEnumPtr(typed), 0u);
            const auto second = factory.getOrCreateEnum(typed);
            EXPECT_NE(second, plain);
            EXPECT_EQ(second->getTypeID(), std::optional<std::string>("T-1"));
            EXPECT_EQ(factory.getOrCreateEnum(typed), second);
            // Without a type id the older enum is found first.
            EXPECT_EQ(factory.getOrCreateEnum(COLOR), plain);
            // With no members there is no hash key, so this lookup rests on the module key alone.
            // It still leads to the older enum, so making the second one did not take over that
            // entry.
            EXPECT_EQ(factory.tryFindEnumPtr(EnumFullDef("Color", "app", {}, nullptr)), plain->getAddress());
        }

        // On a read-only prefix, tryGetOrCreateEnum finds stored enums and returns null for absent
        // ones, while getOrCreateEnum throws for the absent ones.
        TEST_F(EnumFactoryTest, ReadOnlyPrefixCreatesNothing)
        {
            test::EnumBench bench;
            const auto color = bench.factory().getOrCreateEnum(COLOR);
            // The reader opened next must find color, so the enum has to be committed first.
            bench.commit();
            auto reader = bench.openReader();
            auto &factory = test::EnumBench::factoryOf(reader);

            const auto seen = factory.tryGetOrCreateEnum(COLOR);
            ASSERT_TRUE(seen);
            // The reader has its own factory and therefore its own object, so the addresses are
            // compared here and not the pointers.
            EXPECT_EQ(seen->getAddress(), color->getAddress());
            EXPECT_EQ(seen->getEnumDef(), COLOR);

            const EnumFullDef absent("Shape", "geo", {"circle"}, nullptr);
            EXPECT_EQ(factory.tryGetOrCreateEnum(absent), nullptr);
            EXPECT_EQ(factory.tryGetOrCreateEnum(EnumTypeDef(absent, nullptr)), nullptr);
            EXPECT_EQ(test::descOf<InputException>([&] { factory.getOrCreateEnum(absent); }),
                      "Unable to create Enum: EnumDef {Shape, module_name: geo, values: [circle]}, type_id: null in "
                      "reader\n");
            const EnumFullDef typed("Shape", "geo", {"circle"}, "S-1");
            EXPECT_EQ(test::descOf<InputException>([&] { factory.getOrCreateEnum(typed); }),
                      "Unable to create Enum: EnumDef {Shape, module_name: geo, values: [circle]}, type_id: S-1 in "
                      "reader\n");
            // An EnumTypeDef prints its type id and prefix name inside the braces, whereas the two
            // messages above add the type id after them.
            EXPECT_EQ(test::descOf<InputException>([&] { factory.getOrCreateEnum(EnumTypeDef(typed, "p")); }),
                      "Unable to create Enum: EnumTypeDef {Shape, module_name: geo, values: [circle], type_id: S-1, "
                      "prefix_name: p}\n");
            EXPECT_EQ(factory.tryFindEnumPtr(absent), 0u);
        }

        // Checks both forms of asking for an existing enum, by type definition and by plain
        // definition, and that a failed lookup registers nothing.
        TEST_F(EnumFactoryTest, MissingExistingEnums)
        {
            test::EnumBench bench;
            auto &factory = bench.factory();
            const EnumTypeDef type_def(COLOR, nullptr);
            EXPECT_EQ(factory.tryGetExistingEnum(type_def), nullptr);
            EXPECT_EQ(test::descOf<InputException>([&] { factory.getExistingEnum(type_def); }),
                      "Enum not found: EnumTypeDef {Color, module_name: app, values: [red, green], type_id: null, "
                      "prefix_name: null}\n");
            // This definition is built from a number and not a member list, so its text shows only
            // name and module. The "p" passed along with it does not appear in the message either.
            const EnumDef def("Color", "app", 5, nullptr);
            EXPECT_EQ(test::descOf<InputException>([&] { factory.getExistingEnum(def, "p"); }),
                      "Enum not found: EnumDef {Color, module_name: app}\n");
            // Looking never creates.
            EXPECT_EQ(factory.tryFindEnumPtr(COLOR), 0u);
        }

        // A representation names a type and a member by text. Resolving it may create the enum,
        // but not the member.
        TEST_F(EnumFactoryTest, ResolvesRepresentations)
        {
            test::EnumBench bench;
            // Language values are asked for below, and makeEnumValue returns null while no maker
            // is installed.
            test::EnumLangDoubles doubles;
            auto &factory = bench.factory();
            auto type_def = std::make_shared<EnumTypeDef>(COLOR, nullptr);
            // Nothing has made the enum yet, so this call has to create it; otherwise
            // getExistingEnum on the next line would throw.
            const auto value = factory.getEnumValue(EnumValueRepr(type_def, "green"));
            const auto color = factory.getExistingEnum(*type_def);
            EXPECT_EQ(value.getUID(), color->get("green").getUID());
            // Compares the object addresses: both routes must give the same language-side value,
            // not two equal ones.
            EXPECT_EQ(factory.tryGetEnumLangValue(EnumValueRepr(type_def, "red")).get(),
                      color->getLangValue("red").get());
            // Even the try form throws when the enum exists but lacks the member. Its empty result
            // is kept for an enum that cannot be had at all, as with the reader below.
            EXPECT_EQ(test::descOf<InputException>([&] { factory.tryGetEnumValue(EnumValueRepr(type_def, "blue")); }),
                      "Enum value not found: blue\n");

            bench.commit();
            auto reader = bench.openReader();
            auto &read_only = test::EnumBench::factoryOf(reader);
            auto shape = std::make_shared<EnumTypeDef>(EnumFullDef("Shape", "geo", {"circle"}, nullptr), nullptr);
            EXPECT_EQ(read_only.tryGetEnumValue(EnumValueRepr(shape, "circle")), std::nullopt);
            EXPECT_FALSE(read_only.tryGetEnumLangValue(EnumValueRepr(shape, "circle")));
            EXPECT_EQ(test::descOf<InputException>([&] { read_only.getEnumValue(EnumValueRepr(shape, "circle")); }),
                      "Unable to get EnumValue of: circle\n");
        }

        // UIDs come from serialised bytes: one naming anything but a live enum
        // record in the type slab is refused before a byte of it is read as one.
        TEST_F(EnumFactoryTest, UidsNamingNoEnumRecordAreRefused)
        {
            test::EnumBench bench;
            auto &fixture = bench.fixture();
            auto &factory = bench.factory();
            const auto color = factory.getOrCreateEnum(COLOR);
            // Placed in slot 2, the slot that enum UIDs are relative to, so the UID made from it
            // looks well formed although no enum was made there.
            const std::uint64_t class_like = fixture->alloc(94, 2, 0, 0);
            const std::uint64_t freed = fixture->alloc(38, 2, 0, 0);
            // Freed at once, so the UID built from this address names a place in the right slot
            // that is no longer allocated.
            fixture->getSlotAllocator().getSlot(2).free(freed);
            // Comes from slot 0 but is made relative to slot 2 below, which gives a number for an
            // address outside the enums' slot.
            const std::uint64_t default_slot = fixture->alloc(38, 0, 0, 0);
            // In order: a live allocation that is no enum, a freed one, a position 2 past a real
            // enum's own, an address from another slot, and a large number taken from no
            // allocation. All must fail with the same message.
            const std::uint32_t uids[] = {
                static_cast<std::uint32_t>(fixture->makeRelative(class_like, 2)),
                static_cast<std::uint32_t>(fixture->makeRelative(freed, 2)),
                static_cast<std::uint32_t>(fixture->makeRelative(color->getAddress(), 2) + 2),
                static_cast<std::uint32_t>(fixture->makeRelative(default_slot, 2)),
                0x7FFFFFF0u,
            };
            for (std::uint32_t uid : uids) {
                EXPECT_EQ(test::descOf<InputException>([&] { factory.getEnumByUID(uid); }),
                          "Enum not found by UID: " + std::to_string(uid) + "\n");
            }
            // The genuine UID still resolves to the same object after the five refusals.
            EXPECT_EQ(factory.getEnumByUID(color->fetchUID()), color);
        }

        // Opens a stored enum in a reader first by UID and then by definition; the second lookup
        // must return the object the first one created.
        TEST_F(EnumFactoryTest, OpensStoredEnumsThroughACommittedFactory)
        {
            test::EnumBench bench;
            const auto color = bench.factory().getOrCreateEnum(COLOR);
            const auto uid = color->fetchUID();
            bench.commit();
            auto reader = bench.openReader();
            auto &factory = test::EnumBench::factoryOf(reader);
            const auto by_uid = factory.getEnumByUID(uid);
            EXPECT_EQ(by_uid->getEnumDef(), COLOR);
            EXPECT_EQ(factory.getExistingEnum(COLOR, nullptr), by_uid);
            // Opening a stored enum is not a new use of it: the count is still the 1 it had after
            // creation.
            EXPECT_EQ(objectRefsOf(*by_uid), 1u);
            factory.detach();
            // After detach the factory must still return the object it handed out earlier, and
            // that object must still list its members.
            EXPECT_EQ(factory.getEnumByPtr(by_uid->getAddress()), by_uid);
            EXPECT_EQ(textsOf(by_uid->getValues()), (Names{"red", "green"}));
        }

    }
}
