#pragma once
// The connection as the request handler sees it. The handler never touches a socket: the
// connection in front of it (plain TCP for the administrator, TLS for devices) writes the
// reply and closes, so the same handler serves both.

#include <functional>
#include <string>

namespace velkin::api {

class HTTPChannel {
public:
    virtual ~HTTPChannel() = default;

    // Writes the whole reply, then closes the connection in both directions once the write
    // has completed (or failed), then runs `afterClose` if given. Called at most once.
    virtual void writeAndClose(std::string bytes, std::function<void()> afterClose) = 0;
    // Closes the connection without writing anything more.
    virtual void close() = 0;
};

}  // namespace velkin::api
