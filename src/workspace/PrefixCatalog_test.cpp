/*
 * Checks name-to-file mapping, scanning and removal, then the UUID table built on top of them,
 * using real files in temporary directories. The PrefixCatalog tests get by with plain text files,
 * because that class never looks at file contents. The FixtureCatalog tests create real prefix
 * storage and replace the root-record reader with one that takes the first 8 bytes as the UUID, so
 * no fixture has to be formatted. Results are gathered into ordered sets or compared as maps,
 * since neither directory listing nor the unordered containers promise an order.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <stdexcept>
#include <string>

#include "core/exception/Exceptions.hpp"
#include "core/memory/AccessOptions.hpp"
#include "core/memory/PrefixImpl.hpp"
#include "support/BDevFixture.hpp"
#include "support/TempDir.hpp"
#include "support/expect_throw.hpp"
#include "workspace/PrefixCatalog.hpp"
#include "workspace/PrefixName.hpp"

namespace tvx
{
    namespace
    {

        namespace fs = std::filesystem;

        // Creates missing parent directories, so writing to "x.tvx/inside" also yields a directory
        // named "x.tvx". The temporary stream closes at the end of its statement, so the text is
        // in the file on return.
        void writeText(const fs::path &path, const std::string &text = "not a prefix")
        {
            fs::create_directories(path.parent_path());
            std::ofstream(path) << text;
        }

        // A prefix file whose first 8 bytes hold `uuid`, committed once (or never).
        void makePrefixFile(const fs::path &path, std::uint64_t uuid, bool commit = true)
        {
            BDevStorage::create(path.string(), 4096, 4096, std::nullopt);
            // Stopping here leaves a valid storage file without a committed state, the case tryAdd
            // turns away.
            if (!commit) {
                return;
            }
            std::atomic<std::uint64_t> dirty = 0;
            std::shared_ptr<BaseStorage> storage(test::openStorage(path.string(), AccessType::READ_WRITE));
            PrefixImpl prefix("writer", dirty, nullptr, storage);
            {
                // The inner scope destroys the mapping before the commit below.
                auto lock = prefix.mapRange(0, sizeof(uuid), AccessOptions::write | AccessOptions::create);
                std::memcpy(lock.getBuffer(), &uuid, sizeof(uuid));
                lock.modify(lock.getBuffer(), sizeof(uuid));
            }
            prefix.commit(nullptr);
            prefix.close(nullptr);
        }

        // Stands for the root-record reader: the UUID is the prefix's first 8 bytes.
        std::uint64_t firstWord(std::shared_ptr<Prefix> prefix)
        {
            // Reads the same 8 bytes at offset 0 that makePrefixFile wrote; memcpy on both sides
            // keeps the value intact without relying on the buffer's alignment.
            auto lock = prefix->mapRange(0, 8, AccessOptions::read);
            std::uint64_t uuid = 0;
            std::memcpy(&uuid, lock.getBuffer(), sizeof(uuid));
            return uuid;
        }

        // Shows what earlier scans remembered, without starting a new one.
        std::set<std::string> foundNames(const PrefixCatalog &catalog)
        {
            std::set<std::string> names;
            catalog.forAll([&](const std::string &name) { names.insert(name); });
            return names;
        }

        // Runs a new scan and returns only the names it reported; they count as found afterwards,
        // so calling it twice in a row normally gives an empty second set.
        std::set<std::string> scan(const PrefixCatalog &catalog)
        {
            std::set<std::string> names;
            catalog.refresh([&](const std::string &name) { names.insert(name); });
            return names;
        }

        TEST(PrefixCatalogTest, NamesToFilesUnderTheRoot)
        {
            // This root need not exist, because getFileName only composes a path.
            const PrefixCatalog catalog("/data/root");
            struct Row
            {
                const char *name;
                const char *file;
            };
            // "/" trims to nothing and leaves the bare suffix, while "..." plus ".tvx" gives four
            // dots. In the last row the backslash is not a separator, so the name is one component
            // of four characters and passes the dot check.
            const Row rows[] = {
                {"x", "/data/root/x.tvx"},       {"/x", "/data/root/x.tvx"},
                {"//x", "/data/root/x.tvx"},     {"\\x", "/data/root/x.tvx"},
                {"/", "/data/root/.tvx"},        {"a/b", "/data/root/a/b.tvx"},
                {"/a/b/c", "/data/root/a/b/c.tvx"}, {"a..b", "/data/root/a..b.tvx"},
                {"...", "/data/root/....tvx"},   {".x/y.", "/data/root/.x/y..tvx"},
                {"a\\..", "/data/root/a\\...tvx"},
            };
            for (const auto &row : rows) {
                EXPECT_EQ(catalog.getFileName(row.name), row.file) << row.name;
            }
            EXPECT_EQ(preparePrefixName("/\\/a/b"), "a/b");
            EXPECT_EQ(preparePrefixName("/\\"), "");
        }

        TEST(PrefixCatalogTest, NamesWithDotComponentsAreRefused)
        {
            test::TempDir dir;
            writeText(dir.path() / "x.tvx");
            PrefixCatalog catalog(dir.path().string());
            // The cases put the dot component first, in the middle and last, and after an empty
            // component, as in "a//../x". "/../x" shows that trimming the leading slash does not
            // hide it.
            for (const char *name : {"..", ".", "a/../../x", "a/./b", "./x", "a/..", "/../x", "a//../x", "../" }) {
                // The message carries the name as passed in, not the trimmed one, and the
                // exception text ends with a newline.
                const std::string expected = std::string("Prefix name outside the workspace root: ") + name + "\n";
                EXPECT_EQ(test::descOf<InputException>([&] { catalog.getFileName(name); }), expected) << name;
                EXPECT_EQ(test::descOf<InputException>([&] { catalog.exists(name); }), expected) << name;
                // if_exists is true here to show that it excuses a missing file only, not a
                // refused name.
                EXPECT_EQ(test::descOf<InputException>([&] { catalog.drop(name, true); }), expected) << name;
            }
            // What a refused name would have removed is still there.
            EXPECT_TRUE(fs::exists(dir.path() / "x.tvx"));
        }

        TEST(PrefixCatalogTest, ABlankRootIsTheCurrentDirectory)
        {
            for (const char *root : {"", "   ", " \t\n"}) {
                EXPECT_EQ(PrefixCatalog(root).getRoot(), fs::current_path()) << '"' << root << '"';
            }
            // A relative root is not made absolute.
            EXPECT_EQ(PrefixCatalog("rel/dir").getRoot(), fs::path("rel/dir"));
            EXPECT_TRUE(empty(""));
            EXPECT_TRUE(empty(" \t"));
            EXPECT_FALSE(empty(" a "));
        }

        TEST(PrefixCatalogTest, ScanFindsFilesToAnyDepthAndNoLinkedDirectory)
        {
            test::TempDir dir;
            test::TempDir outside;
            writeText(outside.path() / "foreign.tvx");
            const fs::path root = dir.path();
            writeText(root / "a.tvx");
            writeText(root / "a.tvx.lock");
            writeText(root / "t.tvx", "text");
            writeText(root / "sub" / "b.tvx");
            writeText(root / "sub" / "deep" / "c.tvx");
            fs::create_directories(root / "empty");
            // This link points back at its own directory; following it would make the scan recurse
            // through the same files again and again.
            fs::create_symlink(".", root / "loop");
            // Following this one would report "out/foreign", a file that is not under the root.
            fs::create_symlink(outside.path(), root / "out");
            // Only links to directories are passed over. This one leads to a regular file and is
            // reported under its own name, "alias".
            fs::create_symlink(root / "a.tvx", root / "alias.tvx");
            // The target does not exist, so the followed status is neither a directory nor a
            // regular file.
            fs::create_symlink(root / "missing", root / "broken.tvx");
            // A pipe has the right suffix but is no regular file. The setup is asserted because
            // without the pipe the test would pass without covering that case.
            ASSERT_EQ(::mkfifo((root / "pipe.tvx").c_str(), 0600), 0);

            const PrefixCatalog catalog(root.string());
            // Construction alone does not scan.
            EXPECT_TRUE(foundNames(catalog).empty());
            // "a.tvx.lock" does not end in ".tvx" and so keeps its full name; the empty directory
            // adds nothing.
            const std::set<std::string> first = {"a", "a.tvx.lock", "t", "sub/b", "sub/deep/c", "alias"};
            EXPECT_EQ(scan(catalog), first);
            EXPECT_EQ(foundNames(catalog), first);

            // A second scan reports only what is new.
            writeText(root / "sub" / "e.tvx");
            EXPECT_EQ(scan(catalog), std::set<std::string> {"sub/e"});
            EXPECT_TRUE(scan(catalog).empty());

            // A scan of a subdirectory names files from the root.
            writeText(root / "sub" / "deep" / "f.tvx");
            std::set<std::string> in_sub;
            catalog.refresh("sub", [&](const std::string &name) { in_sub.insert(name); });
            // Only the new file appears: "sub/b", "sub/e" and "sub/deep/c" were remembered under
            // the same root-relative names by the earlier full scans.
            EXPECT_EQ(in_sub, std::set<std::string> {"sub/deep/f"});
        }

        TEST(PrefixCatalogTest, AThrowingCallbackEndsTheScanAndItsNameIsTriedAgain)
        {
            test::TempDir dir;
            writeText(dir.path() / "only.tvx");
            const PrefixCatalog catalog(dir.path().string());
            // A single file keeps the test independent of the listing order: the callback throws
            // on it before anything is remembered.
            EXPECT_THROW(catalog.refresh([](const std::string &) { throw std::runtime_error("stop"); }),
                         std::runtime_error);
            EXPECT_TRUE(foundNames(catalog).empty());
            EXPECT_EQ(scan(catalog), std::set<std::string> {"only"});
        }

        TEST(PrefixCatalogTest, AMissingRootFailsTheScan)
        {
            test::TempDir dir;
            // A missing root is no error at construction; the failure comes when the scan opens
            // the directory.
            const PrefixCatalog catalog((dir.path() / "absent").string());
            EXPECT_THROW(catalog.refresh(), fs::filesystem_error);
        }

        TEST(PrefixCatalogTest, DropRemovesThePrefixFileOnly)
        {
            test::TempDir dir;
            writeText(dir.path() / "a.tvx");
            writeText(dir.path() / "a.tvx.lock");
            writeText(dir.path() / "s" / "b.tvx");
            PrefixCatalog catalog(dir.path().string());
            EXPECT_TRUE(catalog.exists("a"));
            EXPECT_TRUE(catalog.drop("a", false));
            EXPECT_FALSE(catalog.exists("a"));
            EXPECT_TRUE(fs::exists(dir.path() / "a.tvx.lock"));
            // The leading slash is trimmed, so this removes "s/b.tvx" below the root.
            EXPECT_TRUE(catalog.drop("/s/b", true));
            EXPECT_FALSE(fs::exists(dir.path() / "s" / "b.tvx"));

            EXPECT_FALSE(catalog.drop("a", true));
            // The lookup uses the trimmed name, but the message repeats "/a" as given.
            EXPECT_EQ(test::descOf<PrefixNotFoundException>([&] { catalog.drop("/a", false); }),
                      "Prefix does not exist: /a\n");
        }

        TEST(PrefixCatalogTest, AFailedRemovalIsReported)
        {
            test::TempDir dir;
            // Makes "x.tvx" a directory with a file in it: it counts as existing, yet cannot be
            // removed while it has contents.
            writeText(dir.path() / "x.tvx" / "inside");
            PrefixCatalog catalog(dir.path().string());
            // if_exists is true, which does not silence a removal that fails.
            EXPECT_EQ(test::descOf<IOException>([&] { catalog.drop("x", true); }),
                      "Failed to remove prefix file: " + (dir.path() / "x.tvx").string() + "\n");
            EXPECT_TRUE(fs::exists(dir.path() / "x.tvx" / "inside"));
        }

        class FixtureCatalogTest : public test::EmbeddedPythonTest
        {
        protected:
            // Must be declared before m_prefixes, whose initializer reads this path; the reverse
            // destruction order also keeps the directory until the catalogue is gone.
            test::TempDir m_dir;
            PrefixCatalog m_prefixes {m_dir.path().string()};

            fs::path file(const std::string &name) const { return m_dir.path() / (name + ".tvx"); }
        };

        TEST_F(FixtureCatalogTest, AScanRecordsCommittedPrefixesOnly)
        {
            makePrefixFile(file("a"), 11);
            makePrefixFile(file("sub/b"), 22);
            makePrefixFile(file("new"), 33, false);
            writeText(file("t"), "a text file named like a prefix");
            // The scan reports this file as "a.tvx.lock", but tryAdd then looks for
            // "a.tvx.lock.tvx", finds none and records nothing.
            writeText(m_dir.path() / "a.tvx.lock");

            FixtureCatalog fixtures(m_prefixes, firstWord);
            // The prefix catalogue has not scanned yet, so the constructor had no names to try.
            EXPECT_TRUE(fixtures.getData().empty());
            fixtures.refresh();
            const std::unordered_map<std::string, std::uint64_t> expected = {{"a", 11}, {"sub/b", 22}};
            EXPECT_EQ(fixtures.getData(), expected);
            EXPECT_EQ(fixtures.getFixtureUUID("sub/b"), 22u);
            EXPECT_EQ(fixtures.getPrefixName(11), "a");
            EXPECT_FALSE(fixtures.getFixtureUUID("new"));
            EXPECT_FALSE(fixtures.getPrefixName(33));

            // A file found without a committed state is not tried again by a scan...
            fs::remove(file("new"));
            makePrefixFile(file("new"), 33);
            // "new" is still in the scan's memory from the first refresh, so the callback is not
            // called for the replaced file.
            fixtures.refresh();
            EXPECT_FALSE(fixtures.getFixtureUUID("new"));
            // ...but an explicit try (an open) finds it.
            fixtures.tryAdd("new");
            EXPECT_EQ(fixtures.getFixtureUUID("new"), 33u);

            // A second catalogue over the scanned prefix catalogue starts with its names.
            const FixtureCatalog again(m_prefixes, firstWord);
            // The three are "a", "sub/b" and "new". The constructor also tries "t" and
            // "a.tvx.lock" again, and both are left out again.
            EXPECT_EQ(again.getData().size(), 3u);
        }

        TEST_F(FixtureCatalogTest, UnreadableFilesAreSkippedSilently)
        {
            makePrefixFile(file("a"), 11);
            writeText(file("t"));
            // Fails even for the valid, committed file "a", so the test also covers an exception
            // coming from the reader itself.
            FixtureCatalog fixtures(m_prefixes, [](std::shared_ptr<Prefix>) -> std::uint64_t {
                throw std::runtime_error("no root record");
            });
            fixtures.tryAdd("a");
            fixtures.tryAdd("t");
            // Without a file, tryAdd returns before it tries to open anything.
            fixtures.tryAdd("absent");
            EXPECT_TRUE(fixtures.getData().empty());
            // The name check runs before the try block in tryAdd, so this exception is not
            // swallowed.
            EXPECT_EQ(test::descOf<InputException>([&] { fixtures.tryAdd("../a"); }),
                      "Prefix name outside the workspace root: ../a\n");
        }

        TEST_F(FixtureCatalogTest, ACopyOfAPrefixFileKeepsTheFirstName)
        {
            makePrefixFile(file("a"), 11);
            // The copy is byte for byte, so it carries UUID 11 as well.
            fs::copy_file(file("a"), file("copy"));
            FixtureCatalog fixtures(m_prefixes, firstWord);
            fixtures.tryAdd("a");
            fixtures.tryAdd("copy");
            EXPECT_EQ(fixtures.getPrefixName(11), "a");
            EXPECT_FALSE(fixtures.getFixtureUUID("copy"));

            // Whatever the listing order, a scan leaves one name per UUID.
            PrefixCatalog fresh(m_dir.path().string());
            FixtureCatalog from_scan(fresh, firstWord);
            from_scan.refresh();
            // Either file may be listed first, so the test asks which name won and checks that
            // both maps agree on it, rather than expecting "a".
            ASSERT_EQ(from_scan.getData().size(), 1u);
            const auto name = from_scan.getPrefixName(11);
            ASSERT_TRUE(name);
            EXPECT_EQ(from_scan.getFixtureUUID(*name), 11u);
        }

        TEST_F(FixtureCatalogTest, AddReplacesEntriesOfTheNameAndOfTheUUID)
        {
            // No files are needed, because add records its pair without looking at the disk.
            FixtureCatalog fixtures(m_prefixes, firstWord);
            fixtures.add(PrefixName("a"), 1);
            fixtures.add(PrefixName("b"), 2);
            // Gives "a" a new UUID, which must free 1; the next call gives UUID 2 a new name,
            // which must remove "b".
            fixtures.add(PrefixName("a"), 3);
            fixtures.add(PrefixName("c"), 2);
            const std::unordered_map<std::string, std::uint64_t> expected = {{"a", 3}, {"c", 2}};
            EXPECT_EQ(fixtures.getData(), expected);
            EXPECT_FALSE(fixtures.getPrefixName(1));
            EXPECT_EQ(fixtures.getPrefixName(2), "c");
            EXPECT_FALSE(fixtures.getFixtureUUID("b"));
        }

        TEST_F(FixtureCatalogTest, DropForgetsTheNameAndKeepsItOnAFailedRemoval)
        {
            makePrefixFile(file("a"), 11);
            writeText(file("dir") / "inside");
            FixtureCatalog fixtures(m_prefixes, firstWord);
            fixtures.tryAdd("a");
            // These two entries have no prefix file behind them: "dir.tvx" is a non-empty
            // directory, and "gone" does not exist at all.
            fixtures.add(PrefixName("dir"), 44);
            fixtures.add(PrefixName("gone"), 55);

            EXPECT_TRUE(fixtures.drop("a", false));
            EXPECT_FALSE(fs::exists(file("a")));
            EXPECT_FALSE(fixtures.getFixtureUUID("a"));
            EXPECT_FALSE(fixtures.getPrefixName(11));

            EXPECT_EQ(test::descOf<IOException>([&] { fixtures.drop("dir", false); }),
                      "Failed to remove prefix file: " + file("dir").string() + "\n");
            // The failed removal left the file in place, so both directions of the entry must
            // survive.
            EXPECT_EQ(fixtures.getFixtureUUID("dir"), 44u);
            EXPECT_EQ(fixtures.getPrefixName(44), "dir");

            EXPECT_EQ(test::descOf<PrefixNotFoundException>([&] { fixtures.drop("gone", false); }),
                      "Prefix does not exist: gone\n");
            // The call threw, but the entry is gone, because there was no file left for it to
            // describe.
            EXPECT_FALSE(fixtures.getPrefixName(55));
            EXPECT_FALSE(fixtures.drop("gone", true));
        }

        TEST_F(FixtureCatalogTest, PrefixFileNamesOfExistingPrefixesOnly)
        {
            makePrefixFile(file("s/a"), 11);
            // Nothing is scanned or recorded here; getPrefixFileName goes by the disk alone.
            const FixtureCatalog fixtures(m_prefixes, firstWord);
            EXPECT_EQ(fixtures.getPrefixFileName("/s/a"), file("s/a").string());
            EXPECT_EQ(test::descOf<PrefixNotFoundException>([&] { fixtures.getPrefixFileName("s/b"); }),
                      "Prefix does not exist: s/b\n");
            // The name is refused during the existence check, before a not-found error could
            // arise.
            EXPECT_EQ(test::descOf<InputException>([&] { fixtures.getPrefixFileName("s/../../a"); }),
                      "Prefix name outside the workspace root: s/../../a\n");
        }

    }
}
