#pragma once
// Idempotency receipts of device commands, kept so that a repeated command is answered
// with what the first one produced instead of acting twice.

#include <optional>
#include <string>

#include "core/model/IRCCaseMapping.h"

namespace velkin::store {

// A device's channel-close command.
struct CloseCommandReceipt {
    std::string clientId;
    std::string networkId;
    std::optional<std::string> conversationId;  // the conversation it was issued in, if any
    std::string text;                           // the command text
    std::string targetId;                       // the channel that was closed

    bool operator==(const CloseCommandReceipt&) const = default;
};

// A device's direct-message command. When its conversation is erased the receipt stays
// (the clientId stays spent) with `recipient` and `text` blanked and `mapping` ascii.
struct DirectCommandReceipt {
    std::string clientId;
    std::string networkId;
    std::string recipient;
    model::IRCCaseMapping mapping = model::IRCCaseMapping::rfc1459;
    std::string text;
    std::string conversationId;

    bool operator==(const DirectCommandReceipt&) const = default;
};

}  // namespace velkin::store
