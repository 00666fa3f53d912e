// IRCClient: own messages and own identity. Composing and writing a device's stored message,
// tying the server's echo of it back to the stored row, following who the server says we
// are, and the account and bot facts that message lines carry about channel members.

#include <algorithm>

#include "core/irc/IRCClient.h"
#include "core/model/NetworkStatus.h"

namespace velkin::irc {

namespace {

// Carries an own message from a device to the wire and ties what comes back to its stored row.
// sendMessage picks the target, writeMessage releases the line at once or holds it in the pacer,
// and releaseMessage enters it in echoes and linesInFlight just before writing. The promise tells
// how the write ended; the echo arrives separately through receiveOwnEcho, and reportEcho passes
// its identity to the owner. Apart from that, observeMessageIdentity reads received lines to keep
// ownUser and the rosters current. Reports to the owner may end the client, so code that goes on
// after one checks for that first.
const std::string identityNotSavedText = "Cannot persist outgoing message identity.";
const std::string echoedRefusalNotSavedText = "Cannot persist the delivery of an echoed message.";

bool fromServer(const model::IRCMessage& message) {
    // A source such as "ann!a@h" is a user; a missing source, or one with neither sign, counts as
    // the server.
    return !message.prefix || message.prefix->find_first_of("!@") == std::string::npos;
}

// A tag stored with an empty value gives an empty text and not none, so callers that need a value
// test for both.
std::optional<std::string> tag(const model::IRCMessage& message, std::string_view name) {
    auto it = message.tags.find(name);
    if (it == message.tags.end()) return std::nullopt;
    return it->second;
}

}  // namespace

bool IRCClient::capability(std::string_view name) const {
    return negotiation.enabledCapabilities().contains(std::string(name));
}

// ---- Sending ----

Status IRCClient::validateMessage(std::string_view text, std::string_view target,
                                  const std::optional<model::MessageReplyTarget>& reply, bool multiline) const {
    // Refused before a row exists; writeMessage would otherwise answer queueFull for a message
    // already stored.
    if (pacer.full()) return APIError{429, std::string(sendQueueFullText)};
    if (multiline) {
        // The batch is planned once here so that its refusals come before the row is stored.
        auto limits = TRY(multilineConfiguration(target));
        TRY(ircext::IRCMultilinePlan::make(multilineRequest(text, target, reply, limits), "validation", std::nullopt));
        return {};
    }
    // The built line is thrown away, as only its error matters here. sendMessage builds it again
    // because tag support may have changed by then.
    TRY(model::MessageReplies::line(
        text, target, reply, replyTagsSupported() ? model::MessageReplies::TagSupport::yes : model::MessageReplies::TagSupport::no));
    return {};
}

Future<MessageWriteOutcome> IRCClient::sendMessage(std::string_view text, const std::string& conversationId,
                                                   const std::optional<std::string>& nickname,
                                                   const std::optional<model::MessageReplyTarget>& reply,
                                                   std::int64_t localMessageId, bool multiline, bool paced) {
    assert(loop.isOnLoop());
    const auto notWritten = [this] {
        return makeReadyFuture<MessageWriteOutcome>(loop, MessageWriteOutcome::notWritten);
    };
    std::string target;
    // Without a nickname the message goes to a channel, which must be enabled and joined now. With
    // one, the conversation is not looked up and its id serves only as the scope of the row.
    if (!nickname) {
        auto* m = membershipWithID(conversationId);
        if (!isEnabled || !isRegistered || !m || !m->enabled || m->status != MembershipStatus::joined || !hasChannel())
            return notWritten();
        target = m->name;
    } else {
        if (!connectionUsable()) return notWritten();
        target = *nickname;
        // Passwords typed to a service are recorded before anything is written, so they are
        // already known when an echo or answer arrives.
        for (auto& secret : model::NetworkStatus::servicePasswordsSet(target, text))
            typedSecrets.insert(std::move(secret));
    }
    // The paced argument matters only for multiline messages; a single line takes the paced lane
    // in writeMessage either way.
    if (multiline)
        return writeMultiline(text, target, reply, conversationId, localMessageId,
                              paced ? Pacing::paced : Pacing::none);
    auto line = model::MessageReplies::line(
        text, target, reply, replyTagsSupported() ? model::MessageReplies::TagSupport::yes : model::MessageReplies::TagSupport::no);
    if (!line) return notWritten();
    return writeMessage(std::move(*line), conversationId, localMessageId);
}

Future<MessageWriteOutcome> IRCClient::writeMessage(std::string line, const std::optional<std::string>& scope,
                                                    std::optional<std::int64_t> localMessageId) {
    // Refused before it waits: nothing of it went out.
    if (!hasChannel()) return makeReadyFuture<MessageWriteOutcome>(loop, MessageWriteOutcome::notWritten);
    // Tested before admit, so a line that finds no room is answered at once and gets no promise of
    // its own.
    if (pacer.full()) return makeReadyFuture<MessageWriteOutcome>(loop, MessageWriteOutcome::queueFull);
    auto [promise, future] = makePromise<MessageWriteOutcome>(loop);
    if (pacer.admit(Lane::paced)) {
        releaseMessage(std::move(line), scope, localMessageId, promise);
        return std::move(future);
    }
    // Both endings resolve the same promise. A line dropped while waiting gives neverWritten,
    // which differs from the notWritten of a failed write. The write callback moves the line out,
    // so it can run only once.
    pacer.hold({.lane = Lane::paced,
                .write = [this, line = std::move(line), scope, localMessageId, promise]() mutable {
                    releaseMessage(std::move(line), scope, localMessageId, promise);
                },
                .dropped = [promise] { promise.resolve(MessageWriteOutcome::neverWritten); }});
    return std::move(future);
}

// Called when the pacer lets the line go: only then is it written, so that the echo table and
// the lines in flight see the order on the wire.
void IRCClient::releaseMessage(std::string line, const std::optional<std::string>& scope,
                               std::optional<std::int64_t> localMessageId, Promise<MessageWriteOutcome> promise) {
    // Without both a scope and a row id there is no stored message to tie an echo to, so only the
    // result of the write is reported.
    if (!scope || !localMessageId) {
        writeMarked(std::move(line)).onSettled([promise](Status written) {
            promise.resolve(written ? MessageWriteOutcome::written : MessageWriteOutcome::notWritten);
        });
        return;
    }

    std::optional<model::IRCMessage> parsed;
    // The finished line is parsed back, so the echo table holds the target and text as they go
    // out. Only a line with exactly two parameters is entered.
    if (capability("echo-message")) parsed = model::IRCMessage::parse(line);
    const bool echoed = parsed && parsed->parameters.size() == 2;
    // Without an echo the line is still followed: the PONG of a later PING shows it arrived.
    platform::UUID token = platform::UUID::random();
    if (echoed) {
        const auto labels = capability("labeled-response") ? model::OutgoingMessageEchoes::Labels::enabled
                                                           : model::OutgoingMessageEchoes::Labels::disabled;
        const auto& row = echoes.add(*localMessageId, *scope, parsed->parameters[0], parsed->parameters[1],
                                     model::OutgoingMessageEchoes::Shape::line, labels, loop.now());
        // Both tables share the row's token, which lets reportEcho mark the line in linesInFlight
        // as answered.
        token = row.token;
        // With label L1, "PRIVMSG #a :hi" becomes "@label=L1 PRIVMSG #a :hi", and "@x=1 PRIVMSG #a
        // :hi" becomes "@label=L1;x=1 PRIVMSG #a :hi".
        if (row.label) {
            // The line's own tags, if any, follow the label in the same tag section.
            line = line.starts_with('@') ? "@label=" + *row.label + ";" + line.substr(1)
                                         : "@label=" + *row.label + " " + line;
        }
    }
    // Recorded before the write starts, so that its completion below finds the token.
    linesInFlight.handedOver(token, *localMessageId, *scope);
    // The echo table places the refusals of its own lines itself.
    auto writing = echoed ? writeNow(std::move(line)) : writeMarked(std::move(line));
    writing.onSettled([this, token, g = currentGeneration, promise,
                       life = std::weak_ptr<const bool>(life)](Status written) {
        auto outcome = written ? MessageWriteOutcome::written : MessageWriteOutcome::notWritten;
        if (!life.expired()) {
            // The generation taken at the write shows whether that connection is still the current
            // one. If it is not, the tables now serve another connection and must not be changed
            // for this line; a line written but still in flight at the end becomes unconfirmed.
            if (!current(g)) {
                // Its connection ended first, and reported only the lines seen written.
                if (linesInFlight.endedInFlight(token) && written) outcome = MessageWriteOutcome::unconfirmed;
            } else {
                // No echo can come for a line that was not written, so its row must not go on
                // waiting for one.
                if (!written) echoes.cancel(token);
                linesInFlight.writeEnded(token, static_cast<bool>(written));
            }
        }
        // Resolved outside the life check, so the waiting caller gets an outcome even when the
        // client is gone.
        promise.resolve(outcome);
    });
}

// ---- Echoes ----

bool IRCClient::receiveOwnEcho(const model::IRCMessage& message,
                               const std::optional<model::IRCMessageReference>& reference) {
    const auto& p = message.parameters;
    // consumeConnectEcho has the first claim on the line, and does not depend on echo-message.
    if (p.size() >= 2 && consumeConnectEcho(p[0], p[1])) return true;
    // After this test the line counts as handled whether or not a row matched. True is also
    // returned when a report ended the client.
    if (!capability("echo-message")) return false;
    auto echoed = echoes.match(message, mapping, loop.now());
    // Rows every match now gives a refusal, this echo having placed the refusals before it.
    for (const auto& refused : echoed.refused)
        if (!reportRefusal(refused, currentGeneration)) return true;
    if (echoed.row && !reportEcho(*echoed.row, reference)) return true;
    reportEchoesPlacedLater();
    return true;
}

// Returns false when the caller must stop, because the client is gone or a store failed. A refusal
// is taken back before the identity is stored, so the owner sees the two changes in that order.
bool IRCClient::reportEcho(const model::OutgoingMessageEchoes::Pending& row,
                           const std::optional<model::IRCMessageReference>& reference) {
    linesInFlight.answered(row.token);
    if (row.refused) {
        Status saved;
        if (!reports.survived([&](IRCClientEvents& e) {
                saved = e.refusedMessageEchoed({.localMessageId = row.messageId, .scope = row.scope});
            }))
            return false;
        if (!saved) {
            storageFailed(echoedRefusalNotSavedText);
            return false;
        }
    }
    if (reference) {
        Status saved;
        if (!reports.survived([&](IRCClientEvents& e) {
                saved = e.outgoingIdentity(
                    {.localMessageId = row.messageId, .scope = row.scope, .reference = *reference});
            }))
            return false;
        if (!saved) {
            storageFailed(identityNotSavedText);
            return false;
        }
    }
    // The echo shows that a multiline batch arrived, so one still pending ends as written, but
    // only after the reports above succeeded.
    if (multilineSender.isPending(row.token)) multilineSender.finish(MessageWriteOutcome::written);
    return true;
}

void IRCClient::reportEchoesPlacedLater() {
    // The reference is read from the echo kept with each row, not from the line just received,
    // which may belong to another message.
    for (const auto& late : echoes.placedLater())
        if (!reportEcho(late.row, messageReference(late.echo))) return;
}

// ---- Own identity ----

void IRCClient::updateOwnIdentity(const std::optional<model::IRCUserIdentity>& identity) {
    // Lines of our own repeat the same identity, so the owner is told only of a real change. The
    // new value is set before the report, which lets the owner read the new interactionContext
    // from inside it. The result is ignored here: a caller that goes on has to check that the
    // client still exists.
    if (identity == ownUser) return;
    ownUser = identity;
    (void)reports.survived([](IRCClientEvents& e) { e.interactionSupportChanged(); });
}

void IRCClient::observeOwnIdentity(const model::IRCMessage& message) {
    const auto& p = message.parameters;
    // The known parts are the starting point, so a line that tells only some of them leaves the
    // others as they were.
    const std::optional<std::string> currentUsername = ownUser ? ownUser->username : std::nullopt;
    const std::optional<std::string> currentHostname = ownUser ? ownUser->hostname : std::nullopt;
    const std::optional<std::string> currentAccount = ownUser ? ownUser->account : std::nullopt;

    if (fromServer(message)) {
        // "*" is accepted because a login can complete before the server has confirmed a nickname.
        if (message.command == "900" && p.size() >= 3 && (p[0] == "*" || sameName(p[0], currentNick))) {
            // The logged-in numeric carries our mask; reading it as a line's source parses it
            // the way every other source is parsed.
            std::optional<std::string> username = currentUsername, hostname = currentHostname;
            auto probe = model::IRCMessage::parse(":" + p[1] + " PRIVMSG x :x");
            if (probe) {
                auto sender = probe->sender();
                auto userhost = probe->userhost();
                // A mask with another nickname, or without user and host, leaves the known user
                // and host in place; the account is taken all the same.
                if (sender && sameName(*sender, currentNick) && userhost) {
                    username = userhost->username;
                    hostname = userhost->hostname;
                }
            }
            updateOwnIdentity(model::IRCUserIdentity{currentNick, username, hostname,
                                              model::IRCMessageReference::validAccount(p[2])});
            return;
        }
        if (message.command == "REGISTER" && p.size() >= 2 && p[0] == "SUCCESS" &&
            capability("draft/account-registration")) {
            // This answer tells only the account, so user and host are carried over.
            updateOwnIdentity(model::IRCUserIdentity{currentNick, currentUsername, currentHostname,
                                              model::IRCMessageReference::validAccount(p[1])});
        }
        return;
    }

    auto sender = message.sender();
    auto userhost = message.userhost();
    if (!sender || !userhost || !sameName(*sender, currentNick)) return;

    // JOIN and ACCOUNT name the account in a parameter, which goes before the tag. With
    // account-tag on, a missing tag replaces the known account instead of keeping it; if none of
    // the three cases applies, the known account stays.
    std::optional<std::string> account = currentAccount;
    if (message.command == "JOIN" && capability("extended-join") && p.size() >= 3)
        account = model::IRCMessageReference::validAccount(p[1]);
    else if (message.command == "ACCOUNT" && capability("account-notify") && p.size() == 1)
        account = model::IRCMessageReference::validAccount(p[0]);
    else if (capability("account-tag"))
        account = model::IRCMessageReference::validAccount(tag(message, "account"));

    std::string username = userhost->username, hostname = userhost->hostname;
    // The source of CHGHOST still shows the old user and host; the new ones are the parameters.
    if (message.command == "CHGHOST" && capability("chghost") && p.size() == 2) {
        username = p[0];
        hostname = p[1];
    }
    // The check above matched the source against currentNick, so a NICK line still has the old
    // nickname there. For "ann" changing to "bob", the identity takes "bob" from the parameter.
    const std::string nickname = message.command == "NICK" && !p.empty() ? p[0] : currentNick;
    updateOwnIdentity(model::IRCUserIdentity{nickname, username, hostname, account});
}

void IRCClient::observeMessageIdentity(const model::IRCMessage& message) {
    // Each step may report to the owner, which can destroy the client or end this connection. The
    // remembered generation keeps the next step from applying an old line to a new connection.
    const std::int64_t g = currentGeneration;
    if (!survives([&] { observeOwnIdentity(message); }) || !current(g)) return;
    // Our own identity is followed even before registration, since login replies can arrive then;
    // rosters and profiles wait for it.
    if (!isRegistered) return;
    if (!survives([&] { rosterAccountsAndBots(message); }) || !current(g)) return;
    observeProfiles(message);
}

// Message lines tell the sender's account and bot flag; members of joined channels take
// them so that rosters stay current between WHO refreshes.
void IRCClient::rosterAccountsAndBots(const model::IRCMessage& message) {
    auto sender = message.sender();
    if (!sender || sender->empty() || !message.userhost()) return;
    const bool accountTag = capability("account-tag");
    const bool messageTags = capability("message-tags");
    const auto accountValue = tag(message, "account");
    // With account-tag, a line without the tag says that the sender has no account. With
    // message-tags alone a missing tag says nothing, so only a value that is present counts.
    const bool accountApplies = accountTag || (messageTags && accountValue && !accountValue->empty());
    if (!accountApplies && !messageTags) return;

    std::optional<std::string> account;
    if (accountValue && !accountValue->empty()) account = *accountValue;
    const bool bot = message.tags.contains("bot");

    // The loop runs over its own list because a membersChanged report may change the memberships
    // meanwhile.
    const auto snapshot = channelMemberships.all();
    for (const auto& m : snapshot) {
        if (!m->enabled || m->retired || m->status != MembershipStatus::joined) continue;
        bool changed = false;
        // No account is passed to the roster as "*", so a member who logged out loses the earlier
        // one.
        if (accountApplies && channels::ChannelRoster::bounded({*sender, account}))
            changed = m->roster.updateAccount(*sender, account.value_or("*"));
        if (changed) userProfiles.touch(*sender);
        if (changed && !reports.survived([&](IRCClientEvents& e) { e.membersChanged(m->id); })) return;
        // The flag is passed on even when it is false, so a line without the bot tag can clear one
        // set earlier. This is a second report, separate from the account's, and the client may be
        // gone after either.
        if (messageTags && channels::ChannelRoster::bounded({*sender}) &&
            m->roster.receive({channels::ChannelRoster::Event::Bot{*sender, bot}})) {
            userProfiles.touch(*sender);
            if (!reports.survived([&](IRCClientEvents& e) { e.membersChanged(m->id); })) return;
        }
    }
}

model::IRCUserIdentity IRCClient::userIdentity(const model::IRCMessage& message, std::string_view nickname) const {
    model::IRCUserIdentity identity{std::string(nickname), std::nullopt, std::nullopt, std::nullopt};
    auto userhost = message.userhost();
    if (userhost) {
        identity.username = userhost->username;
        identity.hostname = userhost->hostname;
    }
    const auto accountValue = tag(message, "account");
    // With account-tag the line itself decides, and a missing, empty or "*" value means no
    // account. The rosters are not asked then, as they could hold an older one.
    if (capability("account-tag") || (capability("message-tags") && accountValue)) {
        if (accountValue && !accountValue->empty() && *accountValue != "*") identity.account = *accountValue;
        return identity;
    }
    // Without user and host the sender cannot be compared with a roster member, so the account
    // stays unknown.
    if (!capability("account-notify") || !userhost) return identity;
    // Without account tags, a roster that saw this very user (same user and host) knows
    // the account from its JOIN or ACCOUNT lines.
    const std::string folded = model::ircFold(nickname, mapping);
    for (const auto& m : channelMemberships.all()) {
        if (m->retired || m->status != MembershipStatus::joined) continue;
        auto member = m->roster.live().find(folded);
        if (member == m->roster.live().end()) continue;
        const auto& known = member->second;
        // The same nickname with another user or host may be a different person, so that roster is
        // skipped. The first roster that matches ends the search, even if it knows no account.
        if (known.username != userhost->username || known.hostname != userhost->hostname) continue;
        if (known.account && !known.account->empty() && *known.account != "*") identity.account = known.account;
        return identity;
    }
    return identity;
}

}  // namespace velkin::irc
