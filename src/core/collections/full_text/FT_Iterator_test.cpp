/*
 * Checks the defaults that FT_Iterator and FT_IteratorBase give to query iterators, using a leaf
 * over a sorted vector. The leaf's position is an index into that vector; steps and joins move the
 * index, and drain reads keys off through next until the end. Hooks on the leaf log who computed a
 * distance, record the direction asked of beginTyped and make the serial type fail on demand, so a
 * test can see which virtual call a default made. UIDs come from a counter shared by the whole
 * process, so the tests on them compare differences or run in a process of their own.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <ostream>
#include <set>
#include <stdexcept>
#include <thread>

#include "core/collections/full_text/FT_Iterator.hpp"
#include "support/expect_throw.hpp"

namespace tvx
{
    namespace
    {

        using serial::Buffer;

        // Who computed a distance, and against what.
        struct DistanceCall
        {
            const FT_IteratorBase *self;
            const FT_IteratorBase *other;
        };

        // A leaf over ascending keys that only the defaults of the interface are judged
        // by: every operation of its own is the plainest one that keeps the contract.
        class KeysIterator : public FT_Iterator<UniqueAddress>
        {
        public:
            using FT_Iterator::getKey;

            // The keys must come sorted ascending, since join bisects them.
            KeysIterator(std::vector<std::uint64_t> keys, int direction, std::uint16_t serial_type = 1)
                : m_keys(std::move(keys))
                , m_direction(direction)
                , m_serial_type(serial_type)
            {
                rewind();
            }
            // Draws nothing from the UID counter; beginTyped uses it to give a copy its source's
            // UID.
            KeysIterator(std::uint64_t uid, std::vector<std::uint64_t> keys, int direction, std::uint16_t serial_type)
                : FT_Iterator(uid)
                , m_keys(std::move(keys))
                , m_direction(direction)
                , m_serial_type(serial_type)
            {
                rewind();
            }

            // Null logs nothing. Two leaves pointed at one log show which of them was asked.
            std::vector<DistanceCall> *m_distance_log = nullptr;
            // Makes getSerialTypeId throw, so a test can see the failure pass through isSimple.
            bool m_type_fails = false;
            // Mutable because beginTyped is const; 0 means that no copy was asked for yet.
            mutable int m_begun_direction = 0;

            // Both sides count as the end: steps down run out at -1, steps up at size().
            bool isEnd() const override { return m_pos < 0 || m_pos >= size(); }
            // Steps down whatever m_direction is: a leaf begun upwards on {1, 2, 3} stands on 1
            // and is at its end after one next.
            void next(void *out) override
            {
                // The key is read before the step, because after the last step there is none to
                // read.
                if (out) {
                    *static_cast<UniqueAddress *>(out) = getKey();
                }
                --(*this);
            }
            const std::type_info &typeId() const override { return typeid(*this); }
            std::ostream &dump(std::ostream &os) const override { return os << "KEYS"; }
            void getSignature(Buffer &signature) const override { serial::getSignature(*this, signature); }
            double compareToImpl(const FT_IteratorBase &other) const override
            {
                if (m_distance_log) {
                    m_distance_log->push_back({this, &other});
                }
                return 0.25;
            }
            UniqueAddress getKey() const override { return UniqueAddress(m_keys[static_cast<std::size_t>(m_pos)]); }
            // Stops at size(), so one step down from there is back on the last key, however many
            // steps up were tried.
            void operator++() override { m_pos = m_pos >= size() ? size() : m_pos + 1; }
            void operator--() override { m_pos = m_pos < 0 ? -1 : m_pos - 1; }
            bool join(UniqueAddress key, int direction) override
            {
                // With keys {5, 9}, a join to 7 upwards finds index 1, key 9; downwards
                // upper_bound also gives 1, and the 1 taken off leads to key 5. A join to 3
                // downwards gives -1, the end.
                if (direction > 0) {
                    m_pos = std::lower_bound(m_keys.begin(), m_keys.end(), key.getValue()) - m_keys.begin();
                } else {
                    m_pos = std::upper_bound(m_keys.begin(), m_keys.end(), key.getValue()) - m_keys.begin() - 1;
                }
                return !isEnd();
            }
            void joinBound(UniqueAddress key) override { join(key, m_direction); }
            std::optional<UniqueAddress> peek(UniqueAddress) const override { return std::nullopt; }
            bool isNextKeyDuplicated() const override { return false; }
            std::unique_ptr<FT_Iterator> beginTyped(int direction) const override
            {
                m_begun_direction = direction;
                return std::make_unique<KeysIterator>(getUID(), m_keys, direction, m_serial_type);
            }
            bool limitBy(UniqueAddress) override { return !isEnd(); }
            void stop() override { m_pos = size(); }
            std::uint16_t getSerialTypeId() const override
            {
                if (m_type_fails) {
                    throw std::runtime_error("Not implemented");
                }
                return m_serial_type;
            }
            void serializeFTIterator(Buffer &out) const override
            {
                // One byte for the count, enough for the short lists used here; the keys
                // themselves are not written.
                serial::write(out, static_cast<std::uint8_t>(m_keys.size()));
            }

        private:
            std::vector<std::uint64_t> m_keys;
            int m_direction;
            std::uint16_t m_serial_type;
            // Signed, so that -1 can stand for the place before the first key.
            std::ptrdiff_t m_pos = -1;

            std::ptrdiff_t size() const { return static_cast<std::ptrdiff_t>(m_keys.size()); }
            // An empty list is at its end either way: 0 equals size() upwards, and size() - 1 is
            // -1 downwards.
            void rewind() { m_pos = m_direction > 0 ? 0 : size() - 1; }
        };

        // Leaves the iterator at its end. The keys come out in descending order, as next steps
        // down.
        std::vector<std::uint64_t> drain(FT_Iterator<UniqueAddress> &it)
        {
            std::vector<std::uint64_t> keys;
            while (!it.isEnd()) {
                UniqueAddress key;
                it.next(&key);
                keys.push_back(key.getValue());
            }
            return keys;
        }

        TEST(FT_IteratorUIDDeathTest, FirstIteratorOfAProcessHasUIDOne)
        {
            // Run in a fresh process: other tests in this binary take UIDs first.
            GTEST_FLAG_SET(death_test_style, "threadsafe");
            // The child process reports through its exit code: 0 if its first two iterators took
            // UIDs 1 and 2, otherwise 1.
            EXPECT_EXIT(
                {
                    KeysIterator first({1}, -1);
                    KeysIterator second({1}, -1);
                    std::exit(first.getUID() == 1 && second.getUID() == 2 ? 0 : 1);
                },
                testing::ExitedWithCode(0), "");
        }

        TEST(FT_IteratorUIDTest, UIDsGrowByOneAndCopiesKeepThem)
        {
            KeysIterator a({1, 2}, -1);
            KeysIterator b({1, 2}, -1);
            EXPECT_NE(a.getUID(), 0u);
            EXPECT_EQ(b.getUID(), a.getUID() + 1);
            // The call takes a UID itself, so it returns the one after b's.
            EXPECT_EQ(FT_IteratorBase::nextUID(), b.getUID() + 1);

            // The copy goes through the constructor with a given UID and so takes no new number.
            auto copy = a.beginTyped(1);
            EXPECT_EQ(copy->getUID(), a.getUID());
            KeysIterator given(77, {1}, -1, 1);
            EXPECT_EQ(given.getUID(), 77u);
        }

        TEST(FT_IteratorUIDTest, ThreadsNeverShareAUID)
        {
            constexpr int threads = 8;
            constexpr int per_thread = 2000;
            std::vector<std::vector<std::uint64_t>> taken(threads);
            std::vector<std::thread> workers;
            for (int t = 0; t < threads; ++t) {
                workers.emplace_back([&taken, t] {
                    for (int i = 0; i < per_thread; ++i) {
                        // Each thread appends to a vector of its own, and the outer vector has its
                        // full size before the first thread starts, so no lock is needed.
                        taken[t].push_back(FT_IteratorBase::nextUID());
                    }
                });
            }
            for (auto &worker : workers) {
                worker.join();
            }
            // The set drops repeats, so a UID handed out twice would leave fewer than 8 * 2000 =
            // 16000 entries.
            std::set<std::uint64_t> all;
            for (const auto &uids : taken) {
                all.insert(uids.begin(), uids.end());
            }
            ASSERT_EQ(all.size(), static_cast<std::size_t>(threads * per_thread));
            // No number was left out either: the span from the smallest to the largest UID holds
            // exactly as many values as were taken.
            EXPECT_EQ(*all.rbegin() - *all.begin() + 1, all.size());
        }

        TEST(FT_IteratorTest, FindAnswersForItsOwnUIDOnly)
        {
            KeysIterator it({3}, -1);
            EXPECT_EQ(it.find(it.getUID()), &it);
            EXPECT_EQ(it.find(it.getUID() + 1), nullptr);
            EXPECT_EQ(it.find(0), nullptr);
        }

        TEST(FT_IteratorTest, SkipTable)
        {
            struct Case
            {
                std::size_t n;
                bool result;
                std::vector<std::uint64_t> rest;
            };
            // Two keys remain: 9 (current) and 5.
            const Case cases[] = {
                {0, true, {9, 5}}, {1, true, {5}}, {2, true, {}}, {3, false, {}}, {100, false, {}},
            };
            // Skipping 2 of the 2 keys still returns true although it ends at the end; the third
            // step is the first that finds no key to leave.
            for (const auto &c : cases) {
                KeysIterator it({5, 9}, -1);
                EXPECT_EQ(it.skip(c.n), c.result) << c.n;
                EXPECT_EQ(drain(it), c.rest) << c.n;
            }
            KeysIterator empty({}, -1);
            // Zero steps succeed even at the end, since the end is tested just before a step.
            EXPECT_TRUE(empty.skip(0));
            EXPECT_FALSE(empty.skip(1));
        }

        TEST(FT_IteratorTest, SwapKeyStoresOnlyAChangedKey)
        {
            // Begun downwards, the leaf stands on 8, the key already stored.
            KeysIterator it({4, 8}, -1);
            UniqueAddress stored(8);
            EXPECT_FALSE(it.swapKey(stored));
            EXPECT_EQ(stored, UniqueAddress(8));

            --it;
            EXPECT_TRUE(it.swapKey(stored));
            EXPECT_EQ(stored, UniqueAddress(4));
            // The swap before stored 4, so a second one without a step finds no change.
            EXPECT_FALSE(it.swapKey(stored));

            UniqueAddress copied;
            it.getKey(copied);
            EXPECT_EQ(copied, UniqueAddress(4));
        }

        TEST(FT_IteratorTest, SimpleExactlyForSerialTypesOneAndTwo)
        {
            const std::pair<std::uint16_t, bool> cases[] = {{1, true},  {2, true},  {3, false}, {4, false},
                                                            {5, false}, {6, false}, {0, false}};
            for (auto [type, simple] : cases) {
                KeysIterator it({1}, -1, type);
                EXPECT_EQ(it.isSimple(), simple) << type;
            }
            // Type 1 would answer true, so the exception shows that isSimple neither swallows the
            // failure nor guesses.
            KeysIterator failing({1}, -1, 1);
            failing.m_type_fails = true;
            EXPECT_THROW(failing.isSimple(), std::runtime_error);
        }

        TEST(FT_IteratorTest, TheCompositeSideComputesTheDistance)
        {
            struct Case
            {
                std::uint16_t self_type;
                std::uint16_t other_type;
                bool self_computes;
            };
            const Case cases[] = {
                {1, 2, true},  // both simple: this one
                {3, 1, true},  // this one composite
                {1, 3, false}, // only the other composite: the other, against this one
                {4, 5, true},  // both composite: this one
            };
            for (const auto &c : cases) {
                std::vector<DistanceCall> log;
                KeysIterator self({1}, -1, c.self_type);
                KeysIterator other({1}, -1, c.other_type);
                self.m_distance_log = &log;
                other.m_distance_log = &log;
                // The comparison can be exact: the value is returned as computed, and 0.25 has an
                // exact binary form.
                EXPECT_EQ(self.compareTo(other), 0.25);
                // One entry means that compareTo asked one side and did not ask the other as well.
                ASSERT_EQ(log.size(), 1u);
                EXPECT_EQ(log[0].self, c.self_computes ? &self : &other) << c.self_type << " " << c.other_type;
                EXPECT_EQ(log[0].other, c.self_computes ? &other : &self);
            }
        }

        TEST(FT_IteratorTest, FetchKeysHandsOverTheWholeQueryAscendingInBatches)
        {
            struct Case
            {
                std::vector<std::uint64_t> keys;
                std::size_t batch;
                std::vector<std::vector<std::uint64_t>> calls;
            };
            const Case cases[] = {
                {{5, 7, 9}, 2, {{5, 7}, {9}}},
                {{5, 7, 9}, 3, {{5, 7, 9}}},
                {{5, 7, 9}, 1, {{5}, {7}, {9}}},
                {{5, 7, 9, 11}, 2, {{5, 7}, {9, 11}}},
                {{}, 2, {}},
            };
            // A last batch that is exactly full is handed over after the loop, so {5, 7, 9, 11} in
            // twos makes two calls and no empty third. An empty query makes no call at all.
            for (const auto &c : cases) {
                KeysIterator it(c.keys, -1);
                // The position of the iterator itself does not matter, nor does it move.
                it.skip(1);
                const bool was_end = it.isEnd();
                std::vector<std::vector<std::uint64_t>> calls;
                it.fetchKeys(
                    [&calls](const UniqueAddress *keys, std::size_t count) {
                        // The keys are copied out here because the buffer behind the pointer is
                        // reused for the next batch.
                        std::vector<std::uint64_t> batch;
                        for (std::size_t i = 0; i < count; ++i) {
                            batch.push_back(keys[i].getValue());
                        }
                        calls.push_back(batch);
                    },
                    c.batch);
                EXPECT_EQ(calls, c.calls) << c.keys.size() << "/" << c.batch;
                EXPECT_EQ(it.m_begun_direction, 1);
                EXPECT_EQ(it.isEnd(), was_end);
            }
        }

        TEST(FT_IteratorTest, FetchKeysRefusesAnEmptyBatchAndAnEmptyCallback)
        {
            KeysIterator it({5, 7}, -1);
            // The batch size is refused before the buffer is made or a copy begun.
            EXPECT_EQ(test::descOf<InternalException>([&] { it.fetchKeys([](const UniqueAddress *, std::size_t) {}, 0); }),
                      "fetchKeys needs a batch size of at least 1\n");
            // An empty std::function throws when it is called, here for the remaining batch of two
            // keys; on an empty query it would not be called.
            EXPECT_THROW(it.fetchKeys(nullptr, 4), std::bad_function_call);
        }

        TEST(FT_IteratorTest, DefaultsOfTheTreeWalks)
        {
            KeysIterator it({1, 2}, -1);
            std::vector<std::pair<const FT_Iterator<UniqueAddress> *, int>> visits;
            // A starting depth other than 0 shows that the default passes the depth on unchanged.
            it.scanQueryTree([&visits](const FT_Iterator<UniqueAddress> *node, int depth) { visits.push_back({node, depth}); },
                             3);
            ASSERT_EQ(visits.size(), 1u);
            EXPECT_EQ(visits[0].first, &it);
            EXPECT_EQ(visits[0].second, 3);
            EXPECT_EQ(it.getDepth(), 1u);

            EXPECT_TRUE(it.findBy([&it](const FT_Iterator<UniqueAddress> &node) { return &node == &it; }));
            EXPECT_FALSE(it.findBy([](const FT_Iterator<UniqueAddress> &) { return false; }));

            const FT_Iterator<UniqueAddress> *mutated = nullptr;
            // The two halves of the result differ, so swapping them would show.
            auto result = it.mutateInner([&mutated](FT_Iterator<UniqueAddress> &node) {
                mutated = &node;
                return std::make_pair(true, false);
            });
            EXPECT_EQ(mutated, &it);
            EXPECT_EQ(result, std::make_pair(true, false));

            EXPECT_THROW(it.scanQueryTree(nullptr), std::bad_function_call);
            EXPECT_THROW(it.findBy(nullptr), std::bad_function_call);
            EXPECT_THROW(it.mutateInner(nullptr), std::bad_function_call);
        }

        TEST(FT_IteratorTest, BeginIsABackwardCopyAndDetachKeepsThePosition)
        {
            KeysIterator it({1, 2, 3}, 1);
            // Moves the source to 2, off its first key, to show that the copy does not start from
            // the source's position: it starts at 3 and runs down.
            ++it;
            auto copy = it.begin();
            EXPECT_EQ(it.m_begun_direction, -1);
            EXPECT_EQ(copy->getUID(), it.getUID());
            EXPECT_EQ(drain(dynamic_cast<FT_Iterator<UniqueAddress> &>(*copy)), (std::vector<std::uint64_t>{3, 2, 1}));

            it.detach();
            EXPECT_EQ(it.getKey(), UniqueAddress(2));
            EXPECT_TRUE(it.keyTypeId() == typeid(UniqueAddress));
        }

        TEST(FT_IteratorTest, SerializeWritesTheTypeThenThePayload)
        {
            // The two bytes of the type differ, so the expected 04 before 01 proves the low byte
            // comes first. The 3 after them is the leaf's payload, its number of keys.
            KeysIterator it({1, 2, 3}, -1, 0x0104);
            // The byte already in the buffer must survive: serialize appends.
            Buffer out{std::byte{0xEE}};
            it.serialize(out);
            EXPECT_EQ(out, (Buffer{std::byte{0xEE}, std::byte{0x04}, std::byte{0x01}, std::byte{3}}));

            // The Serializable side reaches the same bytes.
            const serial::Serializable &as_serializable = it;
            Buffer again;
            as_serializable.serialize(again);
            EXPECT_EQ(again, Buffer(out.begin() + 1, out.end()));
        }

    }
}
