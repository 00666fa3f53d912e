// Device actions on joined channels: admission, the one action in flight, its time-out,
// the server's refusals and the echo that confirms it.

#include <algorithm>
#include <charconv>

#include "core/channels/ChannelModeState.h"
#include "core/irc/IRCChannelMembership.h"
#include "core/irc/IRCClient.h"
#include "core/platform/ASCII.h"

namespace velkin::irc {

namespace {

const std::string notJoinedForChangeText = "Join this channel before changing its settings or members.";
// Shown while a change whose outcome nobody knows is held in `unresolvedChannelChange`. A
// confirming echo, a refusal, leaving the channel or a reset lifts it.
const std::string uncertainChangeText =
    "The previous channel action has an uncertain outcome. Wait for the server's reply or reconnect this network "
    "before making another channel change.";
const std::string changeBusyText = "A channel action is still awaiting the server. Wait for its result before trying another.";
const std::string changeWriteFailedText =
    "The connection failed while sending the channel action. Its outcome is uncertain; wait for the server or "
    "reconnect before making another channel change.";
const std::string changeTimedOutText =
    "The server did not confirm this channel action. Its outcome is uncertain; wait for the server or reconnect "
    "before making another channel change.";
const std::string inviteRefusedText = "The IRC server refused this invitation. Check the nickname and your channel privileges.";
const std::string inviteUncertainText =
    "The server could not confirm this invitation. Check its outcome, then wait for confirmation or reconnect before "
    "trying again.";
const std::string changeFailedText = "The IRC server refused this channel action. Check your privileges and the channel settings.";
const std::string leftBeforeChangeText =
    "You left the channel before the action was confirmed. Check its outcome before retrying.";

// Stricter than `notUserSource`: a prefix must be present and hold neither sign. "nick@host" or a
// missing prefix passes there but not here.
bool fromServerSource(const model::IRCMessage& message) {
    return message.prefix && message.prefix->find_first_of("!@") == std::string::npos;
}

// A source that is not nick!user@host: a server's, or none.
bool notUserSource(const model::IRCMessage& message) {
    return !message.prefix || message.prefix->find('!') == std::string::npos ||
           message.prefix->find('@') == std::string::npos;
}

// The whole value must be a positive decimal number that fits. "307" gives 307, while "", "0",
// "30x" and an overflowing number give nothing, which callers store as no known limit.
std::optional<std::size_t> lengthToken(std::string_view value) {
    std::size_t length = 0;
    auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), length);
    if (error != std::errc{} || end != value.data() + value.size() || length == 0) return std::nullopt;
    return length;
}

}  // namespace

// Works on a snapshot, so the actions and ban masks filled in here never reach the roster itself.
// An unknown or retired conversation gives nothing, which differs from a known channel with no
// rows.
std::optional<channels::ChannelMembers> IRCClient::members(std::string_view conversationId) {
    auto found = std::ranges::find_if(channelMemberships.all(), [&](const auto& m) { return m->id == conversationId && !m->retired; });
    if (found == channelMemberships.all().end()) return std::nullopt;
    IRCChannelMembership& m = **found;
    auto snapshot = m.roster.snapshot();
    if (snapshot.items.empty()) return snapshot;
    const auto own = std::ranges::find_if(snapshot.items, [&](const auto& row) { return isUs(row.nickname); });
    // Privileges can be judged only when we are joined, the list is complete and our own row is in
    // it. Failing any of these, every row gets an empty list of actions, not an absent one.
    const bool actionable = m.status == MembershipStatus::joined && snapshot.complete && own != snapshot.items.end();
    const channels::ChannelMember ownRow = actionable ? *own : channels::ChannelMember{};
    for (auto& row : snapshot.items) {
        row.actions = actionable ? channels::managementActions(row, ownRow, memberFeatures, mapping)
                                 : std::vector<std::string>{};
        // A mask is suggested only where a ban is on offer.
        if (std::ranges::find(*row.actions, "ban") != row.actions->end())
            row.suggestedBanMask = channels::ChannelModeState::banMask(row);
    }
    return snapshot;
}

// Writes the rows straight from the roster instead of building the snapshot `members` makes, so
// the two must keep the same rules for actions and ban masks. The lookup comes before any output,
// so a false result leaves `out` untouched.
bool IRCClient::writeMembers(std::string_view conversationId, platform::json::Writer& out, std::size_t room) {
    auto found = std::ranges::find_if(channelMemberships.all(), [&](const auto& m) { return m->id == conversationId && !m->retired; });
    if (found == channelMemberships.all().end()) return false;
    IRCChannelMembership& m = **found;
    auto& roster = m.roster;
    // The own row as `members` finds it: the first row in order that is us; under the
    // connection's own mapping that is the one member under our key.
    const channels::ChannelRoster::Member* own = nullptr;
    if (roster.mapping() == mapping) {
        // The roster's keys are folded with its own mapping, so this direct lookup is right only
        // while both mappings agree.
        own = roster.find(currentNick);
    } else {
        // Under a different mapping the key cannot be relied on, so every row is compared by
        // `isUs`. The test on `own` keeps the first match.
        roster.forEachMember([&](const channels::ChannelRoster::Member& member) {
            if (!own && isUs(member.nickname)) own = &member;
        });
    }
    const bool actionable = m.status == MembershipStatus::joined && roster.listComplete() && own;
    const std::string ownPrefixes = actionable ? roster.prefixSymbols(*own) : std::string();
    const bool ownBySameKey = roster.mapping() == mapping;
    // Folded once here, so that the row loop folds only the other side of the comparison.
    const std::string ownFolded = actionable && !ownBySameKey ? model::ircFold(own->nickname, mapping) : std::string();

    // What a row shows of its membership modes (its prefixes, and the actions on it as
    // another member's row or as the own row) depends on nothing else: worked out once per
    // distinct set of modes, of which a channel has a handful, not once per member.
    struct ModeSet {
        // Points into a roster member instead of copying its modes. The roster must therefore not
        // change while these sets are in use.
        const std::set<channels::ModeCharacter>* modes;
        std::string prefixes;
        std::optional<std::vector<std::string>> otherActions;
        std::optional<std::vector<std::string>> ownActions;
        bool ban = false;       // the actions on another member's row hold "ban"
        bool ownDiffers = false;  // the own row's actions are not another's
    };
    // Past this many, which only a server announcing very many prefix modes reaches, a set
    // is worked out for its row alone.
    constexpr std::size_t remembered = 64;
    std::vector<ModeSet> sets;
    ModeSet unremembered;
    // The reference holds only until the next call: adding a set may move the vector's elements,
    // and `unremembered` is overwritten. Each row is written out before the next one asks.
    auto setOf = [&](const channels::ChannelRoster::Member& member) -> const ModeSet& {
        // The set added last is tried first, before the search through all of them.
        if (!sets.empty() && *sets.back().modes == member.modes) return sets.back();
        for (auto& set : sets)
            if (*set.modes == member.modes) return set;
        // With 64 sets kept, a 65th distinct one lands in `unremembered`, which still carries the
        // values of its previous use. Every field must therefore be assigned below, on both
        // branches.
        ModeSet& set = sets.size() < remembered ? sets.emplace_back() : unremembered;
        set.modes = &member.modes;
        set.prefixes = roster.prefixSymbols(member);
        if (actionable) {
            set.otherActions = channels::managementActions(set.prefixes, false, ownPrefixes, memberFeatures);
            set.ownActions = channels::managementActions(set.prefixes, true, ownPrefixes, memberFeatures);
        } else {
            // Engaged but empty, so the row shows an empty list of actions as `members` does.
            set.otherActions.emplace();
            set.ownActions.emplace();
        }
        set.ban = std::ranges::find(*set.otherActions, "ban") != set.otherActions->end();
        // When both lists are equal, as they are when nothing is actionable, the row loop need not
        // find out whether a row is ours.
        set.ownDiffers = set.otherActions != set.ownActions;
        return set;
    };

    // About what a row takes, so that a list of many thousand rows grows its buffer once.
    // Only the pages written are ever touched.
    out.reserve(roster.memberCount() * 192 + room);
    out.beginObject();
    out.key("items");
    out.beginArray();
    const std::optional<std::string> noBanMask;
    std::optional<std::string> banMask;
    roster.forEachMember([&](const channels::ChannelRoster::Member& member) {
        const ModeSet& set = setOf(member);
        // Asked only where the answer shows: of rows the own user may act on.
        bool isOwn = false;
        // With one mapping, `own` came from this same roster, so comparing addresses is enough and
        // no nickname has to be folded.
        if (set.ownDiffers)
            isOwn = ownBySameKey ? &member == own : model::ircFold(member.nickname, mapping) == ownFolded;
        const bool banned = set.ban && !isOwn;
        // `banMask` keeps its value from one row to the next. Rows without a ban are handed
        // `noBanMask` instead, so an earlier member's mask does not show on them.
        if (banned) banMask = channels::ChannelModeState::banMask(member.nickname, member.username, member.hostname);
        const auto avatars = ircext::MemberAvatars::references(member.realname);
        channels::ChannelMemberView{member.nickname,
                                    set.prefixes,
                                    member.account,
                                    member.away,
                                    member.awayMessage,
                                    member.username,
                                    member.hostname,
                                    member.realname,
                                    avatars,
                                    member.bot,
                                    isOwn ? set.ownActions : set.otherActions,
                                    banned ? banMask : noBanMask}
            .write(out);
    });
    out.endArray();
    out.key("complete");
    out.boolean(roster.listComplete());
    out.endObject();
    return true;
}

// A "kickban" is two changes in a row. The request itself goes first as the ban, and the kick
// starts only once that is confirmed, because one change at a time may be in flight. Other actions
// are a single change.
Future<void> IRCClient::manageChannel(const model::ChannelManagementRequest& request) {
    assert(loop.isOnLoop());
    if (request.action != "kickban") return startChannelChange(request);
    std::weak_ptr<const bool> token = life;
    return startChannelChange(request).then([this, token, request]() -> Future<void> {
        if (token.expired()) return makeReadyFuture<void>(loop, APIError{503, "The IRC connection closed before confirming the channel action. Check its outcome before retrying."});
        // The kick passes the full admission again, so it is refused if we have left the channel
        // since the ban was sent.
        model::ChannelManagementRequest kick;
        kick.networkId = request.networkId;
        kick.conversationId = request.conversationId;
        kick.action = "kick";
        kick.text = request.text;
        kick.nickname = request.nickname;
        auto [promise, future] = makePromise<void>(loop);
        startChannelChange(kick).onSettled([promise](Status kicked) {
            if (kicked) {
                promise.resolve();
                return;
            }
            // The ban stays in force when the kick fails, so the sentence says so, while the
            // status remains that of the kick.
            promise.fail(APIError{kicked.error().status,
                                  "The ban was applied, but the kick was not confirmed. " + kicked.error().description});
        });
        return std::move(future);
    });
}

// Admits a change, records it, arms its time-out and writes its line. The future settles on the
// server's confirmation or refusal, a failed write, the time-out, leaving the channel or a reset,
// whichever comes first.
Future<void> IRCClient::startChannelChange(const model::ChannelManagementRequest& request) {
    auto refuse = [this](APIError error) { return makeReadyFuture<void>(loop, std::move(error)); };
    // Memberships are compared by exact id, so the requested id is lowercased first.
    std::string id = platform::ascii::lowercased(request.conversationId);
    auto found = std::ranges::find_if(channelMemberships.all(), [&](const auto& m) {
        return m->id == id && !m->retired && m->enabled && m->status == MembershipStatus::joined;
    });
    if (!connectionUsable() || found == channelMemberships.all().end()) return refuse(APIError{409, notJoinedForChangeText});
    auto m = *found;
    // A late echo or refusal of the unresolved change could otherwise be credited to the new one,
    // as the change in flight is matched first.
    if (unresolvedChannelChange) return refuse(APIError{409, uncertainChangeText});
    if (channelChange) return refuse(APIError{409, changeBusyText});
    if (accessLists && accessLists->pending())
        return refuse(APIError{409, "Wait for the channel access list to finish before changing this channel."});
    const auto& action = request.action;
    if (action == "invite" && request.nickname && isUs(*request.nickname))
        return refuse(APIError{409, "You are already in this channel."});
    // Only an entry of the loaded list may be removed: the device chose it from that list.
    static constexpr std::pair<std::string_view, channels::ChannelListMode> removals[] = {
        {"removeBan", channels::ChannelListMode::ban},
        {"removeException", channels::ChannelListMode::exception},
        {"removeInviteException", channels::ChannelListMode::inviteException}};
    // A removal without a mask, or before any access list exists, is refused as well.
    for (const auto& [name, list] : removals)
        if (action == name && (!request.mask || !accessLists || !accessLists->contains(m->id, *request.mask, list)))
            return refuse(APIError{409, "Refresh the channel access list and choose an existing entry before removing it."});
    // The rows are taken afresh, so the operation is built from the roster as it is now. Nothing
    // has been recorded or scheduled up to this point, so a refusal leaves no state behind.
    auto rows = members(m->id).value_or(channels::ChannelMembers::unavailable);
    auto operation = channels::ChannelManagementOperation::of(request, m->name, m->modes, management(*m), rows.items, mapping);
    if (!operation) return refuse(operation.error());

    auto [promise, future] = makePromise<void>(loop);
    // The number ties the callbacks below to this change. If change 7 has finished and change 8 is
    // in flight, a late callback of 7 sees the other id and does nothing.
    const std::uint64_t changeId = ++channelChangeCount;
    std::weak_ptr<const bool> token = life;
    // Silence does not prove that the action failed, so the time-out ends it as uncertain and
    // further changes stay blocked.
    auto timeout = loop.schedule(channelChangeTimeLimit, [this, token, changeId] {
        if (!token.expired() && channelChange && channelChange->id == changeId)
            finishChannelChange(APIError{504, changeTimedOutText}, true);
    });
    // Copied out because the operation is moved into `channelChange` before the line is written.
    const std::string line = operation->line;
    // Recorded before the write, so that a failure reported at once already finds the change it
    // has to finish.
    channelChange.emplace(
        ChannelChange{changeId, m->id, m->name, std::move(*operation), std::move(promise), std::move(timeout)});
    write(line).onSettled([this, token, changeId](Status written) {
        // A successful write shows only that the line went out, so the change keeps waiting for
        // the server.
        if (written || token.expired() || !channelChange || channelChange->id != changeId) return;
        // Part of the line may have reached the server before the failure, hence uncertain and not
        // simply failed.
        finishChannelChange(APIError{503, changeWriteFailedText}, true);
    });
    return std::move(future);
}

// The one place where a change in flight ends. It does nothing when none is in flight, so callers
// need not check.
void IRCClient::finishChannelChange(Status result, bool uncertain) {
    if (!channelChange) return;
    auto change = std::move(*channelChange);
    // Cleared before the promise settles, so that a continuation, such as the kick after a ban,
    // does not find the channel still busy.
    channelChange.reset();
    change.timeout.cancel();
    if (result)
        change.promise.resolve();
    else
        change.promise.fail(result.error());
    // The promise has been settled by now. The change is kept only so that later messages can be
    // matched to it, and until then it blocks new ones.
    if (uncertain) unresolvedChannelChange.emplace(std::move(change));
}

// For a definite refusal, which also ends doubt about an earlier change. If only an unresolved one
// is held, its caller has already had an answer, so this just lifts the block.
void IRCClient::failChannelChange(const APIError& error) {
    unresolvedChannelChange.reset();
    finishChannelChange(error, false);
}

// Drops both kinds of change, so nothing carries over to block the next one. Only a change still
// in flight has a caller left to receive the sentence.
void IRCClient::channelChangesReset(const std::string& sentence) {
    unresolvedChannelChange.reset();
    finishChannelChange(APIError{503, sentence}, false);
}

void IRCClient::membershipLeftChannelChange(const IRCChannelMembership& membership) {
    // Dropped without a report, since its caller was told of the uncertain outcome earlier.
    // Leaving a different channel does not touch it.
    if (unresolvedChannelChange && unresolvedChannelChange->conversationId == membership.id)
        unresolvedChannelChange.reset();
    if (channelChange && channelChange->conversationId == membership.id)
        finishChannelChange(APIError{409, leftBeforeChangeText}, false);
}

// Our nickname, the mapping, the member features and the announced lengths are those in force when
// the message arrives, not when the change was sent.
bool IRCClient::confirmsChannelChange(const ChannelChange& change, const model::IRCMessage& message) const {
    return change.operation.confirms(message, change.name, currentNick, mapping, memberFeatures, serverTopicLength,
                                     serverKeyLength);
}

// One message settles at most one change, the one in flight before the unresolved one. For the
// latter only the block is lifted, because its caller has already received an error.
void IRCClient::confirmChannelChange(const model::IRCMessage& message) {
    if (channelChange && confirmsChannelChange(*channelChange, message))
        finishChannelChange(Status{}, false);
    else if (unresolvedChannelChange && confirmsChannelChange(*unresolvedChannelChange, message))
        unresolvedChannelChange.reset();
}

// A server may echo a new channel key as "*". When the echo confirms our own change, the key we
// sent is put in its place. This has to run before `confirmChannelChange` sees the same message,
// since that drops the change holding the key.
void IRCClient::revealEchoedKey(const model::IRCMessage& message,
                                std::vector<channels::IRCMemberFeatures::Change>& changes) const {
    const ChannelChange* change = channelChange ? &*channelChange : nullptr;
    if (!change || !confirmsChannelChange(*change, message))
        change = unresolvedChannelChange && confirmsChannelChange(*unresolvedChannelChange, message)
                     ? &*unresolvedChannelChange
                     : nullptr;
    // Without a matching change, or with one that carries no key, the changes stay as the server
    // sent them.
    if (!change || !change->operation.secret) return;
    // Only the setting of a masked key is filled in. A removal, or a key the server did show, is
    // left alone.
    for (auto& c : changes)
        if (c.mode == "k" && c.adding && c.argument == "*") c.argument = change->operation.secret;
}

// Looks for a refusal of the tracked change and returns true only when the message was taken as an
// answer to it. An unresolved change is tracked too, so that a late refusal can still lift its
// block.
bool IRCClient::receiveChannelChange(const model::IRCMessage& message) {
    const ChannelChange* tracked = channelChange ? &*channelChange : unresolvedChannelChange ? &*unresolvedChannelChange : nullptr;
    if (!tracked) return false;
    const auto& p = message.parameters;
    const auto& operation = tracked->operation;
    // The last parameter is left out as the server's wording, so a channel mentioned only in the
    // text does not count. From "482 me #room :Not allowed" the fields are "me" and "#room".
    // Without parameters the span is empty.
    const std::span<const std::string> fields(p.begin(), p.empty() ? p.begin() : p.end() - 1);
    auto names = [&](std::string_view what) {
        return std::ranges::any_of(fields, [&](const auto& f) { return sameName(f, what); });
    };
    const bool namesChannel = names(tracked->name);

    if (operation.command == "INVITE") {
        // Invitations take the stricter source test: a message without a prefix is not accepted as
        // an answer.
        if (!fromServerSource(message)) return false;
        bool failInvite = false;
        if (message.command == "FAIL") {
            if (p.empty()) return false;
            // A FAIL carries the command in its first parameter, where a numeric carries our
            // nickname.
            failInvite = p[0] == "INVITE";
            if (!failInvite && !isUs(p[0])) return false;
        } else if (p.empty() || !isUs(p[0])) {
            return false;
        }
        const bool namesTarget = names(operation.argument.value_or(""));
        const auto& command = message.command;
        // Refused needs evidence that points at this invitation. Uncertain is for answers that fit
        // but could belong to something else, such as a 401 that names the nickname without the
        // channel, or a 421 that names only the command.
        enum class Outcome { none, refused, uncertain } outcome = Outcome::none;
        // A FAIL naming both channel and nickname is a refusal. Naming just one of them leaves
        // doubt, and naming neither leaves the change waiting.
        if (failInvite)
            outcome = namesChannel && namesTarget ? Outcome::refused
                      : namesChannel != namesTarget ? Outcome::uncertain
                                                    : Outcome::none;
        else if ((command == "403" || command == "442" || command == "482") && namesChannel)
            outcome = Outcome::refused;
        else if (command == "443" && namesChannel && namesTarget)
            outcome = Outcome::refused;
        else if (command == "401" && namesTarget)
            outcome = Outcome::uncertain;
        else if ((command == "421" || command == "461") && std::ranges::find(fields, "INVITE") != fields.end())
            outcome = Outcome::uncertain;
        if (outcome == Outcome::none) return false;
        // A refusal frees the way for the next change, while an uncertain answer keeps it blocked.
        // If the invitation was already unresolved, the uncertain answer changes nothing and it
        // stays so.
        if (outcome == Outcome::refused)
            failChannelChange(APIError{409, inviteRefusedText});
        else
            finishChannelChange(APIError{409, inviteUncertainText}, true);
        return true;
    }

    // A late confirmation is not a refusal. It is passed over here and left to
    // `confirmChannelChange`.
    if (!channelChange && confirmsChannelChange(*tracked, message)) return false;
    // Messages from a full nick!user@host source are other users' doings, not the server's answer.
    if (!notUserSource(message) || p.empty()) return false;
    const auto& command = message.command;
    if (command == "FAIL") {
        // Both the command and the channel must match, so a failure about another channel does not
        // end this change.
        if (p[0] != operation.command || !namesChannel) return false;
        failChannelChange(APIError{409, changeFailedText});
        return true;
    }
    if (!isUs(p[0])) return false;
    // Each numeric must also fit the change. Those in the list must name its channel, and 461 must
    // name its command, so "461 me MODE" refuses a MODE but not a KICK. A 472 must name its mode:
    // "472 me x" refuses a change of mode x only. A 472 without that parameter counts only for an
    // operation that has no mode.
    bool refused = false;
    static const std::set<std::string> channelNumerics{"401", "403", "404", "441", "442", "467", "478", "482", "696", "697"};
    if (channelNumerics.contains(command))
        refused = namesChannel;
    else if (command == "472")
        refused = p.size() > 1 ? operation.mode && p[1] == std::string(1, *operation.mode) : !operation.mode;
    else if (command == "461")
        refused = p.size() > 1 && p[1] == operation.command;
    // A numeric that does not fit is left to other handling, and the change goes on waiting.
    if (!refused) return false;
    failChannelChange(APIError{409, "The IRC server refused this channel action (" + command +
                                        "). Check your privileges and the channel settings."});
    return true;
}

// Tokens are taken in order, so a later one wins, and a length that the message does not mention
// keeps its value. "KEYLEN=23" sets 23, whereas "-KEYLEN" or an unusable value such as "KEYLEN=0"
// clears it.
void IRCClient::readServerLengths(const model::IRCMessage& message) {
    // The first and last parameters are our nickname and the closing words.
    for (const auto& token : message.parameters) {
        if (token == "-TOPICLEN") serverTopicLength.reset();
        if (token == "-KEYLEN") serverKeyLength.reset();
        if (token.starts_with("TOPICLEN=")) serverTopicLength = lengthToken(std::string_view(token).substr(9));
        if (token.starts_with("KEYLEN=")) serverKeyLength = lengthToken(std::string_view(token).substr(7));
    }
}

}  // namespace velkin::irc
