#pragma once
// A slash command sent by a device (or run from a saved connect command) and its answer.

#include <optional>
#include <string>

#include "core/ircext/WhoisLookup.h"
#include "core/model/ChatMessage.h"
#include "core/platform/JSONFwd.h"
#include "core/service/BouncerState.h"

namespace velkin::service {

struct CommandRequest {
    std::string networkId;
    std::optional<std::string> conversationId;  // the conversation the user is looking at
    std::string clientId;                       // a UUID; either letter case
    std::string text;                           // the typed line, leading "/" included

    static Result<CommandRequest> fromJSON(const boost::json::value& value);
};

// Each part is filled only by the commands that produce it; raw lines answer nothing.
struct CommandResult {
    std::optional<BouncerState> state;
    std::optional<model::ChatMessage> message;
    std::optional<std::string> notice;
    std::optional<ircext::WhoisResult> whois;

    // The reply as compact JSON: state, message, notice and whois, absent parts left out.
    std::string serialized(platform::json::Slash slash) &&;
};

}  // namespace velkin::service
