#pragma once
// The service manager's end of the notify protocol, as systemd holds it for a unit of
// `Type=notify`: a datagram socket whose name a service finds in NOTIFY_SOCKET, and the words
// it has sent there. Header-only.

#include <chrono>
#include <filesystem>
#include <string>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include "core/platform/Loop.h"

namespace velkin::testing {

class ServiceManagerSocket {
public:
    // Bound at `path`, a file that does not exist yet.
    explicit ServiceManagerSocket(const std::filesystem::path& path) : name(path.string()) { bindAt(name, name.size()); }
    // Bound in the abstract namespace, "@" and a name unique to the process and the object.
    ServiceManagerSocket() : name("@velkin-test-notify-" + std::to_string(::getpid()) + "-" + std::to_string(++count())) {
        std::string address = name;
        address.front() = '\0';
        bindAt(address, address.size());
    }
    ~ServiceManagerSocket() {
        if (descriptor >= 0) ::close(descriptor);
        if (name.front() == '/') ::unlink(name.c_str());
    }
    ServiceManagerSocket(const ServiceManagerSocket&) = delete;
    ServiceManagerSocket& operator=(const ServiceManagerSocket&) = delete;

    bool bound() const { return descriptor >= 0; }
    // NOTIFY_SOCKET=… for the service's environment.
    std::string variable() const { return "NOTIFY_SOCKET=" + name; }
    const std::string& socketName() const { return name; }

    // The next word sent; empty when none arrived within `limit`.
    std::string next(std::chrono::milliseconds limit = platform::Loop::stuckRunLimit) const {
        pollfd waiting{descriptor, POLLIN, 0};
        if (::poll(&waiting, 1, static_cast<int>(limit.count())) <= 0) return {};
        char buffer[4096];
        auto count = ::recv(descriptor, buffer, sizeof buffer, 0);
        return count > 0 ? std::string(buffer, static_cast<std::size_t>(count)) : std::string();
    }
    // A word already sent, without waiting; empty when there is none.
    std::string pending() const { return next(std::chrono::milliseconds(0)); }

private:
    static int& count() {
        static int made = 0;
        return made;
    }
    void bindAt(const std::string& address, std::size_t length) {
        descriptor = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un bound{};
        bound.sun_family = AF_UNIX;
        if (descriptor < 0 || length > sizeof bound.sun_path) return;
        std::memcpy(bound.sun_path, address.data(), length);
        if (::bind(descriptor, reinterpret_cast<sockaddr*>(&bound),
                   static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length)) != 0) {
            ::close(descriptor);
            descriptor = -1;
        }
    }

    std::string name;
    int descriptor = -1;
};

}  // namespace velkin::testing
