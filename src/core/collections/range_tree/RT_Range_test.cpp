/*
 * Pins down how a range with optional bounds tests a key, how it is written and read, and when two
 * ranges are equal. A table of hand-made cases fixes contains(), and the closed interval built
 * from a range is then held against contains() at the edges of the key type. The byte form is
 * compared with literal bytes, read back, and cut at every length to see that reading fails
 * cleanly.
 */
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "core/collections/range_tree/RT_Range.hpp"
#include "core/serialization/Serializable.hpp"
#include "support/expect_throw.hpp"

namespace tvx
{
    namespace
    {

        using Buffer = std::vector<std::byte>;

        // std::byte takes no plain number, hence the cast. Values must stay within 0..255, since
        // anything higher would lose its upper bits.
        Buffer bytes(std::initializer_list<unsigned> values)
        {
            Buffer result;
            for (unsigned v : values) {
                result.push_back(static_cast<std::byte>(v));
            }
            return result;
        }

        // Besides the size it checks that reading moves the position exactly to the end, neither
        // short of it nor past it. Comparing the result is left to the caller, because the flag of
        // an absent bound is not kept.
        template <typename K> RT_Range<K> roundTrip(const RT_Range<K> &range, std::size_t expected_size)
        {
            Buffer out;
            range.serialize(out);
            EXPECT_EQ(out.size(), expected_size);
            auto at = out.cbegin();
            RT_Range<K> back = RT_Range<K>::deserialize(at, out.cend());
            EXPECT_EQ(at, out.cend());
            return back;
        }

        TEST(RT_RangeTest, ContainsTable)
        {
            struct Case
            {
                RT_Range<long> range;
                long key;
                bool inside;
            };
            const long min = std::numeric_limits<long>::min();
            const long max = std::numeric_limits<long>::max();
            // The fields are lower bound, its inclusive flag, upper bound, its inclusive flag.
            // With both bounds at 5, the key 5 is inside only if both flags are set; one exclusive
            // side leaves the range empty.
            const Case cases[] = {
                {{}, min, true},
                {{}, max, true},
                {{5, false, 5, true}, 5, false}, // the lower test decides first
                {{5, true, 5, true}, 5, true},
                {{5, true, 5, true}, 4, false},
                {{5, true, 5, true}, 6, false},
                {{5, true, 5, false}, 5, false},
                {{5, false, std::nullopt, false}, 6, true},
                {{5, false, std::nullopt, false}, 5, false},
                {{std::nullopt, false, 5, false}, 4, true},
                {{std::nullopt, false, 5, false}, 5, false},
                {{std::nullopt, false, 5, true}, min, true},
                {{-1, true, std::nullopt, false}, 0, true},
                {{-5, true, 5, true}, -6, false},
                {{-5, false, 5, false}, -4, true},
            };
            for (const auto &c : cases) {
                EXPECT_EQ(c.range.contains(c.key), c.inside) << c.key;
            }
        }

        // The closed interval agrees with contains for every bound at and near the
        // ends of the key type and near zero, both flags, any key among them.
        template <typename K> void expectIntervalAgrees()
        {
            const K min = std::numeric_limits<K>::min();
            const K max = std::numeric_limits<K>::max();
            // For an unsigned key -1 wraps to the maximum and min is 0, so some points repeat,
            // which does no harm.
            const K points[] = {min, K(min + 1), K(-1), K(0), K(1), K(2), K(max - 1), max};
            std::vector<std::optional<K>> bounds = {std::nullopt};
            bounds.insert(bounds.end(), std::begin(points), std::end(points));
            for (const auto &lower : bounds) {
                for (const auto &upper : bounds) {
                    // Bit 1 is the lower flag and bit 2 the upper. The hard cases are an exclusive
                    // lower bound at max and an exclusive upper bound at min: no next key exists
                    // to close the interval at, yet it has to contain nothing, as contains() does.
                    for (int flags = 0; flags < 4; ++flags) {
                        const RT_Range<K> range(lower, flags & 1, upper, flags & 2);
                        const RT_KeyInterval<K> interval(range);
                        for (const K key : points) {
                            EXPECT_EQ(interval.contains(key), range.contains(key))
                                << (lower ? std::to_string(*lower) : "-") << " " << (upper ? std::to_string(*upper) : "-")
                                << " " << flags << " " << key;
                        }
                    }
                }
            }
        }

        TEST(RT_RangeTest, KeyIntervalAgreesWithContains)
        {
            expectIntervalAgrees<long>();
            expectIntervalAgrees<unsigned long>();
        }

        TEST(RT_RangeTest, UnsignedKeysCompareUnsigned)
        {
            // Read as signed, these bits are -1 and 0 would lie above the bound. The signed range
            // below has the same bits and does contain 0.
            const unsigned long all_bits = std::numeric_limits<unsigned long>::max();
            const RT_Range<unsigned long> range(all_bits, true, std::nullopt, false);
            EXPECT_FALSE(range.contains(0));
            EXPECT_TRUE(range.contains(all_bits));
            const RT_Range<long> same_bits(-1, true, std::nullopt, false);
            EXPECT_TRUE(same_bits.contains(0));

            // As a signed key this bound would be the lowest value of all, and 1 would fall
            // outside. Compared unsigned, 1 is below it.
            const RT_Range<unsigned long> below_top(std::nullopt, false, 1ul << 63, false);
            EXPECT_TRUE(below_top.contains(1));
            EXPECT_FALSE(below_top.contains(all_bits));
        }

        TEST(RT_RangeTest, SerialisedForms)
        {
            struct Case
            {
                RT_Range<long> range;
                Buffer form;
            };
            // An absent bound is a single 0 byte, and its flag is dropped even when set. A present
            // one is 1, eight bytes with the lowest first, then the flag, so 258 is written as 2,
            // 1 and six zeros. The forms are therefore 2, 11 or 20 bytes long.
            const Case cases[] = {
                {{}, bytes({0, 0})},
                {{std::nullopt, true, 7, true}, bytes({0, 1, 7, 0, 0, 0, 0, 0, 0, 0, 1})},
                {{-2, false, std::nullopt, true}, bytes({1, 0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0})},
                {{1, true, 258, false},
                 bytes({1, 1, 0, 0, 0, 0, 0, 0, 0, 1, 1, 2, 1, 0, 0, 0, 0, 0, 0, 0})},
            };
            for (const auto &c : cases) {
                // Starting with a byte already in the buffer shows that serialize() appends: the
                // form is expected right after it.
                Buffer out = bytes({0xAA});
                c.range.serialize(out);
                EXPECT_EQ(Buffer(out.begin() + 1, out.end()), c.form);
                EXPECT_EQ(roundTrip(c.range, c.form.size()), c.range);
            }
        }

        TEST(RT_RangeTest, ReadBackFlags)
        {
            // Flags are any non-zero byte; an absent bound reads back exclusive.
            const Buffer form = bytes({2, 5, 0, 0, 0, 0, 0, 0, 0, 9, 0});
            // The leading 2 counts as a present bound, 5 is its value in eight bytes, 9 makes it
            // inclusive, and the last 0 is the absent upper bound.
            auto at = form.cbegin();
            const auto range = RT_Range<unsigned long>::deserialize(at, form.cend());
            EXPECT_EQ(at, form.cend());
            EXPECT_EQ(range.m_lower, 5ul);
            EXPECT_TRUE(range.m_lower_inclusive);
            EXPECT_FALSE(range.m_upper);
            EXPECT_FALSE(range.m_upper_inclusive);

            // Both flags are set with no bound to belong to. They come back cleared, and the
            // ranges still compare equal.
            const RT_Range<unsigned long> written(std::nullopt, true, std::nullopt, true);
            const auto back = roundTrip(written, 2);
            EXPECT_FALSE(back.m_lower_inclusive);
            EXPECT_FALSE(back.m_upper_inclusive);
            EXPECT_EQ(back, written);
        }

        TEST(RT_RangeTest, EqualityIgnoresTheFlagOfAnAbsentBound)
        {
            using R = RT_Range<long>;
            EXPECT_EQ(R(std::nullopt, true, 3, true), R(std::nullopt, false, 3, true));
            // Each of these pairs differs in one respect: lower flag, upper flag, upper value, and
            // last whether there is an upper bound at all.
            EXPECT_FALSE(R(1, true, 3, true) == R(1, false, 3, true));
            EXPECT_FALSE(R(1, true, 3, true) == R(1, true, 3, false));
            EXPECT_FALSE(R(1, true, 3, true) == R(1, true, 4, true));
            EXPECT_FALSE(R(1, true, std::nullopt, false) == R(1, true, 3, false));
        }

        TEST(RT_RangeTest, EveryCutOfAFullFormFails)
        {
            const RT_Range<long> range(-7, true, 9, false);
            Buffer full;
            range.serialize(full);
            // Twice a presence byte, eight value bytes and a flag. The cuts from 0 to 19 thus end
            // before, inside and after each of these parts.
            ASSERT_EQ(full.size(), 20u);
            for (std::size_t size = 0; size < full.size(); ++size) {
                // An exact-size copy, so that the sanitizer sees any read past the cut.
                const Buffer cut(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(size));
                // Taken anew for each cut, because reading moves it and it must point into the
                // current buffer.
                auto at = cut.cbegin();
                EXPECT_EQ(test::descOf<InternalException>([&] { RT_Range<long>::deserialize(at, cut.cend()); }),
                          "Not enough bytes to read\n")
                    << size;
            }
        }

    }
}
