/*
 * Numbers own lines as they are handed over and keeps two maps in step, number to line and token
 * to number. An answer or PONG settles every line up to a number. The connection's end sorts the
 * rest by whether their write had succeeded.
 */
#include "core/irc/IRCLinesInFlight.h"

#include <utility>

namespace velkin::irc {

void IRCLinesInFlight::handedOver(const platform::UUID& token, std::int64_t messageId, std::string scope) {
    if (lines.size() >= maximumLines) arrivedThrough(lines.begin()->first);
    const std::uint64_t order = ++handed;
    lines.emplace(order, Line{token, UnconfirmedMessage{messageId, std::move(scope)}});
    orders[token] = order;
}

void IRCLinesInFlight::writeEnded(const platform::UUID& token, bool written) {
    auto found = orders.find(token);
    // An answer may settle a line before its write is seen to end; nothing is left to mark then.
    if (found == orders.end()) return;
    if (written) {
        lines.at(found->second).written = true;
        return;
    }
    lines.erase(found->second);
    orders.erase(found);
}

void IRCLinesInFlight::answered(const platform::UUID& token) {
    if (auto found = orders.find(token); found != orders.end()) arrivedThrough(found->second);
}

void IRCLinesInFlight::pinged() { pingedBehind = handed; }

void IRCLinesInFlight::ponged() {
    if (pingedBehind) arrivedThrough(*pingedBehind);
    pingedBehind.reset();
}

void IRCLinesInFlight::arrivedThrough(std::uint64_t order) {
    while (!lines.empty() && lines.begin()->first <= order) {
        orders.erase(lines.begin()->second.token);
        lines.erase(lines.begin());
    }
}

std::vector<UnconfirmedMessage> IRCLinesInFlight::connectionEnded() {
    std::vector<UnconfirmedMessage> unconfirmed;
    unsettledAtEnd.clear();
    for (auto& [order, line] : lines) {
        if (line.written)
            unconfirmed.push_back(std::move(line.message));
        else
            unsettledAtEnd.insert(line.token);
    }
    lines.clear();
    orders.clear();
    pingedBehind.reset();
    return unconfirmed;
}

// Erasing the token makes a second call return false.
bool IRCLinesInFlight::endedInFlight(const platform::UUID& token) { return unsettledAtEnd.erase(token) > 0; }

}  // namespace velkin::irc
