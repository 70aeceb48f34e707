/*
 * Pins the byte layout and read behaviour of packed records by building them in plain heap buffers
 * and comparing hex text, sizes and looked-up values. Embedded records go through one helper that
 * measures, allocates and constructs in place, while the immutable record tests repeat those three
 * steps themselves. Fixed values are turned into short strings, so an absent value and a typed one
 * can be compared the same way. The last test changes one byte or shortens the readable range and
 * names the kind of exception that follows.
 */
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "core/exception/Exceptions.hpp"
#include "core/vspace/safe_buf_t.hpp"
#include "object_model/object/FixedValue.hpp"
#include "object_model/object/o_embedded_object.hpp"
#include "object_model/object/o_immutable_object.hpp"
#include "support/PackedValues.hpp"
#include "support/expect_throw.hpp"

namespace tvx::object_model
{
    namespace
    {

        // Renders a value as "class number:value", so INT64 holding 7 reads "4:7"; an empty
        // optional becomes "none", which no present value can produce.
        std::string describe(const std::optional<FixedValue> &value)
        {
            if (!value) {
                return "none";
            }
            return std::to_string(static_cast<int>(value->m_storageClass)) + ":" + std::to_string(value->m_value);
        }

        TEST(FixedValueTest, PackedCellsUnpackAsTheMemberTablesReadThem)
        {
            // Each cell takes three bits, starting at bit 3 * column. In 0x30 (binary 110000)
            // column 1 is 110, giving "28:2", while column 0 is 000, giving "none". The cases show
            // 100 as "1:0", 101 as "28:1", and 001 and 111 as "none".
            struct Case
            {
                Value word;
                std::uint32_t column;
                const char *expected;
            };
            // BOOLEAN words: 1 reads False, 2 reads True.
            const Case cases[] = {
                {0x30, 1, "28:2"},  {0x28, 1, "28:1"}, {0x20, 1, "1:0"},
                {0x08, 1, "none"},  {0x1C0, 2, "none"}, {0x04, 0, "1:0"},
                {0x06, 0, "28:2"},  {0x30, 0, "none"},
            };
            for (const auto &c : cases) {
                EXPECT_EQ(describe(FixedValue(StorageClass::PACK_2, c.word).unpack2(c.column)), c.expected)
                    << std::hex << c.word << " column " << c.column;
            }
            // A class other than PACK_2 comes back unchanged and its column is not range-checked:
            // 40 passes here, though 21 is refused for a packed word.
            EXPECT_EQ(describe(FixedValue(StorageClass::INT64, 7).unpack2(40)), "4:7");
            // Column 21 would occupy bits 63 to 65 of a 64-bit word, so it must throw even when
            // the word is 0; column 20, at bits 60 to 62, is the last that fits.
            EXPECT_EQ(test::messageOf<InternalException>([] { FixedValue(StorageClass::PACK_2, 0).unpack2(21); }),
                      "2-bit embedded value offset exceeds uint64 storage");
        }

        // Owns the raw bytes of one record. The record is read through a cast pointer, so it is
        // valid only while this object lives.
        struct Written
        {
            std::unique_ptr<std::byte[]> m_data;
            std::size_t m_size;
        };

        Written fromTables(std::uint32_t class_ref, const PosVT::Data &data, std::uint32_t first,
                           const std::vector<XValue> &indexed)
        {
            const XValue *b = indexed.data();
            const XValue *e = b + indexed.size();
            // Measuring and constructing must receive the same arguments, because the buffer is
            // exactly as large as the measured size.
            Written w {nullptr, o_embedded_object::measure(class_ref, data, first, b, e)};
            // The trailing parentheses zero the buffer, so hex comparisons never depend on
            // leftover heap contents.
            w.m_data.reset(new std::byte[w.m_size]());
            new (w.m_data.get()) o_embedded_object(class_ref, data, first, b, e);
            return w;
        }

        TEST(EmbeddedObjectTest, ARecordFromTablesIsItsClassReferenceTablesAndAnEmptyFieldMap)
        {
            const Written empty = fromTables(200, PosVT::Data(), 0, {});
            // 200 is 1 * 128 + 72, so the class reference packs as 81 48: the high bit of the
            // first byte says that another follows. The ten zero bytes are an empty PosVT (4),
            // IndexVT (3) and field map (3).
            EXPECT_EQ(test::hexText(empty.m_data.get(), empty.m_data.get() + empty.m_size),
                      "81 48 00 00 00 00 00 00 00 00 00 00");
            const auto &record = *reinterpret_cast<const o_embedded_object *>(empty.m_data.get());
            EXPECT_EQ(record.sizeOf(), empty.m_size);
            EXPECT_EQ(record.getClassRef(), 200u);
            EXPECT_EQ(record.variableValue(0), nullptr);
        }

        TEST(EmbeddedObjectTest, FixedValuesComeFromEitherTableAndGapsGiveNone)
        {
            // With a first index of 4, the three positions stand for slots 4, 5 and 6. Position 1
            // is left unset to make slot 5 a gap.
            PosVT::Data data(3);
            data.m_types[0] = StorageClass::INT64;
            data.m_values[0] = 11;
            data.m_types[2] = StorageClass::PACK_2;
            data.m_values[2] = 0x30;
            const std::vector<XValue> indexed {XValue(9, StorageClass::FP_NUMERIC64, 5), XValue(12, StorageClass::DELETED, 0)};
            const Written w = fromTables(5, data, 4, indexed);
            const auto &record = *reinterpret_cast<const o_embedded_object *>(w.m_data.get());
            EXPECT_EQ(record.sizeOf(), w.m_size);
            EXPECT_EQ(describe(record.fixedValue(4, 0)), "4:11");
            EXPECT_EQ(describe(record.fixedValue(5, 0)), "none");
            // The column matters just for this slot: 0x30 at column 1 unpacks to "28:2", as in the
            // cell test above.
            EXPECT_EQ(describe(record.fixedValue(6, 1)), "28:2");
            EXPECT_EQ(describe(record.fixedValue(9, 0)), "6:5");
            EXPECT_EQ(describe(record.fixedValue(12, 0)), "none");
            // Slot 3 lies just before the positional run and slot 100 beyond both tables, so
            // neither lookup may fall onto a neighbouring entry.
            EXPECT_EQ(describe(record.fixedValue(3, 0)), "none");
            EXPECT_EQ(describe(record.fixedValue(100, 0)), "none");
        }

        TEST(ImmutableRecordTest, ARecordFromTablesHasAnEmptyOffsetIndexAndItsImmutableFlag)
        {
            PosVT::Data data;
            const std::size_t size = o_immutable_object::measure(5, {2, 0}, 2, data, 0, nullptr, nullptr);
            std::unique_ptr<std::byte[]> bytes(new std::byte[size]());
            auto *record = new (bytes.get()) o_immutable_object(5, {2, 0}, 2, data, 0, nullptr, nullptr);
            // The terms are the header, class reference, PosVT, IndexVT, field map and offset
            // index, in the order they are stored, 25 bytes in total.
            EXPECT_EQ(size, 13u + 1 + 4 + 3 + 3 + 1);
            // Byte 4 holds the two tag references, bytes 10 and 11 the flags with the immutable
            // bit (00 80), byte 12 the type tag count and byte 13 the class reference. The final
            // 01 is the offset index's total size, which counts itself.
            EXPECT_EQ(test::hexText(bytes.get(), bytes.get() + size),
                      "00 00 00 00 02 00 00 00 00 00 00 80 02 05 00 00 00 00 00 00 00 00 00 00 01");
            EXPECT_EQ(o_immutable_object::safeSizeOf(bytes.get()), size);
            EXPECT_TRUE(record->m_base.isImmutable());
            EXPECT_EQ(record->getOffsetIndex().size(), 0u);
            // Two tag references that are its own type tags are no reference.
            EXPECT_FALSE(record->hasRefs());
            // Lowering the count to 1 leaves one of the two tag references unexplained by the
            // record's own tags.
            record->setTypeTagCount(1);
            EXPECT_TRUE(record->hasRefs());
        }

        TEST(ImmutableRecordTest, HasRefsCountsOnlyTagsBeyondTheTypeTagsOrObjectReferences)
        {
            struct Case
            {
                std::uint32_t tags;
                std::uint32_t objects;
                bool referenced;
            };
            // The type tag count is 3 throughout, so 3 tags sit on the boundary and 4 are the
            // first to count as referenced.
            for (const Case c : {Case {3, 0, false}, Case {4, 0, true}, Case {3, 1, true}, Case {0, 0, false}}) {
                PosVT::Data data;
                const std::size_t size = o_immutable_object::measure(1, {c.tags, c.objects}, 3, data, 0, nullptr, nullptr);
                std::unique_ptr<std::byte[]> bytes(new std::byte[size]());
                auto *record = new (bytes.get()) o_immutable_object(1, {c.tags, c.objects}, 3, data, 0, nullptr, nullptr);
                EXPECT_EQ(record->hasRefs(), c.referenced) << c.tags << " " << c.objects;
                EXPECT_EQ(record->hasAnyRefs(), c.tags + c.objects > 0);
            }
        }

        TEST(ImmutableRecordTest, PlaceholdersAreStampedApartAndZeroFilled)
        {
            MeasureScratch scratch;
            // Earlier pointers are read after later calls, so a new placeholder must not move or
            // overwrite one already handed out.
            const std::byte *a = scratch.placeholder(3);
            const std::byte *b = scratch.placeholder(3);
            const std::byte *c = scratch.placeholder(12);
            const std::byte *none = scratch.placeholder(0);
            EXPECT_EQ(test::hexText(a, a + 3), "01 00 00");
            EXPECT_EQ(test::hexText(b, b + 3), "02 00 00");
            EXPECT_EQ(test::hexText(c, c + 12), "03 00 00 00 00 00 00 00 00 00 00 00");
            // Reading one byte is valid even for a zero-size placeholder. It uses up no stamp,
            // which is why the next one is 4 after four calls.
            EXPECT_EQ(test::hexText(none, none + 1), "00");
            EXPECT_EQ(scratch.nextStamp(), 4u);
        }

        // A stored record checked as it is opened: damaged lengths, entries and
        // offsets are refused, never read past.
        TEST(ImmutableRecordTest, DamagedRecordsAreRefusedWithinTheirAllocation)
        {
            PosVT::Data data;
            const std::size_t size = o_immutable_object::measure(5, {0, 0}, 1, data, 0, nullptr, nullptr);
            // Builds a new record for each case, so damage never carries over. Passing `at` equal
            // to the record size leaves the bytes unchanged.
            auto check = [&](std::size_t at, std::byte value, std::size_t allocation) {
                std::unique_ptr<std::byte[]> bytes(new std::byte[size]());
                new (bytes.get()) o_immutable_object(5, {0, 0}, 1, data, 0, nullptr, nullptr);
                if (at < size) {
                    bytes[at] = value;
                }
                // Only the bound shrinks with `allocation`; the heap block keeps its full size.
                const const_bounded_buf_t buf(safe_buf_t::m_bad_address, bytes.get(), bytes.get() + allocation);
                try {
                    o_immutable_object::safeSizeOf(buf);
                    return std::string("ok");
                } catch (const BadAddressException &) {
                    return std::string("bad address");
                } catch (const IOException &) {
                    return std::string("corrupt");
                } catch (const InternalException &) {
                    return std::string("internal");
                }
            };
            EXPECT_EQ(check(size, std::byte {0}, size), "ok");
            // Cut short: the offset index is not there.
            EXPECT_EQ(check(size, std::byte {0}, size - 1), "bad address");
            // The PosVT's count claims 100 slots.
            EXPECT_EQ(check(16, std::byte {100}, size), "bad address");
            // The field map claims a pair.
            EXPECT_EQ(check(21, std::byte {1}, size), "bad address");
            // The offset index's total size runs past the record.
            EXPECT_EQ(check(size - 1, std::byte {9}, size), "bad address");
            // A table version the running code does not know.
            EXPECT_EQ(check(14, std::byte {1}, size), "internal");
            // An offset index whose total size is 0 bytes.
            EXPECT_EQ(check(size - 1, std::byte {0}, size), "corrupt");
        }

    }
}
