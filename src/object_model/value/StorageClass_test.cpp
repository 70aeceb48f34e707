/*
 * Pins the printed name and the stored number of the storage classes. One test runs through all
 * 256 byte values and compares both ways of printing with a hand-written table of names; the other
 * checks chosen enumerators against their numbers. A new printed name has to be entered in the
 * table and in the expected count.
 */
#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>

#include "core/utils/string_utils.hpp"
#include "object_model/value/StorageClass.hpp"

namespace tvx::object_model
{
    namespace
    {

        // Returns a reference to one map, which the callers rely on: they compare an iterator from
        // one call with end() from another, and that is valid only within the same container.
        const std::map<int, std::string> &namedValues()
        {
            // A value left out here is expected to print "ERROR!". That holds for 32, CALLABLE,
            // which has an enumerator but no name, and for unused numbers such as 19 and 20. 23
            // prints without its TVX_ prefix.
            static const std::map<int, std::string> names = {
                {0, "UNDEFINED"},
                {1, "NONE"},
                {2, "STRING_REF"},
                {3, "POOLED_STRING"},
                {4, "INT64"},
                {5, "PTIME64"},
                {6, "FP_NUMERIC64"},
                {7, "DATE"},
                {8, "DATETIME"},
                {9, "DATETIME_TZ"},
                {10, "TIME"},
                {11, "TIME_TZ"},
                {12, "DECIMAL"},
                {13, "OBJECT_REF"},
                {14, "TVX_LIST"},
                {15, "TVX_DICT"},
                {16, "TVX_SET"},
                {17, "TVX_TUPLE"},
                {18, "STR64"},
                {21, "TVX_CLASS"},
                {22, "TVX_INDEX"},
                {23, "BYTES"},
                {24, "TVX_SERIALIZED"},
                {25, "BYTES_ARRAY"},
                {26, "TVX_ENUM_TYPE_REF"},
                {27, "TVX_ENUM_VALUE"},
                {28, "BOOLEAN"},
                {29, "PACK_2"},
                {30, "OBJECT_WEAK_REF"},
                {31, "DELETED"},
                {33, "TVX_WEAK_SET"},
                {246, "EMBEDDED_OBJECT_REF"},
                {247, "EMBEDDED_STRING"},
                {248, "EMBEDDED_BYTES"},
                {249, "EMBEDDED_TUPLE"},
                {250, "EMBEDDED_SET"},
                {251, "EMBEDDED_DICT"},
                {252, "EMBEDDED_OBJECT"},
                {253, "PACKED_INT32"},
                {254, "OBJECT_LONG_WEAK_REF"},
                {255, "INVALID"},
            };
            return names;
        }

        // Every byte value: the named ones print their name, the rest "ERROR!".
        TEST(StorageClassTest, NameOfEveryValue)
        {
            int named = 0;
            for (int value = 0; value < 256; ++value) {
                // The enum has a fixed underlying type, so casting a number without an enumerator
                // is well defined.
                const auto storage_class = static_cast<StorageClass>(value);
                const auto it = namedValues().find(value);
                const std::string expected = it == namedValues().end() ? "ERROR!" : it->second;
                named += it != namedValues().end();

                std::ostringstream out;
                // The bar written afterwards shows that the operator left the stream usable and
                // added nothing after the name.
                out << storage_class << "|";
                EXPECT_EQ(out.str(), expected + "|") << value;
                EXPECT_EQ(tvx::to_string(storage_class), expected) << value;
            }
            // 0 to 18 give 19 names, 21 to 31 give 11, 33 gives one and 246 to 255 give ten. A key
            // entered twice in the table would be dropped silently by the map and lower this
            // count.
            EXPECT_EQ(named, 41);
        }

        // The numbers are stored in prefix files.
        TEST(StorageClassTest, StoredNumbers)
        {
            static_assert(sizeof(StorageClass) == 1);
            struct Row
            {
                StorageClass storage_class;
                int value;
            };
            // The rows include both sides of the gaps in the numbering, 18 to 21 and 33 to 246,
            // where an enumerator without an explicit number would shift.
            const Row rows[] = {
                {StorageClass::UNDEFINED, 0},      {StorageClass::INT64, 4},
                {StorageClass::STR64, 18},         {StorageClass::TVX_CLASS, 21},
                {StorageClass::TVX_BYTES, 23},     {StorageClass::PACK_2, 29},
                {StorageClass::CALLABLE, 32},      {StorageClass::TVX_WEAK_SET, 33},
                {StorageClass::EMBEDDED_OBJECT_REF, 246}, {StorageClass::OBJECT_LONG_WEAK_REF, 254},
                {StorageClass::INVALID, 255},
            };
            for (const auto &row : rows) {
                EXPECT_EQ(static_cast<int>(row.storage_class), row.value);
            }
            EXPECT_EQ(tvx::to_string(StorageClass::TVX_BYTES), "BYTES");
            EXPECT_EQ(tvx::to_string(StorageClass::CALLABLE), "ERROR!");
        }

    }
}
