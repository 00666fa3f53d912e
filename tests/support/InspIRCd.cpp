#include "support/InspIRCd.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "core/platform/Loop.h"

namespace velkin::testing {

namespace {

constexpr const char* inspircdPath = "/usr/sbin/inspircd";

bool portAccepts(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return ok;
}

bool run(const std::string& command) { return std::system(command.c_str()) == 0; }

// Test processes running side by side hand out ports from one range, and a caller may bind
// its port seconds later (after seeding a history, say). Each port handed out is reserved
// for the life of this process by a lock on a file named after it, which the other test
// processes see and pass over. Where no lock can be taken the port goes out unreserved.
bool reserved(std::uint16_t port) {
    static const std::filesystem::path folder = [] {
        auto path = std::filesystem::temp_directory_path() / "velkin-test-ports";
        std::error_code ignored;
        if (std::filesystem::create_directory(path, ignored))
            std::filesystem::permissions(path, std::filesystem::perms::all | std::filesystem::perms::sticky_bit,
                                         ignored);
        return path;
    }();
    const auto file = folder / std::to_string(port);
    int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd < 0) return true;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const bool heldElsewhere = errno == EWOULDBLOCK;
        ::close(fd);
        return !heldElsewhere;
    }
    return true;  // the descriptor stays open, and the lock held, until the process ends
}

}  // namespace

std::uint16_t freeLoopbackPort() {
    // Below the kernel's ephemeral range (32768 and up): a port from that range can be handed
    // to another test's outgoing connection between this check and the caller's bind. Drawn at
    // random, so that test processes running side by side seldom try the same one, and
    // reserved, so that they never hand out the same one.
    thread_local std::mt19937 random{std::random_device{}()};
    std::uniform_int_distribution<int> range(20000, 32000);
    for (int attempt = 0; attempt < 200; ++attempt) {
        const auto port = static_cast<std::uint16_t>(range(random));
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        ::close(fd);
        if (free && reserved(port)) return port;
    }
    return 0;
}

bool InspIRCd::available() { return ::access(inspircdPath, X_OK) == 0; }

InspIRCd::InspIRCd(Options options) : options(options) {}

InspIRCd::~InspIRCd() {
    if (pid > 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
}

bool InspIRCd::makeCertificates() { return makeTestCertificates(folder.path()); }

bool makeTestCertificates(const std::filesystem::path& folder) {
    auto dir = folder.string();
    std::string quiet = " >/dev/null 2>&1";
    std::ofstream(folder / "san.cnf") << "subjectAltName=IP:127.0.0.1,DNS:localhost\n";
    return run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=velkin-test-ca"
               " -keyout " + dir + "/ca-key.pem -out " + dir + "/ca.pem" + quiet) &&
           run("openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=127.0.0.1"
               " -keyout " + dir + "/key.pem -out " + dir + "/server.csr" + quiet) &&
           run("openssl x509 -req -in " + dir + "/server.csr -CA " + dir + "/ca.pem -CAkey " + dir +
               "/ca-key.pem -CAcreateserial -days 2 -extfile " + dir + "/san.cnf -out " + dir + "/cert.pem" + quiet);
}

void InspIRCd::writeConfiguration() {
    auto dir = folder.path().string();
    std::ofstream config(folder / "inspircd.conf");
    config << "<server name=\"irc.test\" description=\"velkin test server\" network=\"VelkinTest\">\n"
              "<admin name=\"test\" nick=\"test\" email=\"test@example.invalid\">\n"
           << "<bind address=\"127.0.0.1\" port=\"" << plainPort << "\" type=\"clients\">\n"
           << (options.loadGenerator
                   ? "<connect allow=\"*\" timeout=\"60\" flood=\"2000000000\" threshold=\"2000000000\""
                     " pingfreq=\"600\" sendq=\"268435456\" recvq=\"67108864\" localmax=\"1000\""
                     " globalmax=\"1000\" resolvehostnames=\"no\" commandrate=\"2000000000\""
                     " fakelag=\"no\""
               : options.floodControl
                   // A command costs one second of penalty, five may be owed, one is forgiven a second.
                   ? "<connect allow=\"*\" timeout=\"60\" threshold=\"5\" commandrate=\"1000\" fakelag=\"yes\""
                     " pingfreq=\"120\" sendq=\"1048576\" recvq=\"65536\" localmax=\"1000\" globalmax=\"1000\""
                     " resolvehostnames=\"no\""
                   : "<connect allow=\"*\" timeout=\"60\" flood=\"100000\" threshold=\"100000\" pingfreq=\"120\""
                     " sendq=\"1048576\" recvq=\"65536\" localmax=\"1000\" globalmax=\"1000\""
                     " resolvehostnames=\"no\" commandrate=\"100000\" fakelag=\"no\"")
           << " useident=\"" << (options.ident ? "yes" : "no") << "\">\n"
           << "<dns timeout=\"1\">\n"
           << "<pid file=\"" << dir << "/inspircd.pid\">\n"
           << "<log method=\"file\" type=\"* -USERINPUT -USEROUTPUT\" level=\"default\" target=\"" << dir << "/ircd.log\">\n"
           << "<performance softlimit=\"1024\" clonesonconnect=\"no\" quietbursts=\"yes\">\n"
              "<options allowhalfop=\"yes\">\n";
    for (const char* module : {"cap", "ircv3", "ircv3_servertime", "ircv3_echomessage", "ircv3_msgid",
                               "ircv3_accounttag", "ircv3_batch", "ircv3_labeledresponse", "ircv3_ctctags",
                               "ircv3_invitenotify", "ircv3_chghost", "namesx", "uhnames", "monitor", "setname",
                               "banexception", "inviteexception"}) {
        if (std::ranges::find(options.withoutModules, module) != options.withoutModules.end()) continue;
        config << "<module name=\"" << module << "\">\n";
    }
    for (const auto& module : options.withModules) config << "<module name=\"" << module << "\">\n";
    for (const auto& tag : options.configuration) config << tag << "\n";
    // A sanitized daemon on a loaded machine can take seconds to answer its first lookup; a
    // lookup that times out registers the client as unconfirmed ("~"), which is not what the
    // tests ask about. An answered lookup ends at once, so the margin costs nothing.
    if (options.ident) config << "<module name=\"ident\">\n<ident timeout=\"15\">\n";
    if (options.maxNick) config << "<limits maxnick=\"" << *options.maxNick << "\">\n";
    if (!options.autojoin.empty()) {
        std::string channels;
        for (const auto& channel : options.autojoin) channels += (channels.empty() ? "" : ",") + channel;
        config << "<autojoin channel=\"" << channels << "\">\n";
    }
    if (options.oper)
        config << "<class name=\"ForcedMoves\" commands=\"SAJOIN SAPART\" privs=\"users/sajoin-others\">\n"
               << "<type name=\"TestOperator\" classes=\"ForcedMoves\">\n"
               << "<oper name=\"" << options.oper->name << "\" password=\"" << options.oper->password
               << "\" host=\"*@*\" type=\"TestOperator\">\n";
    if (options.tls) {
        config << "<module name=\"ssl_gnutls\">\n"
               << "<sslprofile name=\"Clients\" provider=\"gnutls\" certfile=\"" << dir << "/cert.pem\" keyfile=\""
               << dir << "/key.pem\" dhfile=\"\" hash=\"sha256\" requestclientcert=\"no\">\n"
               << "<bind address=\"127.0.0.1\" port=\"" << securePort << "\" type=\"clients\" sslprofile=\"Clients\">\n";
        if (options.stsDuration)
            config << "<module name=\"ircv3_sts\">\n<sts host=\"localhost\" port=\"" << securePort << "\" duration=\""
                   << *options.stsDuration << "\">\n";
    }
}

bool InspIRCd::start() {
    if (!available()) return false;
    if (plainPort == 0) plainPort = freeLoopbackPort();
    if (options.tls && securePort == 0) {
        securePort = freeLoopbackPort();
        if (!makeCertificates()) return false;
    }
    writeConfiguration();
    pid = ::fork();
    if (pid == 0) {
        auto config = "--config=" + (folder / "inspircd.conf").string();
        auto devnull = ::open("/dev/null", O_WRONLY);
        ::dup2(devnull, STDOUT_FILENO);
        ::dup2(devnull, STDERR_FILENO);
        ::execl(inspircdPath, inspircdPath, config.c_str(), "--nofork", "--runasroot", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    // The server's start is an event without a descriptor to wait on: it is looked for every
    // 25 ms until the ceiling for a stuck run.
    const auto giveUp = std::chrono::steady_clock::now() + platform::Loop::stuckRunLimit;
    while (std::chrono::steady_clock::now() < giveUp) {
        if (portAccepts(plainPort) && (!options.tls || portAccepts(securePort))) return true;
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == pid) {
            pid = -1;
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return false;
}

void InspIRCd::kill() {
    if (pid <= 0) return;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    pid = -1;
}

}  // namespace velkin::testing
