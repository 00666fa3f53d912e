/*
 * Works out the manager's address once, at construction, as the raw bytes of sun_path, and later
 * sends each word as one datagram through a socket opened and closed for it. The two public
 * senders only shape the text; send delivers it and drops the result, so a caller learns nothing
 * of a failure. An empty socketName is the one switch that turns sending off.
 */
#include "core/runtime/ServiceManagerNotice.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace velkin::runtime {

ServiceManagerNotice::ServiceManagerNotice(const Environment& environment) {
    auto found = environment.find("NOTIFY_SOCKET");
    if (found == environment.end()) return;
    const std::string& name = found->second;
    // Another kind of address (systemd also speaks "vsock:"), or one too long for sun_path.
    if (name.size() < 2 || (name.front() != '/' && name.front() != '@') || name.size() > sizeof(sockaddr_un{}.sun_path))
        return;
    socketName = name;
    // Linux marks an abstract name by a leading NUL, so the seven bytes "@velkin" stay seven, with
    // only the first replaced.
    if (socketName.front() == '@') socketName.front() = '\0';
}

void ServiceManagerNotice::ready() const { send("READY=1"); }

void ServiceManagerNotice::stopped(std::string_view sentence) const {
    std::string message = "STATUS=" + std::string(sentence);
    // The protocol separates assignments by newlines: one inside the sentence would end the status
    // and start another field.
    std::ranges::replace(message, '\n', ' ');
    send(message);
}

void ServiceManagerNotice::send(std::string_view message) const {
    if (socketName.empty()) return;
    const int descriptor = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (descriptor < 0) return;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, socketName.data(), socketName.size());
    // The exact length matters, since in an abstract name trailing zero bytes would count as part
    // of it.
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + socketName.size());
    // A manager that stopped reading must not hold the daemon: the word is dropped instead.
    [[maybe_unused]] auto sent = ::sendto(descriptor, message.data(), message.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
                                          reinterpret_cast<const sockaddr*>(&address), length);
    ::close(descriptor);
}

}  // namespace velkin::runtime
