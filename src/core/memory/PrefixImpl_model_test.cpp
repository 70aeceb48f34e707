/*
 * Runs seeded random operations on a prefix and applies each of them to a plain byte image too, so
 * that any read can be compared with what the image holds. ModelRun joins the two sides: a commit
 * files the image under its state number, and an atomic section keeps the image it began with,
 * which a cancel brings back. A Backend supplies the storages, so one walk runs both over a
 * versioned log and over a prefix file. The constructor commits every record once before the first
 * step, because later reads, views and the reader count on that state.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "core/exception/Exceptions.hpp"
#include "core/memory/CacheRecycler.hpp"
#include "core/memory/PrefixImpl.hpp"
#include "core/storage/BDevStorage.hpp"
#include "support/BDevFixture.hpp"
#include "support/TempDir.hpp"
#include "support/VersionedStorage.hpp"

namespace tvx
{
    namespace
    {

        using test::VersionedLog;
        using test::VersionedStorage;
        using Bytes = std::vector<std::byte>;

        // Page size of both backends. The record layout, the size of the space and the flush
        // limits are all given in it.
        constexpr std::uint64_t P = 512;

        struct Record
        {
            // Also the record's index into the byte images, which start at address 0.
            std::uint64_t address;
            std::uint64_t size;
        };

        // Records as the allocators place them: small ones inside a page, unaligned
        // ones across one boundary, page-aligned wide ones (some with a residual
        // part) and small records sharing a wide record's last page.
        const std::vector<Record> &layout()
        {
            // The records don't overlap, so a write to one leaves the image of the others as it
            // was. Example: {P - 30, 70} covers bytes 482 to 551, 30 on page 0 and 40 on page 1,
            // and the next record starts at 612. The widest record has 130 * 512 + 7 = 66567
            // bytes, more than a 16-bit offset reaches.
            static const std::vector<Record> records = {
                {0, 40},                 // page 0
                {100, 80},               // page 0
                {P - 30, 70},            // boundary 0/1
                {P + 100, 50},           // page 1
                {2 * P, 2 * P + 100},    // wide 2..4, residual on page 4
                {4 * P + 150, 60},       // page 4, beside the residual
                {5 * P - 20, 50},        // boundary 4/5
                {6 * P, 3 * P},          // wide 6..8, whole pages
                {9 * P, P + P / 2},      // wide 9..10, residual on page 10
                {10 * P + 300, 100},     // page 10
                {11 * P - 1, 2},         // boundary 10/11
                {12 * P, 130 * P + 7},   // wide 12..142: its ranges overflow 16 bits
                {142 * P + 10, 40},      // page 142, beside the residual
                {143 * P, P},            // a whole page
                {144 * P, 2 * P},        // wide 144..145
            };
            return records;
        }

        // End of the last record: 144 * P + 2 * P. A record added behind it must raise this, or
        // write() and verify() would run past the images.
        constexpr std::uint64_t SPACE = 146 * P;

        // Where the prefix keeps its pages: a writer's storage (opened again on
        // reopening, after the last one is gone) and a second, read-only one.
        struct Backend
        {
            // A function and not a storage, since every reopening needs a fresh storage object
            // over the same stored data.
            std::function<std::shared_ptr<BaseStorage>()> m_open_writer;
            std::function<std::shared_ptr<BaseStorage>()> m_open_reader;
            // Holds the prefix file's directory while the run lasts.
            std::shared_ptr<test::TempDir> m_dir;
        };

        // Both functions capture the same log, which therefore outlives each storage made over it:
        // what one writer committed is there for the next writer and for the reader. The directory
        // stays null.
        Backend versionedBackend()
        {
            auto log = std::make_shared<VersionedLog>(P);
            return {[log] { return std::make_shared<VersionedStorage>(log); },
                    [log] { return std::make_shared<VersionedStorage>(log, AccessType::READ_ONLY); }};
        }

        // A prefix file in a temporary directory; the DRAM page size hint gives the
        // small pages blocks of a usable size.
        Backend fileBackend()
        {
            auto dir = std::make_shared<test::TempDir>("tvx-model");
            const std::string path = dir->file("model.tvx");
            BDevStorage::create(path, P, 4096, std::nullopt);
            // The functions capture only the path, so the directory must travel in the Backend to
            // exist as long as the run does.
            return {[path] { return std::shared_ptr<BaseStorage>(test::openStorage(path, AccessType::READ_WRITE)); },
                    [path] { return std::shared_ptr<BaseStorage>(test::openStorage(path, AccessType::READ_ONLY)); },
                    dir};
        }

        // One run of random operations on a prefix over a versioned storage, with a
        // byte model of the current state, of every committed state and of every open
        // atomic section, and a read-only reader that follows the commits.
        class ModelRun
        {
        public:
            // The recycler's callbacks reach the prefix through this and test m_prefix first,
            // because it is null until open() has assigned it, both here and in the middle of
            // reopen().
            ModelRun(unsigned seed, Backend backend)
                : m_rng(seed)
                , m_backend(std::move(backend))
                , m_recycler(24 * 1024, m_dirty, std::nullopt,
                             [this](std::uint64_t bytes) {
                                 if (m_prefix) {
                                     m_prefix->flushDirty(bytes);
                                 }
                             },
                             [this](bool) {
                                 if (m_prefix) {
                                     m_prefix->cleanup();
                                 }
                                 return true;
                             })
                , m_image(SPACE)
            {
                open();
                // A placeholder for state 0, which is never committed. With it, the index into
                // m_committed equals the state number: the commit below stores state 1 and appends
                // index 1.
                m_committed.push_back(Bytes(SPACE));
                for (const auto &record : layout()) {
                    // Nothing is stored yet, so the pages are asked for with create. Writing every
                    // record here lets verify() read them all from state 1 on.
                    write(record, 0, record.size, AccessOptions::write | AccessOptions::create);
                }
                // No failing write is allowed here: the reader opened next and makeView() both
                // need state 1 to exist.
                commit(false);
                m_reader = std::make_shared<PrefixImpl>("reader", m_dirty, &m_recycler, m_backend.m_open_reader());
            }

            // The prefixes (and their storages) go before the file's directory.
            ~ModelRun()
            {
                // Mappings and the view go first, since a view keeps its prefix alive; the reset
                // of m_prefix can then drop the last handle.
                m_held.clear();
                m_view.reset();
                m_reader.reset();
                m_prefix.reset();
            }

            // Draws one operation by weight: about half the steps write, 7 in 100 try to commit, 2
            // in 100 try to reopen. An operation that doesn't fit the current sections does
            // nothing and the step is spent; commits and reopenings wait until no section is open.
            void step()
            {
                const unsigned op = pick(100);
                if (op < 50) {
                    randomWrite();
                } else if (op < 58) {
                    holdOrDrop();
                } else if (op < 65) {
                    if (m_sections.empty()) {
                        commit();
                    }
                } else if (op < 72) {
                    if (m_sections.size() < 3) {
                        m_prefix->beginAtomic();
                        // Saved before any write of the new section, so a cancel restores exactly
                        // what the section found. At most three sections nest.
                        m_sections.push_back(m_image);
                    }
                } else if (op < 77) {
                    if (!m_sections.empty()) {
                        m_prefix->endAtomic();
                        // Approval keeps the current image, as the section's changes now belong to
                        // the enclosing section or transaction.
                        m_sections.pop_back();
                    }
                } else if (op < 81) {
                    if (!m_sections.empty()) {
                        m_prefix->cancelAtomic();
                        m_image = m_sections.back();
                        m_sections.pop_back();
                    }
                } else if (op < 83) {
                    if (m_sections.empty()) {
                        reopen();
                    }
                } else if (op < 88) {
                    makeView();
                } else if (op < 91) {
                    refreshReader();
                } else if (op < 95) {
                    verify(*m_prefix, m_image, "prefix");
                    if (m_view) {
                        // The view is held to the state it was made at, however many commits came
                        // after it.
                        verify(*m_view, m_committed[m_view_state], "view");
                    }
                } else {
                    // The limit runs from 0 to 4095 bytes, so a flush may store part of the dirty
                    // pages or none. The image stays untouched: neither call may change what a
                    // read shows, even inside a section.
                    m_prefix->flushDirty(pick(8 * P));
                    m_prefix->cleanup();
                }
            }

            // Ends the open sections, commits, reopens and checks every state.
            void finish()
            {
                // Sections end from the innermost outwards. A cancel takes the image saved last,
                // and the pop after both branches exposes the one of the enclosing section.
                while (!m_sections.empty()) {
                    if (pick(2)) {
                        m_prefix->endAtomic();
                    } else {
                        m_prefix->cancelAtomic();
                        m_image = m_sections.back();
                    }
                    m_sections.pop_back();
                }
                commit(false);
                verify(*m_prefix, m_image, "before reopening");
                reopen();
                verify(*m_prefix, m_image, "reopened");
                // Starts at 1 because index 0 is the placeholder. Each view reads through the
                // reopened prefix, so old states must come out of the storage.
                for (std::uint32_t state = 1; state < m_committed.size(); ++state) {
                    auto view = m_prefix->getSnapshot(state);
                    verify(*view, m_committed[state], "view at " + std::to_string(state));
                }
                refreshReader();
                // A read-only prefix reports the last commit, while the writer reports the
                // transaction in work, one higher.
                EXPECT_EQ(m_reader->getStateNum(false), m_committed.size() - 1);
            }

        private:
            // Supplies every random choice of the run, so the seed named in a failure's trace is
            // enough to repeat the walk.
            std::mt19937 m_rng;
            Backend m_backend;
            // Declared before the recycler, which takes a reference to it; both prefixes count
            // into the same variable.
            std::atomic<std::uint64_t> m_dirty = 0;
            CacheRecycler m_recycler;
            std::shared_ptr<PrefixImpl> m_prefix;
            std::shared_ptr<PrefixImpl> m_reader;
            std::shared_ptr<Prefix> m_view;
            // Index into m_committed for the current view; it has a meaning only while m_view is
            // set.
            std::uint32_t m_view_state = 0;
            std::vector<MemLock> m_held;
            // What the prefix must show now, uncommitted and section changes included.
            Bytes m_image;
            // The image of each committed state, by state number.
            std::vector<Bytes> m_committed;
            // The image when each open section began.
            std::vector<Bytes> m_sections;

            // Uniform in 0 to n - 1; n must not be 0, as n - 1 would wrap around.
            unsigned pick(unsigned n) { return std::uniform_int_distribution<unsigned>(0, n - 1)(m_rng); }

            void open() { m_prefix = std::make_shared<PrefixImpl>("model", m_dirty, &m_recycler, m_backend.m_open_writer()); }

            // Everything that could keep the old prefix alive is dropped before a new one opens
            // over the same data. Uncommitted writes are lost with it, so the image returns to the
            // last commit. With states 1 to 3 committed, m_committed has 4 entries and the
            // reopened prefix must report 4.
            void reopen()
            {
                m_held.clear();
                m_view.reset();
                m_prefix.reset();
                open();
                m_image = m_committed.back();
                EXPECT_EQ(m_prefix->getStateNum(false), m_committed.size());
            }

            // Maps the whole record but changes only offset to offset + length. Without read
            // access the mapping need not hold the old bytes, so such callers must pass the full
            // record.
            void write(const Record &record, std::uint64_t offset, std::uint64_t length, FlagSet<AccessOptions> access)
            {
                Bytes bytes(length);
                for (auto &b : bytes) {
                    b = static_cast<std::byte>(pick(256));
                }
                auto lock = m_prefix->mapRange(record.address, record.size, access);
                auto *buffer = static_cast<std::byte *>(lock.getBuffer());
                std::memcpy(buffer + offset, bytes.data(), length);
                // One write in four names no range, which leaves it to the prefix to find what
                // changed.
                if (pick(4) == 0) {
                    lock.modify();
                } else {
                    lock.modify(buffer + offset, length);
                }
                std::memcpy(m_image.data() + record.address + offset, bytes.data(), length);
            }

            void randomWrite()
            {
                const auto &record = layout()[pick(static_cast<unsigned>(layout().size()))];
                if (pick(4) == 0) {
                    // Overwritten whole: the mapping need not read.
                    const bool create = pick(3) == 0;
                    write(record, 0, record.size,
                          create ? AccessOptions::write | AccessOptions::create : FlagSet(AccessOptions::write));
                    return;
                }
                const std::uint64_t offset = pick(static_cast<unsigned>(record.size));
                // At least one byte, and never past the record's end: at offset 60 of a 70-byte
                // record the length is 1 to 10.
                const std::uint64_t length = 1 + pick(static_cast<unsigned>(std::min<std::uint64_t>(record.size - offset, 200)));
                write(record, offset, length, AccessOptions::read | AccessOptions::write);
            }

            // Mappings held by readers keep locks in use: writes then copy.
            void holdOrDrop()
            {
                // Four held mappings force a drop, so the list can't grow past four.
                if (!m_held.empty() && (m_held.size() >= 4 || pick(2) == 0)) {
                    m_held.erase(m_held.begin() + pick(static_cast<unsigned>(m_held.size())));
                    return;
                }
                const auto &record = layout()[pick(static_cast<unsigned>(layout().size()))];
                m_held.push_back(m_prefix->mapRange(record.address, record.size, AccessOptions::read));
            }

            void commit(bool may_fail = true)
            {
                const std::uint32_t before = m_prefix->getStateNum(false);
                // On the versioned storage one commit in five meets a failing write:
                // the state stays, and a later commit stores everything.
                auto *versioned = dynamic_cast<VersionedStorage *>(&m_prefix->getStorage());
                if (versioned && may_fail && pick(5) == 0) {
                    // Arms the first to sixth write to fail. A commit with fewer writes finishes
                    // normally, so the code after the try block must disarm what is left and
                    // record a success.
                    versioned->failWrite(static_cast<int>(1 + pick(6)));
                    try {
                        m_prefix->commit(nullptr);
                    } catch (const IOException &) {
                        // The image stays as it is: the pending bytes are still in the prefix, and
                        // the next successful commit has to store them.
                        versioned->failWrite(0);
                        ASSERT_EQ(m_prefix->getStateNum(false), before);
                        return;
                    }
                    versioned->failWrite(0);
                    recordCommit(before, m_prefix->getStateNum(false));
                    return;
                }
                recordCommit(before, m_prefix->commit(nullptr));
            }

            void recordCommit(std::uint32_t before, std::uint32_t after)
            {
                // An unchanged number means nothing was stored, which is right only if the image
                // equals the last committed one. Otherwise the state in work, before, was stored
                // and after is the next one: from 1 to 2, the image becomes entry 1.
                if (after == before) {
                    EXPECT_EQ(m_image, m_committed.back()) << "a commit that stored nothing";
                    return;
                }
                ASSERT_EQ(after, before + 1);
                ASSERT_EQ(m_committed.size(), before);
                m_committed.push_back(m_image);
            }

            void makeView()
            {
                const std::uint32_t last = static_cast<std::uint32_t>(m_committed.size() - 1);
                // Draws from 1 to the last committed state, leaving out the placeholder at 0.
                m_view_state = 1 + pick(last);
                m_view = m_prefix->getSnapshot(m_view_state);
                verify(*m_view, m_committed[m_view_state], "new view");
            }

            void refreshReader()
            {
                m_reader->refresh();
                const std::uint32_t state = m_reader->getStateNum(false);
                ASSERT_EQ(state, m_committed.size() - 1);
                verify(*m_reader, m_committed[state], "reader");
            }

            void verify(Prefix &prefix, const Bytes &image, const std::string &what)
            {
                for (const auto &record : layout()) {
                    auto lock = prefix.mapRange(record.address, record.size, AccessOptions::read);
                    const auto *p = static_cast<const std::byte *>(lock.getBuffer());
                    // A difference is reported without stopping, so one pass names every record
                    // that is wrong.
                    if (std::memcmp(p, image.data() + record.address, record.size) != 0) {
                        ADD_FAILURE() << what << ": record at " << record.address << " differs";
                    }
                }
            }
        };

        void runModel(const std::function<Backend()> &backend, unsigned seeds, int steps)
        {
            for (unsigned seed = 1; seed <= seeds; ++seed) {
                SCOPED_TRACE("seed " + std::to_string(seed));
                ModelRun run(seed, backend());
                // Stepping stops at the first failure, since later ones would mostly repeat it.
                // Each seed gets a backend of its own, so no run sees another's data.
                for (int i = 0; i < steps && !::testing::Test::HasFailure(); ++i) {
                    run.step();
                }
                run.finish();
            }
        }

        TEST(PrefixImplModelTest, RandomWorkAgainstAByteModel)
        {
            runModel(versionedBackend, 16, 800);
        }

        TEST(PrefixImplModelTest, RandomWorkOnAPrefixFile)
        {
            // Fewer seeds and steps than over the versioned log. Commits aren't made to fail here,
            // because commit() arms failures only on a VersionedStorage.
            runModel(fileBackend, 3, 300);
        }

    }
}
