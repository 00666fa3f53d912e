#include "core/channels/ChannelRequests.h"

#include "core/platform/JSON.h"

namespace velkin::channels {

namespace json = platform::json;
namespace bj = boost::json;

Result<JoinRequest> JoinRequest::fromJSON(const bj::value& value) {
    auto reader = json::Reader::of(value);
    if (!reader) return reader.error();
    auto networkId = reader->string("networkId");
    if (!networkId) return networkId.error();
    auto channel = reader->string("channel");
    if (!channel) return channel.error();
    auto password = reader->optionalString("password");
    if (!password) return password.error();
    return JoinRequest{std::move(*networkId), std::move(*channel), std::move(*password)};
}

Result<LeaveRequest> LeaveRequest::fromJSON(const bj::value& value) {
    auto reader = json::Reader::of(value);
    if (!reader) return reader.error();
    auto conversationId = reader->string("conversationId");
    if (!conversationId) return conversationId.error();
    return LeaveRequest{std::move(*conversationId)};
}

Result<ChannelReorderRequest> ChannelReorderRequest::fromJSON(const bj::value& value) {
    auto reader = json::Reader::of(value);
    if (!reader) return reader.error();
    auto networkId = reader->string("networkId");
    if (!networkId) return networkId.error();
    auto channelId = reader->string("channelId");
    if (!channelId) return channelId.error();
    if (!reader->raw().contains("beforeChannelId"))
        return APIError{400, "Specify a destination channel UUID or explicit null to move to the end."};
    auto before = reader->optionalString("beforeChannelId");
    if (!before) return before.error();
    return ChannelReorderRequest{std::move(*networkId), std::move(*channelId), std::move(*before)};
}

Result<ChannelPreviewRequest> ChannelPreviewRequest::fromJSON(const bj::value& value) {
    auto reader = json::Reader::of(value);
    if (!reader) return reader.error();
    auto networkId = reader->string("networkId");
    if (!networkId) return networkId.error();
    auto conversationId = reader->string("conversationId");
    if (!conversationId) return conversationId.error();
    auto text = reader->string("text");
    if (!text) return text.error();
    return ChannelPreviewRequest{std::move(*networkId), std::move(*conversationId), std::move(*text)};
}

bj::value ChannelPreview::toJSON() const { return bj::object{{"formatting", formatting.toJSON()}}; }

}  // namespace velkin::channels
