#include "core/irc/IRCJoinForwards.h"

#include <algorithm>

namespace velkin::irc {

std::deque<IRCJoinForwards::Forward>::iterator IRCJoinForwards::find(std::string_view channel,
                                                                      model::IRCCaseMapping mapping) {
    const std::string folded = model::ircFold(channel, mapping);
    return std::ranges::find_if(forwards, [&](const Forward& forward) {
        return model::ircFold(forward.channel, mapping) == folded;
    });
}

void IRCJoinForwards::forwarded(std::string target, model::IRCCaseMapping mapping) {
    // A forward again to a channel whose PART went unanswered arms a leave again: the new
    // JOIN comes after the server read that PART.
    if (auto known = find(target, mapping); known != forwards.end()) {
        known->stage = Stage::awaitingJoin;
        return;
    }
    if (forwards.size() >= maximum) forwards.pop_front();
    forwards.push_back(Forward{std::move(target), Stage::awaitingJoin});
}

bool IRCJoinForwards::leaveOnJoin(std::string_view channel, model::IRCCaseMapping mapping) {
    auto forward = find(channel, mapping);
    if (forward == forwards.end()) return false;
    if (forward->stage == Stage::parting) {
        // The server answers in order, so whatever answer our PART had came before this.
        forwards.erase(forward);
        return false;
    }
    forward->stage = Stage::parting;
    return true;
}

void IRCJoinForwards::joinTaken(std::string_view channel, model::IRCCaseMapping mapping) {
    if (auto forward = find(channel, mapping); forward != forwards.end()) forwards.erase(forward);
}

bool IRCJoinForwards::partAnswered(std::string_view channel, model::IRCCaseMapping mapping) {
    auto forward = find(channel, mapping);
    if (forward == forwards.end() || forward->stage != Stage::parting) return false;
    forwards.erase(forward);
    return true;
}

}  // namespace velkin::irc
