#pragma once

#include <cstddef>
#include <functional>

namespace tvx
{

    // A byte range with a cursor and an overrun callback. Whoever reads through it
    // asks for the bytes first (assertBound / advance); the callback runs before any
    // byte at or past the end would be touched, and it must throw.
    class const_bounded_buf_t
    {
    public:
        using callback_t = std::function<void()>;

        // An empty range: the first byte asked for already overruns.
        // REQUIRES: on_overrun outlives every copy of the buffer.
        explicit const_bounded_buf_t(const callback_t &on_overrun)
            : m_on_overrun(on_overrun)
        {
        }

        const_bounded_buf_t(const callback_t &on_overrun, const std::byte *begin, const std::byte *end)
            : m_on_overrun(on_overrun)
            , m_begin(begin)
            , m_end(end)
        {
        }

        const_bounded_buf_t(const const_bounded_buf_t &) = default;
        const_bounded_buf_t &operator=(const const_bounded_buf_t &) = delete;

        void init(const std::byte *begin, const std::byte *end)
        {
            m_begin = begin;
            m_end = end;
        }

        const std::byte *get() const { return m_begin; }
        const std::byte *end() const { return m_end; }
        // Bytes left between the cursor and the end.
        std::size_t size() const { return static_cast<std::size_t>(m_end - m_begin); }

        // Calls the callback unless n bytes from the cursor lie inside the range.
        void assertBound(std::size_t n) const
        {
            if (n > size()) {
                onOverrun();
            }
        }

        // Moves the cursor by n bytes, which must lie inside the range.
        const_bounded_buf_t &operator+=(std::size_t n)
        {
            assertBound(n);
            m_begin += n;
            return *this;
        }

        // A copy whose cursor stands n bytes further (checked).
        const_bounded_buf_t after(std::size_t n) const
        {
            const_bounded_buf_t result(*this);
            result += n;
            return result;
        }

        const callback_t &callback() const { return m_on_overrun; }

        // Runs the callback; it throws. One that returns would let a read pass the
        // end, so that is refused here too.
        [[noreturn]] void onOverrun() const;

    protected:
        const callback_t &m_on_overrun;
        const std::byte *m_begin = nullptr;
        const std::byte *m_end = nullptr;
    };

    // The same over writable bytes.
    class bounded_buf_t : public const_bounded_buf_t
    {
    public:
        explicit bounded_buf_t(const callback_t &on_overrun)
            : const_bounded_buf_t(on_overrun)
        {
        }

        bounded_buf_t(const callback_t &on_overrun, std::byte *begin, std::byte *end)
            : const_bounded_buf_t(on_overrun, begin, end)
        {
        }

        bounded_buf_t(const bounded_buf_t &) = default;

        void init(std::byte *begin, std::byte *end) { const_bounded_buf_t::init(begin, end); }

        // Writable: the range was given as writable bytes.
        std::byte *get() const { return const_cast<std::byte *>(m_begin); }

        bounded_buf_t &operator+=(std::size_t n)
        {
            const_bounded_buf_t::operator+=(n);
            return *this;
        }
    };

}
