/*
 * Pins the exact key texts, which must stay stable because they are stored in the factory's maps.
 * A table drives the overload taking separate parts; the overload taking a definition is then
 * checked for how it treats the type id, and both for how they refuse unknown variants.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "core/exception/Exceptions.hpp"
#include "object_model/enum/EnumDef.hpp"
#include "object_model/enum/EnumKeyVariant.hpp"
#include "support/expect_throw.hpp"

namespace tvx::object_model
{
    namespace
    {

        using Text = std::optional<std::string>;

        // Each row gives one set of parts and the four keys expected of it, so a missing part can
        // be seen to remove only the variants that need it.
        TEST(EnumKeyVariantTest, KeysOfEachVariant)
        {
            struct Row
            {
                Text type_id;
                Text name;
                Text module_name;
                std::uint32_t hash;
                Text keys[4];
            };
            const Text none;
            // Without a module name only variant 1 drops out; without a name both 1 and 2 do,
            // leaving the type id alone. The largest hash here, 3980245561, exceeds a signed
            // 32-bit value and must print as a positive number.
            const Row rows[] = {
                {none, "Color", "app", 0, {none, "enum:Color.pkg:app", none, none}},
                {none, "Color", "app", 42, {none, "enum:Color.pkg:app", "enum:Color#:42", none}},
                {"T1", "Color", "app", 3980245561u, {"T1", "enum:Color.pkg:app", "enum:Color#:3980245561", none}},
                {"", "Color", "", 0, {"", "enum:Color.pkg:", none, none}},
                {none, "Color", none, 5, {none, none, "enum:Color#:5", none}},
                {"T2", none, "app", 5, {"T2", none, none, none}},
            };
            for (const auto &row : rows) {
                for (int variant = 0; variant < 4; ++variant) {
                    EXPECT_EQ(getEnumKeyVariant(row.type_id, row.name, row.module_name, row.hash, variant),
                              row.keys[variant])
                        << row.name.value_or("<none>") << " variant " << variant;
                }
            }
        }

        // The definition carries "stored-id", yet variant 0 follows the argument alone: null gives
        // no key, and "given" gives "given".
        TEST(EnumKeyVariantTest, DefinitionFormTakesTheTypeIdApart)
        {
            const EnumFullDef def("Color", "app", {"abc"}, "stored-id");
            EXPECT_EQ(getEnumKeyVariant(def, nullptr, 0), std::nullopt);
            EXPECT_EQ(getEnumKeyVariant(def, "", 0), Text(""));
            EXPECT_EQ(getEnumKeyVariant(def, "given", 0), Text("given"));
            EXPECT_EQ(getEnumKeyVariant(def, nullptr, 1), Text("enum:Color.pkg:app"));
            EXPECT_EQ(getEnumKeyVariant(def, nullptr, 2), Text("enum:Color#:3980245561"));
            EXPECT_EQ(getEnumKeyVariant(def, "given", 3), std::nullopt);
            // An empty name and module are present texts.
            const EnumFullDef bare("", "", {}, nullptr);
            EXPECT_EQ(getEnumKeyVariant(bare, nullptr, 1), Text("enum:.pkg:"));
            // An empty member list has hash 0, so there is no hash key even though the name is
            // present.
            EXPECT_EQ(getEnumKeyVariant(bare, nullptr, 2), std::nullopt);
        }

        // Takes the first number past the valid range, a negative one and a distant one, and
        // expects both overloads to fail with the same text.
        TEST(EnumKeyVariantTest, RefusesOtherVariants)
        {
            const EnumFullDef def("Color", "app", {"abc"}, nullptr);
            for (int variant : {4, -1, 100}) {
                const std::string expected = "Invalid type name variant id: " + std::to_string(variant) + "\n";
                EXPECT_EQ(test::descOf<InputException>([&] { getEnumKeyVariant(def, nullptr, variant); }), expected);
                EXPECT_EQ(test::descOf<InputException>(
                              [&] { getEnumKeyVariant(Text("t"), Text("n"), Text("m"), 1, variant); }),
                          expected);
            }
        }

    }
}
