#pragma once
// The body with which a device sets or clears a network's SASL credentials; only ever read.

#include <optional>
#include <string>

#include "core/model/SASLCredentials.h"
#include "core/platform/APIError.h"
#include "core/platform/JSONFwd.h"

namespace velkin::irc {

struct NetworkSASLRequest {
    std::string networkId;
    std::optional<model::SASLCredentials> sasl;  // absent: authentication is turned off
    std::optional<bool> reconnect;

    // "sasl" must be present, an object or an explicit null, so that a body that merely
    // forgot the key never clears credentials. "reconnect" may be absent or null.
    static Result<NetworkSASLRequest> fromJSON(const boost::json::value& value);
};

}  // namespace velkin::irc
