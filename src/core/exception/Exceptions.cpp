#include "core/exception/Exceptions.hpp"

#include <sstream>
#include <typeinfo>

namespace tvx
{

    AbstractException::AbstractException(int code)
        : m_code(code)
    {
    }

    void AbstractException::setDesc(char c)
    {
        m_desc = c ? std::string(1, c) : std::string();
    }

    void AbstractException::setDesc(int value)
    {
        std::ostringstream out;
        out << value;
        m_desc = out.str();
    }

    void AbstractException::setMoreDesc(char c)
    {
        m_more_desc = c ? std::string(1, c) : std::string();
    }

    void AbstractException::setMoreDesc(int value)
    {
        std::ostringstream out;
        out << value;
        m_more_desc = out.str();
    }

    std::string AbstractException::getName() const
    {
        const char *name = typeid(*this).name();
        if (*name == '*') {
            ++name;
        }
        return name;
    }

    std::string AbstractException::getFullDesc() const
    {
        if (m_more_desc.empty()) {
            return m_desc;
        }
        return m_desc + "," + m_more_desc;
    }

    std::string AbstractException::getLogMsg() const
    {
        std::ostringstream out;
        out << "Exception " << getName() << " thrown in function " << m_function << " at " << m_file
            << ", line " << m_line << ": " << m_desc;
        if (!m_more_desc.empty()) {
            out << ": " << m_more_desc;
        }
        return out.str();
    }

    const char *AbstractException::what() const noexcept
    {
        m_message = getLogMsg();
        return m_message.c_str();
    }

}
