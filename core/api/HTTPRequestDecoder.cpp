#include "core/api/HTTPRequestDecoder.h"

#include <algorithm>
#include <string>
#include <utility>

#include <llhttp.h>

#include "core/platform/ASCII.h"

namespace velkin::api {

struct HTTPRequestDecoder::Parser {
    explicit Parser(Events events) : events(std::move(events)) {
        llhttp_settings_init(&settings);
        settings.on_url = [](llhttp_t* p, const char* at, std::size_t length) {
            self(p).target.append(at, length);
            return 0;
        };
        settings.on_header_field = [](llhttp_t* p, const char* at, std::size_t length) {
            auto& parser = self(p);
            if (parser.headDone) return parser.countTrailer(length);
            parser.field.append(at, length);
            return 0;
        };
        settings.on_header_value = [](llhttp_t* p, const char* at, std::size_t length) {
            auto& parser = self(p);
            if (parser.headDone) return parser.countTrailer(length);
            parser.value.append(at, length);
            return 0;
        };
        settings.on_header_value_complete = [](llhttp_t* p) {
            auto& parser = self(p);
            if (!parser.headDone) parser.finishHeader();
            return 0;
        };
        settings.on_headers_complete = [](llhttp_t* p) { return self(p).finishHead(); };
        settings.on_body = [](llhttp_t* p, const char* at, std::size_t length) {
            auto& parser = self(p);
            if (parser.events.body) parser.events.body(std::string_view(at, length));
            return 0;
        };
        settings.on_message_complete = [](llhttp_t* p) {
            auto& parser = self(p);
            parser.ended = true;
            if (parser.events.end) parser.events.end();
            // Stops decoding here: a second request on the connection is never read.
            return static_cast<int>(HPE_PAUSED);
        };
        llhttp_init(&http, HTTP_REQUEST, &settings);
        http.data = this;
    }

    static Parser& self(llhttp_t* p) { return *static_cast<Parser*>(p->data); }

    void finishHeader() {
        head.headers.emplace_back(std::move(field), std::string(platform::ascii::trimmedSpacesAndTabs(value)));
        field.clear();
        value.clear();
    }

    // Trailer fields after a chunked body reach no handler: they are not kept, only counted
    // against the head's cap, so that a trailer without end neither fills memory nor
    // keeps the request from ending.
    int countTrailer(std::size_t length) {
        trailerBytes += length;
        if (trailerBytes <= maximumHeadBytes) return 0;
        trailerTooLarge = true;
        return HPE_USER;
    }

    int finishHead() {
        head.method = llhttp_method_name(static_cast<llhttp_method_t>(llhttp_get_method(&http)));
        head.target = std::move(target);
        head.versionMajor = llhttp_get_http_major(&http);
        head.versionMinor = llhttp_get_http_minor(&http);
        headDone = true;
        if (events.head) events.head(std::move(head));
        return 0;
    }

    State execute(std::string_view bytes) {
        auto error = llhttp_execute(&http, bytes.data(), bytes.size());
        if (error == HPE_OK) return State::receiving;
        // Paused by the end of the first request (an upgrade request ends the same way:
        // protocol upgrades are not offered).
        if ((error == HPE_PAUSED || error == HPE_PAUSED_UPGRADE) && ended) return State::finished;
        return trailerTooLarge ? State::headTooLarge : State::malformed;
    }

    Events events;
    llhttp_settings_t settings{};
    llhttp_t http{};
    HTTPRequestHead head;
    std::string target, field, value;
    std::size_t headBytes = 0;
    std::size_t trailerBytes = 0;
    bool headDone = false;
    bool ended = false;
    bool trailerTooLarge = false;
    State state = State::receiving;
};

HTTPRequestDecoder::HTTPRequestDecoder(Events events) : parser(std::make_unique<Parser>(std::move(events))) {}
HTTPRequestDecoder::~HTTPRequestDecoder() = default;

HTTPRequestDecoder::State HTTPRequestDecoder::state() const { return parser->state; }
bool HTTPRequestDecoder::headComplete() const { return parser->headDone; }

HTTPRequestDecoder::State HTTPRequestDecoder::feed(std::string_view bytes) {
    auto& p = *parser;
    while (p.state == State::receiving && !bytes.empty()) {
        auto slice = bytes;
        if (!p.headDone) {
            // Feeding the head in slices that never pass the cap makes the count exact:
            // a head of exactly the cap is read, one byte more is refused.
            if (p.headBytes == maximumHeadBytes) {
                p.state = State::headTooLarge;
                break;
            }
            slice = bytes.substr(0, maximumHeadBytes - p.headBytes);
            p.headBytes += slice.size();
        }
        bytes.remove_prefix(slice.size());
        p.state = p.execute(slice);
    }
    return p.state;
}

}  // namespace velkin::api
