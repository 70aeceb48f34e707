/*
 * Pins down the numeric values, the texts and the failures of the access enums. The tables drive
 * parsing, printing and reading one row at a time, and the refusal tests also check the
 * exception's description and number, so a changed message fails here. The printing and reading
 * tests go through string streams.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <type_traits>

#include "core/exception/ThrowIt.hpp"
#include "core/memory/AccessOptions.hpp"

namespace tvx
{
    namespace
    {

        // Written out again instead of taken from the code under test, so a renamed or reordered
        // option shows up in the round trip.
        const char *const OPTION_NAMES[] = {"read", "write", "create", "no_cache", "no_flush", "unique", "no_cow"};

        // Takes a plain number so that tests can print combinations and bits without an
        // enumerator. The enum has a fixed 16-bit underlying type, so the cast is well defined for
        // values up to 0xFFFF.
        std::string print(unsigned value)
        {
            std::ostringstream out;
            out << static_cast<AccessOptions>(value);
            return out.str();
        }

        TEST(AccessOptionsTest, StoredWidthsAndValues)
        {
            // Width and values are checked apart: a narrower underlying type would still pass the
            // value checks below.
            static_assert(std::is_same_v<std::underlying_type_t<AccessType>, std::uint32_t>);
            static_assert(sizeof(FlagSet<AccessOptions>) == 2);
            EXPECT_EQ(static_cast<int>(AccessType::READ_ONLY), 1);
            EXPECT_EQ(static_cast<int>(AccessType::READ_WRITE), 2);
            const AccessOptions options[] = {AccessOptions::read,     AccessOptions::write,  AccessOptions::create,
                                             AccessOptions::no_cache, AccessOptions::no_flush, AccessOptions::unique,
                                             AccessOptions::no_cow};
            // The array lists the options in bit order, so index 6 must be 1 << 6 = 0x40, the
            // value of no_cow.
            for (unsigned i = 0; i < 7; ++i) {
                EXPECT_EQ(static_cast<unsigned>(options[i]), 1u << i);
            }
            // The operator for two plain options yields a FlagSet: 0x01 | 0x02 = 0x03. Testing one
            // flag that is in and one that is not shows that indexing looks at the single bit.
            const auto rw = AccessOptions::read | AccessOptions::write;
            EXPECT_EQ(rw.value(), 0x03);
            EXPECT_TRUE(rw[AccessOptions::write]);
            EXPECT_FALSE(rw[AccessOptions::create]);
        }

        TEST(AccessOptionsTest, ParseAccessType)
        {
            struct Row
            {
                const char *mode;
                AccessType type;
            };
            // Order and repetition must not matter: "wrr" stays READ_WRITE because an 'r' after
            // the 'w' does not take it back.
            const Row rows[] = {
                {"", AccessType::READ_ONLY},   {"r", AccessType::READ_ONLY},   {"rr", AccessType::READ_ONLY},
                {"w", AccessType::READ_WRITE}, {"rw", AccessType::READ_WRITE}, {"wr", AccessType::READ_WRITE},
                {"rrw", AccessType::READ_WRITE}, {"wrr", AccessType::READ_WRITE},
            };
            for (const auto &row : rows) {
                EXPECT_EQ(parseAccessType(row.mode), row.type) << '"' << row.mode << '"';
            }
        }

        TEST(AccessOptionsTest, ParseAccessTypeRefusesOtherCharacters)
        {
            // Upper case, blanks and line ends are refused too. The last entry needs its explicit
            // length 2: built from the bare literal, the string would end at the zero byte and be
            // a valid "r".
            const std::string modes[] = {"R", "W", "x", "rx", "rwx", "xw", " r", "r\n", std::string("r\0", 2)};
            for (const auto &mode : modes) {
                try {
                    parseAccessType(mode);
                    // Records a failure without throwing, so the loop goes on to the remaining
                    // modes.
                    ADD_FAILURE() << "nothing thrown for " << mode;
                } catch (const InternalException &e) {
                    // The description ends in a newline that the throwing code does not write
                    // itself.
                    EXPECT_EQ(e.getDesc(), "Invalid access type: " + mode + "\n");
                    EXPECT_EQ(e.getFunction(), "parseAccessType");
                    EXPECT_EQ(e.getNumber(), 1);
                }
            }
        }

        TEST(AccessOptionsTest, PrintsTheLowestSetBit)
        {
            struct Row
            {
                unsigned value;
                const char *text;
            };
            // The rows with several bits show that the lowest one wins: 0x06 has bits 1 and 2 and
            // prints "write". In 0xFF40 the lowest is bit 6, so the nameless bits above it raise
            // no error.
            const Row rows[] = {
                {0x00, ""},       {0x01, "read"},     {0x02, "write"},  {0x04, "create"}, {0x08, "no_cache"},
                {0x10, "no_flush"}, {0x20, "unique"}, {0x40, "no_cow"}, {0x06, "write"},  {0x30, "no_flush"},
                {0xFFFF, "read"}, {0xFF40, "no_cow"},
            };
            for (const auto &row : rows) {
                EXPECT_EQ(print(row.value), row.text) << row.value;
            }
        }

        TEST(AccessOptionsTest, PrintingRefusesBitsAboveTheOptions)
        {
            // In each value the lowest set bit is 7 or higher, just past the last name at 6.
            // 0x8080 has two such bits, and its message still shows the whole value, 32896.
            const unsigned values[] = {0x80, 0x100, 0x8000, 0xFF80, 0x8080};
            for (auto value : values) {
                try {
                    print(value);
                    ADD_FAILURE() << "nothing thrown for " << value;
                } catch (const InternalException &e) {
                    EXPECT_EQ(e.getDesc(), "Invalid value for tvx::AccessOptions: " + std::to_string(value) + "\n");
                    EXPECT_EQ(e.getNumber(), 1);
                }
            }
        }

        TEST(AccessOptionsTest, ReadsOneLineIgnoringCase)
        {
            struct Row
            {
                const char *text;
                unsigned value;
            };
            // The last two rows hold a line end: it is consumed but is not part of the name, and
            // the text after it is not looked at.
            const Row rows[] = {
                {"read", 0x01},     {"WRITE", 0x02},   {"Create", 0x04}, {"NO_CACHE", 0x08},
                {"no_Flush", 0x10}, {"unique\n", 0x20}, {"no_cow\nread", 0x40},
            };
            for (const auto &row : rows) {
                std::istringstream in(row.text);
                // Starts at 0, which no row expects, so a read that assigned nothing would fail.
                AccessOptions value{};
                in >> value;
                EXPECT_EQ(static_cast<unsigned>(value), row.value) << row.text;
            }
        }

        TEST(AccessOptionsTest, ReadsConsecutiveLines)
        {
            // The first read must take the line end with it; otherwise the second would see an
            // empty line and throw.
            std::istringstream in("no_cow\nread\n");
            AccessOptions first{}, second{};
            in >> first >> second;
            EXPECT_EQ(first, AccessOptions::no_cow);
            EXPECT_EQ(second, AccessOptions::read);
        }

        TEST(AccessOptionsTest, PrintThenReadRoundTrips)
        {
            // Single flags only, since printing a combination would lose all but its lowest bit.
            for (unsigned i = 0; i < 7; ++i) {
                const auto option = static_cast<AccessOptions>(1u << i);
                std::ostringstream out;
                out << option;
                EXPECT_EQ(out.str(), OPTION_NAMES[i]);
                std::istringstream in(out.str());
                AccessOptions read_back{};
                in >> read_back;
                EXPECT_EQ(read_back, option);
            }
        }

        TEST(AccessOptionsTest, ReadingRefusesUnknownLinesAndKeepsTheTarget)
        {
            // Near misses: a wrong separator, blanks on either side, a longer and a shorter word,
            // and a carriage return, which getline leaves in the line.
            const std::string lines[] = {"no-cache", " read", "read ", "", "reads", "rea", "read\r"};
            for (const auto &line : lines) {
                std::istringstream in(line + "\n");
                // A value that none of the lines names, so an assignment made before the throw
                // would be noticed after the catch.
                AccessOptions value = AccessOptions::unique;
                try {
                    in >> value;
                    ADD_FAILURE() << "nothing thrown for " << line;
                } catch (const InputException &e) {
                    EXPECT_EQ(e.getDesc(), "Unrecognized flag: " + line + "\n");
                    // Input errors carry number 3, while the internal errors in the tests above
                    // carry 1.
                    EXPECT_EQ(e.getNumber(), 3);
                }
                EXPECT_EQ(value, AccessOptions::unique) << line;
            }
        }

    }
}
