/*
 * Gives tests a plain HTTP client and a strict reader of its replies. A client begins to connect
 * in its constructor, but its handlers run only while the test drives the loop. Queued bytes go
 * out one write at a time after the connection is made, while a read chain gathers what arrives
 * until an error marks the connection closed. `exchange` strings these together for a single
 * request and parses the gathered bytes.
 */
#include "support/HTTPTestClient.h"

#include <array>
#include <cctype>
#include <charconv>
#include <deque>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include "core/platform/AsioLoop.h"

namespace velkin::testing {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {
// The casts matter: `std::tolower` is undefined for negative values, which a plain `char` above
// 127 can be.
bool sameIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}
}  // namespace

// Gives the first match when a header is repeated; the others stay readable in `headers`.
std::optional<std::string> ParsedReply::header(std::string_view name) const {
    for (const auto& [field, value] : headers)
        if (sameIgnoringCase(field, name)) return value;
    return std::nullopt;
}

std::optional<ParsedReply> parseReply(std::string_view bytes) {
    auto headEnd = bytes.find("\r\n\r\n");
    if (headEnd == std::string_view::npos) return std::nullopt;
    // Leaves out the CR LF that ends the last header line, so the search for a line end fails on
    // that line and the loop below stops after it.
    auto head = bytes.substr(0, headEnd);
    ParsedReply reply;
    auto lineEnd = head.find("\r\n");
    auto statusLine = head.substr(0, lineEnd);
    // "HTTP/1.1 " takes 9 characters and the status the next 3, hence at least 12. In "HTTP/1.1
    // 200 OK" the status is at 9 to 11 and the reason starts at 13; "HTTP/1.1 204" has an empty
    // reason.
    if (!statusLine.starts_with("HTTP/1.1 ") || statusLine.size() < 12) return std::nullopt;
    std::from_chars(statusLine.data() + 9, statusLine.data() + 12, reply.status);
    reply.reason = std::string(statusLine.size() > 13 ? statusLine.substr(13) : std::string_view());
    while (lineEnd != std::string_view::npos) {
        auto start = lineEnd + 2;
        lineEnd = head.find("\r\n", start);
        auto line = head.substr(start, lineEnd == std::string_view::npos ? std::string_view::npos : lineEnd - start);
        auto colon = line.find(':');
        // One header line without a colon rejects the whole reply.
        if (colon == std::string_view::npos) return std::nullopt;
        auto value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
        reply.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
    }
    // Without a declared length this stays 0 and the body comes out empty, even if bytes follow
    // the head.
    std::size_t length = 0;
    if (auto declared = reply.header("Content-Length"))
        std::from_chars(declared->data(), declared->data() + declared->size(), length);
    auto body = bytes.substr(headEnd + 4);
    // A body shorter than declared gives nothing; bytes beyond the declared length are cut off.
    if (body.size() < length) return std::nullopt;
    reply.body = std::string(body.substr(0, length));
    return reply;
}

// Handlers hold this by `shared_ptr`, so the socket and buffers outlive the `LoopbackClient` while
// an operation is pending.
struct LoopbackClient::State : std::enable_shared_from_this<State> {
    explicit State(platform::Loop& loop) : socket(platform::asioContext(loop)) {}

    void connect(std::uint16_t port, const std::string& source) {
        boost::system::error_code error;
        // An empty source gives a default address, which is IPv4, so the target is then 127.0.0.1.
        auto from = source.empty() ? asio::ip::address() : asio::ip::make_address(source, error);
        tcp::endpoint endpoint(asio::ip::make_address(from.is_v6() ? "::1" : "127.0.0.1"), port);
        if (!source.empty()) {
            if (!error) socket.open(endpoint.protocol(), error);
            // The socket must be opened by hand to be bound before connecting; port 0 lets the
            // system pick the local port.
            if (!error) socket.bind(tcp::endpoint(from, 0), error);
            if (error) {
                // A bad or unusable source address counts as closed, so the waiting methods return
                // instead of running on.
                isClosed = true;
                return;
            }
        }
        socket.async_connect(endpoint,
                             [self = shared_from_this()](const boost::system::error_code& error) {
                                 if (error) {
                                     self->isClosed = true;
                                     return;
                                 }
                                 self->isConnected = true;
                                 self->writeNext();
                                 self->readNext();
                             });
    }

    void writeNext() {
        // Called after a send, a connect and a finished write; the checks let only one write run
        // at a time, so queued pieces can't mix.
        if (!isConnected || writing || outgoing.empty()) return;
        writing = true;
        asio::async_write(socket, asio::buffer(outgoing.front()),
                          [self = shared_from_this()](const boost::system::error_code&, std::size_t) {
                              // Popped only now because the write refers to the string in the
                              // queue. Adding to a deque's end leaves its other elements in place,
                              // so `send` may be called meanwhile.
                              self->outgoing.pop_front();
                              self->writing = false;
                              self->writeNext();
                          });
    }

    void readNext() {
        socket.async_read_some(asio::buffer(buffer),
                               [self = shared_from_this()](const boost::system::error_code& error, std::size_t n) {
                                   if (error) {
                                       self->isClosed = true;
                                       return;
                                   }
                                   self->received.append(self->buffer.data(), n);
                                   self->readNext();
                               });
    }

    tcp::socket socket;
    std::array<char, 16384> buffer{};
    std::deque<std::string> outgoing;
    std::string received;
    bool writing = false;
    bool isConnected = false;
    bool isClosed = false;
};

LoopbackClient::LoopbackClient(platform::Loop& loop, std::uint16_t port, const std::string& source)
    : loop(loop), state(std::make_shared<State>(loop)) {
    state->connect(port, source);
}

// The aborted handlers still hold the state; the loop gets a run here so that they can finish and
// let go of it.
LoopbackClient::~LoopbackClient() {
    boost::system::error_code ignored;
    state->socket.close(ignored);
    loop.runReady();
}

void LoopbackClient::send(std::string bytes) {
    state->outgoing.push_back(std::move(bytes));
    state->writeNext();
}

bool LoopbackClient::connected() const { return state->isConnected; }
bool LoopbackClient::closed() const { return state->isClosed; }
const std::string& LoopbackClient::received() const { return state->received; }

std::string LoopbackClient::waitForClose() {
    // The outcome of the run is not checked, so the caller gets whatever had arrived when the run
    // stopped.
    loop.runUntil([this] { return state->isClosed; });
    return state->received;
}

// A failed connection also ends the wait, hence the second look at `isConnected`.
bool LoopbackClient::waitForConnect() {
    return loop.runUntil([this] { return state->isConnected || state->isClosed; }) && state->isConnected;
}

// Relies on the server closing the connection after its reply: the parse starts only when the wait
// is over.
std::optional<ParsedReply> exchange(platform::Loop& loop, std::uint16_t port, std::string request) {
    LoopbackClient client(loop, port);
    client.send(std::move(request));
    return parseReply(client.waitForClose());
}

}  // namespace velkin::testing
