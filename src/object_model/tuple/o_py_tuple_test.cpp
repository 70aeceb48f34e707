/*
 * Checks the tuple, set and dict packers in three ways: exact bytes for small values, exact texts
 * for refusals, and round trips for deep and random values. A Python expression is evaluated,
 * packed into a buffer, and then compared as hex text or decoded and compared by Python equality.
 * Lists come back from decoding as tuples and sets as frozensets, so the expected values are built
 * in that shape. Names defined through pyExec are seen by later pyEval calls and last until they
 * are deleted.
 */
#include <gtest/gtest.h>

#include <Python.h>

#include <string>

#include "bindings/python/PyToolkit.hpp"
#include "core/exception/Exceptions.hpp"
#include "object_model/dict/o_py_dict.hpp"
#include "object_model/set/o_py_set.hpp"
#include "object_model/tuple/o_py_tuple.hpp"
#include "support/MemoBench.hpp"
#include "support/PackedValues.hpp"
#include "support/PyEval.hpp"
#include "support/expect_throw.hpp"

namespace tvx::object_model
{
    namespace
    {

        using test::PyRef;

        class PyPackersTest : public test::MemoObjectTest
        {
        protected:
            // Any kind other than tuple or set goes to the dict packer, so a misspelt kind ends up
            // there as well.
            static std::string packed(const char *kind, const std::string &expression)
            {
                PyRef value(test::pyEval(expression));
                const std::string k(kind);
                if (k == "tuple") {
                    return test::hexText(test::packTuple(value.get()));
                }
                if (k == "set") {
                    return test::hexText(test::packSet(value.get()));
                }
                return test::hexText(test::packDict(value.get()));
            }

            // Runs the measuring step alone, so the refusal has to arise there, before a buffer
            // exists. E is the exception type expected, and its message is the result.
            template <typename E> static std::string failure(const char *kind, const std::string &expression)
            {
                PyRef value(test::pyEval(expression));
                const std::string k(kind);
                return test::messageOf<E>([&] {
                    if (k == "tuple") {
                        o_py_tuple::measure(value.get());
                    } else if (k == "set") {
                        o_py_set::measure(value.get());
                    } else {
                        o_py_dict::measure(value.get());
                    }
                });
            }
        };

        TEST_F(PyPackersTest, LanguageContainersPackIntoTheirGoldenImages)
        {
            struct Case
            {
                const char *kind;
                const char *value;
                const char *bytes;
            };
            // A list and a tuple of the same items give the same bytes. 4294967295 takes 6 item
            // bytes while 4294967296 and -1 take 9, as the second byte of each image shows. The
            // last case is a list subclass, which PyList_Check accepts, so it packs as [1] would.
            const Case cases[] = {
                {"tuple", "()", "00 00"},
                {"tuple", "[]", "00 00"},
                {"tuple", "(None, 1)", "02 03 01 FD 01"},
                {"tuple", "[None, 1]", "02 03 01 FD 01"},
                {"tuple", "((1,),)", "01 09 F9 04 00 00 00 01 02 FD 01"},
                {"tuple", "(True,)", "01 02 1C 01"},
                {"tuple", "(False, 1)", "02 04 1C 00 FD 01"},
                {"tuple", "(-1,)", "01 09 04 FF FF FF FF FF FF FF FF"},
                {"tuple", "(4294967296,)", "01 09 04 00 00 00 00 01 00 00 00"},
                {"tuple", "(4294967295,)", "01 06 FD 8F FF FF FF 7F"},
                {"tuple", "('a\\0b',)", "01 05 F7 03 61 00 62"},
                {"tuple", "(b'',)", "01 05 F8 00 00 00 00"},
                {"set", "set()", "00 00 00"},
                {"dict", "{}", "00 00 00"},
                {"set", "{1}", "01 02 00 FD 01 00 00 00 00 01 00 00 00"},
                {"tuple", "type('L', (list,), {})([1])", "01 02 FD 01"},
            };
            for (const auto &c : cases) {
                EXPECT_EQ(packed(c.kind, c.value), c.bytes) << c.kind << " " << c.value;
            }
        }

        TEST_F(PyPackersTest, ASetOfOneMemberHasTwoIndexEntriesAndThreeMembersEight)
        {
            PyRef one(test::pyEval("{1}"));
            // 3 header bytes, one 2-byte item and 2 index entries of 4 bytes: 3 + 2 + 8 = 13.
            EXPECT_EQ(test::packSet(one.get()).m_size, 13u);
            PyRef three(test::pyEval("{1, 2, 3}"));
            // Three members need at least 3 + 6 + 32 = 41 bytes. Members that collide can add a
            // bucket to that, so only the lower bound is checked.
            const auto packed = test::packSet(three.get());
            // 3 header bytes, three 2-byte items, 8 index entries, no bucket at most.
            EXPECT_GE(packed.m_size, 3u + 6 + 32);
            EXPECT_EQ(o_py_set::__const_ref(packed.begin()).set().size(), 3u);
        }

        TEST_F(PyPackersTest, RefusalsCarryTheirExactTexts)
        {
            // 2**63 is one above the largest int64, and -2**63 - 1 on the next line is one below
            // the smallest.
            EXPECT_EQ(failure<InputException>("tuple", "(2**63,)"), "Python integer is out of int64 range");
            EXPECT_EQ(failure<InputException>("tuple", "(-2**63 - 1,)"), "Python integer is out of int64 range");
            EXPECT_EQ(failure<InputException>("tuple", "(object(),)"), "Type unsupported by tarvex: object");
            EXPECT_EQ(failure<InputException>("tuple", "1"), "o_py_tuple expects a Python tuple or list");
            EXPECT_EQ(failure<InputException>("set", "frozenset({1})"), "o_py_set expects a Python set");
            EXPECT_EQ(failure<InputException>("dict", "[1]"), "o_py_dict expects a Python dict");
            // A function is refused differently from object(): its text names the container that
            // does not take it, where object() is reported as a type unsupported altogether.
            test::pyExec("def plain_function():\n    pass\n");
            EXPECT_EQ(failure<InputException>("tuple", "(plain_function,)"),
                      "Unsupported o_py_tuple element type: function");
            EXPECT_EQ(failure<InputException>("set", "{plain_function}"), "Unsupported o_py_set element type: function");
            EXPECT_EQ(failure<InputException>("set", "{1j}"), "Type unsupported by tarvex: complex");
            // The value is converted before its key.
            EXPECT_EQ(failure<InputException>("dict", "{plain_function: plain_function.__code__}"),
                      "Type unsupported by tarvex: code");
            // len is a builtin_function_or_method, so the word function in this text comes from
            // the value, again ahead of the key.
            EXPECT_EQ(failure<InputException>("dict", "{len: plain_function}"),
                      "Unsupported o_py_dict item type: function");
            test::pyExec("del plain_function");
        }

        TEST_F(PyPackersTest, AValueThatContainsItselfIsRefused)
        {
            // selfish contains itself directly. nest gets back to itself through a list, so the
            // check has to carry across the dict and list packers.
            test::pyExec("selfish = [1]\nselfish.append(selfish)\nnest = {}\nnest['x'] = [nest]");
            EXPECT_EQ(failure<InputException>("tuple", "selfish"), "Cannot store a value that contains itself");
            EXPECT_EQ(failure<InputException>("dict", "nest"), "Cannot store a value that contains itself");
            test::pyExec("del selfish, nest");
        }

        TEST_F(PyPackersTest, TextsKeepTheirWholeUtf8AndDistinctNulTextsStayDistinct)
        {
            // The doubled backslashes leave the escapes to Python. The first two texts differ only
            // after their NUL, so cutting them there would merge them and leave two members, not
            // three.
            PyRef value(test::pyEval("{'a\\0b', 'a\\0c', '\\u00e9\\u4e2d'}"));
            const auto packed = test::packSet(value.get());
            const o_set &set = o_py_set::__const_ref(packed.begin()).set();
            ASSERT_EQ(set.size(), 3u);
            // The explicit length of 3 carries the text past its NUL. A plain "a", which is what a
            // cut text would look like, must not be found.
            EXPECT_TRUE(set.contains(o_tuple_item::Element::string(std::string_view("a\0c", 3))));
            EXPECT_FALSE(set.contains(o_tuple_item::Element::string("a")));
            PyRef back(test::decodePackedPayload(static_cast<std::uint8_t>(StorageClass::EMBEDDED_SET), packed.begin()));
            PyRef expected(test::pyEval("frozenset({'a\\0b', 'a\\0c', '\\u00e9\\u4e2d'})"));
            // Comparing with 1 also catches -1, which PyObject_RichCompareBool returns when the
            // comparison raises.
            EXPECT_EQ(PyObject_RichCompareBool(back.get(), expected.get(), Py_EQ), 1);
        }

        TEST_F(PyPackersTest, ASetYieldingOneMoreMemberWhenWrittenIsRefusedWithinItsBytes)
        {
            // Every pass but the last sees three members; the write sees four.
            test::pyExec("class Growing(set):\n"
                         "    calls = 0\n"
                         "    def __iter__(self):\n"
                         "        Growing.calls += 1\n"
                         "        items = list(set.__iter__(self))\n"
                         "        return iter(items + ([99] if Growing.calls >= 5 else []))\n"
                         "growing = Growing({1, 2, 3})\n");
            PyRef value(test::pyEval("growing"));
            // This pass sees three members, so the buffer made from its size has no room for a
            // fourth.
            const std::size_t size = o_py_set::measure(value.get());
            // The writer's own measuring pass is call 4, its write call 5.
            test::pyExec("Growing.calls = 3");
            std::unique_ptr<std::byte[]> bytes(new std::byte[size]);
            // The end pointer is one past the last byte of the buffer, and the extra member has to
            // be refused before anything is written beyond it. Since the constructor throws, there
            // is no object to destroy and the unique_ptr just frees the bytes.
            EXPECT_EQ(test::messageOf<InternalException>([&] { new (bytes.get()) o_py_set(value.get(), bytes.get() + size); }),
                      "Packed value written differs from its measured size");
            test::pyExec("del growing, Growing");
        }

        TEST_F(PyPackersTest, ZeroesOfEitherSignFindEachOtherInSetsOfOneToEightMembers)
        {
            // For n = 1 the range is empty and the set is {0.0}; for n = 8 it adds 1 to 7. In a
            // small index two different hashes can share a slot by chance, so several sizes are
            // tried.
            for (int n = 1; n <= 8; ++n) {
                const std::string expression = "{0.0} | set(range(1, " + std::to_string(n) + "))";
                PyRef value(test::pyEval(expression));
                const auto packed = test::packSet(value.get());
                const o_set &set = o_py_set::__const_ref(packed.begin()).set();
                // -0.0 equals 0.0 but has different bits, so a hash taken from the raw bits could
                // miss the stored member.
                EXPECT_TRUE(set.contains(o_tuple_item::Element::floating(-0.0))) << n;
                EXPECT_TRUE(set.contains(o_tuple_item::Element::floating(0.0))) << n;
            }
        }

        // Values nested 30, 200 and 900 deep through dicts, lists, tuples, sets
        // (reading back as frozensets) and mixes of them, members hashed by the
        // sets and dicts among them: each level measures its members once, so
        // these finish, pack into exactly their measure and read back equal.
        TEST_F(PyPackersTest, DeeplyNestedValuesPackOnceAndReadBackEqual)
        {
            // deep(kind, n) -> (value, what it reads back as)
            test::pyExec(R"(
def deep(kind, n):
    v, want = 0, 0
    for i in range(n):
        k = kind if kind != 'mix' else ('dict', 'list', 'tuple', 'set', 'key')[i % 5]
        if k == 'dict':
            # One pair: a collision bucket would hold a copy of the level below.
            v, want = {'k': v}, {'k': want}
        elif k == 'list':
            v, want = [v, i], (want, i)
        elif k == 'tuple':
            v, want = (i, v), (i, want)
        elif k == 'set':
            # A set holds no set: it sits beside the level below, with a member
            # that is hashed from its packed bytes.
            v, want = [{i, ('s', i)}, v], (frozenset({i, ('s', i)}), want)
        else:
            # The level below as a key, where it is hashed: a tuple chain.
            v, want = {(i, 'k'): v}, {(i, 'k'): want}
    return v, want
def hashed(n):
    t = ()
    for i in range(n):
        t = (t, i)
    return {t, 'a'}, {('t', t): 1}, t
)");
            // 'mix' picks its kind by i % 5. At depths 30, 200 and 900 the last i is 29, 199 and
            // 899, each leaving 4, so its outermost level is the 'key' dict.
            for (const char *kind : {"dict", "list", "tuple", "set", "mix"}) {
                for (int depth : {30, 200, 900}) {
                    // made owns the pair, and value and want are borrowed from it, so it has to
                    // outlive the comparison.
                    PyRef made(test::pyEval(std::string("deep('") + kind + "', " + std::to_string(depth) + ")"));
                    PyObject *value = PyTuple_GET_ITEM(made.get(), 0);
                    PyObject *want = PyTuple_GET_ITEM(made.get(), 1);
                    // The outermost level decides the packer. For 'set' that level is a list,
                    // since each step wraps its set and the level below in one.
                    const bool is_dict = PyDict_Check(value);
                    const auto packed = is_dict ? test::packDict(value) : test::packTuple(value);
                    const auto kind_byte = static_cast<std::uint8_t>(is_dict ? StorageClass::EMBEDDED_DICT
                                                                             : StorageClass::EMBEDDED_TUPLE);
                    PyRef back(test::decodePackedPayload(kind_byte, packed.begin()));
                    ASSERT_TRUE(back) << kind << " " << depth << ": " << test::pendingError();
                    EXPECT_EQ(PyObject_RichCompareBool(back.get(), want, Py_EQ), 1) << kind << " " << depth;
                }
            }
            // Here the deep tuple chain has to be hashed: it is a set member beside 'a' and part
            // of a dict key. For a depth of 2 the chain is (((), 0), 1).
            for (int depth : {30, 200, 900}) {
                PyRef made(test::pyEval("hashed(" + std::to_string(depth) + ")"));
                const auto set = test::packSet(PyTuple_GET_ITEM(made.get(), 0));
                const auto dict = test::packDict(PyTuple_GET_ITEM(made.get(), 1));
                PyRef set_back(test::decodePackedPayload(static_cast<std::uint8_t>(StorageClass::EMBEDDED_SET),
                                                         set.begin()));
                PyRef dict_back(test::decodePackedPayload(static_cast<std::uint8_t>(StorageClass::EMBEDDED_DICT),
                                                          dict.begin()));
                PyRef set_want(test::pyEval("frozenset(hashed(" + std::to_string(depth) + ")[0])"));
                EXPECT_EQ(PyObject_RichCompareBool(set_back.get(), set_want.get(), Py_EQ), 1) << depth;
                // The dict holds only tuples, strings and integers, which read back as the same
                // types, so the original serves as the expected value.
                EXPECT_EQ(PyObject_RichCompareBool(dict_back.get(), PyTuple_GET_ITEM(made.get(), 1), Py_EQ), 1)
                    << depth;
            }
            test::pyExec("del deep, hashed");
        }

        // Random nested values pack into exactly their measure and read back equal.
        TEST_F(PyPackersTest, SeededRandomNestedValuesPackExactlyAndReadBackEqual)
        {
            test::pyExec(R"(
import random
def _norm(v):
    if isinstance(v, (list, tuple)):
        return tuple(_norm(x) for x in v)
    if isinstance(v, (set, frozenset)):
        return frozenset(_norm(x) for x in v)
    if isinstance(v, dict):
        return {_norm(k): _norm(x) for k, x in v.items()}
    return v
def _scalar(r):
    c = r.randrange(9)
    if c == 0: return None
    if c == 1: return r.random() < 0.5
    if c == 2: return r.choice([0, 1, 127, 128, 2**32 - 1, 2**32, -1, -2**63, 2**63 - 1, r.randrange(-10**6, 10**6)])
    if c == 3: return r.choice([0.0, -0.0, 1.5, -2.25, 1e300, r.random()])
    if c == 4: return ''.join(r.choice(['a', '\0', '\u00e9', '\u4e2d', 'z']) for _ in range(r.randrange(6)))
    if c == 5: return bytes(r.randrange(256) for _ in range(r.randrange(5)))
    if c == 6: return r.randrange(2**31)
    return 'k%d' % r.randrange(100)
def _hashable(r, depth):
    if depth > 0 and r.random() < 0.3:
        return tuple(_hashable(r, depth - 1) for _ in range(r.randrange(3)))
    return _scalar(r)
def _value(r, depth):
    if depth <= 0 or r.random() < 0.4:
        return _scalar(r)
    c = r.randrange(4)
    n = r.randrange(5)
    if c == 0: return tuple(_value(r, depth - 1) for _ in range(n))
    if c == 1: return [_value(r, depth - 1) for _ in range(n)]
    if c == 2: return {_hashable(r, 2) for _ in range(n)}
    return {_hashable(r, 2): _value(r, depth - 1) for _ in range(n)}
_rng = random.Random(36)
samples = [[_value(_rng, 4) for _ in range(4)] for _ in range(300)]
)");
            PyRef samples(test::pyEval("samples"));
            // _norm turns lists into tuples and sets into frozensets at every level, dict keys
            // included, to match what decoding returns.
            PyRef norm(test::pyEval("_norm"));
            // There are 300 samples, each a list of four values. The seed is fixed, so a failing
            // index points to the same sample on the next run with the same Python.
            const Py_ssize_t count = PyList_GET_SIZE(samples.get());
            for (Py_ssize_t i = 0; i < count; ++i) {
                PyObject *sample = PyList_GET_ITEM(samples.get(), i);
                const auto packed = test::packTuple(sample);
                // The whole checked open accepts exactly the bytes written.
                o_tuple<false>::open(packed.begin(), packed.m_size, packed.end());
                PyRef back(test::decodePackedPayload(static_cast<std::uint8_t>(StorageClass::EMBEDDED_TUPLE),
                                                     packed.begin()));
                PyRef expected(PyObject_CallOneArg(norm.get(), sample));
                // Python equality treats True, 1 and 1.0 as equal, so this compares values and not
                // their types. The generator draws no NaN, which would not equal itself after a
                // round trip.
                ASSERT_EQ(PyObject_RichCompareBool(back.get(), expected.get(), Py_EQ), 1) << i;
            }
            // Only the names go; the PyRef samples keeps the list alive until the test returns.
            test::pyExec("del samples, _rng");
        }

    }
}
