// Every line a server sends, a user types raw or the system composes is read by this parser.

#include "FuzzSupport.h"
#include "core/model/IRCMessage.h"

#include <cctype>

using velkin::model::IRCMessage;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto line = velkin::fuzz::bytes(data, size);
    const auto message = IRCMessage::parse(line);
    // Tag values are unescaped without the rest of the line too.
    (void)velkin::model::unescapeTagValue(line);
    if (!message) return 0;

    FUZZ_CHECK(line.find_first_of(std::string_view("\0\r\n", 3)) == std::string_view::npos);
    FUZZ_CHECK(!message->command.empty());
    for (unsigned char c : message->command) FUZZ_CHECK(std::isdigit(c) || std::isupper(c));
    FUZZ_CHECK(message->parameters.size() <= IRCMessage::maximumParameters);
    FUZZ_CHECK(!message->routingNickname);
    if (const auto sender = message->sender()) FUZZ_CHECK(message->prefix->starts_with(*sender));
    if (const auto userhost = message->userhost())
        FUZZ_CHECK(!userhost->username.empty() && !userhost->hostname.empty());
    FUZZ_CHECK(IRCMessage::parse(line) == message);
    return 0;
}
