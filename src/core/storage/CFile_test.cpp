/*
 * Checks CFile on real files in a temporary directory: the bytes, the seek and byte counters, and
 * the exact texts of its exceptions. The helpers write and read through standard streams, so
 * expected contents do not depend on the class being checked. Failures that a disk does not give
 * on demand come from a fault layer, which has to be installed before the CFile is opened, because
 * a file keeps the layer it was opened with. The lock tests start Python child processes that try
 * to take, or already hold, the lock file.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "core/exception/Exceptions.hpp"
#include "core/storage/CFile.hpp"
#include "core/storage/FileLayer.hpp"
#include "support/ChildProcess.hpp"
#include "support/EmbeddedPython.hpp"
#include "support/FaultFileLayer.hpp"
#include "support/TempDir.hpp"
#include "support/expect_throw.hpp"

namespace tvx
{
    namespace
    {

        namespace fs = std::filesystem;
        using test::descOf;
        using Fault = test::FaultFileLayer;

        void writeFile(const std::string &path, const std::string &text)
        {
            // The stream is a temporary, so it is flushed and closed at the end of this statement
            // and the bytes are there before a CFile opens the path. Opening it truncates, so
            // earlier content is gone.
            std::ofstream(path, std::ios::binary) << text;
        }

        std::string readFile(const std::string &path)
        {
            std::ifstream in(path, std::ios::binary);
            std::stringstream text;
            // Inserting an empty buffer sets the fail bit on the string stream, yet str() still
            // gives an empty string. An empty file and a file that cannot be opened therefore both
            // come back as "", and only an existence check tells them apart.
            text << in.rdbuf();
            return text.str();
        }

        std::vector<std::byte> bytesOf(const std::string &text)
        {
            const auto *begin = reinterpret_cast<const std::byte *>(text.data());
            // Pointers do not convert to std::byte, so the braces pick the iterator-range
            // constructor. Empty text gives an empty vector.
            return {begin, begin + text.size()};
        }

        std::string readAt(const CFile &file, std::uint64_t offset, std::uint64_t length)
        {
            // The string is sized beforehand because read fills the caller's memory and takes
            // exactly this many bytes. When the read throws, the exception passes through and no
            // partial text is returned.
            std::string text(length, '\0');
            file.read(offset, length, text.data());
            return text;
        }

        std::string digits(std::size_t n)
        {
            std::string text;
            for (std::size_t i = 0; i < n; ++i) {
                // The character at index i is i modulo 10, so expected text follows from the
                // offset alone: five bytes at offset 90 are "01234".
                text += static_cast<char>('0' + i % 10);
            }
            return text;
        }

        class CFileTest : public ::testing::Test
        {
        protected:
            // Members are initialised in declaration order, and the next initialiser calls m_dir,
            // so m_dir has to stay first. Nothing is created at m_path here; a test that needs the
            // file writes it itself.
            test::TempDir m_dir{"tvx-cfile"};
            std::string m_path = m_dir.file("p.tvx");
        };

        TEST_F(CFileTest, OpensNeverCreate)
        {
            for (const auto access : {AccessType::READ_ONLY, AccessType::READ_WRITE}) {
                // The expected texts in these tests end in a line feed that is not part of the
                // message CFile documents.
                EXPECT_EQ(descOf<IOException>([&] { CFile file(m_path, access); }),
                          "Unable to open file: " + m_path + "\n");
                // Checked after each mode, so a failed open that left an empty file behind would
                // show up even though its text was right.
                EXPECT_FALSE(fs::exists(m_path));
            }
        }

        TEST_F(CFileTest, ReadsCountASeekOnlyWhenOffTheCurrentPosition)
        {
            writeFile(m_path, digits(100));
            CFile file(m_path, AccessType::READ_ONLY);
            EXPECT_EQ(file.size(), 100u);
            struct Row
            {
                std::uint64_t offset, length;
                std::uint64_t random_reads;
            };
            // Each row starts from where the row before it ended. The read of one byte at 20 ends
            // at 21, so 50 needs the first seek; it ends at 55, where the next row carries on
            // without one. Going back to 0 is the second seek, {1, 99} continues from 1 to the
            // end, and 3 is the third.
            const Row rows[] = {
                {0, 10, 0}, {10, 10, 0}, {20, 1, 0}, {50, 5, 1}, {55, 5, 1}, {0, 1, 2}, {1, 99, 2}, {3, 4, 3},
            };
            std::uint64_t bytes = 0;
            for (const auto &row : rows) {
                EXPECT_EQ(readAt(file, row.offset, row.length), digits(100).substr(row.offset, row.length));
                bytes += row.length;
                // The casts make both pairs the same type as the counters return. The write half
                // has to stay 0, since reads must not count as writes.
                EXPECT_EQ(file.getRandOps(), std::make_pair(row.random_reads, std::uint64_t(0))) << row.offset;
                EXPECT_EQ(file.getIOBytes(), std::make_pair(bytes, std::uint64_t(0))) << row.offset;
            }
        }

        TEST_F(CFileTest, WritesCountSeeksRaiseTheSizeAndAreSeenByReads)
        {
            writeFile(m_path, digits(10));
            CFile file(m_path, AccessType::READ_WRITE);
            struct Row
            {
                std::uint64_t offset;
                std::string text;
                std::uint64_t random_writes;
                std::uint64_t size;
            };
            // A write past the end moves the size to offset plus length: "xyz" at 8 makes 11, and
            // "far" at 20 makes 23 with a gap from 12 to 19. "in" at 4 lies inside the file, so it
            // costs a seek but leaves the size at 23.
            const Row rows[] = {
                {0, "ab", 0, 10},    {2, "cd", 0, 10},       {8, "xyz", 1, 11},
                {11, "!", 1, 12},    {20, "far", 2, 23},     {4, "in", 3, 23},
            };
            std::uint64_t bytes = 0;
            for (const auto &row : rows) {
                file.write(row.offset, row.text.size(), row.text.data());
                bytes += row.text.size();
                // The read-back at the end of each pass starts at the row's offset and stops where
                // the write stopped. The next write thus finds the handle in the place it would
                // have had without the read, and the write seeks in the table still hold.
                EXPECT_EQ(file.getRandOps().second, row.random_writes) << row.offset;
                EXPECT_EQ(file.getIOBytes().second, bytes) << row.offset;
                EXPECT_EQ(file.size(), row.size) << row.offset;
                // Unflushed, yet a read sees it.
                EXPECT_EQ(readAt(file, row.offset, row.text.size()), row.text) << row.offset;
            }
            // The length is given because the text contains zero bytes: the eight bytes of the
            // gap, where a plain C string would end. Bytes 6 and 7 are still the original digits.
            EXPECT_EQ(readAt(file, 0, 23), std::string("abcdin67xyz!\0\0\0\0\0\0\0\0far", 23));
            file.close();
            // Read through a separate stream after close, so this sees what reached the file and
            // not what the handle had buffered.
            EXPECT_EQ(readFile(m_path), std::string("abcdin67xyz!\0\0\0\0\0\0\0\0far", 23));
        }

        TEST_F(CFileTest, ShortReadFailsAndTheNextReadStillSeeks)
        {
            writeFile(m_path, digits(100));
            for (const auto access : {AccessType::READ_ONLY, AccessType::READ_WRITE}) {
                CFile file(m_path, access);
                // Only 10 of the 20 bytes exist from offset 90 on. A partial transfer counts as a
                // failure, and the byte counter stays at 0 instead of taking the 10.
                EXPECT_EQ(descOf<IOException>([&] { readAt(file, 90, 20); }), "CFile::read: fread failed\n");
                EXPECT_EQ(file.getIOBytes().first, 0u);
                // The failed read left the handle at the end of the file: a retry at
                // the same offset must seek again rather than trust the position.
                EXPECT_EQ(readAt(file, 90, 5), "01234");
                // One seek for the failed read and one for the retry, although both ask for offset
                // 90.
                EXPECT_EQ(file.getRandOps().first, 2u);
            }
            // The same reader fails beyond the end, the file then grows, and the reader has to go
            // on working. A read across the old end at 100 proves that no end-of-file state from
            // the failure sticks to the handle.
            CFile reader(m_path, AccessType::READ_ONLY);
            EXPECT_EQ(descOf<IOException>([&] { readAt(reader, 200, 1); }), "CFile::read: fread failed\n");
            std::ofstream(m_path, std::ios::binary | std::ios::app) << "abcdefghij";
            // The size goes from 100 to 110, so the change is reported.
            EXPECT_TRUE(reader.refresh());
            EXPECT_EQ(readAt(reader, 90, 20), "0123456789abcdefghij");
        }

        TEST_F(CFileTest, RefreshReportsGrowthOnlyToReadOnlyFiles)
        {
            writeFile(m_path, digits(10));
            CFile writer(m_path, AccessType::READ_WRITE);
            CFile reader(m_path, AccessType::READ_ONLY);
            // Nothing has changed since the open measured 10 bytes, so this is the base case
            // before the growth.
            EXPECT_FALSE(reader.refresh());
            writer.write(10, 5, "grown");
            // The five new bytes may still sit in the writer's buffer, and another handle can only
            // measure them once they are flushed.
            writer.flush();
            // The writer's size is already 15 through its own write; refresh does not apply to a
            // read/write file and reports false.
            EXPECT_FALSE(writer.refresh());
            // Growth stays invisible to the reader until it asks: size() returns the stored number
            // and does not look at the file.
            EXPECT_EQ(reader.size(), 10u);
            EXPECT_TRUE(reader.refresh());
            EXPECT_EQ(reader.size(), 15u);
            EXPECT_FALSE(reader.refresh());
            // The reader's handle stayed where it was.
            EXPECT_EQ(readAt(reader, 0, 3), "012");
            EXPECT_EQ(reader.getRandOps().first, 0u);
        }

        // A reader follows bytes another handle (as another process) writes after its
        // last read: neither the next read where it stands nor one after a seek may
        // hand out what the file held at that earlier read.
        TEST_F(CFileTest, AReaderSeesBytesWrittenElsewhereSinceItsLastRead)
        {
            writeFile(m_path, digits(100));
            CFile reader(m_path, AccessType::READ_ONLY);
            // This read comes before the writes on purpose. It gives a buffering handle the chance
            // to fetch more than the three bytes asked for, and those extra bytes would be stale
            // afterwards.
            EXPECT_EQ(readAt(reader, 0, 3), "012");
            CFile writer(m_path, AccessType::READ_WRITE);
            writer.write(3, 4, "abcd");
            writer.write(50, 4, "wxyz");
            writer.flush();
            // Offset 3 is where the reader already stands, so no seek happens that could discard
            // old buffered data. The read at 50 covers the case with a seek, and the last one goes
            // back over bytes read before.
            EXPECT_EQ(readAt(reader, 3, 4), "abcd");
            EXPECT_EQ(readAt(reader, 50, 4), "wxyz");
            EXPECT_EQ(readAt(reader, 0, 8), "012abcd7");
        }

        TEST_F(CFileTest, FsyncOfAReadOnlyFileIsRefused)
        {
            writeFile(m_path, "x");
            CFile reader(m_path, AccessType::READ_ONLY);
            // The message quotes errno as it stands, so it is cleared to make the text
            // predictable. "Success" is the system's text for 0. Of the two line feeds, one
            // belongs to this message and the other ends the expected texts in general.
            errno = 0;
            EXPECT_EQ(descOf<IOException>([&] { reader.fsync(); }), "Commit failed! errno=0 (Success)\n\n");
            CFile writer(m_path, AccessType::READ_WRITE);
            writer.write(1, 1, "y");
            EXPECT_NO_THROW(writer.fsync());
            // The writer is still open here, so the "y" can only have arrived through the flush
            // that fsync does first.
            EXPECT_EQ(readFile(m_path), "xy");
        }

        TEST_F(CFileTest, CreateRefusesAnyExistingFileAndLeavesItAlone)
        {
            writeFile(m_path, "old");
            EXPECT_EQ(descOf<IOException>([&] { CFile::create(m_path, bytesOf("new"), false); }),
                      "File already exists: " + m_path + "\n");
            EXPECT_EQ(readFile(m_path), "old");

            // An empty file may be another process's creation in progress.
            writeFile(m_path, "");
            EXPECT_EQ(descOf<IOException>([&] { CFile::create(m_path, bytesOf("new"), false); }),
                      "File already exists: " + m_path + "\n");
            EXPECT_EQ(readFile(m_path), "");

            const std::string other = m_dir.file("empty.tvx");
            // Empty initial content is valid: the file is still created, with nothing in it.
            CFile::create(other, {}, false);
            EXPECT_TRUE(CFile::exists(other));
            EXPECT_EQ(readFile(other), "");
        }

        TEST_F(CFileTest, CreateMakesDirectoriesAndSyncsEveryNewEntry)
        {
            const std::string nested = (m_dir.path() / "a" / "b" / "p.tvx").string();
            EXPECT_EQ(descOf<IOException>([&] { CFile::create(nested, bytesOf("x"), false); }),
                      "Unable to open file: " + nested + "\n");
            // The refused call must not leave the first directory behind, which would also spoil
            // the check of directory syncs below.
            EXPECT_FALSE(fs::exists(m_dir.path() / "a"));

            Fault fault;
            {
                // The layer is current only inside this block, which limits the recorded events to
                // those of create.
                test::ScopedFileLayer scope(fault);
                CFile::create(nested, bytesOf("abc"), true);
            }
            EXPECT_EQ(readFile(nested), "abc");
            const std::string root = m_dir.path().string();
            const std::string a = root + "/a", b = root + "/a/b";
            using K = Fault::EventKind;
            // The order is what makes a new file survive a crash: its content is written, flushed
            // and synced first, then the directories from the innermost outwards. Directory b
            // holds the entry of the file, a holds b, and root holds a, so root is synced too
            // although it existed before. Whole lists are compared, so an extra or a missing sync
            // fails the test.
            const std::vector<Fault::Event> expected = {
                {1, K::write, nested, 0, 3, false},       {2, K::flush, nested, 0, 0, false},
                {3, K::fsync, nested, 0, 0, false},       {4, K::directory_fsync, b, 0, 0, false},
                {5, K::directory_fsync, a, 0, 0, false},  {6, K::directory_fsync, root, 0, 0, false},
            };
            EXPECT_EQ(fault.events(), expected);
        }

        TEST_F(CFileTest, RemoveExistsAndModificationTime)
        {
            writeFile(m_path, "x");
            EXPECT_TRUE(CFile::exists(m_path));
            struct ::stat info;
            ASSERT_EQ(::stat(m_path.c_str(), &info), 0);
            {
                CFile file(m_path, AccessType::READ_ONLY);
                // Seconds are widened before they are multiplied, so the sum is formed in 64
                // unsigned bits: 2 seconds and 5 nanoseconds give 2000000005.
                EXPECT_EQ(file.getLastModifiedTime(), std::uint64_t(info.st_mtim.tv_sec) * 1000000000u +
                                                          std::uint64_t(info.st_mtim.tv_nsec));
                // Removing an open file takes away its name only. The handle stays usable until it
                // is closed, which is what separates the path's time from the open file's.
                CFile::remove(m_path);
                EXPECT_FALSE(CFile::exists(m_path));
                // It looks at the path, not at the open handle.
                EXPECT_EQ(descOf<IOException>([&] { file.getLastModifiedTime(); }),
                          "CFile::getLastModifiedTime: stat failed\n");
            }
            // The path is already gone, so a second removal is an error and not a silent success.
            EXPECT_EQ(descOf<IOException>([&] { CFile::remove(m_path); }),
                      "CFile::remove: unable to remove file " + m_path + "\n");
        }

        // What each injected failure makes the file raise: the texts of real failures.
        TEST_F(CFileTest, InjectedFailuresRaiseTheRealTexts)
        {
            // One case: arm tells the fault layer which call fails, run does the work on the given
            // path, and message is the whole expected text.
            struct Row
            {
                const char *what;
                std::function<void(Fault &)> arm;
                std::function<void(const std::string &)> run;
                std::string message;
            };
            const auto write_then_fsync = [](const std::string &path) {
                CFile file(path, AccessType::READ_WRITE);
                file.write(0, 1, "a");
                // The first write ends at 1, so offset 5 forces a seek between the two writes. The
                // row named "flush before a seek" depends on that jump.
                file.write(5, 1, "b");
                file.fsync();
            };
            const auto write_then_flush = [](const std::string &path) {
                CFile file(path, AccessType::READ_WRITE);
                file.write(0, 1, "a");
                file.flush();
            };
            const std::string path = m_path;
            // The number passed to each fail call counts calls of that kind alone: failWrite(2)
            // hits the "b", and failFsync(1) hits the first fsync although writes came before it.
            // The two create rows use different names, because create refuses an existing file and
            // must not depend on what an earlier row left behind.
            const Row rows[] = {
                {"second write", [](Fault &f) { f.failWrite(2); }, write_then_fsync, "CFile::write: fwrite failed\n"},
                {"flush before a seek", [](Fault &f) { f.failFlush(1); }, write_then_fsync,
                 "CFile::flush: failed to flush file " + path + "\n"},
                {"flush", [](Fault &f) { f.failFlush(1); }, write_then_flush,
                 "CFile::flush: failed to flush file " + path + "\n"},
                {"fsync", [](Fault &f) { f.failFsync(1); }, write_then_fsync,
                 "CFile::fsync: failed to sync file " + path + "\n"},
                {"create's write", [](Fault &f) { f.failWrite(1); },
                 [](const std::string &p) { CFile::create(p + ".new", bytesOf("abc"), false); },
                 "File write failed: " + path + ".new\n"},
                {"create's fsync", [](Fault &f) { f.failFsync(1); },
                 [](const std::string &p) { CFile::create(p + ".new2", bytesOf("abc"), false); },
                 "CFile::fsync: failed to sync file " + path + ".new2\n"},
            };
            for (const auto &row : rows) {
                // Each pass restores the content and uses a new fault layer, so call counts start
                // over and no row sees the effects of another.
                writeFile(m_path, "0123456789");
                Fault fault;
                row.arm(fault);
                test::ScopedFileLayer scope(fault);
                EXPECT_EQ(descOf<IOException>([&] { row.run(m_path); }), row.message) << row.what;
                const auto events = fault.events();
                // Exactly one failed event shows that the armed fault did fire, and that closing
                // the file during unwinding did not run into a second one.
                EXPECT_EQ(std::count_if(events.begin(), events.end(), [](const auto &e) { return e.m_failed; }), 1)
                    << row.what;
            }
        }

        TEST_F(CFileTest, AFailedWriteAddsNothingAndTheNextOneSeeks)
        {
            writeFile(m_path, "0123456789");
            Fault fault;
            test::ScopedFileLayer scope(fault);
            CFile file(m_path, AccessType::READ_WRITE);
            // Armed for the next write only, so the repeat below goes through.
            fault.failWrite(1);
            EXPECT_EQ(descOf<IOException>([&] { file.write(4, 2, "ab"); }), "CFile::write: fwrite failed\n");
            // The seek to 4 had succeeded before the write failed, so it counts. Bytes and size
            // are raised only by a completed write and stay at 0 and 10.
            EXPECT_EQ(file.getRandOps().second, 1u);
            EXPECT_EQ(file.getIOBytes().second, 0u);
            EXPECT_EQ(file.size(), 10u);
            file.write(4, 2, "ab");
            // After a failure the position is unknown, so the same offset costs a second seek.
            // Trusting the old position could put the bytes in the wrong place.
            EXPECT_EQ(file.getRandOps().second, 2u);
            EXPECT_EQ(readAt(file, 0, 10), "0123ab6789");
        }

        // A layer whose seeks or closes fail, to reach the texts no real file gives on demand.
        class BrokenLayer : public Fault
        {
        public:
            bool m_fail_seek = false;
            bool m_fail_close = false;
            int m_closes = 0;

            std::int64_t seek(FileHandle &file, std::int64_t offset, int whence) override
            {
                if (m_fail_seek) {
                    // The exception quotes the system's text for errno, so the failing layer has
                    // to set it as a real seek would.
                    errno = EIO;
                    return -1;
                }
                return Fault::seek(file, offset, whence);
            }

            bool close(FileHandle *file) override
            {
                ++m_closes;
                // The handle is closed for real before failure is reported, so the test leaks
                // nothing. The counter rises on each attempt, which lets a test detect a double
                // close.
                const bool closed = Fault::close(file);
                return closed && !m_fail_close;
            }
        };

        TEST_F(CFileTest, SeekAndCloseFailures)
        {
            writeFile(m_path, "0123456789");
            BrokenLayer layer;
            test::ScopedFileLayer scope(layer);
            {
                CFile file(m_path, AccessType::READ_WRITE);
                // Set only after the open, because opening measures the size with a seek and would
                // fail too.
                layer.m_fail_seek = true;
                const std::string text = "CFile::write: fseek failed with error code Input/output error\n";
                EXPECT_EQ(descOf<IOException>([&] { file.write(5, 1, "x"); }), text);
                // Reads and writes share one seek step, so a failed seek in a read carries the
                // write's text as well.
                EXPECT_EQ(descOf<IOException>([&] { readAt(file, 3, 1); }), text);
                layer.m_fail_seek = false;
                EXPECT_EQ(readAt(file, 3, 1), "3");
            }
            layer.m_fail_seek = true;
            EXPECT_EQ(descOf<IOException>([&] { CFile file(m_path, AccessType::READ_ONLY); }),
                      "CFile::getFileSize: fseek failed\n");
            layer.m_fail_seek = false;
            // The failed open closed its handle.
            EXPECT_EQ(layer.m_closes, 2);

            // Held by pointer so that destruction can be triggered separately from the close that
            // fails.
            auto file = std::make_unique<CFile>(m_path, AccessType::READ_ONLY);
            layer.m_fail_close = true;
            EXPECT_EQ(descOf<IOException>([&] { file->close(); }),
                      "CFile::close: failed to close file " + m_path + "\n");
            // The failed close has already cleared the handle, so the destructor has nothing left
            // to close and the count stays at 3.
            file.reset();
            EXPECT_EQ(layer.m_closes, 3);
        }

        // Another process asking whether the lock can be taken right now.
        constexpr const char *PROBE = R"(
import sys, fasteners
lock = fasteners.InterProcessLock(sys.argv[1])
print('free' if lock.acquire(blocking=False) else 'busy', flush=True)
)";

        std::string probe(const std::string &lock_path)
        {
            // The child tries without blocking, so it answers at once either way, and a lock it
            // did get ends with its process.
            test::ChildProcess child(test::pythonCommand(PROBE, {lock_path}));
            return child.readLine();
        }

        class CFileLockTest : public test::EmbeddedPythonTest
        {
        protected:
            test::TempDir m_dir{"tvx-cfile-lock"};
            std::string m_path = m_dir.file("p.tvx");
            // Built from m_path, so it has to be declared after it. It follows the name CFile
            // gives the lock file: the path plus ".lock".
            std::string m_lock_path = m_path + ".lock";
        };

        TEST_F(CFileLockTest, OnlyAReadWriteOpenWithTheLockTakesIt)
        {
            writeFile(m_path, "x");
            {
                // Three ways to go without the lock, all open at the same time: a read-only open
                // with default flags, the constructor without flags, and flags that ask for no
                // lock. None may even create the lock file.
                CFile reader(m_path, AccessType::READ_ONLY, LockFlags());
                CFile unlocked(m_path, AccessType::READ_WRITE);
                CFile no_lock(m_path, AccessType::READ_WRITE, LockFlags(true));
                EXPECT_FALSE(fs::exists(m_lock_path));
            }
            auto writer = std::make_unique<CFile>(m_path, AccessType::READ_WRITE, LockFlags());
            EXPECT_TRUE(fs::exists(m_lock_path));
            EXPECT_EQ(probe(m_lock_path), "busy");
            // Closing alone must free the lock while the object still exists; the later part of
            // the test covers destruction without a close.
            writer->close();
            EXPECT_EQ(probe(m_lock_path), "free");
            writer.reset();
            // Destruction lets it go as well.
            writer = std::make_unique<CFile>(m_path, AccessType::READ_WRITE, LockFlags());
            EXPECT_EQ(probe(m_lock_path), "busy");
            writer.reset();
            EXPECT_EQ(probe(m_lock_path), "free");
        }

        TEST_F(CFileLockTest, ASecondWriterInThisProcessIsRefusedWhileTheFirstIsOpen)
        {
            writeFile(m_path, "x");
            const std::string alias = m_dir.file("alias.tvx");
            // A hard link gives the same device and inode a second name. Its lock file has another
            // path, so the two lock files would not conflict, and only a check on the file's
            // identity can refuse the second writer.
            ASSERT_EQ(::link(m_path.c_str(), alias.c_str()), 0);
            auto first = std::make_unique<CFile>(m_path, AccessType::READ_WRITE, LockFlags());
            // The lock between processes cannot be relied on here: on Unix, fasteners uses record
            // locks, which belong to a process and do not conflict inside it. Closing any
            // descriptor of the lock file would also drop them, hence the probe after the refused
            // opens.
            EXPECT_EQ(descOf<InternalException>([&] { CFile second(m_path, AccessType::READ_WRITE, LockFlags()); }),
                      "Failed to aquire lock of: " + m_lock_path + "\n");
            // The same file under another name is the same file.
            EXPECT_EQ(descOf<InternalException>([&] { CFile second(alias, AccessType::READ_WRITE, LockFlags()); }),
                      "Failed to aquire lock of: " + alias + ".lock\n");
            // The refused opens did not touch the first one's hold.
            EXPECT_EQ(probe(m_lock_path), "busy");
            // The reader stays open to the end, showing that readers neither need the lock nor
            // stand in the way of the next writer.
            CFile reader(m_path, AccessType::READ_ONLY, LockFlags());
            first.reset();
            EXPECT_NO_THROW(CFile again(m_path, AccessType::READ_WRITE, LockFlags()));
        }

        TEST_F(CFileLockTest, AFileLockedElsewhereCannotBeOpenedForWriting)
        {
            writeFile(m_path, "x");
            // The holder keeps the lock until its standard input is closed, or for 60 seconds at
            // most, so it cannot linger if the test stops early.
            constexpr const char *HOLDER = R"(
import select, sys, fasteners
lock = fasteners.InterProcessLock(sys.argv[1])
print('locked' if lock.acquire(blocking=False) else 'busy', flush=True)
select.select([sys.stdin], [], [], 60)
)";
            test::ChildProcess holder(test::pythonCommand(HOLDER, {m_lock_path}));
            // Waiting for this line makes sure the lock is held before the open is tried; without
            // it the two processes would race.
            ASSERT_EQ(holder.readLine(), "locked");
            EXPECT_EQ(descOf<InternalException>([&] { CFile writer(m_path, AccessType::READ_WRITE, LockFlags()); }),
                      "Failed to aquire lock of: " + m_lock_path + "\n");
            EXPECT_NO_THROW(CFile reader(m_path, AccessType::READ_ONLY, LockFlags()));
            holder.closeInput();
            // The lock is certain to be free only once the holder has ended, so the wait has to
            // come before the last open.
            EXPECT_EQ(holder.wait(), 0);
            EXPECT_NO_THROW(CFile writer(m_path, AccessType::READ_WRITE, LockFlags()));
        }

    }
}
