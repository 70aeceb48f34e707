/*
 * Starts a program with two pipes in place of its standard input and output, and keeps the
 * parent's ends for line-by-line exchange. Output is collected in a buffer that outlives each
 * readLine call, because a read can bring part of a line or several. Closing the input comes
 * before waiting, and the exit status is stored so that later calls can return it. After the wait
 * the process id is cleared, which also turns kill into a no-op.
 */
#include "support/ChildProcess.hpp"

#include <signal.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <string_view>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace tvx::test
{

    namespace
    {

        // Prints the text for the current errno, so the caller must have it set.
        [[noreturn]] void fail(const char *what)
        {
            std::perror(what);
            std::abort();
        }

    }

    ChildProcess::ChildProcess(const std::vector<std::string> &argv)
    {
        int to_child[2], from_child[2];
        // Close-on-exec, so that other children do not keep these pipes open.
        if (pipe2(to_child, O_CLOEXEC) != 0 || pipe2(from_child, O_CLOEXEC) != 0) {
            fail("pipe2");
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // The duplicates made by dup2 do not carry close-on-exec, so the child keeps descriptors 0
        // and 1 while the original pipe ends close at exec.
        posix_spawn_file_actions_adddup2(&actions, to_child[0], STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&actions, from_child[1], STDOUT_FILENO);
        std::vector<char *> args;
        for (const auto &arg : argv) {
            // The pointers refer to the strings in argv, which outlive the spawn call. argv must
            // not be empty, as args[0] is the program's path.
            args.push_back(const_cast<char *>(arg.c_str()));
        }
        args.push_back(nullptr);
        // A child runs whole: it is not one shard of the parent's sharded run.
        std::vector<char *> env;
        for (char **entry = environ; *entry; ++entry) {
            const std::string_view name(*entry);
            if (!name.starts_with("GTEST_TOTAL_SHARDS=") && !name.starts_with("GTEST_SHARD_INDEX=") &&
                !name.starts_with("GTEST_SHARD_STATUS_FILE=")) {
                env.push_back(*entry);
            }
        }
        env.push_back(nullptr);
        const int rc = posix_spawn(&m_pid, args[0], &actions, nullptr, args.data(), env.data());
        posix_spawn_file_actions_destroy(&actions);
        // The parent drops the child's ends. If it kept the writing end of from_child, readLine
        // would never see the end of the output.
        close(to_child[0]);
        close(from_child[1]);
        if (rc != 0) {
            // posix_spawn returns its error instead of setting errno, which fail prints.
            errno = rc;
            fail("posix_spawn");
        }
        m_input = to_child[1];
        m_output = from_child[0];
    }

    ChildProcess::~ChildProcess()
    {
        wait();
        if (m_output >= 0) {
            close(m_output);
        }
    }

    // The timeout applies to each poll and not to the whole line. If "a\nb" arrives, this returns
    // "a" and keeps "b" for the next call; a last piece without a newline stays in the buffer and
    // gives an empty result.
    std::string ChildProcess::readLine(int timeout_ms)
    {
        while (m_buffered.find('\n') == std::string::npos) {
            pollfd fd{m_output, POLLIN, 0};
            if (poll(&fd, 1, timeout_ms) <= 0) {
                break;
            }
            char chunk[256];
            const ssize_t n = read(m_output, chunk, sizeof(chunk));
            if (n <= 0) {
                break;
            }
            m_buffered.append(chunk, static_cast<std::size_t>(n));
        }
        const auto end = m_buffered.find('\n');
        if (end == std::string::npos) {
            return {};
        }
        std::string line = m_buffered.substr(0, end);
        m_buffered.erase(0, end + 1);
        return line;
    }

    void ChildProcess::writeLine(const std::string &text)
    {
        const std::string line = text + "\n";
        std::size_t done = 0;
        // A pipe may accept only part of the line, so the rest is sent in further writes. After
        // closeInput nothing is sent.
        while (m_input >= 0 && done < line.size()) {
            const ssize_t n = ::write(m_input, line.data() + done, line.size() - done);
            if (n <= 0) {
                return;
            }
            done += static_cast<std::size_t>(n);
        }
    }

    void ChildProcess::closeInput()
    {
        if (m_input >= 0) {
            close(m_input);
            m_input = -1;
        }
    }

    int ChildProcess::wait()
    {
        closeInput();
        // Already waited for: a second waitpid would have no child to collect, and the destructor
        // calls this again.
        if (m_pid < 0) {
            return m_status;
        }
        int status = 0;
        while (waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {
        }
        // Once collected, the id may be given to another process, so kill must no longer use it.
        m_pid = -1;
        // A child ended by signal 9 gives 128 + 9 = 137.
        m_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return m_status;
    }

    void ChildProcess::kill(int signal)
    {
        if (m_pid > 0) {
            ::kill(m_pid, signal);
        }
    }

    std::vector<std::string> pythonCommand(const std::string &script, const std::vector<std::string> &args)
    {
        // With -c the script text is the program, and args reach it as sys.argv[1:].
        std::vector<std::string> argv{TVX_PYTHON_EXECUTABLE, "-c", script};
        argv.insert(argv.end(), args.begin(), args.end());
        return argv;
    }

}
