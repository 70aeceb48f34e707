#pragma once

#include <string>
#include <typeinfo>

namespace tvx::object_model
{

    namespace detail
    {
        // The readable form of a mangled type name: a leading '*' is skipped,
        // and a name the demangler rejects comes back as it was after that.
        std::string demangle_type_name(const char *mangled);
    }

    // The readable name of T, e.g. "tvx::object_model::ClassFactory". Some of
    // these texts are stored as catalogue keys, so they must stay fixed. Worked
    // out once (safe against concurrent first calls) and kept until exit.
    template <typename T> const std::string &get_type_name()
    {
        static const std::string name = detail::demangle_type_name(typeid(T).name());
        return name;
    }

}
