#pragma once

#include <sstream>
#include <string>

namespace tvx
{

    // Equal length and equal characters after the C library's tolower.
    bool iequals(const std::string &a, const std::string &b);

    // The text that the value's stream output operator writes.
    template <typename T> std::string to_string(const T &value)
    {
        std::ostringstream out;
        out << value;
        return out.str();
    }

}
