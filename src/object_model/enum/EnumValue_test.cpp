/*
 * Exercises enum members bound to a prefix and their unbound representations: the bytes they
 * serialise to, how these are resolved on reading, equality across prefixes, and migration from
 * one prefix to another. Each test builds its own EnumBench, whose factory makes the enums. Where
 * language values matter, an EnumLangDoubles is kept alive beside it, which counts the values made
 * and takes declared types. A StandInSnapshot maps prefix UUIDs to fixtures and so decides whether
 * a prefix counts as open.
 */
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <sstream>
#include <utility>
#include <string>
#include <vector>

#include "core/exception/Exceptions.hpp"
#include "object_model/enum/Enum.hpp"
#include "object_model/enum/EnumFactory.hpp"
#include "object_model/enum/EnumValue.hpp"
#include "object_model/enum/EnumValueRepr.hpp"
#include "object_model/enum/o_enum_value.hpp"
#include "support/EnumBench.hpp"
#include "support/EnumDoubles.hpp"
#include "support/PyEval.hpp"
#include "support/expect_throw.hpp"
#include "support/hex_bytes.hpp"

namespace tvx::object_model
{
    namespace
    {

        using Bytes = std::vector<std::byte>;

        class EnumValueTest : public test::LockedPythonTest
        {
        };

        // The common definition of the tests, without a type id. Tests that need other members or
        // a type id build their own.
        const EnumFullDef COLOR("Color", "app", {"abc", "def"}, nullptr);

        // Serialises into an empty buffer, so the result starts at the record and holds nothing
        // but this one value.
        Bytes serialized(const EnumValue &value)
        {
            Bytes out;
            value.serialize(out);
            return out;
        }

        // The UUID, the enum UID and the member reference depend on the bench, so they are spliced
        // into the expected bytes from the live objects. The AA already in the buffer must survive
        // in front, which shows that serialize appends instead of overwriting.
        TEST_F(EnumValueTest, SerialisesAsItsRecordsAndTheEnumsDefinition)
        {
            test::EnumBench bench;
            const auto color = bench.factory().getOrCreateEnum(EnumFullDef("Color", "app", {"abc"}, nullptr));
            const EnumValue abc = color->get("abc");
            Bytes out = test::hexBytes("AA");
            abc.serialize(out);
            const Bytes expected = test::hexBytes(
                "AA | 00 00 | " + test::hexOf(bench.fixture()->getUUID()) + "| " + test::hexOf(abc.m_enum_uid) + "| " +
                test::hexOf(abc.m_value) +
                "| 03 61 62 63 | 00 00 | 39 BA 3D ED | 05 43 6F 6C 6F 72 | 03 61 70 70 | 7F | 00");
            EXPECT_EQ(out, expected);
        }

        TEST_F(EnumValueTest, ReadsBackAsTheCachedLanguageValueWhereThePrefixIsOpen)
        {
            test::EnumBench bench;
            test::EnumLangDoubles doubles;
            const auto color = bench.factory().getOrCreateEnum(COLOR);
            const Bytes bytes = serialized(color->get("def"));
            test::StandInSnapshot snapshot;
            // Registering the fixture under its UUID is what makes the prefix open to deserialize;
            // with an empty snapshot the same kind of bytes takes the other path, as in the next
            // test.
            snapshot.m_fixtures[bench.fixture()->getUUID()] = bench.fixture();
            auto at = bytes.cbegin();
            const auto value = EnumValue::deserialize(snapshot, at, bytes.cend());
            EXPECT_EQ(at, bytes.cend());
            // Pointer identity, not mere equality: deserialize and getLangValue have to share one
            // cached object, hence a count of 1 after both calls.
            EXPECT_EQ(value.get(), color->getLangValue("def").get());
            EXPECT_EQ(test::EnumLangDoubles::valuesMade(), 1);
        }

        TEST_F(EnumValueTest, ReadsBackAsARepresentationWhereThePrefixIsNotOpen)
        {
            test::EnumBench bench;
            test::EnumLangDoubles doubles;
            const auto color = bench.factory().getOrCreateEnum(COLOR);
            const Bytes bytes = serialized(color->get("def"));
            test::StandInSnapshot elsewhere;

            // The snapshot is empty and no type has been declared yet, so neither way of resolving
            // the enum works and the call throws.
            auto at = bytes.cbegin();
            EXPECT_EQ(test::descOf<InputException>([&] { EnumValue::deserialize(elsewhere, at, bytes.cend()); }),
                      "Enum type not found: EnumDef {Color, module_name: app}\n");
            // The bytes are taken before the enum is looked up, so the position has reached the
            // end although the call threw. It must be set back before the next read.
            EXPECT_EQ(at, bytes.cend());

            // The module is lib instead of app, with the same name and members. The declared type
            // is still found, so the lookup does not insist on the module name.
            const EnumFullDef moved("Color", "lib", {"abc", "def"}, nullptr);
            doubles.declare(std::make_shared<EnumTypeDef>(moved, nullptr));
            at = bytes.cbegin();
            const auto repr = EnumValue::deserialize(elsewhere, at, bytes.cend());
            ASSERT_TRUE(repr);
            EXPECT_EQ(test::tupleText(repr.get(), 0), "repr");
            EXPECT_EQ(test::tupleText(repr.get(), 1), "def");
            // Building a representation does not go through the making of language values, so the
            // counter stays at 0.
            EXPECT_EQ(test::EnumLangDoubles::valuesMade(), 0);
        }

        // Bytes naming a class-like record or nothing as the enum are refused.
        TEST_F(EnumValueTest, ForgedEnumUidsAreRefused)
        {
            test::EnumBench bench;
            test::EnumLangDoubles doubles;
            auto &fixture = bench.fixture();
            const auto color = bench.factory().getOrCreateEnum(COLOR);
            const EnumValue def = color->get("def");
            test::StandInSnapshot snapshot;
            snapshot.m_fixtures[fixture->getUUID()] = fixture;
            // A real allocation in slot 2, where the enum records lie too, but with no enum built
            // in it.
            const std::uint64_t class_like = fixture->alloc(94, 2, 0, 0);
            // The first UID points at the start of that allocation, the second 4096 further on.
            const std::uint32_t forged[] = {static_cast<std::uint32_t>(fixture->makeRelative(class_like, 2)),
                                            static_cast<std::uint32_t>(fixture->makeRelative(class_like, 2) + 4096)};
            for (std::uint32_t uid : forged) {
                Bytes bytes;
                // Everything except the enum UID is genuine, so the refusal can only be due to
                // that UID. measure() gets 0 for the UUID while the constructor gets the real one,
                // which relies on the size not depending on its value.
                const std::size_t size = o_enum_value::measure(0, uid, def.m_value, def.m_str_repr);
                bytes.resize(size);
                new (bytes.data()) o_enum_value(fixture->getUUID(), uid, def.m_value, def.m_str_repr);
                color->getEnumDef().serialize(bytes);
                bytes.push_back(std::byte{0});
                auto at = std::as_const(bytes).begin();
                EXPECT_EQ(test::descOf<InputException>([&] { EnumValue::deserialize(snapshot, at, bytes.cend()); }),
                          "Enum not found by UID: " + std::to_string(uid) + "\n");
            }
        }

        // The record pairs the UID of Color with the string reference of zzz, a member of Other.
        // Each half is valid in the fixture by itself, but together they name no member, and the
        // read has to fail instead of returning a value.
        TEST_F(EnumValueTest, ReadsBackAMemberTheEnumLacksAsAFailure)
        {
            test::EnumBench bench;
            test::EnumLangDoubles doubles;
            auto &fixture = bench.fixture();
            const auto color = bench.factory().getOrCreateEnum(COLOR);
            const auto other = bench.factory().getOrCreateEnum(EnumFullDef("Other", "lib", {"zzz"}, nullptr));
            const EnumValue zzz = other->get("zzz");
            Bytes bytes(o_enum_value::measure(0, 0, 0, "zzz"));
            new (bytes.data()) o_enum_value(fixture->getUUID(), color->fetchUID(), zzz.m_value, "zzz");
            COLOR.serialize(bytes);
            bytes.push_back(std::byte{0});
            test::StandInSnapshot snapshot;
            snapshot.m_fixtures[fixture->getUUID()] = fixture;
            auto at = std::as_const(bytes).begin();
            // The message shows the whole 64-bit form with bit 63 set, not the bare member
            // reference, so the expected number is taken from asULong().
            const EnumValue_UID uid(color->fetchUID(), zzz.m_value);
            EXPECT_EQ(test::descOf<InputException>([&] { EnumValue::deserialize(snapshot, at, bytes.cend()); }),
                      "Enum value not found by UID: " + std::to_string(uid.asULong()) + "\n");
        }

        // Covers three outcomes of reading a representation against one fixture: the enum exists
        // and has the member, the enum exists but lacks it, and the enum is known only as a
        // declared type.
        TEST_F(EnumValueTest, RepresentationsReadBackWithoutCreatingEnums)
        {
            test::EnumBench bench;
            test::EnumLangDoubles doubles;
            auto &fixture = bench.fixture();
            const auto color = bench.factory().getOrCreateEnum(COLOR);
            // The type definition carries another prefix name, yet the fixture's own Color is
            // found and its cached value returned.
            auto type_def = std::make_shared<EnumTypeDef>(COLOR, "other/prefix");
            Bytes bytes;
            EnumValueRepr(type_def, "abc").serialize(bytes);
            auto at = std::as_const(bytes).begin();
            EXPECT_EQ(EnumValueRepr::deserialize(fixture, at, bytes.cend()).get(), color->getLangValue("abc").get());
            EXPECT_EQ(at, bytes.cend());

            // An existing enum ends the search, so a missing member is an error and not a reason
            // to fall back to a representation.
            Bytes missing;
            EnumValueRepr(type_def, "xyz").serialize(missing);
            at = std::as_const(missing).begin();
            EXPECT_EQ(test::descOf<InputException>([&] { EnumValueRepr::deserialize(fixture, at, missing.cend()); }),
                      "Enum value not found: xyz\n");

            const EnumFullDef shape("Shape", "geo", {"circle"}, nullptr);
            auto shape_def = std::make_shared<EnumTypeDef>(shape, nullptr);
            doubles.declare(shape_def);
            Bytes circle;
            EnumValueRepr(shape_def, "circle").serialize(circle);
            at = std::as_const(circle).begin();
            const auto repr = EnumValueRepr::deserialize(fixture, at, circle.cend());
            EXPECT_EQ(test::tupleText(repr.get(), 0), "repr");
            EXPECT_EQ(test::tupleText(repr.get(), 2), "Shape");
            // 0 means that no such enum is stored: reading must not add Shape to the fixture as a
            // side effect.
            EXPECT_EQ(bench.factory().tryFindEnumPtr(shape), 0u);
        }

        // Compares abc of Color with values from the same fixture, from a reader on the same
        // prefix and from a separate prefix. The commit of a comes before the reader is opened,
        // and the reader then looks Color up by the UID taken from a.
        TEST_F(EnumValueTest, EqualityWithinAndAcrossPrefixes)
        {
            test::EnumBench a;
            test::EnumBench b;
            const auto color_a = a.factory().getOrCreateEnum(COLOR);
            const auto paint_a = a.factory().getOrCreateEnum(EnumFullDef("Paint", "app", {"abc"}, nullptr));
            // In b another enum comes first, so the numbers differ.
            b.factory().getOrCreateEnum(EnumFullDef("Filler", "x", {"def", "q"}, nullptr));
            const auto color_b = b.factory().getOrCreateEnum(COLOR);
            // Colour in lib has the same members as Color in app but another name and module, so
            // its abc must not count as equal.
            const auto renamed_b = b.factory().getOrCreateEnum(EnumFullDef("Colour", "lib", {"abc", "def"}, nullptr));
            a.commit();
            auto reader = a.openReader();
            const auto color_r = test::EnumBench::factoryOf(reader).getEnumByUID(color_a->fetchUID());

            const EnumValue abc = color_a->get("abc");
            struct Row
            {
                const char *label;
                EnumValue other;
                bool equal;
            };
            const Row rows[] = {
                {"same value", color_a->get("abc"), true},
                {"other member", color_a->get("def"), false},
                {"other enum, same member name", paint_a->get("abc"), false},
                {"another fixture of the prefix", color_r->get("abc"), true},
                {"same definition in another prefix", color_b->get("abc"), true},
                {"another prefix, other member", color_b->get("def"), false},
                {"another prefix, definition unlike", renamed_b->get("abc"), false},
            };
            // Both directions are tried because the operands can belong to different fixtures, and
            // the answer must not depend on which one stands first.
            for (const auto &row : rows) {
                EXPECT_EQ(abc == row.other, row.equal) << row.label;
                EXPECT_EQ(row.other == abc, row.equal) << row.label;
                EXPECT_EQ(abc != row.other, !row.equal) << row.label;
            }
            EXPECT_NE(color_b->get("abc").m_enum_uid, abc.m_enum_uid);
            // Equal values need equal hashes, so the hash cannot draw on the enum UIDs, which
            // differ between the prefixes. The hash of a representation comes from the text alone,
            // and that of a bound value has to match it.
            EXPECT_EQ(color_b->get("abc").getPermHash(), abc.getPermHash());
            const EnumValueRepr abc_repr(std::make_shared<EnumTypeDef>(COLOR, nullptr), "abc");
            EXPECT_EQ(abc.getPermHash(), abc_repr.getPermHash());
        }

        // The value orphan outlives the bench that made it and does not keep the fixture alive.
        // Operations that need the fixture then throw, and this includes equality, which does not
        // simply answer false.
        TEST_F(EnumValueTest, ValuesOfAGonePrefix)
        {
            EnumValue orphan;
            {
                test::EnumBench gone;
                orphan = gone.factory().getOrCreateEnum(COLOR)->get("abc");
            }
            test::EnumBench here;
            const EnumValue local = here.factory().getOrCreateEnum(COLOR)->get("abc");
            const std::string message = "Object no longer available\n";
            Bytes out;
            EXPECT_EQ(test::descOf<InputException>([&] { orphan.serialize(out); }), message);
            // The failure comes before anything is appended, so the caller's buffer is not left
            // with part of a record.
            EXPECT_TRUE(out.empty());
            EXPECT_EQ(test::descOf<InputException>([&] { return orphan == local; }), message);
            EXPECT_EQ(test::descOf<InputException>([&] { here.factory().tryMigrateEnumValue(orphan); }), message);
            EXPECT_EQ(test::descOf<InputException>([&] { here.factory().migrateEnumLangValue(orphan); }), message);
            std::ostringstream printed;
            // Printing works without the fixture because the value holds its own copy of the
            // member name.
            printed << orphan;
            EXPECT_EQ(printed.str(), "EnumValue(abc)");
        }

        // Source and target are the same fixture, so migration hands back the same enum UID and
        // member reference, and the language value is the object already cached by the enum.
        TEST_F(EnumValueTest, MigratesWithinItsPrefix)
        {
            test::EnumBench bench;
            test::EnumLangDoubles doubles;
            auto &factory = bench.factory();
            const auto color = factory.getOrCreateEnum(COLOR);
            const EnumValue abc = color->get("abc");
            EXPECT_FALSE(factory.isMigrateRequired(abc));
            const EnumValue same = factory.migrateEnumValue(abc);
            EXPECT_EQ(same.m_enum_uid, abc.m_enum_uid);
            EXPECT_EQ(same.m_value, abc.m_value);
            EXPECT_TRUE(is_same(same.m_fixture, bench.fixture()));
            EXPECT_EQ(factory.migrateEnumLangValue(abc).get(), color->getLangValue("abc").get());
        }

        TEST_F(EnumValueTest, MigratesIntoAReadWritePrefixByCreatingTheEnum)
        {
            test::EnumBench source;
            test::EnumBench target;
            test::EnumLangDoubles doubles;
            // A type id is given here so that the test can see it arrive in the target together
            // with the name, module and members.
            const EnumFullDef typed("Color", "app", {"abc", "def"}, "C-1");
            const EnumValue def = source.factory().getOrCreateEnum(typed)->get("def");
            // Filler goes into the target first, so the member reference of def comes out
            // different there. Without it, a migration that merely copied the source's numbers
            // might pass.
            target.factory().getOrCreateEnum(EnumFullDef("Filler", "x", {"q"}, nullptr));
            auto &factory = target.factory();
            EXPECT_TRUE(factory.isMigrateRequired(def));
            EXPECT_EQ(factory.tryFindEnumPtr(typed), 0u);

            // This first migration creates Color in the target from the source enum's definition;
            // the calls further down find that enum and reuse it.
            const EnumValue moved = factory.migrateEnumValue(def);
            const auto created = factory.getExistingEnum(typed, nullptr);
            EXPECT_EQ(created->getEnumDef(), typed);
            EXPECT_EQ(created->getTypeID(), std::optional<std::string>("C-1"));
            EXPECT_TRUE(is_same(moved.m_fixture, target.fixture()));
            EXPECT_EQ(moved.m_enum_uid, created->fetchUID());
            EXPECT_EQ(moved.m_value, created->find("def"));
            EXPECT_NE(moved.m_value, def.m_value);
            EXPECT_EQ(moved.m_str_repr, "def");
            // The references differ but the values are equal, since across prefixes the definition
            // and the member name decide.
            EXPECT_TRUE(moved == def);
            EXPECT_EQ(factory.getMigratedEnum(def), created);
            EXPECT_EQ(factory.migrateEnumLangValue(def).get(), created->getLangValue("def").get());
        }

        // The try form answers nullopt when the enum cannot be had, not when a member is missing:
        // once Color is found in the target, the lack of def is an error and throws.
        TEST_F(EnumValueTest, MigrationToAMemberTheTargetLacksFails)
        {
            test::EnumBench source;
            test::EnumBench target;
            const EnumValue def = source.factory().getOrCreateEnum(COLOR)->get("def");
            // Found through its module key, with other members.
            target.factory().getOrCreateEnum(EnumFullDef("Color", "app", {"abc"}, nullptr));
            EXPECT_EQ(test::descOf<InputException>([&] { target.factory().tryMigrateEnumValue(def); }),
                      "Enum value not found: def\n");
        }

        // The reader cannot create Color, so nothing can be migrated into it. The try forms report
        // this as a null pointer, nullopt or an empty object, while the other three throw one
        // common message that names the value and the target prefix.
        TEST_F(EnumValueTest, MigrationIntoAReadOnlyPrefixWithoutTheEnumFails)
        {
            test::EnumBench source;
            test::EnumBench target;
            test::EnumLangDoubles doubles;
            const EnumValue def = source.factory().getOrCreateEnum(COLOR)->get("def");
            target.commit();
            auto reader = target.openReader();
            auto &factory = test::EnumBench::factoryOf(reader);
            EXPECT_EQ(factory.tryGetMigratedEnum(def), nullptr);
            EXPECT_EQ(factory.tryMigrateEnumValue(def), std::nullopt);
            EXPECT_FALSE(factory.tryMigrateEnumLangValue(def));
            const std::string message = "Unable to migrate EnumValue: EnumValue(def) to prefix: reader\n";
            EXPECT_EQ(test::descOf<InputException>([&] { factory.migrateEnumValue(def); }), message);
            EXPECT_EQ(test::descOf<InputException>([&] { factory.getMigratedEnum(def); }), message);
            EXPECT_EQ(test::descOf<InputException>([&] { factory.migrateEnumLangValue(def); }), message);
            // After six refused migrations the lookup still gives 0, so none of them has left an
            // enum behind.
            EXPECT_EQ(factory.tryFindEnumPtr(COLOR), 0u);
        }

    }
}
