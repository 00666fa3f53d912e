// Dispatcher steps for what a joined channel is like rather than who is in it: its topic
// (the 331, 332 and 333 replies after our join and live TOPIC lines), its modes (the 324
// reply to the MODE query made at our join, with the 329 that follows it, and live MODE
// lines), the channel key those modes reveal, and the management view built from them.

#include <span>
#include <string>

#include "core/irc/IRCChannelMembership.h"
#include "core/irc/IRCClient.h"
#include "core/irc/IRCServerTime.h"

namespace velkin::irc {

namespace {

const std::string modeReplyNotStoredText = "Cannot persist channel mode response.";

// A key is a secret: a mode line that sets one shows none of its arguments.
std::string modeArguments(std::string_view modes, std::span<const std::string> arguments) {
    if (modes.find('k') != std::string_view::npos) return " [parameters hidden]";
    std::string text;
    for (const auto& argument : arguments) text += " " + argument;
    return text;
}

bool isServerSource(const model::IRCMessage& message) {
    return message.prefix && message.prefix->find_first_of("!@") == std::string::npos;
}

}  // namespace

channels::ChannelManagement IRCClient::management(const IRCChannelMembership& membership) const {
    const bool joined = isEnabled && isRegistered && membership.status == MembershipStatus::joined;
    return membership.modes.presentation(joined, membership.roster.prefixes(currentNick), memberFeatures);
}

bool IRCClient::managementChanged(IRCChannelMembership& membership) {
    const std::string id = membership.id;
    const auto view = management(membership);
    return reports.survived(
        [&](IRCClientEvents& e) { e.managementChanged({.conversationId = id, .management = view}); });
}

bool IRCClient::topicChanged(std::int64_t g, IRCChannelMembership& membership) {
    const std::string id = membership.id;
    const auto status = membership.status;
    const auto topic = membership.topic.value;
    return reports.reported(g, [&](IRCClientEvents& e) {
        e.membership({.conversationId = id, .status = status, .error = std::nullopt, .topic = topic});
    });
}

void IRCClient::topicReply(const model::IRCMessage& message, std::int64_t g) {
    const auto& p = message.parameters;
    if (p.size() < 2) return;
    auto* found = joinedMembership(p[1]);
    if (!found) return;
    auto channel = channelMemberships.shared(found);
    bool changed = false;
    if (message.command == "331")
        changed = channel->topic.noTopic();
    else if (message.command == "332" && p.size() >= 3)
        changed = channel->topic.initialText(p[2]);
    else if (message.command == "333" && p.size() >= 4)
        changed = channel->topic.metadata(p[2], p[3]);
    if (changed) (void)topicChanged(g, *channel);
}

void IRCClient::topicLine(const model::IRCMessage& message, std::int64_t g) {
    auto about = userChannelLine(message);
    if (!about) return;
    const auto& p = message.parameters;
    const std::string& senderName = about->sender;
    const auto& channel = about->channel;
    const std::string& text = p[1];
    const std::string line =
        text.empty() ? senderName + " cleared the topic" : senderName + " changed the topic to: " + text;
    if (!activity(message, *channel, senderName, line, g)) return;

    // Only the server says when; the arrival time would claim a precision nobody gave.
    std::optional<std::string> setAt;
    if (auto tagged = taggedTime(message)) setAt = timestamp(*tagged);
    if (channel->topic.live(text, message.prefix, std::move(setAt))) (void)topicChanged(g, *channel);
}

void IRCClient::modeLine(const model::IRCMessage& message, std::int64_t g) {
    auto about = userChannelLine(message);
    if (!about) return;
    const auto& p = message.parameters;
    const std::string& senderName = about->sender;
    const auto& channel = about->channel;
    const std::string& modes = p[1];
    const std::span<const std::string> arguments(p.begin() + 2, p.end());

    if (!activity(message, *channel, senderName, senderName + " set mode " + modes + modeArguments(modes, arguments),
                  g))
        return;
    auto changes = memberFeatures.changes(modes, arguments);
    revealEchoedKey(message, changes);
    channel->modes.receive(changes, false, true);
    channelMemberships.noteKeys(*channel);
    invalidateAccessLists(*channel, modes);
    if (!rememberChannelKey(*channel, changes, false) || !current(g)) return;
    if (!managementChanged(*channel) || !current(g)) return;

    bool changed = false;
    for (const auto& change : memberFeatures.memberChanges(modes, arguments))
        changed = channel->roster.mode(change) || changed;
    // Our own rank may be among them: the roster report carries the management view again.
    if (changed) (void)rosterChanged(g, *channel);
}

void IRCClient::channelModeReply(const model::IRCMessage& message, std::int64_t g) {
    const auto& p = message.parameters;
    if (!isRegistered || p.size() < 3 || !isServerSource(message) || !isUs(p[0])) return;
    const std::span<const std::string> arguments(p.begin() + 3, p.end());
    if (auto* found = joinedMembership(p[1])) {
        auto channel = channelMemberships.shared(found);
        const bool awaited = std::exchange(channel->initialModesPending, false);
        const auto snapshot = memberFeatures.channelModeSnapshot(p[2], arguments);
        const bool knownBefore = channel->modes.known;
        channel->modes.receive(snapshot.changes, true, snapshot.complete);
        channelMemberships.noteKeys(*channel);
        // Once known, only live MODE lines move the key; a later snapshot is only shown.
        if (!knownBefore && (!rememberChannelKey(*channel, snapshot.changes, snapshot.complete) || !current(g)))
            return;
        if (!managementChanged(*channel) || !current(g)) return;
        // The reply to the MODE query sent at our join only fills the channel's state.
        if (awaited) return;
    }
    const std::string text = redacted("324: " + p[1] + " " + p[2] + modeArguments(p[2], arguments));
    const std::string time = timestamp(lineTime(message));
    const std::string sender = *message.prefix;
    (void)reports.stored(
        g, [&](IRCClientEvents& e) { return e.serverLine({.sender = sender, .text = text, .time = time}); },
        modeReplyNotStoredText);
}

// Servers follow a channel's mode reply with its creation time (329). For a channel we are
// in, it is part of the reply to the MODE query of our join and tells nothing we keep; shown,
// it would add a status line per channel at every reconnect.
bool IRCClient::joinedChannelCreationTime(const model::IRCMessage& message) {
    const auto& p = message.parameters;
    return isRegistered && p.size() >= 3 && isServerSource(message) && isUs(p[0]) && joinedMembership(p[1]);
}

}  // namespace velkin::irc
