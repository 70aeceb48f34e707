/*
 * Checks how the type manager assigns a TypeId to Python values, maps ids back to type objects,
 * hands out constants and converts objects to C++ values, with the exact text of each refusal. The
 * tests of the fixture class share one embedded interpreter, and their expressions use the names
 * that SetUpTestSuite defines in it. The lifecycle tests stand outside that class because they
 * need a process in which no manager exists yet. They start an interpreter in a child process,
 * take the interpreter lock themselves and report through the exit code.
 */
#include <gtest/gtest.h>

#include <Python.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "bindings/python/MemoTypeDecoration.hpp"
#include "bindings/python/PyExactTypeId.hpp"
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

        using bindings::TypeId;

        class PyTypeManagerTest : public test::LockedPythonTest
        {
        protected:
            PyTypeManager &manager() { return PyToolkit::getTypeManager(); }

            static void SetUpTestSuite()
            {
                // This static function hides the base's version and gtest calls only the one found
                // on the test class, so the base set-up has to be called by hand. It comes first
                // because the lock below needs a running interpreter.
                test::LockedPythonTest::SetUpTestSuite();
                // Suite set-up runs before any test's own SetUp, so the interpreter lock is taken
                // and released here explicitly.
                PyGILState_STATE gil = PyGILState_Ensure();
                // The subclasses probe exact matching, Color has a metaclass of its own, and UTC
                // makes the timezone-aware values.
                test::pyExec("import datetime, decimal, enum\n"
                             "class IntSub(int): pass\n"
                             "class StrSub(str): pass\n"
                             "class Color(enum.Enum):\n"
                             "    RED = 1\n"
                             "class Plain: pass\n"
                             "UTC = datetime.timezone.utc\n");
                PyGILState_Release(gil);
            }
        };

        TEST_F(PyTypeManagerTest, ValuesAreClassifiedByExactType)
        {
            test::PyRef memo_type(reinterpret_cast<PyObject *>(
                test::makeTestMemoType("pkg.mod.Item", test::TestMemoKind::MUTABLE)));
            test::PyRef immutable_type(reinterpret_cast<PyObject *>(
                test::makeTestMemoType("pkg.mod.Frozen", test::TestMemoKind::IMMUTABLE)));
            // Calling the types gives instances, which are classified differently from the types
            // themselves further down.
            test::PyRef memo(PyObject_CallNoArgs(memo_type));
            test::PyRef immutable(PyObject_CallNoArgs(immutable_type));
            struct Case
            {
                const char *expression;
                std::optional<TypeId> id;
            };
            // Matching is on the exact type, so IntSub(5) has no id and True is BOOLEAN although
            // bool derives from int. Datetime and time values need a look at the value too: the
            // same Python type gives the plain or the _TZ id depending on tzinfo. Plain classes,
            // lambdas and modules share FUNCTION, but Color does not, because its type is the enum
            // metaclass, and neither does the built-in len.
            const Case cases[] = {
                {"None", TypeId::NONE},
                {"True", TypeId::BOOLEAN},
                {"5", TypeId::INT},
                {"IntSub(5)", std::nullopt},
                {"StrSub('a')", std::nullopt},
                {"2.5", TypeId::FLOAT},
                {"'a'", TypeId::STRING},
                {"b'a'", TypeId::BYTES},
                {"bytearray(b'a')", std::nullopt},
                {"[1]", TypeId::LIST},
                {"{}", TypeId::DICT},
                {"{1}", TypeId::SET},
                {"(1,)", TypeId::TUPLE},
                {"Color", std::nullopt},
                {"Color.RED", std::nullopt},
                {"datetime.datetime(2024, 1, 2, 3, 4)", TypeId::DATETIME},
                {"datetime.datetime(2024, 1, 2, 3, 4, tzinfo=UTC)", TypeId::DATETIME_TZ},
                {"datetime.time(3, 4)", TypeId::TIME},
                {"datetime.time(3, 4, tzinfo=UTC)", TypeId::TIME_TZ},
                {"datetime.date(2024, 1, 2)", TypeId::DATE},
                {"decimal.Decimal('1.5')", TypeId::DECIMAL},
                {"Plain", TypeId::FUNCTION},
                {"Plain()", std::nullopt},
                {"len", std::nullopt},
                {"lambda: 0", TypeId::FUNCTION},
                {"datetime", TypeId::FUNCTION},
            };
            for (const auto &c : cases) {
                test::PyRef value(test::pyEval(c.expression));
                EXPECT_EQ(manager().tryGetTypeId(value.get()), c.id) << c.expression;
                // The assignments' inline answer: the manager's for the exact int,
                // str and float, none for anything else.
                const bool exact = c.id == TypeId::INT || c.id == TypeId::STRING || c.id == TypeId::FLOAT;
                // For True the manager answers BOOLEAN while the inline lookup answers nothing, so
                // a caller of tryExactTypeId must treat an empty result as "ask the manager", not
                // as "unsupported".
                EXPECT_EQ(tryExactTypeId(value.get()), exact ? c.id : std::nullopt) << c.expression;
            }
            // A memo type is a class, yet it must not fall under FUNCTION as Plain does. Mutable
            // and immutable types share MEMO_TYPE; the difference appears only in the ids of their
            // instances.
            EXPECT_EQ(manager().tryGetTypeId(memo_type.get()), TypeId::MEMO_TYPE);
            EXPECT_EQ(manager().tryGetTypeId(immutable_type.get()), TypeId::MEMO_TYPE);
            EXPECT_EQ(manager().tryGetTypeId(memo.get()), TypeId::MEMO_OBJECT);
            EXPECT_EQ(manager().tryGetTypeId(immutable.get()), TypeId::MEMO_IMMUTABLE_OBJECT);
            // The casts pick the overload. A null object has an id of its own, while a null type
            // has none.
            EXPECT_EQ(manager().tryGetTypeId(static_cast<PyObject *>(nullptr)), TypeId::NULL_OBJECT);
            EXPECT_EQ(manager().tryGetTypeId(static_cast<PyTypeObject *>(nullptr)), std::nullopt);
        }

        TEST_F(PyTypeManagerTest, UnsupportedTypesAreNamed)
        {
            test::PyRef sub(test::pyEval("IntSub(7)"));
            // getTypeId throws where tryGetTypeId returns an empty optional, and the message
            // carries the type's name.
            EXPECT_EQ(test::descOf<InputException>([&] { manager().getTypeId(sub.get()); }),
                      "Type unsupported by tarvex: IntSub\n");
            // Conversion accepts more than classification does: IntSub(7) has no TypeId but still
            // converts to 7, so a missing id does not mean that extraction will fail.
            EXPECT_EQ(manager().extractInt64(sub.get()), 7);
            test::PyRef str_sub(test::pyEval("StrSub('text')"));
            EXPECT_STREQ(manager().extractString(str_sub.get()), "text");
            test::PyRef color(test::pyEval("Color"));
            // The type that is named is the type of the value passed. The value here is the class
            // Color itself, so its metaclass appears in the text.
            EXPECT_EQ(test::descOf<InputException>([&] { manager().getTypeId(color.get()); }),
                      "Type unsupported by tarvex: EnumType\n");
        }

        TEST_F(PyTypeManagerTest, TypeObjectsByIdAndTheSets)
        {
            // The mapping back is not an inverse: a lambda and a class are classified as FUNCTION
            // too, but the id resolves to the module type alone.
            test::PyRef function_type(manager().getTypeObject(TypeId::FUNCTION));
            EXPECT_EQ(function_type.get(), reinterpret_cast<PyObject *>(&PyModule_Type));
            // These ids count as simple Python types, yet no type object is given for them. The
            // try variant then returns None, not a null pointer, so callers have to compare with
            // Py_None.
            for (TypeId id : {TypeId::DATETIME, TypeId::DATETIME_TZ, TypeId::TIME, TypeId::TIME_TZ}) {
                EXPECT_EQ(test::descOf<InputException>([&] { manager().getTypeObject(id); }),
                          "Type with id: " + std::to_string(static_cast<int>(id)) + " could not be resolved\n");
                test::PyRef none(manager().tryGetTypeObject(id));
                EXPECT_EQ(none.get(), Py_None);
                EXPECT_TRUE(manager().isSimplePyTypeId(id));
            }
            EXPECT_TRUE(manager().istarvexTypeId(TypeId::TVX_WEAK_PROXY));
            EXPECT_TRUE(manager().istarvexTypeId(TypeId::MEMO_EXPIRED_REF));
            EXPECT_FALSE(manager().istarvexTypeId(TypeId::LIST));
            EXPECT_FALSE(manager().istarvexTypeId(TypeId::NULL_OBJECT));
            EXPECT_TRUE(manager().isSimplePyTypeId(TypeId::DECIMAL));
            EXPECT_FALSE(manager().isSimplePyTypeId(TypeId::TUPLE));
            // asNative turns the TVX_TUPLE id into that of the plain Python tuple and returns INT,
            // which is already native, unchanged.
            EXPECT_EQ(bindings::asNative(TypeId::TVX_TUPLE), TypeId::TUPLE);
            EXPECT_EQ(bindings::asNative(TypeId::INT), TypeId::INT);
            // isNull treats a null pointer and None alike, although tryGetTypeId keeps them apart
            // as NULL_OBJECT and NONE.
            EXPECT_TRUE(manager().isNull(nullptr));
            EXPECT_TRUE(manager().isNull(Py_None));
        }

        TEST_F(PyTypeManagerTest, ValueConstants)
        {
            // Each constant goes into a PyRef, which releases it at the end, so getLangConstant
            // has to return a new reference even for these singletons.
            test::PyRef none(manager().getLangConstant(0)), no(manager().getLangConstant(1)),
                yes(manager().getLangConstant(2));
            EXPECT_EQ(none.get(), Py_None);
            EXPECT_EQ(no.get(), Py_False);
            EXPECT_EQ(yes.get(), Py_True);
            // Codes 0 to 2 are taken, which makes 3 the first invalid one.
            EXPECT_EQ(test::descOf<InputException>([&] { manager().getLangConstant(3); }), "Invalid value code: 3\n");
        }

        TEST_F(PyTypeManagerTest, ConversionsRefuseWithTheirWords)
        {
            // 2**63 is one more than the largest signed 64-bit value. Range errors keep the
            // interpreter's own exception pending and throw PyErrorPending, while a wrong type
            // throws InputException with a text of the manager's.
            test::PyRef big(test::pyEval("2**63"));
            EXPECT_THROW(manager().extractInt64(big.get()), PyErrorPending);
            // Only the start is compared, because the rest of the message is the interpreter's
            // wording.
            EXPECT_EQ(test::pendingError().rfind("OverflowError: ", 0), 0u);
            test::PyRef negative(test::pyEval("-1"));
            EXPECT_THROW(manager().extractUInt64(negative.get()), PyErrorPending);
            EXPECT_EQ(test::pendingError(), "OverflowError: can't convert negative int to unsigned");
            // The value refused as signed fits the unsigned range, whose upper limit is 2**64 - 1.
            EXPECT_EQ(manager().extractUInt64(big.get()), std::uint64_t(1) << 63);
            test::PyRef text(test::pyEval("'x'")), number(test::pyEval("1.5"));
            EXPECT_EQ(test::descOf<InputException>([&] { manager().extractInt64(text.get()); }),
                      "Expected an integer object, got str\n");
            EXPECT_EQ(test::descOf<InputException>([&] { manager().extractString(number.get()); }),
                      "Expected a string object, got float\n");
            EXPECT_EQ(test::descOf<InputException>([&] { manager().extractBytes(text.get()); }),
                      "Expected a bytes object, got str\n");
            EXPECT_EQ(test::descOf<InputException>([&] { manager().extractUInt64(number.get()); }),
                      "Unable to convert object of type float to UInt64\n");
            // A lone surrogate is a valid Python string that has no UTF-8 form. The interpreter's
            // encoding error is replaced by an InputException, so nothing may stay pending
            // afterwards; a leftover error would surface in some unrelated later call.
            test::PyRef surrogate(test::pyEval("'\\udcff'"));
            EXPECT_EQ(test::descOf<InputException>([&] { manager().extractString(surrogate.get()); }),
                      "Unable to encode Python string as UTF-8\n");
            EXPECT_EQ(test::pendingError(), "");
            test::PyRef bytes(test::pyEval("b'a\\x00b'"));
            auto [data, size] = manager().extractBytes(bytes.get());
            // The expected string needs its explicit size of 3, since construction from a plain
            // literal would stop at the zero byte.
            EXPECT_EQ(std::string(data, size), std::string("a\0b", 3));
            // The length counts zero bytes and the UTF-8 bytes of every character.
            test::PyRef with_zero(test::pyEval("'a\\x00b\\u00e9'"));
            std::size_t length = 0;
            const char *utf8 = manager().extractString(with_zero.get(), length);
            // The four characters give five bytes: a, zero, b, and then C3 A9 for the accented
            // letter.
            EXPECT_EQ(std::string(utf8, length), std::string("a\0b\xC3\xA9", 5));
            EXPECT_EQ(test::descOf<InputException>([&] { manager().extractString(surrogate.get(), length); }),
                      "Unable to encode Python string as UTF-8\n");
            EXPECT_EQ(test::pendingError(), "");
        }

        TEST_F(PyTypeManagerTest, PooledStringsStayPut)
        {
            // The pool hands out a raw pointer that callers keep without owning it, so later calls
            // to the pool must not move or free the text.
            const char *first = PyTypeManager::getPooledString(std::string("alpha"));
            for (int i = 0; i < 100; ++i) {
                PyTypeManager::getPooledString("filler");
            }
            EXPECT_STREQ(first, "alpha");
            // Null passes through as null instead of becoming an empty string; the cast selects
            // the const char* overload.
            EXPECT_EQ(PyTypeManager::getPooledString(static_cast<const char *>(nullptr)), nullptr);
        }

        // Construction can be seen failing only in a fresh process.
        TEST(PyTypeManagerLifecycleTest, AFailedImportLeavesNoManagerAndTheNextCallTriesAgain)
        {
            // In this style the child runs the test binary afresh instead of continuing from a
            // fork, so it does not inherit an interpreter or manager from earlier tests.
            GTEST_FLAG_SET(death_test_style, "threadsafe");
            // None in sys.modules makes an import of that name fail. The child exits with 0 only
            // if the first call threw the expected text, no Python error was pending before the
            // retry, and the second call returned. _Exit skips static destructors, which keeps
            // teardown out of the result.
            EXPECT_EXIT(
                {
                    test::startEmbeddedPython();
                    PyGILState_STATE gil = PyGILState_Ensure();
                    test::pyExec("import sys\nsaved = sys.modules.pop('decimal', None)\n"
                                 "sys.modules['decimal'] = None\n");
                    const std::string first =
                        test::descOf<InternalException>([] { PyToolkit::getTypeManager(); });
                    test::pyExec("del sys.modules['decimal']\n");
                    const bool no_error = !PyErr_Occurred();
                    PyToolkit::getTypeManager();
                    PyGILState_Release(gil);
                    std::_Exit(first == "Unable to import decimal\n" && no_error ? 0 : 1);
                },
                ::testing::ExitedWithCode(0), "");
            // The same sequence for datetime, which is loaded through its C API capsule; that is
            // why the text names datetime.datetime_CAPI and not just the module.
            EXPECT_EXIT(
                {
                    test::startEmbeddedPython();
                    PyGILState_STATE gil = PyGILState_Ensure();
                    test::pyExec("import sys\nsys.modules['datetime'] = None\n");
                    const std::string first =
                        test::descOf<InternalException>([] { PyToolkit::getTypeManager(); });
                    test::pyExec("del sys.modules['datetime']\n");
                    PyToolkit::getTypeManager();
                    PyGILState_Release(gil);
                    std::_Exit(first == "Unable to import datetime.datetime_CAPI\n" ? 0 : 1);
                },
                ::testing::ExitedWithCode(0), "");
        }

        // The test binary itself exits this way: the interpreter running, its lock free.
        TEST(PyTypeManagerLifecycleTest, AnUnfinalisedExitReleasesUnderTheInterpreterLock)
        {
            GTEST_FLAG_SET(death_test_style, "threadsafe");
            // std::exit runs static destructors and exit handlers, unlike the _Exit used above.
            // The interpreter lock is given back first, so teardown has to take it before it
            // releases Python references. The registered type makes sure that the manager is not
            // empty at that point. std::exit does not unwind the stack, so the module reference is
            // not dropped here. A crash during teardown would change the exit code and fail the
            // test.
            EXPECT_EXIT(
                {
                    test::startEmbeddedPython();
                    PyGILState_STATE gil = PyGILState_Ensure();
                    auto &manager = PyToolkit::getTypeManager();
                    PyTypeObject *type = test::makeTestMemoType("exitmod.Thing", test::TestMemoKind::MUTABLE);
                    test::PyRef module(test::pyEval("__import__('sys')"));
                    manager.addMemoType(type, "exit-thing",
                                        MemoTypeDecoration(module, "pfx", nullptr, nullptr, {}, {}, nullptr, {}));
                    Py_DECREF(type);
                    PyGILState_Release(gil);
                    std::exit(0);
                },
                ::testing::ExitedWithCode(0), "");
        }

    }
}
