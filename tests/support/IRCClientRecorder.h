/*
 * Turns the virtual calls of an IRC client into function fields, so that a test sets a lambda
 * where it would otherwise write a subclass. Each override looks at its field and either calls it
 * with the event's own arguments or falls back. The fallback has two forms: events that give a
 * value, and `lineGroup`, call the base class, while the other events without a value simply
 * return. Nothing is stored here, so a test that wants a log captures its own container in the
 * lambda.
 */
#pragma once
// An IRC client's events as a test or benchmark sets them: each event runs the function set
// for it, and one left unset answers as `irc::IRCClientEvents` does.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/irc/IRCClientEvents.h"

namespace velkin::testing {

// The fields may be set or replaced between events. A function must not replace its own field
// while it runs, since the assignment destroys the lambda being executed. Whatever a lambda
// captures by reference has to live until the last event.
class IRCClientRecorder final : public irc::IRCClientEvents {
public:
    // Gives a plain future, where the override gives an optional one: once set, it takes every
    // command.
    std::function<Future<void>(const std::string& command, irc::IRCClient& client)> onConnectCommand;
    // The returned status goes back to the caller unchanged, so a test can answer an event with a
    // failure and watch what the client does.
    std::function<Status(const irc::OutgoingIdentity&)> onOutgoingIdentity;
    std::function<Status(const irc::RefusedMessage&)> onMessageRefused;
    std::function<void(const std::vector<irc::UnconfirmedMessage>&)> onMessagesUnconfirmed;
    std::function<Result<irc::InteractionEffect>(const irc::ReceivedInteraction&)> onInteraction;
    std::function<void()> onInteractionSupportChanged;
    std::function<void(const irc::StatusChange&)> onStatus;
    std::function<void(const irc::MembershipChange&)> onMembership;
    std::function<void(const irc::JoinFailureChange&)> onJoinFailure;
    std::function<Result<bool>(const irc::ReceivedInvitation&)> onInvitation;
    std::function<Status(const std::string& channel)> onOwnJoin;
    std::function<Status(const irc::ChannelLine&)> onChannelLine;
    std::function<Result<bool>(const irc::CTCPQuery&)> onCTCP;
    std::function<Status(const irc::DirectLine&)> onDirectLine;
    std::function<Status(const irc::PrivateNotice&)> onPrivateNotice;
    std::function<Status(const irc::PeerNickname&)> onPeerNickname;
    std::function<Status(model::IRCCaseMapping)> onCaseMapping;
    std::function<void(const irc::DirectError&)> onDirectError;
    // Arguments passed by reference are only sure to live for the call; a function that keeps one
    // should copy it.
    std::function<void(const std::string& conversationId)> onMembersChanged;
    std::function<void()> onProfilesChanged;
    std::function<void(const irc::PeerTyping&)> onTyping;
    std::function<void(const irc::TypingCleared&)> onTypingCleared;
    std::function<void(bool allowed)> onTypingSupportChanged;
    std::function<void(const irc::ManagementChange&)> onManagementChanged;
    std::function<Status(const irc::ChannelKeyChange&)> onChannelKeyChanged;
    std::function<Status(const irc::ChannelActivity&)> onActivity;
    std::function<Status(const irc::ServerLine&)> onServerLine;
    // Receives both callbacks and decides when, in which order and whether to run them; nothing in
    // this class calls them.
    std::function<void(std::function<std::size_t()> deliver, std::function<void(const Status&)> stored)> onLineGroup;

    // The future from a set function is wrapped into a filled optional, so the function can't
    // answer with an empty one. Only an unset field lets the base class decide that.
    std::optional<Future<void>> connectCommand(const std::string& command, irc::IRCClient& client) override {
        if (!onConnectCommand) return IRCClientEvents::connectCommand(command, client);
        return onConnectCommand(command, client);
    }
    // The pattern for events with a value. The test of the field is needed because calling an
    // empty `std::function` throws. Naming the base class in the fallback skips virtual dispatch;
    // a plain call would come back here without end.
    Status outgoingIdentity(const irc::OutgoingIdentity& event) override {
        return onOutgoingIdentity ? onOutgoingIdentity(event) : IRCClientEvents::outgoingIdentity(event);
    }
    Status messageRefused(const irc::RefusedMessage& event) override {
        return onMessageRefused ? onMessageRefused(event) : IRCClientEvents::messageRefused(event);
    }
    // The pattern for most events without a value: an unset field means the event is dropped and
    // the base class is not called. If the base class should ever do work for such an event, the
    // override has to forward to it as `lineGroup` does.
    void messagesUnconfirmed(const std::vector<irc::UnconfirmedMessage>& messages) override {
        if (onMessagesUnconfirmed) onMessagesUnconfirmed(messages);
    }
    // Effect and error travel in the one `Result`, so a test can return either.
    Result<irc::InteractionEffect> interaction(const irc::ReceivedInteraction& event) override {
        return onInteraction ? onInteraction(event) : IRCClientEvents::interaction(event);
    }
    // Carries no data; a function that needs the new state has to ask a client it captured.
    void interactionSupportChanged() override {
        if (onInteractionSupportChanged) onInteractionSupportChanged();
    }
    void status(const irc::StatusChange& event) override {
        if (onStatus) onStatus(event);
    }
    void membership(const irc::MembershipChange& event) override {
        if (onMembership) onMembership(event);
    }
    void joinFailure(const irc::JoinFailureChange& event) override {
        if (onJoinFailure) onJoinFailure(event);
    }
    // Passes on the function's `Result<bool>` as it is: true, false and an error are three
    // separate answers for the caller.
    Result<bool> invitation(const irc::ReceivedInvitation& event) override {
        return onInvitation ? onInvitation(event) : IRCClientEvents::invitation(event);
    }
    Status ownJoin(const std::string& channel) override {
        return onOwnJoin ? onOwnJoin(channel) : IRCClientEvents::ownJoin(channel);
    }
    Status channelLine(const irc::ChannelLine& event) override {
        return onChannelLine ? onChannelLine(event) : IRCClientEvents::channelLine(event);
    }
    Result<bool> ctcp(const irc::CTCPQuery& event) override {
        return onCTCP ? onCTCP(event) : IRCClientEvents::ctcp(event);
    }
    Status directLine(const irc::DirectLine& event) override {
        return onDirectLine ? onDirectLine(event) : IRCClientEvents::directLine(event);
    }
    Status privateNotice(const irc::PrivateNotice& event) override {
        return onPrivateNotice ? onPrivateNotice(event) : IRCClientEvents::privateNotice(event);
    }
    Status peerNickname(const irc::PeerNickname& event) override {
        return onPeerNickname ? onPeerNickname(event) : IRCClientEvents::peerNickname(event);
    }
    // The mapping comes by value, so a function may keep it without thinking of its lifetime.
    Status caseMapping(model::IRCCaseMapping mapping) override {
        return onCaseMapping ? onCaseMapping(mapping) : IRCClientEvents::caseMapping(mapping);
    }
    void directError(const irc::DirectError& event) override {
        if (onDirectError) onDirectError(event);
    }
    void membersChanged(const std::string& conversationId) override {
        if (onMembersChanged) onMembersChanged(conversationId);
    }
    void profilesChanged() override {
        if (onProfilesChanged) onProfilesChanged();
    }
    void typing(const irc::PeerTyping& event) override {
        if (onTyping) onTyping(event);
    }
    void typingCleared(const irc::TypingCleared& event) override {
        if (onTypingCleared) onTypingCleared(event);
    }
    void typingSupportChanged(bool allowed) override {
        if (onTypingSupportChanged) onTypingSupportChanged(allowed);
    }
    void managementChanged(const irc::ManagementChange& event) override {
        if (onManagementChanged) onManagementChanged(event);
    }
    Status channelKeyChanged(const irc::ChannelKeyChange& event) override {
        return onChannelKeyChanged ? onChannelKeyChanged(event) : IRCClientEvents::channelKeyChanged(event);
    }
    Status activity(const irc::ChannelActivity& event) override {
        return onActivity ? onActivity(event) : IRCClientEvents::activity(event);
    }
    Status serverLine(const irc::ServerLine& event) override {
        return onServerLine ? onServerLine(event) : IRCClientEvents::serverLine(event);
    }
    void lineGroup(std::function<std::size_t()> deliver, std::function<void(const Status&)> stored) override {
        // Returning here matters: both callbacks have been moved from, and going on would hand the
        // base class emptied ones. So each group goes either to the test's function or to the base
        // class, not to both.
        if (onLineGroup) return onLineGroup(std::move(deliver), std::move(stored));
        IRCClientEvents::lineGroup(std::move(deliver), std::move(stored));
    }
};

// A line's kind as the tests print it: its wire word, or none for a plain line.
inline std::optional<std::string> kindWord(model::MessageKind kind) {
    auto word = model::wireName(kind);
    // Copies the word into a string of its own, so the result does not depend on the lifetime of
    // what `wireName` gave.
    return word ? std::optional<std::string>(*word) : std::nullopt;
}

}  // namespace velkin::testing
