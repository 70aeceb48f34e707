/*
 * Prints a framed warning to stderr naming the exception already in flight; rethrowing it is how
 * its text is reached, and the catch-all stops foreign types escaping.
 */
#include "core/exception/ThrowIt.hpp"

#include <iostream>

namespace tvx::detail
{

    void warnAboutOtherException(std::exception_ptr current)
    {
        std::cerr << "\n!!!!!!\n!!!!!!\n"
                  << "About to throw, when there is other uncaught exception:\n";
        try {
            std::rethrow_exception(current);
        } catch (const std::exception &e) {
            std::cerr << e.what() << std::endl;
        } catch (...) {
            std::cerr << "Unknown other exception!\n";
        }
        std::cerr << "\n!!!!!!\n!!!!!!\n";
    }

}
