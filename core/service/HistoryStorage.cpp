/*
 * Writes the storage report and the clean-up preview as JSON, and reads the requests that ask for
 * a preview and then apply it. The report nests conversations in networks, with totals written as
 * the structs hold them and not added up here. A clean-up takes two steps: the preview request
 * says what to remove, the preview carries a previewId, and the apply request sends back that id
 * alone.
 */
#include "core/service/HistoryStorage.h"

#include <boost/json.hpp>

#include "core/platform/Crypto.h"
#include "core/platform/JSON.h"
#include "core/platform/JSONWriter.h"

namespace velkin::service {

namespace bj = boost::json;
namespace json = platform::json;

namespace {

void writeStorageConversation(json::Writer& out, const HistoryStorageConversation& conversation) {
    out.beginObject();
    out.key("canClear");
    out.boolean(conversation.canClear);
    out.key("conversationId");
    out.string(conversation.conversationId);
    out.key("name");
    out.string(conversation.name);
    out.key("kind");
    out.string(conversation.kind);
    out.key("messageCount");
    out.integer(conversation.messageCount);
    out.key("estimatedContentBytes");
    out.integer(conversation.estimatedContentBytes);
    out.endObject();
}

void writeStorageNetwork(json::Writer& out, const HistoryStorageNetwork& network) {
    out.beginObject();
    out.key("networkId");
    out.string(network.networkId);
    out.key("name");
    out.string(network.name);
    out.key("messageCount");
    out.integer(network.messageCount);
    out.key("estimatedContentBytes");
    out.integer(network.estimatedContentBytes);
    out.key("conversations");
    out.beginArray();
    for (const auto& conversation : network.conversations) writeStorageConversation(out, conversation);
    out.endArray();
    out.endObject();
}

}  // namespace

void HistoryStorageStatus::write(json::Writer& out) const {
    out.beginObject();
    out.key("apiVersion");
    out.integer(apiVersion);
    out.key("retentionDays");
    out.integerOrNull(retentionDays);
    out.key("historyRevision");
    out.string(historyRevision);
    out.key("legacyRetentionStartsAt");
    out.stringOrNull(legacyRetentionStartsAt);
    out.key("databaseBytes");
    out.integer(databaseBytes);
    out.key("reusableBytes");
    out.integer(reusableBytes);
    out.key("estimatedContentBytes");
    out.integer(estimatedContentBytes);
    out.key("messageCount");
    out.integer(messageCount);
    out.key("canManage");
    out.boolean(canManage);
    out.key("networks");
    out.beginArray();
    for (const auto& network : networks) writeStorageNetwork(out, network);
    out.endArray();
    out.endObject();
}

Result<HistoryStoragePreviewRequest> HistoryStoragePreviewRequest::fromJSON(const bj::value& value) {
    auto reader = TRY(platform::json::Reader::of(value));
    HistoryStoragePreviewRequest request;
    // Asked of the raw object because an empty optional cannot tell a missing key from null, and
    // the two differ: null asks to keep history forever, a missing key asks for no retention
    // change. as_object throws on a non-object, so Reader::of has to come first.
    request.changesRetention = value.as_object().contains("retentionDays");
    auto days = TRY(reader.optionalInt64("retentionDays"));
    auto conversationId = TRY(reader.optionalString("conversationId"));
    const APIError invalidForm{
        400, "Specify one conversation or a retention period of 30, 90, 365 days, or null for forever."};
    if (!conversationId) {
        // With 90 the request holds 90. With null, days is empty and retentionDays stays empty,
        // meaning forever. 45, or a body with neither key, is refused. The cast to int cannot
        // overflow, since nothing above 365 gets that far.
        if (!request.changesRetention || (days && days != 30 && days != 90 && days != 365)) return invalidForm;
        if (days) request.retentionDays = static_cast<int>(*days);
        return request;
    }
    // Even a null retentionDays beside a conversation id is refused, so an accepted request asks
    // for one change.
    if (request.changesRetention) return invalidForm;
    auto uuid = platform::UUID::parse(*conversationId);
    // An id with upper-case hex digits differs from its lowercase form and is refused, so the id
    // kept is byte for byte the canonical one.
    if (!uuid || uuid->lowercase() != *conversationId) return APIError{400, "Specify a saved conversation UUID."};
    request.conversationId = std::move(conversationId);
    return request;
}

void HistoryStoragePreview::write(json::Writer& out) const {
    out.beginObject();
    out.key("apiVersion");
    out.integer(apiVersion);
    out.key("previewId");
    out.string(previewId);
    out.key("conversationId");
    out.stringOrNull(conversationId);
    out.key("retentionDays");
    out.integerOrNull(retentionDays);
    out.key("cutoff");
    out.stringOrNull(cutoff);
    out.key("throughMessageId");
    out.integer(throughMessageId);
    out.key("messageCount");
    out.integer(messageCount);
    out.key("expiresAt");
    out.string(expiresAt);
    out.endObject();
}

Result<HistoryStorageApplyRequest> HistoryStorageApplyRequest::fromJSON(const bj::value& value) {
    auto reader = TRY(platform::json::Reader::of(value));
    auto previewId = TRY(reader.string("previewId"));
    return HistoryStorageApplyRequest{std::move(previewId)};
}

}  // namespace velkin::service
