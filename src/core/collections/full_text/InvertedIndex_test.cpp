/*
 * Checks how an inverted index packs, opens, shares and creates posting lists, using a fresh
 * in-memory space for each test or table case. Lists are usually set up through a helper that
 * follows the index's own write path: get the entry's position, open the list, insert, then write
 * the new reference back. The tests then look at raw references, list forms and cache contents,
 * since a list with storage is shared by address while an empty or one-item list lives in its
 * reference alone.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "core/collections/full_text/InvertedIndex.hpp"
#include "support/expect_throw.hpp"
#include "support/tag_index_doubles.hpp"

namespace tvx
{
    namespace
    {

        using test::PostingList;
        using test::TagSpace;
        using Entry = key_value<TagAddress, AddressType<std::uint64_t>>;

        std::vector<TagAddress> tags(std::initializer_list<std::uint64_t> keys)
        {
            return std::vector<TagAddress>(keys.begin(), keys.end());
        }

        // Returns the packed bits without opening the list, so a test can tell a null reference
        // from an empty list. The key must already have an entry.
        std::uint64_t referenceAt(test::ShortIndex &index, TagAddress key)
        {
            auto it = index.find(key);
            EXPECT_FALSE(it.isEnd());
            return static_cast<std::uint64_t>((*it).m_value);
        }

        // Gives the key's list the values, writing its reference back as a flush does.
        void fill(test::ShortIndex &index, TagAddress key, const std::vector<std::uint64_t> &values)
        {
            std::vector<TagAddress> keys {key};
            // Inserts the key with a null reference if it is missing, so the position stands on an
            // entry either way.
            auto positions = index.bulkGetInvertedLists(keys.begin(), keys.end(), nullptr);
            auto list = index.getInvertedList(positions[0]);
            std::vector<UniqueAddress> items;
            for (auto v : values) {
                items.emplace_back(v);
            }
            list->bulkInsertUnique(items.begin(), items.end(), nullptr);
            // The reference is taken after the insert, because adding items can change both the
            // form and the address. One taken before would still describe the list as it was,
            // which for a new key is 0.
            positions[0].overwrite(Entry(key, index.addressOf(*list)));
        }

        // The form sits in the top four bits, so form 5 adds 0x5000000000000000 to the address and
        // both parts can be read back. An empty list packs to 0, the same value as the null
        // reference.
        TEST(InvertedIndexTest, ReferencePacksTheFormAboveTheAddress)
        {
            TagSpace space;
            PostingList sv(space.m_memspace, bindex::sorted_vector);
            const std::uint64_t address = bindex::storageAddress(sv.getAddress());
            const std::uint64_t reference = addressOfMBIndex(sv);
            EXPECT_EQ(reference, address | (5ull << 60));
            EXPECT_EQ(posting_list::addressOf(reference), address);
            EXPECT_EQ(posting_list::formOf(reference), bindex::sorted_vector);

            PostingList empty(space.m_memspace);
            EXPECT_EQ(std::uint64_t(addressOfMBIndex(empty)), 0u);
        }

        // A one-item list keeps its item where other forms keep an address, which makes it easy to
        // produce a value with bit 60 set. Packed unchecked, 0x1000000000000005 would read back as
        // a one-item list holding 5.
        TEST(InvertedIndexTest, AnAddressReachingTheFormBitsIsRefused)
        {
            TagSpace space;
            PostingList list(bindex::null_index, space.m_memspace);
            const UniqueAddress item(0x1000000000000005ull);
            list.createNew<bindex::itty>(space.m_memspace, &item, &item + 1);
            EXPECT_EQ(test::descOf<InternalException>([&] { addressOfMBIndex(list); }),
                      "Invalid posting list address: " + std::to_string(0x1000000000000005ull) + "\n");
        }

        // No list is stored beforehand: form 1 and the value 77 are all that is needed to rebuild
        // it. The cache must stay empty, since 77 is an item and not a storage address.
        TEST(InvertedIndexTest, AOneItemReferenceIsOpenedFromItsBitsAlone)
        {
            TagSpace space;
            const std::uint64_t reference = 77 | (1ull << 60);
            auto list = indexFromAddress<UniqueAddress>(*space.m_cache, AddressType<std::uint64_t>(reference));
            EXPECT_EQ(list->getIndexType(), bindex::itty);
            EXPECT_TRUE(list->findExisting(UniqueAddress(77)));
            EXPECT_EQ(space.m_cache->size(), 0u);
        }

        // Covers a lookup in an empty index and one beside a present neighbour: with only 5
        // stored, asking for 6 must not settle on 5.
        TEST(InvertedIndexTest, LookupOfAMissingKeyIsNull)
        {
            TagSpace space;
            EXPECT_EQ(space.index().tryGetExistingInvertedList(5), nullptr);
            fill(space.index(), 5, {1});
            EXPECT_EQ(space.index().tryGetExistingInvertedList(6), nullptr);
            EXPECT_NE(space.index().tryGetExistingInvertedList(5), nullptr);
        }

        // One table row: the keys stored beforehand, the run passed in, and the keys the callback
        // should receive.
        struct RunCase
        {
            const char *m_name;
            std::vector<std::uint64_t> m_present;
            // Must be ascending, as the bulk call requires; repeats are allowed.
            std::vector<std::uint64_t> m_run;
            // The keys of the run that were missing, once each and in order.
            std::vector<std::uint64_t> m_reported;
        };

        // The result has one position per input key, while the callback fires once per inserted
        // key: the run 5, 5, 6 gives three positions but reports only 5 and 6.
        TEST(InvertedIndexTest, BulkGetInvertedListsInsertsMissingKeysOnce)
        {
            const std::vector<RunCase> cases = {
                {"empty run", {3}, {}, {}},
                {"all new", {}, {1, 2, 3}, {1, 2, 3}},
                {"present keys are kept", {2, 4}, {1, 2, 3, 4}, {1, 3}},
                {"repeated key", {}, {5, 5, 6}, {5, 6}},
            };
            for (const auto &c : cases) {
                SCOPED_TRACE(c.m_name);
                TagSpace space;
                for (auto key : c.m_present) {
                    // One item gives the key a non-zero reference, so an overwrite with null would
                    // show up in the comparison below.
                    fill(space.index(), key, {key * 10});
                }
                // The bulk call offers null references for present keys too, so the stored ones
                // are recorded first to show that they survive.
                std::vector<std::uint64_t> before;
                for (auto key : c.m_present) {
                    before.push_back(referenceAt(space.index(), key));
                }
                std::vector<TagAddress> keys(c.m_run.begin(), c.m_run.end());
                std::vector<std::uint64_t> reported;
                std::function<void(TagAddress)> added = [&](TagAddress k) { reported.push_back(k); };
                auto positions = space.index().bulkGetInvertedLists(keys.begin(), keys.end(), &added);
                EXPECT_EQ(reported, c.m_reported);
                // Stops here on a size mismatch, because the loop below indexes both vectors
                // together.
                ASSERT_EQ(positions.size(), keys.size());
                for (std::size_t i = 0; i < keys.size(); ++i) {
                    EXPECT_EQ(std::uint64_t((*positions[i]).m_key), std::uint64_t(keys[i]));
                }
                for (std::size_t i = 0; i < c.m_present.size(); ++i) {
                    EXPECT_EQ(referenceAt(space.index(), c.m_present[i]), before[i]);
                }
            }
        }

        // A position is found either by scanning on from the previous one in its block or, past
        // that block's last key, by a tree lookup. A long run is meant to exercise both and the
        // change between them.
        TEST(InvertedIndexTest, PositionsOfALongRunStandOnTheirKeysAcrossBlocks)
        {
            TagSpace space;
            std::vector<TagAddress> keys;
            // The step alternates between 2 and 1, leaving gaps, and multiples of 7 are doubled:
            // the run starts 1, 3, 4, 6, 7, 7, 9.
            for (std::uint64_t k = 1; k <= 2000; k += (k % 3) + 1) {
                keys.push_back(k);
                if (k % 7 == 0) {
                    keys.push_back(k);
                }
            }
            auto positions = space.index().bulkGetInvertedLists(keys.begin(), keys.end(), nullptr);
            ASSERT_EQ(positions.size(), keys.size());
            for (std::size_t i = 0; i < keys.size(); ++i) {
                ASSERT_EQ(std::uint64_t((*positions[i]).m_key), std::uint64_t(keys[i])) << i;
            }
            // Keys already present, in a second run that skips some.
            std::vector<TagAddress> again(keys.begin() + 100, keys.begin() + 400);
            // Nothing is inserted this time, so the positions depend on lookup alone.
            auto second = space.index().bulkGetInvertedLists(again.begin(), again.end(), nullptr);
            for (std::size_t i = 0; i < again.size(); ++i) {
                ASSERT_EQ(std::uint64_t((*second[i]).m_key), std::uint64_t(again[i])) << i;
            }
        }

        // Opening a list for a null reference writes back the packed form of an empty list, which
        // is again 0. What tells the key from an absent one is that its entry exists.
        TEST(InvertedIndexTest, GetInvertedListCreatesAnEmptyListAndKeepsTheNullReference)
        {
            TagSpace space;
            std::vector<TagAddress> keys = tags({9});
            auto positions = space.index().bulkGetInvertedLists(keys.begin(), keys.end(), nullptr);
            auto list = space.index().getInvertedList(positions[0]);
            EXPECT_EQ(list->getIndexType(), bindex::empty);
            EXPECT_EQ(referenceAt(space.index(), 9), 0u);
            // The key now reads as an empty list, not as null.
            auto found = space.index().tryGetExistingInvertedList(9);
            // Reference 0 decodes to form 0, for which a new empty list object is built without
            // the cache.
            ASSERT_NE(found, nullptr);
            EXPECT_EQ(found->size(), 0u);
        }

        // Six items need a form with storage, so both lookups go through the cache under the same
        // address and must yield the same object, not two copies that could diverge.
        TEST(InvertedIndexTest, ListsWithStorageAreSharedThroughTheCache)
        {
            TagSpace space;
            fill(space.index(), 4, {1, 2, 3, 4, 5, 6});
            auto a = space.index().tryGetExistingInvertedList(4);
            auto b = space.index().tryGetExistingInvertedList(4);
            EXPECT_EQ(a.get(), b.get());
            EXPECT_EQ(a->getIndexType(), bindex::sorted_vector);
        }

        // A one-item list's address value is its item: it must not find, nor be taken
        // for, the list cached at the address that item happens to equal.
        TEST(InvertedIndexTest, AOneItemListNeverMeetsTheListCachedAtItsValue)
        {
            TagSpace space;
            // Three items give this list storage, and therefore an address under which it is
            // cached.
            fill(space.index(), 1, {10, 20, 30});
            auto other = space.index().tryGetExistingInvertedList(1);
            const std::uint64_t address = bindex::storageAddress(other->getAddress());
            // The single item equals that address, so the two references differ only in their form
            // bits.
            fill(space.index(), 2, {address});

            auto single = space.index().tryGetExistingInvertedList(2);
            ASSERT_EQ(single->getIndexType(), bindex::itty);
            EXPECT_NE(single.get(), other.get());
            EXPECT_TRUE(single->findExisting(UniqueAddress(address)));
            // Looking up by the bare address must still give the first key's list.
            EXPECT_EQ(space.m_cache->tryFind<PostingList>(address).get(), other.get());

            // A flush that grows it and one that empties it leave the other list cached.
            auto batch = space.index().beginBatchUpdate();
            // A second item takes the list out of the one-item form, so the flush has to replace a
            // reference whose value matches the other list's cache key.
            batch->addTag({UniqueAddress(address + 1), nullptr}, 2);
            batch->flush(nullptr, nullptr, nullptr, nullptr);
            auto grown = space.index().tryGetExistingInvertedList(2);
            EXPECT_EQ(grown->size(), 2u);
            EXPECT_EQ(space.m_cache->tryFind<PostingList>(address).get(), other.get());

            auto batch2 = space.index().beginBatchUpdate();
            batch2->removeTag({UniqueAddress(address + 1), nullptr}, 2);
            batch2->flush(nullptr, nullptr, nullptr, nullptr);
            // Back to one item, the list again holds the colliding value in its reference.
            EXPECT_EQ(space.index().tryGetExistingInvertedList(2)->getIndexType(), bindex::itty);
            batch2->removeTag({UniqueAddress(address), nullptr}, 2);
            batch2->flush(nullptr, nullptr, nullptr, nullptr);
            // Null here means that the flush removed the entry along with its last item; an entry
            // left with a null reference would have opened as an empty list.
            EXPECT_EQ(space.index().tryGetExistingInvertedList(2), nullptr);
            EXPECT_EQ(space.m_cache->tryFind<PostingList>(address).get(), other.get());
            // The first key's list must keep its three items as well as its place in the cache.
            EXPECT_EQ(space.index().tryGetExistingInvertedList(1)->size(), 3u);
        }

    }
}
