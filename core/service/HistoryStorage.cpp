#include "core/service/HistoryStorage.h"

#include <boost/json.hpp>

#include "core/platform/Crypto.h"
#include "core/platform/JSON.h"

namespace velkin::service {

namespace bj = boost::json;

namespace {

bj::value storageConversationJSON(const HistoryStorageConversation& conversation) {
    bj::object object;
    object["canClear"] = conversation.canClear;
    object["conversationId"] = conversation.conversationId;
    object["name"] = conversation.name;
    object["kind"] = conversation.kind;
    object["messageCount"] = conversation.messageCount;
    object["estimatedContentBytes"] = conversation.estimatedContentBytes;
    return object;
}

bj::value storageNetworkJSON(const HistoryStorageNetwork& network) {
    bj::object object;
    object["networkId"] = network.networkId;
    object["name"] = network.name;
    object["messageCount"] = network.messageCount;
    object["estimatedContentBytes"] = network.estimatedContentBytes;
    bj::array conversations;
    for (const auto& conversation : network.conversations)
        conversations.push_back(storageConversationJSON(conversation));
    object["conversations"] = std::move(conversations);
    return object;
}

}  // namespace

bj::value HistoryStorageStatus::toJSON() const {
    bj::object object;
    object["apiVersion"] = apiVersion;
    object["retentionDays"] = retentionDays ? bj::value(*retentionDays) : bj::value(nullptr);
    object["historyRevision"] = historyRevision;
    object["legacyRetentionStartsAt"] =
        legacyRetentionStartsAt ? bj::value(*legacyRetentionStartsAt) : bj::value(nullptr);
    object["databaseBytes"] = databaseBytes;
    object["reusableBytes"] = reusableBytes;
    object["estimatedContentBytes"] = estimatedContentBytes;
    object["messageCount"] = messageCount;
    object["canManage"] = canManage;
    bj::array rows;
    for (const auto& network : networks) rows.push_back(storageNetworkJSON(network));
    object["networks"] = std::move(rows);
    return object;
}

Result<HistoryStoragePreviewRequest> HistoryStoragePreviewRequest::fromJSON(const bj::value& value) {
    auto reader = TRY(platform::json::Reader::of(value));
    HistoryStoragePreviewRequest request;
    request.changesRetention = value.as_object().contains("retentionDays");
    auto days = TRY(reader.optionalInt64("retentionDays"));
    auto conversationId = TRY(reader.optionalString("conversationId"));
    const APIError invalidForm{
        400, "Specify one conversation or a retention period of 30, 90, 365 days, or null for forever."};
    if (!conversationId) {
        if (!request.changesRetention || (days && days != 30 && days != 90 && days != 365)) return invalidForm;
        if (days) request.retentionDays = static_cast<int>(*days);
        return request;
    }
    if (request.changesRetention) return invalidForm;
    auto uuid = platform::UUID::parse(*conversationId);
    if (!uuid || uuid->lowercase() != *conversationId) return APIError{400, "Specify a saved conversation UUID."};
    request.conversationId = std::move(conversationId);
    return request;
}

bj::value HistoryStoragePreview::toJSON() const {
    auto optionalText = [](const std::optional<std::string>& text) { return text ? bj::value(*text) : bj::value(); };
    bj::object object;
    object["apiVersion"] = apiVersion;
    object["previewId"] = previewId;
    object["conversationId"] = optionalText(conversationId);
    object["retentionDays"] = retentionDays ? bj::value(*retentionDays) : bj::value();
    object["cutoff"] = optionalText(cutoff);
    object["throughMessageId"] = throughMessageId;
    object["messageCount"] = messageCount;
    object["expiresAt"] = expiresAt;
    return object;
}

Result<HistoryStorageApplyRequest> HistoryStorageApplyRequest::fromJSON(const bj::value& value) {
    auto reader = TRY(platform::json::Reader::of(value));
    auto previewId = TRY(reader.string("previewId"));
    return HistoryStorageApplyRequest{std::move(previewId)};
}

}  // namespace velkin::service
