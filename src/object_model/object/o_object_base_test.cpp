/*
 * Checks the 12-byte prefix of memo records byte by byte: how the two reference counts are packed,
 * how they read back and what is refused. Headers are placed over bytes filled with 0xAA, then raw
 * bytes or accessor results are compared. Damaged input is made by overwriting bytes of a built
 * header, so the cases rely on fixed offsets: version at 0, counts at 4 to 9, flag word at 10.
 */
#include "object_model/object/o_object_base.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <stdexcept>
#include <vector>

#include "core/exception/Exceptions.hpp"
#include "support/expect_throw.hpp"

namespace tvx::object_model
{
    namespace
    {

        // The whole message of the version test, trailing newline included, for a version word
        // that reads 1.
        constexpr const char *VERSION_ONE =
            "critical internal error - object version invalid!!! Precondition mode, impl version: 0; obj version: 1\n";

        // A header built over bytes that held 0xAA, so unwritten bytes show.
        struct Built
        {
            std::unique_ptr<std::byte[]> bytes = std::make_unique<std::byte[]>(12);
            o_object_base *record = nullptr;

            explicit Built(std::pair<std::uint32_t, std::uint32_t> refs)
            {
                std::memset(bytes.get(), 0xAA, 12);
                record = new (bytes.get()) o_object_base(refs);
            }

            unsigned at(std::size_t i) const { return static_cast<unsigned>(bytes[i]); }
        };

        TEST(ObjectBaseRecordTest, CountsAreWrittenPackedAtByteFour)
        {
            struct Case
            {
                std::pair<std::uint32_t, std::uint32_t> refs;
                std::vector<unsigned> counter;  // the bytes from 4 on that must be written
            };
            // 128 is 1 * 128 + 0, written 81 00, and 300 is 2 * 128 + 44, written 82 2C: high
            // group first, bit 7 set on all but the last byte. The largest count takes five bytes,
            // leaving exactly one of the six for the zero.
            const Case cases[] = {
                {{2, 0}, {0x02, 0x00}},
                {{0, 0}, {0x00, 0x00}},
                {{128, 300}, {0x81, 0x00, 0x82, 0x2C}},
                {{0xFFFFFFFFu, 0}, {0x8F, 0xFF, 0xFF, 0xFF, 0x7F, 0x00}},
            };
            for (const Case &c : cases) {
                const Built built(c.refs);
                // The version, the header's leading word and the flag word are zero whatever the
                // counts are.
                for (std::size_t i : {0, 1, 2, 3, 10, 11}) {
                    EXPECT_EQ(built.at(i), 0u) << i;
                }
                for (std::size_t i = 0; i < c.counter.size(); ++i) {
                    EXPECT_EQ(built.at(4 + i), c.counter[i]) << c.refs.first << " " << i;
                }
                EXPECT_EQ(built.record->getRefs(), c.refs);
                EXPECT_EQ(o_object_base::safeSizeOf(built.bytes.get()), 12u);
            }
            EXPECT_EQ(o_object_base::measure(), 12u);
            EXPECT_EQ(o_object_base::measure({7, 7}), 12u);
        }

        TEST(ObjectBaseRecordTest, CountsReadBackAsTheDecodeReadsThemOnEitherSideOfOneByte)
        {
            // 127 is the last one-byte count, so the pairs around it switch getRefs between
            // reading two bytes directly and decoding; 70000 takes three bytes.
            const std::pair<std::uint32_t, std::uint32_t> cases[] = {
                {0, 0}, {1, 0}, {0, 1}, {127, 127}, {127, 128}, {128, 127}, {128, 128}, {5, 70000}, {70000, 5},
            };
            for (const auto &refs : cases) {
                const Built built(refs);
                EXPECT_EQ(built.record->getRefs(), refs) << refs.first << "," << refs.second;
                EXPECT_EQ(built.record->getRefs(), built.record->m_header.m_ref_counter.get());
            }
            // A damaged first count (its continuation runs past the field) is still
            // refused, as is a damaged second one behind a one-byte first.
            for (const std::vector<unsigned> &counter : {std::vector<unsigned> {0x80, 0x80, 0x80, 0x80, 0x80, 0x80},
                                                         std::vector<unsigned> {0x01, 0x80, 0x80, 0x80, 0x80, 0x80}}) {
                // In the second pattern 0x01 passes the one-byte test but the 0x80 after it does
                // not, so getRefs still goes to the decode, which throws.
                Built built({0, 0});
                for (std::size_t i = 0; i < counter.size(); ++i) {
                    built.bytes[4 + i] = std::byte(counter[i]);
                }
                EXPECT_THROW(built.record->getRefs(), std::exception) << counter[0];
            }
        }

        TEST(ObjectBaseRecordTest, CountsThatDoNotFitTheirSixBytesAreRefused)
        {
            auto bytes = std::make_unique<std::byte[]>(12);
            // 0x4000 needs 15 bits and so three bytes, 0x10000000 needs 29 bits and so five: eight
            // bytes for a six-byte field.
            EXPECT_EQ(test::descOf<InternalException>([&] { new (bytes.get()) o_object_base({0x4000, 0x10000000}); }),
                      "packed_int overflow\n");
        }

        TEST(ObjectBaseRecordTest, ReferencesOfEitherKindCount)
        {
            Built built({0, 0});
            o_object_base &base = *built.record;
            EXPECT_FALSE(base.hasAnyRefs());
            base.incRef(true);
            EXPECT_TRUE(base.hasAnyRefs());
            EXPECT_EQ(base.getRefs(), std::make_pair(1u, 0u));
            base.incRef(false);
            base.incRef(false);
            EXPECT_EQ(base.getRefs(), std::make_pair(1u, 2u));
            // From (1, 2) two decrements leave (0, 1), so both answer false; the third leaves
            // nothing and answers true. The answer covers both counts, not just the one lowered.
            EXPECT_FALSE(base.decRef(true));
            EXPECT_FALSE(base.decRef(false));
            EXPECT_TRUE(base.decRef(false));
            EXPECT_FALSE(base.hasAnyRefs());
            // The flag word stays where it is while the counts grow.
            for (int i = 0; i < 200; ++i) {
                // Past 127 the tag count grows to two bytes (200 is 81 48), which must not disturb
                // bytes 10 and 11.
                base.incRef(true);
            }
            EXPECT_EQ(built.at(10), 0u);
            EXPECT_EQ(built.at(11), 0u);
        }

        TEST(ObjectBaseRecordTest, UniqueAddressIgnoresTheImmutableFlag)
        {
            Built built({0, 0});
            built.record->m_header.m_instance_id = 5;
            // 0x1000 shifted left by 14 is 0x4000000, and the instance id 5 fills the low bits.
            EXPECT_EQ(built.record->getUniqueAddress(0x1000).getValue(), 0x4000005u);
            EXPECT_FALSE(built.record->isImmutable());
            built.record->m_header.m_instance_id = 0x8005;
            EXPECT_EQ(built.record->getUniqueAddress(0x1000).getValue(), 0x4000005u);
            EXPECT_EQ(built.record->getInstanceId(), 5u);
            EXPECT_TRUE(built.record->isImmutable());
        }

        TEST(ObjectBaseRecordTest, SizeValidatorRefusesANewerVersionAndAShortBuffer)
        {
            Built built({1, 1});
            // The low byte of the little-endian version word, which now reads 1.
            built.bytes[0] = std::byte {1};
            EXPECT_EQ(test::descOf<InternalException>([&] { o_object_base::safeSizeOf(built.bytes.get()); }),
                      VERSION_ONE);
            int calls = 0;
            const std::function<void()> callback = [&] {
                ++calls;
                throw std::out_of_range("overrun");
            };
            const const_bounded_buf_t whole(callback, built.bytes.get(), built.bytes.get() + 12);
            // All 12 bytes are inside, so the version error must come up without the callback:
            // calls is still 0 afterwards.
            EXPECT_EQ(test::descOf<InternalException>([&] { o_object_base::safeSizeOf(whole); }), VERSION_ONE);
            // Too short: refused before the version is read.
            const const_bounded_buf_t cut(callback, built.bytes.get(), built.bytes.get() + 11);
            EXPECT_THROW(o_object_base::safeSizeOf(cut), std::out_of_range);
            EXPECT_EQ(calls, 1);
        }

    }
}
