#include "core/channels/ChannelInvitationInbox.h"

#include "core/platform/JSON.h"

namespace velkin::channels {

namespace json = platform::json;
namespace bj = boost::json;

namespace {

Result<ChannelInvitation> invitationFromJSON(const bj::value& value) {
    auto reader = json::Reader::of(value);
    if (!reader) return reader.error();
    ChannelInvitation invitation;
    for (auto [key, field] : {std::pair{"id", &invitation.id}, {"channel", &invitation.channel},
                              {"invitedBy", &invitation.invitedBy}, {"receivedAt", &invitation.receivedAt},
                              {"expiresAt", &invitation.expiresAt}}) {
        auto text = reader->string(key);
        if (!text) return text.error();
        *field = std::move(*text);
    }
    return invitation;
}

}  // namespace

bj::value ChannelInvitationInbox::toJSON() const {
    bj::array array;
    for (const auto& item : items) {
        bj::object object;
        object["id"] = item.id;
        object["channel"] = item.channel;
        object["invitedBy"] = item.invitedBy;
        object["receivedAt"] = item.receivedAt;
        object["expiresAt"] = item.expiresAt;
        array.push_back(std::move(object));
    }
    bj::object inbox;
    inbox["items"] = std::move(array);
    return inbox;
}

Result<ChannelInvitationInbox> ChannelInvitationInbox::fromJSON(const bj::value& value) {
    auto reader = json::Reader::of(value);
    if (!reader) return reader.error();
    auto array = reader->array("items");
    if (!array) return array.error();
    ChannelInvitationInbox inbox;
    inbox.items.reserve((*array)->size());
    for (const auto& element : **array) {
        auto item = invitationFromJSON(element);
        if (!item) return item.error();
        inbox.items.push_back(std::move(*item));
    }
    return inbox;
}

}  // namespace velkin::channels
