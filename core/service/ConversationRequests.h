#pragma once
// The device requests that change who is heard on a network and which conversations it
// keeps: ignore rules and closing a conversation. Only ever read.

#include <string>

#include "core/model/IgnoreRule.h"
#include "core/platform/APIError.h"
#include "core/platform/JSONFwd.h"

namespace velkin::service {

// Every key is required; a kind or action outside the known texts does not read.
struct IgnoreRuleRequest {
    std::string networkId;
    model::IgnoreKind kind = model::IgnoreKind::nickname;
    std::string pattern;
    model::IgnoreAction action = model::IgnoreAction::hide;

    static Result<IgnoreRuleRequest> fromJSON(const boost::json::value& value);
};

struct IgnoreActionRequest {
    std::string networkId;
    std::string ruleId;
    model::IgnoreAction action = model::IgnoreAction::hide;

    static Result<IgnoreActionRequest> fromJSON(const boost::json::value& value);
};

struct IgnoreRemoveRequest {
    std::string networkId;
    std::string ruleId;

    static Result<IgnoreRemoveRequest> fromJSON(const boost::json::value& value);
};

// Removes a channel or private conversation, with its history, for good.
struct CloseConversationRequest {
    std::string networkId;
    std::string conversationId;

    static Result<CloseConversationRequest> fromJSON(const boost::json::value& value);
};

}  // namespace velkin::service
