#pragma once

#include <gtest/gtest.h>

namespace tvx::test
{

    // Starts the interpreter that the build found (so its site-packages, with the
    // project's Python dependencies, are on the path), once per process, and gives
    // the interpreter lock back: code under test takes it as any thread would. The
    // module tarvex is built in: importing it records its memo handlers, so a
    // process that imports it does not use the test memo types (TestMemoTypes).
    void startEmbeddedPython();

    // Finalises the interpreter started above. Only for tests that check behaviour
    // after the interpreter is gone (run them in a child process: it cannot start again).
    void stopEmbeddedPython();

    // Runs Python statements in __main__ under the interpreter lock; false (the
    // error printed) when they raised.
    bool runPython(const char *code);

    // Base of tests that need the interpreter.
    class EmbeddedPythonTest : public ::testing::Test
    {
    protected:
        static void SetUpTestSuite() { startEmbeddedPython(); }
    };

}
