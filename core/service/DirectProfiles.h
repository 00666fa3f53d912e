#pragma once
// The profiles shown beside private conversations: which partners the connections follow,
// what was last read of them and of the own nickname, and the journal entries that wake a
// device when a conversation's list changed. Owned by the service, which builds it in its
// constructor; included only by the service's own implementation files.
//
// What it keeps of each network (the partners followed, the lists read) lives on the
// network's record, which it outlives; it holds only the networks waiting for the current
// line group to end.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/ircext/UserProfile.h"
#include "core/service/BouncerService.h"
#include "core/store/DirectConversation.h"

namespace velkin::service {

class BouncerService::DirectProfiles {
public:
    explicit DirectProfiles(BouncerService& service) : service(service) {}
    DirectProfiles(const DirectProfiles&) = delete;
    DirectProfiles& operator=(const DirectProfiles&) = delete;

    // Whether the conversation at this position has its partner looked up: not an inbox,
    // the only one of its nickname, and not the own nickname.
    static bool profilePeer(const Network& network, std::size_t position);
    // The peer conversation of a nickname, if there is one.
    static const store::DirectConversation* profilePeer(const Network& network, std::string_view nickname);

    // Tells the connection the whole list of partners to follow, reads every profile and
    // journals every conversation whose profiles changed: for a new connection or status,
    // a new mapping, a reloaded list.
    void refresh(Network& network);
    // The conversations of these folded nicknames may have changed (opened, renamed, their
    // sentences) and so may the own nickname: their partners are followed or dropped and
    // read again, with whatever the connection noted since (`noted`).
    void refreshPartners(Network& network, std::vector<std::string> keys);
    // The connection noted profile changes (a roster, MONITOR, a lookup). Inside a line
    // group they are read once, when the group's lines are all handled (`readNoted`).
    void noted(Network& network);
    // The outermost line group ended: reads what its lines noted, once per network.
    void readNoted();
    // A conversation leaves the list: its partner is no longer followed.
    void forget(Network& network, const std::string& conversationId);
    // The network leaves the service: nothing it noted is read any more.
    void forgetNetwork(const Network& network);
    // A device looks at a private conversation: its partner and the own nickname are kept fresh.
    void requestSelected(const std::optional<std::string>& selected);
    // The cached profiles of a selected private conversation; none for any other selection.
    std::optional<std::vector<ircext::UserProfile>> selectedProfiles(const std::optional<std::string>& selected) const;

private:
    BouncerService& service;
    // Networks whose connections noted profile changes during the current line group.
    std::vector<Network*> pendingNetworks;
};

}  // namespace velkin::service
