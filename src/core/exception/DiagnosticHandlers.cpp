#include <csignal>
#include <cstdlib>
#include <iostream>
#include <mutex>

#include "core/exception/Exceptions.hpp"

namespace tvx
{

    namespace
    {
        // The whole disposition each handler replaced. A handler installed with
        // SA_SIGINFO takes three arguments, so it cannot be called through the
        // one-argument stored pointer: for it the handler puts the disposition
        // back and lets the signal come again.
        struct sigaction previous_sigsegv {};
        struct sigaction previous_sigabrt {};

        AbstractException::SignalHandler install(int signal, void (*handler)(int), struct sigaction &previous)
        {
            struct sigaction action {};
            action.sa_handler = handler;
            sigemptyset(&action.sa_mask);
            action.sa_flags = SA_RESTART;
            sigaction(signal, &action, &previous);
            if (previous.sa_flags & SA_SIGINFO) {
                return AbstractException::nullHandlerInt;
            }
            return previous.sa_handler;
        }

        // Passes the signal on to what was installed before. The signal is blocked
        // while its handler runs, so one raised here arrives once this returns.
        void passOn(int signal, AbstractException::SignalHandler stored, const struct sigaction &previous)
        {
            if (previous.sa_flags & SA_SIGINFO) {
                sigaction(signal, &previous, nullptr);
                std::raise(signal);
            } else if (stored == SIG_DFL) {
                std::signal(signal, SIG_DFL);
                std::raise(signal);
            } else if (stored == SIG_IGN) {
                // Ignored before: it stays ignored, and a fault that repeats on
                // return ends the process as it would have without us.
                std::signal(signal, SIG_IGN);
            } else if (stored) {
                stored(signal);
            }
        }
    }

    void AbstractException::setupSignalHandler()
    {
        if (is_signal_handler_initialized) {
            return;
        }
        stored_terminate_handler = std::set_terminate(terminateHandler);
        stored_sigsegv_handler = install(SIGSEGV, sigSegvHandler, previous_sigsegv);
        stored_sigabrt_handler = install(SIGABRT, sigAbortHandler, previous_sigabrt);
        is_signal_handler_initialized = true;
    }

    void AbstractException::terminateHandler()
    {
        static std::mutex mutex;
        std::lock_guard<std::mutex> lock(mutex);
        TraceInfo trace;
        trace.generateInfo();
        std::cerr << "\n\ntvx::AbstractException::terminateHandler() called from context:"
                  << trace.getPrintableInfo(0, true);
        if (auto current = std::current_exception()) {
            std::cerr << "Terminate called due to exception : \n";
            try {
                std::rethrow_exception(current);
            } catch (const std::exception &e) {
                std::cerr << e.what() << "\n";
            } catch (...) {
                std::cerr << "unknown other exception\n";
            }
        } else {
            std::cerr << "Terminate called __NOT__ due to exception.\n";
        }
        stored_terminate_handler();
        // A terminate handler must not return.
        std::abort();
    }

    void AbstractException::sigSegvHandler(int signal)
    {
        static std::mutex mutex;
        std::lock_guard<std::mutex> lock(mutex);
        TraceInfo trace;
        trace.generateInfo();
        std::cerr << "\n\ntvx::AbstractException::sigSegvHandler(int) called from context:\n"
                  << trace.getPrintableInfo(0, true);
        passOn(signal, stored_sigsegv_handler, previous_sigsegv);
    }

    void AbstractException::sigAbortHandler(int signal)
    {
        std::cerr << "\n\ntvx::AbstractException::sigAbortHandler(int) called from context:\n";
        passOn(signal, stored_sigabrt_handler, previous_sigabrt);
    }

}
