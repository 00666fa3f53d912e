/*
 * Turns the bytes of one HTTP response into head, body and end events, and judges whether a
 * received head is acceptable. feed hands bytes to llhttp, whose callbacks collect header text in
 * Parser and raise the events from inside that call. An event may call stop, so feed and finish
 * look at the stopped and ended flags before they trust llhttp's error code. Once the state leaves
 * receiving it does not return there.
 */
#include "core/platform/HTTPResponseDecoder.h"

#include <charconv>

#include <llhttp.h>

#include "core/platform/ASCII.h"

namespace velkin::platform {

namespace {

// Whether a Content-Length value is a decimal integer from 0 to `maximum`.
bool acceptableContentLength(std::string_view text, std::int64_t maximum) {
    // from_chars takes no leading plus, so it is stripped and "+12" reads as 12. A value that
    // starts with a minus passes only if zeros follow: "-0" does, "-5" and a lone "-" do not.
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        const bool negative = text.front() == '-';
        text.remove_prefix(1);
        if (negative) return !text.empty() && text.find_first_not_of('0') == std::string_view::npos;
    }
    if (text.empty()) return false;
    std::int64_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The end pointer must reach the end of the text, so "12x" fails; a number too large for 64
    // bits fails through error.
    return error == std::errc() && end == text.data() + text.size() && value <= maximum;
}

}  // namespace

// Headers are judged before the redirect range, so a 302 with a gzip encoding is unsupported, not
// redirected. The loop visits repeated headers too, and one bad value is enough.
std::optional<HTTPResponseHead::Refusal> HTTPResponseHead::refusal(std::int64_t maximumBytes) const {
    if (status == 101) return Refusal::unsupported;
    for (const auto& [name, value] : headers) {
        if (ascii::equalsIgnoringCase(name, "content-encoding") &&
            ascii::lowercased(value) != "identity")
            return Refusal::unsupported;
        if (ascii::equalsIgnoringCase(name, "content-length") && !acceptableContentLength(value, maximumBytes))
            return Refusal::unsupported;
    }
    if (status >= 300 && status <= 399) return Refusal::redirected;
    return std::nullopt;
}

std::optional<std::string> HTTPResponseHead::mediaType() const {
    for (const auto& [name, value] : headers) {
        if (!ascii::equalsIgnoringCase(name, "content-type")) continue;
        std::string_view rest = value;
        // Takes the first non-empty piece between semicolons, so "; Text/HTML; charset=utf-8"
        // gives "text/html". Later Content-Type headers are not consulted, even if this one is
        // blank.
        while (!rest.empty()) {
            auto cut = rest.find(';');
            auto piece = rest.substr(0, cut);
            while (!piece.empty() && (piece.front() == ' ' || piece.front() == '\t')) piece.remove_prefix(1);
            while (!piece.empty() && (piece.back() == ' ' || piece.back() == '\t')) piece.remove_suffix(1);
            if (!piece.empty()) return ascii::lowercased(piece);
            if (cut == std::string_view::npos) break;
            rest.remove_prefix(cut + 1);
        }
        return std::nullopt;
    }
    return std::nullopt;
}

// llhttp keeps pointers to settings and, through data, to this object, so a Parser must stay at
// one address; the decoder holds it on the heap.
struct HTTPResponseDecoder::Parser {
    explicit Parser(Events events) : events(std::move(events)) {
        llhttp_settings_init(&settings);
        // llhttp may deliver one name or value in several pieces when it spans feeds, so pieces
        // are appended until the value is complete.
        settings.on_header_field = [](llhttp_t* p, const char* at, std::size_t length) {
            return self(p).appendHeaderBytes(self(p).field, at, length);
        };
        settings.on_header_value = [](llhttp_t* p, const char* at, std::size_t length) {
            return self(p).appendHeaderBytes(self(p).value, at, length);
        };
        settings.on_header_value_complete = [](llhttp_t* p) { return self(p).finishHeader(); };
        settings.on_headers_complete = [](llhttp_t* p) { return self(p).finishHead(); };
        settings.on_body = [](llhttp_t* p, const char* at, std::size_t length) {
            auto& parser = self(p);
            // An informational response has no content; what one claims to carry goes with it.
            if (parser.interim) return 0;
            if (parser.events.body) parser.events.body(std::string_view(at, length));
            return parser.stopped ? static_cast<int>(HPE_USER) : 0;
        };
        settings.on_message_complete = [](llhttp_t* p) { return self(p).finishMessage(); };
        llhttp_init(&http, HTTP_RESPONSE, &settings);
        // Set after llhttp_init, which clears the whole struct.
        http.data = this;
    }

    static Parser& self(llhttp_t* p) { return *static_cast<Parser*>(p->data); }

    int appendHeaderBytes(std::string& part, const char* at, std::size_t length) {
        headerBytes += length;
        // Checked before appending, so an oversized piece is never stored. A 1,000-byte name
        // leaves room for a 3,096-byte value.
        if (field.size() + value.size() + length > maximumFieldBytes || headerBytes > maximumHeaderBytes)
            return static_cast<int>(HPE_USER);
        part.append(at, length);
        return 0;
    }

    int finishHeader() {
        // Tested before the insert: the 32nd field is kept and the 33rd refused.
        if (head.headers.size() == maximumFields) return static_cast<int>(HPE_USER);
        head.headers.emplace_back(std::move(field), std::string(ascii::trimmedSpacesAndTabs(value)));
        field.clear();
        value.clear();
        return 0;
    }

    int finishHead() {
        head.status = llhttp_get_status_code(&http);
        interim = head.status >= 100 && head.status < 200 && head.status != 101;
        if (!interim && events.head) events.head(std::move(head));
        // Reset so that the fields of an informational head do not leak into the final one and
        // each head gets a full byte budget.
        head = {};
        headerBytes = 0;
        // In this callback llhttp reads 1 and 2 as instructions about the body, so an abort is
        // signalled with -1.
        return stopped ? -1 : 0;
    }

    int finishMessage() {
        // An informational response precedes the real one on the same connection.
        if (interim) {
            interim = false;
            return 0;
        }
        // Pausing here keeps llhttp from parsing bytes that follow the final response; settle
        // reads the flag and reports finished.
        ended = true;
        if (!stopped && events.end) events.end();
        return static_cast<int>(HPE_PAUSED);
    }

    State settle(llhttp_errno_t error) {
        // Comes first because the deliberate pause in finishMessage also arrives as an error code.
        if (ended) return state = State::finished;
        if (error == HPE_OK) return state;
        return state = State::malformed;
    }

    Events events;
    llhttp_settings_t settings{};
    llhttp_t http{};
    HTTPResponseHead head;
    std::string field, value;
    std::size_t headerBytes = 0;
    bool interim = false;
    bool ended = false;
    bool stopped = false;
    State state = State::receiving;
};

HTTPResponseDecoder::HTTPResponseDecoder(Events events)
    : parser(std::make_unique<Parser>(std::move(events))) {}
HTTPResponseDecoder::~HTTPResponseDecoder() = default;

HTTPResponseDecoder::State HTTPResponseDecoder::state() const { return parser->state; }

void HTTPResponseDecoder::stop() {
    parser->stopped = true;
    // A malformed state is kept. When called from inside an event, the flag also makes the running
    // callback abort llhttp.
    if (parser->state == State::receiving) parser->state = State::finished;
}

HTTPResponseDecoder::State HTTPResponseDecoder::feed(std::string_view bytes) {
    auto& p = *parser;
    if (p.state != State::receiving || bytes.empty()) return p.state;
    auto error = llhttp_execute(&p.http, bytes.data(), bytes.size());
    if (p.stopped) return p.state = State::finished;
    // A 101 pauses llhttp for the upgrade; the head has already gone to the events.
    if (error == HPE_PAUSED_UPGRADE) return p.state = State::finished;
    return p.settle(error);
}

HTTPResponseDecoder::State HTTPResponseDecoder::finish() {
    auto& p = *parser;
    if (p.state != State::receiving) return p.state;
    // For a body that runs to the end of the stream, this call triggers finishMessage and sets
    // ended. The flag decides the outcome, not the error, so a connection closed before any
    // response is malformed too.
    auto error = llhttp_finish(&p.http);
    if (p.stopped) return p.state = State::finished;
    if (p.ended) return p.state = State::finished;
    (void)error;
    // The stream ended before the response did.
    return p.state = State::malformed;
}

}  // namespace velkin::platform
