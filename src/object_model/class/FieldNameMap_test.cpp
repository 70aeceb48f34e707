/*
 * Checks that FieldNameMap finds just the names it holds, by C string and by view, and that its
 * entries stay in place as it grows. A plain std::unordered_map given the same insertions and
 * erasures serves as the model for size and iteration order. Most entries carry a distinct
 * FieldID, so that a lookup landing on the wrong name shows up.
 */
#include "object_model/class/FieldNameMap.hpp"

#include <gtest/gtest.h>

#include <string>
#include <unordered_map>
#include <vector>

namespace tvx::object_model
{
    namespace
    {

        // Wraps the id in a MemberID with a single pair of fidelity 0, which the tests read back
        // through first().first.
        FieldNameMap::Entry entryOf(std::uint32_t field_id, bool init_var = false)
        {
            return {MemberID(FieldID(field_id), 0), init_var};
        }

        std::vector<std::string> namesOf(const FieldNameMap &map)
        {
            std::vector<std::string> names;
            for (const auto &[name, entry] : map) {
                names.push_back(name);
            }
            return names;
        }

        TEST(FieldNameMapTest, FindsExactlyTheNamesAdded)
        {
            FieldNameMap map;
            // Nothing has been added yet, so this lookup runs against an index without slots.
            EXPECT_EQ(map.find("x"), nullptr);
            map.emplace("x", entryOf(65));
            map.emplace("xy", entryOf(129, true));
            // The empty name is an ordinary key: its hash is the starting value, and it takes a
            // slot like the others.
            map.emplace("", entryOf(193));
            struct Case
            {
                const char *name;
                std::uint32_t field_id;  // 0: not found
            };
            // The misses are near the names present: "xyz" extends one, and "X" differs in case
            // only.
            const Case cases[] = {{"x", 65}, {"xy", 129}, {"", 193}, {"y", 0}, {"xyz", 0}, {"X", 0}};
            for (const Case &c : cases) {
                SCOPED_TRACE(c.name);
                const FieldNameMap::Entry *by_c_string = map.find(c.name);
                const FieldNameMap::Entry *by_view = map.find(std::string_view(c.name));
                // Both overloads must reach the same entry, or both null, which shows that their
                // two ways of hashing agree.
                EXPECT_EQ(by_c_string, by_view);
                if (c.field_id == 0) {
                    EXPECT_EQ(by_c_string, nullptr);
                    continue;
                }
                ASSERT_NE(by_c_string, nullptr);
                EXPECT_EQ(by_c_string->first.first().first, FieldID(c.field_id));
            }
            EXPECT_TRUE(map.find("xy")->second);
            EXPECT_EQ(map.at("xy").first.first().first, FieldID(129));
            EXPECT_THROW(map.at("y"), std::out_of_range);
            // A name with a zero byte inside is found only by its whole view.
            const std::string inner("x\0y", 3);
            map.emplace(inner, entryOf(257));
            EXPECT_EQ(map.find(std::string_view(inner))->first.first().first, FieldID(257));
            // The C string ends at the zero byte, so this looks up "x" and gets the entry added
            // first.
            EXPECT_EQ(map.find(inner.c_str())->first.first().first, FieldID(65));
        }

        TEST(FieldNameMapTest, EmplaceKeepsAnEntryAlreadyThere)
        {
            FieldNameMap map;
            FieldNameMap::Entry &first = map.emplace("a", entryOf(1));
            FieldNameMap::Entry &again = map.emplace("a", entryOf(2, true));
            // The same address shows that the second call returned the stored entry; the id and
            // flag below show that it wasn't overwritten.
            EXPECT_EQ(&first, &again);
            EXPECT_EQ(again.first.first().first, FieldID(1));
            EXPECT_FALSE(again.second);
            EXPECT_EQ(map.size(), 1u);
        }

        // Many names: each found at the entry it was given, through every growth of
        // the index; the listing order is that of std::unordered_map with the same
        // insertions, also after an erase.
        TEST(FieldNameMapTest, ManyNamesKeepTheirEntriesAndTheMapOrder)
        {
            FieldNameMap map;
            std::unordered_map<std::string, FieldNameMap::Entry> plain;
            std::vector<const FieldNameMap::Entry *> entries;
            for (std::uint32_t i = 0; i < 1000; ++i) {
                const std::string name = "field_" + std::to_string(i);
                // The addresses are kept to show later that neither the map's rehashing nor the
                // index's growth moves an entry. The index doubles from 16 slots up to 2048,
                // reached at name 513, as 2 * 513 exceeds 1024.
                entries.push_back(&map.emplace(name, entryOf(i + 1)));
                plain.emplace(name, entryOf(i + 1));
            }
            for (std::uint32_t i = 0; i < 1000; ++i) {
                const std::string name = "field_" + std::to_string(i);
                ASSERT_EQ(map.find(name.c_str()), entries[i]) << name;
            }
            std::vector<std::string> plain_names;
            for (const auto &[name, entry] : plain) {
                plain_names.push_back(name);
            }
            EXPECT_EQ(namesOf(map), plain_names);

            // Takes out 334 of the 1000 names, each time with a rebuild of the index, so that the
            // survivors are placed anew over and over.
            for (std::uint32_t i = 0; i < 1000; i += 3) {
                map.erase("field_" + std::to_string(i));
                plain.erase("field_" + std::to_string(i));
            }
            // Erasing a name that isn't there must change nothing, so the sizes still agree.
            map.erase("absent");
            EXPECT_EQ(map.size(), plain.size());
            for (std::uint32_t i = 0; i < 1000; ++i) {
                const std::string name = "field_" + std::to_string(i);
                // Erased names give null, while the others are still at the addresses recorded
                // when they were added.
                EXPECT_EQ(map.find(name.c_str()), i % 3 == 0 ? nullptr : entries[i]) << name;
            }
            plain_names.clear();
            for (const auto &[name, entry] : plain) {
                plain_names.push_back(name);
            }
            EXPECT_EQ(namesOf(map), plain_names);
        }

        TEST(FieldNameMapTest, ClearForgetsEveryName)
        {
            FieldNameMap map;
            map.emplace("a", entryOf(1));
            map.emplace("b", entryOf(2));
            map.clear();
            EXPECT_EQ(map.size(), 0u);
            EXPECT_EQ(map.find("a"), nullptr);
            EXPECT_EQ(map.find("b"), nullptr);
            // The first name after clear has to build the index again from nothing. The new id, 3
            // instead of 2, shows that the old entry didn't survive, and "a" must stay absent.
            map.emplace("b", entryOf(3));
            EXPECT_EQ(map.find("b")->first.first().first, FieldID(3));
            EXPECT_EQ(map.find("a"), nullptr);
        }

    }
}
