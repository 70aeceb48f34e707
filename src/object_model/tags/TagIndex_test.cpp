/*
 * Drives a tag index through a real prefix: additions and removals are queued in batches for short
 * keys, types and long keys, a flush or commit turns them into inverted lists, and the tests read
 * the lists back by key. Besides the lists, they watch the reference counts of the string pool,
 * since a list whose key names a string holds a reference to it. The test class commits an
 * initialized prefix before the test body runs, and readers opened afterwards start from what was
 * committed. Rollback, close and a cancelled atomic section are checked for leaving the earlier
 * lists and counts as they were.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/collections/pools/RC_LimitedStringPool.hpp"
#include "core/exception/Exceptions.hpp"
#include "object_model/ObjectCatalogue.hpp"
#include "object_model/ObjectModel.hpp"
#include "object_model/class/ClassFactory.hpp"
#include "object_model/enum/EnumFactory.hpp"
#include "object_model/tags/TagIndex.hpp"
#include "support/FixtureDoubles.hpp"
#include "support/PyEval.hpp"
#include "support/expect_throw.hpp"
#include "workspace/AtomicContext.hpp"
#include "workspace/Fixture.hpp"
#include "workspace/FixtureLock.hpp"

namespace tvx::object_model
{
    namespace
    {

        // Reads the count from the pool's map instead of calling addRef, which would change the
        // number being measured. A string that is absent gives 0.
        std::uint32_t refCountOf(const pools::RC_LimitedStringPool &pool, const std::string &text)
        {
            auto it = pool.getMap().find(text);
            if (it == pool.getMap().end()) {
                return 0;
            }
            return pools::RC_LimitedStringPool::node_traits::getValue(*it).m_ref_count;
        }

        // Keeps a missing list (nullopt) apart from a list without entries (empty vector), so a
        // test can demand that the list itself is gone once its last value has left.
        std::optional<std::vector<std::uint64_t>> valuesOf(const TagIndex::ShortIndexT &index, TagAddress key)
        {
            auto list = index.tryGetExistingInvertedList(key);
            if (!list) {
                return std::nullopt;
            }
            std::vector<UniqueAddress> items(list->size());
            // The buffer is sized from the list and then cut to the number copyAll returns, so no
            // default entries stay at the end if fewer were copied.
            items.resize(list->copyAll(items.data()));
            std::vector<std::uint64_t> out;
            for (auto item : items) {
                out.push_back(item.getValue());
            }
            return out;
        }

        // A new prefix prepared by the initializer, committed; readers of its
        // committed states are opened and prepared the same way.
        class TagIndexTest : public test::LockedPythonTest
        {
        protected:
            TagIndexTest()
            {
                initializer()(fixture(), true, false, false);
                m_bench.commit();
            }

            ~TagIndexTest() override
            {
                // The readers are let go before the fixture they were opened beside, while the
                // bench and the snapshot owner still exist.
                m_readers.clear();
                m_bench.m_fixture.reset();
            }

            swine_ptr<Fixture> &fixture() { return m_bench.m_fixture; }
            static TagIndex &tagsOf(const swine_ptr<Fixture> &fixture)
            {
                return fixture->m_resource_manager.select<TagIndex>();
            }
            TagIndex &tags() { return tagsOf(fixture()); }

            // The reader is also kept in m_readers, so it lives until the destructor. Calls such
            // as tagsOf(openReader()) depend on that, because the returned pointer is a temporary.
            swine_ptr<Fixture> openReader()
            {
                m_readers.push_back(m_bench.openReader(m_owner));
                initializer()(m_readers.back(), false, true, false);
                return m_readers.back();
            }

            // A second handle on the record at the address, with this fixture's parts.
            std::unique_ptr<TagIndex> openAt(std::uint64_t address)
            {
                Fixture &f = *fixture();
                return std::make_unique<TagIndex>(mptr(f, address), tags().getClassFactory(), tags().getEnumFactory(),
                                                  f.getLimitedStringPool(), f.getVObjectCache(),
                                                  f.addMutationHandler());
            }

            test::FixtureBench m_bench;
            test::StandInSnapshot m_owner;
            std::vector<swine_ptr<Fixture>> m_readers;
        };

        // Pins the stored layout byte by byte: 2 zero bytes, three 8-byte addresses at 2, 10 and
        // 18, then zeros from 2 + 3 * 8 = 26 up to 50. Moving or resizing a field of the record
        // breaks this test.
        TEST_F(TagIndexTest, ANewRecordHoldsTheAddressesOfBothIndexesAndTheMap)
        {
            TagIndex &index = tags();
            std::uint8_t bytes[50];
            std::memcpy(bytes, index.getData(), sizeof(bytes));
            EXPECT_EQ(fixture()->getAllocator().getAllocSize(index.getAddress()), 50u);
            EXPECT_EQ(bytes[0] | bytes[1], 0);
            // The offsets 2, 10 and 18 are not multiples of eight, so the word is copied out
            // rather than read through a cast pointer.
            const auto word = [&](std::size_t offset) {
                std::uint64_t value = 0;
                std::memcpy(&value, bytes + offset, sizeof(value));
                return value;
            };
            // Asserted, not just expected, because the pointer is dereferenced below.
            ASSERT_NE(index.tryGetShortTagIndexMap(), nullptr);
            EXPECT_EQ(word(2), index.getBaseIndexShort().getAddress());
            EXPECT_EQ(word(10), index.getBaseIndexLong().getAddress());
            EXPECT_EQ(word(18), index.tryGetShortTagIndexMap()->getAddress());
            EXPECT_NE(word(2), 0u);
            EXPECT_NE(word(10), 0u);
            EXPECT_NE(word(18), 0u);
            for (std::size_t i = 26; i < 50; ++i) {
                EXPECT_EQ(bytes[i], 0) << i;
            }
            EXPECT_EQ(index.getFixtureUUID(), fixture()->getUUID());
            EXPECT_FALSE(index.flush());
        }

        TEST_F(TagIndexTest, ARecordWithoutMapOpensWithoutOneUntilItIsAskedForToWrite)
        {
            const std::uint64_t address = tags().getAddress();
            // Clears the address in the record itself. The index already open in the fixture is
            // not used to judge the result; handles opened after this line are.
            tags().modify().m_short_tag_index_map_ptr = 0;
            std::unique_ptr<TagIndex> opened = openAt(address);
            EXPECT_EQ(opened->tryGetShortTagIndexMap(), nullptr);
            // The const reference selects the overload that may not create the map and throws
            // instead. The non-const call further down creates it.
            const TagIndex &reading = *opened;
            EXPECT_EQ(test::descOf<InternalException>([&] { reading.getShortTagIndexMap(); }),
                      "Short tag index map not initialized\n");
            EXPECT_EQ(opened->tryGetShortTagIndexMap(), nullptr);
            // Asked for to write, it is created and recorded.
            const std::uint64_t map = opened->getShortTagIndexMap().getAddress();
            EXPECT_NE(map, 0u);
            EXPECT_EQ(std::uint64_t((*opened)->m_short_tag_index_map_ptr), map);
            // A further handle on the same address finds the same map, so the creation reached the
            // record and not just the handle that made it.
            EXPECT_EQ(openAt(address)->tryGetShortTagIndexMap()->getAddress(), map);
        }

        // A string key entering the short or the long index takes a pool reference;
        // leaving, it gives it back; other keys are no strings.
        TEST_F(TagIndexTest, FlushAppliesEachBatchAndCountsTheStringsItsKeysName)
        {
            auto &pool = fixture()->getLimitedStringPool();
            // The test's own reference, which makes 1 the base count that the later numbers build
            // on.
            const auto text = pool.addRef("abc");
            ASSERT_EQ(refCountOf(pool, "abc"), 1u);
            const TagAddress string_key(text);
            const TagAddress class_key(0x9000);
            // The first half is the address of the pool string, so this long key names "abc" as
            // well; the second half is a plain number.
            const TagIndex::LongTagT long_key {std::uint64_t(text), 0x7000};
            const UniqueAddress a(0x100, 0), b(0x200, 0);
            TagIndex &index = tags();
            index.getBatchOperationShort()->addTag({a, nullptr}, string_key);
            // A second value under the same key must not cost a second reference, since lists are
            // counted and not entries: 1 held by the test + 1 short list + 1 long list = 3.
            index.getBatchOperationShort()->addTag({b, nullptr}, string_key);
            index.getBatchOperationTypes()->addTag({a, nullptr}, class_key);
            index.getBatchOperationLong()->addTag({b, nullptr}, long_key);
            // empty() speaks of the queued changes, not of the stored lists: after the flush it is
            // true although both indexes hold lists.
            EXPECT_FALSE(index.empty());
            EXPECT_TRUE(index.flush());
            EXPECT_TRUE(index.empty());
            EXPECT_EQ(valuesOf(index.getBaseIndexShort(), string_key),
                      (std::vector<std::uint64_t> {a.getValue(), b.getValue()}));
            EXPECT_EQ(valuesOf(index.getBaseIndexShort(), class_key), std::vector<std::uint64_t> {a.getValue()});
            EXPECT_TRUE(index.getBaseIndexLong().tryGetExistingInvertedList(long_key));
            // One reference for the short key, one for the long key's first half.
            EXPECT_EQ(refCountOf(pool, "abc"), 3u);

            // One of the two values stays under the key, so the list remains and the count is
            // still 3.
            index.getBatchOperationShort()->removeTag({a, nullptr}, string_key);
            EXPECT_TRUE(index.flush());
            EXPECT_EQ(refCountOf(pool, "abc"), 3u);
            index.getBatchOperationShort()->removeTag({b, nullptr}, string_key);
            index.getBatchOperationTypes()->removeTag({a, nullptr}, class_key);
            index.getBatchOperationLong()->removeTag({b, nullptr}, long_key);
            // False is expected although three removals were queued, while the flush before it,
            // also with just a removal, gave true with lists left over. The result therefore does
            // not tell whether anything was applied.
            EXPECT_FALSE(index.flush());
            EXPECT_EQ(valuesOf(index.getBaseIndexShort(), string_key), std::nullopt);
            EXPECT_EQ(refCountOf(pool, "abc"), 1u);
        }

        TEST_F(TagIndexTest, RemoveTypeTagQueuesTheRemovalInTheTypeBatch)
        {
            const TagAddress class_key(0x9000);
            const UniqueAddress a(0x100, 1), b(0x200, 2);
            TagIndex &index = tags();
            index.getBatchOperationTypes()->addTag({a, nullptr}, class_key);
            index.getBatchOperationTypes()->addTag({b, nullptr}, class_key);
            index.flush();
            // The call changes no list by itself. The removal waits in the type batch, the short
            // batch stays empty, and the next flush takes a out, leaving b.
            index.removeTypeTag(a, 0x9000);
            EXPECT_FALSE(index.getBatchOperationTypes().empty());
            EXPECT_TRUE(index.getBatchOperationShort().empty());
            EXPECT_TRUE(index.flush());
            EXPECT_EQ(valuesOf(index.getBaseIndexShort(), class_key), std::vector<std::uint64_t> {b.getValue()});
            // A removal queued after an addition of the same pair cancels it.
            const UniqueAddress c(0x300, 3);
            index.getBatchOperationTypes()->addTag({c, nullptr}, class_key);
            // c has not been flushed yet, so the pair exists in the batch alone and the list must
            // still be {b} afterwards.
            index.removeTypeTag(c, 0x9000);
            index.flush();
            EXPECT_EQ(valuesOf(index.getBaseIndexShort(), class_key), std::vector<std::uint64_t> {b.getValue()});
        }

        TEST_F(TagIndexTest, RollbackAndCloseDiscardWhatIsBuffered)
        {
            auto &pool = fixture()->getLimitedStringPool();
            const TagAddress key(pool.addRef("abc"));
            TagIndex &index = tags();
            // The first pass discards by rollback, the second by close on the same index, so the
            // index must accept new changes after a rollback. Close comes last because nothing is
            // queued after it.
            for (int use_close = 0; use_close < 2; ++use_close) {
                index.getBatchOperationShort()->addTag({UniqueAddress(0x100, 0), nullptr}, key);
                index.getBatchOperationLong()->addTag({UniqueAddress(0x100, 0), nullptr}, TagIndex::LongTagT {1, 2});
                ASSERT_FALSE(index.empty());
                if (use_close) {
                    index.close();
                } else {
                    index.rollback();
                }
                EXPECT_TRUE(index.empty()) << use_close;
                EXPECT_FALSE(index.flush()) << use_close;
                EXPECT_EQ(valuesOf(index.getBaseIndexShort(), key), std::nullopt) << use_close;
                // Still the test's own reference: changes that are discarded before a flush leave
                // no pool reference behind.
                EXPECT_EQ(refCountOf(pool, "abc"), 1u) << use_close;
            }
        }

        // Builds the ascending run of values that the section test stores, 16 apart. For first =
        // 40 and n = 2 the addresses are 0x10000 + 640 = 0x10280 and 0x10290; n = 0 gives an empty
        // vector.
        std::vector<std::uint64_t> valuesFrom(std::uint64_t first, std::uint64_t n)
        {
            std::vector<std::uint64_t> out;
            for (std::uint64_t i = 0; i < n; ++i) {
                out.push_back(UniqueAddress(0x10000 + 16 * (first + i), 0).getValue());
            }
            return out;
        }

        // A flush inside a section moves posting lists to other forms and records;
        // the cancel takes the entries back to the records they named before it,
        // and every list is read, written and committed from there.
        TEST_F(TagIndexTest, ListsMovedInACancelledSectionAreTheOnesBeforeIt)
        {
            // (values before the section, values added and removed inside it)
            struct Case
            {
                std::uint64_t before, added, removed;
            };
            // Sizes inside the section go 0 to 3, 1 to 41, 40 to 640, 600 to 10, 600 to 0 and 3 to
            // 0, so lists are created, grown, shrunk and emptied.
            const std::vector<Case> cases = {
                {0, 3, 0}, {1, 40, 0}, {40, 600, 0}, {600, 0, 590}, {600, 0, 600}, {3, 0, 3},
            };
            auto keyOf = [](std::size_t i) { return TagAddress(0x5000 + 16 * i); };
            // Queues the values numbered first to first + n - 1 under the key of case i. The
            // caller has to flush.
            auto add = [&](std::size_t i, std::uint64_t first, std::uint64_t n) {
                for (std::uint64_t i_value = first; i_value < first + n; ++i_value) {
                    tags().getBatchOperationShort()->addTag({UniqueAddress(0x10000 + 16 * i_value, 0), nullptr},
                                                            keyOf(i));
                }
            };
            for (std::size_t i = 0; i < cases.size(); ++i) {
                add(i, 0, cases[i].before);
            }
            tags().flush();
            ASSERT_TRUE(m_bench.commit());
            // Only compared, never reached.
            auto *ctx = reinterpret_cast<AtomicContext *>(this);

            fixture()->beginAtomic(ctx);
            for (std::size_t i = 0; i < cases.size(); ++i) {
                add(i, cases[i].before, cases[i].added);
                // Removal takes values from the front while addition appends at the end, so what
                // is left is one unbroken run. The case {600, 0, 590} keeps 600 + 0 - 590 = 10
                // values, starting with number 590.
                for (std::uint64_t v = 0; v < cases[i].removed; ++v) {
                    tags().getBatchOperationShort()->removeTag({UniqueAddress(0x10000 + 16 * v, 0), nullptr},
                                                               keyOf(i));
                }
            }
            // Flushed before the cancel so that the lists really change inside the section;
            // changes merely queued would not test the way back.
            tags().flush();
            for (std::size_t i = 0; i < cases.size(); ++i) {
                const std::uint64_t kept = cases[i].before + cases[i].added - cases[i].removed;
                const auto values = valuesOf(tags().getBaseIndexShort(), keyOf(i));
                // Here a list that was emptied and one that is missing count as equal. After the
                // cancel the check is stricter and wants no list at all for the case that began
                // with none.
                EXPECT_EQ(values.value_or(std::vector<std::uint64_t> {}), valuesFrom(cases[i].removed, kept)) << i;
            }
            fixture()->cancelAtomic(ctx);

            auto expectBefore = [&](const TagIndex &index, std::uint64_t extra) {
                for (std::size_t i = 0; i < cases.size(); ++i) {
                    const auto values = valuesOf(index.getBaseIndexShort(), keyOf(i));
                    if (cases[i].before + extra == 0) {
                        EXPECT_EQ(values, std::nullopt) << i;
                    } else {
                        EXPECT_EQ(values, valuesFrom(0, cases[i].before + extra)) << i;
                    }
                }
            };
            expectBefore(tags(), 0);
            // The lists go on from the records the cancel left.
            for (std::size_t i = 0; i < cases.size(); ++i) {
                // Value number before is the next one after the restored run. In the growing cases
                // the cancelled section had added the same value, so it must be accepted as new.
                add(i, cases[i].before, 1);
            }
            tags().flush();
            expectBefore(tags(), 1);
            ASSERT_TRUE(m_bench.commit());
            expectBefore(tagsOf(openReader()), 1);
        }

        // Commit applies and writes; a reader sees it once it refreshes.
        TEST_F(TagIndexTest, ACommittedTagReachesAReaderThroughItsRefresh)
        {
            swine_ptr<Fixture> reader = openReader();
            const TagAddress key(0x5000);
            const UniqueAddress value(0x100, 0);
            EXPECT_EQ(valuesOf(tagsOf(reader).getBaseIndexShort(), key), std::nullopt);
            tags().getBatchOperationShort()->addTag({value, nullptr}, key);
            {
                FixtureLock lock(fixture());
            }
            ASSERT_TRUE(m_bench.commit());
            // No flush was called, so the batch being empty shows that the commit applied it.
            EXPECT_TRUE(tags().empty());
            ASSERT_TRUE(reader->refresh());
            EXPECT_EQ(valuesOf(tagsOf(reader).getBaseIndexShort(), key), std::vector<std::uint64_t> {value.getValue()});
            // A reader opened afresh finds it too.
            EXPECT_EQ(valuesOf(tagsOf(openReader()).getBaseIndexShort(), key),
                      std::vector<std::uint64_t> {value.getValue()});
        }

    }
}
