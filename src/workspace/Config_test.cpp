/*
 * Checks how a Config reads a Python dict and how it counts the reference it holds. A table of
 * reads covers conversions, absent keys and the exact refusal texts; further tests cover the null
 * dict and the reference count through copy, move and assignment. The last one builds LockFlags
 * from configs, so it also exercises the getters through a real user of them.
 */
#include <gtest/gtest.h>

#include <Python.h>

#include <functional>
#include <string>

#include "core/exception/Exceptions.hpp"
#include "support/PyEval.hpp"
#include "support/expect_throw.hpp"
#include "workspace/Config.hpp"
#include "workspace/LockFlags.hpp"

namespace tvx
{
    namespace
    {

        class ConfigTest : public test::LockedPythonTest
        {
        };

        // Each getter over one dict: the value, empty, or the toolkit's exact text.
        TEST_F(ConfigTest, GettersConvertOrRefuseByType)
        {
            // 2**40 does not fit in 32 bits, so 'big' shows that the unsigned long long read keeps
            // the upper part. In Python, True is an int, which is why a long read of 'b' gives 1
            // and not a refusal.
            test::PyRef dict(test::pyEval("{'n': 7, 'neg': -3, 'big': 2**40, 'b': True, 's': 'text', 'f': 1.5, "
                                          "'none': None}"));
            const Config config(dict);
            using Read = std::function<std::string()>;
            // Brings every result type to one string form so that a single table can compare them.
            // A bool goes through std::to_string as an int, so true shows as 1.
            auto show = [](const auto &value) -> std::string {
                if (!value) {
                    return "empty";
                }
                // Strings are quoted, so a stored text could not be mistaken for the word that
                // marks an absent key.
                if constexpr (std::is_same_v<std::decay_t<decltype(*value)>, std::string>) {
                    return "'" + *value + "'";
                } else {
                    return std::to_string(*value);
                }
            };
            struct Row
            {
                const char *what;
                Read read;
                std::string expected;
            };
            const Row rows[] = {
                {"long n", [&] { return show(get<long>(config, "n")); }, "7"},
                {"long neg", [&] { return show(get<long>(config, "neg")); }, "-3"},
                {"long b", [&] { return show(get<long>(config, "b")); }, "1"},
                {"long absent", [&] { return show(get<long>(config, "absent")); }, "empty"},
                {"ull big", [&] { return show(get<unsigned long long>(config, "big")); }, "1099511627776"},
                {"uint n", [&] { return show(get<unsigned int>(config, "n")); }, "7"},
                {"bool b", [&] { return show(get<bool>(config, "b")); }, "1"},
                {"bool absent", [&] { return show(get<bool>(config, "absent")); }, "empty"},
                {"string s", [&] { return show(get<std::string>(config, "s")); }, "'text'"},
                {"long f", [&] { return show(get<long>(config, "f")); },
                 "Invalid type of: f. Integer expected but got: float\n"},
                {"ull s", [&] { return show(get<unsigned long long>(config, "s")); },
                 "Invalid type of: s. Integer expected but got: str\n"},
                {"uint none", [&] { return show(get<unsigned int>(config, "none")); },
                 "Invalid type of: none. Integer expected but got: NoneType\n"},
                {"bool n", [&] { return show(get<bool>(config, "n")); }, "Invalid type of: n. Boolean expected\n"},
                {"string n", [&] { return show(get<std::string>(config, "n")); },
                 "Invalid type of: n. String expected\n"},
            };
            for (const auto &row : rows) {
                std::string got;
                // A refusal's text lands in the same string as a value would, so one comparison
                // covers both outcomes. A row that expects a refusal but gets a value fails on
                // that comparison.
                try {
                    got = row.read();
                } catch (const InputException &e) {
                    got = e.getDesc();
                }
                EXPECT_EQ(got, row.expected) << row.what;
                // A Python error left set here would leak into the calls of the next row, so each
                // row must end with none pending, also after a refusal.
                EXPECT_EQ(PyErr_Occurred(), nullptr) << row.what;
            }
            EXPECT_TRUE(config.hasKey("s"));
            EXPECT_FALSE(config.hasKey("absent"));
        }

        TEST_F(ConfigTest, ANullDictAnswersEveryGetterEmpty)
        {
            const Config config(nullptr);
            EXPECT_EQ(config.getRawConfig(), nullptr);
            EXPECT_FALSE(get<long>(config, "a"));
            EXPECT_FALSE(get<unsigned long long>(config, "a"));
            EXPECT_FALSE(get<unsigned int>(config, "a"));
            EXPECT_FALSE(get<bool>(config, "a"));
            EXPECT_FALSE(get<std::string>(config, "a"));
            // With no dict to read, the flags keep their defaults: all false and a timeout of 0.
            const LockFlags flags(config);
            EXPECT_FALSE(flags.blocking || flags.relock_on_removed_lock || flags.force_unlock || flags.no_lock);
            EXPECT_EQ(flags.timeout, 0);
        }

        TEST_F(ConfigTest, EachConfigHoldsOneReference)
        {
            test::PyRef dict(test::pyEval("{'x': 1}"));
            // Later counts are compared with this baseline, not with a fixed number, so references
            // held elsewhere do not matter.
            const auto base = Py_REFCNT(dict.get());
            {
                Config first(dict);
                EXPECT_EQ(Py_REFCNT(dict.get()), base + 1);
                Config copy = first;
                EXPECT_EQ(Py_REFCNT(dict.get()), base + 2);
                Config moved = std::move(copy);
                // The move hands over the reference of copy, so the total stays at two: one in
                // first and one in moved.
                EXPECT_EQ(Py_REFCNT(dict.get()), base + 2);
                EXPECT_EQ(moved.getRawConfig(), dict.get());
                // Assigning a null Config releases the reference first held, which leaves the one
                // in moved.
                first = Config(nullptr);
                EXPECT_EQ(Py_REFCNT(dict.get()), base + 1);
            }
            EXPECT_EQ(Py_REFCNT(dict.get()), base);
        }

        TEST_F(ConfigTest, LockFlagsFromAConfig)
        {
            test::PyRef timeout_only(test::pyEval("{'timeout': 5}"));
            // The braces matter: with round brackets this line would declare a function that takes
            // a parameter named timeout_only.
            const LockFlags flags{Config(timeout_only)};
            EXPECT_FALSE(flags.blocking || flags.relock_on_removed_lock || flags.force_unlock || flags.no_lock);
            EXPECT_EQ(flags.timeout, 5);

            test::PyRef all(test::pyEval(
                "{'blocking': True, 'timeout': -1, 'relock_on_removed_lock': True, 'force_unlock': True}"));
            const LockFlags every{Config(all)};
            EXPECT_TRUE(every.blocking && every.relock_on_removed_lock && every.force_unlock);
            EXPECT_EQ(every.timeout, -1);
            // The dict has no entry for this flag, so it stays false while the others are set.
            EXPECT_FALSE(every.no_lock);

            // The integer 1 is true in Python but is not a bool, so it is refused and not
            // converted.
            test::PyRef int_blocking(test::pyEval("{'blocking': 1}"));
            EXPECT_EQ(test::descOf<InputException>([&] { LockFlags{Config(int_blocking)}; }),
                      "Invalid type of: blocking. Boolean expected\n");
        }

    }
}
