/*
 * Checks an index that maps keys to sets of values and takes its changes through batches. Queued
 * additions and removals sit in buffers, keyed either by a known value or by a pointer to a slot
 * filled later. A flush drains them, applies additions before removals to the posting lists and
 * reports what changed through callbacks. Edge cases pin single rules down, seeded random runs
 * compare the index with standard containers, and the last tests make callbacks or allocations
 * fail part-way. Several tests read the lists, reopen the space and read again, so that both the
 * live state and the stored state are covered.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "core/collections/full_text/FT_BaseIndex.hpp"
#include "support/expect_throw.hpp"
#include "support/tag_index_doubles.hpp"

namespace tvx
{
    namespace
    {

        using test::ShortIndex;
        using test::TagSpace;
        using Batch = ShortIndex::BatchOperation;
        using Buffer = ShortIndex::TagValueBuffer;
        using List = ShortIndex::TagValueList;
        using Value = ShortIndex::value_arg_t;

        // The null second member marks the value as settled when it is queued. Such pairs are
        // matched by value, so two of them with the same key and value are one pair.
        Value known(std::uint64_t v) { return {UniqueAddress(v), nullptr}; }
        // Passes the address of s rather than its content. The buffer reads the slot at the drain,
        // so s must outlive the queued pair, and filling it after the append still takes effect.
        // Pairs made this way are matched by the slot, even once it holds a value.
        Value slot(const UniqueAddress &s) { return {UniqueAddress(), &s}; }

        // The callbacks of a flush as one ordered log: "k+5", "v+5:7", "v-5:7", "k-5".
        struct Log
        {
            // One vector takes the lines of all four callbacks, so a test can check how key and
            // value reports interleave and not just how many there were.
            std::vector<std::string> m_lines;
            TagAddress m_key = 0;
            // This function and the three after it capture this. A copied Log would carry
            // functions that still write into the m_lines of the object they were made in, so a
            // Log has to be used in place.
            std::function<void(UniqueAddress)> m_added = [this](UniqueAddress v) {
                m_lines.push_back("v+" + std::to_string(v.getValue()));
            };
            std::function<void(UniqueAddress)> m_removed = [this](UniqueAddress v) {
                m_lines.push_back("v-" + std::to_string(v.getValue()));
            };
            std::function<void(TagAddress)> m_key_added = [this](TagAddress k) {
                m_lines.push_back("k+" + std::to_string(std::uint64_t(k)));
            };
            std::function<void(TagAddress)> m_key_removed = [this](TagAddress k) {
                m_lines.push_back("k-" + std::to_string(std::uint64_t(k)));
            };

            // Passes the callbacks in the order the batch expects: value added, value removed, key
            // added, key removed. The two value callbacks share one type and so do the two key
            // callbacks, so a swap inside either pair would compile and merely log the wrong sign.
            ShortIndex::FlushResult flush(Batch &batch)
            {
                return batch.flush(&m_added, &m_removed, &m_key_added, &m_key_removed);
            }
        };

        // Turns a buffer into the pairs a flush would work from and leaves the buffer usable.
        // Pairs whose slot is still empty stay behind in it, and that is why tests drain one
        // buffer several times and expect a different answer once the slot is filled.
        std::vector<std::pair<std::uint64_t, std::uint64_t>> drained(Buffer &buffer)
        {
            List list(std::move(buffer));
            std::vector<std::pair<std::uint64_t, std::uint64_t>> out;
            for (auto &[k, v] : list.m_items) {
                out.emplace_back(std::uint64_t(k), v.getValue());
            }
            // Sorting lets the tests compare against a literal list or a std::set walk without
            // relying on the order the buffer hands its pairs out in. Duplicates are kept, so a
            // pair drained twice shows up twice.
            std::sort(out.begin(), out.end());
            return out;
        }

        TEST(TagValueBufferTest, EdgeCases)
        {
            {
                SCOPED_TRACE("a known pair twice is one pair");
                Buffer b;
                b.append(1, known(5));
                b.append(1, known(5));
                // The two appends left a single pair, so this one removal empties the buffer and
                // the second one below finds nothing and returns false.
                EXPECT_TRUE(b.remove(1, known(5)));
                EXPECT_TRUE(b.empty());
                EXPECT_FALSE(b.remove(1, known(5)));
            }
            {
                SCOPED_TRACE("a slot pair is not taken out by its value");
                Buffer b;
                UniqueAddress s(5);
                b.append(1, slot(s));
                // The slot already holds 5 here, yet the removal by value misses it, because a
                // slot pair is looked up by its slot. After the known (1, 5) is appended too, the
                // drain resolves both pairs and gives {1, 5} twice: the buffer does not merge the
                // two kinds.
                EXPECT_FALSE(b.remove(1, known(5)));
                b.append(1, known(5));
                EXPECT_EQ(drained(b), (std::vector<std::pair<std::uint64_t, std::uint64_t>> {{1, 5}, {1, 5}}));
            }
            {
                SCOPED_TRACE("only reverted values: empty, and assureEmpty clears the reverts too");
                Buffer b;
                b.append(1, known(5));
                b.revert(UniqueAddress(5));
                // Emptiness takes reverts into account: the one queued pair has value 5, and 5 is
                // reverted, so nothing would come out.
                EXPECT_TRUE(b.empty());
                EXPECT_TRUE(b.assureEmpty());
                // Had assureEmpty dropped the pair but kept the revert of 5, this append would
                // still be hidden and empty() would stay true. The expectation below shows that
                // both are gone.
                b.append(1, known(5));
                EXPECT_FALSE(b.empty());
            }
            {
                SCOPED_TRACE("an unfilled slot keeps the buffer busy until it is filled");
                Buffer b;
                UniqueAddress s;
                b.append(2, slot(s));
                EXPECT_FALSE(b.empty());
                EXPECT_FALSE(b.assureEmpty());
                // The first drain yields nothing but must not lose the pair, which is checked by
                // filling the slot and draining again to get {2, 9}. The third drain shows that a
                // filled pair is handed out once and then leaves the buffer.
                EXPECT_TRUE(drained(b).empty());
                EXPECT_FALSE(b.empty());
                s = UniqueAddress(9);
                EXPECT_EQ(drained(b), (std::vector<std::pair<std::uint64_t, std::uint64_t>> {{2, 9}}));
                EXPECT_TRUE(drained(b).empty());
                EXPECT_TRUE(b.empty());
            }
            {
                SCOPED_TRACE("a revert holds for pairs appended after it until the drain");
                Buffer b;
                b.revert(UniqueAddress(4));
                b.append(3, known(4));
                EXPECT_TRUE(drained(b).empty());
                // The same pair that was swallowed a moment ago now comes through, since the drain
                // also forgets the reverts. Without that, a value reverted in one flush would be
                // lost from later ones.
                b.append(3, known(4));
                EXPECT_EQ(drained(b), (std::vector<std::pair<std::uint64_t, std::uint64_t>> {{3, 4}}));
            }
            {
                SCOPED_TRACE("a filled slot holding a reverted value is dropped");
                Buffer b;
                UniqueAddress s(6);
                b.append(3, slot(s));
                b.revert(UniqueAddress(6));
                EXPECT_TRUE(drained(b).empty());
                // The slot pair was thrown away by the drain above and not put back to wait. If it
                // had been kept, giving the slot a value that is not reverted would make {3, 7}
                // appear here.
                s = UniqueAddress(7);
                EXPECT_TRUE(drained(b).empty());
            }
            {
                SCOPED_TRACE("revert through an unfilled slot changes nothing");
                Buffer b;
                UniqueAddress s;
                b.append(3, known(8));
                // An empty slot names no value, so there is nothing to revert. The pair with 8
                // must survive, and the second drain below checks that no leftover of the call
                // stays in the buffer.
                b.revert(slot(s));
                EXPECT_EQ(drained(b), (std::vector<std::pair<std::uint64_t, std::uint64_t>> {{3, 8}}));
                EXPECT_TRUE(drained(b).empty());
            }
        }

        // Appends and removals against a std::set, in the orders that keep the
        // buffer's plain vector (ascending values, runs of one value, the last
        // pair taken out again) and in those that move it into its hash set (a
        // smaller value, a long run, a pair taken from the middle), with reverts
        // and drains between them.
        TEST(TagValueBufferTest, KeepsSetSemanticsInEveryOrderOfValues)
        {
            // The fixed seed repeats the same rounds on each run, so the round number in the trace
            // is enough to find a failing sequence again.
            std::mt19937_64 random(11);
            for (int round = 0; round < 300; ++round) {
                SCOPED_TRACE(round);
                Buffer b;
                std::set<std::pair<std::uint64_t, std::uint64_t>> model;
                std::set<std::uint64_t> reverted;
                // The next value of the ascending sequence. With next at 5, a choice of 1 names 4
                // again and leaves next alone, while a choice of 3 takes 5 and moves next to 6.
                std::uint64_t next = 1;
                const int pattern = round % 4;
                const int steps = 1 + static_cast<int>(random() % 60);
                for (int step = 0; step < steps; ++step) {
                    const std::uint64_t choice = random() % 10;
                    std::uint64_t value;
                    if (pattern == 0 || choice < 6) {
                        // Mostly ascending, one value now and then named again.
                        value = choice < 2 && next > 1 ? next - 1 : next++;
                    } else {
                        // Draws from 1 to next inclusive, so the value is usually smaller than the
                        // latest one, which breaks the ascending order, but it can also be one
                        // that the sequence has not reached yet.
                        value = 1 + random() % next;
                    }
                    // A run of one value: long in pattern 1.
                    const std::uint64_t key = 1 + random() % (pattern == 1 ? 40 : 4);
                    // Choices 0 to 6 append and 7 to 8 remove a pair. Choice 9 reverts in pattern
                    // 3 and does nothing in the other patterns; 7 and 8 fall through to the same
                    // branch while the model is empty, which also keeps the modulo below from
                    // dividing by zero.
                    if (choice < 7) {
                        b.append(key, known(value));
                        model.emplace(key, value);
                    } else if (choice < 9 && !model.empty()) {
                        // A pair present (the last one or any), or one that is not.
                        auto it = model.begin();
                        std::advance(it, random() % model.size());
                        // Keys are drawn from 1 to 40 at most, so key + 100 is never in the model
                        // and a quarter of the removals must return false. The pair is copied out
                        // before the comparison, because erasing it from the model destroys the
                        // element that the iterator points to.
                        const auto pair = random() % 4 == 0 ? std::make_pair(key + 100, value) : *it;
                        EXPECT_EQ(b.remove(pair.first, known(pair.second)), model.erase(pair) != 0);
                    } else if (pattern == 3) {
                        b.revert(UniqueAddress(value));
                        // The model keeps the reverted pairs. A revert hides a value from empty()
                        // and from the drain, but a later remove of such a pair must still find it
                        // and return true, as model.erase does.
                        reverted.insert(value);
                    }
                    // The buffer must count as empty exactly when each pair left in the model has
                    // a reverted value, which is also the answer when the model has no pairs.
                    // Checking after each step catches a wrong state at the step that caused it.
                    bool empty = true;
                    for (const auto &[k, v] : model) {
                        empty = empty && reverted.count(v) != 0;
                    }
                    ASSERT_EQ(b.empty(), empty);
                }
                std::vector<std::pair<std::uint64_t, std::uint64_t>> expected;
                for (const auto &pair : model) {
                    if (!reverted.count(pair.second)) {
                        expected.push_back(pair);
                    }
                }
                ASSERT_EQ(drained(b), expected);
                // Drained: back to an empty buffer that takes any order again.
                EXPECT_TRUE(b.empty());
                // Values 9 and then 3 run against the ascending order, and either may have been
                // reverted earlier in the round. Getting {1, 3} back shows that the drain reset
                // the ordering state as well as the reverts.
                b.append(1, known(9));
                b.append(1, known(3));
                EXPECT_TRUE(b.remove(1, known(9)));
                EXPECT_EQ(drained(b), (std::vector<std::pair<std::uint64_t, std::uint64_t>> {{1, 3}}));
            }
        }

        TEST(TagValueBufferTest, APairWithNeitherValueNorSlotIsRefused)
        {
            Buffer b;
            const std::string text = "Tag value without a value or a slot\n";
            // The message ends in a newline and is compared as a whole. Both calls must throw
            // before they change anything, as the emptiness check after them confirms.
            EXPECT_EQ(test::descOf<InternalException>([&] { b.append(1, {UniqueAddress(), nullptr}); }), text);
            EXPECT_EQ(test::descOf<InternalException>([&] { b.remove(1, {UniqueAddress(), nullptr}); }), text);
            EXPECT_TRUE(b.empty());
        }

        TEST(BatchOperationTest, EdgeCases)
        {
            {
                SCOPED_TRACE("of an add and a remove of one pair the later wins, the pair absent");
                TagSpace space;
                auto batch = space.index().getBatchOperation();
                batch->addTag(known(5), 1);
                batch->removeTag(known(5), 1);
                batch->removeTag(known(6), 1);
                batch->addTag(known(6), 1);
                EXPECT_TRUE(batch->hasAddition(known(6)));
                EXPECT_FALSE(batch->hasAddition(known(5)));
                Log log;
                const auto r = log.flush(*batch);
                // Pair (5, 1) ends as a removal and is not stored, so it leaves neither a line nor
                // a count. Pair (6, 1) ends as an addition, and key 1 is reported because of it.
                EXPECT_EQ(log.m_lines, (std::vector<std::string> {"k+1", "v+6"}));
                EXPECT_EQ(r.m_inserted, 1u);
                EXPECT_EQ(r.m_removed, 0u);
                EXPECT_EQ(space.valuesOf(1), (std::vector<std::uint64_t> {6}));
            }
            {
                SCOPED_TRACE("of an add and a remove of one pair the later wins, the pair stored");
                TagSpace space;
                auto batch = space.index().getBatchOperation();
                batch->addTag(known(5), 1);
                batch->addTag(known(6), 1);
                batch->addTag(known(7), 1);
                batch->flush(nullptr, nullptr, nullptr, nullptr);
                batch->addTag(known(5), 1);
                batch->removeTag(known(5), 1);
                batch->removeTag(known(6), 1);
                batch->addTag(known(6), 1);
                Log log;
                log.flush(*batch);
                // Both pairs were stored before. For 5 the removal came last and takes effect; for
                // 6 the addition came last, and as the list already holds 6 there is nothing to
                // report. Applying both changes of a pair would log a needless removal of 6.
                EXPECT_EQ(log.m_lines, (std::vector<std::string> {"v-5"}));
                EXPECT_EQ(space.valuesOf(1), (std::vector<std::uint64_t> {6, 7}));
            }
            {
                SCOPED_TRACE("an empty slot names nothing stored: its removal only takes back its addition");
                TagSpace space;
                auto batch = space.index().getBatchOperation();
                UniqueAddress s;
                // With no addition queued for this slot there is nothing to take back, and since
                // the slot has no value there is no stored pair to name either. The call therefore
                // queues nothing and the batch stays empty.
                batch->removeTag(slot(s), 1);
                EXPECT_TRUE(batch->empty());
                batch->addTag(slot(s), 1);
                EXPECT_TRUE(batch->hasAddition(slot(s)));
                batch->removeTag(slot(s), 1);
                EXPECT_TRUE(batch->empty());
                EXPECT_FALSE(batch->hasAddition(slot(s)));
            }
            {
                SCOPED_TRACE("new key, a repeated pair, a value already held");
                TagSpace space;
                auto batch = space.index().getBatchOperation();
                batch->addTag(known(5), 1);
                batch->addTag(known(5), 1);
                Log log;
                auto r = log.flush(*batch);
                EXPECT_EQ(log.m_lines, (std::vector<std::string> {"k+1", "v+5"}));
                EXPECT_EQ(r.m_balance, 1u);
                EXPECT_EQ(r.m_inserted, 1u);
                EXPECT_EQ(space.valuesOf(1), (std::vector<std::uint64_t> {5}));
                log.m_lines.clear();
                batch->addTag(known(5), 1);
                r = log.flush(*batch);
                EXPECT_TRUE(log.m_lines.empty());
                // The balance is not the number of values inserted: here it is 1 although the
                // value was already held and m_inserted is 0. In the first flush the pair queued
                // twice counted once in both.
                EXPECT_EQ(r.m_balance, 1u);
                EXPECT_EQ(r.m_inserted, 0u);
            }
            {
                SCOPED_TRACE("removing the last value erases the key; a key without entry is passed over");
                TagSpace space;
                auto batch = space.index().getBatchOperation();
                batch->addTag(known(5), 1);
                batch->addTag(known(6), 1);
                batch->flush(nullptr, nullptr, nullptr, nullptr);
                auto cached = space.index().tryGetExistingInvertedList(1);
                // The address is taken while the list exists and the handle is let go before the
                // flush. Looking the address up in the cache afterwards then shows that the erased
                // list is gone from there, in addition to its key being gone from the index.
                const std::uint64_t old_address = bindex::storageAddress(cached->getAddress());
                cached.reset();
                batch->removeTag(known(5), 1);
                batch->removeTag(known(6), 1);
                batch->removeTag(known(7), 2);
                Log log;
                const auto r = log.flush(*batch);
                EXPECT_EQ(log.m_lines, (std::vector<std::string> {"v-5", "v-6", "k-1"}));
                // The balance is an unsigned 32-bit number, so a net decrease wraps: -2 is held as
                // 4294967294. A caller has to add it with 32-bit wraparound or read it as signed.
                EXPECT_EQ(r.m_balance, std::uint32_t(-2));
                EXPECT_EQ(r.m_removed, 2u);
                EXPECT_EQ(space.index().tryGetExistingInvertedList(1), nullptr);
                EXPECT_EQ(space.m_cache->tryFind<test::PostingList>(old_address), nullptr);
                EXPECT_EQ(space.index().size(), 0u);
            }
            {
                SCOPED_TRACE("emptied sorted vector keeps its key");
                TagSpace space;
                auto batch = space.index().getBatchOperation();
                // Six values take the list past the small forms into the sorted vector. Unlike the
                // two-value list above, it is not deleted when it runs empty, so the log ends
                // without a "k-3" and valuesOf gives an empty vector instead of no result.
                for (std::uint64_t v = 1; v <= 6; ++v) {
                    batch->addTag(known(v), 3);
                }
                batch->flush(nullptr, nullptr, nullptr, nullptr);
                for (std::uint64_t v = 1; v <= 6; ++v) {
                    batch->removeTag(known(v), 3);
                }
                Log log;
                log.flush(*batch);
                EXPECT_EQ(log.m_lines, (std::vector<std::string> {"v-1", "v-2", "v-3", "v-4", "v-5", "v-6"}));
                EXPECT_EQ(space.valuesOf(3), std::vector<std::uint64_t> {});
                EXPECT_EQ(space.index().tryGetExistingInvertedList(3)->getIndexType(), bindex::sorted_vector);
            }
            {
                SCOPED_TRACE("an unfilled slot stays pending; a slot and a known removal do not cancel");
                TagSpace space;
                auto batch = space.index().getBatchOperation();
                UniqueAddress s;
                batch->addTag(slot(s), 1);
                batch->flush(nullptr, nullptr, nullptr, nullptr);
                EXPECT_FALSE(batch->empty());
                // No list and no entry for key 1 may exist yet: a key is entered only once there
                // is a value to put under it, and the pair waits in the batch for a later flush.
                EXPECT_EQ(space.valuesOf(1), std::nullopt);
                s = UniqueAddress(8);
                batch->removeTag(known(8), 1);
                Log log;
                log.flush(*batch);
                // The slot held 8 when the removal of 8 was queued, but the two were matched
                // differently and both stayed queued. The flush does the additions first, so the
                // value goes in, comes out again and takes its key with it, leaving a full add and
                // remove in the log.
                EXPECT_EQ(log.m_lines, (std::vector<std::string> {"k+1", "v+8", "v-8", "k-1"}));
                EXPECT_TRUE(batch->empty());
            }
            {
                SCOPED_TRACE("a value given known and through a filled slot goes in once");
                TagSpace space;
                auto batch = space.index().getBatchOperation();
                UniqueAddress s(4);
                batch->addTag(slot(s), 1);
                batch->addTag(known(4), 1);
                Log log;
                const auto r = log.flush(*batch);
                // The buffer holds two separate pairs here, one by slot and one by value. They
                // become the same (1, 4) only when the flush reads the slot, so the duplicate has
                // to be dropped after that point for v+4 to be logged once.
                EXPECT_EQ(log.m_lines, (std::vector<std::string> {"k+1", "v+4"}));
                EXPECT_EQ(r.m_balance, 1u);
            }
            {
                SCOPED_TRACE("revert drops every pending pair of the value");
                TagSpace space;
                auto batch = space.index().getBatchOperation();
                batch->addTag(known(4), 1);
                batch->removeTag(known(4), 2);
                // The addition is under key 1 and the removal under key 2, so an empty batch
                // afterwards shows that a revert works by value across keys and on both kinds of
                // change.
                batch->revert(UniqueAddress(4));
                EXPECT_TRUE(batch->empty());
                EXPECT_TRUE(batch->assureEmpty());
                batch->addTag(known(5), 1);
                batch->revert(UniqueAddress(4));
                Log log;
                log.flush(*batch);
                EXPECT_EQ(log.m_lines, (std::vector<std::string> {"k+1", "v+5"}));
            }
        }

        TEST(BatchOperationTest, CallbacksComeKeysFirstThenValuesByKeyThenRemovals)
        {
            TagSpace space;
            auto batch = space.index().getBatchOperation();
            batch->addTag(known(1), 20);
            batch->addTag(known(2), 20);
            batch->flush(nullptr, nullptr, nullptr, nullptr);
            // Queued out of key and value order on purpose. Key 20 exists while 10 and 30 are new,
            // so only those two are reported, ascending; then come the values by key: 8 for 10, 3
            // for 20 and 9 for 30; the removals from 20 are last.
            batch->addTag(known(9), 30);
            batch->addTag(known(8), 10);
            batch->addTag(known(7), 10);
            batch->addTag(known(3), 20);
            batch->removeTag(known(1), 20);
            batch->removeTag(known(2), 20);
            batch->removeTag(known(7), 10);
            Log log;
            const auto r = log.flush(*batch);
            // (7, 10) was added and removed before the flush: the removal wins and
            // finds nothing to remove.
            EXPECT_EQ(log.m_lines,
                      (std::vector<std::string> {"k+10", "k+30", "v+8", "v+3", "v+9", "v-1", "v-2"}));
            EXPECT_EQ(r.m_balance, 1u);
            EXPECT_EQ(r.m_inserted, 3u);
            EXPECT_EQ(r.m_removed, 2u);
            // Key 20 goes from {1, 2} to {1, 2, 3} and then to {3}. With removals first the list
            // would have run empty in between, and the key would have been erased and entered
            // again.
            EXPECT_EQ(space.valuesOf(20), (std::vector<std::uint64_t> {3}));
        }

        // Pairs added the way objects are tagged as they are made (each value gets
        // some of the keys in turn, values ascending), with values descending, with
        // pairs shuffled and some added twice, over a few keys and over more than
        // the split by key takes: the flush reports new keys ascending, then each
        // key's values ascending once, and stores exactly the pairs given (seeded).
        TEST(BatchOperationTest, InterleavedKeysFlushAsSortedPairs)
        {
            std::mt19937_64 rng(73);
            for (const std::uint64_t key_count : {1u, 2u, 3u, 8u, 9u, 20u}) {
                for (const int shape : {0, 1, 2}) {
                    SCOPED_TRACE(std::to_string(key_count) + " keys, shape " + std::to_string(shape));
                    std::vector<std::pair<std::uint64_t, std::uint64_t>> pairs;
                    for (std::uint64_t v = 1; v <= 300; ++v) {
                        for (std::uint64_t k = 0; k < key_count; ++k) {
                            if (rng() % 3 != 0) {
                                // Keys far apart and out of their own order of first use.
                                pairs.emplace_back(1 + ((k * 7919) % 97) * 1000, v * 3);
                            }
                        }
                    }
                    if (shape == 1) {
                        std::reverse(pairs.begin(), pairs.end());
                    } else if (shape == 2) {
                        std::shuffle(pairs.begin(), pairs.end(), rng);
                        // The bound is read again on each turn, so the loop also walks into the
                        // copies it appends. With 26 pairs it copies those at 0, 13 and 26, the
                        // last being a copy itself, and stops at 39 with 29 pairs. It ends because
                        // i grows faster than the vector.
                        for (std::size_t i = 0; i < pairs.size(); i += 13) {
                            pairs.push_back(pairs[i]);
                        }
                    }
                    TagSpace space;
                    auto batch = space.index().getBatchOperation();
                    std::map<std::uint64_t, std::set<std::uint64_t>> model;
                    for (const auto &[k, v] : pairs) {
                        batch->addTag(known(v), k);
                        model[k].insert(v);
                    }
                    Log log;
                    const auto r = log.flush(*batch);
                    std::vector<std::string> want;
                    std::size_t total = 0;
                    // Two walks over the same map build the expected log, since the flush reports
                    // all new keys before the first value. The index starts empty, so each key of
                    // the model is new, and total counts distinct pairs, leaving out those added
                    // twice.
                    for (const auto &[k, values] : model) {
                        want.push_back("k+" + std::to_string(k));
                        total += values.size();
                    }
                    for (const auto &[k, values] : model) {
                        for (const std::uint64_t v : values) {
                            want.push_back("v+" + std::to_string(v));
                        }
                    }
                    EXPECT_EQ(log.m_lines, want);
                    EXPECT_EQ(r.m_inserted, total);
                    for (const auto &[k, values] : model) {
                        EXPECT_EQ(space.valuesOf(k), std::vector<std::uint64_t>(values.begin(), values.end())) << k;
                    }
                }
            }
        }

        // Adds and removes of a few pairs in any order, whether stored or not, with
        // flushes at random: the index follows a set where the later change of a
        // pair wins, each flush reports exactly the values it inserted and
        // removed, and hasAddition tells which values the next flush adds.
        TEST(BatchOperationTest, TheLaterChangeOfAPairWinsAgainstAModel)
        {
            std::mt19937_64 rng(58);
            for (int round = 0; round < 60; ++round) {
                SCOPED_TRACE(round);
                TagSpace space;
                auto batch = space.index().getBatchOperation();
                std::set<std::pair<std::uint64_t, std::uint64_t>> stored;
                // Maps each changed pair to its latest change, true for an addition. Overwriting
                // the entry is the whole rule that the later change wins.
                std::map<std::pair<std::uint64_t, std::uint64_t>, bool> pending;
                // Values ascend and go back, so that the buffers leave their vector.
                const std::uint64_t values = 2 + rng() % 5;
                for (int step = 0; step < 80; ++step) {
                    const std::uint64_t choice = rng() % 10;
                    if (choice < 8) {
                        const std::pair<std::uint64_t, std::uint64_t> pair {1 + rng() % 3, 1 + rng() % values};
                        const bool add = choice < 4;
                        if (add) {
                            batch->addTag(known(pair.second), pair.first);
                        } else {
                            batch->removeTag(known(pair.second), pair.first);
                        }
                        pending[pair] = add;
                    } else {
                        Log log;
                        log.flush(*batch);
                        std::vector<std::string> inserted, removed;
                        // The map is ordered by key and then value, the order in which a flush
                        // reports its values. Only changes that alter the stored set produce a
                        // line: an addition of a held pair or a removal of an absent one leaves
                        // the log alone.
                        for (const auto &[pair, add] : pending) {
                            if (add && stored.insert(pair).second) {
                                inserted.push_back("v+" + std::to_string(pair.second));
                            } else if (!add && stored.erase(pair) != 0) {
                                removed.push_back("v-" + std::to_string(pair.second));
                            }
                        }
                        pending.clear();
                        std::vector<std::string> values_logged;
                        for (const auto &line : log.m_lines) {
                            if (line[0] == 'v') {
                                values_logged.push_back(line);
                            }
                        }
                        // Key lines were filtered out above, and the removals are appended behind
                        // the additions, because a flush finishes all additions before it starts
                        // removing.
                        inserted.insert(inserted.end(), removed.begin(), removed.end());
                        ASSERT_EQ(values_logged, inserted) << step;
                    }
                    for (std::uint64_t v = 1; v <= values; ++v) {
                        // hasAddition is asked for a value without a key, so one pending addition
                        // under any of the three keys is enough. Right after a flush, pending is
                        // empty and the answer has to be false for each value.
                        bool adds = false;
                        for (const auto &[pair, add] : pending) {
                            adds = adds || (add && pair.second == v);
                        }
                        ASSERT_EQ(batch->hasAddition(known(v)), adds) << step << " value " << v;
                    }
                }
                batch->flush(nullptr, nullptr, nullptr, nullptr);
                for (const auto &[pair, add] : pending) {
                    if (add) {
                        stored.insert(pair);
                    } else {
                        stored.erase(pair);
                    }
                }
                for (std::uint64_t key = 1; key <= 3; ++key) {
                    std::vector<std::uint64_t> expected;
                    for (const auto &[k, v] : stored) {
                        if (k == key) {
                            expected.push_back(v);
                        }
                    }
                    const auto got = space.valuesOf(key);
                    // A list that stayed at four values or fewer loses its key when emptied, while
                    // one that grew larger keeps an empty entry. This model does not track which
                    // of the two applies, so value_or treats both as holding nothing.
                    ASSERT_EQ(got.value_or(std::vector<std::uint64_t> {}), expected) << "key " << key;
                }
            }
        }

        TEST(BatchOperationTest, HasAdditionSeesSlotsAndReverts)
        {
            TagSpace space;
            auto batch = space.index().getBatchOperation();
            UniqueAddress s;
            batch->addTag(slot(s), 1);
            // A slot pair is found through its slot, before and after it is
            // filled; a known value alone finds known pairs only.
            EXPECT_TRUE(batch->hasAddition({UniqueAddress(9), &s}));
            EXPECT_FALSE(batch->hasAddition(known(9)));
            s = UniqueAddress(9);
            EXPECT_TRUE(batch->hasAddition({UniqueAddress(), &s}));
            EXPECT_FALSE(batch->hasAddition(known(9)));
            batch->addTag(known(4), 2);
            batch->removeTag(known(3), 2);
            EXPECT_TRUE(batch->hasAddition(known(4)));
            EXPECT_FALSE(batch->hasAddition(known(3)));
            batch->revert(UniqueAddress(4));
            EXPECT_FALSE(batch->hasAddition(known(4)));
            // The queued pair refers to s, and s now holds 9, so a revert by value does reach it,
            // though hasAddition(known(9)) does not. Reverts look at the value in the slot;
            // lookups go by the slot itself.
            batch->revertAdditions(UniqueAddress(9));
            EXPECT_FALSE(batch->hasAddition({UniqueAddress(), &s}));
            // A revert of additions keeps the removals.
            batch->addTag(known(5), 1);
            batch->flush(nullptr, nullptr, nullptr, nullptr);
            batch->removeTag(known(5), 1);
            batch->addTag(known(5), 2);
            // Value 5 has a removal queued under key 1 and an addition under key 2. Only the
            // addition is dropped: the log shows the removal and the end of key 1, and key 2 is
            // never created. A full revert would have lost both.
            batch->revertAdditions(UniqueAddress(5));
            Log log;
            log.flush(*batch);
            EXPECT_EQ(log.m_lines, (std::vector<std::string> {"v-5", "k-1"}));
            EXPECT_EQ(space.valuesOf(2), std::nullopt);
        }

        TEST(BatchOperationTest, HandlesShareOrSeparateBatches)
        {
            TagSpace space;
            // A default-made handle has no batch behind it. It must count as empty and accept
            // clear and reset, so that callers need no null check around them.
            ShortIndex::BatchOperationBuilder none;
            EXPECT_TRUE(!none);
            EXPECT_TRUE(none.empty());
            EXPECT_TRUE(none.assureEmpty());
            none.clear();
            none.reset();

            auto a = space.index().beginBatchUpdate();
            auto b = space.index().beginBatchUpdate();
            // Copying a handle shares its batch, while each beginBatchUpdate starts a separate
            // one. That is why the pair added through a is visible in a2 and not in b.
            auto a2 = a;
            a->addTag(known(1), 1);
            EXPECT_FALSE(a2.empty());
            EXPECT_TRUE(b.empty());
            // Resetting one handle also discards what is queued in the shared batch: a still has
            // its batch afterwards, but the pair added through it is gone. Code that only wants to
            // let go of a copy must not use reset for that.
            a2.reset();
            EXPECT_TRUE(!a2);
            EXPECT_TRUE(a.empty());
            EXPECT_TRUE(static_cast<bool>(a));
        }

        TEST(BatchOperationTest, AnEmptyFlushReturnsZeroCounters)
        {
            TagSpace space;
            // The batch is a temporary that ends with this statement; the result is returned by
            // value and can be read after it.
            const auto zero = space.index().getBatchOperation()->flush(nullptr, nullptr, nullptr, nullptr);
            EXPECT_EQ(zero.m_balance + zero.m_inserted + zero.m_removed, 0u);
            EXPECT_EQ(space.index().size(), 0u);
        }

        // Leaf factory that keeps what it is given.
        struct Collect : FT_IteratorFactory<UniqueAddress>
        {
            std::vector<std::unique_ptr<IteratorType>> m_items;
            // Takes ownership of the leaf, so the test can examine the iterator after addIterator
            // has returned. release is overridden only to satisfy the interface and hands out
            // nothing.
            void add(std::unique_ptr<IteratorType> &&it) override { m_items.push_back(std::move(it)); }
            std::unique_ptr<IteratorType> release(int, bool) override { return {}; }
            void clear() override { m_items.clear(); }
        };

        TEST(FT_BaseIndexTest, MakeAndAddIterator)
        {
            TagSpace space;
            auto batch = space.index().getBatchOperation();
            batch->addTag(known(3), 7);
            batch->addTag(known(5), 7);
            batch->flush(nullptr, nullptr, nullptr, nullptr);

            // Key 8 has no entry. makeIterator answers with null, and addIterator answers with
            // false and must leave the factory untouched, so a caller can tell a missing key from
            // an added leaf.
            EXPECT_EQ(space.index().makeIterator(8, 1), nullptr);
            Collect factory;
            EXPECT_FALSE(space.index().addIterator(factory, 8));
            EXPECT_TRUE(factory.m_items.empty());

            auto forward = space.index().makeIterator(7, 1);
            ASSERT_NE(forward, nullptr);
            EXPECT_EQ(forward->getDirection(), 1);
            EXPECT_EQ(forward->getKey(), UniqueAddress(3));
            EXPECT_TRUE(space.index().addIterator(factory, 7));
            ASSERT_EQ(factory.m_items.size(), 1u);
            // The factory stores leaves through their base type, so a cast is needed to read
            // direction and key. addIterator makes a leaf that runs backwards, starting at the
            // largest value 5, whereas the iterator made with direction 1 started at 3.
            auto *leaf = dynamic_cast<ShortIndex::iterator_t *>(factory.m_items[0].get());
            ASSERT_NE(leaf, nullptr);
            EXPECT_EQ(leaf->getDirection(), -1);
            EXPECT_EQ(leaf->getKey(), UniqueAddress(5));
        }

        // Random batches against a model of key -> values, with lists crossing every
        // form and shrinking back, and a reopen over a fresh cache after each flush.
        TEST(BatchOperationTest, ModelOfRandomBatches)
        {
            TagSpace space;
            std::mt19937_64 rng(18);
            std::map<std::uint64_t, std::set<std::uint64_t>> model;
            // Keys whose list once reached form 5 or 6 keep their entry when emptied.
            std::set<std::uint64_t> large;
            auto batch = space.index().getBatchOperation();
            // The batch keeps pointers to these slots, so each is allocated on its own: growing
            // the vector moves the unique_ptr objects but not the addresses they own.
            std::vector<std::unique_ptr<UniqueAddress>> slots;
            struct Pending
            {
                bool m_add;
                std::uint64_t m_key;
                std::uint64_t m_value;
            };
            // One step per round, repeated four times in 44 rounds. Each key scales it by its own
            // number modulo 80, so a target of 30 aims the six keys at 30, 60, 10, 40, 70 and 20
            // values. The zeros drain lists that were large just before.
            const std::vector<std::uint64_t> targets = {1, 3, 6, 30, 70, 2, 0, 4, 50, 1, 0};
            for (int round = 0; round < 44; ++round) {
                const std::uint64_t target = targets[round % targets.size()];
                std::vector<Pending> pending;
                std::vector<std::pair<UniqueAddress *, std::uint64_t>> fill_later;
                std::set<std::uint64_t> reverted;
                for (std::uint64_t key = 1; key <= 6; ++key) {
                    const std::uint64_t want = (target * key) % 80;
                    std::set<std::uint64_t> current = model[key];
                    // Adds up to the target, removes down to it, plus noise.
                    for (int step = 0; step < 90; ++step) {
                        const std::uint64_t v = 1 + rng() % 100;
                        // Below the wanted size three of four steps add, at or above it one of
                        // four does, so the size drifts towards the target without settling.
                        // Adding a value already there changes nothing.
                        const bool add = current.size() < want ? rng() % 4 != 0 : rng() % 4 == 0;
                        if (add) {
                            current.insert(v);
                        } else if (!current.empty()) {
                            auto it = current.begin();
                            std::advance(it, rng() % current.size());
                            current.erase(it);
                        }
                        (void)v;
                    }
                    // Only the difference between the old and the new set is queued. Each pair
                    // thus appears at most once in pending, and shuffling it cannot change the
                    // expected outcome.
                    const auto &before = model[key];
                    for (auto v : current) {
                        if (!before.count(v)) {
                            pending.push_back({true, key, v});
                        }
                    }
                    for (auto v : before) {
                        if (!current.count(v)) {
                            pending.push_back({false, key, v});
                        }
                    }
                }
                std::shuffle(pending.begin(), pending.end(), rng);
                std::vector<std::pair<bool, std::pair<std::uint64_t, std::uint64_t>>> applied;
                for (const auto &p : pending) {
                    // Some additions come through slots filled before the flush.
                    Value value = known(p.m_value);
                    if (p.m_add && rng() % 3 == 0) {
                        slots.push_back(std::make_unique<UniqueAddress>());
                        value = slot(*slots.back());
                        fill_later.emplace_back(slots.back().get(), p.m_value);
                    }
                    // A cancelled pair first: the opposite change, then the change itself.
                    if (rng() % 5 == 0 && value.second == nullptr) {
                        if (p.m_add) {
                            batch->removeTag(value, p.m_key);
                            batch->addTag(value, p.m_key);
                        } else {
                            batch->addTag(value, p.m_key);
                            batch->removeTag(value, p.m_key);
                        }
                    }
                    if (p.m_add) {
                        batch->addTag(value, p.m_key);
                    } else {
                        batch->removeTag(value, p.m_key);
                    }
                }
                // A reverted value: none of its pairs apply.
                if (!pending.empty() && rng() % 2 == 0) {
                    const std::uint64_t v = pending[rng() % pending.size()].m_value;
                    // Runs before the slots are filled below. The revert has to be remembered
                    // until the drain, so that an addition whose slot receives the same value
                    // afterwards is dropped as well.
                    batch->revert(UniqueAddress(v));
                    reverted.insert(v);
                }
                for (auto &[s, v] : fill_later) {
                    *s = UniqueAddress(v);
                }
                // The expected callbacks: keys added, values added by key, values removed
                // by key each followed by its key when the list fell back to empty.
                std::vector<std::string> expected_keys;
                std::vector<std::string> expected_adds;
                std::vector<std::string> expected_removes;
                std::map<std::uint64_t, std::set<std::uint64_t>> adds, removes;
                for (const auto &p : pending) {
                    if (reverted.count(p.m_value)) {
                        continue;
                    }
                    (p.m_add ? adds : removes)[p.m_key].insert(p.m_value);
                }
                // The expected state is built in a copy, because the additions and removals are
                // replayed on it in the order of the flush while model keeps the state before it.
                auto next = model;
                for (auto &[key, values] : adds) {
                    // Asks the index and not the model whether the key is new. A key whose large
                    // list was emptied has no values in the model but still has its entry, so no
                    // "k+" line is due for it.
                    if (!space.index().tryGetExistingInvertedList(key)) {
                        expected_keys.push_back("k+" + std::to_string(key));
                    }
                    for (auto v : values) {
                        expected_adds.push_back("v+" + std::to_string(v));
                        next[key].insert(v);
                    }
                    // Measured after the additions and before the removals, as the flush works. A
                    // list of 4 that gains one value and loses another passes through 5, so it
                    // keeps its entry from then on even though it ends at 4.
                    if (next[key].size() > 4) {
                        large.insert(key);
                    }
                }
                for (auto &[key, values] : removes) {
                    for (auto v : values) {
                        expected_removes.push_back("v-" + std::to_string(v));
                        next[key].erase(v);
                    }
                    if (next[key].empty() && !large.count(key)) {
                        expected_removes.push_back("k-" + std::to_string(key));
                    }
                }
                Log log;
                log.flush(*batch);
                std::vector<std::string> expected = expected_keys;
                expected.insert(expected.end(), expected_adds.begin(), expected_adds.end());
                expected.insert(expected.end(), expected_removes.begin(), expected_removes.end());
                ASSERT_EQ(log.m_lines, expected) << round;
                model = next;
                // The first pass reads through the index that did the flush, the second through a
                // reopened one, so a change that reached only the cached state fails in pass 1.
                // The batch has to be fetched again after each reopen, as the index it came from
                // has been replaced.
                for (int pass = 0; pass < 2; ++pass) {
                    for (std::uint64_t key = 1; key <= 6; ++key) {
                        const auto &values = model[key];
                        const auto got = space.valuesOf(key);
                        if (values.empty() && !large.count(key)) {
                            ASSERT_EQ(got, std::nullopt) << round << " key " << key;
                        } else {
                            ASSERT_EQ(got, std::vector<std::uint64_t>(values.begin(), values.end()))
                                << round << " key " << key << " pass " << pass;
                        }
                    }
                    space.reopen();
                    batch = space.index().getBatchOperation();
                }
            }
            // Guards the test itself: if no list had ever passed 4 values, the branches for keys
            // kept with an empty list would never have run.
            EXPECT_FALSE(large.empty());
        }

    }
}

namespace tvx
{
    namespace
    {
        using test::TagSpace;

        // A value callback that fails once a list has grown to a new place: the entry
        // must still name the list's current record, or a reopen reads the freed one.
        TEST(BatchOperationTest, AThrowingCallbackLeavesTheEntryOnTheListsRecord)
        {
            TagSpace space;
            auto batch = space.index().getBatchOperation();
            for (std::uint64_t v = 1; v <= 5; ++v) {
                batch->addTag({UniqueAddress(v), nullptr}, 1);
            }
            batch->flush(nullptr, nullptr, nullptr, nullptr);
            // Confirms the starting form, since the case depends on a list that has to grow out of
            // its sorted vector once 35 more values arrive.
            ASSERT_EQ(space.index().tryGetExistingInvertedList(1)->getIndexType(), bindex::sorted_vector);
            for (std::uint64_t v = 6; v <= 40; ++v) {
                batch->addTag({UniqueAddress(v), nullptr}, 1);
            }
            std::function<void(UniqueAddress)> failing = [](UniqueAddress) { throw std::runtime_error("callback"); };
            EXPECT_THROW(batch->flush(&failing, nullptr, nullptr, nullptr), std::runtime_error);
            const auto held = space.valuesOf(1);
            ASSERT_TRUE(held);
            // The callback threw on its first call, for value 6, yet 6 is the last value held. So
            // values go into the list before they are reported, and 7 to 40 were never inserted.
            EXPECT_EQ(held->back(), 6u);
            space.reopen();
            EXPECT_EQ(space.valuesOf(1), held);
        }
    }
}

namespace tvx
{
    namespace
    {
        using test::TagSpace;

        // Every entry of the index as (key, reference), ascending.
        std::vector<std::pair<std::uint64_t, std::uint64_t>> entriesOf(const test::ShortIndex &index)
        {
            // Reads the raw references instead of the lists behind them, so an entry with the null
            // reference is seen as 0 without an attempt to open it.
            std::vector<std::pair<std::uint64_t, std::uint64_t>> out;
            for (auto it = index.begin(); !it.isEnd(); ++it) {
                const auto entry = *it;
                out.emplace_back(std::uint64_t(entry.m_key), static_cast<std::uint64_t>(entry.m_value));
            }
            return out;
        }

        // A callback failing inside the addition phase: keys it entered that got no value
        // must not stay behind with the null reference, and every key reported added
        // whose entry went is reported removed.
        TEST(BatchOperationTest, AFailedAdditionLeavesNoKeyWithoutList)
        {
            struct Case
            {
                const char *m_name;
                int m_key_fails_at;   // n-th key-added call throws (0: never)
                int m_value_fails_at; // n-th value-added call throws (0: never)
                // Keys that must still have an entry after the failed flush, ascending as
                // entriesOf returns them. Key 2 is in each case because its list was there before.
                std::vector<std::uint64_t> m_kept;
                std::vector<std::string> m_removed;
            };
            // Key 2 exists already; 1, 3, 4, 5 are new, two values each.
            const std::vector<Case> cases = {
                {"first key callback", 1, 0, {2}, {}},
                {"third key callback", 3, 0, {2}, {"k-1", "k-3"}},
                {"first value callback", 0, 1, {2}, {"k-1", "k-3", "k-4", "k-5"}},
                {"value callback of the third key", 0, 5, {1, 2}, {"k-3", "k-4", "k-5"}},
            };
            // New keys are reported in the order 1, 3, 4, 5. In the second case the third report
            // is for key 4: 1 and 3 were announced and must be withdrawn, 4 was not. In the last
            // case value calls 1 to 4 cover keys 1 and 2, and the fifth fails in key 3, so 3, 4
            // and 5 go.
            for (const Case &c : cases) {
                SCOPED_TRACE(c.m_name);
                TagSpace space;
                auto batch = space.index().getBatchOperation();
                batch->addTag({UniqueAddress(100), nullptr}, 2);
                batch->flush(nullptr, nullptr, nullptr, nullptr);
                for (std::uint64_t key : {1, 2, 3, 4, 5}) {
                    batch->addTag({UniqueAddress(10 * key + 1), nullptr}, key);
                    batch->addTag({UniqueAddress(10 * key + 2), nullptr}, key);
                }
                int key_calls = 0, value_calls = 0;
                std::vector<std::string> removed;
                std::function<void(TagAddress)> key_added = [&](TagAddress) {
                    if (++key_calls == c.m_key_fails_at) {
                        throw std::runtime_error("key");
                    }
                };
                std::function<void(UniqueAddress)> value_added = [&](UniqueAddress) {
                    if (++value_calls == c.m_value_fails_at) {
                        throw std::runtime_error("value");
                    }
                };
                std::function<void(TagAddress)> key_removed = [&](TagAddress k) {
                    removed.push_back("k-" + std::to_string(std::uint64_t(k)));
                };
                EXPECT_THROW(batch->flush(&value_added, nullptr, &key_added, &key_removed), std::runtime_error);
                EXPECT_EQ(removed, c.m_removed);
                for (int pass = 0; pass < 2; ++pass) {
                    std::vector<std::uint64_t> keys;
                    for (auto [key, reference] : entriesOf(space.index())) {
                        // A zero reference would be an entry entered for a key that never got its
                        // list. The second pass repeats the check after a reopen, where such an
                        // entry would have come back from storage.
                        EXPECT_NE(reference, 0u) << "key " << key;
                        keys.push_back(key);
                    }
                    EXPECT_EQ(keys, c.m_kept);
                    space.reopen();
                }
                // The same keys flush cleanly afterwards.
                batch = space.index().getBatchOperation();
                for (std::uint64_t key : {1, 2, 3, 4, 5}) {
                    batch->addTag({UniqueAddress(10 * key + 3), nullptr}, key);
                }
                batch->flush(nullptr, nullptr, nullptr, nullptr);
                EXPECT_EQ(entriesOf(space.index()).size(), 5u);
            }
        }
    }
}

namespace tvx
{
    namespace
    {
        using test::TagSpace;

        // A value-removed callback failing part-way: whatever form the list shrank to,
        // the key's entry names it (or is gone with it), before and after a reopen.
        TEST(BatchOperationTest, AFailedRemovalLeavesTheEntryOnTheList)
        {
            // Sizes 1 to 4 are the small lists that vanish when emptied, 5 and 6 lie just past
            // them, and 49 and 50 lie in the largest form. The different failing calls stop the
            // shrinking at different forms on the way down.
            for (std::uint64_t size : {1, 2, 3, 4, 5, 6, 49, 50}) {
                for (int fails_at : {1, 2, 3}) {
                    SCOPED_TRACE("size " + std::to_string(size) + " fails at " + std::to_string(fails_at));
                    TagSpace space;
                    auto batch = space.index().getBatchOperation();
                    for (std::uint64_t v = 1; v <= size; ++v) {
                        batch->addTag({UniqueAddress(v), nullptr}, 1);
                        batch->addTag({UniqueAddress(v), nullptr}, 2);
                    }
                    batch->flush(nullptr, nullptr, nullptr, nullptr);
                    for (std::uint64_t v = 1; v <= size; ++v) {
                        batch->removeTag({UniqueAddress(v), nullptr}, 1);
                    }
                    int calls = 0;
                    // Size 1 makes one call and size 2 makes two, so with a later failing call the
                    // flush completes. That is why it runs in a plain try block rather than under
                    // EXPECT_THROW.
                    std::function<void(UniqueAddress)> failing = [&](UniqueAddress) {
                        if (++calls == fails_at) {
                            throw std::runtime_error("callback");
                        }
                    };
                    try {
                        batch->flush(nullptr, &failing, nullptr, nullptr);
                    } catch (const std::runtime_error &) {
                    }
                    const auto held = space.valuesOf(1);
                    if (held) {
                        // A small list either still has values or has lost its entry; an entry
                        // with nothing in it is accepted only from size 5 up.
                        EXPECT_FALSE(held->empty() && size <= 4) << "an emptied small list keeps its entry";
                    }
                    space.reopen();
                    EXPECT_EQ(space.valuesOf(1), held);
                    // Key 2 holds the same values but is not part of the failing batch, so its
                    // size shows whether the removal disturbed a neighbouring list.
                    EXPECT_EQ(space.valuesOf(2)->size(), size);
                }
            }
        }
    }
}

namespace tvx
{
    namespace
    {
        using test::TagSpace;

        // A value reaching into the form bits cannot stand alone in a list's reference,
        // so a list must never take it: left to shrink to it, the entry would keep
        // naming the freed record of the larger form.
        TEST(BatchOperationTest, AValueReachingTheFormBitsIsRefusedBeforeAnyChange)
        {
            // Sets bit 60 above a small number. The reference of a one-value list is the value
            // itself with the form kept in its upper bits, so this value could not be told apart
            // from a form mark.
            const std::uint64_t huge = (1ull << 60) | 7;
            const std::string text = "Invalid posting list address: " + std::to_string(huge) + "\n";
            struct Case
            {
                const char *m_name;
                std::vector<std::uint64_t> m_values;
            };
            // Alone, the value would have to be the reference at once. Next to 3 it would fit in a
            // larger form, but removing 3 later would leave it as the single value, so it must be
            // refused here as well.
            for (const Case &c : std::vector<Case> {{"alone", {huge}}, {"with another", {3, huge}}}) {
                SCOPED_TRACE(c.m_name);
                TagSpace space;
                auto batch = space.index().getBatchOperation();
                batch->addTag({UniqueAddress(1), nullptr}, 2);
                batch->flush(nullptr, nullptr, nullptr, nullptr);
                for (auto v : c.m_values) {
                    batch->addTag({UniqueAddress(v), nullptr}, 1);
                }
                // A valid addition in the same batch. Key 2 must still hold only 1 afterwards,
                // which shows that the values are checked before any list is changed and that the
                // batch is refused as a whole.
                batch->addTag({UniqueAddress(5), nullptr}, 2);
                int key_calls = 0;
                std::function<void(TagAddress)> key_added = [&](TagAddress) { ++key_calls; };
                EXPECT_EQ(test::descOf<InternalException>(
                              [&] { batch->flush(nullptr, nullptr, &key_added, nullptr); }),
                          text);
                EXPECT_EQ(key_calls, 0);
                EXPECT_EQ(space.valuesOf(1), std::nullopt);
                EXPECT_EQ(space.valuesOf(2), (std::vector<std::uint64_t> {1}));
                space.reopen();
                EXPECT_EQ(space.valuesOf(1), std::nullopt);
            }
        }
    }
}

#include "support/TestDRAMSpace.hpp"

namespace tvx
{
    namespace
    {
        using test::TagSpace;

        // A flush whose allocations fail one by one, at each step in turn: whatever it
        // got done, every entry names a readable list holding the old values and some
        // of the new, the same after a reopen, and the next flush completes the batch.
        TEST(BatchOperationTest, AnAllocationFailingAtEachStepLeavesTheIndexSound)
        {
            // Sizes before and after: across forms 1, 2-4, 5-48 and 49+, and new keys.
            const std::vector<std::pair<std::uint64_t, std::uint64_t>> sizes = {
                {1, 2}, {2, 5}, {4, 49}, {5, 30}, {48, 60}, {0, 1}, {0, 3}, {0, 50}};
            // Makes the values of a key for positions from up to, but not including, to. For key 2
            // going from 2 to 5 it gives 2003, 2004 and 2005. They ascend, and the factor 1000
            // keeps the keys from sharing values.
            auto values = [](std::uint64_t key, std::uint64_t from, std::uint64_t to) {
                std::vector<std::uint64_t> out;
                for (std::uint64_t i = from; i < to; ++i) {
                    out.push_back(key * 1000 + i + 1);
                }
                return out;
            };
            bool completed = false;
            std::size_t failed = 0;
            for (std::size_t step = 0; !completed; ++step) {
                SCOPED_TRACE("failing request " + std::to_string(step));
                // The loop ends only when a flush gets through. This bound turns a flush that
                // never completes into a test failure instead of an endless run.
                ASSERT_LT(step, 1000u);
                // Each step starts from a new allocator and space, so the flush makes the same
                // requests again and only the failing one moves on. The test keeps its share of
                // the allocator to switch the failure on and off.
                auto allocator = std::make_shared<test::TestDRAMAllocator>(TagSpace::PAGE);
                TagSpace space(0x1234, allocator);
                auto batch = space.index().getBatchOperation();
                for (std::uint64_t key = 1; key <= sizes.size(); ++key) {
                    for (auto v : values(key, 0, sizes[key - 1].first)) {
                        batch->addTag({UniqueAddress(v), nullptr}, key);
                    }
                }
                batch->flush(nullptr, nullptr, nullptr, nullptr);
                for (std::uint64_t key = 1; key <= sizes.size(); ++key) {
                    for (auto v : values(key, sizes[key - 1].first, sizes[key - 1].second)) {
                        batch->addTag({UniqueAddress(v), nullptr}, key);
                    }
                }
                // Set only after the first flush, and counted from the requests made so far: with
                // 12 behind it, step 3 makes the fourth request of the flush fail. When step goes
                // past the last request the flush needs, it completes and the loop ends.
                allocator->m_fail_request = allocator->m_requests.size() + step;
                try {
                    batch->flush(nullptr, nullptr, nullptr, nullptr);
                    completed = true;
                } catch (const std::exception &) {
                    ++failed;
                }
                // Turned off before the index is read, reopened and flushed again, since a failure
                // in those parts would say nothing about the flush under test.
                allocator->m_fail_request.reset();
                std::vector<std::optional<std::vector<std::uint64_t>>> held;
                for (std::uint64_t key = 1; key <= sizes.size(); ++key) {
                    held.push_back(space.valuesOf(key));
                    const auto &got = held.back();
                    const auto before = values(key, 0, sizes[key - 1].first);
                    const auto after = values(key, 0, sizes[key - 1].second);
                    // Only keys 6 to 8, which start without values, may have no entry. For the
                    // other keys a missing list would mean that stored values were lost.
                    if (!got) {
                        EXPECT_TRUE(before.empty()) << "key " << key;
                        continue;
                    }
                    EXPECT_FALSE(got->empty()) << "key " << key;
                    // std::includes needs both ranges ascending. Together with the next check it
                    // brackets the list: for key 3, growing from 4 to 49 values, 3001 to 3004 must
                    // be present and nothing outside 3001 to 3049 may be.
                    EXPECT_TRUE(std::includes(got->begin(), got->end(), before.begin(), before.end())) << "key " << key;
                    EXPECT_TRUE(std::includes(after.begin(), after.end(), got->begin(), got->end())) << "key " << key;
                    if (completed) {
                        EXPECT_EQ(*got, after) << "key " << key;
                    }
                }
                space.reopen();
                for (std::uint64_t key = 1; key <= sizes.size(); ++key) {
                    // Compares the optional results, so a key that was absent before the reopen
                    // has to be absent after it too, and not come back with an empty list.
                    EXPECT_EQ(space.valuesOf(key), held[key - 1]) << "key " << key;
                }
                // The pairs the failed flush took are gone; queued again, they complete it.
                batch = space.index().getBatchOperation();
                for (std::uint64_t key = 1; key <= sizes.size(); ++key) {
                    // Queues from position 0 and so includes values that are already stored. Those
                    // are passed over, which lets the same batch complete the index wherever the
                    // failed flush stopped.
                    for (auto v : values(key, 0, sizes[key - 1].second)) {
                        batch->addTag({UniqueAddress(v), nullptr}, key);
                    }
                }
                batch->flush(nullptr, nullptr, nullptr, nullptr);
                for (std::uint64_t key = 1; key <= sizes.size(); ++key) {
                    EXPECT_EQ(space.valuesOf(key), values(key, 0, sizes[key - 1].second)) << "key " << key;
                }
            }
            // If the injected failure never took effect, the first flush would complete and the
            // loop would end having tested nothing. More than three failed steps show that the
            // failure reached the flush.
            EXPECT_GT(failed, 3u);
        }
    }
}
