/*
 * Turns the state snapshot into JSON text, and holds the pieces that the sync reply shares with
 * it. Both `serialized` overloads lead to `write`, which reserves a buffer from an estimate and
 * then streams the fields through one writer, so the order of the calls is the order of the keys.
 * The overloads differ in how the member list gets in: copied from a snapshot that stays intact,
 * or moved out of one that is being given up.
 */
#include "core/service/BouncerState.h"

#include "core/platform/JSONWriter.h"

namespace velkin::service {

namespace json = platform::json;

void writeReadState(json::Writer& out, const store::ReadState& state) {
    out.beginObject();
    out.key("conversationId");
    out.string(state.conversationId);
    out.key("readThroughMessageId");
    out.integer(state.readThroughMessageId);
    out.key("latestMessageId");
    out.integerOrNull(state.latestMessageId);
    out.key("unreadCount");
    out.integer(state.unreadCount);
    out.key("mentionCount");
    out.integer(state.mentionCount);
    out.key("revision");
    out.integer(state.revision);
    // An absent notification count leaves its key out, whereas an absent `latestMessageId` is
    // written as null.
    if (state.notificationCount) {
        out.key("notificationCount");
        out.integer(*state.notificationCount);
    }
    if (state.notificationMentionCount) {
        out.key("notificationMentionCount");
        out.integer(*state.notificationMentionCount);
    }
    out.endObject();
}

std::size_t estimatedReplySize(const std::vector<NetworkState>* networks, std::size_t messages, std::size_t readStates,
                               const std::optional<channels::ChannelMembersJSON>& members) {
    // Typical sizes of each record, generous enough that a usual reply is written without
    // the buffer moving, plus the room the HTTP head takes in front of it.
    std::size_t size = 1024 + messages * 512 + readStates * 192 + (members ? members->text.size() : 0);
    // A null pointer means the reply carries no networks, so nothing is added for them.
    if (networks) {
        for (const auto& network : *networks)
            size += 1024 + network.channels.size() * 192 + network.directMessages.size() * 96;
    }
    // One sixteenth is added as slack. With 100 messages, 20 read states, no members and one
    // network of 10 channels and 5 private conversations, the sum is 56064 + 3424 = 59488, and the
    // result 63206. A low estimate costs a reallocation, not correctness.
    return size + size / 16;
}

void writeSelection(json::Writer& out, const std::optional<channels::ChannelMembersJSON>& members,
                    const std::optional<std::vector<ircext::UserProfile>>& profiles,
                    const std::optional<ircext::ConversationTyping>& typing, std::string* takenMembers) {
    if (members) {
        out.key("members");
        // Either way the list is already JSON and goes in as it stands. `takenMembers` must point
        // to the text of `members`, which no longer holds the list afterwards.
        if (takenMembers)
            out.adopt(std::move(*takenMembers));
        else
            out.raw(members->text);
    }
    if (profiles) {
        out.key("profiles");
        out.beginArray();
        for (const auto& profile : *profiles) profile.write(out);
        out.endArray();
    }
    if (typing) {
        out.key("typing");
        typing->write(out);
    }
}

std::string BouncerState::serialized(json::Slash slash) const& { return write(slash, nullptr); }

// `write` is const, so this pointer is what lets it empty the member list. The snapshot should not
// be serialized again afterwards.
std::string BouncerState::serialized(json::Slash slash) && {
    return write(slash, members ? &members->text : nullptr);
}

std::string BouncerState::write(json::Slash slash, std::string* takenMembers) const {
    std::string text;
    // A member list taken over brings its own buffer, which the reply's text moves into.
    text.reserve(estimatedReplySize(&networks, messages.size(), readStates.size(),
                                    takenMembers ? std::nullopt : members));
    json::Writer out(text, slash);
    out.beginObject();
    out.key("apiVersion");
    out.integer(apiVersion);
    out.key("networks");
    out.beginArray();
    for (const auto& network : networks) network.write(out);
    out.endArray();
    out.key("conversationId");
    out.stringOrNull(conversationId);
    out.key("messages");
    out.beginArray();
    for (const auto& message : messages) message.write(out);
    out.endArray();
    out.key("readStates");
    out.beginArray();
    for (const auto& state : readStates) writeReadState(out, state);
    out.endArray();
    if (createdNetworkId) {
        out.key("createdNetworkId");
        out.string(*createdNetworkId);
    }
    writeSelection(out, members, profiles, typing, takenMembers);
    if (historyRevision) {
        out.key("historyRevision");
        out.string(*historyRevision);
    }
    out.endObject();
    return text;
}

}  // namespace velkin::service
