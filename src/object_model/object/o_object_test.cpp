/*
 * Checks the mutable memo record: its exact bytes, the walk that finds its parts, its reference
 * rules and its size measures. A set of arguments is measured, the record is written into exactly
 * that many bytes, and the result is compared with a hex pattern, with the accessors or with
 * another way of measuring it. Damaged records are made by changing or cutting the written bytes,
 * and must be refused with a given error. The randomized cases hold the short walks of quickSizeOf
 * and getClassRef against the full ones, which are slower but handle the longer packed forms too.
 */
#include "object_model/object/o_object.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/exception/Exceptions.hpp"
#include "core/vspace/safe_buf_t.hpp"
#include "core/vspace/v_object.hpp"
#include "support/TestDRAMSpace.hpp"
#include "support/expect_throw.hpp"
#include "support/hex_bytes.hpp"

namespace tvx::object_model
{
    namespace
    {

        using Refs = std::pair<std::uint32_t, std::uint32_t>;

        // A one in the low byte of a version word, of the record or of either table, gives this
        // same text.
        const std::string VERSION_ONE =
            "critical internal error - object version invalid!!! Precondition mode, impl version: 0; obj version: 1\n";

        // What a record is made of.
        struct Args
        {
            // With these defaults the record is the smallest there is: both tables empty and a
            // one-byte class reference, 34 bytes in all.
            std::uint32_t class_ref = 5;
            Refs refs {0, 0};
            std::uint8_t type_tag_count = 0;
            PosVT::Data pos;
            std::uint32_t first_index = 0;
            // Must be sorted by slot with no slot twice, as the record's constructor requires;
            // nothing here sorts it.
            std::vector<XValue> indexed;

            std::size_t measure() const
            {
                // The indexed values go in as a begin and end pointer; for an empty vector the two
                // are equal, which is an empty range.
                return o_object::measure(class_ref, refs, type_tag_count, pos, first_index, indexed.data(),
                                         indexed.data() + indexed.size());
            }
        };

        // A record written into exactly its measured bytes, which held 0xAA before.
        struct Built
        {
            // Has to stay declared before bytes: members are initialized in declaration order, and
            // the allocation reads size.
            std::size_t size;
            std::unique_ptr<std::byte[]> bytes;
            o_object *record;

            explicit Built(const Args &args) : size(args.measure()), bytes(std::make_unique<std::byte[]>(size))
            {
                // A byte the constructor fails to write stays 0xAA and shows up against a pattern
                // that expects something else.
                std::memset(bytes.get(), 0xAA, size);
                record = new (bytes.get()) o_object(args.class_ref, args.refs, args.type_tag_count, args.pos,
                                                    args.first_index, args.indexed.data(),
                                                    args.indexed.data() + args.indexed.size());
            }

            // The end is counted in bytes from the record's start.
            safe_buf_t buf(std::size_t end) const { return safe_buf_t(bytes.get(), bytes.get() + end); }
            safe_buf_t buf() const { return buf(size); }
        };

        // Hex pairs, "??" for a byte that is not significant.
        void expectBytes(const Built &built, const std::string &pattern)
        {
            // Tokens are split at white space, and a "|" only separates parts for the reader: it
            // takes up no byte of the record.
            std::istringstream in(pattern);
            std::string token;
            std::size_t i = 0;
            while (in >> token) {
                if (token == "|") {
                    continue;
                }
                // Stops a pattern that is longer than the record before it reads past the
                // allocation. The fatal assertion leaves only this helper, not the test that
                // called it.
                ASSERT_LT(i, built.size) << pattern;
                if (token != "??") {
                    EXPECT_EQ(static_cast<unsigned>(built.bytes[i]), std::stoul(token, nullptr, 16)) << "byte " << i;
                }
                ++i;
            }
            EXPECT_EQ(i, built.size);
        }

        // An 86-byte record with something in every part: a two-byte class reference, three
        // positional values, two indexed ones, and two tag references that are both its own type
        // tags beside one object reference. Tests that patch bytes by offset depend on these
        // sizes, so a change here moves their offsets.
        Args sampleArgs()
        {
            Args args;
            args.class_ref = 300;
            args.refs = {2, 1};
            args.type_tag_count = 2;
            args.pos.m_types = {StorageClass::INT64, StorageClass::UNDEFINED, StorageClass::BOOLEAN};
            args.pos.m_values = {7, 0, 2};
            args.indexed = {XValue(9, StorageClass::INT64, 42), XValue(70000, StorageClass::PACK_2, 0x184)};
            return args;
        }

        TEST(ObjectRecordTest, EmptyRecordIs34Bytes)
        {
            const Built built {Args()};
            // 26 fixed bytes, 4 for the empty PosVT (version, count, first index), 1 for the class
            // reference and 3 for the empty IndexVT (version, count).
            EXPECT_EQ(built.size, 34u);
            expectBytes(built, "00 00 | 00 00 | 00 00 ?? ?? ?? ?? | 00 00 | 00 00 00 00 00 00 00 00 00 00 00 00 | "
                               "00 | 00 | 00 00 00 00 | 05 | 00 00 00");
            EXPECT_EQ(built.record->sizeOf(), 34u);
            EXPECT_EQ(o_object::safeSizeOf(built.buf()), 34u);
            EXPECT_EQ(built.record->getClassRef(), 5u);
            EXPECT_FALSE(built.record->kvAddress());
            EXPECT_EQ(built.record->pos_vt().size(), 0u);
            EXPECT_EQ(built.record->index_vt().size(), 0u);
        }

        TEST(ObjectRecordTest, ClassReferenceIsPacked)
        {
            struct Case
            {
                std::uint32_t class_ref;
                std::string bytes;
            };
            const Case cases[] = {
                {127, "7F"},
                {128, "81 00"},
                {300, "82 2C"},
                {0xFFFFFFFFu, "8F FF FF FF 7F"},
            };
            for (const Case &c : cases) {
                Args args;
                args.class_ref = c.class_ref;
                const Built built(args);
                const auto expected = test::hexBytes(c.bytes);
                // 33 is the empty record without its class reference: 26 + 4 + 3. The reference
                // starts at byte 30, behind the four bytes of the empty PosVT.
                ASSERT_EQ(built.size, 33u + expected.size());
                EXPECT_EQ(std::vector<std::byte>(built.bytes.get() + 30, built.bytes.get() + 30 + expected.size()),
                          expected);
                // The five-byte form of 0xFFFFFFFF is longer than the short read in getClassRef
                // accepts, so that case goes through classRef().value() instead.
                EXPECT_EQ(built.record->getClassRef(), c.class_ref);
                // The IndexVT has no stored offset. It starts wherever the packed class reference
                // ends, from byte 31 for 127 to byte 35 for the largest value.
                EXPECT_EQ(reinterpret_cast<const std::byte *>(&built.record->index_vt()),
                          built.bytes.get() + 30 + expected.size());
            }
        }

        TEST(ObjectRecordTest, PartsAreFoundByWalkingFromByte26)
        {
            const Args args = sampleArgs();
            Built built(args);
            // The PosVT is 2 + 1 + 1 bytes of version, count and first index, 3 storage classes
            // and 3 words of 8 bytes: 31. The class reference 300 takes 2. The IndexVT is 2 + 1
            // bytes and two entries of 12: 27.
            EXPECT_EQ(built.size, 26u + 31u + 2u + 27u);
            // In the PosVT all storage classes come first and then all words, while an IndexVT
            // entry keeps its three-byte slot, its class and its word together: slot 70000 is
            // 0x11170, written 70 11 01.
            expectBytes(built, "00 00 | 00 00 | 02 01 ?? ?? ?? ?? | 00 00 | 00 00 00 00 00 00 00 00 00 00 00 00 | "
                               "00 | 02 | 00 00 03 00 04 00 1C " +
                                   test::hexOf<std::uint64_t>(7) + test::hexOf<std::uint64_t>(0) +
                                   test::hexOf<std::uint64_t>(2) + "| 82 2C | 00 00 02 | 09 00 00 04 " +
                                   test::hexOf<std::uint64_t>(42) + "| 70 11 01 1D " +
                                   test::hexOf<std::uint64_t>(0x184));
            o_object &record = *built.record;
            EXPECT_EQ(record.getTypeTagCount(), 2u);
            EXPECT_EQ(record.getClassRef(), 300u);
            std::pair<StorageClass, Value> item;
            ASSERT_TRUE(record.pos_vt().find(2, item));
            EXPECT_EQ(item, std::make_pair(StorageClass::BOOLEAN, Value(2)));
            ASSERT_TRUE(record.index_vt().find(70000, item));
            EXPECT_EQ(item, std::make_pair(StorageClass::PACK_2, Value(0x184)));
            // Values change in place; the layout does not move.
            record.index_vt().set(0, StorageClass::DELETED, 0);
            // Both set calls take a position within the table. For the IndexVT that is not the
            // slot: position 0 holds slot 9, which is why the lookup of 9 below finds DELETED.
            record.pos_vt().set(0, StorageClass::FP_NUMERIC64, 0x4000000000000000ull);
            EXPECT_EQ(record.getClassRef(), 300u);
            ASSERT_TRUE(record.index_vt().find(9, item));
            EXPECT_EQ(item.first, StorageClass::DELETED);
            EXPECT_EQ(o_object::safeSizeOf(built.bytes.get()), built.size);
            EXPECT_EQ(o_object::safeSizeOf(built.buf()), built.size);
            // The key-value index's address and form go together.
            KV_Address kv(0x123456789ull);
            record.setKVAddress(kv, 5);
            EXPECT_EQ(record.kvAddress(), kv);
            EXPECT_EQ(record.getKVType(), 5u);
            // The form has its own byte right behind the 12-byte address, which starts at byte 12
            // with its lowest byte, 0x89.
            EXPECT_EQ(built.bytes[24], std::byte {5});
            EXPECT_EQ(built.bytes[12], std::byte {0x89});
            // Address and form lie in the fixed 26 bytes, so setting them leaves the size alone.
            EXPECT_EQ(record.sizeOf(), built.size);
        }

        TEST(ObjectRecordTest, OwnTypeTagsDoNotMakeAnObjectReferenced)
        {
            struct Case
            {
                Refs refs;
                std::uint8_t type_tag_count;
                bool has_refs;
                bool has_any_refs;
            };
            // The tag count must exceed the type-tag count to matter: 2 against 2 is unreferenced,
            // 3 against 2 is not, and one object reference is enough by itself. In the last row
            // 300 tags exceed 255, the largest type-tag count a byte can hold, and the count is
            // read in its two-byte form.
            const Case cases[] = {
                {{2, 0}, 2, false, true},
                {{3, 0}, 2, true, true},
                {{0, 1}, 2, true, true},
                {{2, 1}, 2, true, true},
                {{5, 1}, 2, true, true},
                {{1, 0}, 1, false, true},
                {{1, 0}, 0, true, true},
                {{0, 0}, 0, false, false},
                {{300, 0}, 255, true, true},
            };
            for (const Case &c : cases) {
                Args args;
                args.refs = c.refs;
                args.type_tag_count = c.type_tag_count;
                const Built built(args);
                EXPECT_EQ(built.record->hasRefs(), c.has_refs) << c.refs.first << "," << c.refs.second;
                EXPECT_EQ(built.record->hasAnyRefs(), c.has_any_refs) << c.refs.first << "," << c.refs.second;
            }
            Args args;
            args.type_tag_count = 1;
            Built built(args);
            // With one own type tag the first reference gives 1 > 1, still unreferenced, and the
            // second gives 2 > 1.
            built.record->base().incRef(true);
            EXPECT_FALSE(built.record->hasRefs());
            built.record->base().incRef(true);
            EXPECT_TRUE(built.record->hasRefs());
        }

        TEST(ObjectRecordTest, CountsThatDoNotFitAreRefused)
        {
            Args args;
            args.refs = {0x4000, 0x10000000};
            // Measuring ignores the counts, so it answers 34 even for a pair that can't be
            // written; only the constructor refuses, since 0x4000 takes three bytes and 0x10000000
            // five.
            EXPECT_EQ(args.measure(), 34u);
            auto bytes = std::make_unique<std::byte[]>(34);
            EXPECT_EQ(test::descOf<InternalException>([&] {
                          new (bytes.get()) o_object(5, args.refs, 0, args.pos, 0, nullptr, nullptr);
                      }),
                      "packed_int overflow\n");
        }

        TEST(ObjectRecordTest, NewerVersionOfTheRecordOrATableIsRefused)
        {
            const Args args = sampleArgs();
            const Built probe(args);
            const std::size_t pos_vt_at = 26;
            // The PosVT's 31 bytes and the two-byte class reference put the IndexVT at byte 59.
            const std::size_t index_vt_at = 26 + 31 + 2;
            for (std::size_t at : {std::size_t(0), pos_vt_at, index_vt_at}) {
                Built built(args);
                built.bytes[at] = std::byte {1};
                EXPECT_EQ(test::descOf<InternalException>([&] { o_object::safeSizeOf(built.bytes.get()); }),
                          VERSION_ONE)
                    << at;
                // A version other than 0 makes the short walk give up with 0, and the full measure
                // behind it raises the error.
                EXPECT_EQ(test::descOf<InternalException>([&] { o_object::safeSizeOf(built.buf()); }), VERSION_ONE)
                    << at;
                // Throws a type of its own, so an overrun reported by mistake can't pass for the
                // version error.
                const std::function<void()> callback = [] { throw std::out_of_range("overrun"); };
                EXPECT_EQ(test::descOf<InternalException>([&] {
                              o_object::safeSizeOf(
                                  const_bounded_buf_t(callback, built.bytes.get(), built.bytes.get() + built.size));
                          }),
                          VERSION_ONE)
                    << at;
            }
            // The unchanged record is accepted, so the refusals above come from the one byte that
            // was patched.
            EXPECT_EQ(o_object::safeSizeOf(probe.bytes.get()), probe.size);
        }

        TEST(ObjectRecordTest, RecordShorterThanItsLayoutIsABadAddress)
        {
            const Built built(sampleArgs());
            // Each proper prefix, from 0 to 85 bytes, cuts off some part: the short walk answers 0
            // for it and the full measure must raise the error.
            for (std::size_t size = 0; size < built.size; ++size) {
                // Its own allocation of exactly `size` bytes, so no read can pass unseen.
                auto cut = std::make_unique<std::byte[]>(size);
                std::memcpy(cut.get(), built.bytes.get(), size);
                EXPECT_EQ(test::descOf<BadAddressException>(
                              [&] { o_object::safeSizeOf(safe_buf_t(cut.get(), cut.get() + size)); }),
                          "Invalid address access\n")
                    << size;
            }
        }

        TEST(ObjectRecordTest, PositionalCountPastTheAllocationIsABadAddress)
        {
            Built built(sampleArgs());
            // Count 3 -> 6: the record would need 27 bytes more than it has.
            built.bytes[28] = std::byte {6};
            // Six values take 6 * 9 = 54 bytes from byte 30, which ends at 84, still inside the
            // 86. A zero byte there is then read as the class reference, and the IndexVT's version
            // would need bytes 85 and 86. The overrun thus shows only two parts after the damaged
            // count.
            EXPECT_EQ(test::descOf<BadAddressException>([&] { o_object::safeSizeOf(built.buf()); }),
                      "Invalid address access\n");
            // A count whose packed form does not end inside the allocation.
            auto cut = std::make_unique<std::byte[]>(30);
            // Keeps everything up to the count at byte 28; both bytes from there on have the
            // continuation bit set, so a third one would be needed at byte 30.
            std::memcpy(cut.get(), built.bytes.get(), 28);
            cut[28] = cut[29] = std::byte {0x81};
            EXPECT_EQ(test::descOf<BadAddressException>(
                          [&] { o_object::safeSizeOf(safe_buf_t(cut.get(), cut.get() + 30)); }),
                      "Invalid address access\n");
        }

        // Random records (packed counts and class references of every length, so
        // some forms take the full measure), then bytes flipped or cut: wherever the
        // short walk answers it answers what the full measure does, and it answers
        // every unchanged record whose packed forms are short.
        TEST(ObjectRecordTest, TheShortWalkAgreesWithTheFullMeasure)
        {
            // The fixed seed repeats the same sequence on each run, so the round number printed by
            // a failure is enough to find its record again.
            std::mt19937_64 rng(58);
            // The bound is included: pick(3) gives one of four values, and pick(1) is a coin toss.
            auto pick = [&](std::uint64_t bound) {
                return std::uniform_int_distribution<std::uint64_t>(0, bound)(rng);
            };
            // Values whose packed forms take 1 to 5 bytes.
            auto anyLength = [&] {
                // The length is drawn first and the value second. Drawn straight from 32 bits,
                // about 15 values in 16 would need five bytes and the short forms would hardly
                // occur.
                static constexpr std::uint32_t limits[] = {127, 16383, 2097151, 268435455, 0xFFFFFFFF};
                return static_cast<std::uint32_t>(pick(limits[pick(4)]));
            };
            std::size_t answered = 0;
            for (int round = 0; round < 3000; ++round) {
                Args args;
                args.class_ref = anyLength();
                args.type_tag_count = static_cast<std::uint8_t>(pick(3));
                // One round in four may have up to 200 values, enough to pass 127 and make the
                // count two bytes long.
                const std::size_t count = pick(3) == 0 ? pick(200) : pick(4);
                for (std::size_t i = 0; i < count; ++i) {
                    args.pos.m_types.push_back(pick(1) ? StorageClass::INT64 : StorageClass::UNDEFINED);
                    args.pos.m_values.push_back(pick(1000));
                }
                args.first_index = pick(3) == 0 ? anyLength() : 0;
                for (std::uint32_t i = 0, n = static_cast<std::uint32_t>(pick(3)); i < n; ++i) {
                    // Slots 1, 4, 7 are ascending and distinct, as the constructor requires.
                    args.indexed.emplace_back(i * 3 + 1, StorageClass::INT64, pick(1000));
                }
                const Built built(args);
                // 268435455 is 2^28 - 1, the largest value that four groups of seven bits can hold
                // and so the limit of the short walk.
                const bool short_forms =
                    args.class_ref <= 268435455 && args.first_index <= 268435455 && count <= 268435455;
                std::vector<std::byte> bytes(built.bytes.get(), built.bytes.get() + built.size);
                // Every third round keeps its record as written. The others may come out unchanged
                // too, with no flips and no cut, but they are not required to get an answer from
                // the short walk.
                const bool changed = round % 3 != 0;
                if (changed) {
                    for (std::uint64_t flips = pick(3); flips > 0; --flips) {
                        bytes[pick(bytes.size() - 1)] = static_cast<std::byte>(pick(255));
                    }
                    if (pick(1)) {
                        // The bound is the current size, so the cut can leave anything from
                        // nothing to the whole record.
                        bytes.resize(pick(bytes.size()));
                    }
                }
                // Its own allocation of exactly its size, so no read can pass unseen.
                auto exact = std::make_unique<std::byte[]>(bytes.size());
                std::memcpy(exact.get(), bytes.data(), bytes.size());
                const std::size_t quick = o_object::quickSizeOf(exact.get(), bytes.size());
                if (!changed && short_forms) {
                    EXPECT_EQ(quick, built.size) << round;
                }
                // 0 means that the short walk is not sure, which is no error: the full measure may
                // accept or refuse such bytes, so there is nothing to compare.
                if (quick == 0) {
                    continue;
                }
                ++answered;
                EXPECT_LE(quick, bytes.size()) << round;
                // This measure has no bound to stop it. It is run only after the short walk has
                // answered, which it does only when every part lies within the copy.
                EXPECT_EQ(quick, o_object::safeSizeOf(static_cast<const std::byte *>(exact.get()))) << round;
                EXPECT_EQ(quick, o_object::safeSizeOf(safe_buf_t(exact.get(), exact.get() + bytes.size()))) << round;
            }
            // Keeps the comparison from passing without having compared much: 1000 rounds are
            // unchanged, and about three quarters of those should have short forms.
            EXPECT_GT(answered, 500u);
        }

        // A handle measures its record as far as the IndexVT's end: nothing follows it.
        TEST(ObjectRecordTest, TheIndexedTableEndsTheRecord)
        {
            std::mt19937_64 rng(59);
            auto pick = [&](std::uint64_t bound) {
                return std::uniform_int_distribution<std::uint64_t>(0, bound)(rng);
            };
            for (int round = 0; round < 500; ++round) {
                Args args;
                // The inner draw picks the range: half of the references take one byte, and most
                // of the others five.
                args.class_ref = static_cast<std::uint32_t>(pick(pick(1) ? 127 : 0xFFFFFFFF));
                args.refs = {static_cast<std::uint32_t>(pick(3)), static_cast<std::uint32_t>(pick(3))};
                // The count is drawn once, in the loop's initializer; drawn in the condition it
                // would change with each pass.
                for (std::size_t i = 0, n = pick(3) == 0 ? pick(300) : pick(4); i < n; ++i) {
                    args.pos.m_types.push_back(pick(1) ? StorageClass::INT64 : StorageClass::UNDEFINED);
                    args.pos.m_values.push_back(pick(1000));
                }
                // At most 28 bits, so the first index never takes more than four bytes here.
                args.first_index = static_cast<std::uint32_t>(pick(3) == 0 ? pick(0xFFFFFFF) : 0);
                for (std::uint32_t i = 0, n = static_cast<std::uint32_t>(pick(3) == 0 ? pick(200) : pick(3)); i < n;
                     ++i) {
                    args.indexed.emplace_back(i * 3 + 1, StorageClass::INT64, pick(1000));
                }
                const Built built(args);
                const IndexVT &index_vt = built.record->index_vt();
                const auto offset = static_cast<std::size_t>(reinterpret_cast<const std::byte *>(&index_vt) -
                                                             built.bytes.get());
                // The offset comes from walking the PosVT and the class reference, the size from
                // the IndexVT alone. Their sum equals the measured size only if no byte follows
                // the table.
                EXPECT_EQ(offset + index_vt.sizeOf(), built.size) << round;
                EXPECT_EQ(built.record->sizeOf(), built.size) << round;
            }
        }

        // The class reference read past the PosVT without its measure: records of
        // every packed length, the long forms among them, give what was written.
        TEST(ObjectRecordTest, ClassReferenceIsReadPastEveryPositionalTable)
        {
            std::mt19937_64 rng(61);
            auto pick = [&](std::uint64_t bound) {
                return std::uniform_int_distribution<std::uint64_t>(0, bound)(rng);
            };
            // The largest values of one to five packed bytes; only the last range can send
            // getClassRef to its slower path.
            const std::uint64_t bounds[] = {127, 0x3FFF, 0x1FFFFF, 0xFFFFFFF, 0xFFFFFFFF};
            for (int round = 0; round < 400; ++round) {
                Args args;
                args.class_ref = static_cast<std::uint32_t>(pick(bounds[pick(4)]));
                for (std::size_t i = 0, n = pick(3) == 0 ? pick(300) : pick(4); i < n; ++i) {
                    args.pos.m_types.push_back(pick(1) ? StorageClass::INT64 : StorageClass::UNDEFINED);
                    args.pos.m_values.push_back(pick(1000));
                }
                // A five-byte first index defeats the short read even when the class reference
                // itself is short.
                args.first_index = static_cast<std::uint32_t>(pick(bounds[pick(4)]));
                if (pick(1)) {
                    args.indexed.emplace_back(3, StorageClass::INT64, pick(1000));
                }
                const Built built(args);
                // Compared with the written value first and with the full walk next, so an error
                // shared by both reads would still show.
                EXPECT_EQ(built.record->getClassRef(), args.class_ref) << round;
                EXPECT_EQ(built.record->getClassRef(), built.record->classRef().value()) << round;
            }
            // A table of a newer version is refused as its measure refuses it.
            Built built(sampleArgs());
            built.bytes[26] = std::byte {1};
            // The first byte is not 0, so the short read is skipped, and classRef() has to measure
            // the PosVT, which raises the error.
            EXPECT_EQ(test::descOf<InternalException>([&] { built.record->getClassRef(); }), VERSION_ONE);
        }

        TEST(ObjectRecordTest, VerifiedOpenChecksTheRecordAgainstItsAllocation)
        {
            test::TestDRAMSpace space;
            Args args = sampleArgs();
            // args is not const, so data() gives plain pointers; the casts pass the const XValue
            // pointers that the record's constructor declares.
            v_object<o_object, 0, 1> created(space.m_memspace, args.class_ref, args.refs, args.type_tag_count, args.pos,
                                             args.first_index, static_cast<const XValue *>(args.indexed.data()),
                                             static_cast<const XValue *>(args.indexed.data() + args.indexed.size()));
            const auto address = created.getAddress();
            const std::size_t size = args.measure();
            // Opens the same stored record while claiming a different number of bytes for its
            // allocation; the record itself does not change.
            auto open = [&](std::size_t mapped) {
                return v_object<o_object, 0, 1>(tag_verified(), mptr(space.m_memspace, address), mapped);
            };
            EXPECT_EQ(open(size)->getClassRef(), 300u);
            // One byte less cuts the last indexed entry, while 20 bytes below do not even hold the
            // fixed 26.
            EXPECT_EQ(test::descOf<BadAddressException>([&] { open(size - 1); }), "Invalid address access\n");
            EXPECT_EQ(test::descOf<BadAddressException>([&] { open(20); }), "Invalid address access\n");
        }

    }
}
