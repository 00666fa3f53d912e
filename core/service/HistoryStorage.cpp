#include "core/service/HistoryStorage.h"

#include <boost/json.hpp>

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

}  // namespace velkin::service
