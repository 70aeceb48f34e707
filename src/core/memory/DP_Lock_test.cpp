/*
 * Exercises how a page lock writes itself back, against a storage that records its calls and can
 * be told to refuse diffs or fail. A table pairs named ways of building a lock with a flush method
 * and the storage call, result and dirty state expected from it. The remaining tests cover a
 * refused diff, a change made during a write, a storage exception, when the constructors read,
 * moving to another state, and the base used by a second diff. They share one pattern: preload the
 * page, build and change a lock, flush it, then compare the stored bytes with the lock's buffer.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/exception/Exceptions.hpp"
#include "core/memory/DP_Lock.hpp"
#include "support/LockBench.hpp"
#include "support/expect_throw.hpp"

namespace tvx
{
    namespace
    {

        using test::LockBench;
        using test::RecordingStorage;
        using Diff = std::vector<std::uint16_t>;

        // Serves both as the page size and as the address of the preloaded page, so PAGE + n is
        // byte n of that page and 2 * PAGE is the page after it, which these tests do not preload.
        constexpr std::uint64_t PAGE = 4096;

        // Copies the buffer, so the result can be compared by value with stored bytes and does not
        // follow later changes to the lock.
        std::vector<std::byte> bufferOf(const ResourceLock &lock)
        {
            return std::vector<std::byte>(lock.getBuffer(), lock.getBuffer() + lock.size());
        }

        // Flipping with 0xFF changes a byte whatever it held, so both bytes surely differ from the
        // base. They are neighbours and form one run, which the table expects as start 10, length
        // 2. setDirty() without arguments records no range, so the diff has to find the run by
        // comparing bytes.
        void changeTwoBytes(ResourceLock &lock)
        {
            lock.getBuffer()[10] ^= std::byte {0xFF};
            lock.getBuffer()[11] ^= std::byte {0xFF};
            lock.setDirty();
        }

        // One kind of lock with its change made; the bench's storage holds the
        // page at PAGE as the lock read it.
        using Kind = std::function<std::shared_ptr<DP_Lock>(LockBench &)>;

        // The name is the key by which table rows pick a recipe. The recipe, not a finished lock,
        // is stored because each row needs a new lock on its own bench.
        struct NamedKind
        {
            std::string name;
            Kind make;
        };

        // Built once and kept until the program ends, which lets kind() hand out references into
        // it.
        const std::vector<NamedKind> &kinds()
        {
            static const std::vector<NamedKind> all = {
                {"read page, two bytes changed",
                 [](LockBench &b) {
                     // Reading without create, unique or a source lock makes the constructor keep
                     // the content as diff base, so this lock can be flushed either way.
                     auto lock = b.make(PAGE, PAGE, AccessOptions::read | AccessOptions::write);
                     changeTwoBytes(*lock);
                     return lock;
                 }},
                {"created page, two bytes set",
                 [](LockBench &b) {
                     // A created page gets no copy of read content as its base, yet its diff is
                     // expected to be accepted. That diff is five numbers long instead of three.
                     auto lock = b.make(2 * PAGE, PAGE, AccessOptions::write | AccessOptions::create);
                     changeTwoBytes(*lock);
                     return lock;
                 }},
                {"copy of a read page, two bytes changed",
                 [](LockBench &b) {
                     // The source goes out of scope here, but the copy takes it as a shared_ptr
                     // and diffs against it. The copy itself reads nothing from the storage.
                     auto source = b.make(PAGE, PAGE, AccessOptions::read);
                     auto lock = std::make_shared<DP_Lock>(source, 2, AccessOptions::read | AccessOptions::write);
                     changeTwoBytes(*lock);
                     return lock;
                 }},
                {"read unique page",
                 [](LockBench &b) {
                     // With unique, keepReadBase stores no base. A diff flush therefore gives up
                     // before it takes the dirty flag, and only a full write can clean the lock.
                     auto lock = b.make(PAGE, PAGE, AccessOptions::read | AccessOptions::unique);
                     changeTwoBytes(*lock);
                     return lock;
                 }},
                {"page written unread",
                 [](LockBench &b) {
                     // Without read the constructor returns before keepReadBase, so there is no
                     // base. The buffer holds zeros apart from the two flipped bytes, and a full
                     // write stores exactly that.
                     auto lock = b.make(PAGE, PAGE, AccessOptions::write);
                     changeTwoBytes(*lock);
                     return lock;
                 }},
                {"overflowed ranges",
                 [](LockBench &b) {
                     auto lock = b.make(PAGE, PAGE, AccessOptions::read);
                     // The end lies 65536 bytes from the page start, one more than a 16-bit number
                     // can hold. The lock does have a base, so it is the overflow check in
                     // writeTaken that turns the diff down.
                     lock->setDirty(PAGE, PAGE + 0x10000);
                     return lock;
                 }},
                {"unchanged, no range",
                 [](LockBench &b) {
                     auto lock = b.make(PAGE, PAGE, AccessOptions::read);
                     // Dirty without a range and equal to its base: the diff flush succeeds
                     // without a recorded write and leaves the lock clean.
                     lock->setDirty();
                     return lock;
                 }},
                {"unchanged, one-byte range",
                 [](LockBench &b) {
                     auto lock = b.make(PAGE, PAGE, AccessOptions::read);
                     // A given range is stored even when its bytes equal the base: 100 to 101 is
                     // expected as start 100, length 1. Compare the kind above, which has no range
                     // and stores nothing.
                     lock->setDirty(PAGE + 100, PAGE + 101);
                     return lock;
                 }},
                {"whole page rewritten",
                 [](LockBench &b) {
                     auto lock = b.make(PAGE, PAGE, AccessOptions::read);
                     // With every byte different from the base, the diff is expected to be
                     // declined before a diff write is recorded, leaving the lock dirty for a full
                     // write.
                     for (std::uint64_t i = 0; i < PAGE; ++i) {
                         lock->getBuffer()[i] ^= std::byte {0xFF};
                     }
                     lock->setDirty();
                     return lock;
                 }},
                {"no_flush page changed",
                 [](LockBench &b) {
                     // tryFlush returns true at its first check for this lock, so success here
                     // does not mean that anything was stored, and the lock stays dirty.
                     auto lock = b.make(PAGE, PAGE, AccessOptions::read | AccessOptions::no_flush);
                     changeTwoBytes(*lock);
                     return lock;
                 }},
                {"diff refused by storage",
                 [](LockBench &b) {
                     // Here the diff does reach the storage and is turned down there, unlike the
                     // kinds whose diff is given up earlier. Full writes are still taken.
                     b.m_storage.setRefuseDiffs(true);
                     auto lock = b.make(PAGE, PAGE, AccessOptions::read);
                     changeTwoBytes(*lock);
                     return lock;
                 }},
                {"clean page",
                 [](LockBench &b) { return b.make(PAGE, PAGE, AccessOptions::read); }},
            };
            return all;
        }

        // The storage call a row expects to find in the log. A refused diff is logged, while
        // `none` also covers diffs declined before anything was logged, so the two must stay
        // apart.
        enum class Call
        {
            none,
            write,
            diff_accepted,
            diff_refused
        };

        // Throws on an unknown name, so a misspelt row fails the test instead of being skipped.
        const NamedKind &kind(const std::string &name)
        {
            for (const auto &k : kinds()) {
                if (k.name == name) {
                    return k;
                }
            }
            throw std::logic_error("no lock kind " + name);
        }

        // Runs each row on a fresh bench, so that no stored page, log entry or refusal setting
        // carries over to the next one.
        TEST(DP_LockTest, FlushDecisionTable)
        {
            struct Row
            {
                const char *kind;
                FlushMethod method;
                Call call;
                // True means that the caller has nothing more to do, not that bytes were written:
                // clean and no_flush locks return it without a storage call.
                bool result;
                bool dirty_after;
                Diff diffs; // checked for diff calls
            };
            const auto diff = FlushMethod::diff;
            const auto full = FlushMethod::full;
            // In the one-run diffs the last two numbers are the start and length of the run: {0,
            // 10, 2} covers bytes 10 and 11.
            const Row rows[] = {
                {"read page, two bytes changed", diff, Call::diff_accepted, true, false, {0, 10, 2}},
                {"read page, two bytes changed", full, Call::write, true, false, {}},
                {"created page, two bytes set", diff, Call::diff_accepted, true, false, {0, 0, 0, 10, 2}},
                {"created page, two bytes set", full, Call::write, true, false, {}},
                {"copy of a read page, two bytes changed", diff, Call::diff_accepted, true, false, {0, 10, 2}},
                {"copy of a read page, two bytes changed", full, Call::write, true, false, {}},
                {"read unique page", diff, Call::none, false, true, {}},
                {"read unique page", full, Call::write, true, false, {}},
                {"page written unread", diff, Call::none, false, true, {}},
                {"page written unread", full, Call::write, true, false, {}},
                {"overflowed ranges", diff, Call::none, false, true, {}},
                {"overflowed ranges", full, Call::write, true, false, {}},
                {"unchanged, no range", diff, Call::none, true, false, {}},
                {"unchanged, no range", full, Call::write, true, false, {}},
                {"unchanged, one-byte range", diff, Call::diff_accepted, true, false, {0, 100, 1}},
                {"whole page rewritten", diff, Call::none, false, true, {}},
                {"whole page rewritten", full, Call::write, true, false, {}},
                {"no_flush page changed", diff, Call::none, true, true, {}},
                {"no_flush page changed", full, Call::none, true, true, {}},
                {"diff refused by storage", diff, Call::diff_refused, false, true, {0, 10, 2}},
                {"diff refused by storage", full, Call::write, true, false, {}},
                {"clean page", diff, Call::none, true, false, {}},
                {"clean page", full, Call::none, true, false, {}},
            };
            for (const auto &row : rows) {
                SCOPED_TRACE(std::string(row.kind) + (row.method == diff ? " / diff" : " / full"));
                LockBench bench;
                bench.m_storage.preload(PAGE, LockBench::pattern(PAGE));
                auto lock = kind(row.kind).make(bench);
                // Must be copied before the flush, because tryFlush takes the ranges out of the
                // lock and puts them back only when the write does not succeed.
                const DiffRange ranges_before = lock->getDiffRanges();
                // Drops what was logged while the lock was set up, so the counts below belong to
                // the flush alone.
                bench.m_storage.clearLog();

                EXPECT_EQ(lock->tryFlush(row.method), row.result);
                EXPECT_EQ(lock->isDirty(), row.dirty_after);
                // Busy must be released on every way out of tryFlush, including those that return
                // false.
                EXPECT_EQ(lock->getFlags() & ResourceLock::RESOURCE_BUSY, 0);

                const auto writes = bench.m_storage.writes();
                const auto diff_writes = bench.m_storage.diffWrites();
                EXPECT_EQ(writes.size(), row.call == Call::write ? 1u : 0u);
                const bool diff_call = row.call == Call::diff_accepted || row.call == Call::diff_refused;
                // Stops the test on a wrong count, since the checks below index the first entry.
                ASSERT_EQ(diff_writes.size(), diff_call ? 1u : 0u);
                if (diff_call) {
                    EXPECT_EQ(diff_writes[0].m_diffs, row.diffs);
                    EXPECT_EQ(diff_writes[0].m_accepted, row.call == Call::diff_accepted);
                    // Must equal MAX_DIFF_CHAIN in DP_Lock.cpp, which is local to that file and
                    // cannot be named here. Change both together.
                    EXPECT_EQ(diff_writes[0].m_max_chain_len, 32u);
                    EXPECT_EQ(diff_writes[0].m_state_num, lock->getStateNum());
                    EXPECT_EQ(diff_writes[0].m_address, lock->getAddress());
                }
                if (row.call == Call::write) {
                    EXPECT_EQ(writes[0].m_state_num, lock->getStateNum());
                    EXPECT_EQ(writes[0].m_data, bufferOf(*lock));
                }
                // Whether the bytes went out whole or as a diff, the stored page must end up equal
                // to the buffer. Rows without an accepted write are left out, as their changes may
                // still be in the lock alone.
                if (row.call == Call::write || row.call == Call::diff_accepted) {
                    EXPECT_EQ(bench.m_storage.contents(lock->getAddress(), PAGE), bufferOf(*lock));
                }
                const DiffRange ranges_after = lock->getDiffRanges();
                // A lock that stays dirty must have its old ranges back, or a later diff would
                // lack them. For overflowed ranges only the overflow state is compared, not the
                // list.
                if (row.dirty_after) {
                    EXPECT_EQ(ranges_after.isOverflow(), ranges_before.isOverflow());
                    if (!ranges_before.isOverflow()) {
                        EXPECT_EQ(ranges_after.getData(), ranges_before.getData());
                    }
                } else {
                    EXPECT_TRUE(ranges_after.empty());
                }
            }
        }

        // A refused diff must leave the lock in a state from which a full write still works.
        // flush() discards the result of tryFlush, so success is read from the dirty flag and the
        // stored bytes.
        TEST(DP_LockTest, FailedDiffIsWrittenWholeLater)
        {
            LockBench bench;
            bench.m_storage.preload(PAGE, LockBench::pattern(PAGE));
            bench.m_storage.setRefuseDiffs(true);
            auto lock = bench.make(PAGE, PAGE, AccessOptions::read);
            changeTwoBytes(*lock);
            ASSERT_FALSE(lock->tryFlush(FlushMethod::diff));
            lock->flush();
            EXPECT_FALSE(lock->isDirty());
            EXPECT_EQ(bench.m_storage.contents(PAGE, PAGE), bufferOf(*lock));
        }

        // Covers the loop in tryFlush. Dirty is cleared and the buffer copied before the storage
        // is called, so a change made inside that call is missing from the first image but marks
        // the lock dirty again, and a second round stores it.
        TEST(DP_LockTest, ChangeMadeDuringTheWriteIsWrittenToo)
        {
            for (FlushMethod method : {FlushMethod::full, FlushMethod::diff}) {
                SCOPED_TRACE(method == FlushMethod::full ? "full" : "diff");
                LockBench bench;
                bench.m_storage.preload(PAGE, LockBench::pattern(PAGE));
                auto lock = bench.make(PAGE, PAGE, AccessOptions::read | AccessOptions::write);
                changeTwoBytes(*lock);
                bool changed = false;
                // A writer that changes the page while the storage takes it.
                bench.m_storage.setOnWrite([&] {
                    // Limits the change to the first write. Without this guard each round would
                    // dirty the lock again and tryFlush would not return.
                    if (!changed) {
                        changed = true;
                        lock->getBuffer()[500] = std::byte {0x42};
                        lock->setDirty(PAGE + 500, PAGE + 501);
                    }
                });
                ASSERT_TRUE(lock->tryFlush(method));
                EXPECT_FALSE(lock->isDirty());
                const auto calls = method == FlushMethod::full ? bench.m_storage.writes().size()
                                                               : bench.m_storage.diffWrites().size();
                // One call for the two flipped bytes and one for byte 500. In the diff case the
                // second is taken against the image stored by the first.
                EXPECT_EQ(calls, 2u);
                EXPECT_EQ(bench.m_storage.contents(PAGE + 500, 1), std::vector<std::byte>({std::byte {0x42}}));
                EXPECT_EQ(bench.m_storage.contents(PAGE, PAGE), bufferOf(*lock));
            }
        }

        // When the storage throws, tryFlush must restore the dirty flag and ranges, release busy
        // and pass the exception on, so that the same flush can simply be tried again.
        TEST(DP_LockTest, StorageFailureLeavesTheLockDirtyAndFree)
        {
            for (FlushMethod method : {FlushMethod::full, FlushMethod::diff}) {
                SCOPED_TRACE(method == FlushMethod::full ? "full" : "diff");
                LockBench bench;
                bench.m_storage.preload(PAGE, LockBench::pattern(PAGE));
                auto lock = bench.make(PAGE, PAGE, AccessOptions::read);
                changeTwoBytes(*lock);
                lock->setDirty(PAGE + 20, PAGE + 24);
                // Fails one write only, which lets the retry below go through.
                bench.m_storage.failWrites(1);
                EXPECT_EQ(test::descOf<IOException>([&] { lock->tryFlush(method); }),
                          std::string(RecordingStorage::WRITE_FAILURE) + "\n");
                EXPECT_TRUE(lock->isDirty());
                EXPECT_EQ(lock->getFlags() & ResourceLock::RESOURCE_BUSY, 0);
                // Ranges are kept relative to the page start, so PAGE + 20 to PAGE + 24 reads back
                // as 20 to 24. The two flipped bytes added no range of their own.
                EXPECT_EQ(lock->getDiffRanges().getData(), std::vector<DiffRange::RangeT>({{20, 24}}));
                EXPECT_TRUE(lock->tryFlush(method));
                EXPECT_FALSE(lock->isDirty());
                // Bytes 10 and 11 lie outside the restored range, so in the diff case this also
                // shows that the retry finds changes by comparing with the base.
                EXPECT_EQ(bench.m_storage.contents(PAGE, PAGE), bufferOf(*lock));
            }
        }

        TEST(DP_LockTest, ReadsOnlyWhenAsked)
        {
            LockBench bench;
            const auto stored = LockBench::pattern(PAGE);
            bench.m_storage.preload(PAGE, stored);
            // The read state comes before the lock's own state, and the lock stands at the larger
            // of the two: 3 and 7 give 7. Without read, the buffer stays zero.
            auto unread = std::make_shared<DP_Lock>(bench.context(), PAGE, PAGE, AccessOptions::write, 3, 7, nullptr);
            EXPECT_EQ(bench.m_storage.readCount(), 0u);
            EXPECT_EQ(bufferOf(*unread), std::vector<std::byte>(PAGE));
            EXPECT_EQ(unread->getStateNum(), 7u);

            // The same numbers swapped: the page is read at state 7 and the lock still stands at
            // 7, not at the smaller 3.
            auto read = std::make_shared<DP_Lock>(bench.context(), PAGE, PAGE, AccessOptions::read, 7, 3, nullptr);
            EXPECT_EQ(bench.m_storage.readCount(), 1u);
            EXPECT_EQ(bufferOf(*read), stored);
            EXPECT_EQ(read->getStateNum(), 7u);

            // The derived constructor ignores the read option: the read count stays at 1 and no
            // base is kept, because filling the buffer is left to the derived class.
            DP_Lock derived(DP_Lock::tag_derived {}, bench.context(), PAGE, PAGE, AccessOptions::read, 2, 9, nullptr);
            EXPECT_EQ(bench.m_storage.readCount(), 1u);
            EXPECT_EQ(derived.getStateNum(), 9u);
            EXPECT_FALSE(derived.hasCoWData());
        }

        TEST(DP_LockTest, UpdateStateNumMakesTheContentTheNewBase)
        {
            LockBench bench;
            bench.m_storage.preload(PAGE, LockBench::pattern(PAGE));
            auto source = bench.make(PAGE, PAGE, AccessOptions::read);
            auto lock = std::make_shared<DP_Lock>(source, 2, AccessOptions::read | AccessOptions::create);
            changeTwoBytes(*lock);
            ASSERT_TRUE(lock->tryFlush(FlushMethod::full));

            // Without no_flush the current content is copied as the new base, the source lock is
            // let go and create is cleared. The lock becomes dirty although its bytes equal that
            // base, hence the empty diff below.
            lock->updateStateNum(3, false);
            EXPECT_EQ(lock->getStateNum(), 3u);
            EXPECT_TRUE(lock->isDirty());
            EXPECT_FALSE(lock->getAccessOptions()[AccessOptions::create]);
            // The base must now be the lock's own copy and no longer the buffer of the source.
            EXPECT_NE(lock->getCowPtr(), source->getBuffer());
            Diff diffs;
            ASSERT_TRUE(lock->getDiffs(diffs));
            EXPECT_TRUE(diffs.empty());
            // One change against the new base.
            lock->getBuffer()[30] ^= std::byte {1};
            ASSERT_TRUE(lock->getDiffs(diffs));
            EXPECT_EQ(diffs, Diff({0, 30, 1}));

            // Leaves the lock clean, so the dirty flag checked below can come only from the next
            // updateStateNum.
            ASSERT_TRUE(lock->tryFlush(FlushMethod::diff));
            const auto queued_before = bench.queued().size();
            lock->updateStateNum(4, true);
            EXPECT_TRUE(lock->getAccessOptions()[AccessOptions::no_flush]);
            EXPECT_TRUE(lock->isDirty());
            // A no_flush lock that becomes dirty must not add an entry to the flush queue.
            EXPECT_EQ(bench.queued().size(), queued_before);
            // merge changes the state number and nothing else: it neither marks the lock dirty nor
            // touches its base.
            lock->merge(9);
            EXPECT_EQ(lock->getStateNum(), 9u);
        }

        TEST(DP_LockTest, AFlushAtAStateBecomesTheBaseOfTheNextOne)
        {
            // Written once (as a limited flush does), then changed back: the next
            // diff at the same state must undo the first write.
            for (FlushMethod first : {FlushMethod::full, FlushMethod::diff}) {
                SCOPED_TRACE(first == FlushMethod::full ? "full first" : "diff first");
                LockBench bench;
                const auto stored = LockBench::pattern(PAGE);
                bench.m_storage.preload(PAGE, stored);
                auto lock = bench.make(PAGE, PAGE, AccessOptions::read | AccessOptions::write);
                lock->getBuffer()[10] ^= std::byte {0xFF};
                lock->setDirty();
                ASSERT_TRUE(lock->tryFlush(first));
                // Byte 10 is back to what was first read. Against that old base it would look
                // unchanged, the second diff would carry only byte 20, and the storage would keep
                // the flipped byte 10. Against the image of the first flush both bytes differ and
                // both are stored.
                lock->getBuffer()[10] = stored[10];
                lock->getBuffer()[20] ^= std::byte {0xFF};
                lock->setDirty();
                // A diff whichever method went first, since a full write would store the whole
                // page and hide a stale base.
                ASSERT_TRUE(lock->tryFlush(FlushMethod::diff));
                EXPECT_EQ(bench.m_storage.contents(PAGE, PAGE), bufferOf(*lock));
            }
        }

    }
}
