/*
 * Tests opening, creating, committing and dropping prefixes through BaseWorkspace on real files in
 * a temporary directory. Races and crashes are played out with child processes: the test binary
 * starts itself again with a filter for one disabled test, hands over the root in an environment
 * variable and reads the child's verdict from its output. The flush arithmetic is checked without
 * files being written, using prefixes with preset dirty sizes in a workspace that overrides the
 * walk over memory spaces. Most tests start is_new at the opposite of the expected value where
 * they want proof that the open assigned it.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>

#include "core/memory/CacheRecycler.hpp"
#include "core/memory/MetaAllocator.hpp"
#include "core/memory/Prefix.hpp"
#include "core/storage/BDevStorage.hpp"
#include "core/storage/CFile.hpp"
#include "core/storage/PrefixConfig.hpp"
#include "support/ChildProcess.hpp"
#include "support/EmbeddedPython.hpp"
#include "support/FixtureDoubles.hpp"
#include "support/SpyPrefix.hpp"
#include "support/TempDir.hpp"
#include "support/expect_throw.hpp"
#include "workspace/BaseWorkspace.hpp"
#include "workspace/Fixture.hpp"
#include "workspace/PrefixName.hpp"

namespace tvx
{
    namespace
    {
        namespace fs = std::filesystem;
        using test::descOf;

        // Binary mode and stream iterators take every byte, whitespace included, so two results
        // can be compared for an untouched file.
        std::string readBytes(const std::string &path)
        {
            std::ifstream in(path, std::ios::binary);
            return std::string(std::istreambuf_iterator<char>(in), {});
        }

        // gtest builds a new fixture object for each test, so each one starts with its own empty
        // root. m_root is initialised from m_dir and has to stay declared after it.
        class BaseWorkspaceTest : public test::EmbeddedPythonTest
        {
        protected:
            test::TempDir m_dir{"tvx-bws"};
            std::string m_root = m_dir.path().string();
        };

        TEST_F(BaseWorkspaceTest, ReadWriteOpenCreatesAndFormatsThenReopensAsExisting)
        {
            {
                // The inner scope ends the first workspace and its prefix, so the second open
                // below reads the state back from the file.
                BaseWorkspace ws(m_root);
                bool is_new = false;
                auto [prefix, meta] = ws.openMemspace("p", is_new, AccessType::READ_WRITE);
                EXPECT_TRUE(is_new);
                EXPECT_TRUE(fs::is_regular_file(m_dir.path() / "p.tvx"));
                const std::uint32_t page_size = meta->getHeader().m_page_size;
                const std::uint32_t slab_size = meta->getHeader().m_slab_size;
                EXPECT_EQ(page_size, 4096u);
                // 67108864 is DEFAULT_SLAB_SIZE, 0x4000000, which applies because the call gives
                // no size.
                EXPECT_EQ(slab_size, 67108864u);
                Memspace space(prefix, meta);
                EXPECT_TRUE(space.commit());
                space.close();
            }
            BaseWorkspace ws(m_root);
            // Starts as true, so the expectation below fails unless the open writes the flag.
            bool is_new = true;
            auto [prefix, meta] = ws.openMemspace("p", is_new, AccessType::READ_WRITE);
            EXPECT_FALSE(is_new);
            const std::uint32_t slab_size = meta->getHeader().m_slab_size;
            EXPECT_EQ(slab_size, 67108864u);
        }

        TEST_F(BaseWorkspaceTest, ReadOnlyOpenOfAMissingNameCreatesNothing)
        {
            BaseWorkspace ws(m_root);
            bool is_new = true;
            EXPECT_EQ(descOf<PrefixNotFoundException>(
                          [&] { ws.openMemspace("q", is_new, AccessType::READ_ONLY); }),
                      "Prefix does not exist: q\n");
            EXPECT_FALSE(is_new);
            // An empty directory also shows that no scratch file was made: the read-only check
            // comes before any creation.
            EXPECT_TRUE(fs::is_empty(m_dir.path()));
        }

        TEST_F(BaseWorkspaceTest, PlainMemspacesAreKeptByNameCommittedClosedAndDropped)
        {
            BaseWorkspace ws(m_root);
            Memspace &a = ws.getMemspace("a", AccessType::READ_WRITE);
            // Comparing addresses shows that the second call returned the same object, even though
            // it asked for another access type.
            EXPECT_EQ(&ws.getMemspace("a", AccessType::READ_ONLY), &a);
            EXPECT_TRUE(ws.hasMemspace("a"));
            EXPECT_FALSE(ws.hasMemspace("b"));
            // The first commit writes the formatted metadata, the next has nothing.
            EXPECT_TRUE(ws.commit());
            EXPECT_FALSE(ws.commit());
            EXPECT_TRUE(ws.close(PrefixName("a")));
            EXPECT_FALSE(ws.close(PrefixName("a")));
            // Closing only takes the memory space out of the map; hasMemspace looks for the file.
            EXPECT_TRUE(ws.hasMemspace("a"));
            // Opened again so that drop has an open memory space to close before it removes the
            // file.
            ws.getMemspace("a", AccessType::READ_WRITE);
            EXPECT_TRUE(ws.drop("a", false));
            EXPECT_FALSE(ws.hasMemspace("a"));
            // With the file gone, if_exists chooses between a false result and an exception.
            EXPECT_FALSE(ws.drop("a", true));
            EXPECT_EQ(descOf<PrefixNotFoundException>([&] { ws.drop("a", false); }), "Prefix does not exist: a\n");
            ws.getMemspace("b", AccessType::READ_WRITE);
            ws.close(nullptr);
            // Closing all has emptied the map, so closing by name finds nothing.
            EXPECT_FALSE(ws.close(PrefixName("b")));
        }

        TEST_F(BaseWorkspaceTest, NamesWithDotComponentsNeverReachAFile)
        {
            BaseWorkspace ws(m_root);
            // Each name has a whole path component of one or two dots. Resolved as a path,
            // a/../../x would put x.tvx next to the root, which the last expectation of this test
            // looks for.
            for (const char *name : {"..", "a/../../x", "a/./b"}) {
                const std::string expected = std::string("Prefix name outside the workspace root: ") + name + "\n";
                bool is_new = false;
                EXPECT_EQ(descOf<InputException>([&] { ws.openMemspace(name, is_new, AccessType::READ_WRITE); }),
                          expected);
                EXPECT_EQ(descOf<InputException>([&] { ws.hasMemspace(name); }), expected);
                // if_exists does not soften this: the name is refused before the question of
                // existence comes up.
                EXPECT_EQ(descOf<InputException>([&] { ws.drop(name, true); }), expected);
            }
            bool is_new = false;
            // Two dots inside a longer component are an ordinary part of a name.
            ws.openMemspace("a..b", is_new, AccessType::READ_WRITE);
            EXPECT_TRUE(is_new);
            EXPECT_TRUE(fs::exists(m_dir.path() / "a..b.tvx"));
            EXPECT_FALSE(fs::exists(m_dir.path().parent_path() / "x.tvx"));
        }

        TEST_F(BaseWorkspaceTest, NewFileSizeIsWhatACreationWritesWithTheStoredSettings)
        {
            struct Row
            {
                std::uint64_t page_size;
                std::uint32_t dram_page_size;
                std::optional<std::uint64_t> step;
            };
            // The rows cover the defaults, a step of 65536 bytes and a different pair of page
            // sizes. The step row exercises the way back from the stored block count to the byte
            // value that create takes.
            for (const Row &row : {Row{4096, 0x3F00, {}}, Row{4096, 0x3F00, 4 * 16384}, Row{8192, 100, {}}}) {
                const std::string file = m_dir.file("n.tvx");
                BDevStorage::create(file, row.page_size, row.dram_page_size, row.step);
                CFile cfile(file, AccessType::READ_ONLY);
                const o_prefix_config config = readPrefixConfig(cfile);
                EXPECT_EQ(getNewPrefixFileSize(config.m_page_size, config.m_dram_page_size,
                                               config.m_page_io_step_size, config.m_block_size),
                          fs::file_size(file))
                    << row.page_size << " " << row.dram_page_size;
                // Closed and removed so that the next row can create the same name afresh.
                cfile.close();
                fs::remove(file);
            }
        }

        // A crash right after creation leaves a file without any committed state.
        TEST_F(BaseWorkspaceTest, AFileHoldingOnlyACreationOpensAsNewReadWriteAndMissingReadOnly)
        {
            const std::string file = m_dir.file("c.tvx");
            BDevStorage::create(file, 4096, 0x3F00, std::nullopt);
            BaseWorkspace ws(m_root);
            bool is_new = false;
            // The read-only open comes first and must leave the file as it is, since the
            // read/write open below still has to find a bare creation.
            EXPECT_EQ(descOf<PrefixNotFoundException>([&] { ws.openMemspace("c", is_new, AccessType::READ_ONLY); }),
                      "Prefix does not exist: c\n");
            EXPECT_FALSE(is_new);
            {
                // The scope releases prefix and meta after the commit, before the file is opened
                // read-only.
                auto [prefix, meta] = ws.openMemspace("c", is_new, AccessType::READ_WRITE);
                EXPECT_TRUE(is_new);
                Memspace space(prefix, meta);
                EXPECT_TRUE(space.commit());
                space.close();
            }
            // is_new is still true from the open above, so this call has to reset it.
            auto [prefix, meta] = ws.openMemspace("c", is_new, AccessType::READ_ONLY);
            EXPECT_FALSE(is_new);
            EXPECT_GT(prefix->getStateNum(false), 0u);
        }

        // More than a creation wrote and nothing committed: neither open formats it.
        TEST_F(BaseWorkspaceTest, AFileWithoutCommittedStateBeyondACreationIsDamagedAndKept)
        {
            const std::string file = m_dir.file("d.tvx");
            BDevStorage::create(file, 4096, 0x3F00, std::nullopt);
            {
                // The extra 4096 bytes make the file larger than a creation with its stored
                // settings, which is what marks it as damaged. The scope closes the stream, so the
                // bytes are in the file before it is read back.
                std::ofstream out(file, std::ios::binary | std::ios::app);
                out << std::string(4096, 'x');
            }
            const std::string before = readBytes(file);
            BaseWorkspace ws(m_root);
            // Both access types must report damage; a read-only open must not pass this file off
            // as missing.
            for (AccessType access : {AccessType::READ_WRITE, AccessType::READ_ONLY}) {
                bool is_new = false;
                EXPECT_EQ(descOf<IOException>([&] { ws.openMemspace("d", is_new, access); }),
                          "BDevStorage: no committed index in " + file + "\n");
                EXPECT_FALSE(is_new);
            }
            // Equal bytes prove that the failed opens neither formatted nor removed the file.
            EXPECT_EQ(readBytes(file), before);
        }

        // Child side of the test below: opens TVX_BWS_ROOT's "shared" read/write,
        // blocking on the lock, commits, and says whether it formatted it.
        TEST_F(BaseWorkspaceTest, DISABLED_ChildOpensShared)
        {
            const char *root = std::getenv("TVX_BWS_ROOT");
            // Without the variable there is no parent, for example when all disabled tests are run
            // by hand, so the test skips itself.
            if (!root) {
                GTEST_SKIP();
            }
            BaseWorkspace ws(root, {}, {}, {}, LockFlags(true, 0, false, false));
            bool is_new = false;
            auto [prefix, meta] = ws.openMemspace("shared", is_new, AccessType::READ_WRITE);
            Memspace space(prefix, meta);
            // The commit has to come before the lock is released. Otherwise the other child would
            // find a file with nothing committed and would format it as new too.
            space.commit();
            std::printf("%s\n", is_new ? "new" : "existing");
            std::fflush(stdout);
            space.close();
        }

        TEST_F(BaseWorkspaceTest, TwoProcessesOpeningOneNewNameFormatItOnce)
        {
            // Set before the children start, because they inherit the environment as it is at that
            // moment.
            setenv("TVX_BWS_ROOT", m_root.c_str(), 1);
            // /proc/self/exe is the running test binary on Linux; the filter narrows it to the
            // child test, which runs only with the flag for disabled tests.
            const std::vector<std::string> argv{"/proc/self/exe", "--gtest_filter=BaseWorkspaceTest.DISABLED_ChildOpensShared",
                                                "--gtest_also_run_disabled_tests"};
            std::map<std::string, int> seen;
            {
                test::ChildProcess first(argv);
                test::ChildProcess second(argv);
                // Either child may win the race, so the words are counted and not tied to a
                // particular child.
                for (test::ChildProcess *child : {&first, &second}) {
                    // The child's gtest output arrives on the same stream, so other lines are
                    // passed over. Reading stops at an empty line.
                    for (std::string line = child->readLine(); !line.empty(); line = child->readLine()) {
                        if (line == "new" || line == "existing") {
                            ++seen[line];
                        }
                    }
                    EXPECT_EQ(child->wait(), 0);
                }
            }
            // Two times new would mean that the second child formatted over the first one's
            // commit; two times existing would mean that nobody formatted the file.
            EXPECT_EQ(seen["new"], 1);
            EXPECT_EQ(seen["existing"], 1);
            BaseWorkspace ws(m_root);
            bool is_new = true;
            auto [prefix, meta] = ws.openMemspace("shared", is_new, AccessType::READ_ONLY);
            EXPECT_FALSE(is_new);
        }

        // Child side of the test below: opens TVX_BWS_ROOT's "killed" read/write
        // (creating and formatting it), says so and waits to be killed.
        TEST_F(BaseWorkspaceTest, DISABLED_ChildOpensAndWaits)
        {
            const char *root = std::getenv("TVX_BWS_ROOT");
            if (!root) {
                GTEST_SKIP();
            }
            BaseWorkspace ws(root);
            bool is_new = false;
            auto [prefix, meta] = ws.openMemspace("killed", is_new, AccessType::READ_WRITE);
            std::printf("%s\n", is_new ? "new" : "existing");
            // Standard output to a pipe is buffered in full, so without the flush the parent would
            // wait for a line that never leaves this process.
            std::fflush(stdout);
            char c;
            // Blocks while standard input stays open, keeping the prefix open and uncommitted. End
            // of input ends the loop, so the child does not linger if nobody kills it.
            while (std::fread(&c, 1, 1, stdin) == 1) {
            }
        }

        TEST_F(BaseWorkspaceTest, AWriterKilledBeforeItsFirstCommitLeavesAFileThatOpensAsNew)
        {
            setenv("TVX_BWS_ROOT", m_root.c_str(), 1);
            {
                test::ChildProcess child({"/proc/self/exe", "--gtest_filter=BaseWorkspaceTest.DISABLED_ChildOpensAndWaits",
                                          "--gtest_also_run_disabled_tests"});
                std::string line;
                // Skips gtest's own lines. An empty line ends the loop as well, so a child that
                // fails early makes the assertion below fail and does not hang the test.
                do {
                    line = child.readLine();
                } while (!line.empty() && line != "new");
                ASSERT_EQ(line, "new");
                // SIGKILL cannot be caught, so no destructor or close runs in the child and the
                // file stays just as the formatting left it.
                child.kill(SIGKILL);
                // The wait result follows the shell convention for a signal: 128 + 9 = 137.
                EXPECT_EQ(child.wait(), 128 + SIGKILL);
            }
            ASSERT_TRUE(fs::exists(m_dir.path() / "killed.tvx"));
            BaseWorkspace ws(m_root);
            bool is_new = false;
            // Nothing was committed, so a reader is told that the prefix does not exist although
            // the file is there.
            EXPECT_EQ(descOf<PrefixNotFoundException>(
                          [&] { ws.openMemspace("killed", is_new, AccessType::READ_ONLY); }),
                      "Prefix does not exist: killed\n");
            // The dead process no longer holds the lock, and the file still has the size of a bare
            // creation, so it is formatted again.
            auto [prefix, meta] = ws.openMemspace("killed", is_new, AccessType::READ_WRITE);
            EXPECT_TRUE(is_new);
        }

        // The catalogue reads each file's UUID from its root record; a byte copy
        // carries the original's and is left out, the first name keeping it.
        TEST_F(BaseWorkspaceTest, TheFixtureCatalogReadsRootRecordsAndKeepsAUUIDsFirstName)
        {
            std::uint64_t uuid = 0;
            {
                // The commit, the close and the end of this scope come before the copy, so that
                // the copied file holds the committed root record.
                BaseWorkspace ws(m_root);
                bool is_new = false;
                auto [prefix, meta] = ws.openMemspace("a", is_new, AccessType::READ_WRITE);
                ASSERT_TRUE(is_new);
                test::formatTestFixture(prefix, *meta, 0x1234abcdull);
                Memspace space(prefix, meta);
                EXPECT_TRUE(space.commit());
                uuid = Fixture::getUUID(prefix, *meta);
                space.close();
            }
            EXPECT_EQ(uuid, 0x1234abcdull);
            fs::create_directories(m_dir.path() / "sub");
            // The copy has the same UUID under a second name, which gives the catalogue two
            // candidates for one key.
            fs::copy_file(m_dir.path() / "a.tvx", m_dir.path() / "sub" / "copy.tvx");
            BaseWorkspace ws(m_root);
            FixtureCatalog catalog(ws.getPrefixCatalog());
            catalog.refresh();
            const auto data = catalog.getData();
            // One entry for two files: the copy is left out of the data and has no UUID of its own
            // when looked up by name.
            ASSERT_EQ(data.size(), 1u);
            EXPECT_EQ(catalog.getFixtureUUID("a"), uuid);
            EXPECT_EQ(catalog.getPrefixName(uuid), "a");
            EXPECT_EQ(catalog.getFixtureUUID("sub/copy"), std::nullopt);
        }

        // A prefix whose dirty bytes and flush results the test sets.
        class DirtyPrefix : public test::SpyPrefix
        {
        public:
            DirtyPrefix(std::uint64_t dirty, std::uint64_t flushes) : m_dirty(dirty), m_flushes(flushes) {}
            std::uint64_t getDirtySize() const override { return m_dirty; }
            // Records the limit and returns the preset amount whatever was asked, so a test can
            // let a prefix flush more than its share. The dirty size does not change either.
            std::uint64_t flushDirty(std::uint64_t limit) override
            {
                m_asked.push_back(limit);
                return m_flushes;
            }

            std::uint64_t m_dirty;
            std::uint64_t m_flushes;
            std::vector<std::uint64_t> m_asked;
        };

        // Supplies two memory spaces in a fixed order, where the base class walks an unordered
        // map. They are members of the derived class and are therefore destroyed before the
        // recyclers in the base.
        class TwoSpaceWorkspace : public BaseWorkspace
        {
        public:
            TwoSpaceWorkspace(const std::string &root, std::shared_ptr<DirtyPrefix> a, std::shared_ptr<DirtyPrefix> b)
                : BaseWorkspace(root)
                , m_a(a, nullptr)
                , m_b(b, nullptr)
            {
                // The preset prefixes do not count into the meter, so the total is set by hand to
                // match them.
                m_dirty_meter = a->m_dirty + b->m_dirty;
            }

            void forEachMemspace(const std::function<bool(Memspace &)> &fn) override
            {
                // Honours the callback's false as the base does; the test for an oversized flush
                // depends on it.
                if (fn(m_a)) {
                    fn(m_b);
                }
            }

        private:
            Memspace m_a;
            Memspace m_b;
        };

        TEST_F(BaseWorkspaceTest, FlushDirtySharesTheRequestByDirtyBytes)
        {
            constexpr std::uint64_t MiB = 1u << 20;
            struct Row
            {
                std::uint64_t first_flushes;
                std::vector<std::uint64_t> second_asked;
            };
            // 3 MiB and 1 MiB dirty, 2 MiB asked: the first is asked for 1.5 MiB;
            // flushing exactly that leaves 0.5 MiB of 2.5 MiB, 0.2 MiB for the second.
            for (const Row &row : {Row{3 * MiB / 2, {MiB / 5}}, Row{2 * MiB + 1, {}}}) {
                auto a = std::make_shared<DirtyPrefix>(3 * MiB, row.first_flushes);
                auto b = std::make_shared<DirtyPrefix>(MiB, 0);
                TwoSpaceWorkspace ws(m_root, a, b);
                ws.onFlushDirty(2 * MiB);
                EXPECT_EQ(a->m_asked, std::vector<std::uint64_t>{3 * MiB / 2});
                EXPECT_EQ(b->m_asked, row.second_asked);
            }
        }

        TEST_F(BaseWorkspaceTest, FlushDirtySkipsCleanSpacesAndAsksNothingOfThemWithoutDirtyBytes)
        {
            auto a = std::make_shared<DirtyPrefix>(0, 0);
            auto b = std::make_shared<DirtyPrefix>(100, 100);
            TwoSpaceWorkspace ws(m_root, a, b);
            // The first prefix has no dirty bytes and is passed over. The second holds all 100 of
            // the total, so its share is 100 / 100 * 50 = 50.
            ws.onFlushDirty(50);
            EXPECT_TRUE(a->m_asked.empty());
            EXPECT_EQ(b->m_asked, std::vector<std::uint64_t>{50});
        }

        // The recycler's callbacks reach the derived workspace's overrides.
        class CountingWorkspace : public BaseWorkspace
        {
        public:
            using BaseWorkspace::BaseWorkspace;
            bool onCacheFlushed(bool flag) const override
            {
                ++m_flushed;
                return BaseWorkspace::onCacheFlushed(flag);
            }
            // Mutable because the callback is a const method and still has to count.
            mutable int m_flushed = 0;
        };

        TEST_F(BaseWorkspaceTest, RecyclerCallbacksReachTheOverrides)
        {
            // Room for a few pages: writing more makes the recycler evict.
            CountingWorkspace ws(m_root, 4 * 4096);
            // Opened through the base class, so the pages written below go through the cache
            // recycler that holds the callbacks.
            Memspace &space = ws.getMemspace("r", AccessType::READ_WRITE);
            // Sixteen pages of 4096 bytes are 65536 bytes against a cache of 16384. The result of
            // mapRange is discarded at once, so the test itself keeps no page in use.
            for (int i = 0; i < 16; ++i) {
                const auto address = space.alloc(4096);
                space.getPrefix().mapRange(address, 4096, {AccessOptions::write, AccessOptions::create});
            }
            space.commit();
            // Only a lower bound is checked, since the number of eviction rounds is up to the
            // recycler.
            EXPECT_GT(ws.m_flushed, 0);
        }

    }
}
