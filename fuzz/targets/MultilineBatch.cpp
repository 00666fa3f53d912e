// Incoming draft/multiline batches. Each input line is one server line; its first byte, when
// it is a digit, moves the clock that many times ten seconds ahead first, so that batches also
// expire between lines.

#include "FuzzSupport.h"
#include "core/ircext/IRCMultilineReceiver.h"

#include <variant>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace velkin;
    using Receiver = ircext::IRCMultilineReceiver;
    Receiver receiver;
    auto now = platform::MonoTime{};
    const std::optional<std::string> nickname = "velkin";
    for (auto line : fuzz::split(fuzz::bytes(data, size), '\n')) {
        if (!line.empty() && line.front() >= '0' && line.front() <= '9') {
            now += std::chrono::seconds(10 * (line.front() - '0'));
            line.remove_prefix(1);
        }
        auto message = model::IRCMessage::parse(line);
        if (!message) continue;
        if (message->command == "NICK") receiver.observeNickname(*message, model::IRCCaseMapping::rfc1459);
        const auto label = message->tags.contains("+label") ? std::optional<std::string>("L") : std::nullopt;
        auto result = receiver.receive(*message, model::IRCCaseMapping::rfc1459, label, true, nickname, now);
        FUZZ_CHECK(receiver.openBatches() <= Receiver::maximumOpenBatches);
        if (const auto* completed = std::get_if<Receiver::Completed>(&result)) {
            FUZZ_CHECK(completed->message.parameters.size() == 2);
            FUZZ_CHECK(completed->message.parameters[1].size() <= Receiver::maximumBytes);
            FUZZ_CHECK(completed->message.command == "PRIVMSG" || completed->message.command == "NOTICE");
        }
    }
    receiver.abort();
    FUZZ_CHECK(receiver.openBatches() == 0);
    return 0;
}
