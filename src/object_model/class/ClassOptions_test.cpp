#include <gtest/gtest.h>

#include <cstdint>
#include <sstream>
#include <string>

#include "core/exception/ThrowIt.hpp"
#include "object_model/class/ClassOptions.hpp"

namespace tvx
{
    namespace
    {

        std::string print(std::uint32_t value)
        {
            std::ostringstream out;
            out << static_cast<ClassOptions>(value);
            return out.str();
        }

        TEST(ClassOptionsTest, StoredWidthAndBits)
        {
            static_assert(sizeof(FlagSet<ClassOptions>) == 4);
            const FlagSet<ClassOptions> options{ClassOptions::SINGLETON, ClassOptions::ACCESS_CONTROL};
            EXPECT_EQ(options.value(), 0x21u);
            EXPECT_EQ(static_cast<std::uint32_t>(ClassOptions::NO_DEFAULT_TAGS), 2u);
            EXPECT_EQ(static_cast<std::uint32_t>(ClassOptions::IMMUTABLE), 4u);
            EXPECT_EQ(static_cast<std::uint32_t>(ClassOptions::RESERVED_0008), 8u);
            EXPECT_EQ(static_cast<std::uint32_t>(ClassOptions::RESERVED_0010), 16u);
        }

        TEST(ClassOptionsTest, PrintsTheLowestSetBit)
        {
            struct Row
            {
                std::uint32_t value;
                const char *text;
            };
            const Row rows[] = {
                {0, ""},
                {1, "SINGLETON"},
                {2, "NO_DEFAULT_TAGS"},
                {3, "SINGLETON"},
                {4, "IMMUTABLE"},
                {8, "RESERVED_0008"},
                {16, "RESERVED_0010"},
                {32, "ACCESS_CONTROL"},
                {0x30, "RESERVED_0010"},
                {32 | 64 | 0x80000000u, "ACCESS_CONTROL"},
            };
            for (const auto &row : rows) {
                EXPECT_EQ(print(row.value), row.text) << row.value;
            }
        }

        TEST(ClassOptionsTest, PrintingRefusesALowestBitOf64OrMore)
        {
            struct Row
            {
                std::uint32_t value;
                const char *printed;
            };
            const Row rows[] = {{64, "64"}, {64 | 128, "192"}, {0x10000, "65536"}, {0x80000000u, "-2147483648"}};
            for (const auto &row : rows) {
                try {
                    print(row.value);
                    ADD_FAILURE() << "nothing thrown for " << row.value;
                } catch (const InternalException &e) {
                    EXPECT_EQ(e.getDesc(), std::string("Invalid value for tvx::ClassOptions: ") + row.printed + "\n");
                }
            }
        }

        TEST(ClassOptionsTest, ReadsOneLineIgnoringCase)
        {
            struct Row
            {
                const char *text;
                std::uint32_t value;
            };
            const Row rows[] = {
                {"SINGLETON", 1},         {"no_default_tags", 2},   {"Immutable", 4},
                {"reserved_0008", 8},     {"RESERVED_0010\n", 16},  {"access_control", 32},
                {"Access_Control\nSINGLETON", 32},
            };
            for (const auto &row : rows) {
                std::istringstream in(row.text);
                ClassOptions value{};
                in >> value;
                EXPECT_EQ(static_cast<std::uint32_t>(value), row.value) << row.text;
            }
        }

        TEST(ClassOptionsTest, PrintThenReadRoundTrips)
        {
            for (unsigned i = 0; i < 6; ++i) {
                const auto option = static_cast<ClassOptions>(1u << i);
                std::ostringstream out;
                out << option;
                std::istringstream in(out.str());
                ClassOptions read_back{};
                in >> read_back;
                EXPECT_EQ(read_back, option) << out.str();
            }
        }

        TEST(ClassOptionsTest, ReadingRefusesUnknownLinesAndKeepsTheTarget)
        {
            const std::string lines[] = {"SINGLETON ", " SINGLETON", "", "SINGLE", "ACCESS-CONTROL", "IMMUTABLE\r"};
            for (const auto &line : lines) {
                std::istringstream in(line + "\n");
                ClassOptions value = ClassOptions::IMMUTABLE;
                try {
                    in >> value;
                    ADD_FAILURE() << "nothing thrown for " << line;
                } catch (const InputException &e) {
                    EXPECT_EQ(e.getDesc(), "Unrecognized flag: " + line + "\n");
                }
                EXPECT_EQ(value, ClassOptions::IMMUTABLE) << line;
            }
        }

    }
}
