/*
 * Checks how restricted access may be requested, tightened and remembered. Levels print as 0 for
 * unrestricted, 1 for restricted by a context object and 2 for static. The first two tests run the
 * manager's level rules over tables, without a workspace. Later tests drive a real workspace
 * through the open, set and close helpers and compare state(), a one-line snapshot, so that a
 * refused request can be shown to change nothing. Python objects are made and dropped between the
 * base class's SetUp and TearDown. The last test looks at a process-wide flag and so runs in a
 * child process.
 */
#include <gtest/gtest.h>

#include <Python.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <sstream>
#include <string>

#include "bindings/python/PyExceptions.hpp"
#include "bindings/python/PyRestrictedMethod.hpp"
#include "bindings/python/PyToolkit.hpp"
#include "bindings/python/PyWorkspace.hpp"
#include "core/memory/config.hpp"
#include "support/EmbeddedPython.hpp"
#include "support/PyEval.hpp"
#include "support/TempDir.hpp"
#include "support/expect_throw.hpp"
#include "workspace/Config.hpp"
#include "workspace/Fixture.hpp"
#include "workspace/PrefixName.hpp"
#include "workspace/RestrictedContextResource.hpp"
#include "workspace/Workspace.hpp"

namespace tvx::python
{
    namespace
    {

        using Manager = RestrictedContextManager;

        // The trailing newline belongs to each expected text, because tests compare the whole
        // description and not a part of it.
        const std::string WEAKENED = "restricted mode cannot be weakened\n";
        const std::string COMBINED = "restricted=True cannot be combined with restricted_context\n";
        const std::string STATIC_TO_CONTEXT = "static restricted mode cannot be changed to context restricted mode\n";
        const std::string REPLACED = "restricted_context cannot be replaced\n";

        // "" when f passes, else the InputException's description.
        template <typename F> std::string refusal(F &&f)
        {
            // Only InputException counts as a refusal. Another exception type leaves this function
            // and fails the test instead of being mistaken for one.
            try {
                f();
            } catch (const InputException &e) {
                return e.getDesc();
            }
            return "";
        }

        // Two context objects, made once the interpreter lock is held.
        class ContextsTest : public test::LockedPythonTest
        {
        protected:
            void SetUp() override
            {
                test::LockedPythonTest::SetUp();
                // Two separate object() instances differ by identity alone, which is enough to
                // stand for the same context and another one.
                c = test::pyEval("object()");
                d = test::pyEval("object()");
            }

            void TearDown() override
            {
                // Released before the base's TearDown, while the interpreter lock is still held.
                // Py_CLEAR accepts null, so a SetUp that stopped early is handled too.
                Py_CLEAR(c);
                Py_CLEAR(d);
                test::LockedPythonTest::TearDown();
            }

            // Owned references. The table rows and helper calls below only borrow them.
            PyObject *c = nullptr;
            PyObject *d = nullptr;
        };

        class RestrictedLadderTest : public ContextsTest
        {
        };

        TEST_F(RestrictedLadderTest, RequestedLevels)
        {
            // given separates a missing context argument from an explicit None; both ask for level
            // 0 when restricted is absent. The level column is not read in rows that expect a
            // refusal.
            const struct
            {
                std::optional<bool> restricted;
                PyObject *context;
                bool given;
                int level;
                std::string refused;
            } rows[] = {
                {std::nullopt, nullptr, false, 0, ""},
                {std::nullopt, Py_None, true, 0, ""},
                {std::nullopt, c, true, 1, ""},
                {true, nullptr, false, 2, ""},
                {true, Py_None, true, 2, ""},
                {true, c, true, 0, COMBINED},
                {false, nullptr, false, 0, WEAKENED},
                {false, Py_None, true, 0, WEAKENED},
                {false, c, true, 0, WEAKENED},
            };
            int i = 0;
            for (const auto &row : rows) {
                // The row index goes into every failure message of this pass, since the
                // expectations below are shared by all rows.
                SCOPED_TRACE(i++);
                // -1 is no valid level. In the row {true, c, true} the call throws before the
                // assignment, so level stays -1 and only the text is compared; an unexpected
                // refusal in a passing row fails both checks.
                int level = -1;
                EXPECT_EQ(refusal([&] { level = Manager::getRequestedLevel(row.restricted, row.context, row.given); }),
                          row.refused);
                if (row.refused.empty()) {
                    EXPECT_EQ(level, row.level);
                }
            }
        }

        TEST_F(RestrictedLadderTest, UpgradesOnlyRaiseTheLevelAndKeepTheContext)
        {
            // Each row is a step from a current state to a requested one. Equal levels pass, but
            // at level 1 only with the same object: c to c is accepted, c to d is not. Going from
            // 2 to 1 has a message of its own instead of the general weakening one.
            const struct
            {
                Manager::RestrictionLevel current;
                PyObject *current_context;
                Manager::RestrictionLevel requested;
                PyObject *requested_context;
                std::string refused;
            } rows[] = {
                {Manager::UNRESTRICTED, nullptr, Manager::UNRESTRICTED, nullptr, ""},
                {Manager::UNRESTRICTED, nullptr, Manager::CONTEXT_RESTRICTED, c, ""},
                {Manager::UNRESTRICTED, nullptr, Manager::STATIC_RESTRICTED, nullptr, ""},
                {Manager::CONTEXT_RESTRICTED, c, Manager::UNRESTRICTED, nullptr, WEAKENED},
                {Manager::CONTEXT_RESTRICTED, c, Manager::UNRESTRICTED, Py_None, WEAKENED},
                {Manager::CONTEXT_RESTRICTED, c, Manager::CONTEXT_RESTRICTED, c, ""},
                {Manager::CONTEXT_RESTRICTED, c, Manager::CONTEXT_RESTRICTED, d, REPLACED},
                {Manager::CONTEXT_RESTRICTED, c, Manager::STATIC_RESTRICTED, nullptr, ""},
                {Manager::STATIC_RESTRICTED, nullptr, Manager::UNRESTRICTED, nullptr, WEAKENED},
                {Manager::STATIC_RESTRICTED, nullptr, Manager::CONTEXT_RESTRICTED, c, STATIC_TO_CONTEXT},
                {Manager::STATIC_RESTRICTED, nullptr, Manager::STATIC_RESTRICTED, nullptr, ""},
            };
            int i = 0;
            for (const auto &row : rows) {
                SCOPED_TRACE(i++);
                // validateUpgrade is judged only by whether it throws, so the empty string stands
                // for an accepted step.
                EXPECT_EQ(refusal([&] {
                              Manager::validateUpgrade(row.current, row.current_context, row.requested,
                                                       row.requested_context);
                          }),
                          row.refused);
            }
        }

        // A workspace over a temporary root whose fixtures take their restricted
        // state from the manager when opened, and the module's open and
        // set_restricted as the workspace holder drives them.
        class RestrictedWorkspaceTest : public ContextsTest
        {
        protected:
            void SetUp() override
            {
                // The base comes first because the lines below run Python code and need the lock
                // and both contexts.
                ContextsTest::SetUp();
                // The flag starts as False, so a 1 printed later by state() shows that a request
                // wrote to the configuration.
                test::pyExec("restricted_config = {'restricted': False}\n");
                test::PyRef dict(test::pyEval("restricted_config"));
                m_config = std::make_shared<Config>(dict.get());
                // The callback captures this and uses m_manager, so the manager has to be usable
                // for as long as the workspace can open fixtures.
                m_workspace = std::make_shared<Workspace>(
                    m_dir.path().string(), std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                    [this](swine_ptr<Fixture> &fixture, bool, bool, bool) { m_manager.initFixture(*fixture); },
                    m_config);
            }

            void TearDown() override
            {
                // The workspace goes first because its callback refers to the manager. The manager
                // and the configuration hold Python objects, so they are emptied before the base's
                // TearDown.
                m_workspace->close(false, nullptr);
                m_workspace.reset();
                m_manager.clear();
                m_config.reset();
                ContextsTest::TearDown();
            }

            void open(const std::string &name, std::optional<bool> restricted = std::nullopt,
                      PyObject *context = nullptr, bool given = false)
            {
                // Has to be read before the open below, after which the prefix would be found in
                // every case.
                const bool newly_opened = !m_workspace->tryFindFixture(PrefixName(name));
                // Validation comes before the open, so a refused request throws while a closed
                // prefix is still closed.
                m_manager.validateOpenRestricted(*m_workspace, name, restricted, context, given);
                m_workspace->open(PrefixName(name), AccessType::READ_WRITE, {}, {}, {}, {}, {}, restricted);
                // restricted=True is handed on without the context. That is why open("r", true, c,
                // true) ends as "2-", while set with the same arguments is refused as a
                // combination.
                if (restricted && *restricted) {
                    m_manager.setRestricted(*m_workspace, m_config.get(), true, nullptr, false, name);
                } else {
                    // Reached for an absent restricted and for restricted=False. With a default
                    // context c, opening p with d ends here and gives p the level "1d".
                    m_manager.applyOpenRestrictedContext(*m_workspace, name, context, given, newly_opened);
                }
            }

            // Without a prefix the request is for the whole workspace; with one it is for that
            // prefix alone.
            void set(std::optional<bool> restricted, PyObject *context = nullptr, bool given = false,
                     std::optional<std::string> prefix = std::nullopt)
            {
                // The configuration is passed in both cases, but the tests expect its flag to
                // change only for a request without a prefix.
                m_manager.setRestricted(*m_workspace, m_config.get(), restricted, context, given, prefix);
            }

            // The manager is not called here, so what it remembers about the prefix outlives the
            // fixture.
            void close(const std::string &name) { m_workspace->close(PrefixName(name)); }

            swine_ptr<Fixture> fixture(const std::string &name)
            {
                // Null when the prefix is not open. The lookup does not open it, so state() can
                // ask about r without side effects.
                return m_workspace->tryFindFixture(PrefixName(name));
            }

            // The context a fixture's resource holds, or null.
            static PyObject *contextOf(Fixture &fixture)
            {
                auto *resource = fixture.m_resource_manager.trySelect<RestrictedContextResource>();
                return resource ? resource->get() : nullptr;
            }

            std::string name(PyObject *obj) const
            {
                // "-" means no object. "?" would be an object that is neither c nor d, so a stored
                // None shows up as a mismatch instead of passing for an empty context.
                if (!obj) {
                    return "-";
                }
                if (obj == c) {
                    return "c";
                }
                if (obj == d) {
                    return "d";
                }
                return "?";
            }

            // Level and context of a prefix's fixture: "2", "1c", "0-".
            std::string levelOf(const std::string &prefix)
            {
                auto f = fixture(prefix);
                if (!f) {
                    return "closed";
                }
                // The digit comes from the fixture itself and the letter from its resource, so a
                // mismatch between the two becomes visible, such as "2c" for a static fixture that
                // kept its context.
                return std::to_string(Manager::getFixtureLevel(*f)) + name(contextOf(*f));
            }

            // Everything a request may change, as text.
            std::string state()
            {
                std::ostringstream out;
                // The level is cast to int so that it prints as a digit. PyDict_GetItemString
                // returns a borrowed reference, so nothing is released here.
                out << "default " << int(Manager::getDefaultLevel(*m_workspace)) << " config "
                    << PyObject_IsTrue(PyDict_GetItemString(m_config->getRawConfig(), "restricted"));
                for (const char *prefix : {"p", "q", "r"}) {
                    // Before the slash stands what the open fixture has, after it the context the
                    // manager stores for the prefix. "p:1d/d" has a context of its own; "q:1c/-"
                    // took the default one.
                    out << " " << prefix << ":" << levelOf(prefix) << "/" << name(m_manager.getPrefixContext(prefix));
                }
                return out.str();
            }

            // Declared first and so destroyed last: the directory outlives the workspace even when
            // TearDown did not get to reset it.
            test::TempDir m_dir {"tvx-restricted"};
            Manager m_manager;
            std::shared_ptr<Config> m_config;
            std::shared_ptr<Workspace> m_workspace;
        };

        TEST_F(RestrictedWorkspaceTest, TheGlobalLadder)
        {
            // Two prefixes are open so that a global request must reach both, while r stays closed
            // as the control.
            open("p");
            open("q");
            // Nothing restricted: an empty request passes, restricted=False does not.
            EXPECT_EQ(refusal([&] { set(std::nullopt); }), "");
            // Refused even at level 0, where nothing would be weakened: the value False is itself
            // the reason.
            EXPECT_EQ(refusal([&] { set(false); }), WEAKENED);
            EXPECT_EQ(refusal([&] { set(true, c, true); }), COMBINED);
            EXPECT_EQ(state(), "default 0 config 0 p:0-/- q:0-/- r:closed/-");
            set(std::nullopt, c, true);
            set(std::nullopt, c, true);
            // There is no matching check for false before the first use, because an earlier test
            // in the same process may already have set the flag.
            EXPECT_TRUE(Settings::hasRestrictedAccessEverBeenUsed());
            // Setting c twice is accepted. Nothing stands after the slashes because a global
            // request stores no context for single prefixes.
            EXPECT_EQ(state(), "default 1 config 0 p:1c/- q:1c/- r:closed/-");
            const auto before = state();
            EXPECT_EQ(refusal([&] { set(std::nullopt, d, true); }), REPLACED);
            // The same empty request passed at level 0. It asks for level 0, which is now lower
            // than the current level 1.
            EXPECT_EQ(refusal([&] { set(std::nullopt); }), WEAKENED);
            EXPECT_EQ(refusal([&] { set(std::nullopt, Py_None, true); }), WEAKENED);
            EXPECT_EQ(state(), before);
            // Static: the configuration says so and every open fixture is static,
            // keeping no context.
            set(true, Py_None, true);
            // Static differs from the context level in two ways here: the configuration flag turns
            // to 1 and the fixtures' contexts are gone.
            EXPECT_EQ(state(), "default 2 config 1 p:2-/- q:2-/- r:closed/-");
            EXPECT_EQ(refusal([&] { set(std::nullopt, c, true); }), STATIC_TO_CONTEXT);
            EXPECT_EQ(refusal([&] { set(false); }), WEAKENED);
            // Asking for static again goes from 2 to 2 and is no change.
            EXPECT_EQ(refusal([&] { set(true); }), "");
            // A prefix opened now starts static.
            open("r");
            EXPECT_EQ(levelOf("r"), "2-");
        }

        TEST_F(RestrictedWorkspaceTest, PrefixRequests)
        {
            open("p");
            // Not open: restricted=False fails on the level first, anything else on the name.
            EXPECT_EQ(refusal([&] { set(false, nullptr, false, "q"); }), WEAKENED);
            EXPECT_EQ(refusal([&] { set(true, nullptr, false, "q"); }), "Prefix is not open: q\n");
            // The message repeats the name as the caller wrote it, leading slash included.
            EXPECT_EQ(refusal([&] { set(std::nullopt, c, true, "/q"); }), "Prefix is not open: /q\n");
            // Its own context for p, the default one for the others.
            set(std::nullopt, d, true, "p");
            set(std::nullopt, c, true);
            // Opened after the default was set, so q takes c from the callback at opening and not
            // from the request itself.
            open("q");
            EXPECT_EQ(state(), "default 1 config 0 p:1d/d q:1c/- r:closed/-");
            const auto before = state();
            // c is the workspace's default, yet p refuses it: the comparison is with p's own
            // context d.
            EXPECT_EQ(refusal([&] { set(std::nullopt, c, true, "p"); }), REPLACED);
            EXPECT_EQ(refusal([&] { set(std::nullopt, d, true, "q"); }), REPLACED);
            // An explicit None asks for level 0, so the refusal is about weakening and not about
            // replacing.
            EXPECT_EQ(refusal([&] { set(std::nullopt, Py_None, true, "p"); }), WEAKENED);
            EXPECT_EQ(state(), before);
            // Static for p alone drops its own context.
            set(true, nullptr, false, "p");
            // Both the fixture's context and the stored one are gone for p, while the default, the
            // configuration and q are as before.
            EXPECT_EQ(state(), "default 1 config 0 p:2-/- q:1c/- r:closed/-");
            EXPECT_EQ(refusal([&] { set(std::nullopt, d, true, "p"); }), STATIC_TO_CONTEXT);
            // A global switch to static leaves per-prefix contexts stored, unused.
            open("r", std::nullopt, d, true);
            set(true);
            // The d after r's slash is still stored, but r's fixture is at level 2 and holds no
            // context.
            EXPECT_EQ(state(), "default 2 config 1 p:2-/- q:2-/- r:2-/d");
        }

        TEST_F(RestrictedWorkspaceTest, OpeningWithAContext)
        {
            set(std::nullopt, c, true);
            // A prefix seen for the first time may take a context of its own.
            open("p", std::nullopt, d, true);
            // The given context wins over the default c because p was not open before.
            EXPECT_EQ(levelOf("p"), "1d");
            open("q");
            EXPECT_EQ(levelOf("q"), "1c");
            const auto before = state();
            // p is already open here, so newly_opened is false and another context counts as a
            // replacement, even the default one.
            EXPECT_EQ(refusal([&] { open("p", std::nullopt, c, true); }), REPLACED);
            EXPECT_EQ(refusal([&] { open("p", std::nullopt, Py_None, true); }), WEAKENED);
            EXPECT_EQ(refusal([&] { open("q", false); }), WEAKENED);
            EXPECT_EQ(state(), before);
            // Opening an open prefix with the context it already has must not throw.
            open("p", std::nullopt, d, true);
            // restricted=True ignores the context.
            open("r", true, c, true);
            EXPECT_EQ(levelOf("r"), "2-");
            // r never stored c, and even the context named in its own opening is refused once the
            // prefix is static.
            EXPECT_EQ(refusal([&] { open("r", std::nullopt, c, true); }), STATIC_TO_CONTEXT);
            EXPECT_EQ(refusal([&] { open("r", std::nullopt, Py_None, true); }), WEAKENED);
            EXPECT_EQ(levelOf("r"), "2-");
        }

        // Closing a prefix forgets nothing: opened again it is what it was, and it is
        // checked as if it had stayed open.
        TEST_F(RestrictedWorkspaceTest, AReopenedPrefixGetsItsLevelBack)
        {
            open("p", std::nullopt, c, true);
            // p is left at the context level and q at the static one, so both kinds of memory are
            // tested after the close.
            open("q");
            set(true, nullptr, false, "q");
            close("p");
            close("q");
            // p's context is still visible in the manager. A closed prefix prints no level, so q's
            // static level shows only through the refusals below and the "2-" after reopening.
            EXPECT_EQ(state(), "default 0 config 0 p:closed/c q:closed/- r:closed/-");
            const auto before = state();
            EXPECT_EQ(refusal([&] { open("q", false); }), WEAKENED);
            EXPECT_EQ(refusal([&] { open("q", std::nullopt, c, true); }), STATIC_TO_CONTEXT);
            EXPECT_EQ(refusal([&] { open("p", false); }), WEAKENED);
            EXPECT_EQ(refusal([&] { open("p", std::nullopt, d, true); }), REPLACED);
            EXPECT_EQ(refusal([&] { open("p", std::nullopt, Py_None, true); }), WEAKENED);
            // Equal snapshots also show that none of the five refused opens left its prefix open.
            EXPECT_EQ(state(), before);
            // Neither open names a restriction, so the levels expected next can come only from
            // what was remembered.
            open("p");
            open("q");
            EXPECT_EQ(state(), "default 0 config 0 p:1c/c q:2-/- r:closed/-");
            // Reopened with the same context it stays as it is.
            close("p");
            open("p", std::nullopt, c, true);
            EXPECT_EQ(levelOf("p"), "1c");
        }

        TEST_F(RestrictedWorkspaceTest, UnderAStaticDefaultANewPrefixCannotStartUnrestricted)
        {
            // Opening a new prefix with False is accepted at default level 0, unlike set(false),
            // which is refused at every level.
            EXPECT_EQ(refusal([&] { open("p", false); }), "");
            EXPECT_EQ(levelOf("p"), "0-");
            set(true);
            EXPECT_EQ(refusal([&] { open("q", false); }), WEAKENED);
            // The prefix is still closed, so the refusal came before the workspace opened
            // anything.
            EXPECT_EQ(levelOf("q"), "closed");
            open("q");
            EXPECT_EQ(levelOf("q"), "2-");
        }

        TEST_F(RestrictedWorkspaceTest, ClearForgetsEveryContextAndLevel)
        {
            // Taken before the manager sees c, so the count includes the test's own reference and
            // must come back to exactly this value.
            const Py_ssize_t refs = Py_REFCNT(c);
            set(std::nullopt, c, true);
            open("p", std::nullopt, c, true);
            open("q");
            set(true, nullptr, false, "q");
            // The fixtures are closed first, since an open one would still hold its reference to
            // the context after the clear.
            close("p");
            close("q");
            m_manager.clear();
            // Only the workspace's default flag remains, which the close of the
            // whole workspace takes away; a fixture holds no context once closed.
            EXPECT_EQ(Py_REFCNT(c), refs);
            EXPECT_EQ(m_manager.getPrefixContext("p"), nullptr);
            // Takes the place of closing the whole workspace: without a default, a new prefix
            // starts at level 0 again.
            m_manager.setDefaultContext(*m_workspace, nullptr);
            // q was static before the clear, and its remembered level would refuse this.
            // Acceptance shows that the level is forgotten.
            EXPECT_EQ(refusal([&] { open("q", false); }), "");
            EXPECT_EQ(levelOf("q"), "0-");
        }

        class FixtureRestrictedContextTest : public RestrictedWorkspaceTest
        {
        };

        TEST_F(FixtureRestrictedContextTest, OneResourceHoldsOneReference)
        {
            open("p");
            auto f = fixture("p");
            // Counted after the open, so that only the calls below can move it.
            const Py_ssize_t refs_c = Py_REFCNT(c);
            // The return value tells whether the fixture is restricted by a context afterwards:
            // true for an object, false for None or null.
            EXPECT_TRUE(setFixtureRestrictedContext(*f, c));
            EXPECT_TRUE(f->isRestrictedCtx());
            EXPECT_EQ(contextOf(*f), c);
            EXPECT_TRUE(setFixtureRestrictedContext(*f, d));
            EXPECT_TRUE(setFixtureRestrictedContext(*f, d));
            EXPECT_EQ(contextOf(*f), d);
            // Replacing c by d gives back the reference taken for c, so the count is where it
            // started.
            EXPECT_EQ(Py_REFCNT(c), refs_c);
            const Py_ssize_t refs_d = Py_REFCNT(d);
            EXPECT_FALSE(setFixtureRestrictedContext(*f, Py_None));
            EXPECT_FALSE(f->isRestrictedCtx());
            EXPECT_EQ(contextOf(*f), nullptr);
            // refs_d includes the reference held by the fixture, and clearing the context gives up
            // exactly that one.
            EXPECT_EQ(Py_REFCNT(d), refs_d - 1);
            EXPECT_FALSE(setFixtureRestrictedContext(*f, nullptr));
            // The resource stays in place and holds null instead of being removed, and the
            // repeated calls have not added a second one.
            EXPECT_EQ(f->m_resource_manager.count(typeid(RestrictedContextResource)), 1u);
        }

        // Until restricted access is first used in the process no instance is
        // restricted, whatever its fixture's flags say. In a fresh process: the
        // flag is process-wide, and importing the module records its memo handlers.
        TEST(RestrictedUseFlagTest, NothingIsRestrictedBeforeTheFirstUse)
        {
            // This style runs the test binary again for the child instead of continuing in a fork,
            // so the child has no interpreter left over from earlier tests.
            GTEST_FLAG_SET(death_test_style, "threadsafe");
            // A writable array and not a literal, because mkdtemp replaces the X characters in
            // place.
            char name[] = "/tmp/tvx-restricted-XXXXXX";
            const std::string root = mkdtemp(name);
            // The child gathers its results in ok and reports them as exit code 0 or 1, since a
            // failed expectation inside it would not reach the parent. LIMIT is read twice with
            // the fixture's flag already set: the first read gives 5, the second, after
            // markRestrictedAccessUsed, must raise AttributeError.
            EXPECT_EXIT(
                {
                    test::startEmbeddedPython();
                    bool ok = test::runPython(("import tarvex\n"
                                               "tarvex._init(path='" + root + "')\n"
                                               "tarvex.open('p')\n"
                                               "class _C:\n"
                                               "    LIMIT = 5\n"
                                               "c = tarvex._wrap_memo_type(_C)()\n")
                                                  .c_str());
                    ok = ok && !Settings::hasRestrictedAccessEverBeenUsed();
                    PyGILState_STATE gil = PyGILState_Ensure();
                    PyToolkit::m_py_workspace.getWorkspace().getCurrentFixture()->setRestricted(true);
                    PyGILState_Release(gil);
                    ok = ok && test::runPython("assert c.LIMIT == 5\n");
                    Settings::markRestrictedAccessUsed();
                    ok = ok && test::runPython("try:\n"
                                               "    c.LIMIT\n"
                                               "except AttributeError as e:\n"
                                               "    assert str(e) == 'Restricted memo attribute access denied: LIMIT'\n"
                                               "else:\n"
                                               "    raise AssertionError('not restricted')\n"
                                               "tarvex.close()\n");
                    std::_Exit(ok ? 0 : 1);
                },
                ::testing::ExitedWithCode(0), "");
            std::filesystem::remove_all(root);
        }

    }
}
