/*
 * Checks the persistent string map at two levels: the exact bytes of its head and nodes, and its
 * behaviour as an ordered container. The fixture gives the tests a memory space whose allocation
 * requests and raw bytes they can inspect. Damage tests insert a node, overwrite its key length in
 * storage, then read it through newly opened handles, since lengths are checked when a key or
 * value is read. The last test runs random operations on the map and on a std::map side by side
 * and compares them after each step.
 */
#include "core/collections/map/v_map.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "core/dram/DRAMSpace.hpp"
#include "core/exception/Exceptions.hpp"
#include "core/memory/config.hpp"
#include "support/TestDRAMSpace.hpp"
#include "support/expect_throw.hpp"

namespace tvx
{
    namespace
    {

        using Map = v_map<map_key_t, std::uint64_t>;
        using Traits = Map::node_traits;

        // The description ends in a newline, and the tests compare the whole text.
        const std::string decode_error = "Data decoding error: corrupt data detected\n";

        // Gives the keys in tree order, equal keys included. They are decoded through the node
        // traits, so a damaged key length raises here too.
        std::vector<std::string> keysOf(const Map &map)
        {
            std::vector<std::string> keys;
            for (auto it = map.begin(); it != map.end(); ++it) {
                keys.push_back(Traits::getKey(*it).toString());
            }
            return keys;
        }

        class VMapTest : public ::testing::Test
        {
        protected:
            test::TestDRAMSpace m_space;
            Memspace &m_memspace = m_space.m_memspace;

            std::vector<std::uint8_t> bytesAt(std::uint64_t address, std::size_t size)
            {
                return m_space.bytesAt(address, size);
            }

            // Overwrites stored bytes directly, without going through a map or node handle, so
            // nothing checks or repairs the result. The lock is held until the copy is done.
            void writeAt(std::uint64_t address, const std::vector<std::uint8_t> &bytes)
            {
                MemLock lock = m_memspace.getPrefix().mapRange(address, bytes.size(), AccessOptions::write);
                std::memcpy(lock.getBuffer(), bytes.data(), bytes.size());
            }
        };

        TEST_F(VMapTest, HeadIs33Bytes)
        {
            Map map(m_memspace);
            EXPECT_EQ(m_space.m_allocator->m_requests.at(0).m_size, 33u);
            const std::uint64_t a = map.getAddress();
            // In an empty map the words at offsets 8 and 16 both hold the head's own address, and
            // the other bytes are zero.
            std::vector<std::uint8_t> expected(33, 0);
            std::memcpy(expected.data() + 8, &a, 8);
            std::memcpy(expected.data() + 16, &a, 8);
            EXPECT_EQ(bytesAt(a, 33), expected);
        }

        TEST_F(VMapTest, NodeHoldsLinksKeyAndValueWithExactSize)
        {
            Map map(m_memspace);
            auto it = map.insert_equal(std::string("abc"), std::uint64_t(0x1122334455667788));
            // 24 bytes of links, 1 of key length, 3 of key and 8 of value make 36, with no padding
            // before the value.
            EXPECT_EQ(m_space.m_allocator->m_requests.back().m_size, 36u);
            const std::vector<std::uint8_t> bytes = bytesAt(it->getAddress(), 36);
            // The comparison starts after the links. The value follows the key at once, lowest
            // byte first.
            EXPECT_EQ(std::vector<std::uint8_t>(bytes.begin() + 24, bytes.end()),
                      (std::vector<std::uint8_t>{0x03, 'a', 'b', 'c', 0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11}));
            EXPECT_EQ(Traits::getValue(*it), 0x1122334455667788u);
        }

        TEST_F(VMapTest, LongKeysTakeATwoByteLength)
        {
            Map map(m_memspace);
            // 127 is the largest length that fits in one byte, so 128 is the first to need two.
            const std::string key(128, 'k');
            auto it = map.insert_equal(key, std::uint64_t(5));
            EXPECT_EQ(m_space.m_allocator->m_requests.back().m_size, 24u + 2 + 128 + 8);
            const std::vector<std::uint8_t> bytes = bytesAt(it->getAddress(), 24 + 2 + 128 + 8);
            // The length is stored in groups of 7 bits, highest first, with the top bit set when
            // another byte follows: 128 is 1 * 128 + 0, giving 0x81 0x00.
            EXPECT_EQ(bytes[24], 0x81);
            EXPECT_EQ(bytes[25], 0x00);
            EXPECT_EQ(bytes[24 + 2 + 128], 5);
            EXPECT_EQ(Traits::getKey(*map.find(key)).toString(), key);
        }

        TEST_F(VMapTest, KeysOrderAsUnsignedBytes)
        {
            Map map(m_memspace);
            // 0xC3 is 195 as an unsigned byte and sorts after 'z' (122); as a signed char it would
            // be negative and sort first. The values are positions in this list, so "" holds 1 and
            // "abc" holds 4.
            std::vector<std::string> keys = {"abd", "", "apple", "Zebra", "abc", "\xC3\xA9t\xC3\xA9", "ab", "zz", "A"};
            std::uint64_t v = 0;
            for (const auto &k : keys) {
                map.insert_equal(k, v++);
            }
            EXPECT_EQ(keysOf(map), (std::vector<std::string>{"", "A", "Zebra", "ab", "abc", "abd", "apple", "zz",
                                                             "\xC3\xA9t\xC3\xA9"}));
            // The empty key is the single length byte 0x00; a null string finds it.
            auto empty = map.find(static_cast<const char *>(nullptr));
            ASSERT_TRUE(empty != map.end());
            EXPECT_EQ(bytesAt(empty->getAddress() + 24, 1), std::vector<std::uint8_t>{0x00});
            EXPECT_EQ(Traits::getValue(*empty), 1u);
            EXPECT_EQ(Traits::getValue(*map.find("abc")), 4u);
        }

        TEST_F(VMapTest, FindMissesAbsentKeysAndPrefixes)
        {
            Map map(m_memspace);
            EXPECT_TRUE(map.find("x") == map.end());
            map.insert_equal("abc", std::uint64_t(1));
            // Shorter, longer and neighbouring keys: finding the place where a key would go is not
            // enough, the key there must be equal.
            for (const char *key : {"ab", "a", "abcd", "", "abd"}) {
                EXPECT_TRUE(map.find(key) == map.end()) << key;
            }
            // Every byte of a std::string counts.
            map.insert_equal(std::string("a\0b", 3), std::uint64_t(2));
            // "a" would match the three-byte key if the comparison stopped at the zero byte.
            EXPECT_TRUE(map.find(std::string("a")) == map.end());
            EXPECT_EQ(Traits::getValue(*map.find(std::string("a\0b", 3))), 2u);
        }

        TEST_F(VMapTest, EqualKeysGiveNodesInInsertionOrderAndUniqueRefuses)
        {
            Map map(m_memspace);
            map.insert_equal("k", std::uint64_t(1));
            map.insert_equal("k", std::uint64_t(2));
            std::vector<std::uint64_t> values;
            for (auto it = map.begin(); it != map.end(); ++it) {
                values.push_back(Traits::getValue(*it));
            }
            EXPECT_EQ(values, (std::vector<std::uint64_t>{1, 2}));
            // On a refusal the iterator gives a node already in the map with that key, and the
            // size stays at 2.
            auto [it, inserted] = map.insert_unique(std::string("k"), std::uint64_t(3));
            EXPECT_FALSE(inserted);
            EXPECT_EQ(Traits::getKey(*it).toString(), "k");
            EXPECT_EQ(map.size(), 2u);
            auto [it2, inserted2] = map.insert_unique(std::string("j"), std::uint64_t(4));
            EXPECT_TRUE(inserted2);
            EXPECT_EQ(keysOf(map), (std::vector<std::string>{"j", "k", "k"}));
        }

        TEST_F(VMapTest, ValuesAreWrittenInPlace)
        {
            Map map(m_memspace);
            auto it = map.insert_equal("name", std::uint64_t(1));
            // The value's offset is worked out from the stored key length, so the key and the
            // node's size stay as they were.
            Traits::setValue(it.node(), 77);
            // A second map opened at the same head address finds the new value, which shows that
            // it reached the node's storage and not just the first handle.
            Map opened(m_memspace, map.getAddress());
            EXPECT_EQ(Traits::getValue(*opened.find("name")), 77u);
        }

        TEST_F(VMapTest, DamagedKeyLengthsRaiseTheDecodeError)
        {
            Map map(m_memspace);
            map.insert_equal("m", std::uint64_t(1));
            auto it = map.insert_equal("abc", std::uint64_t(2));
            const std::uint64_t node = it->getAddress();
            // 8192: past the node's mapped page.
            writeAt(node + 24, {0x80 | 0x40, 0x00});
            Map opened(m_memspace, map.getAddress());
            // "abc" and "b" both sort before "m", so both searches go on to the damaged node and
            // fail when they read its key for a comparison.
            EXPECT_EQ(test::descOf<IOException>([&] { opened.find("abc"); }), decode_error);
            EXPECT_EQ(test::descOf<IOException>([&] { opened.insert_equal("b", std::uint64_t(3)); }), decode_error);

            {
                // A handle made from the address knows nothing of the 36 bytes allocated; the
                // limit for its reads is the mapped size.
                Map::node_t fresh(m_memspace, node);
                EXPECT_EQ(test::descOf<IOException>([&] { Traits::getValue(fresh); }), decode_error);
                EXPECT_EQ(test::descOf<IOException>([&] { Traits::getKey(fresh); }), decode_error);
            }
            // A key that ends exactly at the page end leaves no room for the value.
            const std::size_t room = test::TestDRAMSpace::PAGE - 24 - 2;
            // Packs the length into two bytes, high bits first. With a page of 4096, for example,
            // room would be 4070, or 31 * 128 + 102, stored as 0x9F 0x66.
            writeAt(node + 24, {static_cast<std::uint8_t>(0x80 | (room >> 7)), static_cast<std::uint8_t>(room & 0x7F)});
            Map::node_t tight(m_memspace, node);
            // The key fills the mapped bytes exactly and so is accepted; 0 bytes are then left
            // where the value needs 8.
            EXPECT_NO_THROW(Traits::getKey(tight));
            EXPECT_EQ(test::descOf<IOException>([&] { Traits::getValue(tight); }), decode_error);
            // A length field that never ends.
            writeAt(node + 24, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF});
            Map::node_t endless(m_memspace, node);
            // The length itself cannot be decoded here, so the error is of another type and comes
            // before any check against the page.
            EXPECT_EQ(test::descOf<InternalException>([&] { Traits::getKey(endless); }), "bad data\n");
        }

        // A decode handler that returns (tests replace it) must not let a read go on.
        TEST_F(VMapTest, DamagedNodeIsRefusedWhenTheDecodeHandlerReturns)
        {
            // The handler is shared by the whole program, so it is kept and put back for the tests
            // that follow.
            const std::function<void()> saved = Settings::m_decode_error;
            Settings::m_decode_error = [] {};
            Map map(m_memspace);
            const std::uint64_t node = map.insert_equal("abc", std::uint64_t(2))->getAddress();
            // The key ends at the page end: the value would lie past it.
            const std::size_t room = test::TestDRAMSpace::PAGE - 24 - 2;
            writeAt(node + 24, {static_cast<std::uint8_t>(0x80 | (room >> 7)), static_cast<std::uint8_t>(room & 0x7F)});
            Map::node_t tight(m_memspace, node);
            const std::string value_error = test::descOf<IOException>([&] { Traits::getValue(tight); });
            // A node 8 bytes before its page end: its links alone overrun it.
            Map::node_t cut(m_memspace, node + test::TestDRAMSpace::PAGE - 8);
            const std::string key_error = test::descOf<IOException>([&] { Traits::getKey(cut); });
            // Put back before the assertions; the results are already held in strings, so the
            // checks run with the normal handler.
            Settings::m_decode_error = saved;
            EXPECT_EQ(value_error, decode_error);
            EXPECT_EQ(key_error, decode_error);
        }

        TEST(VMapModelTest, RandomKeysFollowAStdMap)
        {
            Memspace memspace = DRAMSpace::create(256);
            Map map(memspace);
            std::map<std::string, std::uint64_t> model;
            // The fixed seed repeats the same operations on each run, so a failing step can be
            // reproduced.
            std::mt19937_64 rng(2024);
            auto randomKey = [&] {
                // Keys of 0 to 5 bytes from a small alphabet repeat often, which gives refused
                // inserts and successful finds.
                std::string key(rng() % 6, '\0');
                for (auto &c : key) {
                    // The alphabet holds the zero byte and both sides of the sign boundary, 0x7F
                    // and 0x80, where a signed or zero-terminated comparison would go wrong. It is
                    // a list and not a string literal, so sizeof is 7 with no extra terminator.
                    const char alphabet[] = {'\0', 'a', 'b', 'Z', '\x7F', '\x80', '\xFF'};
                    c = alphabet[rng() % sizeof(alphabet)];
                }
                return key;
            };
            for (int step = 0; step < 1200; ++step) {
                const std::string key = randomKey();
                if (rng() % 100 < 60) {
                    auto [it, inserted] = map.insert_unique(key, std::uint64_t(step));
                    // emplace also leaves an existing entry alone, so after a duplicate both
                    // containers must still hold the value of the earlier step.
                    EXPECT_EQ(inserted, model.emplace(key, step).second);
                    EXPECT_EQ(Traits::getValue(*it), model[key]);
                } else {
                    auto it = map.find(key);
                    ASSERT_EQ(it != map.end(), model.count(key) == 1);
                    if (it != map.end()) {
                        // The node is taken out through the iterator that find gave, and the model
                        // drops the same key to stay in step.
                        map.unlink(it);
                        model.erase(key);
                    }
                }
                std::vector<std::string> expected;
                for (const auto &[k, v] : model) {
                    expected.push_back(k);
                }
                // std::string also compares as unsigned bytes with a prefix first, so the model's
                // order is the one the map must give. The assertion stops at the first step that
                // differs and prints its number.
                ASSERT_EQ(keysOf(map), expected) << step;
                ASSERT_EQ(map.size(), model.size());
            }
        }

    }
}
