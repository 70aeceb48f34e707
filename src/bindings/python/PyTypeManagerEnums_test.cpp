/*
 * Checks how the type manager registers Python enum objects, finds them again by string key or by
 * definition, and keeps them when a workspace closes. The registration tests build an object
 * through makeEnum, pass it to addEnum as a borrowed pointer and put what tryFindEnum returns into
 * a PyRef, which drops that reference when it leaves scope. Registered enums stay visible to later
 * tests, so the names Reg1 to Reg3 must not be reused with the same module or id. The last test
 * runs the other way, from the enum layer's own functions to the Python objects they make.
 */
#include <gtest/gtest.h>

#include <Python.h>

#include <memory>
#include <string>
#include <vector>

#include "bindings/python/PyEnumData.hpp"
#include "bindings/python/PyToolkit.hpp"
#include "bindings/python/PyTypeManager.hpp"
#include "bindings/python/types/PyEnumType.hpp"
#include "object_model/enum/Enum.hpp"
#include "object_model/enum/EnumDef.hpp"
#include "object_model/enum/EnumFactory.hpp"
#include "object_model/enum/EnumLangObjects.hpp"
#include "object_model/enum/EnumValue.hpp"
#include "support/EnumWorkspace.hpp"
#include "support/PyEval.hpp"
#include "support/expect_throw.hpp"
#include "workspace/Fixture.hpp"

namespace tvx::python
{
    namespace
    {

        using object_model::EnumDef;
        using object_model::EnumFullDef;

        // The registry lives as long as the process: every test declares enums
        // of its own names.
        class PyTypeManagerEnumsTest : public test::LockedPythonTest
        {
        protected:
            PyTypeManager &manager() { return PyToolkit::getTypeManager(); }

            // A new Enum object holding the data of the definition.
            test::PyRef makeEnum(const EnumFullDef &def, const char *prefix = nullptr)
            {
                // PyEnumDefault_new gives an object without a definition, so makeNew has to fill
                // it before anything reads its data. The PyRef returned takes over the single
                // reference made here.
                PyEnum *enum_ = PyEnumDefault_new();
                enum_->makeNew(def, prefix);
                return test::PyRef(reinterpret_cast<PyObject *>(enum_));
            }

            const PyEnumData &dataOf(PyObject *enum_) { return reinterpret_cast<PyEnum *>(enum_)->ext(); }
        };

        TEST_F(PyTypeManagerEnumsTest, RegisteredUnderEveryKeyVariant)
        {
            // The definition carries both a module and an id, so that the id, module and hash keys
            // all exist for one enum.
            const EnumFullDef def("Reg1", "app", {"a", "b"}, "reg-1-id");
            auto enum_ = makeEnum(def);
            const auto count = Py_REFCNT(enum_.get());
            manager().addEnum(reinterpret_cast<PyEnum *>(enum_.get()));
            // Keys 0, 1 and 2, one reference each.
            EXPECT_EQ(Py_REFCNT(enum_.get()), count + 3);
            // The hash key is the name, then "#:", then the hash in decimal, whereas the module
            // key uses ".pkg:" and the id stands alone.
            const std::string hash_key = "enum:Reg1#:" + std::to_string(def.m_hash);
            for (const std::string &key : {std::string("reg-1-id"), std::string("enum:Reg1.pkg:app"), hash_key}) {
                test::PyRef found(manager().tryFindEnum(key));
                EXPECT_EQ(found.get(), enum_.get()) << key;
            }
            // A bare name is not a key: a name counts only together with its module or its hash.
            EXPECT_EQ(manager().tryFindEnum("enum:Reg1"), nullptr);

            // By definition: any variant that matches, in variant order.
            test::PyRef by_module(manager().tryFindEnum(EnumDef("Reg1", "app", 0, nullptr)));
            EXPECT_EQ(by_module.get(), enum_.get());
            // The module "moved" rules out the module key and the null id rules out the id key, so
            // only the hash can match.
            test::PyRef by_hash(manager().tryFindEnum(EnumDef("Reg1", "moved", def.m_hash, nullptr)));
            EXPECT_EQ(by_hash.get(), enum_.get());
            // Here the name, module and hash are all different, which shows that the id is enough
            // to find an enum that was renamed and moved.
            test::PyRef by_id(manager().tryFindEnum(EnumDef("Renamed", "moved", 1, "reg-1-id")));
            EXPECT_EQ(by_id.get(), enum_.get());
            // The name alone agrees, so each variant misses and the answer is null rather than an
            // exception.
            EXPECT_EQ(manager().tryFindEnum(EnumDef("Reg1", "moved", 1, nullptr)), nullptr);

            const auto &type_def = dataOf(enum_.get()).getEnumTypeDef();
            EXPECT_EQ(manager().tryFindEnumTypeDef(EnumDef("Reg1", "app", 0, nullptr)), type_def);
            EXPECT_EQ(manager().tryFindEnumTypeDef(std::string("reg-1-id")), type_def);
            EXPECT_EQ(manager().tryFindEnumTypeDef(std::string("nothing")), nullptr);
            EXPECT_EQ(manager().findEnumTypeDef(EnumDef("Reg1", "app", 0, nullptr)), type_def);
            // The enum layer's lookup goes to the registry.
            EXPECT_EQ(object_model::findEnumTypeDef(EnumDef("Reg1", "app", 0, nullptr)), type_def);
        }

        TEST_F(PyTypeManagerEnumsTest, RefusalsWithExactTexts)
        {
            auto first = makeEnum(EnumFullDef("Reg2", "app", {"a"}, nullptr));
            manager().addEnum(reinterpret_cast<PyEnum *>(first.get()));
            // A second object with an equal definition is still a duplicate: addEnum compares
            // keys, not contents. Without an id the module key is the first one tried.
            auto again = makeEnum(EnumFullDef("Reg2", "app", {"a"}, nullptr));
            EXPECT_EQ(test::descOf<InputException>(
                          [&] { manager().addEnum(reinterpret_cast<PyEnum *>(again.get())); }),
                      "Enum with name 'enum:Reg2.pkg:app' already exists\n");

            // The second key collides: the first stays registered to the newcomer.
            auto newcomer = makeEnum(EnumFullDef("Reg2", "app", {"b"}, "reg-2-new"));
            EXPECT_EQ(test::descOf<InputException>(
                          [&] { manager().addEnum(reinterpret_cast<PyEnum *>(newcomer.get())); }),
                      "Enum with name 'enum:Reg2.pkg:app' already exists\n");
            // Keys entered before the collision are kept after the exception, so the id leads to
            // the newcomer while the module key still leads to the enum registered first.
            test::PyRef by_id(manager().tryFindEnum("reg-2-new"));
            EXPECT_EQ(by_id.get(), newcomer.get());
            test::PyRef by_module(manager().tryFindEnum("enum:Reg2.pkg:app"));
            EXPECT_EQ(by_module.get(), first.get());

            // Where tryFindEnumTypeDef returns null, findEnumTypeDef throws. The text shows the
            // name and module but not the hash of 0 or the null id.
            EXPECT_EQ(test::descOf<InputException>(
                          [&] { manager().findEnumTypeDef(EnumDef("Unknown", "nowhere", 0, nullptr)); }),
                      "Enum type not found: EnumDef {Unknown, module_name: nowhere}\n");
            // The enum layer's function must let the registry's exception through with the same
            // text.
            EXPECT_EQ(test::descOf<InputException>(
                          [&] { object_model::findEnumTypeDef(EnumDef("Unknown", "nowhere", 0, nullptr)); }),
                      "Enum type not found: EnumDef {Unknown, module_name: nowhere}\n");
        }

        TEST_F(PyTypeManagerEnumsTest, CloseLetsEveryEnumResolveItsScopeAgain)
        {
            // The prefix "reg3" names the fixture that the enum resolves to, which is why both
            // workspaces below open a fixture of that name.
            auto enum_ = makeEnum(EnumFullDef("Reg3", "app", {"a"}, nullptr), "reg3");
            manager().addEnum(reinterpret_cast<PyEnum *>(enum_.get()));
            // This reference points into the Python object, so it is usable for the whole test
            // only because enum_ holds that object throughout.
            auto &data = reinterpret_cast<PyEnum *>(enum_.get())->modifyExt();
            std::uint64_t first_uuid = 0;
            {
                test::EnumWorkspace ws;
                // The UUID is copied out because the workspace, and with it the fixture, ends at
                // the closing brace.
                first_uuid = ws.open("reg3")->getUUID();
                EXPECT_EQ(data.getFixtureUUID(), first_uuid);
                EXPECT_TRUE(data.create());
            }
            // The workspace's close closed the manager: a new root, a new prefix.
            test::EnumWorkspace next;
            // Must be read before the next getFixtureUUID call, which resolves the scope again.
            // Zero means that no fixture is resolved at the moment.
            EXPECT_EQ(data.tryGetFixtureUUID(), 0u);
            const auto uuid = next.open("reg3")->getUUID();
            EXPECT_NE(uuid, first_uuid);
            EXPECT_EQ(data.getFixtureUUID(), uuid);
            // create() succeeded in the first workspace only; the new root holds no such enum, so
            // a leftover "exists" state would show here.
            EXPECT_FALSE(data.exists());
            // The close resets the resolved scope but not the registration: the same object is
            // still found under its key.
            test::PyRef found(manager().tryFindEnum("enum:Reg3.pkg:app"));
            EXPECT_EQ(found.get(), enum_.get());
        }

        TEST_F(PyTypeManagerEnumsTest, TheEnumLayerMakesThePythonTypes)
        {
            // This type definition is never added to the manager; makeEnumValueRepr works from the
            // shared pointer it is given.
            const auto type_def =
                std::make_shared<object_model::EnumTypeDef>(EnumFullDef("Reg4", "", {"x"}, nullptr), nullptr);
            py_object repr(object_model::makeEnumValueRepr(type_def, "x"));
            ASSERT_TRUE(PyEnumValueRepr_Check(repr.get()));
            EXPECT_EQ(reinterpret_cast<PyEnumValueRepr *>(repr.get())->ext().m_enum_type_def, type_def);
            EXPECT_EQ(reinterpret_cast<PyEnumValueRepr *>(repr.get())->ext().m_str_repr, "x");
            // The two numbers differ so that a swap would be noticed: 3 must arrive as the enum's
            // uid and 4 as the value.
            py_object value(object_model::makeEnumValue(object_model::EnumValue({}, 3, 4, "y")));
            ASSERT_TRUE(PyEnumValue_Check(value.get()));
            const auto &held = reinterpret_cast<PyEnumValue *>(value.get())->ext();
            EXPECT_EQ(held.m_enum_uid, 3u);
            EXPECT_EQ(held.m_value, 4u);
            EXPECT_EQ(held.m_str_repr, "y");
        }

    }
}
