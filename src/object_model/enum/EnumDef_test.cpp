/*
 * Pins down the observable rules of enum definitions: the values hash, the two kinds of equality,
 * the printed forms and the optional prefix. The equality tests are tables of rows compared with
 * one base definition, each row carrying its expected result. The last two tests cover
 * EnumValueRepr, whose equality depends on the identity of the type definition while its permanent
 * hash depends on the text.
 */
#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "object_model/enum/EnumDef.hpp"
#include "object_model/enum/EnumValueRepr.hpp"

namespace tvx::object_model
{
    namespace
    {

        // Runs the stream operator chosen by the static type T, so a caller can cast to a base
        // reference to test the base's output.
        template <typename T> std::string printed(const T &value)
        {
            std::ostringstream out;
            out << value;
            return out.str();
        }

        TEST(EnumDefTest, ValuesHashOfOneMemberIsStable)
        {
            // A literal is expected here rather than a second call, so a change of seed, hash
            // function or truncation fails the test even if the results stay consistent with each
            // other.
            EXPECT_EQ(getHashOf({"abc"}), 3980245561u);
        }

        TEST(EnumDefTest, ValuesHashIgnoresOrderAndCancelsPairs)
        {
            EXPECT_EQ(getHashOf({}), 0u);
            EXPECT_EQ(getHashOf({"abc", "abc"}), 0u);
            // The names need not be adjacent to cancel: x ^ y ^ x ^ y is 0.
            EXPECT_EQ(getHashOf({"x", "y", "x", "y"}), 0u);
            EXPECT_EQ(getHashOf({"red", "green", "blue"}), getHashOf({"blue", "red", "green"}));
            // The two "red" hashes cancel, which leaves the hash of "abc" alone, the same number
            // as in the stability test.
            EXPECT_EQ(getHashOf({"red", "abc", "red"}), 3980245561u);
            EXPECT_NE(getHashOf({"red"}), getHashOf({"green"}));
            // Every byte counts, the tail bytes of a name longer than 8 included.
            EXPECT_NE(getHashOf({"abcdefghij"}), getHashOf({"abcdefghik"}));
        }

        TEST(EnumDefTest, FullDefinitionHashesItsMembers)
        {
            const EnumFullDef def("Color", "app", {"red", "green"}, nullptr);
            EXPECT_EQ(def.m_hash, getHashOf({"red", "green"}));
            EXPECT_FALSE(def.hasTypeId());
            EXPECT_EQ(def.tryGetTypeId(), nullptr);
            // The explicit std::optional selects the other constructor. With no members the XOR
            // has nothing to combine, so the hash is 0.
            const EnumFullDef typed("Color", "app", {}, std::optional<std::string>(""));
            EXPECT_EQ(typed.m_hash, 0u);
            // ASSERT rather than EXPECT, because getTypeId dereferences the optional and must not
            // run when it is empty.
            ASSERT_TRUE(typed.hasTypeId());
            EXPECT_STREQ(typed.getTypeId(), "");
        }

        // The rows cover the eight combinations of agreeing and differing name, module and hash.
        // Two more show that a differing type id changes nothing and that case matters: "color"
        // and "APP" both count as differences, leaving only the hash to agree.
        TEST(EnumDefTest, DefinitionsAreEqualWhenTwoOfThreeAgree)
        {
            struct Row
            {
                const char *name;
                const char *module_name;
                std::uint32_t hash;
                const char *type_id;
                bool equal;
            };
            // Compared with {"Color", "app", 7, null}.
            const Row rows[] = {
                {"Color", "app", 7, nullptr, true},
                {"Colour", "app", 7, nullptr, true},
                {"Color", "lib", 7, nullptr, true},
                {"Color", "app", 8, nullptr, true},
                {"Colour", "lib", 7, nullptr, false},
                {"Colour", "app", 8, nullptr, false},
                {"Color", "lib", 8, nullptr, false},
                {"Colour", "lib", 8, nullptr, false},
                {"Color", "app", 7, "other", true},
                {"color", "APP", 7, nullptr, false},
            };
            const EnumDef base("Color", "app", 7, nullptr);
            for (const auto &row : rows) {
                const EnumDef def(row.name, row.module_name, row.hash, row.type_id);
                EXPECT_EQ(def == base, row.equal) << row.name << " " << row.module_name << " " << row.hash;
                // Checked in both directions, since equality has to be symmetric.
                EXPECT_EQ(base == def, row.equal) << row.name << " " << row.module_name << " " << row.hash;
                EXPECT_EQ(def != base, !row.equal) << row.name << " " << row.module_name << " " << row.hash;
            }
        }

        // The row with [green, red] is the telling one: its hash equals the base's because XOR
        // ignores order, so all three base fields agree and only the comparison of the lists
        // separates the two. The row Colour, app, [red] fails already in the base, where the
        // module alone agrees.
        TEST(EnumDefTest, FullDefinitionsAlsoNeedTheSameMembersInOrder)
        {
            struct Row
            {
                const char *name;
                const char *module_name;
                std::vector<std::string> values;
                bool def_equal;
                bool full_equal;
            };
            // Compared with {"Color", "app", [red, green]}.
            const Row rows[] = {
                {"Color", "app", {"red", "green"}, true, true},
                {"Colour", "app", {"red", "green"}, true, true},
                {"Color", "lib", {"red", "green"}, true, true},
                {"Color", "app", {"green", "red"}, true, false},
                {"Color", "app", {"red", "green", "blue"}, true, false},
                {"Color", "app", {"red"}, true, false},
                {"Colour", "lib", {"red", "green"}, false, false},
                {"Colour", "app", {"red"}, false, false},
            };
            const EnumFullDef base("Color", "app", {"red", "green"}, nullptr);
            for (const auto &row : rows) {
                // The type id "id" is given to each row while the base has none, so the expected
                // matches also show that type ids are ignored.
                const EnumFullDef def(row.name, row.module_name, row.values, "id");
                const std::string label = printed(def);
                // The operators are not virtual; the cast is what selects the two-of-three
                // comparison instead of the one that also compares members.
                EXPECT_EQ(static_cast<const EnumDef &>(def) == base, row.def_equal) << label;
                EXPECT_EQ(def == base, row.full_equal) << label;
                EXPECT_EQ(def != base, !row.full_equal) << label;
            }
        }

        TEST(EnumDefTest, StreamOutputs)
        {
            const EnumFullDef full("Color", "app", {"red", "green"}, nullptr);
            // The cast drops the values from the output, though the object is a full definition.
            EXPECT_EQ(printed(static_cast<const EnumDef &>(full)), "EnumDef {Color, module_name: app}");
            EXPECT_EQ(printed(full), "EnumDef {Color, module_name: app, values: [red, green]}");
            EXPECT_EQ(printed(EnumFullDef("E", "m", {}, nullptr)), "EnumDef {E, module_name: m, values: []}");
            // The type definition is the only one of the three whose output shows the type id and
            // the prefix, with "null" standing for a missing one.
            EXPECT_EQ(printed(EnumTypeDef(full, nullptr)),
                      "EnumTypeDef {Color, module_name: app, values: [red, green], type_id: null, prefix_name: null}");
            EXPECT_EQ(printed(EnumTypeDef(EnumFullDef("Color", "app", {"red"}, "T1"), "data/p")),
                      "EnumTypeDef {Color, module_name: app, values: [red], type_id: T1, prefix_name: data/p}");
        }

        TEST(EnumDefTest, TypeDefinitionKeepsItsPrefix)
        {
            const EnumTypeDef none(EnumFullDef("Color", "app", {"red"}, nullptr), nullptr);
            EXPECT_FALSE(none.hasPrefix());
            EXPECT_EQ(none.getPrefixNamePtr(), nullptr);
            const EnumTypeDef tied(EnumFullDef("Color", "app", {"red"}, nullptr), "");
            // Must stop the test on failure, as getPrefixName dereferences the optional.
            ASSERT_TRUE(tied.hasPrefix());
            EXPECT_EQ(tied.getPrefixName(), "");
            EXPECT_EQ(tied.m_hash, getHashOf({"red"}));
        }

        // The twin is built from the same full definition and has equal contents, but it is a
        // separate object, and that alone makes its "red" unequal to the first one's.
        TEST(EnumValueReprTest, EqualOnlyOverTheSameTypeDefinitionObject)
        {
            const EnumFullDef full("Color", "app", {"red", "green"}, nullptr);
            auto type = std::make_shared<EnumTypeDef>(full, nullptr);
            auto twin = std::make_shared<EnumTypeDef>(full, nullptr);
            EXPECT_TRUE(EnumValueRepr(type, "red") == EnumValueRepr(type, "red"));
            EXPECT_FALSE(EnumValueRepr(type, "red") == EnumValueRepr(type, "green"));
            EXPECT_FALSE(EnumValueRepr(type, "red") == EnumValueRepr(twin, "red"));
            EXPECT_TRUE(EnumValueRepr(type, "red") != EnumValueRepr(twin, "red"));
        }

        // The two definitions differ in name, module, members, type id and prefix, so an equal
        // hash for "red" shows that none of these enters it.
        TEST(EnumValueReprTest, PermanentHashDependsOnTheTextOnly)
        {
            auto a = std::make_shared<EnumTypeDef>(EnumFullDef("A", "m", {"red"}, nullptr), nullptr);
            auto b = std::make_shared<EnumTypeDef>(EnumFullDef("B", "n", {"red", "blue"}, "id"), "p");
            EXPECT_EQ(EnumValueRepr(a, "red").getPermHash(), EnumValueRepr(b, "red").getPermHash());
            EXPECT_NE(EnumValueRepr(a, "red").getPermHash(), EnumValueRepr(a, "blue").getPermHash());
        }

    }
}
