#include "object_model/type_name.hpp"

#include <cstdlib>
#include <cxxabi.h>
#include <memory>

namespace tvx::object_model::detail
{

    std::string demangle_type_name(const char *mangled)
    {
        // The ABI marks types local to one translation unit with a leading '*'.
        if (*mangled == '*') {
            ++mangled;
        }
        int status = 0;
        std::unique_ptr<char, decltype(&std::free)> readable(
            abi::__cxa_demangle(mangled, nullptr, nullptr, &status), &std::free);
        if (status != 0 || !readable) {
            return mangled;
        }
        return readable.get();
    }

}
