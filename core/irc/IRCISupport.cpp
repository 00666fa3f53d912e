/*
 * Applies the tokens of one server line to the stored state in three passes: denied client tags,
 * case mapping, member features. A line without a given token leaves that part as earlier lines
 * set it. Only a changed case mapping is reported back.
 */
#include "core/irc/IRCISupport.h"

#include "core/platform/Unicode.h"

namespace velkin::irc {

namespace {

using platform::unicode::startsWithCharacters;

constexpr std::string_view clientTagDenyKey = "CLIENTTAGDENY=";
constexpr std::string_view caseMappingKey = "CASEMAPPING=";

// Empty items are skipped: "a,,b" gives a and b, and an empty list gives an empty set, which
// denies nothing.
std::set<std::string> deniedTags(std::string_view list) {
    std::set<std::string> tags;
    for (std::size_t start = 0; start <= list.size();) {
        auto comma = list.find(',', start);
        if (comma == std::string_view::npos) comma = list.size();
        if (comma > start) tags.emplace(list.substr(start, comma - start));
        start = comma + 1;
    }
    return tags;
}

}  // namespace

IRCISupport::Outcome IRCISupport::receive(std::span<const std::string> parameters) {
    for (const auto& parameter : parameters) {
        if (parameter == "CLIENTTAGDENY" || parameter == "-CLIENTTAGDENY")
            deniedClientTags.clear();
        else if (startsWithCharacters(parameter, clientTagDenyKey))
            deniedClientTags = deniedTags(std::string_view(parameter).substr(clientTagDenyKey.size()));
    }

    // Compared after the whole line, so a mapping that is repeated, or changed and changed back,
    // reports no change.
    const model::IRCCaseMapping before = caseMapping;
    for (const auto& parameter : parameters) {
        if (!startsWithCharacters(parameter, caseMappingKey)) continue;
        // An unknown mapping keeps the one we have: folding by a guess would merge or split
        // names the server treats otherwise.
        if (auto mapping = model::caseMappingFromString(std::string_view(parameter).substr(caseMappingKey.size())))
            caseMapping = *mapping;
    }

    for (const auto& parameter : parameters) memberFeatures.receive(parameter);
    return {caseMapping != before};
}

bool IRCISupport::clientTagDenied(std::string_view name) const {
    const std::string tag(name);
    // With "*,-typing" stored, "typing" passes and "react" is denied; a tag listed plainly is
    // denied even beside its "-" entry.
    return deniedClientTags.contains(tag) || (deniedClientTags.contains("*") && !deniedClientTags.contains("-" + tag));
}

}  // namespace velkin::irc
