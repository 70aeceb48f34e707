/*
 * Pins down v_bvector through its stored bytes, its allocator traffic and its item reads. Many
 * tests clear the allocator log, run one operation and compare the sizes, order and addresses of
 * the blocks requested and freed. Others write bytes straight into a record or block and open a
 * new handle, because one already in use may answer from its caches. Two rules explain most
 * numbers: a full data block holds the largest power of two of items that fits in a page, and a
 * vector of one block keeps it at the smallest power of two that holds its items, unless
 * fixed_block is set.
 */
#include "core/collections/vector/v_bvector.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <utility>
#include <vector>

#include "support/ExactAllocator.hpp"
#include "support/expect_throw.hpp"

namespace tvx
{
    namespace
    {

#pragma pack(push, 1)
        // Local item types of the instance sizes; none is aligned.
        struct Item7
        {
            // Seven bytes: 585 would fit in a 4096-byte page, so a full block holds 512 items and
            // takes 3584 bytes.
            std::uint8_t m_bytes[6];
            std::uint8_t m_flag;
        };

        // The item used by most tests. 455 would fit in a 4096-byte page, so a full block holds
        // 256 items and takes 2304 bytes.
        struct Item9
        {
            std::uint8_t m_tag;
            std::uint64_t m_value;

            bool operator==(const Item9 &other) const { return m_tag == other.m_tag && m_value == other.m_value; }
        };

        // Twenty-five bytes: 163 would fit in a 4096-byte page, so a full block holds 128 items
        // and takes 3200 bytes.
        struct Item25
        {
            std::uint8_t m_bytes[24];
            std::uint8_t m_flag;
        };
#pragma pack(pop)

        static_assert(sizeof(Item7) == 7 && sizeof(Item9) == 9 && sizeof(Item25) == 25);

        // By value: the packed field must not bind to a reference.
        std::uint64_t valueOf(const Item9 &item) { return item.m_value; }

        // Derives both fields from one number, so a position can be checked without a stored
        // model. item(0) is all zeros and equals Item9 {}, so position 0 alone cannot tell a
        // written item from an untouched one.
        Item9 item(std::uint64_t value) { return {static_cast<std::uint8_t>(value * 7), value}; }

        using Vec9 = v_bvector<Item9>;
        using Request = test::ExactAllocator::Request;

        // Keeps the order of the requests, so a comparison checks which block was asked for first
        // as well as the sizes.
        std::vector<std::uint64_t> sizesOf(const std::vector<Request> &requests)
        {
            std::vector<std::uint64_t> sizes;
            for (const Request &request : requests) {
                sizes.push_back(request.m_size);
            }
            return sizes;
        }

        std::vector<std::uint8_t> zeros(std::size_t n) { return std::vector<std::uint8_t>(n, 0); }

        std::vector<std::uint8_t> u64Bytes(std::uint64_t value)
        {
            // Gives the value in the machine's own byte order, ready to be poked over a stored
            // address or size.
            std::vector<std::uint8_t> bytes(8);
            std::memcpy(bytes.data(), &value, 8);
            return bytes;
        }

        class BVectorTest : public ::testing::Test
        {
        protected:
            // The two references below are bound to parts of this member, so it has to be declared
            // before them. Each test gets a new space, with 4096-byte pages by default.
            test::ExactSpace m_space;
            Memspace &m_memspace = m_space.m_memspace;
            test::ExactAllocator &m_allocator = *m_space.m_allocator;

            // The root address is asked of the vector, while slot() reads a pointer block's stored
            // bytes through the test space, eight bytes per child, independently of the vector's
            // pointer-block cache.
            std::uint64_t root(const Vec9 &vector) { return vector->getFirstBlockAddr(); }
            std::uint64_t slot(std::uint64_t block, std::uint32_t index) { return m_space.u64At(block + 8 * index); }

            void fill(Vec9 &vector, std::uint64_t from = 0)
            {
                // Writes only positions that already exist, so filling never grows the vector and
                // adds no block to the allocator log.
                for (std::uint64_t i = from; i < vector.size(); ++i) {
                    vector.setItem(i, item(i));
                }
            }

            void expectItems(const Vec9 &vector, std::uint64_t count)
            {
                // A failed ASSERT leaves only this helper, not the calling test. Checking the size
                // first keeps the loop from reading positions that are not there.
                ASSERT_EQ(vector.size(), count);
                for (std::uint64_t i = 0; i < count; ++i) {
                    ASSERT_EQ(vector.getItem(i), item(i)) << "at " << i;
                }
            }

            // Adds the check for mappings outside live allocations to each test of the fixture.
            // The tests that make their own space have to ask for it themselves.
            void TearDown() override { EXPECT_EQ(m_space.m_prefix->m_stray_mappings.load(), 0); }
        };

        // A new root record: bytes 0-11 zero (the packed zero counts included),
        // root 0, size 0, the page size, the options.
        TEST_F(BVectorTest, NewRootRecordBytes)
        {
            struct Case
            {
                // The tail is the last six bytes of the 34-byte record, after 28 zeros: 00 10 00
                // 00 is 4096 with the low byte first, then two bytes of options. With fixed_block
                // the record takes a whole page, though only its first 34 bytes are compared.
                FlagSet<BVectorOptions> m_options;
                std::uint64_t m_alloc_size;
                std::vector<std::uint8_t> m_tail;
            };
            const std::vector<Case> cases = {
                {{}, 34, {0x00, 0x10, 0x00, 0x00, 0x00, 0x00}},
                {BVectorOptions::fixed_block, 4096, {0x00, 0x10, 0x00, 0x00, 0x01, 0x00}},
            };
            for (const Case &c : cases) {
                // Cleared for each case so that the first logged request is the record of this
                // vector and not of the one before.
                m_allocator.clearLog();
                Vec9 vector(m_memspace, c.m_options);
                std::vector<std::uint8_t> expected = zeros(28);
                expected.insert(expected.end(), c.m_tail.begin(), c.m_tail.end());
                EXPECT_EQ(m_space.bytesAt(vector.getAddress(), 34), expected);
                ASSERT_EQ(m_allocator.requests().size(), 1u);
                EXPECT_EQ(m_allocator.requests()[0].m_size, c.m_alloc_size);
                EXPECT_EQ(m_allocator.requests()[0].m_locality, 0);
                EXPECT_EQ(vector.getFlags(), vtypeless::RESOURCE_MAPPED);
            }
        }

        TEST_F(BVectorTest, NoCacheAsksForLocalityOne)
        {
            Vec9 plain(m_memspace, {}, AccessOptions::no_cache);
            Vec9 unique;
            unique.initUnique(m_memspace, AccessOptions::no_cache);
            // The constructor's request comes first and initUnique's second. Both carry the
            // locality, and the second must also be marked unique.
            const auto requests = m_allocator.requests();
            ASSERT_EQ(requests.size(), 2u);
            EXPECT_EQ(requests[0].m_locality, 1);
            EXPECT_EQ(requests[1].m_locality, 1);
            EXPECT_TRUE(requests[1].m_unique);
        }

        // initUnique returns the low 14 bits and leaves the header's u16 to the owner.
        TEST_F(BVectorTest, InitUniqueLeavesTheInstanceIdToTheOwner)
        {
            Vec9 vector;
            // The id is only returned; the header bytes at 10 and 11 are still zero in the
            // comparison below, and writing them is left to the caller.
            const std::uint16_t id = vector.initUnique(m_memspace);
            EXPECT_EQ(id, 1);
            EXPECT_EQ(vector.getAddress(), m_allocator.requests()[0].m_address);
            EXPECT_EQ(m_space.bytesAt(vector.getAddress(), 34),
                      (std::vector<std::uint8_t> {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                                  0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x00, 0x10, 0, 0, 0, 0}));
            // The owner keeps bits 14-15 and writes the id into bits 0-13.
            vector.modify().m_header[10] = static_cast<std::uint8_t>(id);
            // For id 1 the low byte is 0x01 and the high byte 0xC0 | 0 = 0xC0, the pair expected
            // further down.
            vector.modify().m_header[11] = static_cast<std::uint8_t>(0xC0 | (id >> 8));
            // Growing and writing change the root address and size in the same record. The two
            // header bytes set by the owner must come through unchanged.
            vector.growBy(2);
            vector.setItem(1, item(5));
            const Vec9 reopened(tag_verified(), mptr(m_memspace, vector.getAddress()));
            EXPECT_EQ(m_space.bytesAt(vector.getAddress() + 10, 2), (std::vector<std::uint8_t> {0x01, 0xC0}));
            EXPECT_EQ(reopened.size(), 2u);
            EXPECT_EQ(reopened.getItem(1), item(5));
        }

        // k and m of every instance size at 4096-byte pages, with their masks.
        TEST(BVectorGeometryTest, ShiftsPerItemSize)
        {
            test::ExactSpace space;
            // The tag argument only carries the item type. k is the base-two logarithm of the
            // items in a full block: at 25 bytes, 163 fit, 128 is the power of two below, so k is
            // 7 and the mask 127. Pointer blocks hold 8-byte addresses whatever the item, so 4096
            // / 8 = 512 gives shift 9.
            auto check = [&](auto tag, std::uint32_t k) {
                using V = v_bvector<decltype(tag)>;
                V vector(space.m_memspace);
                EXPECT_EQ(vector.getDataShift(), k) << sizeof(tag);
                EXPECT_EQ(vector.getDataMask(), (1u << k) - 1) << sizeof(tag);
                EXPECT_EQ(vector.getPtrShift(), 9u);
                EXPECT_EQ(vector.getPtrMask(), 511u);
            };
            check(std::byte {}, 12);
            check(std::uint32_t {}, 10);
            check(Item7 {}, 9);
            check(std::uint64_t {}, 9);
            // This pair takes 8 bytes with its padding, not 5, so it shares its shift with the
            // 64-bit integer.
            check(std::pair<unsigned char, unsigned int> {}, 9);
            check(Item9 {}, 8);
            check(Item25 {}, 7);
        }

        // The block class by size, derived at growth and again after a detach,
        // and the size of the one block that growth made.
        TEST_F(BVectorTest, BlockClassBySize)
        {
            struct Case
            {
                // A block of class c holds 2^(k - c) items, with k = 8 for this item. Three items
                // need room for 4 = 2^2, so the class is 6 and the block 4 * 9 = 36 bytes. An
                // empty vector has class k + 1 = 9 and no block.
                std::uint32_t m_size;
                std::uint64_t m_bclass;
                std::uint64_t m_block_bytes;
            };
            const std::vector<Case> cases = {{0, 9, 0},    {1, 8, 9},     {2, 7, 18},   {3, 6, 36},  {4, 6, 36},
                                             {5, 5, 72},   {128, 1, 1152}, {129, 0, 2304}, {256, 0, 2304}};
            for (const Case &c : cases) {
                Vec9 vector(m_memspace);
                // Cleared after construction, so the request for the root record does not appear
                // among the block sizes.
                m_allocator.clearLog();
                vector.growBy(c.m_size);
                EXPECT_EQ(vector.getBClass(), c.m_bclass) << c.m_size;
                // Drops the cached class, so the check after it tests the derivation from the
                // stored size against what growth had set.
                vector.detach();
                EXPECT_EQ(vector.getBClass(), c.m_bclass) << c.m_size;
                const auto sizes = sizesOf(m_allocator.requests());
                EXPECT_EQ(sizes, c.m_block_bytes ? std::vector<std::uint64_t> {c.m_block_bytes}
                                                 : std::vector<std::uint64_t> {})
                    << c.m_size;
            }
            // 300 items: two data blocks, class 0.
            Vec9 vector(m_memspace);
            // 300 is above the 256 items of one block. Small blocks exist only while a single
            // block holds everything, so the class is 0.
            vector.growBy(300);
            vector.detach();
            EXPECT_EQ(vector.getBClass(), 0u);
        }

        TEST(BVectorGeometryTest, ByteItemClasses)
        {
            test::ExactSpace space;
            struct Case
            {
                std::uint32_t m_size;
                std::uint64_t m_bclass;
                std::uint64_t m_block_bytes;
            };
            // With one-byte items k is 12: one item gives class 12 and a single byte, 2048 items
            // fill class 1 exactly, and one more needs the full 4096-byte block.
            for (const Case &c : std::vector<Case> {{1, 12, 1}, {2048, 1, 2048}, {2049, 0, 4096}}) {
                v_bvector<std::byte> vector(space.m_memspace);
                space.m_allocator->clearLog();
                vector.growBy(c.m_size);
                EXPECT_EQ(vector.getBClass(), c.m_bclass);
                EXPECT_EQ(sizesOf(space.m_allocator->requests()), std::vector<std::uint64_t> {c.m_block_bytes});
            }
        }

        TEST_F(BVectorTest, FixedBlockIsAlwaysClassZero)
        {
            Vec9 vector(m_memspace, BVectorOptions::fixed_block);
            EXPECT_EQ(vector.getBClass(), 0u);
            m_allocator.clearLog();
            // One item gets a full block of 256 * 9 = 2304 bytes, where a vector without the
            // option would take 9 bytes.
            vector.growBy(1);
            EXPECT_EQ(vector.getBClass(), 0u);
            EXPECT_EQ(sizesOf(m_allocator.requests()), std::vector<std::uint64_t> {2304});
            // Emptied again, the class remains 0 and does not become 9 as it would without the
            // option. The reopened handle agrees because the option is stored in the record.
            vector.pop_back(1);
            EXPECT_EQ(vector.getBClass(), 0u);
            const Vec9 reopened(tag_verified(), mptr(m_memspace, vector.getAddress()));
            EXPECT_EQ(reopened.getBClass(), 0u);
        }

        // The factories make zero-filled blocks of exactly the class's size, over
        // bytes that held something else.
        TEST_F(BVectorTest, FactoryBlocksAreZeroFilledAndExact)
        {
            // Puts a non-zero pattern over three pages beforehand, so a factory that skipped the
            // zero fill would be seen in the byte comparison.
            m_space.poke(4096, std::vector<std::uint8_t>(3 * 4096, 0xAB));
            struct Case
            {
                // The index into the factory table is the class, and each expected size is (full
                // block items >> class) * item size. Class 5 of the 9-byte item gives (256 >> 5) *
                // 9 = 72.
                void *(*m_create)(Memspace &);
                std::uint64_t m_bytes;
            };
            const std::vector<Case> cases = {
                {Vec9::m_interface_array[8].m_create_new, 9},
                {Vec9::m_interface_array[5].m_create_new, 72},
                {Vec9::m_interface_array[0].m_create_new, 2304},
                {v_bvector<Item25>::m_interface_array[0].m_create_new, 3200},
                {v_bvector<Item7>::m_interface_array[0].m_create_new, 3584},
                {v_bvector<std::byte>::m_interface_array[12].m_create_new, 1},
            };
            for (const Case &c : cases) {
                m_allocator.clearLog();
                // The factory returns a raw pointer that the caller owns, so it goes straight into
                // a unique_ptr.
                std::unique_ptr<Vec9::DataBlockT> block(static_cast<Vec9::DataBlockT *>(c.m_create(m_memspace)));
                ASSERT_EQ(sizesOf(m_allocator.requests()), std::vector<std::uint64_t> {c.m_bytes});
                EXPECT_EQ(block->getFlags(), vtypeless::RESOURCE_MAPPED);
                EXPECT_EQ(m_space.bytesAt(block->getAddress(), c.m_bytes), zeros(c.m_bytes));
                // A new block must be known to the memory space as modified; the newest entry
                // there has to be this very object.
                EXPECT_EQ(m_memspace.getModified().back(), block.get());
            }
            // The table is indexed by class elsewhere, so the entry at n must report n. A shifted
            // table would create blocks of the wrong size.
            for (unsigned n = 0; n <= Vec9::MAX_BCLASS; ++n) {
                EXPECT_EQ(Vec9::m_interface_array[n].m_get_bclass(), n);
            }
            // Opening an existing block maps nothing.
            const auto calls = m_allocator.requests().size();
            std::unique_ptr<Vec9::DataBlockT> opened(
                static_cast<Vec9::DataBlockT *>(Vec9::m_interface_array[3].m_create_existing(mptr(m_memspace, 4096))));
            EXPECT_EQ(opened->getFlags(), 0);
            EXPECT_FALSE(opened->isAttached());
            EXPECT_EQ(m_allocator.requests().size(), calls);
        }

        // Damaged roots are refused at opening, with both open forms where the
        // page size is at fault.
        TEST_F(BVectorTest, DamagedRootsAreRefused)
        {
            struct Case
            {
                const char *m_name;
                // The record needs 34 bytes, so a 33-byte allocation is refused. A record with the
                // fixed_block option needs a full page, so 34 bytes are too few for it. A stored
                // 8192 is accepted although the space itself uses 4096.
                std::uint64_t m_alloc_size;
                std::uint32_t m_page_size;
                std::uint16_t m_options;
                bool m_refused;
            };
            const std::vector<Case> cases = {
                {"sound", 34, 4096, 0, false},
                {"33-byte root", 33, 4096, 0, true},
                {"34-byte fixed_block root", 34, 4096, 1, true},
                {"page size 0", 34, 0, 0, true},
                {"page size 3", 34, 3, 0, true},
                {"page size 2^20", 34, 1u << 20, 0, true},
                {"page size 8192", 34, 8192, 0, false},
            };
            for (const Case &c : cases) {
                const std::uint64_t address = m_memspace.alloc(c.m_alloc_size);
                std::vector<std::uint8_t> bytes = zeros(34);
                std::memcpy(bytes.data() + 28, &c.m_page_size, 4);
                std::memcpy(bytes.data() + 32, &c.m_options, 2);
                // Cuts the last byte for the 33-byte allocation, so the poke stays inside what was
                // allocated.
                bytes.resize(c.m_alloc_size);
                m_space.poke(address, bytes);
                auto open = [&] { v_bvector<std::byte> vector(tag_verified(), mptr(m_memspace, address)); };
                if (c.m_refused) {
                    EXPECT_EQ(test::descOf<BadAddressException>(open), "Invalid address access\n") << c.m_name;
                } else {
                    EXPECT_NO_THROW(open()) << c.m_name;
                }
                // Leaves out the rows with a short allocation or the option set; only the sound
                // row and the page-size rows also go through the open without the verifying tag.
                if (c.m_alloc_size == 34 && c.m_options == 0) {
                    auto plain = [&] { v_bvector<std::byte> vector(m_memspace, address); };
                    if (c.m_refused) {
                        EXPECT_EQ(test::descOf<BadAddressException>(plain), "Invalid address access\n") << c.m_name;
                    } else {
                        EXPECT_NO_THROW(plain()) << c.m_name;
                    }
                }
            }
        }

        TEST_F(BVectorTest, VerifyingOpenCachesTheAllocationSize)
        {
            Vec9 created(m_memspace, BVectorOptions::fixed_block);
            const Vec9 opened(tag_verified(), mptr(m_memspace, created.getAddress()));
            // The cached size is that of the allocation, a whole page for this option, and not the
            // 34 bytes of the record. The read flag shows that the verifying open has already
            // mapped the record.
            EXPECT_EQ(opened.getCachedSize(), std::optional<std::uint32_t>(4096));
            EXPECT_TRUE(opened.getFlags() & vtypeless::RESOURCE_READ);
        }

        // Geometry comes from the stored page size, not from the memory space.
        TEST(BVectorGeometryTest, OpeningTakesTheStoredPageSize)
        {
            test::ExactSpace space(8192);
            // The record is written by hand because a vector created in this space would store
            // 8192. Geometry taken from the space would give 512 items per block and shifts of 9
            // and 10, not 8 and 9.
            const std::uint64_t address = space.m_memspace.alloc(34);
            std::vector<std::uint8_t> bytes = zeros(34);
            const std::uint32_t page = 4096;
            std::memcpy(bytes.data() + 28, &page, 4);
            space.poke(address, bytes);
            const Vec9 vector(tag_verified(), mptr(space.m_memspace, address));
            EXPECT_EQ(vector.getDataShift(), 8u);
            EXPECT_EQ(vector.getPtrShift(), 9u);
        }

        TEST(BVectorGeometryTest, UnsupportedPageSizeIsRefusedAtCreation)
        {
            test::ExactSpace space(1u << 20);
            EXPECT_EQ(test::descOf<InternalException>([&] { v_bvector<std::byte> vector(space.m_memspace); }),
                      "Block vector: unsupported page size 1048576\n");
            EXPECT_EQ(test::descOf<InternalException>([&] { v_bvector<std::byte>().initUnique(space.m_memspace); }),
                      "Block vector: unsupported page size 1048576\n");
            // The page size has to be checked before the record is allocated; otherwise a refused
            // creation would leave an allocation behind.
            EXPECT_TRUE(space.m_allocator->requests().empty());
        }

        // Byte items at 8192-byte pages need class 13 for one item.
        TEST(BVectorGeometryTest, ByteVectorAt8192BytePages)
        {
            test::ExactSpace space(8192);
            v_bvector<std::byte> vector(space.m_memspace);
            EXPECT_EQ(vector.getDataShift(), 13u);
            // A full block is 8192 = 2^13 one-byte items, so a block for one item is 13 halvings
            // smaller and has class 13.
            vector.growBy(1);
            EXPECT_EQ(vector.getBClass(), 13u);
            EXPECT_EQ(space.m_allocator->requests().back().m_size, 1u);
            // Position 0 exists already and is overwritten; the other writes each append one item.
            // Passing 8192 takes the vector from one block to two under a pointer block, which is
            // why the class ends at 0.
            for (std::uint64_t i = 0; i < 9000; ++i) {
                vector.setItem(i, static_cast<std::byte>(i * 31));
            }
            EXPECT_EQ(vector.getBClass(), 0u);
            const v_bvector<std::byte> reopened(tag_verified(), mptr(space.m_memspace, vector.getAddress()));
            std::uint64_t i = 0;
            for (auto it = reopened.begin(); it != reopened.end(); ++it, ++i) {
                ASSERT_EQ(*it, static_cast<std::byte>(i * 31));
            }
            EXPECT_EQ(i, 9000u);
            EXPECT_EQ(space.m_prefix->m_stray_mappings.load(), 0);
        }

        TEST_F(BVectorTest, ZeroedPointerSlotIsABadAddress)
        {
            Vec9 vector(m_memspace);
            vector.growBy(300);
            fill(vector);
            // 300 items lie in two data blocks. The second address starts at byte 8 of the root
            // pointer block and covers items 256 and up, so item 299 is lost while item 3 is still
            // reached through the first.
            m_space.poke(root(vector) + 8, zeros(8));
            const Vec9 reopened(tag_verified(), mptr(m_memspace, vector.getAddress()));
            EXPECT_EQ(reopened.getItem(3), item(3));
            EXPECT_EQ(test::descOf<BadAddressException>([&] { reopened.getItem(299); }), "Invalid address access\n");
            // A null root under a non-zero size as well.
            m_space.poke(vector.getAddress() + 12, zeros(8));
            const Vec9 rootless(tag_verified(), mptr(m_memspace, vector.getAddress()));
            EXPECT_EQ(test::descOf<BadAddressException>([&] { rootless.getItem(0); }), "Invalid address access\n");
        }

        // A block address or a size that is garbage names an allocation smaller
        // than the block the vector reads there: reads and walks raise instead of
        // reading past it.
        TEST_F(BVectorTest, BlocksSmallerThanTheirReadsAreBadAddresses)
        {
            struct Case
            {
                const char *m_name;
                std::uint64_t m_size;
                // Damages the stored bytes of the filled vector at `address`.
                std::function<void(std::uint64_t address)> m_damage;
            };
            const std::vector<Case> cases = {
                {"size past the one small block", 3,
                 [&](std::uint64_t address) { m_space.poke(address + 20, u64Bytes(300)); }},
                {"root names a data block", 300,
                 [&](std::uint64_t address) {
                     // The address of data block 0 replaces the root. It names 2304 bytes where a
                     // 4096-byte pointer block is expected.
                     m_space.poke(address + 12, u64Bytes(slot(m_space.u64At(address + 12), 0)));
                 }},
                {"pointer slot names a 9-byte block", 300,
                 [&](std::uint64_t address) {
                     // The address at byte 8 of the root belongs to items from 256 up; it now
                     // names 9 bytes where 2304 are read.
                     m_space.poke(m_space.u64At(address + 12) + 8, u64Bytes(m_memspace.alloc(9)));
                 }},
                {"pointer slot names no allocation", 300,
                 [&](std::uint64_t address) {
                     const std::uint64_t ptr_root = m_space.u64At(address + 12);
                     // Nine bytes into data block 1: an address inside a live allocation, but not
                     // the start of one.
                     m_space.poke(ptr_root + 8, u64Bytes(slot(ptr_root, 1) + 9));
                 }},
            };
            for (const Case &c : cases) {
                std::uint64_t address;
                {
                    // The inner scope ends the filling handle before the damage is done, so only
                    // the stored bytes count when the vector is opened again.
                    Vec9 vector(m_memspace);
                    vector.growBy(static_cast<std::uint32_t>(c.m_size));
                    fill(vector);
                    address = vector.getAddress();
                }
                c.m_damage(address);
                const Vec9 reopened(tag_verified(), mptr(m_memspace, address));
                // This is 299 for each row, since the first one also stores 300 as its size. It
                // lies in the second data block, the one that the last two rows damage.
                const std::uint64_t last = reopened.size() - 1;
                EXPECT_EQ(test::descOf<BadAddressException>([&] { reopened.getItem(last); }),
                          "Invalid address access\n")
                    << c.m_name;
                // The walk has to raise as well, not just the single lookup. In the last two rows
                // items 0 to 255 are still intact, so the error belongs to the step into the
                // second block. The sum gives each dereferenced item a use.
                std::uint64_t sum = 0;
                EXPECT_EQ(test::descOf<BadAddressException>([&] {
                              for (auto it = reopened.begin(); it != reopened.end(); ++it) {
                                  sum += valueOf(*it);
                              }
                          }),
                          "Invalid address access\n")
                    << c.m_name;
            }
        }

        // The plain open reads the page size: a record cut short by its allocation
        // is refused, not read from its neighbour.
        TEST_F(BVectorTest, PlainOpenRefusesARecordPastItsAllocation)
        {
            const std::uint64_t address = m_memspace.alloc(30);
            m_memspace.alloc(34);
            std::vector<std::uint8_t> bytes = zeros(34);
            const std::uint32_t page = 4096;
            std::memcpy(bytes.data() + 28, &page, 4);
            // All 34 bytes are written although only 30 were allocated, so memory itself reads as
            // a sound record with page size 4096. Only the size of the allocation can show that
            // the page size at bytes 28 to 31 lies partly outside it.
            m_space.poke(address, bytes);
            EXPECT_EQ(test::descOf<BadAddressException>([&] { Vec9 vector(m_memspace, address); }),
                      "Invalid address access\n");
            // The form that takes an mptr without the verifying tag must refuse the same record.
            EXPECT_EQ(test::descOf<BadAddressException>([&] { Vec9 vector(mptr(m_memspace, address)); }),
                      "Invalid address access\n");
        }

        // A stored page size above the space's has the factories make blocks
        // smaller than the vector's geometry: growth raises and keeps nothing.
        TEST_F(BVectorTest, StoredPageSizeAboveTheSpacesCannotGrow)
        {
            const std::uint64_t address = m_memspace.alloc(34);
            std::vector<std::uint8_t> bytes = zeros(34);
            const std::uint32_t page = 8192;
            std::memcpy(bytes.data() + 28, &page, 4);
            m_space.poke(address, bytes);
            Vec9 vector(tag_verified(), mptr(m_memspace, address));
            // 8192 / 9 allows 910 items, so the stored geometry has 512 per block, 4608 bytes,
            // while the factories of this 4096-byte space make 2304.
            ASSERT_EQ(vector.getDataShift(), 9u);
            const std::size_t live = m_allocator.liveCount();
            EXPECT_EQ(test::descOf<BadAddressException>([&] { vector.growBy(300); }), "Invalid address access\n");
            EXPECT_EQ(vector.size(), 0u);
            EXPECT_EQ(root(vector), 0u);
            // The live count was taken with the record in place, so equality means that the block
            // made during the failed growth was freed again.
            EXPECT_EQ(m_allocator.liveCount(), live);
        }

        // growBy 3, 1, 1, 300: blocks of 4 and 8 items, then full blocks under a
        // root pointer block; each enlargement frees the block it replaces.
        TEST_F(BVectorTest, GrowthSequence)
        {
            Vec9 vector(m_memspace);
            m_allocator.clearLog();
            // Three items round up to a block of four, 4 * 9 = 36 bytes, leaving one free
            // position.
            vector.growBy(3);
            EXPECT_EQ(vector.size(), 3u);
            EXPECT_EQ(vector.getBClass(), 6u);
            fill(vector);
            // Asks for the log anew on each call, so the checks below see the requests made since
            // the last one.
            const auto requests = [&] { return m_allocator.requests(); };
            ASSERT_EQ(sizesOf(requests()), (std::vector<std::uint64_t> {36}));
            const std::uint64_t block4 = requests()[0].m_address;
            EXPECT_EQ(root(vector), block4);

            // The fourth item uses the free position, so the size changes without a request to the
            // allocator.
            vector.growBy(1);
            EXPECT_EQ(vector.size(), 4u);
            EXPECT_EQ(requests().size(), 1u);
            vector.setItem(3, item(3));

            // The fifth item needs a block of eight. Its items are copied over, the root moves to
            // the new block and the old one is freed; the fill after the first growth is what
            // makes a lost copy visible.
            vector.growBy(1);
            EXPECT_EQ(vector.size(), 5u);
            EXPECT_EQ(vector.getBClass(), 5u);
            ASSERT_EQ(sizesOf(requests()), (std::vector<std::uint64_t> {36, 72}));
            const std::uint64_t block8 = requests()[1].m_address;
            EXPECT_EQ(m_allocator.freed(), std::vector<std::uint64_t> {block4});
            EXPECT_EQ(root(vector), block8);
            vector.setItem(4, item(4));

            vector.growBy(300);
            EXPECT_EQ(vector.size(), 305u);
            EXPECT_EQ(vector.getBClass(), 0u);
            // The 8-item block is first replaced by a full one, then the second data block is
            // made, and the pointer block above both comes last. Other tests rely on this order
            // when they let a chosen allocation fail.
            ASSERT_EQ(sizesOf(requests()), (std::vector<std::uint64_t> {36, 72, 2304, 2304, 4096}));
            EXPECT_EQ(m_allocator.freed(), (std::vector<std::uint64_t> {block4, block8}));
            const std::uint64_t data0 = requests()[2].m_address;
            const std::uint64_t data1 = requests()[3].m_address;
            const std::uint64_t ptr_root = requests()[4].m_address;
            EXPECT_EQ(root(vector), ptr_root);
            EXPECT_EQ(slot(ptr_root, 0), data0);
            EXPECT_EQ(slot(ptr_root, 1), data1);
            // Two addresses take 16 bytes; the other 510 must be zero, as a zero address is what
            // lookups recognise as no block.
            EXPECT_EQ(m_space.bytesAt(ptr_root + 16, 4096 - 16), zeros(4096 - 16));
            EXPECT_EQ(vector.getDepth(), 1);
            // The items copied through both enlargements, zeros behind them.
            for (std::uint64_t i = 0; i < 305; ++i) {
                ASSERT_EQ(vector.getItem(i), i < 5 ? item(i) : Item9 {}) << i;
            }
        }

        TEST_F(BVectorTest, GrowByZeroMakesNoBlock)
        {
            Vec9 vector(m_memspace);
            m_allocator.clearLog();
            vector.growBy(0);
            EXPECT_EQ(vector.size(), 0u);
            // Class 9 is one past the single-item class 8 and stands for an empty vector.
            // Comparing the iterators shows that begin() works without any block.
            EXPECT_EQ(vector.getBClass(), 9u);
            EXPECT_TRUE(m_allocator.requests().empty());
            EXPECT_EQ(vector.begin(), vector.end());
        }

        // 512 full blocks fill a root pointer block; one more item adds a data
        // block, pointer block (1, 1) and a new root (2, 0). Popping back frees
        // them in the worked order down to an empty vector.
        TEST_F(BVectorTest, DepthTwoAndBackDown)
        {
            Vec9 vector(m_memspace);
            // Taken after the record was made, so an emptied vector should return to exactly this
            // count, with its record still allocated.
            const std::size_t baseline = m_allocator.liveCount();
            vector.growBy(512 * 256);
            EXPECT_EQ(vector.getDepth(), 1);
            const std::uint64_t old_root = root(vector);
            // Marks the last position of the full tree, so the test can see that it stays
            // reachable when the tree gains a level and loses it again.
            vector.setItem(512 * 256 - 1, item(77));
            m_allocator.clearLog();

            vector.growBy(1);
            EXPECT_EQ(vector.getDepth(), 2);
            const auto requests = m_allocator.requests();
            // The blocks are made from the bottom up: data block, the pointer block over it, then
            // the new root. The old root is not copied; it becomes the first child.
            ASSERT_EQ(sizesOf(requests), (std::vector<std::uint64_t> {2304, 4096, 4096}));
            const std::uint64_t data512 = requests[0].m_address;
            const std::uint64_t ptr11 = requests[1].m_address;
            const std::uint64_t new_root = requests[2].m_address;
            EXPECT_EQ(root(vector), new_root);
            EXPECT_EQ(slot(new_root, 0), old_root);
            EXPECT_EQ(slot(new_root, 1), ptr11);
            EXPECT_EQ(slot(ptr11, 0), data512);
            vector.setItem(512 * 256, item(78));
            EXPECT_EQ(vector.getItem(512 * 256), item(78));
            EXPECT_EQ(vector.getItem(512 * 256 - 1), item(77));
            // Noted while the old root is still live, because the second pop frees that block and
            // the addresses in it.
            std::vector<std::uint64_t> data_blocks;
            for (std::uint32_t i = 0; i < 512; ++i) {
                data_blocks.push_back(slot(old_root, i));
            }

            // Data block 512 empties (1, 1) and leaves the root with one child.
            m_allocator.clearLog();
            vector.pop_back(1);
            // The data block goes first, then its pointer block, which is now empty, and then the
            // root, which has one child left. That child, the old root, takes over as root.
            EXPECT_EQ(m_allocator.freed(), (std::vector<std::uint64_t> {data512, ptr11, new_root}));
            EXPECT_EQ(root(vector), old_root);
            EXPECT_EQ(vector.getDepth(), 1);
            EXPECT_EQ(vector.getItem(512 * 256 - 1), item(77));

            // Down to data block 1: at its turn the root (1, 0) goes too.
            m_allocator.clearLog();
            // 131072 - 511 * 256 leaves 256 items, one full block.
            vector.pop_back(511 * 256);
            // Data blocks are freed from 511 down to 1; the end of the reversed range is moved by
            // one to leave out block 0, which remains as the root.
            std::vector<std::uint64_t> expected(data_blocks.rbegin(), data_blocks.rend() - 1);
            expected.push_back(old_root);
            EXPECT_EQ(m_allocator.freed(), expected);
            EXPECT_EQ(root(vector), data_blocks[0]);
            EXPECT_EQ(vector.getDepth(), 0);
            EXPECT_EQ(vector.getPtrBlockCacheSize(), 0u);
            // The remaining block is exactly full, so there is nothing to shrink and no request is
            // made.
            EXPECT_TRUE(m_allocator.requests().empty());

            m_allocator.clearLog();
            vector.pop_back(256);
            EXPECT_EQ(m_allocator.freed(), std::vector<std::uint64_t> {data_blocks[0]});
            EXPECT_EQ(root(vector), 0u);
            EXPECT_EQ(vector.size(), 0u);
            EXPECT_EQ(m_allocator.liveCount(), baseline);
        }

        // 300 items popped to 100: block 1 and the root pointer block go, the
        // rest moves into a 128-item block.
        TEST_F(BVectorTest, PopThreeHundredToOneHundred)
        {
            Vec9 vector(m_memspace);
            vector.growBy(300);
            fill(vector);
            const std::uint64_t ptr_root = root(vector);
            const std::uint64_t data0 = slot(ptr_root, 0);
            const std::uint64_t data1 = slot(ptr_root, 1);
            m_allocator.clearLog();
            vector.pop_back(200);
            // The 100 items left need room for 128, and 128 * 9 = 1152. Data block 0 is freed last
            // because its items have to be copied into the new block first.
            EXPECT_EQ(sizesOf(m_allocator.requests()), std::vector<std::uint64_t> {1152});
            EXPECT_EQ(m_allocator.freed(), (std::vector<std::uint64_t> {data1, ptr_root, data0}));
            EXPECT_EQ(root(vector), m_allocator.requests()[0].m_address);
            EXPECT_EQ(vector.getBClass(), 1u);
            expectItems(vector, 100);
            // Reads through a new handle, to check that the stored root and size agree with the
            // state after the pop.
            const Vec9 reopened(tag_verified(), mptr(m_memspace, vector.getAddress()));
            expectItems(reopened, 100);
        }

        TEST_F(BVectorTest, PopBackEdgeCases)
        {
            struct Case
            {
                const char *m_name;
                std::uint32_t m_size;
                std::uint64_t m_pop;
                // Five items sit in a block of eight. Down to 3 the block is replaced by one of
                // four, 36 bytes, while popping 0 leaves it alone. 257 to 256 frees the second
                // data block and the pointer block but copies nothing, and 129 to 128 moves into a
                // half-size block.
                std::vector<std::uint64_t> m_new_blocks;
                std::size_t m_freed;
                std::uint64_t m_bclass_after;
            };
            const std::vector<Case> cases = {
                {"pop 0", 5, 0, {}, 0, 5},
                {"5 in 8, pop 2", 5, 2, {36}, 1, 6},
                {"5 in 8, pop 5", 5, 5, {}, 1, 9},
                {"257, pop 1", 257, 1, {}, 2, 0},
                {"129, pop 1", 129, 1, {1152}, 1, 1},
            };
            for (const Case &c : cases) {
                Vec9 vector(m_memspace);
                vector.growBy(c.m_size);
                fill(vector);
                // Data block 0 is the root itself for up to 256 items, and the first child of the
                // root above that.
                const std::uint64_t first = c.m_size > 256 ? slot(root(vector), 0) : root(vector);
                m_allocator.clearLog();
                vector.pop_back(c.m_pop);
                EXPECT_EQ(sizesOf(m_allocator.requests()), c.m_new_blocks) << c.m_name;
                EXPECT_EQ(m_allocator.freed().size(), c.m_freed) << c.m_name;
                EXPECT_EQ(vector.getBClass(), c.m_bclass_after) << c.m_name;
                expectItems(vector, c.m_size - c.m_pop);
                if (c.m_size == 257) {
                    EXPECT_EQ(root(vector), first) << "no copy: block 0 is the root again";
                }
                if (vector.size() == 0) {
                    EXPECT_EQ(root(vector), 0u);
                }
            }
        }

        TEST_F(BVectorTest, PopBeyondTheSizeChangesNothing)
        {
            Vec9 vector(m_memspace);
            vector.growBy(10);
            fill(vector);
            m_allocator.clearLog();
            EXPECT_EQ(test::descOf<InternalException>([&] { vector.pop_back(11); }),
                      "Block vector: position out of range\n");
            // The count is checked before anything is freed; a later check would leave a vector
            // that is already partly cut down.
            EXPECT_TRUE(m_allocator.freed().empty());
            expectItems(vector, 10);
        }

        TEST_F(BVectorTest, SetItemGrowsTheVector)
        {
            Vec9 vector(m_memspace);
            vector.growBy(3);
            fill(vector);
            // One past the end: the size goes up by one, into the free place of the four-item
            // block.
            vector.setItem(3, item(3));
            EXPECT_EQ(vector.size(), 4u);
            // A write further out grows from 4 to 10 at once. The skipped positions 4 to 8 read as
            // zeros.
            vector.setItem(9, item(9));
            EXPECT_EQ(vector.size(), 10u);
            for (std::uint64_t i = 4; i < 9; ++i) {
                EXPECT_EQ(vector.getItem(i), Item9 {});
            }
            EXPECT_EQ(vector.getItem(9), item(9));
            // Reaching this position takes 10 + UINT32_MAX + 1 - 10 = 2^32 new items, one more
            // than a 32-bit count can hold. It has to raise; a count cut to 32 bits would be 0.
            EXPECT_EQ(test::descOf<InternalException>([&] { vector.setItem(std::uint64_t(10) + UINT32_MAX, item(1)); }),
                      "Block vector: position out of range\n");
            EXPECT_EQ(vector.size(), 10u);
        }

        // Positions removed by swapAndPop; what is left, as a set of values.
        TEST_F(BVectorTest, SwapAndPop)
        {
            struct Case
            {
                std::uint32_t m_size;
                std::vector<std::uint64_t> m_positions;
                // The order counts too, since the gap is filled from the back, highest position
                // first. For {8, 3} of ten, 9 moves to position 8, then from there to 3, giving 0,
                // 1, 2, 9, 4, 5, 6, 7. Repeats count once and positions past the end are ignored.
                std::vector<std::uint64_t> m_left;
            };
            const std::vector<Case> cases = {
                {6, {2}, {0, 1, 5, 3, 4}},
                {6, {5}, {0, 1, 2, 3, 4}},
                {6, {3, 4}, {0, 1, 2, 5}},
                {10, {8, 3}, {0, 1, 2, 9, 4, 5, 6, 7}},
                {10, {3, 9}, {0, 1, 2, 8, 4, 5, 6, 7}},
                {4, {0, 1, 2, 3}, {}},
                {4, {3, 0, 2, 1}, {}},
                {5, {1, 1}, {0, 4, 2, 3}},
                {5, {7, 2}, {0, 1, 4, 3}},
                {300, {0, 299, 298}, {}},
            };
            for (const Case &c : cases) {
                Vec9 vector(m_memspace);
                vector.growBy(c.m_size);
                fill(vector);
                vector.swapAndPop(c.m_positions);
                std::vector<std::uint64_t> left;
                for (auto it = vector.begin(); it != vector.end(); ++it) {
                    left.push_back(valueOf(*it));
                }
                // Positions 299 and 298 go first, so 297 is the last item when position 0 is
                // filled. That leaves 297 items, with value 297 in front and 296 at the end.
                if (c.m_size == 300) {
                    ASSERT_EQ(left.size(), 297u);
                    EXPECT_EQ(left[0], 297u);
                    EXPECT_EQ(left[296], 296u);
                } else {
                    EXPECT_EQ(left, c.m_left) << c.m_size;
                }
            }
        }

        TEST_F(BVectorTest, GetEveryBlockReportsParentsFirst)
        {
            Vec9 vector(m_memspace);
            vector.growBy(300);
            const std::uint64_t ptr_root = root(vector);
            std::vector<std::pair<std::uint64_t, bool>> seen;
            auto record = [&](std::uint64_t address, bool data) { seen.emplace_back(address, data); };
            // The arguments are the root address, the depth and the item count; the callback gets
            // each block's address and whether it holds data.
            vector.getEveryBlock(ptr_root, 1, 300, record);
            EXPECT_EQ(seen, (std::vector<std::pair<std::uint64_t, bool>> {
                                {ptr_root, false}, {slot(ptr_root, 0), true}, {slot(ptr_root, 1), true}}));
            seen.clear();
            // The walk is bounded by the count passed in, not by the vector's own size: 256 items
            // need the pointer block and one data block, though a second one exists.
            vector.getEveryBlock(ptr_root, 1, 256, record);
            EXPECT_EQ(seen.size(), 2u);
            seen.clear();
            // A zero root with depth -1 describes an empty tree, for which the callback must not
            // run.
            vector.getEveryBlock(0, -1, 0, record);
            EXPECT_TRUE(seen.empty());
        }

        TEST_F(BVectorTest, DestroyFreesEverything)
        {
            // The sizes cover a record without a block, one small block, one pointer level and two
            // pointer levels.
            for (std::uint32_t size : {0u, 1u, 300u, 512u * 256 + 1}) {
                const std::size_t baseline = m_allocator.liveCount();
                Vec9 vector(m_memspace);
                const std::uint64_t address = vector.getAddress();
                vector.growBy(size);
                m_allocator.clearLog();
                vector.destroy();
                EXPECT_EQ(m_allocator.liveCount(), baseline) << size;
                EXPECT_TRUE(vector.isNull());
                EXPECT_EQ(vector.getPtrBlockCacheSize(), 0u);
                if (size == 0) {
                    // With no blocks, the root record is the one allocation to be freed.
                    EXPECT_EQ(m_allocator.freed(), std::vector<std::uint64_t> {address});
                }
            }
        }

        TEST_F(BVectorTest, OneBlockVectorCachesNoPointerBlock)
        {
            Vec9 vector(m_memspace);
            vector.growBy(200);
            Vec9::scoped_lock lock(vector.getMutex());
            for (std::int32_t level : {0, 1, 2}) {
                // The tree has depth 0, so its only block answers for level 0 and for the levels
                // above it. These lookups must not enter a data block into the pointer-block
                // cache.
                EXPECT_EQ(vector.getBlockPtr({level, 0}, lock), root(vector));
            }
            lock.release();
            EXPECT_EQ(vector.getPtrBlockCacheSize(), 0u);

            Vec9 empty(m_memspace);
            Vec9::scoped_lock empty_lock(empty.getMutex());
            // Without a root there is no block at any level, so the lookup gives 0 and does not
            // raise.
            EXPECT_EQ(empty.getBlockPtr({0, 0}, empty_lock), 0u);
            EXPECT_EQ(empty.getBlockPtr({3, 0}, empty_lock), 0u);
        }

        TEST(BVectorCacheTest, KeyHash)
        {
            EXPECT_EQ(b_key_hash()({1, 0}), 113u);
            // Gives the same hash as the key before it: level 1 weighs as much as index 113. Keys
            // may therefore collide, and a table using this hash must still compare them.
            EXPECT_EQ(b_key_hash()({0, 113}), 113u);
            // A negative level is accepted and wraps around in the unsigned result.
            EXPECT_EQ(b_key_hash()({-1, 0}), static_cast<std::size_t>(-113));
        }

        TEST_F(BVectorTest, SmallBlockRangeAndIterator)
        {
            Vec9 vector(m_memspace);
            vector.growBy(5);
            fill(vector);
            // The range is what the block has room for, 0 up to but not including 8, although the
            // vector holds 5 items. The walk after it must still stop at the size and not at the
            // end of the block.
            EXPECT_EQ(vector.getDataBlockRange(3), (std::pair<std::uint64_t, std::uint64_t> {0, 8}));
            std::vector<std::uint64_t> values;
            for (auto it = vector.begin(); it != vector.end(); ++it) {
                values.push_back(valueOf(*it));
            }
            EXPECT_EQ(values, (std::vector<std::uint64_t> {0, 1, 2, 3, 4}));
            vector.growBy(300);
            // With 305 items, position 300 lies in the second full block, which covers 256 up to
            // but not including 512.
            EXPECT_EQ(vector.getDataBlockRange(300), (std::pair<std::uint64_t, std::uint64_t> {256, 512}));
        }

        // Detach and commit drop every mapping; the next reads map afresh.
        TEST_F(BVectorTest, DetachAndCommitDropMappings)
        {
            Vec9 vector(m_memspace);
            vector.growBy(600);
            fill(vector);
            // 600 items need three data blocks but a single pointer block, so the cache holds one
            // entry.
            EXPECT_EQ(vector.getPtrBlockCacheSize(), 1u);
            vector.commit();
            EXPECT_FALSE(vector.isAttached());
            // Commit keeps the cache entry, while the detach below removes it as well. The reads
            // after each show that the vector finds its blocks again from either state.
            EXPECT_EQ(vector.getPtrBlockCacheSize(), 1u);
            expectItems(vector, 600);

            vector.detach();
            EXPECT_FALSE(vector.isAttached());
            EXPECT_EQ(vector.getPtrBlockCacheSize(), 0u);
            expectItems(vector, 600);
            EXPECT_EQ(vector.getPtrBlockCacheSize(), 1u);
        }

        // The class is cached until a detach, then derived from the stored size.
        TEST_F(BVectorTest, DetachDerivesTheClassAgain)
        {
            Vec9 vector(m_memspace);
            vector.growBy(5);
            EXPECT_EQ(vector.getBClass(), 5u);
            // Changes the size at byte 20 of the record behind the handle's back. Five items have
            // class 5, three have class 6, so the reported class shows whether it came from the
            // cache or from the record.
            m_space.poke(vector.getAddress() + 20, u64Bytes(3));
            EXPECT_EQ(vector.getBClass(), 5u);
            vector.detach();
            EXPECT_EQ(vector.getBClass(), 6u);
        }

        // A failing pointer-block allocation leaves no cache entry, no new block
        // and the size as it was; growth then works.
        TEST_F(BVectorTest, FailedPointerBlockLeavesNothingBehind)
        {
            Vec9 vector(m_memspace);
            vector.growBy(256);
            fill(vector);
            const std::size_t live = m_allocator.liveCount();
            // The full block of 256 means that one more item needs a data block and then a pointer
            // block. The first allocation is let through and the second fails, so there is a
            // finished data block to clean up.
            m_allocator.failAfter(1);
            EXPECT_EQ(test::descOf<InternalException>([&] { vector.growBy(1); }), "Allocator: out of memory\n");
            EXPECT_EQ(vector.size(), 256u);
            EXPECT_EQ(vector.getPtrBlockCacheSize(), 0u);
            // An unchanged count shows that the data block made before the failure was freed
            // again.
            EXPECT_EQ(m_allocator.liveCount(), live);
            // The same growth is repeated on the same handle without resetting anything, so the
            // failure must not have left state that gets in its way.
            vector.growBy(1);
            vector.setItem(256, item(256));
            expectItems(vector, 257);
        }

        TEST_F(BVectorTest, FailedEnlargementKeepsTheBlock)
        {
            Vec9 vector(m_memspace);
            vector.growBy(4);
            fill(vector);
            // Four items fill their block, and the very next allocation fails. The larger block
            // must therefore be obtained before the old one is given up, or the items would be
            // lost.
            m_allocator.failAfter(0);
            EXPECT_EQ(test::descOf<InternalException>([&] { vector.growBy(1); }), "Allocator: out of memory\n");
            expectItems(vector, 4);
            vector.growBy(1);
            vector.setItem(4, item(4));
            expectItems(vector, 5);
        }

        TEST_F(BVectorTest, ReopenShowsTheSameVector)
        {
            std::uint64_t address;
            {
                // The handle ends with this scope, so the two opened afterwards have nothing but
                // the stored vector to work from.
                Vec9 vector(m_memspace);
                vector.growBy(1000);
                fill(vector);
                address = vector.getAddress();
            }
            const Vec9 plain(m_memspace, address);
            expectItems(plain, 1000);
            const Vec9 verified(tag_verified(), mptr(m_memspace, address));
            std::uint64_t i = 0;
            for (auto it = verified.begin(); it != verified.end(); ++it, ++i) {
                ASSERT_EQ(*it, item(i));
            }
            EXPECT_EQ(i, 1000u);
        }

        TEST_F(BVectorTest, GetDataBlockIsTheSlot)
        {
            Vec9 vector(m_memspace);
            vector.growBy(600);
            fill(vector);
            // The key is level and index: level 0 is data, and index 1 is the block with items 256
            // to 511. Byte offsets within it start again at zero, so offset 9 * 4 is item 260 and
            // 9 * 5 is item 261.
            Vec9::DataBlockT &block = vector.getDataBlock({0, 1});
            Item9 read;
            std::memcpy(&read, block.items() + 9 * 4, 9);
            EXPECT_EQ(read, item(260));
            const Item9 written = item(1234);
            std::memcpy(block.modifyItems() + 9 * 5, &written, 9);
            // Asking for the same key gives back the same object. The item read after it sees the
            // bytes just written, without a commit in between.
            EXPECT_EQ(&vector.getDataBlock({0, 1}), &block);
            EXPECT_EQ(vector.getItem(261), written);
        }

    }
}

namespace tvx
{
    namespace
    {

        TEST(BVectorCacheTest, TheSlotReopensOnlyOnASwitch)
        {
            test::ExactSpace space;
            v_bvector<std::uint64_t> vector(space.m_memspace);
            vector.growBy(2000);
            vector.detach();
            // Warm the pointer-block cache and the root mapping.
            vector.getItem(1999);
            auto mappings = [&] { return space.m_prefix->m_mappings.load(); };
            int before = mappings();
            vector.getItem(1998);
            // Also in block 3, far from the item before it, so the slot stays put and no mapping
            // is added.
            vector.getItem(1600);
            EXPECT_EQ(mappings(), before);
            // Moves the slot to block 0, which costs one mapping; the pointer block is already
            // mapped and adds none.
            vector.getItem(0);
            EXPECT_EQ(mappings(), before + 1);
            before = mappings();
            for (int i = 0; i < 3; ++i) {
                // Item 600 is in block 1 and item 1 in block 0, so each read moves the slot. Three
                // rounds of two switches make the six mappings expected below.
                vector.getItem(600);
                vector.getItem(1);
            }
            EXPECT_EQ(mappings(), before + 6);
        }

#pragma pack(push, 1)
        struct Bytes7
        {
            // Holds bytes only and has no padding, so same() may compare such items with memcmp.
            // The two types after it follow the same rule.
            std::uint8_t m_bytes[7];
        };
        struct Bytes9
        {
            std::uint8_t m_bytes[9];
        };
        struct Bytes25
        {
            std::uint8_t m_bytes[25];
        };
#pragma pack(pop)

        template <typename T> T patterned(std::uint64_t i)
        {
            std::uint8_t bytes[sizeof(T)];
            for (std::size_t j = 0; j < sizeof(T); ++j) {
                // i * 131 alone repeats after 256 items in a single byte; adding i >> 8 sets items
                // 256 apart off from each other. The term in j makes the bytes within an item
                // differ, which shows shifted reads.
                bytes[j] = static_cast<std::uint8_t>(i * 131 + j * 7 + (i >> 8));
            }
            T value;
            std::memcpy(&value, bytes, sizeof(T));
            return value;
        }

        template <typename T> bool same(const T &a, const T &b)
        {
            // This pair has padding between its members, and copying a pair need not carry padding
            // over. Comparing raw bytes could then fail for equal values.
            if constexpr (std::is_same_v<T, std::pair<unsigned char, unsigned int>>) {
                return a == b;
            } else {
                return std::memcmp(&a, &b, sizeof(T)) == 0;
            }
        }

        // Holds nothing; typed tests need a class template that the item type can be put into.
        template <typename T> class BVectorInstanceTest : public ::testing::Test
        {
        };

        using InstanceTypes =
            ::testing::Types<std::byte, std::uint32_t, Bytes7, std::uint64_t, std::pair<unsigned char, unsigned int>,
                             Bytes9, Bytes25>;
        TYPED_TEST_SUITE(BVectorInstanceTest, InstanceTypes);

        // Each item size grows from a small block to two full blocks and back,
        // reads the same through a reopened handle, and frees everything.
        TYPED_TEST(BVectorInstanceTest, GrowReadShrinkDestroy)
        {
            using T = TypeParam;
            test::ExactSpace space;
            const std::size_t baseline = space.m_allocator->liveCount();
            v_bvector<T> vector(space.m_memspace);
            const std::uint64_t full = std::uint64_t(1) << vector.getDataShift();
            // Checks that the block holds the largest power of two that fits. For 9-byte items 256
            // * 9 = 2304 fits in 4096 and 512 * 9 = 4608 does not.
            EXPECT_EQ(full * sizeof(T) <= 4096 && 2 * full * sizeof(T) > 4096, true);
            // Three items past two full blocks, so there is a third data block that is only partly
            // used.
            const std::uint64_t count = 2 * full + 3;
            for (std::uint64_t i = 0; i < count; ++i) {
                // Appending one at a time takes the vector through the small block sizes in turn,
                // so the items are copied at each enlargement before the tree gets its pointer
                // block.
                vector.setItem(i, patterned<T>(i));
            }
            EXPECT_EQ(vector.getDepth(), 1);
            const v_bvector<T> reopened(tag_verified(), mptr(space.m_memspace, vector.getAddress()));
            std::uint64_t i = 0;
            for (auto it = reopened.begin(); it != reopened.end(); ++it, ++i) {
                ASSERT_TRUE(same(*it, patterned<T>(i))) << i;
            }
            EXPECT_EQ(i, count);
            vector.pop_back(count - 3);
            // Three items need a block of four, 2^2, which is two steps above the single-item
            // class; that gives the shift minus 2 whatever the item size.
            EXPECT_EQ(vector.getBClass(), vector.getDataShift() - 2);
            for (std::uint64_t j = 0; j < 3; ++j) {
                ASSERT_TRUE(same(vector.getItem(j), patterned<T>(j)));
            }
            vector.destroy();
            EXPECT_EQ(space.m_allocator->liveCount(), baseline);
            EXPECT_EQ(space.m_prefix->m_stray_mappings.load(), 0);
        }

    }
}

namespace tvx
{
    namespace
    {

        TEST(BVectorIteratorTest, StartsAtAnyPosition)
        {
            test::ExactSpace space;
            v_bvector<std::uint32_t> vector(space.m_memspace);
            for (std::uint32_t i = 0; i < 3000; ++i) {
                vector.setItem(i, i * 3);
            }
            // With 1024 items per block the starts are the first item, the last one of block 0,
            // the first one of block 1 and the very last item. Starting at 1023 makes the walk
            // cross into the next block at once.
            for (std::uint64_t start : {0u, 1023u, 1024u, 2999u}) {
                auto it = vector.at(start);
                // Capped at the size, so the walk from 2999 reads a single item and does not
                // dereference the end.
                for (std::uint64_t i = start; i < std::min<std::uint64_t>(start + 5, 3000); ++i, ++it) {
                    ASSERT_EQ(*it, i * 3) << start;
                }
            }
            // The position equal to the size is allowed and gives the end iterator.
            EXPECT_TRUE(vector.at(3000) == vector.end());
            // Written in place through the slot.
            std::uint32_t value = 77;
            // 2048 is the first item of the third block, while the iterators above used blocks 0
            // to 2 by their own walks. The value goes in as raw bytes, and getItem has to see it
            // straight away.
            std::memcpy(vector.modifyItemBytes(2048), &value, 4);
            EXPECT_EQ(vector.getItem(2048), 77u);
        }

    }
}
