// CTCP texts inside the PRIVMSG and NOTICE lines other users send, and the "/ctcp" command.

#include "FuzzSupport.h"
#include "core/model/CTCP.h"
#include "core/model/IRCMessage.h"

#include <chrono>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace velkin;
    auto input = fuzz::bytes(data, size);
    const auto roundTrip = fuzz::takeByte(input);

    if (const auto request = model::CTCP::request(input)) {
        for (unsigned char c : request->command) FUZZ_CHECK(c >= 'A' && c <= 'Z');
        const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'000));
        (void)model::CTCP::reply(*request, now);
        (void)model::CTCP::replyDescription(*request, roundTrip);
        (void)model::CTCP::replyDescription(*request, std::nullopt);
    }

    // A query the command accepts writes a line whose text reads back as the same request.
    const auto query = model::CTCP::query(input);
    if (!query) return 0;
    const auto line = model::CTCP::wire(query->nickname, query->request);
    FUZZ_CHECK(line.has_value());
    const auto message = model::IRCMessage::parse(*line);
    FUZZ_CHECK(message.has_value());
    FUZZ_CHECK(message->command == "PRIVMSG");
    FUZZ_CHECK(message->parameters.size() == 2);
    FUZZ_CHECK(message->parameters[0] == query->nickname);
    const auto& text = message->parameters[1];
    FUZZ_CHECK(text.size() >= 2 && text.front() == '\x01' && text.back() == '\x01');
    FUZZ_CHECK(model::CTCP::request(text) == query->request);
    return 0;
}
