/*
 * Drives the process's one PyWorkspace through init, open, restricted-mode switches, refresh,
 * thread stops and close, over files in a temporary directory. The holder, the type manager, the
 * environment variables and the current directory outlive a single test, so the fixtures close the
 * holder and put the directory back in their TearDown. What needs an exiting or a fresh process
 * runs in a child: a parent test sets environment variables, starts this same binary on a
 * DISABLED_ test and judges it by its printed lines, its exit status and the prefix file it
 * leaves. Where background threads take part, the tests depend on who holds the interpreter lock
 * and the API mutex, since a commit pass needs both.
 */
#include <gtest/gtest.h>

#include <Python.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bindings/python/MemoTypeDecoration.hpp"
#include "bindings/python/PyExceptions.hpp"
#include "bindings/python/PyToolkit.hpp"
#include "bindings/python/PyTypeManager.hpp"
#include "bindings/python/PyWorkspace.hpp"
#include "core/exception/Exceptions.hpp"
#include "core/utils/ProcessTimer.hpp"
#include "object_model/class/Class.hpp"
#include "object_model/class/ClassFactory.hpp"
#include "support/ChildProcess.hpp"
#include "support/FaultFileLayer.hpp"
#include "support/PyEval.hpp"
#include "support/SampleRecord.hpp"
#include "support/TempDir.hpp"
#include "support/TestMemoTypes.hpp"
#include "support/expect_throw.hpp"
#include "workspace/AtomicContext.hpp"
#include "workspace/Config.hpp"
#include "workspace/Fixture.hpp"
#include "workspace/FixtureLock.hpp"
#include "workspace/FixtureThread.hpp"
#include "workspace/PrefixName.hpp"
#include "workspace/Workspace.hpp"
#include "workspace/WorkspaceThreads.hpp"

namespace tvx::python
{
    namespace
    {

        using namespace std::chrono_literals;

        // The holder's own messages carry no line end; the text that descOf returns for a ThrowIt
        // exception does, so the expected strings end in a newline.
        const std::string NOT_INITIALIZED = "tarvex not initialized\n";
        const std::string ALREADY_INITIALIZED = "tarvex already initialized\n";
        const std::string WEAKENED = "restricted mode cannot be weakened\n";

        // A reference to the static itself: state left in it by one test would be met by the next
        // one in the same process.
        PyWorkspace &holder() { return PyToolkit::m_py_workspace; }

        // Python's == of two objects.
        bool pyEquals(PyObject *a, PyObject *b)
        {
            // The call gives -1 with a Python error pending when the comparison itself raises;
            // that is reported as a test failure and counts as unequal. Identical objects compare
            // equal without their __eq__ being asked.
            const int result = PyObject_RichCompareBool(a, b, Py_EQ);
            EXPECT_GE(result, 0) << test::pendingError();
            return result == 1;
        }

        // Gives each test its own root directory and a holder without a workspace to start from.
        // The files in m_dir are closed by TearDown, which runs before the members of the fixture
        // object are destroyed.
        class PyWorkspaceLifecycleTest : public test::LockedPythonTest
        {
        protected:
            void TearDown() override
            {
                // Before the base class's TearDown, because the close still works on Python
                // objects (configuration, contexts, memo types). It is allowed without a
                // workspace, so tests that closed already, or never made one, pass through here
                // too.
                holder().close();
                test::LockedPythonTest::TearDown();
            }

            // The lock-flags dict is null here, so initWorkspace builds its LockFlags from an
            // empty Config; tests about lock flags call initWorkspace or open themselves.
            void init(PyObject *config = nullptr, bool restricted = false, PyObject *context = nullptr)
            {
                holder().initWorkspace(m_dir.path().string(), config, nullptr, restricted, context);
            }

            // Null when the prefix is not open, which is how tests ask for that. Without a
            // workspace getWorkspace() throws instead, so it can be called only between init and
            // close.
            swine_ptr<Fixture> find(const char *name)
            {
                return holder().getWorkspace().tryFindFixture(PrefixName(name));
            }

            // Looks at the disk, not at the workspace: it tells a refused open that left no file
            // behind from one that failed after making it.
            bool fileExists(const char *name) const
            {
                return std::filesystem::exists(m_dir.path() / (std::string(name) + ".tvx"));
            }

            test::TempDir m_dir {"tvx-pyws-life"};
        };

        TEST_F(PyWorkspaceLifecycleTest, OneWorkspaceFromInitUntilClose)
        {
            init();
            EXPECT_TRUE(holder().hasWorkspace());
            // initWorkspace checks m_workspace before it touches the configuration, so the refused
            // second init changes nothing and the open that follows still works on the first
            // workspace.
            EXPECT_EQ(test::descOf<InternalException>([&] { init(); }), ALREADY_INITIALIZED);
            holder().open("kept", AccessType::READ_WRITE);
            EXPECT_TRUE(find("kept"));
            holder().close();
            EXPECT_FALSE(holder().hasWorkspace());
            EXPECT_EQ(test::descOf<InternalException>([&] { holder().refresh(); }), NOT_INITIALIZED);
            init();
            // The prefix was closed with the old workspace and is opened anew.
            EXPECT_FALSE(find("kept"));
            // The file written through the old workspace is opened by the new one, with another
            // access type: nothing of the old READ_WRITE opening is remembered.
            holder().open("kept", AccessType::READ_ONLY);
            EXPECT_EQ(find("kept")->getAccessType(), AccessType::READ_ONLY);
            // Nobody has committed to the prefix since it was opened, so there is no newer data to
            // take in.
            EXPECT_FALSE(holder().refresh());
        }

        TEST_F(PyWorkspaceLifecycleTest, CloseTimesItsStepsUnderTheGivenTimer)
        {
            // The second round runs without a workspace because the first one closed it. Only the
            // "Workspace::close" step may then be missing: the type manager is closed either way.
            for (const bool with_workspace : {true, false}) {
                SCOPED_TRACE(with_workspace);
                if (with_workspace) {
                    init();
                }
                ProcessTimer timer("test");
                holder().close(&timer);
                // Read after close() returned, when the child timer it made under this one has
                // been destroyed.
                const auto &tasks = timer.getTask().getSubTasks();
                ASSERT_EQ(tasks.count("PyWorkspace::close"), 1u);
                const auto &steps = tasks.at("PyWorkspace::close").getSubTasks();
                EXPECT_EQ(steps.count("Workspace::close"), with_workspace ? 1u : 0u);
                EXPECT_EQ(steps.count("PyTypeManager::close"), 1u);
            }
        }

        TEST_F(PyWorkspaceLifecycleTest, ACloseRefusedInsideAnAtomicSectionLeavesTheWorkspaceRunning)
        {
            init();
            holder().open("a", AccessType::READ_WRITE);
            std::shared_ptr<Workspace> workspace = holder().getWorkspaceSharedPtr();
            auto section = std::make_unique<AtomicContext>(workspace, AtomicContext::lock());
            // The refusal comes before the threads are stopped and before m_workspace is reset. If
            // close() stopped the threads first, a refused call would leave a workspace that no
            // longer commits in the background, which the getThreads() check below would show.
            EXPECT_EQ(test::descOf<InputException>([&] { holder().close(); }),
                      "Cannot close a prefix inside an active atomic section\n");
            ASSERT_TRUE(holder().hasWorkspace());
            EXPECT_NE(holder().getWorkspace().getThreads(), nullptr);
            EXPECT_TRUE(find("a"));
            // The section has to be gone before the close can go through. The local shared pointer
            // is dropped as well, so that this test does not keep the Workspace object alive once
            // the holder has let go of it.
            section->cancel();
            section.reset();
            workspace.reset();
            holder().close();
            EXPECT_FALSE(holder().hasWorkspace());
        }

        TEST_F(PyWorkspaceLifecycleTest, WithoutAWorkspaceRefreshFailsAndStopThreadsDoesNothing)
        {
            // refresh() goes through getWorkspace(), which throws without a workspace, while both
            // ways of stopping threads look for one first. The module's close can therefore be
            // called any number of times.
            EXPECT_EQ(test::descOf<InternalException>([&] { holder().refresh(); }), NOT_INITIALIZED);
            EXPECT_NO_THROW(holder().stopThreads());
            EXPECT_NO_THROW(tryStopWorkspaceThreads());
            EXPECT_FALSE(holder().hasWorkspace());
        }

        // The workspace that open and set_restricted make when init has not run: the
        // current directory as root, no configuration dict.
        class DefaultWorkspaceTest : public PyWorkspaceLifecycleTest
        {
        protected:
            void SetUp() override
            {
                // The default workspace is made over the path "", the current directory, so the
                // process moves into the test's own directory first; m_dir exists already, being
                // built with the fixture object.
                PyWorkspaceLifecycleTest::SetUp();
                m_cwd = std::filesystem::current_path();
                std::filesystem::current_path(m_dir.path());
            }

            void TearDown() override
            {
                // Closed while the root is still the current directory, and moved away only
                // afterwards, so that the directory is no longer the current one when m_dir is
                // destroyed.
                PyWorkspaceLifecycleTest::TearDown();
                std::filesystem::current_path(m_cwd);
            }

            // The current directory belongs to the whole process, so later tests depend on getting
            // this one back.
            std::filesystem::path m_cwd;
        };

        TEST_F(DefaultWorkspaceTest, OpenBeforeInitMakesTheDefaultWorkspace)
        {
            holder().open("early", AccessType::READ_WRITE);
            ASSERT_TRUE(holder().hasWorkspace());
            // open() makes the default workspace with null for the configuration, so a Config
            // object exists but holds no dict.
            EXPECT_EQ(holder().getConfig()->getRawConfig(), nullptr);
            EXPECT_TRUE(fileExists("early"));
            EXPECT_EQ(holder().getWorkspace().getCurrentFixture()->getPrefix().getName(), "early");
            EXPECT_FALSE(holder().getWorkspace().isDefaultRestricted());
            // The workspace made implicitly counts like any other: an explicit init has to wait
            // for a close.
            EXPECT_EQ(test::descOf<InternalException>([&] { init(); }), ALREADY_INITIALIZED);
            holder().close();
            init();
            EXPECT_TRUE(holder().hasWorkspace());
        }

        TEST_F(DefaultWorkspaceTest, SetRestrictedBeforeInitMakesTheDefaultWorkspace)
        {
            // Without a prefix name the switch goes to the workspace's default level, and the
            // prefix opened afterwards takes that level although its own open says nothing about
            // restricted mode.
            holder().setRestricted(true, nullptr, false, std::nullopt);
            ASSERT_TRUE(holder().hasWorkspace());
            EXPECT_TRUE(holder().getWorkspace().isDefaultRestricted());
            holder().open("early", AccessType::READ_WRITE);
            EXPECT_TRUE(fileExists("early"));
            EXPECT_TRUE(find("early")->isRestricted());
        }

        using PyWorkspaceInitConfigTest = test::LockedPythonTest;

        TEST_F(PyWorkspaceInitConfigTest, OnlyTheFiveKeysReachTheWorkspace)
        {
            // One call of makeInitConfig: the dict as Python source, the `restricted` argument and
            // the dict that must come out.
            struct Case
            {
                const char *m_given;
                // This argument alone decides the "restricted" entry. The third case gives True in
                // the dict and false here, and the result says False.
                bool m_restricted;
                const char *m_expected;
            };
            // Four keys are copied from the given dict or filled with defaults, and "restricted"
            // is added. In the third case 'page_size' and the key 1 are dropped, while 'x' for
            // lang_cache_size passes: types are checked when a value is read, not here.
            const Case cases[] = {
                {"None", false,
                 "{'cache_size': 2147483648, 'lang_cache_size': 1024, 'autocommit': True, "
                 "'autocommit_interval': 367, 'restricted': False}"},
                {"{}", true,
                 "{'cache_size': 2147483648, 'lang_cache_size': 1024, 'autocommit': True, "
                 "'autocommit_interval': 367, 'restricted': True}"},
                // Given values pass as they are; the argument, not the dict, says "restricted".
                {"{'cache_size': 5, 'lang_cache_size': 'x', 'autocommit': False, 'autocommit_interval': 9, "
                 "'restricted': True, 'page_size': 4096, 1: 2}",
                 false,
                 "{'cache_size': 5, 'lang_cache_size': 'x', 'autocommit': False, 'autocommit_interval': 9, "
                 "'restricted': False}"},
            };
            for (const auto &entry : cases) {
                SCOPED_TRACE(entry.m_given);
                test::PyRef given(test::pyEval(entry.m_given));
                test::PyRef expected(test::pyEval(entry.m_expected));
                // The "None" case is passed as a null pointer here; the None object itself is
                // passed further down. Both mean that no dict was given.
                test::PyRef made(PyWorkspace::makeInitConfig(given.get() == Py_None ? nullptr : given.get(),
                                                             entry.m_restricted));
                EXPECT_TRUE(pyEquals(made, expected)) << PyUnicode_AsUTF8(PyObject_Repr(made));
                // The result is a new dict even when nothing had to be changed, so what the
                // workspace later writes into its configuration does not show in the caller's
                // dict.
                EXPECT_NE(made.get(), given.get());
            }
            {
                test::PyRef none(test::pyEval("None"));
                test::PyRef made(PyWorkspace::makeInitConfig(none, false));
                // The four defaults and "restricted": None is accepted like null, not refused as a
                // non-dict.
                EXPECT_EQ(PyDict_Size(made), 5);
            }
            test::PyRef list(test::pyEval("[]"));
            EXPECT_EQ(test::descOf<InputException>([&] { PyWorkspace::makeInitConfig(list, false); }),
                      "Invalid argument type: config\n");
        }

        TEST_F(PyWorkspaceLifecycleTest, TheInitConfigIsTheWorkspaces)
        {
            // Out of makeInitConfig come 77 and False as given, the defaults for cache_size and
            // autocommit_interval, and "restricted" as False; 'junk' is gone.
            test::PyRef given(test::pyEval("{'lang_cache_size': 77, 'autocommit': False, 'junk': 1}"));
            test::PyRef config(PyWorkspace::makeInitConfig(given, false));
            init(config);
            // Pointer equality: Config keeps the very dict it was given and makes no copy. The
            // rewriting of "restricted" by a later global switch depends on that.
            EXPECT_EQ(holder().getConfig()->getRawConfig(), config.get());
            EXPECT_EQ(holder().getWorkspace().getLangCacheSize(), 77u);
            // "autocommit" of the configuration is each prefix's default.
            holder().open("quiet", AccessType::READ_WRITE);
            test::writeSample(find("quiet"), 1);
            {
                WithGIL_Unlocked unlocked;
                std::this_thread::sleep_for(50ms);
            }
            EXPECT_TRUE(find("quiet")->isUpdated());
        }

        TEST_F(PyWorkspaceLifecycleTest, AGlobalSwitchRewritesRestrictedToTrue)
        {
            test::PyRef config(PyWorkspace::makeInitConfig(nullptr, false));
            init(config);
            holder().open("before", AccessType::READ_WRITE);
            // A prefix switch leaves the dict alone.
            holder().setRestricted(true, nullptr, false, std::string("before"));
            // PyDict_GetItemString gives a borrowed reference, so nothing is released here. True
            // and False are singletons, which makes comparing the pointers enough.
            EXPECT_EQ(PyDict_GetItemString(config, "restricted"), Py_False);
            // The same call without a prefix name. The holder hands its Config to the manager each
            // time, but only this form changes the "restricted" entry, the default level and what
            // a later open starts with.
            holder().setRestricted(true, nullptr, false, std::nullopt);
            EXPECT_EQ(PyDict_GetItemString(config, "restricted"), Py_True);
            EXPECT_TRUE(holder().getWorkspace().isDefaultRestricted());
            holder().open("after", AccessType::READ_WRITE);
            EXPECT_TRUE(find("after")->isRestricted());
        }

        TEST_F(PyWorkspaceLifecycleTest, InitSetsWhatLaterPrefixesStartWith)
        {
            test::PyRef context(test::pyEval("object()"));
            // A default context with the static level off: the two are separate settings, and the
            // checks below ask for each of them, first on the workspace and then on a prefix that
            // inherits both.
            init(nullptr, false, context);
            EXPECT_FALSE(holder().getWorkspace().isDefaultRestricted());
            EXPECT_TRUE(holder().getWorkspace().isDefaultRestrictedCtx());
            holder().open("ctx", AccessType::READ_WRITE);
            auto fixture = find("ctx");
            EXPECT_FALSE(fixture->isRestricted());
            EXPECT_TRUE(fixture->isRestrictedCtx());
            // The prefix was opened without a context argument, so the default is what applies to
            // it, and it is the same object, not a copy.
            EXPECT_EQ(holder().getEffectiveRestrictedContext(*fixture), context.get());
            holder().close();
            // The close cleared the context manager, so the second workspace starts without the
            // earlier default context and has only the static level given here.
            init(nullptr, true, nullptr);
            holder().open("static", AccessType::READ_WRITE);
            EXPECT_TRUE(find("static")->isRestricted());
            EXPECT_FALSE(find("static")->isRestrictedCtx());
        }

        TEST_F(PyWorkspaceLifecycleTest, OpenRestrictedIgnoresTheContextWhereSetRestrictedRefusesIt)
        {
            init();
            test::PyRef context(test::pyEval("object()"));
            // The arguments after the access type are autocommit, slab_size, lock_flags, the two
            // I/O step sizes, restricted, the context and context_given. With restricted true,
            // open() calls the manager's setRestricted with a null context and context_given
            // false, so the context passed here is never looked at.
            holder().open("p", AccessType::READ_WRITE, {}, {}, nullptr, {}, {}, true, context, true);
            auto fixture = find("p");
            EXPECT_TRUE(fixture->isRestricted());
            EXPECT_EQ(holder().getEffectiveRestrictedContext(*fixture), nullptr);
            // The direct call passes the context on as it came, together with true, and the
            // manager refuses the pair. The default level checked below must not have moved by
            // then.
            EXPECT_EQ(test::descOf<InputException>(
                          [&] { holder().setRestricted(true, context, true, std::nullopt); }),
                      "restricted=True cannot be combined with restricted_context\n");
            EXPECT_FALSE(holder().getWorkspace().isDefaultRestricted());
        }

        TEST_F(PyWorkspaceLifecycleTest, WeakeningAnOpenRestrictedPrefixOpensNothing)
        {
            init();
            holder().open("p", AccessType::READ_WRITE, {}, {}, nullptr, {}, {}, true);
            // Opening "q" makes it the current prefix. Had the refused open of "p" got as far as
            // the workspace, "p" would be the current one afterwards.
            holder().open("q", AccessType::READ_WRITE);
            EXPECT_EQ(test::descOf<InputException>([&] {
                          // "p" is already open, so this would only find it again; the request is
                          // refused by validateOpenRestricted, which runs before workspace.open.
                          holder().open("p", AccessType::READ_WRITE, {}, {}, nullptr, {}, {}, false);
                      }),
                      WEAKENED);
            EXPECT_EQ(holder().getWorkspace().getCurrentFixture()->getPrefix().getName(), "q");
            EXPECT_TRUE(find("p")->isRestricted());
        }

        // A prefix keeps its level by name until the workspace closes: closed and
        // opened again it is as restricted as before, and under a static default a
        // prefix never opened cannot start weaker.
        TEST_F(PyWorkspaceLifecycleTest, LevelsOutliveAPrefixCloseUntilTheWorkspaceCloses)
        {
            init();
            holder().open("p", AccessType::READ_WRITE, {}, {}, nullptr, {}, {}, true);
            // The Workspace's own close of one prefix, not the holder's close(): the context
            // manager is not cleared, and with it the level recorded for "p" stays.
            ASSERT_TRUE(holder().getWorkspace().close(PrefixName("p")));
            // No level is asked for here. The fixture initializer gives the reopened prefix the
            // level it had reached, through m_restricted.initFixture.
            holder().open("p", AccessType::READ_WRITE);
            EXPECT_TRUE(find("p")->isRestricted());
            ASSERT_TRUE(holder().getWorkspace().close(PrefixName("p")));
            // Refused although "p" is not open at this moment: the recorded level is compared, not
            // that of an open fixture. The find() below shows that it stayed closed.
            EXPECT_EQ(test::descOf<InputException>([&] {
                          holder().open("p", AccessType::READ_WRITE, {}, {}, nullptr, {}, {}, false);
                      }),
                      WEAKENED);
            EXPECT_FALSE(find("p"));
            // The whole workspace's close forgets it.
            holder().close();
            init();
            // The same request that was refused above now goes through, since close() cleared the
            // manager and the new workspace has no static default.
            holder().open("p", AccessType::READ_WRITE, {}, {}, nullptr, {}, {}, false);
            EXPECT_FALSE(find("p")->isRestricted());
        }

        TEST_F(PyWorkspaceLifecycleTest, UnderAStaticDefaultANewPrefixCannotStartUnrestricted)
        {
            init(nullptr, true, nullptr);
            // No level is recorded for "never"; the workspace's default is what forbids the weaker
            // start. The refusal comes before workspace.open, so not even an empty file is made.
            EXPECT_EQ(test::descOf<InputException>([&] {
                          holder().open("never", AccessType::READ_WRITE, {}, {}, nullptr, {}, {}, false);
                      }),
                      WEAKENED);
            EXPECT_FALSE(find("never"));
            EXPECT_FALSE(fileExists("never"));
            // It may still take a context of its own.
            test::PyRef context(test::pyEval("object()"));
            // With restricted left out, open() takes its other branch and applies the context. The
            // prefix ends up with both: the static level from the default and this context in
            // place of a default one.
            holder().open("fresh", AccessType::READ_WRITE, {}, {}, nullptr, {}, {}, std::nullopt, context, true);
            auto fixture = find("fresh");
            EXPECT_TRUE(fixture->isRestricted());
            EXPECT_EQ(holder().getEffectiveRestrictedContext(*fixture), context.get());
        }

        TEST_F(PyWorkspaceLifecycleTest, AFailedInitLeavesNoWorkspace)
        {
            // The timeout has the wrong type, so building the LockFlags throws. That happens after
            // m_config was replaced but before a Workspace is made, and m_workspace is assigned
            // last.
            test::PyRef flags(test::pyEval("{'timeout': 'soon'}"));
            EXPECT_THROW(holder().initWorkspace(m_dir.path().string(), nullptr, flags, false, nullptr),
                         InputException);
            EXPECT_FALSE(holder().hasWorkspace());
            // The configuration left over from the failed attempt is no obstacle: initWorkspace
            // asks only whether a workspace exists, and replaces m_config.
            init();
            EXPECT_TRUE(holder().hasWorkspace());
        }

        // An invalid name opens nothing and leaves the current prefix and the
        // restricted state alone.
        TEST_F(PyWorkspaceLifecycleTest, AnInvalidPrefixNameOpensNothing)
        {
            init();
            holder().open("kept", AccessType::READ_WRITE);
            test::PyRef context(test::pyEval("object()"));
            // Each name goes through three requests: an open asking for the weaker level, an open
            // with a context and a restricted switch for the prefix. The name must be what is
            // refused each time, so no level or context is looked at or stored under it.
            for (const char *name : {"", "/", "//"}) {
                SCOPED_TRACE(name);
                EXPECT_EQ(test::descOf<InternalException>(
                              [&] { holder().open(name, AccessType::READ_WRITE, {}, {}, nullptr, {}, {}, false); }),
                          std::string("Invalid prefix name: '") + name + "\n");
                EXPECT_EQ(test::descOf<InternalException>([&] {
                              holder().open(name, AccessType::READ_WRITE, {}, {}, nullptr, {}, {}, std::nullopt,
                                            context, true);
                          }),
                          std::string("Invalid prefix name: '") + name + "\n");
                EXPECT_EQ(test::descOf<InternalException>(
                              [&] { holder().setRestricted(true, nullptr, false, std::string(name)); }),
                          std::string("Invalid prefix name: '") + name + "\n");
            }
            EXPECT_EQ(holder().getWorkspace().getCurrentFixture()->getPrefix().getName(), "kept");
            EXPECT_FALSE(holder().getWorkspace().isDefaultRestricted());
            EXPECT_FALSE(find("kept")->isRestricted());
            // The context offered with the bad names has not ended up with the prefix that was
            // current at the time.
            EXPECT_EQ(holder().getRestrictedContextManager().getPrefixContext("kept"), nullptr);
        }

        // A read-only prefix dropped, here or by another workspace: refresh() sees
        // nothing newer and the workspace still closes.
        TEST_F(PyWorkspaceLifecycleTest, RefreshAfterAPrefixWasDropped)
        {
            init();
            holder().open("gone", AccessType::READ_WRITE);
            {
                // Writing is done under the API mutex, which an auto-commit pass holds while it
                // works, so no pass runs in the middle of the write.
                auto api = PyToolkit::lockPyApi();
                test::writeSample(find("gone"), 5);
            }
            // Closing commits the sample, so "gone" has data on disk when it is opened again
            // read-only.
            ASSERT_TRUE(holder().getWorkspace().close(PrefixName("gone")));
            holder().open("gone", AccessType::READ_ONLY);
            holder().open("here", AccessType::READ_WRITE);
            // The first of the two drops: through the workspace that has the prefix open.
            // refresh() then has "gone" left to look at, with nothing newer in it.
            ASSERT_TRUE(holder().getWorkspace().drop(PrefixName("here"), false));
            EXPECT_FALSE(holder().refresh());
            {
                // A second workspace over the same root stands in for another program. Its fixture
                // initializer does nothing, which is enough here because it only drops a prefix.
                Workspace other(m_dir.path().string(), {}, {}, {}, {}, [](swine_ptr<Fixture> &, bool, bool, bool) {});
                EXPECT_TRUE(other.drop(PrefixName("gone"), false));
                other.close(false, nullptr);
            }
            EXPECT_FALSE(fileExists("gone"));
            EXPECT_FALSE(holder().refresh());
            // The read-only prefix stays open in this workspace although its file name is gone
            // from the directory; closing must cope with that.
            EXPECT_TRUE(find("gone"));
            EXPECT_NO_THROW(holder().close());
            EXPECT_FALSE(holder().hasWorkspace());
        }

        // A configuration value of the wrong type: no workspace, nothing held open, and
        // a later init goes through. "autocommit" is read per prefix: every open fails.
        TEST_F(PyWorkspaceLifecycleTest, ConfigValuesOfTheWrongTypeMakeNoWorkspace)
        {
            // A configuration value that makes init fail, and how. makeInitConfig lets each of
            // them through, so the failure comes from whoever reads the value.
            struct Case
            {
                const char *m_given;
                // The InputException's text; empty: the interpreter's OverflowError.
                std::string m_refused;
            };
            // A negative integer has the right type but does not fit an unsigned number, so it
            // ends in the interpreter's own error and not in an InputException.
            const Case cases[] = {
                {"{'cache_size': 'big'}", "Invalid type of: cache_size. Integer expected but got: str\n"},
                {"{'cache_size': -1}", ""},
                {"{'lang_cache_size': 'x'}", "Invalid type of: lang_cache_size. Integer expected but got: str\n"},
                {"{'autocommit_interval': 'often'}",
                 "Invalid type of: autocommit_interval. Integer expected but got: str\n"},
            };
            for (const Case &c : cases) {
                SCOPED_TRACE(c.m_given);
                test::PyRef config(PyWorkspace::makeInitConfig(test::PyRef(test::pyEval(c.m_given)), false));
                if (c.m_refused.empty()) {
                    EXPECT_THROW(init(config), PyErrorPending);
                    // PyErrorPending means that the Python error is still set in this thread. It
                    // is checked and then cleared, since the next case calls into Python again.
                    EXPECT_TRUE(PyErr_ExceptionMatches(PyExc_OverflowError));
                    PyErr_Clear();
                } else {
                    EXPECT_EQ(test::descOf<InputException>([&] { init(config); }), c.m_refused);
                }
                // Also what lets the next case run: a workspace left behind would make it fail as
                // already initialized.
                EXPECT_FALSE(holder().hasWorkspace());
            }
            test::PyRef config(PyWorkspace::makeInitConfig(test::PyRef(test::pyEval("{'autocommit': 'yes'}")), false));
            init(config);
            // This init succeeds, as the value is read only when a prefix is opened. The open must
            // then leave neither an open fixture nor a file, or the good configuration below would
            // meet a half-made "p".
            EXPECT_EQ(test::descOf<InputException>([&] { holder().open("p", AccessType::READ_WRITE); }),
                      "Invalid type of: autocommit. Boolean expected\n");
            EXPECT_FALSE(find("p"));
            EXPECT_FALSE(fileExists("p"));
            // The workspace with the bad value exists this time, so it has to be closed before
            // another init is accepted.
            holder().close();
            init();
            holder().open("p", AccessType::READ_WRITE);
            EXPECT_TRUE(find("p"));
        }

        TEST_F(PyWorkspaceLifecycleTest, OpenPassesItsLockFlagsOn)
        {
            init();
            test::PyRef flags(test::pyEval("{'blocking': 'yes'}"));
            // open() turns the dict into LockFlags before it calls workspace.open. The value is a
            // string where a boolean belongs.
            EXPECT_THROW(holder().open("locked", AccessType::READ_WRITE, {}, {}, flags), InputException);
            EXPECT_FALSE(find("locked"));
        }

        // Hands out a new reference to the interpreter's `object` type, which exists already and
        // needs no building. Two calls give the same pointer, so the pointer does not tell whether
        // the factory ran.
        PyTypeObject *countingFactory(PyTypeObject *)
        {
            static int calls = 0;
            ++calls;
            PyObject *type = reinterpret_cast<PyObject *>(&PyBaseObject_Type);
            Py_INCREF(type);
            return reinterpret_cast<PyTypeObject *>(type);
        }

        TEST_F(PyWorkspaceLifecycleTest, CloseWithoutAWorkspaceStillClearsTheToolkitState)
        {
            // A workspace the holder does not know: the manager only sets its flags.
            Workspace other(m_dir.path().string(), {}, {}, {}, {}, [](swine_ptr<Fixture> &, bool, bool, bool) {});
            test::PyRef context(test::pyEval("object()"));
            holder().getRestrictedContextManager().setDefaultContext(other, context);
            // Counted once the manager has its reference, so that exactly that one is expected to
            // go: if the count is 3 here, it must be 2 after the close.
            const Py_ssize_t held = Py_REFCNT(context.get());
            PyTypeObject *memo_type = test::makeTestMemoType("lifemod.Viewed", test::TestMemoKind::IMMUTABLE);
            auto &manager = PyToolkit::getTypeManager();
            PyTypeObject *view = manager.getEmbeddedMemoType(memo_type, countingFactory);
            // With a null factory nothing could be built, so this answer can only be the view
            // stored by the call before.
            EXPECT_EQ(manager.getEmbeddedMemoType(memo_type, nullptr), view);
            holder().close();
            EXPECT_EQ(Py_REFCNT(context.get()), held - 1);
            // The embedded-view types went with the close: the factory is asked again.
            bool asked = false;
            // The factory is passed as a plain function pointer, so the lambda cannot capture
            // `asked` and reaches it through a static pointer instead. The flag is needed because
            // a stored view and a newly made one would be the same `object` type.
            static bool *s_asked = nullptr;
            s_asked = &asked;
            EXPECT_EQ(manager.getEmbeddedMemoType(memo_type,
                                                  [](PyTypeObject *type) {
                                                      *s_asked = true;
                                                      return countingFactory(type);
                                                  }),
                      view);
            EXPECT_TRUE(asked);
            // The last getEmbeddedMemoType stored an entry for memo_type again; it is cleared
            // before this test gives up its reference to the type.
            manager.close();
            Py_DECREF(memo_type);
            other.close(false, nullptr);
        }

        // With the interpreter lock held here, a pass of the auto-commit thread holds
        // the API mutex and waits for that lock: stopping the threads lets go of it
        // while joining, so the pass ends and the stop returns.
        TEST_F(PyWorkspaceLifecycleTest, StopThreadsWithTheLockHeldEndsAPassWaitingForIt)
        {
            // The shortest interval these tests use, so that a pass is likely to start soon after
            // each write.
            test::PyRef config(PyWorkspace::makeInitConfig(test::PyRef(test::pyEval("{'autocommit_interval': 1}")),
                                                           false));
            init(config);
            holder().open("busy", AccessType::READ_WRITE);
            auto fixture = find("busy");
            bool waiting = false;
            // Writes again each round, because a pass that finds nothing changed might not need
            // the locks for long. It gives up after 200 rounds of 20 polls of 1 ms, about 4
            // seconds, and the ASSERT below then fails rather than the test hanging.
            for (int round = 0; round < 200 && !waiting; ++round) {
                {
                    auto api = PyToolkit::lockPyApi();
                    test::writeSample(fixture, round);
                }
                // The interpreter lock stays with this thread all along.
                for (int poll = 0; poll < 20 && !waiting; ++poll) {
                    std::this_thread::sleep_for(1ms);
                    // This thread gave the mutex back at the end of the block above, so a failed
                    // try_lock means that a pass has it. A successful one is undone at once, so as
                    // not to keep the pass out.
                    if (PyToolkit::m_api_mutex.try_lock()) {
                        PyToolkit::m_api_mutex.unlock();
                    } else {
                        waiting = true;
                    }
                }
            }
            ASSERT_TRUE(waiting);
            // The pass needs the interpreter lock before it can let the mutex go.
            std::this_thread::sleep_for(20ms);
            // Still held 20 ms later: the pass is not just slow but stuck on the interpreter lock,
            // the situation in which joining it without letting go of that lock would never end.
            EXPECT_FALSE(PyToolkit::m_api_mutex.try_lock());
            holder().stopThreads();
            // Stopping ends the threads but not the workspace, which is still there to be asked.
            EXPECT_EQ(holder().getWorkspace().getThreads(), nullptr);
            // The pass went through: the change is committed.
            EXPECT_FALSE(fixture->isUpdated());
            // The pass gave the mutex back on its way out. This thread unlocks it again before the
            // close.
            ASSERT_TRUE(PyToolkit::m_api_mutex.try_lock());
            PyToolkit::m_api_mutex.unlock();
            // Closing after a stop has nothing left to stop.
            EXPECT_NO_THROW(holder().close());
        }

        // A pass's commit of "failing" fails (an fsync) and the thread stores that:
        // close() still commits every other prefix to its file, leaves no workspace
        // and then raises the failure.
        TEST_F(PyWorkspaceLifecycleTest, AThreadFailureKeepsNoOtherPrefixFromItsFileAtClose)
        {
            // Five of them, so that a close which stopped at the failing prefix would very likely
            // leave at least one unwritten.
            const char *others[] = {"o1", "o2", "o3", "o4", "o5"};
            std::vector<std::uint64_t> addresses;
            {
                // The fault layer is in place for this block only. Init, the failing pass and the
                // close run on it; the reader after the block works on the files without it.
                test::FaultFileLayer layer;
                test::ScopedFileLayer scoped(layer);
                test::PyRef config(
                    PyWorkspace::makeInitConfig(test::PyRef(test::pyEval("{'autocommit_interval': 5}")), false));
                init(config);
                holder().open("failing", AccessType::READ_WRITE);
                for (const char *name : others) {
                    holder().open(name, AccessType::READ_WRITE);
                }
                {
                    // Declared outside the inner block so that it is held until the writes are
                    // done. Being declared before `api`, it is also released after it, so no pass
                    // starts until the mutex is free.
                    std::unique_lock<std::mutex> prevent;
                    {
                        // A pass already running may be waiting for the interpreter lock; asking
                        // it to finish while this thread keeps that lock would block both.
                        WithGIL_Unlocked unlocked;
                        prevent = AutoCommitThread::preventAutoCommit();
                    }
                    // Opening the prefixes has synced files already, so the failure is placed
                    // relative to what was counted: after 12 fsyncs it is the 13th that fails.
                    // With passes held off, that is the first one of the next commit.
                    std::size_t fsyncs = 0;
                    for (const auto &event : layer.events()) {
                        fsyncs += event.m_kind == test::FaultFileLayer::EventKind::fsync;
                    }
                    layer.failFsync(fsyncs + 1);
                    auto api = PyToolkit::lockPyApi();
                    // Changed before a pass looks, the failing one first in its list.
                    test::writeSample(find("failing"), 1);
                    for (std::size_t i = 0; i < std::size(others); ++i) {
                        // The values differ, 10 for "o1" up to 14 for "o5", so that a prefix read
                        // back with another one's value is noticed.
                        addresses.push_back(test::writeSample(find(others[i]), 10 + i));
                    }
                }
                // Waits for the thread to end on its failure, for at most 5000 times 2 ms, or 10
                // seconds. The interpreter lock is let go of during each sleep, as the pass needs
                // it to get as far as the fsync.
                bool stopped = false;
                for (int i = 0; i < 5000 && !stopped; ++i) {
                    {
                        WithGIL_Unlocked unlocked;
                        std::this_thread::sleep_for(2ms);
                    }
                    stopped = holder().getWorkspace().getThreads()->getAutoCommitThread().isStopped();
                }
                ASSERT_TRUE(stopped);
                // The exception names the failing prefix's file, so it is the one the thread
                // stored. close() caught it when stopping the threads and throws it again as its
                // last step.
                EXPECT_EQ(test::descOf<IOException>([&] { holder().close(); }),
                          "CFile::fsync: failed to sync file " + m_dir.file("failing.tvx") + "\n");
                // The workspace is reset before the failure is raised again, so a caller that
                // catches it can init anew at once.
                EXPECT_FALSE(holder().hasWorkspace());
            }
            // A separate workspace reads only what reached the files, so the values below show
            // that each of the other prefixes was committed.
            Workspace reader(m_dir.path().string(), {}, {}, {}, {}, [](swine_ptr<Fixture> &, bool, bool, bool) {});
            for (std::size_t i = 0; i < std::size(others); ++i) {
                SCOPED_TRACE(others[i]);
                reader.open(PrefixName(others[i]), AccessType::READ_ONLY);
                EXPECT_EQ(test::readSample(*reader.tryFindFixture(PrefixName(others[i])), addresses[i]), 10 + i);
            }
            reader.close(false, nullptr);
        }

        // What the module's close() does first, inside an atomic section: the close
        // is refused there, and the workspace keeps its threads and opens prefixes.
        TEST_F(PyWorkspaceLifecycleTest, AModuleCloseRefusedInsideAnAtomicSectionKeepsTheThreads)
        {
            init();
            holder().open("a", AccessType::READ_WRITE);
            std::shared_ptr<Workspace> workspace = holder().getWorkspaceSharedPtr();
            auto section = std::make_unique<AtomicContext>(workspace, AtomicContext::lock());
            // Returns without stopping or throwing when an atomic section is open: the refusal is
            // left to the close that follows. Stopping here would take the threads from a
            // workspace that stays in use.
            tryStopWorkspaceThreads();
            EXPECT_EQ(test::descOf<InputException>([&] { holder().close(); }),
                      "Cannot close a prefix inside an active atomic section\n");
            EXPECT_NE(holder().getWorkspace().getThreads(), nullptr);
            section->cancel();
            section.reset();
            workspace.reset();
            holder().open("b", AccessType::READ_WRITE);
            EXPECT_TRUE(find("b"));
            // With the section gone the same call does stop the threads, and the close below finds
            // none left to join.
            tryStopWorkspaceThreads();
            EXPECT_EQ(holder().getWorkspace().getThreads(), nullptr);
            holder().close();
        }

        // What the module's close() does, as an interpreter exit callback.
        PyObject *closeAtExit(PyObject *, PyObject *)
        {
            // The order is that of the module's close: threads are stopped before the API mutex is
            // taken, because a pass being joined may need that mutex. A C++ exception must not
            // travel through the interpreter's C frames, so it becomes a RuntimeError. "closed" is
            // printed only if the close went through.
            try {
                tryStopWorkspaceThreads();
                auto api = PyToolkit::lockPyApi();
                holder().close();
                std::printf("closed\n");
                std::fflush(stdout);
            } catch (const std::exception &e) {
                PyErr_SetString(PyExc_RuntimeError, e.what());
                return nullptr;
            }
            Py_RETURN_NONE;
        }

        // At namespace scope because a function object made by PyCFunction_New keeps a pointer to
        // its definition, and this one is called as late as the interpreter's exit.
        PyMethodDef g_close_at_exit {"close_at_exit", closeAtExit, METH_NOARGS, nullptr};

        // Child side of the tests below: a workspace over TVX_PYWS_ROOT whose threads
        // pass every millisecond while "shared" is written to; the last value is
        // printed as "value <address> <value>". With TVX_PYWS_CLOSE set, an exit
        // callback of the interpreter closes everything and the interpreter
        // finalises; otherwise the process just exits.
        TEST(PyWorkspaceChild, DISABLED_ExitWithThreadsRunning)
        {
            const char *root = std::getenv("TVX_PYWS_ROOT");
            // Without the variable nobody started this as a child, for instance when all disabled
            // tests are run by hand, and there is no root to work in.
            if (!root) {
                GTEST_SKIP();
            }
            // Only the presence of the variable counts, not its value; that is why the parent
            // unsets it for the run without a close.
            const bool close = std::getenv("TVX_PYWS_CLOSE") != nullptr;
            test::startEmbeddedPython();
            PyGILState_STATE gil = PyGILState_Ensure();
            PyToolkit::watchFinalisation();
            {
                test::PyRef given(test::pyEval("{'autocommit_interval': 1}"));
                test::PyRef config(PyWorkspace::makeInitConfig(given, false));
                // The holder has no lock of its own, and the threads start passing while it is
                // still being set up. The mutex is held for this block and free again before the
                // writes begin.
                auto api = PyToolkit::lockPyApi();
                holder().initWorkspace(root, config, nullptr, false, nullptr);
                holder().open("shared", AccessType::READ_WRITE);
            }
            if (close) {
                test::PyRef callback(PyCFunction_New(&g_close_at_exit, nullptr));
                test::PyRef atexit(PyImport_ImportModule("atexit"));
                test::PyRef done(PyObject_CallMethod(atexit, "register", "O", callback.get()));
                ASSERT_TRUE(done.get()) << test::pendingError();
            }
            std::uint64_t address = 0;
            std::uint64_t value = 0;
            // Forty writes of 0 to 39 into one object: the first makes it and notes its address,
            // the later ones overwrite it. An address of 0 stands for no object yet.
            for (; value < 40; ++value) {
                {
                    auto api = PyToolkit::lockPyApi();
                    auto fixture = holder().getWorkspace().tryFindFixture(PrefixName("shared"));
                    if (address == 0) {
                        address = test::writeSample(fixture, value);
                    } else {
                        test::setSample(fixture, address, value);
                    }
                }
                // The API mutex went back at the end of the block above; now the interpreter lock
                // goes too, so that a pass can run between two writes. It is taken back at the end
                // of each round.
                WithGIL_Unlocked unlocked;
                std::this_thread::sleep_for(1ms);
            }
            // `value` is 40 after the loop, so the last one written is 39. It is printed before
            // the exit starts, so the parent learns it however the exit goes.
            std::printf("value %llu %llu\n", static_cast<unsigned long long>(address),
                        static_cast<unsigned long long>(value - 1));
            std::fflush(stdout);
            if (!close) {
                // Runs the static destructors with the threads still passing. This is the path
                // through the holder's destructor, which stops the threads and leaves the
                // workspace unclosed.
                std::exit(0);
            }
            // Matches the PyGILState_Ensure above, after the block that held the Python references
            // has ended.
            PyGILState_Release(gil);
            // As a program ends: the exit callbacks run while the threads still pass.
            test::stopEmbeddedPython();
            // Reached only if the finalisation, exit callback included, has returned.
            std::printf("finished\n");
            std::fflush(stdout);
        }

        // What the parent learns about one child. An address of 0 means that no "value" line
        // arrived; the status stays -1 until the child has been waited for.
        struct ChildRun
        {
            std::uint64_t m_address = 0;
            std::uint64_t m_value = 0;
            bool m_closed = false;
            bool m_finished = false;
            int m_status = -1;
        };

        ChildRun runChild(const test::TempDir &dir, bool close)
        {
            // The child gets its orders through the environment, since its command line belongs to
            // the test framework.
            setenv("TVX_PYWS_ROOT", dir.path().c_str(), 1);
            if (close) {
                setenv("TVX_PYWS_CLOSE", "1", 1);
            } else {
                unsetenv("TVX_PYWS_CLOSE");
            }
            ChildRun run;
            // /proc/self/exe is this test binary itself, started again with a filter that leaves
            // one test; the second flag is needed because that test is disabled.
            test::ChildProcess child({"/proc/self/exe", "--gtest_filter=PyWorkspaceChild.DISABLED_ExitWithThreadsRunning",
                                      "--gtest_also_run_disabled_tests"});
            // Generous: a child under the sanitizers on a loaded machine takes seconds
            // just to start; the deadline only has to tell a hang from a slow start.
            const auto deadline = std::chrono::steady_clock::now() + 120s;
            for (;;) {
                // The time left is worked out anew for each line, so the 120 s cover the whole
                // child and not every line of it.
                const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now());
                if (left.count() <= 0) {
                    break;
                }
                const std::string line = child.readLine(static_cast<int>(left.count()));
                // An empty string ends the reading, whether the output ended or the time ran out;
                // the clock is looked at after the loop to tell which.
                if (line.empty()) {
                    break;
                }
                if (line.rfind("value ", 0) == 0) {
                    // "value " is six characters long, so "value 4096 39" gives address 4096 and
                    // value 39. Other output, such as the framework's own lines, matches none of
                    // the checks.
                    std::istringstream in(line.substr(6));
                    in >> run.m_address >> run.m_value;
                }
                run.m_closed = run.m_closed || line == "closed";
                run.m_finished = run.m_finished || line == "finished";
            }
            // A child past its deadline is killed before wait(), which would otherwise wait for a
            // process that may never end.
            if (std::chrono::steady_clock::now() >= deadline) {
                ADD_FAILURE() << "the child did not end within 120 s";
                child.kill(SIGKILL);
            }
            run.m_status = child.wait();
            // Later children of this process inherit its environment and must not find the flag by
            // accident.
            unsetenv("TVX_PYWS_CLOSE");
            return run;
        }

        // The prefix the child wrote, opened again here; its value at the address.
        std::uint64_t reopenAndRead(const test::TempDir &dir, std::uint64_t address)
        {
            // Opening, reading and closing happen on the calling thread, which takes the
            // interpreter lock for that time. READ_WRITE is asked for, so this also shows that the
            // child left nothing that keeps a writer out.
            const PyGILState_STATE gil = PyGILState_Ensure();
            Workspace workspace(dir.path().string(), {}, {}, {}, {}, [](swine_ptr<Fixture> &, bool, bool, bool) {});
            workspace.open(PrefixName("shared"), AccessType::READ_WRITE);
            // With address 0 nothing is read and 0 is returned: the caller then only wants to know
            // that the prefix opens and closes.
            const std::uint64_t value =
                address ? test::readSample(*workspace.tryFindFixture(PrefixName("shared")), address) : 0;
            workspace.close(false, nullptr);
            PyGILState_Release(gil);
            return value;
        }

        TEST(PyWorkspaceExitTest, ACloseAtInterpreterExitWithThreadsRunningCommitsAndEnds)
        {
            test::startEmbeddedPython();
            test::TempDir dir("tvx-pyws-atexit");
            // Where a pass stands when the exit begins differs from run to run, so the exit is
            // tried three times.
            for (int run = 0; run < 3; ++run) {
                SCOPED_TRACE(run);
                const ChildRun child = runChild(dir, true);
                EXPECT_EQ(child.m_status, 0);
                EXPECT_TRUE(child.m_closed);
                EXPECT_TRUE(child.m_finished);
                // Asserted before the read, because with address 0 reopenAndRead would return 0
                // without having looked at anything.
                ASSERT_NE(child.m_address, 0u);
                // The last value, 39, may have been written after the last pass. Finding it in the
                // file shows that the close at exit committed it.
                EXPECT_EQ(reopenAndRead(dir, child.m_address), child.m_value);
                // The next child starts with a new prefix, so a value left by this run cannot be
                // taken for its own.
                std::filesystem::remove(dir.path() / "shared.tvx");
            }
        }

        TEST(PyWorkspaceExitTest, AnExitWithoutCloseWithThreadsRunningEndsCleanly)
        {
            test::startEmbeddedPython();
            test::TempDir dir("tvx-pyws-exit");
            const ChildRun child = runChild(dir, false);
            EXPECT_EQ(child.m_status, 0);
            // Nothing was registered with atexit in this run, so the status of 0 comes from an
            // exit that did not go through close().
            EXPECT_FALSE(child.m_closed);
            ASSERT_NE(child.m_address, 0u);
            // The lock went with the child; what the passes committed is not asked.
            reopenAndRead(dir, 0);
        }

        // --- binding registered memo types on open ---

        // A memo type registered here under the name, as the module registers one.
        PyTypeObject *registerMemoType(const char *name)
        {
            // The reference from makeTestMemoType is given up here, so the returned pointer is
            // borrowed: callers rely on the type manager's registration to keep the type alive.
            PyTypeObject *type = test::makeTestMemoType(name, test::TestMemoKind::MUTABLE);
            PyToolkit::getTypeManager().addMemoType(
                type, nullptr, MemoTypeDecoration(nullptr, nullptr, nullptr, nullptr, {}, {}, nullptr, {}));
            Py_DECREF(type);
            return type;
        }

        // Child side of the test below: a fresh process registers "bindmod.Stored"
        // and "bindmod.Other", then opens TVX_PYWS_ROOT's "p" (where the parent
        // stored the first one's class) and a new "q"; prints "<prefix> <types
        // bound by the open> <Stored bound>" for each.
        TEST(PyWorkspaceChild, DISABLED_OpenBindsRegisteredTypes)
        {
            const char *root = std::getenv("TVX_PYWS_ROOT");
            if (!root) {
                GTEST_SKIP();
            }
            test::startEmbeddedPython();
            const PyGILState_STATE gil = PyGILState_Ensure();
            {
                auto api = PyToolkit::lockPyApi();
                // Registered before the open, since the on-open callback binds the types known at
                // that moment. "bindmod.Other" has no class in either prefix and must not be
                // counted.
                PyTypeObject *stored = registerMemoType("bindmod.Stored");
                registerMemoType("bindmod.Other");
                holder().initWorkspace(root, nullptr, nullptr, false, nullptr);
                for (const char *name : {"p", "q"}) {
                    holder().open(name, AccessType::READ_WRITE);
                    auto fixture = holder().getWorkspace().tryFindFixture(PrefixName(name));
                    auto &factory = object_model::getClassFactory(*fixture);
                    // Read before tryGetExistingType is called below: that call may bind the type
                    // itself, and the count would no longer tell what the open did.
                    const std::size_t bound = factory.getTypeCacheSize();
                    const auto class_ = factory.tryGetExistingType(stored);
                    std::printf("%s %zu %d\n", name, bound, class_ ? 1 : 0);
                }
                holder().close();
            }
            std::fflush(stdout);
            PyGILState_Release(gil);
        }

        TEST_F(PyWorkspaceLifecycleTest, OpeningAnExistingPrefixBindsTheRegisteredMemoTypes)
        {
            init();
            PyTypeObject *type = registerMemoType("bindmod.Stored");
            holder().open("p", AccessType::READ_WRITE);
            {
                // The fixture handle and its lock end with this block, before the close. The class
                // for the type is created here, and nothing else is stored in "p".
                auto fixture = find("p");
                FixtureLock lock(fixture);
                ASSERT_TRUE(object_model::getClassFactory(*fixture).getOrCreateType(type));
            }
            // Commits the class and lets go of the file, so that the child can open "p" for
            // writing.
            holder().close();
            setenv("TVX_PYWS_ROOT", m_dir.path().c_str(), 1);
            std::string lines;
            {
                // Nothing in this block calls Python, so the interpreter lock is not kept while
                // waiting for the child.
                WithGIL_Unlocked unlocked;
                test::ChildProcess child({"/proc/self/exe", "--gtest_filter=PyWorkspaceChild.DISABLED_OpenBindsRegisteredTypes",
                                          "--gtest_also_run_disabled_tests"});
                for (std::string line = child.readLine(); !line.empty(); line = child.readLine()) {
                    // Keeps the two result lines and drops the test framework's own output, in
                    // which the expected text would otherwise drown.
                    if (line.rfind("p ", 0) == 0 || line.rfind("q ", 0) == 0) {
                        lines += line + "\n";
                    }
                }
                EXPECT_EQ(child.wait(), 0);
            }
            // p: the stored type bound by the open, the other not; q (new): none.
            EXPECT_EQ(lines, "p 1 1\nq 0 0\n");
        }

    }
}
