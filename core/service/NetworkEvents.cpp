/*
 * Turns what a network's IRC client reports into changes of the service. Each report here runs its
 * work through `guarded`, which hands over the live service and the network record or else answers
 * with the given fallback. Lines, keys and invitations go on to service methods, and their status
 * goes back to the client. Changes to the device view are written into the record's state and
 * announced through the journal, either as changed metadata or by invalidating it.
 */
#include "core/service/NetworkEvents.h"

#include <algorithm>

#include "core/irc/IRCClient.h"
#include "core/service/BouncerServiceNetwork.h"
#include "core/service/DirectProfiles.h"
#include "core/service/MessageActions.h"
#include "core/service/Sending.h"
#include "core/service/SlashCommands.h"
#include "core/service/Typing.h"
#include "core/store/Store.h"

namespace velkin::service {

namespace {

constexpr const char* unconfirmedNotStored =
    "Cannot persist the delivery of an unconfirmed message. Check the bouncer's storage, then reconnect.";

// Serves both ways a key can come too late: the whole network has left the service, or only the
// channel has left its configuration.
APIError channelClosedBeforeKey() {
    return APIError{409, "The channel was closed before its reconnect password could be saved."};
}

// The usual fallbacks for `guarded`, whose return type is taken from the fallback: `nothing` for
// reports without an answer, `succeeded` for those with a status, so that a late report reads as
// handled and not as a failure.
constexpr auto nothing = [] {};
constexpr auto succeeded = [] { return Status{}; };

}  // namespace

std::optional<Future<void>> BouncerService::NetworkEvents::connectCommand(const std::string& command,
                                                                         irc::IRCClient& client) {
    // Unlike most fallbacks this one is a failure, so a command whose network is gone is not taken
    // for one that ran.
    return guarded([&] { return makeReadyFuture<void>(loop, APIError{409, "The network connection changed."}); },
                   [&](BouncerService& self, Network& network) {
                       // The client's address names the connection the command belongs to; no
                       // ownership is passed with it.
                       return self.slashCommands->runConnectCommand(command, network, ConnectionID(&client));
                   });
}

// Binds an own line to the id its server echo carried, when its conversation is still held.
Status BouncerService::NetworkEvents::outgoingIdentity(const irc::OutgoingIdentity& event) {
    return guarded(succeeded, [&](BouncerService& self, Network&) -> Status {
        const auto& scope = event.scope;
        // The conversation was closed while its line was on the way: nothing left to attach to.
        if (!self.conversationIndex->find(scope)) return {};
        // A storage error returns here, before the journal is touched, so devices are not told of
        // a binding that was not stored.
        auto attached = TRY(self.store.attachOutgoingReference(scope, event.localMessageId, event.reference));
        // After a reset the changed messages are not announced one by one: the journal as a whole
        // is invalidated. Otherwise each message the store returned gets its own entry, and an
        // empty list adds none.
        if (attached.reset) {
            self.journal->invalidate();
            return {};
        }
        for (auto& message : attached.messages)
            self.journal->append(SyncJournal::Message{scope, std::move(message), std::nullopt});
        return {};
    });
}

Status BouncerService::NetworkEvents::messageRefused(const irc::RefusedMessage& event) {
    return guarded(succeeded, [&](BouncerService& self, Network&) {
        return self.sending->refusedByServer(event.scope, event.localMessageId);
    });
}

// Follows `messageRefused` for the same line when its echo arrives after all; the scope and local
// message id identify the line in both.
Status BouncerService::NetworkEvents::refusedMessageEchoed(const irc::RefusedMessage& event) {
    return guarded(succeeded, [&](BouncerService& self, Network&) {
        return self.sending->echoedAfterRefusal(event.scope, event.localMessageId);
    });
}

// The report has no return value, so a failure to store comes back through the callback. The
// callback copies the weak record pointer instead of using this object, which belongs to the
// client and may be gone before the callback runs.
void BouncerService::NetworkEvents::messagesUnconfirmed(const std::vector<irc::UnconfirmedMessage>& messages) {
    guarded(nothing, [&](BouncerService& self, Network&) {
        // The send road is the service's: it reports a failure only while it, and so the
        // service, lives.
        self.sending->unconfirmed(messages, [&self, record = record](const APIError&) {
            // The guard's check held only for the moment of the report. The network may have been
            // removed since, so the record is locked and looked up again before the error is put
            // on it.
            auto held = record.lock();
            if (held && self.holds(*held)) self.connectionNotStored(*held, unconfirmedNotStored);
        });
    });
}

Result<irc::InteractionEffect> BouncerService::NetworkEvents::interaction(const irc::ReceivedInteraction& event) {
    return guarded([] { return Result<irc::InteractionEffect>{irc::InteractionEffect{}}; },
                   [&](BouncerService& self, Network& network) {
                       return self.messageActions->receiveInteraction(network, event.target, event.sender,
                                                                      event.interaction, event.time, event.eventId);
                   });
}

void BouncerService::NetworkEvents::interactionSupportChanged() {
    guarded(nothing, [](BouncerService& self, Network& network) {
        // Without a client there are no limits to show, so the field is emptied instead of keeping
        // those of an earlier connection.
        network.state.multiline = network.client ? network.client->multilineLimits() : std::nullopt;
        self.journal->invalidate();
    });
}

void BouncerService::NetworkEvents::status(const irc::StatusChange& event) {
    guarded(nothing, [&](BouncerService& self, Network& network) {
        self.updateStatus(network, event.status, event.error, event.nick);
        // The new status is set before the retry is arranged. Only an error that came from storage
        // leads to a retry here; an error from another source just updates the status.
        if (event.status == ConnectionStatus::error && event.source == irc::ErrorSource::storage)
            self.retryAfterStorageFailure(network);
    });
}

void BouncerService::NetworkEvents::membership(const irc::MembershipChange& event) {
    guarded(nothing, [&](BouncerService& self, Network& network) {
        auto* channel = network.channelState(event.conversationId);
        if (!channel) return;
        // All three fields are compared, so a new topic alone still gets through, while a repeated
        // report does not reach the journal.
        if (channel->status == event.status && channel->error == event.error && channel->topic == event.topic) return;
        // A channel no longer joined has no typers and takes no typing.
        if (channel->status == MembershipStatus::joined && event.status != MembershipStatus::joined)
            self.typing->conversationEnded(network.config.id, event.conversationId);
        // Written only after the typing check above, which needs the old status to see that the
        // channel is leaving `joined`. From joined to joined with a new topic, typing goes on.
        channel->status = event.status;
        channel->error = event.error;
        channel->topic = event.topic;
        self.journal->metadataChanged();
    });
}

void BouncerService::NetworkEvents::joinFailure(const irc::JoinFailureChange& event) {
    guarded(nothing, [&](BouncerService& self, Network& network) {
        auto* channel = network.channelState(event.conversationId);
        if (!channel || channel->joinFailure == event.failure) return;
        channel->joinFailure = event.failure;
        self.journal->metadataChanged();
    });
}

Result<bool> BouncerService::NetworkEvents::invitation(const irc::ReceivedInvitation& event) {
    return guarded([] { return Result<bool>{false}; }, [&](BouncerService& self, Network& network) {
        return self.receiveChannelInvitation(network.config.id, event.channel, event.inviter);
    });
}

Status BouncerService::NetworkEvents::ownJoin(const std::string& channel) {
    return guarded(succeeded, [&](BouncerService& self, Network& network) {
        // The inbox is changed as a copy and handed over for saving; the record's own inbox is not
        // touched here. The network's mapping decides which spellings name the same channel.
        auto inbox = network.invitations;
        inbox.joined(channel, network.mapping);
        return self.saveInvitations(std::move(inbox), network);
    });
}

Status BouncerService::NetworkEvents::channelLine(const irc::ChannelLine& event) {
    return guarded(succeeded, [&](BouncerService& self, Network& network) {
        return self.receiveChannelMessage(network.config.id, event.conversationId, event.sender, event.text,
                                          event.time, event.mention == irc::Mention::yes,
                                          event.origin == irc::Origin::own, event.kind, event.reference);
    });
}

Status BouncerService::NetworkEvents::directLine(const irc::DirectLine& event) {
    return guarded(succeeded, [&](BouncerService& self, Network& network) {
        // The nickname is passed separately although the full sender follows. Unlike a channel
        // line or a notice, a direct line carries no flag for being our own.
        return self.receiveDirectMessage(network.config.id, event.sender.nickname, event.text, event.time,
                                         event.mention == irc::Mention::yes, event.sender, event.reference);
    });
}

Status BouncerService::NetworkEvents::privateNotice(const irc::PrivateNotice& event) {
    return guarded(succeeded, [&](BouncerService& self, Network& network) {
        // Takes the loop's current time as well as the event's own, since the two can differ.
        return self.receivePrivateNotice(network.config.id, event.sender, event.text, event.time,
                                         event.mention == irc::Mention::yes, event.origin == irc::Origin::own,
                                         self.loop.now(), event.reference);
    });
}

Status BouncerService::NetworkEvents::peerNickname(const irc::PeerNickname& event) {
    return guarded(succeeded, [&](BouncerService& self, Network& network) {
        return self.peerNicknameChanged(network.config.id, event.previous, event.replacement);
    });
}

Status BouncerService::NetworkEvents::caseMapping(model::IRCCaseMapping mapping) {
    return guarded(succeeded, [&](BouncerService& self, Network& network) {
        return self.directMappingChanged(network.config.id, mapping);
    });
}

void BouncerService::NetworkEvents::directError(const irc::DirectError& event) {
    guarded(nothing, [&](BouncerService& self, Network& network) {
        self.directMessageError(network.config.id, event.nickname, event.text);
    });
}

// A saved channel's roster changed: devices refetch its members.
void BouncerService::NetworkEvents::membersChanged(const std::string& conversationId) {
    guarded(nothing, [&](BouncerService& self, Network& network) {
        // A channel that is not saved gets no journal entry, but the direct profiles are told of
        // the change either way.
        if (network.savedChannel(conversationId)) self.journal->append(SyncJournal::Members{conversationId});
        self.directProfiles->noted(network);
    });
}

void BouncerService::NetworkEvents::profilesChanged() {
    guarded(nothing, [](BouncerService& self, Network& network) { self.directProfiles->noted(network); });
}

// A joined channel's modes or our rights in it may have changed.
void BouncerService::NetworkEvents::managementChanged(const irc::ManagementChange& event) {
    guarded(nothing, [&](BouncerService& self, Network& network) {
        auto* channel = network.channelState(event.conversationId);
        // An unknown channel and unchanged rights both end here, so the journal hears only of real
        // changes.
        if (!channel || channel->management == event.management) return;
        channel->management = event.management;
        self.journal->metadataChanged();
    });
}

Status BouncerService::NetworkEvents::channelKeyChanged(const irc::ChannelKeyChange& event) {
    return guarded([] { return Status{channelClosedBeforeKey()}; }, [&](BouncerService& self, Network& network) {
        // The key goes into a copy, so the record's configuration does not hold a key ahead of its
        // save. A channel missing from the copy ends the report with a 409 and nothing is saved.
        auto config = network.config;
        auto channel = std::ranges::find(config.channels, event.conversationId, &model::ChannelConfiguration::id);
        if (channel == config.channels.end()) return Status{channelClosedBeforeKey()};
        channel->joinKey = event.key;
        return self.save(std::move(config), network);
    });
}

Status BouncerService::NetworkEvents::activity(const irc::ChannelActivity& event) {
    return guarded(succeeded, [&](BouncerService& self, Network& network) {
        return self.recordActivity(network, event.conversationId, event.sender, event.text, event.time,
                                   event.activity);
    });
}

Status BouncerService::NetworkEvents::serverLine(const irc::ServerLine& event) {
    return guarded(succeeded, [&](BouncerService& self, Network& network) {
        return self.receiveNetworkStatus(network.config.id, event.sender, event.text, event.time, event.kind);
    });
}

// Only one of the two branches runs, so the callbacks can be moved into the service's queue in one
// and still be called in the other.
void BouncerService::NetworkEvents::lineGroup(std::function<std::size_t()> deliver,
                                              std::function<void(const Status&)> stored) {
    guarded(
        [&] {
            (void)deliver();
            // With the network gone the group is still delivered at once and its count dropped,
            // then reported as stored, so the client is not left waiting for an answer. Reports
            // made during the delivery meet the same guard and take their own fallbacks.
            stored(Status{});
        },
        [&](BouncerService& self, Network&) { self.queueLineGroup(std::move(deliver), std::move(stored)); });
}

}  // namespace velkin::service
