#pragma once
// A device's action on a channel, and the shared channel-key, topic and JOIN-line rules
// that the join road, the slash commands and the topic preview apply too.
//
// Turning a request into its line needs the channel's modes, rights and roster: that is
// `channels::ChannelManagementOperation`, in the folder above this one.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/model/IRCCaseMapping.h"
#include "core/platform/APIError.h"
#include "core/platform/JSONFwd.h"

namespace velkin::model {

struct ChannelManagementRequest {
    std::string networkId;
    std::string conversationId;  // the saved channel's id
    std::string action;
    std::optional<std::string> text;  // topic, key or kick reason
    std::optional<bool> enabled;
    std::optional<std::int64_t> limit;
    std::optional<std::string> nickname;
    std::optional<std::string> mask;
    std::optional<std::string> mode;  // the rank letter of "rank"

    // Unknown keys are ignored; a null optional counts as absent.
    static Result<ChannelManagementRequest> fromJSON(const boost::json::value& value);

    // A channel key (password) of 1–128 bytes without spaces, controls, commas or colons.
    static Status key(std::string_view key);

    // A topic text that fits "TOPIC <channel> :<text>" in one line, without NUL or breaks.
    static Status topic(std::string_view text, std::string_view channel);

    // "JOIN <channel>", or "JOIN <channel> :<key>", without CR LF. A saved key is checked
    // again here because it may predate the key rule or come from the server.
    static Result<std::string> joinLine(std::string_view channel, const std::optional<std::string>& key);

    // A ban mask of the form nick!user@host with every part present, at most 200 bytes,
    // without white space, controls, commas or colons, and not the mask of everyone.
    // (The rule of the ban mask; named apart from the `mask` field.)
    static Status banMask(std::string_view mask);

    // Whether `line` plus CR LF fits the 512 bytes of one IRC line.
    static bool fitsLine(std::string_view line);
};

}  // namespace velkin::model
