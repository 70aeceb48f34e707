/*
 * Checks ForwardIterator against live Python objects: a filled and an empty list, a generator that
 * raises midway and a number. The last two also check which Python error is left pending.
 */
#include "object_model/ForwardIterator.hpp"

#include <gtest/gtest.h>

#include "bindings/python/PyExceptions.hpp"
#include "support/PyEval.hpp"
#include "support/expect_throw.hpp"

namespace tvx::object_model
{
    namespace
    {
        using ForwardIteratorTest = test::LockedPythonTest;

        TEST_F(ForwardIteratorTest, VisitsEveryItemOfAList)
        {
            test::PyRef list(test::pyEval("[1, 'a', None]"));
            long visits = 0;
            // The loop owns the iterator, so its references are gone before the list's count is
            // checked below.
            for (ForwardIterator it(list); it != ForwardIterator::end(); ++it) {
                const auto item = *it;
                EXPECT_EQ(item.get(), PyList_GET_ITEM(list.get(), visits));
                ++visits;
            }
            EXPECT_EQ(visits, 3);
            // Only the list holds its items again.
            EXPECT_EQ(Py_REFCNT(list.get()), 1);
        }

        TEST_F(ForwardIteratorTest, EmptyListIsAtTheEndAtOnce)
        {
            test::PyRef list(test::pyEval("[]"));
            // Construction has already asked for the first item, so no increment is needed to
            // reach the end.
            const ForwardIterator it(list);
            EXPECT_TRUE(it == ForwardIterator::end());
        }

        TEST_F(ForwardIteratorTest, ARaiseAfterOneItemPropagatesInsteadOfEnding)
        {
            // Construction takes the 7; the raise comes only at the first increment.
            test::pyExec("def _fwd_gen():\n    yield 7\n    raise ValueError('broken')\n");
            test::PyRef gen(test::pyEval("_fwd_gen()"));
            ForwardIterator it(gen);
            ASSERT_TRUE(it != ForwardIterator::end());
            EXPECT_EQ(PyLong_AsLong((*it).get()), 7);
            EXPECT_THROW(++it, python::PyErrorPending);
            EXPECT_EQ(test::pendingError(), "ValueError: broken");
        }

        TEST_F(ForwardIteratorTest, NotIterable)
        {
            test::PyRef number(test::pyEval("5"));
            EXPECT_EQ(test::descOf<InputException>([&] { ForwardIterator it(number); }), "Unable to get iterator\n");
            // No Python error may stay set once the C++ exception has reported the failure.
            EXPECT_EQ(test::pendingError(), "");
        }

    }
}
