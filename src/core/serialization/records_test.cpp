/*
 * Tests records that lie directly over their bytes: a packed fixed part, then variable parts whose
 * positions follow from the sizes of the parts before them. Small record types come first, with
 * the same chain of parts in constructor, measure and safeSizeOf; if the chains differed, offsets
 * and sizes would disagree. Built measures a record, allocates exactly that many bytes and
 * constructs it there. The tests then compare measured, built and re-read sizes, cut or damage the
 * bytes behind a bounded buffer, and change stored versions. Later ones cover counters, binary
 * blobs, lists and small arrays.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "core/memory/config.hpp"
#include "core/serialization/Base.hpp"
#include "core/serialization/binary.hpp"
#include "core/serialization/list.hpp"
#include "core/serialization/micro_array.hpp"
#include "core/serialization/packed_int.hpp"
#include "core/serialization/ref_counter.hpp"
#include "support/expect_throw.hpp"

#pragma pack(push, 1)

namespace tvx
{
    namespace
    {

        using Foundation::Type;
        using packed32 = o_packed_int<unsigned int, false>;
        using nullable32 = o_packed_int<unsigned int, true>;

        // A record with a stored version, a fixed field and three variable parts.
        class o_sample : public o_base<o_sample, 0, true>
        {
        public:
            std::uint32_t m_x;

            o_sample(std::uint32_t x, unsigned count, const std::vector<std::byte> &blob, std::optional<unsigned> opt)
                : m_x(x)
            {
                // Places the parts one behind the other, after the fixed part. The caller must
                // have reserved measure() bytes for the same arguments.
                arrangeMembers()(Type<packed32>(), count)(Type<o_binary>(), blob)(Type<nullable32>(), opt);
            }

            // Takes the constructor's arguments, so that Built can pass one list to both. The
            // first is unnamed because m_x belongs to the fixed part and its value doesn't change
            // the size.
            static std::size_t measure(std::uint32_t, unsigned count, const std::vector<std::byte> &blob,
                                       std::optional<unsigned> opt)
            {
                return meter()(Type<packed32>(), count)(Type<o_binary>(), blob)(Type<nullable32>(), opt);
            }

            const packed32 &count() const { return getDynFirst(Type<packed32>()); }
            // No offset is stored: the blob is found by stepping over count, whose length depends
            // on its value. opt() in turn goes through blob() and count(), so the cost of an
            // access grows with the parts before it.
            const o_binary &blob() const { return getDynAfter(count(), Type<o_binary>()); }
            const nullable32 &opt() const { return getDynAfter(blob(), Type<nullable32>()); }

            // Buf is either a plain pointer, for bytes known to be whole, or a bounded buffer that
            // is asked before bytes are read. The chain must name the parts in the order in which
            // the constructor placed them.
            template <typename Buf> static std::size_t safeSizeOf(Buf buf)
            {
                return sizer(buf)(Type<packed32>())(Type<o_binary>())(Type<nullable32>());
            }
            std::size_t sizeOf() const { return safeSizeOf(reinterpret_cast<const std::byte *>(this)); }

            // Lets a test pose as a newer writer; the bytes that follow the version stay as they
            // are.
            void setStoredVersion(std::uint16_t v) { m_version = v; }
        };

        // No fixed field and no stored version.
        class o_bare : public o_base<o_bare, 0, false>
        {
        public:
            explicit o_bare(unsigned value) { arrangeMembers()(Type<packed32>(), value); }
            static std::size_t measure(unsigned value) { return meter()(Type<packed32>(), value); }
            const packed32 &first() const { return getDynFirst(Type<packed32>()); }
            template <typename Buf> static std::size_t safeSizeOf(Buf buf) { return sizer(buf)(Type<packed32>()); }
            std::size_t sizeOf() const { return safeSizeOf(reinterpret_cast<const std::byte *>(this)); }
        };

        // A fixed header of stored version, extended by one part.
        class o_header : public o_base<o_header, 0, true>
        {
        public:
            std::uint32_t m_state = 7;
            o_header() = default;
            static std::size_t measure() { return sizeof(o_header); }
            template <typename Buf> static std::size_t safeSizeOf(Buf buf) { return sizer(buf); }
            std::size_t sizeOf() const { return safeSizeOf(reinterpret_cast<const std::byte *>(this)); }
            void setStoredVersion(std::uint16_t v) { m_version = v; }
        };

        // An o_header followed by one flag byte. o_ext supplies base(), and the parts added here
        // start where the header ends.
        class o_extended : public o_ext<o_extended, o_header>
        {
        public:
            explicit o_extended(bool flag) { arrangeMembers()(Type<o_simple<bool>>(), flag); }
            static std::size_t measure(bool flag)
            {
                return Foundation::Meter(o_header::measure())(Type<o_simple<bool>>(), flag);
            }
            const o_simple<bool> &flag() const { return getDynFirst(Type<o_simple<bool>>()); }
            template <typename Buf> static std::size_t safeSizeOf(Buf buf) { return sizer(buf)(Type<o_simple<bool>>()); }
            std::size_t sizeOf() const { return safeSizeOf(reinterpret_cast<const std::byte *>(this)); }
        };

        static_assert(sizeof(o_sample) == 6);
        // sizeof is at least 1 even for a class without members, so the fixed size has to be taken
        // from fixedSize(): with 1 the first part would start a byte too late.
        static_assert(o_bare::fixedSize() == 0);
        static_assert(sizeof(o_header) == 6);

        // Builds a record in a heap block of exactly its measured size. Aligned
        // although it lies among the packed records: it holds pointers.
        template <typename T> struct alignas(std::unique_ptr<std::byte[]>) Built
        {
            // Members are initialised in declaration order, and the order matters here: size fixes
            // the allocation, and the allocation holds the record.
            std::size_t size;
            std::unique_ptr<std::byte[]> bytes;
            // Points into bytes and owns nothing. Only the byte block is released; no destructor
            // of T runs.
            T *record;

            // measure sees the arguments as lvalues and the constructor receives them forwarded,
            // in that order, so an argument that is moved from has already been measured.
            template <typename... Args> explicit Built(Args &&...args)
                : size(T::measure(args...))
                , bytes(std::make_unique<std::byte[]>(size))
                , record(new (bytes.get()) T(std::forward<Args>(args)...))
            {
            }
        };

        std::vector<std::byte> blobOf(std::size_t n)
        {
            std::vector<std::byte> result(n);
            for (std::size_t i = 0; i < n; ++i) {
                // Gives 1, 8, 15 and so on, cut to 8 bits. Neighbouring bytes differ, so a payload
                // shifted by one byte doesn't compare equal.
                result[i] = static_cast<std::byte>(i * 7 + 1);
            }
            return result;
        }

        // Throws a type that differs from the "bad data" InternalException, so tests can tell a
        // crossed bound from a malformed number. The function object is static and therefore
        // outlives the buffers made with it.
        const std::function<void()> &throwingCallback()
        {
            static const std::function<void()> callback = [] { throw std::out_of_range("overrun"); };
            return callback;
        }

        TEST(OverlayRecordTest, MeasureBuildAndSizeAgree)
        {
            struct Row
            {
                std::uint32_t x;
                unsigned count;
                std::size_t blob;
                std::optional<unsigned> opt;
                std::size_t expected;
            };
            // The sums read fixed part, count, blob with its 4-byte length, opt. In the second row
            // 127 takes 1 byte as count but 2 as the nullable opt, where 0x7F alone means null: 6
            // + 1 + 7 + 2 = 16.
            const Row rows[] = {
                {1, 0, 0, std::nullopt, 6 + 1 + 4 + 1},
                {2, 127, 3, 127u, 6 + 1 + 7 + 2},
                {3, 128, 0, 0u, 6 + 2 + 4 + 1},
                {4, 4294967295u, 200, 300u, 6 + 5 + 204 + 2},
            };
            for (const auto &row : rows) {
                Built<o_sample> built(row.x, row.count, blobOf(row.blob), row.opt);
                const o_sample &r = *built.record;
                EXPECT_EQ(built.size, row.expected);
                EXPECT_EQ(r.sizeOf(), row.expected);
                EXPECT_EQ(o_sample::safeSizeOf(const_bounded_buf_t(throwingCallback(), built.bytes.get(),
                                                                   built.bytes.get() + built.size)),
                          row.expected);
                EXPECT_EQ(r.getObjVer(), 0);
                // Copied into a temporary, because the macro binds its arguments to references and
                // a packed field may be misaligned.
                EXPECT_EQ(std::uint32_t{r.m_x}, row.x);
                EXPECT_EQ(r.count().value(), row.count);
                ASSERT_EQ(r.blob().size(), row.blob);
                EXPECT_EQ(std::vector<std::byte>(r.blob().getBuffer(), r.blob().getBuffer() + row.blob), blobOf(row.blob));
                EXPECT_EQ(r.opt().value(), row.opt);
            }
        }

        TEST(OverlayRecordTest, EveryTruncationCallsTheCallback)
        {
            // 6 + 2 + 24 + 2 = 34 bytes. The last part is 127 in its two-byte form, so the cut at
            // 33 falls inside a number and not between parts.
            Built<o_sample> built(9u, 300u, blobOf(20), 127u);
            for (std::size_t len = 0; len < built.size; ++len) {
                // A fresh block of exactly len bytes: the sanitizer catches any read past it.
                auto prefix = std::make_unique<std::byte[]>(len ? len : 1);
                std::memcpy(prefix.get(), built.bytes.get(), len);
                const const_bounded_buf_t buf(Settings::m_decode_error, prefix.get(), prefix.get() + len);
                EXPECT_EQ(test::descOf<IOException>([&] { o_sample::safeSizeOf(buf); }),
                          "Data decoding error: corrupt data detected\n")
                    << len;
            }
        }

        TEST(OverlayRecordTest, DamagedBytesNeverReadPastTheBuffer)
        {
            Built<o_sample> built(9u, 300u, blobOf(20), 5u);
            // The fixed seed makes each run damage the same bytes, so a failure can be repeated.
            std::mt19937 rng(42);
            for (int round = 0; round < 2000; ++round) {
                auto copy = std::make_unique<std::byte[]>(built.size);
                std::memcpy(copy.get(), built.bytes.get(), built.size);
                for (int k = 0; k < 3; ++k) {
                    // never the version: a newer version is refused before anything else
                    copy[2 + rng() % (built.size - 2)] = static_cast<std::byte>(rng());
                }
                const const_bounded_buf_t buf(throwingCallback(), copy.get(), copy.get() + built.size);
                // Three outcomes are accepted: a size within the buffer, since damage can still
                // leave a well-formed record; the out_of_range of the bound; or "bad data" from a
                // packed integer. Any other exception fails the test.
                try {
                    EXPECT_LE(o_sample::safeSizeOf(buf), built.size);
                } catch (const std::out_of_range &) {
                } catch (const InternalException &e) {
                    EXPECT_EQ(e.getDesc(), "bad data\n");
                }
            }
        }

        // The stored version takes 2 bytes and the block has 1, so the bound has to be checked on
        // the fixed part before the version is used. Because the callback throws, a single call is
        // expected.
        TEST(OverlayRecordTest, ShortFixedPartIsRefusedBeforeTheVersionIsRead)
        {
            int calls = 0;
            std::function<void()> callback = [&] {
                ++calls;
                throw std::out_of_range("overrun");
            };
            auto one = std::make_unique<std::byte[]>(1);
            EXPECT_THROW(o_sample::safeSizeOf(const_bounded_buf_t(callback, one.get(), one.get() + 1)),
                         std::out_of_range);
            EXPECT_EQ(calls, 1);
        }

        TEST(OverlayRecordTest, MinimumVersionRefused)
        {
            Built<o_sample> stored(1u, 1u, blobOf(0), std::nullopt);
            Built<o_bare> unstored(5u);
            const std::string text = "Version too low to support operation. Current is: 0, for minimum support you need 1\n";
            EXPECT_EQ(test::descOf<InputException>([&] { stored.record->getDynFirst(Type<packed32>(), 1); }), text);
            EXPECT_EQ(test::descOf<InputException>([&] { unstored.record->getDynFirst(Type<packed32>(), 1); }), text);
            // Fetched without a minimum, outside the try block, so the exception below can come
            // only from getDynAfter.
            const auto &count = stored.record->count();
            try {
                stored.record->getDynAfter(count, Type<o_binary>(), 1);
                FAIL() << "nothing thrown";
            } catch (const InputException &e) {
                EXPECT_EQ(e.getDesc(), text);
                EXPECT_EQ(e.getFunction(), "getDynAfter");
            }
            // That this call throws is already required above; here only the reported function
            // name is added.
            try {
                stored.record->getDynFirst(Type<packed32>(), 1);
            } catch (const InputException &e) {
                EXPECT_EQ(e.getFunction(), "getDynFirst");
            }
        }

        TEST(OverlayRecordTest, NewerStoredVersionIsReturnedButNotMeasured)
        {
            Built<o_sample> built(1u, 1u, blobOf(0), std::nullopt);
            // Above the version 0 that o_sample implements, as if a newer program had written the
            // record.
            built.record->setStoredVersion(3);
            EXPECT_EQ(built.record->getObjVer(), 3);
            // 3 satisfies the minimum of 2, and the position depends on the fixed part alone:
            // offset 6.
            EXPECT_EQ(&built.record->getDynFirst(Type<packed32>(), 2), reinterpret_cast<packed32 *>(built.bytes.get() + 6));
            try {
                built.record->sizeOf();
                FAIL() << "nothing thrown";
            } catch (const InternalException &e) {
                EXPECT_EQ(e.getDesc(), "critical internal error - object version invalid!!! Precondition mode, impl "
                                       "version: 0; obj version: 3\n");
                EXPECT_EQ(e.getFunction(), "assertPrecondition");
            }
        }

        TEST(OverlayRecordTest, ExtensionMeasuresItsBaseFirst)
        {
            Built<o_extended> built(true);
            EXPECT_EQ(built.size, 7u);
            EXPECT_EQ(built.record->sizeOf(), 7u);
            EXPECT_TRUE(built.record->flag().value());
            EXPECT_EQ(std::uint32_t{built.record->base().m_state}, 7u);
            EXPECT_EQ(reinterpret_cast<const std::byte *>(&built.record->flag()), built.bytes.get() + 6);
            built.record->setStoredVersion(1);
            // the base's newer version fails before the minimum version is compared
            EXPECT_THROW(built.record->getDynFirst(Type<o_simple<bool>>(), 5), InternalException);
            // With the base measurable again, the call gets as far as the minimum version, and 5
            // is too high.
            built.record->setStoredVersion(0);
            EXPECT_THROW(built.record->getDynFirst(Type<o_simple<bool>>(), 5), InputException);
        }

        TEST(OverlayRecordTest, DynAfterStepsOverPackedIntegers)
        {
            // The values on either side of the first length step: 127 fits one 7-bit group, 128
            // needs two, and the blob has to move with it.
            for (unsigned value : {127u, 128u}) {
                Built<o_sample> built(1u, value, blobOf(0), std::nullopt);
                const auto *count = reinterpret_cast<const std::byte *>(&built.record->count());
                const auto *blob = reinterpret_cast<const std::byte *>(&built.record->blob());
                EXPECT_EQ(blob - count, value == 127 ? 1 : 2);
            }
        }

        TEST(OverlayRecordTest, NullPartAndEmptyChains)
        {
            std::byte raw[16] = {};
            auto &array = o_unbound_array<unsigned long>::__ref(raw);
            // The array has no fixed part, and o_null takes no bytes, so the part lies at raw
            // itself.
            EXPECT_EQ(array.getDynFirst(Type<o_null>()).begin(), raw);
            array.set(1, 0x1122334455667788ul);
            EXPECT_EQ(array.get(1), 0x1122334455667788ul);
            EXPECT_EQ(raw[8], std::byte{0x88});
            EXPECT_EQ(o_null::__const_ref(raw).sizeOf(), 0u);
            EXPECT_EQ(o_null::getVersion(), 0);
            EXPECT_EQ(static_cast<std::size_t>(Foundation::Meter(5)), 5u);
            // The numbers in brackets mark versions and add no bytes: 5, plus 2 for the packed
            // 300, is 7.
            EXPECT_EQ(static_cast<std::size_t>(Foundation::Meter(5)[3](Type<packed32>(), 300u)[9]), 7u);
            Foundation::Arranger arranger(raw, raw + 4);
            EXPECT_EQ(arranger.getSizeToHere(), 4u);
            EXPECT_EQ(static_cast<std::size_t>(std::move(arranger)[2](Type<packed32>(), 128u)[0]), 6u);
        }

        TEST(OverlayRecordTest, TheLastPartIsBuiltWhereAMeasuredOneWouldBe)
        {
            for (unsigned value : {0u, 127u, 128u, 300u, 1u << 20}) {
                std::byte measured[16];
                std::byte last[16];
                // Equal fills let the whole 16 bytes be compared: a stray write past the last part
                // would show as well.
                std::memset(measured, 0xAB, sizeof(measured));
                std::memset(last, 0xAB, sizeof(last));
                // Both chains start 2 bytes in; 5 takes offset 2 and value starts at offset 3.
                // With 1 << 20, 21 bits need 3 bytes, so at most 6 of the 16 are used.
                Foundation::Arranger(measured, measured + 2)(Type<packed32>(), 5u)(Type<packed32>(), value);
                Foundation::Arranger(last, last + 2)(Type<packed32>(), 5u).last(Type<packed32>(), value);
                EXPECT_EQ(std::memcmp(measured, last, sizeof(measured)), 0) << value;
            }
        }

        TEST(OverlayRecordTest, PartsAfterANewVersionMarkCountOnlyForThatVersion)
        {
            const std::byte data[] = {std::byte{0x81}, std::byte{0x00}};
            // The part after [1] belongs to records from version 1 on. For the older record it
            // adds nothing and the result is 0; for version 1 it is measured as the 2 bytes of
            // 128.
            const std::size_t old_record = Foundation::SafeSize<const std::byte *>(0, 0, 0, 0, data)[1](Type<packed32>());
            EXPECT_EQ(old_record, 0u);
            const std::size_t new_record = Foundation::SafeSize<const std::byte *>(0, 0, 1, 1, data)[1](Type<packed32>());
            EXPECT_EQ(new_record, 2u);
        }

        TEST(RefCounterTest, CountersMoveInsideTheField)
        {
            using counter_t = o_ref_counter<unsigned int, 6>;
            // Both counters share these 6 bytes, the second directly behind the first, so it
            // shifts whenever the first changes length.
            std::byte field[6];
            std::memset(field, 0xAB, sizeof(field));
            auto *rc = new (field) counter_t(0, 0);
            EXPECT_EQ(field[0], std::byte{0});
            EXPECT_EQ(field[1], std::byte{0});
            // 128 needs 2 bytes, which moves the second counter from offset 1 to 2.
            rc->setFirst(128);
            EXPECT_EQ(rc->get(), (std::pair<unsigned, unsigned>(128, 0)));
            EXPECT_EQ(field[2], std::byte{0});
            rc->setFirst(3);
            EXPECT_EQ(rc->get(), (std::pair<unsigned, unsigned>(3, 0)));
            EXPECT_EQ(field[1], std::byte{0});
            // 1 << 28 has 29 bits and takes 5 bytes; with 1 more for the zero behind it the field
            // is exactly full.
            rc->setFirst(1u << 28);
            EXPECT_EQ(rc->get(), (std::pair<unsigned, unsigned>(1u << 28, 0)));

            // 1 and 128 take 3 bytes. A 5-byte first counter would make 7, one too many, and the
            // refusal must come before anything is moved.
            auto *big = new (field) counter_t(1, 128);
            EXPECT_EQ(test::descOf<InternalException>([&] { big->setFirst(1u << 28); }), "ref_counter overflow\n");
            EXPECT_EQ(big->get(), (std::pair<unsigned, unsigned>(1, 128)));
            EXPECT_EQ(test::descOf<InternalException>([&] { counter_t(1u << 28, 128); }), "packed_int overflow\n");
        }

        TEST(RefCounterTest, SecondCounterRewrittenInPlace)
        {
            std::byte field[6];
            auto *rc = new (field) o_ref_counter<unsigned int, 6>(200, 1);
            // 200 takes 2 bytes, so the second counter starts at offset 2 and has 4 bytes to grow
            // into; 5000 needs 2 of them.
            std::byte *at = rc->secondAt();
            o_packed_int<unsigned int>::write(at, 5000, rc->end());
            EXPECT_EQ(rc->get(), (std::pair<unsigned, unsigned>(200, 5000)));
            // Fetched again, because the write above moved `at` past the number. 1 << 28 needs 5
            // bytes and only 4 remain.
            at = rc->secondAt();
            EXPECT_EQ(test::descOf<InternalException>([&] { o_packed_int<unsigned int>::write(at, 1u << 28, rc->end()); }),
                      "packed_int overflow\n");
            EXPECT_EQ(rc->get(), (std::pair<unsigned, unsigned>(200, 5000)));
        }

        TEST(RefCounterTest, DamagedFieldIsADecodeError)
        {
            std::byte field[6];
            // a valid 5-byte first counter, then a second one that runs off the field
            const unsigned damaged[] = {0x80, 0x80, 0x80, 0x80, 0x01, 0x80};
            for (int i = 0; i < 6; ++i) {
                field[i] = static_cast<std::byte>(damaged[i]);
            }
            // A cast in place of construction, since a constructor would overwrite the damaged
            // bytes.
            auto &rc = *reinterpret_cast<o_ref_counter<unsigned int, 6> *>(field);
            // To move the second counter, setFirst has to find its end, and the continuation bit
            // in the last byte points beyond the field.
            EXPECT_THROW(rc.setFirst(1), IOException);
        }

        TEST(BinaryTest, SizesAndPayload)
        {
            Built<o_binary> empty(std::size_t(0));
            EXPECT_EQ(empty.size, 4u);
            EXPECT_TRUE(empty.record->empty());
            EXPECT_EQ(o_binary::measure(0), 4u);

            Built<o_binary> copy(blobOf(5));
            EXPECT_EQ(copy.record->sizeOf(), 9u);
            EXPECT_EQ(0, std::memcmp(copy.record->getBuffer(), blobOf(5).data(), 5));

            Built<o_binary> again(*copy.record);
            EXPECT_EQ(0, std::memcmp(again.bytes.get(), copy.bytes.get(), 9));

            // Writes the payload in place, where the other constructions copy it from existing
            // bytes. No collector is involved, so a null one is expected.
            auto fill = [](void *out, const void *source, object_model::EmbeddedObjectOffsetCollector *collector) {
                EXPECT_EQ(collector, nullptr);
                std::memcpy(out, source, 3);
            };
            const char source[] = "xyz";
            Built<o_binary> filled(std::size_t(3), +fill, static_cast<const void *>(source));
            EXPECT_EQ(0, std::memcmp(filled.record->getBuffer(), "xyz", 3));

            EXPECT_THROW(o_binary::safeSizeOf(const_bounded_buf_t(throwingCallback(), copy.bytes.get(), copy.bytes.get() + 8)),
                         std::out_of_range);
            EXPECT_THROW(o_binary::safeSizeOf(const_bounded_buf_t(throwingCallback(), copy.bytes.get(), copy.bytes.get() + 3)),
                         std::out_of_range);
        }

        TEST(BinaryTest, PayloadBeyondTheLengthFieldIsRefused)
        {
            // The largest length that 4 bytes can hold. The sum with the length field, 4294967299,
            // no longer fits 32 bits and must be formed in std::size_t.
            const std::size_t largest = 0xFFFFFFFFu;
            EXPECT_EQ(o_binary::measure(largest), largest + 4);
            const std::string refused = "o_binary: payload too large: 4294967296\n";
            EXPECT_EQ(test::descOf<InternalException>([&] { o_binary::measure(largest + 1); }), refused);
            EXPECT_EQ(test::descOf<InternalException>([&] { o_binary::measure(nullptr, largest + 1); }), refused);
            // Built in place without measuring first: the length field stays as it was.
            std::byte field[4] = {std::byte {0xAB}, std::byte {0xAB}, std::byte {0xAB}, std::byte {0xAB}};
            // Only the 4 length bytes exist here, so the size has to be refused before anything is
            // written.
            EXPECT_EQ(test::descOf<InternalException>([&] { new (field) o_binary(largest + 1); }), refused);
            EXPECT_EQ(field[0], std::byte {0xAB});
            // 2^40 has its low 32 bits all zero: cut to the width of the field it would pass for
            // an empty blob.
            EXPECT_EQ(test::descOf<InternalException>([&] { new (field) o_binary(std::size_t(1) << 40); }),
                      "o_binary: payload too large: 1099511627776\n");
        }

        TEST(ListTest, RunLengthList)
        {
            using list_t = o_list<o_rle_item<unsigned long>, false>;
            const std::vector<std::pair<unsigned long, unsigned int>> none;
            Built<list_t> empty(none);
            EXPECT_EQ(empty.size, 8u);
            EXPECT_EQ(empty.record->sizeOf(), 8u);
            EXPECT_EQ(empty.record->size(), 0u);
            EXPECT_EQ(empty.record->begin(), empty.record->end());

            const std::vector<std::pair<unsigned long, unsigned int>> runs = {{7, 300}, {1000, 1}};
            Built<list_t> list(runs);
            // 8 bytes of header hold the total size and the item count. An item is an 8-byte value
            // and a packed run length: 300 takes 2 bytes and 1 takes 1, hence 10 and 9.
            EXPECT_EQ(list.size, 8u + 10 + 9);
            EXPECT_EQ(list.record->sizeOf(), list.size);
            std::vector<std::pair<unsigned long, unsigned int>> read;
            for (const auto &item : *list.record) {
                read.push_back(item.value());
            }
            EXPECT_EQ(read, runs);

            const std::vector<std::pair<unsigned long, unsigned int>> one = {{7, 300}};
            EXPECT_EQ(list_t::measure(one), 18u);
        }

        TEST(ListTest, PlainListAndDamagedTotals)
        {
            using list_t = o_list<o_simple<unsigned long>, false>;
            const std::vector<unsigned long> values = {1, 2, 3};
            Built<list_t> list(values);
            EXPECT_EQ(list.size, 32u);
            std::vector<unsigned long> read;
            for (const auto &item : *list.record) {
                read.push_back(item.value());
            }
            EXPECT_EQ(read, values);
            const auto bounded = [&](std::size_t len) {
                return list_t::safeSizeOf(const_bounded_buf_t(throwingCallback(), list.bytes.get(), list.bytes.get() + len));
            };
            EXPECT_EQ(bounded(32), 32u);
            EXPECT_THROW(bounded(31), std::out_of_range);
            // Less than the 8 bytes of the header. The buffer is long enough, so it is the total
            // itself that must be refused.
            list.record->m_size = 4;
            EXPECT_THROW(bounded(32), std::out_of_range);
        }

        TEST(ListTest, FixedItemsMustFillTheTotalExactly)
        {
            using list_t = o_list<o_simple<unsigned long>, false>;
            Built<list_t> list(std::vector<unsigned long>{1, 2, 3});
            // Changes only the header; the buffer and the three items stay as built, so a refusal
            // stems from the two numbers.
            const auto exact = [&](std::uint32_t total, std::uint32_t count) {
                list.record->m_size = total;
                list.record->m_count = count;
                return list_t::safeSizeOfExact(
                    const_bounded_buf_t(throwingCallback(), list.bytes.get(), list.bytes.get() + list.size));
            };
            EXPECT_EQ(exact(32, 3), 32u);
            EXPECT_EQ(exact(8, 0), 8u);
            // Three items need 8 + 3 * 8 = 32, not 24; the next two lines miss the total of 32
            // from either side, with 24 and 40.
            EXPECT_THROW(exact(24, 3), std::out_of_range);
            EXPECT_THROW(exact(32, 2), std::out_of_range);
            EXPECT_THROW(exact(32, 4), std::out_of_range);
            // a count whose items would overflow a 32-bit total
            EXPECT_THROW(exact(32, 0x20000003u), std::out_of_range);
        }

        TEST(FixedNullTest, TakesNoBytes)
        {
            static_assert(o_fixed_null::measure() == 0 && o_fixed_null::sizeOf() == 0 && o_fixed_null::fixedSize() == 0);
            // nothing is read, so even a buffer of no bytes is enough
            const const_bounded_buf_t none(throwingCallback());
            EXPECT_EQ(o_fixed_null::safeSizeOf(none), 0u);
            EXPECT_EQ(o_fixed_null::safeSizeOf(static_cast<const std::byte *>(nullptr)), 0u);
            EXPECT_EQ(o_fixed_null::getObjVer(), 0);
        }

        // Lists whose header disagrees with their items, each in a buffer of exactly
        // the bytes given: the bounded measure refuses them before an iterator could
        // step past the end.
        TEST(ListTest, BoundedMeasureRequiresTheItemsToFillTheTotal)
        {
            using plain_t = o_list<o_simple<unsigned long>, false>;
            using rle_t = o_list<o_rle_item<unsigned long>, false>;
            const std::vector<unsigned long> values = {1, 2, 3};
            const std::vector<std::pair<unsigned long, unsigned int>> runs = {{7, 300}, {9, 1}};
            // total and count overwrite the header of a list built whole; buffer is how many of
            // its bytes the measure may see.
            struct Case
            {
                const char *what;
                bool rle;
                std::uint32_t total;
                std::uint32_t count;
                std::size_t buffer;
                bool accepted;
            };
            // As built, three plain items end at 8 + 24 = 32 and the two runs at 8 + 10 + 9 = 27.
            // The refused rows break that match: a total of 18 ends after the first run while
            // count still says 2, and 17 cuts into the 2-byte length of 300.
            const Case cases[] = {
                {"as built", false, 32, 3, 32, true},
                {"as built, run lengths", true, 27, 2, 27, true},
                {"no items", false, 8, 0, 8, true},
                {"count claims items past the total", false, 8, 3, 8, false},
                {"count one above", false, 32, 4, 32, false},
                {"items end short of the total", false, 32, 2, 32, false},
                {"total cuts into the last item", false, 31, 3, 31, false},
                {"second item past the total", true, 18, 2, 18, false},
                {"total cuts into a run length", true, 17, 1, 17, false},
                {"run lengths end short", true, 27, 1, 27, false},
            };
            for (const auto &c : cases) {
                // Packed members: copied before anything binds to them.
                const char *const what = c.what;
                const bool rle = c.rle;
                const std::uint32_t total = c.total;
                const std::uint32_t count = c.count;
                const std::size_t buffer = c.buffer;
                const std::size_t built = rle ? rle_t::measure(runs) : plain_t::measure(values);
                auto bytes = std::make_unique<std::byte[]>(std::max(built, buffer));
                if (rle) {
                    new (bytes.get()) rle_t(runs);
                } else {
                    new (bytes.get()) plain_t(values);
                }
                // The total lies at offset 0 and the count at 4. They are overwritten after
                // construction, so the items themselves stay well formed.
                std::memcpy(bytes.get(), &total, 4);
                std::memcpy(bytes.get() + 4, &count, 4);
                // The record's bytes, in a block that ends where the buffer does.
                auto exact = std::make_unique<std::byte[]>(buffer);
                std::memcpy(exact.get(), bytes.get(), buffer);
                const const_bounded_buf_t buf(throwingCallback(), exact.get(), exact.get() + buffer);
                const auto measure = [&] { return rle ? rle_t::safeSizeOf(buf) : plain_t::safeSizeOf(buf); };
                if (c.accepted) {
                    EXPECT_EQ(measure(), std::size_t(total)) << what;
                } else {
                    EXPECT_THROW(measure(), std::out_of_range) << what;
                }
            }
        }

        struct Item12
        {
            std::byte bytes[12];
        };
        struct Item9
        {
            std::byte bytes[9];
        };

        TEST(MicroArrayTest, Sizes)
        {
            using sc_array = o_micro_array<std::uint8_t, true>;
            // 3 header bytes and 3 one-byte items; the 200 is kept in the header and takes no item
            // space. Without that second number the header is a single byte, as in 1 + 2 * 12 = 25
            // and 1 + 2 * 9 = 19 below.
            EXPECT_EQ(sc_array::measure(3, 200), 6u);
            Built<sc_array> a(3u, 200u);
            EXPECT_EQ(a.size, 6u);
            EXPECT_EQ(a.record->size(), 3u);
            EXPECT_EQ(a.record->second(), 200u);
            EXPECT_EQ(a.record->items(), reinterpret_cast<std::uint8_t *>(a.bytes.get() + 3));
            EXPECT_EQ(a.record->sizeOf(), 6u);

            Built<o_micro_array<Item12, false>> x(2u);
            EXPECT_EQ(x.size, 25u);
            EXPECT_EQ(x.record->sizeOf(), 25u);
            Built<o_micro_array<Item9, false>> t(2u);
            EXPECT_EQ(t.size, 19u);
            using typed_array = o_micro_array<Item9, false>;
            const auto bounded = [&](std::size_t len) {
                return typed_array::safeSizeOf(const_bounded_buf_t(throwingCallback(), t.bytes.get(), t.bytes.get() + len));
            };
            EXPECT_EQ(bounded(19), 19u);
            // the count claims items that the buffer doesn't hold
            EXPECT_THROW(bounded(18), std::out_of_range);
        }

    }
}

#pragma pack(pop)
