#pragma once

#include <exception>
#include <stdexcept>
#include <string>

namespace tvx::python
{

    // A refusal that reaches Python as PermissionError with its what() text.
    class PermissionException : public std::runtime_error
    {
    public:
        using std::runtime_error::runtime_error;
    };

    // A CPython call failed and its error is to be the call's error: the safe-call
    // wrapper keeps the pending error as it is. Throw it only through raise(), which
    // makes sure an error is set.
    class PyErrorPending : public std::exception
    {
    public:
        // REQUIRES: the interpreter lock. Sets RuntimeError "Unknown Python error"
        // when, against expectation, no error is pending.
        [[noreturn]] static void raise();

        // REQUIRES: the interpreter lock. Throws when the pending error is not an
        // Exception (KeyboardInterrupt, SystemExit): such an error is not the failure
        // that a caller's own text would name, so it must reach Python as itself.
        static void raiseIfInterrupt();

        const char *what() const noexcept override { return "Python error pending"; }

    private:
        PyErrorPending() = default;
    };

}
