// The interpreter of the test binary: the one its other tests share.
#include "fuzz/fuzz_target.hpp"
#include "support/EmbeddedPython.hpp"

namespace tvx::fuzz
{
    void startInterpreter() { test::startEmbeddedPython(); }
}
