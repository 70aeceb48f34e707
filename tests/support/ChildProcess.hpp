#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

namespace tvx::test
{

    // A child process with its standard input and output on pipes to this one;
    // its standard error is this process's. Waited for when destroyed (its input
    // is closed first, so a child that reads it to the end stops by itself).
    class ChildProcess
    {
    public:
        // Starts argv[0] (a path) with the arguments; aborts the test run if it cannot.
        explicit ChildProcess(const std::vector<std::string> &argv);
        ~ChildProcess();

        ChildProcess(const ChildProcess &) = delete;
        ChildProcess &operator=(const ChildProcess &) = delete;

        // The next line of its output without the newline; empty at its end, or
        // when nothing came within timeout_ms.
        std::string readLine(int timeout_ms = 60000);

        // Writes the text and a newline to its input.
        void writeLine(const std::string &text);
        void closeInput();

        // Waits for it to end: its exit code, or 128 + the signal that ended it.
        int wait();
        // Sends it the signal (while it has not been waited for).
        void kill(int signal);

    private:
        pid_t m_pid = -1;
        int m_input = -1;
        int m_output = -1;
        std::string m_buffered;
        int m_status = -1;
    };

    // argv for running a Python script with the interpreter the build found.
    std::vector<std::string> pythonCommand(const std::string &script, const std::vector<std::string> &args = {});

}
