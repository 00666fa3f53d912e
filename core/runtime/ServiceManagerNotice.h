#pragma once
// The daemon's word to the service manager that started it, by systemd's notify protocol
// (a unit of `Type=notify`): "READY=1" once every listener is up and the networks are
// started, so that `systemctl start` and `restart` return only then, and not as soon as the
// process exists; and, when it stops with a failure, "STATUS=" and its sentence, which the
// manager keeps after the exit (`systemctl show -p StatusText`, `systemctl status`) where a
// journal may be out of the user's reach.
//
// Each word is one datagram to the AF_UNIX socket NOTIFY_SOCKET names: a path, or "@" and
// a name in the abstract namespace. Without it (a terminal, `make run`), or naming a socket
// of another kind, nothing is sent. A word the manager does not take is lost: it never holds
// the daemon up, since the socket is not waited on.

#include <string>
#include <string_view>

#include "core/runtime/BouncerOptions.h"

namespace velkin::runtime {

class ServiceManagerNotice {
public:
    // The socket `environment`'s NOTIFY_SOCKET names.
    explicit ServiceManagerNotice(const Environment& environment);

    // Whether there is a manager to tell anything.
    bool expected() const { return !socketName.empty(); }
    void ready() const;
    // The daemon stops with `sentence`; it is sent on one line.
    void stopped(std::string_view sentence) const;

private:
    void send(std::string_view message) const;

    // The address's path, or its abstract name behind a NUL; empty when nothing is sent.
    std::string socketName;
};

}  // namespace velkin::runtime
