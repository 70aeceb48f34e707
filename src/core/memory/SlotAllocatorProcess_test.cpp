/*
 * Checks that records allocated through slots survive in a prefix file and can be read by a second
 * process. The parent test writes the file, lists the records in a manifest and starts its own
 * executable again, filtered to the disabled reader test. Environment variables carry the two
 * paths to the child, which answers with "bad" lines and a "checked" count on standard output. The
 * writer must be closed and the manifest written before the child starts.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "core/memory/CacheRecycler.hpp"
#include "core/memory/MetaAllocator.hpp"
#include "core/memory/PrefixImpl.hpp"
#include "core/memory/SlabAllocator.hpp"
#include "core/memory/SlotAllocator.hpp"
#include "support/BDevFixture.hpp"
#include "support/ChildProcess.hpp"
#include "support/MetaBench.hpp"
#include "support/TempDir.hpp"

namespace tvx
{
    namespace
    {

        constexpr std::uint64_t P = 4096;
        // Used to format the prefix and again by the reader to open the reserved slabs, so both
        // sides must agree on it.
        constexpr std::uint64_t S = std::uint64_t{64} << 20;
        constexpr int RECORDS = 10000;

        struct Entry
        {
            std::uint64_t m_address;
            std::uint64_t m_size;
            std::uint32_t m_seed;
            // Wider than the allocator's 8-bit realm because operator>> into a std::uint8_t would
            // read one character instead of a number.
            unsigned m_realm;
            unsigned m_freed;
        };

        // The slot slabs on the first line, then one record a line.
        void writeManifest(const std::string &path, std::uint64_t slot1, std::uint64_t slot2,
                           const std::vector<Entry> &entries)
        {
            std::ofstream out(path);
            out << slot1 << " " << slot2 << "\n";
            for (const Entry &e : entries) {
                out << e.m_address << " " << e.m_size << " " << e.m_seed << " " << e.m_realm << " " << e.m_freed
                    << "\n";
            }
        }

        // The reader, run in a child: opens the file read-only with a meta
        // allocator of its own and checks every record of the manifest.
        TEST(SlotAllocatorChild, DISABLED_Reader)
        {
            const char *path = std::getenv("TVX_SLOT_PATH");
            const char *manifest = std::getenv("TVX_SLOT_MANIFEST");
            if (!path || !manifest) {
                GTEST_SKIP();
            }
            std::atomic<std::uint64_t> dirty = 0;
            CacheRecycler recycler(std::uint64_t{1} << 30, dirty);
            std::shared_ptr<BaseStorage> storage = test::openStorage(path, AccessType::READ_ONLY);
            auto prefix = std::make_shared<PrefixImpl>("reader", dirty, &recycler, storage);
            auto meta = std::make_shared<MetaAllocator>(prefix, nullptr, true);
            SlotAllocator slots(meta);
            std::ifstream in(manifest);
            std::uint64_t slab[3] = {};
            in >> slab[1] >> slab[2];
            slots.setSlot(1, meta->openReservedSlab(slab[1], S));
            slots.setSlot(2, meta->openReservedSlab(slab[2], S));
            int checked = 0;
            Entry e;
            // Ends at end of file or at the first field that fails to parse; the parent notices a
            // short manifest through the count.
            while (in >> e.m_address >> e.m_size >> e.m_seed >> e.m_realm >> e.m_freed) {
                std::uint64_t size = 0;
                const bool allocated = slots.isAllocated(e.m_address, static_cast<std::uint8_t>(e.m_realm), &size);
                // A freed record must only be unallocated. For a live one the bytes are compared
                // last, once it is known to be allocated with the right size; a result equal to
                // the size means no wrong byte.
                if (e.m_freed) {
                    if (allocated) {
                        std::printf("bad freed %llu\n", static_cast<unsigned long long>(e.m_address));
                    }
                } else if (!allocated || size != e.m_size ||
                           test::firstWrongPatternByte(*prefix, e.m_address, e.m_size, e.m_seed) != e.m_size) {
                    std::printf("bad record %llu\n", static_cast<unsigned long long>(e.m_address));
                }
                ++checked;
            }
            std::printf("checked %d\n", checked);
            std::fflush(stdout);
        }

        // 10 000 records of 8 bytes to 3 pages through the slots of a prefix file,
        // some freed, committed: another process opening the file finds each with
        // its size and bytes, and none of the freed ones.
        TEST(SlotAllocatorFileTest, RecordsAreThereWhenAnotherProcessOpensTheFile)
        {
            test::TempDir dir("tvx-slots");
            const std::string path = dir.file("prefix.tvx");
            BDevStorage::create(path, P, 0, 2 * P);
            std::vector<Entry> entries;
            std::uint64_t slot_slab[3] = {};
            {
                std::atomic<std::uint64_t> dirty = 0;
                // A prefix without a recycler reads a page again from storage once its
                // lock is let go, also a page made in this transaction and never stored.
                CacheRecycler recycler(std::uint64_t{1} << 30, dirty);
                std::shared_ptr<BaseStorage> storage = test::openStorage(path, AccessType::READ_WRITE);
                auto prefix = std::make_shared<PrefixImpl>("writer", dirty, &recycler, storage);
                MetaAllocator::formatPrefix(prefix, P, S);
                Recycler<SlabItem> cache;
                auto meta = std::make_shared<MetaAllocator>(prefix, &cache, true);
                SlotAllocator slots(meta);
                for (std::uint32_t slot : {1u, 2u}) {
                    auto slab = meta->reserveNewSlab(0);
                    slot_slab[slot] = slab->getAddress();
                    slots.setSlot(slot, slab);
                }
                std::mt19937 random(5);
                for (int i = 0; i < RECORDS; ++i) {
                    // Of 20 kinds, 12 give 8 to 200 bytes, 5 give 200 to 4095 and 3 give 4097 to
                    // 16384. Only the last group is larger than a page, and those are requested
                    // aligned.
                    const unsigned kind = random() % 20;
                    const std::uint64_t size = kind < 12   ? 8 + random() % 193
                                               : kind < 17 ? 200 + random() % (P - 200)
                                                           : P + 1 + random() % (3 * P);
                    // One record in four on average goes to slot 1 or 2. Both slabs were reserved
                    // in realm 0, so only slot 0 records may draw realm 1.
                    const std::uint32_t slot = random() % 4 == 0 ? 1 + random() % 2 : 0;
                    const std::uint8_t realm = slot == 0 ? random() % 2 : 0;
                    std::uint64_t address;
                    if (slot == 0 && random() % 4 == 0) {
                        // A unique address carries 14 extra low bits; the shift drops them and
                        // leaves the plain address that the pattern, the free and the reader use.
                        address = slots.allocUnique(size, 0, size > P, realm, random() % 2) >> 14;
                    } else {
                        address = slots.alloc(size, slot, size > P, realm, random() % 2);
                    }
                    const auto seed = static_cast<std::uint32_t>(i + 1);
                    test::writePattern(*prefix, address, size, seed);
                    entries.push_back({address, size, seed, realm, 0});
                    // Commits after i = 999, 1999 and so on up to 9999, so no allocation is still
                    // uncommitted when the frees begin.
                    if (i % 1000 == 999) {
                        slots.commit();
                        prefix->commit(nullptr);
                    }
                }
                // Frees records 0, 10, 20 up to 9990, 1000 of them. All allocations are done by
                // now, so no later record can reuse a freed address and make the reader see it as
                // allocated.
                for (std::size_t i = 0; i < entries.size(); i += 10) {
                    slots.free(entries[i].m_address);
                    entries[i].m_freed = 1;
                }
                slots.commit();
                prefix->commit(nullptr);
                meta->close();
                prefix->close(nullptr);
            }
            const std::string manifest = dir.file("manifest.txt");
            writeManifest(manifest, slot_slab[1], slot_slab[2], entries);
            setenv("TVX_SLOT_PATH", path.c_str(), 1);
            setenv("TVX_SLOT_MANIFEST", manifest.c_str(), 1);
            test::ChildProcess child({"/proc/self/exe", "--gtest_filter=SlotAllocatorChild.DISABLED_Reader",
                                      "--gtest_also_run_disabled_tests"});
            std::vector<std::string> bad;
            std::string checked;
            for (std::string line = child.readLine(); !line.empty(); line = child.readLine()) {
                if (line.rfind("bad ", 0) == 0) {
                    bad.push_back(line);
                } else if (line.rfind("checked ", 0) == 0) {
                    checked = line;
                }
            }
            // The reader only prints mismatches and still exits with 0, so all three checks are
            // needed: the status shows a crash or exception, the count a skipped or shortened run,
            // the list the wrong records.
            EXPECT_EQ(child.wait(), 0);
            EXPECT_EQ(checked, "checked " + std::to_string(RECORDS));
            // The message is built only on failure, when bad has an element for front().
            EXPECT_TRUE(bad.empty()) << bad.size() << " wrong, first: " << bad.front();
        }

    }
}
