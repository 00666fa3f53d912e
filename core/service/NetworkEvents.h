#pragma once
// The reports of one network's IRC client as the service takes them: made by
// `BouncerService::start` for each new client, which owns it. Included only by the
// service's own implementation files.
//
// A client may go on reporting after its record left the service (a stopping client), and
// the service may go before its clients at shutdown. Every report therefore runs through
// one guard: the work is done only while the service exists and the record is still one of
// its networks; otherwise the report answers as if nothing needed doing.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/irc/IRCClientEvents.h"
#include "core/service/BouncerService.h"
#include "core/service/BouncerServiceNetwork.h"

namespace velkin::service {

class BouncerService::NetworkEvents final : public irc::IRCClientEvents {
public:
    // `loop` outlives the service: a refusal after the service is gone still settles on it.
    NetworkEvents(WeakAnchor service, std::weak_ptr<Network> record, platform::Loop& loop)
        : service(std::move(service)), record(std::move(record)), loop(loop) {}

    std::optional<Future<void>> connectCommand(const std::string& command, irc::IRCClient& client) override;
    Status outgoingIdentity(const irc::OutgoingIdentity& event) override;
    Status messageRefused(const irc::RefusedMessage& event) override;
    Status refusedMessageEchoed(const irc::RefusedMessage& event) override;
    void messagesUnconfirmed(const std::vector<irc::UnconfirmedMessage>& messages) override;
    Result<irc::InteractionEffect> interaction(const irc::ReceivedInteraction& event) override;
    void interactionSupportChanged() override;
    void status(const irc::StatusChange& event) override;
    void membership(const irc::MembershipChange& event) override;
    void joinFailure(const irc::JoinFailureChange& event) override;
    Result<bool> invitation(const irc::ReceivedInvitation& event) override;
    Status ownJoin(const std::string& channel) override;
    Status channelLine(const irc::ChannelLine& event) override;
    Result<bool> ctcp(const irc::CTCPQuery& event) override;
    Status directLine(const irc::DirectLine& event) override;
    Status privateNotice(const irc::PrivateNotice& event) override;
    Status peerNickname(const irc::PeerNickname& event) override;
    Status caseMapping(model::IRCCaseMapping mapping) override;
    void directError(const irc::DirectError& event) override;
    void membersChanged(const std::string& conversationId) override;
    void profilesChanged() override;
    void typing(const irc::PeerTyping& event) override;
    void typingCleared(const irc::TypingCleared& event) override;
    void typingSupportChanged(bool allowed) override;
    void managementChanged(const irc::ManagementChange& event) override;
    Status channelKeyChanged(const irc::ChannelKeyChange& event) override;
    Status activity(const irc::ChannelActivity& event) override;
    Status serverLine(const irc::ServerLine& event) override;
    void lineGroup(std::function<std::size_t()> deliver, std::function<void(const Status&)> stored) override;

private:
    // `work(service, record)` while both are live and the record is held; `otherwise()` else.
    template <class Otherwise, class Work>
    auto guarded(Otherwise otherwise, Work work) -> decltype(otherwise()) {
        auto owner = service.lock();
        auto held = record.lock();
        if (!owner || !held || !(*owner)->holds(*held)) return otherwise();
        return work(**owner, *held);
    }

    WeakAnchor service;
    std::weak_ptr<Network> record;
    platform::Loop& loop;
};

}  // namespace velkin::service
