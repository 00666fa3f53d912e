#include "core/runtime/BouncerAdminClient.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <llhttp.h>

#include "core/platform/ASCII.h"
#include "core/platform/JSON.h"
#include "core/runtime/BouncerCLI.h"
#include "core/platform/Unicode.h"

namespace velkin::runtime {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

APIError unsupportedReply() { return APIError{502, "The bouncer returned an unsupported or oversized response."}; }
APIError invalidHTTPReply() { return APIError{502, "The bouncer returned an invalid HTTP response."}; }

// One exchange: the reply parser and the first outcome, which no later event changes.
class AdminExchange {
public:
    AdminExchange() {
        llhttp_settings_init(&settings);
        settings.on_header_field = [](llhttp_t* p, const char* at, std::size_t n) { return self(p).field(at, n); };
        settings.on_header_value = [](llhttp_t* p, const char* at, std::size_t n) { return self(p).value(at, n); };
        settings.on_header_value_complete = [](llhttp_t* p) { return self(p).headerDone(); };
        settings.on_headers_complete = [](llhttp_t* p) { return self(p).headDone(); };
        settings.on_body = [](llhttp_t* p, const char* at, std::size_t n) { return self(p).bodyChunk(at, n); };
        settings.on_message_complete = [](llhttp_t* p) { return self(p).messageDone(); };
        llhttp_init(&parser, HTTP_RESPONSE, &settings);
        parser.data = this;
    }

    bool finished() const { return outcome.has_value(); }
    const Result<std::string>& result() const { return *outcome; }

    void fail(APIError error) {
        if (!outcome) outcome = Result<std::string>(std::move(error));
    }

    void feed(std::string_view bytes) {
        if (finished()) return;
        auto error = llhttp_execute(&parser, bytes.data(), bytes.size());
        if (error != HPE_OK && error != HPE_PAUSED && !finished()) fail(invalidHTTPReply());
    }

    void peerClosed() {
        if (finished()) return;
        // A body that runs to the end of the stream ends here.
        if (headAccepted && llhttp_finish(&parser) == HPE_OK && finished()) return;
        fail(APIError{502, "The bouncer closed the connection before completing its response."});
    }

private:
    static AdminExchange& self(llhttp_t* p) { return *static_cast<AdminExchange*>(p->data); }

    int field(const char* at, std::size_t n) {
        currentField.append(at, n);
        return limits();
    }
    int value(const char* at, std::size_t n) {
        currentValue.append(at, n);
        return limits();
    }
    int limits() {
        if (currentField.size() + currentValue.size() > 4096 || headerBytes + currentField.size() + currentValue.size() > 8192)
            return fail(invalidHTTPReply()), -1;
        return 0;
    }
    int headerDone() {
        headerBytes += currentField.size() + currentValue.size();
        headers.emplace_back(platform::ascii::lowercased(currentField), std::move(currentValue));
        currentField.clear();
        currentValue.clear();
        if (headers.size() > 32) return fail(invalidHTTPReply()), -1;
        return 0;
    }
    int headDone() {
        int status = llhttp_get_status_code(&parser);
        // Interim replies are dropped; the final one follows.
        if (status >= 100 && status < 200 && !headAccepted) {
            headers.clear();
            headerBytes = 0;
            interim = true;
            return 0;
        }
        interim = false;
        if (headAccepted || status < 200) return fail(unsupportedReply()), -1;
        for (const auto& [name, text] : headers) {
            auto trimmed = platform::unicode::trimWhitespace(text);
            if (name == "content-encoding" && platform::ascii::lowercased(trimmed) != "identity") return fail(unsupportedReply()), -1;
            if (name == "content-length") {
                std::uint64_t length = 0;
                auto [end, error] = std::from_chars(trimmed.data(), trimmed.data() + trimmed.size(), length);
                if (trimmed.empty() || error != std::errc{} || end != trimmed.data() + trimmed.size() ||
                    length > BouncerAdminClient::maximumReplyBytes)
                    return fail(unsupportedReply()), -1;
            }
        }
        if (status >= 300 && status < 400) return fail(APIError{502, "The local administrator API must not redirect."}), -1;
        headAccepted = true;
        statusCode = status;
        return 0;
    }
    int bodyChunk(const char* at, std::size_t n) {
        if (!headAccepted || body.size() + n > BouncerAdminClient::maximumReplyBytes)
            return fail(APIError{502, "The bouncer returned an oversized response."}), -1;
        body.append(at, n);
        return 0;
    }
    int messageDone() {
        if (interim) return 0;
        if (!headAccepted) return fail(APIError{502, "The bouncer returned an incomplete response."}), -1;
        if (statusCode >= 200 && statusCode < 300) {
            outcome = Result<std::string>(body);
            return HPE_PAUSED;
        }
        std::string message = "The administrator request failed (HTTP " + std::to_string(statusCode) + ").";
        if (auto value = platform::json::parse(body); value && value->is_object()) {
            if (const auto* error = value->as_object().if_contains("error"); error && error->is_string())
                message = std::string(error->as_string());
        }
        fail(APIError{statusCode, BouncerCLI::terminalText(message)});
        return HPE_PAUSED;
    }

    llhttp_settings_t settings{};
    llhttp_t parser{};
    std::vector<std::pair<std::string, std::string>> headers;
    std::string currentField, currentValue, body;
    std::size_t headerBytes = 0;
    int statusCode = 0;
    bool headAccepted = false;
    bool interim = false;
    std::optional<Result<std::string>> outcome;
};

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
    return head + "\r\n" + body.value_or("");
}

}  // namespace

Result<std::string> BouncerAdminClient::request(const std::string& path, const std::string& method,
                                                const std::optional<std::string>& body,
                                                std::int64_t timeoutSeconds) const {
    if ((host != "127.0.0.1" && host != "::1") || port < 1 || port > 65535)
        return APIError{400, "Administration requires a literal loopback address and valid port."};

    asio::io_context context;
    tcp::socket socket(context);
    AdminExchange exchange;
    auto finish = [&](std::optional<APIError> error) {
        if (error) exchange.fail(std::move(*error));
        boost::system::error_code ignored;
        socket.close(ignored);
    };

    asio::steady_timer deadline(context);
    auto seconds = std::clamp<std::int64_t>(timeoutSeconds, 0, std::int64_t{1} << 32);
    deadline.expires_after(std::chrono::seconds(seconds));
    deadline.async_wait([&](const boost::system::error_code& error) {
        if (!error) finish(APIError{504, "The bouncer did not respond before the administrator deadline."});
    });
    asio::steady_timer connectLimit(context);
    connectLimit.expires_after(std::chrono::seconds(3));
    bool connected = false;
    connectLimit.async_wait([&](const boost::system::error_code& error) {
        if (!error && !connected)
            finish(APIError{503, "Cannot reach the running bouncer. Check --host, --port, and whether it has started."});
    });

    std::string outgoing = requestHead(*this, path, method, body);
    std::array<char, 16 * 1024> buffer{};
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
        readMore();
    });
    while (!exchange.finished() && context.run_one() > 0) {
    }
    deadline.cancel();
    connectLimit.cancel();
    finish(std::nullopt);
    if (!exchange.finished()) return APIError{502, "The bouncer returned an invalid HTTP response."};
    return exchange.result();
}

}  // namespace velkin::runtime
