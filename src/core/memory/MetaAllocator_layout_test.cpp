/*
 * Drives a seeded sequence of operations through the slot layer and the allocator below it, and
 * compares three 64-bit hashes with stored constants. Each allocation result goes into one hash,
 * each commit feeds the stored pages into a second, and a third is taken from what the allocator
 * answers after a last reopening. All choices come from one random generator, so an added, dropped
 * or reordered draw shifts everything after it. A model of the live records follows commits,
 * sections and reopenings, so that the sequence knows which addresses it may still free.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <ios>
#include <iterator>
#include <map>
#include <memory>
#include <random>
#include <vector>

#include "core/memory/MetaAllocator.hpp"
#include "core/memory/SlabAllocator.hpp"
#include "core/memory/SlotAllocator.hpp"
#include "support/MetaBench.hpp"

namespace tvx
{
    namespace
    {

        constexpr std::uint64_t P = 4096;

        // A running 64-bit hash (FNV-1a over words).
        struct Fingerprint
        {
            std::uint64_t m_value = 14695981039346656037ull;

            void add(std::uint64_t word)
            {
                // Xor before multiply makes the result depend on the order of the words, so the
                // same addresses handed out in another order give another hash. The product wraps
                // modulo 2^64.
                m_value ^= word;
                m_value *= 1099511628211ull;
            }

            void add(const std::vector<std::byte> &bytes)
            {
                for (std::size_t i = 0; i < bytes.size(); i += 8) {
                    // Zeroed for each word, so a short tail is padded with zeros: 12 bytes give
                    // one full word and one with 4 bytes set. The words take the machine's byte
                    // order, and so does the hash.
                    std::uint64_t word = 0;
                    std::memcpy(&word, bytes.data() + i, std::min<std::size_t>(8, bytes.size() - i));
                    add(word);
                }
            }
        };

        // Where the allocators place records and what they store about them must
        // not change under a change meant only to make them faster: a fixed
        // sequence of allocations, frees, commits, sections and reopenings, its
        // every address and every committed page, and the reopened allocator's
        // answers, hashed. Fingerprints taken from the allocators as they stood;
        // a change that moves a record or a stored byte fails here, and one that
        // means to must say so and take new ones.
        class MetaAllocatorLayout : public ::testing::Test
        {
        protected:
            std::unique_ptr<test::MetaBench> m_meta;
            std::shared_ptr<SlotAllocator> m_slots;
            // Indexed by slot number, so entry 0 stays unused. The addresses are kept because the
            // reserved slabs are opened again through them after each reopening.
            std::uint64_t m_slot_slab[3] = {};
            // Seeded once per test and not reset between the cases: the second case continues
            // where the first stopped, so reordering or removing cases changes the later
            // fingerprints.
            std::mt19937 m_random{20261215};
            // Address to size of the records that may still be freed. The ordered map matters:
            // freeOne picks by position, and a container without a fixed order could pick another
            // record for the same draw.
            std::map<std::uint64_t, std::uint64_t> m_live;
            int m_depth = 0;
            Fingerprint m_addresses;
            Fingerprint m_pages;

            void open(std::uint64_t slab_size)
            {
                m_meta = std::make_unique<test::MetaBench>(slab_size, 4);
                for (std::uint32_t slot : {1u, 2u}) {
                    m_slot_slab[slot] = m_meta->m_meta->reserveNewSlab(0)->getAddress();
                }
                commit();
                openSlots();
            }

            void openSlots()
            {
                m_slots = std::make_shared<SlotAllocator>(m_meta->m_meta);
                for (std::uint32_t slot : {1u, 2u}) {
                    m_slots->setSlot(slot, m_meta->m_meta->openReservedSlab(m_slot_slab[slot], m_meta->m_slab_size));
                }
            }

            void commit()
            {
                // The state number is read after this commit, so the pages hashed below include
                // what it stored. All stored pages are hashed each time, each with its number
                // first, so the same bytes on another page count as a change.
                m_meta->commit();
                auto &storage = *m_meta->m_bench.m_storage;
                const std::uint32_t state = storage.getMaxStateNum();
                for (const std::uint64_t page : storage.storedPages()) {
                    m_pages.add(page);
                    m_pages.add(storage.contents(page * P, P, state));
                }
            }

            void reopen()
            {
                // The slot layer was built over the allocator, so it goes before the reopening and
                // is built anew afterwards.
                m_slots.reset();
                m_meta->reopen();
                openSlots();
            }

            // 40-byte pairs, a commit per 10 000 of them, as the benchmark runs them.
            void pairs(int count)
            {
                for (int i = 1; i <= count; ++i) {
                    const std::uint64_t address = m_meta->m_meta->alloc(40);
                    m_addresses.add(address);
                    m_meta->m_meta->free(address);
                    if (i % 10000 == 0) {
                        commit();
                    }
                }
            }

            std::uint64_t randomSize() { return test::randomRecordSize(m_random, P); }

            void allocate()
            {
                const unsigned pick = m_random() % 10;
                // Picks 0 to 7 give slot 0, 8 gives slot 1 and 9 gives slot 2. Slots 1 and 2 take
                // sizes from 8 to 200 and stay in realm 0, where their slabs were reserved; they
                // also skip the draws for unique and realm.
                const std::uint32_t slot = pick < 8 ? 0 : pick - 7;
                const std::uint64_t size = slot == 0 ? randomSize() : 8 + m_random() % 193;
                const bool unique = slot == 0 && m_random() % 4 == 0;
                const std::uint8_t realm = slot == 0 && m_random() % 3 == 0 ? 1 : 0;
                const std::uint8_t locality = m_random() % 2;
                const bool aligned = size > P;
                std::uint64_t address;
                if (unique) {
                    const std::uint64_t value = m_slots->allocUnique(size, 0, aligned, realm, locality);
                    m_addresses.add(value);
                    // The low 14 bits hold the instance id: 0x14000003 is address 0x5000 with id
                    // 3. The whole value was hashed above, so the ids are pinned as well.
                    address = value >> 14;
                } else {
                    address = m_slots->alloc(size, slot, aligned, realm, locality);
                    m_addresses.add(address);
                }
                m_meta->write(address, size, static_cast<std::uint32_t>(address));
                m_live[address] = size;
            }

            void freeOne()
            {
                // Without this return the modulo below would divide by zero.
                if (m_live.empty()) {
                    return;
                }
                auto it = m_live.begin();
                std::advance(it, m_random() % m_live.size());
                m_slots->free(it->first);
                // Outside sections about one free in eight is repeated at once, so the sequence
                // also covers an address that was already freed. Inside a section the condition
                // stops early and takes no draw.
                if (m_depth == 0 && m_random() % 8 == 0) {
                    m_slots->free(it->first);
                }
                m_live.erase(it);
            }

            void beginAtomic()
            {
                ++m_depth;
                m_meta->m_meta->beginAtomic();
                // Runs between the two begins: the allocator's section is already open, and a
                // commit then leaves deferred frees waiting, while the prefix's section is not, so
                // what is saved here lies outside the pages a cancel discards.
                m_slots->commit();
                m_meta->prefix().beginAtomic();
            }

            void endAtomic()
            {
                --m_depth;
                m_meta->m_meta->endAtomic();
                m_meta->prefix().endAtomic();
            }

            void cancelAtomic()
            {
                --m_depth;
                m_slots->detach();
                // The prefix goes first here, unlike in endAtomic, because the allocator's cancel
                // expects the section's pages to be discarded already.
                m_meta->prefix().cancelAtomic();
                m_meta->m_meta->cancelAtomic();
            }

            // Allocations of every kind, frees, commits, sections and reopenings
            // (the records a cancelled section or a reopening dropped are
            // forgotten: they are never freed, which keeps every call valid).
            void mixed(int steps)
            {
                std::map<std::uint64_t, std::uint64_t> committed = m_live;
                std::vector<std::map<std::uint64_t, std::uint64_t>> frames;
                for (int i = 0; i < steps; ++i) {
                    const unsigned pick = m_random() % 100;
                    // Up to 250 live records, 55 picks in 100 allocate and 30 free; above that 20
                    // allocate and 65 free, which keeps the count near 250.
                    if (pick < (m_live.size() > 250 ? 20u : 55u)) {
                        allocate();
                    } else if (pick < 85) {
                        freeOne();
                    } else if (pick < 90) {
                        // A commit happens only outside sections; inside one, the same pick ends
                        // the innermost section and keeps its records.
                        if (frames.empty()) {
                            commit();
                            committed = m_live;
                        } else {
                            frames.pop_back();
                            endAtomic();
                        }
                    } else if (pick < 94) {
                        if (frames.size() < 3) {
                            // Snapshot for a cancel: restoring it brings back records freed in the
                            // section and forgets those allocated there.
                            frames.push_back(m_live);
                            beginAtomic();
                        }
                    } else if (pick < 98) {
                        if (!frames.empty()) {
                            m_live = frames.back();
                            frames.pop_back();
                            cancelAtomic();
                        }
                    } else if (frames.empty()) {
                        // Nothing is committed first, so the model falls back to the records of
                        // the last commit.
                        reopen();
                        m_live = committed;
                    }
                }
                // Sections still open are ended, not cancelled, so their records stay live and the
                // commit below runs with none open.
                while (!frames.empty()) {
                    frames.pop_back();
                    endAtomic();
                }
                commit();
            }

            // What the reopened allocator answers about every record and slab.
            std::uint64_t reopenedState()
            {
                // Reopening first makes the answers come from what was stored, so the live records
                // must be committed before this call.
                reopen();
                Fingerprint state;
                for (const auto &[address, size] : m_live) {
                    state.add(address);
                    state.add(m_slots->getAllocSize(address));
                }
                m_meta->m_meta->forAllSlabs([&](const SlabAllocator &slab, std::uint32_t id) {
                    state.add(id);
                    state.add(slab.getAddress());
                    state.add(slab.getRemainingCapacity());
                    state.add(slab.getLostCapacity());
                });
                state.add(m_meta->m_meta->getSlabCount());
                return state.m_value;
            }
        };

        struct LayoutCase
        {
            std::uint64_t m_slab_size;
            int m_pairs;
            int m_steps;
            // The three expected hashes: the first two are compared with the fixture's members of
            // the same name, m_state with the result of reopenedState.
            std::uint64_t m_addresses;
            std::uint64_t m_pages;
            std::uint64_t m_state;
        };

        TEST_F(MetaAllocatorLayout, PlacesAndStoresAsBefore)
        {
            // Slabs of 16384 pages and of 128 pages. With 25000 pairs, commits fall after 10000
            // and 20000, and the last 5000 wait for the next commit.
            const LayoutCase cases[] = {
                {std::uint64_t{64} << 20, 25000, 3000, 0xe6a92c3b2f2027b9ull, 0x3a321accabebd851ull, 0x35f942b6a1151ef9ull},
                {128 * P, 12000, 3000, 0x894b54f8eb4edc9eull, 0xb01d6dc662eded8dull, 0xc3908324af5e0cacull},
            };
            for (const LayoutCase &c : cases) {
                SCOPED_TRACE(c.m_slab_size);
                m_live.clear();
                m_addresses = {};
                m_pages = {};
                open(c.m_slab_size);
                pairs(c.m_pairs);
                mixed(c.m_steps);
                pairs(c.m_pairs);
                commit();
                const std::uint64_t state = reopenedState();
                // Expectations, not assertions, so one run reports all three actual values in hex
                // and still goes on to the next case.
                EXPECT_EQ(m_addresses.m_value, c.m_addresses) << std::hex << "addresses 0x" << m_addresses.m_value;
                EXPECT_EQ(m_pages.m_value, c.m_pages) << std::hex << "pages 0x" << m_pages.m_value;
                EXPECT_EQ(state, c.m_state) << std::hex << "reopened 0x" << state;
                m_slots.reset();
                m_meta.reset();
            }
        }

    }
}
