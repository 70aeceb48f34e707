/*
 * Checks the in-memory prefix through its public calls: range limits, zero fill, dirty tracking,
 * copying, closing, and the move of pages between sparse and dense storage. Most tests create
 * pages with mapRange or update, then compare size() or drain the dirty pages with takeDirty.
 * Draining also marks pages clean, so a second takeDirty shows just what changed since the first,
 * and the order of calls inside a test matters.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <memory>
#include <stdexcept>
#include <vector>

#include "core/dram/DRAM_Prefix.hpp"
#include "core/exception/Exceptions.hpp"
#include "support/expect_throw.hpp"

namespace tvx
{
    namespace
    {

        // A power of two, so mappings in these tests take the shift path.
        constexpr std::uint64_t PAGE = 4096;
        using Pages = std::vector<std::pair<std::uint64_t, std::vector<std::byte>>>;

        // The pages flushDirty hands out, with a copy of their bytes.
        Pages takeDirty(DRAM_Prefix &prefix)
        {
            Pages pages;
            prefix.flushDirty([&](std::uint64_t page_num, const void *data) {
                const auto *bytes = static_cast<const std::byte *>(data);
                // Reads exactly PAGE bytes, so the prefix passed in must not have smaller pages.
                pages.emplace_back(page_num, std::vector<std::byte>(bytes, bytes + PAGE));
            });
            return pages;
        }

        // Keeps order and duplicates, so comparing the result also checks the order of the
        // hand-out and that no page comes twice.
        std::vector<std::uint64_t> numbersOf(const Pages &pages)
        {
            std::vector<std::uint64_t> numbers;
            for (const auto &page : pages) {
                numbers.push_back(page.first);
            }
            return numbers;
        }

        TEST(DRAM_PrefixTest, MapsRangesInsideOnePage)
        {
            DRAM_Prefix prefix(PAGE);
            // 4088 + 8 = 4096: the range ends exactly at the page end, which is allowed.
            EXPECT_EQ(prefix.mapRange(4088, 8, AccessOptions::read).getBuffer() != nullptr, true);
            struct Row
            {
                std::uint64_t address;
                std::uint64_t size;
            };
            // The first two rows overrun the page by one byte. In the third, 4000 plus the size
            // wraps around to 3989, which would pass a plain offset + size check.
            for (const auto &row : {Row {4088, 9}, Row {0, PAGE + 1}, Row {4000, std::numeric_limits<std::uint64_t>::max() - 10}}) {
                EXPECT_EQ(test::descOf<InternalException>([&] { prefix.mapRange(row.address, row.size, {}); }),
                          "DRAM_Prefix: invalid range requested (@" + std::to_string(row.address) +
                              ", size = " + std::to_string(row.size) + ")\n");
            }
            // Still page 0 alone: the refused ranges made nothing.
            EXPECT_EQ(prefix.size(), PAGE);
            // A size of zero is valid and still creates the page, here number 30140, far beyond
            // the one-slot vector.
            prefix.mapRange(123456789, 0, {});
            EXPECT_EQ(prefix.size(), 2 * PAGE);
            prefix.mapRange(3 * PAGE, PAGE, {});
            EXPECT_EQ(prefix.size(), 3 * PAGE);
        }

        TEST(DRAM_PrefixTest, NewPagesReadAsZeros)
        {
            DRAM_Prefix prefix(PAGE);
            EXPECT_TRUE(prefix.empty());
            // Mapping for reading is enough to create the page.
            auto lock = prefix.mapRange(7 * PAGE, PAGE, AccessOptions::read);
            const auto *bytes = static_cast<const std::byte *>(lock.getBuffer());
            // The expected vector is value-initialized, so it holds PAGE zero bytes.
            EXPECT_EQ(std::vector<std::byte>(bytes, bytes + PAGE), std::vector<std::byte>(PAGE));
            EXPECT_FALSE(prefix.empty());
        }

        TEST(DRAM_PrefixTest, WrittenPagesAreHandedOutInDirtyOrder)
        {
            DRAM_Prefix prefix(PAGE);
            auto third = prefix.mapRange(3 * PAGE + 10, 4, AccessOptions::write);
            std::memcpy(third.getBuffer(), "abcd", 4);
            // Read access creates page 5 without marking it, so it is absent from the list below.
            prefix.mapRange(5 * PAGE, 8, AccessOptions::read);
            prefix.mapRange(1 * PAGE, 8, AccessOptions::read | AccessOptions::write);
            // Page 3 is dirty already, so it keeps its first place and is not listed again: 3, 1.
            prefix.mapRange(3 * PAGE, 8, AccessOptions::write);

            const Pages pages = takeDirty(prefix);
            EXPECT_EQ(numbersOf(pages), std::vector<std::uint64_t>({3, 1}));
            EXPECT_EQ(std::memcmp(pages[0].second.data() + 10, "abcd", 4), 0);
            EXPECT_TRUE(takeDirty(prefix).empty());
            // The same page, changed again, is handed out again.
            third.modify();
            // The mapping was made before the flush, yet it still reaches the page's lock, so no
            // new mapRange is needed to mark the page.
            EXPECT_EQ(numbersOf(takeDirty(prefix)), std::vector<std::uint64_t>({3}));
        }

        TEST(DRAM_PrefixTest, FailedHandOffIsRetried)
        {
            DRAM_Prefix prefix(PAGE);
            prefix.update(1, true);
            prefix.update(2, true);
            EXPECT_THROW(prefix.flushDirty([](std::uint64_t page_num, const void *) {
                if (page_num == 2) {
                    throw std::runtime_error("disk full");
                }
            }),
                         std::runtime_error);
            // Page 1 became clean when the callback returned for it. The callback threw on page 2,
            // which therefore stays dirty and comes out on the next drain.
            EXPECT_EQ(numbersOf(takeDirty(prefix)), std::vector<std::uint64_t>({2}));
        }

        TEST(DRAM_PrefixTest, UpdateCreatesPagesAndMarksOnlyWhenAsked)
        {
            DRAM_Prefix prefix(PAGE);
            auto *clean = static_cast<std::byte *>(prefix.update(4, false));
            // A write through the bare pointer is not tracked, so the page stays clean until
            // update is asked to mark it.
            clean[0] = std::byte {9};
            EXPECT_EQ(prefix.update(4, false), clean);
            // A mapping and update lead to the same bytes.
            EXPECT_EQ(static_cast<std::byte *>(prefix.mapRange(4 * PAGE, 1, {}).getBuffer())[0], std::byte {9});
            EXPECT_TRUE(takeDirty(prefix).empty());
            prefix.update(4, true);
            EXPECT_EQ(numbersOf(takeDirty(prefix)), std::vector<std::uint64_t>({4}));
        }

        TEST(DRAM_PrefixTest, AssignmentCopiesPagesWithoutMarking)
        {
            DRAM_Prefix source(PAGE);
            static_cast<std::byte *>(source.update(1, false))[5] = std::byte {1};
            static_cast<std::byte *>(source.update(2, false))[6] = std::byte {2};
            DRAM_Prefix target(PAGE);
            // The source has zero at byte 7 of page 2, so this value has to vanish if the whole
            // page is copied and not merged.
            static_cast<std::byte *>(target.update(2, false))[7] = std::byte {3};
            // A changed page that the source lacks.
            target.update(9, true);

            // Creates page 1, overwrites page 2 and drops page 9.
            target = source;
            EXPECT_EQ(target.size(), 2 * PAGE);
            EXPECT_EQ(static_cast<std::byte *>(target.update(1, false))[5], std::byte {1});
            EXPECT_EQ(static_cast<std::byte *>(target.update(2, false))[6], std::byte {2});
            EXPECT_EQ(static_cast<std::byte *>(target.update(2, false))[7], std::byte {0});
            // Page 9 was dirty when it was dropped, so this also shows that dropping clears its
            // flag.
            EXPECT_TRUE(takeDirty(target).empty());
            // Self-assignment has to leave the pages as they are.
            target = target;
            EXPECT_EQ(target.size(), 2 * PAGE);

            DRAM_Prefix other_size(2 * PAGE);
            EXPECT_EQ(test::descOf<InternalException>([&] { target = other_size; }),
                      "DRAM_Prefix: page size mismatch\n");
            // The size check comes before any copying, so the failed assignment left both pages in
            // place.
            EXPECT_EQ(target.size(), 2 * PAGE);
        }

        // Pages are kept by number in a vector that grows as pages are made in order;
        // one far away (a damaged address, a sparse load) must neither grow it to
        // its number nor be lost when the vector later reaches it.
        TEST(DRAM_PrefixTest, PagesFarApartKeepTheirPlaceAndBytes)
        {
            DRAM_Prefix prefix(PAGE);
            // Page 2^52 - 1, whose end is exactly 2^64: start plus size wraps to 0, so the range
            // check must not add them.
            const std::uint64_t last_page = std::numeric_limits<std::uint64_t>::max() / PAGE;
            auto top = prefix.mapRange(last_page * PAGE, PAGE, AccessOptions::write);
            std::memcpy(top.getBuffer(), "top", 3);
            // The vector is still empty and reaches up to page 63, so page 300 starts in the map
            // as well.
            auto *far = static_cast<std::byte *>(prefix.update(300, false));
            far[1] = std::byte {7};
            EXPECT_EQ(prefix.size(), 2 * PAGE);
            // Pages made, wherever they lie: what damaged counts are checked against.
            EXPECT_EQ(prefix.getPageCountBound(), 2u);
            // The vector doubles along the way. Making page 256 grows it to 512 slots, which takes
            // in page 300, so the loop finds that page present and does not replace it.
            for (std::uint64_t page = 1; page <= 400; ++page) {
                prefix.mapRange(page * PAGE, 8, {});
            }
            // Pages 1 to 400 plus the last page; page 300 is counted once.
            EXPECT_EQ(prefix.size(), 401 * PAGE);
            EXPECT_EQ(prefix.getPageCountBound(), 401u);
            // The move carries the lock over without copying bytes, so pointers taken earlier stay
            // valid.
            EXPECT_EQ(prefix.update(300, false), far);
            EXPECT_EQ(far[1], std::byte {7});
            EXPECT_EQ(prefix.mapRange(last_page * PAGE, 3, {}).getBuffer(), top.getBuffer());
            // The last page was the one mapped for writing; the others were read or updated
            // without marking.
            EXPECT_EQ(numbersOf(takeDirty(prefix)), std::vector<std::uint64_t>({last_page}));

            DRAM_Prefix target(PAGE);
            target.update(2, false);
            // Page 5000 lies in the target's map and is missing from the source, so the assignment
            // has to drop a far page too.
            target.update(5000, false);
            target = prefix;
            EXPECT_EQ(target.size(), 401 * PAGE);
            // Far pages are copied along with the dense ones.
            EXPECT_EQ(std::memcmp(target.mapRange(last_page * PAGE, 3, {}).getBuffer(), "top", 3), 0);
            EXPECT_EQ(static_cast<std::byte *>(target.update(300, false))[1], std::byte {7});
            EXPECT_EQ(target.size(), 401 * PAGE);

            prefix.close(nullptr);
            EXPECT_TRUE(prefix.empty());
            // Close discarded the 7 written above; the page is made anew from zeros.
            EXPECT_EQ(static_cast<std::byte *>(prefix.update(300, false))[1], std::byte {0});
        }

        TEST(DRAM_PrefixTest, SnapshotIsThePrefixItself)
        {
            // Owned by a shared pointer, which getSnapshot needs because it calls
            // shared_from_this.
            auto prefix = std::make_shared<DRAM_Prefix>(PAGE);
            EXPECT_EQ(prefix->getSnapshot(std::nullopt).get(), prefix.get());
            // The state number makes no difference.
            EXPECT_EQ(prefix->getSnapshot(17).get(), prefix.get());
            // A local object has no owning shared pointer, so shared_from_this throws.
            DRAM_Prefix unowned(PAGE);
            EXPECT_THROW(unowned.getSnapshot(std::nullopt), std::bad_weak_ptr);
        }

        TEST(DRAM_PrefixTest, AnswersOfAPrefixWithoutStates)
        {
            DRAM_Prefix prefix(PAGE);
            prefix.update(1, true);
            EXPECT_EQ(prefix.getName(), "/sys/DRAM");
            EXPECT_EQ(prefix.getPageSize(), PAGE);
            EXPECT_EQ(prefix.getStateNum(false), 0u);
            EXPECT_EQ(prefix.getStateNum(true), 0u);
            EXPECT_EQ(prefix.commit(nullptr), 0u);
            EXPECT_EQ(prefix.getLastUpdated(), 0u);
            EXPECT_EQ(prefix.getAccessType(), AccessType::READ_WRITE);
            EXPECT_EQ(prefix.getStorage().getPageSize(), PAGE);
            EXPECT_EQ(prefix.refresh(), 0u);
            // Neither commit nor refresh cleaned page 1 or handed it out.
            EXPECT_EQ(numbersOf(takeDirty(prefix)), std::vector<std::uint64_t>({1}));
        }

        TEST(DRAM_PrefixTest, RefusesStorageDrivenFlushing)
        {
            DRAM_Prefix prefix(PAGE);
            // Calls through the base reference reach the overrides by virtual dispatch, as code
            // that knows just a Prefix would.
            Prefix &base = prefix;
            try {
                base.getDirtySize();
                // Reached when the call returns normally; without it a missing exception would go
                // unnoticed.
                ADD_FAILURE() << "no exception";
            } catch (const std::runtime_error &e) {
                EXPECT_STREQ(e.what(), "DRAM_Prefix::getDirtySize operation not supported");
            }
            try {
                base.flushDirty(100);
                ADD_FAILURE() << "no exception";
            } catch (const std::runtime_error &e) {
                EXPECT_STREQ(e.what(), "DRAM_Prefix::flushDirty operation not supported");
            }
            EXPECT_THROW(base.beginAtomic(), InternalException);
        }

        TEST(DRAM_PrefixTest, CloseDropsPagesUnflushed)
        {
            DRAM_Prefix prefix(PAGE);
            // Holds page 1's lock beyond the close below.
            auto held = prefix.mapRange(PAGE, 4, AccessOptions::write);
            std::memcpy(held.getBuffer(), "keep", 4);
            prefix.update(2, true);
            prefix.close(nullptr);
            EXPECT_EQ(prefix.size(), 0u);
            // Both pages were dirty at the close, and neither is handed out afterwards.
            EXPECT_TRUE(takeDirty(prefix).empty());
            // The mapping still holds its lock; a new one starts from zeros.
            EXPECT_EQ(std::memcmp(held.getBuffer(), "keep", 4), 0);
            auto fresh = prefix.mapRange(PAGE, 4, AccessOptions::read);
            // The old buffer is still allocated for the held mapping, so the new page cannot share
            // its address.
            EXPECT_NE(fresh.getBuffer(), held.getBuffer());
            EXPECT_EQ(static_cast<std::byte *>(fresh.getBuffer())[0], std::byte {0});
        }

        TEST(DRAM_PrefixTest, ZeroPageSizeIsRefused)
        {
            // The constructor itself throws, so the object has to be created inside the lambda.
            EXPECT_EQ(test::descOf<InternalException>([] { DRAM_Prefix prefix(0); }),
                      "DRAM_Prefix: invalid page size (0)\n");
        }

    }
}
