#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "core/memory/CacheRecycler.hpp"
#include "core/memory/Memspace.hpp"
#include "core/memory/MetaAllocator.hpp"
#include "core/memory/PrefixImpl.hpp"
#include "core/memory/Recycler.hpp"
#include "core/memory/SlabAllocator.hpp"
#include "core/storage/BDevStorage.hpp"
#include "core/vspace/v_ptr.hpp"
#include "support/BDevFixture.hpp"
#include "support/ChildProcess.hpp"
#include "support/TempDir.hpp"

namespace tvx
{
    namespace
    {

        using Bytes = std::vector<std::byte>;

        constexpr std::uint64_t P = 4096;
        constexpr std::uint64_t SLAB = std::uint64_t {4} << 20;
        // The workspace's hint: blocks of the storage's DRAM pages.
        constexpr std::uint32_t DRAM_PAGE = 0x3F00;

        // The record of the handles: bytes only, of the allocation's size.
        struct Blob
        {
            std::byte m_first;
        };

        using Handle = v_ptr<Blob>;

        // Where two byte strings first differ, and in how many bytes; size when equal.
        struct Difference
        {
            std::uint64_t m_first = 0;
            std::uint64_t m_count = 0;
        };

        Difference compare(const std::byte *got, const Bytes &want)
        {
            Difference d {want.size(), 0};
            if (std::memcmp(got, want.data(), want.size()) == 0) {
                return d;
            }
            for (std::uint64_t i = 0; i < want.size(); ++i) {
                if (got[i] != want[i]) {
                    d.m_first = std::min(d.m_first, i);
                    ++d.m_count;
                }
            }
            return d;
        }

        // A prefix file opened as the workspace opens it: a prefix over the file's
        // storage, in a recycler that flushes and prunes it, with the meta
        // allocator as a memory space.
        struct OpenSpace
        {
            std::shared_ptr<PrefixImpl> m_prefix;
            std::shared_ptr<MetaAllocator> m_meta;
            std::unique_ptr<Memspace> m_memspace;

            OpenSpace(const std::string &path, AccessType access, std::atomic<std::uint64_t> &dirty,
                      CacheRecycler &recycler, Recycler<SlabItem> &slabs, bool format)
            {
                std::shared_ptr<BaseStorage> storage = test::openStorage(path, access);
                m_prefix = std::make_shared<PrefixImpl>(access == AccessType::READ_ONLY ? "reader" : "model", dirty,
                                                        &recycler, storage);
                if (format) {
                    MetaAllocator::formatPrefix(m_prefix, P, SLAB);
                }
                m_meta = std::make_shared<MetaAllocator>(m_prefix, &slabs, true);
                m_memspace = std::make_unique<Memspace>(m_prefix, m_meta);
            }

            ~OpenSpace()
            {
                if (m_memspace && !m_memspace->isClosed()) {
                    try {
                        m_memspace->close();
                    } catch (const std::exception &) {
                    }
                }
            }

            Memspace &memspace() { return *m_memspace; }
            Prefix &prefix() { return *m_prefix; }
        };

        // The bytes of every live allocation, written to a file for another process.
        void writeManifest(const std::string &path, const std::map<std::uint64_t, Bytes> &live)
        {
            std::ofstream out(path, std::ios::binary | std::ios::trunc);
            for (const auto &[address, bytes] : live) {
                const std::uint64_t header[2] = {address, bytes.size()};
                out.write(reinterpret_cast<const char *>(header), sizeof(header));
                out.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
            }
        }

        std::map<std::uint64_t, Bytes> readManifest(const std::string &path)
        {
            std::map<std::uint64_t, Bytes> live;
            std::ifstream in(path, std::ios::binary);
            std::uint64_t header[2];
            while (in.read(reinterpret_cast<char *>(header), sizeof(header))) {
                Bytes bytes(header[1]);
                in.read(reinterpret_cast<char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
                live.emplace(header[0], std::move(bytes));
            }
            return live;
        }

        // Each allocation of the map checked through the space: allocated, at least
        // as large, its bytes those of the map. One line per fault, empty when none.
        std::vector<std::string> checkAll(OpenSpace &space, const std::map<std::uint64_t, Bytes> &live)
        {
            std::vector<std::string> faults;
            for (const auto &[address, bytes] : live) {
                std::uint64_t size = 0;
                if (!space.memspace().isAddressValid(address, 0, &size) || size < bytes.size()) {
                    faults.push_back("allocation " + std::to_string(address) + " of " + std::to_string(bytes.size()) +
                                     " not allocated (size " + std::to_string(size) + ")");
                    continue;
                }
                MemLock lock = space.prefix().mapRange(address, bytes.size(), AccessOptions::read);
                const Difference d = compare(static_cast<const std::byte *>(lock.getBuffer()), bytes);
                if (d.m_count != 0) {
                    faults.push_back("allocation " + std::to_string(address) + " of " + std::to_string(bytes.size()) +
                                     ": " + std::to_string(d.m_count) + " bytes differ, the first at " +
                                     std::to_string(d.m_first) + " (page " +
                                     std::to_string((address + d.m_first) / P) + ")");
                }
            }
            return faults;
        }

        struct ModelCase
        {
            unsigned m_seed;
            int m_steps;
            // The recycler's capacity: small ones evict (and flush) often.
            std::uint64_t m_cache_bytes;
        };

        std::ostream &operator<<(std::ostream &out, const ModelCase &c)
        {
            return out << "seed " << c.m_seed << ", " << c.m_steps << " steps, cache " << c.m_cache_bytes;
        }

        // Seeded random programs over a prefix file through its memory space:
        // allocations of 8 bytes to several hundred KiB (small ones sharing pages and
        // crossing page boundaries, large ones page-aligned with a residual part on a
        // page that small ones share), filled as new records are (mapped for writing
        // only), written in parts through handles and through mappings for reading
        // and writing, freed and reallocated (a value reassigned beside a small write
        // to its owner), read mappings held across commits, nested atomic sections
        // ended or cancelled, caches cleared and flushed, the file reopened read/write
        // and read-only, and in another process. After every commit every live
        // allocation is compared with the model through the writer and through a
        // read-only prefix that follows the commits; now and then a view of one of
        // the last few commits is taken, and the views are checked later on.
        class ModelRun
        {
        public:
            ModelRun(const ModelCase &c)
                : m_case(c)
                , m_rng(c.m_seed)
                , m_dir("tvx-memspace-model")
                , m_path(m_dir.file("model.tvx"))
                , m_recycler(c.m_cache_bytes, m_dirty, std::nullopt,
                             [this](std::uint64_t bytes) {
                                 if (m_space) {
                                     m_space->m_prefix->flushDirty(bytes);
                                 }
                             },
                             [this](bool) {
                                 if (m_space) {
                                     m_space->m_prefix->cleanup();
                                 }
                                 return true;
                             })
                , m_slabs(64)
                , m_trace(std::getenv("TVX_MEMSPACE_TRACE") != nullptr)
            {
                BDevStorage::create(m_path, P, DRAM_PAGE, std::nullopt);
                m_space = std::make_unique<OpenSpace>(m_path, AccessType::READ_WRITE, m_dirty, m_recycler, m_slabs,
                                                      true);
                m_space->memspace().commit();
                m_reader = std::make_unique<OpenSpace>(m_path, AccessType::READ_ONLY, m_dirty, m_recycler, m_slabs,
                                                       false);
            }

            ~ModelRun()
            {
                m_held.clear();
                m_handles.clear();
                m_snapshots.clear();
                m_reader.reset();
                m_space.reset();
            }

            // False once a check failed.
            bool step()
            {
                ++m_step;
                const unsigned op = pick(100);
                if (op < 16) {
                    allocate();
                } else if (op < 30) {
                    writeThroughHandle();
                } else if (op < 44) {
                    writeThroughMapping();
                } else if (op < 52) {
                    freeOne();
                } else if (op < 62) {
                    reassign();
                } else if (op < 70) {
                    commit();
                } else if (op < 74) {
                    holdOrDrop();
                } else if (op < 79) {
                    beginSection();
                } else if (op < 82) {
                    endSection();
                } else if (op < 85) {
                    cancelSection();
                } else if (op < 89) {
                    clearCache();
                } else if (op < 91) {
                    flushDirty();
                } else if (op < 93) {
                    reopen();
                } else if (op < 95) {
                    if (pick(2) == 0) {
                        openReader();
                    }
                } else if (op < 96) {
                    if (pick(8) == 0) {
                        checkInAnotherProcess();
                    }
                } else if (op < 98) {
                    takeOrCheckSnapshot();
                } else {
                    verifyWriter("between commits");
                }
                return !m_failed;
            }

            // Ends the open sections, commits, reopens and checks, also in another process.
            void finish()
            {
                while (!m_failed && !m_sections.empty()) {
                    pick(2) ? endSection() : cancelSection();
                }
                if (m_failed) {
                    return;
                }
                commit();
                clearCache();
                reopen();
                openReader();
                checkInAnotherProcess();
            }

            bool failed() const { return m_failed; }
            int stepNum() const { return m_step; }

        private:
            ModelCase m_case;
            std::mt19937_64 m_rng;
            test::TempDir m_dir;
            std::string m_path;
            std::atomic<std::uint64_t> m_dirty = 0;
            CacheRecycler m_recycler;
            Recycler<SlabItem> m_slabs;
            const bool m_trace;
            std::unique_ptr<OpenSpace> m_space;
            std::unique_ptr<OpenSpace> m_reader;
            // The live allocations and their bytes; those of the last commit; those
            // when each open section began.
            std::map<std::uint64_t, Bytes> m_live;
            std::map<std::uint64_t, Bytes> m_committed;
            std::vector<std::map<std::uint64_t, Bytes>> m_sections;
            std::map<std::uint64_t, Handle> m_handles;
            std::vector<MemLock> m_held;
            // The last few committed states, newest last, and views of some of them
            // with what they must show.
            using Expected = std::shared_ptr<const std::map<std::uint64_t, Bytes>>;
            std::vector<std::pair<std::uint32_t, Expected>> m_history;
            std::vector<std::pair<std::shared_ptr<Prefix>, Expected>> m_snapshots;
            std::uint64_t m_live_bytes = 0;
            std::vector<std::uint64_t> m_palette;
            int m_step = 0;
            bool m_failed = false;

            std::uint64_t pick(std::uint64_t n) { return std::uniform_int_distribution<std::uint64_t>(0, n - 1)(m_rng); }

            void trace(const std::string &line)
            {
                if (m_trace) {
                    std::fprintf(stderr, "[%d] %s\n", m_step, line.c_str());
                }
            }

            void fail(const std::string &what, const std::vector<std::string> &faults)
            {
                std::ostringstream out;
                out << m_case << ", step " << m_step << ", " << what << ":";
                for (const auto &fault : faults) {
                    out << "\n  " << fault;
                }
                ADD_FAILURE() << out.str();
                m_failed = true;
            }

            Memspace &memspace() { return m_space->memspace(); }
            Prefix &prefix() { return m_space->prefix(); }

            // One time in three a size of the run's palette: records of a few sizes
            // freed and made again take each other's places, wide ones of different
            // page counts from the same first page.
            std::uint64_t randomSize()
            {
                if (m_palette.empty()) {
                    for (int i = 0; i < 6; ++i) {
                        m_palette.push_back(anySize());
                    }
                }
                if (pick(3) == 0) {
                    return m_palette[pick(m_palette.size())];
                }
                return anySize();
            }

            std::uint64_t anySize()
            {
                const unsigned kind = static_cast<unsigned>(pick(20));
                if (kind < 8) {
                    return 8 + pick(250);
                }
                if (kind < 12) {
                    return 250 + pick(P - 250 + 1);
                }
                if (kind < 16) {
                    return P + 1 + pick(3 * P);
                }
                if (kind < 19) {
                    return 4 * P + pick(60 * P);
                }
                return 40 * P + pick(70 * P);
            }

            // Random bytes, or (one time in three) zeros with a few random runs: new
            // contents close to the old ones are stored as diffs.
            Bytes randomBytes(std::uint64_t size)
            {
                if (pick(3) == 0) {
                    Bytes bytes(size);
                    for (std::uint64_t runs = 1 + pick(4); runs > 0; --runs) {
                        const std::uint64_t at = pick(size);
                        for (std::uint64_t i = at; i < std::min(size, at + 1 + pick(32)); ++i) {
                            bytes[i] = static_cast<std::byte>(1 + pick(255));
                        }
                    }
                    return bytes;
                }
                Bytes bytes(size);
                std::uint64_t word = 0;
                for (std::uint64_t i = 0; i < size; ++i) {
                    if (i % 8 == 0) {
                        word = m_rng();
                    }
                    bytes[i] = static_cast<std::byte>(word >> (8 * (i % 8)));
                }
                return bytes;
            }

            // A live allocation, preferring small ones with `small`; 0 when none.
            std::uint64_t pickLive(bool small = false)
            {
                if (m_live.empty()) {
                    return 0;
                }
                for (int tries = 0; tries < 8; ++tries) {
                    auto it = m_live.begin();
                    std::advance(it, static_cast<long>(pick(m_live.size())));
                    if (!small || it->second.size() <= 256) {
                        return it->first;
                    }
                }
                return small ? 0 : m_live.begin()->first;
            }

            Handle &handleOf(std::uint64_t address)
            {
                auto it = m_handles.find(address);
                if (it == m_handles.end()) {
                    it = m_handles.emplace(std::piecewise_construct, std::forward_as_tuple(address),
                                           std::forward_as_tuple(memspace(), address))
                             .first;
                }
                return it->second;
            }

            void dropHandle(std::uint64_t address)
            {
                auto it = m_handles.find(address);
                if (it != m_handles.end()) {
                    it->second.detach();
                    m_handles.erase(it);
                }
            }

            // A new record: allocated, mapped for writing only and filled whole, as
            // the object model builds one.
            std::uint64_t allocate(std::optional<std::uint64_t> wanted = std::nullopt)
            {
                if (m_live_bytes > (std::uint64_t {2} << 20) && !wanted) {
                    freeOne();
                    return 0;
                }
                const std::uint64_t size = wanted ? *wanted : randomSize();
                const std::uint64_t address = memspace().alloc(size);
                std::uint64_t alloc_size = 0;
                if (!memspace().isAddressValid(address, 0, &alloc_size) || alloc_size < size) {
                    fail("allocate", {"allocation " + std::to_string(address) + " of " + std::to_string(size) +
                                      " not valid (size " + std::to_string(alloc_size) + ")"});
                    return 0;
                }
                auto next = m_live.lower_bound(address);
                if ((next != m_live.end() && next->first < address + size) ||
                    (next != m_live.begin() && std::prev(next)->first + std::prev(next)->second.size() > address)) {
                    fail("allocate", {"allocation " + std::to_string(address) + " of " + std::to_string(size) +
                                      " overlaps a live one"});
                    return 0;
                }
                Bytes bytes = randomBytes(size);
                {
                    MemLock lock = prefix().mapRange(address, size, AccessOptions::write);
                    std::memcpy(lock.modify(), bytes.data(), size);
                }
                trace("alloc " + std::to_string(address) + " " + std::to_string(size));
                m_live_bytes += size;
                m_live.emplace(address, std::move(bytes));
                return address;
            }

            std::pair<std::uint64_t, std::uint64_t> randomPart(std::uint64_t size)
            {
                if (pick(8) == 0) {
                    return {0, size};
                }
                const std::uint64_t offset = pick(size);
                const std::uint64_t longest = std::min<std::uint64_t>(size - offset, pick(4) == 0 ? 3 * P : 64);
                return {offset, 1 + pick(longest)};
            }

            // As a handle writes a record: the whole allocation mapped for reading and
            // writing and marked, once per transaction, then written in place.
            void writeThroughHandle()
            {
                const std::uint64_t address = pickLive();
                if (!address) {
                    return;
                }
                Bytes &model = m_live.at(address);
                const auto [offset, length] = randomPart(model.size());
                const Bytes bytes = randomBytes(length);
                auto *record = reinterpret_cast<std::byte *>(&handleOf(address).modify());
                std::memcpy(record + offset, bytes.data(), length);
                std::memcpy(model.data() + offset, bytes.data(), length);
                trace("handle " + std::to_string(address) + " +" + std::to_string(offset) + " " +
                      std::to_string(length));
            }

            // A member written through a mapping of the whole record, marking what changed.
            void writeThroughMapping()
            {
                const std::uint64_t address = pickLive();
                if (!address) {
                    return;
                }
                writePart(address, randomPart(m_live.at(address).size()));
            }

            void writePart(std::uint64_t address, std::pair<std::uint64_t, std::uint64_t> part)
            {
                Bytes &model = m_live.at(address);
                const auto [offset, length] = part;
                const Bytes bytes = randomBytes(length);
                MemLock lock = prefix().mapRange(address, model.size(), AccessOptions::read | AccessOptions::write);
                auto *buffer = static_cast<std::byte *>(lock.getBuffer());
                std::memcpy(buffer + offset, bytes.data(), length);
                if (pick(4) == 0) {
                    lock.modify();
                } else {
                    lock.modify(buffer + offset, length);
                }
                std::memcpy(model.data() + offset, bytes.data(), length);
                trace("write " + std::to_string(address) + " +" + std::to_string(offset) + " " +
                      std::to_string(length));
            }

            void freeAddress(std::uint64_t address)
            {
                dropHandle(address);
                memspace().free(address);
                m_live_bytes -= m_live.at(address).size();
                m_live.erase(address);
                trace("free " + std::to_string(address));
            }

            void freeOne()
            {
                if (const std::uint64_t address = pickLive()) {
                    freeAddress(address);
                }
            }

            // A member holding a value reassigned: a new record of the same, another
            // or a random size, a small write to the owner, the old record freed.
            void reassign()
            {
                const std::uint64_t old = pickLive();
                if (!old) {
                    allocate();
                    return;
                }
                const std::uint64_t old_size = m_live.at(old).size();
                std::uint64_t size = randomSize();
                if (const unsigned kind = static_cast<unsigned>(pick(4)); kind < 2) {
                    size = old_size;
                } else if (kind == 2) {
                    size = old_size > 100 * P ? old_size / 3 : old_size * 3;
                }
                const std::uint64_t created = allocate(size);
                if (!created) {
                    return;
                }
                if (const std::uint64_t owner = pickLive(true); owner && owner != created && owner != old) {
                    const std::uint64_t owner_size = m_live.at(owner).size();
                    writePart(owner, {pick(owner_size - std::min<std::uint64_t>(owner_size, 8) + 1),
                                      std::min<std::uint64_t>(owner_size, 8)});
                }
                freeAddress(old);
            }

            // Handles are let go at a commit and at the end of a section, as the
            // object model's cache commits them.
            void detachHandles()
            {
                for (auto &[address, handle] : m_handles) {
                    handle.detach();
                }
            }

            void commit()
            {
                if (!m_sections.empty()) {
                    return;
                }
                detachHandles();
                memspace().commit();
                m_committed = m_live;
                const std::uint32_t state_num = prefix().getStateNum(true);
                trace("commit " + std::to_string(state_num));
                rememberCommit(state_num);
                verifyWriter("after the commit");
                if (!m_failed && !m_snapshots.empty()) {
                    checkSnapshot(m_snapshots[pick(m_snapshots.size())], "after the commit");
                }
                if (!m_failed) {
                    // As a read-only fixture refreshes: the allocator reads its slabs again.
                    Memspace &reader = m_reader->memspace();
                    if (reader.beginRefresh()) {
                        reader.detach();
                        reader.completeRefresh();
                    }
                    if (const auto faults = checkAll(*m_reader, m_committed); !faults.empty()) {
                        fail("the reader after the commit", faults);
                    }
                }
            }

            void verifyWriter(const std::string &what)
            {
                if (const auto faults = checkAll(*m_space, m_live); !faults.empty()) {
                    fail("the writer " + what, faults);
                }
            }

            void rememberCommit(std::uint32_t state_num)
            {
                if (m_history.size() >= 4) {
                    m_history.erase(m_history.begin());
                }
                m_history.emplace_back(state_num, std::make_shared<const std::map<std::uint64_t, Bytes>>(m_committed));
            }

            // A view of the last commit or of an older one in the history, or a
            // check of the views taken (a view's locks, shared with the writer's
            // cache, are frozen: later writes work on copies).
            void takeOrCheckSnapshot()
            {
                if (m_history.empty() || (!m_snapshots.empty() && pick(2) == 0)) {
                    checkSnapshots("between commits");
                    return;
                }
                if (m_snapshots.size() >= 3) {
                    m_snapshots.erase(m_snapshots.begin() + static_cast<long>(pick(m_snapshots.size())));
                }
                const std::size_t at = pick(m_history.size());
                auto view = prefix().getSnapshot(m_history[at].first);
                trace("snapshot " + std::to_string(m_history[at].first));
                m_snapshots.emplace_back(std::move(view), m_history[at].second);
                checkSnapshot(m_snapshots.back(), "when taken");
            }

            void checkSnapshot(const std::pair<std::shared_ptr<Prefix>, Expected> &view,
                               const std::string &what)
            {
                std::vector<std::string> faults;
                for (const auto &[address, bytes] : *view.second) {
                    MemLock lock = view.first->mapRange(address, bytes.size(), AccessOptions::read);
                    const Difference d = compare(static_cast<const std::byte *>(lock.getBuffer()), bytes);
                    if (d.m_count != 0) {
                        faults.push_back("allocation " + std::to_string(address) + " of " +
                                         std::to_string(bytes.size()) + ": " + std::to_string(d.m_count) +
                                         " bytes differ, the first at " + std::to_string(d.m_first) + " (page " +
                                         std::to_string((address + d.m_first) / P) + ")");
                    }
                }
                if (!faults.empty()) {
                    fail("a view of state " + std::to_string(view.first->getStateNum(false)) + " " + what, faults);
                }
            }

            void checkSnapshots(const std::string &what)
            {
                for (const auto &view : m_snapshots) {
                    if (!m_failed) {
                        checkSnapshot(view, what);
                    }
                }
            }

            // Mappings held by readers keep their locks in use: writes then copy.
            void holdOrDrop()
            {
                if (!m_held.empty() && (m_held.size() >= 6 || pick(2) == 0)) {
                    m_held.erase(m_held.begin() + static_cast<long>(pick(m_held.size())));
                    return;
                }
                if (const std::uint64_t address = pickLive()) {
                    m_held.push_back(prefix().mapRange(address, m_live.at(address).size(), AccessOptions::read));
                }
            }

            void beginSection()
            {
                if (m_sections.size() >= 3) {
                    return;
                }
                // The object model commits its handles when a section begins: a
                // write in the section maps its record again.
                detachHandles();
                m_space->m_meta->beginAtomic();
                memspace().beginAtomic();
                m_sections.push_back(m_live);
                trace("begin");
            }

            void endSection()
            {
                if (m_sections.empty()) {
                    return;
                }
                m_space->m_meta->endAtomic();
                memspace().endAtomic();
                m_sections.pop_back();
                trace("end");
                verifyWriter("after a section ended");
            }

            void cancelSection()
            {
                if (m_sections.empty()) {
                    return;
                }
                for (vtypeless *written : memspace().cancelAtomic()) {
                    written->detach();
                }
                m_space->m_meta->cancelAtomic();
                m_live = std::move(m_sections.back());
                m_sections.pop_back();
                for (auto it = m_handles.begin(); it != m_handles.end();) {
                    it->second.detach();
                    it = m_live.count(it->first) ? std::next(it) : m_handles.erase(it);
                }
                m_live_bytes = 0;
                for (const auto &[address, bytes] : m_live) {
                    m_live_bytes += bytes.size();
                }
                trace("cancel");
                verifyWriter("after a section was cancelled");
            }

            // As the workspace's cache clearing: every lock nobody holds goes.
            void clearCache()
            {
                detachHandles();
                if (pick(2) == 0) {
                    m_held.clear();
                }
                m_recycler.clear();
                trace("clear cache");
                verifyWriter("after the cache was cleared");
            }

            void flushDirty()
            {
                prefix().flushDirty(pick(16 * P));
                prefix().cleanup();
                trace("flush dirty");
            }

            // Closes the file after a commit and opens it again read/write.
            void reopen()
            {
                if (!m_sections.empty()) {
                    return;
                }
                commit();
                if (m_failed) {
                    return;
                }
                m_held.clear();
                m_handles.clear();
                m_snapshots.clear();
                m_space.reset();
                m_space = std::make_unique<OpenSpace>(m_path, AccessType::READ_WRITE, m_dirty, m_recycler, m_slabs,
                                                      false);
                trace("reopen");
                verifyWriter("reopened");
            }

            // A new read-only prefix over the file shows the last commit.
            void openReader()
            {
                m_reader.reset();
                m_reader = std::make_unique<OpenSpace>(m_path, AccessType::READ_ONLY, m_dirty, m_recycler, m_slabs,
                                                       false);
                trace("open reader");
                if (const auto faults = checkAll(*m_reader, m_committed); !faults.empty()) {
                    fail("a reader opened anew", faults);
                }
            }

            void checkInAnotherProcess()
            {
                const std::string manifest = m_dir.file("manifest");
                writeManifest(manifest, m_committed);
                setenv("TVX_MEMSPACE_PATH", m_path.c_str(), 1);
                setenv("TVX_MEMSPACE_MANIFEST", manifest.c_str(), 1);
                test::ChildProcess child({"/proc/self/exe", "--gtest_filter=MemspaceModelChild.ChecksTheFile"});
                std::vector<std::string> faults;
                bool done = false;
                for (std::string line = child.readLine(); !line.empty(); line = child.readLine()) {
                    if (line.rfind("bad ", 0) == 0) {
                        faults.push_back(line.substr(4));
                    } else if (line.rfind("checked ", 0) == 0) {
                        done = std::stoul(line.substr(8)) == m_committed.size();
                    }
                }
                child.wait();
                trace("checked in another process");
                if (!done) {
                    faults.push_back("the other process did not check every allocation");
                }
                if (!faults.empty()) {
                    fail("another process", faults);
                }
            }
        };

        // Run in a child: opens the file read-only and checks every allocation of
        // the manifest, one line per fault.
        TEST(MemspaceModelChild, ChecksTheFile)
        {
            const char *path = std::getenv("TVX_MEMSPACE_PATH");
            const char *manifest = std::getenv("TVX_MEMSPACE_MANIFEST");
            if (!path || !manifest) {
                GTEST_SKIP();
            }
            std::atomic<std::uint64_t> dirty = 0;
            CacheRecycler recycler(std::uint64_t {64} << 20, dirty);
            Recycler<SlabItem> slabs(64);
            const auto live = readManifest(manifest);
            {
                OpenSpace space(path, AccessType::READ_ONLY, dirty, recycler, slabs, false);
                for (const auto &fault : checkAll(space, live)) {
                    std::printf("bad %s\n", fault.c_str());
                }
            }
            std::printf("checked %zu\n", live.size());
            std::fflush(stdout);
        }

        void runModel(const ModelCase &c)
        {
            SCOPED_TRACE(::testing::Message() << c);
            ModelRun run(c);
            try {
                for (int i = 0; i < c.m_steps && run.step(); ++i) {
                }
                if (!run.failed()) {
                    run.finish();
                }
            } catch (const std::exception &e) {
                ADD_FAILURE() << c << ", step " << run.stepNum() << ": " << e.what();
            }
        }

        class MemspaceModelTest : public ::testing::TestWithParam<ModelCase>
        {
        };

        TEST_P(MemspaceModelTest, LiveAllocationsKeepTheirBytes)
        {
            runModel(GetParam());
        }

        INSTANTIATE_TEST_SUITE_P(Seeds, MemspaceModelTest,
                                 ::testing::Values(ModelCase {1, 800, std::uint64_t {64} << 20},
                                                   ModelCase {2, 800, std::uint64_t {64} << 20},
                                                   ModelCase {3, 800, std::uint64_t {4} << 20},
                                                   ModelCase {4, 500, std::uint64_t {256} << 10}));

        // A prefix file with its meta allocator, and records filled with random bytes
        // as new records are: for the hand-written programs below.
        struct SmallProgram
        {
            test::TempDir m_dir {"tvx-memspace-model"};
            std::string m_path = m_dir.file("model.tvx");
            std::atomic<std::uint64_t> m_dirty = 0;
            CacheRecycler m_recycler;
            Recycler<SlabItem> m_slabs {64};
            std::mt19937_64 m_rng {7};
            std::map<std::uint64_t, Bytes> m_live;
            std::unique_ptr<OpenSpace> m_space;

            explicit SmallProgram(std::uint64_t cache_bytes = std::uint64_t {64} << 20)
                : m_recycler(cache_bytes, m_dirty)
            {
                BDevStorage::create(m_path, P, DRAM_PAGE, std::nullopt);
                m_space = std::make_unique<OpenSpace>(m_path, AccessType::READ_WRITE, m_dirty, m_recycler, m_slabs,
                                                      true);
                m_space->memspace().commit();
            }

            ~SmallProgram() { m_space.reset(); }

            std::uint64_t fill(std::uint64_t size)
            {
                const std::uint64_t address = m_space->memspace().alloc(size);
                Bytes bytes(size);
                for (auto &b : bytes) {
                    b = static_cast<std::byte>(m_rng());
                }
                MemLock lock = m_space->prefix().mapRange(address, size, AccessOptions::write);
                std::memcpy(lock.modify(), bytes.data(), size);
                m_live[address] = std::move(bytes);
                return address;
            }

            void free(std::uint64_t address)
            {
                m_space->memspace().free(address);
                m_live.erase(address);
            }

            void commit() { m_space->memspace().commit(); }

            std::vector<std::string> check() { return checkAll(*m_space, m_live); }
        };

        // A page that was the residual page of a wide record (2 pages + 3000 bytes),
        // then a whole page of a wider one (5 pages, at the same address), then the
        // residual page of a record like the first: its page lock must hold the page
        // as the wider record stored it, not as the first did. Diffed against the
        // first one's bytes, the new bytes equal to them (1 in 256) would be lost.
        TEST(MemspaceModelTest, AResidualPageThatWasAWholePageInBetweenKeepsItsBytes)
        {
            SmallProgram program;
            program.free(program.fill(2 * P + 3000));
            program.commit();
            const std::uint64_t wider = program.fill(5 * P);
            program.free(wider);
            program.commit();
            const std::uint64_t again = program.fill(2 * P + 3000);
            // The allocator places all three at one address.
            ASSERT_EQ(again, wider);
            program.commit();
            EXPECT_EQ(program.check(), std::vector<std::string>());
            program.m_recycler.clear();
            EXPECT_EQ(program.check(), std::vector<std::string>()) << "after the cache was cleared";
        }

        // A wide record of 3 pages committed and freed, its lock let go, and a record
        // of 10 pages placed at the same address: the first one's expired entry must
        // not be rebuilt at the new size (reading 10 pages at the first one's state,
        // where pages 8 on have no version, or taking old bytes for a diff base).
        TEST(MemspaceModelTest, ARecordOfMorePagesWhereAFreedOneLay)
        {
            SmallProgram program;
            const std::uint64_t first = program.fill(3 * P);
            program.commit();
            program.free(first);
            program.commit();
            program.m_recycler.clear();
            const std::uint64_t again = program.fill(10 * P);
            ASSERT_EQ(again, first);
            program.commit();
            program.m_recycler.clear();
            EXPECT_EQ(program.check(), std::vector<std::string>());
        }

        // A wide record larger than the recycler's capacity (which never lists it),
        // written through a handle, then a flush of the dirty cache (as the recycler
        // asks for one when it needs room): the lock's two references are the dirty
        // cache's and the handle's, so it is mapped and must stay dirty; written and
        // made clean, the handle's next write (marked once per transaction) is lost.
        TEST(MemspaceModelTest, AHandleKeepsWritingAfterAFlushOfALockTheRecyclerDoesNotList)
        {
            SmallProgram program(std::uint64_t {64} << 10);
            const std::uint64_t address = program.fill(100000);
            Bytes &model = program.m_live.at(address);
            Handle handle(program.m_space->memspace(), address);
            const auto write = [&](std::uint64_t offset) {
                auto *record = reinterpret_cast<std::byte *>(&handle.modify());
                for (std::uint64_t i = offset; i < offset + 8; ++i) {
                    record[i] = model[i] = static_cast<std::byte>(~std::to_integer<unsigned>(model[i]));
                }
            };
            write(10);
            program.m_space->prefix().flushDirty(std::uint64_t {1} << 20);
            write(50000);
            handle.detach();
            program.commit();
            program.m_recycler.clear();
            EXPECT_EQ(program.check(), std::vector<std::string>());
        }

        // The long sweep, one seed in three with a small cache: minutes under the
        // sanitizers, so it runs only when asked for (TVX_MEMSPACE_SWEEP=1; CI runs
        // the seeded sample above). TVX_MEMSPACE_SEED and TVX_MEMSPACE_STEPS pick one
        // program; TVX_MEMSPACE_TRACE prints its steps.
        TEST(MemspaceModelStressTest, ManySeedsAndLongPrograms)
        {
            const char *seed = std::getenv("TVX_MEMSPACE_SEED");
            const char *steps = std::getenv("TVX_MEMSPACE_STEPS");
            if (!std::getenv("TVX_MEMSPACE_SWEEP") && !seed && !steps) {
                GTEST_SKIP() << "the long sweep runs with TVX_MEMSPACE_SWEEP=1";
            }
            const int length = steps ? std::atoi(steps) : 3000;
            const unsigned first = seed ? static_cast<unsigned>(std::atoi(seed)) : 100;
            const unsigned last = seed ? first : first + 15;
            for (unsigned s = first; s <= last && !::testing::Test::HasFailure(); ++s) {
                const std::uint64_t cache = (s % 3 == 0) ? std::uint64_t {256} << 10 : std::uint64_t {64} << 20;
                runModel({s, length, cache});
            }
        }

    }
}
