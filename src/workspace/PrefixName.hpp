#pragma once

#include <string>

namespace tvx
{

    // A prefix name with its validity flag. A valid name is never empty; an invalid
    // one is the empty name and stands for "no prefix": reading it as text throws.
    class PrefixName
    {
    public:
        // Leading '/' and '\' are skipped. Null gives an invalid name; a text that is
        // empty after skipping throws InternalException "Invalid prefix name: '" + text.
        PrefixName(const char *text);
        PrefixName(const std::string &text);

        bool isValid() const { return m_valid; }
        bool operator!() const { return !m_valid; }
        // False only for two valid, equal names.
        bool operator!=(const PrefixName &other) const;

        // The name; each throws InternalException "Invalid prefx name object accessed"
        // for an invalid name.
        operator const char *() const;
        const char *c_str() const;
        operator const std::string &() const;
        const std::string &get() const;

    private:
        std::string m_name;
        bool m_valid = false;

        [[noreturn]] static void throwInvalidAccess(const char *function);
    };

}
