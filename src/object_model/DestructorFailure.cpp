#include "object_model/DestructorFailure.hpp"

#include <iostream>

namespace tvx::object_model
{

    void reportDestructorFailure(const char *what, const std::exception &e) noexcept
    {
        try {
            std::cerr << "tarvex: " << what << ": " << e.what() << std::endl;
        } catch (...) {
            // Nothing is left to tell it through.
        }
    }

}
