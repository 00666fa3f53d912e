#pragma once
// What a connection's server said about itself in its ISUPPORT (005) lines: the client
// tags it denies, its case mapping and its channel member and mode features.
//
// A plain value the IRC client holds per connection; a new connection attempt starts from
// a fresh one. Servers send ISUPPORT in several lines; each token of a later line adds to
// or replaces what earlier lines said. Nothing here fails: tokens that are unknown or
// malformed leave the value as it was. Reporting the changes (typing support, case mapping,
// rosters, MONITOR, aliases) is the dispatcher's job.

#include <set>
#include <span>
#include <string>
#include <string_view>

#include "core/channels/IRCMemberFeatures.h"
#include "core/model/IRCCaseMapping.h"

namespace velkin::irc {

struct IRCISupport {
    std::set<std::string> deniedClientTags;  // CLIENTTAGDENY
    model::IRCCaseMapping caseMapping = model::IRCCaseMapping::rfc1459;
    channels::IRCMemberFeatures memberFeatures;

    struct Outcome {
        bool caseMappingChanged = false;
        bool operator==(const Outcome&) const = default;
    };

    bool operator==(const IRCISupport&) const = default;

    // Applies every parameter of one 005 line, our nickname and the closing words
    // included: CLIENTTAGDENY, then CASEMAPPING, then the member features, each in the
    // order the tokens came. Tokens are matched exactly, upper case as sent, and values
    // are taken as written.
    Outcome receive(std::span<const std::string> parameters);

    // Whether the server refuses the client-only tag `name` (without "+"): it is listed,
    // or "*" is listed and "-name" is not.
    bool clientTagDenied(std::string_view name) const;
};

}  // namespace velkin::irc
