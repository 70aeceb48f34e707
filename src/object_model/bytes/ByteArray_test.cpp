/*
 * Tests the byte array through the Python wrappers that hold it, with expectations on the bytes,
 * the messages and the kind of failure. A test makes a wrapper from text, reaches the array inside
 * it, changes or queries it under a fixture lock where it writes, and turns it back into text to
 * compare. Most checks run over small tables of cases, named in the failure output by
 * SCOPED_TRACE. The last test follows an array from one prefix to another when a list there takes
 * it in.
 */
#include <gtest/gtest.h>

#include <Python.h>

#include <cstring>
#include <string>
#include <vector>

#include "bindings/python/PyExceptions.hpp"
#include "bindings/python/PyToolkit.hpp"
#include "bindings/python/PyTypeManager.hpp"
#include "bindings/python/collections/PyByteArray.hpp"
#include "bindings/python/collections/PyList.hpp"
#include "core/exception/Exceptions.hpp"
#include "core/memory/MetaAllocator.hpp"
#include "object_model/LangCache.hpp"
#include "object_model/bytes/ByteArray.hpp"
#include "object_model/list/List.hpp"
#include "support/ObjectModelWorkspace.hpp"
#include "support/PyEval.hpp"
#include "support/expect_throw.hpp"
#include "workspace/Fixture.hpp"
#include "workspace/FixtureLock.hpp"
#include "workspace/GC0.hpp"

namespace tvx::object_model
{
    namespace
    {
        using python::ByteArrayObject;
        using python::PyToolkit;
        using test::PyRef;
        using Obj = PyToolkit::ObjectSharedPtr;

        // Gives a test its own workspace with prefix "m" open, and helpers that lead from text to
        // a wrapper, from the wrapper to its array and from the array back to text.
        class ByteArrayTest : public test::LockedPythonTest
        {
        protected:
            static void SetUpTestSuite()
            {
                // PyGILState_Ensure needs an initialised interpreter, so the base class's suite
                // set-up has to come first.
                test::LockedPythonTest::SetUpTestSuite();
                PyGILState_STATE gil = PyGILState_Ensure();
                // Called for its effect alone, while the interpreter lock is held; the result is
                // dropped.
                PyToolkit::getTypeManager();
                PyGILState_Release(gil);
            }

            void SetUp() override
            {
                test::LockedPythonTest::SetUp();
                m_ws = std::make_unique<test::ObjectModelWorkspace>();
                m_fixture = m_ws->open("m");
            }

            void TearDown() override
            {
                // Reverse of SetUp: the fixture handle is let go before the workspace that opened
                // it, and the base class comes last.
                m_fixture.reset();
                m_ws.reset();
                test::LockedPythonTest::TearDown();
            }

            // The length is passed along with the data, so zero bytes inside the text reach the
            // array. Callers put the result in a PyRef, which holds it for the rest of the scope.
            PyObject *make(const std::string &bytes)
            {
                return python::tryMake_TVXByteArray(m_fixture, reinterpret_cast<const std::byte *>(bytes.data()),
                                                    bytes.size(), {});
            }

            // The array belongs to the wrapper, so the reference is good only while the wrapper is
            // held.
            static ByteArray &arrayOf(PyObject *wrapper)
            {
                return reinterpret_cast<ByteArrayObject *>(wrapper)->modifyExt();
            }

            static std::string text(const ByteArray &array)
            {
                const std::vector<std::byte> bytes = array.bytes();
                // Built from pointer and length: a zero byte in the array does not end the text.
                return std::string(reinterpret_cast<const char *>(bytes.data()), bytes.size());
            }

            std::unique_ptr<test::ObjectModelWorkspace> m_ws;
            swine_ptr<Fixture> m_fixture;
        };

        TEST_F(ByteArrayTest, ItemsReadAsIntsAndWritesRefuseWhatIsNotAByte)
        {
            // The literal is split because "\xffc" would be read as one hex escape, and the length
            // 5 is given because the text would otherwise end at the zero byte.
            PyRef wrapper(make(std::string("ab\x00\xff" "c", 5)));
            ByteArray &array = arrayOf(wrapper);
            EXPECT_EQ(array.size(), 5u);
            // Byte 0xff must read as 255; a signed conversion on the way would give -1.
            EXPECT_EQ(PyLong_AsLong(array.getItem(3).get()), 255);
            EXPECT_EQ(PyLong_AsLong(array.getItem(4).get()), 'c');
            // Index 5 is the first one past the end. Reading it raises IndexException, while
            // writing out of range raises InputException further down.
            EXPECT_EQ(test::messageOf<IndexException>([&] { array.getItem(5); }), "Index out of range: 5");
            FixtureLock lock(m_fixture);
            // True is accepted because Python's bool is a kind of int, and it is stored as 1. 0
            // and 255 are the two ends of the range.
            const struct
            {
                const char *value;
                std::uint8_t stored;
            } writes[] = {{"255", 255}, {"0", 0}, {"True", 1}, {"7", 7}};
            for (const auto &w : writes) {
                SCOPED_TRACE(w.value);
                PyRef value(test::pyEval(w.value));
                array.setItem(lock, 0, value);
                EXPECT_EQ(static_cast<std::uint8_t>(array.getByte(0)), w.stored);
                // append takes an owning pointer, so one is made from the borrowed value and the
                // PyRef keeps its own reference.
                array.append(lock, Obj::fromBorrowed(value));
                EXPECT_EQ(static_cast<std::uint8_t>(array.getByte(array.size() - 1)), w.stored);
            }
            // Taken after the accepted writes, as the state that every refused write below must
            // leave alone.
            const std::string before = text(array);
            PyRef str(test::pyEval("'x'"));
            PyRef huge(test::pyEval("2**64"));
            // Both the index and the value are wrong here; the message about the index shows that
            // it is checked first.
            EXPECT_EQ(test::messageOf<InputException>([&] { array.setItem(lock, array.size(), str); }),
                      "Index out of range: " + std::to_string(array.size()));
            EXPECT_EQ(test::messageOf<InputException>([&] { array.setItem(lock, 0, str); }),
                      "Expected an integer object, got str");
            EXPECT_EQ(test::messageOf<InputException>([&] { array.append(lock, Obj::fromBorrowed(str)); }),
                      "Expected an integer object, got str");
            // 2**64 does not fit in 64 bits, so the failure comes as a pending Python error and
            // not as an InputException.
            EXPECT_THROW(array.append(lock, Obj::fromBorrowed(huge)), python::PyErrorPending);
            // The error stays set in the interpreter until it is cleared, and would otherwise leak
            // into the Python calls that follow.
            PyErr_Clear();
            // Out of a byte's range: refused, never stored as its low 8 bits.
            for (const char *refused : {"256", "-1", "300"}) {
                SCOPED_TRACE(refused);
                PyRef value(test::pyEval(refused));
                EXPECT_THROW(array.setItem(lock, 0, value), python::PyErrorPending);
                EXPECT_TRUE(PyErr_ExceptionMatches(PyExc_ValueError));
                PyErr_Clear();
                EXPECT_THROW(array.append(lock, Obj::fromBorrowed(value)), python::PyErrorPending);
                PyErr_Clear();
                EXPECT_THROW(array.insert(lock, 0, value), python::PyErrorPending);
                PyErr_Clear();
            }
            // Covers content and length together: a refused append or insert must not have grown
            // the array either.
            EXPECT_EQ(text(array), before);
        }

        // The byte goes before the index; every later byte moves up one.
        TEST_F(ByteArrayTest, InsertGrowsTheArrayByOne)
        {
            // Front, middle, end and the empty array. An index equal to the size is allowed and
            // acts as an append.
            const struct
            {
                const char *array;
                std::size_t index;
                const char *after;
            } cases[] = {
                {"ab", 0, "xab"}, {"ab", 1, "axb"}, {"ab", 2, "abx"}, {"", 0, "x"},
            };
            FixtureLock lock(m_fixture);
            // 120 is the character code of 'x'.
            PyRef x(test::pyEval("120"));
            for (const auto &c : cases) {
                SCOPED_TRACE(c.array);
                PyRef wrapper(make(c.array));
                ByteArray &array = arrayOf(wrapper);
                array.insert(lock, c.index, x);
                EXPECT_EQ(text(array), c.after);
            }
            PyRef wrapper(make("ab"));
            // The size is 2, so 3 is the first index insert refuses. The text is checked
            // afterwards because growing comes before the move inside insert.
            EXPECT_EQ(test::messageOf<InputException>([&] { arrayOf(wrapper).insert(lock, 3, x); }),
                      "Index out of range: 3");
            EXPECT_EQ(text(arrayOf(wrapper)), "ab");
        }

        // Overlapping occurrences each count; one pass over the bytes.
        TEST_F(ByteArrayTest, CountFindsEveryOccurrence)
        {
            // In "abcabcab" the pattern "abcab" occurs at 0 and 3 and shares "ab". In "aabaabaaab"
            // the third 'a' of the last run makes the matcher fall back from 2 to 1 and still find
            // "aab" at 7. An empty pattern fits before, between and after the bytes, so 5 bytes
            // give 6.
            const struct
            {
                const char *array;
                const char *pattern;
                std::size_t count;
            } cases[] = {
                {"aaaa", "aa", 3},       {"aab", "ab", 1},      {"abcabcab", "abcab", 2}, {"abcde", "", 6},
                {"", "", 1},             {"", "ab", 0},         {"abc", "abcd", 0},       {"abababa", "aba", 3},
                {"aabaabaaab", "aab", 3}, {"xyzxyz", "z", 2},   {"abcabd", "abd", 1},     {"aaaa", "aaaa", 1},
            };
            for (const auto &c : cases) {
                SCOPED_TRACE(std::string(c.array) + " / " + c.pattern);
                PyRef wrapper(make(c.array));
                const ByteArray &array = arrayOf(wrapper);
                // strlen is enough, as none of the patterns contains a zero byte.
                const std::size_t n = std::strlen(c.pattern);
                EXPECT_EQ(array.count(reinterpret_cast<const std::byte *>(c.pattern), n), c.count);
                PyRef pattern(make(c.pattern));
                EXPECT_EQ(array.count(arrayOf(pattern), n), c.count);
                // A one-byte pattern has an overload of its own, which must agree with the general
                // one.
                if (n == 1) {
                    EXPECT_EQ(array.count(std::byte(c.pattern[0])), c.count);
                }
            }
            // A table has one entry more than its pattern. For "abcab" the last two are 1 and 2,
            // because "a" and then "ab" both begin and end the prefix.
            const struct
            {
                const char *pattern;
                std::vector<std::uint32_t> table;
            } tables[] = {
                {"abcab", {0, 0, 0, 0, 1, 2}}, {"aaaa", {0, 0, 1, 2, 3}}, {"abab", {0, 0, 0, 1, 2}},
                {"aab", {0, 0, 1, 0}},
            };
            for (const auto &t : tables) {
                SCOPED_TRACE(t.pattern);
                EXPECT_EQ(kmpTable(reinterpret_cast<const std::byte *>(t.pattern), std::strlen(t.pattern)), t.table);
            }
        }

        TEST_F(ByteArrayTest, EqualityIsLengthAndContent)
        {
            // "abc" against "ab" differs in length alone, "abc" against "abd" in the last byte
            // alone.
            const struct
            {
                const char *left;
                const char *right;
                bool equal;
            } cases[] = {{"abc", "abc", true}, {"abc", "abd", false}, {"abc", "ab", false}, {"", "", true}};
            for (const auto &c : cases) {
                SCOPED_TRACE(std::string(c.left) + " vs " + c.right);
                PyRef left(make(c.left));
                PyRef right(make(c.right));
                EXPECT_EQ(arrayOf(left) == arrayOf(right), c.equal);
                EXPECT_EQ(arrayOf(left) != arrayOf(right), !c.equal);
            }
        }

        TEST_F(ByteArrayTest, AnEmptyArrayIsRegisteredAndAnArrayMovesWithItsBytes)
        {
            // Read before the array is made, so the test depends on the difference and not on what
            // the prefix already holds.
            const std::size_t registered = m_fixture->getGC0()->size();
            PyRef empty(make(""));
            EXPECT_EQ(arrayOf(empty).size(), 0u);
            EXPECT_TRUE(arrayOf(empty).isGCRegistered());
            EXPECT_EQ(m_fixture->getGC0()->size(), registered + 1);

            auto other = m_ws->open("other");
            PyRef wrapper(make("some bytes"));
            // Has to be read before the move, since afterwards the wrapper gives the address in
            // the new prefix.
            const auto old_address = arrayOf(wrapper).getAddress();
            PyRef holder(python::tryMake_TVXList(other, nullptr, 0, {}));
            {
                FixtureLock lock(other);
                // Taking the array into a list of another prefix is what moves it there; the
                // wrapper itself stays the same object.
                reinterpret_cast<python::ListObject *>(holder.get())->modifyExt().append(lock,
                                                                                         Obj::fromBorrowed(wrapper));
            }
            EXPECT_EQ(arrayOf(wrapper).getFixture().get(), other.get());
            EXPECT_EQ(text(arrayOf(wrapper)), "some bytes");
            // The old address is tested after the flush, and by then it must no longer be valid in
            // "m".
            m_fixture->getMetaAllocator().flush();
            EXPECT_FALSE(m_fixture->isAddressValid(old_address, 0));
            // Once referenced there, it stays.
            auto third = m_ws->open("third");
            PyRef elsewhere(python::tryMake_TVXList(third, nullptr, 0, {}));
            FixtureLock lock(third);
            // The list in "other" now refers to the array, so a second move must be refused with a
            // message instead of leaving that list with a lost item.
            EXPECT_EQ(test::messageOf<InputException>([&] {
                          reinterpret_cast<python::ListObject *>(elsewhere.get())
                              ->modifyExt()
                              .append(lock, Obj::fromBorrowed(wrapper));
                      }),
                      "ByteArray referenced in its prefix cannot be moved to another fixture");
        }

    }
}
