/*
 * Reads the device bodies for joining, leaving, reordering and previewing into plain structs, and
 * writes the preview's answer. Each fromJSON opens a reader on the value and takes the fields in
 * turn; the first that fails ends the call with its error, so no half-filled request is returned.
 */
#include "core/channels/ChannelRequests.h"

#include "core/platform/JSON.h"
#include "core/platform/JSONWriter.h"

namespace velkin::channels {

namespace json = platform::json;
namespace bj = boost::json;

Result<JoinRequest> JoinRequest::fromJSON(const bj::value& value) {
    auto reader = TRY(json::Reader::of(value));
    auto networkId = TRY(reader.string("networkId"));
    auto channel = TRY(reader.string("channel"));
    auto password = TRY(reader.optionalString("password"));
    return JoinRequest{std::move(networkId), std::move(channel), std::move(password)};
}

Result<LeaveRequest> LeaveRequest::fromJSON(const bj::value& value) {
    auto reader = TRY(json::Reader::of(value));
    auto conversationId = TRY(reader.string("conversationId"));
    return LeaveRequest{std::move(conversationId)};
}

Result<ChannelReorderRequest> ChannelReorderRequest::fromJSON(const bj::value& value) {
    auto reader = TRY(json::Reader::of(value));
    auto networkId = TRY(reader.string("networkId"));
    auto channelId = TRY(reader.string("channelId"));
    // Checked on the raw object because the optional read below gives none for an explicit null,
    // which is a valid request here, and a missing key must not pass for one.
    if (!reader.raw().contains("beforeChannelId"))
        return APIError{400, "Specify a destination channel UUID or explicit null to move to the end."};
    auto before = TRY(reader.optionalString("beforeChannelId"));
    return ChannelReorderRequest{std::move(networkId), std::move(channelId), std::move(before)};
}

Result<ChannelPreviewRequest> ChannelPreviewRequest::fromJSON(const bj::value& value) {
    auto reader = TRY(json::Reader::of(value));
    auto networkId = TRY(reader.string("networkId"));
    auto conversationId = TRY(reader.string("conversationId"));
    auto text = TRY(reader.string("text"));
    return ChannelPreviewRequest{std::move(networkId), std::move(conversationId), std::move(text)};
}

// The formatting writes its own value, so it has to follow its key directly.
void ChannelPreview::write(platform::json::Writer& out) const {
    out.beginObject();
    out.key("formatting");
    formatting.write(out);
    out.endObject();
}

}  // namespace velkin::channels
