// Message actions (edits, reactions, deletions) of the connection.

#include "core/irc/IRCClient.h"

namespace velkin::irc {

// No message action is sent by this client yet, so none can be pending; what is left of
// clearing them is forgetting the own identity the server's echoes established.
void IRCClient::clearInteractions() { updateOwnIdentity(std::nullopt); }

}  // namespace velkin::irc
