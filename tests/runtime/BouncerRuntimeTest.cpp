// The real executable, started as a child process in a temporary data directory.

#include "core/runtime/BouncerRuntime.h"

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <optional>
#include <fstream>
#include <sstream>
#include <csignal>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/model/IRCMessage.h"
#include "core/platform/Loop.h"
#include "core/runtime/BouncerOptions.h"
#include "core/model/NetworkConfiguration.h"
#include "core/runtime/RuntimeSecurity.h"
#include "core/store/Store.h"
#include "support/BouncerProcess.h"
#include "support/IRCTestUser.h"
#include "support/InspIRCd.h"
#include "support/ServiceManagerSocket.h"
#include "support/StartRefusals.h"
#include "support/TempDirectory.h"

// Starts the daemon's executable as a child and judges it from outside: exit status, text on its
// output streams, files in the data directory and replies on its sockets. The fixture gives a test
// its own directory path and port, and most tests then spawn the daemon, wait for its listening
// line, act on it by socket or signal, and check how it ends. Waiting for that line first matters,
// since an earlier request could find nothing listening. Whatever the daemon must find at start,
// such as a saved network, a leftover file or a busy port, is prepared before the spawn.
extern char** environ;

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using velkin::runtime::RuntimeSecurity;
using TemporaryDirectory = velkin::testing::TempDirectory;

namespace {

// Compared whole, between "velkin: " and a newline, so a changed word in the daemon's message
// fails the test.
const std::string ownedSentence =
    "A bouncer already owns this data directory. Reuse it instead of starting another.";

using velkin::testing::Bouncer;

// A loopback port that nothing listens on right now.
int freePort() { return velkin::testing::freeLoopbackPort(); }

// One request to a loopback port (the administrator API, the ident listener), sent from
// `from`; gives the whole reply.
std::string exchange(int port, const std::string& request, const char* from = "127.0.0.1") {
    // An empty result covers a failed connection as well as a peer that closed without a word, so
    // callers compare the text itself.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in source{};
    source.sin_family = AF_INET;
    ::inet_pton(AF_INET, from, &source.sin_addr);
    ::bind(fd, reinterpret_cast<sockaddr*>(&source), sizeof source);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string reply;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::write(fd, request.data(), request.size()) == static_cast<ssize_t>(request.size())) {
        // Reads until the peer closes; no Content-Length is looked at. The call therefore returns
        // only for servers that end the connection after their reply.
        char buffer[4096];
        ssize_t count;
        while ((count = ::read(fd, buffer, sizeof buffer)) > 0) reply.append(buffer, static_cast<std::size_t>(count));
    }
    ::close(fd);
    return reply;
}

// A listening socket on 127.0.0.1 and its port.
std::pair<int, int> loopbackListener() {
    // Port zero in the bind makes the kernel choose a free port, which getsockname then reads
    // back. The caller owns the descriptor and closes it; {-1, 0} means that no listener could be
    // made. SOCK_CLOEXEC keeps a spawned daemon from inheriting it.
    int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener, 4) != 0)
        return {-1, 0};
    socklen_t length = sizeof address;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    return {listener, ntohs(address.sin_port)};
}

class BouncerRuntimeTest : public ::testing::Test {
protected:
    TemporaryDirectory temporary;
    // Built from `temporary`, so it must stay declared after it. Only the path is made here:
    // several tests depend on the directory not existing before the daemon starts.
    fs::path data = temporary.path() / "data";
    // Kept as text because it goes into the command line and the expected output; tests turn it
    // back into a number to connect.
    std::string port = std::to_string(freePort());

    // Tests compare this with everything printed so far, so the address, the port, the path and
    // the newline all have to match.
    std::string listeningLine() const {
        return "velkin listening on 127.0.0.1:" + port + "; data: " + data.string() + "\n";
    }

    // Saves one enabled plaintext network on 127.0.0.1 before the daemon starts.
    void saveNetwork(int ircPort, std::optional<std::string> ident = std::nullopt) {
        // A failed ASSERT here leaves only this function. The calling test goes on, with the
        // failure recorded.
        fs::create_directories(data);
        // Mode 0700, the same permissions the daemon gives a data directory it creates itself.
        fs::permissions(data, fs::perms::owner_all, fs::perm_options::replace);
        // The store is local, so this process has let go of it before the caller starts the daemon
        // on the same file.
        auto store = velkin::store::Store::open((data / "history.sqlite3").string());
        ASSERT_TRUE(store) << store.error().description;
        velkin::model::NetworkConfiguration network;
        network.id = "0b5c4d0e-1f2a-4b3c-8d4e-5f6a7b8c9d0e";
        network.host = "127.0.0.1";
        network.port = ircPort;
        network.tls = false;
        network.nick = "velkin";
        network.ident = std::move(ident);
        network.enabled = true;
        ASSERT_TRUE((*store)->saveNetworks({network}));
    }
};

TEST_F(BouncerRuntimeTest, HelpAnywherePrintsTheUsageWithoutTouchingTheDataDirectory) {
    // "--bogus" stands before "-h", so status 0 shows that a help flag wins over an argument that
    // would otherwise be refused.
    Bouncer bouncer({"serve", "--bogus", "--data-dir", data.string(), "-h"});
    EXPECT_EQ(bouncer.wait(), 0);
    EXPECT_EQ(bouncer.output, std::string(velkin::runtime::usageText()) + "\n");
    EXPECT_TRUE(bouncer.errors.empty());
    EXPECT_FALSE(fs::exists(data));
}

TEST_F(BouncerRuntimeTest, AdministrationCommandNeverTakesTheLock) {
    // Nothing listens on this port, so the command fails with status 1. The missing lock file
    // shows that it acted as a client and did not try to become the owner.
    Bouncer bouncer({"status", "--data-dir", data.string(), "--port", port});
    EXPECT_EQ(bouncer.wait(), 1);
    EXPECT_TRUE(bouncer.errors.starts_with("velkin: ")) << bouncer.errors;
    EXPECT_FALSE(fs::exists(data / "bouncer.lock"));
}

TEST_F(BouncerRuntimeTest, SecondDaemonOnTheDirectoryFailsAndSignalsStopTheFirstCleanly) {
    Bouncer first({"--data-dir", data.string(), "--port", port});
    ASSERT_TRUE(first.waitForLine()) << first.output;
    EXPECT_EQ(first.output, listeningLine());
    EXPECT_EQ(fs::status(data).permissions(), fs::perms::owner_all);
    EXPECT_TRUE(fs::exists(data / "history.sqlite3"));

    // The second daemon gets a port of its own, so its refusal can only come from the shared
    // directory and not from a busy port.
    Bouncer second({"--data-dir", data.string(), "--port", std::to_string(freePort())});
    EXPECT_EQ(second.wait(), 2);
    EXPECT_EQ(second.errors, "velkin: " + ownedSentence + "\n");
    EXPECT_TRUE(second.output.empty());

    // The first keeps its lock and stops on SIGTERM; a second signal while stopping is harmless.
    EXPECT_FALSE(RuntimeSecurity::open(data));
    // The open just above failed from this process too, which shows that the refused second start
    // did not take or break the first one's lock.
    first.signal(SIGTERM);
    first.signal(SIGINT);
    EXPECT_EQ(first.wait(), 0);
    EXPECT_TRUE(first.errors.empty()) << first.errors;
    // The same call that failed while the first daemon ran now succeeds, so the lock went with the
    // process.
    EXPECT_TRUE(RuntimeSecurity::open(data));
}

// Started by a service manager (systemd's Type=notify), the daemon says it is ready only once
// it answers, so `systemctl start` returns then.
TEST_F(BouncerRuntimeTest, AServiceManagerHearsReadyOnceItAnswers) {
    // Bound before the spawn, because the daemon gets the socket's name in its environment and may
    // write to it as soon as it is up.
    velkin::testing::ServiceManagerSocket manager;
    ASSERT_TRUE(manager.bound());
    Bouncer first({"--data-dir", data.string(), "--port", port, "--allow-insecure-loopback"}, {manager.variable()});
    ASSERT_EQ(manager.next(), "READY=1") << first.errors;
    // Printed before the word was sent.
    ASSERT_TRUE(first.waitForLine());
    EXPECT_EQ(first.output, listeningLine());
    // A 401 is enough here: it proves that the HTTP side answers, without having to read the token
    // first.
    EXPECT_NE(exchange(std::stoi(port), "GET /v2/host HTTP/1.1\r\nHost: x\r\n\r\n").find("HTTP/1.1 401"), std::string::npos);
    first.signal(SIGTERM);
    EXPECT_EQ(first.wait(), 0);
    // READY=1 stays the only message; the stop sends none.
    EXPECT_EQ(manager.pending(), "");
}

// Every way a start is refused (`startRefusals`), made as a person meets it: the daemon prints
// "velkin: " and its sentence, tells a service manager the same sentence (and never that it was
// ready), and exits 2 when a retry of the same start meets the refusal again, 1 when it may pass.
TEST_F(BouncerRuntimeTest, EveryStartRefusalSaysWhyAndExitsTwoWhenARetryMeetsItAgain) {
    // The listener stays open through the whole loop, since the refusals built on `busyPort` need
    // that port to be taken when their daemon starts.
    const auto [holder, busyPort] = loopbackListener();
    ASSERT_GE(holder, 0);
    velkin::testing::ServiceManagerSocket manager;
    ASSERT_TRUE(manager.bound());
    for (const auto& refusal : velkin::testing::startRefusals(busyPort)) {
        SCOPED_TRACE(refusal.name);
        // A new folder for each refusal, so that what one leaves behind cannot cause the next.
        TemporaryDirectory folder;
        const auto refused = folder.path() / "data";
        // Never read again, but it must live until the end of the iteration: it keeps whatever
        // `make` returned alive while the daemon runs into it.
        const auto held = refusal.make(refused);
        auto arguments = refusal.arguments;
        // A refusal with port 0 does not depend on the port and gets a free one; any other value
        // is passed on as it is.
        arguments.insert(arguments.end(), {"--data-dir", refused.string(), "--port",
                                           std::to_string(refusal.port ? refusal.port : freePort()),
                                           "--allow-insecure-loopback"});
        const auto sentence = refusal.sentenceFor(refused);

        Bouncer bouncer(arguments, {manager.variable()}, velkin::testing::asAPerson());
        EXPECT_EQ(bouncer.wait(), refusal.status) << bouncer.errors;
        EXPECT_EQ(bouncer.errors, "velkin: " + sentence + "\n");
        EXPECT_EQ(bouncer.output, "");
        // The status line is the first message and nothing follows it, so READY=1 was sent neither
        // before nor after the refusal.
        EXPECT_EQ(manager.next(), "STATUS=" + sentence);
        EXPECT_EQ(manager.pending(), "");
    }
    ::close(holder);
}

TEST_F(BouncerRuntimeTest, SigintAlsoStopsTheDaemonWithStatusZero) {
    Bouncer bouncer({"--data-dir", data.string(), "--port", port, "--allow-insecure-loopback"});
    ASSERT_TRUE(bouncer.waitForLine());
    bouncer.signal(SIGINT);
    // Unhandled, SIGINT would end the process by signal; status 0 shows that the daemon caught it
    // and shut down in order.
    EXPECT_EQ(bouncer.wait(), 0);
}

TEST_F(BouncerRuntimeTest, TheDaemonRaisesItsSoftLimitOfOpenFilesToTheHardLimit) {
    rlimit original{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &original), 0);
    // With a hard limit of 256 the lowered soft limit would already equal it and the test would
    // prove nothing; below 256 the soft limit could not be set at all.
    if (original.rlim_max <= 256) GTEST_SKIP() << "the hard limit leaves nothing to raise";
    // Started with a low soft limit, as many systems give a process; the child inherits it.
    auto lowered = original;
    lowered.rlim_cur = 256;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
    // The limit is lowered only around the spawn. The child has its copy by the time the
    // constructor returns, and the next line gives this process its own limit back.
    Bouncer bouncer({"--data-dir", data.string(), "--port", port, "--allow-insecure-loopback"});
    ::setrlimit(RLIMIT_NOFILE, &original);
    ASSERT_TRUE(bouncer.waitForLine()) << bouncer.errors;

    std::ifstream limits("/proc/" + std::to_string(bouncer.processId()) + "/limits");
    std::string line;
    // The loop body is empty on purpose: when it stops, `line` holds the row that was looked for.
    while (std::getline(limits, line) && !line.starts_with("Max open files")) {
    }
    // After the label the row has the soft limit, the hard limit and the unit. A rest of "1024
    // 4096 files" gives soft 1024 and hard 4096.
    std::istringstream fields(line.substr(std::string_view("Max open files").size()));
    std::uint64_t soft = 0, hard = 0;
    fields >> soft >> hard;
    // With a hard limit of 4096 the soft one has to go from 256 to 4096, while the hard one stays
    // as it was.
    EXPECT_EQ(soft, original.rlim_max) << line;
    EXPECT_EQ(hard, original.rlim_max) << line;
    bouncer.signal(SIGTERM);
    EXPECT_EQ(bouncer.wait(), 0);
}

// Whether a thread of the process carries this name.
bool hasThreadNamed(pid_t pid, const std::string& name) {
    // With the error code, a process that is already gone gives an empty listing instead of an
    // exception, and the answer is false.
    std::error_code error;
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
        // A thread can end between the listing and this open; the read then fails and the search
        // goes on. Linux keeps at most 15 characters of a thread name, so a longer `name` would
        // never match; "velkin.signals" has 14.
        std::ifstream file(task.path() / "comm");
        std::string comm;
        if (std::getline(file, comm) && comm == name) return true;
    }
    return false;
}

TEST_F(BouncerRuntimeTest, StandardOutputWithoutAReaderNeitherKillsTheDaemonNorStopsIt) {
    // Started the way a shell pipe whose reader has already gone starts it: SIGPIPE at its
    // default action and standard output a pipe with no reading end left.
    int out[2];
    // Both ends close on exec, so the child keeps the pipe only as its standard output: the
    // descriptor made by dup2 does not carry the flag. With the reading end closed before the
    // spawn, the daemon's first write already finds no reader.
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    ::close(out[0]);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none, defaults;
    // An ignored or blocked SIGPIPE would be inherited from the test process and hide the case.
    // The empty mask unblocks it and the second set puts it back to its default action, which is
    // to kill.
    sigemptyset(&none);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    // Without these flags posix_spawn disregards the mask and the default set prepared above.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    std::string program = VELKIN_BINARY;
    std::vector<std::string> arguments{program, "--data-dir", data.string(), "--port", port, "--allow-insecure-loopback"};
    std::vector<char*> argv;
    // The pointers lead into the strings of `arguments`, which must not change until the spawn is
    // done. The list has to end with a null pointer.
    for (auto& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    // posix_spawn returns the error number itself, so 0 is the only success.
    ASSERT_EQ(posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    ::close(out[1]);

    // The signal thread starts right after the listening lines were written.
    int status = 0;
    bool ended = false;
    // Bounds the wait: if the thread never appears, the loop ends and the process is still stopped
    // and judged below.
    const auto deadline = std::chrono::steady_clock::now() + velkin::platform::Loop::stuckRunLimit;
    while (!hasThreadNamed(pid, "velkin.signals") && std::chrono::steady_clock::now() < deadline) {
        // With WNOHANG the call gives 0 while the child runs and its pid once it has ended. That
        // also reaps it, so `ended` has to be remembered: the pid must not be signalled or waited
        // for again.
        if (::waitpid(pid, &status, WNOHANG) == pid) {
            ended = true;
            break;
        }
        ::usleep(10'000);
    }
    if (!ended) {
        ::kill(pid, SIGTERM);
        ::waitpid(pid, &status, 0);
    }
    // Three outcomes are told apart: an exit before any stop was sent, a death by signal (SIGPIPE
    // would show here), and a normal exit whose status must be 0.
    EXPECT_FALSE(ended) << "ended before it was stopped";
    EXPECT_FALSE(WIFSIGNALED(status)) << "killed by signal " << WTERMSIG(status);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST_F(BouncerRuntimeTest, StopRequestThroughTheAdministratorAPITakesTheShutdownRoad) {
    // Loopback only: a desktop daemon would otherwise open nearby access on this host's network.
    Bouncer bouncer({"--data-dir", data.string(), "--port", port, "--allow-insecure-loopback"});
    ASSERT_TRUE(bouncer.waitForLine());
    std::string bearer;
    {
        // The token file is there once the listening line has been printed, so it can be read
        // without waiting.
        std::ifstream file(data / "token");
        std::getline(file, bearer);
    }
    auto status = exchange(std::stoi(port), "GET /v2/host HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + bearer +
                                                "\r\n\r\n");
    ASSERT_NE(status.find("\"canStop\":true"), std::string::npos) << status;
    // 14 is the length of the searched text `"instanceId":"`, so the position lands on the first
    // character of the id. A UUID in text form has 36 characters: 32 hex digits and 4 hyphens.
    auto idAt = status.find("\"instanceId\":\"") + 14;
    auto instanceId = status.substr(idAt, 36);

    // The raw strings hold the JSON quotes unescaped; the result is {"instanceId":"<id>"}. The
    // stop request names the very instance that was just asked.
    std::string body = R"({"instanceId":")" + instanceId + R"("})";
    auto stop = exchange(std::stoi(port), "POST /v2/host/stop HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " +
                                              bearer + "\r\nContent-Type: application/json\r\nContent-Length: " +
                                              std::to_string(body.size()) + "\r\n\r\n" + body);
    // The answer still reaches the client although the daemon is about to end. No signal is sent,
    // so the exit below comes from this request alone.
    EXPECT_NE(stop.find("\"stopping\":true"), std::string::npos) << stop;
    EXPECT_EQ(bouncer.wait(), 0);
    EXPECT_TRUE(RuntimeSecurity::open(data));
}

// What a client of the running daemon meets at the edges of the administrator API.
TEST_F(BouncerRuntimeTest, RunningDaemonAnswersRefusedRequestsWithTheirStatuses) {
    // Loopback only: a desktop daemon would otherwise open nearby access on this host's network.
    Bouncer bouncer({"--data-dir", data.string(), "--port", port, "--allow-insecure-loopback"});
    ASSERT_TRUE(bouncer.waitForLine());
    std::string bearer;
    {
        std::ifstream file(data / "token");
        std::getline(file, bearer);
    }
    // Ends after one header line, not after the blank line, so a case can add more headers before
    // it closes the head.
    const std::string authorized = "Host: x\r\nAuthorization: Bearer " + bearer + "\r\n";
    struct Case {
        std::string request;
        std::string statusLine;
    };
    // The last case announces 10,000,000 bytes but sends only "{". The 413 must come from the
    // announced length: a daemon that waited for the body would leave both sides waiting.
    const Case cases[] = {
        {"GET /v2/host HTTP/1.1\r\n" + authorized + "\r\n", "HTTP/1.1 200"},
        {"GET /v2/host HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer wrong\r\n\r\n", "HTTP/1.1 401"},
        {"GET /v2/host HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 401"},
        {"GET /v1/state HTTP/1.1\r\n" + authorized + "\r\n", "HTTP/1.1 426"},
        {"GET /v2/no-such-thing HTTP/1.1\r\n" + authorized + "\r\n", "HTTP/1.1 404"},
        {"POST /v2/host/stop HTTP/1.1\r\n" + authorized +
             "Content-Type: application/json\r\nContent-Length: 10000000\r\n\r\n{",
         "HTTP/1.1 413"},
    };
    // Each request has a connection of its own, so a refusal cannot affect the next case.
    for (const auto& c : cases) {
        auto reply = exchange(std::stoi(port), c.request);
        EXPECT_TRUE(reply.starts_with(c.statusLine)) << c.request << "\n---\n" << reply;
    }
    bouncer.signal(SIGTERM);
    EXPECT_EQ(bouncer.wait(), 0);
}

// A process killed while it copied the history before an upgrade, saved the transport
// security policies or wrote a private state file leaves that working file behind. The
// next start removes those, by their exact names, and nothing else of the folder.
TEST_F(BouncerRuntimeTest, StartRemovesWorkingFilesAKilledRunLeftAndNothingElse) {
    // The same id in both cases of its letters, because the match is case-sensitive.
    const std::string upper = "3F2504E0-4F89-41D3-9A0C-0305E82C3301";
    const std::string lower = "3f2504e0-4f89-41d3-9a0c-0305e82c3301";
    const std::string other = "9B2C1D4E-5F60-4A7B-8C9D-0E1F2A3B4C5D";
    // The history copies and the dot files carry an upper-case id, the policies file a lower-case
    // one. SQLite's companion files (-journal, -wal, -shm) go together with their copy.
    const std::vector<std::string> leftovers = {
        "history.sqlite3.pre-search.sqlite3." + upper + ".tmp",
        "history.sqlite3.pre-search.sqlite3." + upper + ".tmp-journal",
        "history.sqlite3.pre-v2.sqlite3." + other + ".tmp",
        "history.sqlite3.pre-history-storage.sqlite3." + other + ".tmp-wal",
        "history.sqlite3.pre-history-storage.sqlite3." + other + ".tmp-shm",
        "history.sqlite3.sts.json." + lower + ".tmp",
        ".local-network-" + upper + ".tmp",
        ".lan-identity-" + other + ".tmp",
    };
    // Near misses, each off in some detail: no id, the wrong letter case, text after the ending,
    // an unknown copy name, another database name, or no leading dot. `upper.substr(0, 35)` drops
    // the last digit, so an id of 35 characters is not accepted either.
    const std::vector<std::string> kept = {
        "history.sqlite3.pre-search.sqlite3",
        "history.sqlite3.pre-search.sqlite3." + lower + ".tmp",
        "history.sqlite3.pre-search.sqlite3." + upper + ".tmp.old",
        "history.sqlite3.pre-search.sqlite3." + upper + ".tmp-journal2",
        "history.sqlite3.pre-something.sqlite3." + upper + ".tmp",
        "other.sqlite3.pre-search.sqlite3." + upper + ".tmp",
        "history.sqlite3.sts.json." + upper + ".tmp",
        "history.sqlite3.sts.json." + lower + ".tmp-journal",
        "notes.sts.json." + lower + ".tmp",
        ".local-network-" + lower + ".tmp",
        "local-network-" + upper + ".tmp",
        ".local-network-" + upper.substr(0, 35) + ".tmp",
        ".lan-identity-" + other + ".tmp.bak",
        upper + ".tmp",
        "notes.tmp",
    };
    fs::create_directories(data);
    fs::permissions(data, fs::perms::owner_all, fs::perm_options::replace);
    // Each stream is a temporary that closes at the end of its statement, so the files are
    // complete before the daemon starts.
    for (const auto& name : leftovers) std::ofstream(data / name) << "left";
    for (const auto& name : kept) std::ofstream(data / name) << "kept";
    // Only files: a folder or a link under a working file's name is not one of them.
    const auto folder = ".local-network-" + other + ".tmp";
    // The link has a removable name, and its target is in the kept list, so both following it and
    // deleting it would be noticed.
    const auto link = "history.sqlite3.sts.json." + std::string("0b5c4d0e-1f2a-4b3c-8d4e-5f6a7b8c9d0e") + ".tmp";
    fs::create_directory(data / folder);
    fs::create_symlink(data / "notes.tmp", data / link);

    Bouncer bouncer({"--data-dir", data.string(), "--port", port, "--allow-insecure-loopback"});
    ASSERT_TRUE(bouncer.waitForLine()) << bouncer.output << bouncer.errors;
    // symlink_status looks at the entry itself and does not follow links. The check comes right
    // after the listening line, so the removal has to be finished by then.
    for (const auto& name : leftovers) EXPECT_FALSE(fs::exists(fs::symlink_status(data / name))) << name;
    for (const auto& name : kept) EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(data / name))) << name;
    EXPECT_TRUE(fs::is_directory(data / folder));
    EXPECT_TRUE(fs::is_symlink(data / link));
    bouncer.signal(SIGTERM);
    EXPECT_EQ(bouncer.wait(), 0);
}

TEST_F(BouncerRuntimeTest, BusyAdministratorPortFailsAndLeavesTheDirectoryUnlocked) {
    // The port is left at zero for the kernel to choose. The socket listens for as long as the
    // daemon tries, so its own bind to that port must fail.
    int holder = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(holder, 1), 0);
    socklen_t length = sizeof address;
    ::getsockname(holder, reinterpret_cast<sockaddr*>(&address), &length);

    Bouncer bouncer({"--data-dir", data.string(), "--port", std::to_string(ntohs(address.sin_port))});
    // Status 1 and not 2: the port may be free at the next try.
    EXPECT_EQ(bouncer.wait(), 1);
    EXPECT_TRUE(bouncer.errors.starts_with("velkin: ")) << bouncer.errors;
    EXPECT_NE(bouncer.errors.find("in use"), std::string::npos) << bouncer.errors;
    EXPECT_TRUE(bouncer.output.empty());
    // The failed start must give the lock back, or this open would be refused.
    EXPECT_TRUE(RuntimeSecurity::open(data));
    ::close(holder);
}

// Accepts one connection on a loopback listener within the limit and gives its first line.
std::optional<std::string> firstLineOfClient(int listener,
                                             std::chrono::milliseconds limit = velkin::platform::Loop::stuckRunLimit) {
    // The limit counts for each wait, not for the whole call. A timeout, an error or a client that
    // closes early gives nullopt.
    pollfd waiting{listener, POLLIN, 0};
    if (::poll(&waiting, 1, static_cast<int>(limit.count())) <= 0) return std::nullopt;
    int client = ::accept(listener, nullptr, nullptr);
    if (client < 0) return std::nullopt;
    std::string received;
    // TCP may deliver a line in pieces: "CAP LS" and then " 302\r\n" takes two rounds. Searching
    // the collected text also finds a CRLF that was split between two reads.
    while (received.find("\r\n") == std::string::npos) {
        pollfd fd{client, POLLIN, 0};
        char buffer[512];
        ssize_t count = 0;
        if (::poll(&fd, 1, static_cast<int>(limit.count())) <= 0 || (count = ::read(client, buffer, sizeof buffer)) <= 0)
            break;
        received.append(buffer, static_cast<std::size_t>(count));
    }
    ::close(client);
    auto end = received.find("\r\n");
    if (end == std::string::npos) return std::nullopt;
    // The line comes without its CRLF, and whatever arrived after it is dropped.
    return received.substr(0, end);
}

TEST_F(BouncerRuntimeTest, EnabledSavedNetworkConnectsAtStartAndSigtermStillExitsZero) {
    // Listening before the daemon starts, so a connection made during its start waits in the
    // backlog until the test accepts it.
    int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 4), 0);
    socklen_t length = sizeof address;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);

    {
        fs::create_directories(data);
        fs::permissions(data, fs::perms::owner_all, fs::perm_options::replace);
        auto store = velkin::store::Store::open((data / "history.sqlite3").string());
        ASSERT_TRUE(store) << store.error().description;
        // Written here rather than with saveNetwork, which saves a single network: this test needs
        // an enabled and a disabled one side by side.
        velkin::model::NetworkConfiguration enabled;
        enabled.id = "0b5c4d0e-1f2a-4b3c-8d4e-5f6a7b8c9d0e";
        enabled.host = "127.0.0.1";
        enabled.port = ntohs(address.sin_port);
        enabled.tls = false;
        enabled.nick = "velkin";
        enabled.enabled = true;
        auto disabled = enabled;
        disabled.id = "1c6d5e1f-2a3b-4c4d-9e5f-6a7b8c9d0e1f";
        disabled.port = 1;  // would be refused at once, were it ever tried
        disabled.enabled = false;
        // The disabled network comes first in the list, so the enabled one connects only if the
        // daemon passes over the other and goes on.
        ASSERT_TRUE((*store)->saveNetworks({disabled, enabled}));
    }

    Bouncer bouncer({"--data-dir", data.string(), "--port", port, "--allow-insecure-loopback"});
    ASSERT_TRUE(bouncer.waitForLine()) << bouncer.errors;
    EXPECT_EQ(bouncer.output, listeningLine());
    // A nullopt does not equal the text, so a daemon that never connects fails here once the limit
    // has run out.
    EXPECT_EQ(firstLineOfClient(listener), "CAP LS 302");

    // The helper has already closed the accepted connection, so the stop arrives when the network
    // has just lost its server.
    bouncer.signal(SIGTERM);
    EXPECT_EQ(bouncer.wait(), 0);
    EXPECT_TRUE(bouncer.errors.empty()) << bouncer.errors;
    ::close(listener);
}

// MARK: ident in server mode

class ServerIdentTest : public BouncerRuntimeTest {
protected:
    // Kept as a member because the tests connect to this port, or occupy it, as well as pass it
    // on.
    std::string identPort = std::to_string(freePort());

    // The --listen-port is picked anew at each call and not kept, as these tests never connect to
    // it.
    std::vector<std::string> serveArguments() const {
        return {"serve", "--data-dir", data.string(), "--port", port, "--public-host", "bouncer.example.com",
                "--listen-port", std::to_string(freePort()), "--ident-port", identPort, "--ident-address",
                "127.0.0.1", "--allow-insecure-loopback"};
    }
};

TEST_F(ServerIdentTest, AnswersForTheDaemonsOwnConnectionsOnly) {
    auto [listener, ircPort] = loopbackListener();
    ASSERT_GE(listener, 0);
    saveNetwork(ircPort, "velkident");

    Bouncer bouncer(serveArguments());
    ASSERT_TRUE(bouncer.waitForLine()) << bouncer.errors;
    pollfd waiting{listener, POLLIN, 0};
    // Bounds the wait, as the accept below would otherwise block for good if the daemon never
    // connected.
    ASSERT_GT(::poll(&waiting, 1, static_cast<int>(velkin::platform::Loop::stuckRunLimit.count())), 0);
    sockaddr_in peer{};
    socklen_t peerLength = sizeof peer;
    int irc = ::accept(listener, reinterpret_cast<sockaddr*>(&peer), &peerLength);
    ASSERT_GE(irc, 0);
    // The daemon registers the connection once TCP is up; its first line shows it is.
    char first[64];
    ASSERT_GT(::read(irc, first, sizeof first), 0);

    // An ident query names the port on the asked host first, then the one on the asking side. If
    // the daemon connected from 50000 to a listener on 40000, the query is "50000, 40000".
    const std::string ports = std::to_string(ntohs(peer.sin_port)) + ", " + std::to_string(ircPort);
    EXPECT_EQ(exchange(std::stoi(identPort), ports + "\r\n"), ports + " : USERID : UNIX : velkident\r\n");
    EXPECT_EQ(exchange(std::stoi(identPort), ports + "\r\n", "127.0.0.2"), ports + " : ERROR : NO-USER\r\n");
    // Ports run from 1 to 65535, so both numbers are out of range, yet they are repeated in the
    // answer. Text that is not a number, as in the next query, gets no answer at all.
    EXPECT_EQ(exchange(std::stoi(identPort), "0, 70000\r\n"), "0, 70000 : ERROR : INVALID-PORT\r\n");
    EXPECT_EQ(exchange(std::stoi(identPort), "a, b\r\n"), "");

    bouncer.signal(SIGTERM);
    EXPECT_EQ(bouncer.wait(), 0);
    EXPECT_TRUE(bouncer.errors.empty()) << bouncer.errors;
    ::close(irc);
    ::close(listener);
}

TEST_F(ServerIdentTest, ABusyIdentPortFailsTheStartAndReleasesTheLock) {
    int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    // Takes the very port that serveArguments passes as --ident-port, before the daemon can bind
    // it.
    address.sin_port = htons(static_cast<std::uint16_t>(std::stoi(identPort)));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(holder, 1), 0);

    Bouncer bouncer(serveArguments());
    EXPECT_EQ(bouncer.wait(), 1);
    EXPECT_TRUE(bouncer.errors.starts_with("velkin: The ident listener could not listen")) << bouncer.errors;
    // The administrator port was free, yet no listening line may appear when another listener of
    // the same start fails.
    EXPECT_TRUE(bouncer.output.empty());
    EXPECT_TRUE(RuntimeSecurity::open(data));
    ::close(holder);
}

// `ss -K` destroys the listening socket from outside, as a failing network stack would.
TEST_F(ServerIdentTest, AListenerClosedUnderneathStopsTheDaemonWithStatusOne) {
    Bouncer bouncer(serveArguments());
    ASSERT_TRUE(bouncer.waitForLine()) << bouncer.errors;
    // The filter picks the listening TCP socket by its local port: for 40113 it reads 'sport =
    // :40113'. The other listeners of the daemon stay untouched.
    const std::string kill = "ss -K -t -l 'sport = :" + identPort + "' >/dev/null 2>&1";
    ASSERT_EQ(std::system(kill.c_str()), 0);
    // Without SOCK_DESTROY in the kernel nothing happens; the in-process test covers the path.
    if (exchange(std::stoi(identPort), "1, 2\r\n") == "1, 2 : ERROR : NO-USER\r\n")
        GTEST_SKIP() << "this kernel cannot destroy sockets from outside";
    // No signal is sent: the daemon has to notice the loss by itself, and status 1 lets a service
    // manager tell this from an ordered stop.
    EXPECT_EQ(bouncer.wait(), 1);
    EXPECT_EQ(bouncer.errors, "velkin: The configured ident listener stopped unexpectedly.\n");
}

// InspIRCd asks port 113 of every client before registering it; with the daemon answering
// there, the bouncer's connection shows its ident without the "~" of an unconfirmed one.
// Runs only where port 113 is free (CI runs as root).
TEST_F(BouncerRuntimeTest, InspIRCdSeesTheConfirmedIdent) {
    if (!velkin::testing::InspIRCd::available()) GTEST_SKIP() << "inspircd is not installed";
    // Only tries the bind and closes again, so that the daemon can take the port afterwards.
    int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int reuse = 1;  // as the daemon binds: connections of an earlier run may linger in TIME_WAIT
    ::setsockopt(probe, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
    sockaddr_in identAddress{};
    identAddress.sin_family = AF_INET;
    identAddress.sin_port = htons(113);
    identAddress.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool free = ::bind(probe, reinterpret_cast<sockaddr*>(&identAddress), sizeof identAddress) == 0;
    // Saved at once, because close may overwrite errno. It separates a missing right to use the
    // port from a port that is taken.
    const int bindError = errno;
    ::close(probe);
    if (!free && bindError == EACCES) GTEST_SKIP() << "needs root: only root may listen on port 113";
    if (!free) GTEST_SKIP() << "port 113 is taken here";

    velkin::testing::InspIRCd server({.ident = true});
    ASSERT_TRUE(server.start());
    // The server comes first, since its port goes into the saved network, and that has to be
    // stored before the daemon reads it.
    saveNetwork(server.port(), "velkident");
    Bouncer bouncer({"serve", "--data-dir", data.string(), "--port", port, "--public-host", "bouncer.example.com",
                     "--listen-port", std::to_string(freePort()), "--ident-port", "113", "--ident-address",
                     "127.0.0.1", "--allow-insecure-loopback"});
    ASSERT_TRUE(bouncer.waitForLine()) << bouncer.errors;

    velkin::platform::Loop loop{velkin::platform::Loop::Time::manual};
    // The peer works on `loop`, which must therefore be declared first and outlive it.
    velkin::testing::IRCTestUser peer(loop);
    ASSERT_TRUE(peer.connect(server.port()));
    // The server answers 730 once the bouncer has registered (after its ident lookup), however
    // long that takes on a loaded machine; only then is WHOIS asked.
    peer.send("MONITOR + velkin");
    ASSERT_TRUE(peer.waitForMessage([](const velkin::model::IRCMessage& m) { return m.command == "730"; }));
    peer.send("WHOIS velkin");
    // 401 (no such nick) is accepted as well, so that a missing bouncer fails at the check below
    // instead of using up the wait. The size test makes sure that parameter 2 exists.
    auto whois = peer.waitForMessage([](const velkin::model::IRCMessage& m) {
        return (m.command == "311" || m.command == "401") && m.parameters.size() >= 3 && m.parameters[1] == "velkin";
    });
    ASSERT_TRUE(whois);
    ASSERT_EQ(whois->command, "311");
    // In a 311 reply the parameters are the asker, the nick and then the user name. An unconfirmed
    // ident would read "~velkident" and fail the comparison.
    EXPECT_EQ(whois->parameters[2], "velkident");

    bouncer.signal(SIGTERM);
    EXPECT_EQ(bouncer.wait(), 0);
}

}  // namespace
