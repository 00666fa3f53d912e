/*
 * Sends HTTP requests over TLS, one per connection, as a chain of callbacks on the test's loop:
 * connect, handshake, write, then read until the stream ends or fails. `start` sets the chain up
 * and returns a handle, `exchange` drives the loop until that handle is finished, and `request`
 * builds the bytes beforehand and parses the reply afterwards. Handle and callbacks share one
 * state object, so an exchange goes on when its handle is dropped. Unpacking an invitation's URL
 * is separate and needs no connection.
 */
#include "support/DeviceTLSClient.h"

#include <array>
#include <memory>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/json.hpp>
#include <openssl/x509.h>

#include "core/platform/AsioLoop.h"
#include "core/platform/Crypto.h"

namespace velkin::testing {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;

// Shared by the handle and the pending callbacks, which keeps the buffers alive while asio works
// on them. The context comes before the stream because the stream is built from it.
struct DeviceTLSClient::OpenExchange::State {
    explicit State(asio::io_context& io) : context(ssl::context::tls_client), stream(io, context) {}
    ssl::context context;
    ssl::stream<tcp::socket> stream;
    std::array<char, 16384> buffer{};
    std::string request, received;
    bool handshakeFailed = false, done = false;
};

bool DeviceTLSClient::OpenExchange::finished() const { return state->done; }
bool DeviceTLSClient::OpenExchange::handshakeFailed() const { return state->handshakeFailed; }
const std::string& DeviceTLSClient::OpenExchange::received() const { return state->received; }

// Closes the TCP socket without a TLS goodbye. A pending operation then ends with an error, and
// its callback sets `done` when the loop next runs.
void DeviceTLSClient::OpenExchange::close() {
    boost::system::error_code ignored;
    state->stream.lowest_layer().close(ignored);
}

DeviceTLSClient::OpenExchange DeviceTLSClient::start(const std::string& bytes) const {
    using State = OpenExchange::State;
    auto state = std::make_shared<State>(platform::asioContext(loop));
    // Sets both flags before anything is started, so `exchange` finds the handle finished and
    // returns nothing instead of waiting.
    auto fail = [&] {
        state->done = state->handshakeFailed = true;
        return OpenExchange(state);
    };
    // d2i_X509 moves the pointer it is given, so it gets this separate one.
    const auto* der = reinterpret_cast<const unsigned char*>(certificateDER.data());
    X509* certificate = d2i_X509(nullptr, &der, static_cast<long>(certificateDER.size()));
    if (!certificate) return fail();
    // The store takes its own reference, hence the free that follows. No default roots are loaded,
    // so this certificate is the sole trust anchor.
    X509_STORE_add_cert(SSL_CTX_get_cert_store(state->context.native_handle()), certificate);
    X509_free(certificate);
    state->stream.set_verify_mode(ssl::verify_peer);
    state->stream.set_verify_callback(ssl::host_name_verification(serverName));
    // Sends the name in the handshake (SNI) so the server can see it; the callback set above is
    // what checks the certificate against it.
    SSL_set_tlsext_host_name(state->stream.native_handle(), serverName.c_str());
    // async_write refers to these bytes without copying them, so they must live in the state and
    // not in the caller's string.
    state->request = bytes;
    tcp::endpoint endpoint(asio::ip::make_address(host), port);
    // Binding needs an open socket, so it is opened by hand here; the connect below keeps it and
    // its address. Port 0 lets the system pick the port.
    if (!source.empty()) {
        boost::system::error_code error;
        auto& socket = state->stream.lowest_layer();
        socket.open(endpoint.protocol(), error);
        if (!error) socket.bind(tcp::endpoint(asio::ip::make_address(source), 0), error);
        if (error) return fail();
    }
    state->stream.lowest_layer().async_connect(endpoint, [state](const boost::system::error_code& error) {
        // A refused connection is reported as a failed handshake too: in both cases no request was
        // sent.
        if (error) return void(state->done = state->handshakeFailed = true);
        state->stream.async_handshake(ssl::stream_base::client, [state](const boost::system::error_code& error) {
            if (error) return void(state->done = state->handshakeFailed = true);
            // The write's result is ignored because the read started next notices a broken
            // connection, and a server may answer and close before taking the whole request.
            asio::async_write(state->stream, asio::buffer(state->request), [state](const boost::system::error_code&, std::size_t) {});
            // The function holds a pointer to itself so that each read can start the next. That
            // cycle would keep the state alive for good, so the last read clears it.
            auto readMore = std::make_shared<std::function<void()>>();
            *readMore = [state, readMore] {
                state->stream.async_read_some(asio::buffer(state->buffer),
                                              [state, readMore](const boost::system::error_code& error, std::size_t n) {
                                                  // Bytes are kept before the error is looked at, so
                                                  // any that arrive with it are not lost.
                                                  state->received.append(state->buffer.data(), n);
                                                  if (error) {
                                                      // The server's ordinary close arrives here as an
                                                      // error as well, so this marks the end of the reply
                                                      // and leaves `handshakeFailed` alone.
                                                      state->done = true;
                                                      *readMore = nullptr;
                                                      return;
                                                  }
                                                  (*readMore)();
                                              });
            };
            (*readMore)();
        });
    });
    return OpenExchange(state);
}

std::optional<std::string> DeviceTLSClient::exchange(const std::string& bytes) const {
    auto open = start(bytes);
    // If the run gives up first, closing and running the loop again lets the cancelled callback
    // set its flags. A stalled handshake then yields nothing, and a stalled reply yields the bytes
    // so far.
    loop.runUntil([&] { return open.finished(); });
    open.close();
    loop.runReady();
    if (open.handshakeFailed()) return std::nullopt;
    return open.received();
}

std::string DeviceTLSClient::requestBytes(const std::string& method, const std::string& target,
                                          const std::optional<std::string>& token,
                                          const std::optional<std::string>& body,
                                          const std::vector<std::string>& headers) const {
    // Extra headers must come without a line end, as it is added here. A body of {} gives
    // Content-Length: 2; without a body both content headers are left out and the blank line ends
    // the request.
    std::string bytes = method + " " + target + " HTTP/1.1\r\nHost: " + serverName + "\r\n";
    if (token) bytes += "Authorization: Bearer " + *token + "\r\n";
    for (const auto& header : headers) bytes += header + "\r\n";
    if (body) bytes += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body->size()) + "\r\n";
    bytes += "\r\n" + body.value_or("");
    return bytes;
}

std::optional<ParsedReply> DeviceTLSClient::request(const std::string& method, const std::string& target,
                                                    const std::optional<std::string>& token,
                                                    const std::optional<std::string>& body,
                                                    const std::vector<std::string>& headers) const {
    auto received = exchange(requestBytes(method, target, token, body, headers));
    if (!received) return std::nullopt;
    return parseReply(*received);
}

std::optional<DecodedInvitation> decodeInvitation(const std::string& url) {
    const std::string prefix = "elvane://pair/";
    if (!url.starts_with(prefix)) return std::nullopt;
    auto payload = platform::base64URLDecode(url.substr(prefix.size()));
    if (!payload) return std::nullopt;
    boost::system::error_code error;
    auto value = boost::json::parse(*payload, error);
    if (error || !value.is_object()) return std::nullopt;
    const auto& object = value.as_object();
    // A missing or non-string field becomes an empty string, so a test can look at an incomplete
    // invitation instead of getting nothing.
    auto text = [&](const char* key) {
        auto* found = object.if_contains(key);
        return found && found->is_string() ? std::string(found->as_string()) : std::string();
    };
    auto der = platform::base64Decode(text("certificate"));
    if (!der) return std::nullopt;
    return DecodedInvitation{text("serverName"), *der, text("secret"), text("expiresAt"), *payload};
}

}  // namespace velkin::testing
