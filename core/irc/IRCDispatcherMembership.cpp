// Dispatcher steps for channels, their members and nicknames: JOIN, PART, KICK, QUIT, KILL,
// NICK, NAMES, member metadata (ACCOUNT, AWAY, CHGHOST, SETNAME) and
// the channel refusals the join machinery left. Each reports the activity line of a
// channel before it changes the roster, so the history reads in the order things happened.

#include <algorithm>
#include <string>

#include "core/channels/ChannelJoinFailure.h"
#include "core/irc/IRCChannelMembership.h"
#include "core/irc/IRCClient.h"
#include "core/irc/IRCServerTime.h"
#include "core/model/Validation.h"
#include "core/platform/ASCII.h"

namespace velkin::irc {

namespace {

const std::string activityNotStoredText = "Cannot persist channel activity.";
// Ends in a colon and a space because it is reported with `Description::appended`, while the text
// above is a whole sentence reported as it stands.
const std::string nicknameNotStoredText = "Cannot persist private conversation nickname: ";

// Brings its own leading space and brackets, so callers can append it to a finished phrase: "bob
// quit" with the text "Ping timeout" becomes "bob quit (Ping timeout)". Missing and empty text
// both add nothing.
std::string reason(const std::optional<std::string>& text) {
    if (!text || text->empty()) return "";
    return " (" + *text + ")";
}

// Keeps a parameter that was not sent apart from one sent empty: an AWAY without parameters yields
// nullopt, not "".
std::optional<std::string> parameter(const model::IRCMessage& message, std::size_t index) {
    if (index >= message.parameters.size()) return std::nullopt;
    return message.parameters[index];
}

}  // namespace

// Everything an activity line takes from the message, computed once. QUIT, KILL and NICK walk
// several channels, possibly after the message itself is gone, and store this same text and time
// in each. The kind is the command in lower case, so "QUIT" becomes "quit".
IRCClient::ActivityLine IRCClient::activityLine(const model::IRCMessage& message, const std::string& text) const {
    return {redacted(text), timestamp(lineTime(message)), platform::ascii::lowercased(message.command)};
}

// Tests `retired` before delegating, so that no line is built for a membership that will not
// record it.
bool IRCClient::activity(const model::IRCMessage& message, IRCChannelMembership& membership, const std::string& sender,
                         const std::string& text, std::int64_t g) {
    if (membership.retired) return true;
    return activity(activityLine(message, text), membership, sender, g);
}

// False tells the caller to stop handling the line. A retired membership records nothing yet
// returns true, so the roster change that follows still happens. The check is repeated here
// because the channel walks call this overload directly.
bool IRCClient::activity(const ActivityLine& line, IRCChannelMembership& membership, const std::string& sender,
                         std::int64_t g) {
    if (membership.retired) return true;
    const std::string id = membership.id;
    return reports.stored(
        g,
        [&](IRCClientEvents& e) {
            return e.activity(
                {.conversationId = id, .sender = sender, .text = line.text, .time = line.time, .activity = line.kind});
        },
        activityNotStoredText);
}

// Other people's joins count only in channels with a membership. Our own may also confirm a join
// still pending or a channel merely wanted, and with none of these it goes to `unaskedJoin`.
// Activity is stored before the roster changes, and the roster is reported only if it did change.
void IRCClient::joinLine(const model::IRCMessage& message, std::int64_t g) {
    if (!isRegistered || message.parameters.empty()) return;
    auto senderName = message.sender();
    if (!senderName) return;
    const std::string sender = *senderName;
    const std::string& channel = message.parameters[0];
    const bool own = isUs(sender);

    auto* found = membership(channel);
    if (!found && own) found = pendingJoin(channel);
    if (!found && own) found = wantedMembership(channel);
    if (!found) {
        if (own) unaskedJoin(channel);
        return;
    }
    // Reached only once a membership was found: an unasked join has already returned and leaves
    // both of these records alone.
    if (own) {
        joinForwards.joinTaken(channel, mapping);
        serverJoins.forget(channel, mapping);
    }
    // Shared ownership keeps the membership alive through the reports below, even if handling one
    // of them drops it from the collection.
    auto target = channelMemberships.shared(found);

    // Must precede the status test: that test has to see the status `ownJoin` leaves behind, not
    // the one from before our join.
    if (own && !reported(g, [&] { ownJoin(target); })) return;
    if (target->status != MembershipStatus::joined) return;
    if (!activity(message, *target, sender, sender + " joined " + target->name, g)) return;

    std::optional<std::string> account, realname;
    // With extended-join the parameters are channel, account and real name. The account is passed
    // on as sent, including the "*" that stands for a user who is not logged in. Without the
    // capability both stay empty optionals, which tells the roster nothing was said about them.
    if (capability("extended-join") && message.parameters.size() >= 3) {
        account = message.parameters[1];
        realname = message.parameters[2];
    }
    auto userhost = message.userhost();
    const bool changed = target->roster.join(sender, userhost ? std::optional(userhost->username) : std::nullopt,
                                             userhost ? std::optional(userhost->hostname) : std::nullopt, account,
                                             realname);
    if (!changed) return;
    userProfiles.touchMember(*target, sender);
    (void)rosterChanged(g, *target);
}

// Takes a change only when its capability is on and the parameter count fits, then applies it to
// each roster that may hold the sender. Lines without a user and host in the prefix are ignored.
void IRCClient::memberMetadata(const model::IRCMessage& message, std::int64_t g) {
    if (!isRegistered || !message.userhost()) return;
    auto senderName = message.sender();
    if (!senderName) return;
    const std::string sender = *senderName;
    const std::string& command = message.command;
    const auto& p = message.parameters;
    // The counts also guard the indexing further down: `p[0]` and `p[1]` are read without another
    // check. AWAY alone may have no parameter, which means the user is back, so it is read through
    // `parameter` instead.
    const bool valid = (command == "ACCOUNT" && capability("account-notify") && p.size() == 1) ||
                       (command == "AWAY" && capability("away-notify") && p.size() <= 1) ||
                       (command == "CHGHOST" && capability("chghost") && p.size() == 2) ||
                       (command == "SETNAME" && capability("setname") && p.size() == 1);
    if (!valid) return;

    // Reports can end the connection this line came from, hence the `current(g)` test after a call
    // that does not take the generation itself.
    if (!invalidateProfile(sender) || !current(g)) return;
    if (!reports.reported(g,
                          [&](IRCClientEvents& e) { e.typingCleared({.target = std::nullopt, .nickname = sender}); }))
        return;
    // Rosters that do not hold the sender change nothing.
    for (const auto& membership : nicknameMemberships(sender)) {
        auto& roster = membership->roster;
        bool changed = false;
        // The final else can only be SETNAME, since the check above let just four commands
        // through. A fifth command needs a branch here as well as a condition there.
        if (command == "ACCOUNT")
            changed = roster.updateAccount(sender, p[0]);
        else if (command == "AWAY")
            changed = roster.updateAway(sender, parameter(message, 0));
        else if (command == "CHGHOST")
            changed = roster.changeHost(sender, p[0], p[1]);
        else
            changed = roster.setRealname(sender, p[0]);
        if (changed && !rosterChanged(g, *membership)) return;
    }
    // Runs even if no roster changed, but not when a failed report ended the loop early.
    userProfiles.touch(sender);
}

// Collects 353 lines until 366 closes the list. The channel sits at different places: 353 carries
// our nickname, a channel symbol, the channel and the names, while 366 carries our nickname and
// then the channel.
void IRCClient::namesLine(const model::IRCMessage& message, std::int64_t g) {
    const auto& p = message.parameters;
    if (message.command == "353") {
        if (p.size() < 4) return;
        auto* channel = joinedMembership(p[2]);
        if (channel && channel->roster.names(p[3])) (void)rosterChanged(g, *channel);
        return;
    }
    if (p.size() < 2) return;
    auto* channel = joinedMembership(p[1]);
    // When `finishNames` returns false, no WHO is made due and no roster change is reported.
    if (!channel || !channel->roster.finishNames()) return;
    userProfiles.rosterCompleted(*channel);
    // An overflowed list is asked for again at the channel's next refresh, not at once.
    channel->whoDue = channel->roster.overflowed() ? loop.now() + IRCWhoRefresh::interval : loop.now();
    scheduleWhoRefresh();
    (void)rosterChanged(g, *channel);
}

// Runs the first part of the walk at once. If `advance` returns false there is more to do, and the
// rest is parked in `unfinishedLine` to be resumed later; that callback returns true when nothing
// remains.
void IRCClient::walkMemberships(std::shared_ptr<IRCMembershipWalk> walk) {
    if (walk->advance(loop)) return;
    std::weak_ptr<const bool> token = life;
    // The captured `walk` keeps the remaining steps alive between turns. The token must be tested
    // first: once it has expired the client is gone and `current` must not be called through
    // `this`. A changed generation abandons the rest of the walk.
    unfinishedLine = [this, token, walk] {
        if (token.expired() || !current(walk->generation)) return true;
        return walk->advance(loop);
    };
}

// Clears typing and the cached profile first, then walks the sender's channels, storing the line
// in each before removing the sender from its roster.
void IRCClient::quitLine(const model::IRCMessage& message, std::int64_t g) {
    if (!isRegistered) return;
    auto senderName = message.sender();
    if (!senderName) return;
    const std::string sender = *senderName;
    if (!reports.reported(g,
                          [&](IRCClientEvents& e) { e.typingCleared({.target = std::nullopt, .nickname = sender}); }))
        return;
    if (!invalidateProfile(sender) || !current(g)) return;
    auto walk = std::make_shared<IRCMembershipWalk>();
    walk->memberships = nicknameMemberships(sender);
    walk->generation = g;
    // Captures copies only, since the step may run after this function has returned and `message`
    // is no longer valid.
    walk->step = [this, line = activityLine(message, sender + " quit" + reason(parameter(message, 0))), sender,
                  g](IRCChannelMembership& membership) {
        // Membership is tested again at each step because the roster may have changed since the
        // list was made. A false result means a report failed; a roster that did not hold the
        // sender counts as success.
        if (membership.roster.contains(sender) && !activity(line, membership, sender, g)) return false;
        return !membership.roster.remove(sender) || rosterChanged(g, membership);
    };
    walk->finish = [this, sender] { userProfiles.touch(sender); };
    walkMemberships(std::move(walk));
}

// The victim is the first parameter and the killer is the sender, so the activity is stored under
// the killer's name while the roster loses the victim.
void IRCClient::killLine(const model::IRCMessage& message, std::int64_t g) {
    if (!isRegistered || message.parameters.size() < 2) return;
    auto senderName = message.sender();
    if (!senderName) return;
    const std::string sender = *senderName;
    const std::string victim = message.parameters[0];
    if (!reports.reported(g,
                          [&](IRCClientEvents& e) { e.typingCleared({.target = std::nullopt, .nickname = victim}); }))
        return;
    if (!invalidateProfile(victim) || !current(g)) return;
    const bool us = isUs(victim);
    const std::string text = victim + " was killed by " + sender + reason(parameter(message, 1));
    auto walk = std::make_shared<IRCMembershipWalk>();
    // Our own kill is noted in every channel.
    walk->memberships = us ? liveMemberships() : nicknameMemberships(victim);
    walk->generation = g;
    walk->step = [this, line = activityLine(message, text), sender, victim, us, g](IRCChannelMembership& membership) {
        // For our own kill the line is stored even where the roster lacks our nickname, for
        // instance before its NAMES list has arrived.
        if ((us || membership.roster.contains(victim)) && !activity(line, membership, sender, g)) return false;
        return !membership.roster.remove(victim) || rosterChanged(g, membership);
    };
    // Failing the connection waits for the end of the walk. Done earlier, it would end the
    // generation the remaining channels' reports depend on.
    walk->finish = [this, victim, us, text, g] {
        userProfiles.touch(victim);
        if (us) connectionFailed(APIError{503, text}, g);
    };
    walkMemberships(std::move(walk));
}

// Has no registration check, unlike QUIT and KILL: `nicknameChanged` handles a change of our own
// nickname while still connecting. Typing and profiles are cleared for both names, as either may
// have belonged to someone else's cached state.
void IRCClient::nickLine(const model::IRCMessage& message, std::int64_t g) {
    auto senderName = message.sender();
    if (!senderName || message.parameters.empty()) return;
    const std::string sender = *senderName;
    const std::string nickname = message.parameters[0];
    if (!reports.reported(g,
                          [&](IRCClientEvents& e) { e.typingCleared({.target = std::nullopt, .nickname = sender}); }))
        return;
    if (!reports.reported(g,
                          [&](IRCClientEvents& e) { e.typingCleared({.target = std::nullopt, .nickname = nickname}); }))
        return;
    if (!invalidateProfile(sender) || !current(g) || !invalidateProfile(nickname) || !current(g)) return;
    auto walk = std::make_shared<IRCMembershipWalk>();
    walk->memberships = nicknameMemberships(sender);
    walk->generation = g;
    // `currentNick` moves only in `finish`. A pause between channels would leave some rosters
    // holding the new name while `isUs` still answers for the old one.
    walk->oneTurn = isUs(sender);
    walk->step = [this, line = activityLine(message, sender + " is now known as " + nickname), sender, nickname,
                  g](IRCChannelMembership& membership) {
        if (membership.roster.contains(sender) && !activity(line, membership, sender, g)) return false;
        return !membership.roster.rename(sender, nickname) || rosterChanged(g, membership);
    };
    walk->finish = [this, sender, nickname, g] { nicknameChanged(sender, nickname, g); };
    walkMemberships(std::move(walk));
}

// Last step of a nickname change, run once the rosters hold the new name. Our own change updates
// our identity and reports every joined channel and the status again; a peer's change is passed on
// so that a private conversation can follow it.
void IRCClient::nicknameChanged(const std::string& sender, const std::string& nickname, std::int64_t g) {
    userProfiles.touch(sender);
    userProfiles.touch(nickname);

    // Compares with the old `currentNick`, so it has to come before the assignment below.
    if (isUs(sender)) {
        currentNick = nickname;
        userProfiles.dropUnwanted(sender, currentNick);
        // Our own rank and rights in every joined channel now hang on the new name.
        std::vector<std::shared_ptr<IRCChannelMembership>> joined;
        for (const auto& membership : channelMemberships.all())
            if (membership->status == MembershipStatus::joined) joined.push_back(membership);
        // Stopping here also skips the status report and the update of `config.nick`.
        for (const auto& membership : joined)
            if (!rosterChanged(g, *membership)) return;
        const auto status = isRegistered ? ConnectionStatus::connected : ConnectionStatus::connecting;
        if (!reportStatus(status, std::nullopt) || !current(g)) return;
        // The next registration asks for the nickname the server accepted.
        nicknameChange.ownNicknameChanged(
            nickname, [this](auto a, auto b) { return sameName(a, b); }, [&] { config.nick = nickname; });
        return;
    }
    // A peer's new name that fails validation is not passed on, though the rosters have already
    // taken it.
    if (!model::Validation::serverNickname(nickname)) return;
    (void)reports.stored(
        g, [&](IRCClientEvents& e) { return e.peerNickname({.previous = sender, .replacement = nickname}); },
        nicknameNotStoredText, Description::appended);
}

// Stores the line, for example "alice kicked bob (spam)", before anyone is removed. If we are the
// victim, `kicked` takes over and the roster is not edited here.
void IRCClient::kickLine(const model::IRCMessage& message, std::int64_t g) {
    // Stands ahead of the `userChannelLine` check, so the record is dropped even when that check
    // rejects the line.
    if (isRegistered && message.parameters.size() >= 2 && isUs(message.parameters[1]))
        serverJoins.forget(message.parameters[0], mapping);
    auto about = userChannelLine(message);
    if (!about) return;
    const auto& p = message.parameters;
    const std::string& senderName = about->sender;
    const auto& channel = about->channel;
    const std::string victim = p[1];
    const std::optional<std::string> name = channel->name;
    if (!reports.reported(g, [&](IRCClientEvents& e) { e.typingCleared({.target = name, .nickname = victim}); }))
        return;
    if (!activity(message, *channel, senderName, senderName + " kicked " + victim + reason(parameter(message, 2)), g))
        return;
    if (isUs(victim)) {
        kicked(message);
        return;
    }
    if (!channel->roster.remove(victim)) return;
    userProfiles.touchMember(*channel, victim);
    (void)rosterChanged(g, *channel);
}

// Our own PART needs a search for the membership it ends; anyone else's only matters in a channel
// we have joined.
void IRCClient::partLine(const model::IRCMessage& message, std::int64_t g) {
    if (!isRegistered || message.parameters.empty()) return;
    auto senderName = message.sender();
    if (!senderName) return;
    const std::string sender = *senderName;
    const std::string channelName = message.parameters[0];
    const std::optional<std::string> typing = channelName;
    if (!reports.reported(g, [&](IRCClientEvents& e) { e.typingCleared({.target = typing, .nickname = sender}); }))
        return;
    const std::string text = sender + " left " + channelName + reason(parameter(message, 1));

    if (isUs(sender)) {
        // Forced or asked for, we are out of the channel.
        serverJoins.forget(channelName, mapping);
        std::shared_ptr<IRCChannelMembership> left;
        // Several memberships can share a channel name. One that still awaits the answer to a PART
        // takes this line ahead of the others; only without one are forwards and then the ordinary
        // lookup tried.
        for (auto* named : channelMemberships.named(channelName))
            if (named->pendingParts > 0) {
                left = channelMemberships.shared(named);
                break;
            }
        if (!left) {
            // Our PART of a forward's channel: nothing of the user's changes.
            if (joinForwards.partAnswered(channelName, mapping)) return;
            auto* found = membership(channelName);
            if (!found) return;
            left = channelMemberships.shared(found);
        }
        // The line is stored while the membership still stands, before `ownPart` acts on it.
        if (!activity(message, *left, sender, text, g)) return;
        ownPart(message);
        return;
    }
    auto* found = joinedMembership(channelName);
    if (!found) return;
    auto channel = channelMemberships.shared(found);
    if (!activity(message, *channel, sender, text, g)) return;
    if (!channel->roster.remove(sender)) return;
    userProfiles.touchMember(*channel, sender);
    (void)rosterChanged(g, *channel);
}

// Sorts a refusal by what it names: without a channel it concerns a nickname or a private line;
// with one, the join machinery gets it first, and only what that leaves is matched against
// channels we are in.
void IRCClient::channelRefusal(const model::IRCMessage& message, std::int64_t g) {
    const auto& p = message.parameters;
    // The search skips the first parameter, our own nickname in a numeric; `std::min` keeps the
    // start within range when there are no parameters. In "477 me #chat :text" it finds "#chat".
    auto named = std::find_if(p.begin() + std::min<std::size_t>(1, p.size()), p.end(), [](const std::string& text) {
        return text.starts_with('#') || text.starts_with('&');
    });
    // A 437 that names no channel refuses the nickname instead; a 477 that names none, a
    // private line to a user who takes them only from registered senders (InspIRCd +R).
    if (named == p.end()) {
        if (message.command == "437") nicknameRefused(message, g);
        if (message.command == "477") undeliverable(message, g);
        return;
    }
    const std::string channel = *named;
    bool consumed = false;
    if (!reported(g, [&] { consumed = channelFailureNumeric(message, channel); }) || consumed) return;
    // What is left refuses something done in a channel we are in, or concerns no channel of
    // ours.
    if (!joinedMembership(channel)) return;
    switch (channels::ChannelJoinFailure::whenJoined(message.command)) {
    case channels::JoinedChannelRefusal::messageRefused:
        messageRefused(message, channel, g);
        return;
    case channels::JoinedChannelRefusal::nicknameRefused:
        // With no nickname change waiting there is nothing to refuse, and the numeric is dropped.
        if (nicknameChange.waiting()) nicknameChange.refused(message.command);
        return;
    case channels::JoinedChannelRefusal::membershipEnded:
    case channels::JoinedChannelRefusal::nothingOfOurs:
        return;
    }
}

}  // namespace velkin::irc
