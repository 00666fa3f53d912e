#pragma once
// The line a device's channel action sends and the server echo that confirms it. The
// request itself is vocabulary (model); turning it into a line needs the channel's modes,
// our rights and its roster, which live here.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/model/ChannelManagementRequest.h"
#include "core/model/IRCCaseMapping.h"
#include "core/platform/APIError.h"

namespace velkin::model {
struct IRCMessage;
}  // namespace velkin::model

namespace velkin::channels {

struct ChannelManagement;
struct ChannelMember;
struct ChannelModeState;
struct IRCMemberFeatures;

struct ChannelManagementOperation {
    std::string line;     // without CR LF
    std::string command;  // "TOPIC", "INVITE", "KICK" or "MODE"
    std::optional<char> mode;
    std::optional<bool> adding;
    std::optional<std::string> argument;  // what the confirmation must echo
    std::optional<std::string> secret;    // the key a key change carries

    // The operation for `request` on a joined channel, checked against its modes, our
    // rights and the roster's rows (empty when the roster is not available).
    static Result<ChannelManagementOperation> of(const model::ChannelManagementRequest& request,
                                                 std::string_view channel, const ChannelModeState& state,
                                                 const ChannelManagement& management,
                                                 const std::vector<ChannelMember>& members,
                                                 model::IRCCaseMapping mapping);

    // Whether `message` is the server's confirmation of this operation on `channel`, for our
    // nickname `nick`. `features` reads the mode string of a MODE echo; `topicLength` and
    // `keyLength` are the server's advertised cuts (none: no cut).
    bool confirms(const model::IRCMessage& message, std::string_view channel, std::string_view nick,
                  model::IRCCaseMapping mapping, const IRCMemberFeatures& features,
                  std::optional<std::size_t> topicLength = std::nullopt,
                  std::optional<std::size_t> keyLength = std::nullopt) const;
};

}  // namespace velkin::channels
