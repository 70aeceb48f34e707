/*
 * Exercises read-only workspace views against a live workspace: which committed state a view
 * shows, which prefixes it counts, how its lookups fail and what closes it. A typical test writes
 * a record through a read/write fixture, commits, takes a view, changes the record and compares
 * what both sides read at the same address. Most tests share a lazily built workspace over a
 * temporary directory and commit by hand; the last one lets the auto-commit thread do it, so it
 * holds the API and interpreter locks only in short scopes. Earlier views and fixtures are often
 * kept referenced, so that a rebuilt object can be told from the old one by its address.
 */
#include <gtest/gtest.h>

#include <Python.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "bindings/python/PyToolkit.hpp"
#include "core/exception/Exceptions.hpp"
#include "core/memory/Prefix.hpp"
#include "core/utils/ProcessTimer.hpp"
#include "core/vspace/v_object.hpp"
#include "object_model/LangCache.hpp"
#include "support/PyEval.hpp"
#include "support/SampleRecord.hpp"
#include "support/ClassFactoryInit.hpp"
#include "support/TempDir.hpp"
#include "support/expect_throw.hpp"
#include "workspace/Fixture.hpp"
#include "workspace/FixtureLock.hpp"
#include "workspace/PrefixName.hpp"
#include "workspace/Snapshot.hpp"
#include "workspace/Workspace.hpp"
#include "workspace/WorkspaceView.hpp"

namespace tvx
{
    namespace
    {
        using namespace std::chrono_literals;
        using test::descOf;

        using test::readSample;
        using test::setSample;
        using test::writeSample;

        // Read straight after a commit, the number names the state that commit wrote, which is how
        // the tests later ask for a view of exactly that state.
        std::uint64_t committedState(const swine_ptr<Fixture> &fixture)
        {
            return fixture->getPrefix().getStateNum(true);
        }

        // A workspace over a fresh root whose read/write prefixes are committed only
        // when a test says so; destroyed under the interpreter lock.
        class WorkspaceViewTest : public test::LockedPythonTest
        {
        protected:
            // The workspace has to go before the base class tears down, because its destruction
            // needs the interpreter. It may already be gone, when a test reset it or never called
            // ws(), or already be closed by the test, in which case this is a second close.
            void TearDown() override
            {
                if (m_ws) {
                    m_ws->close(false);
                }
                m_ws.reset();
                test::LockedPythonTest::TearDown();
            }

            // Built on the first call and not in the fixture's set-up, because the initialiser is
            // handed over at construction: a test that wants its own must assign m_initializer
            // before it first calls ws(). Otherwise an empty function is passed.
            Workspace &ws()
            {
                if (!m_ws) {
                    m_ws = std::make_unique<Workspace>(m_root, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                                                       m_initializer);
                }
                return *m_ws;
            }

            // Opening also makes the prefix the default one, so after openWriter("a") and
            // openWriter("b") the current fixture is that of "b". Tests that use
            // getCurrentFixture() depend on this order.
            swine_ptr<Fixture> openWriter(const char *name)
            {
                ws().open(name, AccessType::READ_WRITE, false);
                return ws().findFixture(name);
            }

            // Creates the prefix with one committed record and closes it again.
            std::uint64_t makeClosedPrefix(const char *name, std::uint64_t value)
            {
                // Fetched with getFixtureEx rather than open, which leaves the default prefix as
                // it was: a test can call this after openWriter("b") and still find "b" as the
                // default.
                swine_ptr<Fixture> fixture = ws().getFixtureEx(name, AccessType::READ_WRITE, {}, {}, {}, false);
                const std::uint64_t address = writeSample(fixture, value);
                // No commit is called here; closing the prefix is what writes the record, and
                // tests later read it at the returned address from a newly opened fixture.
                ws().close(PrefixName(name));
                return address;
            }

            // Members are built in this order and destroyed in reverse: m_root needs the path of
            // m_dir, and the workspace must be gone before its directory is.
            test::TempDir m_dir{"tvx-view"};
            std::string m_root = m_dir.path().string();
            Workspace::FixtureInitializer m_initializer;
            std::unique_ptr<Workspace> m_ws;
        };

        // Value 1 is committed at first_state and the view is made there; value 2 and a second
        // record follow in another commit. The view builds its fixture only afterwards, so reading
        // 1 proves that the number was fixed at construction and not on first access.
        TEST_F(WorkspaceViewTest, ALaterCommitIsHiddenFromAView)
        {
            swine_ptr<Fixture> head = openWriter("a");
            const std::uint64_t address = writeSample(head, 1);
            ASSERT_TRUE(ws().commit());
            const std::uint64_t first_state = committedState(head);
            std::shared_ptr<WorkspaceView> view = ws().getWorkspaceHeadView();
            // Changed and committed before the view reaches the prefix at all.
            setSample(head, address, 2);
            // This record is allocated after the view's state, so in the view its address must be
            // invalid altogether, not merely hold an older value.
            const std::uint64_t later = writeSample(head, 3);
            ASSERT_TRUE(ws().commit());

            swine_ptr<Fixture> seen = view->getCurrentFixture();
            EXPECT_EQ(seen->getAccessType(), AccessType::READ_ONLY);
            EXPECT_EQ(seen->getUUID(), head->getUUID());
            EXPECT_EQ(readSample(*seen, address), 1u);
            EXPECT_FALSE(seen->isAddressValid(later));
            // The argument is the workspace's fixture, not the view's: it only identifies the
            // prefix, and the answer is the view's number for it, still the first state although
            // the head has moved on.
            EXPECT_EQ(view->getSnapshotStateNum(*head), first_state);
            EXPECT_EQ(readSample(*head, address), 2u);
            // Found again as the same fixture, by name, UUID and the default.
            EXPECT_EQ(view->getFixture(PrefixName("a")).get(), seen.get());
            EXPECT_EQ(view->getFixture(head->getUUID()).get(), seen.get());
            EXPECT_EQ(view->tryGetFixture(0, AccessType::READ_ONLY).get(), seen.get());
            EXPECT_EQ(view->findFixture("a").get(), seen.get());

            // The new head view shows the commit; a numbered view the first state.
            std::shared_ptr<WorkspaceView> now = ws().getWorkspaceHeadView();
            // The old view is still referenced, so a different address really means a different
            // view and not reused memory.
            EXPECT_NE(now, view);
            EXPECT_EQ(readSample(*now->getCurrentFixture(), address), 2u);
            // A lone state number applies to the default prefix, here "a". The check after the
            // next one asks for the same state through the map by name, and both ways must read 1.
            std::shared_ptr<WorkspaceView> numbered = ws().getWorkspaceView(first_state, {});
            EXPECT_NE(numbered, now);
            EXPECT_EQ(readSample(*numbered->getCurrentFixture(), address), 1u);
            EXPECT_EQ(readSample(*ws().getWorkspaceView(std::nullopt, {{"a", first_state}})->getCurrentFixture(),
                                 address),
                      1u);
        }

        TEST_F(WorkspaceViewTest, AViewReadsEveryPrefixAtItsOwnState)
        {
            swine_ptr<Fixture> a = openWriter("a");
            swine_ptr<Fixture> b = openWriter("b");
            const std::uint64_t in_a = writeSample(a, 10);
            const std::uint64_t in_b = writeSample(b, 20);
            ASSERT_TRUE(ws().commit());
            // Taken between the two commits, so it names the state in which the record of "b"
            // still holds 20.
            const std::uint64_t b_first = committedState(b);
            setSample(b, in_b, 21);
            ASSERT_TRUE(ws().commit());
            // "b" is the default; "a" is read at the number the map gives.
            const std::uint64_t d_address = makeClosedPrefix("d", 30);
            // The second commit changed only "b", so the number of "a" still belongs to the commit
            // that wrote its record. One less is the state before that record, which is why its
            // address is invalid in the view.
            std::shared_ptr<WorkspaceView> view =
                ws().getWorkspaceView(std::nullopt, {{"a", committedState(a) - 1}, {"d", 1}});
            // The open prefixes "a" and "b" are counted. "d" is named in the map but closed, so
            // its number is fixed only when the view first reaches it, which raises the size to 3
            // below.
            EXPECT_EQ(view->size(), 2u);
            EXPECT_EQ(readSample(*view->getCurrentFixture(), in_b), 21u);
            EXPECT_FALSE(view->getFixture(PrefixName("a"))->isAddressValid(in_a));
            EXPECT_EQ(readSample(*ws().getWorkspaceView(b_first, {})->getCurrentFixture(), in_b), 20u);

            // "d" is not open: the view opens it read-only in the workspace and reads
            // it at the requested number, its first committed state (before the record).
            EXPECT_FALSE(ws().tryFindFixture("d"));
            swine_ptr<Fixture> d = view->getFixture(PrefixName("d"));
            EXPECT_FALSE(d->isAddressValid(d_address));
            EXPECT_EQ(view->size(), 3u);
            swine_ptr<Fixture> d_head = ws().tryFindFixture("d");
            ASSERT_TRUE(d_head);
            EXPECT_EQ(d_head->getAccessType(), AccessType::READ_ONLY);
            // The workspace's own fixture of "d" is at the latest state and reads 30, while the
            // view opened the same prefix at state 1, where the record does not exist yet.
            EXPECT_EQ(readSample(*d_head, d_address), 30u);
            EXPECT_EQ(view->tryGetFixtureUUID("d"), d_head->getUUID());
        }

        TEST_F(WorkspaceViewTest, FailuresAreReportedWithTheirTexts)
        {
            // Made before any prefix is open: no default, the state number unused.
            std::shared_ptr<WorkspaceView> empty = ws().getWorkspaceView(5, {});
            // The 5 matches no state, yet making the view does not fail, because there is no
            // default prefix to apply it to. The "no default" rows below use this view after "a"
            // has been opened: the default is settled at construction and not looked up again.
            EXPECT_EQ(empty->size(), 0u);
            swine_ptr<Fixture> a = openWriter("a");
            writeSample(a, 1);
            ws().commit();
            const std::uint64_t state = committedState(a);
            std::shared_ptr<WorkspaceView> view = ws().getWorkspaceHeadView();
            swine_ptr<Fixture> seen = view->getCurrentFixture();
            // Asked for by number so that it is a separate object: closing it leaves the head view
            // usable for the other rows.
            std::shared_ptr<WorkspaceView> closed = ws().getWorkspaceView(state, {});
            closed->close(false);
            // With "a" the only prefix in this workspace, any other number serves as a UUID that
            // nothing answers to.
            const std::uint64_t unknown = a->getUUID() + 1;

            using Probe = std::function<std::string()>;
            // Each probe is a stored call that runs only when the loop below reaches its row, so a
            // probe sees what earlier rows have done to the captured views.
            struct Row
            {
                const char *label;
                Probe probe;
                std::string expected;
            };
            // The order of the rows matters in one place: the last probe drops the view that
            // earlier rows use by reference, so rows using it must stay above that one.
            const Row rows[] = {
                {"by UUID", [&] { return descOf<InputException>([&] { view->getFixture(unknown); }); },
                 "Prefix: " + std::to_string(unknown) + " not found\n"},
                {"by name", [&] { return descOf<InputException>([&] { view->getFixture(PrefixName("q")); }); },
                 "Prefix: q not found\n"},
                {"find", [&] { return descOf<InputException>([&] { view->findFixture("q"); }); },
                 "Prefix with name q not found\n"},
                {"access",
                 [&] {
                     // Checks the fixture itself, not the view: the message names the prefix, and
                     // the exception type differs from the one a view throws for a read/write
                     // request.
                     return descOf<AccessTypeException>(
                         [&] { assureAccessType(*seen, std::optional<AccessType>(AccessType::READ_WRITE)); });
                 },
                 "Unable to update the read-only prefix: a\n"},
                {"conflict",
                 [&] { return descOf<InternalException>([&] { ws().getWorkspaceView(state, {{"a", state - 1}}); }); },
                 "Conflicting state numbers requested for the default fixture: a\n"},
                {"closed by name",
                 [&] { return descOf<InternalException>([&] { closed->tryGetFixture(PrefixName("a")); }); },
                 "WorkspaceView is closed\n"},
                {"closed by UUID", [&] { return descOf<InternalException>([&] { closed->tryGetFixture(0); }); },
                 "WorkspaceView is closed\n"},
                {"closed default", [&] { return descOf<InternalException>([&] { closed->getCurrentFixture(); }); },
                 "WorkspaceView is closed\n"},
                {"closed find", [&] { return descOf<InternalException>([&] { closed->tryFindFixture("a"); }); },
                 "WorkspaceView is closed\n"},
                {"write by name",
                 [&] {
                     return descOf<InternalException>(
                         [&] { view->tryGetFixture(PrefixName("a"), AccessType::READ_WRITE); });
                 },
                 "WorkspaceView does not support read/write access\n"},
                {"write by UUID",
                 [&] { return descOf<InternalException>([&] { view->tryGetFixture(0, AccessType::READ_WRITE); }); },
                 "WorkspaceView does not support read/write access\n"},
                {"no default", [&] { return descOf<InternalException>([&] { empty->getCurrentFixture(); }); },
                 "No default fixture\n"},
                {"no default UUID",
                 [&] { return descOf<InternalException>([&] { empty->tryGetFixture(0, std::nullopt); }); },
                 "No default fixture\n"},
                {"frozen gone",
                 [&] {
                     // This drops the test's only reference to the head view. The workspace does
                     // not keep its frozen view alive, so nothing is left for the next call to
                     // return.
                     view.reset();
                     return descOf<InputException>([&] { ws().getFrozenWorkspaceHeadView(); });
                 },
                 "Frozen head snapshot not available\n"},
            };
            for (const Row &row : rows) {
                EXPECT_EQ(row.probe(), row.expected) << row.label;
            }
            // A state the prefix never had fails when the view first reaches it, also
            // one beyond the prefix's 32-bit count that would wrap onto a real one.
            for (const std::uint64_t missing : {state + 5, (std::uint64_t(1) << 32) + state}) {
                // Making the view succeeds even for a missing state; only reaching the prefix
                // compares the number. With state 2, for example, the second value is 4294967298,
                // which cut to 32 bits would be 2 and would wrongly show a real state.
                std::shared_ptr<WorkspaceView> ahead = ws().getWorkspaceView(missing, {});
                // The message must carry the full 64-bit number as requested, not a shortened one.
                const std::string text =
                    "Requested state number is not available (a): " + std::to_string(missing) + "\n";
                EXPECT_EQ(descOf<InputException>([&] { ahead->getCurrentFixture(); }), text) << missing;
                // A failed first attempt must leave nothing behind that the second could find,
                // such as a half-made fixture, so the same error is expected again.
                EXPECT_EQ(descOf<InputException>([&] { ahead->getCurrentFixture(); }), text) << "asked again";
            }
            // The same state number twice is no conflict; the view checks read/write only.
            EXPECT_EQ(ws().getWorkspaceView(state, {{"a", state}})->size(), 1u);
            // The view was dropped by the last row, but releasing a view does not close its
            // fixtures, so this one can still be asked.
            EXPECT_TRUE(checkAccessType(*seen, AccessType::READ_ONLY));
            EXPECT_FALSE(checkAccessType(*seen, AccessType::READ_WRITE));
            // An empty access type makes no demand, so it passes even on a read-only fixture.
            EXPECT_TRUE(checkAccessType(*seen, std::optional<AccessType>()));
            EXPECT_TRUE(checkAccessType(*a, AccessType::READ_WRITE));
        }

        // Membership is a record of what was open at creation and is kept apart from reachability:
        // "later" and "reopened" can be reached through the view but never become members.
        TEST_F(WorkspaceViewTest, OnlyPrefixesOpenAtCreationAreInTheView)
        {
            openWriter("a");
            openWriter("b");
            makeClosedPrefix("later", 1);
            makeClosedPrefix("reopened", 2);
            std::shared_ptr<WorkspaceView> view = ws().getWorkspaceHeadView();
            EXPECT_TRUE(view->hasFixture("a"));
            EXPECT_TRUE(view->hasFixture("b"));
            ws().open("later", AccessType::READ_WRITE, false);
            EXPECT_FALSE(view->hasFixture("later"));
            // Reached all the same; and a prefix the workspace has not opened is
            // opened read-only, yet not counted either.
            EXPECT_TRUE(view->tryGetFixture(PrefixName("later")));
            // Nothing before this line opens "reopened", and the workspace's own tryFindFixture
            // finds no closed prefix, as "d" showed in an earlier test. The next check therefore
            // relies on this very question having opened it read-only in the workspace.
            EXPECT_FALSE(view->hasFixture("reopened"));
            EXPECT_EQ(ws().tryFindFixture("reopened")->getAccessType(), AccessType::READ_ONLY);
            EXPECT_FALSE(view->hasFixture("never"));
            EXPECT_FALSE(view->tryGetFixture(PrefixName("never")));
            // Asking the view for an unknown name must not create that prefix in the workspace as
            // a side effect.
            EXPECT_FALSE(ws().hasFixture("never"));
            // The head workspace knows them all.
            EXPECT_TRUE(view->getHeadWorkspace().hasFixture("later"));
            // Compares identity, not content. The cast takes the workspace's Snapshot base, so
            // that both sides are pointers of comparable type.
            EXPECT_EQ(&view->getHeadWorkspace(), static_cast<Snapshot *>(&ws()));
            EXPECT_FALSE(view->isMutable());
            EXPECT_EQ(view->tryGetAccessType(), AccessType::READ_ONLY);
        }

        TEST_F(WorkspaceViewTest, ACommitThatWroteForgetsTheFrozenHeadView)
        {
            swine_ptr<Fixture> a = openWriter("a");
            std::shared_ptr<WorkspaceView> first = ws().getWorkspaceHeadView();
            // As long as nothing is written, repeated requests share one view, and a request with
            // neither number nor map counts as a request for the head view.
            EXPECT_EQ(ws().getWorkspaceHeadView(), first);
            EXPECT_EQ(ws().getWorkspaceView(std::nullopt, {}), first);
            EXPECT_EQ(ws().getFrozenWorkspaceHeadView(), first);
            // Nothing to write: kept.
            EXPECT_FALSE(ws().commit());
            // commit returns false when it had nothing to write, and only a commit that wrote
            // makes the workspace forget the view. This holds for the whole workspace and for a
            // single prefix.
            EXPECT_FALSE(ws().commit(PrefixName("a")));
            EXPECT_EQ(ws().getWorkspaceHeadView(), first);

            writeSample(a, 1);
            ASSERT_TRUE(ws().commit());
            // The old view is still held by `first`, so the failure shows that the workspace
            // forgot it, not that it had expired.
            EXPECT_EQ(descOf<InputException>([&] { ws().getFrozenWorkspaceHeadView(); }),
                      "Frozen head snapshot not available\n");
            std::shared_ptr<WorkspaceView> second = ws().getWorkspaceHeadView();
            EXPECT_NE(second, first);
            writeSample(a, 2);
            // Committing one prefix by name must drop the view just as a full commit does, since
            // the head state of that prefix has moved.
            ASSERT_TRUE(ws().commit(PrefixName("a")));
            std::shared_ptr<WorkspaceView> third = ws().getWorkspaceHeadView();
            EXPECT_NE(third, second);
            // A numbered view never becomes the frozen one.
            std::shared_ptr<WorkspaceView> numbered = ws().getWorkspaceView(committedState(a), {});
            // The numbered view is at the current state and so reads the same data as `third`, yet
            // it must not take its place.
            EXPECT_EQ(ws().getFrozenWorkspaceHeadView(), third);
        }

        TEST_F(WorkspaceViewTest, ClosingAWriterForgetsTheFrozenHeadView)
        {
            swine_ptr<Fixture> a = openWriter("a");
            std::shared_ptr<WorkspaceView> first = ws().getWorkspaceHeadView();
            writeSample(a, 1);
            a = nullptr;
            // The record is still uncommitted here, so this close writes it and thereby moves the
            // head state. `first` stays referenced to rule out plain expiry as the cause of the
            // error.
            ASSERT_TRUE(ws().close(PrefixName("a")));
            EXPECT_EQ(descOf<InputException>([&] { ws().getFrozenWorkspaceHeadView(); }),
                      "Frozen head snapshot not available\n");
        }

        TEST_F(WorkspaceViewTest, AViewLeftOpenIsClosedByTheWorkspacesDestructor)
        {
            openWriter("a");
            std::shared_ptr<WorkspaceView> view = ws().getWorkspaceHeadView();
            ASSERT_TRUE(view->tryFindFixture(PrefixName("a")));
            // Destroyed without a close beforehand, so the destructor has to close the view
            // itself. The view cannot prevent this: the workspace sits in a unique_ptr, and the
            // view only points to it. TearDown then finds no workspace and skips its close.
            m_ws.reset();
            // Closed with it: nothing reaches the workspace that is gone.
            EXPECT_EQ(descOf<InternalException>([&] { view->tryFindFixture(PrefixName("a")); }),
                      "WorkspaceView is closed\n");
            EXPECT_EQ(descOf<InternalException>([&] { view->hasFixture(PrefixName("a")); }),
                      "WorkspaceView is closed\n");
        }

        TEST_F(WorkspaceViewTest, ViewsAreClosedWithTheWorkspace)
        {
            swine_ptr<Fixture> a = openWriter("a");
            const std::uint64_t address = writeSample(a, 1);
            ws().commit();
            std::shared_ptr<WorkspaceView> head_view = ws().getWorkspaceHeadView();
            std::shared_ptr<WorkspaceView> numbered = ws().getWorkspaceView(committedState(a), {});
            // A view dropped before the close is passed over.
            ws().getWorkspaceView(committedState(a), {});
            // Both fixtures are fetched before the close because a view creates them on demand;
            // otherwise there would be nothing to see closed afterwards.
            swine_ptr<Fixture> seen = head_view->getCurrentFixture();
            swine_ptr<Fixture> numbered_seen = numbered->getCurrentFixture();
            EXPECT_EQ(readSample(*seen, address), 1u);
            EXPECT_TRUE(head_view->getLangCache());

            ws().close(false);
            for (const auto &view : {head_view, numbered}) {
                EXPECT_TRUE(view->isClosed());
                EXPECT_FALSE(view->getLangCache());
                EXPECT_EQ(descOf<InternalException>([&] { view->getCurrentFixture(); }), "WorkspaceView is closed\n");
                // Closing a name on a closed view answers false, whereas the lookups throw.
                EXPECT_FALSE(view->close(PrefixName("a")));
                // Closing the view again does nothing, also with the other flag value than the
                // first time.
                view->close(true);
            }
            EXPECT_TRUE(seen->isClosed());
            EXPECT_TRUE(numbered_seen->isClosed());
            // What the workspace's fixture wrote reached the file.
            Workspace reader(m_root);
            // Reads through a second workspace over the same directory, so the value must come
            // from the file and not from anything the first one held in memory.
            EXPECT_EQ(readSample(*reader.getFixture(PrefixName("a"), AccessType::READ_ONLY), address), 1u);
            reader.close(false);
        }

        TEST_F(WorkspaceViewTest, ClosingOnePrefixOfAViewKeepsItsState)
        {
            swine_ptr<Fixture> a = openWriter("a");
            const std::uint64_t address = writeSample(a, 1);
            ws().commit();
            std::shared_ptr<WorkspaceView> view = ws().getWorkspaceHeadView();
            // The prefix is open in the workspace, but the view has not built its own fixture yet,
            // so there is nothing to close.
            EXPECT_FALSE(view->close(PrefixName("a")));
            swine_ptr<Fixture> seen = view->getFixture(PrefixName("a"));
            // Moves the head to value 2 while the view's fixture exists. Had the close below
            // dropped the state number too, the rebuilt fixture would read 2 instead of 1.
            setSample(a, address, 2);
            ws().commit();
            EXPECT_TRUE(view->close(PrefixName("a")));
            EXPECT_TRUE(seen->isClosed());
            EXPECT_FALSE(view->close(PrefixName("a")));
            // Built again, at the number fixed before.
            swine_ptr<Fixture> again = view->getFixture(PrefixName("a"));
            // `seen` still holds the closed fixture, so the new one cannot have been given its
            // address.
            EXPECT_NE(again.get(), seen.get());
            EXPECT_EQ(readSample(*again, address), 1u);
            EXPECT_EQ(view->size(), 1u);
        }

        TEST_F(WorkspaceViewTest, ClosingAViewWithATimerRecordsItsSubTask)
        {
            openWriter("a");
            std::shared_ptr<WorkspaceView> view = ws().getWorkspaceHeadView();
            swine_ptr<Fixture> seen = view->getCurrentFixture();
            ProcessTimer timer("root");
            // The current fixture was fetched first so that the view has one to close; without it
            // no "Fixture::close" entry could appear under the view's own.
            view->close(true, &timer);
            const auto &tasks = timer.getTask().getSubTasks();
            // An assertion and not an expectation, because the at() call below would throw if the
            // entry were absent.
            ASSERT_EQ(tasks.count("WorkspaceView::close"), 1u);
            // The fixture's close ran inside it.
            EXPECT_EQ(tasks.at("WorkspaceView::close").getSubTasks().count("Fixture::close"), 1u);
            EXPECT_TRUE(seen->isClosed());
            EXPECT_TRUE(view->isClosed());
        }

        TEST_F(WorkspaceViewTest, TheInitialiserPreparesViewFixturesWithTheHeadsFlags)
        {
            std::vector<std::tuple<bool, bool, bool>> calls;
            // Records the flags of each call and still passes them on to the usual class factory
            // set-up, which the fixtures need as well. It must be assigned before the first ws()
            // below.
            m_initializer = [&](swine_ptr<Fixture> &fixture, bool is_new, bool read_only, bool no_gc0) {
                test::addClassFactory(fixture, is_new, read_only, no_gc0);
                calls.emplace_back(is_new, read_only, no_gc0);
            };
            ws().setDefaultRestrictedCtx(true);
            // The last argument is the restricted flag, true for "r" and false for "plain".
            // "plain" is opened second and so becomes the default that getCurrentFixture()
            // returns.
            ws().open("r", AccessType::READ_WRITE, false, {}, {}, {}, {}, true);
            ws().open("plain", AccessType::READ_WRITE, false, {}, {}, {}, {}, false);
            // Opening the two prefixes already ran the initialiser; those calls are discarded so
            // that only the view's fixtures are counted.
            calls.clear();
            std::shared_ptr<WorkspaceView> view = ws().getWorkspaceHeadView();
            swine_ptr<Fixture> r = view->getFixture(PrefixName("r"));
            swine_ptr<Fixture> plain = view->getCurrentFixture();
            // One call for each of the two view fixtures, both as an existing, read-only prefix
            // with no_gc0 set, although the head fixtures were opened for writing.
            EXPECT_EQ(calls, (std::vector<std::tuple<bool, bool, bool>>{{false, true, true}, {false, true, true}}));
            EXPECT_TRUE(r->isRestricted());
            EXPECT_TRUE(r->isRestrictedCtx());
            EXPECT_FALSE(plain->isRestricted());
            // The context flag comes from the workspace default set before the opens, so it is
            // true for both, while the restricted flag differs by prefix. Together they show that
            // the two flags are carried over separately.
            EXPECT_TRUE(plain->isRestrictedCtx());
        }

        // The workspace's fixture is opened restricted exactly as "r" was above, but with no
        // initialiser nothing copies the flag to the view's fixture, which stays unrestricted.
        TEST_F(WorkspaceViewTest, WithoutAnInitialiserViewFixturesKeepTheirOwnFlags)
        {
            ws().open("r", AccessType::READ_WRITE, false, {}, {}, {}, {}, true);
            std::shared_ptr<WorkspaceView> view = ws().getWorkspaceHeadView();
            EXPECT_FALSE(view->getCurrentFixture()->isRestricted());
        }

        // A view's fixture reads through its head prefix: closing the prefix in the
        // workspace must not leave the view reading freed memory.
        TEST_F(WorkspaceViewTest, AViewOutlivesThePrefixClosedInTheWorkspace)
        {
            swine_ptr<Fixture> a = openWriter("a");
            const std::uint64_t address = writeSample(a, 1);
            ws().commit();
            std::shared_ptr<WorkspaceView> view = ws().getWorkspaceHeadView();
            EXPECT_EQ(readSample(*view->getCurrentFixture(), address), 1u);
            setSample(a, address, 2);
            // Without this the test's own reference would keep the prefix's fixture alive, and the
            // read after the close would prove nothing.
            a = nullptr;
            ws().close(PrefixName("a"));
            EXPECT_EQ(readSample(*view->getFixture(PrefixName("a")), address), 1u);
        }

        // Pages the view never read before the prefix closed: it reads them through
        // the closed prefix's cache, which must still be there.
        TEST_F(WorkspaceViewTest, AViewReadsNewPagesAfterThePrefixClosed)
        {
            swine_ptr<Fixture> a = openWriter("a");
            std::vector<std::uint64_t> addresses;
            // The records are many enough to spread over many pages. Only the first is read before
            // the close, so the last one, 1000 + 1999 = 2999, lies on a page the view has not
            // loaded.
            for (int i = 0; i < 2000; ++i) {
                addresses.push_back(writeSample(a, 1000 + i));
            }
            ws().commit();
            std::shared_ptr<WorkspaceView> view = ws().getWorkspaceHeadView();
            EXPECT_EQ(readSample(*view->getCurrentFixture(), addresses[0]), 1000u);
            a = nullptr;
            ws().close(PrefixName("a"));
            swine_ptr<Fixture> f = view->getFixture(PrefixName("a"));
            EXPECT_EQ(readSample(*f, addresses[0]), 1000u);
            EXPECT_EQ(readSample(*f, addresses.back()), 2999u);
        }

        // --- with the auto-commit thread ---

        struct ApiCall
        {
            // Members are initialised in order, so the API lock is taken before the interpreter
            // lock. The destructor body runs before members are destroyed, so they are released in
            // reverse. Swapping the two could deadlock with a thread that holds the API lock and
            // waits for the interpreter.
            python::ApiLock m_api = python::PyToolkit::lockApi();
            PyGILState_STATE m_gil = PyGILState_Ensure();
            ~ApiCall() { PyGILState_Release(m_gil); }
        };

        class WorkspaceViewThreadTest : public test::EmbeddedPythonTest
        {
        protected:
            void TearDown() override
            {
                // Held over both the close and the destruction, since both run against the
                // auto-commit thread and need the interpreter.
                ApiCall call;
                m_ws->close(false);
                m_ws.reset();
            }

            std::uint32_t stateOf(const char *name)
            {
                // Locks for this one call only. The polling loop depends on that: between two
                // calls the auto-commit thread can get the locks and commit.
                ApiCall call;
                return m_ws->findFixture(PrefixName(name))->getStateNum();
            }

            test::TempDir m_dir{"tvx-viewt"};
            std::unique_ptr<Workspace> m_ws;
        };

        TEST_F(WorkspaceViewThreadTest, AnAutoCommitForgetsTheFrozenHeadView)
        {
            std::uint64_t address = 0;
            std::shared_ptr<WorkspaceView> before;
            {
                // This scope ends before the waiting starts; keeping the locks any longer would
                // shut the auto-commit thread out.
                ApiCall call;
                m_ws = std::make_unique<Workspace>(m_dir.path().string());
                m_ws->setAutocommitInterval(5);
                // Opened without the `false` that the other tests pass, so this prefix takes part
                // in auto-commit.
                m_ws->open("a", AccessType::READ_WRITE);
                address = writeSample(m_ws->getCurrentFixture(), 1);
                m_ws->commit();
                before = m_ws->getWorkspaceHeadView();
                EXPECT_EQ(readSample(*before->getCurrentFixture(), address), 1u);
                // Left uncommitted on purpose: it is the change the auto-commit thread has to
                // write.
                setSample(m_ws->getCurrentFixture(), address, 2);
            }
            const std::uint32_t state = stateOf("a");
            // The wait ends as soon as the state number moves; the 30 seconds only bound a run in
            // which no commit comes.
            const auto end = std::chrono::steady_clock::now() + 30s;
            while (stateOf("a") == state && std::chrono::steady_clock::now() < end) {
                std::this_thread::sleep_for(2ms);
            }
            // Turns a timeout into a failure here, before the checks below could fail for a less
            // obvious reason.
            ASSERT_NE(stateOf("a"), state);
            ApiCall call;
            EXPECT_EQ(descOf<InputException>([&] { m_ws->getFrozenWorkspaceHeadView(); }),
                      "Frozen head snapshot not available\n");
            std::shared_ptr<WorkspaceView> after = m_ws->getWorkspaceHeadView();
            EXPECT_NE(after, before);
            EXPECT_EQ(readSample(*after->getCurrentFixture(), address), 2u);
            // The view from before the commit is forgotten by the workspace but not closed: it
            // goes on reading its own state.
            EXPECT_EQ(readSample(*before->getCurrentFixture(), address), 1u);
        }

    }
}
