#pragma once
// HTTP/1.1 request decoding on llhttp, for the first request of a connection only.
//
// llhttp bounds nothing by itself, so the decoder caps the request head (request line and
// header fields) at `maximumHeadBytes`, and the trailer fields of a chunked body, which
// are dropped, at the same; a longer head fails like a malformed one. Bodies
// arrive as they are received (chunked transfer coding already removed) and are bounded
// by the request handler, which knows the route. Decoding stops at the end of the first
// request: the API answers one request per connection, and bytes after it are not read.

#include <cstddef>
#include <functional>
#include <memory>
#include <string_view>

#include "core/api/HTTPRequest.h"

namespace velkin::api {

class HTTPRequestDecoder {
public:
    static constexpr std::size_t maximumHeadBytes = 64 * 1024;

    enum class State {
        receiving,    // more bytes wanted
        finished,     // the first request has ended; later bytes are ignored
        malformed,    // not HTTP/1.1 as llhttp reads it
        headTooLarge  // the head exceeded maximumHeadBytes
    };

    struct Events {
        std::function<void(HTTPRequestHead)> head;
        std::function<void(std::string_view)> body;
        std::function<void()> end;
    };

    explicit HTTPRequestDecoder(Events events);
    ~HTTPRequestDecoder();
    HTTPRequestDecoder(const HTTPRequestDecoder&) = delete;
    HTTPRequestDecoder& operator=(const HTTPRequestDecoder&) = delete;

    // Decodes received bytes, raising the events as parts complete. Once the state has
    // left `receiving`, further bytes are ignored.
    State feed(std::string_view bytes);
    State state() const;
    bool headComplete() const;

private:
    struct Parser;
    std::unique_ptr<Parser> parser;
};

}  // namespace velkin::api
