#pragma once

#include <exception>
#include <iostream>
#include <sstream>
#include <utility>

#include "core/exception/Exceptions.hpp"

namespace tvx
{

    // Builds an exception message from streamed parts and throws a T when the
    // temporary ends. Use it through THROWF: THROWF(InputException) << "text";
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
            const bool unwinding = std::uncaught_exceptions() > m_uncaught_at_start;
            if (auto current = std::current_exception(); current && std::uncaught_exceptions() != 0) {
                warnAboutOther(current);
            }
            if (m_failed || unwinding) {
                return;
            }
            m_desc << std::endl;
            m_more_desc << std::endl;
            m_exception.setDesc(m_desc.str());
            m_exception.setMoreDesc(m_more_desc.str());
            throw T(m_exception);
        }

    private:
        T m_exception;
        std::ostringstream m_desc;
        std::ostringstream m_more_desc;
        bool m_failed = false;
        bool m_is_desc = true;
        int m_uncaught_at_start;

        static void warnAboutOther(std::exception_ptr current)
        {
            std::cerr << "\n!!!!!!\n!!!!!!\n"
                      << "About to throw, when there is other uncaught exception:\n";
            try {
                std::rethrow_exception(current);
            } catch (const std::exception &e) {
                std::cerr << e.what() << std::endl;
            } catch (...) {
                std::cerr << "Unknown other exception!\n";
            }
            std::cerr << "\n!!!!!!\n!!!!!!\n";
        }
    };

}

// The throw-site shorthand: records this file, the bare function name and the line.
#define THROWF(ExceptionType) ::tvx::ThrowIt<ExceptionType>().fillBasicData(__FILE__, __func__, __LINE__)
