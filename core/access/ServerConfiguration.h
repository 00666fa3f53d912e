#pragma once
// The settings of the server mode's encrypted device listener; present only in server
// mode, so that its presence is the test for that mode.

#include <string>

namespace velkin::access {

struct ServerConfiguration {
    std::string bindAddress;  // literal IP, verbatim as given
    int listenPort = 0;
    std::string publicHost;   // canonical form (DirectAccessHost)
    int publicPort = 0;

    bool operator==(const ServerConfiguration&) const = default;
};

}  // namespace velkin::access
