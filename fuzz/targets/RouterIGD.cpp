// The UPnP IGD replies `velkin-router` reads through miniupnpc: the gateway's root
// description and the SOAP answers to its mapping actions, served in turn by a stand-in
// gateway on loopback. The replies are separated by NUL; a reply whose first byte is even
// is a whole HTTP response, an odd one a body sent with a plain 200 head.
//
// A description may name any control URL, so the target runs in a network namespace of its
// own where only loopback exists: nothing the input names can reach another host. Where no
// namespace can be made (not root), the inputs are skipped.

#include "FuzzSupport.h"
#include "core/helpers/RouterMappingHelper.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

bool isolate() {
    if (::unshare(CLONE_NEWNET) != 0) return false;
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq request{};
    std::strcpy(request.ifr_name, "lo");
    bool up = ::ioctl(fd, SIOCGIFFLAGS, &request) == 0;
    request.ifr_flags |= IFF_UP | IFF_RUNNING;
    up = up && ::ioctl(fd, SIOCSIFFLAGS, &request) == 0;
    ::close(fd);
    return up;
}

// Answers each connection with the next reply of the current input, for the whole run.
class Gateway {
public:
    Gateway() {
        listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        ::inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
        FUZZ_CHECK(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0);
        FUZZ_CHECK(::listen(listener, 16) == 0);
        socklen_t length = sizeof address;
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
        port = ntohs(address.sin_port);
        std::thread([this] { serve(); }).detach();
    }

    void script(std::vector<std::string> next) {
        std::lock_guard lock(mutex);
        replies = std::move(next);
        answered = 0;
    }

    std::uint16_t port = 0;

private:
    void serve() {
        while (true) {
            const int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) continue;
            timeval patience{1, 0};
            ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
            readRequest(client);
            std::string reply;
            {
                std::lock_guard lock(mutex);
                if (answered < replies.size()) reply = replies[answered++];
            }
            ::send(client, reply.data(), reply.size(), MSG_NOSIGNAL);
            ::shutdown(client, SHUT_RDWR);
            ::close(client);
        }
    }

    // The head, then as much body as Content-Length says.
    static void readRequest(int client) {
        std::string request;
        char buffer[4096];
        while (true) {
            const auto count = ::recv(client, buffer, sizeof buffer, 0);
            if (count <= 0) return;
            request.append(buffer, static_cast<std::size_t>(count));
            const auto end = request.find("\r\n\r\n");
            if (end == std::string::npos) continue;
            const auto field = request.find("Content-Length: ");
            if (field == std::string::npos || field > end) return;
            if (request.size() >= end + 4 + std::strtoul(request.c_str() + field + 16, nullptr, 10)) return;
        }
    }

    int listener = -1;
    std::mutex mutex;
    std::vector<std::string> replies;
    std::size_t answered = 0;
};

Gateway* gateway() {
    static Gateway* running = [] () -> Gateway* {
        if (isolate()) return new Gateway;
        std::fprintf(stderr, "RouterIGD: no network namespace of its own here; inputs are not run\n");
        return nullptr;
    }();
    return running;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace velkin;
    auto* stand = gateway();
    if (!stand) return 0;
    std::vector<std::string> replies;
    for (auto piece : fuzz::split(fuzz::bytes(data, size), '\0')) {
        if (fuzz::takeByte(piece) & 1)
            replies.push_back("HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nConnection: close\r\nContent-Length: " +
                              std::to_string(piece.size()) + "\r\n\r\n" + std::string(piece));
        else
            replies.emplace_back(piece);
    }
    stand->script(std::move(replies));

    auto client = helpers::RouterIGDClient::fromDescription("http://127.0.0.1:" + std::to_string(stand->port) +
                                                            "/rootDesc.xml");
    if (!client) {
        FUZZ_CHECK(client.error() == helpers::RouterFailure::silent);
        return 0;
    }
    const helpers::RouterMappingRequest request{"10.77.0.1", 47670, 8443, "6f1d2c3b-4a59-4e68-8d7c-6b5a4f3e2d1c"};
    if (const auto mapped = client->map(request, 180s)) {
        FUZZ_CHECK(mapped->externalPort == 8443 && mapped->lifetime == 180s);
        FUZZ_CHECK(!mapped->externalAddress.empty() && mapped->externalAddress.size() < 40);
    } else {
        FUZZ_CHECK(mapped.error() != helpers::RouterFailure::silent);
    }
    if (const auto deleted = client->map(request, 0s)) FUZZ_CHECK(deleted->lifetime == 0s);
    else FUZZ_CHECK(deleted.error() == helpers::RouterFailure::refused);
    return 0;
}
