/*
 * Tests the page map in three ways: small cases with expectations written by hand, long seeded
 * programs compared step by step with a plain std::map, and lookups running beside a writing
 * thread. Much rests on who owns a lock: one kept in a vector leaves its entry live, while one
 * passed straight to insert dies with the statement and leaves an expired entry. The model applies
 * each operation to both maps and then compares lookups, counts and walks. Its random choices come
 * from one seeded generator, so a failure can be replayed from the seed and step in its trace.
 */
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <utility>
#include <vector>

#include "core/exception/Exceptions.hpp"
#include "core/memory/DP_Lock.hpp"
#include "core/memory/PageMap.hpp"
#include "core/memory/WideLock.hpp"
#include "support/VersionedBench.hpp"
#include "support/expect_throw.hpp"

namespace tvx
{
    namespace
    {

        using test::VersionedBench;

        // Page n begins at n * 4096 in these tests, so page 13 begins at 53248.
        constexpr std::uint64_t PAGE = 4096;

        // A write lock of one page at the state.
        std::shared_ptr<DP_Lock> pageLock(VersionedBench &bench, std::uint64_t page_num, std::uint32_t state_num = 1)
        {
            // A whole multiple of the page size and one page long, so the map keys the lock under
            // page_num with a page count of 1.
            return std::make_shared<DP_Lock>(bench.context(), page_num * PAGE, PAGE,
                                             FlagSet<AccessOptions>(AccessOptions::write), 0, state_num, nullptr);
        }

        struct PageMapTest : ::testing::Test
        {
            // Declared first and so destroyed last: the locks built on its context, and the map
            // that refers to them, go before it.
            VersionedBench m_bench {PAGE};
            PageMap<DP_Lock> m_map {PAGE};
            // Keeps the locks of the map alive.
            std::vector<std::shared_ptr<DP_Lock>> m_held;

            // Neither enters nor holds the lock. Passing the result straight to insert makes an
            // entry that expires at the end of the statement.
            std::shared_ptr<DP_Lock> lock(std::uint64_t page_num, std::uint32_t state_num)
            {
                return pageLock(m_bench, page_num, state_num);
            }

            std::shared_ptr<DP_Lock> add(std::uint64_t page_num, std::uint32_t state_num)
            {
                auto l = lock(page_num, state_num);
                m_map.insert(state_num, l);
                // This reference keeps the entry live even when the caller ignores the result.
                m_held.push_back(l);
                return l;
            }

            // The state of the entry found, or -1.
            long lookup(std::uint64_t page_num, std::uint32_t state_num)
            {
                // A value no test uses as a state: if a hit failed to report its state, the
                // comparison would show 12345.
                std::uint32_t found = 12345;
                auto weak = m_map.find(state_num, page_num, found);
                return weak ? static_cast<long>(found) : -1;
            }
        };

        TEST_F(PageMapTest, NewestVersionNotAboveTheState)
        {
            // Only the first element names the pair type; the list takes its type from it, so the
            // rest can be plain braces.
            for (auto [page, state] : {std::pair<std::uint64_t, std::uint32_t> {5, 3}, {5, 7}, {5, 9}, {6, 4}, {6, 5},
                                       {4, 8}}) {
                add(page, state);
            }
            struct Row
            {
                std::uint64_t page;
                std::uint32_t state;
                long found;
            };
            // Page 5 has versions 3, 7 and 9. It is asked below the first, exactly at each,
            // between them, and far past the last.
            const Row rows[] = {
                {5, 2, -1}, {5, 3, 3}, {5, 6, 3}, {5, 7, 7}, {5, 8, 7}, {5, 9, 9}, {5, 100, 9},
                // Page 6 has entries at states between; page 4 only above.
                {6, 3, -1}, {6, 4, 4}, {6, 99, 5}, {4, 7, -1}, {4, 8, 8}, {3, 50, -1}, {7, 50, -1},
            };
            for (const auto &row : rows) {
                SCOPED_TRACE("page " + std::to_string(row.page) + " state " + std::to_string(row.state));
                EXPECT_EQ(lookup(row.page, row.state), row.found);
                // find and findImpl each probe the table themselves, so both are held to the same
                // row. Calling findImpl without the mutex is fine here, as no other thread uses
                // the map.
                auto *slot = m_map.findImpl(row.page, row.state);
                EXPECT_EQ(slot ? static_cast<long>(slot->m_state_num) : -1L, row.found);
            }
            // A map nothing was ever entered in, asked for the smallest key.
            PageMap<DP_Lock> empty(PAGE);
            EXPECT_EQ(empty.findImpl(0, 0), nullptr);
        }

        TEST_F(PageMapTest, ForEachVisitsLiveLocksInKeyOrder)
        {
            std::vector<std::shared_ptr<DP_Lock>> order;
            // Entered out of order in both page and state, so the order of the walk cannot come
            // from the order of insertion.
            for (auto [page, state] : {std::pair<std::uint64_t, std::uint32_t> {9, 2}, {1, 5}, {9, 1}, {1, 3}, {4, 4}}) {
                add(page, state);
            }
            // This lock dies at once: key (1, 7) counts towards the size but must not be visited.
            m_map.insert(7, lock(1, 7));
            std::vector<std::pair<std::uint64_t, std::uint32_t>> keys;
            // The keys are read from the visited locks themselves, whose address and state match
            // the keys they were entered under.
            m_map.forEach([&](DP_Lock &l) { keys.emplace_back(l.getAddress() / PAGE, l.getStateNum()); });
            EXPECT_EQ(keys, (std::vector<std::pair<std::uint64_t, std::uint32_t>>({{1, 3}, {1, 5}, {4, 4}, {9, 1}, {9, 2}})));
            // Five live entries and the expired one.
            EXPECT_EQ(m_map.size(), 6u);
        }

        TEST_F(PageMapTest, ExpiredEntriesAreFoundAndReported)
        {
            // The temporary was the only strong reference, so the entry at state 4 is expired
            // before the lookup.
            m_map.insert(4, lock(2, 4));
            std::uint32_t found = 0;
            // Asked at 9 to show that an expired entry is found by the same rule as a live one and
            // reports its own state, 4.
            auto weak = m_map.find(9, 2, found);
            ASSERT_TRUE(weak.has_value());
            EXPECT_TRUE(weak->expired());
            EXPECT_EQ(found, 4u);
            int calls = 0;
            m_map.forEach([&](DP_Lock &) { ++calls; });
            EXPECT_EQ(calls, 0);
        }

        TEST_F(PageMapTest, InsertOverwritesAnExistingKey)
        {
            // The first lock stays alive in m_held, so an entry that was not overwritten would
            // show up as a live but different lock.
            add(1, 3);
            auto second = add(1, 3);
            EXPECT_EQ(m_map.size(), 1u);
            std::uint32_t found = 0;
            EXPECT_EQ(m_map.find(3, 1, found)->lock(), second);
        }

        TEST_F(PageMapTest, ReplaceKeepsALiveLockAndEntersOverAnExpiredOne)
        {
            auto live = add(1, 3);
            auto incoming = lock(1, 3);
            // A byte and a dirty range that only the incoming lock has, so that finding them in
            // the live one proves they were moved over.
            incoming->getBuffer()[7] = std::byte {0x5A};
            incoming->setDirty(PAGE + 7, PAGE + 8);
            // The live lock itself comes back, which tells the caller that the incoming one was
            // not entered.
            EXPECT_EQ(m_map.replace(3, incoming, 1), live);
            EXPECT_EQ(live->getBuffer()[7], std::byte {0x5A});
            EXPECT_TRUE(live->isDirty());
            // setDirty was given addresses, while the ranges count from the lock's start: 4103 to
            // 4104 in a lock at 4096 is {7, 8}, with the end left out.
            EXPECT_EQ(live->getDiffRanges().getData(), std::vector<DiffRange::RangeT>({{7, 8}}));
            // The contents are moved, not copied: the incoming lock ends up with no dirty state of
            // its own.
            EXPECT_FALSE(incoming->isDirty());
            EXPECT_TRUE(incoming->getDiffRanges().empty());

            // Expired at once, so replace finds the key but no live lock behind it and must enter
            // the fresh one.
            m_map.insert(5, lock(2, 5));
            auto fresh = lock(2, 5);
            EXPECT_EQ(m_map.replace(5, fresh, 2), nullptr);
            std::uint32_t found = 0;
            EXPECT_EQ(m_map.find(5, 2, found)->lock(), fresh);
            // No entry at all: entered as well.
            auto other = lock(3, 1);
            EXPECT_EQ(m_map.replace(1, other, 3), nullptr);
            EXPECT_EQ(m_map.find(1, 3, found)->lock(), other);
        }

        TEST_F(PageMapTest, EraseByPageIsExactEraseByLockMustFind)
        {
            auto l = add(1, 3);
            // The typed number picks the overload by page. A lookup at 4 would find state 3, but
            // this one removes only the exact key (1, 4), so the entry stays.
            m_map.erase(4, std::uint64_t {1});
            EXPECT_EQ(m_map.size(), 1u);
            // By lock: the entry a lookup at the state finds.
            m_map.erase(4, l);
            // The erasure by lock at 4 has removed the entry at 3, the one a lookup would have
            // found.
            EXPECT_TRUE(m_map.empty());
            // The same call again now finds no entry for the page and must throw.
            EXPECT_EQ(test::descOf<InternalException>([&] { m_map.erase(4, l); }),
                      "Attempt to erase non-existing lock from PageMap\n");
        }

        TEST_F(PageMapTest, ClearExpiredStopsAtTheFirstLiveOrNewerEntry)
        {
            // Page 1 gets states 1 expired, 2 live and 3 expired; page 2 gets 1 and 6, both
            // expired.
            m_map.insert(1, lock(1, 1));
            add(1, 2);
            m_map.insert(3, lock(1, 3));
            m_map.insert(1, lock(2, 1));
            m_map.insert(6, lock(2, 6));
            // On page 1 the clean-up drops state 1 and stops at the live 2, so the expired 3
            // stays. On page 2 it drops 1 and stops at 6, which is above 5.
            m_map.clearExpired(5);
            EXPECT_EQ(lookup(1, 1), -1);
            EXPECT_EQ(lookup(1, 3), 3);
            EXPECT_EQ(lookup(2, 1), -1);
            EXPECT_EQ(lookup(2, 6), 6);
            // Left are (1, 2), (1, 3) and (2, 6).
            EXPECT_EQ(m_map.size(), 3u);
        }

        TEST(PageMapMarkTest, MarkCoveringFindsEveryRangeOverThePage)
        {
            VersionedBench bench(PAGE);
            PageMap<WideLock> map(PAGE);
            // An empty range at address 0. It is entered under the pages of other ranges with
            // their page counts, so its own address and size play no part.
            auto marker = std::make_shared<WideLock>(bench.context(), 0, 0, FlagSet<AccessOptions>(), 0, 0, nullptr,
                                                     nullptr);
            // The lock dies when the lambda returns. What remains is an expired entry whose page
            // count still tells the extent of the range.
            auto wide = [&](std::uint64_t page_num, std::uint64_t size, std::uint32_t state_num) {
                auto l = std::make_shared<WideLock>(bench.context(), page_num * PAGE, size,
                                                    FlagSet<AccessOptions>(AccessOptions::write), 0, state_num,
                                                    nullptr, nullptr);
                map.insert(state_num, l);
            };
            // Expired entries, as the recycler leaves them.
            wide(10, 3 * PAGE, 2);     // pages 10..12
            // The one byte past two pages makes the page count 3.
            wide(13, 2 * PAGE + 1, 2); // pages 13..15
            wide(20, 2 * PAGE, 2);
            // The largest count is 3, so page 14 searches first pages 12 to 14. Only 13 is there,
            // and its range reaches to 15.
            map.markCovering(14, 5, marker);
            map.markCovering(11, 5, marker);
            // Searches 15 to 17, where no range begins: those at 10 and 13 end earlier and the one
            // at 20 begins later, so nothing is marked.
            map.markCovering(17, 5, marker);
            std::uint32_t found = 0;
            EXPECT_EQ(map.find(5, 10, found)->lock(), marker);
            EXPECT_EQ(map.find(5, 13, found)->lock(), marker);
            EXPECT_EQ(found, 5u);
            // The marker was set at 5 beside the old entry, so a lookup at 4 still finds the
            // expired version of state 2.
            EXPECT_EQ(map.find(4, 13, found)->lock(), nullptr);
            EXPECT_EQ(found, 2u);
            // Page 20 was not covered by the pages asked about and keeps its version.
            map.find(5, 20, found);
            EXPECT_EQ(found, 2u);
            // The marker keeps the range's extent: a later change of its last page marks it again.
            map.markCovering(15, 8, marker);
            // Page 15 is covered only if the marker entered at 5 took over the count of 3; with a
            // count of 1 the range would end at page 13 and state 5 would be found.
            map.find(9, 13, found);
            EXPECT_EQ(found, 8u);
        }


        // The map beside a std::map of its keys, as the operations' contracts say,
        // through seeded programs of every operation over some near pages and a few
        // far apart (whose low bits agree), with locks let go along the way.
        class PageMapModel
        {
        public:
            // Few near pages by default, so that the operations often meet the same pages and
            // ranges overlap.
            explicit PageMapModel(unsigned seed, std::uint64_t near_pages = 24)
                : m_rng(seed)
                , m_near_pages(near_pages)
            {
            }

            void run(int steps)
            {
                for (int step = 0; step < steps; ++step) {
                    SCOPED_TRACE("step " + std::to_string(step));
                    change();
                    // Lookups at random keys after each change, most of them unrelated to it, so
                    // that damage to other entries shows early.
                    for (int i = 0; i < 4; ++i) {
                        checkLookup(page(), state());
                    }
                    // Fatal: once the counts differ, later steps would only repeat the failure.
                    ASSERT_EQ(m_map.size(), m_model.size());
                    // The full comparison is costly, so it comes after steps 63, 127 and so on,
                    // and once more at the end.
                    if (step % 64 == 63) {
                        checkAll();
                    }
                }
                checkAll();
            }

        private:
            using Key = std::pair<std::uint64_t, std::uint32_t>;
            struct Entry
            {
                std::weak_ptr<DP_Lock> m_lock;
                std::uint64_t m_page_count;
            };

            VersionedBench m_bench {PAGE};
            PageMap<DP_Lock> m_map {PAGE};
            // Ordered by page and then state: the order forEach promises, and the one that lets
            // upper_bound find the newest version.
            std::map<Key, Entry> m_model;
            std::mt19937_64 m_rng;
            // Each lock is in here once, so taking it out expires its entries in both maps at the
            // same time.
            std::vector<std::shared_ptr<DP_Lock>> m_held;
            // Built from m_bench, which must therefore be declared earlier. It is held as long as
            // the model, so marker entries never expire.
            std::shared_ptr<DP_Lock> m_marker = newLock(0);
            const std::uint64_t m_near_pages;

            // Compares owners rather than locked pointers, so that two expired references of
            // different locks can still be told apart.
            static bool sameOwner(const std::weak_ptr<DP_Lock> &a, const std::weak_ptr<DP_Lock> &b)
            {
                return !a.owner_before(b) && !b.owner_before(a);
            }

            std::uint64_t pick(std::uint64_t n) { return m_rng() % n; }

            // One draw in four gives one of six far pages, from 1 << 20 to 6 << 20; the others lie
            // below m_near_pages.
            std::uint64_t page()
            {
                // Far pages share their low 20 bits with page 0.
                return pick(4) == 0 ? (1 + pick(6)) << 20 : pick(m_near_pages);
            }

            // States 1 to 12, which leaves 0 and 13 for checkAll to ask below and above all
            // entries.
            std::uint32_t state() { return static_cast<std::uint32_t>(1 + pick(12)); }

            std::shared_ptr<DP_Lock> newLock(std::uint64_t page_num)
            {
                // The lock's own state is 1 whatever state it is entered at: the map goes by the
                // state passed to it.
                return pageLock(m_bench, page_num);
            }

            // A lock the test holds (until it lets it go), of a new page or a held one.
            std::shared_ptr<DP_Lock> heldLock()
            {
                // A lock used again is entered at several states, so letting it go expires more
                // than one entry. The emptiness check comes first because pick divides by its
                // argument.
                if (!m_held.empty() && pick(3) == 0) {
                    return m_held[pick(m_held.size())];
                }
                m_held.push_back(newLock(page()));
                return m_held.back();
            }

            const Entry *newest(std::uint64_t page_num, std::uint32_t state_num, std::uint32_t *found = nullptr) const
            {
                // The key before the first one past (page_num, state_num) is the newest not above
                // it, provided it is of the same page. With (5, 7) and (6, 4) entered, asking (6,
                // 3) steps back to (5, 7), another page, so the answer is null.
                auto it = m_model.upper_bound({page_num, state_num});
                if (it == m_model.begin() || (--it)->first.first != page_num) {
                    return nullptr;
                }
                if (found) {
                    *found = it->first.second;
                }
                return &it->second;
            }

            void set(std::uint64_t page_num, std::uint32_t state_num, std::weak_ptr<DP_Lock> lock,
                     std::uint64_t page_count)
            {
                m_model[{page_num, state_num}] = Entry {std::move(lock), page_count};
            }

            void change()
            {
                // Drawn before the choice of operation, though some operations take the page from
                // their lock instead.
                const std::uint64_t p = page();
                const std::uint32_t s = state();
                // Each operation has one chance in twelve, and letting locks go has two, so
                // expired entries keep arising.
                switch (pick(12)) {
                case 0: {
                    auto lock = heldLock();
                    m_map.insert(s, lock);
                    set(lock->getAddress() / PAGE, s, lock, 1);
                    break;
                }
                case 1: {
                    // An entry without a lock (or of a lock of another page), over some pages.
                    std::shared_ptr<DP_Lock> lock = pick(2) ? nullptr : heldLock();
                    // Counts of 1 to 4, independent of any lock's size, give the covering
                    // operations ranges that overlap.
                    const std::uint64_t count = 1 + pick(4);
                    m_map.insert(s, lock, p, count);
                    set(p, s, lock, count);
                    break;
                }
                case 2: {
                    auto lock = newLock(p);
                    // The exact key, unlike newest: an older live version must not take over the
                    // incoming lock's contents.
                    auto it = m_model.find({p, s});
                    // The expected result of replace, live lock or null, is fixed before the call.
                    std::shared_ptr<DP_Lock> live = it == m_model.end() ? nullptr : it->second.m_lock.lock();
                    EXPECT_EQ(m_map.replace(s, lock, p), live);
                    if (!live) {
                        set(p, s, lock, 1);
                        // Entered in the map, so it has to be held like the others. When a live
                        // lock took over, the incoming one simply goes.
                        m_held.push_back(lock);
                    }
                    break;
                }
                case 3:
                    // The key is often absent, in which case both sides must stay as they are.
                    m_map.erase(s, p);
                    m_model.erase({p, s});
                    break;
                case 4: {
                    auto lock = heldLock();
                    std::uint32_t found = 0;
                    // `found` is the state a lookup at s gives, which may be lower than s, and is
                    // the key that must vanish.
                    if (newest(lock->getAddress() / PAGE, s, &found)) {
                        m_map.erase(s, lock);
                        m_model.erase({lock->getAddress() / PAGE, found});
                    } else {
                        EXPECT_EQ(test::descOf<InternalException>([&] { m_map.erase(s, lock); }),
                                  "Attempt to erase non-existing lock from PageMap\n");
                    }
                    break;
                }
                case 5:
                    m_map.markAsMissing(p, s, m_marker);
                    if (newest(p, s)) {
                        set(p, s, m_marker, 1);
                    }
                    break;
                case 6: {
                    m_map.markCovering(p, s, m_marker);
                    // Collected first and written afterwards, so that markers entered on the way
                    // are not themselves examined.
                    std::vector<std::pair<std::uint64_t, std::uint64_t>> covering;
                    for (const auto &[key, entry] : m_model) {
                        const Entry *found = key.first <= p ? newest(key.first, s) : nullptr;
                        // Keeps one entry per page, the one a lookup at s gives. The model
                        // examines all its entries without the map's bound on how far back to
                        // search, so a bound that is too tight shows up as a difference.
                        if (found == &entry && key.first + entry.m_page_count > p) {
                            covering.emplace_back(key.first, entry.m_page_count);
                        }
                    }
                    for (const auto &[first, count] : covering) {
                        set(first, s, m_marker, count);
                    }
                    break;
                }
                case 7: {
                    m_map.markOlderAsMissing(p, s, m_marker);
                    std::uint32_t found = 0;
                    const Entry *entry = newest(p, s, &found);
                    // An entry that already belongs to the marker is left, so its state stays the
                    // older one.
                    if (entry && found < s && !sameOwner(entry->m_lock, m_marker)) {
                        set(p, s, m_marker, 1);
                    }
                    break;
                }
                case 8: {
                    // One to three pages from p, with the end left out.
                    const std::uint64_t end = p + 1 + pick(3);
                    // Spares the live locks of every third first page.
                    auto spared = [](const DP_Lock &, std::uint64_t first) { return first % 3 == 0; };
                    m_map.markOlderCovering(p, end, s, m_marker, spared);
                    std::vector<std::pair<std::uint64_t, std::uint64_t>> covering;
                    for (const auto &[key, entry] : m_model) {
                        std::uint32_t found = 0;
                        const Entry *older = key.first < end ? newest(key.first, s, &found) : nullptr;
                        // Skips entries that a lookup at s would not give, versions written at s
                        // itself, and ranges that end before p.
                        if (older != &entry || found >= s || key.first + entry.m_page_count <= p) {
                            continue;
                        }
                        // An expired entry has no lock to ask about, so it is marked even when its
                        // first page is a multiple of three.
                        if (auto lock = entry.m_lock.lock(); lock && (lock == m_marker || spared(*lock, key.first))) {
                            continue;
                        }
                        covering.emplace_back(key.first, entry.m_page_count);
                    }
                    for (const auto &[first, count] : covering) {
                        set(first, s, m_marker, count);
                    }
                    break;
                }
                case 9: {
                    const bool with_marker = pick(2) == 0;
                    m_map.clearExpired(s, with_marker ? m_marker : nullptr);
                    for (auto it = m_model.begin(); it != m_model.end();) {
                        // After an erasure the next entry of the page becomes its first, so a run
                        // of droppable entries goes one by one. Once one stays, those behind it
                        // are no longer first and stay too.
                        const bool first_of_page = it == m_model.begin() || std::prev(it)->first.first != it->first.first;
                        const bool dropped = it->second.m_lock.expired() ||
                                             (with_marker && sameOwner(it->second.m_lock, m_marker));
                        if (first_of_page && it->first.second <= s && dropped) {
                            it = m_model.erase(it);
                        } else {
                            ++it;
                        }
                    }
                    break;
                }
                default:
                    // Let locks go: their entries expire.
                    for (int i = 0; i < 2 && !m_held.empty(); ++i) {
                        // Only the strong reference goes; the entries remain in both maps and
                        // still have to be found, as expired ones.
                        m_held.erase(m_held.begin() + static_cast<long>(pick(m_held.size())));
                    }
                    break;
                }
            }

            void checkLookup(std::uint64_t page_num, std::uint32_t state_num)
            {
                SCOPED_TRACE("page " + std::to_string(page_num) + " state " + std::to_string(state_num));
                std::uint32_t expected_state = 0;
                const Entry *expected = newest(page_num, state_num, &expected_state);
                // Outside the range of states used, so a miss that wrote to it would be noticed.
                std::uint32_t found = 777;
                auto weak = m_map.find(state_num, page_num, found);
                // Fatal, because the checks further down dereference the results.
                ASSERT_EQ(weak.has_value(), expected != nullptr);
                std::shared_ptr<DP_Lock> lock;
                std::uint64_t page_count = 0;
                std::uint32_t found_lock = 777;
                ASSERT_EQ(m_map.findLock(state_num, page_num, found_lock, lock, &page_count), expected != nullptr);
                auto *slot = m_map.findImpl(page_num, state_num);
                ASSERT_EQ(slot != nullptr, expected != nullptr);
                if (!expected) {
                    EXPECT_EQ(found, 777u);
                    return;
                }
                EXPECT_EQ(found, expected_state);
                EXPECT_EQ(found_lock, expected_state);
                EXPECT_EQ(slot->m_state_num, expected_state);
                // An expired entry must still refer to the right lock, which only its owner can
                // tell.
                EXPECT_TRUE(sameOwner(*weak, expected->m_lock));
                // Null on both sides when the lock is gone.
                EXPECT_EQ(lock, expected->m_lock.lock());
                EXPECT_EQ(page_count, expected->m_page_count);
                EXPECT_EQ(slot->m_entry.m_page_count, expected->m_page_count);
            }

            void checkAll()
            {
                std::vector<const DP_Lock *> expected;
                for (const auto &[key, entry] : m_model) {
                    if (auto lock = entry.m_lock.lock()) {
                        expected.push_back(lock.get());
                    }
                }
                std::vector<const DP_Lock *> visited;
                // The pointers are compared in sequence, so a lock visited twice, left out or out
                // of order fails.
                m_map.forEach([&](DP_Lock &lock) { visited.push_back(&lock); });
                EXPECT_EQ(visited, expected);
                // The lowest and highest far pages, joined below by each near page and the one
                // just past them, which has no entry.
                std::vector<std::uint64_t> pages {0, 1u << 20, 6u << 20};
                for (std::uint64_t p = 0; p <= m_near_pages; ++p) {
                    pages.push_back(p);
                }
                for (std::uint64_t p : pages) {
                    for (std::uint32_t s = 0; s <= 13; ++s) {
                        checkLookup(p, s);
                    }
                }
            }
        };

        TEST(PageMapModelTest, SeededProgramsAgreeWithTheModel)
        {
            // Each seed starts with an empty map and model, so a failing seed can be run alone.
            for (unsigned seed = 1; seed <= 6; ++seed) {
                SCOPED_TRACE("seed " + std::to_string(seed));
                PageMapModel(seed).run(1500);
            }
        }

        // Over hundreds of pages the table grows several times, and erasures and
        // clean-ups move entries within it.
        TEST(PageMapModelTest, SeededProgramsOverManyPagesAgreeWithTheModel)
        {
            for (unsigned seed = 1; seed <= 2; ++seed) {
                SCOPED_TRACE("seed " + std::to_string(seed));
                PageMapModel(seed, 600).run(1500);
            }
        }

        // Lookups under the shared latch while another thread enters and erases
        // entries of the same pages: every lookup finds an entry of its page or
        // none, never a half-made one.
        TEST(PageMapModelTest, LookupsBesideAWriterFindWholeEntries)
        {
            VersionedBench bench {PAGE};
            PageMap<DP_Lock> map {PAGE};
            constexpr std::uint64_t PAGES = 64;
            // Filled before the writer starts and not changed afterwards, so both threads may read
            // it freely. It holds each lock throughout, so an entry found must give a live one.
            std::vector<std::shared_ptr<DP_Lock>> locks;
            for (std::uint64_t p = 0; p < PAGES; ++p) {
                locks.push_back(pageLock(bench, p));
            }
            std::atomic<bool> done = false;
            std::thread writer([&] {
                std::mt19937 rng(7);
                for (int i = 0; i < 20000; ++i) {
                    const std::uint64_t p = rng() % PAGES;
                    // States 1 to 4, so the reader's lookup at 4 can reach each of them.
                    const std::uint32_t s = 1 + rng() % 4;
                    if (rng() % 2) {
                        map.insert(s, locks[p]);
                    } else {
                        map.erase(s, p);
                    }
                }
                done = true;
            });
            // A generator of its own, since std::mt19937 may not be shared between threads without
            // a lock.
            std::mt19937 rng(8);
            while (!done) {
                const std::uint64_t p = rng() % PAGES;
                std::uint32_t found = 0;
                std::shared_ptr<DP_Lock> lock;
                if (map.findLock(4, p, found, lock)) {
                    // An expired or foreign lock would mean that the entry was read while it was
                    // being changed.
                    ASSERT_EQ(lock, locks[p]);
                    ASSERT_TRUE(found >= 1 && found <= 4);
                }
            }
            writer.join();
            // The writer uses 64 pages and 4 states, so no more than 256 keys can exist.
            EXPECT_LE(map.size(), PAGES * 4);
        }

        // Pages whose hashes all fall on the last slots of any small table: their
        // run wraps round to the first slots, so a clean-up that erases entries
        // while it walks the table moves entries from the front to the back
        // behind its walk. Each round lets a different subset of the locks go:
        // every entry live after the clean-up is still found, each expired one
        // is gone, and the count agrees.
        TEST_F(PageMapTest, ACleanUpOverARunWrappingRoundTheTableKeepsEveryLiveEntry)
        {
            // Repeats the mixing of PageHash in PageMap.cpp and has to be changed along with it;
            // otherwise the pages chosen no longer fall together and the test loses its point.
            auto mixed = [](std::uint64_t page_num) {
                const std::uint64_t h = page_num * 0x9E3779B97F4A7C15ull;
                return h ^ (h >> 32);
            };
            std::vector<std::uint64_t> pages;
            for (std::uint64_t p = 1; pages.size() < 12; ++p) {
                // The low eight bits all ones give the last slot of a table whose size is a power
                // of two up to 256. With 32 slots, all twelve pages want slot 31 and spill over
                // into 0 to 10.
                if ((mixed(p) & 255) == 255) {
                    pages.push_back(p);
                }
            }
            for (unsigned round = 0; round < 64; ++round) {
                SCOPED_TRACE("round " + std::to_string(round));
                // A new map per round, so that the layout left by one clean-up does not affect the
                // next.
                PageMap<DP_Lock> map {PAGE};
                std::vector<std::shared_ptr<DP_Lock>> locks;
                for (std::uint64_t p : pages) {
                    auto l = lock(p, 2);
                    map.insert(2, l);
                    locks.push_back(l);
                }
                // Seeded by the round, so a failing subset can be made again.
                std::mt19937 rng(round);
                std::vector<bool> live(pages.size());
                for (std::size_t i = 0; i < pages.size(); ++i) {
                    live[i] = rng() % 2 == 0;
                    if (!live[i]) {
                        // The only strong reference, so the entry expires before the clean-up.
                        locks[i].reset();
                    }
                }
                map.clearExpired(5);
                std::uint64_t expected = 0;
                for (std::size_t i = 0; i < pages.size(); ++i) {
                    std::uint32_t found = 0;
                    std::shared_ptr<DP_Lock> got;
                    const bool present = map.findLock(5, pages[i], found, got);
                    // findLock returns true for an expired entry as well, so false here shows that
                    // the entry is really gone.
                    EXPECT_EQ(present, bool(live[i])) << "page " << pages[i];
                    if (live[i]) {
                        EXPECT_EQ(got, locks[i]);
                        ++expected;
                    }
                }
                // Also catches entries subtracted twice or left behind on pages the walk met
                // again.
                EXPECT_EQ(map.size(), expected);
            }
        }

        // Several threads look up pages, some from inside a walk of the map (the
        // shared hold taken twice on one thread), while a writer enters and erases
        // entries and so waits for them: no reader waits behind a writer that
        // waits for it, the writer gets in between the readers' holds, and every
        // lookup finds an entry of its own page or none.
        TEST(PageMapModelTest, ManyReadersNestedInWalksBesideAWriter)
        {
            // Run with few and with more readers, which changes how often the writer finds the
            // mutex held.
            for (const int readers : {2, 6}) {
                SCOPED_TRACE(testing::Message() << readers << " readers");
                VersionedBench bench {PAGE};
                PageMap<DP_Lock> map {PAGE};
                constexpr std::uint64_t PAGES = 32;
                std::vector<std::shared_ptr<DP_Lock>> locks;
                for (std::uint64_t p = 0; p < PAGES; ++p) {
                    locks.push_back(pageLock(bench, p));
                    map.insert(1, locks.back());
                }
                // Counted by the threads and checked once at the end, after all of them have
                // finished.
                std::atomic<int> faults = 0;
                auto lookup = [&](std::mt19937 &rng) {
                    const std::uint64_t p = rng() % PAGES;
                    std::uint32_t found = 0;
                    std::shared_ptr<DP_Lock> lock;
                    if (map.findLock(4, p, found, lock) && (lock != locks[p] || found < 1 || found > 4)) {
                        ++faults;
                    }
                };
                // Run apart from the test's own thread, so that this one can limit how long it
                // waits.
                auto all = std::async(std::launch::async, [&] {
                    std::vector<std::thread> threads;
                    for (int r = 0; r < readers; ++r) {
                        threads.emplace_back([&, r] {
                            std::mt19937 rng(100 + r);
                            for (int i = 0; i < 3000; ++i) {
                                // About one turn in eight is a walk, which holds the mutex shared
                                // while it looks up.
                                if (rng() % 8 == 0) {
                                    int inside = 0;
                                    map.forEach([&](DP_Lock &) {
                                        // Two lookups per walk are enough to take the shared hold
                                        // again while the writer may be waiting; more would only
                                        // slow the test.
                                        if (inside++ < 2) {
                                            lookup(rng);
                                        }
                                    });
                                } else {
                                    lookup(rng);
                                }
                                // Outside the hold, as a lookup among other work.
                                std::this_thread::yield();
                            }
                        });
                    }
                    // This thread is the writer, working while the readers run.
                    std::mt19937 rng(7);
                    for (int i = 0; i < 1000; ++i) {
                        const std::uint64_t p = rng() % PAGES;
                        const std::uint32_t s = 1 + rng() % 4;
                        if (rng() % 2) {
                            map.insert(s, locks[p]);
                        } else {
                            map.erase(s, p);
                        }
                    }
                    for (auto &thread : threads) {
                        thread.join();
                    }
                });
                // Far past any run: a reader that waits for a writer waiting for it
                // never ends.
                if (all.wait_for(std::chrono::seconds(120)) != std::future_status::ready) {
                    std::fprintf(stderr, "page map readers beside a writer: hung\n");
                    // Returning would not help: the future of std::async waits for its task when
                    // destroyed, so a hung run would hang there too.
                    std::abort();
                }
                EXPECT_EQ(faults, 0);
                // All threads are joined by now. With 32 pages and 4 states there are at most 128
                // keys.
                EXPECT_LE(map.size(), PAGES * 4);
            }
        }
    }
}
