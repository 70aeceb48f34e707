/*
 * Runs a seeded random program against a SlotAllocator built over a MetaAllocator and mirrors the
 * expected effect in plain maps, stopping at the first step where the two disagree. Each step
 * draws an operation, applies it to the allocator and to m_state, and then has checkAll() compare
 * them. Opening a section saves a copy of m_state for a cancel to restore; a commit saves one for
 * reopening. A free goes from live to pending, at once or when the outermost section ends, and its
 * space counts as reusable only after a commit.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "core/exception/Exceptions.hpp"
#include "core/memory/MetaAllocator.hpp"
#include "core/memory/SlabAllocator.hpp"
#include "core/memory/SlotAllocator.hpp"
#include "support/MetaBench.hpp"

namespace tvx
{
    namespace
    {

        // The bench in SetUp() is given no page size, so this must equal the one it uses: instance
        // ids, alignment and slab starts are worked out with it.
        constexpr std::uint64_t P = 4096;

        struct Record
        {
            std::uint64_t m_size = 0;
            // Selects the bytes written at allocation and expected by checkRecord(); allocate()
            // gives each record a new one.
            std::uint32_t m_seed = 0;
            std::uint8_t m_realm = 0;
            std::uint32_t m_slot = 0;
        };

        // What the allocator must show: the live records (those freed inside an open
        // section among them: still allocated), the frees waiting for a commit (their
        // space held), and the last instance id of every page.
        struct ModelState
        {
            std::map<std::uint64_t, Record> m_live;
            // Addresses freed inside a section that is still open. They stay in m_live as well,
            // and freeOne() skips them so that no address is listed by two frames.
            std::set<std::uint64_t> m_freeing;
            std::map<std::uint64_t, std::uint64_t> m_pending;
            // Page number to id. A page not yet present reads as 0, so its first id must be 1. As
            // part of the state, ids go back on a cancel or an uncommitted reopen.
            std::map<std::uint64_t, std::uint16_t> m_last_id;
        };

        // One open atomic section; m_frames holds them outermost first, at most three deep.
        struct Frame
        {
            ModelState m_before;
            // Frees made at this depth, plus those handed up by inner sections that ended. A
            // cancel drops them with the frame.
            std::vector<std::uint64_t> m_frees;
        };

        // Does [address, address + size) meet a range of the map (start -> size)?
        template <typename Map, typename SizeOf>
        bool overlaps(const Map &map, std::uint64_t address, std::uint64_t size, SizeOf size_of)
        {
            // The first range starting at or after address meets the query only if it starts
            // before the query's end. Ranges are half open, so one that starts exactly at address
            // + size does not count.
            auto it = map.lower_bound(address);
            if (it != map.end() && it->first < address + size) {
                return true;
            }
            // Ranges within one map do not overlap, so only the nearest one before address can
            // reach it. With a range of 50 bytes at 100, a query at 120 meets it (150 > 120) and a
            // query at 150 does not.
            if (it != map.begin()) {
                --it;
                return it->first + size_of(it->second) > address;
            }
            return false;
        }

        struct ModelCase
        {
            std::uint64_t m_slab_size;
            std::uint32_t m_cache_capacity;
            int m_steps;
            unsigned m_seed;
        };

        // Random allocations of 8 bytes to 3 pages in both realms and localities,
        // unique or not, from slots 0, 1 and 2; frees; commits; nested sections,
        // ended or cancelled; reopening with or without a commit. After
        // every step the allocator agrees with the model.
        class MetaAllocatorModel : public ::testing::TestWithParam<ModelCase>
        {
        protected:
            std::unique_ptr<test::MetaBench> m_meta;
            std::shared_ptr<SlotAllocator> m_slots;
            // Indexed by slot number. Slot 0 is the general space and has no slab of its own here.
            std::uint64_t m_slot_slab[3] = {};
            std::uint32_t m_slot_slab_id[3] = {};
            std::mt19937 m_random;
            ModelState m_state;
            ModelState m_committed;
            std::vector<Frame> m_frames;
            // Ranges released by commits, until an allocation meets them.
            std::map<std::uint64_t, std::uint64_t> m_released;
            // Kept outside ModelState so that a cancel does not bring a seed back into use: a
            // record placed where an undone one lay is written with another seed.
            std::uint32_t m_next_seed = 1;
            int m_reuses = 0;
            // Counts records lost by reopening without a commit as well as by a cancel.
            int m_cancelled_allocs = 0;
            int m_slabs_seen = 0;

            void SetUp() override
            {
                const ModelCase &c = GetParam();
                m_random.seed(c.m_seed);
                m_meta = std::make_unique<test::MetaBench>(c.m_slab_size, c.m_cache_capacity);
                for (std::uint32_t slot : {1u, 2u}) {
                    m_slot_slab[slot] = m_meta->m_meta->reserveNewSlab(0)->getAddress();
                }
                // The two slabs must be committed before the first step: a reopen may skip the
                // commit, and openSlots() then opens them again by address.
                m_meta->commit();
                openSlots();
                m_committed = m_state;
            }

            void TearDown() override
            {
                // The slots are built over the bench's allocator, so they go first.
                m_slots.reset();
                m_meta.reset();
            }

            void openSlots()
            {
                // Runs at the start and after each reopen. The slab addresses stay the same, while
                // the slots and the slab ids are taken afresh from the bench's current allocator.
                m_slots = std::make_shared<SlotAllocator>(m_meta->m_meta);
                for (std::uint32_t slot : {1u, 2u}) {
                    m_slots->setSlot(slot, m_meta->m_meta->openReservedSlab(m_slot_slab[slot], GetParam().m_slab_size));
                    m_slot_slab_id[slot] = m_meta->m_meta->getSlabId(m_slot_slab[slot]);
                }
            }

            std::uint64_t randomSize() { return test::randomRecordSize(m_random, P); }

            std::uint64_t slotBytes(std::uint32_t slot) const
            {
                // Records freed inside an open section are still in m_live and so still count;
                // pending frees do not.
                std::uint64_t result = 0;
                for (const auto &[address, record] : m_state.m_live) {
                    result += record.m_slot == slot ? record.m_size : 0;
                }
                return result;
            }

            void allocate()
            {
                trace("allocate");
                Record record;
                const unsigned pick = m_random() % 10;
                // Eight draws in ten go to slot 0; 8 gives slot 1 and 9 gives slot 2.
                record.m_slot = pick < 8 ? 0 : pick - 7;
                record.m_size = randomSize();
                const bool unique = record.m_slot == 0 && m_random() % 4 == 0;
                // The slot slabs were reserved in realm 0, so only general records may use realm
                // 1.
                record.m_realm = record.m_slot == 0 && m_random() % 3 == 0 ? 1 : 0;
                const std::uint8_t locality = m_random() % 2;
                // A slot's slab is never full here.
                if (record.m_slot != 0 && slotBytes(record.m_slot) + record.m_size > GetParam().m_slab_size / 4) {
                    // For a slab of 128 pages the limit is 131072 bytes. With 120000 bytes live, a
                    // request for 12288 would make 132288, so the step ends without allocating.
                    return;
                }
                const bool aligned = record.m_size > P;
                std::uint64_t address;
                if (unique) {
                    const std::uint64_t value = m_slots->allocUnique(record.m_size, 0, aligned, record.m_realm, locality);
                    // A unique allocation returns the address above a 14-bit instance id. Address
                    // 8192 with id 1 comes back as 8192 * 16384 + 1 = 134217729, which belongs to
                    // page 2.
                    address = value >> 14;
                    const std::uint16_t id = value & 0x3FFF;
                    std::uint16_t &last = m_state.m_last_id[address / P];
                    ASSERT_EQ(id, last + 1) << "instance id of page " << address / P;
                    last = id;
                } else {
                    address = m_slots->alloc(record.m_size, record.m_slot, aligned, record.m_realm, locality);
                }
                // Must come before the record enters m_live, or it would be found overlapping
                // itself.
                checkPlace(address, record);
                if (overlaps(m_released, address, record.m_size, [](std::uint64_t size) { return size; })) {
                    // One meeting clears the whole map, so the next reuse is counted only after
                    // another commit has released space.
                    ++m_reuses;
                    m_released.clear();
                }
                record.m_seed = m_next_seed++;
                m_meta->write(address, record.m_size, record.m_seed);
                m_state.m_live.emplace(address, record);
            }

            void checkPlace(std::uint64_t address, const Record &record)
            {
                const std::uint32_t slab = m_meta->m_meta->getSlabId(address);
                // Recomputes the slab's start from its id alone, so the address is checked against
                // the layout and not just against the id it was looked up with.
                const std::uint64_t start = getSlabAddressFunction(MetaAllocator::META_HEADER_SIZE, P,
                                                                   GetParam().m_slab_size)(slab);
                ASSERT_GE(address, start);
                ASSERT_LE(address + record.m_size, start + GetParam().m_slab_size);
                if (record.m_slot == 0) {
                    // Realm 0 owns the even slab ids and realm 1 the odd ones.
                    ASSERT_EQ(slab % 2, record.m_realm) << address;
                    ASSERT_NE(slab, m_slot_slab_id[1]) << "a general record in slot 1's slab";
                    ASSERT_NE(slab, m_slot_slab_id[2]) << "a general record in slot 2's slab";
                } else {
                    ASSERT_EQ(slab, m_slot_slab_id[record.m_slot]) << address;
                }
                if (record.m_size > P) {
                    ASSERT_EQ(address % P, 0u);
                }
                ASSERT_FALSE(overlaps(m_state.m_live, address, record.m_size,
                                      [](const Record &r) { return r.m_size; }))
                    << "over a live record: " << address;
                ASSERT_FALSE(overlaps(m_state.m_pending, address, record.m_size,
                                      [](std::uint64_t size) { return size; }))
                    << "over a free not yet committed: " << address;
            }

            void freeOne()
            {
                trace("freeOne");
                std::vector<std::uint64_t> candidates;
                for (const auto &[address, record] : m_state.m_live) {
                    // A record freed in an open section still looks allocated, but choosing it
                    // again would list it in two places and endAtomic() would then look it up
                    // after erasing it.
                    if (m_state.m_freeing.count(address) == 0) {
                        candidates.push_back(address);
                    }
                }
                if (candidates.empty()) {
                    return;
                }
                const std::uint64_t address = candidates[m_random() % candidates.size()];
                m_slots->free(address);
                if (m_frames.empty()) {
                    // The size is read from m_live, so this has to precede the erase.
                    m_state.m_pending.emplace(address, m_state.m_live.at(address).m_size);
                    m_state.m_live.erase(address);
                    // Freed twice before the commit: performed once.
                    if (m_random() % 8 == 0) {
                        // m_pending keeps one entry, so the deferred count compared in checkAll()
                        // must not grow with the second call.
                        m_slots->free(address);
                    }
                } else {
                    // The free may still be cancelled, so the record stays in m_live and
                    // checkAll() goes on expecting it to be allocated and intact.
                    m_state.m_freeing.insert(address);
                    m_frames.back().m_frees.push_back(address);
                }
            }

            void commit()
            {
                trace("commit");
                // Reached only with no section open. From here the pending ranges may be handed
                // out again, and the state saved in m_committed has no pending frees.
                m_slots->commit();
                m_meta->m_bench.commit();
                m_released.insert(m_state.m_pending.begin(), m_state.m_pending.end());
                m_state.m_pending.clear();
                m_committed = m_state;
            }

            void beginAtomic()
            {
                trace("beginAtomic");
                // The copy is taken before the section changes anything. It includes m_freeing, so
                // cancelling an inner section keeps the frees of the outer ones.
                m_frames.push_back({m_state, {}});
                m_meta->m_meta->beginAtomic();
                // The model leaves m_pending alone here: checkAll() expects the same number of
                // deferred frees after this commit as before the section.
                m_slots->commit();
                m_meta->prefix().beginAtomic();
            }

            void endAtomic()
            {
                trace("endAtomic");
                Frame frame = std::move(m_frames.back());
                m_frames.pop_back();
                m_meta->m_meta->endAtomic();
                m_meta->prefix().endAtomic();
                // An inner section decides nothing by ending. A record freed at depth 2 moves to
                // the frame of depth 1, becomes pending when that one ends, and is released by the
                // next commit.
                if (!m_frames.empty()) {
                    auto &outer = m_frames.back().m_frees;
                    outer.insert(outer.end(), frame.m_frees.begin(), frame.m_frees.end());
                    return;
                }
                for (std::uint64_t address : frame.m_frees) {
                    m_state.m_freeing.erase(address);
                    m_state.m_pending.emplace(address, m_state.m_live.at(address).m_size);
                    m_state.m_live.erase(address);
                }
            }

            void cancelAtomic()
            {
                trace("cancelAtomic");
                Frame frame = std::move(m_frames.back());
                m_frames.pop_back();
                m_slots->detach();
                m_meta->prefix().cancelAtomic();
                m_meta->m_meta->cancelAtomic();
                const ModelState after = m_state;
                // Brings back records freed in the section and the old instance ids, and drops
                // what was allocated in it. expectGone() compares with m_state, so it has to run
                // after this.
                m_state = frame.m_before;
                expectGone(after);
            }

            void reopen()
            {
                trace("reopen");
                // Half of the reopens commit first and should lose nothing. The others return to
                // the last commit: later allocations vanish, and records freed since then are live
                // again.
                if (m_random() % 2 == 0) {
                    commit();
                }
                const ModelState after = m_state;
                m_slots.reset();
                m_meta->reopen();
                openSlots();
                m_state = m_committed;
                m_released.clear();
                expectGone(after);
            }

            // The records of `before` that the model no longer has are not allocated.
            void expectGone(const ModelState &before)
            {
                for (const auto &[address, record] : before.m_live) {
                    // Pending addresses are left to checkAll(), which tests them separately.
                    if (m_state.m_live.count(address) == 0 && m_state.m_pending.count(address) == 0) {
                        ++m_cancelled_allocs;
                        ASSERT_FALSE(m_slots->isAllocated(address, nullptr)) << "survived: " << address;
                    }
                }
            }

            void checkRecord(std::uint64_t address, const Record &record, bool read_bytes)
            {
                std::uint64_t size = 0;
                ASSERT_TRUE(m_slots->isAllocated(address, &size)) << address;
                ASSERT_EQ(size, record.m_size) << address;
                ASSERT_EQ(m_slots->getAllocSize(address), record.m_size) << address;
                ASSERT_TRUE(m_slots->isAllocated(address, record.m_realm, nullptr)) << address;
                // A point inside the record must lead back to its start: 100 bytes at 4096 are
                // looked up through 4146.
                const std::uint64_t inner = address + record.m_size / 2;
                const auto found = m_slots->findAllocation(inner);
                ASSERT_EQ(found.m_address, address) << inner;
                ASSERT_EQ(found.m_size, record.m_size) << inner;
                ASSERT_EQ(m_slots->findAllocation(inner, record.m_realm).m_address, address);
                if (record.m_size > 1) {
                    // Only the start address counts as an allocation, unlike in findAllocation().
                    ASSERT_FALSE(m_slots->isAllocated(address + 1, nullptr)) << address;
                }
                if (read_bytes) {
                    ASSERT_EQ(m_meta->firstWrongByte(address, record.m_size, record.m_seed), record.m_size)
                        << "bytes of " << address;
                }
            }

            void checkAll(bool read_bytes)
            {
                for (const auto &[address, record] : m_state.m_live) {
                    checkRecord(address, record, read_bytes);
                    // A failed ASSERT leaves only checkRecord(), so the loop has to stop itself.
                    if (::testing::Test::HasFatalFailure()) {
                        return;
                    }
                }
                for (const auto &[address, size] : m_state.m_pending) {
                    ASSERT_FALSE(m_slots->isAllocated(address, nullptr)) << "freed: " << address;
                    ASSERT_THROW(m_slots->findAllocation(address), BadAddressException) << address;
                }
                ASSERT_EQ(m_meta->m_meta->getDeferredFreeCount(), m_state.m_pending.size());
                ASSERT_EQ(m_meta->m_meta->getAtomicDepth(), m_frames.size());
            }

            void trace(const char *what)
            {
                // Printed before the operation runs, so the counts are those it starts from, and
                // the last line names the operation that failed.
                if (std::getenv("TVX_MODEL_TRACE")) {
                    std::fprintf(stderr, "%s depth=%zu live=%zu pending=%zu\n", what, m_frames.size(),
                                 m_state.m_live.size(), m_state.m_pending.size());
                }
            }

            void step()
            {
                const unsigned pick = m_random() % 100;
                const bool crowded = m_state.m_live.size() > 250;
                // Normally 55 draws in 100 allocate and 30 free. Above 250 live records this turns
                // to 20 and 65, which keeps the model, and the full check after each step, from
                // growing without limit.
                if (pick < (crowded ? 20u : 55u)) {
                    allocate();
                } else if (pick < 85) {
                    freeOne();
                } else if (pick < 90) {
                    if (m_frames.empty()) {
                        commit();
                    } else {
                        endAtomic();
                    }
                } else if (pick < 94) {
                    if (m_frames.size() < 3) {
                        beginAtomic();
                    }
                } else if (pick < 98) {
                    if (!m_frames.empty()) {
                        cancelAtomic();
                    } else {
                        commit();
                    }
                } else if (m_frames.empty()) {
                    // Reopening needs all sections closed; inside one, these draws do nothing.
                    reopen();
                }
            }
        };

        TEST_P(MetaAllocatorModel, AgreesWithAMapOfLiveAllocations)
        {
            const ModelCase &c = GetParam();
            for (int i = 0; i < c.m_steps; ++i) {
                ASSERT_NO_FATAL_FAILURE(step()) << "step " << i;
                // Sizes and lookups are checked after each step, the stored bytes only on every
                // fortieth.
                ASSERT_NO_FATAL_FAILURE(checkAll(i % 40 == 0)) << "step " << i;
            }
            // commit() expects no open section. Ending them, rather than cancelling, keeps their
            // work for the final checks.
            while (!m_frames.empty()) {
                endAtomic();
            }
            commit();
            ASSERT_NO_FATAL_FAILURE(checkAll(true));
            m_slots.reset();
            // m_state was just committed, so the same model must hold for the reopened allocator
            // without any change.
            m_meta->reopen();
            openSlots();
            ASSERT_NO_FATAL_FAILURE(checkAll(true));
            // Guards the test itself: a run that reused no space or undid no allocation would
            // agree with the model without having tried those paths.
            EXPECT_GT(m_reuses, 0) << "no freed space served a later allocation";
            EXPECT_GT(m_cancelled_allocs, 0) << "no allocation was undone";
            m_meta->m_meta->forAllSlabs([&](const SlabAllocator &, std::uint32_t) { ++m_slabs_seen; });
            EXPECT_EQ(static_cast<std::uint64_t>(m_slabs_seen), m_meta->m_meta->getSlabCount());
        }

        INSTANTIATE_TEST_SUITE_P(Slabs, MetaAllocatorModel,
                                 ::testing::Values(ModelCase{128 * P, 4, 1200, 7}, ModelCase{128 * P, 2, 800, 11},
                                                   ModelCase{std::uint64_t{64} << 20, 256, 600, 3}));

    }
}
