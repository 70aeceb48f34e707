/*
 * Tests the readers that turn Python values into C++ ones, and above all how they fail. The suite
 * first defines a config dict and a few misbehaving helpers in __main__, and the tests fetch them
 * by evaluating expressions. Two kinds of failure are kept apart: an InputException with the
 * reader's own text and no Python error left behind, and a PyErrorPending that leaves the
 * interpreter's error set. Many cases sit in tables that pair a call with the exact text it must
 * produce.
 */
#include <gtest/gtest.h>

#include <Python.h>

#include <string>
#include <vector>

#include "bindings/python/PyExceptions.hpp"
#include "bindings/python/PyToolkit.hpp"
#include "bindings/python/runSafe.hpp"
#include "core/collections/pools/RC_LimitedStringPool.hpp"
#include "support/PyEval.hpp"
#include "support/TestDRAMSpace.hpp"
#include "support/expect_throw.hpp"

namespace tvx::python
{
    namespace
    {

        // The Python objects are made once and shared by the tests, so a test must not change
        // config.
        class PyReadersTest : public test::LockedPythonTest
        {
        protected:
            static void SetUpTestSuite()
            {
                // The static function hides the base's function of the same name, so the base's
                // must be called explicitly.
                test::LockedPythonTest::SetUpTestSuite();
                // The code below runs outside any test's SetUp, so the GIL is taken here and given
                // back at the end.
                PyGILState_STATE gil = PyGILState_Ensure();
                // config is a dict subclass, so the tests also show that the readers accept one.
                // The numbers sit near type limits: big is 4294967301, 5 past the range of 32
                // bits; wide needs the top bit of an unsigned 64-bit value; huge is the first
                // value that does not fit in 64 bits.
                test::pyExec("class D(dict): pass\n"
                             "config = D(autocommit=1, flag=True, name='n', big=2**32 + 5, huge=2**64, neg=-1,\n"
                             "           wide=2**63, text=b'x')\n"
                             "def raising():\n"
                             "    yield 1\n"
                             "    raise ValueError('half way')\n"
                             "class BadEq:\n"
                             "    def __eq__(self, other): raise TypeError('no')\n");
                PyGILState_Release(gil);
            }

            void SetUp() override
            {
                test::LockedPythonTest::SetUp();
                m_config = test::pyEval("config");
                Py_DECREF(m_config);
            }

            // Borrowed: __main__ holds it.
            PyObject *m_config = nullptr;
        };

        TEST_F(PyReadersTest, ConfigurationReadersTestTheTypeFirst)
        {
            EXPECT_EQ(PyToolkit::getLong(m_config, "autocommit"), 1);
            // True reads as the integer 1, while the table below shows that 1 is refused as a
            // boolean.
            EXPECT_EQ(PyToolkit::getLong(m_config, "flag"), 1);
            EXPECT_EQ(PyToolkit::getBool(m_config, "flag"), true);
            EXPECT_EQ(PyToolkit::getString(m_config, "name"), "n");
            // 2^63 is one more than a signed 64-bit value can hold, so the read must stay unsigned
            // throughout.
            EXPECT_EQ(PyToolkit::getUnsignedLongLong(m_config, "wide"), 1ull << 63);
            EXPECT_TRUE(PyToolkit::hasKey(m_config, "name"));
            EXPECT_FALSE(PyToolkit::hasKey(m_config, "absent"));
            // A missing key is an ordinary answer for each reader, not a failure.
            EXPECT_EQ(PyToolkit::getLong(m_config, "absent"), std::nullopt);
            EXPECT_EQ(PyToolkit::getUnsignedInt(m_config, "absent"), std::nullopt);
            EXPECT_EQ(PyToolkit::getBool(m_config, "absent"), std::nullopt);
            EXPECT_EQ(PyToolkit::getString(m_config, "absent"), std::nullopt);
            // None of the lookups above, missing keys included, may leave an error set.
            EXPECT_FALSE(PyErr_Occurred());
            struct Case
            {
                std::function<void()> read;
                const char *message;
            };
            // The expected texts end in a newline because the whole description is compared.
            const Case cases[] = {
                {[&] { PyToolkit::getBool(m_config, "autocommit"); }, "Invalid type of: autocommit. Boolean expected\n"},
                {[&] { PyToolkit::getLong(m_config, "name"); },
                 "Invalid type of: name. Integer expected but got: str\n"},
                {[&] { PyToolkit::getUnsignedInt(m_config, "text"); },
                 "Invalid type of: text. Integer expected but got: bytes\n"},
                {[&] { PyToolkit::getString(m_config, "text"); }, "Invalid type of: text. String expected\n"},
                {[&] { getValue(test::PyRef(test::pyEval("[1]")), "k"); },
                 "Invalid type of object. Dictionary expected\n"},
            };
            for (const auto &c : cases) {
                EXPECT_EQ(test::descOf<InputException>(c.read), c.message);
            }
        }

        TEST_F(PyReadersTest, OutOfRangeIntegersFailWithTheInterpretersError)
        {
            struct Case
            {
                std::function<void()> read;
                const char *error;
            };
            // The reads fail at both ends of the range: -1 lies below an unsigned type, 2^64 and
            // 2^32 + 5 above the type asked for. The wording is the interpreter's, except for the
            // unsigned int limit, which the reader words itself.
            const Case cases[] = {
                {[&] { PyToolkit::getUnsignedLongLong(m_config, "neg"); },
                 "OverflowError: can't convert negative int to unsigned"},
                {[&] { PyToolkit::getUnsignedLongLong(m_config, "huge"); },
                 "OverflowError: int too big to convert"},
                {[&] { PyToolkit::getLong(m_config, "huge"); },
                 "OverflowError: Python int too large to convert to C long"},
                // The low 32 bits would be another number.
                {[&] { PyToolkit::getUnsignedInt(m_config, "big"); },
                 "OverflowError: Python int too large to convert to C unsigned int"},
                {[&] { PyToolkit::getUnsignedInt(m_config, "neg"); },
                 "OverflowError: can't convert negative value to unsigned int"},
            };
            for (const auto &c : cases) {
                // As the module call sees it.
                EXPECT_EQ(runSafe([&]() -> PyObject * {
                              c.read();
                              // Reached only if the read did not throw, so the null result proves
                              // that it failed.
                              Py_RETURN_NONE;
                          }),
                          nullptr);
                EXPECT_EQ(test::pendingError(), c.error);
            }
            // 2^32 - 1 is the largest value that fits and must still be accepted.
            test::PyRef small(test::pyEval("{'v': 2**32 - 1}"));
            EXPECT_EQ(PyToolkit::getUnsignedInt(small, "v"), 4294967295u);
        }

        TEST_F(PyReadersTest, SequencesAndMappingsFailWithTheirWordsAndLeaveNoError)
        {
            test::PyRef list(test::pyEval("[1, 2, 3]")), number(test::pyEval("5")), mapping(test::pyEval("{'a': 1}"));
            // BadEq raises from __eq__, which is how a comparison itself is made to fail.
            test::PyRef missing(test::pyEval("'b'")), bad(test::pyEval("BadEq()"));
            EXPECT_EQ(PyToolkit::length(list), 3u);
            // The temporary that owns the item lives to the end of the full expression, so the raw
            // pointer is still good when it is read.
            EXPECT_EQ(PyLong_AsLong(PyToolkit::getItem(list, 1).get()), 2);
            struct Case
            {
                std::function<void()> read;
                const char *message;
            };
            const Case cases[] = {
                {[&] { PyToolkit::length(number); }, "Unable to get sequence length\n"},
                {[&] { PyToolkit::getItem(list, 7); }, "Unable to get sequence item at index 7\n"},
                // Past the signed range an index must not wrap round to count from the end.
                {[&] { PyToolkit::getItem(list, SIZE_MAX); }, "Unable to get sequence item at index 18446744073709551615\n"},
                {[&] { PyToolkit::getMappingItem(mapping, missing); }, "Unable to get mapping item\n"},
                {[&] { PyToolkit::getIterator(number); }, "Unable to get iterator\n"},
                {[&] { PyToolkit::compare(bad, number); }, "Comparison failed\n"},
                {[&] { PyToolkit::unpackTuple(list); }, "Invalid type in unpackTuple\n"},
            };
            for (const auto &c : cases) {
                EXPECT_EQ(test::descOf<InputException>(c.read), c.message);
                // An error left set would surface later in an unrelated call.
                EXPECT_FALSE(PyErr_Occurred()) << c.message;
            }
            EXPECT_TRUE(PyToolkit::compare(number, test::PyRef(test::pyEval("5"))));
            // An int and a list are simply unequal; that must not count as a failed comparison.
            EXPECT_FALSE(PyToolkit::compare(number, list));
        }

        TEST_F(PyReadersTest, IterationEndsOnlyAtTheEnd)
        {
            test::PyRef list(test::pyEval("[1, 2]"));
            auto iterator = PyToolkit::getIterator(list);
            EXPECT_EQ(PyLong_AsLong(PyToolkit::next(iterator.get()).get()), 1);
            EXPECT_EQ(PyLong_AsLong(PyToolkit::next(iterator.get()).get()), 2);
            // The third call finds the end: an empty result and, as the next line checks, no
            // error.
            EXPECT_FALSE(PyToolkit::next(iterator.get()));
            EXPECT_FALSE(PyErr_Occurred());
            test::PyRef generator(test::pyEval("raising()"));
            EXPECT_TRUE(PyToolkit::next(generator));
            // The generator yields once and then raises. Taken for the end, this would pass off
            // one item as the whole collection.
            EXPECT_THROW(PyToolkit::next(generator), PyErrorPending);
            EXPECT_EQ(test::pendingError(), "ValueError: half way");
            // A list can be iterated but is not itself an iterator, so next must refuse it.
            test::PyRef not_iterator(test::pyEval("[1]"));
            EXPECT_THROW(PyToolkit::next(not_iterator), PyErrorPending);
            EXPECT_EQ(test::pendingError(), "TypeError: 'list' object is not an iterator");
        }

        TEST_F(PyReadersTest, TuplesInAndOut)
        {
            test::PyRef a(test::pyEval("'a'")), b(test::pyEval("2"));
            // a and b keep their own references, so the vector has to take further ones.
            std::vector<PyToolkit::ObjectSharedPtr> items {PyToolkit::ObjectSharedPtr::fromBorrowed(a),
                                                          PyToolkit::ObjectSharedPtr::fromBorrowed(b)};
            auto tuple = PyToolkit::makeTuple(items);
            // The move comes second because it empties the vector from which the first tuple was
            // also built.
            auto moved = PyToolkit::makeTuple(std::move(items));
            test::PyRef expected(test::pyEval("('a', 2)"));
            EXPECT_TRUE(PyToolkit::compare(tuple.get(), expected));
            EXPECT_TRUE(PyToolkit::compare(moved.get(), expected));
            PyObject **unpacked = PyToolkit::unpackTuple(tuple.get());
            // Compared by address: the tuple must hold the very objects that were put in, not
            // equal copies.
            EXPECT_EQ(unpacked[0], a.get());
            EXPECT_EQ(unpacked[1], b.get());
        }

        TEST_F(PyReadersTest, TagsFromStrings)
        {
            test::TestDRAMSpace pool_space, map_space;
            pools::RC_LimitedStringPool pool(pool_space.m_memspace, map_space.m_memspace);
            test::PyRef tag(test::pyEval("'red'")), number(test::pyEval("5"));
            // Looking up does not add: a string the pool has not seen gives 0.
            EXPECT_EQ(PyToolkit::getTagFromString(tag, pool), 0u);
            // Starts as false so that the true checked below must have come from the call.
            bool added = false;
            const auto address = PyToolkit::addTagFromString(tag, pool, added);
            EXPECT_TRUE(added);
            // 0 is the answer for an unknown tag, so a real tag must have another address.
            EXPECT_NE(address, 0u);
            EXPECT_EQ(PyToolkit::getTagFromString(tag, pool), address);
            // Lookup and insertion refuse a non-string with the same text.
            EXPECT_EQ(test::descOf<InputException>([&] { PyToolkit::getTagFromString(number, pool); }),
                      "Unable to resolve object as tag\n");
            EXPECT_EQ(test::descOf<InputException>([&] { PyToolkit::addTagFromString(number, pool, added); }),
                      "Unable to resolve object as tag\n");
        }

    }
}
