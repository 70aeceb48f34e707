#pragma once

#include <exception>

namespace tvx::object_model
{

    // For a destructor whose last step (the collector's drop of the record) failed:
    // it cannot throw, so the failure is written to stderr as "tarvex: " + what +
    // ": " + the exception's text. What the drop did not free stays allocated.
    void reportDestructorFailure(const char *what, const std::exception &e) noexcept;

}
