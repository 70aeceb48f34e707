#pragma once

#include <exception>
#include <sstream>
#include <utility>

#include "core/exception/Exceptions.hpp"

namespace tvx
{

    namespace detail
    {
        // The warning printed when a builder throws while another exception
        // propagates and one is being handled; out of line to keep <iostream> out.
        void warnAboutOtherException(std::exception_ptr current);
    }

    template <typename T> class ThrowIt;
    template <typename T> [[noreturn]] void throwNow(ThrowIt<T> &builder);

    // Builds an exception message from streamed parts and throws a T when the
    // temporary ends. Use it through THROWF: THROWF(InputException) << "text";
    // Where the code after the throw must not be reached, wrap the statement:
    // throwNow(THROWF(InputException) << "text"); throws the same T at once.
    template <typename T> class ThrowIt
    {
    public:
        template <typename... Args>
        explicit ThrowIt(Args &&...args)
            : m_exception(std::forward<Args>(args)...)
            , m_uncaught_at_start(std::uncaught_exceptions())
        {
        }

        ThrowIt(const ThrowIt &) = delete;
        ThrowIt &operator=(const ThrowIt &) = delete;

        // REQUIRES: file and function not null (a null one raises std::logic_error).
        ThrowIt &fillBasicData(const char *file, const char *function, int line)
        {
            m_exception.setFile(std::string(file));
            m_exception.setFunction(std::string(function));
            m_exception.setLine(line);
            return *this;
        }

        template <typename V> ThrowIt &operator<<(V &&value)
        {
            try {
                (m_is_desc ? m_desc : m_more_desc) << std::forward<V>(value);
            } catch (...) {
                m_failed = true;
                throw;
            }
            return *this;
        }

        // Throws the built exception, unless a write failed or another exception
        // started propagating since the builder was made: one failure must never
        // become std::terminate.
        ~ThrowIt() noexcept(false)
        {
            if (m_thrown) {
                return;
            }
            const bool unwinding = std::uncaught_exceptions() > m_uncaught_at_start;
            warnIfOtherPropagates();
            if (m_failed || unwinding) {
                return;
            }
            finishAndThrow();
        }

    private:
        friend void throwNow<T>(ThrowIt<T> &builder);

        T m_exception;
        std::ostringstream m_desc;
        std::ostringstream m_more_desc;
        bool m_failed = false;
        bool m_is_desc = true;
        // Set by throwNow, so the destructor of the unwound builder does nothing.
        bool m_thrown = false;
        int m_uncaught_at_start;

        void warnIfOtherPropagates() const
        {
            if (auto current = std::current_exception(); current && std::uncaught_exceptions() != 0) {
                detail::warnAboutOtherException(current);
            }
        }

        [[noreturn]] void finishAndThrow()
        {
            m_desc << std::endl;
            m_more_desc << std::endl;
            m_exception.setDesc(m_desc.str());
            m_exception.setMoreDesc(m_more_desc.str());
            m_thrown = true;
            throw T(m_exception);
        }
    };

    // Throws what the builder holds now, exactly as its destructor would, so
    // that the compiler knows the statement does not complete. Only reached when
    // every streamed value was written.
    template <typename T> [[noreturn]] void throwNow(ThrowIt<T> &builder)
    {
        builder.warnIfOtherPropagates();
        builder.finishAndThrow();
    }

}

// The throw-site shorthand: records this file, the bare function name and the line.
#define THROWF(ExceptionType) ::tvx::ThrowIt<ExceptionType>().fillBasicData(__FILE__, __func__, __LINE__)
