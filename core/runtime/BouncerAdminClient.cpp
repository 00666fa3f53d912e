/*
 * Sends one HTTP/1.1 request to a loopback port and blocks until there is a single outcome.
 * Connecting, writing, reading and two timers run as handlers on a private Asio context that the
 * calling thread pumps itself, so they share the locals of `request` without locks. Bytes read go
 * to the reply object, and the first outcome it holds, from the daemon or from a timer, ends the
 * pumping and becomes the result.
 */
#include "core/runtime/BouncerAdminClient.h"

#include <algorithm>
#include <array>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include "core/runtime/BouncerAdminReply.h"

namespace velkin::runtime {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

std::string requestHead(const BouncerAdminClient& client, const std::string& path, const std::string& method,
                        const std::optional<std::string>& body) {
    auto host = client.host == "::1" ? "[::1]" : client.host;
    std::string head = method + " " + path + " HTTP/1.1\r\n";
    head += "Host: " + host + ":" + std::to_string(client.port) + "\r\n";
    head += "Authorization: Bearer " + client.token + "\r\n";
    head += "Accept: application/json\r\n";
    head += "Accept-Encoding: identity\r\n";
    head += "Connection: close\r\n";
    if (body) {
        head += "Content-Type: application/json\r\n";
        head += "Content-Length: " + std::to_string(body->size()) + "\r\n";
    }
    // Without a body neither content header is sent, even for a POST, and the request ends at the
    // blank line.
    return head + "\r\n" + body.value_or("");
}

}  // namespace

Result<std::string> BouncerAdminClient::request(const std::string& path, const std::string& method,
                                                const std::optional<std::string>& body,
                                                std::int64_t timeoutSeconds) const {
    // Checked before the port is narrowed to 16 bits below, where 65537 would turn into 1.
    if ((host != "127.0.0.1" && host != "::1") || port < 1 || port > 65535)
        return APIError{400, "Administration requires a literal loopback address and valid port."};

    // Declared first and so destroyed last, because the socket and timers need their context while
    // they are torn down.
    asio::io_context context;
    tcp::socket socket(context);
    BouncerAdminReply exchange;
    // Recording an error never replaces an earlier outcome. Closing the socket makes its pending
    // operations complete with an error instead of waiting on.
    auto finish = [&](std::optional<APIError> error) {
        if (error) exchange.fail(std::move(*error));
        boost::system::error_code ignored;
        socket.close(ignored);
    };

    asio::steady_timer deadline(context);
    // A negative timeout becomes 0 and expires at once. The upper bound keeps the conversion to
    // nanoseconds in range: 2^32 seconds is about 4.3e18, below the 64-bit limit of about 9.2e18.
    auto seconds = std::clamp<std::int64_t>(timeoutSeconds, 0, std::int64_t{1} << 32);
    deadline.expires_after(std::chrono::seconds(seconds));
    deadline.async_wait([&](const boost::system::error_code& error) {
        if (!error) finish(APIError{504, "The bouncer did not respond before the administrator deadline."});
    });
    asio::steady_timer connectLimit(context);
    connectLimit.expires_after(std::chrono::seconds(3));
    bool connected = false;
    connectLimit.async_wait([&](const boost::system::error_code& error) {
        // Cancelling cannot recall an expiry that is already queued, which arrives without an
        // error; `connected` makes such a late one harmless.
        if (!error && !connected)
            finish(APIError{503, "Cannot reach the running bouncer. Check --host, --port, and whether it has started."});
    });

    std::string outgoing = requestHead(*this, path, method, body);
    std::array<char, 16 * 1024> buffer{};
    // The function refers to itself by reference to queue the next read, so it has to outlive the
    // pumping loop, as do the buffer and the outgoing text.
    std::function<void()> readMore = [&] {
        socket.async_read_some(asio::buffer(buffer), [&](const boost::system::error_code& error, std::size_t count) {
            if (exchange.finished()) return finish(std::nullopt);
            if (error || count == 0) {
                exchange.peerClosed();
                return finish(std::nullopt);
            }
            exchange.feed(std::string_view(buffer.data(), count));
            if (exchange.finished()) return finish(std::nullopt);
            readMore();
        });
    };
    tcp::endpoint endpoint(asio::ip::make_address(host), static_cast<std::uint16_t>(port));
    socket.async_connect(endpoint, [&](const boost::system::error_code& error) {
        connected = true;
        connectLimit.cancel();
        if (exchange.finished()) return finish(std::nullopt);
        if (error)
            return finish(
                APIError{503, "Cannot reach the running bouncer. Check --host, --port, and whether it has started."});
        asio::async_write(socket, asio::buffer(outgoing), [&](const boost::system::error_code& error, std::size_t) {
            if (exchange.finished()) return;
            if (error) return finish(APIError{502, "Could not send the administrator request."});
        });
        // Reading starts alongside the write, so a reply sent before the whole request has gone
        // out is still collected.
        readMore();
    });
    // Handlers run only inside `run_one`. The loop ends on the first outcome, or when no work is
    // left, in which case the check below supplies an error.
    while (!exchange.finished() && context.run_one() > 0) {
    }
    deadline.cancel();
    connectLimit.cancel();
    finish(std::nullopt);
    if (!exchange.finished()) return APIError{502, "The bouncer returned an invalid HTTP response."};
    return exchange.result();
}

}  // namespace velkin::runtime
