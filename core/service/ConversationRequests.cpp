#include "core/service/ConversationRequests.h"

#include "core/platform/JSON.h"

namespace velkin::service {

namespace bj = boost::json;
namespace json = platform::json;

namespace {

Result<model::IgnoreAction> readIgnoreAction(const json::Reader& reader) {
    auto text = reader.string("action");
    if (!text) return text.error();
    auto action = model::ignoreActionFromString(*text);
    if (!action) return json::decodeError("action", "is not one of \"hide\" or \"silence\"");
    return *action;
}

// The two ids every request of this file starts with; the second key varies.
Result<std::pair<std::string, std::string>> readIdPair(const json::Reader& reader, std::string_view second) {
    auto networkId = reader.string("networkId");
    if (!networkId) return networkId.error();
    auto other = reader.string(second);
    if (!other) return other.error();
    return std::pair{std::move(*networkId), std::move(*other)};
}

}  // namespace

Result<IgnoreRuleRequest> IgnoreRuleRequest::fromJSON(const bj::value& value) {
    auto reader = json::Reader::of(value);
    if (!reader) return reader.error();
    auto networkId = reader->string("networkId");
    if (!networkId) return networkId.error();
    auto kindText = reader->string("kind");
    if (!kindText) return kindText.error();
    auto kind = model::ignoreKindFromString(*kindText);
    if (!kind) return json::decodeError("kind", "is not one of \"account\", \"hostmask\" or \"nickname\"");
    auto pattern = reader->string("pattern");
    if (!pattern) return pattern.error();
    auto action = readIgnoreAction(*reader);
    if (!action) return action.error();
    return IgnoreRuleRequest{std::move(*networkId), *kind, std::move(*pattern), *action};
}

Result<IgnoreActionRequest> IgnoreActionRequest::fromJSON(const bj::value& value) {
    auto reader = json::Reader::of(value);
    if (!reader) return reader.error();
    auto ids = readIdPair(*reader, "ruleId");
    if (!ids) return ids.error();
    auto action = readIgnoreAction(*reader);
    if (!action) return action.error();
    return IgnoreActionRequest{std::move(ids->first), std::move(ids->second), *action};
}

Result<IgnoreRemoveRequest> IgnoreRemoveRequest::fromJSON(const bj::value& value) {
    auto reader = json::Reader::of(value);
    if (!reader) return reader.error();
    auto ids = readIdPair(*reader, "ruleId");
    if (!ids) return ids.error();
    return IgnoreRemoveRequest{std::move(ids->first), std::move(ids->second)};
}

Result<CloseConversationRequest> CloseConversationRequest::fromJSON(const bj::value& value) {
    auto reader = json::Reader::of(value);
    if (!reader) return reader.error();
    auto ids = readIdPair(*reader, "conversationId");
    if (!ids) return ids.error();
    return CloseConversationRequest{std::move(ids->first), std::move(ids->second)};
}

}  // namespace velkin::service
