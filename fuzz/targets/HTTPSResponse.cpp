// The response to the daemon's outbound HTTPS requests (discovery documents and icons, the
// account, relay and hostname services): the head, a body delimited by length, chunks or the
// end of the stream, and the judgement of the head, which refuses compressed bodies,
// protocol switches, redirects and lengths above the caller's limit. The bytes are fed in
// pieces of a size the first byte picks, as the network may cut them: the events must not
// depend on the cuts.

#include "FuzzSupport.h"
#include "core/platform/HTTPResponseDecoder.h"
#include "core/platform/ASCII.h"

#include <string>
#include <vector>

namespace {

using velkin::platform::HTTPResponseDecoder;
using velkin::platform::HTTPResponseHead;

struct Events {
    std::vector<int> statuses;
    std::vector<std::size_t> headerCounts;
    std::string body;
    int ends = 0;
    HTTPResponseDecoder::State state = HTTPResponseDecoder::State::receiving;

    bool operator==(const Events&) const = default;
};

void judge(const HTTPResponseHead& head, std::int64_t maximumBytes) {
    FUZZ_CHECK(head.headers.size() <= HTTPResponseDecoder::maximumFields);
    std::size_t total = 0;
    for (const auto& [name, value] : head.headers) {
        FUZZ_CHECK(name.size() + value.size() <= HTTPResponseDecoder::maximumFieldBytes);
        total += name.size() + value.size();
    }
    FUZZ_CHECK(total <= HTTPResponseDecoder::maximumHeaderBytes);
    // No informational response but a protocol switch reaches the events.
    FUZZ_CHECK(head.status == 101 || head.status < 100 || head.status >= 200);

    const auto refusal = head.refusal(maximumBytes);
    if (head.status == 101) FUZZ_CHECK(refusal == HTTPResponseHead::Refusal::unsupported);
    if (head.status >= 300 && head.status <= 399) FUZZ_CHECK(refusal.has_value());
    for (const auto& [name, value] : head.headers)
        if (velkin::platform::ascii::equalsIgnoringCase(name, "content-encoding") &&
            velkin::platform::ascii::lowercased(value) != "identity")
            FUZZ_CHECK(refusal == HTTPResponseHead::Refusal::unsupported);
    if (const auto type = head.mediaType()) {
        FUZZ_CHECK(!type->empty() && type->find(';') == std::string::npos);
        FUZZ_CHECK(velkin::platform::ascii::lowercased(*type) == *type);
    }
}

Events decode(std::string_view input, std::size_t piece, std::int64_t maximumBytes, bool stopAtHead) {
    Events events;
    HTTPResponseDecoder* self = nullptr;
    HTTPResponseDecoder decoder({
        .head =
            [&](HTTPResponseHead head) {
                FUZZ_CHECK(events.ends == 0);
                judge(head, maximumBytes);
                events.statuses.push_back(head.status);
                events.headerCounts.push_back(head.headers.size());
                // As the client does once it has failed the request.
                if (stopAtHead) self->stop();
            },
        .body =
            [&](std::string_view bytes) {
                FUZZ_CHECK(events.statuses.size() == 1 && events.ends == 0 && !stopAtHead);
                events.body += bytes;
            },
        .end = [&] { ++events.ends; },
    });
    self = &decoder;
    while (!input.empty()) {
        const auto count = std::min(piece, input.size());
        const auto state = decoder.feed(input.substr(0, count));
        input.remove_prefix(count);
        // A state that left `receiving` stays where it is.
        if (events.state != HTTPResponseDecoder::State::receiving) FUZZ_CHECK(state == events.state);
        events.state = state;
    }
    const auto ended = decoder.finish();
    if (events.state != HTTPResponseDecoder::State::receiving) FUZZ_CHECK(ended == events.state);
    FUZZ_CHECK(ended != HTTPResponseDecoder::State::receiving && ended == decoder.state());
    events.state = ended;
    FUZZ_CHECK(events.statuses.size() <= 1 && events.ends <= 1);
    FUZZ_CHECK(events.ends == 0 || (events.statuses.size() == 1 && ended == HTTPResponseDecoder::State::finished));
    return events;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto input = velkin::fuzz::bytes(data, size);
    const auto choice = velkin::fuzz::takeByte(input);
    const std::size_t piece = choice % 16 + 1;
    constexpr std::int64_t limits[] = {1'024, 16'384, 65'536, 0};
    const auto maximumBytes = limits[(choice >> 4) % 4];
    const bool stopAtHead = choice & 0x40;
    const auto whole = decode(input, input.size() + 1, maximumBytes, stopAtHead);
    const auto pieces = decode(input, piece, maximumBytes, stopAtHead);
    FUZZ_CHECK(whole == pieces);
    return 0;
}
