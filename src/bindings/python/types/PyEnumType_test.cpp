/*
 * Tests the Python enum types on real prefixes: their texts, hashes, comparisons, migration
 * between prefixes and release of what they hold. Most tests declare an enum, let a prefix's
 * factory store it, and compare the bound members with each other and with representations built
 * from the declaration. Later tests close the prefix or destroy the whole workspace while values
 * are still held, to separate what needs a prefix from what does not. Reference counts are read
 * directly to see that deallocation gives back what was taken.
 */
#include <gtest/gtest.h>

#include <Python.h>

#include <memory>
#include <string>
#include <vector>

#include "bindings/python/PyToolkit.hpp"
#include "bindings/python/PyTypeManager.hpp"
#include "bindings/python/TypeId.hpp"
#include "bindings/python/types/PyEnumType.hpp"
#include "core/exception/Exceptions.hpp"
#include "core/utils/murmurhash.hpp"
#include "object_model/enum/Enum.hpp"
#include "object_model/enum/EnumFactory.hpp"
#include "support/EnumWorkspace.hpp"
#include "support/PyEval.hpp"
#include "workspace/Fixture.hpp"

namespace tvx::python
{
    namespace
    {

        using bindings::TypeId;
        using object_model::EnumFactory;
        using object_model::EnumFullDef;
        using object_model::EnumTypeDef;

        // Each call makes a new definition object, so two calls with equal arguments give
        // definitions that are alike but not identical. The comparison table relies on that.
        std::shared_ptr<EnumTypeDef> typeDef(const char *name, std::vector<std::string> values)
        {
            return std::make_shared<EnumTypeDef>(EnumFullDef(name, "", std::move(values), nullptr), nullptr);
        }

        EnumFactory &factoryOf(const swine_ptr<Fixture> &fixture)
        {
            return fixture->m_resource_manager.select<EnumFactory>();
        }

        // The description ends in a newline, and it appears unchanged in the Python error text
        // after "RuntimeError: ".
        const std::string CLOSED = "EnumValue is no longer accessible (prefix closed)\n";

        std::string strOf(PyObject *obj)
        {
            test::PyRef str(PyObject_Str(obj));
            // A failure comes back as text starting with "error ", so one string comparison can
            // expect either outcome. The C string is copied before the str object is released.
            return str ? PyUnicode_AsUTF8(str) : "error " + test::pendingError();
        }

        std::string reprOf(PyObject *obj)
        {
            test::PyRef repr(PyObject_Repr(obj));
            return repr ? PyUnicode_AsUTF8(repr) : "error " + test::pendingError();
        }

        // 1 true, 0 false, -1 raised (the error cleared).
        int compare(PyObject *a, PyObject *b, int op)
        {
            // For one and the same object the interpreter answers by identity, 1 for == and 0 for
            // !=, without calling the type's comparison. Testing the slot itself takes two
            // distinct objects.
            const int result = PyObject_RichCompareBool(a, b, op);
            // Clearing keeps a raised error from leaking into the next call. A test that wants to
            // read the error must call the interpreter directly.
            PyErr_Clear();
            return result;
        }

        class PyEnumTypeTest : public test::LockedPythonTest
        {
        protected:
            void SetUp() override
            {
                test::LockedPythonTest::SetUp();
                // The type manager has to exist before the tests allocate objects, since it
                // readies the static types.
                PyToolkit::getTypeManager();
            }

            // The Python value of a member of the prefix's enum of the definition.
            py_object valueOf(const swine_ptr<Fixture> &fixture, const std::shared_ptr<EnumTypeDef> &def,
                              const char *text)
            {
                // The first call for a prefix creates the enum there and later calls find it, so
                // asking twice gives the same cached Python object.
                return factoryOf(fixture).getOrCreateEnum(*def)->getLangValue(text);
            }

            // Both enums have a member "RED", which lets the tests tell the same text apart from
            // the same member. Each test gets a fresh pair, so use counts start at 1.
            std::shared_ptr<EnumTypeDef> m_color = typeDef("Color", {"RED", "GREEN"});
            std::shared_ptr<EnumTypeDef> m_shade = typeDef("Shade", {"RED", "DARK"});
        };

        TEST_F(PyEnumTypeTest, TypesCarryTheirIds)
        {
            auto &manager = PyToolkit::getTypeManager();
            test::PyRef empty_enum(reinterpret_cast<PyObject *>(PyEnumDefault_new()));
            test::PyRef repr(makePyEnumValueRepr(m_color, "RED"));
            // A default-made value belongs to no prefix. That is enough here, since ids and type
            // checks look only at the Python type.
            test::PyRef value(makePyEnumValue(object_model::EnumValue()));
            EXPECT_EQ(manager.getTypeId(empty_enum.get()), TypeId::TVX_ENUM);
            EXPECT_EQ(manager.getTypeId(value.get()), TypeId::TVX_ENUM_VALUE);
            EXPECT_EQ(manager.getTypeId(repr.get()), TypeId::TVX_ENUM_VALUE_REPR);
            for (TypeId id : {TypeId::TVX_ENUM, TypeId::TVX_ENUM_VALUE, TypeId::TVX_ENUM_VALUE_REPR}) {
                EXPECT_TRUE(manager.istarvexTypeId(id)) << static_cast<int>(id);
            }
            EXPECT_STREQ(Py_TYPE(empty_enum.get())->tp_name, "tarvex.Enum");
            EXPECT_STREQ(Py_TYPE(value.get())->tp_name, "tarvex.EnumValue");
            EXPECT_STREQ(Py_TYPE(repr.get())->tp_name, "tarvex.EnumValueRepr");
            EXPECT_TRUE(PyEnum_Check(empty_enum.get()));
            EXPECT_TRUE(PyEnumValue_Check(value.get()));
            EXPECT_TRUE(PyEnumValueRepr_Check(repr.get()));
            // A value and a representation can compare equal, yet neither passes the other's type
            // check.
            EXPECT_FALSE(PyEnumValue_Check(repr.get()));
            EXPECT_FALSE(PyEnumValueRepr_Check(value.get()));
            // The toolkit's own test follows the same line: a representation does not count as an
            // enum value.
            EXPECT_TRUE(PyToolkit::isEnumValue(value.get()));
            EXPECT_FALSE(PyToolkit::isEnumValue(repr.get()));
        }

        TEST_F(PyEnumTypeTest, AMemberReadBackFromARealPrefix)
        {
            test::EnumWorkspace ws;
            auto fixture = ws.open("a");
            const auto color = factoryOf(fixture).getOrCreateEnum(*m_color);
            // The enum layer makes its values through the installed makers.
            py_object green = color->getLangValue("GREEN");
            ASSERT_TRUE(PyEnumValue_Check(green.get()));
            // Reads the payload inside the Python object without copying it. The cast is allowed
            // only because the type was asserted just before.
            const auto &held = reinterpret_cast<PyEnumValue *>(green.get())->ext();
            const auto member = color->get("GREEN");
            // The value knows its prefix through a weak reference, which still leads to the open
            // fixture.
            EXPECT_EQ(held.m_fixture.get(), fixture.get());
            EXPECT_EQ(held.m_enum_uid, color->fetchUID());
            EXPECT_EQ(held.m_value, member.m_value);
            EXPECT_EQ(held.m_str_repr, "GREEN");
            // The cached object is handed out again.
            EXPECT_EQ(color->getLangValue("GREEN").get(), green.get());
            // A copy made directly holds the same member.
            test::PyRef copy(makePyEnumValue(member));
            // The test holds the only reference, so this is a new object and not the cached one
            // handed out above.
            EXPECT_EQ(Py_REFCNT(copy.get()), 1);
            // Two distinct objects, so the result comes from the comparison slot and not from the
            // interpreter's identity shortcut.
            EXPECT_EQ(compare(copy, green.get(), Py_EQ), 1);
            EXPECT_EQ(strOf(copy), "GREEN");
            EXPECT_EQ(reprOf(copy), "<EnumValue Color.GREEN>");
        }

        // What storing and loading a value use: the value itself in its own
        // prefix, the same member of the other prefix's enum elsewhere.
        TEST_F(PyEnumTypeTest, SupportFunctionsMigrateAndLoadValues)
        {
            test::EnumWorkspace ws;
            auto a = ws.open("a");
            auto b = ws.open("b");
            py_object red_a = valueOf(a, m_color, "RED");
            auto *value = reinterpret_cast<PyEnumValue *>(red_a.get());
            // The same value is asked about twice: in its own prefix it can stay as it is, in the
            // other it has to be migrated.
            EXPECT_FALSE(isMigrateRequired(a, value->ext()));
            EXPECT_TRUE(isMigrateRequired(b, value->ext()));
            // Identity, not just equality: within its own prefix the value is returned as the very
            // object passed in.
            EXPECT_EQ(migratedEnumValue(a, value).get(), red_a.get());
            // Not there yet: b's enum is made for it.
            ASSERT_FALSE(factoryOf(b).tryGetExistingEnum(*m_color));
            py_object red_b = migratedEnumValue(b, value);
            ASSERT_TRUE(PyEnumValue_Check(red_b.get()));
            // The result belongs to b, and the next check shows that it is the object b's own enum
            // hands out for RED.
            EXPECT_EQ(reinterpret_cast<PyEnumValue *>(red_b.get())->ext().m_fixture.get(), b.get());
            EXPECT_EQ(red_b.get(), valueOf(b, m_color, "RED").get());
            // The migrated member still equals the original, although the two belong to different
            // prefixes.
            EXPECT_EQ(compare(red_b.get(), red_a.get(), Py_EQ), 1);
            test::PyRef text(tryLoadEnumValue(value->ext()));
            // Loading gives a plain str and no enum object.
            ASSERT_TRUE(text.get() && PyUnicode_CheckExact(text.get()));
            EXPECT_EQ(strOf(text), "RED");
            // A read-only prefix without the enum cannot take the member.
            ws.commit();
            // The test's own references to b, the fixture and the migrated value, go before the
            // prefix is closed.
            b.reset();
            red_b = {};
            ws.close("b");
            // "c" is created and committed with nothing in it, then reopened read-only. The prefix
            // therefore exists, but has no Color enum and cannot be given one.
            auto read_only = ws.open("c", AccessType::READ_WRITE);
            read_only.reset();
            ws.commit();
            ws.close("c");
            read_only = ws.open("c", AccessType::READ_ONLY);
            // The function is called from C++ and not through a Python slot, so the factory's
            // exception arrives here as it was thrown.
            EXPECT_THROW(migratedEnumValue(read_only, value), InputException);
        }

        TEST_F(PyEnumTypeTest, TextsAndHashes)
        {
            test::EnumWorkspace ws;
            auto fixture = ws.open("a");
            py_object value = valueOf(fixture, m_color, "RED");
            test::PyRef repr(makePyEnumValueRepr(m_color, "RED"));
            EXPECT_EQ(strOf(value.get()), "RED");
            EXPECT_EQ(strOf(repr), "RED");
            EXPECT_EQ(reprOf(value.get()), "<EnumValue Color.RED>");
            EXPECT_EQ(reprOf(repr), "<EnumValue ???.RED>");
            // The permanent hash is computed afresh from the three bytes of the text with seed 0.
            // The enum's name takes no part in it, and value and representation must both match
            // it.
            const auto expected = static_cast<Py_hash_t>(murmurhash64A("RED", 3, 0));
            EXPECT_EQ(PyObject_Hash(value.get()), expected);
            EXPECT_EQ(PyObject_Hash(repr), expected);
        }

        TEST_F(PyEnumTypeTest, ComparisonTable)
        {
            test::EnumWorkspace ws;
            auto a = ws.open("a");
            auto b = ws.open("b");
            py_object red = valueOf(a, m_color, "RED");
            py_object green = valueOf(a, m_color, "GREEN");
            py_object red_b = valueOf(b, m_color, "RED");
            py_object shade_red = valueOf(a, m_shade, "RED");
            test::PyRef red_repr(makePyEnumValueRepr(m_color, "RED"));
            test::PyRef red_repr_again(makePyEnumValueRepr(m_color, "RED"));
            test::PyRef green_repr(makePyEnumValueRepr(m_color, "GREEN"));
            // Same member and definition, but another declared type object.
            test::PyRef twin_repr(makePyEnumValueRepr(typeDef("Color", {"RED", "GREEN"}), "RED"));
            test::PyRef text(PyUnicode_FromString("RED"));

            // One row of the table. The pointers are borrowed from the local variables above,
            // which outlive the loop over the cases.
            struct Case
            {
                // Printed when a check fails, to tell which row it was.
                const char *what;
                PyObject *left;
                PyObject *right;
                // The expected answer for ==, written as compare gives it: 1 or 0. A raised error
                // is -1 and so matches neither.
                int equal;
            };
            const std::vector<Case> cases = {
                {"same member", red.get(), red.get(), 1},
                {"other member", red.get(), green.get(), 0},
                {"same member, other prefix", red.get(), red_b.get(), 1},
                {"same text, other enum", red.get(), shade_red.get(), 0},
                {"value and its representation", red.get(), red_repr, 1},
                {"representation and its value", red_repr, red.get(), 1},
                {"representation of another prefix's value", red_repr, red_b.get(), 1},
                {"value and another member's representation", red.get(), green_repr, 0},
                {"representation of another enum's text", shade_red.get(), red_repr, 0},
                {"two representations of one type", red_repr, red_repr_again, 1},
                {"representations of two type objects", red_repr, twin_repr, 0},
                {"representations of two members", red_repr, green_repr, 0},
                {"value and str", red.get(), text, 0},
                {"representation and str", red_repr, text, 0},
            };
            for (const auto &c : cases) {
                EXPECT_EQ(compare(c.left, c.right, Py_EQ), c.equal) << c.what;
                // != must be the exact opposite of ==: a row with 1 expects 0 here, and a row with
                // 0 expects 1.
                EXPECT_EQ(compare(c.left, c.right, Py_NE), 1 - c.equal) << c.what;
            }
            // Neither side supports an ordering, so the interpreter raises TypeError and compare
            // reports -1.
            EXPECT_EQ(compare(red.get(), green.get(), Py_LT), -1);
            EXPECT_EQ(compare(red_repr, green_repr, Py_GE), -1);
        }

        TEST_F(PyEnumTypeTest, AValueOfAClosedPrefix)
        {
            test::EnumWorkspace ws;
            auto a = ws.open("a");
            auto b = ws.open("b");
            py_object red = valueOf(a, m_color, "RED");
            py_object red_b = valueOf(b, m_color, "RED");
            test::PyRef red_repr(makePyEnumValueRepr(m_color, "RED"));
            // The test's strong reference goes first. The value `red` holds the prefix only weakly
            // and does not keep it open.
            a.reset();
            ws.close("a");
            // Its text and hash need no prefix; comparing across prefixes does.
            EXPECT_EQ(strOf(red.get()), "RED");
            EXPECT_NE(PyObject_Hash(red.get()), -1);
            // The casts give both entries one type, which the braced list needs. One partner
            // belongs to a prefix that is still open and the other to none, so the refusal comes
            // from `red` alone.
            for (PyObject *other : {static_cast<PyObject *>(red_b.get()), static_cast<PyObject *>(red_repr)}) {
                // Called directly and not through compare, which would clear the error before its
                // text is read. The two calls put the closed value once on the left and once on
                // the right, and cover both operators.
                EXPECT_EQ(PyObject_RichCompareBool(red.get(), other, Py_EQ), -1);
                EXPECT_EQ(test::pendingError(), "RuntimeError: " + CLOSED);
                EXPECT_EQ(PyObject_RichCompareBool(other, red.get(), Py_NE), -1);
                EXPECT_EQ(test::pendingError(), "RuntimeError: " + CLOSED);
            }
            // repr needs the enum's name from the prefix, so unlike str it fails once the prefix
            // is closed.
            EXPECT_EQ(reprOf(red.get()), "error RuntimeError: " + CLOSED);
        }

        // Values kept past their whole workspace: texts and hashes still answer,
        // what needs the prefix fails as a Python error, and releasing them last
        // touches nothing freed.
        TEST_F(PyEnumTypeTest, ValuesOutlivingTheirWorkspace)
        {
            // Declared outside the block so that they outlive the workspace, which is destroyed
            // with both fixtures at the block's end.
            py_object red, red_b, green;
            Py_hash_t hash = 0;
            {
                test::EnumWorkspace ws;
                auto a = ws.open("a");
                auto b = ws.open("b");
                red = valueOf(a, m_color, "RED");
                green = valueOf(a, m_color, "GREEN");
                red_b = valueOf(b, m_color, "RED");
                // Taken while the workspace is alive, to show below that the hash does not change
                // when it is gone.
                hash = PyObject_Hash(red.get());
            }
            test::PyRef red_repr(makePyEnumValueRepr(m_color, "RED"));
            EXPECT_EQ(strOf(red.get()), "RED");
            EXPECT_EQ(PyObject_Hash(red.get()), hash);
            // Both values are RED, so they share the hash even though they came from different
            // prefixes.
            EXPECT_EQ(PyObject_Hash(red_b.get()), hash);
            EXPECT_EQ(reprOf(red.get()), "error RuntimeError: " + CLOSED);
            // Also within the one prefix, which is gone.
            for (PyObject *other : {static_cast<PyObject *>(green.get()), static_cast<PyObject *>(red_b.get()),
                                    static_cast<PyObject *>(red_repr)}) {
                EXPECT_EQ(PyObject_RichCompareBool(red.get(), other, Py_EQ), -1);
                EXPECT_EQ(test::pendingError(), "RuntimeError: " + CLOSED);
            }
            // The values are released only now, long after their fixtures. Each still carries a
            // weak reference that has to be given back properly.
            red = {};
            red_b = {};
            green = {};
        }

        TEST_F(PyEnumTypeTest, DeallocationReleasesWhatTheObjectsHold)
        {
            test::EnumWorkspace ws;
            auto a = ws.open("a");
            const auto color = factoryOf(a).getOrCreateEnum(*m_color);
            // Counted relative to a starting number, because values cached by the enum may hold
            // weak references to the fixture already.
            const auto weak_before = a.weak_count();
            PyObject *value = makePyEnumValue(color->get("RED"));
            // The new value adds exactly one weak reference, and the release below must take
            // exactly that one away.
            EXPECT_EQ(a.weak_count(), weak_before + 1);
            Py_DECREF(value);
            EXPECT_EQ(a.weak_count(), weak_before);

            PyObject *repr = makePyEnumValueRepr(m_color, "RED");
            // One reference is the test's and the other the object's. Passing the definition along
            // must leave no further one behind.
            EXPECT_EQ(m_color.use_count(), 2);
            Py_DECREF(repr);
            EXPECT_EQ(m_color.use_count(), 1);

            PyEnum *enum_ = PyEnumDefault_new();
            // Default_new leaves the object empty, so it gets its payload here before modifyExt
            // can be used.
            enum_->makeNew(*m_color, nullptr);
            const auto cached = enum_->modifyExt().create();
            // The prefix already has this enum, so create() must come back with the stored one and
            // not make a second.
            ASSERT_EQ(cached, color);
            // At this point the local `cached` and the enum object's own cache each hold a
            // reference. The local lives on, so the count may fall by only one.
            const auto held = color.use_count();
            // Drops the last reference, which runs PyEnum_del and destroys the payload together
            // with its cache.
            Py_DECREF(reinterpret_cast<PyObject *>(enum_));
            // The data's cache held one.
            EXPECT_EQ(color.use_count(), held - 1);
        }

        TEST_F(PyEnumTypeTest, ObjectsMadeByCallingTheTypesFailInsteadOfReading)
        {
            // Calling either type succeeds and gives an empty object, so every use after that has
            // to raise an error instead of reading the missing payload.
            for (PyTypeObject *type : {&PyEnumValueType, &PyEnumValueReprType}) {
                test::PyRef empty(PyObject_CallNoArgs(reinterpret_cast<PyObject *>(type)));
                test::PyRef other(PyObject_CallNoArgs(reinterpret_cast<PyObject *>(type)));
                ASSERT_TRUE(empty.get() && other.get()) << type->tp_name;
                EXPECT_EQ(PyObject_Str(empty), nullptr);
                EXPECT_NE(test::pendingError().find(" is no longer accessible"), std::string::npos);
                EXPECT_EQ(PyObject_Hash(empty), -1);
                EXPECT_NE(test::pendingError().find(" is no longer accessible"), std::string::npos);
                // Two separate empty objects are needed here: comparing one with itself would be
                // answered by identity and never reach the payload.
                EXPECT_EQ(compare(empty, other, Py_EQ), -1);
            }
            test::PyRef empty(PyObject_CallNoArgs(reinterpret_cast<PyObject *>(&PyEnumType)));
            ASSERT_NE(empty.get(), nullptr);
            // len() goes through the mapping slot, whose guard turns the exception into -1 with
            // the error pending.
            EXPECT_EQ(PyObject_Length(empty), -1);
            EXPECT_EQ(test::pendingError(),
                      "RuntimeError: Instance of type: tvx::python::PyEnumData is no longer accessible\n");
        }

    }
}
