/*
 * Turns device JSON into the typed requests for ignore rules and for closing a conversation. Each
 * reader wraps the value, takes its keys in a fixed order and returns at the first failure, so a
 * request with several bad keys reports just the first. Ids and patterns pass through as plain
 * text; whether they name anything is not decided here.
 */
#include "core/service/ConversationRequests.h"

#include "core/platform/JSON.h"

namespace velkin::service {

namespace bj = boost::json;
namespace json = platform::json;

namespace {

// Two failures are possible: the key cannot be read as a string, or its text is no known action.
// The second is reported against `action` as well, so the device learns which key to correct.
Result<model::IgnoreAction> readIgnoreAction(const json::Reader& reader) {
    auto text = TRY(reader.string("action"));
    auto action = model::ignoreActionFromString(text);
    if (!action) return json::decodeError("action", "is not one of \"hide\" or \"silence\"");
    return *action;
}

// The two ids every request of this file starts with; the second key varies.
Result<std::pair<std::string, std::string>> readIdPair(const json::Reader& reader, std::string_view second) {
    auto networkId = TRY(reader.string("networkId"));
    auto other = TRY(reader.string(second));
    return std::pair{std::move(networkId), std::move(other)};
}

}  // namespace

Result<IgnoreRuleRequest> IgnoreRuleRequest::fromJSON(const bj::value& value) {
    auto reader = TRY(json::Reader::of(value));
    // The kind is settled before `pattern` is read, so an unknown kind is refused even when the
    // pattern is missing too.
    auto networkId = TRY(reader.string("networkId"));
    auto kindText = TRY(reader.string("kind"));
    auto kind = model::ignoreKindFromString(kindText);
    if (!kind) return json::decodeError("kind", "is not one of \"account\", \"hostmask\" or \"nickname\"");
    auto pattern = TRY(reader.string("pattern"));
    auto action = TRY(readIgnoreAction(reader));
    return IgnoreRuleRequest{std::move(networkId), *kind, std::move(pattern), action};
}

Result<IgnoreActionRequest> IgnoreActionRequest::fromJSON(const bj::value& value) {
    auto reader = TRY(json::Reader::of(value));
    // `first` is the network id and `second` the id read under the key passed here.
    auto ids = TRY(readIdPair(reader, "ruleId"));
    auto action = TRY(readIgnoreAction(reader));
    return IgnoreActionRequest{std::move(ids.first), std::move(ids.second), action};
}

Result<IgnoreRemoveRequest> IgnoreRemoveRequest::fromJSON(const bj::value& value) {
    auto reader = TRY(json::Reader::of(value));
    auto ids = TRY(readIdPair(reader, "ruleId"));
    return IgnoreRemoveRequest{std::move(ids.first), std::move(ids.second)};
}

Result<CloseConversationRequest> CloseConversationRequest::fromJSON(const bj::value& value) {
    auto reader = TRY(json::Reader::of(value));
    auto ids = TRY(readIdPair(reader, "conversationId"));
    return CloseConversationRequest{std::move(ids.first), std::move(ids.second)};
}

}  // namespace velkin::service
