/*
 * Collects targets in a function-local static, built on first use, so static initializers
 * elsewhere can register in any order.
 */
#include "fuzz/fuzz_target.hpp"

namespace tvx::fuzz
{
    namespace
    {
        std::vector<Target> &registry()
        {
            static std::vector<Target> all;
            return all;
        }
    }

    const std::vector<Target> &targets() { return registry(); }

    bool registerTarget(const Target &target)
    {
        registry().push_back(target);
        return true;
    }
}
