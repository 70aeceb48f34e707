// The collector's mutex, taken and let go once per instance registered or
// released, and the language cache's reader-writer mutex, taken exclusively by
// every add: an uncontended lock and unlock pair, beside the standard ones. A thread
// waits beside the loop, as a workspace's background threads do: in a process of
// one thread the C library skips the atomic operations of its mutex, which no
// process with an open workspace is.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include "bench_pair.hpp"
#include "core/threading/LightMutex.hpp"
#include "core/threading/LightSharedMutex.hpp"

namespace tvx::bench
{

    namespace
    {

        constexpr int OPS = 1000;

        template <typename Mutex> void lockUnlock(benchmark::State &state)
        {
            std::atomic<bool> done = false;
            std::thread beside([&] { done.wait(false); });
            Mutex mutex;
            std::uint64_t guarded = 0;
            for (auto _ : state) {
                for (int n = 0; n < OPS; ++n) {
                    std::lock_guard lock(mutex);
                    ++guarded;
                    benchmark::DoNotOptimize(guarded);
                }
            }
            done = true;
            done.notify_one();
            beside.join();
            countOps(state, state.iterations() * OPS);
        }

        const bool registered =
            addPair("light_mutex.lock_unlock", "LightMutex", lockUnlock<LightMutex>, "std::mutex",
                    lockUnlock<std::mutex>) &&
            addPair("light_shared_mutex.lock_unlock", "LightSharedMutex", lockUnlock<LightSharedMutex>,
                    "std::shared_mutex", lockUnlock<std::shared_mutex>);

    }

}
