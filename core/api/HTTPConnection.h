#pragma once
// One accepted API connection: its byte stream, the HTTP/1.1 decoding of its first
// request and the request handler that answers it.
//
// The connection is transport-neutral: the administrator listener gives it a plain TCP
// stream, a device listener can give it a TLS stream, and the handler behind it is the
// same. It keeps itself alive while its stream has reads or writes outstanding and goes
// away once it has closed and they have finished.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/api/HTTPChannel.h"
#include "core/api/HTTPHandler.h"
#include "core/api/HTTPRequestDecoder.h"
#include "core/platform/Loop.h"

namespace velkin::api {

// A connected byte stream. Completions run on the loop.
class ByteStream {
public:
    virtual ~ByteStream() = default;
    // Reads what has arrived; `done` gets the bytes, or an empty view at the end of the
    // stream or on failure. One read at a time.
    virtual void read(std::function<void(std::string_view bytes)> done) = 0;
    // Writes all of `bytes`; `done` tells whether they were written.
    virtual void write(std::string bytes, std::function<void(bool written)> done) = 0;
    // Closes both directions; outstanding operations finish as failed. Idempotent.
    virtual void close() = 0;
};

class HTTPConnection final : public HTTPChannel, public std::enable_shared_from_this<HTTPConnection> {
public:
    using HandlerFactory = std::function<std::unique_ptr<HTTPHandler>(HTTPChannel&)>;

    struct Options {
        // When set, a connection whose request head has not fully arrived this long after
        // it was accepted is closed without a reply, so idle connections cannot pile up.
        std::optional<platform::Duration> headDeadline;
        // A request whose body has not fully arrived this long after its head is answered
        // 408 and closed, so that a body that never ends cannot hold its connection, whose
        // head may have passed authorization, for good. Ten seconds, as the administrator's
        // head deadline: room for the largest body (388 KiB) on a slow phone's link.
        platform::Duration bodyDeadline = std::chrono::seconds(10);
    };

    // Starts serving the stream; the connection keeps itself alive until it has closed.
    static std::shared_ptr<HTTPConnection> start(platform::Loop& loop, std::unique_ptr<ByteStream> stream,
                                                 const HandlerFactory& makeHandler, Options options);

    HTTPConnection(platform::Loop& loop, std::unique_ptr<ByteStream> stream, Options options);
    ~HTTPConnection() override;

    void writeAndClose(std::string bytes, std::function<void()> afterClose) override;
    void close() override;
    // The connection's owner needs its place for another: a request that has arrived is
    // answered now (`HTTPHandler::channelDisplaced`), otherwise it closes.
    void displace();
    bool isClosed() const { return closed; }
    // Its request's head has arrived and passed authorization.
    bool authorized() const { return handler && handler->authorized(); }

private:
    void headReceived(HTTPRequestHead head);
    void readNext();
    void received(std::string_view bytes);
    void peerGone();
    void refuseMalformed();
    void closeNow();

    platform::Loop& loop;
    std::unique_ptr<ByteStream> stream;
    std::unique_ptr<HTTPHandler> handler;
    HTTPRequestDecoder decoder;
    platform::Duration bodyWait;
    platform::TaskHandle headDeadline;
    platform::TaskHandle bodyDeadline;
    bool writing = false;
    bool closed = false;
};

}  // namespace velkin::api
