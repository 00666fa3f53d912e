/*
 * Keeps a server's MONITOR list in step with the wanted nicknames and holds a profile for each
 * nickname on it. configure learns the limit and the case mapping; until a limit is known, wanted
 * nicknames are only remembered. retain works the whole list out again, while want and unwant
 * change one order through adjust. The lines these return must be sent, since the tables already
 * count them as sent. receive, observe and seed learn about users and save through store, which
 * numbers each change and marks the nickname for takeChanges.
 */
#include "core/ircext/IRCMonitor.h"

#include <algorithm>
#include <charconv>

#include "core/model/IRCMessage.h"
#include "core/model/IRCMessageReference.h"
#include "core/model/Validation.h"
#include "core/platform/ASCII.h"

namespace velkin::ircext {

namespace {

// Empty pieces are left out: ",ann,,bob" gives ann and bob, and an empty text gives nothing.
std::vector<std::string> commaPieces(std::string_view text) {
    std::vector<std::string> pieces;
    std::size_t at = 0;
    while (at <= text.size()) {
        const auto end = std::min(text.find(',', at), text.size());
        if (end > at) pieces.emplace_back(text.substr(at, end - at));
        at = end + 1;
    }
    return pieces;
}

// A nickname as the server may name it on the MONITOR list.
bool monitorableNickname(std::string_view nickname) {
    return nickname.size() <= IRCMonitor::maximumNicknameBytes && model::Validation::serverNickname(nickname).has_value();
}

// The limit a "MONITOR=<value>" token sets; none for a negative or unreadable value.
std::optional<std::size_t> announcedMonitorLimit(std::string_view value) {
    // A sign is allowed: "+100" gives 100 and "-0" gives 0, while "-5" gives none.
    if (value.starts_with('+')) value.remove_prefix(1);
    else if (value.starts_with('-') && value.size() > 1 &&
             std::ranges::all_of(value.substr(1), [](char c) { return c >= '0' && c <= '9'; }))
        return value.find_first_not_of("-0") == std::string_view::npos ? std::optional<std::size_t>(0) : std::nullopt;
    if (value.empty() || !std::ranges::all_of(value, [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
    std::size_t number = 0;
    auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), number);
    // A number too large for size_t is still a readable limit, so it counts as the cap rather than
    // as no value.
    if (error == std::errc::result_out_of_range) return IRCMonitor::maximumLimit;
    if (error != std::errc() || end != value.data() + value.size()) return std::nullopt;
    return std::min(number, IRCMonitor::maximumLimit);
}

UserProfile bareProfile(std::string nickname) {
    UserProfile profile;
    profile.nickname = std::move(nickname);
    return profile;
}

}  // namespace

// Packs nicknames into as few lines as their order allows. With '+' the prefix is 10 bytes, so
// "ab" joined by "cde" counts 10 + 2 + 1 + 3 = 16. A nickname too long for a line still goes out,
// alone; an empty list gives no line.
std::vector<std::string> monitorLines(char operation, const std::vector<std::string>& nicknames) {
    std::vector<std::string> lines;
    const std::string prefix = std::string("MONITOR ") + operation + " ";
    std::string batch;
    for (const auto& nickname : nicknames) {
        const std::size_t grown = prefix.size() + batch.size() + (batch.empty() ? 0 : 1) + nickname.size();
        if (grown > model::IRCMessage::maximumLineBytes && !batch.empty()) {
            lines.push_back(prefix + batch);
            batch.clear();
        }
        if (!batch.empty()) batch += ',';
        batch += nickname;
    }
    if (!batch.empty()) lines.push_back(prefix + batch);
    return lines;
}

// The tables that go by nickname use this folded form, so their keys hold only as long as the
// mapping does; configure rebuilds them when it changes.
std::string IRCMonitor::key(std::string_view nickname) const { return model::ircFold(nickname, mapping); }

// The wanted list and the mapping stay, so the next configure that brings a limit subscribes
// everything afresh.
void IRCMonitor::reset() {
    settled = false;
    serverLimit.reset();
    forgetServerList();
}

void IRCMonitor::forgetServerList() {
    subscriptions.clear();
    subscribedOrders.clear();
    rejections.clear();
    // The profiles are about to vanish, which is a change for whoever reads takeChanges.
    for (const auto& [folded, entry] : entries) changes.insert(folded);
    entries.clear();
    // Moves the number that revision gives for nicknames without an entry, so that seed refuses an
    // answer asked for before this point.
    ++serial;
}

std::vector<std::string> IRCMonitor::desired() const {
    std::vector<std::string> list;
    list.reserve(wanted.size());
    for (const auto& [order, nickname] : wanted) list.push_back(nickname);
    return list;
}

// Gives folded keys, not spellings. A key may belong to a nickname whose entry has been dropped,
// for which profile then gives none.
std::vector<std::string> IRCMonitor::takeChanges() {
    std::vector<std::string> taken(changes.begin(), changes.end());
    changes.clear();
    return taken;
}

// The key is used again after the erase, so it must not be a reference into entries itself.
bool IRCMonitor::dropEntry(const std::string& folded) {
    if (entries.erase(folded) == 0) return false;
    changes.insert(folded);
    return true;
}

// The order must be in wanted, or at throws. The bare profile gives the nickname an entry before
// the server has said anything about it.
void IRCMonitor::subscribe(std::uint64_t order, std::vector<std::string>& additions) {
    const auto& nickname = wanted.at(order);
    auto folded = key(nickname);
    subscriptions.emplace(folded, nickname);
    subscribedOrders.emplace(order, std::move(folded));
    (void)store(bareProfile(nickname));
    additions.push_back(nickname);
}

// A wanted nickname that never got a place has no subscribed order, so giving it up sends nothing.
void IRCMonitor::unsubscribe(std::uint64_t order, std::vector<std::string>& removals) {
    auto found = subscribedOrders.find(order);
    if (found == subscribedOrders.end()) return;
    // A copy, because the next line destroys the string it came from.
    const std::string folded = found->second;
    subscribedOrders.erase(found);
    if (auto sent = subscriptions.find(folded); sent != subscriptions.end()) {
        // Names the spelling that was sent, which may differ from the one now wanted.
        removals.push_back(sent->second);
        subscriptions.erase(sent);
    }
    (void)dropEntry(folded);
}

// Works out which nicknames belong on the list and sends only the difference. They are the first
// ones in order up to the limit: with limit 2, and ann, bob and cat wanted, a rejected bob leaves
// ann and cat.
std::vector<std::string> IRCMonitor::reconcile() {
    if (!serverLimit) return {};
    std::vector<std::uint64_t> chosen;
    std::set<std::string> taken;
    for (const auto& [order, nickname] : wanted) {
        if (chosen.size() >= *serverLimit) break;
        auto folded = key(nickname);
        if (rejections.contains(folded)) continue;
        chosen.push_back(order);
        taken.insert(std::move(folded));
    }

    std::vector<std::string> removals;
    for (auto it = subscriptions.begin(); it != subscriptions.end();) {
        if (taken.contains(it->first)) {
            ++it;
            continue;
        }
        removals.push_back(it->second);
        (void)dropEntry(it->first);
        it = subscriptions.erase(it);
    }
    // Sorted by spelling, so the lines do not depend on how the table is ordered by folded key.
    std::ranges::sort(removals);

    std::vector<std::string> additions;
    // Built anew even for nicknames that stay subscribed, since a new wanted list may have given
    // them other orders.
    subscribedOrders.clear();
    for (auto order : chosen) {
        const auto& nickname = wanted.at(order);
        auto folded = key(nickname);
        subscribedOrders.emplace(order, folded);
        if (subscriptions.contains(folded)) continue;
        subscriptions.emplace(std::move(folded), nickname);
        (void)store(bareProfile(nickname));
        additions.push_back(nickname);
    }

    // Removals go first, so that the server has room before the additions reach it.
    auto lines = monitorLines('-', removals);
    for (auto& line : monitorLines('+', additions)) lines.push_back(std::move(line));
    return lines;
}

// Changes one place without walking the whole list. With limit 2, orders 1 and 3 subscribed and 5
// waiting, entering 2 subscribes it and pushes 3 out; if 1 leaves instead, 5 moves up.
std::vector<std::string> IRCMonitor::adjust(std::optional<std::uint64_t> left, std::optional<std::uint64_t> entered) {
    if (!serverLimit) return {};
    // Every entry up to the last subscribed one is subscribed or rejected; past it nothing is.
    std::optional<std::uint64_t> last;
    // Read before anything is removed: even when the last order itself leaves, the search for a
    // replacement goes on from its position.
    if (!subscribedOrders.empty()) last = subscribedOrders.rbegin()->first;
    std::vector<std::string> removals;
    std::vector<std::string> additions;
    if (left) unsubscribe(*left, removals);
    auto eligible = [&](std::uint64_t order, const std::string& nickname) {
        auto folded = key(nickname);
        return !subscribedOrders.contains(order) && !rejections.contains(folded) && !subscriptions.contains(folded);
    };
    // An order inside the subscribed stretch goes in even when the list is full; the loop at the
    // end then takes the highest order off.
    if (entered && last && *entered <= *last) {
        auto found = wanted.find(*entered);
        if (found != wanted.end() && eligible(found->first, found->second)) subscribe(found->first, additions);
    }
    // Fills free places with the next orders past the stretch, or from the start when nothing was
    // subscribed.
    for (auto it = last ? wanted.upper_bound(*last) : wanted.begin();
         it != wanted.end() && subscribedOrders.size() < *serverLimit; ++it)
        if (eligible(it->first, it->second)) subscribe(it->first, additions);
    while (subscribedOrders.size() > *serverLimit) {
        const auto order = subscribedOrders.rbegin()->first;
        const auto& nickname = wanted.at(order);
        // Subscribed only a moment ago: it never goes out.
        if (auto added = std::ranges::find(additions, nickname); added != additions.end()) {
            additions.erase(added);
            const auto folded = subscribedOrders.rbegin()->second;
            subscribedOrders.erase(order);
            subscriptions.erase(folded);
            (void)dropEntry(folded);
            continue;
        }
        unsubscribe(order, removals);
    }
    std::ranges::sort(removals);
    auto lines = monitorLines('-', removals);
    for (auto& line : monitorLines('+', additions)) lines.push_back(std::move(line));
    return lines;
}

// The position becomes the order, so the first nicknames are the ones that keep a place when the
// limit is short.
std::vector<std::string> IRCMonitor::retain(const std::vector<std::string>& nicknames) {
    std::vector<Wanted> list;
    list.reserve(nicknames.size());
    for (std::uint64_t order = 0; order < nicknames.size(); ++order) list.push_back({order, nicknames[order]});
    return retainWanted(list);
}

std::vector<std::string> IRCMonitor::retainWanted(const std::vector<Wanted>& list) {
    // An unchanged list costs nothing while settled holds. A reset, a configure or a rejected
    // nickname clears the flag, and the same list is then worked out again.
    if (settled && list == lastRetained) return {};
    wanted.clear();
    wantedKeys.clear();
    for (const auto& [order, nickname] : list) {
        if (!monitorableNickname(nickname) || wanted.contains(order)) continue;
        // Two spellings of one nickname would take two places for a single user; the one earlier
        // in the list stays.
        if (!wantedKeys.emplace(key(nickname), order).second) continue;
        wanted.emplace(order, nickname);
    }
    // A nickname that left the wanted list may be added again when it comes back.
    std::erase_if(rejections, [&](const std::string& rejected) { return !wantedKeys.contains(rejected); });
    auto lines = reconcile();
    lastRetained = list;
    settled = true;
    return lines;
}

// Puts a nickname at an order, replacing what was there. One that cannot be monitored simply
// empties the order.
std::vector<std::string> IRCMonitor::want(std::uint64_t order, const std::string& nickname) {
    if (!monitorableNickname(nickname)) return unwant(order);
    auto folded = key(nickname);
    std::optional<std::uint64_t> left;
    if (auto existing = wanted.find(order); existing != wanted.end()) {
        auto previous = key(existing->second);
        // The same nickname in another spelling: the server's list already holds it.
        if (previous == folded) {
            existing->second = nickname;
            // Nothing entered or left, but a place freed by an earlier rejection may still be
            // filled here.
            return adjust(std::nullopt, std::nullopt);
        }
        settled = false;
        wantedKeys.erase(previous);
        rejections.erase(previous);
        wanted.erase(existing);
        // Tells adjust to take the old nickname off the server's list along with adding the new
        // one.
        left = order;
    }
    // Another order already holds this nickname and keeps it, so this order ends up with none.
    if (wantedKeys.contains(folded)) return adjust(left, std::nullopt);
    settled = false;
    wanted.emplace(order, nickname);
    wantedKeys.emplace(std::move(folded), order);
    return adjust(left, order);
}

std::vector<std::string> IRCMonitor::unwant(std::uint64_t order) {
    auto existing = wanted.find(order);
    // Even for an unknown order adjust is called, since it may find a free place to fill.
    if (existing == wanted.end()) return adjust(std::nullopt, std::nullopt);
    settled = false;
    const auto folded = key(existing->second);
    wantedKeys.erase(folded);
    rejections.erase(folded);
    wanted.erase(existing);
    return adjust(order, std::nullopt);
}

// Only builds the lines. The tables still hold the nicknames, so a caller that sends these must
// also forget the list, as configure does.
std::vector<std::string> IRCMonitor::removeAll() {
    std::vector<std::string> sent;
    for (const auto& [folded, nickname] : subscriptions) sent.push_back(nickname);
    std::ranges::sort(sent);
    return monitorLines('-', sent);
}

void IRCMonitor::rekey() {
    wantedKeys.clear();
    // Nicknames the new mapping folds together are one: the first in order stays.
    for (auto it = wanted.begin(); it != wanted.end();) {
        if (wantedKeys.emplace(key(it->second), it->first).second)
            ++it;
        else
            it = wanted.erase(it);
    }
}

std::vector<std::string> IRCMonitor::configure(const std::vector<std::string>& tokens, model::IRCCaseMapping newMapping) {
    std::vector<std::string> lines;
    settled = false;
    if (newMapping != mapping) {
        // Our keys were folded the old way: start over, and have the server start over too.
        lines = removeAll();
        mapping = newMapping;
        forgetServerList();
        rekey();
    }
    // Two levels: the outer is empty when no token settles the limit, which then stays as it was;
    // the inner is empty when "-MONITOR" withdraws the feature. The last token that counts wins.
    std::optional<std::optional<std::size_t>> announced;
    for (const auto& token : tokens) {
        if (token == "-MONITOR") {
            announced.emplace(std::nullopt);
        } else if (token == "MONITOR" || token == "MONITOR=") {
            // Without a value the server states no limit, so our own cap applies.
            announced.emplace(maximumLimit);
        } else if (token.starts_with("MONITOR=")) {
            // An unreadable value such as "MONITOR=abc" is passed over and leaves the earlier
            // limit standing.
            if (auto value = announcedMonitorLimit(std::string_view(token).substr(8))) announced.emplace(*value);
        }
    }
    if (announced) serverLimit = *announced;
    if (!serverLimit) {
        // The server no longer offers MONITOR: there is nothing left to remove.
        subscriptions.clear();
        subscribedOrders.clear();
        for (const auto& [folded, entry] : entries) changes.insert(folded);
        entries.clear();
        rejections.clear();
        return lines;
    }
    // Added after the removals a new mapping caused, so the old list is gone before the new one is
    // built.
    for (auto& line : reconcile()) lines.push_back(std::move(line));
    return lines;
}

// Saves a profile only when it differs, so a repeated report neither marks a change nor moves the
// revision. The result tells whether anything changed.
bool IRCMonitor::store(UserProfile profile) {
    auto folded = key(profile.nickname);
    auto found = entries.find(folded);
    if (found != entries.end() && found->second.profile == profile) return false;
    ++serial;
    changes.insert(folded);
    entries[folded] = Entry{std::move(profile), serial};
    return true;
}

// For a nickname that is off the server's list without a line of ours. It is marked rejected,
// which keeps reconcile and adjust from adding it straight back until it leaves the wanted list or
// the server's list is forgotten. The freed place is filled by a later call.
bool IRCMonitor::forget(const std::string& folded) {
    settled = false;
    subscriptions.erase(folded);
    if (auto order = wantedKeys.find(folded); order != wantedKeys.end()) {
        auto subscribed = subscribedOrders.find(order->second);
        if (subscribed != subscribedOrders.end() && subscribed->second == folded) subscribedOrders.erase(subscribed);
    }
    rejections.insert(folded);
    return dropEntry(folded);
}

// Reads the MONITOR numerics: 730 for users online, 731 for users offline, 734 for additions
// refused because the list is full. consumed stays true only when every nickname named is
// subscribed here; one that is not makes it false, though the others are still handled.
IRCMonitor::Reception IRCMonitor::receive(const model::IRCMessage& message, std::string_view recipient) {
    const auto& p = message.parameters;
    const std::string& command = message.command;
    if (command != "730" && command != "731" && command != "734") return {};
    // These replies come from a server, whose prefix has neither "!" nor "@"; a user's line is
    // ignored.
    if (!message.prefix || message.prefix->find_first_of("!@") != std::string::npos || p.empty()) return {};
    if (p[0] != "*" && key(p[0]) != key(recipient)) return {};

    Reception reception;
    if (command == "734") {
        // The parameters are recipient, limit, nicknames and text: "734 me 100 ann,bob :full"
        // rejects ann and bob. The limit given here is not read.
        if (p.size() <= 3) return {};
        auto targets = commaPieces(p[2]);
        if (targets.empty()) return {};
        reception.consumed = true;
        for (const auto& target : targets) {
            auto folded = key(target);
            if (!subscriptions.contains(folded)) {
                reception.consumed = false;
                continue;
            }
            reception.changed |= forget(folded);
        }
        return reception;
    }

    if (p.size() != 2) return {};
    reception.consumed = true;
    for (const auto& target : commaPieces(p[1])) {
        std::string nickname = target;
        std::optional<model::IRCUserhost> userhost;
        // A target may be a bare nickname or nick!user@host. It is put in front of a dummy line so
        // that the message parser does the splitting.
        if (auto mask = model::IRCMessage::parse(":" + target + " PRIVMSG x :x"); mask && mask->sender()) {
            nickname = *mask->sender();
            userhost = mask->userhost();
        }
        if (!monitorableNickname(nickname) || !subscriptions.contains(key(nickname))) {
            reception.consumed = false;
            continue;
        }
        // The reply replaces everything learned before: a returning user may be another person.
        auto profile = bareProfile(nickname);
        if (command == "730") {
            if (userhost) {
                profile.username = userhost->username;
                profile.hostname = userhost->hostname;
            }
            profile.online = true;
        } else {
            profile.online = false;
        }
        // The operator |= calls store for each target, even once a change has been found.
        reception.changed |= store(std::move(profile));
    }
    return reception;
}

// Learns from ordinary lines: anything sent by a subscribed nickname with a user and host shows
// that user online. Details are taken only from features in capabilities, since otherwise a
// missing tag or line would say nothing.
bool IRCMonitor::observe(const model::IRCMessage& message, const std::set<std::string>& capabilities) {
    auto sender = message.sender();
    auto userhost = message.userhost();
    if (!sender || !userhost || !subscriptions.contains(key(*sender))) return false;
    const std::string& command = message.command;
    const auto& p = message.parameters;
    // A nickname that changes only in case stays on the server's list, and servers send no
    // MONITOR reply for it: the user is still there, under the spelling the line gives.
    const bool respelt = command == "NICK" && !p.empty() && key(p[0]) == key(*sender);
    if ((command == "QUIT" || command == "NICK") && !respelt) {
        // The old nickname goes offline with a bare profile. What was known is not carried over to
        // the new one.
        auto gone = bareProfile(*sender);
        gone.online = false;
        return store(std::move(gone));
    }

    auto found = entries.find(key(*sender));
    UserProfile profile = found != entries.end() ? found->second.profile : bareProfile(*sender);
    // Another address under the same nickname is someone else: nothing learned carries over.
    if (profile.username && (profile.username != userhost->username || profile.hostname != userhost->hostname))
        profile = bareProfile(*sender);
    profile.nickname = respelt ? p[0] : *sender;
    profile.username = userhost->username;
    profile.hostname = userhost->hostname;
    profile.online = true;

    auto has = [&](const char* name) { return capabilities.contains(name); };
    if (has("account-tag")) {
        // With account-tag on, a missing tag is news in itself, so the account is set from none
        // instead of being left as it was.
        auto tag = message.tags.find("account");
        profile.account = model::IRCMessageReference::validAccount(
            tag != message.tags.end() ? std::optional<std::string>(tag->second) : std::nullopt);
    }
    if (has("message-tags")) profile.bot = message.tags.contains("bot");
    if (command == "ACCOUNT" && has("account-notify") && p.size() == 1) {
        profile.account = model::IRCMessageReference::validAccount(p[0]);
    } else if (command == "AWAY" && has("away-notify") && p.size() <= 1) {
        // AWAY with a text means away; without any parameter it means the user is back, which also
        // clears the message.
        profile.away = !p.empty();
        profile.awayMessage = p.empty() ? std::nullopt : std::optional<std::string>(p[0]);
    } else if (command == "CHGHOST" && has("chghost") && p.size() == 2) {
        // The prefix of CHGHOST still carries the old address, so the parameters must overwrite
        // what was set from it above.
        profile.username = p[0];
        profile.hostname = p[1];
    } else if (command == "SETNAME" && has("setname") && p.size() == 1) {
        profile.realname = p[0];
        profile.avatars = MemberAvatars::references(p[0]);
    } else if (command == "JOIN" && has("extended-join") && p.size() >= 3) {
        // With extended-join the parameters are channel, account and real name.
        profile.account = model::IRCMessageReference::validAccount(p[1]);
        profile.realname = p[2];
        profile.avatars = MemberAvatars::references(p[2]);
    }
    return store(std::move(profile));
}

// Follows a MONITOR line that clears the list or takes nicknames off it, so the tables do not go
// on counting them as subscribed. Other operations change nothing here.
bool IRCMonitor::manual(const model::IRCMessage& message) {
    const auto& p = message.parameters;
    if (message.command != "MONITOR" || p.empty()) return false;
    const std::string operation = platform::ascii::uppercased(p[0]);
    std::vector<std::string> targets;
    if (operation == "C") {
        // Collected before the loop below, because forget erases from the table being read.
        for (const auto& [folded, nickname] : subscriptions) targets.push_back(folded);
    } else if (operation == "-" && p.size() == 2) {
        for (const auto& target : commaPieces(p[1])) targets.push_back(key(target));
    } else {
        return false;
    }
    bool removed = false;
    for (const auto& folded : targets)
        if (subscriptions.contains(folded)) removed |= forget(folded);
    return removed;
}

// Cuts each profile down to nickname, address and online state, leaving out account, away state,
// real name, avatars and the bot mark.
bool IRCMonitor::clearMetadata() {
    bool changed = false;
    std::vector<UserProfile> reduced;
    for (const auto& [folded, entry] : entries) {
        auto profile = bareProfile(entry.profile.nickname);
        profile.username = entry.profile.username;
        profile.hostname = entry.profile.hostname;
        profile.online = entry.profile.online;
        reduced.push_back(std::move(profile));
    }
    // Stored in a second pass, so that no entry is replaced while the table is being walked.
    for (auto& profile : reduced) changed |= store(std::move(profile));
    return changed;
}

// Takes in an answer asked for earlier, where asked is the revision read at that time. If it was 7
// and a 731 has since stored 8, the answer is stale and is dropped.
bool IRCMonitor::seed(const UserProfile& profile, std::uint64_t asked) {
    auto folded = key(profile.nickname);
    if (!subscriptions.contains(folded) || revision(profile.nickname) != asked) return false;
    auto found = entries.find(folded);
    // Stays empty while no online state is known; that is not the same as false, so such a
    // nickname can still be seeded.
    std::optional<bool> online;
    if (found != entries.end()) online = found->second.profile.online;
    // A WHO answer never revives a user MONITOR reported offline.
    if (online == false) return false;
    auto seeded = profile;
    // The online state comes from our entry, whatever the given profile says.
    seeded.online = online;
    return store(std::move(seeded));
}

// Without an entry this is the running count, which moves with a change to any nickname, so an
// answer may be refused needlessly but not taken late.
std::uint64_t IRCMonitor::revision(std::string_view nickname) const {
    auto found = entries.find(key(nickname));
    return found != entries.end() ? found->second.revision : serial;
}

// An entry that holds nothing meaningful yet reads the same as no entry.
std::optional<UserProfile> IRCMonitor::profile(std::string_view nickname) const {
    auto found = entries.find(key(nickname));
    if (found == entries.end() || !found->second.profile.meaningful()) return std::nullopt;
    return found->second.profile;
}

// Tells whether the nickname is on the server's list as we know it; one that is wanted but got no
// place is not.
bool IRCMonitor::contains(std::string_view nickname) const { return subscriptions.contains(key(nickname)); }

}  // namespace velkin::ircext
