#pragma once

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>

namespace tvx::test
{

    // A lost wake-up leaves a thread asleep with the mutex free: the body never
    // ends. Two minutes is far past any run; the process stops with a message.
    inline void endsOrAborts(const char *what, const std::function<void()> &body)
    {
        auto done = std::async(std::launch::async, body);
        if (done.wait_for(std::chrono::minutes(2)) != std::future_status::ready) {
            std::fprintf(stderr, "%s: hung (a thread waits that nothing will wake)\n", what);
            std::abort();
        }
        done.get();
    }

}
