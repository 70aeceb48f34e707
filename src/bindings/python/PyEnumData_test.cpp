/*
 * Checks how a declared enum finds its scope and its stored enum as workspaces and prefixes open
 * and close. The tests pair PyEnumData with a test workspace and compare its answers with those of
 * the enum factory, or with the fixture that the members' Python values live in. Each test starts
 * without a workspace, and the order in which it declares the enum and opens, commits and closes
 * prefixes is what it examines.
 */
#include <gtest/gtest.h>

#include <Python.h>

#include <memory>
#include <string>

#include "bindings/python/PyEnumData.hpp"
#include "bindings/python/PyFixtureLookup.hpp"
#include "bindings/python/PyToolkit.hpp"
#include "bindings/python/PyTypeManager.hpp"
#include "bindings/python/PyWorkspace.hpp"
#include "bindings/python/types/PyEnumType.hpp"
#include "core/exception/Exceptions.hpp"
#include "object_model/enum/Enum.hpp"
#include "object_model/enum/EnumDef.hpp"
#include "object_model/enum/EnumFactory.hpp"
#include "support/EnumWorkspace.hpp"
#include "support/PyEval.hpp"
#include "support/expect_throw.hpp"
#include "workspace/Fixture.hpp"
#include "workspace/PrefixName.hpp"

namespace tvx::python
{
    namespace
    {

        using object_model::EnumFactory;
        using object_model::EnumFullDef;

        // Has no prefix of its own: the tests give the scope as the second argument of PyEnumData,
        // so one definition serves them all.
        const EnumFullDef COLOR("Color", "", {"RED", "GREEN"}, nullptr);
        // Stops just before the prefix name, so a test adds its own ending, such as null and the
        // closing brace.
        const std::string PRINTED = "EnumTypeDef {Color, module_name: , values: [RED, GREEN], type_id: null, prefix_name: ";

        EnumFactory &factoryOf(const swine_ptr<Fixture> &fixture)
        {
            return fixture->m_resource_manager.select<EnumFactory>();
        }

        // The fixture the Python value of the member lives in.
        swine_ptr<Fixture> fixtureOfValue(const std::shared_ptr<object_model::Enum> &enum_, const char *name)
        {
            // The temporary returned by getLangValue lives to the end of the full expression, so
            // the raw pointer stays valid during the lookup.
            return getFixtureOf(enum_->getLangValue(name).get());
        }

        class PyEnumDataTest : public test::LockedPythonTest
        {
        protected:
            void SetUp() override
            {
                test::LockedPythonTest::SetUp();
                PyToolkit::getTypeManager();
                // A workspace left open by an earlier test would let scopes resolve that must stay
                // unresolved here.
                ASSERT_FALSE(PyToolkit::m_py_workspace.hasWorkspace());
            }
        };

        TEST_F(PyEnumDataTest, ValueNamesAreExact)
        {
            PyEnumData data(COLOR, nullptr);
            EXPECT_EQ(data.size(), 2u);
            EXPECT_EQ(data.getValueDefs(), COLOR.m_values);
            EXPECT_TRUE(data.hasValue("RED"));
            EXPECT_TRUE(data.hasValue("GREEN"));
            // Differences in case, a space on either side, the empty name and an unknown name must
            // all fail to match.
            for (const char *name : {"red", " RED", "RED ", "", "BLUE"}) {
                EXPECT_FALSE(data.hasValue(name)) << '"' << name << '"';
            }
            EXPECT_EQ(getEnumKeyVariant(data, 1), "enum:Color.pkg:");
            EXPECT_EQ(getEnumKeyVariant(data, 0), std::nullopt);
        }

        TEST_F(PyEnumDataTest, WithoutAWorkspace)
        {
            PyEnumData named(COLOR, "p");
            EXPECT_EQ(named.getEnumTypeDef()->getPrefixName(), "p");
            EXPECT_FALSE(named.exists());
            // The same unresolved scope gives 0 here and an exception from getFixtureUUID below.
            EXPECT_EQ(named.tryGetFixtureUUID(), 0u);
            const std::string unresolved = "Prefix does not exist or unable to open: p\n";
            EXPECT_EQ(test::descOf<PrefixNotFoundException>([&] { named.getFixtureUUID(); }), unresolved);
            EXPECT_EQ(test::descOf<PrefixNotFoundException>([&] { named.get(); }), unresolved);
            EXPECT_EQ(test::descOf<PrefixNotFoundException>([&] { named.create(); }), unresolved);

            PyEnumData unscoped(COLOR, nullptr);
            EXPECT_FALSE(unscoped.exists());
            EXPECT_EQ(unscoped.tryGetFixtureUUID(), 0u);
            EXPECT_EQ(test::descOf<InputException>([&] { unscoped.getFixtureUUID(); }),
                      "Unable to resolve the scope of: " + PRINTED + "null}\n");
            EXPECT_EQ(test::descOf<InputException>([&] { unscoped.get(); }),
                      "Unable to resolve the scope of: " + PRINTED + "null}\n");
            // That the call throws is checked above, so this block only looks at the place the
            // exception reports.
            try {
                unscoped.getFixtureUUID();
            } catch (const InputException &e) {
                EXPECT_EQ(e.getFile(), "bindings/python/types/PyEnumType");
                EXPECT_EQ(e.getFunction(), "getFixtureUUID");
            }
        }

        TEST_F(PyEnumDataTest, AScopeNamedBeforeTheWorkspaceResolvesOnceOneExists)
        {
            // Declared before the workspace on purpose: the constructor finds none and leaves the
            // scope empty, and the call after the prefix is opened resolves it.
            PyEnumData named(COLOR, "p");
            test::EnumWorkspace ws;
            auto p = ws.open("p");
            factoryOf(p).getOrCreateEnum(COLOR);
            EXPECT_EQ(named.tryGetFixtureUUID(), p->getUUID());
            EXPECT_TRUE(named.exists());
            EXPECT_EQ(named.get(), factoryOf(p).tryGetExistingEnum(COLOR, nullptr));
        }

        TEST_F(PyEnumDataTest, AnExistingPrefixThatIsNotOpenIsOpenedReadOnly)
        {
            test::EnumWorkspace ws;
            // Kept outside the block, since the fixture pointer is released at its end, before the
            // prefix is closed.
            std::uint64_t uuid = 0;
            {
                auto p = ws.open("p");
                uuid = p->getUUID();
                factoryOf(p).getOrCreateEnum(COLOR);
                ws.commit();
            }
            ws.close("p");
            // Makes sure the prefix is not open, so that finding it after the next declaration
            // shows the constructor opened it.
            ASSERT_FALSE(ws.workspace().tryFindFixture(PrefixName("p")));

            PyEnumData named(COLOR, "p");
            auto opened = ws.workspace().tryFindFixture(PrefixName("p"));
            ASSERT_TRUE(opened);
            EXPECT_EQ(opened->getAccessType(), AccessType::READ_ONLY);
            EXPECT_EQ(named.getFixtureUUID(), uuid);
            EXPECT_TRUE(named.exists());
            EXPECT_EQ(named.get()->getEnumDef(), COLOR);
            // Read-only: nothing to create, the existing enum is found.
            EXPECT_EQ(named.tryCreate(), named.get());
        }

        TEST_F(PyEnumDataTest, APrefixWithoutAFileLeavesTheScopeUnresolved)
        {
            test::EnumWorkspace ws;
            // An open prefix of another name must not stand in for the missing one.
            ws.open("other");
            PyEnumData named(COLOR, "nope");
            EXPECT_FALSE(ws.workspace().tryFindFixture(PrefixName("nope")));
            EXPECT_FALSE(named.exists());
            EXPECT_EQ(named.tryGetFixtureUUID(), 0u);
            EXPECT_EQ(test::descOf<PrefixNotFoundException>([&] { named.tryCreate(); }),
                      "Prefix does not exist or unable to open: nope\n");
        }

        TEST_F(PyEnumDataTest, WithoutAPrefixTheScopeFollowsTheCurrentPrefix)
        {
            test::EnumWorkspace ws;
            PyEnumData data(COLOR, nullptr);
            // Without a prefix name the scope is 0, so the workspace is asked for its current
            // prefix and its own error comes through.
            EXPECT_EQ(test::descOf<InternalException>([&] { data.getFixtureUUID(); }),
                      "tarvex: no default prefix exists\n");
            auto a = ws.open("a");
            const auto in_a = data.create();
            EXPECT_EQ(data.getFixtureUUID(), a->getUUID());
            auto b = ws.open("b");
            // The enum made in prefix a is cached under the UUID of a, so it is not taken for one
            // of b, which is current now.
            EXPECT_FALSE(data.exists());
            const auto in_b = data.create();
            EXPECT_NE(in_a, in_b);
            EXPECT_EQ(fixtureOfValue(in_b, "RED"), b);
            // Opening a again makes it current. The lookup then gives the enum first made there,
            // and the same goes for b below.
            ws.open("a");
            EXPECT_EQ(data.get(), in_a);
            EXPECT_EQ(fixtureOfValue(data.get(), "GREEN"), a);
            ws.open("b");
            EXPECT_EQ(data.get(), in_b);
        }

        TEST_F(PyEnumDataTest, GetMakesEveryMembersValueOnce)
        {
            test::EnumWorkspace ws;
            auto a = ws.open("a");
            // Created through the factory, not through data, so get has to find an enum that it
            // has not cached.
            const auto stored = factoryOf(a).getOrCreateEnum(COLOR);
            PyEnumData data(COLOR, nullptr);
            const auto got = data.get();
            // The same pointer, not just an equal definition: get hands out the enum that the
            // factory holds.
            ASSERT_EQ(got, stored);
            for (const char *name : {"RED", "GREEN"}) {
                py_object value = got->getLangValue(name);
                ASSERT_TRUE(PyEnumValue_Check(value.get())) << name;
                // The enum's cache holds one reference, this test the other.
                EXPECT_EQ(Py_REFCNT(value.get()), 2) << name;
            }
        }

        TEST_F(PyEnumDataTest, AReadOnlyPrefixWithoutTheEnumCannotCreateIt)
        {
            test::EnumWorkspace ws;
            // The prefix has to exist before it can be opened read-only, so it is first opened for
            // writing and committed without the enum.
            ws.open("ro");
            ws.commit();
            ws.close("ro");
            ws.open("ro", AccessType::READ_ONLY);
            PyEnumData data(COLOR, nullptr);
            EXPECT_FALSE(data.exists());
            // The failure to create is a null here; create turns the same null into the exception
            // checked next.
            EXPECT_EQ(data.tryCreate(), nullptr);
            EXPECT_EQ(test::descOf<InputException>([&] { data.create(); }),
                      "Unable to create enum: " + PRINTED + "null}\n");
            // Searches for the start of the message only, leaving the rest of the text unchecked.
            EXPECT_NE(test::descOf<InputException>([&] { data.get(); }).find("Enum not found: "), std::string::npos);
        }

        TEST_F(PyEnumDataTest, CloseForgetsTheScopeAndTheEnums)
        {
            // Declared outside both workspaces, so the same object lives through the change from
            // one to the other.
            PyEnumData named(COLOR, "p");
            std::shared_ptr<object_model::Enum> first;
            {
                test::EnumWorkspace ws;
                auto p = ws.open("p");
                first = named.create();
                EXPECT_EQ(named.getFixtureUUID(), p->getUUID());
                // Closing while the prefix is open loses nothing stored: the following get
                // resolves the name again and asks the factory.
                named.close();
                // Resolved and fetched again: the factory's enum is the same.
                EXPECT_EQ(named.get(), first);
            }
            // Needed a second time, because the get above filled the scope and the cache again.
            named.close();
            first.reset();
            // The next workspace is another root: the scope resolves afresh.
            test::EnumWorkspace next;
            // The new workspace has no prefix p yet. The scope stays empty after this 0, so the
            // same call can succeed once p is open.
            EXPECT_EQ(named.tryGetFixtureUUID(), 0u);
            auto p = next.open("p");
            EXPECT_EQ(named.getFixtureUUID(), p->getUUID());
            // The enum was stored under the first root, so p of this one does not have it.
            EXPECT_FALSE(named.exists());
        }

        TEST_F(PyEnumDataTest, AnEnumCachedBeforeItsPrefixClosedIsFetchedAgainFromTheReopenedPrefix)
        {
            test::EnumWorkspace ws;
            PyEnumData data(COLOR, "p");
            {
                // The block releases the test's own pointers before the prefix closes, while data
                // still has the old enum in its cache.
                auto p = ws.open("p");
                const auto before = data.create();
                ASSERT_TRUE(before);
                EXPECT_EQ(fixtureOfValue(before, "RED"), p);
                ws.commit();
            }
            ws.close("p");
            auto reopened = ws.open("p");
            // The cached enum belongs to the closed fixture, so it is dropped here and the answer
            // comes from the factory of the reopened prefix.
            EXPECT_TRUE(data.exists());
            const auto after = data.get();
            ASSERT_TRUE(after);
            EXPECT_EQ(after->getFixture(), reopened);
            // Its values belong to the open fixture, not to the closed one.
            EXPECT_EQ(fixtureOfValue(after, "RED"), reopened);
            // Creating now finds the enum that get has just cached, so both calls return the same
            // pointer.
            EXPECT_EQ(data.tryCreate(), after);
        }

    }
}
