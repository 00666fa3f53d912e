// The head and body of the one request of every API connection, fed in pieces of a size the
// first byte picks, as the network may cut them. The events must not depend on the cuts.

#include "FuzzSupport.h"
#include "core/api/HTTPRequestDecoder.h"

#include <string>

namespace {

using velkin::api::HTTPRequestDecoder;

struct Events {
    int heads = 0;
    int ends = 0;
    std::string method;
    std::string target;
    std::size_t headers = 0;
    std::string body;
    HTTPRequestDecoder::State state = HTTPRequestDecoder::State::receiving;

    bool operator==(const Events&) const = default;
};

Events decode(std::string_view input, std::size_t piece) {
    Events events;
    HTTPRequestDecoder decoder({
        .head =
            [&](velkin::api::HTTPRequestHead head) {
                ++events.heads;
                events.method = head.method;
                events.target = head.target;
                events.headers = head.headers.size();
                (void)head.values("Content-Length");
                (void)head.first("Authorization");
                (void)velkin::api::RequestURL::parse(head.target);
            },
        .body =
            [&](std::string_view bytes) {
                FUZZ_CHECK(events.heads == 1 && events.ends == 0);
                events.body += bytes;
            },
        .end = [&] { ++events.ends; },
    });
    while (!input.empty()) {
        const auto count = std::min(piece, input.size());
        const auto state = decoder.feed(input.substr(0, count));
        input.remove_prefix(count);
        // A state that left `receiving` stays where it is.
        if (events.state != HTTPRequestDecoder::State::receiving) FUZZ_CHECK(state == events.state);
        events.state = state;
    }
    FUZZ_CHECK(events.heads <= 1 && events.ends <= events.heads);
    FUZZ_CHECK(events.ends == 0 || events.state == HTTPRequestDecoder::State::finished);
    return events;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto input = velkin::fuzz::bytes(data, size);
    const std::size_t piece = velkin::fuzz::takeByte(input) % 16 + 1;
    const auto whole = decode(input, input.size() + 1);
    const auto pieces = decode(input, piece);
    FUZZ_CHECK(whole == pieces);
    return 0;
}
