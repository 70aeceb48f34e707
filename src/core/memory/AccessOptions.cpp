/*
 * Turns mode text into an AccessType and single option flags into names and back. Both stream
 * operators use a flag's bit position as an index into the same name list, so the order of that
 * list must follow the enum's. Printing and reading each handle one flag, so a combination of
 * flags does not survive the round trip.
 */
#include "core/memory/AccessOptions.hpp"

#include <istream>
#include <ostream>
#include <vector>

#include "core/exception/ThrowIt.hpp"
#include "core/utils/string_utils.hpp"

namespace tvx
{

    namespace
    {

        // Names in bit order: name i belongs to the flag 1 << i.
        std::vector<std::string> makeOptionNames()
        {
            return {"read", "write", "create", "no_cache", "no_flush", "unique", "no_cow"};
        }

    }

    AccessType parseAccessType(const std::string &mode)
    {
        AccessType result = AccessType::READ_ONLY;
        // The scan goes on after a 'w', so a bad character later in the text is still refused:
        // "rwx" throws.
        for (char c : mode) {
            if (c == 'w') {
                result = AccessType::READ_WRITE;
            } else if (c != 'r') {
                THROWF(InternalException) << "Invalid access type: " << mode;
            }
        }
        return result;
    }

    std::ostream &operator<<(std::ostream &out, AccessOptions value)
    {
        static const std::vector<std::string> names = makeOptionNames();
        const auto bits = static_cast<unsigned int>(value);
        if (bits == 0) {
            return out;
        }
        // __builtin_ctz is undefined for 0, hence the return above. For 0x30 it gives 4, which
        // prints "no_flush" and leaves out bit 5.
        const auto position = static_cast<std::size_t>(__builtin_ctz(bits));
        if (position >= names.size()) {
            THROWF(InternalException) << "Invalid value for " << "tvx::AccessOptions" << ": " << bits;
        }
        return out << names[position];
    }

    std::istream &operator>>(std::istream &in, AccessOptions &value)
    {
        static const std::vector<std::string> names = makeOptionNames();
        std::string line;
        // An exhausted stream leaves the line empty, which matches no name and ends in the throw
        // below.
        std::getline(in, line);
        for (std::size_t i = 0; i < names.size(); ++i) {
            if (iequals(line, names[i])) {
                value = static_cast<AccessOptions>(1u << i);
                return in;
            }
        }
        throwNow(THROWF(InputException) << "Unrecognized flag: " << line);
    }

}
