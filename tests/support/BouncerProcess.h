#pragma once
// The real executable run as a child process, its standard output and error captured;
// killed if the test ends before it exits.

#include <chrono>
#include <csignal>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/platform/Loop.h"

extern char** environ;

namespace velkin::testing {

using namespace std::chrono_literals;

// One run of the program with its standard output and error captured, in the test's
// environment and each NAME=value of `environment` (a service manager's NOTIFY_SOCKET, say),
// started through `launcher` when given (a program found on PATH and its arguments, which
// then runs the bouncer in its place, as `setpriv` does).
class Bouncer {
public:
    explicit Bouncer(std::vector<std::string> arguments, const std::vector<std::string>& environment = {},
                     std::vector<std::string> launcher = {}) {
        int out[2], err[2];
        if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
        std::vector<char*> argv;
        for (auto& word : launcher) argv.push_back(word.data());
        std::string program = VELKIN_BINARY;
        argv.push_back(program.data());
        for (auto& argument : arguments) argv.push_back(argument.data());
        argv.push_back(nullptr);
        std::vector<std::string> entries(environment);
        for (char** entry = environ; *entry; ++entry) entries.emplace_back(*entry);
        std::vector<char*> envp;
        for (auto& entry : entries) envp.push_back(entry.data());
        envp.push_back(nullptr);
        if (launcher.empty())
            posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
        else
            posix_spawnp(&pid, launcher.front().c_str(), &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        ::close(err[1]);
        stdoutFd = out[0];
        stderrFd = err[0];
    }
    ~Bouncer() {
        if (pid > 0 && !exited) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        ::close(stdoutFd);
        ::close(stderrFd);
    }

    // Reads standard output until it holds a full line or the program ends.
    bool waitForLine(std::chrono::milliseconds limit = platform::Loop::stuckRunLimit) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (output.find('\n') == std::string::npos) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left <= 0ms) return false;
            pollfd fd{stdoutFd, POLLIN, 0};
            if (::poll(&fd, 1, static_cast<int>(left.count())) <= 0) continue;
            char buffer[1024];
            auto count = ::read(stdoutFd, buffer, sizeof buffer);
            if (count <= 0) return false;
            output.append(buffer, static_cast<std::size_t>(count));
        }
        return true;
    }

    // The exit status, or -1 when the program ended by a signal or did not end in time.
    int wait(std::chrono::milliseconds limit = platform::Loop::stuckRunLimit) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        int status = 0;
        while (true) {
            auto result = ::waitpid(pid, &status, WNOHANG);
            if (result == pid) break;
            if (std::chrono::steady_clock::now() > deadline) return -1;
            ::usleep(10'000);
        }
        exited = true;
        output += drain(stdoutFd);
        errors += drain(stderrFd);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    void signal(int number) { ::kill(pid, number); }
    pid_t processId() const { return pid; }

    std::string output;
    std::string errors;

private:
    static std::string drain(int fd) {
        std::string text;
        char buffer[1024];
        ssize_t count;
        while ((count = ::read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<std::size_t>(count));
        return text;
    }

    pid_t pid = -1;
    int stdoutFd = -1;
    int stderrFd = -1;
    bool exited = false;
};

}  // namespace velkin::testing
