// WHO (352) and WHOX (354) replies about the users of a channel. The first byte picks the
// query's token (none for a plain WHO), the rest is the reply line.

#include "FuzzSupport.h"
#include "core/ircext/IRCWhoReply.h"
#include "core/model/IRCMessage.h"

#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace velkin;
    auto input = fuzz::bytes(data, size);
    const auto choice = fuzz::takeByte(input);
    (void)ircext::whoRealname(input);
    const auto message = model::IRCMessage::parse(input);
    if (!message) return 0;
    const std::optional<std::string> token = choice % 4 == 0 ? std::nullopt : std::optional(std::to_string(choice % 4));
    const auto reply = ircext::IRCWhoReply::parse(*message, token);
    if (!reply) return 0;
    for (const auto* field : {&reply->channel, &reply->nickname, &reply->username, &reply->hostname, &reply->flags,
                              &reply->realname}) {
        FUZZ_CHECK(field->size() <= ircext::IRCWhoReply::maximumFieldBytes);
        FUZZ_CHECK(field->find_first_of(std::string_view("\0\r\n", 3)) == std::string::npos);
    }
    FUZZ_CHECK(reply->accountKnown == token.has_value());
    return 0;
}
