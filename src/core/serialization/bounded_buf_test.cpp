/*
 * Tests the checked cursor: when an overrun is reported, what a copy shares with its source, and
 * what happens with an unusual callback. Callbacks are named locals because the buffer keeps a
 * reference to them, so a temporary would be gone by the first check.
 */
#include <gtest/gtest.h>

#include <functional>

#include "core/serialization/bounded_buf.hpp"
#include "support/expect_throw.hpp"

namespace tvx
{
    namespace
    {

        TEST(BoundedBufTest, CallbackOnlyBufferOverrunsAtOnce)
        {
            int calls = 0;
            std::function<void()> callback = [&] {
                ++calls;
                throw std::out_of_range("overrun");
            };
            const_bounded_buf_t buf(callback);
            // Zero bytes fit even an empty range, as 0 > 0 is false.
            EXPECT_NO_THROW(buf.assertBound(0));
            EXPECT_THROW(buf.assertBound(1), std::out_of_range);
            EXPECT_EQ(calls, 1);
        }

        TEST(BoundedBufTest, CopiesMoveTheirOwnCursor)
        {
            std::function<void()> callback = [] { throw std::out_of_range("overrun"); };
            std::byte data[4] = {};
            const_bounded_buf_t buf(callback, data, data + 4);
            const_bounded_buf_t copy(buf);
            copy += 3;
            EXPECT_EQ(buf.get(), data);
            EXPECT_EQ(copy.get(), data + 3);
            EXPECT_EQ(copy.size(), 1u);
            EXPECT_EQ(buf.after(4).size(), 0u);
            EXPECT_THROW(buf.after(5), std::out_of_range);
            // One byte is left and two are asked for; the check throws before the cursor moves, so
            // it still stands at data + 3 below.
            EXPECT_THROW(copy += 2, std::out_of_range);
            EXPECT_EQ(copy.get(), data + 3);
            copy.init(data, data + 1);
            EXPECT_EQ(copy.size(), 1u);
            EXPECT_EQ(&copy.callback(), &callback);
        }

        TEST(BoundedBufTest, WritableBufferHandsOutWritableBytes)
        {
            std::function<void()> callback = [] { throw std::out_of_range("overrun"); };
            std::byte data[2] = {};
            bounded_buf_t buf(callback, data, data + 2);
            buf += 1;
            *buf.get() = std::byte{9};
            EXPECT_EQ(data[1], std::byte{9});
        }

        TEST(BoundedBufTest, EmptyCallbackIsBadFunctionCall)
        {
            // Calling an empty std::function throws by itself, so onOverrun never gets to its own
            // InternalException.
            std::function<void()> none;
            const_bounded_buf_t buf(none);
            EXPECT_THROW(buf.assertBound(1), std::bad_function_call);
        }

        TEST(BoundedBufTest, CallbackThatReturnsIsStillRefused)
        {
            std::function<void()> returns = [] {};
            const_bounded_buf_t buf(returns);
            EXPECT_EQ(test::descOf<InternalException>([&] { buf.assertBound(1); }),
                      "Bounded buffer overrun: callback returned\n");
        }

    }
}
