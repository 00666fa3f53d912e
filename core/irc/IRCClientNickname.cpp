// Changes of our own nickname after the welcome.

#include "core/irc/IRCClient.h"

namespace velkin::irc {

void IRCClient::rejectNickname(const std::string& numeric) {
    reportStatus("connected", "The IRC server refused the nickname change (" + numeric + "). Choose another nickname.");
}

}  // namespace velkin::irc
