// The router program's protocol work against a scripted router on loopback: PCP mapping,
// renewal and deletion, the fall back to NAT-PMP when the router answers in version 0, a
// silent router, a router without a public address, and finding the default gateway; then
// the program itself, in a network namespace whose gateway is the scripted router.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <thread>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "core/helpers/RouterMappingHelper.h"
#include "e2e/DaemonHarness.h"

namespace {

using namespace std::chrono_literals;
using velkin::helpers::RouterMappingClient;
using velkin::helpers::RouterMappingRequest;

// Answers each datagram with what `answer` makes of it (nothing for an empty reply), sent
// `copies` times, from `host`:`port` (a free loopback port unless given).
class ScriptedRouter {
public:
    // `answer` runs on the router's own thread. Whatever it captures by reference must be declared
    // before the router, so that the destructor has joined the thread before those variables go.
    explicit ScriptedRouter(std::function<std::string(const std::string&)> answer, int copies = 1,
                            const char* host = "127.0.0.1", std::uint16_t fixedPort = 0)
        : answer(std::move(answer)), copies(copies) {
        socket = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(fixedPort);
        ::inet_pton(AF_INET, host, &address.sin_addr);
        ::bind(socket, reinterpret_cast<sockaddr*>(&address), sizeof address);
        socklen_t length = sizeof address;
        ::getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length);
        // With fixedPort 0 the kernel picks the port at bind, so the real number has to be read
        // back before a client can be pointed at it.
        port = ntohs(address.sin_port);
        // A receive gives up after 20,000 µs, that is 20 ms. Without this limit recvfrom would
        // block once the client falls quiet, and the destructor's join would never return.
        timeval tick{0, 20000};
        ::setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &tick, sizeof tick);
        worker = std::thread([this] { serve(); });
    }
    ~ScriptedRouter() {
        // Flag, join, close, in that order: the thread uses the socket until it has ended.
        stopping = true;
        worker.join();
        ::close(socket);
    }
    std::vector<std::string> received() {
        std::lock_guard lock(mutex);
        return requests;
    }
    std::uint16_t port = 0;

private:
    void serve() {
        while (!stopping) {
            char buffer[1100];
            sockaddr_in peer{};
            // recvfrom overwrites this with the size of the peer's address, so it is set anew on
            // each pass.
            socklen_t length = sizeof peer;
            auto n = ::recvfrom(socket, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&peer), &length);
            // Covers the 20 ms timeout as well as errors and empty datagrams; none of them is
            // recorded or answered.
            if (n <= 0) continue;
            std::string request(buffer, static_cast<std::size_t>(n));
            {
                // The request is stored before it is answered, so once a client call has its
                // reply, received() holds the request. The lock ends before `answer` runs, which
                // keeps the script and the sending outside it.
                std::lock_guard lock(mutex);
                requests.push_back(request);
            }
            auto reply = answer(request);
            for (int copy = 0; copy < copies && !reply.empty(); ++copy)
                ::sendto(socket, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&peer), length);
        }
    }
    std::function<std::string(const std::string&)> answer;
    int copies = 1;
    int socket = -1;
    // Set by the destructor's thread and read by the worker, hence atomic.
    std::atomic<bool> stopping{false};
    std::thread worker;
    std::mutex mutex;
    std::vector<std::string> requests;
};

// Reads four bytes, most significant first, as both protocols send their numbers: 00 00 00 B4
// gives 180. Each byte goes through uint8_t first because a signed char such as B4 would otherwise
// be extended with one bits and spoil the upper bytes. The caller makes sure that at + 4 bytes
// exist.
std::uint32_t readU32(const std::string& bytes, std::size_t at) {
    return (static_cast<std::uint32_t>(static_cast<std::uint8_t>(bytes[at])) << 24) |
           (static_cast<std::uint32_t>(static_cast<std::uint8_t>(bytes[at + 1])) << 16) |
           (static_cast<std::uint32_t>(static_cast<std::uint8_t>(bytes[at + 2])) << 8) |
           static_cast<std::uint8_t>(bytes[at + 3]);
}

// A router that answers does so before the client's first wait ends, however loaded the
// machine: a retransmission would change the requests the tests count.
constexpr auto answerWait = velkin::e2e::patience;

// The ports appear on the wire as BA 36 (47670) and 20 FB (8443), and the owner's first eight hex
// digits as 6F 1D 2C 3B; the tests below look for these bytes.
const RouterMappingRequest helperMappingRequest{"10.77.0.1", 47670, 8443, "6f1d2c3b-4a59-4e68-8d7c-6b5a4f3e2d1c"};

TEST(RouterMappingHelperTest, PCPMapsRenewsAndDeletesUnderItsOwnNonce) {
    ScriptedRouter router([](const std::string& request) {
        // A PCP MAP request is a 24-byte header and 36 bytes of mapping data, with version 2 in
        // the first byte. Anything else gets no answer, so a malformed request shows up as a
        // failed map().
        if (request.size() != 60 || request[0] != 2) return std::string();
        // Starting from the request returns the nonce, protocol, ports and lifetime just as they
        // were sent, which the client needs to match the answer to its request.
        std::string reply = request;
        // The response bit 0x80 together with opcode 1, MAP.
        reply[1] = static_cast<char>(0x81);
        reply[2] = 0;
        reply[3] = 0;                       // success
        reply.replace(8, 4, "\0\0\0\7", 4);  // epoch
        // A response has reserved bytes here, where the request carried most of the client's
        // address.
        reply.replace(12, 12, std::string(12, '\0'));
        // The router grants the requested lease and port on 93.184.216.34.
        reply.replace(44, 16, std::string("\0\0\0\0\0\0\0\0\0\0\xFF\xFF\x5D\xB8\xD8\x22", 16));
        return reply;
    });
    RouterMappingClient client("127.0.0.1", router.port, answerWait, 3);
    auto mapped = client.map(helperMappingRequest, 180s);
    ASSERT_TRUE(mapped) << sentence(mapped.error());
    EXPECT_EQ(client.protocol(), RouterMappingClient::Protocol::pcp);
    EXPECT_EQ(mapped->externalAddress, "93.184.216.34");
    EXPECT_EQ(mapped->externalPort, 8443);
    EXPECT_EQ(mapped->lifetime, 180s);
    ASSERT_TRUE(client.map(helperMappingRequest, 180s));
    // Lifetime zero deletes the mapping in both protocols.
    ASSERT_TRUE(client.map(helperMappingRequest, 0s));

    auto requests = router.received();
    // One datagram for each map() call: a retransmission or an extra query would break the count
    // and shift the indexes used below.
    ASSERT_EQ(requests.size(), 3u);
    const auto& first = requests[0];
    EXPECT_EQ(readU32(first, 4), 180u);
    EXPECT_EQ(first.substr(8, 16), std::string("\0\0\0\0\0\0\0\0\0\0\xFF\xFF\x0A\x4D\x00\x01", 16));
    EXPECT_EQ(first.substr(24, 4), "\x6F\x1D\x2C\x3B");  // the owner's bytes
    EXPECT_EQ(first[36], 6);                              // TCP
    EXPECT_EQ(first.substr(40, 4), "\xBA\x36\x20\xFB");   // 47670 → 8443
    // The renewal must repeat all 12 nonce bytes, since a PCP router takes a request with another
    // nonce for a different client's and refuses to touch the mapping.
    EXPECT_EQ(requests[1].substr(24, 12), first.substr(24, 12));
    EXPECT_EQ(readU32(requests[2], 4), 0u);
}

TEST(RouterMappingHelperTest, NATPMPRouterIsUsedWhenItAnswersVersionZero) {
    ScriptedRouter router([](const std::string& request) {
        // The answer to a PCP request: version 0 and result code 1. This is what tells the client
        // to go on with NAT-PMP. The explicit length is needed because a string built from the
        // literal alone would stop at the first zero byte.
        if (request[0] == 2) return std::string("\0\x81\0\x01\0\0\0\0", 8);  // unsupported version
        // Two bytes are the NAT-PMP query for the public address. The answer is opcode 0x80,
        // result 0, epoch 9 and then 93.184.216.34.
        if (request.size() == 2) return std::string("\0\x80\0\0\0\0\0\x09\x5D\xB8\xD8\x22", 12);
        if (request.size() == 12 && request[1] == 2) {
            std::string reply("\0\x82\0\0\0\0\0\x09", 8);
            reply += request.substr(4, 4);                                   // ports
            // A deletion gets its zero lifetime back. A mapping gets 0x78, 120 seconds, which is
            // less than the 180 asked for, so the test can tell the granted lifetime from the
            // requested one.
            reply += request.substr(8, 4) == std::string(4, '\0') ? request.substr(8, 4) : std::string("\0\0\0\x78", 4);
            return reply;
        }
        return std::string();
    });
    RouterMappingClient client("127.0.0.1", router.port, answerWait, 3);
    auto mapped = client.map(helperMappingRequest, 180s);
    ASSERT_TRUE(mapped) << sentence(mapped.error());
    EXPECT_EQ(client.protocol(), RouterMappingClient::Protocol::natpmp);
    EXPECT_EQ(mapped->externalAddress, "93.184.216.34");
    EXPECT_EQ(mapped->externalPort, 8443);
    EXPECT_EQ(mapped->lifetime, 120s);
    ASSERT_TRUE(client.map(helperMappingRequest, 0s));
    auto requests = router.received();
    // The refused PCP request, the address query, the mapping and the deletion. The second map()
    // call adds just one datagram, so the client remembers the protocol and needs no address to
    // delete.
    ASSERT_EQ(requests.size(), 4u);
    // NAT-PMP has the lifetime at offset 8 of its 12-byte request, where PCP has it at offset 4.
    EXPECT_EQ(readU32(requests[3], 8), 0u);
}

TEST(RouterMappingHelperTest, NATPMPRenewalReportsTheRoutersCurrentPublicAddress) {
    // The router's public address changes between the first mapping and its renewal, as it
    // does when the provider hands out a new one.
    std::atomic<int> addressQueries{0};
    ScriptedRouter router([&](const std::string& request) {
        if (request[0] == 2) return std::string("\0\x81\0\x01\0\0\0\0", 8);
        if (request.size() == 2) {
            auto reply = std::string("\0\x80\0\0\0\0\0\x09", 8);
            return reply + (addressQueries++ == 0 ? std::string("\x5D\xB8\xD8\x22", 4) : std::string("\x5D\xB8\xD8\x23", 4));
        }
        if (request.size() == 12 && request[1] == 2)
            return std::string("\0\x82\0\0\0\0\0\x09", 8) + request.substr(4, 4) + std::string("\0\0\0\x78", 4);
        return std::string();
    });
    RouterMappingClient client("127.0.0.1", router.port, answerWait, 3);
    auto first = client.map(helperMappingRequest, 180s);
    ASSERT_TRUE(first) << sentence(first.error());
    EXPECT_EQ(first->externalAddress, "93.184.216.34");
    // The mapping answer of NAT-PMP holds no address, so only a fresh address query can bring the
    // new one; a client that kept the first answer would still report .34.
    auto renewed = client.map(helperMappingRequest, 180s);
    ASSERT_TRUE(renewed) << sentence(renewed.error());
    EXPECT_EQ(renewed->externalAddress, "93.184.216.35");
}

TEST(RouterMappingHelperTest, LateDuplicateAnswerIsNotTakenForTheNextRequest) {
    // A slow router answers both the request and its retransmission: the second copy still
    // waits on the socket when the next request goes out.
    ScriptedRouter router([](const std::string& request) {
        if (request[0] == 2) return std::string("\0\x81\0\x01\0\0\0\0", 8);
        if (request.size() == 2) return std::string("\0\x80\0\0\0\0\0\x09\x5D\xB8\xD8\x22", 12);
        if (request.size() == 12 && request[1] == 2)
            return std::string("\0\x82\0\0\0\0\0\x09", 8) + request.substr(4, 4) + std::string("\0\0\0\x78", 4);
        return std::string();
    }, 2);
    // With two copies of each answer, the spare 0x81 reply is waiting when the client expects the
    // address, and the spare 0x80 reply when it expects the mapping. Each has to be passed over,
    // or the address, port or lifetime below would come out wrong.
    RouterMappingClient client("127.0.0.1", router.port, answerWait, 3);
    auto mapped = client.map(helperMappingRequest, 180s);
    ASSERT_TRUE(mapped) << sentence(mapped.error());
    EXPECT_EQ(mapped->externalAddress, "93.184.216.34");
    EXPECT_EQ(mapped->externalPort, 8443);
    EXPECT_EQ(mapped->lifetime, 120s);
}

TEST(RouterMappingHelperTest, SilentOrRefusingRoutersAndTheGatewayTable) {
    ScriptedRouter silent([](const std::string&) { return std::string(); });
    // No answer will ever come, so a short wait of 10 ms keeps the test quick; the last argument
    // allows two tries.
    RouterMappingClient client("127.0.0.1", silent.port, 10ms, 2);
    auto unanswered = client.map(helperMappingRequest, 180s);
    ASSERT_FALSE(unanswered);
    EXPECT_EQ(unanswered.error(), velkin::helpers::RouterFailure::silent);
    // The router's thread may still be reading the last try.
    EXPECT_TRUE(velkin::e2e::eventually([&] { return silent.received().size() >= 2; }));
    // The wait above ends at two or more, so this checks that there was no third try.
    EXPECT_EQ(silent.received().size(), 2u);

    ScriptedRouter refusing([](const std::string& request) {
        std::string reply = request;
        reply[1] = static_cast<char>(0x81);
        reply[3] = 8;  // no resources
        return reply;
    });
    RouterMappingClient refused("127.0.0.1", refusing.port, answerWait, 2);
    EXPECT_EQ(sentence(refused.map(helperMappingRequest, 180s).error()), "The router refused the port mapping.");

    // The kernel's route table prints addresses as hex numbers in little-endian order: FE004D0A
    // read from its last byte is 0A 4D 00 FE, or 10.77.0.254. The first row is the local subnet,
    // without a gateway; the default route is the row whose destination is all zeros.
    auto table = "Iface\tDestination\tGateway \tFlags\n"
                 "veth0\t00004D0A\t00000000\t0001\n"
                 "veth0\t00000000\tFE004D0A\t0003\n";
    EXPECT_EQ(velkin::helpers::defaultGateway(table), "10.77.0.254");
    EXPECT_EQ(velkin::helpers::defaultGateway("Iface\tDestination\tGateway\n"), std::nullopt);
    EXPECT_FALSE(RouterMappingRequest::parse(R"({"version":1,"address":"::1","internalPort":1,"externalPort":1,"owner":"x"})"));
}

// A router whose own outside address is not public (a provider's carrier-grade NAT, a second
// router, none yet) or that grants no time: no mapping is reported and none is left behind.
struct UnusableCase {
    const char* name;
    // Chooses the script: true refuses PCP and answers NAT-PMP, false answers PCP.
    bool natpmp;
    std::string outsideAddress;  // 4 bytes
    // In seconds; 0 is an answer that reports success yet grants no time.
    std::uint32_t grantedLifetime;
    std::string sentence;
};

const std::string noPublicAddress =
    "The router has no public internet address. Use manual setup for direct access from the internet.";
const std::string refusedMapping = "The router refused the port mapping.";

// GoogleTest finds this by the argument's type and prints the case name in place of the struct's
// raw bytes.
void PrintTo(const UnusableCase& c, std::ostream* out) { *out << c.name; }

class RouterMappingUnusableTest : public ::testing::TestWithParam<UnusableCase> {};

TEST_P(RouterMappingUnusableTest, ReportsWhyAndLeavesNoMapping) {
    const auto& c = GetParam();
    // Builds the four lifetime bytes of an answer, most significant first: 180 becomes 00 00 00
    // B4. `at` is where the request holds its own lifetime, 4 for PCP and 8 for NAT-PMP.
    auto lifetime = [&](const std::string& request, std::size_t at) {
        // A deletion is answered with lifetime 0, a mapping with the case's grant.
        if (readU32(request, at) == 0) return std::string(4, '\0');
        const auto value = c.grantedLifetime;
        return std::string{static_cast<char>(value >> 24), static_cast<char>(value >> 16), static_cast<char>(value >> 8),
                           static_cast<char>(value)};
    };
    ScriptedRouter router([&](const std::string& request) {
        if (c.natpmp) {
            if (request[0] == 2) return std::string("\0\x81\0\x01\0\0\0\0", 8);
            if (request.size() == 2) return std::string("\0\x80\0\0\0\0\0\x09", 8) + c.outsideAddress;
            if (request.size() == 12 && request[1] == 2)
                return std::string("\0\x82\0\0\0\0\0\x09", 8) + request.substr(4, 4) + lifetime(request, 8);
            return std::string();
        }
        if (request.size() != 60 || request[0] != 2) return std::string();
        std::string reply = request;
        reply[1] = static_cast<char>(0x81);
        reply[3] = 0;
        reply.replace(4, 4, lifetime(request, 4));
        // The fixed 12 bytes are the ::ffff: prefix that marks an IPv4 address in PCP's 16-byte
        // field.
        reply.replace(44, 16, std::string("\0\0\0\0\0\0\0\0\0\0\xFF\xFF", 12) + c.outsideAddress);
        return reply;
    });
    RouterMappingClient client("127.0.0.1", router.port, answerWait, 3);
    auto mapped = client.map(helperMappingRequest, 180s);
    ASSERT_FALSE(mapped) << mapped->externalAddress << " for " << mapped->lifetime.count() << " s";
    EXPECT_EQ(sentence(mapped.error()), c.sentence);

    // Whatever the router holds for this owner is gone: a NAT-PMP router is not asked for a
    // mapping once its address is known to be private, and a PCP mapping made anyway is
    // deleted at once.
    auto requests = router.received();
    ASSERT_FALSE(requests.empty());
    const auto& last = requests.back();
    // The last datagram is still the two-byte address query, so no mapping request followed it.
    if (c.natpmp && c.sentence == noPublicAddress) {
        EXPECT_EQ(last.size(), 2u);
    } else if (c.natpmp) {
        EXPECT_EQ(readU32(last, 8), 180u);  // refused: nothing to delete
    } else {
        // PCP returns the address together with the mapping, so the client learns that the address
        // is private only when the mapping exists. A grant of 180 must be followed by a deletion
        // with lifetime 0; a grant of 0 leaves the 180-second request as the last one.
        EXPECT_EQ(readU32(last, 4), c.grantedLifetime ? 0u : 180u);
        // The deletion has to carry the nonce of the mapping it removes.
        EXPECT_EQ(last.substr(24, 12), requests.front().substr(24, 12));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Routers, RouterMappingUnusableTest,
    ::testing::Values(
        UnusableCase{"PCPSharedAddressSpace", false, std::string("\x64\x40\x00\x01", 4), 180, noPublicAddress},
        UnusableCase{"PCPSharedAddressSpaceTop", false, std::string("\x64\x7F\xFF\xFE", 4), 180, noPublicAddress},
        UnusableCase{"PCPSecondRouter", false, std::string("\xC0\xA8\xB2\x01", 4), 180, noPublicAddress},
        UnusableCase{"PCPNoAddressYet", false, std::string("\0\0\0\0", 4), 180, noPublicAddress},
        UnusableCase{"PCPPrivateWithoutLifetime", false, std::string("\x0A\0\0\x8A", 4), 0, noPublicAddress},
        UnusableCase{"PCPNoLifetime", false, std::string("\x5D\xB8\xD8\x22", 4), 0, refusedMapping},
        UnusableCase{"NATPMPSharedAddressSpace", true, std::string("\x64\x40\x00\x01", 4), 120, noPublicAddress},
        UnusableCase{"NATPMPSecondRouter", true, std::string("\xC0\xA8\xB2\x01", 4), 120, noPublicAddress},
        UnusableCase{"NATPMPNoAddressYet", true, std::string("\0\0\0\0", 4), 120, noPublicAddress},
        UnusableCase{"NATPMPNoLifetime", true, std::string("\x5D\xB8\xD8\x22", 4), 0, refusedMapping}),
    [](const auto& info) { return std::string(info.param.name); });

// The program itself, in a network namespace of the test's own whose default gateway is the
// scripted router on UDP port 5351: the status lines the daemon reads.
struct ProgramCase {
    const char* name;
    std::string outsideAddress;  // 4 bytes
    std::uint32_t grantedLifetime;
    std::string secondLine;      // after "pending"; an "active" line is checked field by field
};

void PrintTo(const ProgramCase& c, std::ostream* out) { *out << c.name; }

class RouterProgramTest : public ::testing::TestWithParam<ProgramCase> {};

// The helper beside the daemon, its standard input and output as pipes.
class RouterProgram {
public:
    RouterProgram() {
        int in[2], out[2];
        // Close-on-exec keeps the program from inheriting the test's ends of the pipes. If it held
        // the write end of its own input, closing `input` in finish() would never reach it as end
        // of file. The copies made by dup2 below lose the flag and stay open.
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        std::string program = (std::filesystem::path(VELKIN_BINARY).parent_path() / "velkin-router").string();
        char* argv[] = {program.data(), nullptr};
        // posix_spawn returns an error number rather than setting errno. The pid is put back to -1
        // so that running() reports the failure.
        if (posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ) != 0) pid = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        input = in[1];
        output = out[0];
    }
    ~RouterProgram() {
        // A pid of -1 passed to kill would signal every process the test may reach, and a pid that
        // finish() has already reaped may belong to another process by now.
        if (pid > 0 && !exited) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        if (input >= 0) ::close(input);
        ::close(output);
    }
    bool running() const { return pid > 0; }
    // Adds no newline, so the caller ends the line itself. The ! uses the result, which a cast to
    // void alone does not do for compilers that warn about an ignored write.
    void write(const std::string& line) { (void)!::write(input, line.data(), line.size()); }
    // The next line, waiting (for the program's output only) at most `limit`.
    std::optional<std::string> nextLine(std::chrono::milliseconds limit = velkin::e2e::patience) {
        // One deadline for the whole line, so output that trickles in can't stretch the wait by
        // starting it again with each read.
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (buffered.find('\n') == std::string::npos) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            pollfd entry{output, POLLIN, 0};
            // The check for time left comes before poll, because a negative timeout would make
            // poll wait without end.
            if (left.count() <= 0 || ::poll(&entry, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
            char bytes[512];
            auto count = ::read(output, bytes, sizeof bytes);
            if (count <= 0) return std::nullopt;
            buffered.append(bytes, static_cast<std::size_t>(count));
        }
        auto end = buffered.find('\n');
        auto line = buffered.substr(0, end);
        // One read may bring several lines; what follows the newline stays for the next call,
        // which then returns without polling if a whole line is there.
        buffered.erase(0, end + 1);
        return line;
    }
    bool stillRunning() { return ::waitpid(pid, nullptr, WNOHANG) == 0; }
    // Closes standard input, which asks the program to end; its exit status.
    int finish() {
        ::close(input);
        // Marks the descriptor as closed so that the destructor does not close it a second time.
        input = -1;
        int status = 0;
        if (::waitpid(pid, &status, 0) != pid) return -1;
        exited = true;
        // A program ended by a signal has no exit status and counts as -1.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

private:
    pid_t pid = -1;
    int input = -1, output = -1;
    bool exited = false;
    std::string buffered;
};

// Creates interfaces and a default route, so it must run inside a network namespace of its own.
// The addresses have to exist before the router is made, since it binds to 10.77.0.254.
void runAgainstRouter(const ProgramCase& c) {
    // 10.77.0.254, this namespace's own second address, is the default gateway.
    ASSERT_EQ(std::system("ip link add eth0 type veth peer name peer0 && ip addr add 10.77.0.1/24 dev eth0 && "
                          "ip addr add 10.77.0.254/24 dev peer0 && ip link set eth0 up && ip link set peer0 up && "
                          "ip route add default via 10.77.0.254 dev eth0"),
              0);
    ScriptedRouter router(
        [&](const std::string& request) {
            if (request.size() != 60 || request[0] != 2) return std::string();
            std::string reply = request;
            reply[1] = static_cast<char>(0x81);
            reply[3] = 0;
            // A deletion is answered with 0 whatever the case grants.
            const std::uint32_t granted = readU32(request, 4) ? c.grantedLifetime : 0;
            reply.replace(4, 4, std::string{static_cast<char>(granted >> 24), static_cast<char>(granted >> 16),
                                            static_cast<char>(granted >> 8), static_cast<char>(granted)});
            reply.replace(44, 16, std::string("\0\0\0\0\0\0\0\0\0\0\xFF\xFF", 12) + c.outsideAddress);
            return reply;
        },
        1, "10.77.0.254", 5351);
    // Declared after the router and so destroyed before it: the router can still answer while the
    // program is ending.
    RouterProgram program;
    ASSERT_TRUE(program.running());
    program.write(R"({"version":1,"address":"10.77.0.1","internalPort":47670,"externalPort":8443,)"
                  R"("owner":"6f1d2c3b-4a59-4e68-8d7c-6b5a4f3e2d1c"})" "\n");
    EXPECT_EQ(program.nextLine(), R"({"state":"pending"})");
    auto second = program.nextLine();
    ASSERT_TRUE(second);
    auto status = boost::json::parse(*second).as_object();
    // expiresAt depends on when the test runs, so an active line can't be compared as a whole.
    if (c.secondLine == "active") {
        EXPECT_EQ(status.at("state"), "active") << *second;
        EXPECT_EQ(status.at("externalAddress"), "93.184.216.34") << *second;
        EXPECT_EQ(status.at("externalPort"), 8443) << *second;
        EXPECT_TRUE(status.contains("expiresAt")) << *second;
    } else {
        EXPECT_EQ(*second, c.secondLine);
        // It waits to try again rather than giving up.
        EXPECT_TRUE(program.stillRunning());
    }
    EXPECT_EQ(program.finish(), 0);
    // Every mapping the router granted has been deleted by the time the program is gone.
    auto requests = router.received();
    ASSERT_FALSE(requests.empty());
    // With a private address the deletion follows the mapping at once; with a public one it is
    // sent when the program's input closes. A grant of 0 leaves nothing to delete, so that case is
    // not checked.
    if (c.grantedLifetime) {
        EXPECT_EQ(readU32(requests.back(), 4), 0u);
    }
}

TEST_P(RouterProgramTest, StatusLinesForTheRoutersOutsideAddress) {
    const auto& c = GetParam();
    // The namespace is changed in a forked child, which leaves the test process and the tests
    // after it on the machine's own network.
    auto run = velkin::e2e::forkIsolated([&c] {
        if (::unshare(CLONE_NEWNET) != 0) return velkin::e2e::isolationFailed("unshare(CLONE_NEWNET)");
        // A new network namespace starts with its loopback interface down. Both 10.77.0.x
        // addresses are local to it, and Linux carries traffic to a local address over loopback,
        // so the router could not be reached without this.
        if (!velkin::e2e::loopbackInterfaceUp()) return false;
        runAgainstRouter(c);
        return true;
    });
    // A machine that does not allow new namespaces skips the test instead of failing it.
    if (run == velkin::e2e::IsolatedRun::cannotIsolate) GTEST_SKIP() << velkin::e2e::namespaceNotMade();
    EXPECT_EQ(run, velkin::e2e::IsolatedRun::passed);
}

// The expected error lines are built from the same two sentences as the client tests above, so the
// program's wording is held to the client's.
INSTANTIATE_TEST_SUITE_P(
    Routers, RouterProgramTest,
    ::testing::Values(
        ProgramCase{"PublicAddress", std::string("\x5D\xB8\xD8\x22", 4), 180, "active"},
        ProgramCase{"CarrierGradeNAT", std::string("\x64\x40\x00\x01", 4), 180,
                    R"({"state":"error","error":")" + noPublicAddress + "\"}"},
        ProgramCase{"SecondRouter", std::string("\xC0\xA8\x01\x01", 4), 180,
                    R"({"state":"error","error":")" + noPublicAddress + "\"}"},
        ProgramCase{"NoLifetime", std::string("\x5D\xB8\xD8\x22", 4), 0,
                    R"({"state":"error","error":")" + refusedMapping + "\"}"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
