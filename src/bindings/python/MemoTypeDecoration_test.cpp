/*
 * Tests the decoration on its own and then through the type manager that stores it. The first
 * fixture defines small Python functions once per suite and builds decorations from them to check
 * prefixes, migrations, moves and dynamic prefix calls. The second registers freshly made test
 * types with the manager and checks lookup by name, fallbacks for unregistered types, the memo
 * base type and the cache of embedded view types.
 */
#include <gtest/gtest.h>

#include <Python.h>

#include <string>
#include <vector>

#include "bindings/python/MemoTypeDecoration.hpp"
#include "bindings/python/PyExceptions.hpp"
#include "bindings/python/PyToolkit.hpp"
#include "bindings/python/PyTypeManager.hpp"
#include "support/PyEval.hpp"
#include "support/TestMemoTypes.hpp"
#include "support/expect_throw.hpp"

namespace tvx::python
{
    namespace
    {

        // Tests build their inputs with migration() and make(), whose defaults give an unscoped
        // decoration without migrations or a dynamic prefix.
        class MemoTypeDecorationTest : public test::LockedPythonTest
        {
        protected:
            static void SetUpTestSuite()
            {
                // This static function hides the base class's one, so the base set-up has to be
                // called by hand, and before Python is used.
                test::LockedPythonTest::SetUpTestSuite();
                // The suite set-up takes the interpreter lock itself for the exec and gives it
                // back afterwards.
                PyGILState_STATE gil = PyGILState_Ensure();
                // Later tests fetch these functions by name through pyEval. The prefix functions
                // cover the outcomes of getDynPrefix: None, a string, a raised error and a result
                // that is not a string.
                test::pyExec("import sys\n"
                             "def fill(obj): pass\n"
                             "def none_prefix(*args, **kwargs): return None\n"
                             "def named_prefix(*args, **kwargs): return 'pfx-' + str(args[0]) + kwargs['k']\n"
                             "def raising_prefix(*args, **kwargs): raise KeyError('nope')\n"
                             "def number_prefix(*args, **kwargs): return 5\n");
                PyGILState_Release(gil);
            }

            Migration migration(std::vector<std::string> vars)
            {
                // Every migration made here shares the callable `fill`, so tests tell them apart
                // by their variables.
                return Migration {PyToolkit::ObjectSharedPtr(test::pyEval("fill")), std::move(vars)};
            }

            MemoTypeDecoration make(std::vector<Migration> migrations = {}, const char *prefix = nullptr,
                                    PyObject *dyn_prefix = nullptr, std::vector<std::string> init_vars = {})
            {
                // Module, type id and file name are null, which the constructor accepts; a null
                // dyn_prefix leaves hasDynPrefix() false.
                return MemoTypeDecoration(nullptr, prefix, nullptr, nullptr, std::move(init_vars), {}, dyn_prefix,
                                          std::move(migrations));
            }
        };

        TEST_F(MemoTypeDecorationTest, PrefixNamesAndSettings)
        {
            auto unscoped = make();
            EXPECT_FALSE(unscoped.isScoped());
            EXPECT_FALSE(unscoped.hasMigrations());
            EXPECT_FALSE(unscoped.hasDynPrefix());
            // Leading slashes are stripped from the name, while a name of slashes alone is refused
            // during construction.
            auto scoped = make({}, "//data");
            EXPECT_TRUE(scoped.isScoped());
            EXPECT_EQ(scoped.getPrefixName().get(), "data");
            EXPECT_EQ(test::descOf<InternalException>([&] { make({}, "/"); }), "Invalid prefix name: '/\n");
            // A default-constructed decoration must be readable too: no scope, a null type id and
            // no flags.
            MemoTypeDecoration empty;
            EXPECT_FALSE(empty.isScoped());
            EXPECT_EQ(empty.getTypeID(), nullptr);
            EXPECT_EQ(empty.getFlags().value(), 0);
        }

        TEST_F(MemoTypeDecorationTest, AVariableProducedTwiceIsRefused)
        {
            std::vector<Migration> migrations;
            // The first migration maps a and x; the second then fails on x, the name the message
            // must carry.
            migrations.push_back(migration({"a", "x"}));
            migrations.push_back(migration({"x"}));
            EXPECT_EQ(test::descOf<InternalException>([&] { make(std::move(migrations)); }),
                      "Duplicate migration for variable: x\n");
        }

        TEST_F(MemoTypeDecorationTest, MigrationsOfMissingInitVarsInOrderUntilTheCallbackStops)
        {
            std::vector<Migration> migrations;
            migrations.push_back(migration({"b", "c"}));
            migrations.push_back(migration({"d"}));
            auto decoration = make(std::move(migrations), nullptr, nullptr, {"a", "b", "c", "d"});
            // stop_after is the number of callbacks after which the lambda returns false;
            // first_vars lists the first variable of each migration visited, in order.
            struct Case
            {
                std::unordered_set<std::string> existing;
                int stop_after;
                std::vector<std::string> first_vars;
            };
            // Variable a has no migration and is skipped. In the first row b and c both lead to
            // {b, c}, whose first variable is b, hence b, b, d. In the second b exists but c still
            // reaches that migration. The last row stops after one callback.
            const Case cases[] = {
                {{}, 99, {"b", "b", "d"}},
                {{"b"}, 99, {"b", "d"}},
                {{"a", "b", "c", "d"}, 99, {}},
                {{}, 1, {"b"}},
            };
            for (const auto &c : cases) {
                std::vector<std::string> seen;
                decoration.forAllMigrations(c.existing, [&](Migration &m) {
                    // Only the front variable is recorded, so {b, c} shows up as b even when c led
                    // to it.
                    seen.push_back(m.m_vars.front());
                    return static_cast<int>(seen.size()) < c.stop_after;
                });
                EXPECT_EQ(seen, c.first_vars);
            }
        }

        TEST_F(MemoTypeDecorationTest, MovingRebuildsTheVariableMap)
        {
            std::vector<Migration> first;
            first.push_back(migration({"x"}));
            auto target = make(std::move(first), nullptr, nullptr, {"x"});
            // Its pointer value identifies the source's migration, so the checks below can tell it
            // from the target's old `fill`.
            PyObject *replacement = test::pyEval("lambda obj: None");
            std::vector<Migration> second;
            second.push_back(Migration {PyToolkit::ObjectSharedPtr(replacement), {"x"}});
            auto source = make(std::move(second), nullptr, nullptr, {"x"});
            // Both sides map x. If the target kept its old entry, rebuilding the map would throw
            // for a duplicate or the lookup would find the wrong migration.
            target = std::move(source);
            PyObject *found = nullptr;
            target.forAllMigrations({}, [&](Migration &m) {
                found = m.m_callable.get();
                return true;
            });
            EXPECT_EQ(found, replacement);
            // Move construction is checked after move assignment, on the same migration, so the
            // callable has to survive two moves.
            MemoTypeDecoration moved(std::move(target));
            found = nullptr;
            moved.forAllMigrations({}, [&](Migration &m) {
                found = m.m_callable.get();
                return true;
            });
            EXPECT_EQ(found, replacement);
        }

        TEST_F(MemoTypeDecorationTest, DynamicPrefixes)
        {
            // The arguments reach the callable unchanged: named_prefix joins 'pfx-', str(7) and
            // the keyword 'z' into pfx-7z.
            test::PyRef args(test::pyEval("(7,)")), kwargs(test::pyEval("{'k': 'z'}"));
            struct Case
            {
                const char *function;
                std::string prefix;
                std::string error;
            };
            // An empty error means the call must succeed. The number row fails in the conversion
            // to UTF-8 and not in the callable, so its TypeError comes from the interpreter.
            const Case cases[] = {
                {"none_prefix", "", ""},
                {"named_prefix", "pfx-7z", ""},
                {"raising_prefix", "", "KeyError: 'nope'"},
                {"number_prefix", "", "TypeError: bad argument type for built-in operation"},
            };
            for (const auto &c : cases) {
                test::PyRef function(test::pyEval(c.function));
                auto decoration = make({}, nullptr, function);
                EXPECT_TRUE(decoration.hasDynPrefix());
                if (c.error.empty()) {
                    EXPECT_EQ(decoration.getDynPrefix(args, kwargs), c.prefix);
                } else {
                    EXPECT_THROW(decoration.getDynPrefix(args, kwargs), PyErrorPending);
                }
                // Checked on success too, where no Python error may be left pending.
                EXPECT_EQ(test::pendingError(), c.error);
            }
        }

        // Works on the manager that PyToolkit hands out, the same one the static PyToolkit queries
        // below are expected to consult.
        class PyTypeManagerRegistryTest : public test::LockedPythonTest
        {
        protected:
            PyTypeManager &manager() { return PyToolkit::getTypeManager(); }

            MemoTypeDecoration decoration(const char *prefix = nullptr, std::uint16_t flags = 0,
                                          const char *file_name = nullptr)
            {
                // The flags are passed as a raw number so that combinations can be given directly;
                // the single init var "a" is what getInitVars is compared with.
                return MemoTypeDecoration(nullptr, prefix, nullptr, file_name, {"a"},
                                          FlagSet<MemoOptions>::fromValue(flags), nullptr, {});
            }
        };

        TEST_F(PyTypeManagerRegistryTest, MemoTypesAreFoundByTheirNameVariants)
        {
            test::PyRef type(reinterpret_cast<PyObject *>(
                test::makeTestMemoType("regpkg.mod.Item", test::TestMemoKind::MUTABLE)));
            auto *item = reinterpret_cast<PyTypeObject *>(type.get());
            // 33 is ACCESS_CONTROL (32) plus NO_DEFAULT_TAGS (1), so both flag queries below must
            // be true.
            manager().addMemoType(item, "item-id", decoration("store", 33));
            EXPECT_EQ(manager().findType("item-id"), item);
            // Besides its id, the type is found by a name built from its class and module.
            EXPECT_EQ(manager().findType("cls:Item.pkg:regpkg.mod"), item);
            EXPECT_EQ(manager().findType("nothing"), nullptr);
            EXPECT_STREQ(PyToolkit::getPrefixName(item), "store");
            EXPECT_EQ(PyToolkit::getMemoFlags(item), 33);
            EXPECT_TRUE(PyToolkit::isNoDefaultTags(item));
            EXPECT_TRUE(PyToolkit::isAccessControl(item));
            EXPECT_EQ(PyToolkit::getInitVars(item), std::vector<std::string>{"a"});
            int visits = 0;
            manager().forAllMemoTypes([&](PyTypeObject *t) { visits += t == item; });
            // One type is visited twice in a single walk, so callbacks of forAllMemoTypes have to
            // tolerate repeats.
            EXPECT_EQ(visits, 2);

            // Registered again under the same id: the newer type wins the name.
            test::PyRef newer(reinterpret_cast<PyObject *>(
                test::makeTestMemoType("regpkg.mod.Item", test::TestMemoKind::MUTABLE)));
            auto *newer_type = reinterpret_cast<PyTypeObject *>(newer.get());
            // The second decoration has no prefix, which lets the checks below tell the entries of
            // the two types apart although their names are equal.
            manager().addMemoType(newer_type, "item-id", decoration());
            EXPECT_EQ(manager().findType("item-id"), newer_type);
            EXPECT_EQ(PyToolkit::getPrefixName(newer_type), nullptr);
            // The first type's entry still holds its type.
            EXPECT_STREQ(PyToolkit::getPrefixName(item), "store");
        }

        TEST_F(PyTypeManagerRegistryTest, UnregisteredTypes)
        {
            // Asking for the type id of an unregistered type throws, whereas the flag queries fall
            // back to 0 and false.
            EXPECT_EQ(test::descOf<InputException>([] { PyToolkit::getMemoTypeID(&PyLong_Type); }),
                      "Not a registered memo type: int\n");
            EXPECT_EQ(PyToolkit::getMemoFlags(&PyLong_Type), 0);
            EXPECT_FALSE(PyToolkit::isNoDefaultTags(&PyLong_Type));
            EXPECT_FALSE(PyToolkit::isAccessControl(&PyLong_Type));
            EXPECT_EQ(test::descOf<InputException>([] { PyTypeManager::getNameVariant(&PyLong_Type, nullptr, 4); }),
                      "Invalid type name variant id: 4\n");
        }

        TEST_F(PyTypeManagerRegistryTest, TheMemoBaseTypeJoinsTheStoreTypes)
        {
            // Expects that no base type is registered on entry. The tolerant lookup then gives
            // null, the strict one throws, and the type id is not yet recognised.
            EXPECT_EQ(manager().tryGetMemoBaseType(), nullptr);
            EXPECT_EQ(test::descOf<InternalException>([&] { manager().getMemoBaseType(); }),
                      "MemoBase type not found\n");
            EXPECT_FALSE(manager().istarvexTypeId(bindings::TypeId::MEMO_OBJECT));
            PyTypeObject *base = test::makeTestMemoType("tarvex.MemoBase", test::TestMemoKind::MUTABLE);
            // Registration alone makes the type the memo base; no further call is needed before
            // the checks below.
            manager().addMemoType(base, "tarvex-software/tarvex/MemoBase", decoration());
            EXPECT_TRUE(manager().istarvexTypeId(bindings::TypeId::MEMO_OBJECT));
            EXPECT_TRUE(manager().isMemoBase(base));
            EXPECT_FALSE(manager().isMemoBase(nullptr));
            PyTypeObject *again = manager().getMemoBaseType();
            EXPECT_EQ(again, base);
            // getMemoBaseType hands out a reference of its own, released here separately from the
            // one obtained when the type was made.
            Py_DECREF(again);
            Py_DECREF(base);
        }

        // Factories for getEmbeddedMemoType. makeView builds a new type on each call and ignores
        // its argument.
        PyTypeObject *makeView(PyTypeObject *)
        {
            return test::makeTestMemoType("views.View", test::TestMemoKind::EMBEDDED);
        }
        // Simulates a factory that fails. It also serves as a probe: a non-null answer despite it
        // can only come from a type made earlier.
        PyTypeObject *makeNothing(PyTypeObject *) { return nullptr; }

        TEST_F(PyTypeManagerRegistryTest, EmbeddedViewTypesAreMadeOnceAndDroppedAtClose)
        {
            test::PyRef type(reinterpret_cast<PyObject *>(
                test::makeTestMemoType("views.Frozen", test::TestMemoKind::IMMUTABLE)));
            auto *frozen = reinterpret_cast<PyTypeObject *>(type.get());
            // A type may be registered without an id; the prefix given here is checked again after
            // the close.
            manager().addMemoType(frozen, nullptr, decoration("pfx"));
            // A failed creation is not remembered, as the next call with makeView succeeds.
            EXPECT_EQ(manager().getEmbeddedMemoType(frozen, makeNothing), nullptr);
            PyTypeObject *view_type = manager().getEmbeddedMemoType(frozen, makeView);
            ASSERT_NE(view_type, nullptr);
            // The factory passed here would give null, so getting view_type back shows that the
            // stored type is reused.
            EXPECT_EQ(manager().getEmbeddedMemoType(frozen, makeNothing), view_type);
            // The view type counts as an immutable memo type although its own kind is embedded.
            EXPECT_EQ(manager().tryGetTypeId(view_type), bindings::TypeId::MEMO_IMMUTABLE_OBJECT);
            test::PyRef view(PyObject_CallNoArgs(reinterpret_cast<PyObject *>(view_type)));
            // A view of an immutable object is refused as a reference from another prefix, while
            // None passes without an exception.
            EXPECT_EQ(test::descOf<InputException>([&] { manager().validateForeignObjectReference(view); }),
                      "Embedded immutable object references cannot cross prefixes\n");
            manager().validateForeignObjectReference(Py_None);
            // The view answers as embedded, immutable and a memo object in general, but not as a
            // mutable one.
            EXPECT_TRUE(PyToolkit::isEmbeddedMemoObject(view));
            EXPECT_TRUE(PyToolkit::isMemoImmutableObject(view));
            EXPECT_TRUE(PyToolkit::isAnyMemoObject(view));
            EXPECT_FALSE(PyToolkit::isMemoObject(view));
            // Closing drops the stored view types, so the probe below yields null again.
            manager().close();
            // Made again after the close; names and decorations stay registered.
            EXPECT_EQ(manager().getEmbeddedMemoType(frozen, makeNothing), nullptr);
            EXPECT_STREQ(PyToolkit::getPrefixName(frozen), "pfx");
        }

    }
}
