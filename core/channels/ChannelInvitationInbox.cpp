/*
 * Keeps the channel invitations one user has yet to answer, at most one per channel as the server
 * folds names, and converts them to and from JSON. `receive` adds an entry; it leaves again by
 * being dismissed, by the channel being joined, by running out, or by `reconcile` finding it a
 * duplicate. Nothing here watches the clock: expiry takes effect when `receive` or `prune` is
 * called with the current time, so callers should prune before they write the inbox out.
 */
#include "core/channels/ChannelInvitationInbox.h"

#include <algorithm>
#include <set>

#include "core/model/Validation.h"
#include "core/platform/Crypto.h"
#include "core/platform/JSON.h"
#include "core/platform/JSONWriter.h"

namespace velkin::channels {

namespace json = platform::json;
namespace bj = boost::json;

namespace {

// All five members must be strings; the first one missing or mistyped fails the whole invitation.
// The contents are not examined, but an unreadable expiry makes the next `prune` drop the entry.
Result<ChannelInvitation> invitationFromJSON(const bj::value& value) {
    auto reader = TRY(json::Reader::of(value));
    ChannelInvitation invitation;
    for (auto [key, field] : {std::pair{"id", &invitation.id}, {"channel", &invitation.channel},
                              {"invitedBy", &invitation.invitedBy}, {"receivedAt", &invitation.receivedAt},
                              {"expiresAt", &invitation.expiresAt}}) {
        auto text = TRY(reader.string(key));
        *field = std::move(text);
    }
    return invitation;
}

}  // namespace

Status ChannelInvitationInbox::receive(std::string_view channel, std::string_view invitedBy,
                                       model::IRCCaseMapping mapping, platform::WallTime now) {
    TRY(model::Validation::channel(channel));
    TRY(model::Validation::serverNickname(invitedBy));
    // Pruning comes before the checks below, so that an expired invitation neither blocks a new
    // one for its channel nor takes up a place.
    prune(now);
    auto folded = model::ircFold(channel, mapping);
    for (const auto& item : items)
        if (model::ircFold(item.channel, mapping) == folded) return {};
    // A full inbox drops the newcomer rather than an older entry, and still reports success;
    // errors are kept for invalid names.
    if (items.size() >= capacity) return {};
    items.push_back(ChannelInvitation{
        .id = platform::UUID::random().lowercase(),
        .channel = std::string(channel),
        .invitedBy = std::string(invitedBy),
        .receivedAt = platform::formatISO8601Seconds(now),
        .expiresAt = platform::formatISO8601Seconds(now + lifetime),
    });
    return {};
}

void ChannelInvitationInbox::prune(platform::WallTime now) {
    std::erase_if(items, [now](const ChannelInvitation& item) {
        auto expires = platform::parseMessageTime(item.expiresAt);
        // An entry goes at the very second it expires, and a time that cannot be parsed counts as
        // expired, so that no entry can stay for ever.
        return !expires || *expires <= now;
    });
}

void ChannelInvitationInbox::dismiss(std::string_view id) {
    std::erase_if(items, [id](const ChannelInvitation& item) { return item.id == id; });
}

void ChannelInvitationInbox::joined(std::string_view channel, model::IRCCaseMapping mapping) {
    // Entries hold the name as received and are folded at each comparison, so the connection's
    // current mapping applies even if another was in use when they arrived.
    auto folded = model::ircFold(channel, mapping);
    std::erase_if(items,
                  [&](const ChannelInvitation& item) { return model::ircFold(item.channel, mapping) == folded; });
}

// A change of mapping can make two channels one: "#a[" and "#a{" differ under ascii but are equal
// under rfc1459. The earliest entry of each channel is kept.
void ChannelInvitationInbox::reconcile(model::IRCCaseMapping mapping) {
    std::set<std::string> seen;
    std::erase_if(items, [&](const ChannelInvitation& item) {
        return !seen.insert(model::ircFold(item.channel, mapping)).second;
    });
}

void ChannelInvitation::write(json::Writer& out) const {
    out.beginObject();
    out.key("id");
    out.string(id);
    out.key("channel");
    out.string(channel);
    out.key("invitedBy");
    out.string(invitedBy);
    out.key("receivedAt");
    out.string(receivedAt);
    out.key("expiresAt");
    out.string(expiresAt);
    out.endObject();
}

void ChannelInvitationInbox::write(json::Writer& out) const {
    out.beginObject();
    out.key("items");
    out.beginArray();
    for (const auto& item : items) item.write(out);
    out.endArray();
    out.endObject();
}

Result<ChannelInvitationInbox> ChannelInvitationInbox::fromJSON(const bj::value& value) {
    auto reader = TRY(json::Reader::of(value));
    auto array = TRY(reader.array("items"));
    ChannelInvitationInbox inbox;
    inbox.items.reserve(array->size());
    for (const auto& element : *array) {
        // One malformed element fails the whole inbox; no partial inbox is returned.
        auto item = TRY(invitationFromJSON(element));
        inbox.items.push_back(std::move(item));
    }
    return inbox;
}

// Checks just that the three members are strings; ids and the action word are taken over
// unchecked, so the caller has to test them.
Result<ChannelInvitationResponseRequest> ChannelInvitationResponseRequest::fromJSON(const bj::value& value) {
    auto reader = TRY(json::Reader::of(value));
    ChannelInvitationResponseRequest request;
    for (auto [key, field] : {std::pair{"networkId", &request.networkId}, {"invitationId", &request.invitationId},
                              {"action", &request.action}}) {
        auto text = TRY(reader.string(key));
        *field = std::move(text);
    }
    return request;
}

}  // namespace velkin::channels
