/*
 * Tests how a workspace opens, closes, commits, drops and refreshes prefixes, and how it tracks
 * the default prefix and the locked sections. The first tests drive the two bookkeeping classes
 * directly, with no files; the later ones share a test class that makes a Workspace over a
 * temporary directory on demand. Behaviour between processes is checked by running this same
 * executable again, filtered to one disabled child test. The parent passes the root, addresses and
 * mode in TVX_WS_ environment variables, which must be set before the child starts, and the child
 * answers with tagged lines on standard output. Those lines also pace the two processes, so the
 * parent knows when to commit, kill or drop.
 */
#include <gtest/gtest.h>

#include <Python.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/memory/Prefix.hpp"
#include "core/memory/config.hpp"
#include "core/storage/BDevStorage.hpp"
#include "core/storage/FileLayer.hpp"
#include "core/utils/ProcessTimer.hpp"
#include "core/vspace/v_object.hpp"
#include "object_model/LangCache.hpp"
#include "support/ChildProcess.hpp"
#include "support/FaultFileLayer.hpp"
#include "support/PyEval.hpp"
#include "support/SampleRecord.hpp"
#include "support/TempDir.hpp"
#include "support/expect_throw.hpp"
#include "workspace/Config.hpp"
#include "workspace/Fixture.hpp"
#include "workspace/FixtureLock.hpp"
#include "workspace/PrefixName.hpp"
#include "workspace/Workspace.hpp"

namespace tvx
{
    namespace
    {

        // The history after closing the default, and the name that becomes the default.
        TEST(DefaultHistoryTest, ClosingTheDefaultGivesItBackToTheLastOneStillOpen)
        {
            // One closing of the default: what was opened, what is still open afterwards, and what
            // must be left.
            struct Row
            {
                // Names in the order they became the default; the last one is the default being
                // closed.
                std::vector<std::string> pushed;
                // The names the predicate answers true for. The closed default is absent from it,
                // as it would be after a real close.
                std::set<std::string> open_after;
                // The names expected to stay, oldest first. It may hold a closed name that lies
                // below the new default, as the fourth row shows.
                std::vector<std::string> history;
                // Empty when no remaining name is open, so there is no default at all.
                std::optional<std::string> new_default;
            };
            // In the last row D is the default and goes first. C and B are not in the open set, so
            // they are dropped on the way down, and the search stops at A, leaving {"A"}. In the
            // fourth row it stops at B at once, so the older, closed A below it is not looked at
            // and stays.
            const Row rows[] = {
                // Open A, B, C; close C: B.
                {{"A", "B", "C"}, {"A", "B"}, {"A", "B"}, "B"},
                // Then close B: A; then A: none.
                {{"A", "B"}, {"A"}, {"A"}, "A"},
                {{"A"}, {}, {}, std::nullopt},
                // Open A, B, A; close A: the last A goes, B is open.
                {{"A", "B", "A"}, {"B"}, {"A", "B"}, "B"},
                // Names closed earlier are passed over and dropped.
                {{"A", "B", "C", "D"}, {"A"}, {"A"}, "A"},
            };
            for (const Row &row : rows) {
                DefaultHistory history;
                for (const auto &name : row.pushed) {
                    history.push(name);
                }
                // The history has no knowledge of which prefixes are open: it asks through the
                // predicate, so the caller must already have closed the default when it calls
                // this.
                const auto result =
                    history.closeDefault([&](const std::string &name) { return row.open_after.count(name) != 0; });
                EXPECT_EQ(result, row.new_default) << row.pushed.size();
                EXPECT_EQ(history.names(), row.history) << row.pushed.size();
            }
        }

        TEST(DefaultHistoryTest, ClosingWithAnEmptyHistoryFindsNothing)
        {
            DefaultHistory history;
            // The predicate calls every name open, so the empty result can come only from there
            // being no names.
            EXPECT_EQ(history.closeDefault([](const std::string &) { return true; }), std::nullopt);
        }

        // Section ids are taken from a counter, and ending a section lowers it to one above the
        // highest id still open, or to 0 when none is. This lets ids be reused without ever
        // clashing with an open section.
        TEST(LockedSectionsTest, TheCounterFallsToJustAboveTheHighestOpenId)
        {
            LockedSections sections;
            std::unordered_set<std::string> reported;
            // No closed prefix is recorded in this test, so a report of any kind is a failure.
            const auto none = [](const std::string &, std::uint64_t) { ADD_FAILURE(); };
            EXPECT_EQ(sections.begin(), 0u);
            EXPECT_EQ(sections.begin(), 1u);
            // Section 1 is still open, so the counter stays at 1 + 1 = 2 although id 0 is free: a
            // gap below an open section is not reused.
            sections.end(0, reported, none);
            EXPECT_EQ(sections.counter(), 2u);
            sections.end(1, reported, none);
            EXPECT_EQ(sections.counter(), 0u);

            // With nothing open the numbering starts from 0 again.
            EXPECT_EQ(sections.begin(), 0u);
            EXPECT_EQ(sections.begin(), 1u);
            EXPECT_EQ(sections.begin(), 2u);
            // The highest open id is now 1, so the counter falls from 3 to 2; ending section 1 as
            // well leaves only 0 open and brings it to 1, which is the id the next begin gives.
            sections.end(2, reported, none);
            EXPECT_EQ(sections.counter(), 2u);
            sections.end(1, reported, none);
            EXPECT_EQ(sections.counter(), 1u);
            EXPECT_EQ(sections.begin(), 1u);
            sections.end(1, reported, none);
            sections.end(0, reported, none);
            EXPECT_EQ(sections.counter(), 0u);
        }

        // Each section keeps its own log of prefixes closed inside it. Ending a section passes on
        // the names not yet in the reported set, each with the state it was recorded with.
        TEST(LockedSectionsTest, ClosedPrefixesAreReportedOnceWithTheirClosingState)
        {
            LockedSections sections;
            const std::uint32_t outer = sections.begin();
            const std::uint32_t inner = sections.begin();
            sections.recordClosed(outer, "a", 5);
            // The same name closed a second time in one section: the first state, 5, is the one
            // reported below and the 9 is not.
            sections.recordClosed(outer, "a", 9);
            sections.recordClosed(outer, "b", 3);
            // The inner section gets its own entry for "a", so ending the outer one must not use
            // it up.
            sections.recordClosed(inner, "a", 5);
            std::vector<std::pair<std::string, std::uint64_t>> calls;
            const auto record = [&](const std::string &name, std::uint64_t state) { calls.emplace_back(name, state); };
            // "b" was already reported by an open fixture in this call.
            std::unordered_set<std::string> reported{"b"};
            sections.end(outer, reported, record);
            EXPECT_EQ(calls, (std::vector<std::pair<std::string, std::uint64_t>>{{"a", 5}}));
            calls.clear();
            // Emptied so that what the inner section reports depends on its own log and not on
            // names reported for the outer one.
            reported.clear();
            sections.end(inner, reported, record);
            EXPECT_EQ(calls, (std::vector<std::pair<std::string, std::uint64_t>>{{"a", 5}}));
            calls.clear();
            // The logs are gone with their sections: a reused id starts empty.
            EXPECT_EQ(sections.begin(), 0u);
            reported.clear();
            // Id 0 belonged to the outer section, whose log held "a" and "b"; neither may turn up
            // in the new section.
            sections.end(0, reported, record);
            EXPECT_TRUE(calls.empty());
        }


        namespace fs = std::filesystem;
        using test::descOf;

        using test::readSample;
        using test::setSample;
        using test::writeSample;

        // Binary mode keeps the bytes as they are. A file that cannot be opened gives an empty
        // string, not an error.
        std::string readBytes(const std::string &path)
        {
            std::ifstream in(path, std::ios::binary);
            return std::string(std::istreambuf_iterator<char>(in), {});
        }

        // The lines a child wrote that start with the tag, without it.
        std::vector<std::string> taggedLines(test::ChildProcess &child, const std::string &tag)
        {
            std::vector<std::string> lines;
            // An empty string from readLine is taken as the end of the output. The child is itself
            // a GoogleTest run, so the framework's own lines come through here too and are skipped
            // by the tag.
            for (std::string line = child.readLine(); !line.empty(); line = child.readLine()) {
                // Searching backwards from position 0 can match only at the start, so this is a
                // test for a prefix that does not scan the whole line.
                if (line.rfind(tag, 0) == 0) {
                    lines.push_back(line.substr(tag.size()));
                }
            }
            return lines;
        }

        // The next line a child wrote that starts with the tag; empty at its end.
        std::string nextTagged(test::ChildProcess &child, const std::string &tag)
        {
            // Stops at the first match and leaves the rest unread, so repeated calls walk through
            // the child's tagged lines in order. Lines without the tag are consumed and lost.
            for (std::string line = child.readLine(); !line.empty(); line = child.readLine()) {
                if (line.rfind(tag, 0) == 0) {
                    return line.substr(tag.size());
                }
            }
            return {};
        }

        // The flush is needed because standard output is fully buffered when it goes to a pipe:
        // without it the parent would wait for a line still sitting in the child, and a killed
        // child would lose it.
        void say(const std::string &line)
        {
            std::printf("%s\n", line.c_str());
            std::fflush(stdout);
        }

        // The child is this same executable, found through Linux's /proc/self/exe. The child tests
        // carry the DISABLED_ prefix so that a normal run passes over them; the last flag lets the
        // filter reach them here. The name given must include that prefix.
        std::vector<std::string> childArgs(const std::string &test_name)
        {
            return {"/proc/self/exe", "--gtest_filter=WorkspaceTest." + test_name, "--gtest_also_run_disabled_tests"};
        }

        // Each test has a workspace over a fresh root, destroyed while the
        // interpreter lock is still held (the language-object cache needs it).
        class WorkspaceTest : public test::LockedPythonTest
        {
        protected:
            // GoogleTest destroys the test object only after TearDown, so leaving m_ws to its
            // destructor would be too late. The reset must also come before the base class's
            // TearDown.
            void TearDown() override
            {
                m_ws.reset();
                test::LockedPythonTest::TearDown();
            }

            // Makes the workspace at the first call. A test that needs other constructor arguments
            // assigns m_ws beforehand; assigning it later destroys the earlier workspace and with
            // it any reference this has returned.
            Workspace &ws()
            {
                if (!m_ws) {
                    m_ws = std::make_unique<Workspace>(m_root);
                }
                return *m_ws;
            }

            // Declared first because m_root is initialised from it. Members are destroyed in
            // reverse order, so the directory also outlives the other two.
            test::TempDir m_dir{"tvx-ws"};
            std::string m_root = m_dir.path().string();
            // Null until ws() is called or the test assigns it.
            std::unique_ptr<Workspace> m_ws;
        };

        // Every entry point that turns a name into a file must apply the same check, so open,
        // hasFixture and drop are each tried with the same bad names.
        TEST_F(WorkspaceTest, NamesReachFilesUnderTheRootOnly)
        {
            // The root's parent itself, a path that climbs out after first going down, and a "."
            // component, which is refused although it would stay inside the root.
            for (const char *name : {"..", "a/../../x", "a/./b"}) {
                const std::string expected = std::string("Prefix name outside the workspace root: ") + name + "\n";
                EXPECT_EQ(descOf<InputException>([&] { ws().open(name, AccessType::READ_WRITE); }), expected);
                EXPECT_EQ(descOf<InputException>([&] { ws().hasFixture(name); }), expected);
                // The true makes drop return false for a missing prefix instead of throwing, but
                // it does not silence a bad name: the check of the name comes first.
                EXPECT_EQ(descOf<InputException>([&] { ws().drop(name, true); }), expected);
            }
            // A name that is accepted and the file, relative to the root, it must lead to.
            struct Row
            {
                const char *name;
                fs::path file;
            };
            // Two dots inside a component are an ordinary part of a name. Leading slashes and
            // backslashes are stripped, so "/lead" stays below the root instead of being taken as
            // an absolute path.
            for (const Row &row : {Row{"a..b", "a..b.tvx"}, Row{"/lead", "lead.tvx"}, Row{"sub/inner", "sub/inner.tvx"},
                                   Row{"\\\\back", "back.tvx"}}) {
                // The subdirectory has to be there before "sub/inner" is opened; on the later
                // turns the call finds it and does nothing.
                fs::create_directories(m_dir.path() / "sub");
                ws().open(row.name, AccessType::READ_WRITE);
                EXPECT_TRUE(fs::is_regular_file(m_dir.path() / row.file)) << row.name;
                EXPECT_TRUE(ws().hasFixture(row.name)) << row.name;
            }
            // This is where "a/../../x" would have ended up had it been followed.
            EXPECT_FALSE(fs::exists(m_dir.path().parent_path() / "x.tvx"));
            // The four accepted names are open; the refused ones left nothing behind.
            EXPECT_EQ(ws().size(), 4u);
        }

        TEST_F(WorkspaceTest, OpeningTwiceFindsTheOpenFixtureAndCallsNothingAgain)
        {
            // The is_new and read_only arguments of each initialiser call, in order.
            std::vector<std::pair<bool, bool>> initialised;
            std::vector<bool> opened;
            // Assigned before the first ws(), which would otherwise make a workspace without the
            // initialiser.
            m_ws = std::make_unique<Workspace>(
                m_root, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                [&](swine_ptr<Fixture> &, bool is_new, bool read_only, bool no_gc0) {
                    EXPECT_FALSE(no_gc0);
                    initialised.emplace_back(is_new, read_only);
                });
            ws().setOnOpenCallback([&](swine_ptr<Fixture> &, bool is_new) { opened.push_back(is_new); });
            ws().open("a", AccessType::READ_WRITE);
            // Held for the pointer comparisons below, so that its address cannot be reused by
            // another fixture.
            swine_ptr<Fixture> a = ws().getCurrentFixture();
            // A new prefix is committed once by its open.
            EXPECT_EQ(a->getPrefix().getStateNum(true), 1u);
            // A request for read-only access is met by the fixture already open read/write: the
            // same object comes back and its access type is not lowered.
            ws().open("a", AccessType::READ_ONLY);
            EXPECT_EQ(ws().getCurrentFixture().get(), a.get());
            EXPECT_EQ(ws().getFixtureEx("a").get(), a.get());
            // One entry after two opens: the initialiser and the open callback run only when a
            // fixture is really made, here as new and read/write.
            EXPECT_EQ(initialised, (std::vector<std::pair<bool, bool>>{{true, false}}));
            EXPECT_EQ(opened, std::vector<bool>{true});
            // Opening the prefix that is already the default does not push its name a second time.
            EXPECT_EQ(ws().getDefaultHistory(), std::vector<std::string>{"a"});
            ws().close(PrefixName("a"));
            // After the close a new fixture is made, so both callbacks run again, now with is_new
            // false because the file exists.
            ws().open("a", AccessType::READ_ONLY);
            EXPECT_EQ(initialised, (std::vector<std::pair<bool, bool>>{{true, false}, {false, true}}));
            EXPECT_EQ(opened, (std::vector<bool>{true, false}));
            // Read-only stays read-only when asked for again as read/write.
            ws().open("a", AccessType::READ_WRITE);
            swine_ptr<Fixture> reader = ws().getCurrentFixture();
            EXPECT_EQ(reader->getAccessType(), AccessType::READ_ONLY);
            // Looking up by UUID with a stronger access type than the open fixture has is an
            // error, not a null result, while open by name above quietly gives the read-only one.
            EXPECT_EQ(descOf<AccessTypeException>([&] { ws().tryGetFixture(reader->getUUID(), AccessType::READ_WRITE); }),
                      "Unable to update the read-only prefix: a\n");
            EXPECT_EQ(ws().tryGetFixture(reader->getUUID(), AccessType::READ_ONLY).get(), reader.get());
            // A UUID of 0 asks for the default fixture instead of a particular one.
            EXPECT_EQ(ws().tryGetFixture(0, std::nullopt).get(), reader.get());
        }

        // Without read/write access a missing prefix must not be created. The open and get calls
        // throw, the try calls give null, and neither may touch the directory.
        TEST_F(WorkspaceTest, MissingPrefixesAreOpenedOnlyReadWriteAndOnlyWithAnAccessType)
        {
            EXPECT_EQ(descOf<InputException>([&] { ws().open("q", AccessType::READ_ONLY); }), "Prefix: q not found\n");
            EXPECT_EQ(descOf<InputException>([&] { ws().getFixtureEx("q"); }), "Prefix: q not found\n");
            EXPECT_FALSE(ws().tryGetFixture(PrefixName("q"), AccessType::READ_ONLY));
            EXPECT_FALSE(ws().tryGetFixture(PrefixName("q")));
            EXPECT_FALSE(ws().hasFixture("q"));
            // None of the failed lookups above left a file behind.
            EXPECT_TRUE(fs::is_empty(m_dir.path()));
            EXPECT_EQ(descOf<InternalException>([&] { ws().getCurrentFixture(); }),
                      "tarvex: no default prefix exists\n");
            // Even the try form throws here: a UUID of 0 means the default, and having no default
            // is treated as an error rather than as a missing prefix.
            EXPECT_EQ(descOf<InternalException>([&] { ws().tryGetFixture(0, std::nullopt); }),
                      "tarvex: no default prefix exists\n");
            EXPECT_EQ(ws().getDefaultUUID(), std::nullopt);
        }

        // Without an access type a lookup considers just the open fixtures; with one it may open
        // the prefix from its file, which needs the UUID to be traced back to a name.
        TEST_F(WorkspaceTest, AClosedPrefixIsFoundAgainByItsUUIDOnlyWithAnAccessType)
        {
            const std::uint64_t uuid = ws().getFixtureEx("u", AccessType::READ_WRITE)->getUUID();
            EXPECT_EQ(ws().getUUID("u"), uuid);
            EXPECT_TRUE(ws().close(PrefixName("u")));
            // The second close finds nothing open and says so with false instead of throwing.
            EXPECT_FALSE(ws().close(PrefixName("u")));
            // The two differ once the prefix is closed: tryFindFixture looks among the open
            // fixtures, hasFixture also accepts a file on disk.
            EXPECT_FALSE(ws().tryFindFixture("u"));
            EXPECT_TRUE(ws().hasFixture("u"));
            EXPECT_FALSE(ws().tryGetFixture(uuid, std::nullopt));
            EXPECT_EQ(descOf<InputException>([&] { ws().getFixture(uuid); }),
                      "Prefix: " + std::to_string(uuid) + " not found\n");
            // Another workspace finds it by a scan of the root.
            Workspace other(m_root);
            swine_ptr<Fixture> found = other.tryGetFixture(uuid, AccessType::READ_ONLY);
            ASSERT_TRUE(found);
            EXPECT_EQ(found->getPrefix().getName(), "u");
            // No file under the root has this UUID, so the scan ends with null and not with an
            // exception.
            EXPECT_FALSE(other.tryGetFixture(uuid + 1, AccessType::READ_ONLY));
            other.close(false);
        }

        // The workspace-wide slab cache must not keep a closed prefix (its pages,
        // its storage) alive; what was committed opens again unchanged.
        TEST_F(WorkspaceTest, ClosingAPrefixReleasesItAndItsSlabs)
        {
            // writeSample returns the address of the record, which stays good after the prefix is
            // closed and opened again.
            const std::uint64_t address = writeSample(ws().getFixtureEx("c", AccessType::READ_WRITE), 77);
            ASSERT_TRUE(ws().commit());
            // Both access types are tried in turn, on the same committed file.
            for (AccessType access : {AccessType::READ_WRITE, AccessType::READ_ONLY}) {
                SCOPED_TRACE(access == AccessType::READ_WRITE ? "read/write" : "read-only");
                // A weak pointer can tell whether the prefix was destroyed without itself keeping
                // it alive.
                std::weak_ptr<Prefix> prefix;
                {
                    // The inner scope ends this reference before the close. If it lived on, the
                    // test itself would hold the prefix and expired() could not become true.
                    swine_ptr<Fixture> fixture = ws().getFixtureEx("c", access);
                    // Reading the record brings its data into use, so that there is something for
                    // the caches to hold on to when the prefix is closed.
                    EXPECT_EQ(readSample(*fixture, address), 77u);
                    prefix = fixture->getPrefixPtr();
                }
                EXPECT_TRUE(ws().close(PrefixName("c")));
                EXPECT_TRUE(prefix.expired());
            }
            swine_ptr<Fixture> again = ws().getFixtureEx("c", AccessType::READ_ONLY);
            EXPECT_EQ(readSample(*again, address), 77u);
        }

        // The same rules as in the plain history test, now through real opens and closes, where
        // the history and the set of open fixtures have to stay in step.
        TEST_F(WorkspaceTest, TheDefaultGoesBackToTheLastDefaultStillOpen)
        {
            for (const char *name : {"A", "B", "C"}) {
                ws().open(name, AccessType::READ_WRITE);
            }
            EXPECT_EQ(ws().getDefaultHistory(), (std::vector<std::string>{"A", "B", "C"}));
            EXPECT_EQ(ws().getDefaultUUID(), ws().getUUID("C"));
            ws().close(PrefixName("C"));
            EXPECT_EQ(ws().getCurrentFixture()->getPrefix().getName(), "B");
            ws().close(PrefixName("B"));
            EXPECT_EQ(ws().getCurrentFixture()->getPrefix().getName(), "A");
            ws().close(PrefixName("A"));
            EXPECT_EQ(descOf<InternalException>([&] { ws().getCurrentFixture(); }),
                      "tarvex: no default prefix exists\n");
            EXPECT_TRUE(ws().getDefaultHistory().empty());

            // A becomes the default twice, with B in between, so its name is pushed twice.
            for (const char *name : {"A", "B", "A"}) {
                ws().open(name, AccessType::READ_WRITE);
            }
            EXPECT_EQ(ws().getDefaultHistory(), (std::vector<std::string>{"A", "B", "A"}));
            // Closing A drops its last entry and B is found open. The first A remains in the
            // history although that prefix is closed; it would be passed over if B were closed
            // too.
            ws().close(PrefixName("A"));
            EXPECT_EQ(ws().getCurrentFixture()->getPrefix().getName(), "B");
            EXPECT_EQ(ws().getDefaultHistory(), (std::vector<std::string>{"A", "B"}));
            // Closing a prefix that is not the default leaves the default alone.
            ws().open("C", AccessType::READ_WRITE);
            // The default is C at this point, so the close of B must not start a search for
            // another default.
            ws().close(PrefixName("B"));
            EXPECT_EQ(ws().getCurrentFixture()->getPrefix().getName(), "C");
            // getFixtureEx never changes the default.
            ws().getFixtureEx("D", AccessType::READ_WRITE);
            EXPECT_EQ(ws().getCurrentFixture()->getPrefix().getName(), "C");
            // Closing the whole workspace clears the history along with the fixtures, so no name
            // is left for a later lookup to find.
            ws().close(false);
            EXPECT_EQ(ws().size(), 0u);
            EXPECT_TRUE(ws().getDefaultHistory().empty());
            EXPECT_FALSE(ws().tryFindFixture("C"));
        }

        // The look without a reference names what getCurrentFixture gives, through
        // every change of the default.
        TEST_F(WorkspaceTest, ThePeekedDefaultIsTheCurrentFixture)
        {
            // The two ways of asking differ when there is no default: peeking gives null where
            // getCurrentFixture throws. When there is one, both must lead to the same object.
            const auto same = [&] {
                const Fixture *peeked = ws().peekCurrentFixture();
                if (!peeked) {
                    EXPECT_THROW(ws().getCurrentFixture(), InternalException);
                    return;
                }
                EXPECT_EQ(peeked, ws().getCurrentFixture().get());
            };
            EXPECT_EQ(ws().peekCurrentFixture(), nullptr);
            same();
            for (const char *name : {"A", "B", "A"}) {
                ws().open(name, AccessType::READ_WRITE);
                same();
            }
            EXPECT_EQ(ws().peekCurrentFixture()->getPrefix().getName(), "A");
            ws().close(PrefixName("A"));
            same();
            EXPECT_EQ(ws().peekCurrentFixture()->getPrefix().getName(), "B");
            // The history is {"A", "B"} here, but A is already closed. It is passed over, so
            // closing B leaves no default.
            ws().close(PrefixName("B"));
            EXPECT_EQ(ws().peekCurrentFixture(), nullptr);
            same();
        }

        TEST_F(WorkspaceTest, CommitsWriteOnlyWhatChangedAndRefuseUnknownAndReadOnlyNames)
        {
            ws().open("w", AccessType::READ_WRITE);
            swine_ptr<Fixture> w = ws().getCurrentFixture();
            // A new prefix is committed by its own open, so right afterwards there is nothing to
            // write and commit returns false.
            EXPECT_FALSE(ws().commit());
            EXPECT_FALSE(ws().commit(PrefixName("w")));
            writeSample(w, 5);
            EXPECT_TRUE(ws().commit());
            EXPECT_FALSE(ws().commit());
            writeSample(w, 6);
            // A flush in between does not count as a commit: the change is still pending and the
            // next commit still reports it.
            ws().flush();
            EXPECT_TRUE(ws().commit(PrefixName("w")));
            // A commit by name insists on a prefix that is open and writable, and throws for an
            // unknown or read-only one, unlike the commit of all at the end of this test.
            EXPECT_EQ(descOf<InputException>([&] { ws().commit(PrefixName("none")); }),
                      "Prefix with name none not found\n");
            ws().close(PrefixName("w"));
            ws().open("w", AccessType::READ_ONLY);
            EXPECT_EQ(descOf<InputException>([&] { ws().commit(PrefixName("w")); }),
                      "Prefix: w is not opened as read/write\n");
            // Read-only fixtures are left out of a commit of all.
            EXPECT_FALSE(ws().commit());
        }

        TEST_F(WorkspaceTest, ForEachVisitsTheOpenFixturesUntilToldToStop)
        {
            for (const char *name : {"a", "b", "c"}) {
                ws().open(name, AccessType::READ_WRITE);
            }
            // A set, because the order of the visit is not part of what is checked.
            std::set<std::string> names;
            ws().forEachFixture([&](const Fixture &fixture) {
                names.insert(fixture.getPrefix().getName());
                return true;
            });
            EXPECT_EQ(names, (std::set<std::string>{"a", "b", "c"}));
            int visited = 0;
            // The callback's result decides whether the walk goes on: 1 < 2 continues, 2 < 2 is
            // false and stops it, leaving the third fixture unvisited.
            ws().forEachFixture([&](const Fixture &) { return ++visited < 2; });
            EXPECT_EQ(visited, 2);
            visited = 0;
            // The limit of 10 is not reached, so the count is the full number of memspaces: one
            // for each of the three open fixtures.
            ws().forEachMemspace([&](Memspace &) { return ++visited < 10; });
            EXPECT_EQ(visited, 3);
        }

        // The default flags are applied when a fixture is made, and an option given to open wins
        // over them. The two flags are independent of each other.
        TEST_F(WorkspaceTest, RestrictedFlagsComeFromTheDefaultsOrTheOption)
        {
            ws().open("plain", AccessType::READ_WRITE);
            EXPECT_FALSE(ws().getCurrentFixture()->isRestricted());
            // Set after "plain" was opened, so that its fixture shows whether the defaults reach
            // back.
            ws().setDefaultRestricted(true);
            ws().setDefaultRestrictedCtx(true);
            EXPECT_TRUE(Settings::hasRestrictedAccessEverBeenUsed());
            ws().open("r", AccessType::READ_WRITE);
            swine_ptr<Fixture> r = ws().getCurrentFixture();
            EXPECT_TRUE(r->isRestricted());
            EXPECT_TRUE(r->isRestrictedCtx());
            // The last argument is the restricted option. The empty ones before it leave the other
            // settings to their defaults.
            ws().open("o", AccessType::READ_WRITE, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                      std::nullopt, false);
            EXPECT_FALSE(ws().getCurrentFixture()->isRestricted());
            // There was no option for this second flag, so it still comes from the default.
            EXPECT_TRUE(ws().getCurrentFixture()->isRestrictedCtx());
            // An open prefix takes a given option; the defaults do not reach it.
            ws().open("plain", AccessType::READ_WRITE, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                      std::nullopt, true);
            EXPECT_TRUE(ws().getCurrentFixture()->isRestricted());
            // The option changed one flag of the open fixture; this one keeps the value it had
            // before the defaults were set.
            EXPECT_FALSE(ws().getCurrentFixture()->isRestrictedCtx());
        }

        TEST_F(WorkspaceTest, TheConfigurationGivesTheLanguageCacheSizeAndTheAutocommitType)
        {
            // The test keeps the dictionary so that it can change it after the workspace has been
            // built on it.
            test::PyRef dict(PyDict_New());
            test::PyRef size(PyLong_FromLong(300));
            PyDict_SetItemString(dict, "lang_cache_size", size);
            m_ws = std::make_unique<Workspace>(m_root, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                                               Workspace::FixtureInitializer(), std::make_shared<Config>(dict.get()));
            EXPECT_EQ(ws().getLangCacheSize(), 300u);
            // The size from the configuration must reach the cache itself, not just be reported
            // back by the workspace.
            EXPECT_EQ(ws().getLangCache()->getCapacity(), 300u);
            ws().open("a", AccessType::READ_WRITE);
            // A value of the wrong type fails every open, even of an open prefix.
            test::PyRef text(PyUnicode_FromString("yes"));
            // The change is seen by the next open, so the value is read from this same dictionary
            // at each open that needs it and not copied when the workspace is made.
            PyDict_SetItemString(dict, "autocommit", text);
            EXPECT_EQ(descOf<InputException>([&] { ws().open("a", AccessType::READ_WRITE); }),
                      "Invalid type of: autocommit. Boolean expected\n");
            // Given as an option, it is not read.
            ws().open("a", AccessType::READ_WRITE, true);
            // Without a configuration there is no size to report: the result is empty, not a
            // default number.
            EXPECT_EQ(Workspace(m_root).getLangCacheSize(), std::nullopt);
        }

        // The open's failure takes the file it created with it.
        TEST_F(WorkspaceTest, AFailedOpenOfANewPrefixRemovesItsFile)
        {
            // Selects which exception the initialiser throws. The lambda holds it by reference, so
            // setting it later changes what the next open meets.
            bool fail_missing = false;
            m_ws = std::make_unique<Workspace>(m_root, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                                               [&](swine_ptr<Fixture> &, bool, bool, bool) {
                                                   if (fail_missing) {
                                                       throwNow(THROWF(PrefixNotFoundException) << "gone");
                                                   }
                                                   throwNow(THROWF(InputException) << "initialiser failed");
                                               });
            EXPECT_EQ(descOf<InputException>([&] { ws().open("n", AccessType::READ_WRITE); }),
                      "initialiser failed\n");
            // The initialiser runs after the file has been made, so a failure there has to undo
            // the file, the list of open fixtures and the remembered UUID.
            EXPECT_FALSE(fs::exists(m_dir.path() / "n.tvx"));
            EXPECT_EQ(ws().size(), 0u);
            EXPECT_EQ(ws().getUUID("n"), std::nullopt);
            fail_missing = true;
            // A PrefixNotFoundException from within the open is turned into null by the try form,
            // but the file made on the way must be removed all the same.
            EXPECT_FALSE(ws().tryGetFixture(PrefixName("n"), AccessType::READ_WRITE));
            EXPECT_FALSE(fs::exists(m_dir.path() / "n.tvx"));
            // Nothing is left holding the lock: a new open of the name succeeds.
            m_ws = std::make_unique<Workspace>(m_root);
            ws().open("n", AccessType::READ_WRITE);
            EXPECT_TRUE(fs::exists(m_dir.path() / "n.tvx"));
        }

        // A copy of a prefix file carries its UUID: it would get the open
        // prefix's fixture. Refused while the original is open; alone it opens.
        TEST_F(WorkspaceTest, AByteCopyOfAnOpenPrefixIsRefusedAndOpensAlone)
        {
            // Names for which the open callback ran; the refused copy must not be among them.
            std::vector<std::string> opened;
            ws().setOnOpenCallback(
                [&](swine_ptr<Fixture> &fixture, bool) { opened.push_back(fixture->getPrefix().getName()); });
            swine_ptr<Fixture> a = ws().getFixtureEx("a", AccessType::READ_WRITE);
            const std::uint64_t address = writeSample(a, 41);
            ws().commit();
            // Copied after the commit, so the copy holds the committed record as well as the UUID.
            fs::copy_file(m_dir.path() / "a.tvx", m_dir.path() / "b.tvx");
            for (AccessType access : {AccessType::READ_WRITE, AccessType::READ_ONLY}) {
                EXPECT_EQ(descOf<InputException>([&] { ws().open("b", access); }),
                          "Prefix b has the UUID of the open prefix a\n");
            }
            // The refusal must leave no trace: the count, the UUID kept for the name and the
            // callbacks are as they were before.
            EXPECT_EQ(ws().size(), 1u);
            EXPECT_EQ(ws().getUUID("b"), std::nullopt);
            EXPECT_EQ(ws().getUUID("a"), a->getUUID());
            EXPECT_EQ(opened, std::vector<std::string>{"a"});
            const std::uint64_t uuid = a->getUUID();
            // Closing the original and letting go of the reference to it frees the UUID, so the
            // copy may now have it.
            ws().close(PrefixName("a"));
            a = nullptr;
            swine_ptr<Fixture> b = ws().getFixtureEx("b", AccessType::READ_WRITE);
            EXPECT_EQ(b->getUUID(), uuid);
            EXPECT_EQ(readSample(*b, address), 41u);
            // The copy is a full prefix in its own right: it can be changed and committed like any
            // other.
            setSample(b, address, 42);
            EXPECT_TRUE(ws().commit());
        }

        TEST_F(WorkspaceTest, DropClosesAnOpenChangedPrefixThenRemovesItsFile)
        {
            ws().open("d", AccessType::READ_WRITE);
            swine_ptr<Fixture> d = ws().getCurrentFixture();
            // Left uncommitted on purpose, so that drop meets a fixture with pending changes.
            writeSample(d, 1);
            EXPECT_TRUE(ws().drop("d", false));
            // The reference held here keeps the object, not the open state: drop closes it for
            // every holder.
            EXPECT_TRUE(d->isClosed());
            EXPECT_FALSE(fs::exists(m_dir.path() / "d.tvx"));
            EXPECT_FALSE(ws().hasFixture("d"));
            EXPECT_EQ(ws().size(), 0u);
            EXPECT_EQ(ws().getUUID("d"), std::nullopt);
            // The dropped prefix was the default, so the default goes with it.
            EXPECT_EQ(descOf<InternalException>([&] { ws().getCurrentFixture(); }),
                      "tarvex: no default prefix exists\n");
            // The flag chooses how a missing prefix is answered: true gives false as the result,
            // false throws.
            EXPECT_FALSE(ws().drop("d", true));
            EXPECT_EQ(descOf<PrefixNotFoundException>([&] { ws().drop("d", false); }), "Prefix does not exist: d\n");
            // The name opens anew.
            std::optional<bool> was_new;
            ws().setOnOpenCallback([&](swine_ptr<Fixture> &, bool is_new) { was_new = is_new; });
            ws().open("d", AccessType::READ_WRITE);
            EXPECT_EQ(was_new, true);
        }

        TEST_F(WorkspaceTest, DropOfANonEmptyDirectoryFailsAndKeepsIt)
        {
            // A directory in the place of the prefix file. With something in it a plain remove
            // fails, which gives drop an error it must pass on.
            fs::create_directories(m_dir.path() / "x.tvx");
            std::ofstream(m_dir.path() / "x.tvx" / "inside") << "keep";
            const std::string file = (m_dir.path() / "x.tvx").string();
            EXPECT_EQ(descOf<IOException>([&] { ws().drop("x", false); }), "Failed to remove prefix file: " + file + "\n");
            // The content must survive: drop may not remove a directory tree.
            EXPECT_TRUE(fs::exists(m_dir.path() / "x.tvx" / "inside"));
        }

        // Two sections overlap while two prefixes change and one of them closes. Each section must
        // report both changes on its own, an open prefix with its present state and a closed one
        // with the state it had when it closed.
        TEST_F(WorkspaceTest, LockedSectionsReportMutatedPrefixesOnceClosedOnesWithTheirClosingState)
        {
            swine_ptr<Fixture> a = ws().getFixtureEx("a", AccessType::READ_WRITE);
            swine_ptr<Fixture> b = ws().getFixtureEx("b", AccessType::READ_WRITE);
            // Opened but not changed, so it must be absent from the reports.
            ws().getFixtureEx("c", AccessType::READ_WRITE);
            const std::uint32_t outer = ws().beginLocked();
            const std::uint32_t inner = ws().beginLocked();
            EXPECT_EQ(outer, 0u);
            EXPECT_EQ(inner, 1u);
            // A prefix opened inside reserves a slot for each section begun so far.
            swine_ptr<Fixture> late = ws().getFixtureEx("late", AccessType::READ_WRITE);
            EXPECT_EQ(late->getMutationLog().size(), 2u);
            writeSample(a, 1);
            writeSample(b, 2);
            ws().commit();
            // Read before the close, because afterwards the state can come only from what the
            // sections recorded.
            const std::uint64_t b_state = b->getStateNum();
            ws().close(PrefixName("b"));
            // The last reference of the test goes, so the report for "b" cannot rely on the
            // fixture itself.
            b = nullptr;
            std::map<std::string, std::uint64_t> reported;
            const auto record = [&](const std::string &name, std::uint64_t state) {
                // emplace gives false for a name already present, so a second report of the same
                // prefix in one call fails here.
                EXPECT_TRUE(reported.emplace(name, state).second) << name;
            };
            ws().endLocked(outer, record);
            EXPECT_EQ(reported, (std::map<std::string, std::uint64_t>{{"a", a->getStateNum()}, {"b", b_state}}));
            // The inner section, id 1, is still open and keeps the counter at 2.
            EXPECT_EQ(ws().getLockedSections().counter(), 2u);
            reported.clear();
            // Ending the outer section took nothing from the inner one: both changes happened
            // inside it too, so it gives the same report.
            ws().endLocked(inner, record);
            EXPECT_EQ(reported, (std::map<std::string, std::uint64_t>{{"a", a->getStateNum()}, {"b", b_state}}));
            EXPECT_EQ(ws().getLockedSections().counter(), 0u);
            // A section after them sees only what changed inside it.
            const std::uint32_t next = ws().beginLocked();
            reported.clear();
            ws().endLocked(next, record);
            EXPECT_TRUE(reported.empty());
        }

        TEST_F(WorkspaceTest, CloseRecordsItsSubTaskUnderTheTimer)
        {
            ws().open("t", AccessType::READ_WRITE);
            // The parent under which the close is expected to hang its own timing.
            ProcessTimer timer("root");
            ws().close(false, &timer);
            const auto &tasks = timer.getTask().getSubTasks();
            // An assertion that ends the test, since at() on the next line would throw if the task
            // were missing.
            ASSERT_EQ(tasks.count("Workspace::close"), 1u);
            // The two levels are nested in the order of the calls: the outer close contains the
            // base one.
            EXPECT_EQ(tasks.at("Workspace::close").getSubTasks().count("BaseWorkspace::close"), 1u);
            EXPECT_EQ(ws().size(), 0u);
        }

        // A page-cache pass may run under a collector's or a fixture's lock: the
        // wrappers only the cache holds stay until the next commit of any fixture.
        TEST_F(WorkspaceTest, AWrapperOnlyTheCacheHoldsSurvivesARecyclerPassButNotTheNextCommit)
        {
            swine_ptr<Fixture> holder = ws().getFixtureEx("holder", AccessType::READ_WRITE);
            swine_ptr<Fixture> other = ws().getFixtureEx("other", AccessType::READ_WRITE);
            // Serves just as a key of the cache; no record is written at this address.
            const LangCacheView::Address address(0x1000);
            const auto cached = [&] { return bool(holder->getLangCache().get(address)); };
            {
                // The inner scope drops this reference, after which the cache is the sole owner of
                // the list.
                test::PyRef object(PyList_New(0));
                holder->getLangCache().add(address, object);
            }
            // Without a pass, another fixture's commit leaves it alone.
            writeSample(other, 1);
            ws().commit(PrefixName("other"));
            EXPECT_TRUE(cached());
            // The false reports that the pages did not fit. The pass does not release wrappers
            // itself: it marks the shared cache for clearing and returns true because it ran.
            EXPECT_TRUE(ws().onCacheFlushed(false));
            EXPECT_TRUE(cached());
            EXPECT_TRUE(ws().getLangCache()->isClearPending());
            writeSample(other, 2);
            // The commit of another fixture is enough: the cache is shared by the workspace, so
            // the pending clear takes the entry of "holder" too.
            ws().commit(PrefixName("other"));
            EXPECT_FALSE(cached());
            EXPECT_FALSE(ws().getLangCache()->isClearPending());
            // A pass that found the pages fitting marks nothing.
            {
                test::PyRef object(PyList_New(0));
                holder->getLangCache().add(address, object);
            }
            EXPECT_TRUE(ws().onCacheFlushed(true));
            EXPECT_FALSE(ws().getLangCache()->isClearPending());
            // clearCache releases at once and drops the mark.
            EXPECT_TRUE(ws().onCacheFlushed(false));
            // Unlike the pass, this does not wait for a commit. The mark must go with the entries,
            // or the next commit would clear a cache that was already emptied.
            ws().clearCache();
            EXPECT_FALSE(cached());
            EXPECT_FALSE(ws().getLangCache()->isClearPending());
        }

        // A fixture inside its commit refuses the pass; the guard is let go, so the
        // next pass runs.
        TEST_F(WorkspaceTest, APassMeetingACommitIsRefusedAndTheNextOneRuns)
        {
            swine_ptr<Fixture> busy = ws().getFixtureEx("busy", AccessType::READ_WRITE);
            ws().getFixtureEx("idle", AccessType::READ_WRITE);
            std::vector<bool> passes;
            // The handler is called with true during a commit, which puts the pass exactly in the
            // middle of one.
            busy->addCloseHandler([&](bool commit) {
                if (commit) {
                    passes.push_back(ws().onCacheFlushed(false));
                }
            });
            // Without a change there would be nothing to commit.
            writeSample(busy, 1);
            ws().commit(PrefixName("busy"));
            // One entry, and it is false: the pass was refused while the commit ran, and it
            // returned instead of waiting for it.
            EXPECT_EQ(passes, std::vector<bool>{false});
            // Would fail as well if the refused pass had kept its guard.
            EXPECT_TRUE(ws().onCacheFlushed(false));
            EXPECT_TRUE(ws().getLangCache()->isClearPending());
            // And with no commit running, every fixture lets it through.
            EXPECT_TRUE(ws().onCacheFlushed(true));
        }

        // Views come and go: each frees its cache id and its entries with it.
        TEST_F(WorkspaceTest, ViewsOfAFixtureNeverRunOutOfCacheIdsNorInheritEntries)
        {
            swine_ptr<Fixture> head = ws().getFixtureEx("v", AccessType::READ_WRITE);
            const LangCacheView::Address address(0x2000);
            {
                // The view gets a cache id of its own, apart from that of the head fixture. It is
                // destroyed at the end of this scope.
                swine_ptr<Fixture> view = head->getSnapshot(ws(), std::nullopt);
                test::PyRef object(PyList_New(0));
                view->getLangCache().add(address, object);
                EXPECT_TRUE(view->getLangCache().get(address));
            }
            // Each turn destroys its view before the next is made, so the ids have to be given
            // back for the numbers to stay below the limit over so many turns.
            for (int i = 0; i < 20000; ++i) {
                swine_ptr<Fixture> view = head->getSnapshot(ws(), std::nullopt);
                ASSERT_LT(view->getLangCache().getFixtureId(), LangCache::ID_LIMIT) << i;
                // Looks at the address the first view used. A view that gets that id again would
                // find the old list here if the entry had outlived its owner.
                ASSERT_FALSE(view->getLangCache().get(address)) << i;
            }
            // Nothing may be left behind by the first view, the one that did add an entry.
            EXPECT_EQ(ws().getLangCache()->size(), 0u);
        }

        // --- other processes ---

        // Child: opens TVX_WS_ROOT's "p" read-only and prints its UUID, state and
        // the records at TVX_WS_ADDRESSES.
        TEST_F(WorkspaceTest, DISABLED_ChildReads)
        {
            // Set by the parent test. If disabled tests are run directly it is missing, and the
            // test skips itself.
            const char *root = std::getenv("TVX_WS_ROOT");
            if (!root) {
                GTEST_SKIP();
            }
            // A workspace of its own over the parent's root; the one from ws() would use this
            // process's fresh directory.
            Workspace reader(root);
            swine_ptr<Fixture> p = reader.getFixtureEx("p", AccessType::READ_ONLY);
            std::ostringstream out;
            // The parent builds the same text, so the order and the single spaces matter: UUID,
            // state, then one value for each address.
            out << "read " << p->getUUID() << " " << p->getStateNum();
            std::istringstream addresses(std::getenv("TVX_WS_ADDRESSES"));
            // The addresses are decimal numbers parted by blanks; the loop ends when no further
            // one can be read.
            for (std::uint64_t address; addresses >> address;) {
                out << " " << readSample(*p, address);
            }
            say(out.str());
            reader.close(false);
        }

        // Follows committed records through three readers: the writer itself, a second workspace
        // in this process and a child process.
        TEST_F(WorkspaceTest, CommittedRecordsReopenHereAndInAnotherProcess)
        {
            std::vector<std::uint64_t> addresses;
            std::uint64_t uuid = 0;
            std::uint64_t state = 0;
            {
                Workspace writer(m_root);
                swine_ptr<Fixture> p = writer.getFixtureEx("p", AccessType::READ_WRITE);
                for (std::uint64_t value : {11, 22, 33}) {
                    addresses.push_back(writeSample(p, value));
                }
                EXPECT_TRUE(writer.commit());
                // Nothing has changed since the commit above, so a second one writes nothing and
                // the state read below belongs to the first.
                EXPECT_FALSE(writer.commit());
                uuid = p->getUUID();
                state = p->getPrefix().getStateNum(true);
                writer.close(false);
            }
            // Taken after the writer is closed and compared at the end, to show that opening
            // read-only changes no byte of the file.
            const std::string before = readBytes(m_dir.file("p.tvx"));
            std::ostringstream expected;
            expected << uuid << " " << state;
            {
                Workspace again(m_root);
                swine_ptr<Fixture> p = again.getFixtureEx("p", AccessType::READ_ONLY);
                EXPECT_EQ(p->getUUID(), uuid);
                EXPECT_EQ(p->getStateNum(), state);
                for (std::size_t i = 0; i < addresses.size(); ++i) {
                    // The records were written in this order, so index 0 gives 11, index 1 gives
                    // 22 and index 2 gives 33.
                    EXPECT_EQ(readSample(*p, addresses[i]), 11 * (i + 1));
                    expected << " " << 11 * (i + 1);
                }
                again.close(false);
            }
            // Set before the child is started, because it gets its environment from this process
            // at that moment.
            setenv("TVX_WS_ROOT", m_root.c_str(), 1);
            std::ostringstream list;
            for (auto address : addresses) {
                list << address << " ";
            }
            setenv("TVX_WS_ADDRESSES", list.str().c_str(), 1);
            test::ChildProcess child(childArgs("DISABLED_ChildReads"));
            // Compares the whole list, so the child must print exactly one such line.
            EXPECT_EQ(taggedLines(child, "read "), std::vector<std::string>{expected.str()});
            EXPECT_EQ(child.wait(), 0);
            EXPECT_EQ(readBytes(m_dir.file("p.tvx")), before);
        }

        // Child: follows TVX_WS_ROOT's "p" read-only through refresh(), printing
        // each new value of the record at TVX_WS_ADDRESSES until it reads 0.
        TEST_F(WorkspaceTest, DISABLED_ChildFollows)
        {
            const char *root = std::getenv("TVX_WS_ROOT");
            if (!root) {
                GTEST_SKIP();
            }
            const std::uint64_t address = std::stoull(std::getenv("TVX_WS_ADDRESSES"));
            Workspace reader(root);
            swine_ptr<Fixture> p = reader.getFixtureEx("p", AccessType::READ_ONLY);
            std::uint64_t last = readSample(*p, address);
            // Printed before the loop so that the parent can tell that the prefix is open before
            // it commits anything more.
            say("seen " + std::to_string(last));
            // A limit on the loop, so that the child ends by itself if the parent fails and does
            // not send the final 0.
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            while (last != 0 && std::chrono::steady_clock::now() < deadline) {
                // False means no newer commit was found. The short sleep keeps the wait from using
                // a whole processor.
                if (!reader.refresh(false)) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(2));
                    continue;
                }
                const std::uint64_t value = readSample(*p, address);
                // A refresh may bring in a commit that left this record alone; such a one is not
                // printed, so the parent gets one line for each change.
                if (value != last) {
                    last = value;
                    say("seen " + std::to_string(last));
                }
            }
            reader.close(false);
        }

        // The writer and the reader move in step: a commit here, then the line from the child that
        // shows it was seen.
        TEST_F(WorkspaceTest, AReaderInAnotherProcessFollowsEachCommitByRefreshing)
        {
            swine_ptr<Fixture> p = ws().getFixtureEx("p", AccessType::READ_WRITE);
            const std::uint64_t address = writeSample(p, 1);
            ws().commit();
            setenv("TVX_WS_ROOT", m_root.c_str(), 1);
            setenv("TVX_WS_ADDRESSES", std::to_string(address).c_str(), 1);
            test::ChildProcess child(childArgs("DISABLED_ChildFollows"));
            ASSERT_EQ(nextTagged(child, "seen "), "1");
            // The 0 comes last because it is the value that ends the child's loop.
            for (std::uint64_t value : {2, 3, 4, 5, 0}) {
                setSample(p, address, value);
                ASSERT_TRUE(ws().commit());
                // Waiting for each value before the next commit keeps the child from jumping over
                // one: a refresh takes it to the newest state, so two quick commits could appear
                // as one.
                ASSERT_EQ(nextTagged(child, "seen "), std::to_string(value));
            }
            EXPECT_EQ(child.wait(), 0);
        }

        // A read-only reader stays usable when another workspace removes the file of one of its
        // prefixes: it keeps what it had, and its other prefix still follows new commits.
        TEST_F(WorkspaceTest, AReaderWhosePrefixIsDroppedElsewhereKeepsItAndRefreshesTheOthers)
        {
            swine_ptr<Fixture> p = ws().getFixtureEx("p", AccessType::READ_WRITE);
            swine_ptr<Fixture> q = ws().getFixtureEx("q", AccessType::READ_WRITE);
            // Not constant, because each round writes a new "p" and gets a new address for the
            // record.
            std::uint64_t in_p = writeSample(p, 1);
            const std::uint64_t in_q = writeSample(q, 1);
            ASSERT_TRUE(ws().commit());
            // Closed here so that this workspace does not hold the prefix open for writing while
            // another one drops it.
            ws().close(PrefixName("p"));
            p = nullptr;
            // The first round refreshes just the fixtures flagged as updated, the second checks
            // them all.
            for (const bool if_updated : {true, false}) {
                SCOPED_TRACE(if_updated);
                Workspace reader(m_root);
                swine_ptr<Fixture> rp = reader.getFixtureEx("p", AccessType::READ_ONLY);
                swine_ptr<Fixture> rq = reader.getFixtureEx("q", AccessType::READ_ONLY);
                {
                    // A separate workspace stands in for the other process and is gone before the
                    // reader refreshes.
                    Workspace dropper(m_root);
                    ASSERT_TRUE(dropper.drop("p", false));
                    dropper.close(false);
                }
                ASSERT_FALSE(fs::exists(m_dir.file("p.tvx")));
                // Both flagged, as readers whose prefixes were changed: the dropped
                // one refreshes without failing.
                const auto flag = [&] {
                    // In the round without flags this does nothing, and refresh has to find the
                    // change by itself.
                    if (if_updated) {
                        rp->onUpdated();
                        rq->onUpdated();
                    }
                };
                flag();
                reader.refresh(if_updated);
                // A different value for each round, so the second cannot pass by reading what the
                // first left in "q".
                const std::uint64_t value = if_updated ? 2 : 3;
                setSample(q, in_q, value);
                ASSERT_TRUE(ws().commit());
                flag();
                EXPECT_TRUE(reader.refresh(if_updated));
                EXPECT_EQ(readSample(*rq, in_q), value);
                // The file is gone, yet the reader still gives the record as it was when it opened
                // the prefix.
                EXPECT_EQ(readSample(*rp, in_p), 1u);
                // The refresh above used up the flags, so a refresh limited to flagged fixtures
                // has nothing to do.
                EXPECT_FALSE(reader.refresh(true));
                reader.close(false);
                // The next round drops a fresh "p".
                p = ws().getFixtureEx("p", AccessType::READ_WRITE);
                in_p = writeSample(p, 1);
                ASSERT_TRUE(ws().commit());
                ws().close(PrefixName("p"));
                p = nullptr;
            }
        }

        // The real layer, but stats and reads of the file whose name is set, by path
        // or through a handle opened on it, fail.
        class UnreadableLayer : public FileLayer
        {
        public:
            // Takes a bare file name without a directory. An empty one turns the failures off.
            void fail(const std::string &file_name)
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                m_failing = file_name;
            }

            FileHandle *open(const std::string &path, const char *mode) override
            {
                FileHandle *file = real().open(path, mode);
                // A handle carries no path of its own, so the path is noted here for the later
                // calls that get only the handle. A failed open has nothing to note.
                if (file) {
                    std::lock_guard<std::mutex> lock(m_mutex);
                    m_paths[file] = path;
                }
                return file;
            }
            std::int64_t seek(FileHandle &file, std::int64_t offset, int whence) override
            {
                return real().seek(file, offset, whence);
            }
            bool read(FileHandle &file, void *to, std::size_t length) override
            {
                // The failing case is decided first, so the real file is not read and its position
                // does not move. The argument is worked out before fails is entered, so the mutex
                // is not taken twice by one thread.
                return !fails(pathOf(file)) && real().read(file, to, length);
            }
            bool write(FileHandle &file, const void *from, std::size_t length) override
            {
                return real().write(file, from, length);
            }
            bool flush(FileHandle &file) override { return real().flush(file); }
            bool fsync(FileHandle &file) override { return real().fsync(file); }
            bool close(FileHandle *file) override
            {
                {
                    // The entry goes before the handle is closed. After the close the same address
                    // may be given to a newly opened file, and erasing then could remove the entry
                    // of that one.
                    std::lock_guard<std::mutex> lock(m_mutex);
                    m_paths.erase(file);
                }
                return real().close(file);
            }
            bool stat(const std::string &path, FileStatus &status) override
            {
                return !fails(path) && real().stat(path, status);
            }
            bool stat(FileHandle &file, FileStatus &status) override
            {
                return !fails(pathOf(file)) && real().stat(file, status);
            }
            bool remove(const std::string &path) override { return real().remove(path); }
            bool makeDirectory(const std::string &path) override { return real().makeDirectory(path); }
            bool fsyncDirectory(const std::string &path) override { return real().fsyncDirectory(path); }

        private:
            // Guards the failing name and the map of handles. It is not recursive, so no method
            // may call another that locks while holding it.
            std::mutex m_mutex;
            std::string m_failing;
            std::map<FileHandle *, std::string> m_paths;

            static FileLayer &real() { return FileLayer::real(); }

            std::string pathOf(FileHandle &file)
            {
                // Returns a copy, which stays valid after the lock is released. A handle that was
                // not noted gives an empty path, and that matches no failing name.
                std::lock_guard<std::mutex> lock(m_mutex);
                return m_paths[&file];
            }

            bool fails(const std::string &path)
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                // Compares the last component alone, so the directory does not matter but "a.tvx"
                // does not match "a.tvx.lock".
                if (m_failing.empty() || fs::path(path).filename() != m_failing) {
                    return false;
                }
                // Sets the error code a failed system call would have left, since callers of a
                // file layer may look at it.
                errno = EIO;
                return true;
            }
        };

        // The prefix the refresh visits first cannot be read: the others are
        // refreshed all the same, and its failure is raised once.
        TEST_F(WorkspaceTest, APrefixThatCannotBeRefreshedDoesNotStopTheOthers)
        {
            const std::vector<std::string> names = {"a", "b", "c"};
            // Holding the fixtures keeps them at hand for the second round of changes; the reader
            // gets its own set further down.
            std::map<std::string, swine_ptr<Fixture>> writers;
            std::map<std::string, std::uint64_t> at;
            for (const auto &name : names) {
                writers[name] = ws().getFixtureEx(name, AccessType::READ_WRITE);
                at[name] = writeSample(writers[name], 1);
            }
            ASSERT_TRUE(ws().commit());
            // Declared before the object that puts it in place, and both before the reader.
            // Destruction runs the other way round, so the reader closes its files while the layer
            // still exists.
            UnreadableLayer layer;
            test::ScopedFileLayer scoped(layer);
            Workspace reader(m_root);
            std::map<std::string, swine_ptr<Fixture>> readers;
            for (const auto &name : names) {
                // Opened after the layer is in place, so the handles of the reader are known to it
                // and can be made to fail.
                readers[name] = reader.getFixtureEx(name, AccessType::READ_ONLY);
            }
            std::string first;
            // Finds which prefix is visited first, since that order is not fixed by the names.
            // Failing that one is the hard case: a refresh that stopped at the first error would
            // leave the other two behind.
            reader.forEachFixture([&](const Fixture &fixture) {
                for (const auto &[name, fixture_of] : readers) {
                    // The callback gives just a reference, so the fixture is recognised by its
                    // address.
                    if (&*fixture_of == &fixture) {
                        first = name;
                    }
                }
                return false;
            });
            ASSERT_FALSE(first.empty());
            for (const auto &name : names) {
                setSample(writers[name], at[name], 2);
            }
            ASSERT_TRUE(ws().commit());
            layer.fail(first + ".tvx");
            EXPECT_EQ(descOf<IOException>([&] { reader.refresh(false); }), "CFile::read: fread failed\n");
            for (const auto &name : names) {
                // The failing prefix still shows its old value of 1, whole and readable, while the
                // other two have moved on to 2.
                EXPECT_EQ(readSample(*readers[name], at[name]), name == first ? 1u : 2u) << name;
            }
            // Once it can be read again it catches up.
            layer.fail("");
            EXPECT_TRUE(reader.refresh(false));
            EXPECT_EQ(readSample(*readers[first], at[first]), 2u);
            // Nothing is left to catch up with, so the earlier failure is not raised again either.
            EXPECT_FALSE(reader.refresh(false));
            reader.close(false);
        }

        // Child: opens TVX_WS_ROOT's "p" read/write, and either changes its record
        // without committing (TVX_WS_MODE "change") or commits 1, 2, 3, ... into
        // every record at TVX_WS_ADDRESSES, printing each; waits to be killed.
        TEST_F(WorkspaceTest, DISABLED_ChildWrites)
        {
            const char *root = std::getenv("TVX_WS_ROOT");
            if (!root) {
                GTEST_SKIP();
            }
            std::vector<std::uint64_t> addresses;
            std::istringstream list(std::getenv("TVX_WS_ADDRESSES"));
            for (std::uint64_t address; list >> address;) {
                addresses.push_back(address);
            }
            Workspace writer(root);
            swine_ptr<Fixture> p = writer.getFixtureEx("p", AccessType::READ_WRITE);
            if (std::string(std::getenv("TVX_WS_MODE")) == "change") {
                for (auto address : addresses) {
                    // Changed in this process alone: without a commit the 99 must not be seen by
                    // whoever opens the file later.
                    setSample(p, address, 99);
                }
                // A new record as well as changed ones, so both kinds of uncommitted work are
                // pending at the kill.
                writeSample(p, 98);
                say("changed");
                // Blocks on standard input, which keeps the process and its pending changes alive
                // until the kill arrives.
                for (char c; std::fread(&c, 1, 1, stdin) == 1;) {
                }
                return;
            }
            for (std::uint64_t value = 1;; ++value) {
                // Every record gets the same number in one commit, so a commit that took effect in
                // part would show up as records that differ.
                for (auto address : addresses) {
                    setSample(p, address, value);
                }
                writer.commit();
                // Printed after commit has returned, so a number the parent reads belongs to a
                // finished commit.
                say("committed " + std::to_string(value));
            }
        }

        TEST_F(WorkspaceTest, AWriterKilledBeforeCommittingOrWhileCommittingLeavesTheLastCommittedState)
        {
            std::vector<std::uint64_t> addresses;
            {
                Workspace writer(m_root);
                swine_ptr<Fixture> p = writer.getFixtureEx("p", AccessType::READ_WRITE);
                // Several records, so that a half-applied commit could be noticed by comparing
                // them.
                for (int i = 0; i < 8; ++i) {
                    addresses.push_back(writeSample(p, 7));
                }
                writer.commit();
                writer.close(false);
            }
            std::ostringstream list;
            for (auto address : addresses) {
                list << address << " ";
            }
            setenv("TVX_WS_ROOT", m_root.c_str(), 1);
            setenv("TVX_WS_ADDRESSES", list.str().c_str(), 1);
            // Reopened read-only and read/write: every record holds one value between
            // low and high, and the state is the one that wrote it.
            const auto expectCommitted = [&](std::uint64_t low, std::uint64_t high,
                                             const std::function<std::uint64_t(std::uint64_t)> &state_of) {
                // Each access type opens the file in a fresh workspace; the read-only one goes
                // first and sees it just as the killed process left it.
                for (AccessType access : {AccessType::READ_ONLY, AccessType::READ_WRITE}) {
                    Workspace again(m_root);
                    swine_ptr<Fixture> p = again.getFixtureEx("p", access);
                    // The value is taken from the first record and the others are compared with
                    // it: which commit survived may vary, but it must be one and the same for all.
                    const std::uint64_t value = readSample(*p, addresses[0]);
                    EXPECT_GE(value, low);
                    EXPECT_LE(value, high);
                    for (auto address : addresses) {
                        EXPECT_EQ(readSample(*p, address), value);
                    }
                    EXPECT_EQ(p->getPrefix().getStateNum(true), state_of(value));
                    again.close(false);
                }
            };
            // Reads the state through a workspace of its own that is closed again, so that nothing
            // here holds the prefix when the child opens it for writing.
            const auto committedState = [&] {
                Workspace look(m_root);
                const std::uint64_t state = look.getFixtureEx("p", AccessType::READ_ONLY)->getStateNum();
                look.close(false);
                return state;
            };
            const std::uint64_t before_change = committedState();
            {
                setenv("TVX_WS_MODE", "change", 1);
                test::ChildProcess child(childArgs("DISABLED_ChildWrites"));
                ASSERT_EQ(nextTagged(child, "changed"), "");
                child.kill(SIGKILL);
                // A process ended by a signal is reported as 128 plus its number, so SIGKILL,
                // which is 9, gives 137.
                EXPECT_EQ(child.wait(), 128 + SIGKILL);
            }
            // No commit took place, so the range is just 7 and the state must be the one from
            // before the child.
            expectCommitted(7, 7, [&](std::uint64_t) { return before_change; });
            // Taken again as the base for the counting below, after the first child and the
            // reopening for writing.
            const std::uint64_t before_commits = committedState();
            {
                setenv("TVX_WS_MODE", "commit", 1);
                test::ChildProcess child(childArgs("DISABLED_ChildWrites"));
                std::string last;
                // Waits for twenty commits, so the kill falls into a steady run of them and not
                // into the start of the process.
                for (int i = 0; i < 20; ++i) {
                    last = nextTagged(child, "committed ");
                    ASSERT_FALSE(last.empty());
                }
                child.kill(SIGKILL);
                EXPECT_EQ(child.wait(), 128 + SIGKILL);
                // The child may have run ahead of what was read: its last printed
                // commit is the last line left in its output.
                for (std::string more = nextTagged(child, "committed "); !more.empty();
                     more = nextTagged(child, "committed ")) {
                    last = more;
                }
                // Killed after the last commit it printed, perhaps inside the next one.
                const std::uint64_t printed = std::stoull(last);
                // The upper end is one more because the next commit may have finished before its
                // line was printed. Each commit raises the state by one and writes the next
                // number, starting at 1, so value 20 must come with state before_commits + 20.
                expectCommitted(printed, printed + 1,
                                [&](std::uint64_t value) { return before_commits + value; });
            }
        }

        // Child: opens TVX_WS_ROOT's "shared" read/write waiting for the lock, and
        // says whether its open made the prefix.
        TEST_F(WorkspaceTest, DISABLED_ChildOpensShared)
        {
            const char *root = std::getenv("TVX_WS_ROOT");
            if (!root) {
                GTEST_SKIP();
            }
            Workspace opener(root, {}, {}, {}, {}, {}, {}, LockFlags(true, 0, false, false));
            // Set before the open, which is when it is called. The flag tells whether this process
            // made the prefix or found it.
            opener.setOnOpenCallback([](swine_ptr<Fixture> &, bool is_new) { say(is_new ? "made new" : "made existing"); });
            opener.open("shared", AccessType::READ_WRITE);
            opener.close(false);
        }

        // Both children race to open a name that does not exist yet. The lock must let one of them
        // create it and make the other wait and then find it.
        TEST_F(WorkspaceTest, TwoProcessesOpeningOneNewNameMakeItOnce)
        {
            setenv("TVX_WS_ROOT", m_root.c_str(), 1);
            std::map<std::string, int> seen;
            {
                // Both are started before the output of either is read, so their opens can
                // overlap.
                test::ChildProcess first(childArgs("DISABLED_ChildOpensShared"));
                test::ChildProcess second(childArgs("DISABLED_ChildOpensShared"));
                for (test::ChildProcess *child : {&first, &second}) {
                    for (const std::string &line : taggedLines(*child, "made ")) {
                        ++seen[line];
                    }
                    EXPECT_EQ(child->wait(), 0);
                }
            }
            // Which child wins is left open; what counts is one "new" and one "existing". Two of
            // either kind would mean it was made twice or not at all.
            EXPECT_EQ(seen, (std::map<std::string, int>{{"existing", 1}, {"new", 1}}));
            swine_ptr<Fixture> shared = ws().getFixtureEx("shared", AccessType::READ_ONLY);
            // A state above 0 shows that the open that made the prefix also committed it.
            EXPECT_GT(shared->getStateNum(), 0u);
        }

        // Child: holds TVX_WS_ROOT's "p" open read/write until its input ends.
        TEST_F(WorkspaceTest, DISABLED_ChildHolds)
        {
            const char *root = std::getenv("TVX_WS_ROOT");
            if (!root) {
                GTEST_SKIP();
            }
            Workspace holder(root);
            holder.open("p", AccessType::READ_WRITE);
            // Said after the open has succeeded, so once the parent reads it the lock is held.
            say("holding");
            // Waits for the end of the input and ignores any bytes. The parent ends it by closing
            // its side, which lets the child close the prefix in an orderly way.
            for (char c; std::fread(&c, 1, 1, stdin) == 1;) {
            }
            holder.close(false);
        }

        TEST_F(WorkspaceTest, DropFailsWithoutWaitingWhileAnotherProcessWritesThePrefix)
        {
            // Makes the file and lets go of it again, so the child can take the lock while this
            // workspace still remembers the UUID.
            ws().open("p", AccessType::READ_WRITE);
            ws().close(PrefixName("p"));
            setenv("TVX_WS_ROOT", m_root.c_str(), 1);
            const std::string file = m_dir.file("p.tvx");
            test::ChildProcess child(childArgs("DISABLED_ChildHolds"));
            ASSERT_EQ(nextTagged(child, "holding"), "");
            // The lock is a file of its own beside the prefix, with ".lock" added to the name.
            // Drop takes it before it removes anything and throws at once if another process has
            // it.
            EXPECT_EQ(descOf<InternalException>([&] { ws().drop("p", false); }),
                      "Failed to aquire lock of: " + file + ".lock\n");
            // The failed drop must change nothing: the file is still there and the UUID is still
            // known for the name.
            EXPECT_TRUE(fs::exists(file));
            EXPECT_EQ(ws().getUUID("p").has_value(), true);
            child.closeInput();
            // Waiting for the exit makes sure the child has released the lock before the second
            // attempt.
            EXPECT_EQ(child.wait(), 0);
            EXPECT_TRUE(ws().drop("p", false));
            EXPECT_FALSE(fs::exists(file));
        }

    }
}
