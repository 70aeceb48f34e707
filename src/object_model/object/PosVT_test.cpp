/*
 * Checks the positional table against exact bytes, its lookups at the edges of the slot run, and
 * its failures on damaged or cut input. Built supplies most tables: it measures the data,
 * allocates just that many bytes and constructs the table in them. The failure tests then
 * overwrite single header bytes or lay out raw bytes by hand, and compare the exception text or
 * count the callback's calls.
 */
#include "object_model/object/PosVT.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <stdexcept>
#include <vector>

#include "core/exception/Exceptions.hpp"
#include "core/vspace/safe_buf_t.hpp"
#include "support/expect_throw.hpp"
#include "support/hex_bytes.hpp"

namespace tvx::object_model
{
    namespace
    {

        // A table written into exactly its measured bytes, so any read past shows.
        struct Built
        {
            // The order of these members matters: size is initialized first, bytes is allocated
            // from it, and table is constructed inside bytes.
            std::size_t size;
            std::unique_ptr<std::byte[]> bytes;
            // Points into bytes, which owns the memory, so it is not deleted on its own.
            PosVT *table;

            Built(const PosVT::Data &data, std::uint32_t first_index)
                : size(PosVT::measure(data, first_index))
                , bytes(std::make_unique<std::byte[]>(size))
                , table(new (bytes.get()) PosVT(data, first_index))
            {
            }

            std::vector<std::byte> asVector() const { return {bytes.get(), bytes.get() + size}; }
        };

        // REQUIRES: both lists have the same length, as the table's constructor copies
        // types.size() entries from each.
        PosVT::Data dataOf(std::vector<StorageClass> types, std::vector<Value> values)
        {
            PosVT::Data data;
            data.m_types = std::move(types);
            data.m_values = std::move(values);
            return data;
        }

        const std::function<void()> &throwingCallback()
        {
            // Static, so the returned reference stays valid for any buffer built with it.
            static const std::function<void()> callback = [] { throw std::out_of_range("overrun"); };
            return callback;
        }

        TEST(PosVTTest, ByteLayouts)
        {
            struct Case
            {
                PosVT::Data data;
                std::uint32_t first_index;
                std::string bytes;
            };
            // Each row reads version, count, first index, class bytes, words. Packed integers put
            // the high group first, with the top bit meaning that another byte follows: 200 is 1 *
            // 128 + 72, hence 81 48. An empty table still writes its first index.
            const Case cases[] = {
                {PosVT::Data(), 0, "00 00 | 00 | 00"},
                {PosVT::Data(), 200, "00 00 | 00 | 81 48"},
                {dataOf({StorageClass::INT64, StorageClass::UNDEFINED, StorageClass::BOOLEAN}, {7, 0, 2}), 0,
                 "00 00 | 03 | 00 | 04 00 1C | " + test::hexOf<std::uint64_t>(7) + test::hexOf<std::uint64_t>(0) +
                     test::hexOf<std::uint64_t>(2)},
            };
            for (const Case &c : cases) {
                const Built built(c.data, c.first_index);
                EXPECT_EQ(built.asVector(), test::hexBytes(c.bytes)) << c.bytes;
                EXPECT_EQ(built.table->sizeOf(), built.size);
                // The buffer ends exactly where the table does, so a measure that asked for one
                // byte more would run into the throwing callback.
                EXPECT_EQ(PosVT::safeSizeOf(const_bounded_buf_t(throwingCallback(), built.bytes.get(),
                                                                built.bytes.get() + built.size)),
                          built.size);
                EXPECT_EQ(built.table->size(), c.data.size());
                EXPECT_EQ(built.table->offset(), c.first_index);
            }
            // 2 version bytes, 1 for the count, 1 for the first index, 3 classes and 3 * 8 bytes
            // of words.
            EXPECT_EQ(Built(dataOf({StorageClass::INT64, StorageClass::UNDEFINED, StorageClass::BOOLEAN}, {7, 0, 2}), 0)
                          .size,
                      31u);
        }

        TEST(PosVTTest, FindCoversExactlyTheRunOfSlots)
        {
            // Three slots from 200 on cover 200 to 202. DELETED and UNDEFINED entries are included
            // because find reports them as found and leaves their meaning to the caller.
            Built built(dataOf({StorageClass::INT64, StorageClass::DELETED, StorageClass::UNDEFINED}, {~0ull, 0, 0}),
                        200);
            struct Case
            {
                std::uint32_t index;
                bool found;
                std::uint32_t pos;
                StorageClass storage_class;
                Value value;
            };
            // 199 and 203 are the neighbours of the run. For 0 and 199 the difference index - 200
            // would wrap around, so find has to compare with the first index before it subtracts.
            const Case cases[] = {
                {0, false, 0, {}, 0},
                {199, false, 0, {}, 0},
                {200, true, 0, StorageClass::INT64, ~0ull},
                {201, true, 1, StorageClass::DELETED, 0},
                {202, true, 2, StorageClass::UNDEFINED, 0},
                {203, false, 0, {}, 0},
                {0xFFFFFFFFu, false, 0, {}, 0},
            };
            for (const Case &c : cases) {
                // The starting values 99 and INVALID occur in no expected result, so a find that
                // returned true without filling its output would show.
                std::uint32_t pos = 99;
                EXPECT_EQ(built.table->find(c.index, pos), c.found) << c.index;
                std::pair<StorageClass, Value> item {StorageClass::INVALID, 99};
                EXPECT_EQ(built.table->find(c.index, item), c.found) << c.index;
                if (c.found) {
                    EXPECT_EQ(pos, c.pos);
                    EXPECT_EQ(item, std::make_pair(c.storage_class, c.value)) << c.index;
                }
            }
            // set takes a position, not a slot index: position 2 is slot 200 + 2 = 202, which is
            // looked up below.
            built.table->set(2, StorageClass::FP_NUMERIC64, 0x0102030405060708ull);
            std::pair<StorageClass, Value> item;
            ASSERT_TRUE(built.table->find(202, item));
            EXPECT_EQ(item, std::make_pair(StorageClass::FP_NUMERIC64, Value(0x0102030405060708ull)));
            // The neighbouring entries must keep their word and class after the change in place.
            EXPECT_EQ(built.table->values().get(0), ~0ull);
            EXPECT_EQ(built.table->types()[1], StorageClass::DELETED);
            // The words lie behind the three class bytes, little-endian.
            EXPECT_EQ(built.bytes[built.size - 1], std::byte {0x01});
            // The last eight bytes are the word of position 2, so its lowest byte, 08, comes first
            // and its highest, 01, ends the table.
            EXPECT_EQ(built.bytes[built.size - 8], std::byte {0x08});
        }

        TEST(PosVTTest, EqualityIsByteEquality)
        {
            const Built base(dataOf({StorageClass::INT64}, {1}), 3);
            struct Case
            {
                Built other;
                bool equal;
            };
            // Each unequal row changes one aspect: the word, the class, the first index, the run
            // that holds the slot, or the count down to zero.
            const Case cases[] = {
                {Built(dataOf({StorageClass::INT64}, {1}), 3), true},
                {Built(dataOf({StorageClass::INT64}, {2}), 3), false},
                {Built(dataOf({StorageClass::DATE}, {1}), 3), false},
                {Built(dataOf({StorageClass::INT64}, {1}), 4), false},
                // Same slot 3 and value, other first index and count.
                {Built(dataOf({StorageClass::UNDEFINED, StorageClass::INT64}, {0, 1}), 2), false},
                {Built(PosVT::Data(), 3), false},
            };
            for (const Case &c : cases) {
                EXPECT_EQ(*base.table == *c.other.table, c.equal);
                // Compared both ways round, since the tables differ in size in the last two rows
                // and either one may be the shorter.
                EXPECT_EQ(*c.other.table == *base.table, c.equal);
            }
        }

        TEST(PosVTTest, BoundedWalkEndingInsideTheCountCallsTheCallbackFirst)
        {
            // Count 128 takes two bytes; the buffer holds only the first.
            const auto bytes = test::hexBytes("00 00 81");
            // A heap block of exactly three bytes, so that a read beyond the cut is outside the
            // allocation and visible to a memory checker.
            auto exact = std::make_unique<std::byte[]>(bytes.size());
            std::memcpy(exact.get(), bytes.data(), bytes.size());
            int calls = 0;
            // Throwing ends the walk at the first overrun; the counter shows that the callback ran
            // once for it.
            const std::function<void()> callback = [&] {
                ++calls;
                throw std::out_of_range("overrun");
            };
            // Ends 0 and 1 cut the version, 2 leaves no byte for the count, and 3 stops after the
            // first byte of the count.
            for (std::size_t end : {0, 1, 2, 3}) {
                calls = 0;
                EXPECT_THROW(PosVT::safeSizeOf(const_bounded_buf_t(callback, exact.get(), exact.get() + end)),
                             std::out_of_range)
                    << end;
                EXPECT_EQ(calls, 1) << end;
            }
        }

        TEST(PosVTTest, CountPastTheAllocationIsABadAddress)
        {
            // The table takes 2 + 1 + 1 + 2 + 16 = 22 bytes. The count is the byte at offset 2,
            // right behind the version, and is overwritten below while the buffer's end stays put.
            Built built(dataOf({StorageClass::INT64, StorageClass::INT64}, {1, 2}), 0);
            safe_buf_t whole(built.bytes.get(), built.bytes.get() + built.size);
            EXPECT_EQ(PosVT::safeSizeOf(whole), built.size);
            // Count 2 -> 3: the class bytes still fit, the words do not.
            built.bytes[2] = std::byte {3};
            EXPECT_EQ(test::descOf<BadAddressException>([&] { PosVT::safeSizeOf(whole); }),
                      "Invalid address access\n");
            // A count that would not even leave room for its class bytes.
            built.bytes[2] = std::byte {0x7F};
            EXPECT_EQ(test::descOf<BadAddressException>([&] { PosVT::safeSizeOf(whole); }),
                      "Invalid address access\n");
        }

        TEST(PosVTTest, NewerVersionIsRefused)
        {
            Built built(dataOf({StorageClass::INT64}, {1}), 0);
            // The low byte of the little-endian version word: the table now claims version 1,
            // while the code implements 0.
            built.bytes[0] = std::byte {1};
            const std::string expected = "critical internal error - object version invalid!!! Precondition mode, "
                                         "impl version: 0; obj version: 1\n";
            EXPECT_EQ(test::descOf<InternalException>([&] { PosVT::safeSizeOf(built.bytes.get()); }), expected);
            // The bounded measure must raise the same text as the raw one, although the whole
            // table lies inside its buffer.
            EXPECT_EQ(test::descOf<InternalException>([&] {
                          PosVT::safeSizeOf(safe_buf_t(built.bytes.get(), built.bytes.get() + built.size));
                      }),
                      expected);
        }

        // Counts and first indexes of one, two and three bytes: the view and the
        // table's own accessors agree, and sizeOf agrees with the measure.
        TEST(PosVTTest, ViewAgreesWithTheTable)
        {
            struct Case
            {
                std::size_t n;
                std::uint32_t first_index;
            };
            // A packed byte carries seven bits: 127 is the last value that fits in one byte, 128
            // the first that needs two, and 70000, above 16383, needs three.
            const Case cases[] = {{0, 0}, {3, 127}, {130, 128}, {200, 70000}};
            for (const Case &c : cases) {
                SCOPED_TRACE(c.first_index);
                PosVT::Data data(c.n);
                for (std::size_t i = 0; i < c.n; ++i) {
                    data.m_types[i] = i % 2 ? StorageClass::INT64 : StorageClass::FP_NUMERIC64;
                    // Every byte of word i equals i, as i stays below 256. A word read one byte
                    // off would mix in a neighbouring byte and differ.
                    data.m_values[i] = 0x0101010101010101ull * i;
                }
                const Built built(data, c.first_index);
                const PosVT::View view(*built.table);
                EXPECT_EQ(view.m_size, c.n);
                EXPECT_EQ(view.m_first, c.first_index);
                EXPECT_EQ(view.m_types, built.table->types());
                // The end computed from the header alone must meet the end of the measured
                // allocation.
                EXPECT_EQ(view.end(), built.bytes.get() + built.size);
                EXPECT_EQ(built.table->sizeOf(), built.size);
                EXPECT_EQ(built.table->sizeOf(), PosVT::safeSizeOf(built.bytes.get()));
                // Slot 0, both sides of the first slot, then the last slot and the one after it.
                // With a first index of 0 the subtraction wraps to 0xFFFFFFFF, which must not be
                // found either.
                for (std::uint32_t index : {0u, c.first_index - 1, c.first_index, c.first_index + 1,
                                            c.first_index + static_cast<std::uint32_t>(c.n) - 1,
                                            c.first_index + static_cast<std::uint32_t>(c.n)}) {
                    std::pair<StorageClass, Value> item {StorageClass::INVALID, 99};
                    const bool found = view.find(index, item);
                    // The expectation follows from the case's numbers rather than from the view,
                    // and its first comparison guards the subtraction from wrapping.
                    EXPECT_EQ(found, index >= c.first_index && index - c.first_index < c.n) << index;
                    if (found) {
                        const std::uint32_t pos = index - c.first_index;
                        EXPECT_EQ(item, std::make_pair(data.m_types[pos], data.m_values[pos])) << index;
                        EXPECT_EQ(view.value(pos), built.table->values().get(pos));
                    }
                }
            }
        }

        TEST(PosVTTest, DamagedHeaderFailsAsTheMeasureDoes)
        {
            // A count whose continuation bit runs past the five bytes a u32 allows.
            const auto bytes = test::hexBytes("00 00 | 81 80 80 80 80 80 | 00");
            auto exact = std::make_unique<std::byte[]>(bytes.size());
            std::memcpy(exact.get(), bytes.data(), bytes.size());
            // The bytes are viewed as a table without running the constructor, which would write a
            // well-formed header.
            const PosVT &table = *reinterpret_cast<const PosVT *>(exact.get());
            EXPECT_EQ(test::descOf<InternalException>([&] { PosVT::safeSizeOf(exact.get()); }), "bad data\n");
            // The version is 0 and passes, so the error comes from decoding the count in the View;
            // find below reaches the same decoding.
            EXPECT_EQ(test::descOf<InternalException>([&] { table.sizeOf(); }), "bad data\n");
            std::pair<StorageClass, Value> item;
            EXPECT_EQ(test::descOf<InternalException>([&] { table.find(0, item); }), "bad data\n");

            // A newer version: sizeOf refuses it as the measure does.
            Built built(dataOf({StorageClass::INT64}, {1}), 0);
            built.bytes[0] = std::byte {1};
            EXPECT_EQ(test::descOf<InternalException>([&] { built.table->sizeOf(); }),
                      "critical internal error - object version invalid!!! Precondition mode, "
                      "impl version: 0; obj version: 1\n");
        }

        TEST(PosVTTest, DataHoldsEmptySlots)
        {
            const PosVT::Data data(3);
            EXPECT_EQ(data.size(), 3u);
            EXPECT_EQ(data.m_types, std::vector<StorageClass>(3, StorageClass::UNDEFINED));
            EXPECT_EQ(data.m_values, std::vector<Value>(3, 0));
            PosVT::Data cleared(2);
            cleared.clear();
            EXPECT_TRUE(cleared.empty());
            // Checked separately because empty() looks at the class vector only.
            EXPECT_TRUE(cleared.m_values.empty());
            try {
                // The class vector is built first and refuses this length, so no memory is
                // requested for the words. The expected text is that of libstdc++.
                PosVT::Data impossible(std::numeric_limits<std::size_t>::max());
                ADD_FAILURE() << "no failure";
            } catch (const std::length_error &e) {
                EXPECT_STREQ(e.what(), "cannot create std::vector larger than max_size()");
            }
        }

    }
}
