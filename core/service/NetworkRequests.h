#pragma once
// The device bodies of connecting, disconnecting and removing a network. Read only.

#include <optional>
#include <string>

#include "core/platform/APIError.h"
#include "core/platform/JSONFwd.h"

namespace velkin::service {

struct NetworkConnectRequest {
    std::string networkId;
    std::optional<std::string> nick;      // empty: the identity defaults fill it
    std::optional<std::string> realName;  // empty or blank clears it
    std::optional<std::string> ident;     // empty clears it

    static Result<NetworkConnectRequest> fromJSON(const boost::json::value& value);
};

struct NetworkIDRequest {
    std::string networkId;

    static Result<NetworkIDRequest> fromJSON(const boost::json::value& value);
};

}  // namespace velkin::service
