#pragma once
// HTTP/1.1 response decoding on llhttp, for the one response to a request this process sent:
// the outbound HTTPS client's and the administrator command's. Each caller bounds the body.
//
// llhttp bounds nothing by itself, so the decoder refuses a header field over 4,096 bytes
// (name and value), header fields over 8,192 bytes together, and more than 32 fields.
// Informational responses other than 101 are dropped before they reach the events; a
// repeated or malformed Content-Length is refused by llhttp itself. Decoding stops at the
// end of the first final response.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velkin::platform {

struct HTTPResponseHead {
    int status = 0;
    std::vector<std::pair<std::string, std::string>> headers;  // in received order, values trimmed

    // Why the outbound client refuses a final head: a protocol switch, a content encoding
    // other than identity, or a Content-Length that is not a plain decimal up to the
    // caller's limit (`unsupported`); a redirect (`redirected`).
    enum class Refusal { unsupported, redirected };
    std::optional<Refusal> refusal(std::int64_t maximumBytes) const;
    // The first Content-Type's media type in lower case, without parameters.
    std::optional<std::string> mediaType() const;
};

class HTTPResponseDecoder {
public:
    static constexpr std::size_t maximumFieldBytes = 4096;
    static constexpr std::size_t maximumHeaderBytes = 8192;
    static constexpr std::size_t maximumFields = 32;

    enum class State { receiving, finished, malformed };

    struct Events {
        std::function<void(HTTPResponseHead)> head;
        std::function<void(std::string_view)> body;
        std::function<void()> end;
    };

    explicit HTTPResponseDecoder(Events events);
    ~HTTPResponseDecoder();
    HTTPResponseDecoder(const HTTPResponseDecoder&) = delete;
    HTTPResponseDecoder& operator=(const HTTPResponseDecoder&) = delete;

    // Decodes received bytes, raising the events as parts complete. An event may end the
    // caller's interest: once the state has left `receiving`, later bytes are ignored.
    State feed(std::string_view bytes);
    // The connection's end: completes a body delimited by the end of the stream, and
    // leaves a response cut short `malformed`.
    State finish();
    State state() const;
    // Stops decoding without another event (the caller has finished with the response).
    void stop();

private:
    struct Parser;
    std::unique_ptr<Parser> parser;
};

}  // namespace velkin::platform
