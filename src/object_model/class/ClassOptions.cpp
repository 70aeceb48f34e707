#include "object_model/class/ClassOptions.hpp"

#include <istream>
#include <ostream>
#include <string>
#include <vector>

#include "core/exception/ThrowIt.hpp"
#include "core/utils/string_utils.hpp"

namespace tvx
{

    namespace
    {

        // Names in bit order: name i belongs to the flag 1 << i.
        std::vector<std::string> makeClassOptionNames()
        {
            return {"SINGLETON", "NO_DEFAULT_TAGS", "IMMUTABLE", "RESERVED_0008", "RESERVED_0010", "ACCESS_CONTROL"};
        }

    }

    std::ostream &operator<<(std::ostream &out, ClassOptions value)
    {
        static const std::vector<std::string> names = makeClassOptionNames();
        const auto bits = static_cast<std::uint32_t>(value);
        if (bits == 0) {
            return out;
        }
        const auto position = static_cast<std::size_t>(__builtin_ctz(bits));
        if (position >= names.size()) {
            throwNow(THROWF(InternalException) << "Invalid value for " << "tvx::ClassOptions" << ": "
                                               << static_cast<std::int32_t>(bits));
        }
        return out << names[position];
    }

    std::istream &operator>>(std::istream &in, ClassOptions &value)
    {
        static const std::vector<std::string> names = makeClassOptionNames();
        std::string line;
        std::getline(in, line);
        for (std::size_t i = 0; i < names.size(); ++i) {
            if (iequals(line, names[i])) {
                value = static_cast<ClassOptions>(1u << i);
                return in;
            }
        }
        throwNow(THROWF(InputException) << "Unrecognized flag: " << line);
    }

}
