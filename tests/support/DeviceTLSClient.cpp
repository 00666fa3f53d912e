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

std::optional<std::string> DeviceTLSClient::exchange(const std::string& bytes) const {
    ssl::context context(ssl::context::tls_client);
    const auto* der = reinterpret_cast<const unsigned char*>(certificateDER.data());
    X509* certificate = d2i_X509(nullptr, &der, static_cast<long>(certificateDER.size()));
    if (!certificate) return std::nullopt;
    X509_STORE_add_cert(SSL_CTX_get_cert_store(context.native_handle()), certificate);
    X509_free(certificate);
    context.set_verify_mode(ssl::verify_peer);
    context.set_verify_callback(ssl::host_name_verification(serverName));

    struct State {
        State(asio::io_context& io, ssl::context& context) : stream(io, context) {}
        ssl::stream<tcp::socket> stream;
        std::array<char, 16384> buffer{};
        std::string request, received;
        bool handshakeFailed = false, done = false;
    };
    auto state = std::make_shared<State>(platform::asioContext(loop), context);
    SSL_set_tlsext_host_name(state->stream.native_handle(), serverName.c_str());
    state->request = bytes;
    tcp::endpoint endpoint(asio::ip::make_address(host), port);
    state->stream.lowest_layer().async_connect(endpoint, [state](const boost::system::error_code& error) {
        if (error) return void(state->done = state->handshakeFailed = true);
        state->stream.async_handshake(ssl::stream_base::client, [state](const boost::system::error_code& error) {
            if (error) return void(state->done = state->handshakeFailed = true);
            asio::async_write(state->stream, asio::buffer(state->request), [state](const boost::system::error_code&, std::size_t) {});
            auto readMore = std::make_shared<std::function<void()>>();
            *readMore = [state, readMore] {
                state->stream.async_read_some(asio::buffer(state->buffer),
                                              [state, readMore](const boost::system::error_code& error, std::size_t n) {
                                                  state->received.append(state->buffer.data(), n);
                                                  if (error) {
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
    loop.runUntil([&] { return state->done; });
    boost::system::error_code ignored;
    state->stream.lowest_layer().close(ignored);
    loop.runReady();
    if (state->handshakeFailed) return std::nullopt;
    return state->received;
}

std::optional<ParsedReply> DeviceTLSClient::request(const std::string& method, const std::string& target,
                                                    const std::optional<std::string>& token,
                                                    const std::optional<std::string>& body,
                                                    const std::vector<std::string>& headers) const {
    std::string bytes = method + " " + target + " HTTP/1.1\r\nHost: " + serverName + "\r\n";
    if (token) bytes += "Authorization: Bearer " + *token + "\r\n";
    for (const auto& header : headers) bytes += header + "\r\n";
    if (body) bytes += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body->size()) + "\r\n";
    bytes += "\r\n" + body.value_or("");
    auto received = exchange(bytes);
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
    auto text = [&](const char* key) {
        auto* found = object.if_contains(key);
        return found && found->is_string() ? std::string(found->as_string()) : std::string();
    };
    auto der = platform::base64Decode(text("certificate"));
    if (!der) return std::nullopt;
    return DecodedInvitation{text("serverName"), *der, text("secret"), text("expiresAt"), *payload};
}

}  // namespace velkin::testing
