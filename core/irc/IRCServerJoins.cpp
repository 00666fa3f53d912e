/*
 * Keeps channel names in a map keyed by their fold. remember(), take() and forget() run
 * foldUnder() first, because keys folded under another mapping could miss a held channel.
 */
#include "core/irc/IRCServerJoins.h"

#include <utility>

namespace velkin::irc {

void IRCServerJoins::foldUnder(model::IRCCaseMapping mapping) {
    if (mapping == foldedWith) return;
    foldedWith = mapping;
    // Two names that fold alike under the new mapping are one channel from now on.
    std::unordered_map<std::string, std::string> refolded;
    // ircFold reads the name before try_emplace moves it. Of two names with one fold, the first
    // met in the map's unspecified order stays.
    for (auto& [folded, name] : channels) refolded.try_emplace(model::ircFold(name, mapping), std::move(name));
    channels = std::move(refolded);
}

bool IRCServerJoins::remember(std::string channel, model::IRCCaseMapping mapping) {
    foldUnder(mapping);
    auto folded = model::ircFold(channel, mapping);
    // Tested before the limit, so a held channel still gives true when all 256 places are taken.
    if (channels.contains(folded)) return true;
    if (channels.size() >= maximum) return false;
    channels.emplace(std::move(folded), std::move(channel));
    return true;
}

bool IRCServerJoins::take(std::string_view channel, model::IRCCaseMapping mapping) {
    foldUnder(mapping);
    return channels.erase(model::ircFold(channel, mapping)) != 0;
}

void IRCServerJoins::forget(std::string_view channel, model::IRCCaseMapping mapping) {
    foldUnder(mapping);
    channels.erase(model::ircFold(channel, mapping));
}

}  // namespace velkin::irc
