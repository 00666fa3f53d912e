#pragma once
// A device's action on a channel, and the shared channel-key, topic and JOIN-line rules
// that the join road, the slash commands and the topic preview apply too.
//
// Turning a request into its line needs the channel's modes, rights and roster, which live
// in the channels folder above this one: `operation` and `Operation::confirms` are declared
// here, with those types only named, and defined in core/channels/ChannelManagementOperation.cpp.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/model/IRCCaseMapping.h"
#include "core/platform/APIError.h"
#include "core/platform/JSONFwd.h"

namespace velkin::channels {
struct ChannelModeState;
struct ChannelManagement;
struct ChannelMember;
struct IRCMemberFeatures;
}  // namespace velkin::channels

namespace velkin::model {

struct IRCMessage;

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

    // The one line an action sends and what a later server line must show to confirm it.
    struct Operation {
        std::string line;     // without CR LF
        std::string command;  // "TOPIC", "INVITE", "KICK" or "MODE"
        std::optional<char> mode;
        std::optional<bool> adding;
        std::optional<std::string> argument;  // what the confirmation must echo
        std::optional<std::string> secret;    // the key a key change carries

        // Whether `message` is the server's confirmation of this operation on `channel`,
        // for our nickname `nick`. `features` reads the mode string of a MODE echo;
        // `topicLength` and `keyLength` are the server's advertised cuts (none: no cut).
        bool confirms(const IRCMessage& message, std::string_view channel, std::string_view nick,
                      IRCCaseMapping mapping, const channels::IRCMemberFeatures& features,
                      std::optional<std::size_t> topicLength = std::nullopt,
                      std::optional<std::size_t> keyLength = std::nullopt) const;
    };

    // Unknown keys are ignored; a null optional counts as absent.
    static Result<ChannelManagementRequest> fromJSON(const boost::json::value& value);

    // The operation for this request on a joined channel, checked against its modes, our
    // rights and the roster's rows (empty when the roster is not available).
    Result<Operation> operation(std::string_view channel, const channels::ChannelModeState& state,
                                const channels::ChannelManagement& management,
                                const std::vector<channels::ChannelMember>& members, IRCCaseMapping mapping) const;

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
