/*
 * Holds a prefix name stripped of its leading separators, with a flag telling whether any text was
 * left. The constructors set both, and the accessors throw InternalException rather than hand out
 * an invalid name.
 */
#include "workspace/PrefixName.hpp"

#include "core/exception/ThrowIt.hpp"
#include "core/utils/utils.hpp"

namespace tvx
{

    PrefixName::PrefixName(const char *text) : m_name(ltrim(text)), m_valid(!m_name.empty())
    {
        // A null text is exempt from this throw, whereas "/" trims to nothing and is rejected.
        if (text && !m_valid) {
            throwNow(THROWF(InternalException) << "Invalid prefix name: '" << text);
        }
    }

    PrefixName::PrefixName(const std::string &text) : PrefixName(text.c_str()) {}

    bool PrefixName::operator!=(const PrefixName &other) const
    {
        // An invalid name differs from every name, itself included.
        return !m_valid || !other.m_valid || m_name != other.m_name;
    }

    void PrefixName::throwInvalidAccess(const char *function)
    {
        throwNow(ThrowIt<InternalException>().fillBasicData("workspace/PrefixName", function, __LINE__)
                 << "Invalid prefx name object accessed");
    }

    PrefixName::operator const char *() const
    {
        if (!m_valid) {
            throwInvalidAccess("operator const char*");
        }
        // The pointer refers to this object's own string and must not outlive it.
        return m_name.c_str();
    }

    const char *PrefixName::c_str() const
    {
        if (!m_valid) {
            throwInvalidAccess("c_str");
        }
        return m_name.c_str();
    }

    PrefixName::operator const std::string &() const
    {
        if (!m_valid) {
            throwInvalidAccess("operator const std::string&");
        }
        return m_name;
    }

    const std::string &PrefixName::get() const
    {
        if (!m_valid) {
            throwInvalidAccess("get");
        }
        return m_name;
    }

}
