#include "core/api/HTTPConnection.h"

#include <cassert>
#include <utility>

namespace velkin::api {

namespace {
// The answer of the HTTP layer itself to a request it cannot read, before any handler
// has seen a head: no body, and the connection closes.
constexpr std::string_view bareBadRequest = "HTTP/1.1 400 Bad Request\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
}  // namespace

HTTPConnection::HTTPConnection(platform::Loop& loop, std::unique_ptr<ByteStream> stream, Options options)
    : loop(loop),
      stream(std::move(stream)),
      decoder(HTTPRequestDecoder::Events{
          .head = [this](HTTPRequestHead head) { headReceived(std::move(head)); },
          .body = [this](std::string_view chunk) { handler->channelReadBody(chunk); },
          .end = [this] {
              bodyDeadline.cancel();
              handler->channelReadEnd();
          },
      }),
      bodyWait(options.bodyDeadline) {}

HTTPConnection::~HTTPConnection() = default;

std::shared_ptr<HTTPConnection> HTTPConnection::start(platform::Loop& loop, std::unique_ptr<ByteStream> stream,
                                                      const HandlerFactory& makeHandler, Options options) {
    assert(loop.isOnLoop());
    auto connection = std::make_shared<HTTPConnection>(loop, std::move(stream), options);
    connection->handler = makeHandler(*connection);
    if (options.headDeadline) {
        // The handle is a member, so the task goes with the connection.
        connection->headDeadline = loop.schedule(*options.headDeadline, [raw = connection.get()] {
            if (!raw->decoder.headComplete()) raw->close();
        });
    }
    connection->readNext();
    return connection;
}

void HTTPConnection::headReceived(HTTPRequestHead head) {
    headDeadline.cancel();
    handler->channelReadHead(std::move(head));
    if (handler->answered()) return;
    // Armed for every request, a body or none: the end that cancels it comes in the same
    // read as a head without a body. The handle is a member, so the task goes with the
    // connection.
    bodyDeadline = loop.schedule(bodyWait, [this] {
        if (!closed) handler->bodyTimedOut();
    });
}

void HTTPConnection::readNext() {
    if (closed) return;
    stream->read([self = shared_from_this()](std::string_view bytes) {
        if (bytes.empty()) return self->peerGone();
        self->received(bytes);
        self->readNext();
    });
}

void HTTPConnection::received(std::string_view bytes) {
    if (closed) return;
    // After the first request, or once the handler has answered, input is only drained:
    // reading on is how a client that goes away is noticed.
    if (handler->answered() || decoder.state() != HTTPRequestDecoder::State::receiving) return;
    switch (decoder.feed(bytes)) {
    case HTTPRequestDecoder::State::receiving:
    case HTTPRequestDecoder::State::finished: break;
    case HTTPRequestDecoder::State::malformed:
    case HTTPRequestDecoder::State::headTooLarge: refuseMalformed(); break;
    }
}

void HTTPConnection::refuseMalformed() {
    // With a head delivered the handler answers in JSON; before that only the HTTP layer
    // can, and the handler would close without a word.
    if (handler->hasHead()) return handler->errorCaught();
    writeAndClose(std::string(bareBadRequest), {});
}

void HTTPConnection::peerGone() {
    // A reply being written finishes first: a client may close its sending side once its
    // request is out and still read the answer.
    if (writing) return;
    closeNow();
}

void HTTPConnection::writeAndClose(std::string bytes, std::function<void()> afterClose) {
    assert(loop.isOnLoop());
    if (closed || writing) return;
    writing = true;
    headDeadline.cancel();
    bodyDeadline.cancel();
    stream->write(std::move(bytes), [self = shared_from_this(), afterClose = std::move(afterClose)](bool) {
        self->writing = false;
        self->closeNow();
        if (afterClose) afterClose();
    });
}

void HTTPConnection::close() {
    assert(loop.isOnLoop());
    // Also while a reply is being written: it is the owner's end of the connection (a
    // device connection's lifetime, a revocation), and a peer that stops reading would
    // otherwise hold the connection open for as long as it likes. The reply is dropped.
    closeNow();
}

void HTTPConnection::displace() {
    assert(loop.isOnLoop());
    if (closed) return;
    handler->channelDisplaced();
}

void HTTPConnection::closeNow() {
    if (closed) return;
    closed = true;
    headDeadline.cancel();
    bodyDeadline.cancel();
    stream->close();
    handler->channelInactive();
}

}  // namespace velkin::api
