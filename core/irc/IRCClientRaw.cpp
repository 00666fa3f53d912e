// IRCClient: lines the user types (slash commands the bouncer does not know, and saved
// connect commands), and the typing tag line. Raw lines go out as typed; the server's
// replies reach the status conversation like any other reply. A typed MONITOR line also
// tells our own MONITOR bookkeeping what the user removed.

#include <span>

#include "core/irc/IRCClient.h"
#include "core/model/ClientCommand.h"
#include "core/model/NetworkStatus.h"
#include "core/model/Validation.h"
#include "core/platform/ASCII.h"

namespace velkin::irc {

namespace {

// A typed WHOIS is `written` only once the server answered it; a lookup that timed out or whose
// line broke off says nothing of whether the server took it.
RawWriteFate typedWhoisFate(const ircext::WhoisResult& result) {
    switch (result.ending) {
    case ircext::WhoisEnding::answered:
        return RawWriteFate::answered;
    case ircext::WhoisEnding::unanswered:
        return RawWriteFate::unanswered;
    case ircext::WhoisEnding::writeFailed:
        break;
    }
    return RawWriteFate::transportFailed;
}

}  // namespace

std::string IRCClient::rawAccessListModes(std::string_view line) const {
    auto message = model::IRCMessage::parse(line);
    if (!message || message->command != "MODE" || message->parameters.size() < 2) return {};
    if (!model::Validation::channel(message->parameters[0])) return {};
    const std::string& modes = message->parameters[1];
    const std::span<const std::string> arguments(message->parameters.begin() + 2, message->parameters.end());
    // Every letter read as a change (a flag, or an entry with its argument) asks for no list;
    // the letters after the last of them are the list queries.
    const std::size_t read = memberFeatures.changes(modes, arguments).size();
    std::string lists;
    std::size_t letter = 0;
    for (char c : modes) {
        if (c == '+' || c == '-') continue;
        if (letter++ < read) continue;
        if (c == 'b' || c == 'e' || c == 'I') lists.push_back(c);
    }
    return lists;
}

Future<RawWriteOutcome> IRCClient::sendRaw(std::string line) {
    auto refuse = [this](APIError reason) { return rawWriteRefused(std::move(reason)); };
    if (auto valid = model::ClientCommand::validateRawLine(line); !valid) return refuse(valid.error());
    // A typed WHO waits for the wire like our own queries, so that its replies are shown
    // to the user instead of being taken for a roster refresh.
    const std::string_view command = std::string_view(line).substr(0, line.find(' '));
    if (platform::ascii::equalsIgnoringCase(command, "WHO")) return sendManualWho(std::move(line));
    if (!isEnabled || !isRegistered || !transport || !channelOpen)
        return refuse(APIError{503, "The IRC network is not connected."});
    if (pacer.full()) return refuse(APIError{429, std::string(sendQueueFullText)});
    for (auto& secret : model::NetworkStatus::typedLinePasswordsSet(line)) typedSecrets.insert(std::move(secret));
    // A typed WHOIS goes to the lookup, so that its replies are gathered, not mistaken for
    // the answer to another lookup.
    if (platform::ascii::equalsIgnoringCase(command, "WHOIS")) {
        auto parsed = model::ClientCommand::parse("/" + line);
        if (!parsed) return refuse(parsed.error());
        auto* lookup = parsed->as<model::ClientCommand::Whois>();
        if (!lookup) return refuse(APIError{400, "Use WHOIS nickname nickname."});
        auto looked = whois(lookup->nickname);
        // A lookup is refused at once or not at all: once begun it is answered, or its
        // future fails as this one must, because the connection went away unanswered.
        if (const auto* refused = looked.peek(); refused && !*refused) return refuse(refused->error());
        return looked.then([](const ircext::WhoisResult& result) { return rawWriteOutcome(typedWhoisFate(result)); });
    }
    // Never written as typed: it carries a password, and only goes out over TLS.
    if (platform::ascii::equalsIgnoringCase(command, "REGISTER")) return registerAccount(line);
    // A typed list query claims its tracker, so that its replies are not taken for ours.
    if (auto claimed = claimTypedListQuery(line); !claimed) return refuse(claimed.error());
    if (platform::ascii::equalsIgnoringCase(command, "MONITOR")) return rawWriteEnding(sendRawMonitor(std::move(line)));
    if (platform::ascii::equalsIgnoringCase(command, "LIST")) {
        // A LIST that never went out would hold the directory until the connection ends.
        auto [promise, future] = makePromise<void>(loop);
        write(std::move(line)).onSettled([this, token = std::weak_ptr<const bool>(life), g = currentGeneration,
                                          promise](Status written) {
            if (!written && !token.expired()) connectionFailed(written.error(), g);
            promise.settle(std::move(written));
        });
        return rawWriteEnding(std::move(future));
    }
    // Whatever it is, the server may refuse it as it refuses a message of ours, or echo it.
    return rawWriteEnding(writeReleased(std::move(line), Lane::paced, [this] {
        echoes.untrackedLineWritten(model::OutgoingMessageEchoes::Untracked::typed, loop.now());
    }));
}

void IRCClient::sendTyping(ircext::TypingStatus state, const std::string& target) {
    if (!clientTagAllowed("typing") || !hasChannel()) return;
    std::function<void()> released;
    if (target.starts_with('#') || target.starts_with('&')) {
        auto* channel = membership(target);
        if (!channel || !channel->enabled || channel->status != MembershipStatus::joined) return;
        // A moderated channel refuses the notice as it refuses a message.
        released = [this] { echoes.untrackedLineWritten(model::OutgoingMessageEchoes::Untracked::notice, loop.now()); };
    } else if (!model::Validation::nickname(target) || isUs(target)) {
        return;
    }
    writeReleased("@+typing=" + std::string(ircext::typingStatusText(state)) + " TAGMSG " + target, Lane::immediate,
                  std::move(released))
        .onSettled([this, token = std::weak_ptr<const bool>(life), g = currentGeneration](Status written) {
            if (!token.expired() && !written) connectionFailed(written.error(), g);
        });
}

}  // namespace velkin::irc
