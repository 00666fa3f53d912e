#pragma once
// The sending side of a DCC SEND transfer on 127.0.0.1, driven step by step by the test on
// its own thread with blocking sockets: listen, accept, send bytes, read acknowledgements.
// Header-only so that the benchmarks can use it as well.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "core/platform/Loop.h"

namespace velkin::testing {

// The ceiling of a wait below that is bound to end, in the milliseconds poll() takes.
inline constexpr int peerWaitMs = static_cast<int>(platform::Loop::stuckRunLimit.count());

class DCCTestPeer {
public:
    explicit DCCTestPeer(int backlog = 4) {
        listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listener, backlog) != 0)
            throw std::runtime_error("DCC test peer cannot listen");
        socklen_t length = sizeof address;
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
        listeningPort = ntohs(address.sin_port);
    }
    ~DCCTestPeer() {
        closeConnection();
        if (listener >= 0) ::close(listener);
    }
    DCCTestPeer(const DCCTestPeer&) = delete;
    DCCTestPeer& operator=(const DCCTestPeer&) = delete;

    int port() const { return listeningPort; }

    // Waits up to `limitMs` for the receiver's connection.
    bool accept(int limitMs = peerWaitMs) {
        pollfd ready{listener, POLLIN, 0};
        if (::poll(&ready, 1, limitMs) != 1) return false;
        connection = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        return connection >= 0;
    }

    bool send(std::string_view bytes) {
        while (!bytes.empty()) {
            auto sent = ::send(connection, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (sent <= 0) return false;
            bytes.remove_prefix(static_cast<std::size_t>(sent));
        }
        return true;
    }

    // One acknowledgement (4 bytes, big-endian), or none when the receiver closed or
    // nothing came within `limitMs`.
    std::optional<std::uint32_t> readAcknowledgement(int limitMs = peerWaitMs) {
        unsigned char bytes[4];
        std::size_t got = 0;
        while (got < sizeof bytes) {
            pollfd ready{connection, POLLIN, 0};
            if (::poll(&ready, 1, limitMs) != 1) return std::nullopt;
            auto n = ::recv(connection, bytes + got, sizeof bytes - got, 0);
            if (n <= 0) return std::nullopt;
            got += static_cast<std::size_t>(n);
        }
        return (std::uint32_t(bytes[0]) << 24) | (std::uint32_t(bytes[1]) << 16) | (std::uint32_t(bytes[2]) << 8) |
               std::uint32_t(bytes[3]);
    }

    // Reads acknowledgements until one equals `total`; false when another order shows up.
    bool acknowledgedUpTo(std::uint32_t total) {
        std::uint32_t last = 0;
        while (auto ack = readAcknowledgement()) {
            if (*ack < last || *ack > total) return false;
            last = *ack;
            if (*ack == total) return true;
        }
        return false;
    }

    // Whether the receiver closes its side within `limitMs`; unread acknowledgements are skipped.
    bool receiverClosed(int limitMs = peerWaitMs) {
        char bytes[256];
        while (true) {
            pollfd ready{connection, POLLIN, 0};
            if (::poll(&ready, 1, limitMs) != 1) return false;
            auto n = ::recv(connection, bytes, sizeof bytes, 0);
            if (n <= 0) return true;
        }
    }

    void closeConnection() {
        if (connection >= 0) ::close(connection);
        connection = -1;
    }

private:
    int listener = -1;
    int connection = -1;
    int listeningPort = 0;
};

}  // namespace velkin::testing
