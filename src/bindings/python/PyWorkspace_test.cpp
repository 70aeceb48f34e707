/*
 * Exercises the static workspace holder in PyToolkit: installing a workspace and config, reading
 * them back, closing, and what closing releases. The holder outlives each test, so the shared test
 * class closes it in teardown to keep one test's workspace out of the next. Two exit tests leave a
 * workspace open in a child process and check that it still ends with code 0. The last group
 * registers memo types with a prefix as scope and follows how that prefix becomes a fixture UUID,
 * which is remembered until the holder closes.
 */
#include <gtest/gtest.h>

#include <Python.h>

#include <memory>

#include "bindings/python/MemoTypeDecoration.hpp"
#include "bindings/python/PyToolkit.hpp"
#include "bindings/python/PyTypeManager.hpp"
#include "bindings/python/PyWorkspace.hpp"
#include "object_model/object/ObjectInitializer.hpp"
#include "support/PyEval.hpp"
#include "support/TempDir.hpp"
#include "support/TestMemoTypes.hpp"
#include "support/expect_throw.hpp"
#include "workspace/Config.hpp"
#include "workspace/Fixture.hpp"
#include "workspace/PrefixName.hpp"
#include "workspace/Workspace.hpp"

namespace tvx::python
{
    namespace
    {

        // The trailing newline is part of the description, and the tests compare the whole string.
        const std::string NOT_INITIALIZED = "tarvex not initialized\n";

        class PyWorkspaceTest : public test::LockedPythonTest
        {
        protected:
            PyWorkspace &holder() { return PyToolkit::m_py_workspace; }

            // Closing comes before the base teardown because it can drop Python references. It
            // also runs after tests that have already closed the holder or never filled it, so
            // closing an empty holder has to work.
            void TearDown() override
            {
                holder().close();
                test::LockedPythonTest::TearDown();
            }

            // Every call makes a separate workspace over the same temporary directory, so a prefix
            // created through one can be found again through a later one.
            std::shared_ptr<Workspace> makeWorkspace()
            {
                return std::make_shared<Workspace>(m_dir.path().string(), std::nullopt, std::nullopt, std::nullopt,
                                                   std::nullopt,
                                                   [](swine_ptr<Fixture> &, bool, bool, bool) {});
            }

            std::shared_ptr<Config> makeConfig() { return std::make_shared<Config>(test::PyRef(PyDict_New())); }

            // As a member it is destroyed after TearDown, so the directory outlasts the holder's
            // use of it.
            test::TempDir m_dir {"tvx-pyworkspace"};
        };

        TEST_F(PyWorkspaceTest, WithoutAWorkspaceTheAccessorsFail)
        {
            EXPECT_FALSE(holder().hasWorkspace());
            EXPECT_EQ(test::descOf<InternalException>([&] { holder().getWorkspace(); }), NOT_INITIALIZED);
            EXPECT_EQ(test::descOf<InternalException>([&] { holder().getWorkspaceSharedPtr(); }), NOT_INITIALIZED);
            EXPECT_EQ(test::descOf<InternalException>([&] { holder().getConfig(); }), NOT_INITIALIZED);
            // A configuration held without a workspace is not handed out either.
            holder().setWorkspace(nullptr, makeConfig());
            EXPECT_EQ(test::descOf<InternalException>([&] { holder().getConfig(); }), NOT_INITIALIZED);
        }

        TEST_F(PyWorkspaceTest, OneWorkspaceUntilClose)
        {
            auto workspace = makeWorkspace();
            auto config = makeConfig();
            holder().setWorkspace(workspace, config);
            EXPECT_TRUE(holder().hasWorkspace());
            EXPECT_EQ(&holder().getWorkspace(), workspace.get());
            EXPECT_EQ(holder().getWorkspaceSharedPtr(), workspace);
            EXPECT_EQ(holder().getConfig(), config);
            // A second workspace is refused while one is set, and the next check makes sure the
            // refused call left the first in place.
            EXPECT_EQ(test::descOf<InternalException>([&] { holder().setWorkspace(makeWorkspace(), makeConfig()); }),
                      "tarvex already initialized\n");
            EXPECT_EQ(&holder().getWorkspace(), workspace.get());
            holder().close();
            EXPECT_FALSE(holder().hasWorkspace());
            // The local variable accounts for the one remaining owner, so a count of 1 shows that
            // close gave up the holder's share.
            EXPECT_EQ(workspace.use_count(), 1);
            EXPECT_EQ(config.use_count(), 1);
            // The holder can be filled again after a close, and a null config is accepted along
            // with a real workspace.
            holder().setWorkspace(makeWorkspace(), nullptr);
            EXPECT_TRUE(holder().hasWorkspace());
        }

        // The initializer pool is a global of its own, so close has to empty it even when no
        // workspace is set. The second pass of the loop covers that case.
        TEST_F(PyWorkspaceTest, CloseEmptiesTheInitializerPool)
        {
            auto &pool = object_model::InitManager::instance;
            // Only the addresses matter here: they stand in for two distinct memo instances.
            static int instances[2];
            for (const bool with_workspace : {true, false}) {
                SCOPED_TRACE(with_workspace);
                if (with_workspace) {
                    holder().setWorkspace(makeWorkspace(), makeConfig());
                }
                py_object held(PyUnicode_FromString("held"));
                // The baseline is taken before the pool sees the object. Any reference the
                // initializer takes must be returned by close for the count to match again.
                const auto refs = Py_REFCNT(held.get());
                pool.addInitializerFor<object_model::ImmutableObjectInitializer>(&instances[0],
                                                                                 object_model::ClassResolver())
                    .setObject({1, 0}, object_model::StorageClass::STRING_REF, 0, held, 0);
                // This second initializer is given no object, so close meets both a filled and an
                // unfilled one.
                pool.addInitializerFor<object_model::ObjectInitializer>(&instances[1], object_model::ClassResolver());
                holder().close();
                EXPECT_EQ(pool.getActiveCount(), 0u);
                EXPECT_EQ(pool.getCreatedCount(), 0u);
                EXPECT_EQ(pool.getSlotCount(), 0u);
                EXPECT_EQ(Py_REFCNT(held.get()), refs);
            }
        }

        TEST_F(PyWorkspaceTest, TheEffectiveContextIsTheManagers)
        {
            auto workspace = makeWorkspace();
            holder().setWorkspace(workspace, makeConfig());
            workspace->open(PrefixName("ctx-p"), AccessType::READ_WRITE);
            auto fixture = workspace->tryFindFixture(PrefixName("ctx-p"));
            // The fixture is opened before any default context exists, so the first answer is
            // null. Setting the default afterwards must show up for the same, already open
            // fixture.
            EXPECT_EQ(holder().getEffectiveRestrictedContext(*fixture), nullptr);
            test::PyRef context(test::pyEval("object()"));
            holder().getRestrictedContextManager().setDefaultContext(*workspace, context);
            EXPECT_EQ(holder().getEffectiveRestrictedContext(*fixture), context.get());
        }

        // A child that leaves its workspace to the holder's destructor, with the
        // interpreter running (its lock free, as the test binary leaves it) or gone;
        // the prefix written before is still there for the parent.
        void exitWithOpenWorkspace(const std::string &root, bool finalise)
        {
            test::startEmbeddedPython();
            PyGILState_STATE gil = PyGILState_Ensure();
            auto workspace = std::make_shared<Workspace>(root, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                                                         [](swine_ptr<Fixture> &, bool, bool, bool) {});
            PyToolkit::m_py_workspace.setWorkspace(workspace, std::make_shared<Config>(test::PyRef(PyDict_New())));
            workspace->open(PrefixName("left-open"), AccessType::READ_WRITE);
            test::PyRef context(test::pyEval("object()"));
            PyToolkit::m_py_workspace.getRestrictedContextManager().setDefaultContext(*workspace, context);
            // From here the holder is the only owner, which leaves the workspace's destruction to
            // the holder's own destructor.
            workspace.reset();
            // The lock must be given up before exit, so that the destructor runs on a thread that
            // does not hold it.
            PyGILState_Release(gil);
            if (finalise) {
                test::stopEmbeddedPython();
            }
            // std::exit runs the destructors of static objects, including the holder, but not
            // those of locals, so the reference in context is not dropped here.
            std::exit(0);
        }

        void expectCleanExit(bool finalise)
        {
            // In this style the child is a fresh run of the test binary that repeats the test up
            // to the exit statement. It therefore starts Python here and again in
            // exitWithOpenWorkspace, so a repeated start must be harmless.
            GTEST_FLAG_SET(death_test_style, "threadsafe");
            // The prefix lock needs the interpreter, here and in the child.
            test::startEmbeddedPython();
            test::TempDir dir("tvx-pyworkspace-exit");
            // A crash in the holder's destructor would end the child by a signal or another code,
            // and the check would fail.
            EXPECT_EXIT(exitWithOpenWorkspace(dir.path().string(), finalise), ::testing::ExitedWithCode(0), "");
            Workspace workspace(dir.path().string(), std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                                [](swine_ptr<Fixture> &, bool, bool, bool) {});
            // Its lock went with the child.
            workspace.open(PrefixName("left-open"), AccessType::READ_WRITE);
            workspace.close(false, nullptr);
        }

        TEST(PyWorkspaceExitTest, AnExitWithoutCloseEndsCleanly) { expectCleanExit(false); }

        TEST(PyWorkspaceExitTest, AnExitAfterFinalisationEndsCleanly) { expectCleanExit(true); }

        class MemoTypeScopeTest : public PyWorkspaceTest
        {
        protected:
            // A new memo type registered with its decoration; the type manager keeps it.
            PyTypeObject *registerType(const char *name, const char *prefix)
            {
                PyTypeObject *type = test::makeTestMemoType(name, test::TestMemoKind::MUTABLE);
                PyToolkit::getTypeManager().addMemoType(
                    type, nullptr, MemoTypeDecoration(nullptr, prefix, nullptr, nullptr, {}, {}, nullptr, {}));
                // This drops the creation reference, so callers get a borrowed pointer and must
                // not release it.
                Py_DECREF(type);
                return type;
            }

            // Looks only among the prefixes already open and opens nothing itself. A workspace
            // must be set, otherwise getWorkspace throws.
            bool isOpen(const char *prefix)
            {
                return static_cast<bool>(holder().getWorkspace().tryFindFixture(PrefixName(prefix)));
            }
        };

        TEST_F(MemoTypeScopeTest, AScopeResolvesOnceAndAgainAfterClose)
        {
            PyTypeObject *type = registerType("scopemod.Scoped", "/scoped-pfx");
            auto workspace = makeWorkspace();
            holder().setWorkspace(workspace, makeConfig());
            // The toolkit asks read-only: a prefix that does not exist is not made.
            EXPECT_EQ(test::descOf<InputException>([&] { PyToolkit::getFixtureUUID(type); }),
                      "Prefix: scoped-pfx not found\n");
            // The failed lookup above must not be remembered: once the prefix exists, the same
            // type resolves.
            workspace->open(PrefixName("scoped-pfx"), AccessType::READ_WRITE);
            const std::uint64_t uuid = workspace->tryFindFixture(PrefixName("scoped-pfx"))->getUUID();
            EXPECT_EQ(PyToolkit::getFixtureUUID(type), uuid);
            // Resolved: the closed prefix is not opened again.
            workspace->close(PrefixName("scoped-pfx"));
            EXPECT_EQ(PyToolkit::getFixtureUUID(type), uuid);
            EXPECT_FALSE(isOpen("scoped-pfx"));
            holder().close();
            // The test's own reference has to go too, so that the old workspace is gone before
            // another is made over the same directory.
            workspace.reset();
            // Forgotten with the workspace: asked of the next one, which opens it.
            EXPECT_EQ(test::descOf<InternalException>([&] { PyToolkit::getFixtureUUID(type); }), NOT_INITIALIZED);
            holder().setWorkspace(makeWorkspace(), makeConfig());
            // The UUID matches the earlier one because the new workspace reads the same prefix
            // from the same directory.
            EXPECT_EQ(PyToolkit::getFixtureUUID(type), uuid);
            EXPECT_TRUE(isOpen("scoped-pfx"));
            EXPECT_EQ(holder().getWorkspace().tryFindFixture(PrefixName("scoped-pfx"))->getAccessType(),
                      AccessType::READ_ONLY);
        }

        // No workspace is set here, and a scoped type would throw in that state. These three cases
        // give 0 instead: a null prefix, a type that is not a memo type, and a memo type never
        // registered.
        TEST_F(MemoTypeScopeTest, UnscopedTypesAndOtherTypesNeedNoWorkspace)
        {
            PyTypeObject *type = registerType("scopemod.Unscoped", nullptr);
            EXPECT_EQ(PyToolkit::getFixtureUUID(type), 0u);
            EXPECT_EQ(PyToolkit::getFixtureUUID(&PyLong_Type), 0u);
            PyTypeObject *unregistered = test::makeTestMemoType("scopemod.Unregistered", test::TestMemoKind::MUTABLE);
            EXPECT_EQ(PyToolkit::getFixtureUUID(unregistered), 0u);
            Py_DECREF(unregistered);
        }

        TEST_F(MemoTypeScopeTest, TheDecorationOpensItsScopeForWritingByDefault)
        {
            PyTypeObject *type = registerType("scopemod.Writer", "writer-pfx");
            holder().setWorkspace(makeWorkspace(), makeConfig());
            auto &decoration = MemoTypeDecoration::get(type);
            // Called without an access type, the decoration creates the missing prefix, unlike the
            // toolkit's lookup, which reports it as not found.
            const std::uint64_t uuid = decoration.getFixtureUUID();
            ASSERT_TRUE(isOpen("writer-pfx"));
            auto fixture = holder().getWorkspace().tryFindFixture(PrefixName("writer-pfx"));
            EXPECT_EQ(fixture->getUUID(), uuid);
            EXPECT_EQ(fixture->getAccessType(), AccessType::READ_WRITE);
            decoration.close();
            // Asked again after its close, now read-only, the decoration must give the same UUID
            // while the prefix is still open for writing.
            EXPECT_EQ(decoration.getFixtureUUID(AccessType::READ_ONLY), uuid);
        }

    }
}
