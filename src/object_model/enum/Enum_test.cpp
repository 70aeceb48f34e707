/*
 * Tests single Enum objects directly, without going through the factory: the stored record, member
 * lookups, reopening by address, language values, destruction and the collector's operations. An
 * EnumBench supplies the fixture that holds the records and the string pool, and an
 * EnumLangDoubles counts the language objects made. Member references come from that pool, so
 * enums of one fixture share the reference of an equal name, and 0 stands for a name that was not
 * found.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "core/collections/pools/RC_LimitedStringPool.hpp"
#include "core/exception/Exceptions.hpp"
#include "core/memory/SlabAllocator.hpp"
#include "core/memory/SlotAllocator.hpp"
#include "object_model/enum/Enum.hpp"
#include "support/EnumBench.hpp"
#include "support/EnumDoubles.hpp"
#include "support/PyEval.hpp"
#include "support/expect_throw.hpp"

namespace tvx::object_model
{
    namespace
    {

        using Names = std::vector<std::string>;

        class EnumTest : public test::LockedPythonTest
        {
        };

        // Keeps order and duplicates, so comparing the result with a list of names also checks the
        // order in which the members were declared.
        std::vector<std::string> textsOf(const std::vector<EnumValue> &values)
        {
            std::vector<std::string> result;
            for (const auto &value : values) {
                result.push_back(value.m_str_repr);
            }
            return result;
        }

        // Looks at the raw record first and then at the accessors that read it, so a wrong field
        // and a wrong accessor show up as separate failures.
        TEST_F(EnumTest, CreatesItsRecordAndMembers)
        {
            test::EnumBench bench;
            auto &fixture = bench.fixture();
            const Enum color(fixture, "Color", "app", {"red", "green", "blue"}, nullptr);
            const o_enum &record = *color.getData();
            // EXPECT_EQ binds its arguments to const references, so the braces hand it a copy of
            // the field instead of a reference into the record.
            EXPECT_EQ(std::uint16_t {record.m_reserved}, 0);
            EXPECT_EQ(std::uint16_t {record.m_header_word}, 0);
            EXPECT_FALSE(record.header().hasRefs());
            // 0 marks an enum without a type id and reads back as nullopt further down, whereas
            // the index and the list of values have to exist.
            EXPECT_EQ(std::uint32_t {record.m_type_id}, 0u);
            EXPECT_NE(std::uint64_t {record.m_values_index}, 0u);
            EXPECT_NE(std::uint64_t {record.m_values}, 0u);
            auto &pool = fixture->getLimitedStringPool();
            EXPECT_EQ(pool.fetch(record.m_name), "Color");
            EXPECT_EQ(pool.fetch(record.m_module_name), "app");

            EXPECT_EQ(color.getName(), "Color");
            EXPECT_EQ(color.getModuleName(), "app");
            EXPECT_EQ(color.getTypeID(), std::nullopt);
            EXPECT_EQ(color.size(), 3u);
            EXPECT_EQ(textsOf(color.getValues()), (Names{"red", "green", "blue"}));
            EXPECT_EQ(color.getEnumDef(), EnumFullDef("Color", "app", {"red", "green", "blue"}, nullptr));
            EXPECT_EQ(color.getEnumDef().m_hash, getHashOf({"red", "green", "blue"}));

            // The UID is the record's address made relative to slot 2, so it can be turned back
            // into the address, which the next line checks.
            EXPECT_EQ(color.fetchUID(), fixture->makeRelative(color.getAddress(), 2));
            EXPECT_EQ(fixture->makeAbsolute(color.fetchUID(), 2), color.getAddress());
            EXPECT_EQ(color.getUniqueAddress(), UniqueAddress(color.getAddress(), 0x3FFF));
            std::ostringstream out;
            out << color;
            EXPECT_EQ(out.str(), "Enum: Color (app)");
        }

        TEST_F(EnumTest, TypeIdsAndEmptyEnums)
        {
            test::EnumBench bench;
            // An enum may have no members at all: its size is 0, its list of values is empty and
            // its hash is 0.
            const Enum typed(bench.fixture(), "E", "m", {}, "");
            EXPECT_NE(std::uint32_t {typed->m_type_id}, 0u);
            EXPECT_EQ(typed.getTypeID(), std::optional<std::string>(""));
            EXPECT_EQ(typed.size(), 0u);
            EXPECT_TRUE(typed.getValues().empty());
            EXPECT_EQ(typed.getEnumDef().m_hash, 0u);
            // Name and module are those of the enum above. The constructor does not look for an
            // existing enum, so this one is built with its own member and type id.
            const Enum with_id(bench.fixture(), "E", "m", {"a"}, "com.example.E");
            EXPECT_EQ(with_id.getTypeID(), std::optional<std::string>("com.example.E"));
            EXPECT_EQ(with_id.getEnumDef().m_type_id, std::optional<std::string>("com.example.E"));
        }

        // Uses the pool's reference counting to find out how many references an enum takes. The
        // text red is the name of the enum and of two members, which makes 1 + 2 = 3.
        TEST_F(EnumTest, EveryUseOfATextCountsInThePool)
        {
            test::EnumBench bench;
            auto &fixture = bench.fixture();
            const Enum twice(fixture, "red", "m", {"red", "red", "blue"}, nullptr);
            // Duplicates are kept: both are indexed and listed.
            EXPECT_EQ(twice.size(), 3u);
            EXPECT_EQ(textsOf(twice.getValues()), (Names{"red", "red", "blue"}));
            auto &pool = fixture->getLimitedStringPool();
            const auto red = pool.get("red");
            ASSERT_NE(red, 0u);
            // Three uses of "red" (two members, the name): three unRefs empty it.
            for (int i = 0; i < 3; ++i) {
                // The text must still be found with 3, 2 and 1 uses left; after the third unRef
                // the lookup gives 0.
                EXPECT_EQ(pool.get("red"), red) << i;
                pool.unRef(red);
            }
            EXPECT_EQ(pool.get("red"), 0u);
        }

        TEST_F(EnumTest, LooksMembersUp)
        {
            test::EnumBench bench;
            auto &fixture = bench.fixture();
            const Enum color(fixture, "Color", "app", {"red", "green"}, nullptr);
            const Enum paint(fixture, "Paint", "app", {"green", "white"}, nullptr);

            const auto green = color.tryFind("green");
            ASSERT_NE(green, 0u);
            // Both enums take their texts from the one pool of the fixture, so green has the same
            // reference in each.
            EXPECT_EQ(paint.tryFind("green"), green);
            EXPECT_EQ(color.find("green"), green);
            // white is in the pool but belongs to Paint, Color is there as the name of the enum
            // itself, and nowhere is not there. Each has to come out as 0, so being in the pool is
            // not enough to be a member.
            EXPECT_EQ(color.tryFind("white"), 0u);
            EXPECT_EQ(color.tryFind("Color"), 0u);
            EXPECT_EQ(color.tryFind("nowhere"), 0u);
            for (const char *name : {"white", "Color", "nowhere"}) {
                EXPECT_EQ(test::descOf<InputException>([&] { color.find(name); }),
                          std::string("Enum value not found: ") + name + "\n");
                EXPECT_EQ(test::descOf<InputException>([&] { color.get(name); }),
                          std::string("Enum value not found: ") + name + "\n");
                EXPECT_EQ(color.tryGet(name).m_value, 0u);
            }

            const EnumValue value = color.get("green");
            EXPECT_TRUE(is_same(value.m_fixture, fixture));
            EXPECT_EQ(value.m_enum_uid, color.fetchUID());
            EXPECT_EQ(value.m_value, green);
            EXPECT_EQ(value.m_str_repr, "green");
            // The member halves of the two UIDs are equal, so only the enum half keeps the values
            // apart.
            EXPECT_NE(value.getUID(), paint.get("green").getUID());
            EXPECT_EQ(value.getUID().m_value, paint.get("green").getUID().m_value);

            // A failed tryGet returns a value without a fixture and with zero numbers instead of
            // throwing, so callers must check it before use.
            const EnumValue empty = color.tryGet("white");
            EXPECT_FALSE(empty.m_fixture);
            EXPECT_EQ(empty.m_enum_uid, 0u);
            EXPECT_EQ(empty.m_str_repr, "");
        }

        // Lookup by UID copies the enum half into the result as given and does not reject the UID
        // of another enum: asked through Color with Paint's UID, it returns a value that carries
        // Paint's UID. The member half is looked up, and a reference that Color lacks makes the
        // call throw.
        TEST_F(EnumTest, GetByUidTakesTheUidsEnumPart)
        {
            test::EnumBench bench;
            auto &fixture = bench.fixture();
            const Enum color(fixture, "Color", "app", {"red", "green"}, nullptr);
            const Enum paint(fixture, "Paint", "app", {"green", "white"}, nullptr);
            const EnumValue_UID foreign(paint.fetchUID(), color.find("green"));
            const EnumValue value = color.get(foreign);
            EXPECT_EQ(value.m_enum_uid, paint.fetchUID());
            EXPECT_EQ(value.m_str_repr, "green");

            const EnumValue_UID white(color.fetchUID(), paint.find("white"));
            EXPECT_EQ(test::descOf<InputException>([&] { color.get(white); }),
                      "Enum value not found by UID: " + std::to_string(white.asULong()) + "\n");
            // Bit 63 is set in the 64-bit form, so the number is at least 2^63 and the message has
            // to print it as unsigned.
            EXPECT_GE(white.asULong(), 1ull << 63);
        }

        TEST_F(EnumTest, ReopensWithTheSameDefinition)
        {
            test::EnumBench bench;
            auto &fixture = bench.fixture();
            Enum::Address address;
            {
                const Enum color(fixture, "Color", "app", {"red", "green", "blue"}, "T");
                address = color.getAddress();
                // The enum is committed before the prefix is, and the object then goes out of
                // scope, so the definition read below comes from the stored record and not from
                // caches of this object.
                color.commit();
            }
            bench.commit();
            const Enum again(fixture, address);
            EXPECT_EQ(again.getEnumDef(), EnumFullDef("Color", "app", {"red", "green", "blue"}, "T"));
            // Type id and hash are checked on their own as well, so the test does not rely on
            // equality of definitions covering them.
            EXPECT_EQ(again.getEnumDef().m_type_id, std::optional<std::string>("T"));
            EXPECT_EQ(again.getEnumDef().m_hash, getHashOf({"red", "green", "blue"}));
            EXPECT_EQ(again.makeEnumDef().m_values, (Names{"red", "green", "blue"}));
            EXPECT_NE(again.tryFind("blue"), 0u);

            // A reader on the same prefix opens the enum by the same address. It must see the
            // members in the same order and arrive at the same UID, since the UID is derived from
            // the address.
            auto reader = bench.openReader();
            const Enum seen(reader, address);
            EXPECT_EQ(textsOf(seen.getValues()), (Names{"red", "green", "blue"}));
            EXPECT_EQ(seen.fetchUID(), again.fetchUID());
        }

        TEST_F(EnumTest, DetachKeepsCachesAndRereads)
        {
            test::EnumBench bench;
            test::EnumLangDoubles doubles;
            const Enum color(bench.fixture(), "Color", "app", {"red", "green"}, nullptr);
            auto red = color.getLangValue("red");
            // The changes are committed before the object is detached. The cached language value
            // must outlive the detach, and the lookups after it have to reach the record again by
            // themselves.
            color.commit();
            color.detach();
            EXPECT_EQ(color.getLangValue("red").get(), red.get());
            EXPECT_EQ(color.tryFind("green"), color.find("green"));
            EXPECT_EQ(textsOf(color.getValues()), (Names{"red", "green"}));
        }

        TEST_F(EnumTest, LanguageValuesAreMadeOncePerMember)
        {
            test::EnumBench bench;
            test::EnumLangDoubles doubles;
            const Enum color(bench.fixture(), "Color", "app", {"red", "green", "blue"}, nullptr);
            const auto green = color.getLangValue("green");
            ASSERT_TRUE(green);
            EXPECT_EQ(test::tupleText(green.get(), 1), "green");
            EXPECT_EQ(color.getLangValue("green").get(), green.get());
            EXPECT_EQ(color.tryGetLangValue("green").get(), green.get());
            // Ordinals count from 0 in the order of declaration: red is 0, green 1 and blue 2.
            EXPECT_EQ(color.getLangValue(1u).get(), green.get());
            EXPECT_EQ(color.getLangValue(color.get("green")).get(), green.get());
            EXPECT_EQ(color.getLangValue(color.get("green").getUID()).get(), green.get());
            // Six requests for green, by name, ordinal, value and UID, have made one object, so
            // each way of asking must end at the same cache entry.
            EXPECT_EQ(test::EnumLangDoubles::valuesMade(), 1);

            // By ordinal first, then by name: still one object.
            const auto blue = color.getLangValue(2u);
            EXPECT_EQ(color.getLangValue("blue").get(), blue.get());
            EXPECT_EQ(test::EnumLangDoubles::valuesMade(), 2);
        }

        TEST_F(EnumTest, MissingLanguageValuesCacheNothing)
        {
            test::EnumBench bench;
            test::EnumLangDoubles doubles;
            const Enum color(bench.fixture(), "Color", "app", {"red"}, nullptr);
            // The try form returns an empty object where the other one throws. Neither may make a
            // language object for a name that is no member, so the count stays at 0.
            EXPECT_FALSE(color.tryGetLangValue("white"));
            EXPECT_EQ(test::descOf<InputException>([&] { color.getLangValue("white"); }),
                      "Enum value not found: white\n");
            EXPECT_EQ(test::EnumLangDoubles::valuesMade(), 0);
        }

        TEST_F(EnumTest, OrdinalOutOfRangeIsRefused)
        {
            test::EnumBench bench;
            test::EnumLangDoubles doubles;
            const Enum color(bench.fixture(), "Color", "app", {"red", "green"}, nullptr);
            const Enum empty(bench.fixture(), "Empty", "app", {}, nullptr);
            // size() is 2, so 1 is the highest valid ordinal and 2 the first one refused. The
            // largest unsigned value has to appear as 4294967295 and not as -1, and an enum
            // without members refuses even 0.
            EXPECT_EQ(test::descOf<IndexException>([&] { color.getLangValue(static_cast<unsigned>(color.size())); }),
                      "Enum value index out of range: 2\n");
            EXPECT_EQ(test::descOf<IndexException>([&] { color.getLangValue(0xFFFFFFFFu); }),
                      "Enum value index out of range: 4294967295\n");
            EXPECT_EQ(test::descOf<IndexException>([&] { empty.getLangValue(0u); }),
                      "Enum value index out of range: 0\n");
            EXPECT_EQ(test::EnumLangDoubles::valuesMade(), 0);
        }

        TEST_F(EnumTest, StringPoolKeepsTheFixture)
        {
            test::EnumBench bench;
            const Enum color(bench.fixture(), "Color", "app", {"red"}, nullptr);
            // getStringPool returns a plain reference into the fixture and stores the fixture in
            // keep, so the caller should hold keep for as long as it uses the pool.
            swine_ptr<Fixture> keep;
            auto &pool = color.getStringPool(keep);
            EXPECT_EQ(keep.get(), bench.fixture().get());
            EXPECT_EQ(&pool, &bench.fixture()->getLimitedStringPool());
        }

        TEST_F(EnumTest, DestroyFreesTheRecordOnly)
        {
            test::EnumBench bench;
            auto &fixture = bench.fixture();
            Enum color(fixture, "Color", "app", {"red"}, nullptr);
            // Address and index are read first, because destroy gives up the record from which
            // they are taken.
            const auto address = color.getAddress();
            const std::uint64_t index = color->m_values_index;
            std::uint64_t size = 0;
            ASSERT_TRUE(fixture->getSlotAllocator().getSlot(2).isAllocated(address, &size));
            // The allocated size equals the minimum size that the type information reports to the
            // collector in the next test.
            EXPECT_EQ(size, 38u);
            color.destroy();
            // Frees take effect at the commit.
            bench.commit();
            EXPECT_FALSE(fixture->getSlotAllocator().getSlot(2).isAllocated(address, nullptr));
            // Only the record itself is freed: the index of the values is still a valid address,
            // and the member name is still in the pool.
            EXPECT_TRUE(fixture->isAddressValid(index));
            EXPECT_NE(fixture->getLimitedStringPool().get("red"), 0u);
        }

        // The operations come from static methods and receive the object by pointer, so they must
        // find everything they report in the enum passed to them.
        TEST_F(EnumTest, CollectorOperations)
        {
            test::EnumBench bench;
            Enum color(bench.fixture(), "Color", "app", {"red"}, nullptr);
            const GC_Ops ops = Enum::getGC_Ops();
            const GC_TypeInfo info = Enum::getGC_TypeInfo();
            EXPECT_EQ(info.m_storage_class, StorageClass::TVX_ENUM_TYPE_REF);
            EXPECT_EQ(info.m_slot, 2u);
            EXPECT_EQ(info.m_realm, 0);
            EXPECT_EQ(info.m_min_size, 38u);
            // A new enum holds no references, so the collector's check is false until a count is
            // raised.
            EXPECT_FALSE(ops.hasRefsOp(&color));
            // With false as its argument, incRef raises the second counter of the pair and leaves
            // the first at 0, giving (0, 1). That one count is enough for hasRefsOp to answer
            // true.
            color.modify().header().incRef(false);
            EXPECT_TRUE(ops.hasRefsOp(&color));
            EXPECT_EQ(color->m_ref_counter.get(), std::make_pair(0u, 1u));
            // The count lies in the header's six bytes: the name behind it is intact.
            EXPECT_EQ(color.getName(), "Color");
            // The typed address joins the enum's unique address with the same storage class that
            // the type information gives.
            const auto typed = ops.getTypedAddress(&color);
            EXPECT_EQ(typed.first, color.getUniqueAddress());
            EXPECT_EQ(typed.second, StorageClass::TVX_ENUM_TYPE_REF);
        }

    }
}
