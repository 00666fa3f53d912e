#include "core/runtime/BackgroundHelper.h"

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace velkin::runtime {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// glibc 2.36 declares the pidfd calls without C linkage for C++; the system calls are used
// directly instead.
int pidfdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
int pidfdSendSignal(int pidfd, int signal) {
    return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0));
}

// waitid's kernel id type for a pidfd (P_PIDFD); glibc's idtype_t does not name it yet.
const auto pidfdIdType = static_cast<idtype_t>(3);

struct FileDescriptor {
    int fd = -1;
    FileDescriptor() = default;
    explicit FileDescriptor(int fd) : fd(fd) {}
    FileDescriptor(FileDescriptor&& other) noexcept : fd(std::exchange(other.fd, -1)) {}
    FileDescriptor& operator=(FileDescriptor&& other) noexcept {
        if (this != &other) {
            reset();
            fd = std::exchange(other.fd, -1);
        }
        return *this;
    }
    ~FileDescriptor() { reset(); }
    void reset() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
    explicit operator bool() const { return fd >= 0; }
};

APIError systemError(std::string_view what, int code) {
    return APIError{500, std::string(what) + ": " + std::strerror(code) + "."};
}

std::unexpected<access::HelperStartFailure> systemFailure(const APIError& error) {
    return std::unexpected(access::HelperStartFailure{access::HelperStartFailure::Kind::system, error.description});
}

bool isExecutableFile(const fs::path& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// Writes everything, reporting EPIPE as an error instead of letting SIGPIPE end the daemon:
// the signal is blocked on this thread for the write and a SIGPIPE it raised is consumed.
Status writeWithoutSIGPIPE(int fd, std::string_view bytes) {
    sigset_t pipeOnly, previous;
    sigemptyset(&pipeOnly);
    sigaddset(&pipeOnly, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeOnly, &previous);
    sigset_t pendingBefore;
    sigpending(&pendingBefore);
    const bool alreadyPending = sigismember(&pendingBefore, SIGPIPE);
    int failure = 0;
    while (!bytes.empty()) {
        auto written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0 && errno == EINTR) continue;
        if (written < 0) {
            failure = errno;
            break;
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    if (failure == EPIPE && !alreadyPending) {
        timespec now{0, 0};
        sigtimedwait(&pipeOnly, nullptr, &now);
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    if (failure) return systemError("Cannot write the helper request", failure);
    return {};
}

// What the watcher thread shares with the loop side. The loop pointer is cleared when the
// helper goes away, so a watcher that outlives it never touches a finished loop.
struct Mailbox {
    std::mutex mutex;
    platform::Loop* loop = nullptr;

    void post(std::function<void()> fn) {
        std::lock_guard lock(mutex);
        if (loop) loop->execute(std::move(fn));
    }
    void close() {
        std::lock_guard lock(mutex);
        loop = nullptr;
    }
};

}  // namespace

struct BackgroundHelper::Impl : std::enable_shared_from_this<BackgroundHelper::Impl> {
    // One child process, followed by its own watcher thread until it has been reaped.
    struct Run {
        std::uint64_t generation = 0;
        pid_t pid = -1;
        FileDescriptor pidfd;     // the watcher's
        FileDescriptor output;    // reading end of the child's standard output; the watcher's
        FileDescriptor stopped;   // eventfd: the loop side's stop reaches the watcher here
    };

    Impl(platform::Loop& loop, std::chrono::milliseconds killDelay)
        : eventLoop(loop), killDelay(killDelay), mailbox(std::make_shared<Mailbox>()) {
        mailbox->loop = &loop;
    }

    platform::Loop& eventLoop;
    const std::chrono::milliseconds killDelay;
    std::shared_ptr<Mailbox> mailbox;
    std::shared_ptr<Run> current;  // present while running; shared with its watcher
    FileDescriptor control;        // writing end of the child's standard input
    std::uint64_t generation = 0;
    LineHandler onLine;
    std::function<void()> onFailure;

    void stop() {
        assert(eventLoop.isOnLoop());
        ++generation;
        control.reset();  // the helper sees end of file on its input
        if (current) {
            std::uint64_t one = 1;
            [[maybe_unused]] auto ignored = ::write(current->stopped.fd, &one, sizeof one);
            current.reset();
        }
        onLine = nullptr;
        onFailure = nullptr;
    }

    void deliverLine(std::uint64_t run, const std::string& line) {
        if (run != generation || !onLine) return;
        auto handler = onLine;
        if (!handler(line)) report(run);
    }

    void report(std::uint64_t run) {
        if (run != generation) return;
        auto failure = std::move(onFailure);
        stop();
        if (failure) failure();
    }

    access::HelperStart start(const fs::path& executable, std::string_view request, LineHandler lineHandler,
                            std::function<void()> failureHandler);
    Status launch(const fs::path& executable, Run& run, FileDescriptor& input);
    static void watch(std::shared_ptr<Run> run, std::shared_ptr<Mailbox> mailbox,
                      std::weak_ptr<Impl> helper, std::chrono::milliseconds killDelay);
};

namespace {

// Cuts complete lines out of `pending`; false when a line or the unfinished rest is too long.
bool cutLines(std::string& pending, std::vector<std::string>& lines) {
    std::size_t start = 0;
    while (true) {
        auto end = pending.find('\n', start);
        if (end == std::string::npos) break;
        if (end - start > BackgroundHelper::maximumLineBytes) return false;
        lines.emplace_back(pending, start, end - start);
        start = end + 1;
    }
    pending.erase(0, start);
    return pending.size() <= BackgroundHelper::maximumLineBytes;
}

}  // namespace

void BackgroundHelper::Impl::watch(std::shared_ptr<Run> run, std::shared_ptr<Mailbox> mailbox,
                                   std::weak_ptr<Impl> helper, std::chrono::milliseconds killDelay) {
    const auto generation = run->generation;
    auto postLine = [&](std::string line) {
        mailbox->post([helper, generation, line = std::move(line)] {
            if (auto self = helper.lock()) self->deliverLine(generation, line);
        });
    };
    auto postFailure = [&] {
        mailbox->post([helper, generation] {
            if (auto self = helper.lock()) self->report(generation);
        });
    };

    std::string pending;
    std::vector<std::string> lines;
    bool readerDone = false;
    // Reads what is there; false once the reader has ended (end of output, error, too long).
    auto readOutput = [&]() -> bool {
        char buffer[BackgroundHelper::readBytes];
        while (true) {
            auto count = ::read(run->output.fd, buffer, sizeof buffer);
            if (count < 0 && errno == EINTR) continue;
            if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
            if (count <= 0) return false;
            pending.append(buffer, static_cast<std::size_t>(count));
            lines.clear();
            bool fits = cutLines(pending, lines);
            for (auto& line : lines) postLine(std::move(line));
            if (!fits) return false;
        }
    };
    auto endReader = [&] {
        readerDone = true;
        run->output.reset();
        postFailure();
    };

    bool stopped = false;
    std::optional<Clock::time_point> killAt;  // set by the stop, cleared once the kill is sent
    while (true) {
        pollfd fds[3];
        nfds_t count = 0;
        fds[count++] = {run->pidfd.fd, POLLIN, 0};
        if (!stopped) fds[count++] = {run->stopped.fd, POLLIN, 0};
        if (!readerDone) fds[count++] = {run->output.fd, POLLIN, 0};
        int timeout = -1;
        if (killAt) {
// g++ 12 takes `killAt` for uninitialized where it is read, behind the check that it holds a value.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
            auto left = std::chrono::ceil<std::chrono::milliseconds>(*killAt - Clock::now()).count();
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
            timeout = static_cast<int>(std::clamp<long long>(left, 0, 60'000));
        }
        int ready = ::poll(fds, count, timeout);
        if (ready < 0 && errno == EINTR) continue;

        if (killAt && Clock::now() >= *killAt) {
            // Through the pidfd: a pid recycled after the child ended can never be hit.
            pidfdSendSignal(run->pidfd.fd, SIGKILL);
            killAt.reset();
        }
        for (nfds_t i = 0; i < count; ++i) {
            if (fds[i].revents == 0) continue;
            if (fds[i].fd == run->stopped.fd) {
                stopped = true;
                killAt = Clock::now() + killDelay;
            } else if (fds[i].fd == run->output.fd && !readerDone) {
                if (!readOutput()) endReader();
            }
        }
        if (fds[0].revents != 0) {
            // Lines already written still reach the owner before the exit is reported.
            if (!readerDone && !readOutput()) endReader();
            siginfo_t info{};
            while (::waitid(pidfdIdType, static_cast<id_t>(run->pidfd.fd), &info, WEXITED) < 0 &&
                   errno == EINTR) {
            }
            postFailure();
            return;
        }
    }
}

Status BackgroundHelper::Impl::launch(const fs::path& executable, Run& run, FileDescriptor& input) {
    int inputPipe[2], outputPipe[2];
    if (::pipe2(inputPipe, O_CLOEXEC) != 0) return systemError("Cannot start " + executable.string(), errno);
    FileDescriptor childInput(inputPipe[0]);
    input = FileDescriptor(inputPipe[1]);
    if (::pipe2(outputPipe, O_CLOEXEC) != 0) return systemError("Cannot start " + executable.string(), errno);
    run.output = FileDescriptor(outputPipe[0]);
    FileDescriptor childOutput(outputPipe[1]);
    ::fcntl(run.output.fd, F_SETFL, ::fcntl(run.output.fd, F_GETFL) | O_NONBLOCK);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, childInput.fd, STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, childOutput.fd, STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    // Listening sockets and database files of the daemon stay out of the helper.
    posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);

    // The daemon blocks its shutdown signals on every thread; the helper starts clean.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    for (int signal : {SIGINT, SIGTERM, SIGPIPE, SIGHUP}) sigaddset(&defaults, signal);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::string program = executable.string();
    char* argv[] = {program.data(), nullptr};
    pid_t pid = -1;
    int error = posix_spawn(&pid, program.c_str(), &actions, &attributes, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (error != 0) return systemError("Cannot start " + program, error);

    run.pid = pid;
    // The child cannot be reaped by anyone else, so its pid stays ours until the watcher waits.
    run.pidfd = FileDescriptor(pidfdOpen(pid));
    run.stopped = FileDescriptor(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!run.pidfd || !run.stopped) {
        int code = errno;
        ::kill(pid, SIGKILL);
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        return systemError("Cannot follow " + program, code);
    }
    return {};
}

access::HelperStart BackgroundHelper::Impl::start(const fs::path& executable, std::string_view request,
                                                  LineHandler lineHandler, std::function<void()> failureHandler) {
    assert(eventLoop.isOnLoop());
    stop();
    if (request.size() > maximumRequestBytes)
        return std::unexpected(access::HelperStartFailure{access::HelperStartFailure::Kind::requestTooLarge, {}});

    auto run = std::make_shared<Run>();
    run->generation = generation;
    FileDescriptor input;
    if (auto launched = launch(executable, *run, input); !launched) return systemFailure(launched.error());

    try {
        std::thread(watch, run, mailbox, weak_from_this(), killDelay).detach();
    } catch (const std::system_error& error) {
        pidfdSendSignal(run->pidfd.fd, SIGKILL);
        siginfo_t info{};
        ::waitid(pidfdIdType, static_cast<id_t>(run->pidfd.fd), &info, WEXITED);
        return systemFailure(APIError{500, std::string("Cannot watch the helper: ") + error.what() + "."});
    }
    current = run;
    control = std::move(input);
    onLine = std::move(lineHandler);
    onFailure = std::move(failureHandler);

    std::string line(request);
    line.push_back('\n');
    if (auto status = writeWithoutSIGPIPE(control.fd, line); !status) {
        stop();
        return systemFailure(status.error());
    }
    return {};
}

BackgroundHelper::BackgroundHelper(platform::Loop& loop, std::chrono::milliseconds killDelay)
    : impl(std::make_shared<Impl>(loop, killDelay)) {}

BackgroundHelper::~BackgroundHelper() {
    impl->stop();
    impl->mailbox->close();
}

access::HelperStart BackgroundHelper::start(const fs::path& executable, std::string_view request, LineHandler onLine,
                                            std::function<void()> onFailure) {
    return impl->start(executable, request, std::move(onLine), std::move(onFailure));
}

void BackgroundHelper::stop() { impl->stop(); }

bool BackgroundHelper::running() const { return impl->current != nullptr; }

std::uint64_t BackgroundHelper::generation() const { return impl->generation; }

std::optional<fs::path> BackgroundHelper::executable(std::string_view name, std::string_view /*project*/,
                                                     const std::optional<fs::path>& override) {
    if (override && isExecutableFile(*override)) return *override;
    std::error_code error;
    auto program = fs::read_symlink("/proc/self/exe", error);
    if (error || name.empty()) return std::nullopt;
    auto sibling = program.parent_path() / fs::path(name).filename();
    if (isExecutableFile(sibling)) return sibling;
    return std::nullopt;
}

}  // namespace velkin::runtime
